// SPDX-License-Identifier: LGPL-2.1-or-later
// Messages through a real Prosody: Korvi's messages arrive intact, and Korvi reads what the server
// adds on the way, the archive's stanza id (mod_mam) and the delay of offline storage.
//
// The clients are bare streams on the library's XMPP socket, logged in with its SCRAM mechanism
// and bound by hand; messages are written and read by KorviMessage.

#include "korvidom_p.h"
#include "korvimessage.h"
#include "korviprosodyserver.h"
#include "korvisasl_p.h"
#include "korvisaslclient_p.h"
#include "korvistreamelements_p.h"
#include "korvitestwait.h"
#include "korvixmlelement.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QSslSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Logs bare XMPP streams in to a live Prosody server and checks what KorviMessage reads once a
// message has passed through it. All tests share the one server that initTestCase starts, and each
// builds its own Client objects. A Client's signal handlers only append to received and errors or
// raise two counters; its waiting methods poll that state through waitUntil. The order of calls
// matters: connect() logs in, binds and announces the client, and only then do send() and
// waitForMessage() work. Recorded stream errors cut the waits for headers and stanzas short, so a
// broken stream fails without using up Timeout.
constexpr int Timeout = 15'000;

// One logged-in client stream.
class Client
{
public:
    // Keeps only a reference to the server, which must outlive the client. The handlers capture
    // this, so a client has to stay at one address while its socket is alive.
    explicit Client(const KorviTest::ProsodyServer &server)
        : m_server(server)
    {
        QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                         [this](const QDomElement &element) {
                             // Null elements are dropped because waitFor uses a null element to
                             // say that nothing was found.
                             if (!element.isNull()) {
                                 received.append(element);
                             }
                         });
        // Headers are counted, not just flagged, because a login opens the stream twice and
        // openStream has to tell the second header from the first.
        QObject::connect(&socket, &XmppSocket::streamReceived, &socket,
                         [this](const StreamOpen &) { ++headers; });
        QObject::connect(&socket, &XmppSocket::started, &socket, [this] { ++started; });
        QObject::connect(&socket, &XmppSocket::errorOccurred, &socket,
                         [this](const QString &text) { errors.append(text); });
        // The TLS settings have to be in place before connect() dials, since direct TLS starts its
        // handshake as soon as the connection is up.
        socket.internalSocket()->setSslConfiguration(m_server.sslConfiguration());
        // The certificate is matched against the XMPP domain, not against the host that connect()
        // dials.
        socket.internalSocket()->setPeerVerifyName(m_server.domain());
    }

    // Connects with direct TLS, logs in with SCRAM-SHA-1, binds the resource and sends the
    // initial presence. Returns the full JID, empty on failure.
    QString connect(const QString &user, const QString &password, const QString &resource)
    {
        socket.connectToHost({ServerAddress::Tls, m_server.host(), m_server.c2sDirectTlsPort()});
        // An error ends this wait as well, so started is tested again to tell a working connection
        // from a failed one.
        if (!KorviTest::waitUntil([&] { return started > 0 || !errors.isEmpty(); }, Timeout)
            || started == 0) {
            return {};
        }
        // The order is fixed by XMPP: one stream carries the SASL login, and after its success a
        // fresh stream header is needed before a resource can be bound. The headers counter
        // therefore goes from 0 to 1 and then to 2. Each step runs only if the one before it
        // succeeded.
        if (openStream().isNull() || !login(user, password) || openStream().isNull()) {
            return {};
        }
        const auto jid = bind(resource);
        if (!jid.isEmpty()) {
            // Without this presence the bound resource counts as unavailable: the server would
            // neither pick it for messages to the bare JID nor hand it stored offline messages.
            // archiveStanzaId and offlineDelay depend on that.
            socket.sendData("<presence/>");
        }
        return jid;
    }

    // Waits for the socket to close so that the next test doesn't start beside a session that is
    // still open. A failing QVERIFY returns from this method only; the calling test is marked as
    // failed but runs on.
    void disconnect()
    {
        socket.disconnectFromHost();
        QVERIFY(KorviTest::waitUntil(
            [&] { return socket.internalSocket()->state() == QAbstractSocket::UnconnectedState; },
            Timeout));
    }

    void send(const KorviMessage &message) { socket.sendData(serializeXml(message)); }

    // The next received message with this id that was not taken yet, parsed.
    std::optional<KorviMessage> waitForMessage(const QString &id)
    {
        // Only the tag and the id are compared, so an error reply that repeats the id would be
        // returned too. Messages with other ids stay queued for later calls.
        const auto element = waitFor([&](const QDomElement &element) {
            return element.tagName() == u"message" && element.attribute(u"id"_s) == id;
        });
        // Null covers both a timeout and a stream error; the tests print errors to tell them
        // apart.
        if (element.isNull()) {
            return std::nullopt;
        }
        KorviMessage message;
        message.parse(element);
        return message;
    }

    XmppSocket socket {nullptr};
    // Holds top-level elements in order of arrival, stream features and SASL answers as well as
    // stanzas, until waitFor takes them out.
    QList<QDomElement> received;
    QStringList errors;
    int started = 0;
    int headers = 0;

