// SPDX-License-Identifier: LGPL-2.1-or-later
// The client facade without a server: its extension list, the road of received elements through
// the extensions and message handlers, injected stanzas, the sending paths with and without an
// encryption extension, the answering of requests, and the reconnection rules. Received elements
// and stream events are emitted through the client's own stream; what is sent is read from the
// socket's log of sent data, which records every write attempt.
#include "korvic2sstreammanager_p.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korviclient_p.h"
#include "korviclientextension.h"
#include "korviclientextension_p.h"
#include "korviconfiguration.h"
#include "korvifakeencryption.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvimessagehandler.h"
#include "korvioutgoingclient.h"
#include "korvipresence.h"
#include "korvirostermanager.h"
#include "korvistreammanagement_p.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::SessionBegin;
using KorviTest::FakeEncryption;
using KorviTest::resultOf;
using KorviTest::xmlToDom;

// errorReports_data() has a column of this variant type, and QTest::addColumn() and QFETCH only
// work with types the meta-type system knows.
Q_DECLARE_METATYPE(KorviOutgoingClient::ConnectionError)

namespace {

// Upper limit for waits that end early once their condition holds, here until a refused loopback
// connection has been reported. A passing run rarely comes near it.
constexpr int TimeoutMs = 10'000;
const auto OwnJid = u"alice@example.org/desk"_s;
// A full JID. The responses and requests fed to the client as XML repeat it in their "from", so
// that they come from the address the stanzas went to.
const auto Bob = u"bob@example.org/phone"_s;

// Everything an extension was offered, by the variant that received it.
struct Offers
{
    // One entry per offer: the extension's name, then ":" or ":encrypted " and the tag. An IQ
    // offered with metadata to "ext" gives "ext:encrypted iq", without metadata "ext:iq".
    QStringList seen;
    int registered = 0;
    int unregistered = 0;
};

// Takes the stanzas whose tag is in `accepts`, through the current variant of handleStanza.
class Extension : public KorviClientExtension
{
    Q_OBJECT
public:
    // In the initialisers the name in parentheses is the parameter, not the member it shadows.
    // With the default empty list the extension declines everything and serves as a pure observer.
    Extension(QString name, Offers &offers, QStringList accepts = {})
        : name(std::move(name))
        , offers(offers)
        , accepts(std::move(accepts))
    { }

    bool handleStanza(const QDomElement &element,
                      const std::optional<KorviE2eeMetadata> &e2eeMetadata) override
    {
        // Recorded before the decision, so a declined stanza is listed too. This is how the tests
        // tell "was asked and declined" from "was never asked".
        offers.seen.append(name + (e2eeMetadata ? u":encrypted "_s : u":"_s) + element.tagName());
        return accepts.contains(element.tagName());
    }
    void onRegistered(KorviClient *) override { ++offers.registered; }
    void onUnregistered(KorviClient *) override { ++offers.unregistered; }

    QString name;
    // A reference, so that several extensions write into one list and the order in which they were
    // asked can be read from it. Some tests destroy the Offers before the client; that works
    // because the client's destructor deletes its extensions without calling onUnregistered().
    Offers &offers;
    QStringList accepts;
};

// Written against the older handleStanza without metadata; takes every IQ.
class OlderExtension : public KorviClientExtension
{
    Q_OBJECT
public:
    using KorviClientExtension::handleStanza;
    // The using-declaration above keeps the base's overload with metadata visible, which this
    // override would otherwise hide. Stanzas arrive here only if they came without metadata;
    // olderHandleStanza() checks both cases.
    bool handleStanza(const QDomElement &element) override
    {
        seen.append(element.tagName());
        return element.tagName() == u"iq";
    }
    QStringList seen;
};

// Runs `whenOffered` (a deletion of the client, say) from handleStanza and takes nothing, as an
// extension whose signal's slot deletes the client does.
class Deleting : public KorviClientExtension
{
    Q_OBJECT
public:
    using KorviClientExtension::handleStanza;
    // The client owns this extension, so when the callback deletes the client, this object and the
    // std::function being run are gone as well. Nothing after the call may touch a member, which
    // is why the result is a constant.
    bool handleStanza(const QDomElement &, const std::optional<KorviE2eeMetadata> &) override
    {
        whenOffered();
        return false;
    }
    std::function<void()> whenOffered;
};

// It has to be an extension to be added to the client, and a KorviMessageHandler to be offered
// parsed messages. It leaves handleStanza() alone, so raw elements are not recorded here.
class Handler : public KorviClientExtension, public KorviMessageHandler
{
    Q_OBJECT
public:
    bool handleMessage(const KorviMessage &message) override
    {
        // Stored whatever `take` says. In messageHandlers() the first handler ends with three
        // messages although it took only one of them.
        messages.append(message);
        return take;
    }
    QList<KorviMessage> messages;
    bool take = true;
};

// Works for any result variant with a KorviError alternative. A success gives an empty string,
// which lets the data tables use an empty error column for "no error expected".
template<typename Variant> QString errorText(const Variant &result)
{
    if (const auto *error = std::get_if<KorviError>(&result)) {
        return error->description;
    }
    return {};
}

// Gives nullopt in two cases: the result is no error, or it is an error whose detail has another
// type than SendError. Comparing with a SendError value therefore checks both that it failed and
// why.
template<typename Variant> std::optional<Korvi::SendError> sendError(const Variant &result)
{
    if (const auto *error = std::get_if<KorviError>(&result)) {
        // The "template" keyword is needed because the type of `error` depends on Variant; without
        // it the "<" would be read as a comparison.
        return error->template value<Korvi::SendError>();
    }
    return std::nullopt;
}

// A client for alice@example.org with the data it writes.
struct Fixture
{
    Fixture()
        : client(KorviClient::NoManagers)
    {
        // configuration() hands out the client's own configuration by reference, so these setters
        // act on the client directly. Tests that want to prepare a different configuration first
        // take a copy with `auto config`.
        client.configuration().setJid(OwnJid);
        client.configuration().setPassword(u"secret"_s);
        KorviTest::writeWithoutSession(client);
        // The client's log is the only view the tests have of what was written. The lambda keeps
        // the address of this fixture, so a Fixture must stay where it was built and not be copied
        // or moved.
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::SentMessage) {
                                 sent.append(text);
                             } else {
                                 // Everything that is not sent data. reconnectDelays() counts
                                 // entries here and prints them when a wait fails.
                                 log.append(text);
                             }
                         });
    }

    // The sent stanzas with this tag, parsed.
    QList<QDomElement> sentStanzas(const QString &tag) const
    {
        QList<QDomElement> stanzas;
        for (const auto &text : sent) {
            // Compares only the start of each logged text: for "iq" it takes texts beginning with
            // "<iq". A tag that is the beginning of another tag's name would match that one too,
            // so callers pass whole stanza names.
            if (text.startsWith(u'<' + tag)) {
                stanzas.append(xmlToDom(text));
            }
        }
        return stanzas;
    }

    bool offer(const QString &xml)
    {
        // The answer comes back through the signal's reference argument. That works because the
        // slots run directly inside the emission, so the value is final when Q_EMIT returns. It
        // starts as false, which stands for "nobody took it".
        bool handled = false;
        Q_EMIT client.stream()->elementReceived(xmlToDom(xml), handled);
        return handled;
    }

    // Sent requests wait in the acknowledgement queue instead of failing, so that responses can
    // be fed to the tracker.
    void keepRequestsPending() { client.stream()->enableStreamManagement(true); }
    // Goes straight to the stream's request tracking and past the extensions, unlike offer(). It
    // returns true when the response was consumed, even if the request then ends with an error, as
    // sensitiveIq() shows.
    bool respond(const QString &xml) { return client.stream()->handleIqResponse(xmlToDom(xml)); }

    // Opens the private part, through which the reconnection tests read the timer, the attempt
    // counter and the conflict flag instead of waiting for real delays.
    KorviClientPrivate *d() { return KorviClientPrivate::get(&client); }

    KorviClient client;
    QStringList sent;
    QStringList log;
};

KorviMessage messageToBob(const QString &body)
{
    // The sender is left empty. The id is the same for every message, which is fine as long as no
    // test tells messages apart by id.
    KorviMessage message({}, Bob, body);
    message.setId(u"m1"_s);
    return message;
}

// The caller chooses the id because the response XML must repeat it. The "query" child is what
// sensitiveSending() looks for after unsealing, to prove that the payload went through encryption
// and back.
KorviIq requestToBob(const QString &id)
{
    KorviIq iq;
    iq.setTo(Bob);
    iq.setId(id);
    KorviElement payload;
    payload.setTagName(u"query"_s);
    payload.setAttribute(u"xmlns"_s, u"urn:example:q"_s);
    iq.setExtensions({payload});
    return iq;
}

KorviE2eeMetadata metadata()
{
    // The tests care that metadata is there at all, since that marks a stanza as having arrived
    // encrypted.
    KorviE2eeMetadata metadata;
    metadata.setEncryption(Korvi::Omemo2);
    return metadata;
}

