// SPDX-License-Identifier: LGPL-2.1-or-later
// The MIX manager against ejabberd's MIX service: the services and supports it finds, with and
// without stream management, the channel administration, the notifications of a channel's
// participants as another account joins, changes its nickname and leaves, taking part in
// channels, and the joined channels carried through an account export and import.
#include "korviaccountmigrationmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviejabberdserver.h"
#include "korvimixiq.h"
#include "korvimixmanager.h"
#include "korvimixaccountdata_p.h"
#include "korvipubsubmanager.h"
#include "korvirostermanager.h"
#include "korvitestclient.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QDomDocument>
#include <QSignalSpy>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using KorviTest::resultOf;
using Node = KorviMixConfigItem::Node;
using Nodes = KorviMixConfigItem::Nodes;
using Support = KorviMixManager::Support;
using Participation = KorviMixManager::Participation;
using Korvi::Private::MixData;
using namespace std::chrono_literals;

namespace {

// The limit for a single wait, not for a whole test. A wait ends as soon as its condition holds,
// so a generous value costs time only on failure.
constexpr int TimeoutMs = 30'000;

// Gives the failure text for AWAIT_VALUE. It is empty when the variant holds something other than
// a KorviError, including the expected value.
template<typename Variant> QString errorText(const Variant &result)
{
    if (const auto *error = std::get_if<KorviError>(&result)) {
        return error->description;
    }
    return {};
}

// A macro and not a function, because QVERIFY2 returns from the function it stands in; within a
// helper the test would carry on after a failure. The wait has to come first, as there is nothing
// to dereference before the answer. The argument is evaluated several times, so pass a variable,
// not a call.
#define AWAIT_VALUE(V, result)                                                                     \
    QVERIFY2((result).wait(TimeoutMs), "no answer");                                               \
    QVERIFY2(std::holds_alternative<V>(*(result)), qPrintable(errorText(*(result))))

// ejabberd refuses what it does not implement with service-unavailable, passed on unchanged.
#define AWAIT_SERVICE_UNAVAILABLE(result)                                                          \
    QVERIFY2((result).wait(TimeoutMs), "no answer");                                               \
    QVERIFY(std::holds_alternative<KorviError>(*(result)));                                       \
    QCOMPARE(std::get<KorviError>(*(result)).value<KorviStanza::Error>()->condition(),            \
             KorviStanza::Error::ServiceUnavailable)

// A client of the test server with a PubSub and a MIX manager, and what the MIX manager emitted.
struct MixClient
{
    // The handlers are connected here, before connect() is called, so nothing emitted early in the
    // first session is missed. The lambdas capture this, so the object must stay where it was
    // built and not be copied or moved.
    explicit MixClient(const KorviConfiguration &configuration)
        : configuration(configuration)
    {
        client.addExtension(new KorviPubSubManager);
        migration = new KorviAccountMigrationManager;
        client.addExtension(migration);
        // Problems with single items of an import arrive through this signal and not through the
        // result: importOfDeletedChannel() gets Success together with one entry here.
        QObject::connect(migration, &KorviAccountMigrationManager::errorOccurred, migration,
                         [this](const KorviError &error) { reported.append(error.description); });
        manager = new KorviMixManager;
        client.addExtension(manager);
        // Written as QObject::connect because the plain name would find the member function
        // connect() of this struct.
        QObject::connect(manager, &KorviMixManager::participantReceived, manager,
                         [this](const QString &channel, const KorviMixParticipantItem &item) {
                             // The line reads channel, participant id, nickname, JID, separated by
                             // spaces. participantNotifications() compares whole lines, so a
                             // change of this format has to be made there too.
                             participants.append(u"%1 %2 %3 %4"_s.arg(channel, item.id(),
                                                                      item.nick(), item.jid()));
                         });
        QObject::connect(manager, &KorviMixManager::participantLeft, manager,
                         [this](const QString &channel, const QString &id) {
                             // A departure is known only by the channel and the participant id, so
                             // tests have to remember the id from the join.
                             left.append(u"%1 %2"_s.arg(channel, id));
                         });
    }

