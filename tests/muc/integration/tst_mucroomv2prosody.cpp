// SPDX-License-Identifier: LGPL-2.1-or-later
// Rooms of the test Prosody ("muc" component with mod_muc_mam) joined and used through the
// task-based MUC API, with slixmpp occupants as the other side: joining with occupants, history and
// subject; passwords and missing rooms; removals of every kind; nickname changes; leaving;
// presence and private messages; sent messages confirmed or refused by the room; notices forged by
// occupants beside the room's own; the configuration watch with two owners; the room handle's
// bindings; and the room's archive, which reaches the archive manager only.
//
// KORVI_RECORD_MUC_FIXTURES=1 writes what the client receives in the join of the first test into
// tests/data/muc/prosody-session.xml, the seeds of the MUC harness of fuzz/fuzz_stanza.cpp.
#include "korviclient.h"
#include "korvielement.h"
#include "korvimammanager.h"
#include "korvimucfixtures.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QFile>
#include <QProperty>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Korvi::Muc::LeaveReason;
using Korvi::Private::MucRoomData;
using KorviTest::MucClient;
using KorviTest::PythonPeer;
using RoomResult = KorviMucManagerV2::RoomResult;

// Column type of removals_data(): an empty optional means that no participantLeft is expected for
// Carol, a value is the reason expected for her.
Q_DECLARE_METATYPE(std::optional<LeaveReason>)

namespace {

// Limit of a single wait in milliseconds, not of a whole test: a test with several waits may take
// a multiple of it. visitorRefused() and subjectChanges() additionally demand an answer within
// 10'000, half of this, so that a result which comes just before the limit does not pass there.
constexpr int TimeoutMs = 20'000;

// Works for the finished result of any task whose variant can hold a KorviError, hence the generic
// parameter. It dereferences the result, so a pending one must not be passed; aliceJoins() checks
// finished() for that reason. All alternatives but the error give "<success>", which makes a
// failed QCOMPARE print the error's description.
QString errorText(const auto &result)
{
    const auto *error = std::get_if<KorviError>(&*result);
    return error ? error->description : u"<success>"_s;
}

// Empty for a success as well as for an error that carries no stanza error, so a comparison with a
// condition fails in both cases. Like errorText() it needs a finished result.
template<typename T> std::optional<KorviStanza::Error::Condition> condition(const T &result)
{
    const KorviError *error = std::get_if<KorviError>(&*result);
    if (const auto stanzaError = error ? error->value<KorviStanza::Error>() : std::nullopt) {
        return stanzaError->condition();
    }
    return std::nullopt;
}

// Builds a configuration inside an expression, so that a test names just the fields it is about.
// Whatever the callable does not touch stays as in a default-constructed configuration.
KorviMucRoomConfig configWith(auto change)
{
    KorviMucRoomConfig config;
    change(config);
    return config;
}

// Compares the whole address: an event from "room1@…/bob" does not match "room1@…", which keeps
// what occupants send apart from what the room itself sends.
bool isFrom(const QJsonObject &event, const QString &from)
{
    return event[u"from"].toString() == from;
}

} // namespace

// One server runs for the whole class, while the two peers and Alice's client are new for each
// test function and each data row. Rooms therefore outlive the test that made them on the server,
// and separation between tests rests on a new room name per createRoom() call. avatar() is the
// exception with a server of its own.
class tst_MucRoomV2Prosody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the slots in the order of their declaration: initTestCase() once at the start,
    // init() and cleanup() around each row, and a slot ending in _data before the test of the same
    // name to supply its rows.
    void initTestCase();
    void init();
    void cleanup();
    void joinWithOccupants();
    void historyLimit();
    void wrongPassword();
    void missingRoom();
    void removals_data();
    void removals();
    void nicknames();
    void presenceMessagesAndLeave();
    void visitorRefused();
    void subjectChanges_data();
    void subjectChanges();
    void forgedNotices_data();
    void forgedNotices();
    void configurationWatch();
    void handleBindings();
    void archive();
    void avatar_data();
    void avatar();
    void invitations();

private:
    // A room of its own for each test, created and configured by Bob, with Carol in it.
    QString createRoom(const KorviMucRoomConfig &config = {}, bool withCarol = true);
    // Alice joins; the handle, or nothing after an error (logged).
    std::optional<KorviMucRoomV2> aliceJoins(const QString &room,
                                             const QString &nickname = u"alice"_s);
    bool bobSays(const QString &room, const QString &body);

    // Declared before the peers and the client, so it is destroyed after them: members go in
    // reverse order, and no client outlives the server it is connected to.
    KorviTest::ProsodyServer m_server;
    // Owner of the rooms that createRoom() makes, and so the one who changes affiliations and
    // configurations in the tests.
    std::unique_ptr<PythonPeer> m_bob;
    std::unique_ptr<PythonPeer> m_carol;
    std::unique_ptr<MucClient> m_alice;
    // Never reset between tests, because the server keeps running: a number used twice could lead
    // into a room that still has the occupants, history and settings of an earlier test.
    int m_rooms = 0;
};

