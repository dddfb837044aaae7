// SPDX-License-Identifier: LGPL-2.1-or-later
// The XMPP socket against a real server: TCP with STARTTLS (also with data injected behind the
// server's "proceed"), direct TLS, a stream that arrives one byte at a time, login and binding,
// and stream management with resumption.
#include "korvilogger.h"
#include "korvipacket.h"
#include "korviprosodyserver.h"
#include "korvistreamelements_p.h"
#include "korvistreammanagement_p.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Milliseconds that a single wait may take. The limit is per wait, not per step: login() waits for
// the success, the header and the features, so it can take up to 45 seconds.
constexpr int Timeout = 15'000;

// One client stream on an XmppSocket, driven step by step as the client connection would.
class Stream
{
public:
    // The server is kept by reference and has to outlive the stream. The handlers are connected
    // here, before a test can add its own to the same signals, so received is already up to date
    // when a test's handler runs.
    explicit Stream(const KorviTest::ProsodyServer &server)
        : m_server(server)
    {
        QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                         [this](const QDomElement &element) {
                             // Null elements are left out, so the size of received counts real
                             // elements and tests can compare it before and after a step.
                             if (!element.isNull()) {
                                 received.append(element);
                             }
                         });
        QObject::connect(&socket, &XmppSocket::streamReceived, &socket,
                         [this](const StreamOpen &header) { headers.append(header); });
        // A counter and not a flag, because a socket can start more than once: after the TCP
        // connection and again after STARTTLS. Callers note the value before a step and wait for
        // it to rise.
        QObject::connect(&socket, &XmppSocket::started, &socket, [this] { ++started; });
        QObject::connect(&socket, &XmppSocket::errorOccurred, &socket,
                         [this](const QString &text) { errors.append(text); });
        // TLS errors go into the same list as the others, so a failed certificate check ends a
        // wait early instead of using up the timeout.
        QObject::connect(&socket, &XmppSocket::sslErrorsOccurred, &socket,
                         [this](const QList<QSslError> &list) {
                             for (const auto &error : list) {
                                 errors.append(error.errorString());
                             }
                         });
        // This has to come before connect(), since with direct TLS the handshake is part of
        // connecting.
        prepareSocket();
    }

    // The test CA is the only trust root; the server is verified as "localhost".
    void prepareSocket()
    {
        // Both settings belong to the internal socket and not to the XmppSocket, so they must be
        // made again whenever the internal socket is replaced, as after resetInternalSocket().
        socket.internalSocket()->setSslConfiguration(m_server.sslConfiguration());
        socket.internalSocket()->setPeerVerifyName(m_server.domain());
    }

    bool connect(ServerAddress::ConnectionType type, quint16 port)
    {
        const int before = started;
        socket.connectToHost({type, m_server.host(), port});
        // An error ends the wait as well, so the counter is compared once more to tell a start
        // from a failure. The list of errors is never cleared: after a first error, later waits
        // that watch it end at once.
        return KorviTest::waitUntil([&] { return started > before || !errors.isEmpty(); }, Timeout)
            && started > before;
    }

    // Sends a header and waits for the server's header and features.
    QDomElement openStream()
    {
        // A stream is opened several times on one socket, so a further header is awaited and not
        // just any header.
        const auto headerCount = headers.size();
        socket.sendData(serializeXml(
            StreamOpen {m_server.domain(), {}, {}, u"1.0"_s, u"jabber:client"_s, u"en"_s}));
        if (!KorviTest::waitUntil([&] { return headers.size() > headerCount; }, Timeout)) {
            return {};
        }
        // The features of the previous stream are still in received, but waitFor() has moved past
        // them and cannot return them again.
        return waitFor(u"features"_s, u"http://etherx.jabber.org/streams"_s);
    }

    // Waits for the next received element with this name and namespace that was not taken yet.
    QDomElement waitFor(const QString &tag, const QString &xmlns)
    {
        QDomElement found;
        // The scan begins at m_taken, which moves only on a match, so elements that do not match
        // yet are looked at again on the next check. A match also passes over what came before it:
        // with three elements and a match on the second, m_taken becomes 2 and the first can no
        // longer be returned.
        const bool ok = KorviTest::waitUntil(
            [&] {
                for (qsizetype i = m_taken; i < received.size(); ++i) {
                    if (received[i].tagName() == tag && received[i].namespaceURI() == xmlns) {
                        found = received[i];
                        m_taken = i + 1;
                        return true;
                    }
                }
                // Reached only without a match, so an element that has arrived wins over an error.
                // After an error the wait succeeds with found still null, and the caller sees the
                // same null element as after a timeout.
                return !errors.isEmpty();
            },
            Timeout);
        return ok ? found : QDomElement();
    }

    // Asks for TLS, waits for the "proceed" and encrypts the same connection. Afterwards the
    // caller has to open a new stream, as the one before the handshake is over.
    bool startTls()
    {
        socket.sendData(serializeXml(StarttlsRequest {}));
        if (!StarttlsProceed::fromDom(
                waitFor(u"proceed"_s, u"urn:ietf:params:xml:ns:xmpp-tls"_s))) {
            return false;
        }
        // The count is noted before the handshake begins, because the connection itself has
        // already raised it once.
        const int before = started;
        socket.internalSocket()->startClientEncryption();
        // The wait also ends on an error, so the state of the socket decides the result.
        return KorviTest::waitUntil([&] { return started > before || !errors.isEmpty(); }, Timeout)
            && socket.internalSocket()->isEncrypted();
    }

    // A minimal SASL PLAIN exchange for these tests; the stream restarts after success.
    bool login(const QString &user, const QString &password)
    {
        QByteArray auth;
        QXmlStreamWriter writer(&auth);
        writer.writeStartElement(u"auth"_s);
        writer.writeDefaultNamespace(u"urn:ietf:params:xml:ns:xmpp-sasl"_s);
        writer.writeAttribute(u"mechanism"_s, u"PLAIN"_s);
        // The PLAIN message is an empty authorization identity, a NUL, the user, a NUL and the
        // password. For alice and wonderland that is 1 + 5 + 1 + 10 = 17 bytes, or 24 characters
        // of Base64. The NULs are added as single characters, since a string literal would end at
        // them.
        writer.writeCharacters(
            QString::fromLatin1(('\0' + user.toUtf8() + '\0' + password.toUtf8()).toBase64()));
        writer.writeEndElement();
        socket.sendData(auth);
        if (waitFor(u"success"_s, u"urn:ietf:params:xml:ns:xmpp-sasl"_s).isNull()) {
            return false;
        }
        // After the success both sides start over on the same connection. The reset has to come
        // before the new header is sent, so that the server's answer is read as the beginning of a
        // stream.
        socket.resetStream();
        return !openStream().isNull();
    }

    // Binds a resource with an IQ; returns the full JID.
    QString bind(const QString &resource)
    {
        QByteArray iq;
        QXmlStreamWriter stream(&iq);
        XmlWriter writer(&stream);
        stream.writeStartElement(u"iq"_s);
        stream.writeAttribute(u"type"_s, u"set"_s);
        stream.writeAttribute(u"id"_s, u"bind-1"_s);
        // The request names just the resource; the full JID is taken from the server's answer.
        BindElement {{}, resource}.toXml(writer);
        stream.writeEndElement();
        socket.sendData(iq);
        // This takes the next iq whatever its id is, so no other iq may be outstanding while a
        // resource is bound.
        const auto result = waitFor(u"iq"_s, u"jabber:client"_s);
        // A timeout gives a null element without a type, so it ends here together with an error
        // reply, and the caller gets an empty string.
        if (result.attribute(u"type"_s) != u"result") {
            return {};
        }
        const auto bind = BindElement::fromDom(result.firstChildElement(u"bind"_s));
        return bind ? bind->jid : QString();
    }

    XmppSocket socket {nullptr};
    // Every element stays in the list, also after waitFor() has returned it, so tests can search
    // the whole history for something that should not have come.
    QList<QDomElement> received;
    // One entry for each header from the server, so the size tells how many streams were opened.
    QList<StreamOpen> headers;
    QStringList errors;
    int started = 0;

