// SPDX-License-Identifier: LGPL-2.1-or-later
// The task-based MUC manager without a server: the room and occupant records with their derived
// values, the registry of room sessions (reuse, lookup, pruning), the end of a session and of a
// connection with the tasks still waiting, the operation timeouts, and the self-ping planning on
// a clock the test moves.
#include "korvic2sstreammanager_p.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimuc_p.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korvioutgoingclient.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Korvi::Muc::Affiliation;
using Korvi::Muc::Role;
using Korvi::Private::MucHandleAccess;
using Korvi::Private::MucParticipantData;
using Korvi::Private::MucRoomData;

// Qt Test stores the cells of a data table as QVariant, so these optional types must be registered
// as metatypes before addColumn and QFETCH can use them. The macro has to stand at global scope,
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(std::optional<Role>)
Q_DECLARE_METATYPE(std::optional<Affiliation>)
Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

// Written all in lower case; findRoom() relies on that when it looks the same room up in mixed
// case.
QString roomJid()
{
    return u"lab@conference.localhost"_s;
}

// Builds the presence by parsing XML, so the records read the same fields as from a received
// stanza. An unset role or affiliation leaves the attribute out instead of writing a "none" value,
// which lets the tests see what a record falls back to. The arguments go into the XML unescaped,
// between single quotes, so they must not contain quotes or markup.
KorviPresence occupantPresence(const QString &from, std::optional<Role> role,
                               std::optional<Affiliation> affiliation,
                               const QString &occupantId = {}, const QString &realJid = {})
{
    // Each fragment brings its own leading space, so the item element stays well formed with any
    // mix of attributes, down to a bare <item/> when all of them are missing.
    QString item;
    if (role) {
        item += u" role='%1'"_s.arg(Korvi::Private::enumToString(*role));
    }
    if (affiliation) {
        item += u" affiliation='%1'"_s.arg(Korvi::Private::enumToString(*affiliation));
    }
    if (!realJid.isEmpty()) {
        item += u" jid='%1'"_s.arg(realJid);
    }
    QString id;
    if (!occupantId.isEmpty()) {
        id = u"<occupant-id xmlns='urn:xmpp:occupant-id:0' id='%1'/>"_s.arg(occupantId);
    }
    KorviPresence presence;
    // The three strings are passed to a single arg() call, which replaces them in one pass: a
    // percent sign inside a JID or an id is not taken for another placeholder.
    presence.parse(KorviTest::xmlToDom(
        u"<presence xmlns='jabber:client' from='%1'><x xmlns='http://jabber.org/protocol/muc#user'>"
        "<item%2/></x>%3</presence>"_s.arg(from, item, id)));
    return presence;
}

KorviMucRoomInfo roomInfo(std::optional<bool> subjectChangeable, const QString &description = {})
{
    KorviMucRoomInfo info;
    info.setSubjectChangeable(subjectChangeable);
    info.setDescription(description);
    return info;
}

// Counts the notifications of a property.
template<typename T> struct Notifications
{
    // The callback captures this, so the object must stay where it was built and must not be
    // moved. Adding a notifier does not call it, so the count starts at 0 and covers later changes
    // only.
    explicit Notifications(QBindable<T> bindable)
        : notifier(bindable.addNotifier([this] { ++count; }))
    { }
    int count = 0;
    // Unregisters the callback when destroyed. Declared after the counter, it is set up after it
    // and goes before it, so the callback cannot reach a dead counter.
    QPropertyNotifier notifier;
};

// The results of the tasks made by one addWaitingTasks() call, for a test to inspect after it has
// ended the session. A pending creation is not among them; connectionLoss() sets that one up
// itself.
struct Results
{
    KorviTest::TaskResult<Korvi::Private::MucRoomResult> join;
    KorviTest::TaskResult<Korvi::EmptyResult> leave;
    KorviTest::TaskResult<Korvi::EmptyResult> nickname;
    QList<KorviTest::TaskResult<Korvi::EmptyResult>> messages;
    KorviTest::TaskResult<Korvi::Private::MucRoomConfigResult> config;
};

// Turns the state of a task into text, so that a failed comparison prints what happened. The
// pending case has to come first, because the result can only be dereferenced once the task has
// finished. The two markers in angle brackets differ from the error texts the tests expect, so a
// task that is still waiting or that succeeded fails the comparison.
QString errorText(const auto &result)
{
    if (!result.finished()) {
        return u"<pending>"_s;
    }
    const auto *error = std::get_if<KorviError>(&*result);
    return error ? error->description : u"<success>"_s;
}

} // namespace

// Qt Test runs each private slot as a test and calls init() and cleanup() around every one, and
// around every row of a data table. A slot ending in _data fills the table for the slot of the
// same name. The tests reach into the private part of the manager to set up sessions and to call
// timeout handlers directly, without a server or real waiting.
class tst_MucManagerV2 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // Records
    void newRecord();
    void permissions_data();
    void permissions();
    void permissionsFollowTheState();
    void notifications();
    void participantRecord();

    // Manager and registry
    void discoveryFeatures();
    void endedSessionIsReused();
    void findRoom();
    void pruningKeepsLiveEntries();
    void sessionEndFinishesWaitingTasks();
    void connectionLoss_data();
    void connectionLoss();
    void operationTimeouts();
    void managerDestroyed();
    void notRegistered();
    void observersWhileShuttingDown();

    // Self-ping planning
    void selfPingPlanning();
    void selfPingThresholdZero();
    void selfPingSendFailureRetries();