// A QVERIFY that fails here keeps all tests from running. The passwords are derived from the user
// names by the same rule in init(), so both places have to change together. Dave is not among
// these users; joinWithOccupants() registers him on the running server.
void tst_MucRoomV2Prosody::initTestCase()
{
    m_server.addMucComponent({u"muc_mam"_s});
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

// Gives each row three new sessions. Bob and Carol are complete before Alice connects, so a test
// can rely on both from its first line.
void tst_MucRoomV2Prosody::init()
{
    // The pairs hold pointers to the members because the elements of an initializer list are const
    // and a unique_ptr cannot be copied into one; through the pointer the loop fills m_bob and
    // m_carol themselves.
    for (auto [peer, user] : {std::pair {&m_bob, u"bob"_s}, std::pair {&m_carol, u"carol"_s}}) {
        *peer = std::make_unique<PythonPeer>();
        QVERIFY2(
            m_server.startSlixmppPeer(**peer, user + u"@localhost/slix"_s, u"secret-"_s + user),
            qPrintable((*peer)->output()));
        // The peer is a separate process that reports "ready" by itself. Taking the event here
        // waits for it and also removes it from what later take() calls look through.
        QVERIFY2(!(*peer)->take(u"ready"_s).isEmpty(), qPrintable((*peer)->output()));
    }
    // The last argument is the resource of her address: invitations() writes to
    // alice@localhost/korvi, so the two must agree.
    m_alice = std::make_unique<MucClient>(m_server, u"alice"_s, u"korvi"_s);
    // Added before the connection is made; archive() gets it back with findExtension(). The other
    // tests do not use it.
    m_alice->client.addExtension(new KorviMamManager);
    QVERIFY2(m_alice->connect(), qPrintable(m_alice->describe()));
}

// The tests connect lambdas that refer to their local variables, with this object as the context.
// Such connections last as long as the sender, not the function, so Alice's client has to go
// before the next row starts. She goes before the peers, so that their departure is no longer
// reported to her.
void tst_MucRoomV2Prosody::cleanup()
{
    m_alice.reset();
    m_bob.reset();
    m_carol.reset();
}

// Returns the room's address, or an empty string after logging the reason. QVERIFY cannot be used
// here, as it returns without a value, so the callers check the string. Carol joins after the
// configuration is in force and gives no password and has no membership: for rooms that demand
// one, pass false for withCarol.
QString tst_MucRoomV2Prosody::createRoom(const KorviMucRoomConfig &config, bool withCarol)
{
    // The counter is raised first: the first room is room1@ followed by the component's host, the
    // next one room2@.
    const auto room = u"room%1@"_s.arg(++m_rooms) + m_server.mucService();
    if (!KorviTest::peerCreateRoom(*m_bob, room, u"bob"_s, config)) {
        qWarning() << "Bob could not create" << room << m_bob->output();
        return {};
    }
    if (withCarol && KorviTest::peerJoinRoom(*m_carol, room, u"carol"_s).isEmpty()) {
        qWarning() << "Carol could not join" << room << m_carol->output();
        return {};
    }
    return room;
}

// Joins with the default history options and without a password. Returning an optional lets the
// calling test fail with its own QVERIFY, while the reason is logged here.
std::optional<KorviMucRoomV2> tst_MucRoomV2Prosody::aliceJoins(const QString &room,
                                                               const QString &nickname)
{
    const auto result = KorviTest::resultOf(m_alice->manager->joinRoom(room, nickname));
    // The order of the two conditions matters: the result may be dereferenced only once wait() has
    // reported that it is there. On a time-out the log line says "<pending>" instead of asking
    // errorText().
    if (!result.wait(TimeoutMs) || !std::holds_alternative<KorviMucRoomV2>(*result)) {
        qWarning() << "Alice could not join" << room
                   << (result.finished() ? errorText(result) : u"<pending>"_s)
                   << m_alice->describe();
        return std::nullopt;
    }
    return std::get<KorviMucRoomV2>(*result);
}

// Bob must be in the room, as he is after createRoom(). When this returns true the message is in
// the room's history, so a join started afterwards can count on it. The body is compared as a
// whole, so "Message 1" is not mistaken for "Message 10"; bodies used in one test should differ.
bool tst_MucRoomV2Prosody::bobSays(const QString &room, const QString &body)
{
    m_bob->send(
        {{u"do"_s, u"message"_s}, {u"to"_s, room}, {u"type"_s, u"groupchat"_s}, {u"body"_s, body}});
    // The room's reflection tells that it has taken the message.
    return !m_bob
                ->take(u"message"_s, TimeoutMs,
                       [&](const QJsonObject &event) { return event[u"body"].toString() == body; })
                .isEmpty();
}

void tst_MucRoomV2Prosody::joinWithOccupants()
{
    const auto room = createRoom();
    QVERIFY(!room.isEmpty());
    QVERIFY(bobSays(room, u"First"_s));
    QVERIFY(bobSays(room, u"Second"_s));
    // Start of the recording at the end of this test. The qualified name is needed because
    // received is also a function of MucClient, used with a text in forgedNotices(); this one is
    // the list in its base class.
    const auto receivedBefore = m_alice->RecordingClient::received.size();

    // Every step of the join as the application sees it.
    QStringList steps;
    // Has to stay empty during the join: occupants who were there before are found through the
    // handle, and participantJoined is for those who come later.
    QStringList joined;
    connect(m_alice->manager, &KorviMucManagerV2::participantJoined, this,
            [&](const QString &, const KorviMucParticipant &participant) {
                joined.append(participant.nickname().value());
            });
    // Reads the manager's internal state at the moment the application gets the presence. The own
    // presence is expected with the new state, so the manager must have processed a presence
    // before this signal is emitted. Presences that arrive while the room is not tracked are left
    // out.
    connect(&m_alice->client, &KorviClient::presenceReceived, this, [&](const KorviPresence &) {
        if (const auto *data = m_alice->d->trackedRoom(room)) {
            steps.append(u"presence in state %1"_s.arg(int(data->state)));
        }
    });
    // The history comes in one signal as a list, not message by message. The slot also notes its
    // place among the steps, which shows that it comes after the own presence and before the join
    // is complete.
    QList<KorviMessage> history;
    connect(m_alice->manager, &KorviMucManagerV2::roomHistoryReceived, this,
            [&](const QString &jid, const QList<KorviMessage> &messages) {
                // A failed QCOMPARE in a lambda leaves just the lambda, but the test is still
                // marked as failed.
                QCOMPARE(jid, room);
                history = messages;
                steps.append(u"history"_s);
            });
    const auto result = KorviTest::resultOf(m_alice->manager->joinRoom(room, u"alice"_s));
    QVERIFY2(result.wait(TimeoutMs), qPrintable(m_alice->describe()));
    // Added after wait() has returned, so "history" standing before it in the list proves that the
    // history was delivered before the caller could see the handle.
    steps.append(u"joined"_s);
    auto handle = std::get<KorviMucRoomV2>(*result);

    // Bob's and Carol's presences, then the own one: the state moves on with the own one only.
    const auto joining = u"presence in state %1"_s.arg(int(MucRoomData::Joining));
    QCOMPARE(steps,
             (QStringList {joining, joining,
                           u"presence in state %1"_s.arg(int(MucRoomData::OwnPresenceReceived)),
                           u"history"_s, u"joined"_s}));
    QCOMPARE(joined.size(), 0);
    // Bob, Carol and Alice herself: the own occupant is part of the list.
    QCOMPARE(handle.participants().size(), 3);
    QCOMPARE(handle.selfParticipant()->nickname().value(), u"alice"_s);
    // The role that a room without moderation gives to someone without an affiliation; compare
    // visitorRefused(), where the same join ends as a visitor.
    QCOMPARE(handle.selfParticipant()->role().value(), Korvi::Muc::Role::Participant);
    QVERIFY(handle.joined().value());
    QVERIFY(handle.canSendMessages().value());
    // Both messages were sent before the join and are listed with the oldest first.
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(0).body(), u"First"_s);
    QCOMPARE(history.at(1).body(), u"Second"_s);
    QVERIFY(handle.subject().value().isEmpty());
    // The room information arrived as well.
    QVERIFY(KorviTest::waitUntil([&] { return handle.roomInfo().value().has_value(); }, TimeoutMs));

    // Later occupants are reported.
    PythonPeer dave;
    // A fourth user, known to this test alone, because Bob and Carol are in the room already and
    // could not show a later arrival.
    QVERIFY(m_server.registerUser(u"dave"_s, u"secret-dave"_s));
    QVERIFY(m_server.startSlixmppPeer(dave, u"dave@localhost/slix"_s, u"secret-dave"_s));
    QVERIFY(!dave.take(u"ready"_s).isEmpty());
    QVERIFY(!KorviTest::peerJoinRoom(dave, room, u"dave"_s).isEmpty());
    QVERIFY(KorviTest::waitUntil([&] { return joined.size() == 1; }, TimeoutMs));
    QCOMPARE(joined, QStringList {u"dave"_s});

    // Reached only if all checks above have passed, since a failed one returns from the function;
    // a failing run leaves the old recording as it is. The range starts before the join and ends
    // here, so it also holds what arrived after the join, such as Dave's presence.
    if (qEnvironmentVariableIsSet("KORVI_RECORD_MUC_FIXTURES")) {
        QFile file(KorviTest::dataPath(u"muc/prosody-session.xml"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The stanzas are bare elements without a common root. This one makes the file a single
        // XML document and supplies the default namespace they have inside a client's stream.
        file.write("<fixtures xmlns='jabber:client'>\n");
        for (auto i = receivedBefore; i < m_alice->RecordingClient::received.size(); ++i) {
            file.write(m_alice->RecordingClient::received.at(i).toUtf8() + '\n');
        }
        file.write("</fixtures>\n");
    }
}

// With ten messages and a limit of five, the room should send the newest five in their original
// order: 10 - 5 + 1 = 6, so the first is "Message 6" and the last "Message 10".
void tst_MucRoomV2Prosody::historyLimit()
{
    const auto room = createRoom({}, false);
    QVERIFY(!room.isEmpty());
    for (int i = 1; i <= 10; ++i) {
        QVERIFY(bobSays(room, u"Message %1"_s.arg(i)));
    }
    QList<KorviMessage> history;
    connect(m_alice->manager, &KorviMucManagerV2::roomHistoryReceived, this,
            [&](const QString &, const QList<KorviMessage> &messages) { history = messages; });
    Korvi::Muc::HistoryOptions options;
    options.maxStanzas = 5;
    // The overload with options also takes a password, here empty because the room has none.
    const auto result
        = KorviTest::resultOf(m_alice->manager->joinRoom(room, u"alice"_s, options, {}));
    QVERIFY(result.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviMucRoomV2>(*result));
    QCOMPARE(history.size(), 5);
    QCOMPARE(history.first().body(), u"Message 6"_s);
    QCOMPARE(history.last().body(), u"Message 10"_s);
}

// Two attempts at the same room from the same client: the first must leave nothing behind that
// would hinder the second.
void tst_MucRoomV2Prosody::wrongPassword()
{
    // Carol stays outside, as peerJoinRoom() is given no password and her join would be refused.
    const auto room = createRoom(configWith([](KorviMucRoomConfig &c) {
                                     c.setPasswordProtected(true);
                                     c.setPassword(u"cauldron"_s);
                                 }),
                                 false);
    QVERIFY(!room.isEmpty());
    const auto wrong
        = KorviTest::resultOf(m_alice->manager->joinRoom(room, u"alice"_s, {}, u"kettle"_s));
    QVERIFY(wrong.wait(TimeoutMs));
    QVERIFY2(errorText(wrong).startsWith(u"Cannot join MUC: "_s), qPrintable(errorText(wrong)));
    QCOMPARE(condition(wrong), std::optional(KorviStanza::Error::NotAuthorized));
    // A refused join ends the tracking of the room, so the next joinRoom() begins from nothing
    // instead of finding a join under way.
    QVERIFY(!m_alice->d->trackedRoom(room));

    const auto right
        = KorviTest::resultOf(m_alice->manager->joinRoom(room, u"alice"_s, {}, u"cauldron"_s));
    QVERIFY(right.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviMucRoomV2>(*right));
    // The password never reaches the log.
    QVERIFY(!m_alice->describe().contains(u"cauldron"_s));
    for (const auto &line : std::as_const(m_alice->log)) {
        QVERIFY(!line.contains(u"cauldron"_s));
    }
}

// A service creates a room for the first who enters it and keeps it locked until it is configured.
// Joining a missing room therefore succeeds at first on the wire, and the client has to notice the
// new room and cancel its configuration to get rid of it.
void tst_MucRoomV2Prosody::missingRoom()
{
    const auto room = u"missing@"_s + m_server.mucService();
    const auto result = KorviTest::resultOf(m_alice->manager->joinRoom(room, u"alice"_s));
    QVERIFY(result.wait(TimeoutMs));
    QCOMPARE(errorText(result), u"Room does not exist."_s);
    // Either kind of quotation mark is accepted, so the check does not depend on how the XML
    // writer quotes attributes.
    QVERIFY(!m_alice->sentWith(u"type=\"cancel\""_s).isEmpty()
            || !m_alice->sentWith(u"type='cancel'"_s).isEmpty());
    // The creation was cancelled and no occupant stays: the room is gone.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            // Bob asks from outside the room, so that his query cannot keep it alive. Each round
            // sends a new request, because the room may still exist for a moment after Alice has
            // her error.
            const auto reply = KorviTest::peerRequest(
                *m_bob, room, u"get"_s,
                u"<query xmlns='http://jabber.org/protocol/disco#info'/>"_s);
            return reply[u"condition"].toString() == u"item-not-found";
        },
        TimeoutMs));
}

