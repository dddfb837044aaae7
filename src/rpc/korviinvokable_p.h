// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviinvokable.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QVariant>

#include <optional>

class KORVICORE_EXPORT KorviInvokablePrivate
{
public:
    // dispatch(), telling a call that was not made (nothing) from the result of a slot.
    static std::optional<QVariant> invoke(KorviInvokable &object, const QByteArray &method,
                                          const QList<QVariant> &args);
    // The parameter types of the callable slot `method`; nothing when there is none.
    static std::optional<QList<QByteArray>> parameterTypes(KorviInvokable &object,
                                                           const QByteArray &method);

    // Callable slot name to meta-method index; filled once under the lock, read without it.
    QHash<QByteArray, int> methods;
    bool methodsBuilt = false;
    QReadWriteLock lock;
};
