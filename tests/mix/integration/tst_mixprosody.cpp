// SPDX-License-Identifier: LGPL-2.1-or-later
// What ejabberd's channels do not have, against nodes of the MIX names on Prosody's pubsub
// component standing in for a channel's: the notifications of the allowed, banned, configuration
// and information nodes, purges and deletions (a notification from a full JID is not taken for a
// channel's), and the access lists read and changed.
#include "korviclient.h"
#include "korvimixmanager.h"
#include "korviprosodyserver.h"
#include "korvipubsubevent.h"
#include "korvipubsubmanager.h"
#include "korvitestclient.h"
#include "korvitestmixrecorder.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::resultOf;

namespace {

// Runs the MIX manager against a real Prosody server in both directions: nodes changed through the
// pubsub manager must give the right signals, and the manager's own access list calls must change
// the nodes. initTestCase starts the server, logs alice in and makes the service known to the
// manager, and the tests share that session. The notification tests go through prepareNode, a
// change, its awaited answer and waitForSignals. accessLists instead reads the lists back after
// its changes and compares the collected signals once near the end. Tests that use the same node
// name rely on the earlier one having deleted it.
constexpr int TimeoutMs = 20'000;
// Stands in for a channel's JID in the manager's calls and in the recorded lines, and has to match
// the component added in initTestCase.
const auto Service = u"pubsub.localhost"_s;

// Text for a failed check, or a null string when the result holds no error. The condition is shown
// as its enum number, so "refused" with the value 3 reads "refused (condition 3)".
template<typename Variant> QString errorText(const Variant &result)
{
    // get_if gives a null pointer for any other alternative, so a result of an unexpected type
    // ends in the empty text below.
    if (const auto *error = std::get_if<KorviError>(&result)) {
        const auto stanzaError = error->template value<KorviStanza::Error>();
        return stanzaError ? u"%1 (condition %2)"_s.arg(error->description).arg(int(stanzaError->condition()))
                           : error->description;
    }
    return {};
}

// Waits before it looks at the value, and returns from the calling function if either check fails.
// It expands to two statements and repeats its argument, so it must not follow an if without
// braces or be given a call.
#define AWAIT_VALUE(V, result)                                                                     \
    QVERIFY2((result).wait(TimeoutMs), "no answer");                                               \
    QVERIFY2(std::holds_alternative<V>(*(result)), qPrintable(errorText(*(result))))

// Derives the JID from the nick, so p1 with the nick thirdwitch gives the recorded line
// "participant pubsub.localhost p1 thirdwitch thirdwitch@localhost".
KorviMixParticipantItem participant(const QString &id, const QString &nick)
{
    KorviMixParticipantItem item;
    item.setId(id);
    item.setNick(nick);
    item.setJid(nick + u"@localhost"_s);
    return item;
}

} // namespace

// Qt Test runs the slots in the order of declaration, so accessLists comes after allowedList and
// bannedList have deleted the nodes it creates again.
class tst_MixProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void allowedList();
    void bannedList();
    void configurationAndInformation();
    void participants();
    void fromFullJid();
    void accessLists();

private:
    // Creates the node, subscribes alice's session to it and returns true.
    bool prepareNode(const QString &node);
    // Waits until the recorder has `count` new lines and returns them. The service notifies
    // before it answers, so the lines of a change are there when its answer is.
    QStringList waitForSignals(qsizetype count);

    // The members are destroyed in reverse order: the recorder first, then the client, and the
    // server last.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviClient> m_alice;
    // Set in initTestCase and passed to the client with addExtension. Nothing here deletes it, and
    // it is not used after the client is gone.
    KorviPubSubManager *m_pubSub = nullptr;
    KorviMixManager *m_mix = nullptr;
    std::unique_ptr<KorviTest::MixSignalRecorder> m_signals;
};

void tst_MixProsody::initTestCase()
{
    // Prosody's pubsub component by default lets administrators manage nodes, and alice does so
    // throughout the tests.
    m_server.addGlobalConfig(u"admins = { \"alice@localhost\" }"_s);
    // The access lists' items have no payload, which the component takes only with this module.
    m_server.addPluginPath(KorviTest::dataPath(u"mix/prosody"_s));
    m_server.addComponent(u"pubsub"_s, u"pubsub"_s, u"modules_enabled = { \"mix_access_lists\" }"_s);
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    // The configuration, the component and the accounts are all in place before the server starts.
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    m_alice = std::make_unique<KorviClient>();
    m_pubSub = new KorviPubSubManager;
    m_alice->addExtension(m_pubSub);
    m_mix = new KorviMixManager;
    m_alice->addExtension(m_mix);
    // Created before the connection, so that it hears the session from its beginning.
    m_signals = std::make_unique<KorviTest::MixSignalRecorder>(m_mix);
    QStringList errors;
    QVERIFY2(KorviTest::connectClient(*m_alice,
                                      m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s),
                                      TimeoutMs, &errors),
             qPrintable(errors.join(u'\n')));
    // The manager takes notifications only from channels it knows: the service is asked about
    // as one (it has no such node yet, so the answer is an error).
    auto asked = resultOf(m_mix->requestChannelInformation(Service));
    // It is enough that an answer came; its content is not checked. This has to happen before the
    // first node is changed, or the changes would give no signals.
    QVERIFY(asked.wait(TimeoutMs));
}