private:
    const KorviTest::ProsodyServer &m_server;
    // Index in received of the first element that waitFor() may still return.
    qsizetype m_taken = 0;
};

// The element is written without a namespace and takes jabber:client from the stream header around
// it. The writer escapes the body, so it may contain markup characters.
QByteArray chatMessage(const QString &to, const QString &id, const QString &body)
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.writeStartElement(u"message"_s);
    writer.writeAttribute(u"to"_s, to);
    writer.writeAttribute(u"id"_s, id);
    writer.writeAttribute(u"type"_s, u"chat"_s);
    writer.writeTextElement(u"body"_s, body);
    writer.writeEndElement();
    return bytes;
}

// Forwards a TCP connection to the server. What the server sends goes on one byte at a time, or
// as it comes with `injection` slipped in right after the STARTTLS "proceed", as a man in the
// middle would do it.
class Relay : public QObject
{
public:
    // ByteByByte leaves the sending to m_pump; AsItComes sends from the read handler. The
    // injection is applied in flushToClient(), so it takes effect with AsItComes alone.
    enum Pace { ByteByByte, AsItComes };

    Relay(quint16 target, Pace pace, QByteArray injection = {})
        : m_target(target)
        , m_injection(std::move(injection))
    {
        // No port is given, so the system picks a free one, which port() reports.
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // The relay is made for a single connection: another one would replace m_client while
            // m_upstream is still in use.
            m_client = m_server.nextPendingConnection();
            m_client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            // The server is contacted when the client arrives. What the client sends until that
            // connection stands waits in m_toServer, and the connected handler below sends it on.
            m_upstream.connectToHost(QHostAddress::LocalHost, m_target);
            QObject::connect(m_client, &QTcpSocket::readyRead, this, [this] {
                m_toServer += m_client->readAll();
                flushToServer();
            });
        });
        QObject::connect(&m_upstream, &QTcpSocket::connected, this, [this] { flushToServer(); });
        QObject::connect(&m_upstream, &QTcpSocket::readyRead, this, [this] {
            m_toClient += m_upstream.readAll();
            if (m_pace == AsItComes) {
                flushToClient();
            }
        });
        m_pace = pace;
        if (pace == ByteByByte) {
            // With an interval of zero the timer fires once per turn of the event loop, so the
            // receiving socket, which lives in the same thread, gets the chance to read between
            // two bytes.
            m_pump.setInterval(0);
            QObject::connect(&m_pump, &QTimer::timeout, this, [this] {
                if (m_client && !m_toClient.isEmpty()) {
                    m_client->write(m_toClient.left(1));
                    // The flush, together with the low delay option, keeps the system from
                    // gathering several bytes into one segment.
                    m_client->flush();
                    m_toClient.remove(0, 1);
                    ++bytesRelayed;
                }
            });
            m_pump.start();
        }
    }

    quint16 port() const { return m_server.serverPort(); }
    // Counted by the byte pump alone; it stays 0 with AsItComes.
    int bytesRelayed = 0;