// The first column selects what Bob does in removals(). The second is the reason Alice should hear
// for Carol through participantLeft, the third the reason for her own removal through
// removedFromRoom.
void tst_MucRoomV2Prosody::removals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<std::optional<LeaveReason>>("carolLeft");
    QTest::addColumn<LeaveReason>("aliceRemoved");

    QTest::newRow("kick") << u"kick"_s << std::optional(LeaveReason::Kicked) << LeaveReason::Kicked;
    QTest::newRow("ban") << u"ban"_s << std::optional(LeaveReason::Banned) << LeaveReason::Banned;
    QTest::newRow("affiliation change")
        << u"affiliation"_s << std::optional(LeaveReason::AffiliationChanged)
        << LeaveReason::AffiliationChanged;
    // Carol is a member and stays; Alice is not and goes.
    QTest::newRow("members-only") << u"membersonly"_s << std::optional<LeaveReason>()
                                  << LeaveReason::MembersOnly;
    // Each occupant hears only of its own removal.
    QTest::newRow("destroy") << u"destroy"_s << std::optional<LeaveReason>()
                             << LeaveReason::RoomDestroyed;
}

// Carol and Alice are both in the room, Bob removes them in the way the row names, and Alice's
// client must report another's removal and its own through different signals, with the right
// reason in each.
void tst_MucRoomV2Prosody::removals()
{
    QFETCH(QString, kind);
    QFETCH(std::optional<LeaveReason>, carolLeft);
    QFETCH(LeaveReason, aliceRemoved);

    // Taking away an affiliation removes an occupant only where membership is required, so this
    // row needs a members-only room from the start. The "membersonly" row begins with an open room
    // instead, as there the change of the setting is what removes Alice.
    const bool membersOnly = kind == u"affiliation";
    const auto room = createRoom(
        configWith([&](KorviMucRoomConfig &c) { c.setMembersOnly(membersOnly); }), false);
    QVERIFY(!room.isEmpty());
    if (membersOnly) {
        // Membership has to be granted before either of them joins, or the room would turn them
        // away. That is also why createRoom() was told to leave Carol out.
        QVERIFY(
            KorviTest::peerAdmin(*m_bob, room, u"jid='carol@localhost' affiliation='member'"_s));
        QVERIFY(
            KorviTest::peerAdmin(*m_bob, room, u"jid='alice@localhost' affiliation='member'"_s));
    }
    QVERIFY(!KorviTest::peerJoinRoom(*m_carol, room, u"carol"_s).isEmpty());
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    // All three have to be known before Bob acts; otherwise a missing report about Carol could
    // mean that Alice never knew of her.
    QVERIFY(KorviTest::waitUntil([&] { return handle->participants().size() == 3; }, TimeoutMs));

    QList<LeaveReason> left;
    connect(m_alice->manager, &KorviMucManagerV2::participantLeft, this,
            [&](const QString &, const KorviMucParticipant &participant, LeaveReason reason) {
                // Also guards against Alice's own removal being reported as that of an ordinary
                // participant.
                QCOMPARE(participant.nickname().value(), u"carol"_s);
                left.append(reason);
            });
    QList<std::pair<LeaveReason, std::optional<Korvi::Muc::Destroy>>> removed;
    connect(m_alice->manager, &KorviMucManagerV2::removedFromRoom, this,
            [&](const QString &jid, LeaveReason reason,
                const std::optional<Korvi::Muc::Destroy> &destroy) {
                QCOMPARE(jid, room);
                // Still the old state while the slot runs.
                QVERIFY(m_alice->d->trackedRoom(room));
                removed.append({reason, destroy});
            });

    // Serves the kick, ban and affiliation rows; the two others are handled below. A kick takes
    // the role from a nickname, while a ban and a loss of membership name the account. The part
    // before the "@" doubles as the nickname: "carol@localhost" gives "carol".
    const auto act = [&](const QString &who) {
        const auto nick = who.section(u'@', 0, 0);
        if (kind == u"kick") {
            return KorviTest::peerAdmin(*m_bob, room, u"nick='%1' role='none'"_s.arg(nick));
        }
        if (kind == u"ban") {
            return KorviTest::peerAdmin(*m_bob, room, u"jid='%1' affiliation='outcast'"_s.arg(who));
        }
        return KorviTest::peerAdmin(*m_bob, room, u"jid='%1' affiliation='none'"_s.arg(who));
    };
    if (kind == u"membersonly") {
        // Carol becomes a member before the setting changes; in the other order the room would
        // remove her together with Alice.
        QVERIFY(
            KorviTest::peerAdmin(*m_bob, room, u"jid='carol@localhost' affiliation='member'"_s));
        QVERIFY(KorviTest::peerConfigureRoom(
            *m_bob, room, configWith([](KorviMucRoomConfig &c) { c.setMembersOnly(true); })));
    } else if (kind == u"destroy") {
        // The other venue and the reason in this request are what the Destroy value of the signal
        // is compared with below.
        QCOMPARE(
            KorviTest::peerRequest(*m_bob, room, u"set"_s,
                                   u"<query xmlns='http://jabber.org/protocol/muc#owner'><destroy "
                                   "jid='elsewhere@conference.localhost'><reason>Gone</reason>"
                                   "</destroy></query>"_s)[u"type"]
                .toString(),
            u"result"_s);
    } else {
        // Carol goes first, and Alice's client must have reported it before Alice goes: once
        // outside, she would hear nothing more about the others.
        QVERIFY(act(u"carol@localhost"_s));
        QVERIFY(KorviTest::waitUntil([&] { return !left.isEmpty(); }, TimeoutMs));
        QVERIFY(act(u"alice@localhost"_s));
    }
    QVERIFY2(KorviTest::waitUntil([&] { return !removed.isEmpty(); }, TimeoutMs),
             qPrintable(m_alice->describe()));
    if (carolLeft) {
        QVERIFY(KorviTest::waitUntil([&] { return !left.isEmpty(); }, TimeoutMs));
        QCOMPARE(left, QList<LeaveReason> {*carolLeft});
    } else {
        QVERIFY(left.isEmpty());
    }
    // One removal gives one signal, although it may involve several status codes or stanzas.
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().first, aliceRemoved);
    // Details of a destruction accompany that reason alone; in the other rows the optional has to
    // be empty.
    QCOMPARE(removed.first().second.has_value(), kind == u"destroy");
    if (removed.first().second) {
        QCOMPARE(removed.first().second->jid, u"elsewhere@conference.localhost"_s);
        QCOMPARE(removed.first().second->reason, u"Gone"_s);
    }
    // By now the slot is long finished and the room is forgotten, in contrast to the check inside
    // the slot. The handle outlives it and answers as not joined, without an own occupant.
    QVERIFY(!m_alice->d->trackedRoom(room));
    QVERIFY(!handle->joined().value());
    QVERIFY(!handle->selfParticipant());
}