void tst_MixProsody::cleanupTestCase()
{
    // There is no client if initTestCase failed before creating it; Qt Test calls this function
    // even then.
    if (m_alice) {
        m_alice->disconnectFromServer();
    }
    m_signals.reset();
    m_alice.reset();
    m_server.stop();
}

bool tst_MixProsody::prepareNode(const QString &node)
{
    // Returns false instead of using AWAIT_VALUE, whose bare return does not fit here. The callers
    // wrap the call in QVERIFY, so a test ends when its node is not ready.
    auto created = resultOf(m_pubSub->createNode(Service, node));
    if (!created.wait(TimeoutMs) || !std::holds_alternative<Korvi::Success>(*created)) {
        qWarning() << "createNode" << node << errorText(*created);
        return false;
    }
    // The subscription is for the JID of alice's configuration, the same one that fromFullJid
    // writes to.
    auto subscribed = resultOf(m_pubSub->subscribeToNode(Service, node, m_alice->configuration().jid()));
    if (!subscribed.wait(TimeoutMs) || !std::holds_alternative<Korvi::Success>(*subscribed)) {
        qWarning() << "subscribeToNode" << node << errorText(*subscribed);
        return false;
    }
    // Lines left from before this node are thrown away, so that they cannot be counted as the
    // test's own.
    m_signals->take();
    return true;
}

// The result of the wait is ignored on purpose, as missing lines show in the caller's comparison.
// A count of 0 skips the first wait and leaves the 200 ms, which suits tests that expect silence
// or whose answers have all come.
QStringList tst_MixProsody::waitForSignals(qsizetype count)
{
    (void)KorviTest::waitUntil([&] { return m_signals->lines.size() >= count; }, TimeoutMs);
    // Anything further that is on its way.
    QTest::qWait(200);
    return m_signals->take();
}

void tst_MixProsody::allowedList()
{
    const auto node = u"urn:xmpp:mix:nodes:allowed"_s;
    QVERIFY(prepareNode(node));

    for (const auto &jid : {u"bob@localhost"_s, u"carol@localhost"_s}) {
        // An item of this list is nothing but its id, which is the JID.
        auto published = resultOf(m_pubSub->publishItem(Service, node, KorviPubSubBaseItem(jid)));
        AWAIT_VALUE(QString, published);
    }
    // The lines come in the order of publishing, bob before carol.
    QCOMPARE(waitForSignals(2), (QStringList {u"allowed %1 bob@localhost"_s.arg(Service),
                                              u"allowed %1 carol@localhost"_s.arg(Service)}));

    auto retracted = resultOf(m_pubSub->retractItem(Service, node, u"bob@localhost"_s, true));
    AWAIT_VALUE(Korvi::Success, retracted);
    QCOMPARE(waitForSignals(1), QStringList {u"disallowed %1 bob@localhost"_s.arg(Service)});

    // The empty node still exists and lets nobody in, while its deletion further down lifts the
    // restriction: "all disallowed" turns into "all allowed".
    auto purged = resultOf(m_pubSub->purgeItems(Service, node));
    AWAIT_VALUE(Korvi::Success, purged);
    QCOMPARE(waitForSignals(1), QStringList {u"all disallowed %1"_s.arg(Service)});

    auto deleted = resultOf(m_pubSub->deleteNode(Service, node));
    AWAIT_VALUE(Korvi::Success, deleted);
    QCOMPARE(waitForSignals(1), QStringList {u"all allowed %1"_s.arg(Service)});
}

void tst_MixProsody::bannedList()
{
    const auto node = u"urn:xmpp:mix:nodes:banned"_s;
    QVERIFY(prepareNode(node));

    auto published = resultOf(m_pubSub->publishItem(Service, node,
                                                    KorviPubSubBaseItem(u"mallory@localhost"_s)));
    AWAIT_VALUE(QString, published);
    QCOMPARE(waitForSignals(1), QStringList {u"banned %1 mallory@localhost"_s.arg(Service)});

    auto retracted = resultOf(m_pubSub->retractItem(Service, node, u"mallory@localhost"_s, true));
    AWAIT_VALUE(Korvi::Success, retracted);
    QCOMPARE(waitForSignals(1), QStringList {u"unbanned %1 mallory@localhost"_s.arg(Service)});

    // Collected together with the deletion, since both end in a channel without bans and so give
    // the same line.
    auto purged = resultOf(m_pubSub->purgeItems(Service, node));
    AWAIT_VALUE(Korvi::Success, purged);
    auto deleted = resultOf(m_pubSub->deleteNode(Service, node));
    AWAIT_VALUE(Korvi::Success, deleted);
    QCOMPARE(waitForSignals(2), (QStringList {u"all unbanned %1"_s.arg(Service),
                                              u"all unbanned %1"_s.arg(Service)}));
}