private:
    void flushToServer()
    {
        // Called both when data arrives and when the connection is up. Whichever comes first finds
        // one condition unmet and leaves the data for the other call.
        if (m_upstream.state() == QAbstractSocket::ConnectedState && !m_toServer.isEmpty()) {
            m_upstream.write(std::exchange(m_toServer, {}));
        }
    }

    // Writes what the server sent, the injection in the same write as the "proceed".
    void flushToClient()
    {
        // Once the injection has been used it is empty, and later data passes through unchanged.
        if (!m_injection.isEmpty()) {
            const auto proceed = m_toClient.indexOf("<proceed");
            const auto end = proceed < 0 ? -1 : m_toClient.indexOf('>', proceed);
            // The tag has begun but its end is not here yet. Everything is held back until more
            // arrives, because the injection must leave in the same write as the complete tag.
            if (proceed >= 0 && end < 0) {
                return;
            }
            if (end >= 0) {
                // The insertion goes right behind the closing bracket: in "<proceed/>" at position
                // 0 the bracket is at 9 and the injection starts at 10. The exchange empties
                // m_injection, so it is sent once.
                m_toClient.insert(end + 1, std::exchange(m_injection, {}));
            }
        }
        if (m_client && !m_toClient.isEmpty()) {
            m_client->write(std::exchange(m_toClient, {}));
            m_client->flush();
        }
    }

    quint16 m_target;
    Pace m_pace;
    QByteArray m_injection;
    QTcpServer m_server;
    // Null until a client connects. The socket is a child of m_server and is deleted with it.
    QTcpSocket *m_client = nullptr;
    QTcpSocket m_upstream;
    QByteArray m_toServer;
    QByteArray m_toClient;
    QTimer m_pump;
};

} // namespace

