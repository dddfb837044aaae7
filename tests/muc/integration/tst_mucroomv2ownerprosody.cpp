// SPDX-License-Identifier: LGPL-2.1-or-later
// Owners, moderators and members of rooms of the test Prosody ("muc" component with
// mod_muc_unique) through the task-based MUC API, with slixmpp users on the other side: unique room
// names and room creation, the locked room until it is configured, cancelling a creation,
// destroying a room, a creation that meets an existing room, configuration requests with and
// without the watch, roles and affiliations with their lists, registration with a room and the
// reserved nickname, voice requests both ways and invitations through the room.
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimuc_p.h"
#include "korvimucfixtures.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korviutils.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Muc::Affiliation;
using Korvi::Muc::Role;
using Korvi::Private::MucRoomData;
using KorviTest::MucClient;
using KorviTest::PythonPeer;
using RoomResult = KorviMucManagerV2::RoomResult;

namespace {

// The limit holds for each single wait, not for a whole test function.
constexpr int TimeoutMs = 20'000;

// Turns a result into text for comparisons, so that a failing QCOMPARE prints the error's
// description and not just "false". Whatever the success type is, anything but a KorviError counts
// as "<success>".
QString errorText(const auto &result)
{
    const auto *error = std::get_if<KorviError>(&*result);
    return error ? error->description : u"<success>"_s;
}

// Gives a value only if the task failed with a stanza error. Success and errors of another kind
// both give nullopt, so QVERIFY(condition(...)) demands a refusal that came as a stanza, not just
// any failure.
template<typename T> std::optional<KorviStanza::Error::Condition> condition(const T &result)
{
    const KorviError *error = std::get_if<KorviError>(&*result);
    if (const auto stanzaError = error ? error->value<KorviStanza::Error>() : std::nullopt) {
        return stanzaError->condition();
    }
    return std::nullopt;
}

// Runs the event loop until the task ends or the time is up. After a timeout it warns and still
// returns the unfinished result, which is why the helpers below ask finished() before they read
// the value.
template<typename Task> auto finished(Task &&task)
{
    auto result = KorviTest::resultOf(std::forward<Task>(task));
    if (!result.wait(TimeoutMs)) {
        qWarning() << "A task did not finish in time";
    }
    return result;
}

// Builds a configuration within one expression. The callable changes the object by reference, so a
// lambda that calls setName(u"Kettle"_s) gives a configuration with that name and defaults for the
// rest.
KorviMucRoomConfig configWith(auto change)
{
    KorviMucRoomConfig config;
    change(config);
    return config;
}

} // namespace

class tst_MucRoomV2OwnerProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void uniqueNames();
    void createAndConfigure();
    void cancelCreation();
    void destroy();
    void alreadyExists();
    void configurationRequests();
    void moderation();
    void registration();
    void voiceRequests();
    void inviteThroughRoom();

private:
    // One test object and one server serve all test functions, so the counter keeps growing:
    // "owned1@" for the first room, "owned2@" for the next. No test then meets a room that an
    // earlier one left behind.
    QString nextRoom() { return u"owned%1@"_s.arg(++m_rooms) + m_server.mucService(); }
    // A room created and configured by Bob.
    QString bobsRoom(const KorviMucRoomConfig &config = {});
    std::optional<KorviMucRoomV2> aliceJoins(const QString &room);
    // Alice creates the room and unlocks it with the configuration.
    std::optional<KorviMucRoomV2> aliceCreates(const QString &room,
                                               const KorviMucRoomConfig &config = {});
    // The occupant of Alice's room with that nickname, once it is there.
    std::optional<KorviMucParticipant> occupant(const KorviMucRoomV2 &room, const QString &nick);
    // The next presence of room/nick that the peer receives, with its XML.
    QString presenceOf(PythonPeer &peer, const QString &occupantJid);

    // Declared before the users, so it is destroyed after them, as members go in reverse order.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<PythonPeer> m_bob;
    std::unique_ptr<PythonPeer> m_carol;
    std::unique_ptr<MucClient> m_alice;
    int m_rooms = 0;
};

