// SPDX-License-Identifier: LGPL-2.1-or-later
// The client facade against a real Prosody with slixmpp as the other party: stanzas from
// slixmpp reach the application or the extensions in list order, an unknown request is answered
// with feature-not-implemented, requests to slixmpp are answered, an answer from the wrong sender
// completes nothing; the sensitive paths between two Korvi clients through a stand-in encryption
// extension, and their refusal without one; the presence of new sessions and of logging out; a
// resource conflict, after which nothing reconnects; and an account written in other letters.
#include "korviclient.h"
#include "korviclient_p.h"
#include "korviclientextension_p.h"
#include "korviconfiguration.h"
#include "korvielement.h"
#include "korvifakeencryption.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvirecordingclient.h"
#include "korvipythonpeer.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::FakeEncryption;
using KorviTest::resultOf;
using Client = KorviTest::RecordingClient;

namespace {

// Runs Korvi clients and a scripted slixmpp peer, Carol, against one local Prosody and compares
// what each side saw. A test connects its clients, starts Carol if it needs her, then steers her
// with JSON commands and reads her events with take(). The clients record messages, presences,
// IQs, errors and raw traffic, which the checks read afterwards. Claimer and Echo are small
// extensions that show who was offered a stanza. As everything is asynchronous, tests wait for a
// condition or for a later stanza before they check that something is absent; the timeout is an
// upper limit, not a delay.
constexpr int TimeoutMs = 20'000;
const auto EchoNs = u"urn:korvi:test:echo"_s;
const auto HoldNs = u"urn:korvi:test:hold"_s;

// Takes the messages whose body starts with a prefix, in list order.
class Claimer : public KorviClientExtension
{
    Q_OBJECT
public:
    explicit Claimer(QString prefix)
        : prefix(std::move(prefix))
    { }
    // Returning true ends the delivery: neither later extensions nor the application get the
    // message. A message without a body yields an empty text, which no non-empty prefix matches.
    bool handleStanza(const QDomElement &element, const std::optional<KorviE2eeMetadata> &) override
    {
        if (element.tagName() == u"message"
            && element.firstChildElement(u"body"_s).text().startsWith(prefix)) {
            taken.append(element.firstChildElement(u"body"_s).text());
            return true;
        }
        return false;
    }
    QString prefix;
    QStringList taken;
};

// Answers echo requests with their payload, encrypted when they came encrypted.
class Echo : public KorviClientExtension
{
    Q_OBJECT
public:
    bool handleStanza(const QDomElement &element,
                      const std::optional<KorviE2eeMetadata> &e2eeMetadata) override
    {
        const auto [isRequest, tag, ns] = Korvi::Private::checkIsIqRequest(element);
        // The namespace alone decides. Requests in other namespaces are left to the client, which
        // the tests use to provoke its own error answer.
        if (!isRequest || ns != EchoNs) {
            return false;
        }
        encryptedRequests += e2eeMetadata ? 1 : 0;
        KorviIq answer(KorviIq::Result);
        answer.setExtensions({KorviElement(element.firstChildElement())});
        // The metadata of the request is handed on, as it is what makes the reply go out encrypted
        // or plain.
        Korvi::Private::sendIqReply(client(), element.attribute(u"id"_s),
                                    element.attribute(u"from"_s), e2eeMetadata, std::move(answer));
        return true;
    }
    int encryptedRequests = 0;
};

// Builds a request with a single payload whose text, "ping-pong", the tests look for in the echoed
// answer. Without an id the one KorviIq provides stays; a test passes its own when someone else
// has to know it.
KorviIq request(const QString &to, const QString &ns, const QString &tag, const QString &id = {})
{
    KorviIq iq;
    iq.setTo(to);
    if (!id.isEmpty()) {
        iq.setId(id);
    }
    KorviElement payload;
    payload.setTagName(tag);
    payload.setAttribute(u"xmlns"_s, ns);
    payload.setValue(u"ping-pong"_s);
    iq.setExtensions({payload});
    return iq;
}

// Gives an empty string for an answer, so checking for empty before std::get<QDomElement> turns an
// error into a readable test failure instead of an exception.
QString errorText(const Korvi::IqResult &result)
{
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

} // namespace

// One Prosody and its accounts serve all the test functions, while the clients live inside a
// function and Carol is ended by cleanup(). A new test may therefore reuse names and resources,
// but must not expect an untouched server.
class tst_ClientProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls the first two slots once around the whole run and cleanup() after each test
    // function; the others run in the order they are declared.
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void stanzasFromSlixmpp();
    void requestToSlixmpp();
    void answerFromWrongSender();
    void sensitivePaths();
    void sensitivePathsRefused();
    void plainAnswerToEncryptedRequest();
    void sessionPresence();
    void resourceConflict();
    void accountInOtherLetters();

private:
    bool startSlixmpp(const QString &resource = u"slix"_s);

    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviTest::PythonPeer> m_carol;
    // The full JID that Carol reported once she was online. It is valid only after startSlixmpp()
    // returned true.
    QString m_carolJid;
};