// A loopback port that nothing listens on.
quint16 closedPort()
{
    // Listening without a port number makes the system choose a free one. The server is destroyed
    // on return and the port closes with it, so a connection there is refused. Nothing reserves
    // the number afterwards, so it should be used soon.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

// QTest runs the private slots in the order of their declaration and calls a slot with the suffix
// "_data" first to fill the rows of its test. Every test that needs a client builds its own, so
// the tests do not depend on each other's order.
class tst_Client : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void construction_data();
    void construction();
    void extensionList();
    void removal();
    void logger();
    void firstTakerWins();
    void olderHandleStanza();
    void messageHandlers();
    void encryptedMessagesParsedInPublicPart();
    void destroyedEncryptionForgotten_data();
    void destroyedEncryptionForgotten();
    void injectIq_data();
    void injectIq();
    void injectMessage();
    void plainSending();
    void sensitiveSending_data();
    void sensitiveSending();
    void reply();
    void sensitiveIq_data();
    void sensitiveIq();
    void genericIq();
    void requestDeadlineOptions_data();
    void requestDeadlineOptions();
    void deletedWhenRequestsTimeOut();
    void deletedWhileEncrypting_data();
    void deletedWhileEncrypting();
    void deletedWhileOffered_data();
    void deletedWhileOffered();
    void olderCalls();
    void sendIqReply_data();
    void sendIqReply();
    void presenceAndConnection();
    void otherAccountFailsQueuedStanzas();
    void streamStates();
    void errorReports_data();
    void errorReports();
    void ignoredStreamErrors();
    void conflict();
    void reconnectDelays();
    void pendingReconnectStopped();
    void sessionSignals();
    void ownFeatures();
};

void tst_Client::initTestCase()
{
    // QSignalSpy keeps signal arguments as QVariants of their meta type. Registering the type
    // before any spy is made lets the messages of messageReceived() be recorded and read back with
    // value<KorviMessage>().
    qRegisterMetaType<KorviMessage>();
}

void tst_Client::construction_data()
{
    // An int rather than the enumeration, so that a value that is none of the two named ones can
    // be tested as well.
    QTest::addColumn<int>("initial");
    QTest::addColumn<QStringList>("managers");
    QTest::newRow("no managers") << int(KorviClient::NoManagers) << QStringList();
    // All the default managers, in their order.
    QTest::newRow("default managers")
        << int(KorviClient::DefaultManagers)
        << QStringList({u"KorviRosterManager"_s, u"KorviVCardManager"_s, u"KorviVersionManager"_s,
                        u"KorviEntityTimeManager"_s, u"KorviDiscoveryManager"_s});
    // A value other than the two named ones adds no managers, just like NoManagers.
    QTest::newRow("another value") << 7 << QStringList();
}

void tst_Client::construction()
{
    QFETCH(int, initial);
    QFETCH(QStringList, managers);
    KorviClient client {KorviClient::InitialExtensions(initial)};
    QStringList registered;
    for (const auto *extension : client.extensions()) {
        // Class names are compared instead of types, so that one list checks which managers exist
        // and in which order. The order matters because it is the order in which received stanzas
        // are offered.
        registered.append(QString::fromLatin1(extension->metaObject()->className()));
        QCOMPARE(extension->client(), &client);
    }
    QCOMPARE(registered, managers);
    QCOMPARE(client.stream()->parent(), &client);
    QCOMPARE(client.state(), KorviClient::DisconnectedState);
    QCOMPARE(client.streamManagementState(), KorviClient::StreamManagementOff);
    // A new client starts with the shared default logger, not with none.
    QCOMPARE(client.logger(), KorviLogger::getLogger());
    QCOMPARE(client.clientPresence().type(), KorviPresence::Available);
    QVERIFY(!client.isConnected());
    QVERIFY(client.isActive());
    // The value before any stream error has occurred.
    QCOMPARE(client.xmppStreamError(), -1);
    // The same state read through the property system, which would fail if the property or the
    // meta type of the enumeration were missing.
    QCOMPARE(client.property("state").value<KorviClient::State>(), KorviClient::DisconnectedState);
    // Checks that the enumeration is known to the meta-object system under its key names. QCOMPARE
    // compares the characters of the two strings here, not their addresses.
    QCOMPARE(QMetaEnum::fromType<KorviClient::Error>().valueToKey(KorviClient::KeepAliveError),
             "KeepAliveError");
}

void tst_Client::extensionList()
{
    Offers offers;
    KorviClient client(KorviClient::NoManagers);
    auto *a = new Extension(u"a"_s, offers);
    auto *b = new Extension(u"b"_s, offers);
    auto *first = new Extension(u"first"_s, offers);

    QVERIFY(client.addExtension(a));
    QVERIFY(client.addExtension(b));
    // Index 0 puts it before the two that were added earlier, so the list becomes first, a, b
    // although "first" was registered last.
    QVERIFY(client.insertExtension(0, first));
    QCOMPARE(client.extensions(), QList<KorviClientExtension *>({first, a, b}));
    QCOMPARE(offers.registered, 3);
    QCOMPARE(a->client(), &client);
    QCOMPARE(a->parent(), &client);

    // Must come before the call that warns. It also makes the test fail if the warning does not
    // appear, so it is a check and not only a way to keep the output quiet.
    QTest::ignoreMessage(QtWarningMsg, "Cannot add extension, it has already been added");
    QVERIFY(!client.addExtension(a));
    QTest::ignoreMessage(QtWarningMsg, "Cannot add extension, it has already been added");
    QVERIFY(!client.insertExtension(0, b));
    QCOMPARE(client.extensions(), QList<KorviClientExtension *>({first, a, b}));
    // A refused extension is not registered a second time: the count stays at 3, one for each
    // extension in the list.
    QCOMPARE(offers.registered, 3);

    // The search goes through the list in order and returns the first extension of the asked type.
    // The base class matches any extension, so it gives the head of the list; a type that is not
    // there gives null.
    QCOMPARE(client.findExtension<Extension>(), first);
    QCOMPARE(client.findExtension<Handler>(), nullptr);
    QCOMPARE(client.findExtension<KorviClientExtension>(), first);
}

void tst_Client::removal()
{
    Offers offers;
    auto client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    // QPointers become null when their object is deleted, which makes the deletions done by the
    // client visible here.
    QPointer<Extension> removed = new Extension(u"removed"_s, offers);
    QPointer<Extension> kept = new Extension(u"kept"_s, offers);
    client->addExtension(removed);
    client->addExtension(kept);

    // Kept as a plain pointer because the QPointer is cleared by the removal. The second
    // removeExtension() below then gets the address of a deleted object, so the client may only
    // compare it with its list and must not follow it.
    Extension *address = removed.data();
    QVERIFY(client->removeExtension(address));
    QVERIFY(removed.isNull());
    QCOMPARE(offers.unregistered, 1);
    QCOMPARE(client->extensions(), QList<KorviClientExtension *>({kept.data()}));
    QTest::ignoreMessage(QtWarningMsg, "Cannot remove extension, it was never added");
    QVERIFY(!client->removeExtension(address));

    // The client deletes what it still lists, without unregistering it.
    client.reset();
    QVERIFY(kept.isNull());
    // Still the 1 from the explicit removal; destroying the client added nothing. An extension
    // that has to clean up cannot rely on onUnregistered() alone.
    QCOMPARE(offers.unregistered, 1);
}

void tst_Client::logger()
{
    KorviClient client(KorviClient::NoManagers);
    QSignalSpy changed(&client, &KorviClient::loggerChanged);
    // Setting the logger that is already in use changes nothing and emits nothing.
    client.setLogger(KorviLogger::getLogger());
    QCOMPARE(changed.size(), 0);

    KorviLogger logger;
    // Makes the logger emit message() for each text, so a spy can see what reaches it.
    logger.setLoggingType(KorviLogger::SignalLogging);
    QSignalSpy messages(&logger, &KorviLogger::message);
    client.setLogger(&logger);
    QCOMPARE(changed.size(), 1);
    // takeFirst() also empties the spy, so the next check can again expect exactly one entry.
    QCOMPARE(changed.takeFirst().at(0).value<KorviLogger *>(), &logger);
    QCOMPARE(client.property("logger").value<KorviLogger *>(), &logger);

    // The stream's messages reach the client's logger.
    Q_EMIT client.stream()->logMessage(KorviLogger::InformationMessage, u"from the stream"_s);
    QCOMPARE(messages.size(), 1);
    // Argument 0 is the message type, argument 1 the text.
    QCOMPARE(messages.takeFirst().at(1).toString(), u"from the stream"_s);

    client.setLogger(nullptr);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.takeFirst().at(0).value<KorviLogger *>(), nullptr);
    // With no logger set, a message of the client goes nowhere, and in particular not to the
    // logger that was set before.
    Q_EMIT client.logMessage(KorviLogger::InformationMessage, u"to nobody"_s);
    QCOMPARE(messages.size(), 0);

    // A logger the application destroys is forgotten; another takes its place as before.
    auto *gone = new KorviLogger;
    client.setLogger(gone);
    delete gone;
    // The getter returns null without a call of setLogger(nullptr), so the client never hands out
    // a pointer to a destroyed logger.
    QCOMPARE(client.logger(), nullptr);
    client.setLogger(&logger);
    Q_EMIT client.logMessage(KorviLogger::InformationMessage, u"after"_s);
    // The spy was emptied above and received nothing while no logger was set, so the single entry
    // is the text "after".
    QCOMPARE(messages.size(), 1);
}

