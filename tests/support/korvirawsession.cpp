// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirawsession.h"

#include "korviconfiguration.h"
#include "korviprosodyserver.h"
#include "korvisasl_p.h"
#include "korvisaslmanager_p.h"
#include "korvistreamelements_p.h"
#include "korvitestwait.h"

#include <QCryptographicHash>
#include <QSslSocket>
#include <QTextStream>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace KorviTest {

namespace {

// Drives an XMPP stream step by step, from either end, so that tests can send and inspect raw
// elements. Signals of the socket feed the shared state: m_received queues elements, m_started and
// m_headers count connection starts and stream headers, and m_errors collects failures. Each step
// sends something and then waits until that state changes or an error appears. A client connects,
// opens the stream, authenticates and binds in this order, as login() does. Since m_errors is
// never emptied, one failed step leaves the session in error for good.
constexpr QStringView streamsNs = u"http://etherx.jabber.org/streams";

QString elementText(const QDomElement &element)
{
    QString xml;
    QTextStream stream(&xml);
    // An indent of -1 adds no whitespace, so the transcript shows the element on one line unless
    // its own text has line breaks.
    element.save(stream, -1);
    return xml;
}

} // namespace

// Direct TLS with an empty header, so openStream() writes its default client header for the
// server's domain.
RawSession::RawSession(const ProsodyServer &server, QObject *parent)
    : RawSession(Target {server.host(),
                         server.c2sDirectTlsPort(),
                         server.domain(),
                         server.sslConfiguration(),
                         true,
                         {}},
                 parent)
{ }

// The TLS settings must be in place before connecting, because with direct TLS the handshake
// follows at once. The certificate is checked against the domain, not the host, so the host may be
// a bare loopback address.
RawSession::RawSession(const Target &target, QObject *parent)
    : QObject(parent)
    , m_target(target)
    , m_socket(this)
{
    m_socket.internalSocket()->setSslConfiguration(m_target.sslConfiguration);
    m_socket.internalSocket()->setPeerVerifyName(m_target.domain);
    connectSocket();
}

// m_target keeps its defaults here, as the connection already exists and the peer speaks first.
RawSession::RawSession(QSslSocket *accepted, QObject *parent)
    : QObject(parent)
    , m_socket(accepted, this)
{
    connectSocket();
}

// Both counters only ever grow. A step notes the old value before it acts and waits for a higher
// one, which tells a new TLS start or stream header from an earlier one.
void RawSession::connectSocket()
{
    connect(&m_socket, &XmppSocket::started, this, [this] { ++m_started; });
    connect(&m_socket, &XmppSocket::streamReceived, this, [this](const StreamOpen &header) {
        m_header = header;
        m_streamId = header.id;
        ++m_headers;
    });
    connect(&m_socket, &XmppSocket::stanzaReceived, this, [this](const QDomElement &element) {
        if (!element.isNull()) {
            record(u"S"_s, elementText(element));
            m_received.append(element);
        }
    });
    connect(&m_socket, &XmppSocket::errorOccurred, this,
            [this](const QString &text) { m_errors.append(text); });
    connect(&m_socket, &XmppSocket::sslErrorsOccurred, this, [this](const QList<QSslError> &list) {
        for (const auto &error : list) {
            m_errors.append(error.errorString());
        }
    });
    // The peer closing the stream counts as an error too, so a pending wait ends at once instead
    // of running into its time-out.
    connect(&m_socket, &XmppSocket::streamClosed, this,
            [this] { m_errors.append(u"stream closed by the server"_s); });
}

RawSession::~RawSession()
{
    disconnectFromServer();
}

bool RawSession::connectToServer(int timeoutMs)
{
    return connectOnly(timeoutMs) && openStream(timeoutMs);
}