void tst_ClientProsody::initTestCase()
{
    // Every account gets a password made from its name by the same pattern, which startSlixmpp()
    // relies on when it logs in as Carol.
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s, u"dave"_s, u"erin"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_ClientProsody::cleanupTestCase()
{
    m_server.stop();
}

void tst_ClientProsody::cleanup()
{
    // Tests without slixmpp leave the pointer null. Waiting for the process to end keeps an old
    // Carol from still holding the resource when the next test logs in under the same one.
    if (m_carol) {
        m_carol->send({{u"do"_s, u"quit"_s}});
        QVERIFY2(m_carol->waitForFinished(), qPrintable(m_carol->output()));
        m_carol.reset();
    }
}

bool tst_ClientProsody::startSlixmpp(const QString &resource)
{
    // The peer object exists even when the start fails, so that callers can quote its output in
    // their failure message.
    m_carol = std::make_unique<KorviTest::PythonPeer>();
    if (!m_server.startSlixmppPeer(*m_carol, u"carol@localhost/"_s + resource, u"secret-carol"_s)) {
        return false;
    }
    // The JID comes from the peer's own report and is not put together here, so it is the one she
    // really uses; an empty one counts as a failed start.
    m_carolJid = m_carol->take(u"ready"_s)[u"jid"].toString();
    return !m_carolJid.isEmpty();
}

void tst_ClientProsody::stanzasFromSlixmpp()
{
    Client alice(m_server, u"alice"_s, u"desk"_s);
    // Both extensions want the same messages, so only their place in the list decides. "late" is
    // added first but ends up behind "early", which is inserted at index 0.
    auto *late = new Claimer(u"For extensions"_s);
    auto *early = new Claimer(u"For extensions"_s);
    alice.client.addExtension(late);
    alice.client.insertExtension(0, early);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(startSlixmpp(), qPrintable(m_carol->output()));

    m_carol->send({{u"do"_s, u"message"_s}, {u"to"_s, alice.jid()}, {u"body"_s, u"Hello Alice"_s}});
    m_carol->send({{u"do"_s, u"presence"_s}, {u"to"_s, alice.jid()}, {u"status"_s, u"Gardening"_s}});
    m_carol->send({{u"do"_s, u"message"_s},
                   {u"to"_s, alice.jid()},
                   {u"body"_s, u"For extensions only"_s}});
    m_carol->send({{u"do"_s, u"iq"_s},
                   {u"to"_s, alice.jid()},
                   {u"type"_s, u"get"_s},
                   {u"id"_s, u"unknown-1"_s},
                   {u"payload"_s, u"<query xmlns='urn:example:unknown'/>"_s}});

    // The IQ went last: when its answer is there, everything else has arrived.
    const auto reply = m_carol->take(u"reply"_s);
    QVERIFY2(!reply.isEmpty(), qPrintable(m_carol->output()));
    QCOMPARE(reply[u"id"].toString(), u"unknown-1"_s);
    QCOMPARE(reply[u"type"].toString(), u"error"_s);
    QCOMPARE(reply[u"condition"].toString(), u"feature-not-implemented"_s);

    // Carol sent two messages. One is here, so the one that the extension claimed did not reach
    // the application as well.
    QCOMPARE(alice.messages.size(), 1);
    QCOMPARE(alice.messages.first().body(), u"Hello Alice"_s);
    QCOMPARE(alice.messages.first().from(), m_carolJid);
    // Searched by sender, because the list can also hold other presences, such as Alice's own sent
    // back by the server.
    const auto carolsPresence = std::find_if(
        alice.presences.cbegin(), alice.presences.cend(),
        [&](const KorviPresence &presence) { return presence.from() == m_carolJid; });
    QVERIFY(carolsPresence != alice.presences.cend());
    QCOMPARE(carolsPresence->statusText(), u"Gardening"_s);
    // The extension inserted first took the message; the other never saw it.
    QCOMPARE(early->taken, QStringList({u"For extensions only"_s}));
    QVERIFY(late->taken.isEmpty());
    // The client answered the unknown request by itself and did not report it to the application.
    QVERIFY(alice.iqs.isEmpty());
}

void tst_ClientProsody::requestToSlixmpp()
{
    Client alice(m_server, u"alice"_s, u"desk"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(startSlixmpp(), qPrintable(m_carol->output()));

    // The echo comes from the Python peer here, so request and answer are both checked against
    // another XMPP implementation.
    const auto result = resultOf(alice.client.sendIq(request(m_carolJid, EchoNs, u"echo"_s)));
    QVERIFY2(result.wait(TimeoutMs), qPrintable(alice.describe() + m_carol->output()));
    QVERIFY2(errorText(*result).isEmpty(), qPrintable(errorText(*result)));
    const auto answer = std::get<QDomElement>(*result);
    QCOMPARE(answer.attribute(u"type"_s), u"result"_s);
    QCOMPARE(answer.attribute(u"from"_s), m_carolJid);
    QCOMPARE(answer.firstChildElement(u"echo"_s).text(), u"ping-pong"_s);
    QCOMPARE(m_carol->take(u"iq"_s)[u"from"].toString(), alice.jid());

    // A generic request: the answer is only a success.
    const auto generic = resultOf(alice.client.sendGenericIq(request(m_carolJid, EchoNs, u"echo"_s)));
    QVERIFY(generic.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::Success>(*generic));
}

// An answer must match a pending request by sender as well as by id. The request has a fixed id
// that Dave can use, and its namespace makes Carol hold back her answer until she is told to send
// it, which leaves time for the forged one.
void tst_ClientProsody::answerFromWrongSender()
{
    Client alice(m_server, u"alice"_s, u"desk"_s);
    Client dave(m_server, u"dave"_s, u"forge"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(dave.connect(), qPrintable(dave.describe()));
    QVERIFY2(startSlixmpp(), qPrintable(m_carol->output()));

    const auto result = resultOf(alice.client.sendIq(request(m_carolJid, HoldNs, u"hold"_s, u"held-1"_s)));
    // Once Carol has the request it is certain to be pending; a forged answer sent earlier might
    // find nothing to match.
    QVERIFY2(!m_carol->take(u"iq"_s).isEmpty(), qPrintable(m_carol->output()));

    // Dave knows the id and answers first.
    KorviIq forged(KorviIq::Result);
    forged.setTo(alice.jid());
    forged.setId(u"held-1"_s);
    dave.client.send(std::move(forged));
    // The forged result is delivered to the application like any unrelated IQ. Its arrival there
    // proves that the client has dealt with it, so the check that the request is still unfinished
    // means something.
    QVERIFY2(KorviTest::waitUntil([&] { return !alice.iqs.isEmpty(); }, TimeoutMs),
             qPrintable(alice.describe()));
    QCOMPARE(alice.iqs.first().from(), dave.jid());
    QCOMPARE(alice.iqs.first().id(), u"held-1"_s);
    QVERIFY(!result.finished());
    QVERIFY(alice.log.filter(u"because of wrong sender"_s).size() == 1);

    // The real answer still completes the request.
    m_carol->send({{u"do"_s, u"answer"_s}, {u"id"_s, u"held-1"_s}});
    QVERIFY(result.wait(TimeoutMs));
    QCOMPARE(std::get<QDomElement>(*result).attribute(u"from"_s), m_carolJid);
    // Still only the forged one: the real answer went to the request and was not reported a second
    // time.
    QCOMPARE(alice.iqs.size(), 1);
}

void tst_ClientProsody::sensitivePaths()
{
    Client alice(m_server, u"alice"_s, u"desk"_s);
    Client bob(m_server, u"bob"_s, u"laptop"_s);
    // Each side needs the extension twice over: in the list, where findExtension() finds it
    // further down, and as the encryption extension that the sensitive send functions use.
    for (auto *side : {&alice, &bob}) {
        auto *encryption = new FakeEncryption;
        side->client.addExtension(encryption);
        side->client.setEncryptionExtension(encryption);
    }
    auto *echo = new Echo;
    bob.client.addExtension(echo);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));

    // A message: sealed on the wire, plain for Bob, with its end-to-end metadata.
    KorviMessage message({}, bob.jid(), u"Meet me at the old mill"_s);
    const auto sent = resultOf(alice.client.sendSensitive(std::move(message)));
    QVERIFY2(KorviTest::waitUntil([&] { return !bob.messages.isEmpty(); }, TimeoutMs),
             qPrintable(bob.describe()));
    QCOMPARE(bob.messages.first().body(), u"Meet me at the old mill"_s);
    QCOMPARE(bob.messages.first().from(), alice.jid());
    QVERIFY(bob.messages.first().e2eeMetadata().has_value());
    // The raw traffic Bob received must show the sealed form, but neither the text of the message
    // nor the marker for sensitive content.
    const auto wire = bob.received.join(u'\n');
    QVERIFY(wire.contains(u"urn:korvi:test:fake-e2ee"_s));
    QVERIFY(!wire.contains(u"old mill"_s));
    QVERIFY(!wire.contains(FakeEncryption::sensitiveMarker()));
    // Acknowledged by the server through stream management.
    QVERIFY(sent.wait(TimeoutMs));
    QVERIFY(std::get<Korvi::SendSuccess>(*sent).acknowledged);

    // An encrypted request, answered encrypted, comes back decrypted.
    const auto answered = resultOf(alice.client.sendSensitiveIq(request(bob.jid(), EchoNs, u"echo"_s)));
    QVERIFY2(answered.wait(TimeoutMs), qPrintable(alice.describe()));
    QVERIFY2(errorText(*answered).isEmpty(), qPrintable(errorText(*answered)));
    const auto plain = std::get<QDomElement>(*answered);
    QCOMPARE(plain.attribute(u"from"_s), bob.jid());
    QCOMPARE(plain.firstChildElement(u"echo"_s).text(), u"ping-pong"_s);
    // Echo counts only requests that came with end-to-end metadata, so 1 shows that Bob's side
    // decrypted the request before the extension saw it.
    QCOMPARE(echo->encryptedRequests, 1);

    // An encrypted request nobody handles is refused, through the encrypted path.
    const auto refused = resultOf(
        alice.client.sendSensitiveIq(request(bob.jid(), u"urn:example:unknown"_s, u"query"_s)));
    QVERIFY(refused.wait(TimeoutMs));
    QVERIFY(std::get<KorviError>(*refused).isStanzaError());
    // The list keeps what was given to Bob's encryption in readable form. Finding the refusal as
    // its last entry shows that the error, too, left through the encrypted path.
    const auto bobsEncryption = bob.client.findExtension<FakeEncryption>();
    const auto refusal = KorviTest::xmlToDom(QString::fromUtf8(bobsEncryption->encrypted.last()));
    QCOMPARE(refusal.attribute(u"type"_s), u"error"_s);
    QCOMPARE(refusal.firstChildElement(u"error"_s).firstChildElement(u"text"_s).text(),
             u"Feature not implemented or not supported with end-to-end encryption."_s);
}

void tst_ClientProsody::sensitivePathsRefused()
{
    Client dave(m_server, u"dave"_s, u"plain"_s);
    Client bob(m_server, u"bob"_s, u"laptop"_s);
    QVERIFY2(dave.connect(), qPrintable(dave.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));

    const auto refused =
        resultOf(dave.client.sendSensitive(KorviMessage({}, bob.jid(), u"Not in the clear"_s)));
    // Checked without waiting: with no encryption extension the refusal is there as soon as the
    // call returns.
    QVERIFY(refused.finished());
    const auto &error = std::get<KorviError>(*refused);
    QCOMPARE(error.description, u"No encryption extension set."_s);
    QCOMPARE(error.value<Korvi::SendError>(), Korvi::SendError::EncryptionError);
    const auto refusedIq = resultOf(dave.client.sendSensitiveIq(request(bob.jid(), EchoNs, u"echo"_s)));
    QCOMPARE(errorText(*refusedIq), u"No encryption extension set."_s);

    // Only what followed in the clear arrives.
    dave.client.send(KorviMessage({}, bob.jid(), u"After the refusal"_s));
    QVERIFY2(KorviTest::waitUntil([&] { return !bob.messages.isEmpty(); }, TimeoutMs),
             qPrintable(bob.describe()));
    QCOMPARE(bob.messages.size(), 1);
    QCOMPARE(bob.messages.first().body(), u"After the refusal"_s);
    QVERIFY(bob.iqs.isEmpty());
}

void tst_ClientProsody::plainAnswerToEncryptedRequest()
{
    Client alice(m_server, u"alice"_s, u"desk"_s);
    FakeEncryption encryption;
    alice.client.setEncryptionExtension(&encryption);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(startSlixmpp(), qPrintable(m_carol->output()));

    // slixmpp answers the sealed request with a plain result.
    const auto result = resultOf(alice.client.sendSensitiveIq(request(m_carolJid, EchoNs, u"echo"_s)));
    QVERIFY2(result.wait(TimeoutMs), qPrintable(alice.describe() + m_carol->output()));
    // The plain result arrived, but the caller gets an error in its place and never sees the
    // unencrypted content as an answer.
    QCOMPARE(errorText(*result), u"The response to an encrypted IQ request was not encrypted."_s);
    QCOMPARE(std::get<KorviError>(*result).value<Korvi::SendError>(),
             Korvi::SendError::EncryptionError);
    // Carol's copy of the request is sealed, so the error above is about her answer and not about
    // a request that went out in the clear.
    QVERIFY(FakeEncryption::isSealed(KorviTest::xmlToDom(m_carol->take(u"iq"_s)[u"xml"].toString())));
}

void tst_ClientProsody::sessionPresence()
{
    QVERIFY2(startSlixmpp(), qPrintable(m_carol->output()));
    Client alice(m_server, u"alice"_s, u"desk"_s);
    KorviPresence initial;
    initial.setStatusText(u"Here"_s);
    // Connects directly and not through the helper, to pass a presence of its own to the client.
    alice.client.connectToServer(alice.config, initial);
    QVERIFY2(KorviTest::waitUntil([&] { return alice.sessions == 1; }, TimeoutMs),
             qPrintable(alice.describe()));
    QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementEnabled);

    // The server sends the initial presence back to its own resource: it was sent once.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return std::any_of(alice.presences.cbegin(), alice.presences.cend(),
                               [&](const auto &presence) { return presence.from() == alice.jid(); });
        },
        TimeoutMs));
    // Counts only presences from Alice's own full JID: 1 means sent once, while a client that
    // repeated it after the session started would give 2.
    QCOMPARE(std::count_if(alice.presences.cbegin(), alice.presences.cend(),
                           [&](const auto &presence) { return presence.from() == alice.jid(); }),
             1);
    QCOMPARE(alice.presences.first().statusText(), u"Here"_s);

    // A directed presence, then logging out: Carol hears the unavailable presence.
    KorviPresence directed;
    directed.setTo(m_carolJid);
    alice.client.send(std::move(directed));
    // Takes the available presence first, so that the next take() yields the one from logging out.
    // The filter passes over presences from other senders, such as Carol herself.
    QVERIFY(!m_carol->take(u"presence"_s, TimeoutMs, [&](const QJsonObject &presence) {
                         return presence[u"from"].toString() == alice.jid();
                     }).isEmpty());
    alice.client.disconnectFromServer();
    // A server sends the unavailable presence also to those who got a directed one, so Carol hears
    // of the logout without a subscription.
    const auto gone = m_carol->take(u"presence"_s, TimeoutMs, [&](const QJsonObject &presence) {
        return presence[u"from"].toString() == alice.jid();
    });
    QCOMPARE(gone[u"type"].toString(), u"unavailable"_s);
    QCOMPARE(gone[u"status"].toString(), u"Logged out"_s);
    QVERIFY(KorviTest::waitUntil([&] { return alice.ends == 1; }, TimeoutMs));
    QCOMPARE(alice.client.state(), KorviClient::DisconnectedState);
}