void tst_Client::firstTakerWins()
{
    Fixture f;
    Offers offers;
    // Added first but asked second, because "early" is inserted at index 0 afterwards. Both accept
    // messages, and only this one accepts presences.
    f.client.addExtension(new Extension(u"late"_s, offers, {u"message"_s, u"presence"_s}));
    f.client.insertExtension(0, new Extension(u"early"_s, offers, {u"message"_s}));

    QVERIFY(f.offer(u"<message xmlns='jabber:client' from='bob@example.org/phone'/>"_s));
    // "late" would have taken the message as well, but the offering stops at the first extension
    // that returns true.
    QCOMPARE(offers.seen, QStringList({u"early:message"_s}));

    offers.seen.clear();
    QVERIFY(f.offer(u"<presence xmlns='jabber:client' from='bob@example.org/phone'/>"_s));
    // "early" is asked first and declines, so the presence moves on to the next extension in the
    // list.
    QCOMPARE(offers.seen, QStringList({u"early:presence"_s, u"late:presence"_s}));

    // Nobody takes an IQ: it goes back to the stream, which answers or emits it.
    offers.seen.clear();
    QVERIFY(!f.offer(u"<iq xmlns='jabber:client' type='result' id='x'/>"_s));
    QCOMPARE(offers.seen, QStringList({u"early:iq"_s, u"late:iq"_s}));
}

void tst_Client::olderHandleStanza()
{
    Fixture f;
    auto *older = new OlderExtension;
    f.client.addExtension(older);

    QVERIFY(f.offer(u"<iq xmlns='jabber:client' type='get' id='q1' from='bob@example.org/phone'>"
                    "<query xmlns='urn:example:q'/></iq>"_s));
    QCOMPARE(older->seen, QStringList({u"iq"_s}));

    // An injected request without metadata reaches it; one with metadata does not, so it is
    // answered with an error instead.
    const auto request = xmlToDom(u"<iq xmlns='jabber:client' type='get' id='q2' "
                                  "from='bob@example.org/phone'><query xmlns='urn:example:q'/></iq>"_s);
    // std::nullopt stands for a request that arrived unencrypted. The extension takes it, so the
    // count goes from 1 to 2.
    f.client.injectIq(request, std::nullopt);
    QCOMPARE(older->seen.size(), 2);
    FakeEncryption encryption;
    // Only set as the encryption module, not added as an extension. The client therefore does not
    // own it, and it may live on the stack.
    f.client.setEncryptionExtension(&encryption);
    f.client.injectIq(request, metadata());
    // Unchanged: an extension that cannot see metadata must not answer an encrypted request as if
    // it were a plain one. The one encrypted stanza checked next is the client's own error answer.
    QCOMPARE(older->seen.size(), 2);
    QCOMPARE(encryption.encrypted.size(), 1);
}

void tst_Client::messageHandlers()
{
    Fixture f;
    Offers offers;
    auto *handler = new Handler;
    auto *second = new Handler;
    f.client.addExtension(new Extension(u"plain"_s, offers));
    f.client.addExtension(handler);
    f.client.addExtension(second);

    QVERIFY(f.offer(u"<message xmlns='jabber:client' from='bob@example.org/phone' type='chat'>"
                    "<body>Hi</body></message>"_s));
    QCOMPARE(handler->messages.size(), 1);
    // The handler gets a parsed KorviMessage, not the element. The plain extension before it in
    // the list was asked first and declined.
    QCOMPARE(handler->messages.first().body(), u"Hi"_s);
    QCOMPARE(second->messages.size(), 0);

    // Declined by the first handler, taken by the second.
    handler->take = false;
    // This time the first handler also stores the message before it declines, which is why its
    // count keeps growing.
    QVERIFY(f.offer(u"<message xmlns='jabber:client'><body>Again</body></message>"_s));
    QCOMPARE(second->messages.size(), 1);

    // Declined by all: left to the stream, which emits it.
    second->take = false;
    QVERIFY(!f.offer(u"<message xmlns='jabber:client'><body>Nobody</body></message>"_s));

    // Presences are not offered to message handlers.
    QVERIFY(!f.offer(u"<presence xmlns='jabber:client'/>"_s));
    // "Hi", "Again" and "Nobody" make three; the presence added none.
    QCOMPARE(handler->messages.size(), 3);
}

void tst_Client::encryptedMessagesParsedInPublicPart()
{
    Fixture f;
    FakeEncryption encryption;
    f.client.setEncryptionExtension(&encryption);
    auto *handler = new Handler;
    // Declining lets offer() return false and still records what the handler was shown.
    handler->take = false;
    f.client.addExtension(handler);

    // The "sealed" child is the mark by which the fake module recognises an encrypted message. Its
    // content is not decrypted in this test, so any text would do.
    const auto sealed = u"<message xmlns='jabber:client' type='chat'><body>Fallback</body>"
                        "<sealed xmlns='urn:korvi:test:fake-e2ee'>AAAA</sealed></message>"_s;
    QVERIFY(!f.offer(sealed));
    QVERIFY(!f.offer(u"<message xmlns='jabber:client' type='chat'><body>Plain</body></message>"_s));
    QCOMPARE(handler->messages.size(), 2);
    // The body of an encrypted message is its fallback text, not its content.
    QCOMPARE(handler->messages.at(0).body(), QString());
    QCOMPARE(handler->messages.at(0).e2eeFallbackBody(), u"Fallback"_s);
    QCOMPARE(handler->messages.at(1).body(), u"Plain"_s);

    // The stream parses what nobody took in full and emits it.
    QSignalSpy received(&f.client, &KorviClient::messageReceived);
    // Emitted on the stream, received from the client: the client passes the signal on.
    Q_EMIT f.client.stream()->messageReceived(KorviMessage({}, {}, u"relayed"_s));
    QCOMPARE(received.size(), 1);
}

void tst_Client::destroyedEncryptionForgotten_data()
{
    // Whether the module is taken out of the client (which deletes it) or deleted at once.
    QTest::addColumn<bool>("removed");
    // What the client does next.
    QTest::addColumn<QString>("next");
    // Two ways of losing the module, each followed by three different next steps, give six rows.
    for (const bool removed : {true, false}) {
        for (const auto *next : {"message", "encrypted message", "encrypted request"}) {
            QTest::addRow("%s, then %s", removed ? "removed" : "deleted", next)
                << removed << QString::fromLatin1(next);
        }
    }
}

// The application deletes its encryption module, say from one of the module's signals, without
// unsetting it first: the client forgets it instead of using it for what comes next.
void tst_Client::destroyedEncryptionForgotten()
{
    QFETCH(bool, removed);
    QFETCH(QString, next);

    Fixture f;
    auto *encryption = new FakeEncryption;
    // Here the module is both an extension, owned by the client, and the encryption module.
    // Removing it as an extension therefore deletes an object the client still uses in its second
    // role, and both references have to go.
    f.client.addExtension(encryption);
    f.client.setEncryptionExtension(encryption);
    auto *handler = new Handler;
    handler->take = false;
    f.client.addExtension(handler);
    QCOMPARE(f.client.encryptionExtension(), encryption);
    if (removed) {
        QVERIFY(f.client.removeExtension(encryption));
    } else {
        delete encryption;
    }
    QCOMPARE(f.client.encryptionExtension(), nullptr);
    // The list must drop the module in both cases, also when it was deleted without
    // removeExtension().
    QCOMPARE(f.client.extensions(), QList<KorviClientExtension *> {handler});

    if (next == u"message") {
        QVERIFY(!f.offer(u"<message xmlns='jabber:client' type='chat'><body>Fallback</body>"
                         "<sealed xmlns='urn:korvi:test:fake-e2ee'>AAAA</sealed></message>"_s));
        QCOMPARE(handler->messages.size(), 1);
        // With no module left, nothing recognises the "sealed" child and the message is parsed in
        // full. The text now is the ordinary body, whereas with a module it would be the fallback
        // body, as in the test before.
        QCOMPARE(handler->messages.constFirst().body(), u"Fallback"_s);
        return;
    }
    // Optional because the two kinds of sending return tasks with different result types; each
    // branch takes the error out of its own.
    std::optional<KorviError> error;
    if (next == u"encrypted message") {
        auto task = f.client.sendSensitive(messageToBob(u"secret"_s));
        // Without a module there is nothing to wait for, so the task must be finished when the
        // call returns. std::get then throws if the result is anything but an error.
        QVERIFY(task.await_ready());
        error = std::get<KorviError>(task.await_resume());
    } else {
        auto task = f.client.sendSensitiveIq(requestToBob(u"q1"_s));
        QVERIFY(task.await_ready());
        error = std::get<KorviError>(task.await_resume());
    }
    QCOMPARE(error->description, u"No encryption extension set."_s);
    // Failing is not enough: neither stanza may have been written in the clear either.
    QVERIFY(f.sentStanzas(u"message"_s).isEmpty());
    QVERIFY(f.sentStanzas(u"iq"_s).isEmpty());
}

