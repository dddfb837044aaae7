// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistreammanagement_p.h"

#include "korvidom_p.h"
#include "korviloggable.h"
#include "korvilogger.h"
#include "korvistanza_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QXmlStreamReader>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

constexpr QStringView ns_stanza_errors = u"urn:ietf:params:xml:ns:xmpp-stanzas";

bool isSmElement(const QDomElement &element, QStringView tag)
{
    return element.tagName() == tag && element.namespaceURI() == ns_stream_management;
}

bool parseResumeFlag(const QDomElement &element)
{
    const auto value = element.attribute(u"resume"_s);
    return value == u"true" || value == u"1";
}

quint64 parseMax(const QDomElement &element)
{
    return parseInt<quint64>(element.attribute(u"max"_s)).value_or(0);
}

quint32 parseH(const QDomElement &element)
{
    return parseInt<quint32>(element.attribute(u"h"_s)).value_or(0);
}

// Whether a packet numbered `sequenceNumber` is covered by the count `h`, modulo 2^32.
bool isCovered(quint32 sequenceNumber, quint32 h)
{
    return quint32(h - sequenceNumber) < 0x8000'0000u;
}

// Resolves the five predefined entities and character references of an attribute value.
QString attributeValue(QByteArrayView raw, char quote)
{
    if (!raw.contains('&')) {
        return QString::fromUtf8(raw);
    }
    const QChar q = QLatin1Char(quote);
    QXmlStreamReader reader(u"<a v="_s + q + QString::fromUtf8(raw) + q + u"/>"_s);
    reader.readNextStartElement();
    return reader.attributes().value(u"v"_s).toString();
}

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

QByteArray withoutSender(const QByteArray &stanza,
                         const std::function<bool(const QString &from)> &drop)
{
    // The start tag is read by hand so that nothing else of the stanza changes: attribute values
    // never hold their own quote character, so the first '>' outside quotes ends the tag.
    qsizetype i = stanza.indexOf('<');
    if (i < 0) {
        return stanza;
    }
    ++i;
    while (i < stanza.size() && !isXmlSpace(stanza[i]) && stanza[i] != '>' && stanza[i] != '/') {
        ++i;
    }
    while (i < stanza.size()) {
        const qsizetype spaceStart = i;
        while (i < stanza.size() && isXmlSpace(stanza[i])) {
            ++i;
        }
        if (i >= stanza.size() || stanza[i] == '>' || stanza[i] == '/') {
            return stanza;
        }
        const qsizetype nameStart = i;
        while (i < stanza.size() && stanza[i] != '=' && !isXmlSpace(stanza[i])) {
            ++i;
        }
        const auto name = QByteArrayView(stanza).sliced(nameStart, i - nameStart);
        while (i < stanza.size() && (isXmlSpace(stanza[i]) || stanza[i] == '=')) {
            ++i;
        }
        if (i >= stanza.size() || (stanza[i] != '"' && stanza[i] != '\'')) {
            return stanza;
        }
        const char quote = stanza[i];
        const qsizetype valueEnd = stanza.indexOf(quote, i + 1);
        if (valueEnd < 0) {
            return stanza;
        }
        if (name == "from") {
            if (!drop(attributeValue(QByteArrayView(stanza).sliced(i + 1, valueEnd - i - 1), quote))) {
                return stanza;
            }
            auto result = stanza;
            result.remove(spaceStart, valueEnd + 1 - spaceStart);
            return result;
        }
        i = valueEnd + 1;
    }
    return stanza;
}

std::optional<SmEnable> SmEnable::fromDom(const QDomElement &element)
{
    if (!isSmElement(element, u"enable")) {
        return {};
    }
    return SmEnable {parseResumeFlag(element), parseMax(element)};
}

void SmEnable::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"enable", ns_stream_management);
    if (resume) {
        writer.writeAttribute(u"resume", u"true");
    }
    if (max > 0) {
        writer.writeAttribute(u"max", QString::number(max));
    }
    writer.writeEndElement();
}