// On the wire a change of nickname is an unavailable presence for the old name followed by an
// available one for the new. The manager must join the two into one change; the spies show that it
// reports neither a departure nor an arrival.
void tst_MucRoomV2Prosody::nicknames()
{
    const auto room = createRoom();
    QVERIFY(!room.isEmpty());
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    // Taken before the change, so it can only show the new nickname if handles share the state of
    // their room.
    auto copy = *handle;
    QSignalSpy joined(m_alice->manager, &KorviMucManagerV2::participantJoined);
    QSignalSpy left(m_alice->manager, &KorviMucManagerV2::participantLeft);

    const auto changed = KorviTest::resultOf(handle->setNickname(u"alicia"_s));
    QVERIFY(changed.wait(TimeoutMs));
    QCOMPARE(errorText(changed), u"<success>"_s);
    // Every copy shows it; the own occupant is known under its new nickname.
    QCOMPARE(copy.nickname().value(), u"alicia"_s);
    QVERIFY(KorviTest::waitUntil(
        [&] { return handle->selfParticipant()->nickname().value() == u"alicia"; }, TimeoutMs));
    // The occupants are kept by nickname, so the entry has to move to the new key; one left under
    // "alice" would be a fourth occupant who does not exist.
    QVERIFY(m_alice->d->trackedRoom(room)->participants.contains(u"alicia"_s));
    QVERIFY(!m_alice->d->trackedRoom(room)->participants.contains(u"alice"_s));
    QCOMPARE(joined.size(), 0);
    QCOMPARE(left.size(), 0);
    // Carol sees the change.
    QVERIFY(
        !m_carol
             ->take(u"presence"_s, TimeoutMs,
                    [&](const QJsonObject &event) { return isFrom(event, room + u"/alicia"_s); })
             .isEmpty());

    // A nickname that is taken: the room's conflict, the old nickname stays.
    const auto taken = KorviTest::resultOf(handle->setNickname(u"bob"_s));
    QVERIFY(taken.wait(TimeoutMs));
    QCOMPARE(condition(taken), std::optional(KorviStanza::Error::Conflict));
    // The refusal must not leave the requested name in the handle, and it does not end the stay in
    // the room.
    QCOMPARE(handle->nickname().value(), u"alicia"_s);
    QVERIFY(handle->joined().value());
}

