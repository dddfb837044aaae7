// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvienums_p.h"
#include "korvierror.h"
#include "korviglobal.h"
#include "korvijinglecandidate.h"
#include "korvilifeguard_p.h"
#include "korvitask.h"
#include "korviutils_p.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

class QDomElement;
class KorviJinglePayloadType;

// Candidate types by their names, shared by the XML and the SDP forms.
template<> struct Korvi::Private::EnumTable<KorviJingleCandidate::Type>
{
    static constexpr auto rows = enumRows<KorviJingleCandidate::Type>({
        {KorviJingleCandidate::Host, u"host"},
        {KorviJingleCandidate::PeerReflexive, u"prflx"},
        {KorviJingleCandidate::ServerReflexive, u"srflx"},
        {KorviJingleCandidate::Relayed, u"relay"},
    });
};

// Shared pieces of the Jingle element classes.
namespace Korvi::Private {

inline constexpr QStringView ns_jingle = u"urn:xmpp:jingle:1";
inline constexpr QStringView ns_jingle_rtp = u"urn:xmpp:jingle:apps:rtp:1";
inline constexpr QStringView ns_jingle_rtp_errors = u"urn:xmpp:jingle:apps:rtp:errors:1";
inline constexpr QStringView ns_jingle_rtcp_fb = u"urn:xmpp:jingle:apps:rtp:rtcp-fb:0";
inline constexpr QStringView ns_jingle_rtp_hdrext = u"urn:xmpp:jingle:apps:rtp:rtp-hdrext:0";
inline constexpr QStringView ns_jingle_ice_udp = u"urn:xmpp:jingle:transports:ice-udp:1";
inline constexpr QStringView ns_jingle_dtls = u"urn:xmpp:jingle:apps:dtls:0";
inline constexpr QStringView ns_jingle_message_initiation = u"urn:xmpp:jingle-message:0";
inline constexpr QStringView ns_call_invites = u"urn:xmpp:call-invites:0";

// The usable "payload-type" children of an RTP description element, in document order; children
// without a usable id are skipped.
QList<KorviJinglePayloadType> parsePayloadTypes(const QDomElement &description);

// A certificate fingerprint written as hex byte pairs joined by ":" (either letter case), when
// its digest length fits the named hash function (unknown hash names are not checked). Anything
// else is refused, so that a damaged fingerprint is never compared as a shorter digest.
std::optional<QByteArray> parseFingerprint(QStringView text, const QString &hash);

// Ends, through `expire`, every entry of a manager's list that is `overdue` (a received call
// nobody answered in time); the predicate is asked again before each end, since a slot may have
// answered or removed the entry meanwhile. False when a slot deleted the manager.
template<typename Pointer, typename Overdue, typename Expire>
bool expireOverdue(const QList<Pointer> &entries, const QObject *manager, Overdue overdue,
                   Expire expire)
{
    QList<Pointer> due;
    for (const auto &entry : entries) {
        if (overdue(entry)) {
            due.append(entry);
        }
    }
    const LifeGuard alive(manager);
    for (const auto &entry : std::as_const(due)) {
        if (overdue(entry)) {
            expire(entry);
        }
        if (!alive) {
            return false;
        }
    }
    return true;
}

// The send of a manager that keeps one object per call, ended at `limit` (the client's request
// deadline; none when not positive) with a Korvi::TimeoutError: a message that the server never
// acknowledges must not keep a proposal, an answer or a closing waiting for ever, also when the
// manager is gone meanwhile. A result that comes later changes nothing. The timer lives as long
// as the send.
inline KorviTask<Korvi::SendResult> sendWithin(KorviTask<Korvi::SendResult> send,
                                               std::chrono::milliseconds limit)
{
    if (limit <= std::chrono::milliseconds::zero() || send.await_ready()) {
        return send;
    }
    struct Wait
    {
        KorviPromise<Korvi::SendResult> promise;
        QTimer timer;
        bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    auto result = wait->promise.task();
    wait->timer.setSingleShot(true);
    QObject::connect(&wait->timer, &QTimer::timeout, [weak = std::weak_ptr<Wait>(wait)] {
        // Held here: the awaiting side may end the send, and this timer with it.
        const auto held = weak.lock();
        if (held && !std::exchange(held->done, true)) {
            held->promise.finish(
                KorviError {QStringLiteral("Sending the message timed out."), Korvi::TimeoutError()});
        }
    });
    wait->timer.start(limit);
    [](KorviTask<Korvi::SendResult> send, std::shared_ptr<Wait> wait) -> KorviTask<void> {
        auto sent = co_await send;
        wait->timer.stop();
        if (!std::exchange(wait->done, true)) {
            wait->promise.finish(std::move(sent));
        }
    }(std::move(send), wait);
    return result;
}

// Bounds of the managers that keep one object per call announced by message: open ones per remote
// bare JID and in all, and how many closed ids are remembered so that their late elements are
// dropped quietly.
inline constexpr qsizetype MaximumCallsPerJid = 8;
inline constexpr qsizetype MaximumCalls = 256;
inline constexpr qsizetype RememberedClosedCalls = 64;

// The ids of the calls that closed last, with the remote bare JID each belonged to; the oldest is
// forgotten first.
class RecentlyClosedCalls
{
public:
    void add(const QString &id, const QString &bareJid)
    {
        if (contains(id, bareJid)) {
            return;
        }
        if (m_calls.size() >= RememberedClosedCalls) {
            m_calls.removeFirst();
        }
        m_calls.append({id, bareJid});
    }
    void remove(const QString &id, const QString &bareJid)
    {
        m_calls.removeIf(
            [&](const Call &call) { return call.id == id && isSameJid(call.bareJid, bareJid); });
    }
    bool contains(const QString &id, const QString &bareJid) const
    {
        return std::any_of(m_calls.cbegin(), m_calls.cend(), [&](const Call &call) {
            return call.id == id && isSameJid(call.bareJid, bareJid);
        });
    }

private:
    struct Call
    {
        QString id;
        QString bareJid;
    };
    QList<Call> m_calls;
};

} // namespace Korvi::Private
