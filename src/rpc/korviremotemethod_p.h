// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviremotemethod.h"
#include "korvirpciq.h"
#include "korvitask.h"

#include <QPointer>
#include <QString>

class KorviRpcManager;

class KorviRemoteMethodPrivate
{
public:
    // Hands the tracked answer to the call: through the manager's signals when it has a manager,
    // so that they report every answer, also one that comes after the call gave up.
    static KorviTask<void> deliverAnswer(KorviTask<Korvi::IqResult> answer,
                                         QPointer<KorviRemoteMethod> method,
                                         QPointer<KorviRpcManager> manager, KorviRpcInvokeIq call);

    // True when `iq` answers this call: its id, and its sender the call's recipient or nobody.
    bool isAnswer(const KorviIq &iq) const;
    // Stores the outcome and ends the waiting; later outcomes are ignored.
    void finish(KorviRemoteMethod *q, KorviRemoteCallResult &&outcome);
    void fail(KorviRemoteMethod *q, KorviRemoteCallResult::Failure failure, const QString &text);

    KorviRpcInvokeIq call;
    QPointer<KorviClient> client;
    // When set, answers reach this call as the manager's signals, to which it is connected.
    QPointer<KorviRpcManager> manager;
    KorviRemoteCallResult result;
    bool done = false;
    bool started = false;
};