// Goes through one stay in a room from the inside: each thing Alice sends is checked at her own
// task and, independently of that, at Bob's client.
void tst_MucRoomV2Prosody::presenceMessagesAndLeave()
{
    const auto room = createRoom();
    QVERIFY(!room.isEmpty());
    auto handle = aliceJoins(room);
    QVERIFY(handle);

    // A presence to the room.
    KorviPresence presence;
    presence.setStatusText(u"Brewing"_s);
    const auto sentPresence = KorviTest::resultOf(handle->setPresence(presence));
    QVERIFY(sentPresence.wait(TimeoutMs));
    // Alice's join has already given Bob a presence from the same address. Without the comparison
    // of the status text that older event would satisfy the check.
    QVERIFY(!m_bob
                 ->take(u"presence"_s, TimeoutMs,
                        [&](const QJsonObject &event) {
                            return isFrom(event, room + u"/alice"_s)
                                && event[u"status"].toString() == u"Brewing";
                        })
                 .isEmpty());

    // A private message to Bob.
    KorviMucParticipant bob = handle->participants().first();
    for (const auto &participant : handle->participants()) {
        if (participant.nickname().value() == u"bob") {
            bob = participant;
        }
    }
    const auto sentPrivately
        = KorviTest::resultOf(handle->sendPrivateMessage(bob, KorviMessage({}, {}, u"Psst"_s)));
    QVERIFY(sentPrivately.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::SendSuccess>(*sentPrivately));
    const auto whispered = m_bob->take(u"message"_s, TimeoutMs, [&](const QJsonObject &event) {
        return event[u"body"].toString() == u"Psst";
    });
    // The recipient sees the occupant's address in the room and not Alice's account, since the
    // private message passes through the room.
    QCOMPARE(whispered[u"from"].toString(), room + u"/alice"_s);
    QCOMPARE(whispered[u"type"].toString(), u"chat"_s);

    // A group message, confirmed by its reflection, which is reported too.
    QSignalSpy messages(m_alice->manager, &KorviMucManagerV2::messageReceived);
    const auto sent
        = KorviTest::resultOf(handle->sendMessage(KorviMessage({}, {}, u"Double, double"_s)));
    QVERIFY(sent.wait(TimeoutMs));
    QCOMPARE(errorText(sent), u"<success>"_s);
    // Checked without a further wait: the reflection that finishes the task must already have been
    // reported when the task is done, and once only.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.first().at(1).value<KorviMessage>().body(), u"Double, double"_s);
    QVERIFY(!m_bob
                 ->take(u"message"_s, TimeoutMs,
                        [&](const QJsonObject &event) {
                            return event[u"body"].toString() == u"Double, double";
                        })
                 .isEmpty());

    // Leaving: confirmed by the room, Bob sees it.
    const auto leaving = KorviTest::resultOf(handle->leave());
    QVERIFY(leaving.wait(TimeoutMs));
    QCOMPARE(errorText(leaving), u"<success>"_s);
    QVERIFY(!handle->joined().value());
    QVERIFY(!m_alice->d->trackedRoom(room));
    QVERIFY(!m_bob
                 ->take(u"presence"_s, TimeoutMs,
                        [&](const QJsonObject &event) {
                            return isFrom(event, room + u"/alice"_s)
                                && event[u"type"].toString() == u"unavailable";
                        })
                 .isEmpty());
    // No wait() here: outside the room the task has its error immediately, and errorText() relies
    // on that by dereferencing the result at once.
    QCOMPARE(errorText(KorviTest::resultOf(handle->leave())), u"Room is not joined."_s);
}

