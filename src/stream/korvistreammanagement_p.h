// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Stream management (XEP-0198): its nonzas and the acknowledgement queue of the client stream.

#include "korvierror.h"
#include "korviglobal.h"
#include "korvipacket.h"
#include "korvistanza.h"
#include "korvitask.h"

#include <QDomElement>
#include <QString>
#include <QTimer>

#include <chrono>

#include <deque>
#include <functional>
#include <optional>
#include <utility>

class KorviLoggable;

namespace Korvi::Private {

class SendDataInterface;
class XmlWriter;

inline constexpr QStringView ns_stream_management = u"urn:xmpp:sm:3";

struct KORVICORE_EXPORT SmEnable
{
    static std::optional<SmEnable> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;

    bool resume = false;
    // Seconds; 0 when absent.
    quint64 max = 0;
};

struct KORVICORE_EXPORT SmEnabled
{
    static std::optional<SmEnabled> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;

    bool resume = false;
    QString id;
    quint64 max = 0;
    QString location;
};

struct KORVICORE_EXPORT SmResume
{
    static std::optional<SmResume> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;

    quint32 h = 0;
    QString previd;
};

struct KORVICORE_EXPORT SmResumed
{
    static std::optional<SmResumed> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;

    quint32 h = 0;
    QString previd;
};

struct KORVICORE_EXPORT SmFailed
{
    static std::optional<SmFailed> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;

    // NoCondition when the element names none; empty for a condition this library does not know.
    std::optional<KorviStanza::Error::Condition> error;
    // How many stanzas of the refused session the peer handled, when it says so.
    std::optional<quint32> h;
};

struct KORVICORE_EXPORT SmAck
{
    static std::optional<SmAck> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;

    quint32 h = 0;
};

struct KORVICORE_EXPORT SmRequest
{
    static std::optional<SmRequest> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;
};

// The stanza without the `from` attribute of its top-level element when `drop` is true for its
// value (entities resolved); the same bytes otherwise, also when there is none.
KORVICORE_EXPORT QByteArray withoutSender(const QByteArray &stanza,
                                          const std::function<bool(const QString &from)> &drop);

// What the client stream reports when a session starts.
struct SessionBegin
{
    bool smEnabled = false;
    bool smResumed = false;
    bool bind2Used = false;
    bool fastTokenChanged = false;
};

// What the client stream reports when a session ends.
struct SessionEnd
{
    // The session may still be resumed, so requests waiting for answers are kept.
    bool smCanResume = false;
};

// The acknowledgement queue: numbers the stanzas sent while stream management is on, keeps them
// until the peer acknowledges them and sends them again on a resumed or new session.
//
// Sequence numbers are 32-bit counters that wrap; they are compared modulo 2^32, so a number counts
// as covered by an acknowledgement h when (h - number) mod 2^32 < 2^31.
class KORVICORE_EXPORT StreamAckManager
{
public:
    // `logger`, when given, receives warnings about protocol errors of the peer.
    explicit StreamAckManager(SendDataInterface *socket, KorviLoggable *logger = nullptr);
    ~StreamAckManager();

    StreamAckManager(const StreamAckManager &) = delete;
    StreamAckManager &operator=(const StreamAckManager &) = delete;

    // Consumes acknowledgements and acknowledgement requests (returns true); counts received
    // stanzas (returns false, as for every other element).
    bool handleElement(const QDomElement &element);

    bool isEnabled() const { return m_enabled; }
    // Stream management became active: with `resetSequenceNumber` after "enabled" on a new
    // session (the queue is renumbered from 1 and sent again), without after "resumed" (the queue
    // is sent again with its numbers).
    void enableStreamManagement(bool resetSequenceNumber);
    // Stream management stopped; queue and counters stay for a later resumption.
    void disableStreamManagement();
    // The peer has handled `h` stanzas: finishes the queued packets this covers.
    void handleAcknowledgement(quint32 h);

    // `iqRequestId` names the IQ request the packet carries, if any, so that the tracker of
    // requests can tell whether it is still queued.
    KorviTask<Korvi::SendResult> send(KorviPacket &&packet, const QString &iqRequestId = {});
    // As send, for the boolean API: whether the bytes were written.
    bool sendPacketCompat(KorviPacket &&packet);