    bool connect()
    {
        // Can be called again after a disconnect to start another session with the same client and
        // managers. Connection errors are gathered in errors, which some tests print on failure.
        return KorviTest::connectClient(client, configuration, TimeoutMs, &errors);
    }

    // The answer to a MIX IQ as the manager's IQ class reads it.
    std::optional<KorviMixIq> request(KorviMixIq &&iq)
    {
        // Sends a bare IQ past the manager's own join, nickname and leave functions. The IQ is
        // moved from, so the caller cannot reuse it.
        auto result = resultOf(client.sendIq(std::move(iq)));
        // A missing answer and an error both become nullopt, so callers check for success with a
        // plain QVERIFY but do not learn the reason.
        if (!result.wait(TimeoutMs) || !std::holds_alternative<QDomElement>(*result)) {
            return std::nullopt;
        }
        KorviMixIq answer;
        answer.parse(std::get<QDomElement>(*result));
        return answer;
    }

    // The participants of the channel as "<jid> <nick>", sorted.
    QStringList participantsOf(const QString &channel)
    {
        // Asks the channel on every call, so the result shows the state at the service and not
        // what this client remembers from notifications.
        auto list = resultOf(manager->requestParticipants(channel));
        if (!list.wait(TimeoutMs) || !std::holds_alternative<QList<KorviMixParticipantItem>>(*list)) {
            // A line that no expected list contains. The comparison then fails with a readable
            // text instead of the failure passing for an empty channel.
            return {u"no list"_s};
        }
        QStringList lines;
        for (const auto &item : std::get<QList<KorviMixParticipantItem>>(*list)) {
            lines.append(item.jid() + u' ' + item.nick());
        }
        // Sorting makes the comparison independent of the order in which the service lists
        // participants. As the JID comes first, alice@localhost stands before bob@localhost
        // whatever their nicknames are.
        lines.sort();
        return lines;
    }

    // A copy kept for connect(), which may need it for a later session.
    KorviConfiguration configuration;
    KorviClient client;
    KorviAccountMigrationManager *migration = nullptr;
    KorviMixManager *manager = nullptr;
    QStringList errors;
    // Stays empty in a migration without problems, which accountData() checks for both the export
    // and the import.
    QStringList reported;
    // Grows by one line per signal in order of arrival. A participant who joins and is then
    // renamed appears twice.
    QStringList participants;
    QStringList left;
};

// The request goes to the user's own bare JID and names the channel inside, because in MIX the
// user's server joins on the client's behalf. For alice the recipient is alice@localhost and the
// channel witches@ at the MIX service.
KorviMixIq clientJoin(const QString &ownJid, const QString &channel, const QString &nick)
{
    KorviMixIq iq;
    iq.setType(KorviIq::Set);
    iq.setTo(ownJid);
    iq.setActionType(KorviMixIq::ClientJoin);
    iq.setChannelJid(channel);
    iq.setNick(nick);
    // The Participants node is what brings the joining client news of others who join, change
    // their nickname or leave.
    iq.setSubscriptions(Node::Messages | Node::Participants);
    return iq;
}

} // namespace

// Most tests share one server and its accounts, so each of them uses channel ids of its own and
// deletes its channels at the end. Tests that need another server setting start a separate server.
class tst_MixEjabberd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void servicesAndSupport();
    void supportWithoutStreamManagement();
    void addedWhileConnected();
    void channelAdministration();
    void participantNotifications();
    void participation();
    void accessListsAreRefused();
    void accountData();
    void accountDataWithRosterVersioning();
    void importOfDeletedChannel();

private:
    KorviTest::EjabberdServer m_server;
};