private:
    // Scans the queue on each poll and removes the first match, so an element is handed out once
    // and the others keep their order. Something that arrived before the call is found on the
    // first pass, which means callers may send first and wait afterwards.
    template<typename Predicate> QDomElement waitFor(Predicate predicate)
    {
        QDomElement found;
        const bool ok = KorviTest::waitUntil(
            [&] {
                for (qsizetype i = 0; i < received.size(); ++i) {
                    if (predicate(received[i])) {
                        found = received[i];
                        received.removeAt(i);
                        return true;
                    }
                }
                // Errors are looked at only after the scan, so an element that came in before the
                // stream broke is still returned. If there is none, the wait ends with true while
                // found is still null, and the caller sees the same result as after a timeout.
                return !errors.isEmpty();
            },
            Timeout);
        return ok ? found : QDomElement();
    }

    QDomElement waitFor(const QString &tag, const QString &xmlns)
    {
        return waitFor([&](const QDomElement &element) {
            return element.tagName() == tag && element.namespaceURI() == xmlns;
        });
    }

    QDomElement openStream()
    {
        // Taken before sending. On the second call headers is already 1, and a plain test for a
        // header would pass at once on the old stream.
        const auto before = headers;
        socket.sendData(serializeXml(
            StreamOpen {m_server.domain(), {}, {}, u"1.0"_s, u"jabber:client"_s, u"en"_s}));
        if (!KorviTest::waitUntil([&] { return headers > before || !errors.isEmpty(); }, Timeout)) {
            return {};
        }
        // A server that speaks version 1.0 sends its features after the header, so a null result
        // here means an error or a timeout.
        return waitFor(u"features"_s, u"http://etherx.jabber.org/streams"_s);
    }

    bool login(const QString &user, const QString &password)
    {
        const auto mechanism = SaslMechanism::fromString(u"SCRAM-SHA-1"_s);
        auto client = KorviSaslClient::create(*mechanism);
        client->setHost(m_server.domain());
        client->setServiceType(u"xmpp"_s);
        client->setUsername(user);
        CredentialData credentials;
        credentials.password = password;
        client->setCredentials(credentials);

        // SCRAM lets the client speak first: the empty challenge yields its opening message, which
        // travels inside the auth element and saves a round trip.
        const auto initial = client->respond({});
        if (!initial) {
            return false;
        }
        socket.sendData(serializeXml(Sasl::Auth {u"SCRAM-SHA-1"_s, *initial}));
        // SCRAM needs two passes here: the challenge is answered in round 0 and the success
        // arrives in round 1. The limit keeps a server that goes on sending challenges from
        // holding the test in this loop.
        for (int round = 0; round < 4; ++round) {
            // Matches on the namespace alone so that a failure element is picked up too; it is
            // neither a challenge nor a success and ends the login in the last branch.
            const auto element = waitFor([](const QDomElement &element) {
                return element.namespaceURI() == Sasl::Namespace;
            });
            if (const auto challenge = Sasl::Challenge::fromDom(element)) {
                const auto answer = client->respond(challenge->value);
                if (!answer) {
                    return false;
                }
                socket.sendData(serializeXml(Sasl::Response {*answer}));
            } else if (const auto success = Sasl::Success::fromDom(element)) {
                // The server proves that it knows the password too.
                const auto final
                    = client->respond(QByteArray::fromBase64(element.text().toLatin1()));
                // The server's closing message must be accepted and must leave nothing to send.
                // Any other outcome fails the login although the server reported success.
                if (!final || !final->isEmpty()) {
                    return false;
                }
                // The next header begins a new XML document on the same connection, so the state
                // of the old stream has to go before openStream is called again.
                socket.resetStream();
                return true;
            } else {
                return false;
            }
        }
        return false;
    }

    // Returns the JID from the server's answer rather than one put together from the request,
    // because the server has the last word on the resource. The fixed id is enough as a client
    // binds once.
    QString bind(const QString &resource)
    {
        QByteArray iq;
        QXmlStreamWriter stream(&iq);
        XmlWriter writer(&stream);
        stream.writeStartElement(u"iq"_s);
        stream.writeAttribute(u"type"_s, u"set"_s);
        stream.writeAttribute(u"id"_s, u"bind-1"_s);
        BindElement {{}, resource}.toXml(writer);
        stream.writeEndElement();
        socket.sendData(iq);
        const auto result = waitFor([](const QDomElement &element) {
            return element.tagName() == u"iq" && element.attribute(u"id"_s) == u"bind-1";
        });
        // A null element has no attributes, so a timeout ends here just like an error reply.
        if (result.attribute(u"type"_s) != u"result") {
            return {};
        }
        const auto bind = BindElement::fromDom(firstChildElement(result, u"bind"));
        return bind ? bind->jid : QString();
    }

    const KorviTest::ProsodyServer &m_server;
};

} // namespace