void tst_ClientProsody::resourceConflict()
{
    // Same account and same resource give both clients the same full JID, which the server can
    // bind to only one session at a time.
    Client first(m_server, u"erin"_s, u"phone"_s);
    Client second(m_server, u"erin"_s, u"phone"_s);
    QVERIFY2(first.connect(), qPrintable(first.describe()));
    // The spy starts once the first client is online, so its entry 0 belongs to the conflict, like
    // the first recorded error. The signal carries the kind of error, the record the exact
    // condition.
    QSignalSpy kinds(&first.client, &KorviClient::error);
    QVERIFY2(second.connect(), qPrintable(second.describe()));

    // The server replaces the first session by the second.
    QVERIFY2(KorviTest::waitUntil([&] { return first.ends == 1; }, TimeoutMs),
             qPrintable(first.describe()));
    QCOMPARE(first.errors.first().value<Korvi::StreamError>(), Korvi::StreamError::Conflict);
    QCOMPARE(kinds.at(0).at(0).value<KorviClient::Error>(), KorviClient::XmppStreamError);
    // The server then closes its stream; when the connection drops before the client closes it
    // too, the socket error that follows must not reconnect either.
    QVERIFY2(first.errors.size() <= 2, qPrintable(first.describe()));
    if (first.errors.size() == 2) {
        QCOMPARE(first.errors.last().value<QAbstractSocket::SocketError>(),
                 QAbstractSocket::RemoteHostClosedError);
        QCOMPARE(kinds.at(1).at(0).value<KorviClient::Error>(), KorviClient::SocketError);
    }
    // The private class is used because the absence of a reconnect cannot be seen from outside
    // without waiting; an idle timer shows at once that none is planned.
    auto *d = KorviClientPrivate::get(&first.client);
    QVERIFY(d->conflictReceived);
    QVERIFY(!d->reconnectTimer->isActive());
    // Had the first client come back, it would have pushed out the second, and ends would be 1
    // here.
    QCOMPARE(second.ends, 0);
}

