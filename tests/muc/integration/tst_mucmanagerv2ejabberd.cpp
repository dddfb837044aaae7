// SPDX-License-Identifier: LGPL-2.1-or-later
// The task-based MUC manager against ejabberd's mod_muc: a room destroyed by its owner ends the
// session of every other occupant, although ejabberd tells them so without status 110.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviejabberdserver.h"
#include "korvimucmanagerv2.h"
#include "korvimucroomconfig.h"
#include "korvitestclient.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using RoomResult = KorviMucManagerV2::RoomResult;

namespace {

constexpr int TimeoutMs = 30'000;
constexpr auto MucDomain = "conference.localhost";

// A result that holds no error gives an empty string, so the call can stand in a QVERIFY2 message
// whichever alternative the result holds. Result must be a variant with KorviError among its
// alternatives, or std::get_if does not compile.
template<typename Result> QString errorText(const Result &result)
{
    if (const auto *error = std::get_if<KorviError>(&result)) {
        return error->description;
    }
    return {};
}

// A client of the test server with the discovery and MUC managers.
struct MucClient
{
    explicit MucClient(const KorviConfiguration &configuration)
        : configuration(configuration)
    {
        // The client is constructed with NoManagers, so both managers have to be added here,
        // before connect() opens the stream.
        client.addExtension(new KorviDiscoveryManager);
        manager = new KorviMucManagerV2;
        client.addExtension(manager);
    }

    bool connect() { return KorviTest::connectClient(client, configuration, TimeoutMs); }

    // A copy, so that connect() does not depend on how long the constructor's argument lives.
    KorviConfiguration configuration;
    KorviClient client {KorviClient::NoManagers};
    KorviMucManagerV2 *manager = nullptr;
};

} // namespace

// Qt Test calls initTestCase() before the test function and cleanupTestCase() after it, so
// destroyedRoom() finds the server running and both accounts registered.
class tst_MucManagerV2Ejabberd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void destroyedRoom();

private:
    KorviTest::EjabberdServer m_server;
};

void tst_MucManagerV2Ejabberd::initTestCase()
{
    // The service gets its domain from the constant that destroyedRoom() also builds its room
    // address from: the configuration becomes "host: conference.localhost" followed by
    // "access_create: local".
    m_server.enableModule(u"mod_muc"_s,
                          u"host: %1\naccess_create: local"_s.arg(QString::fromLatin1(MucDomain)));
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY(m_server.registerUser(user, u"secret-"_s + user));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_MucManagerV2Ejabberd::cleanupTestCase()
{
    m_server.stop();
}

// Alice creates and configures the room, bob joins it over a second connection, and alice destroys
// it. What counts is what bob's manager makes of the destruction, since he did not ask for it.
void tst_MucManagerV2Ejabberd::destroyedRoom()
{
    MucClient alice(m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s));
    MucClient bob(m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s));
    QVERIFY(alice.connect());
    QVERIFY(bob.connect());
    const auto jid = u"lab@"_s + QString::fromLatin1(MucDomain);

    const auto created = KorviTest::resultOf(alice.manager->createRoomAtJid(jid, u"alice"_s));
    QVERIFY(created.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<KorviMucRoomV2>(*created), qPrintable(errorText(*created)));
    auto owned = std::get<KorviMucRoomV2>(*created);
    // A new MUC room stays locked until its owner submits a configuration. Without this step bob
    // could not enter below, and alice's own session is checked as joined only after it.
    const auto configured = KorviTest::resultOf(owned.setRoomConfig(KorviMucRoomConfig()));
    QVERIFY(configured.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<Korvi::Success>(*configured), qPrintable(errorText(*configured)));
    QVERIFY(owned.joined().value());

    const auto joined = KorviTest::resultOf(bob.manager->joinRoom(jid, u"bob"_s));
    QVERIFY(joined.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<KorviMucRoomV2>(*joined), qPrintable(errorText(*joined)));
    const auto room = std::get<KorviMucRoomV2>(*joined);
    QVERIFY(room.joined().value());

    // The spy and the participantLeft handler are attached before the room is destroyed, so that
    // no signal can slip past them.
    QSignalSpy removed(bob.manager, &KorviMucManagerV2::removedFromRoom);
    QStringList left;
    connect(bob.manager, &KorviMucManagerV2::participantLeft, this,
            [&left](const QString &, const KorviMucParticipant &participant) {
                left.append(participant.nickname().value());
            });
    const auto destroyed = KorviTest::resultOf(owned.destroyRoom(u"Closed for good"_s));
    QVERIFY(destroyed.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<Korvi::Success>(*destroyed), qPrintable(errorText(*destroyed)));
    // Read without waiting: the owner's session must already be over when her destroy task
    // finishes.
    QVERIFY(!owned.joined().value());

    // Alice's finished task says nothing about bob's connection, so his notification is waited for
    // separately. The comparison after it then demands exactly one signal.
    QVERIFY(KorviTest::waitUntil([&] { return !removed.isEmpty(); }, TimeoutMs));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().at(0).toString(), jid);
    QCOMPARE(removed.first().at(1).value<Korvi::Muc::LeaveReason>(),
             Korvi::Muc::LeaveReason::RoomDestroyed);
    const auto destroy = removed.first().at(2).value<std::optional<Korvi::Muc::Destroy>>();
    QVERIFY(destroy);
    QCOMPARE(destroy->reason, u"Closed for good"_s);
    // Both the handle kept from joining and one looked up afresh must show that the session is
    // over.
    QVERIFY(!room.joined().value());
    QVERIFY(!bob.manager->findRoom(jid)->joined().value());
    // Her own occupant did not merely leave.
    QVERIFY(!left.contains(u"bob"_s));
}

QTEST_GUILESS_MAIN(tst_MucManagerV2Ejabberd)
#include "tst_mucmanagerv2ejabberd.moc"