void tst_MixProsody::configurationAndInformation()
{
    const auto configNode = u"urn:xmpp:mix:nodes:config"_s;
    const auto infoNode = u"urn:xmpp:mix:nodes:info"_s;
    QVERIFY(prepareNode(configNode));
    QVERIFY(prepareNode(infoNode));

    KorviMixConfigItem configuration;
    configuration.setId(u"c1"_s);
    // The form type makes the item write its form; a new item without one has no payload.
    configuration.setFormType(KorviDataForm::Result);
    configuration.setOwnerJids({u"alice@localhost"_s});
    auto publishedConfiguration = resultOf(m_pubSub->publishItem(Service, configNode, configuration));
    AWAIT_VALUE(QString, publishedConfiguration);
    QCOMPARE(waitForSignals(1),
             QStringList {u"configuration %1 c1 alice@localhost"_s.arg(Service)});

    KorviMixInfoItem information;
    information.setId(u"i1"_s);
    information.setFormType(KorviDataForm::Result);
    information.setName(u"The coven"_s);
    auto publishedInformation = resultOf(m_pubSub->publishItem(Service, infoNode, information));
    AWAIT_VALUE(QString, publishedInformation);
    QCOMPARE(waitForSignals(1), QStringList {u"information %1 i1 The coven"_s.arg(Service)});

    // Retractions, purges and deletions of these nodes are taken without a signal.
    auto retracted = resultOf(m_pubSub->retractItem(Service, infoNode, u"i1"_s, true));
    AWAIT_VALUE(Korvi::Success, retracted);
    auto purged = resultOf(m_pubSub->purgeItems(Service, configNode));
    AWAIT_VALUE(Korvi::Success, purged);
    // Together with the retraction and the purge above, this makes four changes that must stay
    // silent.
    for (const auto &node : {configNode, infoNode}) {
        auto deleted = resultOf(m_pubSub->deleteNode(Service, node));
        AWAIT_VALUE(Korvi::Success, deleted);
    }
    QVERIFY(waitForSignals(0).isEmpty());
}

void tst_MixProsody::participants()
{
    const auto node = u"urn:xmpp:mix:nodes:participants"_s;
    QVERIFY(prepareNode(node));

    auto published
        = resultOf(m_pubSub->publishItem(Service, node, participant(u"p1"_s, u"thirdwitch"_s)));
    AWAIT_VALUE(QString, published);
    QCOMPARE(waitForSignals(1),
             QStringList {u"participant %1 p1 thirdwitch thirdwitch@localhost"_s.arg(Service)});

    auto retracted = resultOf(m_pubSub->retractItem(Service, node, u"p1"_s, true));
    AWAIT_VALUE(Korvi::Success, retracted);
    QCOMPARE(waitForSignals(1), QStringList {u"left %1 p1"_s.arg(Service)});

    // The manager reports the channel as deleted once its participants are purged. Deleting the
    // empty node gives the same line again.
    auto purged = resultOf(m_pubSub->purgeItems(Service, node));
    AWAIT_VALUE(Korvi::Success, purged);
    QCOMPARE(waitForSignals(1), QStringList {u"deleted %1"_s.arg(Service)});
    auto deleted = resultOf(m_pubSub->deleteNode(Service, node));
    AWAIT_VALUE(Korvi::Success, deleted);
    QCOMPARE(waitForSignals(1), QStringList {u"deleted %1"_s.arg(Service)});
}

void tst_MixProsody::fromFullJid()
{
    // Bob writes a participants notification of his own: it comes from his full JID, is not
    // taken for a channel's, and reaches the application as a message.
    KorviClient bob;
    QVERIFY(KorviTest::connectClient(bob, m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s),
                                     TimeoutMs));
    QList<KorviMessage> received;
    connect(m_alice.get(), &KorviClient::messageReceived, this,
            [&](const KorviMessage &message) { received.append(message); });

    // A retraction of p1 from a channel gives "left", so a line in the recorder would show that
    // the sender was not checked.
    KorviPubSubEvent<KorviMixParticipantItem> event(KorviPubSubEventBase::EventType::Retract,
                                                    u"urn:xmpp:mix:nodes:participants"_s);
    event.setTo(m_alice->configuration().jid());
    event.setRetractIds({u"p1"_s});
    auto sent = resultOf(bob.send(std::move(event)));
    QVERIFY(sent.wait(TimeoutMs));
    QVERIFY(KorviTest::waitUntil([&] { return !received.isEmpty(); }, TimeoutMs));
    // The slash shows that the sender is a full JID: a resource follows it.
    QVERIFY(received.first().from().startsWith(u"bob@localhost/"_s));
    QVERIFY(m_signals->take().isEmpty());
    bob.disconnectFromServer();
}