// Accounts are registered before the server starts. A failed check here makes QtTest skip all test
// functions, so none of them has to ask whether the server runs. The password pattern has to match
// what the tests pass to clientConfiguration().
void tst_MixEjabberd::initTestCase()
{
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s, u"dave"_s, u"frank"_s}) {
        QVERIFY(m_server.registerUser(user, u"secret-"_s + user));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_MixEjabberd::cleanupTestCase()
{
    m_server.stop();
}

void tst_MixEjabberd::servicesAndSupport()
{
    MixClient alice(m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s));
    // The spies are created before connecting, so the counts at the end cover all changes since
    // the manager was built.
    QSignalSpy participantChanges(alice.manager, &KorviMixManager::participantSupportChanged);
    QSignalSpy archivingChanges(alice.manager, &KorviMixManager::messageArchivingSupportChanged);
    QSignalSpy servicesChanges(alice.manager, &KorviMixManager::servicesChanged);
    QVERIFY2(alice.connect(), qPrintable(alice.errors.join(u'\n')));
    // Makes sure that the test really covers a session with stream management;
    // supportWithoutStreamManagement() covers the other case.
    QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementEnabled);
    // The findings arrive some time after the connection is up, and not necessarily together, so
    // both the services and the archiving support are waited for.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return !alice.manager->services().isEmpty()
                && alice.manager->messageArchivingSupport() != Support::Unknown;
        },
        TimeoutMs));
    QCOMPARE(alice.manager->services(),
             (QList<KorviMixManager::Service> {{m_server.mixDomain(), true, true}}));
    QCOMPARE(alice.manager->participantSupport(), Support::Supported);
    QCOMPARE(alice.manager->messageArchivingSupport(), Support::Unsupported);
    // One signal each means that the value went straight from its initial state to the final one,
    // with no passing wrong value reported to the application.
    QCOMPARE(participantChanges.size(), 1);
    QCOMPARE(archivingChanges.size(), 1);
    QCOMPARE(servicesChanges.size(), 1);
}

// Stream management is a setting of the whole server, so this test runs a server of its own and
// sets it before the start. Its carol is not the account of the same name on the shared server.
void tst_MixEjabberd::supportWithoutStreamManagement()
{
    KorviTest::EjabberdServer server;
    server.setStreamManagement(false);
    server.registerUser(u"carol"_s, u"secret-carol"_s);
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    MixClient carol(server.clientConfiguration(u"carol"_s, u"secret-carol"_s));
    QSignalSpy participantChanges(carol.manager, &KorviMixManager::participantSupportChanged);
    QSignalSpy archivingChanges(carol.manager, &KorviMixManager::messageArchivingSupportChanged);
    QVERIFY2(carol.connect(), qPrintable(carol.errors.join(u'\n')));
    QCOMPARE(carol.client.streamManagementState(), KorviClient::StreamManagementOff);
    QVERIFY(KorviTest::waitUntil(
        [&] { return carol.manager->messageArchivingSupport() != Support::Unknown; }, TimeoutMs));
    QCOMPARE(carol.manager->participantSupport(), Support::Supported);
    QCOMPARE(carol.manager->messageArchivingSupport(), Support::Unsupported);
    QCOMPARE(participantChanges.size(), 1);
    QCOMPARE(archivingChanges.size(), 1);

    // The next session (again without stream management) asks again.
    QSignalSpy ended(&carol.client, &KorviClient::disconnected);
    carol.client.disconnectFromServer();
    QVERIFY(KorviTest::waitUntil([&] { return !ended.isEmpty(); }, TimeoutMs));
    QVERIFY2(carol.connect(), qPrintable(carol.errors.join(u'\n')));
    // Three changes in total: one from the first session and two more around the new one, which
    // fits a fall back to Unknown followed by the new answer. A manager that kept its old result
    // would stay at 1 and time out here.
    QVERIFY(KorviTest::waitUntil([&] { return archivingChanges.size() == 3; }, TimeoutMs));
    QCOMPARE(participantChanges.size(), 3);
    QCOMPARE(carol.manager->participantSupport(), Support::Supported);
    carol.client.disconnectFromServer();
}

// A manager added to a running session has missed the moment of connecting and has to ask the
// server by itself. MixClient is of no use here, since it adds its manager before the connection
// is made.
void tst_MixEjabberd::addedWhileConnected()
{
    KorviClient client;
    client.addExtension(new KorviPubSubManager);
    QVERIFY(KorviTest::connectClient(
        client, m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s), TimeoutMs));
    auto *manager = new KorviMixManager;
    client.addExtension(manager);
    QVERIFY(KorviTest::waitUntil(
        [&] { return manager->participantSupport() != Support::Unknown; }, TimeoutMs));
    QCOMPARE(manager->participantSupport(), Support::Supported);
    client.disconnectFromServer();
}