// A moderated room admits someone without an affiliation as a visitor, who may not speak.
// canSendMessages() merely informs about this; sendMessage() still sends, and the error is the
// room's.
void tst_MucRoomV2Prosody::visitorRefused()
{
    const auto room
        = createRoom(configWith([](KorviMucRoomConfig &c) { c.setModerated(true); }), false);
    QVERIFY(!room.isEmpty());
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    QCOMPARE(handle->selfParticipant()->role().value(), Korvi::Muc::Role::Visitor);
    QVERIFY(!handle->canSendMessages().value());
    // The room's refusal finishes the task, well before the time-out.
    QElapsedTimer timer;
    timer.start();
    const auto sent
        = KorviTest::resultOf(handle->sendMessage(KorviMessage({}, {}, u"Let me speak"_s)));
    QVERIFY(sent.wait(TimeoutMs));
    QCOMPARE(condition(sent), std::optional(KorviStanza::Error::Forbidden));
    QVERIFY(timer.elapsed() < 10'000);
}

void tst_MucRoomV2Prosody::subjectChanges_data()
{
    QTest::addColumn<bool>("occupantsMay");

    QTest::newRow("occupants may change it") << true;
    // Alice is a participant: the room refuses her, with the id of her request.
    QTest::newRow("only moderators may") << false;
}

// A change of subject is confirmed by the room's announcement and refused by an error, and the
// task must recognise both. One row leads to each outcome.
void tst_MucRoomV2Prosody::subjectChanges()
{
    QFETCH(bool, occupantsMay);

    const auto room = createRoom(
        configWith([&](KorviMucRoomConfig &c) { c.setCanOccupantsChangeSubject(occupantsMay); }));
    QVERIFY(!room.isEmpty());
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    QVERIFY(handle->subject().value().isEmpty());

    // The room's answer finishes the task, well before the time-out.
    QElapsedTimer timer;
    timer.start();
    const auto changed = KorviTest::resultOf(handle->setSubject(u"Potions"_s));
    QVERIFY2(changed.wait(TimeoutMs), qPrintable(m_alice->describe()));
    QVERIFY(timer.elapsed() < 10'000);
    if (!occupantsMay) {
        QCOMPARE(condition(changed), std::optional(KorviStanza::Error::Forbidden));
        // The requested subject must not appear in the handle before the room has announced it.
        QVERIFY(handle->subject().value().isEmpty());
        return;
    }
    QCOMPARE(errorText(changed), u"<success>"_s);
    QCOMPARE(handle->subject().value(), u"Potions"_s);
    // The others see it as Alice's.
    QVERIFY(!m_bob
                 ->take(u"payload"_s, TimeoutMs,
                        [&](const QJsonObject &event) {
                            return isFrom(event, room + u"/alice"_s)
                                && event[u"xml"].toString().contains(u"<subject>Potions"_s);
                        })
                 .isEmpty());

    // The same subject again: the room would announce nothing, and nothing is sent.
    const auto sentBefore = m_alice->sentWith(u"<subject>"_s).size();
    const auto again = KorviTest::resultOf(handle->setSubject(u"Potions"_s));
    // Finished without a wait, as there is no answer to wait for: the manager compares with the
    // subject it knows and succeeds at once.
    QVERIFY(again.finished());
    QCOMPARE(errorText(again), u"<success>"_s);
    QCOMPARE(m_alice->sentWith(u"<subject>"_s).size(), sentBefore);
}

void tst_MucRoomV2Prosody::forgedNotices_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("stanza");

    // The rows are built before the test function creates its room, so they hold a placeholder
    // that forgedNotices() replaces by the real address.
    const auto room = u"ROOM"_s;
    QTest::newRow("configuration change notice from an occupant")
        << room
        << u"<message to='ROOM' type='groupchat'><body>Configured!</body><x "
           "xmlns='http://jabber.org/protocol/muc#user'><status code='104'/></x></message>"_s;
    // Goes to Alice's address in the room and so reaches her as a private message from Carol's
    // occupant address. A genuine request comes from the room's own address, without a nickname.
    QTest::newRow("voice request from an occupant")
        << room
        << u"<message to='ROOM/alice' type='normal'><x xmlns='jabber:x:data' type='submit'>"
           "<field var='FORM_TYPE'><value>http://jabber.org/protocol/muc#request</value></field>"
           "<field var='muc#role' type='list-single'><value>participant</value></field>"
           "<field var='muc#roomnick'><value>carol</value></field></x></message>"_s;
    QTest::newRow("decline from an occupant")
        << room
        << u"<message to='ROOM/alice' type='normal'><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<decline from='mallory@localhost'><reason>No</reason></decline></x></message>"_s;
    // The one row that does not pass through the room: Carol writes to Alice's account directly,
    // so the invitation arrives from a user's address.
    QTest::newRow("mediated invitation from a user")
        << room
        << u"<message to='alice@localhost' type='normal'><x "
           "xmlns='http://jabber.org/protocol/muc#user'><invite from='carol@localhost'><reason>"
           "Come</reason></invite></x></message>"_s;
}

// First Carol sends something that has the content of a room notice but the wrong sender, and
// nothing may come of it. Then Bob causes the genuine notice, which shows that the client was
// listening all along.
void tst_MucRoomV2Prosody::forgedNotices()
{
    QFETCH(QString, stanza);

    const auto room = createRoom();
    QVERIFY(!room.isEmpty());
    // Alice is an owner who watches the configuration.
    QVERIFY(KorviTest::peerAdmin(*m_bob, room, u"jid='alice@localhost' affiliation='owner'"_s));
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    handle->setWatchRoomConfig(true);
    // Both first fetches have to be complete before the counting starts. A request or a
    // configuration that came later would look like an effect of the forged notice.
    QVERIFY(
        KorviTest::waitUntil([&] { return handle->roomConfig().value().has_value(); }, TimeoutMs));
    QVERIFY(
        KorviTest::waitUntil([&] { return handle->roomInfo().value().has_value(); }, TimeoutMs));

    QSignalSpy voice(m_alice->manager, &KorviMucManagerV2::voiceRequestReceived);
    QSignalSpy invited(m_alice->manager, &KorviMucManagerV2::invitationReceived);
    QSignalSpy declined(m_alice->manager, &KorviMucManagerV2::invitationDeclined);
    int configChanges = 0;
    auto config = handle->roomConfig();
    // The notifier works as long as the returned object lives, so it is kept in a variable
    // although nothing reads it.
    const auto notifier = config.addNotifier([&] { ++configChanges; });
    // Covers both kinds of request that a change of configuration would cause: the room
    // information and the owner's configuration form.
    const auto requestsBefore
        = m_alice->sentWith(u"disco#info"_s).size() + m_alice->sentWith(u"muc#owner"_s).size();
    const auto messagesBefore = m_alice->messages.size();

    // The replacement works in place, so it is done on a copy.
    const auto forged = QString(stanza).replace(u"ROOM"_s, room);
    // Sent as written, without the peer building or correcting the stanza. The marker follows on
    // the same connection, and the order is kept on the way to Alice.
    m_carol->send({{u"do"_s, u"raw"_s}, {u"xml"_s, forged}});
    // A marker from Carol shows when everything before it has arrived.
    m_carol->send({{u"do"_s, u"message"_s},
                   {u"to"_s, room},
                   {u"type"_s, u"groupchat"_s},
                   {u"body"_s, u"marker"_s}});
    QVERIFY(KorviTest::waitUntil([&] { return m_alice->received(u"marker"_s); }, TimeoutMs));
    // The marker shows that the forged stanza has arrived; this short pause leaves time for
    // requests that the client would send as a delayed reaction.
    QTest::qWait(100);
    QCOMPARE(voice.size(), 0);
    QCOMPARE(invited.size(), 0);
    QCOMPARE(declined.size(), 0);
    QCOMPARE(configChanges, 0);
    QCOMPARE(m_alice->sentWith(u"disco#info"_s).size() + m_alice->sentWith(u"muc#owner"_s).size(),
             requestsBefore);
    // What is not the room's notice goes on as an ordinary message.
    if (QString::fromLatin1(QTest::currentDataTag()).startsWith(u"mediated"_s)) {
        // The one additional message is the invitation; the marker, being a message of the room,
        // does not count here.
        QCOMPARE(m_alice->messages.size(), messagesBefore + 1);
    }

    // The room's own notice after Bob changed the configuration: both fetched again.
    QVERIFY(KorviTest::peerConfigureRoom(
        *m_bob, room, configWith([](KorviMucRoomConfig &c) { c.setName(u"Renamed"_s); })));
    QVERIFY(KorviTest::waitUntil([&] { return configChanges == 1; }, TimeoutMs));
    QCOMPARE(handle->roomConfig().value()->name(), u"Renamed"_s);
    QVERIFY(m_alice->sentWith(u"disco#info"_s).size() > 0);
}

// Follows the number of fetches through the life of a watch: 1 after it is switched on, 2 after
// Bob's first change, and still 2 after a change made while it is off.
void tst_MucRoomV2Prosody::configurationWatch()
{
    const auto room = createRoom();
    QVERIFY(!room.isEmpty());
    QVERIFY(KorviTest::peerAdmin(*m_bob, room, u"jid='alice@localhost' affiliation='owner'"_s));
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    QVERIFY(handle->canConfigureRoom().value());
    int changes = 0;
    auto config = handle->roomConfig();
    const auto notifier = config.addNotifier([&] { ++changes; });

    // Counts everything sent in this namespace since the client was created. Alice does not submit
    // a configuration in this test, so the matches are her requests for it.
    const auto ownerGets = [&] { return m_alice->sentWith(u"muc#owner"_s).size(); };
    handle->setWatchRoomConfig(true);
    // A second call while the watch is on must not ask again; the count of 1 below covers both
    // calls.
    handle->setWatchRoomConfig(true);
    QVERIFY(KorviTest::waitUntil([&] { return changes == 1; }, TimeoutMs));
    QCOMPARE(ownerGets(), 1);
    QVERIFY(handle->isWatchingRoomConfig());

    // The other owner changes it: one notice, one fetch.
    QVERIFY(KorviTest::peerConfigureRoom(*m_bob, room, configWith([](KorviMucRoomConfig &c) {
        c.setDescription(u"Brewing room"_s);
    })));
    QVERIFY(KorviTest::waitUntil([&] { return changes == 2; }, TimeoutMs));
    QCOMPARE(ownerGets(), 2);
    QCOMPARE(handle->roomConfig().value()->description(), u"Brewing room"_s);
    // The description comes from the room information, which is fetched separately from the
    // configuration, so it has a wait of its own.
    QVERIFY(KorviTest::waitUntil([&] { return handle->description().value() == u"Brewing room"; },
                                 TimeoutMs));

    // Off: the next change is not fetched, the value stays.
    handle->setWatchRoomConfig(false);
    QVERIFY(KorviTest::peerConfigureRoom(*m_bob, room, configWith([](KorviMucRoomConfig &c) {
        c.setDescription(u"Quiet room"_s);
    })));
    // The new description proves that the notice has arrived and was acted upon. Without this
    // wait, an unchanged number of configuration requests would show nothing.
    QVERIFY(KorviTest::waitUntil([&] { return handle->description().value() == u"Quiet room"; },
                                 TimeoutMs));
    QCOMPARE(ownerGets(), 2);
    QCOMPARE(handle->roomConfig().value()->description(), u"Brewing room"_s);
}

// Shows which parts of a handle can be used in property bindings. The handle is taken while the
// join is still under way, so the bindings exist before there is anything to see.
void tst_MucRoomV2Prosody::handleBindings()
{
    const auto room = createRoom({}, false);
    QVERIFY(!room.isEmpty());
    // Not waited for yet: until the event loop runs, no presence can arrive, and the handle found
    // below is certain to have no occupants.
    const auto joining = KorviTest::resultOf(m_alice->manager->joinRoom(room, u"alice"_s));
    auto tracked = m_alice->manager->findRoom(room);
    QVERIFY(tracked);
    QVERIFY(tracked->participants().isEmpty());
    QVERIFY(!tracked->selfParticipant());

    // A binding over the own occupant follows it; one over the snapshot of occupants does not.
    int selfEvaluations = 0;
    // The binding is evaluated when the property is created and again when something it has read
    // changes. There is no own occupant at first, and it must cope with that, both now and after
    // leaving.
    QProperty<QString> self([&] {
        ++selfEvaluations;
        const auto participant = tracked->selfParticipant();
        return participant ? participant->nickname().value() : QString();
    });
    int listEvaluations = 0;
    QProperty<qsizetype> occupants([&] {
        ++listEvaluations;
        return tracked->participants().size();
    });
    QVERIFY(joining.wait(TimeoutMs));
    QCOMPARE(self.value(), u"alice"_s);
    // The room has occupants by now, but the value is from the single evaluation before the join.
    // participants() returns a copy of the list and gives the binding nothing to follow, so
    // current numbers need a new call.
    QCOMPARE(occupants.value(), 0);
    QCOMPARE(listEvaluations, 1);
    QVERIFY(!KorviTest::peerJoinRoom(*m_carol, room, u"carol"_s).isEmpty());
    // Bob, Alice and Carol. The direct call sees the newcomer, in contrast to the binding checked
    // next.
    QVERIFY(KorviTest::waitUntil([&] { return tracked->participants().size() == 3; }, TimeoutMs));
    QCOMPARE(occupants.value(), 0);
    QCOMPARE(listEvaluations, 1);

    const auto evaluationsBefore = selfEvaluations;
    const auto left = KorviTest::resultOf(tracked->leave());
    QVERIFY(left.wait(TimeoutMs));
    // Leaving takes away the own occupant, so the binding is evaluated again and falls back to the
    // empty string.
    QCOMPARE(self.value(), QString());
    QVERIFY(selfEvaluations > evaluationsBefore);
    // The occupants last known stay until the room is joined again.
    QCOMPARE(tracked->participants().size(), 3);
}

// Archived messages also come from the room's address, so the MUC manager could take them for new
// ones. They must end up in the result of the query and nowhere else.
void tst_MucRoomV2Prosody::archive()
{
    const auto room = createRoom({}, false);
    QVERIFY(!room.isEmpty());
    QVERIFY(bobSays(room, u"Archived one"_s));
    QVERIFY(bobSays(room, u"Archived two"_s));
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    // The spies start after the join, which may deliver the same two messages as history; that
    // delivery must not be counted.
    QSignalSpy messages(m_alice->manager, &KorviMucManagerV2::messageReceived);
    QSignalSpy history(m_alice->manager, &KorviMucManagerV2::roomHistoryReceived);
    auto *mam = m_alice->client.findExtension<KorviMamManager>();
    const auto result = KorviTest::resultOf(mam->retrieveMessages(room));
    QVERIFY(result.wait(TimeoutMs));
    const auto *retrieved = std::get_if<KorviMamManager::RetrievedMessages>(&*result);
    QVERIFY2(retrieved, qPrintable(errorText(result)));
    QStringList bodies;
    for (const auto &message : retrieved->messages) {
        bodies.append(message.body());
    }
    // Asks just for the two texts to be present, since the archive may hold further entries.
    QVERIFY2(bodies.contains(u"Archived one"_s) && bodies.contains(u"Archived two"_s),
             qPrintable(bodies.join(u", "_s)));
    QCOMPARE(messages.size(), 0);
    QCOMPARE(history.size(), 0);
}

// The name becomes the local part of the room's address in avatar() and is the sole difference
// between the rows in what is sent. The second column tells whether the photo fetched for the
// advertised hash is to be accepted.
void tst_MucRoomV2Prosody::avatar_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("matches");

    QTest::newRow("advertised hash") << u"portrait"_s << true;
    // Hexadecimal digits are compared as they are.
    QTest::newRow("upper-case hash") << u"upper"_s << false;
    QTest::newRow("a hash of another photo") << u"wrong"_s << false;
}