std::optional<SmEnabled> SmEnabled::fromDom(const QDomElement &element)
{
    if (!isSmElement(element, u"enabled")) {
        return {};
    }
    return SmEnabled {
        parseResumeFlag(element),
        element.attribute(u"id"_s),
        parseMax(element),
        element.attribute(u"location"_s),
    };
}

void SmEnabled::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"enabled", ns_stream_management);
    if (resume) {
        writer.writeAttribute(u"resume", u"true");
    }
    writeOptionalAttribute(writer, u"id", id);
    if (max > 0) {
        writer.writeAttribute(u"max", QString::number(max));
    }
    writeOptionalAttribute(writer, u"location", location);
    writer.writeEndElement();
}

std::optional<SmResume> SmResume::fromDom(const QDomElement &element)
{
    if (!isSmElement(element, u"resume")) {
        return {};
    }
    return SmResume {parseH(element), element.attribute(u"previd"_s)};
}

void SmResume::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"resume", ns_stream_management);
    writer.writeAttribute(u"h", QString::number(h));
    writer.writeAttribute(u"previd", previd);
    writer.writeEndElement();
}

std::optional<SmResumed> SmResumed::fromDom(const QDomElement &element)
{
    if (!isSmElement(element, u"resumed")) {
        return {};
    }
    return SmResumed {parseH(element), element.attribute(u"previd"_s)};
}

void SmResumed::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"resumed", ns_stream_management);
    writer.writeAttribute(u"h", QString::number(h));
    writer.writeAttribute(u"previd", previd);
    writer.writeEndElement();
}

std::optional<SmFailed> SmFailed::fromDom(const QDomElement &element)
{
    if (!isSmElement(element, u"failed")) {
        return {};
    }
    const auto conditionElement = firstChildElement(element, {}, ns_stanza_errors);
    SmFailed failed;
    failed.error = conditionElement.isNull()
        ? KorviStanza::Error::NoCondition
        : enumFromString<KorviStanza::Error::Condition>(conditionElement.tagName());
    failed.h = parseInt<quint32>(element.attribute(u"h"_s));
    return failed;
}

void SmFailed::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"failed", ns_stream_management);
    if (h) {
        writer.writeAttribute(u"h", QString::number(*h));
    }
    if (error && *error != KorviStanza::Error::NoCondition) {
        writer.writeEmptyElement(enumToString(*error), ns_stanza_errors);
    }
    writer.writeEndElement();
}

std::optional<SmAck> SmAck::fromDom(const QDomElement &element)
{
    if (!isSmElement(element, u"a")) {
        return {};
    }
    return SmAck {parseH(element)};
}

void SmAck::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"a", ns_stream_management);
    writer.writeAttribute(u"h", QString::number(h));
    writer.writeEndElement();
}

std::optional<SmRequest> SmRequest::fromDom(const QDomElement &element)
{
    if (!isSmElement(element, u"r")) {
        return {};
    }
    return SmRequest {};
}

void SmRequest::toXml(XmlWriter &writer) const
{
    writer.writeEmptyElement(u"r", ns_stream_management);
}

// StreamAckManager

StreamAckManager::StreamAckManager(SendDataInterface *socket, KorviLoggable *logger)
    : m_socket(socket)
    , m_logger(logger)
{
    m_requestTimer.setSingleShot(true);
    m_requestTimer.callOnTimeout([this] {
        if (m_enabled && m_unrequestedStanzas > 0 && !isRequestOutstanding()) {
            sendRequest();
        }
    });
}

StreamAckManager::~StreamAckManager() = default;

bool StreamAckManager::handleElement(const QDomElement &element)
{
    if (const auto ack = SmAck::fromDom(element)) {
        if (m_enabled) {
            if (m_acknowledgementsReceived < m_requestsSent) {
                ++m_acknowledgementsReceived;
            }
            // Planned before the queue is finished: a sender resumed there may delete the stream.
            if (!planRequest()) {
                // The answer is a small write of the peer's; a peer that leaves Nagle's algorithm
                // on holds its next write (the answer to an IQ request, the next stanza routed to
                // us) until the TCP acknowledgement of this one, which this side's delayed ACK
                // sends only after tens of milliseconds when it has nothing to write. Whitespace
                // between elements carries it at once.
                m_socket->sendData(QByteArrayLiteral(" "));
            }
            handleAcknowledgement(ack->h);
        }
        return true;
    }
    if (SmRequest::fromDom(element)) {
        sendAcknowledgement();
        return true;
    }
    const auto tag = element.tagName();
    if (tag == u"message" || tag == u"presence" || tag == u"iq") {
        ++m_lastIncomingSequenceNumber;
    }
    return false;
}

