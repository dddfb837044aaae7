// SPDX-License-Identifier: LGPL-2.1-or-later
// The channel notifications that ejabberd never sends (allowed, banned, configuration and
// information nodes, purges and deletions), from real publish-subscribe notifications: nodes of
// the MIX names on Prosody's pubsub component stand in for a channel's nodes. A notification
// from a full JID is not taken for a channel's.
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

// Drives a real Prosody server and a logged-in client through changes to pubsub nodes, and
// compares the lines a recorder notes for the MIX manager's signals with the expected ones. The
// server, alice's client, its managers and the recorder are set up once in initTestCase and shared
// by the tests. A node test calls prepareNode, changes the node through the pubsub manager, awaits
// the answer and then collects the lines with waitForSignals. Collecting also empties the
// recorder, so the next step starts from zero.
constexpr int TimeoutMs = 20'000;
// Address of the component that initTestCase adds under the name pubsub. The recorder's lines
// carry it where a channel's JID would stand, as in "allowed pubsub.localhost bob@localhost".
const auto Service = u"pubsub.localhost"_s;

// Gives a failed check something to print. An error described as "refused" with a stanza condition
// of value 3 becomes "refused (condition 3)"; without a stanza error the description stands alone.
// A result that holds no error gives a null string.
template<typename Variant> QString errorText(const Variant &result)
{
    if (const auto *error = std::get_if<KorviError>(&result)) {
        // The `template` keyword is needed because the type of `error` depends on Variant; without
        // it the < would be read as a comparison.
        const auto stanzaError = error->template value<KorviStanza::Error>();
        return stanzaError ? u"%1 (condition %2)"_s.arg(error->description).arg(int(stanzaError->condition()))
                           : error->description;
    }
    return {};
}

// Checks first that the answer came in time and then that it holds V. The macro uses its argument
// several times, so it takes a variable and not a call. QVERIFY2 leaves the calling function with
// a bare return, so the macro fits only functions that return void.
#define AWAIT_VALUE(V, result)                                                                     \
    QVERIFY2((result).wait(TimeoutMs), "no answer");                                               \
    QVERIFY2(std::holds_alternative<V>(*(result)), qPrintable(errorText(*(result))))

// The JID is made from the nick: thirdwitch becomes thirdwitch@localhost, which the participants
// test expects in its line.
KorviMixParticipantItem participant(const QString &id, const QString &nick)
{
    KorviMixParticipantItem item;
    item.setId(id);
    item.setNick(nick);
    item.setJid(nick + u"@localhost"_s);
    return item;
}

} // namespace

// The node tests delete the nodes they create, so that the names are free again on the shared
// server.
class tst_MixNotificationsProsody : public QObject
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

private:
    // Creates the node, subscribes alice's session to it and returns true.
    bool prepareNode(const QString &node);
    // Waits until the recorder has `count` new lines and returns them. The service notifies
    // before it answers, so the lines of a change are there when its answer is.
    QStringList waitForSignals(qsizetype count);

    // Declared before the client, so that it is destroyed after it.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviClient> m_alice;
    // Handed to the client with addExtension and not deleted here; to be used only while m_alice
    // exists.
    KorviPubSubManager *m_pubSub = nullptr;
    KorviMixManager *m_mix = nullptr;
    // Listens to m_mix, so it goes before the client, in cleanupTestCase and also by the order of
    // the members.
    std::unique_ptr<KorviTest::MixSignalRecorder> m_signals;
};