private:
    // Enters a room into the registry as the joining code would, in `state`.
    std::shared_ptr<MucRoomData> enterRoom(const QString &jid,
                                           MucRoomData::State state = MucRoomData::Joined);
    // Gives the room a waiting task of every kind.
    Results addWaitingTasks(MucRoomData &room);

    // Owns the manager once it is added as an extension. The two raw pointers below only borrow
    // from it and dangle as soon as the client is reset or the extension is removed, so a test
    // that does either must not use them afterwards.
    std::unique_ptr<KorviClient> m_client;
    KorviMucManagerV2 *m_manager = nullptr;
    KorviMucManagerV2Private *d = nullptr;
    // The time the manager sees. Tests advance it by plain addition; nothing else moves it.
    KorviMucManagerV2Private::Clock::time_point m_now;
};

void tst_MucManagerV2::init()
{
    // Without the default managers, the client holds just the two extensions added here.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->addExtension(new KorviDiscoveryManager);
    m_manager = new KorviMucManagerV2;
    m_client->addExtension(m_manager);
    d = KorviMucManagerV2Private::get(m_manager);
    // Starting far from the epoch keeps times before m_now positive and makes a time that was
    // never set easy to tell from the present.
    m_now = KorviMucManagerV2Private::Clock::time_point(1000h);
    // The lambda reads m_now at each call, so a moved clock counts from the next planning on. The
    // QTimer objects still run on real time, which is why the tests compare intervals or call the
    // handlers themselves instead of waiting for a self-ping.
    d->clock = [this] { return m_now; };
}