void tst_MucRoomV2OwnerProsody::initTestCase()
{
    // The component and the accounts are set up before start(), so the server has them from the
    // beginning. The passwords follow the pattern that init() uses again for the peers.
    m_server.addMucComponent();
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_MucRoomV2OwnerProsody::init()
{
    // The pairs hold pointers to the members, so the assignment through *peer fills m_bob and
    // m_carol themselves and not copies in the loop.
    for (auto [peer, user] : {std::pair {&m_bob, u"bob"_s}, std::pair {&m_carol, u"carol"_s}}) {
        *peer = std::make_unique<PythonPeer>();
        QVERIFY2(
            m_server.startSlixmppPeer(**peer, user + u"@localhost/slix"_s, u"secret-"_s + user),
            qPrintable((*peer)->output()));
        // Starting the process is not enough: the test goes on only after the peer's "ready"
        // event, so that later commands find it prepared.
        QVERIFY2(!(*peer)->take(u"ready"_s).isEmpty(), qPrintable((*peer)->output()));
    }
    // The resource matters: voiceRequests() expects the full JID alice@localhost/korvi in the form
    // that the room forwards.
    m_alice = std::make_unique<MucClient>(m_server, u"alice"_s, u"korvi"_s);
    QVERIFY2(m_alice->connect(), qPrintable(m_alice->describe()));
}

void tst_MucRoomV2OwnerProsody::cleanup()
{
    // Only the users go; the server runs on. Each test function begins with new sessions, while
    // rooms and affiliations on the server may outlast it.
    m_alice.reset();
    m_bob.reset();
    m_carol.reset();
}

QString tst_MucRoomV2OwnerProsody::bobsRoom(const KorviMucRoomConfig &config)
{
    const auto room = nextRoom();
    // A failure is reported as an empty string with the peer's output in the log, so callers check
    // isEmpty() before they use the name.
    if (!KorviTest::peerCreateRoom(*m_bob, room, u"bob"_s, config)) {
        qWarning() << "Bob could not create" << room << m_bob->output();
        return {};
    }
    return room;
}

std::optional<KorviMucRoomV2> tst_MucRoomV2OwnerProsody::aliceJoins(const QString &room)
{
    const auto result = finished(m_alice->manager->joinRoom(room, u"alice"_s));
    // The order of the two checks matters: the value is read only when the task has finished.
    if (!result.finished() || !std::holds_alternative<KorviMucRoomV2>(*result)) {
        qWarning() << "Alice could not join" << room << m_alice->describe();
        return std::nullopt;
    }
    return std::get<KorviMucRoomV2>(*result);
}

std::optional<KorviMucRoomV2> tst_MucRoomV2OwnerProsody::aliceCreates(const QString &room,
                                                                     const KorviMucRoomConfig &config)
{
    const auto created = finished(m_alice->manager->createRoomAtJid(room, u"alice"_s));
    if (!created.finished() || !std::holds_alternative<KorviMucRoomV2>(*created)) {
        qWarning() << "Alice could not create" << room << m_alice->describe();
        return std::nullopt;
    }
    // The room is still locked at this point. The handle from the creation is the one that sends
    // the configuration, and it is returned only when that has succeeded, so callers get a room
    // that others can enter.
    auto handle = std::get<KorviMucRoomV2>(*created);
    const auto configured = finished(handle.setRoomConfig(config));
    if (!configured.finished() || errorText(configured) != u"<success>") {
        qWarning() << "Alice could not configure" << room << m_alice->describe();
        return std::nullopt;
    }
    return handle;
}

std::optional<KorviMucParticipant> tst_MucRoomV2OwnerProsody::occupant(const KorviMucRoomV2 &room,
                                                                      const QString &nick)
{
    // The participant is returned as a handle whose properties are read anew each time. Tests keep
    // it and later see changed roles through role().value() without looking the occupant up again.
    std::optional<KorviMucParticipant> found;
    // Nothing when the occupant does not come.
    (void)KorviTest::waitUntil(
        [&] {
            for (const auto &participant : room.participants()) {
                if (participant.nickname().value() == nick) {
                    found = participant;
                }
            }
            return found.has_value();
        },
        TimeoutMs);
    return found;
}

// The muc#user payload of a stanza's XML.
static QDomElement mucUser(const QString &xml)
{
    const auto stanza = KorviTest::xmlToDom(xml);
    // A stanza may carry several x elements, for example one for an avatar hash beside the one for
    // the room, so the namespace decides and not the first match. Without a match the result is a
    // null element, whose children and attributes read as empty, so callers can chain calls
    // without a check.
    for (auto x = stanza.firstChildElement(u"x"_s); !x.isNull(); x = x.nextSiblingElement(u"x"_s)) {
        if (x.namespaceURI() == u"http://jabber.org/protocol/muc#user") {
            return x;
        }
    }
    return {};
}

static QDomElement mucUserItem(const QString &xml)
{
    return mucUser(xml).firstChildElement(u"item"_s);
}

QString tst_MucRoomV2OwnerProsody::presenceOf(PythonPeer &peer, const QString &occupantJid)
{
    // Presences of other occupants do not match the filter. If none matches in time, the missing
    // "xml" key reads as an empty string, and the comparisons in the caller fail on empty values.
    return peer
        .take(u"presence"_s, TimeoutMs,
              [&](const QJsonObject &event) { return event[u"from"].toString() == occupantJid; })
        [u"xml"]
        .toString();
}

void tst_MucRoomV2OwnerProsody::uniqueNames()
{
    const auto service = m_server.mucService();
    const auto unique = finished(m_alice->manager->requestUniqueRoomName(service));
    QVERIFY2(std::holds_alternative<QString>(*unique), qPrintable(errorText(unique)));
    const auto jid = std::get<QString>(*unique);
    QVERIFY(jid.endsWith(u'@' + service));
    // The check above would also accept a bare "@" and the service name, so the part before the @
    // is tested by itself.
    QVERIFY(jid.section(u'@', 0, 0).size() > 0);

    // Counts the sent stanzas that mention the feature. The difference between two counts tells
    // how many requests a single call caused.
    const auto uniqueRequests = [&] { return m_alice->sentWith(u"muc#unique"_s).size(); };
    const auto before = uniqueRequests();
    // Without a name the manager has to ask the service for one, which makes exactly one more
    // request. The call with the name "named" below must leave the count as it is.
    const auto generated = finished(m_alice->manager->createRoom(service, u"alice"_s, std::nullopt));
    QVERIFY2(std::holds_alternative<KorviMucRoomV2>(*generated), qPrintable(errorText(generated)));
    QCOMPARE(uniqueRequests(), before + 1);
    const auto generatedRoom = std::get<KorviMucRoomV2>(*generated);
    QVERIFY(generatedRoom.jid().endsWith(u'@' + service));
    QVERIFY(generatedRoom.jid() != jid);

    const auto named = finished(m_alice->manager->createRoom(service, u"alice"_s, u"named"_s));
    QVERIFY2(std::holds_alternative<KorviMucRoomV2>(*named), qPrintable(errorText(named)));
    QCOMPARE(std::get<KorviMucRoomV2>(*named).jid(), u"named@"_s + service);
    QCOMPARE(uniqueRequests(), before + 1);
}

void tst_MucRoomV2OwnerProsody::createAndConfigure()
{
    const auto room = nextRoom();
    const auto created = finished(m_alice->manager->createRoomAtJid(room, u"alice"_s));
    QVERIFY2(std::holds_alternative<KorviMucRoomV2>(*created), qPrintable(errorText(created)));
    auto handle = std::get<KorviMucRoomV2>(*created);
    // The creation task ends while the room is still locked. The client therefore tracks a state
    // of its own between entering and being joined, in which joined() is false but configuring is
    // already allowed, as that is the step that completes the creation.
    QCOMPARE(m_alice->d->trackedRoom(room)->state, MucRoomData::Creating);
    QVERIFY(!handle.joined().value());
    QVERIFY(handle.canConfigureRoom().value());
    // Locked: nobody else gets in yet.
    const auto refused = KorviTest::peerJoinRoom(*m_carol, room, u"carol"_s);
    QCOMPARE(refused[u"type"].toString(), u"error"_s);
    // The room's new, empty subject is no message for the application.
    QVERIFY(std::none_of(m_alice->messages.cbegin(), m_alice->messages.cend(),
                         [&](const KorviMessage &message) { return message.from().startsWith(room); }));

    // Requests to the room itself, not to its occupants.
    const auto infoRequests = [&] {
        return m_alice->sentWith(u"disco#info"_s)
            .filter(QRegularExpression(u"to=[\"']"_s + QRegularExpression::escape(room) + u"[\"']"_s))
            .size();
    };
    const auto infoBefore = infoRequests();
    const auto configured = finished(handle.setRoomConfig(
        configWith([](KorviMucRoomConfig &c) { c.setName(u"Cauldron"_s); })));
    QCOMPARE(errorText(configured), u"<success>"_s);
    QCOMPARE(m_alice->d->trackedRoom(room)->state, MucRoomData::Joined);
    QVERIFY(handle.joined().value());
    // Unlocking the room makes the client ask once for the room's information. The count shows
    // that the request went out; the answer comes later, hence the wait for roomInfo() in the next
    // line.
    QCOMPARE(infoRequests(), infoBefore + 1);
    QVERIFY(KorviTest::waitUntil([&] { return handle.roomInfo().value().has_value(); }, TimeoutMs));
    QVERIFY(!KorviTest::peerJoinRoom(*m_carol, room, u"carol"_s).isEmpty());
    // The refused attempt above also gave a non-empty event, so the join counts only once Alice
    // sees Carol among the occupants.
    QVERIFY(occupant(handle, u"carol"_s));

    // Configuring a joined room changes no state.
    const auto again = finished(handle.setRoomConfig(
        configWith([](KorviMucRoomConfig &c) { c.setName(u"Kettle"_s); })));
    QCOMPARE(errorText(again), u"<success>"_s);
    QVERIFY(handle.joined().value());
}

void tst_MucRoomV2OwnerProsody::cancelCreation()
{
    const auto room = nextRoom();
    const auto created = finished(m_alice->manager->createRoomAtJid(room, u"alice"_s));
    QVERIFY2(std::holds_alternative<KorviMucRoomV2>(*created), qPrintable(errorText(created)));
    auto handle = std::get<KorviMucRoomV2>(*created);
    const auto cancelled = finished(handle.cancelRoomCreation());
    QCOMPARE(errorText(cancelled), u"<success>"_s);
    // The manager forgets the room, but the handle keeps its data alive. The state is therefore
    // read through the handle, where it has to be NotJoined and not stay at Creating.
    QVERIFY(!m_alice->d->trackedRoom(room));
    QCOMPARE(Korvi::Private::MucHandleAccess::data(handle)->state, MucRoomData::NotJoined);
    // The room is gone.
    auto *disco = m_alice->client.findExtension<KorviDiscoveryManager>();
    const auto info = finished(disco->info(room, {}, KorviDiscoveryManager::Fresh));
    // An error is the wanted outcome here: a room that still existed would answer with its
    // information.
    QVERIFY2(std::holds_alternative<KorviError>(*info), "the room still answers");
}

void tst_MucRoomV2OwnerProsody::destroy()
{
    const auto room = nextRoom();
    auto handle = aliceCreates(room);
    QVERIFY(handle);
    QVERIFY(!KorviTest::peerJoinRoom(*m_carol, room, u"carol"_s).isEmpty());
    QSignalSpy removed(m_alice->manager, &KorviMucManagerV2::removedFromRoom);

    const auto destroyed
        = finished(handle->destroyRoom(u"Closing time"_s, u"elsewhere@"_s + m_server.mucService()));
    QCOMPARE(errorText(destroyed), u"<success>"_s);
    // As after a cancelled creation, the tracked entry goes while the handle remains usable and
    // reports that Alice is no longer joined.
    QVERIFY(!m_alice->d->trackedRoom(room));
    QVERIFY(!handle->joined().value());
    // Carol learns why and where to go.
    const auto atCarol = presenceOf(*m_carol, room + u"/carol"_s);
    // The room puts the destroy element into the muc#user payload of the presence that removes
    // each occupant. The other room is its jid attribute, the reason a child element.
    const auto destroy = mucUser(atCarol).firstChildElement(u"destroy"_s);
    QCOMPARE(destroy.attribute(u"jid"_s), u"elsewhere@"_s + m_server.mucService());
    QCOMPARE(destroy.firstChildElement(u"reason"_s).text(), u"Closing time"_s);
}

void tst_MucRoomV2OwnerProsody::alreadyExists()
{
    const auto room = bobsRoom();
    QVERIFY(!room.isEmpty());
    const auto created = finished(m_alice->manager->createRoomAtJid(room, u"alice"_s));
    // In MUC, creating and joining use the same presence, so Alice learns that the room exists
    // only by entering it. The manager has to turn that join into an error and leave again.
    QCOMPARE(errorText(created), u"Room already exists."_s);
    QVERIFY(!m_alice->d->trackedRoom(room));
    // Alice does not stay behind in Bob's room.
    QVERIFY(!m_bob
                 ->take(u"presence"_s, TimeoutMs,
                        [&](const QJsonObject &event) {
                            return event[u"from"].toString() == room + u"/alice"_s
                                && event[u"type"].toString() == u"unavailable";
                        })
                 .isEmpty());
}

void tst_MucRoomV2OwnerProsody::configurationRequests()
{
    const auto room = bobsRoom();
    QVERIFY(!room.isEmpty());
    // The rights are given before Alice joins, so she enters as an owner and may read the
    // configuration from the start.
    QVERIFY(KorviTest::peerAdmin(*m_bob, room, u"jid='alice@localhost' affiliation='owner'"_s));
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    const auto ownerGets = [&] { return m_alice->sentWith(u"muc#owner"_s).size(); };
    int changes = 0;
    auto config = handle->roomConfig();
    // The notifier has to stay in a variable: its destructor ends the subscription, and the
    // counter would then stay at zero.
    const auto notifier = config.addNotifier([&] { ++changes; });

    // Unwatched: every request asks the room.
    const auto before = ownerGets();
    // Both requests start before either is waited for. If the second shared the answer of the
    // first, the count would rise by one and not by two. The notifier also has to fire for each
    // answer.
    auto first = KorviTest::resultOf(handle->requestRoomConfig(false));
    auto second = KorviTest::resultOf(handle->requestRoomConfig(false));
    QVERIFY(first.wait(TimeoutMs) && second.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviMucRoomConfig>(*first));
    QVERIFY(std::holds_alternative<KorviMucRoomConfig>(*second));
    QCOMPARE(ownerGets(), before + 2);
    QCOMPARE(changes, 2);
    QVERIFY(!handle->isWatchingRoomConfig());

    // Watched from now on: one request now, one per change notice of the room.
    const auto watched = KorviTest::resultOf(handle->requestRoomConfig(true));
    QVERIFY(handle->isWatchingRoomConfig());
    QVERIFY(watched.wait(TimeoutMs));
    QCOMPARE(ownerGets(), before + 3);
    QVERIFY(KorviTest::peerConfigureRoom(
        *m_bob, room, configWith([](KorviMucRoomConfig &c) { c.setName(u"By Bob"_s); })));
    // Reading through the optional is fine here, as the earlier requests have already filled it.
    // Alice sends nothing herself: the change notice makes the client fetch the configuration
    // again.
    QVERIFY(KorviTest::waitUntil([&] { return handle->roomConfig().value()->name() == u"By Bob"; },
                                 TimeoutMs));
    // The sum so far: two unwatched requests, one at the start of the watch and one after Bob's
    // change.
    QCOMPARE(ownerGets(), before + 4);
    // Answered from the watched value.
    const auto cached = KorviTest::resultOf(handle->requestRoomConfig());
    // There is no wait before this check: the task has to be finished on return, and the count
    // below confirms that no stanza went out for it.
    QVERIFY(cached.finished());
    QCOMPARE(std::get<KorviMucRoomConfig>(*cached).name(), u"By Bob"_s);
    QCOMPARE(ownerGets(), before + 4);
}

void tst_MucRoomV2OwnerProsody::moderation()
{
    // In a moderated room, newcomers without an affiliation enter as visitors. That gives the
    // voice and devoice steps below a role to change.
    const auto room = bobsRoom(configWith([](KorviMucRoomConfig &c) { c.setModerated(true); }));
    QVERIFY(!room.isEmpty());
    QVERIFY(KorviTest::peerAdmin(*m_bob, room, u"jid='alice@localhost' affiliation='member'"_s));
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    QVERIFY(!KorviTest::peerJoinRoom(*m_carol, room, u"carol"_s).isEmpty());
    auto carol = occupant(*handle, u"carol"_s);
    QVERIFY(carol);
    QCOMPARE(carol->role().value(), Role::Visitor);

    // A member without moderation rights: the room refuses, with its stanza error.
    QVERIFY(condition(finished(handle->setRole(*carol, Role::Participant))));
    QVERIFY(condition(finished(handle->setAffiliation(u"carol@localhost"_s, Affiliation::Member))));
    QVERIFY(condition(finished(handle->requestAffiliationList(Affiliation::Owner))));
    QCOMPARE(carol->role().value(), Role::Visitor);

    QVERIFY(KorviTest::peerAdmin(*m_bob, room, u"jid='alice@localhost' affiliation='owner'"_s));
    // Bob's command and the presence that tells Alice of her new rights travel separately. Without
    // the wait, the steps could begin while her client still knows her as a member.
    QVERIFY(KorviTest::waitUntil([&] { return handle->canSetAffiliations().value(); }, TimeoutMs));

    struct Step
    {
        const char *name;
        // A role belongs to an occupant, so a role change needs Carol in the room and reads the
        // optional. An affiliation belongs to a JID and can be changed while she is away, with the
        // optional empty.
        std::function<KorviTask<Korvi::EmptyResult>(KorviMucRoomV2 &,
                                                    const std::optional<KorviMucParticipant> &)>
            change;
        // What Carol's presence then says (empty: she is gone), and the list she is then on.
        QString role;
        QString affiliation;
        std::optional<Affiliation> listed;
    };
    // Returns a lambda for the table. It captures the role by value, because the parameter is gone
    // by the time the step runs.
    const auto role = [](Role r) {
        return [r](KorviMucRoomV2 &room, const std::optional<KorviMucParticipant> &carol) {
            return room.setRole(*carol, r, u"Because"_s);
        };
    };
    const auto affiliation = [](Affiliation a) {
        return [a](KorviMucRoomV2 &room, const std::optional<KorviMucParticipant> &) {
            return room.setAffiliation(u"carol@localhost"_s, a, u"Because"_s);
        };
    };
    // The order carries the state from step to step. Voice and devoice work on the Carol who has
    // joined above; the kick removes her, so "member" brings her back first. "admin" goes on with
    // the same occupant, "outcast" removes her again, and "none" lifts the ban while nobody is
    // there to see a change.
    const Step steps[] = {
        {"voice", role(Role::Participant), u"participant"_s, u"none"_s, {}},
        {"devoice", role(Role::Visitor), u"visitor"_s, u"none"_s, {}},
        {"kick", role(Role::None), {}, {}, {}},
        {"member", affiliation(Affiliation::Member), u"participant"_s, u"member"_s,
         Affiliation::Member},
        {"admin", affiliation(Affiliation::Admin), u"moderator"_s, u"admin"_s, Affiliation::Admin},
        {"outcast", affiliation(Affiliation::Outcast), {}, {}, Affiliation::Outcast},
        {"none", affiliation(Affiliation::None), {}, {}, {}},
    };
    for (const auto &step : steps) {
        qInfo() << "Step" << step.name;
        // Carol is brought back only for steps after which she should be in the room. The last
        // step has an empty role and runs without her, as the ban would keep her out.
        if (!carol && !step.role.isEmpty()) {
            QVERIFY(!KorviTest::peerJoinRoom(*m_carol, room, u"carol"_s).isEmpty());
            carol = occupant(*handle, u"carol"_s);
            QVERIFY(carol);
        }
        // A new spy for each step keeps the count at one per removal. It exists before the change
        // is sent, because the presence may arrive before the task ends.
        QSignalSpy left(m_alice->manager, &KorviMucManagerV2::participantLeft);
        const auto changed = finished(step.change(*handle, carol));
        QCOMPARE(errorText(changed), u"<success>"_s);
        if (carol) {
            // Bob sees the room's presence of Carol with the change.
            const auto seen = m_bob->take(u"presence"_s, TimeoutMs, [&](const QJsonObject &event) {
                if (event[u"from"].toString() != room + u"/carol"_s) {
                    return false;
                }
                const auto item = mucUserItem(event[u"xml"].toString());
                // The filter passes over presences from before the change: after the rejoin for
                // "member", Carol is first seen as visitor with affiliation none, and only
                // participant with member matches. For a removal the role is "none", and the
                // affiliation is left open because it differs: none after the kick, outcast after
                // the ban.
                return item.attribute(u"role"_s) == (step.role.isEmpty() ? u"none"_s : step.role)
                    && (step.affiliation.isEmpty()
                        || item.attribute(u"affiliation"_s) == step.affiliation);
            });
            QVERIFY2(!seen.isEmpty(), qPrintable(m_bob->output()));
        }
        if (step.role.isEmpty()) {
            if (carol) {
                // The success of the task and the departure of the occupant reach Alice as
                // separate stanzas, so the signal is waited for.
                QVERIFY(KorviTest::waitUntil([&] { return left.size() == 1; }, TimeoutMs));
            }
            // An empty optional tells the next step that Carol has to join again.
            carol.reset();
        } else {
            QVERIFY(KorviTest::waitUntil(
                [&] {
                    // The enums are compared as the protocol's own words, so one pair of strings
                    // in the table serves both for Bob's XML and for Alice's properties.
                    return Korvi::Private::enumToString(carol->role().value()) == step.role
                        && Korvi::Private::enumToString(carol->affiliation().value())
                        == step.affiliation;
                },
                TimeoutMs));
        }
        // The list comes from the room and not from the occupants, so the outcast is found on it
        // although she is no longer present.
        if (step.listed) {
            const auto list = finished(handle->requestAffiliationList(*step.listed));
            QVERIFY2(std::holds_alternative<QList<Korvi::Muc::Item>>(*list),
                     qPrintable(errorText(list)));
            const auto items = std::get<QList<Korvi::Muc::Item>>(*list);
            QVERIFY(std::any_of(items.cbegin(), items.cend(), [](const Korvi::Muc::Item &item) {
                return item.jid == u"carol@localhost";
            }));
        }
    }
}

void tst_MucRoomV2OwnerProsody::registration()
{
    const auto room = bobsRoom();
    QVERIFY(!room.isEmpty());
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    // Prosody registers only users with an affiliation: its refusal passes through.
    const auto refused = finished(handle->requestRegistrationForm());
    QCOMPARE(condition(refused), std::optional(KorviStanza::Error::RegistrationRequired));

    QVERIFY(KorviTest::peerAdmin(*m_bob, room, u"jid='alice@localhost' affiliation='member'"_s));
    const auto none = finished(handle->requestReservedNickname());
    // No reserved nickname is a success with an empty string, not an error. The same request after
    // the registration has to give "witch".
    QCOMPARE(std::get<QString>(*none), QString());
    const auto form = finished(handle->requestRegistrationForm());
    QVERIFY2(std::holds_alternative<KorviDataForm>(*form), qPrintable(errorText(form)));
    // The room's own form is filled in and sent back, so the fields that the test does not touch
    // return as they came.
    auto filled = std::get<KorviDataForm>(*form);
    QCOMPARE(filled.type(), KorviDataForm::Form);
    bool nickField = false;
    for (auto &field : filled.fields()) {
        if (field.key() == u"muc#register_roomnick") {
            field.setValue(u"witch"_s);
            nickField = true;
        }
    }
    // Without this check, a form lacking the nickname field would be submitted unchanged, and the
    // failure would show up only at the last comparison.
    QVERIFY(nickField);
    // The form arrives with type "form" and has to go back as "submit", which marks it as an
    // answer.
    filled.setType(KorviDataForm::Submit);
    QCOMPARE(errorText(finished(handle->submitRegistration(filled))), u"<success>"_s);
    const auto reserved = finished(handle->requestReservedNickname());
    QCOMPARE(std::get<QString>(*reserved), u"witch"_s);
}

void tst_MucRoomV2OwnerProsody::voiceRequests()
{
    const auto room = bobsRoom(configWith([](KorviMucRoomConfig &c) { c.setModerated(true); }));
    QVERIFY(!room.isEmpty());
    auto handle = aliceJoins(room);
    QVERIFY(handle);
    // The starting point for the grant: with no affiliation in a moderated room, Alice has no
    // voice.
    QCOMPARE(handle->selfParticipant()->role().value(), Role::Visitor);

    // Alice asks; Bob, the moderator, grants it with the form the room forwarded.
    QCOMPARE(errorText(finished(handle->requestVoice())), u"<success>"_s);
    // Without a body: a "payload" event of the peer.
    const auto request = m_bob->take(u"payload"_s, TimeoutMs, [&](const QJsonObject &event) {
        return event[u"from"].toString() == room
            && event[u"xml"].toString().contains(u"muc#request"_s);
    });
    QVERIFY2(!request.isEmpty(), qPrintable(m_bob->output()));
    const auto form = KorviTest::xmlToDom(request[u"xml"].toString()).firstChildElement(u"x"_s);
    QString aliceJid;
    // The room adds the real JID of the asking user to the form it forwards. Bob has to send this
    // value back, since it tells the room who gets the voice.
    for (auto field = form.firstChildElement(u"field"_s); !field.isNull();
         field = field.nextSiblingElement(u"field"_s)) {
        if (field.attribute(u"var"_s) == u"muc#jid") {
            aliceJid = field.firstChildElement(u"value"_s).text();
        }
    }
    QCOMPARE(aliceJid, u"alice@localhost/korvi"_s);
    // The approval is the same kind of form with muc#request_allow set to true. It goes to the
    // room and not to Alice, and the room then changes her role.
    m_bob->send({{u"do"_s, u"raw"_s},
                 {u"xml"_s,
                  u"<message to='%1'><x xmlns='jabber:x:data' type='submit'><field "
                  "var='FORM_TYPE'><value>http://jabber.org/protocol/muc#request</value></field>"
                  "<field var='muc#role'><value>participant</value></field><field "
                  "var='muc#jid'><value>%2</value></field><field var='muc#request_allow'>"
                  "<value>true</value></field></x></message>"_s.arg(room, aliceJid)}});
    QVERIFY(KorviTest::waitUntil(
        [&] { return handle->selfParticipant()->role().value() == Role::Participant; },
        TimeoutMs));

    // Now Carol asks, and Alice, made moderator, answers.
    QVERIFY(KorviTest::peerAdmin(*m_bob, room, u"nick='alice' role='moderator'"_s));
    // The room forwards voice requests to its moderators, so Alice has to be one before Carol
    // asks.
    QVERIFY(KorviTest::waitUntil([&] { return handle->canSetRoles().value(); }, TimeoutMs));
    QVERIFY(!KorviTest::peerJoinRoom(*m_carol, room, u"carol"_s).isEmpty());
    auto carol = occupant(*handle, u"carol"_s);
    QVERIFY(carol);
    QList<KorviMucVoiceRequest> requests;
    connect(m_alice->manager, &KorviMucManagerV2::voiceRequestReceived, this,
            [&](const QString &jid, const KorviMucVoiceRequest &received) {
                // A failing QCOMPARE returns from the lambda only. The request is then not stored,
                // and the wait below ends in its timeout.
                QCOMPARE(jid, room);
                requests.append(received);
            });
    // Carol names neither her nickname nor her JID. Both are in the request that Alice receives,
    // so the two comparisons below check what the room added.
    m_carol->send({{u"do"_s, u"raw"_s},
                   {u"xml"_s,
                    u"<message to='%1'><x xmlns='jabber:x:data' type='submit'><field "
                    "var='FORM_TYPE'><value>http://jabber.org/protocol/muc#request</value>"
                    "</field><field var='muc#role'><value>participant</value></field></x>"
                    "</message>"_s.arg(room)}});
    QVERIFY(KorviTest::waitUntil([&] { return !requests.isEmpty(); }, TimeoutMs));
    QCOMPARE(requests.first().nick(), u"carol"_s);
    QCOMPARE(requests.first().jid(), u"carol@localhost/slix"_s);
    QCOMPARE(errorText(finished(handle->answerVoiceRequest(requests.first(), true))),
             u"<success>"_s);
    QVERIFY(
        KorviTest::waitUntil([&] { return carol->role().value() == Role::Participant; }, TimeoutMs));
}

void tst_MucRoomV2OwnerProsody::inviteThroughRoom()
{
    const auto room = bobsRoom();
    QVERIFY(!room.isEmpty());
    auto handle = aliceJoins(room);
    QVERIFY(handle);

    Korvi::Muc::Invite invite;
    // The invitation goes to a bare JID, as Carol is online but not in the room. The room passes
    // it on under its own JID, which the filter below looks for.
    invite.to = u"carol@localhost"_s;
    invite.reason = u"Brew with us"_s;
    QCOMPARE(errorText(finished(handle->inviteUser(invite))), u"<success>"_s);
    const auto atCarol = m_carol->take(u"message"_s, TimeoutMs, [&](const QJsonObject &event) {
        return event[u"from"].toString() == room && event[u"xml"].toString().contains(u"invite"_s);
    });
    QVERIFY2(!atCarol.isEmpty(), qPrintable(m_carol->output()));
    const auto received = mucUser(atCarol[u"xml"].toString()).firstChildElement(u"invite"_s);
    // Kept for the decline below, which names the inviter by this same address.
    const auto inviter = received.attribute(u"from"_s);
    QCOMPARE(received.firstChildElement(u"reason"_s).text(), u"Brew with us"_s);
    // The inviter as the room names it: its occupant JID.
    QCOMPARE(inviter, room + u"/alice"_s);

    // Carol declines through the room; Alice hears of it from the room.
    QList<Korvi::Muc::Decline> declines;
    // Connected before Carol sends her answer, so that the signal cannot be missed.
    connect(m_alice->manager, &KorviMucManagerV2::invitationDeclined, this,
            [&](const QString &jid, const Korvi::Muc::Decline &decline) {
                QCOMPARE(jid, room);
                declines.append(decline);
            });
    m_carol->send({{u"do"_s, u"raw"_s},
                   {u"xml"_s,
                    u"<message to='%1'><x xmlns='http://jabber.org/protocol/muc#user'><decline "
                    "to='%2'><reason>Busy</reason></decline></x></message>"_s.arg(room, inviter)}});
    QVERIFY(KorviTest::waitUntil([&] { return !declines.isEmpty(); }, TimeoutMs));
    // Only the account is compared, so the check holds with or without a resource in the address
    // that the room reports.
    QCOMPARE(KorviUtils::jidToBareJid(declines.first().from), u"carol@localhost"_s);
    QCOMPARE(declines.first().reason, u"Busy"_s);
}

QTEST_GUILESS_MAIN(tst_MucRoomV2OwnerProsody)
#include "tst_mucroomv2ownerprosody.moc"
