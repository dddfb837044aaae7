// SPDX-License-Identifier: LGPL-2.1-or-later
// The task-based MUC manager against the test Prosody and its "muc" component, with slixmpp
// occupants setting up the rooms: the MUC services of the server, the room information of real
// rooms, the end of room sessions when the connection is lost (through a TCP relay, with and
// without stream management), and the self-ping of a room the client is in and then is not.
//
// KORVI_RECORD_MUC_FIXTURES=1 writes the configuration form that Prosody sends the owner of a new
// room anew into tests/data/muc/prosody-roomconfig.xml, which the unit tests read.
#include "korviclient.h"
#include "korviclient_p.h"
#include "korvidiscoverymanager.h"
#include "korvielement.h"
#include "korviiq_p.h"
#include "korvimuc_p.h"
#include "korvimucfixtures.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirecordingclient.h"
#include "korvitcprelay.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using namespace Korvi::Private;
using KorviTest::TcpRelay;

namespace {

constexpr int TimeoutMs = 20'000;

using MucClient = KorviTest::MucClient;

// Lets a configuration be built inside a single expression, such as a row of a data table. The
// callable receives a default configuration by reference, and whatever it leaves alone keeps its
// default.
KorviMucRoomConfig configWith(auto change)
{
    KorviMucRoomConfig config;
    change(config);
    return config;
}

// A join presence, or an unavailable one, as an application would send it past the manager.
KorviPresence occupantPresence(const QString &to, bool join)
{
    KorviPresence presence(join ? KorviPresence::Available : KorviPresence::Unavailable);
    presence.setTo(to);
    // Only a join carries the MUC marker; it is what tells a room that the sender is entering
    // rather than merely sending presence.
    presence.setMucSupported(join);
    return presence;
}

// The fields of the owner query's form: var, type, label and the values, sorted.
QStringList describeOwnerForm(const QDomElement &iq)
{
    const auto query = MucOwnerQuery::fromDom(iq.firstChildElement());
    // A reply that cannot be parsed, or has no form, becomes one readable entry, so a comparison
    // with a real form fails with a telling difference instead of dereferencing nothing.
    if (!query || !query->form) {
        return {u"<no form>"_s};
    }
    QStringList fields {query->form->title(), query->form->instructions()};
    for (const auto &field : query->form->fields()) {
        // A field holds either a string list or a single value. Both are brought to a list so that
        // one format covers them: a single value "x" becomes a list of one and prints as "x".
        const auto value = field.value();
        auto values = value.typeId() == QMetaType::QStringList ? value.toStringList()
                                                               : QStringList {value.toString()};
        // Only the values within a field are sorted. The fields keep their order, so a form with
        // rearranged fields still compares as different.
        values.sort();
        fields.append(u"%1 %2 %3: %4"_s.arg(field.key())
                          .arg(int(field.type()))
                          .arg(field.label(), values.join(u',')));
    }
    return fields;
}

} // namespace

// The tests share one server, which keeps running between them, so each uses room names of its
// own. A test that needs other modules, or has to restart the server, creates a local one instead.
class tst_MucManagerV2Prosody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void mucServices();
    void ownerForm();
    void roomInformation_data();
    void roomInformation();
    void answerAfterTheSessionEnded();
    void vCardSupport();
    void connectionLoss_data();
    void connectionLoss();
    void selfPing();
    void roomJidWithCapitals();

private:
    // Returns a bool because QVERIFY can only return from a void function; callers wrap the call
    // and print the peer's output on failure. The server is a parameter since some tests bring
    // their own.
    bool startPeer(KorviTest::PythonPeer &peer, const KorviTest::ProsodyServer &server,
                   const QString &user);

    KorviTest::ProsodyServer m_server;
};