void tst_MucManagerV2::cleanup()
{
    // Does nothing if the test has already destroyed the client, as connectionLoss() does for a
    // resumed stream.
    m_client.reset();
    // Runs deletions requested with deleteLater() now. They would otherwise wait for an event loop
    // and could spill over into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Fills in by hand what a join would have set, so no presence has to be exchanged. Only the Joined
// state sets the joined property. The returned pointer keeps the record alive after its session
// ends; a test that needs the record to expire must drop it.
std::shared_ptr<MucRoomData> tst_MucManagerV2::enterRoom(const QString &jid,
                                                         MucRoomData::State state)
{
    auto room = d->trackRoom(jid);
    room->state = state;
    room->nickname = u"hag"_s;
    room->joined = state == MucRoomData::Joined;
    room->lastActivity = m_now;
    // Has to come last, because the planning works from the state and the last activity set above.
    d->replanSelfPing();
    return room;
}

// Creates the promises without starting any timer, so the tasks finish only through what the test
// does next. Calling it again on a reused record replaces the finished promises with new ones.
Results tst_MucManagerV2::addWaitingTasks(MucRoomData &room)
{
    Results results;
    room.pendingJoin.emplace();
    results.join = KorviTest::resultOf(room.pendingJoin->task());
    room.pendingLeave.emplace();
    results.leave = KorviTest::resultOf(room.pendingLeave->task());
    room.pendingNicknameChange.emplace();
    results.nickname = KorviTest::resultOf(room.pendingNicknameChange->task());
    for (const auto &id : {u"m1"_s, u"m2"_s}) {
        // Looking up a new id creates the message entry along with its promise; the entry has no
        // timer yet.
        auto &message = room.pendingMessages[id];
        results.messages.append(KorviTest::resultOf(message.promise.task()));
    }
    auto &request = room.pendingRoomConfigRequests.emplace_back();
    results.config = KorviTest::resultOf(request.task());
    return results;
}

void tst_MucManagerV2::newRecord()
{
    // With no room information, configuration or own occupant set, the derived values show their
    // defaults: a room counts as public, while the other flags below are false.
    const MucRoomData room;
    QCOMPARE(room.state, MucRoomData::NotJoined);
    QVERIFY(room.isPublic.value());
    for (const auto *flag : {&room.isNonAnonymous, &room.isMembersOnly, &room.isModerated,
                             &room.isPersistent, &room.isPasswordProtected, &room.joined,
                             &room.subjectChangeable, &room.canSendMessages, &room.canChangeSubject,
                             &room.canSetRoles, &room.canSetAffiliations, &room.canConfigureRoom}) {
        QVERIFY(!flag->value());
    }
    QVERIFY(room.avatarOutdated);
    QVERIFY(room.description.value().isEmpty());
    QVERIFY(room.language.value().isEmpty());
    QVERIFY(room.contactJids.value().isEmpty());
    QVERIFY(room.avatarHashes.value().isEmpty());
    QVERIFY(!room.selfParticipant.value());
}

// The expected column has one position per permission, with a dash for a denied one. Role and
// affiliation act independently: "admin participant" gives S--A-, since the participant role
// allows sending, the admin affiliation allows changing affiliations, and changing roles takes a
// moderator. Only the owner row has the O for configuring the room.
void tst_MucManagerV2::permissions_data()
{
    QTest::addColumn<std::optional<Role>>("role");
    QTest::addColumn<std::optional<Affiliation>>("affiliation");
    QTest::addColumn<std::optional<bool>>("subjectChangeable");
    // send, subject, roles, affiliations, configure
    QTest::addColumn<QString>("expected");

    // Stands for a room whose information has not been received, as opposed to one that states
    // false.
    const std::optional<bool> unknown;
    QTest::newRow("no role") << std::optional<Role>() << std::optional<Affiliation>() << unknown
                             << u"-----"_s;
    QTest::newRow("role none") << std::optional(Role::None) << std::optional(Affiliation::None)
                               << std::optional(true) << u"-----"_s;
    QTest::newRow("visitor, subject changeable")
        << std::optional(Role::Visitor) << std::optional(Affiliation::None) << std::optional(true)
        << u"-----"_s;
    QTest::newRow("participant, no room information")
        << std::optional(Role::Participant) << std::optional(Affiliation::Member) << unknown
        << u"S----"_s;
    QTest::newRow("participant, subject not changeable")
        << std::optional(Role::Participant) << std::optional(Affiliation::None)
        << std::optional(false) << u"S----"_s;
    QTest::newRow("participant, subject changeable")
        << std::optional(Role::Participant) << std::optional(Affiliation::None)
        << std::optional(true) << u"SC---"_s;
    // A moderator may change the subject even though the room information denies it to
    // participants.
    QTest::newRow("moderator, subject not changeable")
        << std::optional(Role::Moderator) << std::optional(Affiliation::None)
        << std::optional(false) << u"SCR--"_s;
    QTest::newRow("admin participant")
        << std::optional(Role::Participant) << std::optional(Affiliation::Admin) << unknown
        << u"S--A-"_s;
    QTest::newRow("owner moderator") << std::optional(Role::Moderator)
                                     << std::optional(Affiliation::Owner) << unknown << u"SCRAO"_s;
    QTest::newRow("outcast visitor")
        << std::optional(Role::Visitor) << std::optional(Affiliation::Outcast) << unknown
        << u"-----"_s;
}

void tst_MucManagerV2::permissions()
{
    QFETCH(std::optional<Role>, role);
    QFETCH(std::optional<Affiliation>, affiliation);
    QFETCH(std::optional<bool>, subjectChangeable);
    QFETCH(QString, expected);

    MucRoomData room;
    // For an unknown value the room information stays unset altogether, so those rows cover the
    // missing record and not a record with an empty field.
    if (subjectChangeable) {
        room.roomInfo = roomInfo(subjectChangeable);
    }
    room.selfParticipant = std::make_shared<MucParticipantData>(
        occupantPresence(u"lab@conference.localhost/hag"_s, role, affiliation));
    // Joined into one string so that a mismatch shows all five permissions at once, in the order
    // of the table.
    const QString flags = QString(room.canSendMessages.value() ? u'S' : u'-')
        + (room.canChangeSubject.value() ? u'C' : u'-') + (room.canSetRoles.value() ? u'R' : u'-')
        + (room.canSetAffiliations.value() ? u'A' : u'-')
        + (room.canConfigureRoom.value() ? u'O' : u'-');
    QCOMPARE(flags, expected);
    // The property is a plain bool, so "unknown" and "not changeable" both read as false.
    QCOMPARE(room.subjectChangeable.value(), subjectChangeable.value_or(false));
}

void tst_MucManagerV2::permissionsFollowTheState()
{
    MucRoomData room;
    // Kept in a local variable so that the presence can be replaced later inside the same object
    // the room points to.
    const auto self = std::make_shared<MucParticipantData>(occupantPresence(
        u"lab@conference.localhost/hag"_s, Role::Participant, Affiliation::Member));
    room.selfParticipant = self;
    QVERIFY(room.canSendMessages.value());
    QVERIFY(!room.canChangeSubject.value());

    // The room information alone lets a participant change the subject.
    Notifications<bool> subject(QBindable<bool>(&room.canChangeSubject));
    room.roomInfo = roomInfo(true, u"Dark"_s);
    QVERIFY(room.canChangeSubject.value());
    QCOMPARE(room.description.value(), u"Dark"_s);
    // One assignment changes the description and the permission together, yet the permission
    // notifies once.
    QCOMPARE(subject.count, 1);

    // A new presence of the own occupant: the bindings follow its role and affiliation.
    QVERIFY(!room.canSetRoles.value());
    // The pointer in selfParticipant stays the same here. The change reaches the room only because
    // its bindings read the presence property of the participant, so that dependency has to
    // survive any change to the bindings.
    self->presence
        = occupantPresence(u"lab@conference.localhost/hag"_s, Role::Moderator, Affiliation::Owner);
    QVERIFY(room.canSetRoles.value());
    QVERIFY(room.canConfigureRoom.value());

    // Without the own occupant nothing is allowed.
    room.selfParticipant = nullptr;
    QVERIFY(!room.canSendMessages.value());
    QVERIFY(!room.canChangeSubject.value());
    QVERIFY(!room.canConfigureRoom.value());
    room.roomInfo = std::nullopt;
    QVERIFY(!room.subjectChangeable.value());
    QVERIFY(room.description.value().isEmpty());
}

// Shows which properties swallow an equal value. Assigning the same room information twice
// notifies once, while the configuration and the avatar notify on each assignment, even for
// nullopt over nullopt. Observers of those two must therefore cope with repeated notifications.
void tst_MucManagerV2::notifications()
{
    MucRoomData room;
    Notifications<std::optional<KorviMucRoomInfo>> info(
        QBindable<std::optional<KorviMucRoomInfo>>(&room.roomInfo));
    Notifications<std::optional<KorviMucRoomConfig>> config(
        QBindable<std::optional<KorviMucRoomConfig>>(&room.roomConfig));
    Notifications<std::optional<Korvi::Muc::Avatar>> avatar(
        QBindable<std::optional<Korvi::Muc::Avatar>>(&room.avatar));
    Notifications<QList<QString>> hashes(QBindable<QList<QString>>(&room.avatarHashes));

    room.roomInfo = roomInfo(true);
    room.roomInfo = roomInfo(true);
    QCOMPARE(info.count, 1);
    // The hashes did not change: a binding over an equal list notifies nobody.
    QCOMPARE(hashes.count, 0);

    KorviMucRoomConfig configuration;
    configuration.setName(u"Cave"_s);
    room.roomConfig = configuration;
    room.roomConfig = configuration;
    QCOMPARE(config.count, 2);
    room.avatar = std::nullopt;
    room.avatar = std::nullopt;
    QCOMPARE(avatar.count, 2);
}

void tst_MucManagerV2::participantRecord()
{
    const auto room = enterRoom(roomJid());
    // Without role and affiliation attributes both read as None, not as an unset value.
    const auto first = occupantPresence(u"lab@conference.localhost/witch"_s, std::nullopt,
                                        std::nullopt, u"id-1"_s, u"witch@localhost/broom"_s);
    room->occupantIds->supported = true;
    auto record = std::make_shared<MucParticipantData>(first, room->occupantIds);
    room->participants.emplace(u"witch"_s, record);
    const auto handle = MucHandleAccess::participant(record);
    QCOMPARE(handle.nickname().value(), u"witch"_s);
    QCOMPARE(handle.jid().value(), u"witch@localhost/broom"_s);
    QCOMPARE(handle.role().value(), Role::None);
    QCOMPARE(handle.affiliation().value(), Affiliation::None);
    QCOMPARE(handle.occupantId(), u"id-1"_s);

    // A later presence changes the bound values, not the occupant id.
    record->presence = occupantPresence(u"lab@conference.localhost/witch"_s, Role::Moderator,
                                        Affiliation::Admin, u"id-2"_s);
    QCOMPARE(handle.role().value(), Role::Moderator);
    QCOMPARE(handle.affiliation().value(), Affiliation::Admin);
    // The second presence carries no real JID, and the handle shows it as empty: bound values come
    // from the latest presence alone and are not carried over from an earlier one.
    QVERIFY(handle.jid().value().isEmpty());
    QCOMPARE(handle.occupantId(), u"id-1"_s);

    // After the session ends (and even when a new one starts) the handle keeps its last values.
    const auto roomHandle = MucHandleAccess::room(room);
    // Ending the session leaves the occupants in place; they are cleared only when trackRoom()
    // starts the next session on the same record. Until then a room handle still shows who was
    // there last.
    d->endSession(roomJid());
    QCOMPARE(roomHandle.participants().size(), 1);
    d->trackRoom(roomJid());
    QVERIFY(roomHandle.participants().isEmpty());
    QCOMPARE(handle.nickname().value(), u"witch"_s);
    QCOMPARE(handle.role().value(), Role::Moderator);
}

void tst_MucManagerV2::discoveryFeatures()
{
    QCOMPARE(m_manager->discoveryFeatures(), QList<QString> {u"http://jabber.org/protocol/muc"_s});
}

void tst_MucManagerV2::endedSessionIsReused()
{
    // This pointer keeps the record alive past the end of the session, which is what allows
    // trackRoom() to hand out the same object again.
    auto room = enterRoom(roomJid());
    const auto self = std::make_shared<MucParticipantData>(
        occupantPresence(u"lab@conference.localhost/hag"_s, Role::Participant, Affiliation::None));
    room->participants.emplace(u"hag"_s, self);
    room->selfParticipant = self;
    room->subject = u"Spells"_s;
    const auto handle = MucHandleAccess::room(room);
    // A copy of the number, taken before the session ends. It grows with the next session, so a
    // value remembered from an earlier one no longer matches although the record is the same.
    const auto firstSession = room->session;

    // Watches the whole test: ending a session through endSession() must not be announced as a
    // removal from the room.
    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);
    Notifications<bool> joined(handle.joined());
    d->endSession(roomJid());
    QCOMPARE(room->state, MucRoomData::NotJoined);
    QVERIFY(!handle.joined().value());
    QCOMPARE(joined.count, 1);
    QVERIFY(!handle.selfParticipant());
    // Kept across the end: subject, nickname, occupants.
    QCOMPARE(handle.subject().value(), u"Spells"_s);
    QCOMPARE(handle.nickname().value(), u"hag"_s);
    QCOMPARE(handle.participants().size(), 1);
    // The end moves the room from one registry to the other, and the next session of the same JID
    // moves it back.
    QVERIFY(d->rooms.empty());
    QCOMPARE(d->endedRooms.size(), 1u);

    // A new session of the JID takes the same record: the old handle shows it.
    const auto again = d->trackRoom(roomJid());
    QCOMPARE(again.get(), room.get());
    QVERIFY(again->session > firstSession);
    QVERIFY(handle.participants().isEmpty());
    QVERIFY(d->endedRooms.empty());
    QCOMPARE(removed.size(), 0);
}