void tst_MixNotificationsProsody::initTestCase()
{
    // Alice creates, purges and deletes nodes below, which Prosody's pubsub component leaves to
    // administrators by default.
    m_server.addGlobalConfig(u"admins = { \"alice@localhost\" }"_s);
    // The access lists' items have no payload, which the component takes only with this module.
    m_server.addPluginPath(KorviTest::dataPath(u"mix/prosody"_s));
    m_server.addComponent(u"pubsub"_s, u"pubsub"_s, u"modules_enabled = { \"mix_access_lists\" }"_s);
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        // The password follows from the name, as in secret-bob, and has to match the literals
        // passed to clientConfiguration.
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    m_alice = std::make_unique<KorviClient>();
    m_pubSub = new KorviPubSubManager;
    m_alice->addExtension(m_pubSub);
    m_mix = new KorviMixManager;
    m_alice->addExtension(m_mix);
    // Attached before the client connects, so that no signal of the session is missed.
    m_signals = std::make_unique<KorviTest::MixSignalRecorder>(m_mix);
    QStringList errors;
    QVERIFY2(KorviTest::connectClient(*m_alice,
                                      m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s),
                                      TimeoutMs, &errors),
             qPrintable(errors.join(u'\n')));
}

void tst_MixNotificationsProsody::cleanupTestCase()
{
    // Qt Test also calls this after a failed initTestCase, when there may be no client yet.
    if (m_alice) {
        m_alice->disconnectFromServer();
    }
    m_signals.reset();
    m_alice.reset();
    m_server.stop();
}

bool tst_MixNotificationsProsody::prepareNode(const QString &node)
{
    // AWAIT_VALUE does not fit a function returning bool, so both answers are checked by hand and
    // a failure is logged.
    auto created = resultOf(m_pubSub->createNode(Service, node));
    if (!created.wait(TimeoutMs) || !std::holds_alternative<Korvi::Success>(*created)) {
        qWarning() << "createNode" << node << errorText(*created);
        return false;
    }
    auto subscribed = resultOf(m_pubSub->subscribeToNode(Service, node, m_alice->configuration().jid()));
    if (!subscribed.wait(TimeoutMs) || !std::holds_alternative<Korvi::Success>(*subscribed)) {
        qWarning() << "subscribeToNode" << node << errorText(*subscribed);
        return false;
    }
    // Drops what was recorded so far, so that a test counts its lines from its own first change.
    m_signals->take();
    return true;
}

// A timeout is not reported here: the caller's comparison then fails and shows which lines are
// missing. With a count of 0 the first wait ends at once, and just the 200 ms for late lines
// remain.
QStringList tst_MixNotificationsProsody::waitForSignals(qsizetype count)
{
    (void)KorviTest::waitUntil([&] { return m_signals->lines.size() >= count; }, TimeoutMs);
    // Anything further that is on its way.
    QTest::qWait(200);
    return m_signals->take();
}

void tst_MixNotificationsProsody::allowedList()
{
    const auto node = u"urn:xmpp:mix:nodes:allowed"_s;
    QVERIFY(prepareNode(node));

    for (const auto &jid : {u"bob@localhost"_s, u"carol@localhost"_s}) {
        // The JID is the item's id. A published item is answered with a QString, where the other
        // requests here are answered with Success.
        auto published = resultOf(m_pubSub->publishItem(Service, node, KorviPubSubBaseItem(jid)));
        AWAIT_VALUE(QString, published);
    }
    QCOMPARE(waitForSignals(2), (QStringList {u"allowed %1 bob@localhost"_s.arg(Service),
                                              u"allowed %1 carol@localhost"_s.arg(Service)}));

    auto retracted = resultOf(m_pubSub->retractItem(Service, node, u"bob@localhost"_s, true));
    AWAIT_VALUE(Korvi::Success, retracted);
    QCOMPARE(waitForSignals(1), QStringList {u"disallowed %1 bob@localhost"_s.arg(Service)});

    // Purging and deleting differ for this list. An empty node allows nobody, hence "all
    // disallowed"; without the node nothing is restricted, hence "all allowed".
    auto purged = resultOf(m_pubSub->purgeItems(Service, node));
    AWAIT_VALUE(Korvi::Success, purged);
    QCOMPARE(waitForSignals(1), QStringList {u"all disallowed %1"_s.arg(Service)});

    auto deleted = resultOf(m_pubSub->deleteNode(Service, node));
    AWAIT_VALUE(Korvi::Success, deleted);
    QCOMPARE(waitForSignals(1), QStringList {u"all allowed %1"_s.arg(Service)});
}