void tst_MixEjabberd::channelAdministration()
{
    MixClient alice(m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s));
    QVERIFY(alice.connect());
    auto *mix = alice.manager;
    const auto service = m_server.mixDomain();

    auto named = resultOf(mix->createChannel(service, u"coven"_s));
    AWAIT_VALUE(QString, named);
    // The address is built from the requested id and the service: the id coven gives coven@
    // followed by the MIX domain.
    QCOMPARE(std::get<QString>(*named), u"coven@"_s + service);
    // With an empty id the service chooses one, so the address is known only from the answer.
    auto generated = resultOf(mix->createChannel(service, {}));
    AWAIT_VALUE(QString, generated);
    const auto generatedJid = std::get<QString>(*generated);
    // Both conditions together demand a local part in front of the service: x@service passes,
    // while @service alone does not.
    QVERIFY2(generatedJid.endsWith(u'@' + service) && !generatedJid.startsWith(u'@'),
             qPrintable(generatedJid));

    auto channels = resultOf(mix->requestChannelJids(service));
    AWAIT_VALUE(QList<QString>, channels);
    QVERIFY(std::get<QList<QString>>(*channels).contains(u"coven@"_s + service));
    // ejabberd does not list the channel whose id it made up.
    QVERIFY(!std::get<QList<QString>>(*channels).contains(generatedJid));

    auto nodes = resultOf(mix->requestChannelNodes(u"coven@"_s + service));
    AWAIT_VALUE(Nodes, nodes);
    QCOMPARE(std::get<Nodes>(*nodes), Node::Messages | Node::Participants);

    // Nodes that ejabberd does not have.
    auto information = resultOf(mix->requestChannelInformation(u"coven@"_s + service));
    AWAIT_SERVICE_UNAVAILABLE(information);
    auto configuration = resultOf(mix->requestChannelConfiguration(u"coven@"_s + service));
    AWAIT_SERVICE_UNAVAILABLE(configuration);
    KorviMixInfoItem newInformation;
    // Only the name is set. The content hardly matters, as the update is refused like the two
    // requests before it.
    newInformation.setName(u"The coven"_s);
    auto update = resultOf(mix->updateChannelInformation(u"coven@"_s + service, newInformation));
    AWAIT_SERVICE_UNAVAILABLE(update);

    // The channel with the generated id is deleted as well; not being listed does not keep it from
    // being addressed by its JID.
    for (const auto &jid : {u"coven@"_s + service, generatedJid}) {
        auto deleted = resultOf(mix->deleteChannel(jid));
        AWAIT_VALUE(Korvi::Success, deleted);
    }
    // Gone from the service (asked past the discovery manager's cache).
    auto discovery = alice.client.findExtension<KorviDiscoveryManager>();
    auto remaining = resultOf(discovery->items(service, {}, KorviDiscoveryManager::Fresh));
    QVERIFY(remaining.wait(TimeoutMs));
    for (const auto &item : std::get<QList<KorviDiscoItem>>(*remaining)) {
        QVERIFY(item.jid() != generatedJid && item.jid() != u"coven@"_s + service);
    }
    alice.client.disconnectFromServer();
}

