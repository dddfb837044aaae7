// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipacket.h"

#include "korvinonza.h"
#include "korvixmlwriter_p.h"

// Pairs the bytes of one outgoing element with the promise that reports its outcome. Both
// constructors fix the bytes and the stanza flag up front, so data() serialises nothing, and
// task() and reportFinished() are the two ends of the same promise.
KorviPacket::KorviPacket(const KorviNonza &nonza, KorviPromise<Korvi::SendResult> &&promise)
    : m_promise(std::move(promise))
    , m_data(Korvi::Private::serializeXml(nonza))
    , m_isXmppStanza(nonza.isXmppStanza())
{ }

// The caller states whether the bytes are a stanza; they are not inspected.
KorviPacket::KorviPacket(const QByteArray &data, bool isXmppStanza,
                         KorviPromise<Korvi::SendResult> &&promise)
    : m_promise(std::move(promise))
    , m_data(data)
    , m_isXmppStanza(isXmppStanza)
{ }

KorviPacket::KorviPacket(KorviPacket &&) noexcept = default;
KorviPacket &KorviPacket::operator=(KorviPacket &&) noexcept = default;
KorviPacket::~KorviPacket() = default;

QByteArray KorviPacket::data() const
{
    return m_data;
}

bool KorviPacket::isXmppStanza() const
{
    return m_isXmppStanza;
}

KorviTask<Korvi::SendResult> KorviPacket::task()
{
    return m_promise.task();
}

void KorviPacket::reportFinished(Korvi::SendResult &&result)
{
    m_promise.finish(std::move(result));
}