void tst_MucManagerV2Prosody::initTestCase()
{
    m_server.addMucComponent();
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

bool tst_MucManagerV2Prosody::startPeer(KorviTest::PythonPeer &peer,
                                        const KorviTest::ProsodyServer &server, const QString &user)
{
    // The && keeps the order: only after a successful launch is the "ready" event awaited, and an
    // empty event counts as failure. A true result therefore means the peer can take commands.
    return server.startSlixmppPeer(peer, user + u"@localhost/slix"_s, u"secret-"_s + user)
        && !peer.take(u"ready"_s).isEmpty();
}

void tst_MucManagerV2Prosody::mucServices()
{
    MucClient alice(m_server, u"alice"_s, u"services"_s);
    QVERIFY(!alice.manager->mucServicesLoaded().value());
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    // The list is compared only once the manager says that loading is complete; before that it
    // could still be empty.
    QVERIFY(KorviTest::waitUntil([&] { return alice.manager->mucServicesLoaded().value(); },
                                 TimeoutMs));
    QCOMPARE(alice.manager->mucServices().value(), QList<QString> {m_server.mucService()});

    // Unregistering clears both, and their observers hear of it.
    auto services = alice.manager->mucServices();
    auto loaded = alice.manager->mucServicesLoaded();
    int notified = 0;
    // The notifier objects have to be kept in variables: a property stops calling the lambda as
    // soon as its notifier is destroyed.
    const auto servicesNotifier = services.addNotifier([&] { ++notified; });
    const auto loadedNotifier = loaded.addNotifier([&] { ++notified; });
    alice.manager->setClient(nullptr);
    // One call for each of the two properties, already made when setClient() returns, as no event
    // loop runs in between.
    QCOMPARE(notified, 2);
    QVERIFY(services.value().isEmpty());
    QVERIFY(!loaded.value());
}

void tst_MucManagerV2Prosody::ownerForm()
{
    // The form Prosody sends the owner of a new room, which the unit tests read.
    KorviTest::PythonPeer bob;
    QVERIFY2(startPeer(bob, m_server, u"bob"_s), qPrintable(bob.output()));
    const auto room = u"lab@"_s + m_server.mucService();
    const auto presence = KorviTest::peerJoinRoom(bob, room, u"bob"_s);
    // Status 201 says that this join created the room. It makes bob the owner, without which the
    // owner query below would be refused.
    QVERIFY2(KorviTest::hasStatusCode(presence[u"xml"].toString(), 201), qPrintable(bob.output()));
    bob.send({{u"do"_s, u"iq"_s},
              {u"to"_s, room},
              {u"type"_s, u"get"_s},
              {u"id"_s, u"config1"_s},
              {u"payload"_s, u"<query xmlns='http://jabber.org/protocol/muc#owner'/>"_s}});
    const auto reply = bob.take(u"reply"_s);
    QCOMPARE(reply[u"type"].toString(), u"result"_s);
    auto answer = KorviTest::xmlToDom(reply[u"xml"].toString());
    // A fixed recipient for the recorded file. describeOwnerForm() reads only the form, so the
    // change has no influence on the comparison.
    answer.setAttribute(u"to"_s, u"alice@localhost/cap"_s);
    const auto fixture = u"muc/prosody-roomconfig.xml"_s;
    if (qEnvironmentVariableIsSet("KORVI_RECORD_MUC_FIXTURES")) {
        // The file object lives only in this block. Its destructor flushes and closes the file, so
        // the read that follows sees what was just written.
        QFile file(KorviTest::dataPath(fixture));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(serializeXml(KorviElement(answer)) + '\n');
    }
    const auto expected = KorviTest::xmlToDom(QString::fromUtf8(KorviTest::readData(fixture)));
    // The same fields in the same order; Prosody lists the values of a multi-valued field in
    // no fixed order.
    QCOMPARE(describeOwnerForm(answer), describeOwnerForm(expected));
}

void tst_MucManagerV2Prosody::roomInformation_data()
{
    // Qt Test runs roomInformation() once for each row added here; the column names must match
    // those given to QFETCH.
    QTest::addColumn<KorviMucRoomConfig>("config");
    // nonanonymous, public, membersonly, moderated, persistent, passwordprotected
    QTest::addColumn<QString>("flags");

    using C = KorviMucRoomConfig;
    QTest::newRow("public, moderated, persistent, non-anonymous") << configWith([](C &c) {
        c.setPublic(true);
        c.setModerated(true);
        c.setPersistent(true);
        c.setWhoCanDiscoverJids(C::WhoCanDiscoverJids::Anyone);
        c.setDescription(u"Witches only"_s);
        c.setLanguage(u"de"_s);
    }) << u"NP-MP-"_s;
    // Anonymity, moderation and persistence are not set in this row, so the flags expect "-" for
    // them. The letters M and P each stand for two properties, told apart by position: in "--M--P"
    // the M is members-only and the P is password-protected.
    QTest::newRow("members-only, password-protected") << configWith([](C &c) {
        c.setPublic(false);
        c.setMembersOnly(true);
        c.setPasswordProtected(true);
        c.setPassword(u"cauldron"_s);
    }) << u"--M--P"_s;
}

// Bob creates the room and stays in it, while alice asks for its information without ever joining.
// Her private manager data is prepared by hand so that the answer has a room to be stored in.
void tst_MucManagerV2Prosody::roomInformation()
{
    QFETCH(KorviMucRoomConfig, config);
    QFETCH(QString, flags);

    KorviTest::PythonPeer bob;
    QVERIFY2(startPeer(bob, m_server, u"bob"_s), qPrintable(bob.output()));
    // Each row gets its own room, because the first one is persistent and the server is shared.
    // The tag starting with "public" gives "info1@", the one starting with "members-only" gives
    // "info2@".
    const auto jid
        = u"info%1@"_s.arg(QTest::currentDataTag()[0] == 'p' ? 1 : 2) + m_server.mucService();
    QVERIFY2(KorviTest::peerCreateRoom(bob, jid, u"bob"_s, config), qPrintable(bob.output()));

    MucClient alice(m_server, u"alice"_s, u"info"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    // Tracks the room and marks it as joining without sending any presence, which leaves bob as
    // its sole occupant on the server.
    const auto room = alice.d->trackRoom(jid);
    room->state = MucRoomData::Joining;
    const auto handle = MucHandleAccess::room(room);
    int publicChanges = 0;
    auto isPublic = handle.isPublic();
    // Attached before the request goes out, so the count covers every change that the answer
    // causes.
    const auto publicNotifier = isPublic.addNotifier([&] { ++publicChanges; });
    alice.d->requestRoomInfo(jid);
    // The room information serves as the sign that the answer has been processed; the properties
    // below are then read without further waiting.
    QVERIFY(KorviTest::waitUntil([&] { return handle.roomInfo().value().has_value(); }, TimeoutMs));

    // The first character is wrapped in a QString so that each + appends text. Two bare char16_t
    // values would be added up as integers.
    const QString seen = QString(handle.isNonAnonymous().value() ? u'N' : u'-')
        + (handle.isPublic().value() ? u'P' : u'-') + (handle.isMembersOnly().value() ? u'M' : u'-')
        + (handle.isModerated().value() ? u'M' : u'-')
        + (handle.isPersistent().value() ? u'P' : u'-')
        + (handle.isPasswordProtected().value() ? u'P' : u'-');
    QCOMPARE(seen, flags);
    // isPublic starts true: it notifies only when the room is not public.
    QCOMPARE(publicChanges, flags.at(1) == u'P' ? 0 : 1);
    QCOMPARE(handle.description().value(), config.description());
    // A room configured without a language is expected to report "en". The first row sets "de" and
    // must get exactly that back.
    QCOMPARE(handle.language().value(), config.language().isEmpty() ? u"en"_s : config.language());
    // Just bob: alice tracks the room but never entered it.
    QCOMPARE(handle.roomInfo().value()->occupants(), std::optional<uint32_t>(1));
    // Prosody 0.12 announces occupant ids; vCards only with mod_vcard_muc.
    QVERIFY(room->supportsOccupantIds);
    QVERIFY(!room->supportsVCard);
}

// Checks that an answer which arrives after its session has ended changes nothing: every property
// must still hold its starting value.
void tst_MucManagerV2Prosody::answerAfterTheSessionEnded()
{
    KorviTest::PythonPeer bob;
    QVERIFY2(startPeer(bob, m_server, u"bob"_s), qPrintable(bob.output()));
    const auto jid = u"ended@"_s + m_server.mucService();
    QVERIFY2(KorviTest::peerCreateRoom(bob, jid, u"bob"_s,
                                       configWith([](auto &c) { c.setModerated(true); })),
             qPrintable(bob.output()));

    MucClient alice(m_server, u"alice"_s, u"ended"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    const auto room = alice.enterRoom(jid, u"alice"_s);
    // The request and the end of the session follow each other without a return to the event loop,
    // so the answer cannot be handled before the session is gone.
    alice.d->requestRoomInfo(jid);
    alice.d->endSession(jid);
    // The room was created as moderated, so this feature name in the received data shows that the
    // answer did arrive. Without that proof the unchanged properties would say nothing.
    QVERIFY(KorviTest::waitUntil([&] { return alice.received(u"muc_moderated"_s); }, TimeoutMs));
    // Seeing the data in the log does not mean that the manager is done with it, so the event loop
    // runs a little longer before the checks.
    QTest::qWait(50);
    QVERIFY(!room->roomInfo.value());
    QVERIFY(!room->isModerated.value());
    // True is the starting value here, unlike for the other flags, so this too means untouched.
    QVERIFY(room->isPublic.value());
    QVERIFY(!room->supportsOccupantIds);
}

// The counterpart to roomInformation(), which expects no vCard support from the shared server.
// Here the MUC component is loaded with the module that adds it.
void tst_MucManagerV2Prosody::vCardSupport()
{
    KorviTest::ProsodyServer server;
    server.addMucComponent({u"vcard_muc"_s});
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(server.registerUser(user, u"secret-"_s + user), qPrintable(server.errorString()));
    }
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    KorviTest::PythonPeer bob;
    QVERIFY2(startPeer(bob, server, u"bob"_s), qPrintable(bob.output()));
    const auto jid = u"portraits@"_s + server.mucService();
    QVERIFY2(KorviTest::peerCreateRoom(bob, jid, u"bob"_s), qPrintable(bob.output()));

    MucClient alice(server, u"alice"_s, u"vcard"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    const auto room = alice.enterRoom(jid, u"alice"_s);
    alice.d->requestRoomInfo(jid);
    QVERIFY(KorviTest::waitUntil([&] { return room->roomInfo.value().has_value(); }, TimeoutMs));
    QVERIFY(room->supportsVCard);
    QVERIFY(room->supportsOccupantIds);
}

void tst_MucManagerV2Prosody::connectionLoss_data()
{
    // Without stream management there is nothing to resume, so the sessions end with the
    // connection. With it the outcome depends on the server: one that kept running resumes the
    // stream, while a restarted one gives the client a new stream, in which it is no longer in any
    // room.
    QTest::addColumn<bool>("smacks");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("sessionsEnd");

    QTest::newRow("without stream management, at the disconnection") << false << false << true;
    QTest::newRow("resumed stream") << true << false << false;
    QTest::newRow("new stream after a server restart") << true << true << true;
}

// Puts a room with four unfinished tasks into the manager, cuts the connection and follows what
// becomes of both. The room and its tasks have to share one fate: either they all survive or they
// all end.
void tst_MucManagerV2Prosody::connectionLoss()
{
    QFETCH(bool, smacks);
    QFETCH(bool, restart);
    QFETCH(bool, sessionsEnd);

    KorviTest::ProsodyServer server;
    server.addMucComponent();
    // Has to happen before the server starts, since it changes the configuration that the server
    // is started with.
    if (!smacks) {
        server.disableModule(u"smacks"_s);
    }
    QVERIFY2(server.registerUser(u"alice"_s, u"secret-alice"_s), qPrintable(server.errorString()));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    TcpRelay relay;
    // The client connects through the relay, so the connection can be cut from outside while
    // client and server both keep running.
    QVERIFY(relay.listen(QHostAddress(server.host()), server.c2sPort()));
    MucClient alice(server, u"alice"_s, u"loss"_s);
    alice.config.setHost(relay.host());
    alice.config.setPort(relay.port());
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));

    // A joined room with a task of every kind waiting.
    const auto jid = u"loss@"_s + server.mucService();
    const auto room = alice.enterRoom(jid, u"alice"_s);
    const auto handle = MucHandleAccess::room(room);
    QStringList failures;
    // A suspended coroutine reaches failures through the lambda object, so both must outlive every
    // waiting task. The name and the task are parameters by value and live in the coroutine
    // itself. std::get insists that the task ends with an error.
    const auto watch = [&failures](QString name, auto task) -> KorviTask<void> {
        const auto result = co_await task;
        failures.append(name + u": "_s + std::get<KorviError>(result).description);
    };
    // The promises are placed directly into the room's data, without any request being sent, so no
    // answer from the server can finish them.
    room->pendingLeave.emplace();
    watch(u"leave"_s, room->pendingLeave->task());
    room->pendingNicknameChange.emplace();
    watch(u"nickname"_s, room->pendingNicknameChange->task());
    watch(u"message"_s, room->pendingMessages[u"m1"_s].promise.task());
    watch(u"configuration"_s, room->pendingRoomConfigRequests.emplace_back().task());
    QSignalSpy removed(alice.manager, &KorviMucManagerV2::removedFromRoom);

    relay.cutAll();
    QVERIFY(KorviTest::waitUntil([&] { return alice.ends == 1; }, TimeoutMs));
    // With stream management the room still counts as joined while the client is offline, because
    // the stream may yet be resumed. Without it the session is already over at this point.
    QCOMPARE(handle.joined().value(), smacks ? true : false);
    if (smacks) {
        QVERIFY(failures.isEmpty());
        if (restart) {
            QVERIFY2(server.restart(), qPrintable(server.errorString()));
        }
        // Restarting the client's own timer with 0 makes it reconnect at once through its normal
        // path, instead of after the usual delay. The timer must be active first, which shows that
        // the client had planned to reconnect.
        auto *reconnect = KorviClientPrivate::get(&alice.client)->reconnectTimer;
        QVERIFY(reconnect->isActive());
        reconnect->start(0);
        // The first session came from connect(), so the second one is the reconnection.
        QVERIFY2(KorviTest::waitUntil([&] { return alice.sessions == 2; }, TimeoutMs),
                 qPrintable(alice.describe()));
        QCOMPARE(alice.client.streamManagementState(),
                 restart ? KorviClient::StreamManagementEnabled
                         : KorviClient::StreamManagementResumed);
    }
    // For the resumed stream this expects a joined room that is still tracked; in the other two
    // rows the room is neither joined nor tracked.
    QCOMPARE(handle.joined().value(), !sessionsEnd);
    QCOMPARE(alice.d->rooms.empty(), sessionsEnd);
    // Losing the connection is not a removal by the room, so the signal must stay silent in all
    // three rows.
    QCOMPARE(removed.size(), 0);
    if (!sessionsEnd) {
        QVERIFY(failures.isEmpty());
        // The tasks end with the manager, while the watchers above still exist.
        alice.client.removeExtension(alice.manager);
        // One error each for the leave, the nickname change, the message and the configuration
        // request.
        QCOMPARE(failures.size(), 4);
        return;
    }
    const QString text = u": Disconnected from server."_s;
    // The comparison also fixes the order in which the tasks fail, not just their texts.
    QCOMPARE(failures,
             (QStringList {u"leave"_s + text, u"nickname"_s + text, u"message"_s + text,
                           u"configuration"_s + text}));
}

// Runs the self-ping through both of its outcomes. Alice's presence is sent past the manager,
// which lets the test put the room's view and the manager's view of her membership out of step on
// purpose.
void tst_MucManagerV2Prosody::selfPing()
{
    KorviTest::PythonPeer bob;
    QVERIFY2(startPeer(bob, m_server, u"bob"_s), qPrintable(bob.output()));
    const auto jid = u"ping@"_s + m_server.mucService();
    QVERIFY2(KorviTest::peerCreateRoom(bob, jid, u"bob"_s), qPrintable(bob.output()));

    MucClient alice(m_server, u"alice"_s, u"ping"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QSignalSpy removed(alice.manager, &KorviMucManagerV2::removedFromRoom);
    QStringList pings;
    // Pings are counted from the log of outgoing data. The type check matters, as received data is
    // logged through the same signal.
    connect(&alice.client, &KorviLoggable::logMessage, this,
            [&pings](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::SentMessage && text.contains(u"urn:xmpp:ping"_s)) {
                    pings.append(text);
                }
            });

    // The client is in the room: the room answers the ping with a result.
    const auto occupant = jid + u"/alice"_s;
    QVERIFY(alice.client.sendPacket(occupantPresence(occupant, true)));
    // Status 110 marks the occupant's own presence and thus confirms that the room has let her in.
    // Both quote styles are accepted because the search runs on raw text.
    QVERIFY(KorviTest::waitUntil(
        [&] { return alice.received(u"code='110'"_s) || alice.received(u"code=\"110\""_s); },
        TimeoutMs));
    // Only now does the manager get a session for the room; the room itself already lists alice,
    // so its answer to a ping is positive.
    auto room = alice.enterRoom(jid, u"alice"_s);
    alice.manager->setSelfPingSilenceThreshold(200ms);
    // A second ping shows that the answered first one did not stop the checking.
    QVERIFY(KorviTest::waitUntil([&] { return pings.size() >= 2; }, TimeoutMs));
    const auto ping = KorviTest::xmlToDom(pings.first());
    // The ping goes to alice's own occupant address, not to the room or the server, since that is
    // what tells her whether she is still inside.
    QCOMPARE(ping.attribute(u"to"_s), occupant);
    QCOMPARE(ping.firstChildElement().tagName(), u"ping"_s);
    QCOMPARE(removed.size(), 0);
    QVERIFY(alice.d->trackedRoom(jid));

    // Out of the room: "not-acceptable", and the session ends.
    alice.manager->setSelfPingSilenceThreshold(0ms);
    QVERIFY(alice.client.sendPacket(occupantPresence(occupant, false)));
    // Bob sees her unavailable presence only after the room has processed it, so from here on the
    // server no longer counts her as an occupant.
    QVERIFY(!bob.take(u"presence"_s, TimeoutMs,
                      [&](const QJsonObject &event) {
                          return event[u"from"].toString() == occupant
                              && event[u"type"].toString() == u"unavailable";
                      })
                 .isEmpty());
    // The room's reflection of the departure ends the session the manager knew of.
    QVERIFY(KorviTest::waitUntil([&] { return !alice.d->trackedRoom(jid); }, TimeoutMs));
    // Entered again behind the room's back, it is found out by the next ping.
    room = alice.enterRoom(jid, u"alice"_s);
    alice.manager->setSelfPingSilenceThreshold(200ms);
    // The count reaches one through the failed ping alone. Had the departure above also raised the
    // signal, the first entry would carry another reason and the next comparison would fail.
    QVERIFY(KorviTest::waitUntil([&] { return removed.size() == 1; }, TimeoutMs));
    QCOMPARE(removed.first().at(1).value<Korvi::Muc::LeaveReason>(),
             Korvi::Muc::LeaveReason::SelfPingFailed);
    QVERIFY(!alice.d->trackedRoom(jid));
    QVERIFY(!room->joined.value());
    // Confirms that the session ended because of the room's refusal and not because a ping went
    // unanswered.
    QVERIFY(alice.received(u"not-acceptable"_s));
}

// Joins a room under a spelling that differs from the server's in case. The stanzas come back from
// "capitals@" although "Capitals@" was asked for, so the manager has to match the two or the join
// would never complete.
void tst_MucManagerV2Prosody::roomJidWithCapitals()
{
    KorviTest::PythonPeer bob;
    QVERIFY2(startPeer(bob, m_server, u"bob"_s), qPrintable(bob.output()));
    const auto jid = u"capitals@"_s + m_server.mucService();
    QVERIFY2(KorviTest::peerCreateRoom(bob, jid, u"bob"_s), qPrintable(bob.output()));

    // Prosody answers from its own spelling of the room.
    MucClient alice(m_server, u"alice"_s, u"capitals"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    const auto typed = u"Capitals@"_s + m_server.mucService();
    const auto joined = KorviTest::resultOf(alice.manager->joinRoom(typed, u"alice"_s));
    QVERIFY(joined.wait(TimeoutMs));
    // QFAIL leaves the function here with the error's text, so the std::get below is reached only
    // with a room.
    if (const auto *error = std::get_if<KorviError>(&*joined)) {
        QFAIL(qPrintable(error->description));
    }
    auto room = std::get<KorviMucRoomV2>(*joined);
    QVERIFY(room.joined().value());
    // Bob and alice: the presences sent from the lower-case address were all credited to this
    // room.
    QCOMPARE(room.participants().size(), 2);
    // The handle keeps the address as the caller wrote it rather than taking over the server's
    // spelling.
    QCOMPARE(room.jid(), typed);

    // Leaving depends on the same matching, because the presence that confirms it also comes from
    // the lower-case address.
    const auto left = KorviTest::resultOf(room.leave());
    QVERIFY(left.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::Success>(*left));
    QVERIFY(!room.joined().value());
}

// The tests need an event loop for network and timers but no display, so the main function creates
// a QCoreApplication.
QTEST_GUILESS_MAIN(tst_MucManagerV2Prosody)
#include "tst_mucmanagerv2prosody.moc"