// The servers are started once for all tests, while each test has a Stream of its own. Only
// m_server has alice and only m_plainServer has bob, so a test has to pair the account with its
// server.
class tst_XmppStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void tcpWithStartTls();
    void injectionAfterProceedIsDiscarded();
    void directTls();
    void loginAndBind();
    void streamErrorReachesTheServer();
    void byteByByteStream();
    void streamManagementWithResumption();

private:
    KorviTest::ProsodyServer m_server;
    KorviTest::ProsodyServer m_plainServer;
};

void tst_XmppStream::initTestCase()
{
    QVERIFY2(m_server.registerUser(u"alice"_s, u"wonderland"_s),
             qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    // A server that allows PLAIN without TLS, for the relay that splits the stream into bytes.
    m_plainServer.setRequireEncryption(false);
    QVERIFY2(m_plainServer.registerUser(u"bob"_s, u"builder"_s),
             qPrintable(m_plainServer.errorString()));
    QVERIFY2(m_plainServer.start(), qPrintable(m_plainServer.errorString()));
}

void tst_XmppStream::tcpWithStartTls()
{
    Stream stream(m_server);
    QVERIFY(stream.connect(ServerAddress::Tcp, m_server.c2sPort()));
    QVERIFY(!stream.socket.internalSocket()->isEncrypted());

    const auto features = stream.openStream();
    QVERIFY2(!features.isNull(), qPrintable(stream.errors.join(u'\n')));
    // A reference into the list, valid until another header is appended, so it must not be used
    // after the next openStream().
    const auto &header = stream.headers.first();
    QCOMPARE(header.from, u"localhost"_s);
    QCOMPARE(header.xmlns, u"jabber:client"_s);
    QCOMPARE(header.version, u"1.0"_s);
    QVERIFY(!header.id.isEmpty());
    // STARTTLS is offered here and must be gone from the features after the handshake, where the
    // login mechanisms have to appear.
    QVERIFY(!features.firstChildElement(u"starttls"_s).isNull());

    QVERIFY2(stream.startTls(), qPrintable(stream.errors.join(u'\n')));
    // A new stream on the encrypted connection: positions restart, a header is needed again.
    QCOMPARE(stream.socket.unitStart(), 0);
    const auto encryptedFeatures = stream.openStream();
    QVERIFY2(!encryptedFeatures.isNull(), qPrintable(stream.errors.join(u'\n')));
    // One header came in the clear and one over TLS.
    QCOMPARE(stream.headers.size(), 2);
    QVERIFY(encryptedFeatures.firstChildElement(u"starttls"_s).isNull());
    QVERIFY(!encryptedFeatures.firstChildElement(u"mechanisms"_s).isNull());
    QVERIFY(stream.errors.isEmpty());

    stream.socket.disconnectFromHost();
    QVERIFY(KorviTest::waitUntil([&] { return !stream.socket.isConnected(); }, Timeout));
}

void tst_XmppStream::injectionAfterProceedIsDiscarded()
{
    // Features and a message written by a man in the middle right behind the server's "proceed".
    const auto data = KorviTest::readData(u"stream/starttls-proceed-injection.xml"_s);
    const QByteArray proceed = "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
    // The injection is whatever follows the "proceed" in the data file; the real server supplies
    // the "proceed" itself. The check below makes sure that the cut found the forged message, as
    // the test would prove nothing without it.
    const auto injection = data.mid(data.indexOf(proceed) + proceed.size());
    QVERIFY(injection.contains("<body>injected</body>"));

    Relay relay(m_server.c2sPort(), Relay::AsItComes, injection);
    Stream stream(m_server);
    QStringList warnings;
    // Connected before the handshake, since the warning about the dropped bytes comes while
    // startTls() is running.
    QObject::connect(&stream.socket, &KorviLoggable::logMessage, &stream.socket,
                     [&](KorviLogger::MessageType type, const QString &text) {
                         if (type == KorviLogger::WarningMessage) {
                             warnings.append(text);
                         }
                     });
    QVERIFY(stream.connect(ServerAddress::Tcp, relay.port()));
    QVERIFY(!stream.openStream().isNull());
    // Taken after the features have arrived, so the "proceed" is the one element that may be added
    // until the comparison.
    const auto before = stream.received.size();
    QVERIFY2(stream.startTls(), qPrintable(stream.errors.join(u'\n')));

    // Only the "proceed" came in between; the injection was dropped, and said so.
    QCOMPARE(stream.received.size(), before + 1);
    QCOMPARE(stream.headers.size(), 1);
    QVERIFY2(warnings.join(u'\n').contains(u"<body>injected</body>"_s),
             qPrintable(warnings.join(u'\n')));

    // The stream restarts on the encrypted connection with the server's own features.
    const auto features = stream.openStream();
    QVERIFY2(!features.isNull(), qPrintable(stream.errors.join(u'\n')));
    QVERIFY(stream.socket.internalSocket()->isEncrypted());
    QVERIFY(!features.firstChildElement(u"mechanisms"_s).isNull());
    // The forged features were meant to be read at this point, so the test looks for a mechanism
    // that the real server offers.
    QVERIFY(features.firstChildElement(u"mechanisms"_s).text().contains(u"SCRAM-SHA-1"_s));
    // waitFor() passes over elements that nobody asked for, so the whole history is searched for a
    // message.
    for (const auto &element : std::as_const(stream.received)) {
        QVERIFY(element.tagName() != u"message");
    }
    QVERIFY(stream.errors.isEmpty());
}

void tst_XmppStream::directTls()
{
    Stream stream(m_server);
    bool encryptedWhenStarted = false;
    // The state is recorded inside the signal. Looked at after connect(), it could be true even if
    // the signal had come before the handshake was done.
    QObject::connect(&stream.socket, &XmppSocket::started, &stream.socket,
                     [&] { encryptedWhenStarted = stream.socket.internalSocket()->isEncrypted(); });
    QVERIFY(stream.connect(ServerAddress::Tls, m_server.c2sDirectTlsPort()));
    // Started once, and only after the handshake.
    QCOMPARE(stream.started, 1);
    QVERIFY(encryptedWhenStarted);
    QVERIFY(!stream.openStream().isNull());
    QVERIFY(stream.errors.isEmpty());
}

void tst_XmppStream::loginAndBind()
{
    Stream stream(m_server);
    QVERIFY(stream.connect(ServerAddress::Tls, m_server.c2sDirectTlsPort()));
    QVERIFY(!stream.openStream().isNull());
    QVERIFY2(stream.login(u"alice"_s, u"wonderland"_s), qPrintable(stream.errors.join(u'\n')));
    QCOMPARE(stream.bind(u"desk"_s), u"alice@localhost/desk"_s);

    // A message to ourselves comes back as a stanza in the client namespace.
    stream.socket.sendData(chatMessage(u"alice@localhost/desk"_s, u"m1"_s, u"ping <&>"_s));
    // chatMessage() writes no namespace, so finding the message under jabber:client shows that the
    // stream's default namespace was applied. The body with its markup characters has to survive
    // escaping and parsing in both directions.
    const auto message = stream.waitFor(u"message"_s, u"jabber:client"_s);
    QCOMPARE(message.attribute(u"id"_s), u"m1"_s);
    QCOMPARE(message.firstChildElement(u"body"_s).text(), u"ping <&>"_s);

    stream.socket.disconnectFromHost();
    QVERIFY(KorviTest::waitUntil([&] { return !stream.socket.isConnected(); }, Timeout));
}

void tst_XmppStream::streamErrorReachesTheServer()
{
    Stream stream(m_server);
    QVERIFY(stream.connect(ServerAddress::Tls, m_server.c2sDirectTlsPort()));
    QVERIFY(!stream.openStream().isNull());
    stream.socket.throwError(u"Testing the stream error."_s, Korvi::StreamError::PolicyViolation);
    QVERIFY(KorviTest::waitUntil([&] { return !stream.socket.isConnected(); }, Timeout));
    // The closed connection alone would not show that the error was sent; the server's log shows
    // that it arrived and with which condition.
    QVERIFY(KorviTest::waitUntil([&] { return m_server.logText().contains(u"policy-violation"_s); },
                                 Timeout));
}

void tst_XmppStream::byteByByteStream()
{
    // The server without TLS is needed here: a TLS socket hands out data by decrypted records, so
    // the single bytes would not reach the parser one at a time.
    Relay relay(m_plainServer.c2sPort(), Relay::ByteByByte);
    Stream stream(m_plainServer);
    int reads = 0;
    // Counts the reads on the internal socket, to be compared at the end with the number of bytes
    // the relay wrote.
    QObject::connect(stream.socket.internalSocket(), &QIODevice::readyRead, &stream.socket,
                     [&] { ++reads; });
    QVERIFY(stream.connect(ServerAddress::Tcp, relay.port()));
    QVERIFY(!stream.openStream().isNull());
    QVERIFY2(stream.login(u"bob"_s, u"builder"_s), qPrintable(stream.errors.join(u'\n')));
    QCOMPARE(stream.bind(u"relay"_s), u"bob@localhost/relay"_s);

    // Two-, three- and four-byte characters, each split between reads.
    const QString body = u"Grüße – 你好 😀 ✓"_s;
    stream.socket.sendData(chatMessage(u"bob@localhost/relay"_s, u"u1"_s, body));
    const auto message = stream.waitFor(u"message"_s, u"jabber:client"_s);
    // Checked before the body, so that a parser error is reported by its text and not as an empty
    // body.
    QVERIFY2(stream.errors.isEmpty(), qPrintable(stream.errors.join(u'\n')));
    QCOMPARE(message.firstChildElement(u"body"_s).text(), body);
    // The bytes really came one by one (each read a byte or very few).
    QVERIFY2(reads > relay.bytesRelayed / 2,
             qPrintable(u"%1 reads for %2 bytes"_s.arg(reads).arg(relay.bytesRelayed)));
}

void tst_XmppStream::streamManagementWithResumption()
{
    Stream stream(m_server);
    StreamAckManager manager(&stream.socket, &stream.socket);
    // This handler is connected after the one in Stream, so an element is in received before the
    // manager sees it.
    QObject::connect(&stream.socket, &XmppSocket::stanzaReceived, &stream.socket,
                     [&](const QDomElement &element) {
                         if (!element.isNull()) {
                             manager.handleElement(element);
                         }
                     });
    QVERIFY(stream.connect(ServerAddress::Tcp, m_server.c2sPort()));
    QVERIFY(!stream.openStream().isNull());
    QVERIFY(stream.startTls());
    QVERIFY(!stream.openStream().isNull());
    QVERIFY2(stream.login(u"alice"_s, u"wonderland"_s), qPrintable(stream.errors.join(u'\n')));
    const auto jid = stream.bind(u"sm"_s);
    QCOMPARE(jid, u"alice@localhost/sm"_s);

    stream.socket.sendData(serializeXml(SmEnable {true, 0}));
    // The id in this answer is kept, because the resumption below has to name the session by it.
    const auto enabled = SmEnabled::fromDom(stream.waitFor(u"enabled"_s, u"urn:xmpp:sm:3"_s));
    QVERIFY(enabled);
    QVERIFY(enabled->resume);
    QVERIFY(!enabled->id.isEmpty());
    // Called after the server has confirmed. The argument is true for this new session and false
    // after the resumption, where the old session goes on.
    manager.enableStreamManagement(true);

    const auto send = [&](int n) {
        return manager.send(KorviPacket(chatMessage(jid, u"sm%1"_s.arg(n), u"number %1"_s.arg(n)),
                                        true, KorviPromise<Korvi::SendResult>()));
    };
    // Looks at the task without blocking, so it can be polled from a wait. Being sent is not
    // enough: the result must be a success with the server's acknowledgement.
    const auto acknowledged = [](KorviTask<Korvi::SendResult> &task) {
        if (!task.await_ready()) {
            return false;
        }
        const auto result = task.await_resume();
        return std::holds_alternative<Korvi::SendSuccess>(result)
            && std::get<Korvi::SendSuccess>(result).acknowledged;
    };
    // The ids are sorted, so the order of arrival does not matter, but duplicates are kept: a
    // message delivered twice would show as an extra entry.
    const auto receivedIds = [&] {
        QStringList ids;
        for (const auto &element : std::as_const(stream.received)) {
            if (element.tagName() == u"message") {
                ids.append(element.attribute(u"id"_s));
            }
        }
        ids.sort();
        return ids;
    };

    // Acknowledged on the first connection.
    std::vector<KorviTask<Korvi::SendResult>> tasks;
    for (int n = 1; n <= 3; ++n) {
        tasks.push_back(send(n));
    }
    // One slot for each of the five messages of both connections. A slot that is true is not asked
    // again, so the later call with 5 polls just the tasks that were still open.
    std::vector<bool> done(5, false);
    const auto allAcknowledged = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (!done[i]) {
                done[i] = acknowledged(tasks[i]);
            }
        }
        return std::all_of(done.begin(), done.begin() + count, [](bool d) { return d; });
    };
    QVERIFY(KorviTest::waitUntil([&] { return allAcknowledged(3); }, Timeout));
    // An acknowledgement says that the server has the message, not that its copy came back.
    // Waiting for the copies makes the count sent with the resumption include them.
    QVERIFY(KorviTest::waitUntil([&] { return receivedIds().size() == 3; }, Timeout));

    // Two more, then the connection is cut before they can leave this process.
    tasks.push_back(send(4));
    tasks.push_back(send(5));
    // No event loop runs between the two sends and this call, and abort() drops what is still
    // waiting to be written.
    stream.socket.internalSocket()->abort();
    manager.disableStreamManagement();
    // Closing the connection must not make messages 4 and 5 count as acknowledged.
    QVERIFY(!allAcknowledged(5));

    // A new connection resumes the session with the count of what arrived here.
    stream.socket.resetInternalSocket();
    // The new internal socket has neither the test CA nor the name to verify, and the handshake of
    // the direct TLS connection needs both.
    stream.prepareSocket();
    QVERIFY(stream.connect(ServerAddress::Tls, m_server.c2sDirectTlsPort()));
    QVERIFY(!stream.openStream().isNull());
    // No resource is bound after this login, because the resumption brings back the session with
    // the one it had.
    QVERIFY2(stream.login(u"alice"_s, u"wonderland"_s), qPrintable(stream.errors.join(u'\n')));
    stream.socket.sendData(
        serializeXml(SmResume {manager.lastIncomingSequenceNumber(), enabled->id}));
    const auto resumed = SmResumed::fromDom(stream.waitFor(u"resumed"_s, u"urn:xmpp:sm:3"_s));
    QVERIFY2(resumed, qPrintable(m_server.logText().right(2000)));
    QCOMPARE(resumed->previd, enabled->id);
    // The server counted three stanzas from this client, which shows that messages 4 and 5 never
    // reached it.
    QCOMPARE(resumed->h, 3u);
    // The server's count is applied before management is turned on again, so that messages 1 to 3
    // are settled and 4 and 5 are the ones left to deliver.
    manager.handleAcknowledgement(resumed->h);
    manager.enableStreamManagement(false);

    // Nothing lost, nothing twice.
    QVERIFY(KorviTest::waitUntil([&] { return allAcknowledged(5); }, Timeout));
    // The wait accepts more than five, and the pause after it gives a late duplicate time to
    // arrive before the exact comparison.
    QVERIFY(KorviTest::waitUntil([&] { return receivedIds().size() >= 5; }, Timeout));
    QTest::qWait(200);
    QCOMPARE(receivedIds(), (QStringList {u"sm1"_s, u"sm2"_s, u"sm3"_s, u"sm4"_s, u"sm5"_s}));
    QVERIFY2(stream.errors.isEmpty(), qPrintable(stream.errors.join(u'\n')));
}

QTEST_GUILESS_MAIN(tst_XmppStream)
#include "tst_xmppstream.moc"