class tst_MessageProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void payloadsArriveIntact();
    void archiveStanzaId();
    void offlineDelay();

private:
    // One server for all tests, so accounts and stored messages carry over from one to the next.
    // The messages use different ids for that reason.
    KorviTest::ProsodyServer m_server;
};

void tst_MessageProsody::initTestCase()
{
    // The module and both accounts are set up before the server starts. If a check fails here, Qt
    // Test skips the test functions.
    m_server.enableModule(u"mam"_s);
    QVERIFY2(m_server.registerUser(u"alice"_s, u"wonderland"_s),
             qPrintable(m_server.errorString()));
    QVERIFY2(m_server.registerUser(u"bob"_s, u"builder"_s), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_MessageProsody::cleanupTestCase()
{
    m_server.stop();
}

void tst_MessageProsody::payloadsArriveIntact()
{
    Client alice(m_server);
    Client bob(m_server);
    const auto aliceJid = alice.connect(u"alice"_s, u"wonderland"_s, u"desk"_s);
    QVERIFY2(!aliceJid.isEmpty(), qPrintable(alice.errors.join(u'\n') + m_server.logText()));
    const auto bobJid = bob.connect(u"bob"_s, u"builder"_s, u"phone"_s);
    QVERIFY2(!bobJid.isEmpty(), qPrintable(bob.errors.join(u'\n')));

    // The body mixes a line break, characters that XML must escape and one outside the 16-bit
    // range, which takes two QChars, so faulty escaping or encoding would show in the comparison.
    KorviMessage message({}, bobJid, u"> hi\nHello <Bob> & \U0001F600"_s);
    message.setId(u"intact-1"_s);
    message.setOriginId(u"intact-1"_s);
    message.setState(KorviMessage::Active);
    message.setReceiptRequested(true);
    message.setMarkable(true);
    message.setReply(Korvi::Reply {u"bob@localhost"_s, u"earlier"_s});
    // The range covers the quoted line: '>', space, 'h', 'i' and the line break are characters 0
    // to 4, and the end, 5, is exclusive. Reading the quote back drops the leading "> " and gives
    // "hi\n".
    message.setFallbackMarkers({KorviFallback(
        u"urn:xmpp:reply:0"_s, {{KorviFallback::Body, KorviFallback::Range {0, 5}}})});
    message.setXhtml(u"<p>Hello <em>Bob</em></p>"_s);
    KorviMessageReaction reaction;
    reaction.setMessageId(u"earlier"_s);
    reaction.setEmojis({u"\U0001F44D"_s});
    message.setReaction(reaction);
    message.extensions().push(Korvi::Xml::Element(u"custom"_s, u"urn:example:custom"_s));
    alice.send(message);

    const auto received = bob.waitForMessage(u"intact-1"_s);
    QVERIFY2(received, qPrintable(bob.errors.join(u'\n')));
    // The message was written without a sender; the server fills in the full JID of the stream it
    // came from.
    QCOMPARE(received->from(), aliceJid);
    QCOMPARE(received->body(), message.body());
    QCOMPARE(received->originId(), u"intact-1"_s);
    QCOMPARE(received->state(), KorviMessage::Active);
    QVERIFY(received->isReceiptRequested());
    QVERIFY(received->isMarkable());
    QCOMPARE(received->reply(), message.reply());
    QCOMPARE(received->readReplyQuoteFromBody(), u"hi\n"_s);
    QCOMPARE(received->xhtml(), message.xhtml());
    QVERIFY(received->reaction());
    QCOMPARE(received->reaction()->emojis(), reaction.emojis());
    // Only the custom element may be left over. A known payload that its own parser failed to
    // claim would raise this count.
    QCOMPARE(received->extensions().size(), size_t(1));

    alice.disconnect();
    bob.disconnect();
}

void tst_MessageProsody::archiveStanzaId()
{
    Client alice(m_server);
    Client bob(m_server);
    QVERIFY(!alice.connect(u"alice"_s, u"wonderland"_s, u"desk"_s).isEmpty());
    // Bob has to be online before the message is sent, or it would reach him by way of offline
    // storage.
    const auto bobJid = bob.connect(u"bob"_s, u"builder"_s, u"phone"_s);
    QVERIFY(!bobJid.isEmpty());

    KorviMessage message({}, u"bob@localhost"_s, u"archive me"_s);
    message.setId(u"archived-1"_s);
    alice.send(message);

    const auto received = bob.waitForMessage(u"archived-1"_s);
    QVERIFY2(received, qPrintable(bob.errors.join(u'\n')));
    QCOMPARE(received->body(), u"archive me"_s);
    // The message was sent without a stanza id, so the single entry was added on the way. It names
    // the account's bare JID, not Bob's phone resource, and its value is the server's choice, so
    // it is only checked for being present.
    QCOMPARE(received->stanzaIds().size(), 1);
    QCOMPARE(received->stanzaIdBy(), u"bob@localhost"_s);
    QVERIFY(!received->stanzaId().isEmpty());

    alice.disconnect();
    bob.disconnect();
}

void tst_MessageProsody::offlineDelay()
{
    Client alice(m_server);
    QVERIFY(!alice.connect(u"alice"_s, u"wonderland"_s, u"desk"_s).isEmpty());
    // Taken before sending, as the lower bound for the stamp. A message sent at 12:00:00.700 may
    // be stamped 12:00:00, which is earlier than this value; the check below allows one second for
    // that.
    const auto sent = QDateTime::currentDateTimeUtc();
    KorviMessage message({}, u"bob@localhost"_s, u"while you were away"_s);
    message.setId(u"offline-1"_s);
    alice.send(message);
    // The server has the message once it answers a ping sent after it.
    alice.socket.sendData("<iq type='get' id='ping-1'><ping xmlns='urn:xmpp:ping'/></iq>");
    // Any answer with this id will do, even an error, because only the order counts: the server
    // works through one stream's stanzas in sequence. The element is looked up without being
    // removed.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return std::any_of(
                alice.received.begin(), alice.received.end(),
                [](const QDomElement &element) { return element.attribute(u"id"_s) == u"ping-1"; });
        },
        Timeout));

    Client bob(m_server);
    // Logging in only now is what makes the message an offline one; the initial presence sent by
    // connect() asks for the stored messages.
    QVERIFY(!bob.connect(u"bob"_s, u"builder"_s, u"later"_s).isEmpty());
    const auto received = bob.waitForMessage(u"offline-1"_s);
    QVERIFY2(received, qPrintable(bob.errors.join(u'\n')));
    QCOMPARE(received->body(), u"while you were away"_s);
    QVERIFY(received->stamp().isValid());
    QCOMPARE(received->stamp().timeSpec(), Qt::UTC);
    // Prosody stamps with whole seconds.
    QVERIFY2(received->stamp() >= sent.addSecs(-1) && received->stamp() <= sent.addSecs(30),
             qPrintable(received->stamp().toString(Qt::ISODateWithMs)));
    // The archive has it as well.
    QCOMPARE(received->stanzaIdBy(), u"bob@localhost"_s);

    alice.disconnect();
    bob.disconnect();
}

QTEST_GUILESS_MAIN(tst_MessageProsody)
#include "tst_messageprosody.moc"