bool RawSession::connectOnly(int timeoutMs)
{
    const int before = m_started;
    m_socket.connectToHost(
        ServerAddress {m_target.directTls ? ServerAddress::Tls : ServerAddress::Tcp, m_target.host,
                       m_target.port});
    // The wait also ends on an error, hence the second hasError() check to tell the two outcomes
    // apart.
    if (!waitUntil([&] { return m_started > before || hasError(); }, timeoutMs) || hasError()) {
        m_errors.append(u"no connection"_s);
        return false;
    }
    return true;
}

bool RawSession::startTls(int timeoutMs, const QByteArray &trailing)
{
    // Taken before the request goes out: the plain TCP connection has already been counted, for
    // example as 1, so the finished TLS handshake shows as 2.
    const int before = m_started;
    send(serializeXml(StarttlsRequest {}) + trailing);
    const auto proceed = waitFor(
        [](const QDomElement &element) { return StarttlsProceed::fromDom(element).has_value(); },
        timeoutMs);
    if (proceed.isNull()) {
        m_errors.append(u"no proceed"_s);
        return false;
    }
    m_socket.internalSocket()->startClientEncryption();
    if (!waitUntil([&] { return m_started > before || hasError(); }, timeoutMs) || hasError()) {
        m_errors.append(u"no TLS"_s);
        return false;
    }
    // The stream from before TLS is not continued; a new header fetches a new set of features.
    return openStream(timeoutMs);
}

bool RawSession::waitForDisconnected(int timeoutMs)
{
    return waitUntil([this] { return !m_socket.isConnected(); }, timeoutMs);
}

bool RawSession::openStream(int timeoutMs)
{
    const int before = m_headers;
    send(m_target.header.isEmpty() ? serializeXml(
             StreamOpen {m_target.domain, {}, {}, u"1.0"_s, u"jabber:client"_s, u"en"_s})
                                   : m_target.header);
    if (!waitUntil([&] { return m_headers > before || hasError(); }, timeoutMs) || hasError()) {
        m_errors.append(u"no stream header"_s);
        return false;
    }
    // Taking the features out of the queue also keeps them from authenticate(), which hands
    // whatever is queued to the SASL manager. On failure m_features becomes null.
    m_features = waitFor(
        [](const QDomElement &element) {
            return element.tagName() == u"features" && element.namespaceURI() == streamsNs;
        },
        timeoutMs);
    return !m_features.isNull();
}

// Needs the features of an open stream, since the mechanisms offered are read from there. Without
// a "mechanisms" element the offered list stays empty.
bool RawSession::authenticate(const QString &user, const QString &password, int timeoutMs)
{
    KorviConfiguration config;
    config.setUser(user);
    config.setDomain(m_target.domain);
    config.setPassword(password);

    QList<QString> offered;
    const auto mechanisms = m_features.firstChildElement(u"mechanisms"_s);
    for (auto mechanism = mechanisms.firstChildElement(u"mechanism"_s); !mechanism.isNull();
         mechanism = mechanism.nextSiblingElement(u"mechanism"_s)) {
        offered.append(mechanism.text());
    }

    // The session passes itself, and its sendData() forwards to send(), so what is sent that way
    // is recorded in the transcript as well.
    SaslManager manager(this);
    auto task = manager.authenticate(config, offered, &m_socket);
    const bool done = waitUntil(
        [&] {
            if (task.await_ready() || hasError()) {
                return true;
            }
            // Hand every received element of the SASL stage to the manager.
            while (!m_received.isEmpty() && !task.await_ready()) {
                // Checking the task before each element stops the loop as soon as the login is
                // decided. If the queue holds a challenge, the final answer and one more element,
                // the last one stays queued for later waits.
                manager.handleElement(m_received.takeFirst());
            }
            return task.await_ready();
        },
        timeoutMs);
    // An error ends the wait with the task still open, so its result may be read only after this
    // check.
    if (!done || !task.await_ready()) {
        m_errors.append(u"SASL did not finish"_s);
        return false;
    }
    const auto result = task.await_resume();
    if (const auto *failure = std::get_if<AuthenticationFailure>(&result)) {
        m_errors.append(failure->first);
        return false;
    }

    // XMPP requires a new stream after a successful SASL login. The old stream's state has to be
    // reset before the new header arrives, and openStream() then replaces m_features with those
    // offered after login.
    m_socket.resetStream();
    return openStream(timeoutMs);
}