// Alice only watches while bob joins, changes his nickname and leaves. Bob's steps are sent as
// bare IQs, so the test is about how the manager of a bystander reads the notifications.
void tst_MixEjabberd::participantNotifications()
{
    MixClient alice(m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s));
    MixClient bob(m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s));
    QVERIFY(alice.connect());
    QVERIFY(bob.connect());
    const auto service = m_server.mixDomain();
    const auto channel = u"witches@"_s + service;
    auto created = resultOf(alice.manager->createChannel(service, u"witches"_s));
    AWAIT_VALUE(QString, created);

    // Alice has to join first: her subscription to the participants is what brings her the news
    // about bob.
    QVERIFY(alice.request(clientJoin(u"alice@localhost"_s, channel, u"firstwitch"_s)));
    const auto bobJoined = bob.request(clientJoin(u"bob@localhost"_s, channel, u"secondwitch"_s));
    QVERIFY(bobJoined);
    // Taken from the answer to the join, as it is the only thing that ties the later departure to
    // bob.
    const auto bobId = bobJoined->participantId();
    QVERIFY(!bobId.isEmpty());
    QCOMPARE(bobJoined->nick(), u"secondwitch"_s);
    QCOMPARE(bobJoined->channelJid(), channel);

    KorviMixIq setNick;
    setNick.setType(KorviIq::Set);
    // The nickname belongs to the channel, so this request goes there directly, whereas joining
    // and leaving go to the user's own account.
    setNick.setTo(channel);
    setNick.setActionType(KorviMixIq::SetNick);
    setNick.setNick(u"thirdwitch"_s);
    QVERIFY(bob.request(std::move(setNick)));

    KorviMixIq leave;
    leave.setType(KorviIq::Set);
    leave.setTo(u"bob@localhost"_s);
    leave.setActionType(KorviMixIq::ClientLeave);
    leave.setChannelJid(channel);
    QVERIFY(bob.request(std::move(leave)));

    // Notifications reach alice independently of the answers bob gets. Leaving is his last step,
    // so once it has arrived the earlier ones are expected to be there too. On failure the lines
    // received so far are printed.
    QVERIFY2(KorviTest::waitUntil([&] { return !alice.left.isEmpty(); }, TimeoutMs),
             qPrintable(alice.participants.join(u'\n')));
    QStringList aboutBob;
    for (const auto &line : std::as_const(alice.participants)) {
        // Alice's list can also hold lines about herself, so only those with bob's id are kept.
        if (line.contains(bobId)) {
            aboutBob.append(line);
        }
    }
    // Exactly two lines in this order, one for the join and one for the new nickname. The
    // departure must not add a third; it is reported through participantLeft alone.
    QCOMPARE(aboutBob, (QStringList {u"%1 %2 secondwitch bob@localhost"_s.arg(channel, bobId),
                                     u"%1 %2 thirdwitch bob@localhost"_s.arg(channel, bobId)}));
    QCOMPARE(alice.left, QStringList {u"%1 %2"_s.arg(channel, bobId)});

    auto deleted = resultOf(alice.manager->deleteChannel(channel));
    AWAIT_VALUE(Korvi::Success, deleted);
    alice.client.disconnectFromServer();
    bob.client.disconnectFromServer();
}