void tst_MucManagerV2::findRoom()
{
    QVERIFY(!m_manager->findRoom(u"never@conference.localhost"_s));

    // The returned pointer is dropped on purpose. Once the session has ended, the handles found
    // below are the only owners of the record.
    enterRoom(roomJid());
    auto found = m_manager->findRoom(roomJid());
    QVERIFY(found);
    QVERIFY(found->joined().value());
    QCOMPARE(found->jid(), roomJid());
    QCOMPARE(found->manager(), m_manager);
    // Room JIDs are compared without regard to case; the handle keeps the session's spelling.
    auto typed = m_manager->findRoom(u"Lab@Conference.localhost"_s);
    QVERIFY(typed);
    QCOMPARE(typed->jid(), roomJid());

    // Ended and still held: found, not joined.
    d->endSession(roomJid());
    auto held = m_manager->findRoom(roomJid());
    QVERIFY(held);
    QVERIFY(!held->joined().value());

    // Ended and dropped: not found, and the stale entry is gone.
    found.reset();
    typed.reset();
    held.reset();
    // The expired entry is still counted here: expiry alone removes nothing, and the lookup on the
    // next line is what clears it out.
    QCOMPARE(d->endedRooms.size(), 1u);
    QVERIFY(!m_manager->findRoom(roomJid()));
    QVERIFY(d->endedRooms.empty());
}