bool RawSession::bind(const QString &resource, int timeoutMs)
{
    QByteArray iq;
    QXmlStreamWriter stream(&iq);
    XmlWriter writer(&stream);
    stream.writeStartElement(u"iq"_s);
    stream.writeAttribute(u"type"_s, u"set"_s);
    stream.writeAttribute(u"id"_s, u"raw-bind"_s);
    BindElement {{}, resource}.toXml(writer);
    stream.writeEndElement();

    const auto result = request(iq, u"raw-bind"_s, timeoutMs);
    // A null element has no attributes, so a time-out or stream error ends up here as well as an
    // error answer.
    if (result.attribute(u"type"_s) != u"result") {
        m_errors.append(u"binding failed"_s);
        return false;
    }
    const auto bind = BindElement::fromDom(result.firstChildElement(u"bind"_s));
    m_jid = bind ? bind->jid : QString();
    return !m_jid.isEmpty();
}

bool RawSession::login(const QString &user, const QString &password, const QString &resource,
                       int timeoutMs)
{
    return connectToServer(timeoutMs) && authenticate(user, password, timeoutMs)
        && bind(resource, timeoutMs);
}

// The header is written here, not by openStream(), because a component stream has no features to
// wait for. It must be answered first, since the stream id goes into the digest.
bool RawSession::connectAsComponent(const QString &secret, int timeoutMs)
{
    if (!connectOnly(timeoutMs)) {
        return false;
    }
    const int before = m_headers;
    send(u"<stream:stream xmlns='jabber:component:accept' "
         "xmlns:stream='http://etherx.jabber.org/streams' to='%1'>"_s.arg(m_target.domain)
             .toUtf8());
    if (!waitUntil([&] { return m_headers > before || hasError(); }, timeoutMs) || hasError()) {
        m_errors.append(u"no stream header"_s);
        return false;
    }
    // The digest is the SHA-1 of id and secret joined without a separator, in hexadecimal: id
    // "ab1" and secret "xyz" hash the text "ab1xyz".
    const auto digest
        = QCryptographicHash::hash((m_streamId + secret).toUtf8(), QCryptographicHash::Sha1);
    send("<handshake>" + digest.toHex() + "</handshake>");
    const auto answer = waitFor(
        [](const QDomElement &element) { return element.tagName() == u"handshake"; }, timeoutMs);
    if (answer.isNull()) {
        m_errors.append(u"handshake refused"_s);
        return false;
    }
    return true;
}

void RawSession::disconnectFromServer()
{
    if (m_socket.isConnected()) {
        m_socket.disconnectFromHost();
    }
}

// The count covers the whole session and is not relative to the call: after a stream restart the
// new header is number 2, and a header that has already arrived satisfies the wait at once. The
// second comparison separates arrival from an error.
bool RawSession::waitForHeader(int count, int timeoutMs)
{
    return waitUntil([&] { return m_headers >= count || hasError(); }, timeoutMs)
        && m_headers >= count;
}

bool RawSession::acceptTls(const QSslCertificate &certificate, const QSslKey &key, int timeoutMs)
{
    const auto request = waitFor(
        [](const QDomElement &element) { return StarttlsRequest::fromDom(element).has_value(); },
        timeoutMs);
    if (request.isNull()) {
        m_errors.append(u"no STARTTLS request"_s);
        return false;
    }
    const int before = m_started;
    send(serializeXml(StarttlsProceed {}));
    auto *ssl = m_socket.internalSocket();
    // The go-ahead must leave in plain text before the handshake starts, as the peer begins TLS
    // only after reading it. Certificate and key are set before the handshake that uses them.
    ssl->flush();
    ssl->setLocalCertificate(certificate);
    ssl->setPrivateKey(key);
    ssl->startServerEncryption();
    if (!waitUntil([&] { return m_started > before || hasError(); }, timeoutMs) || hasError()) {
        m_errors.append(u"no TLS"_s);
        return false;
    }
    return true;
}