void tst_Client::injectIq_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("withMetadata");
    // The text of the error the client answers with. Empty means that no answer may be sent, which
    // holds for results and errors, since only requests of type get and set are answered.
    QTest::addColumn<QString>("answerText");

    const auto get = u"<iq xmlns='jabber:client' type='get' id='q1' from='bob@example.org/phone'>"
                     "<query xmlns='urn:example:unknown'/></iq>"_s;
    QTest::newRow("get") << get << false << u"Feature not implemented."_s;
    QTest::newRow("set with metadata")
        << u"<iq xmlns='jabber:client' type='set' id='q1' from='bob@example.org/phone'>"
           "<query xmlns='urn:example:unknown'/></iq>"_s
        << true << u"Feature not implemented or not supported with end-to-end encryption."_s;
    QTest::newRow("result") << u"<iq xmlns='jabber:client' type='result' id='q1' "
                               "from='bob@example.org/phone'/>"_s
                            << false << QString();
    QTest::newRow("error with metadata")
        << u"<iq xmlns='jabber:client' type='error' id='q1' from='bob@example.org/phone'/>"_s
        << true << QString();
    // Has the type and id of a request but the wrong tag, to show that the tag is checked and not
    // only the attributes.
    QTest::newRow("not an iq") << u"<message xmlns='jabber:client' type='get' id='q1' "
                                  "from='bob@example.org/phone'/>"_s
                               << false << QString();
}

void tst_Client::injectIq()
{
    QFETCH(QString, xml);
    QFETCH(bool, withMetadata);
    QFETCH(QString, answerText);

    Fixture f;
    Offers offers;
    FakeEncryption encryption;
    f.client.setEncryptionExtension(&encryption);
    f.client.addExtension(new Extension(u"ext"_s, offers));
    QSignalSpy iqs(&f.client, &KorviClient::iqReceived);

    f.client.injectIq(xmlToDom(xml), withMetadata ? std::optional(metadata()) : std::nullopt);
    // An injected IQ that nobody takes is not emitted to the application; an answer, if one is
    // due, is all that follows.
    QCOMPARE(iqs.size(), 0);
    // Something that is not an IQ is dropped before the extensions are asked.
    if (xml.startsWith(u"<message")) {
        QVERIFY(offers.seen.isEmpty());
    } else {
        QCOMPARE(offers.seen, QStringList({withMetadata ? u"ext:encrypted iq"_s : u"ext:iq"_s}));
    }

    if (answerText.isEmpty()) {
        QVERIFY(f.sentStanzas(u"iq"_s).isEmpty());
        QVERIFY(encryption.encrypted.isEmpty());
        return;
    }
    // The answer goes out encrypted when the request came encrypted.
    const auto answers = withMetadata ? QList({xmlToDom(QString::fromUtf8(encryption.encrypted.value(0)))})
                                      : f.sentStanzas(u"iq"_s);
    QCOMPARE(answers.size(), 1);
    KorviIq answer;
    answer.parse(answers.first());
    QCOMPARE(answer.type(), KorviIq::Error);
    QCOMPARE(answer.id(), u"q1"_s);
    // The answer goes back to the full JID the request came from, with the request's id, so that
    // the sender can match it.
    QCOMPARE(answer.to(), Bob);
    QCOMPARE(answer.error().type(), KorviStanza::Error::Cancel);
    QCOMPARE(answer.error().condition(), KorviStanza::Error::FeatureNotImplemented);
    QCOMPARE(answer.error().text(), answerText);
    if (withMetadata) {
        const auto sent = f.sentStanzas(u"iq"_s);
        QCOMPARE(sent.size(), 1);
        QVERIFY(FakeEncryption::isSealed(sent.first()));
    }
}

void tst_Client::injectMessage()
{
    Fixture f;
    QSignalSpy received(&f.client, &KorviClient::messageReceived);
    // The return value says whether a handler took the message. If none did, the client emits
    // messageReceived() itself; if one did, it does not. Each message so reaches the application
    // on one way, not on both.
    QVERIFY(!f.client.injectMessage(KorviMessage({}, {}, u"one"_s)));
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.takeFirst().at(0).value<KorviMessage>().body(), u"one"_s);

    auto *handler = new Handler;
    f.client.addExtension(handler);
    QVERIFY(f.client.injectMessage(KorviMessage({}, {}, u"two"_s)));
    QCOMPARE(received.size(), 0);
    QCOMPARE(handler->messages.size(), 1);
}

void tst_Client::plainSending()
{
    Fixture f;
    FakeEncryption encryption;
    f.client.setEncryptionExtension(&encryption);
    KorviSendStanzaParams params;
    // Recipients for encryption are given and a module is set, yet send() uses neither: only
    // sendSensitive() encrypts.
    params.setEncryptionJids({u"bob@example.org"_s});

    // Not connected: written nowhere, and said so.
    const auto result = resultOf(f.client.send(messageToBob(u"In the clear"_s), params));
    // Stream management is off here, so the message does not wait in a queue and the failed write
    // ends the task at once. The attempt is still logged, which is why the stanza can be found
    // below.
    QVERIFY(result.finished());
    QCOMPARE(sendError(*result), Korvi::SendError::SocketWriteError);
    QVERIFY(encryption.encrypted.isEmpty());
    const auto sent = f.sentStanzas(u"message"_s);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().firstChildElement(u"body"_s).text(), u"In the clear"_s);
}

void tst_Client::sensitiveSending_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("withExtension");
    QTest::addColumn<bool>("failEncryption");
    // The error the task ends with; empty for one the socket reports (not connected).
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("sealedOnWire");

    QTest::newRow("message") << u"message"_s << true << false << QString() << true;
    QTest::newRow("iq") << u"iq"_s << true << false << QString() << true;
    // A presence goes out readable with or without a module, and the lack of a module is no error
    // for it, unlike for messages and IQs.
    QTest::newRow("presence is never encrypted") << u"presence"_s << true << false << QString()
                                                 << false;
    QTest::newRow("message, encryption fails")
        << u"message"_s << true << true << u"Keys are missing."_s << false;
    QTest::newRow("message without extension")
        << u"message"_s << false << false << u"No encryption extension set."_s << false;
    QTest::newRow("iq without extension")
        << u"iq"_s << false << false << u"No encryption extension set."_s << false;
    QTest::newRow("presence without extension") << u"presence"_s << false << false << QString()
                                                << false;
}

void tst_Client::sensitiveSending()
{
    QFETCH(QString, kind);
    QFETCH(bool, withExtension);
    QFETCH(bool, failEncryption);
    QFETCH(QString, error);
    QFETCH(bool, sealedOnWire);

    Fixture f;
    FakeEncryption encryption;
    if (failEncryption) {
        // Makes the fake fail with this error instead of encrypting. The error must come through
        // to the sender unchanged.
        encryption.encryptionFailure = KorviError {u"Keys are missing."_s,
                                                   Korvi::SendError::EncryptionError};
    }
    if (withExtension) {
        f.client.setEncryptionExtension(&encryption);
    }
    KorviSendStanzaParams params;
    // Two recipients, so that the comparison further down shows the whole list reaching the
    // module.
    params.setEncryptionJids({u"bob@example.org"_s, u"carol@example.org"_s});

    KorviTest::TaskResult<Korvi::SendResult> result;
    if (kind == u"message") {
        result = resultOf(f.client.sendSensitive(messageToBob(u"Secret"_s), params));
    } else if (kind == u"iq") {
        // The same call as for messages, so the result tells only whether the IQ was sent. Waiting
        // for the response is what sendSensitiveIq() does.
        result = resultOf(f.client.sendSensitive(requestToBob(u"q1"_s), params));
    } else {
        KorviPresence presence;
        presence.setTo(Bob);
        result = resultOf(f.client.sendSensitive(std::move(presence), params));
    }
    QVERIFY(result.finished());
    const auto sent = f.sentStanzas(kind);

    // When encryption was not possible, the stanza must not be written at all; there is no
    // fallback to sending it readable.
    if (!error.isEmpty()) {
        QCOMPARE(errorText(*result), error);
        QCOMPARE(sendError(*result), Korvi::SendError::EncryptionError);
        QVERIFY(sent.isEmpty());
        return;
    }
    // The rows without an encryption error still end with one, because the client has no
    // connection. It shows that the stanza got as far as the socket.
    QCOMPARE(sendError(*result), Korvi::SendError::SocketWriteError);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(FakeEncryption::isSealed(sent.first()), sealedOnWire);
    // The module is called once for a message or an IQ and not at all for a presence.
    QCOMPARE(encryption.encrypted.size(), kind == u"presence" ? 0 : 1);
    if (sealedOnWire) {
        QCOMPARE(encryption.lastParams->encryptionJids(), params.encryptionJids());
        // Only the public part of what the extension returned goes out.
        const auto text = f.sent.join(u'\n');
        QVERIFY(!text.contains(FakeEncryption::sensitiveMarker()));
        QVERIFY(!text.contains(u"Secret"_s));
        const auto inner = FakeEncryption::unseal(sent.first());
        if (kind == u"message") {
            QCOMPARE(inner.firstChildElement(u"body"_s).text(), u"Secret"_s);
        } else {
            QVERIFY(!inner.firstChildElement(u"query"_s).isNull());
        }
    }
}