// Every tenth room stays held, which makes four of them: 0, 10, 20 and 30. The registry of ended
// rooms grows to 32 entries, and ending the 33rd session drops the 28 expired ones. That leaves
// the four live entries and the new one, five in all.
void tst_MucManagerV2::pruningKeepsLiveEntries()
{
    std::vector<KorviMucRoomV2> kept;
    for (int i = 0; i < 33; ++i) {
        const auto jid = u"room%1@conference.localhost"_s.arg(i);
        auto room = enterRoom(jid);
        if (i % 10 == 0) {
            kept.push_back(MucHandleAccess::room(room));
        }
        // Released before the session ends, so that for a room without a handle the registry holds
        // the last reference and the entry expires together with the session.
        room.reset();
        d->endSession(jid);
        // Nothing is pruned while there are at most 32 entries; the 33rd prunes all but the live
        // ones (its own expires right after).
        QCOMPARE(d->endedRooms.size(), std::size_t(i == 32 ? kept.size() + 1 : i + 1));
    }
    for (const auto &handle : kept) {
        QVERIFY(d->endedRooms.contains(handle.jid()));
    }
}

void tst_MucManagerV2::sessionEndFinishesWaitingTasks()
{
    auto room = enterRoom(roomJid());
    auto results = addWaitingTasks(*room);
    // Never started, since the timeout handler is called directly. It is here to check that the
    // end of the session releases it.
    room->leaveTimer = Korvi::Private::makeMucTimer();

    // The leave times out: it reports that, and everything else learns that the session ended.
    d->onLeaveTimeout(roomJid());
    // A task takes a single result, so the leave must be given its own error before the general
    // end of the session fails whatever is still waiting. The failed join further down depends on
    // the same order.
    QCOMPARE(errorText(results.leave), u"Leaving room timed out."_s);
    QCOMPARE(errorText(results.join), u"The room session ended."_s);
    QCOMPARE(errorText(results.nickname), u"The room session ended."_s);
    for (const auto &message : std::as_const(results.messages)) {
        QCOMPARE(errorText(message), u"The room session ended."_s);
    }
    QCOMPARE(errorText(results.config),
             u"The room session ended before the configuration request completed."_s);
    QVERIFY(!d->trackedRoom(roomJid()));
    QVERIFY(!room->leaveTimer);
    QVERIFY(room->pendingMessages.empty());

    // A failed join reports its own error.
    room = enterRoom(roomJid(), MucRoomData::Joining);
    results = addWaitingTasks(*room);
    d->failJoin(roomJid(), KorviError {u"Cannot join MUC: "_s, {}});
    QCOMPARE(errorText(results.join), u"Cannot join MUC: "_s);
    QCOMPARE(errorText(results.leave), u"The room session ended."_s);
}

// canResume takes effect at the disconnection and smResumed at the next connection; newSession is
// the expected outcome. Rows that cannot resume never reconnect in the test, so their smResumed
// value is not used.
void tst_MucManagerV2::connectionLoss_data()
{
    QTest::addColumn<bool>("smEnabled");
    // Whether the session the stream ended can be resumed.
    QTest::addColumn<bool>("canResume");
    QTest::addColumn<bool>("smResumed");
    QTest::addColumn<bool>("newSession");
    QTest::newRow("without stream management") << false << false << false << true;
    QTest::newRow("stream management on a new stream") << true << true << false << true;
    QTest::newRow("resumed stream") << true << true << true << false;
    // A logout, a stream error or a stream the server closed.
    QTest::newRow("stream management, not resumable") << true << false << false << true;
}