void tst_MixNotificationsProsody::bannedList()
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

    auto purged = resultOf(m_pubSub->purgeItems(Service, node));
    AWAIT_VALUE(Korvi::Success, purged);
    auto deleted = resultOf(m_pubSub->deleteNode(Service, node));
    AWAIT_VALUE(Korvi::Success, deleted);
    // An empty and a missing list of bans mean the same, so the purge and the deletion give the
    // same line twice.
    QCOMPARE(waitForSignals(2), (QStringList {u"all unbanned %1"_s.arg(Service),
                                              u"all unbanned %1"_s.arg(Service)}));
}

void tst_MixNotificationsProsody::configurationAndInformation()
{
    const auto configNode = u"urn:xmpp:mix:nodes:config"_s;
    const auto infoNode = u"urn:xmpp:mix:nodes:info"_s;
    QVERIFY(prepareNode(configNode));
    QVERIFY(prepareNode(infoNode));

    KorviMixConfigItem configuration;
    configuration.setId(u"c1"_s);
    // Without a form type the item would be written with no payload.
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
    for (const auto &node : {configNode, infoNode}) {
        auto deleted = resultOf(m_pubSub->deleteNode(Service, node));
        AWAIT_VALUE(Korvi::Success, deleted);
    }
    // One retraction, one purge and two deletions have been answered by now, and none of them may
    // have left a line.
    QVERIFY(waitForSignals(0).isEmpty());
}

void tst_MixNotificationsProsody::participants()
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

    auto purged = resultOf(m_pubSub->purgeItems(Service, node));
    AWAIT_VALUE(Korvi::Success, purged);
    // A participants node without its items counts as the end of the channel, so the purge already
    // gives "deleted" and the deletion gives it once more.
    QCOMPARE(waitForSignals(1), QStringList {u"deleted %1"_s.arg(Service)});
    auto deleted = resultOf(m_pubSub->deleteNode(Service, node));
    AWAIT_VALUE(Korvi::Success, deleted);
    QCOMPARE(waitForSignals(1), QStringList {u"deleted %1"_s.arg(Service)});
}

void tst_MixNotificationsProsody::fromFullJid()
{
    // Bob writes a participants notification of his own: it comes from his full JID, is not
    // taken for a channel's, and reaches the application as a message.
    KorviClient bob;
    QVERIFY(KorviTest::connectClient(bob, m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s),
                                     TimeoutMs));
    QList<KorviMessage> received;
    connect(m_alice.get(), &KorviClient::messageReceived, this,
            [&](const KorviMessage &message) { received.append(message); });

    // Taken for a channel's, this retraction of p1 would give a "left" line.
    KorviPubSubEvent<KorviMixParticipantItem> event(KorviPubSubEventBase::EventType::Retract,
                                                    u"urn:xmpp:mix:nodes:participants"_s);
    event.setTo(m_alice->configuration().jid());
    event.setRetractIds({u"p1"_s});
    auto sent = resultOf(bob.send(std::move(event)));
    QVERIFY(sent.wait(TimeoutMs));
    // The message is awaited first, so that the client has handled the stanza before the recorder
    // is found empty.
    QVERIFY(KorviTest::waitUntil([&] { return !received.isEmpty(); }, TimeoutMs));
    QVERIFY(received.first().from().startsWith(u"bob@localhost/"_s));
    QVERIFY(m_signals->take().isEmpty());
    bob.disconnectFromServer();
}

// Provides an event loop without a GUI, which the network connections need.
QTEST_GUILESS_MAIN(tst_MixNotificationsProsody)
#include "tst_mixnotificationsprosody.moc"