// Goes through the manager's own functions, unlike participantNotifications(). What bob changes is
// checked with a participant list that alice requests, so it is the channel's state that counts
// and not bob's view of it.
void tst_MixEjabberd::participation()
{
    MixClient alice(m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s));
    MixClient bob(m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s));
    QVERIFY(alice.connect());
    QVERIFY(bob.connect());
    const auto channel = u"sabbath@"_s + m_server.mixDomain();
    auto created = resultOf(alice.manager->createChannel(m_server.mixDomain(), u"sabbath"_s));
    AWAIT_VALUE(QString, created);

    // Three nodes are asked for and two are granted. The result therefore has to report what the
    // answer contains and not repeat the request.
    auto joined = resultOf(alice.manager->joinChannel(
        channel, u"firstwitch"_s, Node::Messages | Node::Presence | Node::Participants));
    AWAIT_VALUE(Participation, joined);
    const auto participation = std::get<Participation>(*joined);
    QCOMPARE(participation.nickname, u"firstwitch"_s);
    // ejabberd grants these two whatever is asked.
    QCOMPARE(participation.subscriptions, Node::Messages | Node::Participants);
    QVERIFY(!participation.participantId.isEmpty());
    // The same id as the roster's annotation of the channel.
    auto *roster = alice.client.rosterManager();
    // The roster change comes separately from the answer to the join, so it may not be there yet.
    QVERIFY(KorviTest::waitUntil([&] { return roster->getRosterEntry(channel).isMixChannel(); },
                                 TimeoutMs));
    QCOMPARE(roster->getRosterEntry(channel).mixParticipantId(), participation.participantId);

    auto bobJoined = resultOf(bob.manager->joinChannel(channel, u"secondwitch"_s, Node::Messages));
    AWAIT_VALUE(Participation, bobJoined);
    QCOMPARE(alice.participantsOf(channel),
             (QStringList {u"alice@localhost firstwitch"_s, u"bob@localhost secondwitch"_s}));

    auto renamed = resultOf(bob.manager->updateNickname(channel, u"thirdwitch"_s));
    AWAIT_VALUE(QString, renamed);
    // The nickname is read from the result, and the list below confirms that the channel has it as
    // well.
    QCOMPARE(std::get<QString>(*renamed), u"thirdwitch"_s);
    QCOMPARE(alice.participantsOf(channel),
             (QStringList {u"alice@localhost firstwitch"_s, u"bob@localhost thirdwitch"_s}));

    auto subscriptions
        = resultOf(bob.manager->updateSubscriptions(channel, Node::Presence, Node::Messages));
    AWAIT_SERVICE_UNAVAILABLE(subscriptions);
    auto invitation = resultOf(alice.manager->requestInvitation(channel, u"carol@localhost"_s));
    AWAIT_SERVICE_UNAVAILABLE(invitation);

    auto left = resultOf(bob.manager->leaveChannel(channel));
    AWAIT_VALUE(Korvi::Success, left);
    // Leaving removes bob at once, which also clears the way for his second join below.
    QCOMPARE(alice.participantsOf(channel), QStringList {u"alice@localhost firstwitch"_s});

    // An invitation with a token is presented inside the join; ejabberd lets it pass.
    KorviMixInvitation card;
    // Filled in by hand, because ejabberd has just refused to issue an invitation.
    card.setInviterJid(u"alice@localhost"_s);
    card.setInviteeJid(u"bob@localhost"_s);
    card.setChannelJid(channel);
    card.setToken(u"ABCDEF"_s);
    // This overload takes the channel from the invitation, so the card needs the channel JID in
    // addition to the token and the two accounts.
    auto invited = resultOf(bob.manager->joinChannel(card, u"invited"_s, Node::Messages));
    AWAIT_VALUE(Participation, invited);
    QCOMPARE(std::get<Participation>(*invited).nickname, u"invited"_s);

    // Bob is still a participant at this point; deleting the channel does not require it to be
    // empty.
    auto deleted = resultOf(alice.manager->deleteChannel(channel));
    AWAIT_VALUE(Korvi::Success, deleted);
    alice.client.disconnectFromServer();
    bob.client.disconnectFromServer();
}

// All four operations on the allowed and banned lists end in the same refusal, whether they read
// or write. The channel is created first, so the refusal cannot come from a missing channel.
void tst_MixEjabberd::accessListsAreRefused()
{
    MixClient alice(m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s));
    QVERIFY(alice.connect());
    const auto channel = u"closed@"_s + m_server.mixDomain();
    auto created = resultOf(alice.manager->createChannel(m_server.mixDomain(), u"closed"_s));
    AWAIT_VALUE(QString, created);

    auto allowed = resultOf(alice.manager->requestAllowedJids(channel));
    AWAIT_SERVICE_UNAVAILABLE(allowed);
    auto allow = resultOf(alice.manager->allowJid(channel, u"bob@localhost"_s));
    AWAIT_SERVICE_UNAVAILABLE(allow);
    auto banned = resultOf(alice.manager->requestBannedJids(channel));
    AWAIT_SERVICE_UNAVAILABLE(banned);
    // This address has no account on the server, which makes no difference here.
    auto ban = resultOf(alice.manager->banJid(channel, u"mallory@localhost"_s));
    AWAIT_SERVICE_UNAVAILABLE(ban);

    auto deleted = resultOf(alice.manager->deleteChannel(channel));
    AWAIT_VALUE(Korvi::Success, deleted);
    alice.client.disconnectFromServer();
}

