// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviglobal.h"
#include "korvitask.h"

#include <QByteArray>

class KorviNonza;

// One unit of outgoing data on a stream: the serialised stanza or nonza, whether it is a stanza
// (which stream management counts and keeps until acknowledged), and the promise through which the
// sender learns the outcome. Move-only: exactly one owner finishes it.
class KORVICORE_EXPORT KorviPacket
{
public:
    // Serialises the nonza; the stanza flag is the nonza's own isXmppStanza().
    KorviPacket(const KorviNonza &nonza, KorviPromise<Korvi::SendResult> &&promise);
    // Takes bytes that are already serialised.
    KorviPacket(const QByteArray &data, bool isXmppStanza,
                KorviPromise<Korvi::SendResult> &&promise);

    KorviPacket(KorviPacket &&) noexcept;
    KorviPacket &operator=(KorviPacket &&) noexcept;
    KorviPacket(const KorviPacket &) = delete;
    KorviPacket &operator=(const KorviPacket &) = delete;
    ~KorviPacket();

    // The bytes to write; the same on every call.
    QByteArray data() const;
    // True for message, presence and iq stanzas.
    bool isXmppStanza() const;
    // The task of the packet's promise, which the sender keeps.
    KorviTask<Korvi::SendResult> task();
    // Finishes the promise, resuming a waiting sender at once.
    void reportFinished(Korvi::SendResult &&result);

private:
    KorviPromise<Korvi::SendResult> m_promise;
    QByteArray m_data;
    bool m_isXmppStanza;
};