void tst_ClientProsody::accountInOtherLetters()
{
    // Domains are DNS names and local parts are case-folded by the server: "alice@LocalHost" is
    // the account "alice@localhost", with the certificate of "localhost".
    Client alice(m_server, u"alice"_s, u"desk"_s);
    alice.config.setDomain(u"LocalHost"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY(alice.errors.isEmpty());
    // The configuration keeps the spelling it was given, although the server knows the account in
    // lower case.
    QCOMPARE(alice.client.configuration().jidBare(), u"alice@LocalHost"_s);

    // And a message to it in lower case arrives.
    Client bob(m_server, u"bob"_s, u"laptop"_s);
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    // Addressed to the full JID in lower case, so it arrives only if the server put Alice's
    // session under that spelling.
    bob.client.send(KorviMessage({}, u"alice@localhost/desk"_s, u"Hello"_s));
    QVERIFY(KorviTest::waitUntil([&] { return !alice.messages.isEmpty(); }, TimeoutMs));
    QCOMPARE(alice.messages.first().body(), u"Hello"_s);
    alice.client.disconnectFromServer();
    bob.client.disconnectFromServer();
}

// A core application without GUI is enough for the event loop behind sockets and timers. The moc
// file is included because classes with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(tst_ClientProsody)
#include "tst_clientprosody.moc"