namespace {

// Joins the channels of `channels` ("<id> <nick>" each, created when missing).
bool joinChannels(MixClient &client, const QString &service, const QStringList &channels)
{
    // Stops at the first failure and leaves the channels joined so far as they are.
    for (const auto &entry : channels) {
        // For "moors alpha" the id is moors and the nickname alpha. The nickname is everything
        // after the first space, so it may itself contain spaces.
        const auto id = entry.section(u' ', 0, 0);
        auto created = resultOf(client.manager->createChannel(service, id));
        // Only the arrival of an answer is checked, not its kind: creating a channel that already
        // exists may fail, and the join below decides whether the channel can be used.
        if (!created.wait(TimeoutMs)) {
            return false;
        }
        auto joined = resultOf(
            client.manager->joinChannel(id + u'@' + service, entry.section(u' ', 1), Node::Messages));
        if (!joined.wait(TimeoutMs) || !std::holds_alternative<Participation>(*joined)) {
            return false;
        }
    }
    return true;
}

QStringList entriesOf(const KorviExportData &data)
{
    // The export keeps each manager's share under the type of its data, so the lookup needs
    // exactly MixData.
    const auto found = data.extensions().find(typeid(MixData));
    if (found == data.extensions().end()) {
        // Tells a missing share from one that is present but has no channels, which gives an empty
        // list.
        return {u"no mix data"_s};
    }
    QStringList entries;
    // The cast to a const reference avoids a copy. The entries keep the order of the export and
    // are not sorted here, so the tests check that order too.
    for (const auto &item : std::any_cast<const MixData &>(found->second).items) {
        entries.append(item.jid + u' ' + item.nick);
    }
    return entries;
}

} // namespace

// Carries the channels of frank to carol through the written document and not through the object
// in memory, so anything lost in writing or reading shows up in the participant lists at the end.
void tst_MixEjabberd::accountData()
{
    const auto service = m_server.mixDomain();
    // An account that has joined no other channel.
    MixClient frank(m_server.clientConfiguration(u"frank"_s, u"secret-frank"_s));
    QVERIFY(frank.connect());
    QVERIFY(joinChannels(frank, service, {u"moors alpha"_s, u"heath beta"_s}));
    // The nickname after joining is the one exported.
    auto renamed = resultOf(frank.manager->updateNickname(u"heath@"_s + service, u"gamma"_s));
    AWAIT_VALUE(QString, renamed);

    auto exported = resultOf(frank.migration->exportData());
    AWAIT_VALUE(KorviExportData, exported);
    // A reference into the stored result, so exported has to outlive its uses.
    const auto &data = std::get<KorviExportData>(*exported);
    // Moors was joined first but heath is expected first, so the order of joining does not decide.
    // Heath comes with gamma, the later nickname, not with beta.
    QCOMPARE(entriesOf(data),
             (QStringList {u"heath@%1 gamma"_s.arg(service), u"moors@%1 alpha"_s.arg(service)}));
    QVERIFY(frank.reported.isEmpty());

    // The document, as an application stores it.
    QByteArray document;
    {
        // The surrounding block ends the writer before the bytes are read.
        QXmlStreamWriter writer(&document);
        data.toXml(&writer);
    }
    QDomDocument dom;
    // The second argument turns on namespace processing; without it namespaceURI() below would be
    // empty.
    QVERIFY(dom.setContent(document, true));
    const auto mix = dom.documentElement().firstChildElement(u"mix"_s);
    QCOMPARE(mix.namespaceURI(), u"org.korvi.export"_s);
    QCOMPARE(mix.elementsByTagName(u"item"_s).size(), 2);

    MixClient carol(m_server.clientConfiguration(u"carol"_s, u"secret-carol"_s));
    QVERIFY(carol.connect());
    auto read = KorviExportData::fromDom(dom.documentElement());
    QVERIFY(std::holds_alternative<KorviExportData>(read));
    auto imported = resultOf(carol.migration->importData(std::get<KorviExportData>(read)));
    AWAIT_VALUE(Korvi::Success, imported);
    QVERIFY(carol.reported.isEmpty());
    // Importing joins carol with frank's nickname and leaves frank in the channel, so alpha
    // appears twice under different JIDs.
    QCOMPARE(carol.participantsOf(u"moors@"_s + service),
             (QStringList {u"carol@localhost alpha"_s, u"frank@localhost alpha"_s}));
    QCOMPARE(carol.participantsOf(u"heath@"_s + service),
             (QStringList {u"carol@localhost gamma"_s, u"frank@localhost gamma"_s}));

    // An empty share imports at once.
    KorviExportData empty;
    empty.setExtension(MixData());
    auto nothing = resultOf(carol.migration->importData(empty));
    // Checked without waiting: with no channel to join, the import has to be complete when the
    // call returns.
    QVERIFY(nothing.finished());
    QVERIFY(std::holds_alternative<Korvi::Success>(*nothing));

    for (const auto &id : {u"moors"_s, u"heath"_s}) {
        auto deleted = resultOf(frank.manager->deleteChannel(id + u'@' + service));
        AWAIT_VALUE(Korvi::Success, deleted);
    }
    frank.client.disconnectFromServer();
    carol.client.disconnectFromServer();
}