void tst_Client::reply()
{
    Fixture f;
    FakeEncryption encryption;

    // Without metadata the extension is not asked, even when one is set.
    f.client.setEncryptionExtension(&encryption);
    // The result is of no interest: with no connection it is a write error in any case.
    resultOf(f.client.reply(messageToBob(u"plain answer"_s), std::nullopt));
    QVERIFY(encryption.encrypted.isEmpty());
    QCOMPARE(f.sentStanzas(u"message"_s).size(), 1);

    // The metadata of the received stanza decides. The same call with it goes through the module.
    resultOf(f.client.reply(messageToBob(u"encrypted answer"_s), metadata()));
    QCOMPARE(encryption.encrypted.size(), 1);

    // An encrypted request is never answered in the clear.
    f.client.setEncryptionExtension(nullptr);
    const auto refused = resultOf(f.client.reply(messageToBob(u"lost answer"_s), metadata()));
    QCOMPARE(errorText(*refused), u"No encryption extension set."_s);
    // The two are the plain answer and the sealed one. The refused answer added nothing.
    QCOMPARE(f.sentStanzas(u"message"_s).size(), 2);
}

void tst_Client::sensitiveIq_data()
{
    QTest::addColumn<QString>("response");
    QTest::addColumn<bool>("unsetExtension");
    QTest::addColumn<bool>("failDecryption");
    // The text of the resulting error; empty for a result element.
    QTest::addColumn<QString>("error");

    // The response as the fake module seals it: the inner IQ in Base64 inside the "sealed"
    // element. The inner IQ has no "from" and no id, so the addresses of the final result can only
    // come from the outer stanza.
    const auto sealedResult =
        u"<iq xmlns='jabber:client' type='result' id='q1' from='bob@example.org/phone'>"
        "<sealed xmlns='urn:korvi:test:fake-e2ee'>%1</sealed></iq>"_s.arg(QString::fromLatin1(
            QByteArray("<iq xmlns='jabber:client' type='result'><answer xmlns='urn:example:q'/>"
                       "</iq>")
                .toBase64()));
    QTest::newRow("encrypted result") << sealedResult << false << false << QString();
    // A readable response to an encrypted request is refused with an error, and its content is not
    // passed on.
    QTest::newRow("plain result, as a forger would send it")
        << u"<iq xmlns='jabber:client' type='result' id='q1' from='bob@example.org/phone'>"
           "<answer xmlns='urn:example:q'/></iq>"_s
        << false << false << u"The response to an encrypted IQ request was not encrypted."_s;
    QTest::newRow("decryption fails") << sealedResult << false << true << u"Bad key."_s;
    // The module is looked up again when the response arrives, so one that was there for sending
    // does not help if it has been unset since.
    QTest::newRow("extension unset meanwhile")
        << sealedResult << true << false << u"No decryption extension found."_s;
    const auto plainError =
        u"<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Gone</text></error>"_s;
    // An error that was sealed counts as the answer of the contact and comes out as a stanza error
    // with its own text.
    QTest::newRow("encrypted error response")
        << u"<iq xmlns='jabber:client' type='error' id='q1' from='bob@example.org/phone'>"
           "<sealed xmlns='urn:korvi:test:fake-e2ee'>%1</sealed></iq>"_s.arg(QString::fromLatin1(
               (u"<iq xmlns='jabber:client' type='error'>"_s + plainError + u"</iq>"_s)
                   .toUtf8()
                   .toBase64()))
        << false << false << u"Gone"_s;
    // The same stanza error outside the seal does not reach the caller: "Gone" is replaced by the
    // client's own error.
    QTest::newRow("plain error response, as a forger would send it")
        << u"<iq xmlns='jabber:client' type='error' id='q1' from='bob@example.org/phone'>"_s
            + plainError + u"</iq>"_s
        << false << false << u"The response to an encrypted IQ request was not encrypted."_s;
    QTest::newRow("encrypted error response that fails to decrypt")
        << u"<iq xmlns='jabber:client' type='error' id='q1' from='bob@example.org/phone'>"
           "<sealed xmlns='urn:korvi:test:fake-e2ee'>AAAA</sealed></iq>"_s
        << false << true << u"Bad key."_s;
}

void tst_Client::sensitiveIq()
{
    QFETCH(QString, response);
    QFETCH(bool, unsetExtension);
    QFETCH(bool, failDecryption);
    QFETCH(QString, error);

    Fixture f;
    // Without this the request would fail on the missing connection at once, and the response
    // below would find nothing pending.
    f.keepRequestsPending();
    FakeEncryption encryption;
    if (failDecryption) {
        encryption.decryptionFailure = KorviError {u"Bad key."_s, Korvi::SendError::EncryptionError};
    }
    f.client.setEncryptionExtension(&encryption);

    const auto result = resultOf(f.client.sendSensitiveIq(requestToBob(u"q1"_s)));
    QVERIFY(!result.finished());
    const auto sent = f.sentStanzas(u"iq"_s);
    QCOMPARE(sent.size(), 1);
    QVERIFY(FakeEncryption::isSealed(sent.first()));
    // The id stays readable on the outer stanza. It has to, because the response is matched to the
    // request by it before anything is decrypted.
    QCOMPARE(sent.first().attribute(u"id"_s), u"q1"_s);

    if (unsetExtension) {
        f.client.setEncryptionExtension(nullptr);
    }
    // True in every row: even a response that is refused or cannot be decrypted ends its request,
    // so the caller is not left waiting.
    QVERIFY(f.respond(response));
    QVERIFY(result.finished());
    QCOMPARE(errorText(*result), error);
    if (error.isEmpty()) {
        const auto element = std::get<QDomElement>(*result);
        // Taken from the outer stanza, as the decrypted one carries no sender.
        QCOMPARE(element.attribute(u"from"_s), Bob);
        QCOMPARE(element.firstChildElement().tagName(), u"answer"_s);
    } else if (error == u"Gone") {
        QVERIFY(std::get<KorviError>(*result).isStanzaError());
    } else {
        QCOMPARE(sendError(*result), Korvi::SendError::EncryptionError);
    }
}

void tst_Client::genericIq()
{
    Fixture f;
    f.keepRequestsPending();
    const auto empty = resultOf(f.client.sendGenericIq(requestToBob(u"g1"_s)));
    // Both requests wait at the same time, and each response must end the one with its id and
    // leave the other alone.
    const auto refused = resultOf(f.client.sendGenericIq(requestToBob(u"g2"_s)));
    QVERIFY(!empty.finished() && !refused.finished());

    QVERIFY(f.respond(u"<iq xmlns='jabber:client' type='result' id='g1' "
                      "from='bob@example.org/phone'/>"_s));
    // A result without payload becomes Success, so callers need no element to look into.
    QVERIFY(std::holds_alternative<Korvi::Success>(*empty));
    QVERIFY(f.respond(u"<iq xmlns='jabber:client' type='error' id='g2' "
                      "from='bob@example.org/phone'><error type='auth'><forbidden "
                      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s));
    // The contact's error can be read from the generic error as a typed detail, condition
    // included.
    QCOMPARE(std::get<KorviError>(*refused).value<KorviStanza::Error>()->condition(),
             KorviStanza::Error::Forbidden);

    // The encrypted path does not exist without an extension.
    const auto plain = resultOf(f.client.sendSensitiveIq(requestToBob(u"g3"_s)));
    // The task is already finished although requests are kept pending here: without a module the
    // request is refused before it is queued.
    QCOMPARE(errorText(*plain), u"No encryption extension set."_s);
}

void tst_Client::requestDeadlineOptions_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("configuredMs");
    // -1: no deadline in the params.
    QTest::addColumn<int>("paramsMs");
    QTest::addColumn<bool>("timesOut");

    // Each of the three sending calls gets the same three rows: a deadline from the configuration,
    // one from the params, and params that override the configuration. A value of 0 ms means no
    // deadline, so in the third row 0 in the params beats the configured 100.
    for (const auto &kind : {u"plain"_s, u"generic"_s, u"sensitive"_s}) {
        QTest::addRow("%s, configured", qPrintable(kind)) << kind << 100 << -1 << true;
        QTest::addRow("%s, from the params", qPrintable(kind)) << kind << 0 << 100 << true;
        QTest::addRow("%s, the params wait without limit", qPrintable(kind))
            << kind << 100 << 0 << false;
    }
}

void tst_Client::requestDeadlineOptions()
{
    QFETCH(QString, kind);
    QFETCH(int, configuredMs);
    QFETCH(int, paramsMs);
    QFETCH(bool, timesOut);

    Fixture f;
    f.keepRequestsPending();
    FakeEncryption encryption;
    f.client.setEncryptionExtension(&encryption);
    f.client.configuration().setIqRequestTimeout(std::chrono::milliseconds(configuredMs));
    std::optional<KorviSendStanzaParams> params;
    // With -1 the params stay empty altogether, which is not the same as params with a timeout of
    // 0: the first falls back to the configuration, the second switches the deadline off.
    if (paramsMs >= 0) {
        params.emplace();
        params->setIqTimeout(std::chrono::milliseconds(paramsMs));
    }

    // The error of the request, once it finished.
    std::optional<KorviError> failure;
    bool finished = false;
    // A generic lambda, because sendGenericIq() has another result type than the other two calls.
    // It is called after the wait, while the result is still in scope.
    const auto note = [&](const auto &result) {
        finished = result.finished();
        if (finished && std::holds_alternative<KorviError>(*result)) {
            failure = std::get<KorviError>(*result);
        }
    };
    if (kind == u"generic") {
        const auto result = resultOf(f.client.sendGenericIq(requestToBob(u"d1"_s), params));
        // Four times the deadline of 100 ms. The rows without a deadline need the full wait too,
        // to show that the request is still open after it.
        QTest::qWait(400);
        note(result);
    } else {
        const auto result = resultOf(kind == u"sensitive"
                                         ? f.client.sendSensitiveIq(requestToBob(u"d1"_s), params)
                                         : f.client.sendIq(requestToBob(u"d1"_s), params));
        QTest::qWait(400);
        note(result);
    }
    QCOMPARE(finished, timesOut);
    if (timesOut) {
        QVERIFY(failure);
        QCOMPARE(failure->description, u"IQ request timed out."_s);
        // The detail type lets callers recognise a timeout without comparing the text.
        QVERIFY(failure->value<Korvi::TimeoutError>());
    }
}