// Publishes one photo and follows the client's reaction to the hash that the room then advertises.
// The photo may be shown only if it fits the hash.
void tst_MucRoomV2Prosody::avatar()
{
    QFETCH(QString, name);
    QFETCH(bool, matches);

    // mod_vcard_muc keeps the avatar; the test's module advertises its hash in the standard field.
    KorviTest::ProsodyServer server;
    server.addPluginPath(KorviTest::dataPath(u"muc/prosody"_s));
    server.addMucComponent({u"vcard_muc"_s, u"muc_avatarhash_test"_s});
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(server.registerUser(user, u"secret-"_s + user), qPrintable(server.errorString()));
    }
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    PythonPeer bob;
    QVERIFY(server.startSlixmppPeer(bob, u"bob@localhost/slix"_s, u"secret-bob"_s));
    QVERIFY(!bob.take(u"ready"_s).isEmpty());
    const auto room = name + u"@"_s + server.mucService();
    QVERIFY2(KorviTest::peerCreateRoom(bob, room, u"bob"_s), qPrintable(bob.output()));
    // Alice is made an owner before she joins, because she publishes the room's avatar herself
    // below.
    QVERIFY(KorviTest::peerAdmin(bob, room, u"jid='alice@localhost' affiliation='owner'"_s));

    MucClient alice(server, u"alice"_s, u"avatar"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    // The room's own presence (the avatar update of mod_vcard_muc) comes with the join.
    const auto result = KorviTest::resultOf(alice.manager->joinRoom(room, u"alice"_s));
    QVERIFY(result.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<KorviMucRoomV2>(*result), qPrintable(errorText(result)));
    auto handle = std::get<KorviMucRoomV2>(*result);
    // Bob and Alice. The presence that the room sends for itself has no nickname and must not add
    // a third occupant.
    QCOMPARE(handle.participants().size(), 2);
    QVERIFY(KorviTest::waitUntil([&] { return handle.roomInfo().value().has_value(); }, TimeoutMs));

    int avatarChanges = 0;
    auto avatar = handle.avatar();
    const auto notifier = avatar.addNotifier([&] { ++avatarChanges; });
    // Matches publishing as well as fetching, since both use the same namespace. That is why 2 is
    // expected after setAvatar(): one request to store the photo and one to get it.
    const auto vCardGets = [&] { return alice.sentWith(u"vcard-temp"_s).size(); };
    // No hashes yet: the avatar is cleared without a request.
    handle.setWatchAvatar(true);
    QCOMPARE(avatarChanges, 1);
    QCOMPARE(vCardGets(), 0);

    const auto photo = QByteArrayLiteral("\x89PNG\r\n\x1a\nnot really a picture");
    const auto published
        = KorviTest::resultOf(handle.setAvatar(Korvi::Muc::Avatar {u"image/png"_s, photo}));
    QVERIFY(published.wait(TimeoutMs));
    QCOMPARE(errorText(published), u"<success>"_s);
    // The room announces the change; the new hash brings one vCard request.
    QVERIFY2(
        KorviTest::waitUntil([&] { return !handle.avatarHashes().value().isEmpty(); }, TimeoutMs),
        qPrintable(alice.describe()));
    QVERIFY(KorviTest::waitUntil([&] { return vCardGets() == 2; }, TimeoutMs));
    // The count above rises when the request is sent. The avatar can be judged only when the
    // answer has been processed, so the end of the fetch is awaited too.
    QVERIFY(KorviTest::waitUntil([&] { return !alice.d->trackedRoom(room)->avatarFetchInFlight; },
                                 TimeoutMs));
    if (matches) {
        QCOMPARE(avatarChanges, 2);
        QVERIFY(handle.avatar().value());
        QCOMPARE(handle.avatar().value()->contentType, u"image/png"_s);
        QCOMPARE(handle.avatar().value()->data, photo);
    } else {
        // The one change is that of switching the watch on. A photo that does not fit the hash is
        // dropped without touching the property.
        QCOMPARE(avatarChanges, 1);
        QVERIFY(!handle.avatar().value());
    }
    // Watching again with the same hashes asks for nothing.
    handle.setWatchAvatar(false);
    // The hashes have been dealt with already, also in the rows where the photo did not fit, so a
    // mismatch does not lead to the same request over and over.
    handle.setWatchAvatar(true);
    QTest::qWait(100);
    QCOMPARE(vCardGets(), 2);
}