void StreamAckManager::enableStreamManagement(bool resetSequenceNumber)
{
    m_enabled = true;
    // Requests of an earlier connection are never answered.
    m_requestsSent = 0;
    m_acknowledgementsReceived = 0;

    if (resetSequenceNumber) {
        m_lastOutgoingSequenceNumber = 0;
        m_lastIncomingSequenceNumber = 0;
        // What an earlier stream left unacknowledged is sent again on the new session.
        for (auto &entry : m_unacknowledgedPackets) {
            entry.sequenceNumber = ++m_lastOutgoingSequenceNumber;
        }
    }
    if (m_unacknowledgedPackets.empty()) {
        return;
    }
    for (const auto &entry : m_unacknowledgedPackets) {
        m_socket->sendData(entry.data());
    }
    sendRequest();
}

void StreamAckManager::disableStreamManagement()
{
    m_enabled = false;
    m_unrequestedStanzas = 0;
    m_requestTimer.stop();
}

void StreamAckManager::setRequestWindow(int window)
{
    m_requestWindow = std::max(window, 1);
}

void StreamAckManager::setRequestDelay(std::chrono::milliseconds delay)
{
    m_requestDelay = std::max(delay, std::chrono::milliseconds::zero());
}

void StreamAckManager::handleAcknowledgement(quint32 h)
{
    // Counting more stanzas than were sent is a protocol error of the peer ("handled-count-too-
    // high"); it must not confirm anything that was not sent.
    const quint32 excess = h - m_lastOutgoingSequenceNumber;
    if (excess != 0 && excess < 0x8000'0000u) {
        warning(u"Stream management: the server acknowledged %1 stanzas, but only %2 were sent "
                "(handled-count-too-high)."_s.arg(h)
                    .arg(m_lastOutgoingSequenceNumber));
        h = m_lastOutgoingSequenceNumber;
    }
    // Taken off the queue first: a sender resumes inside reportFinished and may send more, or
    // delete the client and this queue with it.
    std::deque<KorviPacket> covered;
    while (!m_unacknowledgedPackets.empty()
           && isCovered(m_unacknowledgedPackets.front().sequenceNumber, h)) {
        covered.push_back(std::move(m_unacknowledgedPackets.front().packet));
        m_unacknowledgedPackets.pop_front();
    }
    for (auto &packet : covered) {
        packet.reportFinished(Korvi::SendSuccess {true});
    }
}

KorviTask<Korvi::SendResult> StreamAckManager::send(KorviPacket &&packet,
                                                    const QString &iqRequestId)
{
    return internalSend(std::move(packet), iqRequestId).second;
}

bool StreamAckManager::sendPacketCompat(KorviPacket &&packet)
{
    return internalSend(std::move(packet), {}).first;
}

bool StreamAckManager::isRequestQueued(const QString &iqRequestId) const
{
    return !iqRequestId.isEmpty()
        && std::any_of(m_unacknowledgedPackets.cbegin(), m_unacknowledgedPackets.cend(),
                       [&](const Entry &entry) { return entry.iqRequestId == iqRequestId; });
}