// Recorded before sending, so the transcript also shows data that the socket then failed to take.
bool RawSession::send(const QByteArray &data)
{
    record(u"C"_s, QString::fromUtf8(data));
    return m_socket.sendData(data);
}

// Elements that don't match stay queued in their order, so waits for different elements can be
// made in any order. The queue is searched before the error check, so an element that came in
// before an error can still be taken.
QDomElement RawSession::waitFor(const std::function<bool(const QDomElement &)> &predicate,
                                int timeoutMs)
{
    QDomElement found;
    // The result is in `found`.
    (void)waitUntil(
        [&] {
            for (qsizetype i = 0; i < m_received.size(); ++i) {
                if (predicate(m_received[i])) {
                    found = m_received.takeAt(i);
                    return true;
                }
            }
            return hasError();
        },
        timeoutMs);
    return found;
}

QDomElement RawSession::waitForIqResponse(const QString &id, int timeoutMs)
{
    return waitFor(
        [&id](const QDomElement &element) {
            const auto type = element.attribute(u"type"_s);
            // The type check matters because the peer may use the same id for a request of its
            // own; a "get" or "set" stays in the queue.
            return element.tagName() == u"iq" && element.attribute(u"id"_s) == id
                && (type == u"result" || type == u"error");
        },
        timeoutMs);
}

QDomElement RawSession::request(const QByteArray &iq, const QString &id, int timeoutMs)
{
    if (!send(iq)) {
        m_errors.append(u"could not send"_s);
        return {};
    }
    return waitForIqResponse(id, timeoutMs);
}

QString RawSession::errorString() const
{
    return m_errors.join(u"; "_s) + u"\n"_s + m_transcript;
}

// The text goes through maskCredentials() before it is stored, for both directions, so
// errorString() can append the transcript as it is.
void RawSession::record(const QString &direction, const QString &xml)
{
    m_transcript += direction + u": "_s + maskCredentials(xml) + u'\n';
}

bool isStreamError(const QDomElement &element)
{
    return element.localName() == u"error" && element.namespaceURI() == streamsNs;
}

// Two levels can miss: the element may not parse as a stream error, or its condition may be of
// another kind than Korvi::StreamError. Both give an empty string.
QString streamErrorCondition(const QDomElement &element)
{
    const auto error = StreamErrorElement::fromDom(element);
    if (const auto *parsed = std::get_if<StreamErrorElement>(&error)) {
        if (const auto *condition = std::get_if<Korvi::StreamError>(&parsed->condition)) {
            return StreamErrorElement::streamErrorToString(*condition).toString();
        }
    }
    return {};
}

RawListener::RawListener(QObject *parent)
    : QTcpServer(parent)
{ }

bool RawListener::listenOn(const QString &address, quint16 port)
{
    return listen(QHostAddress(address), port);
}

// Index 0 needs at least one session, hence the strict comparison. After a time-out value() finds
// no such index and returns null.
RawSession *RawListener::waitForSession(int index, int timeoutMs)
{
    (void)waitUntil([&] { return m_sessions.size() > index; }, timeoutMs);
    return m_sessions.value(index);
}

// Replaces QTcpServer's own handling, so these connections never reach nextPendingConnection().
// The socket is a QSslSocket so that acceptTls() can later upgrade it. It has no parent yet and
// must be deleted by hand if it can't adopt the descriptor; the session made from it belongs to
// the listener.
void RawListener::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    m_sessions.append(new RawSession(socket, this));
}

} // namespace KorviTest