// Covers both forms: the mediated one goes through the room, which passes it on under its own
// address, and the direct one goes from user to user.
void tst_MucRoomV2Prosody::invitations()
{
    // The room has a password so that the mediated invitation has one to carry. Carol could not
    // join without it and is not needed.
    const auto room = createRoom(configWith([](KorviMucRoomConfig &c) {
                                     c.setPasswordProtected(true);
                                     c.setPassword(u"cauldron"_s);
                                 }),
                                 false);
    QVERIFY(!room.isEmpty());

    // Bob invites Alice through the room, which names the room's password.
    QList<std::tuple<QString, Korvi::Muc::Invite, QString>> mediated;
    connect(m_alice->manager, &KorviMucManagerV2::invitationReceived, this,
            [&](const QString &jid, const Korvi::Muc::Invite &invite, const QString &password) {
                mediated.append({jid, invite, password});
            });
    m_bob->send({{u"do"_s, u"raw"_s},
                 {u"xml"_s,
                  u"<message to='%1'><x xmlns='http://jabber.org/protocol/muc#user'>"
                  "<invite to='alice@localhost'><reason>Brew with us</reason></invite>"
                  "</x></message>"_s.arg(room)}});
    // Prosody adds a direct invitation for older clients; the mediated one, which carries the
    // password, is what is reported.
    QList<Korvi::Muc::DirectInvitation> direct;
    connect(m_alice->manager, &KorviMucManagerV2::directInvitationReceived, this,
            [&](const Korvi::Muc::DirectInvitation &invitation) { direct.append(invitation); });
    QVERIFY(KorviTest::waitUntil([&] { return !mediated.isEmpty(); }, TimeoutMs));
    // Both forms of Bob's invitation are on their way to Alice; reporting the two would show her
    // the same invitation twice.
    QVERIFY(direct.isEmpty());
    const auto &[jid, invite, password] = mediated.first();
    QCOMPARE(jid, room);
    // The inviter as the room names it: its occupant JID.
    QCOMPARE(invite.from, room + u"/bob"_s);
    QCOMPARE(invite.reason, u"Brew with us"_s);
    QCOMPARE(password, u"cauldron"_s);

    // Alice declines through the room; Bob hears of it from the room.
    Korvi::Muc::Decline decline;
    // The decline goes back to the address the invitation named, so Alice need not know Bob's
    // account.
    decline.to = invite.from;
    decline.reason = u"Busy"_s;
    const auto declined = KorviTest::resultOf(m_alice->manager->declineInvitation(room, decline));
    QVERIFY(declined.wait(TimeoutMs));
    const auto atBob = m_bob->take(u"message"_s, TimeoutMs, [&](const QJsonObject &event) {
        return event[u"xml"].toString().contains(u"decline"_s);
    });
    // The bare address of the room: this is what sets a genuine decline apart from the forged one
    // in forgedNotices_data(), which arrives from an occupant.
    QCOMPARE(atBob[u"from"].toString(), room);
    QVERIFY(atBob[u"xml"].toString().contains(u"Busy"_s));

    // Direct invitations both ways.
    QList<std::pair<Korvi::Muc::DirectInvitation, QString>> directFrom;
    connect(m_alice->manager, &KorviMucManagerV2::directInvitationReceived, this,
            [&](const Korvi::Muc::DirectInvitation &invitation, const QString &from,
                const KorviMessage &) {
                directFrom.append({invitation, from});
            });
    m_bob->send({{u"do"_s, u"raw"_s},
                 {u"xml"_s,
                  u"<message to='alice@localhost/korvi'><x xmlns='jabber:x:conference' "
                  "jid='%1' reason='Join us'/></message>"_s.arg(room)}});
    QVERIFY(KorviTest::waitUntil([&] { return !directFrom.isEmpty(); }, TimeoutMs));
    QCOMPARE(directFrom.first().first.jid, room);
    QCOMPARE(directFrom.first().first.reason, u"Join us"_s);
    // Bob's real address with its resource, as no room stands between the two; the mediated
    // invitation gave his occupant address instead.
    QCOMPARE(directFrom.first().second, u"bob@localhost/slix"_s);

    // The message passed in supplies the body for clients that do not know invitations, and the
    // body is also how Bob's copy is found below.
    const auto sent = KorviTest::resultOf(m_alice->manager->sendDirectInvitation(
        u"bob@localhost"_s, Korvi::Muc::DirectInvitation(room, u"cauldron"_s, u"Come back"_s),
        KorviMessage({}, {}, u"An invitation"_s)));
    QVERIFY(sent.wait(TimeoutMs));
    const auto invitation = m_bob->take(u"message"_s, TimeoutMs, [&](const QJsonObject &event) {
        return event[u"body"].toString() == u"An invitation";
    });
    QVERIFY(invitation[u"xml"].toString().contains(u"jabber:x:conference"_s));
    QCOMPARE(invitation[u"type"].toString(), u"normal"_s);
    // The room's password travels, but the log does not show it.
    QVERIFY(std::none_of(m_alice->log.cbegin(), m_alice->log.cend(),
                         [](const QString &line) { return line.contains(u"cauldron"_s); }));
}

// Starts the tests with a QCoreApplication: the event loop is needed for the network and the
// waits, a display is not.
QTEST_GUILESS_MAIN(tst_MucRoomV2Prosody)
#include "tst_mucroomv2prosody.moc"