std::pair<bool, KorviTask<Korvi::SendResult>>
StreamAckManager::internalSend(KorviPacket &&packet, const QString &iqRequestId)
{
    auto task = packet.task();
    if (!m_sessionOpen) {
        // Written now it would land in the negotiation (before TLS, or as a request of the
        // authentication); it goes out with the queue once a session takes it, or fails.
        if (packet.isXmppStanza() && m_holdWhileClosed && m_holdWhileClosed()) {
            m_unacknowledgedPackets.push_back(
                {++m_lastOutgoingSequenceNumber, std::move(packet), iqRequestId, {}});
        } else {
            packet.reportFinished(KorviError {u"Not connected"_s, Korvi::SendError::Disconnected});
        }
        return {false, std::move(task)};
    }
    if (m_enabled && packet.isXmppStanza()) {
        bool written = false;
        if (++m_unrequestedStanzas >= m_requestWindow && !isRequestOutstanding()) {
            // One write: a request written apart waits for the peer's delayed ACK of the stanza
            // when the peer leaves Nagle's algorithm on.
            written = m_socket->sendDataPair(packet.data(), serializeXml(SmRequest {}));
            ++m_requestsSent;
            m_unrequestedStanzas = 0;
            m_requestTimer.stop();
        } else {
            written = m_socket->sendData(packet.data());
            planRequest();
        }
        // Kept even when the write failed, so that it goes out again when the stream resumes.
        m_unacknowledgedPackets.push_back(
            {++m_lastOutgoingSequenceNumber, std::move(packet), iqRequestId, {}});
        return {written, std::move(task)};
    }
    const bool written = m_socket->sendData(packet.data());
    if (written) {
        packet.reportFinished(Korvi::SendSuccess {false});
    } else {
        packet.reportFinished(
            KorviError {u"Couldn't write data to socket. No stream management enabled."_s,
                        Korvi::SendError::SocketWriteError});
    }
    return {written, std::move(task)};
}

void StreamAckManager::sendAcknowledgement()
{
    if (m_enabled) {
        m_socket->sendData(serializeXml(SmAck {m_lastIncomingSequenceNumber}));
    }
}

void StreamAckManager::sendAcknowledgementRequest()
{
    if (m_enabled) {
        sendRequest();
    }
}

void StreamAckManager::sendRequest()
{
    ++m_requestsSent;
    m_unrequestedStanzas = 0;
    m_requestTimer.stop();
    m_socket->sendData(serializeXml(SmRequest {}));
}

bool StreamAckManager::planRequest()
{
    if (m_unrequestedStanzas == 0 || isRequestOutstanding()) {
        return false;
    }
    if (m_unrequestedStanzas >= m_requestWindow) {
        sendRequest();
        return true;
    }
    // Restarted by every write: a burst asks once, after its last stanza.
    m_requestTimer.start(m_requestDelay);
    return false;
}

void StreamAckManager::resetCache()
{
    // Swapped out first: a sender resumed by its failure may already queue new packets.
    auto packets = std::move(m_unacknowledgedPackets);
    m_unacknowledgedPackets.clear();
    for (auto &entry : packets) {
        entry.packet.reportFinished(KorviError {u"Disconnected"_s, Korvi::SendError::Disconnected});
    }
}

void StreamAckManager::prepareForNewSession(
    const std::function<bool(const QString &iqRequestId)> &isRequestPending,
    const std::function<bool(const QString &from)> &isOldSender)
{
    std::deque<Entry> ended;
    for (auto it = m_unacknowledgedPackets.begin(); it != m_unacknowledgedPackets.end();) {
        if (!it->iqRequestId.isEmpty() && !isRequestPending(it->iqRequestId)) {
            ended.push_back(std::move(*it));
            it = m_unacknowledgedPackets.erase(it);
            continue;
        }
        if (auto data = withoutSender(it->data(), isOldSender); data.size() != it->data().size()) {
            it->rewritten = std::move(data);
        }
        ++it;
    }
    // Finished only now: a sender resumed by its failure may queue new packets.
    for (auto &entry : ended) {
        entry.packet.reportFinished(KorviError {u"Disconnected"_s, Korvi::SendError::Disconnected});
    }
}

void StreamAckManager::setSequenceNumbers(quint32 lastOutgoing, quint32 lastIncoming)
{
    m_lastOutgoingSequenceNumber = lastOutgoing;
    m_lastIncomingSequenceNumber = lastIncoming;
}

void StreamAckManager::warning(const QString &text)
{
    if (m_logger) {
        Q_EMIT m_logger->logMessage(KorviLogger::WarningMessage, text);
    }
}

} // namespace Korvi::Private