    // Whether a session stands on the stream. Until it does, nothing but the negotiation may be
    // written, which does not pass through here: a stanza sent meanwhile waits in the queue when
    // `holdWhileClosed` says that a coming session will take it (a resumption, or a new session
    // that enables stream management), and fails with "Not connected" otherwise; a nonza fails.
    // Open unless set otherwise.
    void setSessionOpen(bool open) { m_sessionOpen = open; }
    bool isSessionOpen() const { return m_sessionOpen; }
    void setHoldWhileClosed(std::function<bool()> hold) { m_holdWhileClosed = std::move(hold); }
    bool hasQueuedPackets() const { return !m_unacknowledgedPackets.empty(); }
    // Whether the packet of that IQ request still waits for its acknowledgement.
    bool isRequestQueued(const QString &iqRequestId) const;

    // While enabled: an "a" with the number of stanzas received.
    void sendAcknowledgement();
    // While enabled: an "r", at once (the keep-alive and client state indication count on it).
    void sendAcknowledgementRequest();

    // Stanzas ask for their acknowledgement in bursts: at most one request of the queue's own is
    // outstanding; one goes out, in the same write as the stanza, once `window` stanzas are
    // unrequested, or when stanzas stay unrequested for `delay` after the last write (and after
    // the answer to the outstanding request). A window of 1 asks after every stanza. An answer
    // that is not followed by a request at once is followed by a whitespace, so that this side's
    // TCP acknowledgement of it does not wait for its delayed ACK.
    static constexpr int DefaultRequestWindow = 5;
    static constexpr std::chrono::milliseconds DefaultRequestDelay {100};
    void setRequestWindow(int window);
    int requestWindow() const { return m_requestWindow; }
    void setRequestDelay(std::chrono::milliseconds delay);
    std::chrono::milliseconds requestDelay() const { return m_requestDelay; }

    // Fails every queued packet with "Disconnected" and empties the queue.
    void resetCache();
    // Before a new session (not a resumption) takes the queue over: the IQ requests for which
    // `isRequestPending` is false fail with "Disconnected" and leave the queue (their tasks have
    // ended, nobody waits for an answer), and the rest lose a top-level `from` for which
    // `isOldSender` is true (the address of the old session, which the server refuses on the new
    // one).
    void prepareForNewSession(const std::function<bool(const QString &iqRequestId)> &isRequestPending,
                              const std::function<bool(const QString &from)> &isOldSender);

    // Acknowledgement requests sent and acknowledgements received since stream management was
    // last enabled or resumed; the peer answers the requests in order, so the nth answer tells
    // that it has handled everything written before the nth request.
    quint64 requestsSent() const { return m_requestsSent; }
    quint64 acknowledgementsReceived() const { return m_acknowledgementsReceived; }

    quint32 lastIncomingSequenceNumber() const { return m_lastIncomingSequenceNumber; }
    quint32 lastOutgoingSequenceNumber() const { return m_lastOutgoingSequenceNumber; }
    // Seeds both counters (the queue keeps its numbers), e.g. to run near the wrap-around.
    void setSequenceNumbers(quint32 lastOutgoing, quint32 lastIncoming);

private:
    struct Entry
    {
        quint32 sequenceNumber;
        KorviPacket packet;
        // The id of the IQ request it carries; empty for other stanzas.
        QString iqRequestId;
        // Written instead of the packet's bytes when not null (rewritten for a new session).
        QByteArray rewritten;

        QByteArray data() const { return rewritten.isNull() ? packet.data() : rewritten; }
    };

    std::pair<bool, KorviTask<Korvi::SendResult>> internalSend(KorviPacket &&packet,
                                                                 const QString &iqRequestId);
    void sendRequest();
    bool isRequestOutstanding() const { return m_acknowledgementsReceived < m_requestsSent; }
    // After a write or an answer: asks for what is unrequested, now or after the delay; true when
    // it wrote the request now.
    bool planRequest();
    void warning(const QString &text);

    SendDataInterface *m_socket;
    KorviLoggable *m_logger;
    bool m_enabled = false;
    bool m_sessionOpen = true;
    std::function<bool()> m_holdWhileClosed;
    std::deque<Entry> m_unacknowledgedPackets;
    quint32 m_lastOutgoingSequenceNumber = 0;
    quint32 m_lastIncomingSequenceNumber = 0;
    quint64 m_requestsSent = 0;
    quint64 m_acknowledgementsReceived = 0;
    // Stanzas written since the last request.
    int m_unrequestedStanzas = 0;
    int m_requestWindow = DefaultRequestWindow;
    std::chrono::milliseconds m_requestDelay = DefaultRequestDelay;
    QTimer m_requestTimer;
};

} // namespace Korvi::Private
