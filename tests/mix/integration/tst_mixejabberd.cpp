// SPDX-License-Identifier: LGPL-2.1-or-later
// The MIX manager against ejabberd's MIX service: the services and supports it finds, with and
// without stream management, the channel administration, and the notifications of a channel's
// participants as another account joins, changes its nickname and leaves.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviejabberdserver.h"
#include "korvimixiq.h"
#include "korvimixmanager.h"
#include "korvipubsubmanager.h"
#include "korvitestclient.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::resultOf;
using Node = KorviMixConfigItem::Node;
using Nodes = KorviMixConfigItem::Nodes;
using Support = KorviMixManager::Support;

namespace {

constexpr int TimeoutMs = 30'000;

template<typename Variant> QString errorText(const Variant &result)
{
    if (const auto *error = std::get_if<KorviError>(&result)) {
        return error->description;
    }
    return {};
}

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
    explicit MixClient(const KorviConfiguration &configuration)
        : configuration(configuration)
    {
        client.addExtension(new KorviPubSubManager);
        manager = new KorviMixManager;
        client.addExtension(manager);
        QObject::connect(manager, &KorviMixManager::participantReceived, manager,
                         [this](const QString &channel, const KorviMixParticipantItem &item) {
                             participants.append(u"%1 %2 %3 %4"_s.arg(channel, item.id(),
                                                                      item.nick(), item.jid()));
                         });
        QObject::connect(manager, &KorviMixManager::participantLeft, manager,
                         [this](const QString &channel, const QString &id) {
                             left.append(u"%1 %2"_s.arg(channel, id));
                         });
    }

    bool connect()
    {
        return KorviTest::connectClient(client, configuration, TimeoutMs, &errors);
    }

    // The answer to a MIX IQ as the manager's IQ class reads it.
    std::optional<KorviMixIq> request(KorviMixIq &&iq)
    {
        auto result = resultOf(client.sendIq(std::move(iq)));
        if (!result.wait(TimeoutMs) || !std::holds_alternative<QDomElement>(*result)) {
            return std::nullopt;
        }
        KorviMixIq answer;
        answer.parse(std::get<QDomElement>(*result));
        return answer;
    }

    KorviConfiguration configuration;
    KorviClient client;
    KorviMixManager *manager = nullptr;
    QStringList errors;
    QStringList participants;
    QStringList left;
};

KorviMixIq clientJoin(const QString &ownJid, const QString &channel, const QString &nick)
{
    KorviMixIq iq;
    iq.setType(KorviIq::Set);
    iq.setTo(ownJid);
    iq.setActionType(KorviMixIq::ClientJoin);
    iq.setChannelJid(channel);
    iq.setNick(nick);
    iq.setSubscriptions(Node::Messages | Node::Participants);
    return iq;
}

} // namespace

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

private:
    KorviTest::EjabberdServer m_server;
};

void tst_MixEjabberd::initTestCase()
{
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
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
    QSignalSpy participantChanges(alice.manager, &KorviMixManager::participantSupportChanged);
    QSignalSpy archivingChanges(alice.manager, &KorviMixManager::messageArchivingSupportChanged);
    QSignalSpy servicesChanges(alice.manager, &KorviMixManager::servicesChanged);
    QVERIFY2(alice.connect(), qPrintable(alice.errors.join(u'\n')));
    QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementEnabled);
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
    QCOMPARE(participantChanges.size(), 1);
    QCOMPARE(archivingChanges.size(), 1);
    QCOMPARE(servicesChanges.size(), 1);
}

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
    QVERIFY(KorviTest::waitUntil([&] { return archivingChanges.size() == 3; }, TimeoutMs));
    QCOMPARE(participantChanges.size(), 3);
    QCOMPARE(carol.manager->participantSupport(), Support::Supported);
    carol.client.disconnectFromServer();
}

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
    QCOMPARE(std::get<QString>(*named), u"coven@"_s + service);
    auto generated = resultOf(mix->createChannel(service, {}));
    AWAIT_VALUE(QString, generated);
    const auto generatedJid = std::get<QString>(*generated);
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
    newInformation.setName(u"The coven"_s);
    auto update = resultOf(mix->updateChannelInformation(u"coven@"_s + service, newInformation));
    AWAIT_SERVICE_UNAVAILABLE(update);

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

    QVERIFY(alice.request(clientJoin(u"alice@localhost"_s, channel, u"firstwitch"_s)));
    const auto bobJoined = bob.request(clientJoin(u"bob@localhost"_s, channel, u"secondwitch"_s));
    QVERIFY(bobJoined);
    const auto bobId = bobJoined->participantId();
    QVERIFY(!bobId.isEmpty());
    QCOMPARE(bobJoined->nick(), u"secondwitch"_s);
    QCOMPARE(bobJoined->channelJid(), channel);

    KorviMixIq setNick;
    setNick.setType(KorviIq::Set);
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

    QVERIFY2(KorviTest::waitUntil([&] { return !alice.left.isEmpty(); }, TimeoutMs),
             qPrintable(alice.participants.join(u'\n')));
    QStringList aboutBob;
    for (const auto &line : std::as_const(alice.participants)) {
        if (line.contains(bobId)) {
            aboutBob.append(line);
        }
    }
    QCOMPARE(aboutBob, (QStringList {u"%1 %2 secondwitch bob@localhost"_s.arg(channel, bobId),
                                     u"%1 %2 thirdwitch bob@localhost"_s.arg(channel, bobId)}));
    QCOMPARE(alice.left, QStringList {u"%1 %2"_s.arg(channel, bobId)});

    auto deleted = resultOf(alice.manager->deleteChannel(channel));
    AWAIT_VALUE(Korvi::Success, deleted);
    alice.client.disconnectFromServer();
    bob.client.disconnectFromServer();
}

QTEST_GUILESS_MAIN(tst_MixEjabberd)
#include "tst_mixejabberd.moc"