// Requests that time out together, while the continuation of the first deletes the client.
void tst_Client::deletedWhenRequestsTimeOut()
{
    // On the heap, because the coroutine below deletes it. The test must not use the pointer after
    // that; the QPointer tells whether it happened.
    auto *client = new KorviClient(KorviClient::NoManagers);
    client->configuration().setJid(OwnJid);
    KorviTest::writeWithoutSession(*client);
    client->stream()->enableStreamManagement(true);
    client->configuration().setIqRequestTimeout(std::chrono::milliseconds(50));
    QPointer<KorviClient> guard(client);
    QStringList failures;
    // The lambda has no captures on purpose: its closure object is gone after this statement,
    // while the coroutine lives on. Arguments are kept in the coroutine frame instead. `failures`
    // stays a reference, to a list that outlives the wait below.
    [](KorviClient *client, KorviTask<Korvi::IqResult> task, QStringList &failures)
        -> KorviTask<void> {
        const auto result = co_await task;
        failures.append(std::get<KorviError>(result).description);
        // This runs while the client is still ending its expired requests, with the second one
        // possibly not handled yet. The code that ends them must not go back to the client
        // afterwards.
        delete client;
    }(client, client->sendIq(requestToBob(u"t1"_s)), failures);
    const auto second = resultOf(client->sendIq(requestToBob(u"t2"_s)));
    QVERIFY(KorviTest::waitUntil([&] { return second.finished(); }, 5000));
    QVERIFY(!guard);
    QCOMPARE(failures, QStringList {u"IQ request timed out."_s});
    // Whether the second request ended by its own deadline or by the deletion is left open; what
    // counts is that it did end, with an error.
    QVERIFY(std::holds_alternative<KorviError>(*second));
}

void tst_Client::deletedWhileEncrypting_data()
{
    // The expected text depends on what was waiting: a stanza that was only to be sent reports
    // "Disconnected", a request that expects a response reports that it was cancelled.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("message") << u"message"_s << u"Disconnected"_s;
    QTest::newRow("IQ") << u"iq"_s << u"Disconnected"_s;
    QTest::newRow("IQ request") << u"request"_s << u"IQ has been cancelled."_s;
    QTest::newRow("IQ request's response") << u"response"_s << u"IQ has been cancelled."_s;
}

// The encryption extension reports while it works, and a slot deletes the client: what the
// client sent fails, and nothing touches the client afterwards.
void tst_Client::deletedWhileEncrypting()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);

    // Declared before the client and not owned by it, so the module survives the deletion that
    // happens in the middle of its own work.
    FakeEncryption encryption;
    QPointer<KorviClient> client = new KorviClient(KorviClient::NoManagers);
    client->configuration().setJid(OwnJid);
    KorviTest::writeWithoutSession(*client);
    client->stream()->enableStreamManagement(true);
    client->setEncryptionExtension(&encryption);
    // The QPointer is cleared by the deletion, so running this twice would delete null, which does
    // nothing.
    const auto deleteClient = [&] { delete client.data(); };
    // For the row "response" the callback is set only after the request went out. Set now, it
    // would already delete the client while the request is being encrypted, and the response would
    // never be tested.
    if (kind != u"response") {
        encryption.whileWorking = deleteClient;
    }

    // The results are kept in shared storage outside the client, so they can be read once it is
    // gone. Only the one that fits the row is set; the other pointer stays null, and the checks at
    // the end choose by that.
    std::shared_ptr<std::optional<Korvi::SendResult>> sent;
    std::shared_ptr<std::optional<Korvi::IqResult>> answered;
    if (kind == u"message") {
        sent = KorviTest::collect(client->sendSensitive(messageToBob(u"secret"_s)));
    } else if (kind == u"iq") {
        sent = KorviTest::collect(client->sendSensitive(requestToBob(u"s1"_s)));
    } else {
        answered = KorviTest::collect(client->sendSensitiveIq(requestToBob(u"s2"_s)));
    }
    if (kind == u"response") {
        // Makes sure that the request is really waiting before the response starts, so the failure
        // seen later comes from the deletion.
        QVERIFY(client && !answered->has_value());
        encryption.whileWorking = deleteClient;
        const auto sealedAnswer = u"<iq xmlns='jabber:client' type='result' id='s2' "
                                  "from='bob@example.org/phone'><sealed "
                                  "xmlns='urn:korvi:test:fake-e2ee'>%1</sealed></iq>"_s.arg(
                                      QString::fromLatin1(
                                          "<iq xmlns='jabber:client' type='result'/>"_ba.toBase64()));
        // The stream is a child of the client and is deleted during this very call. It still has
        // to return true without touching its members.
        QVERIFY(client->stream()->handleIqResponse(xmlToDom(sealedAnswer)));
    }
    QVERIFY(!client);
    if (sent) {
        // Every task must have finished. One left open would keep its caller waiting for a client
        // that no longer exists.
        QVERIFY(sent->has_value());
        QCOMPARE(errorText(**sent), error);
    } else {
        QVERIFY(answered->has_value());
        QCOMPARE(errorText(**answered), error);
    }
}

void tst_Client::deletedWhileOffered_data()
{
    QTest::addColumn<bool>("injected");
    QTest::addColumn<bool>("withMetadata");
    QTest::newRow("received") << false << false;
    QTest::newRow("injected") << true << false;
    QTest::newRow("injected with metadata") << true << true;
}

// An extension deletes the client while a stanza is offered: the extensions after it, the older
// handleStanza() and the client's own answer to a request nobody took are skipped.
void tst_Client::deletedWhileOffered()
{
    QFETCH(bool, injected);
    QFETCH(bool, withMetadata);

    QPointer<KorviClient> client = new KorviClient(KorviClient::NoManagers);
    client->configuration().setJid(OwnJid);
    auto *deleting = new Deleting;
    // Deletes the client from inside its own loop over the extensions, and this extension with it.
    deleting->whenOffered = [&] { delete client.data(); };
    QVERIFY(client->addExtension(deleting));
    // Comes after the deleting one in the list and would take the IQ if it were still asked.
    QVERIFY(client->addExtension(new OlderExtension));
    // A request nobody took would normally be answered with an error, so this also covers the step
    // after the loop.
    const auto request = xmlToDom(u"<iq xmlns='jabber:client' type='get' id='r1' "
                                  "from='bob@example.org/phone'><query xmlns='urn:example:q'/></iq>"_s);
    if (injected) {
        client->injectIq(request, withMetadata ? std::optional(metadata()) : std::nullopt);
    } else {
        bool handled = false;
        Q_EMIT client->stream()->elementReceived(request, handled);
        // Must be true although no extension took the stanza: the stream belongs to the deleted
        // client and must not go on to answer or emit it.
        QVERIFY(handled);
    }
    QVERIFY(!client);
}

void tst_Client::olderCalls()
{
    Fixture f;
    // False because nothing was written, yet the attempt is in the log. The count of two below is
    // made of this message and the next one.
    QVERIFY(!f.client.sendPacket(messageToBob(u"unwritten"_s)));

    f.client.sendMessage(u"bob@example.org"_s, u"Hello Bob"_s);
    const auto messages = f.sentStanzas(u"message"_s);
    QCOMPARE(messages.size(), 2);
    KorviMessage message;
    message.parse(messages.last());
    QCOMPARE(message.to(), u"bob@example.org"_s);
    QCOMPARE(message.body(), u"Hello Bob"_s);
    QCOMPARE(message.type(), KorviMessage::Chat);

    // With the roster manager: one message to each resource that has a presence.
    QVERIFY(f.client.addExtension(new KorviRosterManager(&f.client)));
    for (const auto &from : {u"bob@example.org/phone"_s, u"bob@example.org/desk"_s}) {
        KorviPresence presence(KorviPresence::Available);
        presence.setFrom(from);
        Q_EMIT f.client.presenceReceived(presence);
    }
    // Drops everything logged so far, so that only the messages of the next call are counted.
    f.sent.clear();
    f.client.sendMessage(u"bob@example.org"_s, u"Hello again"_s);
    const auto perResource = f.sentStanzas(u"message"_s);
    QStringList recipients;
    for (const auto &element : perResource) {
        message.parse(element);
        QCOMPARE(message.body(), u"Hello again"_s);
        recipients.append(message.to());
    }
    // "desk" comes first although "phone" was announced first, so the order here is not that of
    // arrival.
    QCOMPARE(recipients, QStringList({u"bob@example.org/desk"_s, u"bob@example.org/phone"_s}));
    // A contact without presences still gets the message at the bare JID.
    f.sent.clear();
    f.client.sendMessage(u"alice@example.org"_s, u"Hi"_s);
    QCOMPARE(f.sentStanzas(u"message"_s).size(), 1);
    message.parse(f.sentStanzas(u"message"_s).first());
    QCOMPARE(message.to(), u"alice@example.org"_s);
}