void tst_MixProsody::accessLists()
{
    for (const auto &node : {u"urn:xmpp:mix:nodes:allowed"_s, u"urn:xmpp:mix:nodes:banned"_s}) {
        QVERIFY(prepareNode(node));
    }
    using Jids = QList<QString>;
    // Reads a list from the service as a sorted list, so that the comparisons do not depend on the
    // order of the answer. A failure comes back as a single entry beginning with "no list: ",
    // which matches no expected list and puts the error into the test's output.
    const auto listOf = [&](bool allowed) {
        auto list = resultOf(allowed ? m_mix->requestAllowedJids(Service)
                                     : m_mix->requestBannedJids(Service));
        if (!list.wait(TimeoutMs) || !std::holds_alternative<Jids>(*list)) {
            return Jids {u"no list: "_s + errorText(*list)};
        }
        auto jids = std::get<Jids>(*list);
        jids.sort();
        return jids;
    };

    for (const auto &jid : {u"bob@localhost"_s, u"carol@localhost"_s}) {
        auto allowed = resultOf(m_mix->allowJid(Service, jid));
        AWAIT_VALUE(Korvi::Success, allowed);
    }
    QCOMPARE(listOf(true), (Jids {u"bob@localhost"_s, u"carol@localhost"_s}));
    // Removed without a notification.
    auto disallowed = resultOf(m_mix->disallowJid(Service, u"bob@localhost"_s));
    AWAIT_VALUE(Korvi::Success, disallowed);
    QCOMPARE(listOf(true), Jids {u"carol@localhost"_s});
    // Empties the list but keeps the node: the list can still be read afterwards and has no
    // entries.
    auto emptied = resultOf(m_mix->disallowAllJids(Service));
    AWAIT_VALUE(Korvi::Success, emptied);
    QCOMPARE(listOf(true), Jids {});

    auto banned = resultOf(m_mix->banJid(Service, u"mallory@localhost"_s));
    AWAIT_VALUE(Korvi::Success, banned);
    // A whole domain can be banned as well as a single JID. Sorted, evil.example comes before
    // mallory@localhost, although it was banned second.
    auto bannedDomain = resultOf(m_mix->banJid(Service, u"evil.example"_s));
    AWAIT_VALUE(Korvi::Success, bannedDomain);
    QCOMPARE(listOf(false), (Jids {u"evil.example"_s, u"mallory@localhost"_s}));
    auto unbanned = resultOf(m_mix->unbanJid(Service, u"evil.example"_s));
    AWAIT_VALUE(Korvi::Success, unbanned);
    QCOMPARE(listOf(false), Jids {u"mallory@localhost"_s});
    auto unbannedAll = resultOf(m_mix->unbanAllJids(Service));
    AWAIT_VALUE(Korvi::Success, unbannedAll);
    QCOMPARE(listOf(false), Jids {});

    // The notifications of the changes: the retractions asked for none.
    QCOMPARE(waitForSignals(0),
             (QStringList {u"allowed %1 bob@localhost"_s.arg(Service),
                           u"allowed %1 carol@localhost"_s.arg(Service),
                           u"all disallowed %1"_s.arg(Service),
                           u"banned %1 mallory@localhost"_s.arg(Service),
                           u"banned %1 evil.example"_s.arg(Service),
                           u"all unbanned %1"_s.arg(Service)}));

    // Refused without a request.
    auto refused = resultOf(m_mix->allowJid(Service, QString()));
    // The result is there without any waiting, which a request to the server could not give.
    QVERIFY(refused.finished());
    QVERIFY(std::holds_alternative<KorviError>(*refused));
    // The refused call must not have changed the list that was emptied before.
    QCOMPARE(listOf(true), Jids {});

    for (const auto &node : {u"urn:xmpp:mix:nodes:allowed"_s, u"urn:xmpp:mix:nodes:banned"_s}) {
        // Leaves the service without the two nodes, as the other tests do with theirs.
        auto deleted = resultOf(m_pubSub->deleteNode(Service, node));
        AWAIT_VALUE(Korvi::Success, deleted);
    }
}

// A Qt core application is enough here: it has the event loop that the waits and the connections
// need.
QTEST_GUILESS_MAIN(tst_MixProsody)
#include "tst_mixprosody.moc"