void tst_MucManagerV2::connectionLoss()
{
    QFETCH(bool, smEnabled);
    QFETCH(bool, canResume);
    QFETCH(bool, smResumed);
    QFETCH(bool, newSession);

    auto room = enterRoom(roomJid());
    const auto handle = MucHandleAccess::room(room);
    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);

    // Every waiting task of the room, and the order in which they fail.
    QStringList failures;
    // Each call is a coroutine that stays suspended until its task finishes. The parameters are
    // copied into its frame, but the captured list is reached through the lambda object, so both
    // the lambda and the list must outlive every waiting task.
    const auto watch = [&failures](QString name, auto task) -> KorviTask<void> {
        const auto result = co_await task;
        failures.append(name + u": "_s + std::get<KorviError>(result).description);
    };
    room->pendingJoin.emplace();
    watch(u"join"_s, room->pendingJoin->task());
    room->pendingCreation.emplace();
    watch(u"creation"_s, room->pendingCreation->task());
    room->pendingLeave.emplace();
    watch(u"leave"_s, room->pendingLeave->task());
    room->pendingNicknameChange.emplace();
    watch(u"nickname"_s, room->pendingNicknameChange->task());
    // Both messages get the same label, so the comparison below does not depend on the order
    // between the two, only on their place after the nickname and before the configuration.
    for (const auto &id : {u"m1"_s, u"m2"_s}) {
        watch(u"message"_s, room->pendingMessages[id].promise.task());
    }
    watch(u"configuration"_s, room->pendingRoomConfigRequests.emplace_back().task());

    KorviTest::setStreamManagement(*m_client, smEnabled, false);
    // Must be set before the signal is emitted, because the value decides during the disconnection
    // whether the rooms end.
    m_client->stream()->c2sStreamManager().canResume = canResume;
    Q_EMIT m_client->disconnected();
    // A session that cannot be resumed ends at once; otherwise the next session decides.
    QCOMPARE(d->rooms.empty(), !canResume);
    if (canResume) {
        QVERIFY(failures.isEmpty());
        // Stream management is on in either case here; only the resumed flag tells the manager to
        // keep the rooms or to end them as belonging to an old session.
        KorviTest::setStreamManagement(*m_client, true, smResumed);
        Q_EMIT m_client->connected();
    }
    QCOMPARE(d->rooms.empty(), newSession);
    QCOMPARE(handle.joined().value(), !newSession);
    QCOMPARE(removed.size(), 0);
    if (!newSession) {
        QVERIFY(failures.isEmpty());
        QVERIFY(d->selfPingTimer.isActive());
        // The waiting tasks end with the manager, while the watchers above still exist.
        m_client.reset();
        // One each for join, creation, leave, nickname and configuration, plus two messages. The
        // client is gone from here on, so the test returns without touching the manager again.
        QCOMPARE(failures.size(), 7);
        QVERIFY(failures.first().endsWith(u"The MUC manager no longer exists."_s));
        return;
    }
    const QString text = u": Disconnected from server."_s;
    // The tasks fail in a fixed order, which happens to be the order in which they were created
    // above.
    QCOMPARE(failures,
             (QStringList {u"join"_s + text, u"creation"_s + text, u"leave"_s + text,
                           u"nickname"_s + text, u"message"_s + text, u"message"_s + text,
                           u"configuration"_s + text}));
    QVERIFY(!d->selfPingTimer.isActive());
}