void tst_Client::sendIqReply_data()
{
    // Ints, because the table needs values that are easy to declare as columns; the test converts
    // them back to KorviIq::Type.
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("withMetadata");
    QTest::addColumn<int>("sentType");

    QTest::newRow("set becomes result") << int(KorviIq::Set) << false << int(KorviIq::Result);
    QTest::newRow("get becomes result") << int(KorviIq::Get) << false << int(KorviIq::Result);
    // Error is the one type that is kept. An answer left as get or set would be a new request, so
    // those two are turned into a result.
    QTest::newRow("error stays error") << int(KorviIq::Error) << false << int(KorviIq::Error);
    QTest::newRow("encrypted request") << int(KorviIq::Set) << true << int(KorviIq::Result);
}

void tst_Client::sendIqReply()
{
    QFETCH(int, type);
    QFETCH(bool, withMetadata);
    QFETCH(int, sentType);

    Fixture f;
    FakeEncryption encryption;
    f.client.setEncryptionExtension(&encryption);
    KorviIq answer {KorviIq::Type(type)};
    // A wrong recipient on purpose. The call must overwrite it with the sender of the request, or
    // the answer would go to a stranger.
    answer.setTo(u"someone@else.example"_s);
    Korvi::Private::sendIqReply(&f.client, u"req-7"_s, Bob,
                                withMetadata ? std::optional(metadata()) : std::nullopt,
                                std::move(answer));

    auto sent = f.sentStanzas(u"iq"_s);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(FakeEncryption::isSealed(sent.first()), withMetadata);
    if (withMetadata) {
        // The stanza on the wire is sealed, so the readable one is taken from what the module was
        // given.
        sent.first() = xmlToDom(QString::fromUtf8(encryption.encrypted.value(0)));
    }
    KorviIq written;
    written.parse(sent.first());
    QCOMPARE(int(written.type()), sentType);
    QCOMPARE(written.id(), u"req-7"_s);
    QCOMPARE(written.to(), Bob);
}

void tst_Client::presenceAndConnection()
{
    Fixture f;
    f.client.configuration().setHost(u"127.0.0.1"_s);
    f.client.configuration().setPort(closedPort());
    // Otherwise the refused connection would start the reconnect timer, and the state would not
    // reliably stay at disconnected.
    f.client.configuration().setAutoReconnectionEnabled(false);
    QSignalSpy states(&f.client, &KorviClient::stateChanged);

    // An available presence while disconnected connects with the configuration as it is.
    KorviPresence away;
    away.setAvailableStatusType(KorviPresence::Away);
    f.client.setClientPresence(away);
    QCOMPARE(f.client.clientPresence().availableStatusType(), KorviPresence::Away);
    // The state has changed before the call returns; the refusal arrives later, through the event
    // loop.
    QCOMPARE(f.client.state(), KorviClient::ConnectingState);
    QVERIFY(!states.isEmpty());
    QCOMPARE(states.first().at(0).value<KorviClient::State>(), KorviClient::ConnectingState);
    QVERIFY(KorviTest::waitUntil(
        [&] { return f.client.state() == KorviClient::DisconnectedState; }, TimeoutMs));
    QCOMPARE(f.client.socketError(), QAbstractSocket::ConnectionRefusedError);
    QVERIFY(!f.client.socketErrorString().isEmpty());

    // Already disconnected, but the call still sets the client's presence to unavailable, so a
    // later look at it does not show the old "away".
    f.client.disconnectFromServer();
    QCOMPARE(f.client.clientPresence().type(), KorviPresence::Unavailable);
    QCOMPARE(f.client.clientPresence().statusText(), u"Logged out"_s);
    // Not connected: the presence is not sent.
    QVERIFY(f.sentStanzas(u"presence"_s).isEmpty());
}

void tst_Client::otherAccountFailsQueuedStanzas()
{
    Fixture f;
    f.keepRequestsPending();
    f.client.configuration().setAutoReconnectionEnabled(false);
    // A copy: the client keeps its old account until connectToServer() gets the new configuration,
    // and that is when the two are compared.
    auto config = f.client.configuration();
    config.setHost(u"127.0.0.1"_s);
    config.setPort(closedPort());

    const auto queued = resultOf(f.client.send(messageToBob(u"waiting"_s)));
    QVERIFY(!queued.finished());
    // The same account, another resource: the queue stays for it.
    config.setResource(u"other"_s);
    f.client.connectToServer(config);
    QVERIFY(!queued.finished());
    // Waits for the refusal, so that the next connectToServer() starts from a disconnected client.
    QVERIFY(KorviTest::waitUntil(
        [&] { return f.client.state() == KorviClient::DisconnectedState; }, TimeoutMs));

    config.setJid(u"mallory@example.org/desk"_s);
    f.client.connectToServer(config);
    // The queue is failed inside connectToServer(), before any connection to the new account
    // exists. A message written as alice can therefore not go out as mallory.
    QVERIFY(queued.finished());
    QCOMPARE(errorText(*queued), u"Disconnected"_s);
    QCOMPARE(sendError(*queued), Korvi::SendError::Disconnected);
    QCOMPARE(f.client.configuration().jidBare(), u"mallory@example.org"_s);
}

void tst_Client::streamStates()
{
    Fixture f;
    // Sets the stream's own state directly, as no server is there to negotiate it. The client has
    // no copy of it and works out its answer at each call.
    auto &sm = f.client.stream()->c2sStreamManager();
    sm.enabled = true;
    QCOMPARE(f.client.streamManagementState(), KorviClient::StreamManagementEnabled);
    sm.resumed = true;
    QCOMPARE(f.client.streamManagementState(), KorviClient::StreamManagementResumed);
    sm.enabled = false;
    // `resumed` is still true here, but without `enabled` it does not count.
    QCOMPARE(f.client.streamManagementState(), KorviClient::StreamManagementOff);

    f.client.setActive(false);
    QVERIFY(!f.client.isActive());
    f.client.setActive(true);
    QVERIFY(f.client.isActive());
}

void tst_Client::errorReports_data()
{
    QTest::addColumn<KorviOutgoingClient::ConnectionError>("details");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("autoReconnect");
    // The reconnect delay scheduled; -1 for none.
    QTest::addColumn<int>("delay");

    using Details = KorviOutgoingClient::ConnectionError;
    const auto socket = Details(QAbstractSocket::RemoteHostClosedError);
    const auto timeout = Details(Korvi::TimeoutError());
    QTest::newRow("socket error") << socket << int(KorviClient::SocketError) << true << 10'000;
    QTest::newRow("socket error, no reconnection")
        << socket << int(KorviClient::SocketError) << false << -1;
    QTest::newRow("keep-alive timeout") << timeout << int(KorviClient::KeepAliveError) << true
                                        << 1000;
    QTest::newRow("keep-alive timeout, no reconnection")
        << timeout << int(KorviClient::KeepAliveError) << false << -1;
    QTest::newRow("stream error") << Details(Korvi::StreamError::HostUnknown)
                                  << int(KorviClient::XmppStreamError) << true << -1;
    QTest::newRow("authentication error")
        << Details(Korvi::AuthenticationError {Korvi::AuthenticationError::NotAuthorized, {}, {}})
        << int(KorviClient::XmppStreamError) << true << -1;
    // The condition is not a conflict, so the conflict flag must stay unset, which the last check
    // of the test covers.
    QTest::newRow("binding error")
        << Details(Korvi::BindError {KorviStanza::Error(KorviStanza::Error::Cancel,
                                                        KorviStanza::Error::NotAllowed)})
        << int(KorviClient::XmppStreamError) << true << -1;
}

void tst_Client::errorReports()
{
    QFETCH(KorviOutgoingClient::ConnectionError, details);
    QFETCH(int, kind);
    QFETCH(bool, autoReconnect);
    QFETCH(int, delay);

    Fixture f;
    f.client.configuration().setAutoReconnectionEnabled(autoReconnect);
    QList<int> order;
    KorviError reported;
    connect(&f.client, &KorviClient::error, this,
            [&](KorviClient::Error error) { order.append(int(error)); });
    connect(&f.client, &KorviClient::errorOccurred, this, [&](const KorviError &error) {
        // Marks the second signal in the common list. The expected order is therefore the error
        // kind first and then -1.
        order.append(-1);
        reported = error;
    });

    Q_EMIT f.client.stream()->errorOccurred(u"It broke"_s, details, KorviClient::Error(kind));
    QCOMPARE(order, QList({kind, -1}));
    QCOMPARE(reported.description, u"It broke"_s);
    // Whatever alternative the stream reported must be readable from the public error under the
    // same type. A QVERIFY that fails in here leaves only the lambda, but the test is still marked
    // as failed.
    std::visit([&](const auto &value) {
        using Detail = std::decay_t<decltype(value)>;
        QVERIFY(reported.value<Detail>().has_value());
    }, details);

    auto *timer = f.d()->reconnectTimer;
    QCOMPARE(timer->isActive(), delay >= 0);
    if (delay >= 0) {
        // The interval is read from the timer, so the test does not have to wait for it to fire.
        QCOMPARE(timer->interval(), delay);
    }
    QVERIFY(!f.d()->conflictReceived);
}