// With roster versioning a client that names the current version gets no roster items on login. An
// export that relied on items sent in the running session would then be empty, so the channels
// have to come from what the client kept. The setting is made before the server starts.
void tst_MixEjabberd::accountDataWithRosterVersioning()
{
    KorviTest::EjabberdServer server;
    server.setRosterVersioning(true);
    server.registerUser(u"erin"_s, u"secret-erin"_s);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    const auto service = server.mixDomain();

    MixClient erin(server.clientConfiguration(u"erin"_s, u"secret-erin"_s));
    QVERIFY(erin.connect());
    QVERIFY(joinChannels(erin, service, {u"one first"_s, u"two second"_s}));

    // A new session: the roster is current, so the server sends no items.
    QSignalSpy ended(&erin.client, &KorviClient::disconnected);
    // The same MixClient is used for both sessions, so what it learned in the first one is still
    // in memory for the second.
    erin.client.disconnectFromServer();
    QVERIFY(KorviTest::waitUntil([&] { return !ended.isEmpty(); }, TimeoutMs));
    QVERIFY(erin.connect());
    auto exported = resultOf(erin.migration->exportData());
    AWAIT_VALUE(KorviExportData, exported);
    QCOMPARE(entriesOf(std::get<KorviExportData>(*exported)),
             (QStringList {u"one@%1 first"_s.arg(service), u"two@%1 second"_s.arg(service)}));
    erin.client.disconnectFromServer();
}

void tst_MixEjabberd::importOfDeletedChannel()
{
    const auto service = m_server.mixDomain();
    MixClient alice(m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s));
    QVERIFY(alice.connect());
    // Both channels are created and one is then deleted, so the import meets an address that was
    // once valid.
    QVERIFY(joinChannels(alice, service, {u"stays alice"_s, u"goes alice"_s}));
    auto deleted = resultOf(alice.manager->deleteChannel(u"goes@"_s + service));
    AWAIT_VALUE(Korvi::Success, deleted);

    // ejabberd never answers a join of a channel that is gone: the import reports it after its
    // time and joins the other.
    MixClient dave(m_server.clientConfiguration(u"dave"_s, u"secret-dave"_s));
    QVERIFY(dave.connect());
    // Much shorter than TimeoutMs, so that the import gives up on the join before the test gives
    // up on the import. It has to be set before the import starts.
    dave.manager->setImportJoinTimeout(3s);
    MixData data;
    // The deleted channel stands first, so the test also shows that its failure does not keep the
    // entry after it from being joined.
    data.items = {{u"goes@"_s + service, u"lost"_s}, {u"stays@"_s + service, u"kept"_s}};
    KorviExportData document;
    document.setExtension(data);
    auto imported = resultOf(dave.migration->importData(document));
    // The import as a whole succeeds although one join failed; the failure is found only in
    // reported, as exactly one entry.
    AWAIT_VALUE(Korvi::Success, imported);
    QCOMPARE(dave.reported, QStringList {u"Joining the channel timed out."_s});
    // Dave has the nickname kept from the imported data, next to alice, who created the channel.
    QCOMPARE(dave.participantsOf(u"stays@"_s + service),
             (QStringList {u"alice@localhost alice"_s, u"dave@localhost kept"_s}));

    auto cleaned = resultOf(alice.manager->deleteChannel(u"stays@"_s + service));
    AWAIT_VALUE(Korvi::Success, cleaned);
    alice.client.disconnectFromServer();
    dave.client.disconnectFromServer();
}

QTEST_GUILESS_MAIN(tst_MixEjabberd)
#include "tst_mixejabberd.moc"