void tst_MucManagerV2::operationTimeouts()
{
    QCOMPARE(d->operationTimeout, 30'000ms);
    // The own presence has arrived but the join is not complete, so the timeout still fails the
    // join and drops the session.
    auto room = enterRoom(roomJid(), MucRoomData::OwnPresenceReceived);
    room->pendingJoin.emplace();
    const auto join = KorviTest::resultOf(room->pendingJoin->task());
    d->onJoinTimeout(roomJid());
    QCOMPARE(errorText(join), u"Joining room timed out after 30 seconds."_s);
    QVERIFY(!d->trackedRoom(roomJid()));

    // Real timers, with a short timeout.
    d->operationTimeout = 20ms;
    room = enterRoom(roomJid());
    room->pendingNicknameChange.emplace();
    const auto nickname = KorviTest::resultOf(room->pendingNicknameChange->task());
    room->nicknameChangeTimer = Korvi::Private::makeMucTimer();
    const QString jid = roomJid();
    // The callback carries the JID and not the record, so the handler looks the room up again when
    // the timer fires.
    d->startOperationTimer(*room->nicknameChangeTimer,
                           [this, jid] { d->onNicknameChangeTimeout(jid); });
    auto &message = room->pendingMessages[u"m1"_s];
    const auto sent = KorviTest::resultOf(message.promise.task());
    message.timer = Korvi::Private::makeMucTimer();
    d->startOperationTimer(*message.timer, [this, jid] { d->onMessageTimeout(jid, u"m1"_s); });
    // The 5 seconds are only an upper bound for a slow machine; the timers are set to 20 ms.
    QVERIFY(nickname.wait(5000));
    QCOMPARE(errorText(nickname), u"Changing nickname timed out."_s);
    QVERIFY(sent.wait(5000));
    QCOMPARE(errorText(sent), u"Sending message timed out."_s);
    // Both leave the room joined.
    QVERIFY(d->trackedRoom(jid));
    QVERIFY(!room->nicknameChangeTimer);
    QVERIFY(room->pendingMessages.empty());

    // A timer released with its session never fires into the next one.
    room->leaveTimer = Korvi::Private::makeMucTimer();
    bool fired = false;
    d->startOperationTimer(*room->leaveTimer, [&fired] { fired = true; });
    d->endSession(jid);
    enterRoom(jid);
    // Five times the timeout, so a timer that had survived the end of its session would have fired
    // by now. The record is the same one, since the local pointer still holds it.
    QTest::qWait(100);
    QVERIFY(!fired);
    QVERIFY(d->trackedRoom(jid));
}

void tst_MucManagerV2::managerDestroyed()
{
    auto room = enterRoom(roomJid());
    const auto handle = MucHandleAccess::room(room);
    auto results = addWaitingTasks(*room);
    m_client->removeExtension(m_manager);
    // Both pointers dangle after the removal; clearing them keeps the rest of the test from using
    // them by mistake. The record and the handle live on through their own references.
    m_manager = nullptr;
    d = nullptr;
    // Nothing waits for a manager that is gone; the handle knows it is gone.
    const auto text = u"The MUC manager no longer exists."_s;
    QCOMPARE(errorText(results.join), text);
    QCOMPARE(errorText(results.leave), text);
    QCOMPARE(errorText(results.messages.last()), text);
    QCOMPARE(errorText(results.config), text);
    QVERIFY(!handle.manager());
    QVERIFY(!handle.joined().value());
}

void tst_MucManagerV2::notRegistered()
{
    // A manager on the stack that is never added to a client. Each operation must fail at once, as
    // no event loop runs here and an unfinished task would show up as pending.
    KorviMucManagerV2 manager;
    const auto text = u"The MUC manager is not registered with a client."_s;
    QCOMPARE(errorText(KorviTest::resultOf(manager.joinRoom(roomJid(), u"hag"_s))), text);
    QCOMPARE(errorText(KorviTest::resultOf(manager.createRoomAtJid(roomJid(), u"hag"_s))), text);
    QCOMPARE(errorText(KorviTest::resultOf(manager.createRoom(u"muc.example.org"_s, u"hag"_s,
                                                                u"lab"_s))),
             text);
    QCOMPARE(errorText(KorviTest::resultOf(manager.createRoom(u"muc.example.org"_s, u"hag"_s,
                                                                std::nullopt))),
             text);
    const auto unique = KorviTest::resultOf(manager.requestUniqueRoomName(u"muc.example.org"_s));
    // Checked on its own because the next line dereferences the result, which requires a finished
    // task.
    QVERIFY(unique.finished());
    QCOMPARE(std::get<KorviError>(*unique).description, text);
    QCOMPARE(errorText(KorviTest::resultOf(manager.declineInvitation(roomJid(), {}))), text);
    QCOMPARE(errorText(KorviTest::resultOf(manager.sendDirectInvitation(
                 u"crone@localhost"_s, Korvi::Muc::DirectInvitation(roomJid(), {}, {}),
                 KorviMessage()))),
             text);
    // There is no task to carry an error here, so a manager without a client simply finds nothing.
    QVERIFY(!manager.findRoom(roomJid()));
}

void tst_MucManagerV2::observersWhileShuttingDown()
{
    KorviTest::writeWithoutSession(*m_client);
    // Holds the records beyond the life of the manager, so that their joined property can still be
    // checked at the end.
    std::vector<std::shared_ptr<MucRoomData>> rooms;
    std::vector<QPropertyNotifier> notifiers;
    QList<KorviTest::TaskResult<KorviMucManagerV2::RoomResult>> joins;
    for (int i = 0; i < 4; ++i) {
        rooms.push_back(enterRoom(u"room%1@muc.example.org"_s.arg(i)));
        // An observer that starts new sessions while the manager goes.
        notifiers.push_back(rooms.back()->joined.addNotifier([this, i, &joins] {
            // Runs inside removeExtension(), when the teardown sets joined to false. At that
            // moment m_manager still points to the manager, since the test clears it only after
            // the call returns. Each join uses a JID of its own, so none can be taken for a repeat
            // of another.
            for (int j = 0; j < 20; ++j) {
                joins.append(KorviTest::resultOf(
                    m_manager->joinRoom(u"new%1-%2@muc.example.org"_s.arg(i).arg(j), u"hag"_s)));
            }
        }));
    }
    m_client->removeExtension(m_manager);
    m_manager = nullptr;
    d = nullptr;
    // Four rooms with 20 joins each. The number also shows that the observers ran four times in
    // total, as each run adds 20.
    QCOMPARE(joins.size(), 80);
    // None of them waits for a manager that is gone.
    for (const auto &join : std::as_const(joins)) {
        QCOMPARE(errorText(join), u"The MUC manager no longer exists."_s);
    }
    for (const auto &room : rooms) {
        QVERIFY(!room->joined.value());
    }
}

void tst_MucManagerV2::selfPingPlanning()
{
    QCOMPARE(m_manager->selfPingSilenceThreshold(), 300'000ms);
    QVERIFY(!d->selfPingTimer.isActive());

    // Rooms that are not joined, or changing their nickname, are not pinged.
    enterRoom(u"joining@conference.localhost"_s, MucRoomData::Joining);
    enterRoom(u"creating@conference.localhost"_s, MucRoomData::Creating);
    QVERIFY(!d->selfPingTimer.isActive());
    auto first = enterRoom(u"first@conference.localhost"_s);
    QVERIFY(d->selfPingTimer.isActive());
    QCOMPARE(d->selfPingTimer.interval(), 300'000);

    // The earliest deadline of the eligible rooms.
    m_now += 100s;
    // The first room was active 100 s ago and is due in 200 s, the new one in 300 s, so the timer
    // follows the first.
    auto second = enterRoom(u"second@conference.localhost"_s);
    QCOMPARE(d->selfPingTimer.interval(), 200'000);
    // Takes the first room out of the planning, which leaves the second with its full 300 s.
    // Changing the pending state does not move the timer by itself; it takes a call to replan.
    first->pendingNicknameChange.emplace();
    d->replanSelfPing();
    QCOMPARE(d->selfPingTimer.interval(), 300'000);
    first->pendingNicknameChange.reset();
    d->replanSelfPing();
    QCOMPARE(d->selfPingTimer.interval(), 200'000);

    // A sign of life moves a deadline later only: the running timer is kept, and fires early.
    first->lastActivity = m_now;
    // Both rooms are now due in 300 s, but this call leaves the running 200 s timer alone. Only
    // the full replanning after it moves the interval to 300 s.
    d->replanSelfPingAfterActivity();
    QCOMPARE(d->selfPingTimer.interval(), 200'000);
    d->replanSelfPing();
    QCOMPARE(d->selfPingTimer.interval(), 300'000);

    // A deadline in the past gives an interval of 0; milliseconds are truncated.
    m_now += 400s + 999us;
    d->replanSelfPing();
    QCOMPARE(d->selfPingTimer.interval(), 0);
    second->lastActivity = m_now;
    // The first room is due after 300,000 ms less 1.5 ms, that is 299,998.5 ms, and the fraction
    // is cut off. The second one has the full 300,000 ms, so the first sets the interval.
    first->lastActivity = m_now - 1500us;
    d->replanSelfPing();
    QCOMPARE(d->selfPingTimer.interval(), 299'998);
}

void tst_MucManagerV2::selfPingThresholdZero()
{
    enterRoom(roomJid());
    QVERIFY(d->selfPingTimer.isActive());
    // A threshold of zero switches the self-ping off and stops the running timer at once.
    m_manager->setSelfPingSilenceThreshold(0ms);
    QVERIFY(!d->selfPingTimer.isActive());
    // A timeout that still arrives does nothing.
    m_now += 1h;
    d->onSelfPingTimer();
    QVERIFY(!d->trackedRoom(roomJid())->selfPingInFlight);
    QVERIFY(!d->selfPingTimer.isActive());

    // Setting a threshold plans again without further calls. The room was last active an hour ago,
    // far more than 60 s, so its ping is due immediately.
    m_manager->setSelfPingSilenceThreshold(60s);
    QVERIFY(d->selfPingTimer.isActive());
    QCOMPARE(d->selfPingTimer.interval(), 0);
}

void tst_MucManagerV2::selfPingSendFailureRetries()
{
    // Without a connection the ping cannot be sent: a retry, never a removal.
    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);
    auto room = enterRoom(roomJid());
    for (const auto retry : {30s, 60s, 120s}) {
        // Puts the room past its deadline each time, whatever delay the previous round has set.
        m_now += 1h;
        d->onSelfPingTimer();
        QVERIFY(!room->selfPingInFlight);
        // A retry is expressed by moving the last activity back, not by a deadline of its own.
        // With the threshold of 300 s, a retry in 30 s means an activity 270 s ago, and one in 120
        // s means 180 s ago. Code that reads lastActivity must expect such computed values.
        QCOMPARE(room->lastActivity + m_manager->selfPingSilenceThreshold(), m_now + retry);
        QCOMPARE(std::chrono::milliseconds(d->selfPingTimer.interval()), retry);
    }
    // The fourth failure in a row counts as still joined.
    m_now += 1h;
    d->onSelfPingTimer();
    // The counter starts over and the room gets a full silence period, as after a real sign of
    // life.
    QCOMPARE(room->selfPingRetries, 0);
    QCOMPARE(room->lastActivity, m_now);
    QCOMPARE(d->selfPingTimer.interval(), 300'000);
    QCOMPARE(removed.size(), 0);
}

// Runs the tests under a QCoreApplication without a GUI; its event loop is enough for timers and
// waits. The moc file is included below because a class with Q_OBJECT is declared in this source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_MucManagerV2)
#include "tst_mucmanagerv2.moc"