void tst_Client::ignoredStreamErrors()
{
    Fixture f;
    f.client.setIgnoredStreamErrors({Korvi::StreamError::Conflict, Korvi::StreamError::HostUnknown});
    QSignalSpy errors(&f.client, &KorviClient::error);
    QSignalSpy details(&f.client, &KorviClient::errorOccurred);

    Q_EMIT f.client.stream()->errorOccurred(u"Received stream error (conflict): "_s,
                                            Korvi::StreamError::Conflict,
                                            KorviClient::XmppStreamError);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(details.size(), 0);
    // An ignored conflict is not even remembered. That is why the socket error below starts the
    // timer, which it would not do after a conflict that counts.
    QVERIFY(!f.d()->conflictReceived);

    // Only stream errors are ignored.
    Q_EMIT f.client.stream()->errorOccurred(u"closed"_s, QAbstractSocket::RemoteHostClosedError,
                                            KorviClient::SocketError);
    QCOMPARE(errors.size(), 1);
    QVERIFY(f.d()->reconnectTimer->isActive());
}

void tst_Client::conflict()
{
    Fixture f;
    auto *stream = f.client.stream();
    auto *timer = f.d()->reconnectTimer;
    QSignalSpy details(&f.client, &KorviClient::errorOccurred);

    Q_EMIT stream->errorOccurred(u"Received stream error (conflict): Replaced"_s,
                                 Korvi::StreamError::Conflict, KorviClient::XmppStreamError);
    QCOMPARE(details.takeFirst().at(0).value<KorviError>().value<Korvi::StreamError>(),
             Korvi::StreamError::Conflict);
    QVERIFY(f.d()->conflictReceived);
    // The stream error itself starts no reconnection: trying again would only push out the session
    // that replaced this one.
    QVERIFY(!timer->isActive());

    // The socket errors after a conflict do not reconnect; a keep-alive timeout does.
    Q_EMIT stream->errorOccurred(u"closed"_s, QAbstractSocket::RemoteHostClosedError,
                                 KorviClient::SocketError);
    QVERIFY(!timer->isActive());
    Q_EMIT stream->errorOccurred(u"Ping timeout"_s, Korvi::TimeoutError(),
                                 KorviClient::KeepAliveError);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 1000);

    // A resource conflict at binding counts as well.
    f.d()->conflictReceived = false;
    Q_EMIT stream->errorOccurred(
        u"Resource binding failed: "_s,
        Korvi::BindError {KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::Conflict)},
        KorviClient::XmppStreamError);
    QVERIFY(f.d()->conflictReceived);

    // A new session ends the conflict and the pending reconnection.
    f.d()->reconnectAttempts = 3;
    Q_EMIT stream->connected(SessionBegin {});
    QVERIFY(!f.d()->conflictReceived);
    QCOMPARE(f.d()->reconnectAttempts, 0);
    QVERIFY(!timer->isActive());
    Q_EMIT stream->errorOccurred(u"closed"_s, QAbstractSocket::RemoteHostClosedError,
                                 KorviClient::SocketError);
    QVERIFY(timer->isActive());
    // The timer works again after the new session and starts with the shortest of the socket error
    // delays.
    QCOMPARE(timer->interval(), 10'000);
}

void tst_Client::reconnectDelays()
{
    Fixture f;
    f.client.configuration().setHost(u"127.0.0.1"_s);
    f.client.configuration().setPort(closedPort());
    QSignalSpy errors(&f.client, &KorviClient::error);
    auto *timer = f.d()->reconnectTimer;

    // Each attempt, run as the timer would, is refused and schedules the next one.
    for (int attempt = 1; attempt <= 16; ++attempt) {
        // Called directly, so the real delays, which add up to several minutes, need not be waited
        // for. The timer that is running from the attempt before does not fire in between, since a
        // refusal on the loopback comes much sooner than 10 seconds.
        f.d()->reconnect();
        QCOMPARE(f.d()->reconnectAttempts, attempt);
        QVERIFY2(KorviTest::waitUntil([&] { return errors.size() == attempt; }, TimeoutMs),
                 qPrintable(f.log.join(u'\n')));
        QCOMPARE(errors.last().at(0).value<KorviClient::Error>(), KorviClient::SocketError);
        QVERIFY(timer->isActive());
        // The delay depends on the attempts made so far: attempt 4 still gives 10 seconds, 5 to 9
        // give 20, 10 to 14 give 40, and from 15 on it stays at 60. Sixteen rounds pass each limit
        // and see the last step twice.
        const int expected = attempt < 5 ? 10'000 : attempt < 10 ? 20'000 : attempt < 15 ? 40'000 : 60'000;
        QCOMPARE(timer->interval(), expected);
    }
    // Counts the log entries that are equal to this text, one for each attempt.
    QCOMPARE(f.log.count(u"Reconnecting to server"_s), 16);

    // Switched off meanwhile: the timer's attempt does nothing.
    f.client.configuration().setAutoReconnectionEnabled(false);
    f.d()->reconnect();
    // The counter is unchanged, so an attempt that finds reconnection switched off ends before it
    // counts or connects.
    QCOMPARE(f.d()->reconnectAttempts, 16);
    QCOMPARE(f.client.state(), KorviClient::DisconnectedState);
}

void tst_Client::pendingReconnectStopped()
{
    Fixture f;
    auto *timer = f.d()->reconnectTimer;
    // Starts a pending reconnection and returns whether the timer runs. Each step needs this check
    // first, or a stopped timer afterwards would prove nothing.
    const auto fail = [&] {
        Q_EMIT f.client.stream()->errorOccurred(
            u"closed"_s, QAbstractSocket::RemoteHostClosedError, KorviClient::SocketError);
        return timer->isActive();
    };
    auto config = f.client.configuration();
    config.setHost(u"127.0.0.1"_s);
    config.setPort(closedPort());
    // Changes only the copy. The client still has reconnection switched on for the first fail()
    // and takes this setting over with connectToServer().
    config.setAutoReconnectionEnabled(false);

    QVERIFY(fail());
    f.client.connectToServer(config);
    QVERIFY(!timer->isActive());

    // Needed since the connection above brought in a configuration with reconnection switched off,
    // with which fail() would start no timer.
    f.client.configuration().setAutoReconnectionEnabled(true);
    QVERIFY(fail());
    f.client.disconnectFromServer();
    QVERIFY(!timer->isActive());

    QVERIFY(fail());
    // Going unavailable has to stop the pending attempt as well, or the client would come back
    // online against the user's wish.
    f.client.setClientPresence(KorviPresence(KorviPresence::Unavailable));
    QVERIFY(!timer->isActive());
}

void tst_Client::sessionSignals()
{
    Fixture f;
    QStringList order;
    connect(&f.client, &KorviClient::credentialsChanged, this, [&] { order.append(u"credentials"_s); });
    connect(&f.client, &KorviClient::connected, this, [&] { order.append(u"connected"_s); });
    connect(&f.client, &KorviClient::disconnected, this, [&] { order.append(u"disconnected"_s); });
    // All four signals write into one list, so their order relative to each other can be checked,
    // which separate spies could not show.
    connect(&f.client, &KorviClient::stateChanged, this, [&](KorviClient::State state) {
        order.append(QString::fromLatin1(QMetaEnum::fromType<KorviClient::State>().valueToKey(state)));
    });

    Q_EMIT f.client.stream()->connected(SessionBegin {true, false, true, true});
    // connected() comes before stateChanged(), so a slot that needs the new state from the
    // signal's argument has to use the latter.
    QCOMPARE(order, QStringList({u"credentials"_s, u"connected"_s, u"ConnectedState"_s}));

    order.clear();
    // With these flags the session brings no changed credentials, and credentialsChanged() stays
    // away.
    Q_EMIT f.client.stream()->connected(SessionBegin {true, true, false, false});
    Q_EMIT f.client.stream()->disconnected({});
    QCOMPARE(order, QStringList({u"connected"_s, u"ConnectedState"_s, u"disconnected"_s,
                                 u"DisconnectedState"_s}));
    // Not authenticated: no presence announced.
    QVERIFY(f.sentStanzas(u"presence"_s).isEmpty());
}

void tst_Client::ownFeatures()
{
    const auto features = KorviClientPrivate::discoveryFeatures();
    // The number and the positions are fixed here, so adding, removing or moving a feature means
    // changing this test too.
    QCOMPARE(features.size(), 16);
    QCOMPARE(features.first(), u"jabber:x:data"_s);
    QCOMPARE(features.at(5), u"http://jabber.org/protocol/caps"_s);
    QCOMPARE(features.last(), u"urn:xmpp:reactions:0"_s);
    // A set drops duplicates, so 16 again means that no feature is listed twice.
    QCOMPARE(QSet(features.begin(), features.end()).size(), 16);
}

// Runs the tests with a QCoreApplication, which gives the timers and sockets an event loop without
// needing a display. The include that follows brings in the meta-object code of the Q_OBJECT
// classes defined in this source file.
QTEST_GUILESS_MAIN(tst_Client)
#include "tst_client.moc"
