// SPDX-License-Identifier: LGPL-2.1-or-later
// Room sessions of the task-based MUC manager fed with stanzas of a room, without a server, for
// what no real room produces on demand: failing joins and what they send, the history bound,
// occupant ids before and after the room information, the anonymity codes, the own unavailable
// presence while a leave waits, carbon copies, a duplicate origin-id, handles whose manager is
// gone, the owner, admin, registration, voice and invitation requests as written, and the states in
// which the room refuses them.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korvioutgoingclient.h"
#include "korvisentlog.h"
#include "korvistreammanagement_p.h"
#include "korvitestsupport.h"
#include "korvitestclient.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Korvi::Private::MucHandleAccess;
using Korvi::Private::MucRoomData;
using RoomResult = KorviMucManagerV2::RoomResult;

namespace {

// Several stanzas below spell this address out in their XML, so a change here has to be made there
// too.
constexpr auto Room = "lab@conference.localhost";

QString room()
{
    return QString::fromLatin1(Room);
}

// "<item .../>" with the attributes given, inside the muc#user payload with the status codes.
QString mucUser(const QString &item, const QList<int> &codes = {})
{
    // The codes become one status element each, after the item. Codes {110, 307} give two elements
    // in that order, and an empty list gives none.
    QString statuses;
    for (const int code : codes) {
        statuses += u"<status code='%1'/>"_s.arg(code);
    }
    // The two texts are inserted in one arg() call, so a percent marker in the item is not
    // mistaken for the place of the statuses.
    return u"<x xmlns='http://jabber.org/protocol/muc#user'><item %1/>%2</x>"_s.arg(item, statuses);
}

// Builds the stanza as XML and parses it, so the test takes the same path as a received presence.
// The sender is always the room's address with the nickname as resource. An empty type leaves the
// attribute out, which means available.
KorviPresence presence(const QString &nickname, const QString &payload, const QString &type = {})
{
    KorviPresence presence;
    presence.parse(
        KorviTest::xmlToDom(u"<presence xmlns='jabber:client' from='%1/%2'%3>%4</presence>"_s.arg(
            room(), nickname, type.isEmpty() ? QString() : u" type='%1'"_s.arg(type), payload)));
    return presence;
}

QString occupantId(const QString &id)
{
    return u"<occupant-id xmlns='urn:xmpp:occupant-id:0' id='%1'/>"_s.arg(id);
}

// The sender is a full address here, because messages come from the room itself, from an occupant
// or from a user's device. Without an id argument the stanza has the id "m"; passing an empty one
// gives an empty id attribute.
KorviMessage message(const QString &from, const QString &type, const QString &payload,
                     const QString &id = u"m"_s)
{
    KorviMessage message;
    message.parse(KorviTest::xmlToDom(u"<message xmlns='jabber:client' from='%1' type='%2' id='%3'>"
                                      "%4</message>"_s.arg(from, type, id, payload)),
                  Korvi::AllParts);
    return message;
}

// Turns a task's state into one comparable string: "<pending>", "<success>" or the error's
// description. An error without a description gives an empty string, which is neither of the two
// words and still shows a failure.
QString errorText(const auto &result)
{
    // This comes first because an unfinished task has no value to look into.
    if (!result.finished()) {
        return u"<pending>"_s;
    }
    const auto *error = std::get_if<KorviError>(&*result);
    return error ? error->description : u"<success>"_s;
}

} // namespace

// Runs a room session without a server. Presences enter through the client's signal, messages
// through the manager's handleMessage(), and what the manager writes is read back from a log.
// init() and cleanup() run around each data row, so no room state carries over from one row to the
// next.
class tst_MucRoomSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void joinFailures_data();
    void joinFailures();
    void joinSendsPresence();
    void historyBound_data();
    void historyBound();
    void occupantIds();
    void anonymityCodes_data();
    void anonymityCodes();
    void ownUnavailableWhileLeaving_data();
    void ownUnavailableWhileLeaving();
    void carbonsChangeNothing();
    void duplicateOriginId();
    void subjectChanges_data();
    void subjectChanges();
    void leaveWithoutConnection();
    void handlesWithoutManager();
    void refusedInState_data();
    void refusedInState();
    void written_data();
    void written();
    void voiceAndInvitations();
    void ownRemovalWithout110_data();
    void ownRemovalWithout110();
    void roomJidInAnyCase();
    void failedJoinLeavesTheRoom_data();
    void failedJoinLeavesTheRoom();
    void joinWhileLoggedOut();
    void occupantBound();
    void deletedFromSignals_data();
    void deletedFromSignals();

private:
    // Starts a join and lets the room reflect the own presence ("hag"), the joined state when
    // `subject` is set.
    KorviTest::TaskResult<RoomResult> join(bool complete = true,
                                           std::optional<Korvi::Muc::HistoryOptions> history = {});
    // Emits the client's own signal, so the manager learns of the presence through its connection
    // to the client and not through a direct call.
    void receive(const KorviPresence &presence) { Q_EMIT m_client->presenceReceived(presence); }
    // The elements written since the last call.
    QList<QDomElement> sent() { return m_sent->takeAll(); }

    // The client owns the manager once it is added as an extension. m_manager and d are plain
    // pointers that become invalid when the client is destroyed or the extension is removed.
    std::unique_ptr<KorviClient> m_client;
    std::unique_ptr<KorviTest::SentLog> m_sent;
    KorviMucManagerV2 *m_manager = nullptr;
    KorviMucManagerV2Private *d = nullptr;
};

void tst_MucRoomSession::init()
{
    // Starts without the default managers, so the extensions added below are the ones the test
    // works with.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->configuration().setJid(u"hag@localhost/broom"_s);
    m_client->addExtension(new KorviDiscoveryManager);
    m_manager = new KorviMucManagerV2;
    m_client->addExtension(m_manager);
    d = KorviMucManagerV2Private::get(m_manager);
    // Created after the extensions, so each test starts with what was written from here on.
    m_sent = std::make_unique<KorviTest::SentLog>(*m_client);
}

void tst_MucRoomSession::cleanup()
{
    m_sent.reset();
    m_client.reset();
    // No event loop runs between the rows, so objects waiting for deleteLater() are destroyed here
    // and do not live on into the next row.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Takes a join as far as a test needs it. The own presence with status 110 brings the room to
// OwnPresenceReceived, and the subject message completes the join. With complete set to false the
// returned task is still pending, so its value must not be read.
KorviTest::TaskResult<RoomResult>
tst_MucRoomSession::join(bool complete, std::optional<Korvi::Muc::HistoryOptions> history)
{
    auto result = KorviTest::resultOf(m_manager->joinRoom(room(), u"hag"_s, history, {}));
    receive(presence(u"hag"_s, mucUser(u"affiliation='member' role='participant'"_s, {110})));
    if (complete) {
        // The empty subject from the room's bare address marks the end of the join. It also leaves
        // the room's subject empty, on which later tests rely.
        m_manager->handleMessage(message(room(), u"groupchat"_s, u"<subject/>"_s));
    }
    return result;
}

// A row lists the presences the room answers with, the error that must end the join or creation,
// and the stanzas that have to follow from it.
void tst_MucRoomSession::joinFailures_data()
{
    QTest::addColumn<QList<KorviPresence>>("presences");
    QTest::addColumn<QString>("error");
    // Where the unavailable presences go that leave the room again.
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<bool>("cancelled");
    // A creation instead of a join.
    QTest::addColumn<bool>("create");

    const auto participant = u"affiliation='none' role='participant'"_s;
    QTest::newRow("two presences for one nickname")
        << QList<KorviPresence> {presence(u"crone"_s, mucUser(participant)),
                                 presence(u"crone"_s, mucUser(participant))}
        << u"MUC reported two presences for the same nickname"_s << QStringList {u"hag"_s} << false
        << false;
    // The nicknames differ and only the occupant id repeats. No room information has arrived at
    // this point, so the check already applies before it is known whether the room gives occupant
    // ids.
    QTest::newRow("two presences for one occupant id")
        << QList<KorviPresence> {presence(u"crone"_s, mucUser(participant) + occupantId(u"o1"_s)),
                                 presence(u"maid"_s, mucUser(participant) + occupantId(u"o1"_s))}
        << u"MUC reported two presences for the same occupant ID"_s << QStringList {u"hag"_s}
        << false << false;
    // The room confirms the own presence as "hag2" although "hag" was asked for, and does not say
    // so with 210. Both nicknames are left, the one requested and the one the room used.
    QTest::newRow("own nickname changed without 210")
        << QList<KorviPresence> {presence(u"hag2"_s, mucUser(participant, {110}))}
        << u"MUC modified nickname without sending status 210."_s
        << QStringList {u"hag"_s, u"hag2"_s} << false << false;
    // Status 201 says that the room was just created, so a join has made a room nobody wanted.
    // Besides leaving, the manager has to cancel the creation with an owner request.
    QTest::newRow("the join created the room")
        << QList<KorviPresence> {presence(
               u"hag"_s, mucUser(u"affiliation='owner' role='moderator'"_s, {110, 201}))}
        << u"Room does not exist."_s << QStringList {u"hag"_s} << true << false;
    // The reverse case: without 201 the room was there before. It is left, but nothing is
    // cancelled, because it is not the user's to discard.
    QTest::newRow("the creation entered an existing room")
        << QList<KorviPresence> {presence(u"hag"_s, mucUser(participant, {110}))}
        << u"Room already exists."_s << QStringList {u"hag"_s} << false << true;
    // An error presence means the room was never entered, so no unavailable presence is sent.
    QTest::newRow("error presence") << QList<KorviPresence> {presence(
        u"hag"_s,
        u"<error type='auth'><not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Wrong password</text></error>"_s,
        u"error"_s)} << u"Cannot join MUC: Wrong password"_s
                                    << QStringList {} << false << false;
}

void tst_MucRoomSession::joinFailures()
{
    QFETCH(QList<KorviPresence>, presences);
    QFETCH(QString, error);
    QFETCH(QStringList, left);
    QFETCH(bool, cancelled);
    QFETCH(bool, create);

    const auto result = KorviTest::resultOf(create ? m_manager->createRoomAtJid(room(), u"hag"_s)
                                                   : m_manager->joinRoom(room(), u"hag"_s));
    // Drops what the join itself wrote, so that the stanzas read further down are the reaction to
    // the presences.
    sent();
    for (const auto &p : std::as_const(presences)) {
        receive(p);
    }
    QCOMPARE(errorText(result), error);
    // A failed attempt must not leave the room tracked, because a tracked room refuses a new join
    // or creation.
    QVERIFY(!d->trackedRoom(room()));
    // The refusals an application acts on are typed as the room's own errors are.
    const QHash<QString, KorviStanza::Error::Condition> conditions {
        {u"Cannot join MUC: Wrong password"_s, KorviStanza::Error::NotAuthorized},
        {u"Room does not exist."_s, KorviStanza::Error::ItemNotFound},
        {u"Room already exists."_s, KorviStanza::Error::Conflict},
    };
    // The other errors in the table have no entry here, so for them the description alone is
    // compared.
    if (conditions.contains(error)) {
        const auto stanzaError = std::get<KorviError>(*result).value<KorviStanza::Error>();
        QVERIFY(stanzaError);
        QCOMPARE(stanzaError->condition(), conditions.value(error));
    }

    QStringList unavailable;
    bool cancel = false;
    for (const auto &element : sent()) {
        if (element.tagName() == u"presence" && element.attribute(u"type"_s) == u"unavailable") {
            unavailable.append(element.attribute(u"to"_s).section(u'/', 1));
        }
        const auto query = element.firstChildElement(u"query"_s);
        if (element.tagName() == u"iq"
            && query.namespaceURI() == u"http://jabber.org/protocol/muc#owner") {
            const auto form = query.firstChildElement(u"x"_s);
            // It counts as a cancellation only if the form has the type cancel and no child
            // elements.
            cancel = form.attribute(u"type"_s) == u"cancel" && form.firstChildElement().isNull();
        }
    }
    QCOMPARE(unavailable, left);
    QCOMPARE(cancel, cancelled);
}

// Follows one join from the first presence to the joined room and tries, at each stage, the
// further calls that must be refused or answered at once.
void tst_MucRoomSession::joinSendsPresence()
{
    Korvi::Muc::HistoryOptions history;
    history.maxStanzas = 5;
    auto result = KorviTest::resultOf(m_manager->joinRoom(room(), u"hag"_s, history, u"pw"_s));
    const auto presences = sent();
    // The presence is looked up by its tag, so other stanzas written with the join do not disturb
    // the test.
    const auto join = std::find_if(presences.cbegin(), presences.cend(),
                                   [](const QDomElement &e) { return e.tagName() == u"presence"; });
    QVERIFY(join != presences.cend());
    QCOMPARE(join->attribute(u"to"_s), room() + u"/hag"_s);
    const auto x = join->firstChildElement(u"x"_s);
    QCOMPARE(x.namespaceURI(), u"http://jabber.org/protocol/muc"_s);
    QCOMPARE(x.firstChildElement(u"history"_s).attribute(u"maxstanzas"_s), u"5"_s);
    // The password is there, and the client's log does not show it.
    QCOMPARE(x.firstChildElement(u"password"_s).text(), u"[hidden]"_s);

    // Before the room answers: a second join, a creation and the own nickname check.
    QCOMPARE(errorText(KorviTest::resultOf(m_manager->joinRoom(room(), u"other"_s))),
             u"Room join already in progress."_s);
    // This room is not tracked, so the refusal comes from the missing nickname and not from the
    // join already running.
    QCOMPARE(errorText(KorviTest::resultOf(m_manager->joinRoom(u"x@y"_s, {}))),
             u"Nickname must not be empty."_s);
    QCOMPARE(errorText(KorviTest::resultOf(m_manager->createRoomAtJid(room(), u"other"_s))),
             u"Room is already tracked (join or create already in progress)."_s);
    QCOMPARE(errorText(KorviTest::resultOf(m_manager->createRoomAtJid(u"x@y"_s, {}))),
             u"Nickname must not be empty."_s);
    // 210: the room's nickname is taken.
    receive(presence(u"Hag"_s, mucUser(u"role='participant'"_s, {110, 210})));
    // The room's subject completes the join, which had to wait although the own presence was
    // already there.
    m_manager->handleMessage(message(room(), u"groupchat"_s, u"<subject>Spells</subject>"_s));
    QCOMPARE(errorText(result), u"<success>"_s);
    auto handle = std::get<KorviMucRoomV2>(*result);
    // The handle shows the nickname the room assigned, "Hag", and not the requested "hag". With
    // 210 the difference is no error.
    QCOMPARE(handle.nickname().value(), u"Hag"_s);
    QCOMPARE(handle.subject().value(), u"Spells"_s);
    // Joined: a join returns the room at once and sends nothing.
    sent();
    // The other nickname is not taken up: the room that is already joined is returned as it is,
    // and nothing is written.
    QCOMPARE(errorText(KorviTest::resultOf(m_manager->joinRoom(room(), u"other"_s))),
             u"<success>"_s);
    QVERIFY(sent().isEmpty());
}

// A row gives the limit asked for, the number of messages the room sends regardless, and how many
// of them may reach the application.
void tst_MucRoomSession::historyBound_data()
{
    QTest::addColumn<std::optional<int>>("maxStanzas");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("kept");

    QTest::newRow("five asked, ten sent") << std::optional<int>(5) << 10 << 5;
    // Zero is a limit like any other and differs from an empty optional: the three messages are
    // dropped and no history is delivered.
    QTest::newRow("none asked for") << std::optional<int>(0) << 3 << 0;
    // Without a limit of its own a join still keeps at most 1000 messages. Of the bodies 0 to 4999
    // the application gets 4000 to 4999.
    QTest::newRow("no limit asked, 5000 sent") << std::optional<int>() << 5000 << 1000;
    QTest::newRow("no limit asked, 3 sent") << std::optional<int>() << 3 << 3;
}

void tst_MucRoomSession::historyBound()
{
    QFETCH(std::optional<int>, maxStanzas);
    // This local variable hides the member function sent(), so the log cannot be read by that name
    // in this function.
    QFETCH(int, sent);
    QFETCH(int, kept);

    std::optional<Korvi::Muc::HistoryOptions> history;
    // Without a limit the whole options object stays empty, so the join runs as if no history
    // options were given.
    if (maxStanzas) {
        history.emplace().maxStanzas = *maxStanzas;
    }
    QList<QList<KorviMessage>> delivered;
    connect(
        m_manager, &KorviMucManagerV2::roomHistoryReceived, this,
        [&](const QString &, const QList<KorviMessage> &messages) { delivered.append(messages); });
    // The join must stay incomplete here: messages that arrive before the subject are gathered as
    // history.
    const auto result = join(false, history);
    for (int i = 0; i < sent; ++i) {
        QVERIFY(m_manager->handleMessage(
            message(room() + u"/crone"_s, u"groupchat"_s, u"<body>%1</body>"_s.arg(i))));
    }
    // The subject ends the history, and the gathered messages are delivered in one signal at this
    // point.
    QVERIFY(m_manager->handleMessage(message(room(), u"groupchat"_s, u"<subject/>"_s)));
    QCOMPARE(errorText(result), u"<success>"_s);
    // If nothing was kept, the signal is not emitted at all, not even with an empty list.
    QCOMPARE(delivered.size(), kept > 0 ? 1 : 0);
    if (kept > 0) {
        // The newest are kept, in order.
        QCOMPARE(delivered.first().size(), kept);
        // With ten sent and five kept, the first body is "5" and the last is "9", so the oldest
        // messages are the ones given up.
        QCOMPARE(delivered.first().first().body(), QString::number(sent - kept));
        QCOMPARE(delivered.first().last().body(), QString::number(sent - 1));
    }
}

// Follows one occupant id through three stages: received but not shown while the room's features
// are unknown, shown once the room announces them, and ignored in a room that does not have them.
void tst_MucRoomSession::occupantIds()
{
    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    receive(presence(u"crone"_s, mucUser(u"role='participant'"_s) + occupantId(u"c1"_s)));
    QList<KorviMessage> messages;
    connect(m_manager, &KorviMucManagerV2::messageReceived, this,
            [&](const QString &, const KorviMessage &message) { messages.append(message); });
    const auto withId
        = message(room() + u"/crone"_s, u"groupchat"_s, u"<body>Hi</body>"_s + occupantId(u"c1"_s));
    m_manager->handleMessage(withId);

    // Not trusted before the room information tells.
    const auto crone = [&] {
        for (const auto &participant : handle.participants()) {
            if (participant.nickname().value() == u"crone") {
                return participant;
            }
        }
        // qFatal() does not return, so the lambda needs no value after the loop.
        qFatal("no crone");
    };
    QVERIFY(crone().occupantId().isEmpty());
    QVERIFY(messages.last().mucOccupantId().isEmpty());

    // The room gives occupant ids: the id received before shows, and messages keep theirs.
    KorviDiscoInfo info;
    info.setFeatures({u"urn:xmpp:occupant-id:0"_s});
    // The room information is applied directly, in place of an answer to a discovery request.
    d->applyRoomInfo(*d->trackedRoom(room()), info);
    QCOMPARE(crone().occupantId(), u"c1"_s);
    // The same stanza that lost its id above now keeps it: the room's features decide, not the
    // message.
    m_manager->handleMessage(withId);
    QCOMPARE(messages.last().mucOccupantId(), u"c1"_s);
    // Once shown, an id stays.
    d->applyRoomInfo(*d->trackedRoom(room()), KorviDiscoInfo());
    QCOMPARE(crone().occupantId(), u"c1"_s);

    // A room that says it gives none: no duplicate check, no ids shown.
    d->endSession(room());
    auto other
        = KorviTest::resultOf(m_manager->joinRoom(u"other@conference.localhost"_s, u"hag"_s));
    // Information without features says that the room does not support occupant ids, which is not
    // the same as knowing nothing yet.
    d->applyRoomInfo(*d->trackedRoom(u"other@conference.localhost"_s), KorviDiscoInfo());
    // presence() always uses the address of the first room, so the sender is replaced to make the
    // stanza belong to the other one.
    const auto from = [](const QString &nickname) {
        KorviPresence p
            = presence(nickname, mucUser(u"role='participant'"_s) + occupantId(u"same"_s));
        p.setFrom(u"other@conference.localhost/"_s + nickname);
        return p;
    };
    receive(from(u"a"_s));
    receive(from(u"b"_s));
    // Two occupants with the same id would have failed the join if the check were on, as in
    // joinFailures(). Here the join simply goes on.
    QVERIFY(!other.finished());
    // The own presence has not been reflected in this room, so "a" and "b" are the whole list.
    QCOMPARE(d->trackedRoom(u"other@conference.localhost"_s)->participants.size(), 2u);
}

// Status 172 announces that the room is now non-anonymous, 173 that it is semi-anonymous. The
// first two rows start from the opposite value, so that a code which is ignored shows up.
void tst_MucRoomSession::anonymityCodes_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<bool>("before");
    QTest::addColumn<bool>("after");

    QTest::newRow("172") << QList<int> {172} << false << true;
    QTest::newRow("173") << QList<int> {173} << true << false;
    // When both codes arrive, 172 wins: the room counts as non-anonymous, the reading under which
    // real addresses are assumed to be visible.
    QTest::newRow("both") << QList<int> {173, 172} << false << true;
    // A code that is neither 172 nor 173 leaves the known value as it was.
    QTest::newRow("neither") << QList<int> {100} << true << true;
}

void tst_MucRoomSession::anonymityCodes()
{
    QFETCH(QList<int>, codes);
    QFETCH(bool, before);
    QFETCH(bool, after);

    const auto result = join();
    // The scope operator is needed because the local variable has the same name as the helper that
    // returns the address.
    auto *room = d->trackedRoom(::room());
    room->isNonAnonymous = before;
    // The codes are in another occupant's presence, which is enough to change the room's state.
    receive(presence(u"crone"_s, mucUser(u"role='participant'"_s, codes)));
    QCOMPARE(room->isNonAnonymous.value(), after);
}

// Both rows end the session while a leave is waiting. The added 307 says that the occupant was
// kicked, so the application has to be told of a removal as well.
void tst_MucRoomSession::ownUnavailableWhileLeaving_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("removals");

    QTest::newRow("confirmed") << QList<int> {110} << 0;
    QTest::newRow("kicked meanwhile") << QList<int> {110, 307} << 1;
}

void tst_MucRoomSession::ownUnavailableWhileLeaving()
{
    QFETCH(QList<int>, codes);
    QFETCH(int, removals);

    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    // The leave waits for the room (the presence cannot be written, but that is not known yet
    // without stream management: the record is made by hand).
    auto &leave = d->trackedRoom(room())->pendingLeave.emplace();
    const auto left = KorviTest::resultOf(leave.task());
    // A message is left waiting too, to show that the end of the session settles it and does not
    // leave its task pending.
    const auto message = KorviTest::resultOf(handle.sendMessage(KorviMessage({}, {}, u"bye"_s)));
    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);
    receive(presence(u"hag"_s, mucUser(u"role='none'"_s, codes), u"unavailable"_s));
    // The leave succeeds even if a kick came first, since the user is out of the room either way.
    QCOMPARE(errorText(left), u"<success>"_s);
    QCOMPARE(errorText(message), u"The room session ended."_s);
    // A leave the user asked for is not reported as a removal, so the plain confirmation gives no
    // signal.
    QCOMPARE(removed.size(), removals);
    QVERIFY(!d->trackedRoom(room()));
    QVERIFY(!handle.joined().value());
    // A later presence of the room is ignored.
    receive(presence(u"hag"_s, mucUser(u"role='none'"_s, {110}), u"unavailable"_s));
}

void tst_MucRoomSession::carbonsChangeNothing()
{
    const auto result = join();
    QSignalSpy received(m_manager, &KorviMucManagerV2::messageReceived);
    QSignalSpy invitations(m_manager, &KorviMucManagerV2::directInvitationReceived);
    auto copy = message(room() + u"/crone"_s, u"groupchat"_s, u"<subject>Forged</subject>"_s);
    // The mark is set by hand, as it would be on a message unwrapped from a carbon copy. It alone
    // must make the manager decline the message, because the content is that of an ordinary
    // subject change.
    copy.setCarbonForwarded(true);
    QVERIFY(!m_manager->handleMessage(copy));
    // The subject is still the empty one from join(), so the forwarded text was not taken over.
    QCOMPARE(std::get<KorviMucRoomV2>(*result).subject().value(), QString());
    // The sent copy of the user's own invitation, from another device, is no invitation.
    auto invitation = message(u"hag@localhost/phone"_s, u"normal"_s,
                              u"<x xmlns='jabber:x:conference' jid='lab@conference.localhost'/>"_s);
    invitation.setCarbonForwarded(true);
    QVERIFY(!m_manager->handleMessage(invitation));
    QCOMPARE(received.size(), 0);
    QCOMPARE(invitations.size(), 0);
}

// The origin-id ties a sent message to the room's reflection or refusal, so two waiting messages
// must not share one.
void tst_MucRoomSession::duplicateOriginId()
{
    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    sent();
    KorviMessage first({}, {}, u"one"_s);
    first.setOriginId(u"same"_s);
    const auto one = KorviTest::resultOf(handle.sendMessage(first));
    const auto written = sent();
    QCOMPARE(written.size(), 1);
    // The origin-id is also used as the stanza id. That is what lets an error which repeats
    // nothing but the id find its message below.
    QCOMPARE(written.first().attribute(u"id"_s), u"same"_s);
    QCOMPARE(written.first().attribute(u"type"_s), u"groupchat"_s);
    // The second message is refused locally: nothing is written, and the first one goes on waiting
    // undisturbed.
    const auto two = KorviTest::resultOf(handle.sendMessage(first));
    QCOMPARE(errorText(two), u"A message with this origin-id is already pending."_s);
    QVERIFY(sent().isEmpty());
    QVERIFY(!one.finished());

    // The room's refusal carries only the id.
    QVERIFY(m_manager->handleMessage(message(
        room(), u"error"_s,
        u"<error type='auth'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s,
        u"same"_s)));
    // The error contains a condition but no text, so the description is empty and the cause has to
    // be read from the typed error.
    QCOMPARE(errorText(one), QString());
    QCOMPARE(std::get<KorviError>(*one).value<KorviStanza::Error>()->condition(),
             KorviStanza::Error::Forbidden);
    // Nothing waits any more: the same origin-id can be sent again.
    QVERIFY(!KorviTest::resultOf(handle.sendMessage(first)).finished());
}

// A row asks for one or more changes and then plays the room's announcements. It states the fate
// of each change and the room's final subject separately, because the subject can change without a
// request being answered.
void tst_MucRoomSession::subjectChanges_data()
{
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QList<KorviMessage>>("announcements");
    // The result of each change, in the order asked.
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<qsizetype>("written");
    // The room's subject afterwards: whoever announced it last.
    QTest::addColumn<QString>("subject");

    // A body turns the stanza into an ordinary message that happens to have a subject, so the
    // element is left out completely when none is given.
    const auto announced
        = [](const QString &from, const QString &subject, const QString &body = {}) {
              const auto bodyElement = body.isEmpty() ? QString() : u"<body>%1</body>"_s.arg(body);
              return message(from, u"groupchat"_s,
                             u"<subject>%1</subject>%2"_s.arg(subject, bodyElement), {});
          };
    const auto own = room() + u"/hag"_s;
    const auto success = u"<success>"_s;
    const auto pending = u"<pending>"_s;

    QTest::newRow("announced by the own occupant")
        << QStringList {u"Spells"_s} << QList {announced(own, u"Spells"_s)} << QStringList {success}
        << qsizetype(1) << u"Spells"_s;
    // The room's address is compared without regard to case, so the announcement still counts as
    // the own occupant's.
    QTest::newRow("announced by the own occupant in the room's spelling")
        << QStringList {u"Spells"_s}
        << QList {announced(u"LAB@Conference.localhost/hag"_s, u"Spells"_s)}
        << QStringList {success} << qsizetype(1) << u"Spells"_s;
    // The room's subject follows the announcement, but the request stays open although the text is
    // the same, since somebody else made the change.
    QTest::newRow("announced by another occupant")
        << QStringList {u"Spells"_s} << QList {announced(room() + u"/crone"_s, u"Spells"_s)}
        << QStringList {pending} << qsizetype(1) << u"Spells"_s;
    QTest::newRow("announced by the room itself")
        << QStringList {u"Spells"_s} << QList {announced(room(), u"Spells"_s)}
        << QStringList {pending} << qsizetype(1) << u"Spells"_s;
    // With a body this is no subject change: the room keeps its empty subject and the request
    // keeps waiting.
    QTest::newRow("the own occupant's message with a body")
        << QStringList {u"Spells"_s} << QList {announced(own, u"Spells"_s, u"Hi"_s)}
        << QStringList {pending} << qsizetype(1) << QString();
    // The text picks the request: "Potions" answers the second change, and the first one stays
    // open instead of being answered in its place.
    QTest::newRow("two changes, the second announced")
        << QStringList {u"Spells"_s, u"Potions"_s} << QList {announced(own, u"Potions"_s)}
        << QStringList {pending, success} << qsizetype(2) << u"Potions"_s;
    // The room wrote "spells" in its own way, so the text matches neither request exactly. The
    // oldest one waiting, "Spells", is then taken as answered.
    QTest::newRow("two changes, announced as the room writes them")
        << QStringList {u"Spells"_s, u"Potions"_s} << QList {announced(own, u"spells"_s)}
        << QStringList {success, pending} << qsizetype(2) << u"spells"_s;
    QTest::newRow("two changes, both announced")
        << QStringList {u"Spells"_s, u"Potions"_s}
        << QList {announced(own, u"Spells"_s), announced(own, u"Potions"_s)}
        << QStringList {success, success} << qsizetype(2) << u"Potions"_s;
    // The room's subject is empty after the join.
    QTest::newRow("already the room's subject")
        << QStringList {QString()} << QList<KorviMessage>() << QStringList {success} << qsizetype(0)
        << QString();
}

void tst_MucRoomSession::subjectChanges()
{
    QFETCH(QStringList, asked);
    QFETCH(QList<KorviMessage>, announcements);
    QFETCH(QStringList, results);
    QFETCH(qsizetype, written);
    QFETCH(QString, subject);

    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    sent();
    // The results are kept in the order the changes were asked, which is the order of the expected
    // list.
    std::vector<KorviTest::TaskResult<Korvi::EmptyResult>> changes;
    for (const auto &subject : std::as_const(asked)) {
        changes.push_back(KorviTest::resultOf(handle.setSubject(subject)));
    }
    const auto requests = sent();
    QCOMPARE(requests.size(), written);
    for (const auto &request : requests) {
        QCOMPARE(request.attribute(u"type"_s), u"groupchat"_s);
        // A request with a body would be an ordinary message to the room, so there must be none.
        QVERIFY(request.firstChildElement(u"body"_s).isNull());
    }
    for (const auto &announcement : std::as_const(announcements)) {
        QVERIFY(m_manager->handleMessage(announcement));
    }
    QStringList outcomes;
    for (const auto &change : changes) {
        outcomes.append(errorText(change));
    }
    QCOMPARE(outcomes, results);
    // This compares with the fetched value; the loop variable of the same name above ended with
    // its loop.
    QCOMPARE(handle.subject().value(), subject);
}

// A leave that could not even be written must not end the session on the user's side.
void tst_MucRoomSession::leaveWithoutConnection()
{
    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    // Without a connection the presence is not even written: the leave fails at once.
    const auto left = KorviTest::resultOf(handle.leave());
    QCOMPARE(errorText(left), u"Couldn't write data to socket. No stream management enabled."_s);
    // The room stays tracked and the record of the leave is gone, so a later leave can start
    // afresh.
    QVERIFY(d->trackedRoom(room()));
    QVERIFY(!d->trackedRoom(room())->pendingLeave);
}

// A handle may outlive its manager, because the application holds it by value. Its operations then
// have to finish with an error and not reach into the destroyed manager.
void tst_MucRoomSession::handlesWithoutManager()
{
    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    // Destroying the client takes the manager with it, after which m_manager and d point to
    // nothing usable.
    m_client.reset();
    m_sent.reset();
    const auto gone = u"The MUC manager no longer exists."_s;
    QCOMPARE(errorText(KorviTest::resultOf(handle.sendMessage(KorviMessage()))), gone);
    QCOMPARE(errorText(KorviTest::resultOf(handle.setNickname(u"x"_s))), gone);
    QCOMPARE(errorText(KorviTest::resultOf(handle.leave())), gone);
    QCOMPARE(errorText(KorviTest::resultOf(handle.setPresence(KorviPresence()))), gone);
    QCOMPARE(errorText(KorviTest::resultOf(handle.setAvatar(std::nullopt))), gone);
    // The handle's own view has to change too: a room without a manager no longer counts as
    // joined.
    QVERIFY(!handle.joined().value());
    // The setting belongs to the data the handle keeps alive, so it can still be changed and read.
    handle.setWatchRoomConfig(true);
    QVERIFY(handle.isWatchingRoomConfig());
}

// Each operation returns its error as text, so tasks with different result types fit into one
// column. The state is the one the room is in when the operation runs.
void tst_MucRoomSession::refusedInState_data()
{
    using Operation = std::function<QString(KorviMucRoomV2 &)>;
    QTest::addColumn<int>("state");
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("error");

    const auto configuration = u"Room is not in Creating or Joined state."_s;
    const auto notJoined = u"Room is not joined."_s;
    // The argument true also asks to watch the configuration. refusedInState() checks at its end
    // that the refusal did not leave the watch switched on.
    QTest::newRow("configuration while joining")
        << int(MucRoomData::Joining)
        << Operation([](auto &room) { return errorText(KorviTest::resultOf(room.requestRoomConfig(true))); })
        << configuration;
    // The own presence alone is not enough: until the subject arrives the room is not joined, and
    // setting the configuration is refused.
    QTest::newRow("configuration before the subject")
        << int(MucRoomData::OwnPresenceReceived)
        << Operation([](auto &room) {
               return errorText(KorviTest::resultOf(room.setRoomConfig(KorviMucRoomConfig())));
           })
        << configuration;
    QTest::newRow("configuration after the session")
        << int(MucRoomData::NotJoined)
        << Operation([](auto &room) { return errorText(KorviTest::resultOf(room.requestRoomConfig())); })
        << configuration;
    QTest::newRow("cancelling the creation of a joined room")
        << int(MucRoomData::Joined)
        << Operation([](auto &room) { return errorText(KorviTest::resultOf(room.cancelRoomCreation())); })
        << u"Room is not in Creating state."_s;
    // Destroying needs a joined room; while one is being created, cancelRoomCreation() is the
    // operation for giving it up.
    QTest::newRow("destroying a room being created")
        << int(MucRoomData::Creating)
        << Operation([](auto &room) { return errorText(KorviTest::resultOf(room.destroyRoom())); })
        << notJoined;
    QTest::newRow("voice in a room being created")
        << int(MucRoomData::Creating)
        << Operation([](auto &room) { return errorText(KorviTest::resultOf(room.requestVoice())); })
        << notJoined;
    QTest::newRow("invitation while joining")
        << int(MucRoomData::Joining)
        << Operation([](auto &room) {
               return errorText(KorviTest::resultOf(room.inviteUser({u"maid@localhost"_s, {}, {}})));
           })
        << notJoined;
    QTest::newRow("voice answer after the session")
        << int(MucRoomData::NotJoined)
        << Operation([](auto &room) {
               return errorText(KorviTest::resultOf(room.answerVoiceRequest(KorviMucVoiceRequest(), true)));
           })
        << notJoined;
}

void tst_MucRoomSession::refusedInState()
{
    using Operation = std::function<QString(KorviMucRoomV2 &)>;
    QFETCH(int, state);
    QFETCH(Operation, operation);
    QFETCH(QString, error);

    // Starts empty because the states reach their handle in two ways: through findRoom() while
    // joining, and through the room's data otherwise.
    std::optional<KorviMucRoomV2> handle;
    if (state == MucRoomData::Joining) {
        // The room has not answered yet.
        m_manager->joinRoom(room(), u"hag"_s);
        handle = m_manager->findRoom(room());
    } else {
        // For OwnPresenceReceived the subject is held back, so the join task has no value yet and
        // cannot supply the handle.
        const auto result = join(state != MucRoomData::OwnPresenceReceived);
        // Taken before the state is changed below, because endSession() stops the tracking of the
        // room while the handle has to remain.
        handle = MucHandleAccess::room(d->findRoomData(room()));
        if (state == MucRoomData::Creating) {
            // The state is set by hand, which avoids playing a whole creation with its
            // configuration request.
            d->trackedRoom(room())->state = MucRoomData::Creating;
        } else if (state == MucRoomData::NotJoined) {
            d->endSession(room());
        }
    }
    // Makes sure the room really is in the state of the row, so that a refusal is not credited to
    // the wrong one.
    QCOMPARE(int(MucHandleAccess::data(*handle)->state), state);
    sent();
    QCOMPARE(operation(*handle), error);
    // The refusal has to happen locally, before anything is written to the room.
    QVERIFY(sent().isEmpty());
    // A refused configuration request does not switch the watch on.
    QVERIFY(!handle->isWatchingRoomConfig());
}

// The expected stanzas leave out the id, which written() checks and removes before comparing. The
// first place in each template takes the iq type and the second the content of the query.
void tst_MucRoomSession::written_data()
{
    using Operation = std::function<void(KorviMucRoomV2 &)>;
    QTest::addColumn<int>("state");
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("stanza");

    const auto owner = u"<iq type='%1' to='lab@conference.localhost'><query "
                       "xmlns='http://jabber.org/protocol/muc#owner'>%2</query></iq>"_s;
    const auto admin = u"<iq type='%1' to='lab@conference.localhost'><query "
                       "xmlns='http://jabber.org/protocol/muc#admin'>%2</query></iq>"_s;
    const auto registration = u"<iq type='%1' to='lab@conference.localhost'><query "
                              "xmlns='jabber:iq:register'>%2</query></iq>"_s;
    const int joined = MucRoomData::Joined;
    QTest::newRow("configuration request")
        << joined << Operation([](auto &room) { room.requestRoomConfig(); })
        << owner.arg(u"get"_s, QString());
    QTest::newRow("cancelling the creation")
        << int(MucRoomData::Creating) << Operation([](auto &room) { room.cancelRoomCreation(); })
        << owner.arg(u"set"_s, u"<x xmlns='jabber:x:data' type='cancel'/>"_s);
    // Without a reason or venue the element stays bare; an empty reason element or jid attribute
    // would make the comparison fail.
    QTest::newRow("destroy without reason or venue")
        << joined << Operation([](auto &room) { room.destroyRoom(); })
        << owner.arg(u"set"_s, u"<destroy/>"_s);
    QTest::newRow("destroy with reason and venue")
        << joined
        << Operation([](auto &room) { room.destroyRoom(u"Moved"_s, u"new@conference.localhost"_s); })
        << owner.arg(u"set"_s,
                     u"<destroy jid='new@conference.localhost'><reason>Moved</reason></destroy>"_s);
    // A role is tied to the occupant, so the item names the nickname. An affiliation, as in the
    // next row, is tied to the user and names the address.
    QTest::newRow("moderator role without reason")
        << joined
        << Operation([](auto &room) {
               room.setRole(*room.selfParticipant(), Korvi::Muc::Role::Moderator);
           })
        << admin.arg(u"set"_s, u"<item nick='hag' role='moderator'/>"_s);
    QTest::newRow("outcast with reason")
        << joined
        << Operation([](auto &room) {
               room.setAffiliation(u"bad@localhost"_s, Korvi::Muc::Affiliation::Outcast, u"Spam"_s);
           })
        << admin.arg(u"set"_s,
                     u"<item jid='bad@localhost' affiliation='outcast'><reason>Spam</reason></item>"_s);
    // An empty list is still sent, as a query without items, and not skipped.
    QTest::newRow("no roles") << joined << Operation([](auto &room) { room.setRoles({}); })
                              << admin.arg(u"set"_s, QString());
    // Sent whatever the state: the room decides.
    QTest::newRow("affiliations after the session")
        << int(MucRoomData::NotJoined)
        << Operation([](auto &room) {
               Korvi::Muc::Item item;
               item.jid = u"a@localhost"_s;
               item.affiliation = Korvi::Muc::Affiliation::Member;
               item.role = Korvi::Muc::Role::Participant;
               // The item has both an affiliation and a role, and both are written together with
               // the address.
               room.setAffiliations({item});
           })
        << admin.arg(u"set"_s, u"<item jid='a@localhost' affiliation='member' role='participant'/>"_s);
    // An item with nothing but the affiliation asks for the list of its holders, which is why the
    // iq type is get here.
    QTest::newRow("member list")
        << joined
        << Operation([](auto &room) { room.requestAffiliationList(Korvi::Muc::Affiliation::Member); })
        << admin.arg(u"get"_s, u"<item affiliation='member'/>"_s);
    // The request also goes out when the user is not in the room, unlike the operations in
    // refusedInState_data().
    QTest::newRow("registration form")
        << int(MucRoomData::NotJoined) << Operation([](auto &room) { room.requestRegistrationForm(); })
        << registration.arg(u"get"_s, QString());
    QTest::newRow("registration keeps the form's type")
        << joined
        << Operation([](auto &room) { room.submitRegistration(KorviDataForm(KorviDataForm::Form)); })
        << registration.arg(u"set"_s, u"<x xmlns='jabber:x:data' type='form'/>"_s);
}

void tst_MucRoomSession::written()
{
    using Operation = std::function<void(KorviMucRoomV2 &)>;
    QFETCH(int, state);
    QFETCH(Operation, operation);
    QFETCH(QString, stanza);

    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    if (state == MucRoomData::Creating) {
        d->trackedRoom(room())->state = MucRoomData::Creating;
    } else if (state == MucRoomData::NotJoined) {
        d->endSession(room());
    }
    // Clears what the join wrote, so that the one stanza expected below belongs to the operation.
    sent();
    operation(handle);
    const auto written = sent();
    QCOMPARE(written.size(), 1);
    auto element = written.first();
    // The id differs from one request to the next, so only its beginning is checked. It is then
    // removed to make the stanza comparable.
    QVERIFY(element.attribute(u"id"_s).startsWith(u"kv"_s));
    element.removeAttribute(u"id"_s);
    // Both sides go through the same canonical form, so the comparison does not depend on how the
    // XML was spelt.
    QCOMPARE(KorviTest::canonicalXml(element), KorviTest::canonicalXml(KorviTest::xmlToDom(stanza)));
}

void tst_MucRoomSession::voiceAndInvitations()
{
    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    sent();
    // Reads back the one message written since the last call and hides the helper of the same
    // name. If there was none, or more than one, an empty message comes back and the checks after
    // it fail.
    const auto message = [this] {
        const auto written = sent();
        KorviMessage message;
        if (written.size() == 1) {
            message.parse(written.first(), Korvi::AllParts);
        }
        return message;
    };

    handle.requestVoice();
    auto request = message();
    QCOMPARE(request.to(), room());
    QCOMPARE(request.type(), KorviMessage::Normal);
    QVERIFY(request.mucVoiceRequest());
    // A request asks for voice without deciding anything, so the answer field must be unset and
    // not false.
    QVERIFY(!request.mucVoiceRequest()->requestAllow());

    // A moderator's answer keeps whom the room asked about, and says no.
    KorviMessage received;
    received.parse(KorviTest::xmlToDom(
                       u"<message xmlns='jabber:client' from='lab@conference.localhost' "
                       "type='normal'><x xmlns='jabber:x:data' type='form'><field var='FORM_TYPE' "
                       "type='hidden'><value>http://jabber.org/protocol/muc#request</value></field>"
                       "<field var='muc#role' type='list-single'><value>participant</value></field>"
                       "<field var='muc#jid' type='jid-single'><value>maid@localhost/x</value>"
                       "</field><field var='muc#roomnick' type='text-single'><value>maid</value>"
                       "</field></x></message>"_s),
                   Korvi::AllParts);
    // The request is dereferenced in the next line, so the parsed form has to be recognised first.
    QVERIFY(received.mucVoiceRequest());
    handle.answerVoiceRequest(*received.mucVoiceRequest(), false);
    auto answer = message();
    QCOMPARE(answer.to(), room());
    QCOMPARE(answer.type(), KorviMessage::Normal);
    const auto answered = answer.mucVoiceRequest();
    QVERIFY(answered);
    // Compared with a set false: an unset value would mean that the moderator's refusal was lost.
    QCOMPARE(answered->requestAllow(), std::optional(false));
    QCOMPARE(answered->jid(), u"maid@localhost/x"_s);
    QCOMPARE(answered->nick(), u"maid"_s);

    // An invitation without reason or invitee still goes out, holding only the invitation.
    handle.inviteUser({});
    const auto invitation = message();
    QCOMPARE(invitation.to(), room());
    QCOMPARE(invitation.type(), KorviMessage::Normal);
    const auto query = invitation.mucUserQuery();
    QVERIFY(query && query->invite);
    QVERIFY(query->invite->to.isEmpty() && query->invite->reason.isEmpty());
    // The query holds nothing besides the invitation: no status codes, no refusal and no password.
    QVERIFY(query->statusCodes.isEmpty() && !query->decline && query->password.isEmpty());
}

// Rooms do not always mark the own removal with 110. The rows give other signs of it, a destroy
// element or a code such as 307, and the reason that must follow. A reason of -1 means that no
// removal may be concluded.
void tst_MucRoomSession::ownRemovalWithout110_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("reason");

    using Korvi::Muc::LeaveReason;
    const auto none = u"affiliation='none' role='none'"_s;
    // ejabberd tells the other occupants of a destruction so, without 110.
    QTest::newRow("destroyed") << mucUser(none)
            .replace(u"</x>"_s,
                     u"<destroy jid='new@conference.localhost'><reason>Moved</reason></destroy></x>"_s)
                               << int(LeaveReason::RoomDestroyed);
    // Here the destroy element comes before the item and has no address, so neither the order nor
    // the jid attribute may be relied on.
    QTest::newRow("destroyed, as ejabberd 23.01 says it")
        << u"<x xmlns='http://jabber.org/protocol/muc#user'><destroy><reason>Moved</reason>"
           "</destroy><item role='none' affiliation='none'/></x>"_s
        << int(LeaveReason::RoomDestroyed);
    // No 110 is given, so the own nickname as sender together with the kick code has to be enough.
    QTest::newRow("kicked") << mucUser(none, {307}) << int(LeaveReason::Kicked);
    QTest::newRow("banned") << mucUser(u"affiliation='outcast' role='none'"_s, {301})
                            << int(LeaveReason::Banned);
    // Nothing says the own occupant was removed: the room stays joined.
    QTest::newRow("no removal") << mucUser(none) << -1;
}

void tst_MucRoomSession::ownRemovalWithout110()
{
    QFETCH(QString, payload);
    QFETCH(int, reason);

    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    // A second occupant makes it visible if the end of the session were reported as participants
    // leaving.
    receive(presence(u"crone"_s, mucUser(u"role='participant'"_s)));
    QSignalSpy removed(m_manager, &KorviMucManagerV2::removedFromRoom);
    QStringList left;
    connect(m_manager, &KorviMucManagerV2::participantLeft, this,
            [&left](const QString &, const KorviMucParticipant &participant) {
                left.append(participant.nickname().value());
            });
    receive(presence(u"hag"_s, payload, u"unavailable"_s));
    // The negative case ends here: no signal was given and the handle still counts as joined.
    if (reason < 0) {
        QCOMPARE(removed.size(), 0);
        QVERIFY(handle.joined().value());
        return;
    }
    QCOMPARE(removed.size(), 1);
    QCOMPARE(int(removed.first().at(1).value<Korvi::Muc::LeaveReason>()), reason);
    // The signal gives the room, then the reason, then the optional destruction, hence the
    // positions 1 and 2.
    const auto destroy = removed.first().at(2).value<std::optional<Korvi::Muc::Destroy>>();
    // The destruction details come with a destroyed room and must be absent for a kick or a ban.
    QCOMPARE(destroy.has_value(), reason == int(Korvi::Muc::LeaveReason::RoomDestroyed));
    if (destroy) {
        // One of the two destruction rows names no new room, so the expected address is taken from
        // whether the payload has one.
        QCOMPARE(destroy->jid, payload.contains(u"jid="_s) ? u"new@conference.localhost"_s : QString());
        QCOMPARE(destroy->reason, u"Moved"_s);
    }
    // Neither the own occupant nor "crone" is reported as having left; the removal signal stands
    // for the whole session.
    QVERIFY(left.isEmpty());
    QVERIFY(!handle.joined().value());
    QVERIFY(!d->trackedRoom(room()));
    // Another occupant's removal afterwards changes nothing.
    receive(presence(u"crone"_s, mucUser(u"role='none'"_s, {307}), u"unavailable"_s));
    QVERIFY(left.isEmpty());
}

void tst_MucRoomSession::roomJidInAnyCase()
{
    // The application types a capital; the room answers from its own spelling.
    const auto typed = u"Lab@Conference.Localhost"_s;
    QSignalSpy joined(m_manager, &KorviMucManagerV2::participantJoined);
    const auto result = KorviTest::resultOf(m_manager->joinRoom(typed, u"hag"_s));
    // The lower-case address finds the join already running under the typed one, which shows that
    // both spellings stand for one room.
    QCOMPARE(errorText(KorviTest::resultOf(m_manager->joinRoom(room(), u"hag"_s))),
             u"Room join already in progress."_s);
    receive(presence(u"hag"_s, mucUser(u"role='participant'"_s, {110})));
    m_manager->handleMessage(message(room(), u"groupchat"_s, u"<subject>Spells</subject>"_s));
    QCOMPARE(errorText(result), u"<success>"_s);
    const auto handle = std::get<KorviMucRoomV2>(*result);
    // The handle keeps the spelling of the application, although the room answered with its own.
    QCOMPARE(handle.jid(), typed);
    QCOMPARE(handle.subject().value(), u"Spells"_s);
    QVERIFY(handle.joined().value());
    // Found in any spelling; the signals name the room as the application does.
    QVERIFY(m_manager->findRoom(room()));
    QVERIFY(m_manager->findRoom(u"LAB@conference.localhost"_s));
    receive(presence(u"crone"_s, mucUser(u"role='participant'"_s)));
    // The signal was watched from before the join, so the single entry also shows that the own
    // occupant is not announced as a participant.
    QCOMPARE(joined.size(), 1);
    QCOMPARE(joined.first().first().toString(), typed);
    QCOMPARE(errorText(KorviTest::resultOf(m_manager->createRoomAtJid(room(), u"hag"_s))),
             u"Room is already tracked (join or create already in progress)."_s);
}

// A row says how far the room got before it fell silent. Each of the four has to end in the same
// timeout and in the room being left.
void tst_MucRoomSession::failedJoinLeavesTheRoom_data()
{
    QTest::addColumn<bool>("reflected");
    QTest::addColumn<bool>("create");

    // The room's answer never came (or came under a spelling nobody recognised).
    QTest::newRow("join, nothing heard") << false << false;
    QTest::newRow("join, no subject") << true << false;
    QTest::newRow("creation, nothing heard") << false << true;
    // The room confirmed the creation, but its configuration form never comes.
    QTest::newRow("creation, no configuration form") << true << true;
}

void tst_MucRoomSession::failedJoinLeavesTheRoom()
{
    QFETCH(bool, reflected);
    QFETCH(bool, create);

    // Has to be set before the join starts. In whole seconds 50 ms is 0, which is why the expected
    // error says "after 0 seconds".
    d->operationTimeout = 50ms;
    const auto result = KorviTest::resultOf(create ? m_manager->createRoomAtJid(room(), u"hag"_s)
                                                   : m_manager->joinRoom(room(), u"hag"_s));
    if (reflected) {
        // Without stream management or a connection the configuration request would fail at
        // once: with it, the request waits for an answer that never comes.
        if (create) {
            m_client->stream()->streamAckManager().enableStreamManagement(true);
        }
        receive(presence(u"hag"_s, mucUser(u"affiliation='owner' role='moderator'"_s,
                                           create ? QList<int> {110, 201} : QList<int> {110})));
        // Confirms where the attempt is stuck: a creation waits for its configuration form, a join
        // for the subject.
        QCOMPARE(int(d->trackedRoom(room())->state),
                 int(create ? MucRoomData::Creating : MucRoomData::OwnPresenceReceived));
    }
    sent();
    // Runs the event loop until the timeout fires. The 5000 ms bound is far above the 50 ms
    // timeout and merely keeps a broken test from hanging.
    QVERIFY(result.wait(5000));
    QCOMPARE(errorText(result), u"Joining room timed out after 0 seconds."_s);
    QVERIFY(!d->trackedRoom(room()));
    QStringList unavailable;
    for (const auto &element : sent()) {
        if (element.tagName() == u"presence" && element.attribute(u"type"_s) == u"unavailable") {
            unavailable.append(element.attribute(u"to"_s));
        }
    }
    // The room is left even if it never answered, since it may have let the user in without the
    // answer being recognised.
    QCOMPARE(unavailable, QStringList {room() + u"/hag"_s});
    // The JID can be joined or created again.
    QVERIFY(!KorviTest::resultOf(m_manager->createRoomAtJid(room(), u"hag"_s)).finished());
}

void tst_MucRoomSession::joinWhileLoggedOut()
{
    // A client that never connected (or logged out).
    KorviClient client(KorviClient::NoManagers);
    client.addExtension(new KorviDiscoveryManager);
    auto *manager = new KorviMucManagerV2;
    client.addExtension(manager);
    // Both attempts use the same client and the same room, so the second one also shows that the
    // first left nothing behind.
    for (const bool create : {false, true}) {
        const auto result = KorviTest::resultOf(create ? manager->createRoomAtJid(room(), u"hag"_s)
                                                       : manager->joinRoom(room(), u"hag"_s));
        QCOMPARE(errorText(result), u"Not connected"_s);
        // An application can act on the typed cause and need not read the text.
        QCOMPARE(std::get<KorviError>(*result).value<Korvi::SendError>(),
                 std::optional(Korvi::SendError::Disconnected));
        // A handle for the room may still be found, but it must not claim to be joined.
        QVERIFY(!manager->findRoom(room()) || !manager->findRoom(room())->joined().value());
        QVERIFY(!KorviMucManagerV2Private::get(manager)->trackedRoom(room()));
    }
}

// A room may send any number of occupants, so the list has an upper bound. The test goes past it,
// counts the warnings and then checks that the list still works.
void tst_MucRoomSession::occupantBound()
{
    const auto result = join();
    auto handle = std::get<KorviMucRoomV2>(*result);
    QSignalSpy joined(m_manager, &KorviMucManagerV2::participantJoined);
    int warnings = 0;
    // Qt takes a plain function pointer as message handler, so the lambda cannot capture the
    // counter and reaches it through a static pointer.
    static int *counter = nullptr;
    counter = &warnings;
    // No check stands between installing and restoring the handler. A failing one would leave the
    // function early and keep a handler whose counter no longer exists.
    const auto previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtWarningMsg && text.contains(u"occupants")) {
                ++*counter;
            }
        });
    const qsizetype limit = 20'000;
    // One object is reused with a new sender each time, which spares building and parsing about
    // 20,000 stanzas.
    KorviPresence occupant;
    // 20,010 occupants arrive and the own one already has a place, so o0 to o19998 are taken in
    // and the last 11 are refused.
    for (qsizetype i = 0; i < limit + 10; ++i) {
        occupant.setFrom(room() + u"/o"_s + QString::number(i));
        receive(occupant);
    }
    qInstallMessageHandler(previous);
    // The own occupant counts among them.
    QCOMPARE(qsizetype(d->trackedRoom(room())->participants.size()), limit);
    // 19,999 others were announced: an occupant that found no place must not be reported as
    // joined.
    QCOMPARE(joined.size(), limit - 1);
    // Eleven occupants were refused, but the log gets a single warning.
    QCOMPARE(warnings, 1);
    // Known occupants are still followed, and a place that frees is taken again.
    occupant.setFrom(room() + u"/o0"_s);
    occupant.setType(KorviPresence::Unavailable);
    receive(occupant);
    occupant.setFrom(room() + u"/late"_s);
    occupant.setType(KorviPresence::Available);
    receive(occupant);
    // "o0" left and "late" took its place, which brings the count from 19,999 to 20,000.
    QCOMPARE(joined.size(), limit);
}

// An application may delete the manager from within any signal, property notification or task
// continuation. Each row picks one such place, connects the deletion there and then causes the
// event, so the code that runs after the callback has to cope with a manager that is gone.
void tst_MucRoomSession::deletedFromSignals_data()
{
    // Runs the scenario; `deleteManager` deletes the manager (through the client, as an
    // application does) and is connected by the scenario to the signal, notification or task
    // continuation of the row before the last event.
    using Scenario = std::function<void(tst_MucRoomSession &, const std::function<void()> &)>;
    QTest::addColumn<Scenario>("scenario");

    const auto participant = u"affiliation='member' role='participant'"_s;
    // Works only with a completed join, since it reads the handle from the finished task.
    const auto joinedRoom = [](tst_MucRoomSession &t) {
        return std::get<KorviMucRoomV2>(*t.join());
    };
    // Makes the own occupant's presence, unavailable unless another type is given. An empty type
    // makes it available, as the rows for completed joins use it.
    const auto own = [participant](const QList<int> &codes, const QString &extra = {},
                                   const QString &type = u"unavailable"_s) {
        auto payload = mucUser(participant, codes);
        // Puts the extra element inside the muc#user payload, just before its end tag, where a
        // destroy element belongs.
        payload.replace(u"</x>"_s, extra + u"</x>"_s);
        return presence(u"hag"_s, payload, type);
    };

    // The manager's signals.
    QTest::newRow("participantJoined") << Scenario([=, this](auto &t, const auto &del) {
        // The room is joined before the connection is made, so the deletion is triggered by
        // "crone" and not during the preparation.
        joinedRoom(t);
        connect(t.m_manager, &KorviMucManagerV2::participantJoined, &t, del);
        t.receive(presence(u"crone"_s, mucUser(participant)));
    });
    QTest::newRow("participantLeft") << Scenario([=, this](auto &t, const auto &del) {
        joinedRoom(t);
        // The occupant has to be known before it leaves, otherwise there is nobody to report.
        t.receive(presence(u"crone"_s, mucUser(participant)));
        connect(t.m_manager, &KorviMucManagerV2::participantLeft, &t, del);
        t.receive(presence(u"crone"_s, mucUser(participant), u"unavailable"_s));
    });
    QTest::newRow("removedFromRoom: kicked") << Scenario([=, this](auto &t, const auto &del) {
        joinedRoom(t);
        connect(t.m_manager, &KorviMucManagerV2::removedFromRoom, &t, del);
        t.receive(own({110, 307}));
    });
    // Takes the path of ownRemovalWithout110(), where the destroy element alone ends the session.
    QTest::newRow("removedFromRoom: destroyed, no 110") << Scenario([=, this](auto &t, const auto &del) {
        joinedRoom(t);
        connect(t.m_manager, &KorviMucManagerV2::removedFromRoom, &t, del);
        t.receive(own({}, u"<destroy/>"_s));
    });
    QTest::newRow("roomHistoryReceived") << Scenario([=, this](auto &t, const auto &del) {
        // The join stays open so that the next message is gathered as history. Without one kept
        // message the signal would not be emitted, as historyBound() shows.
        t.join(false);
        t.m_manager->handleMessage(
            message(room() + u"/crone"_s, u"groupchat"_s, u"<body>old</body>"_s));
        connect(t.m_manager, &KorviMucManagerV2::roomHistoryReceived, &t, del);
        t.m_manager->handleMessage(message(room(), u"groupchat"_s, u"<subject/>"_s));
    });
    QTest::newRow("messageReceived") << Scenario([=, this](auto &t, const auto &del) {
        joinedRoom(t);
        connect(t.m_manager, &KorviMucManagerV2::messageReceived, &t, del);
        t.m_manager->handleMessage(
            message(room() + u"/crone"_s, u"groupchat"_s, u"<body>Hi</body>"_s));
    });
    // The form needs no field besides FORM_TYPE to be taken as a voice request.
    QTest::newRow("voiceRequestReceived") << Scenario([=, this](auto &t, const auto &del) {
        joinedRoom(t);
        connect(t.m_manager, &KorviMucManagerV2::voiceRequestReceived, &t, del);
        t.m_manager->handleMessage(message(
            room(), u"normal"_s,
            u"<x xmlns='jabber:x:data' type='form'><field var='FORM_TYPE' type='hidden'><value>"
            "http://jabber.org/protocol/muc#request</value></field></x>"_s));
    });
    // An invitation comes from a room the user has not entered, so no join is needed here.
    QTest::newRow("invitationReceived") << Scenario([=, this](auto &t, const auto &del) {
        connect(t.m_manager, &KorviMucManagerV2::invitationReceived, &t, del);
        t.m_manager->handleMessage(message(
            room(), u"normal"_s,
            u"<x xmlns='http://jabber.org/protocol/muc#user'><invite from='crone@localhost'/>"
            "</x>"_s));
    });
    QTest::newRow("invitationDeclined") << Scenario([=, this](auto &t, const auto &del) {
        joinedRoom(t);
        connect(t.m_manager, &KorviMucManagerV2::invitationDeclined, &t, del);
        t.m_manager->handleMessage(message(
            room(), u"normal"_s,
            u"<x xmlns='http://jabber.org/protocol/muc#user'><decline from='maid@localhost'/>"
            "</x>"_s));
    });
    QTest::newRow("directInvitationReceived") << Scenario([=, this](auto &t, const auto &del) {
        connect(t.m_manager, &KorviMucManagerV2::directInvitationReceived, &t, del);
        t.m_manager->handleMessage(message(
            u"crone@localhost/x"_s, u"normal"_s,
            u"<x xmlns='jabber:x:conference' jid='lab@conference.localhost'/>"_s));
    });

    // The room handle's notifications.
    QTest::newRow("joined: the join completes") << Scenario([=, this](auto &t, const auto &del) {
        t.join(false);
        // The handle is available while the join is still running, which allows watching for the
        // moment joined becomes true.
        const auto handle = t.m_manager->findRoom(room());
        // The notifier has to be kept in a variable: the callback is removed as soon as the
        // notifier object is destroyed.
        const auto notifier = handle->joined().addNotifier(del);
        t.m_manager->handleMessage(message(room(), u"groupchat"_s, u"<subject/>"_s));
    });
    QTest::newRow("joined: kicked") << Scenario([=, this](auto &t, const auto &del) {
        const auto handle = joinedRoom(t);
        // With a message waiting, which fails as the session ends.
        t.d->trackedRoom(room())->pendingMessages[u"m1"_s];
        // The deletion happens while the session is being ended, when the waiting message may
        // still have to be failed.
        const auto notifier = handle.joined().addNotifier(del);
        t.receive(own({110, 307}));
    });
    QTest::newRow("joined: connection loss, two rooms") << Scenario([=, this](auto &t, const auto &del) {
        const auto handle = joinedRoom(t);
        // A second tracked room is there so that the manager still has work left when the first
        // room's notification deletes it.
        t.m_manager->joinRoom(u"other@conference.localhost"_s, u"hag"_s);
        const auto notifier = handle.joined().addNotifier(del);
        Q_EMIT t.m_client->disconnected();
    });
    QTest::newRow("subject") << Scenario([=, this](auto &t, const auto &del) {
        const auto handle = joinedRoom(t);
        const auto notifier = handle.subject().addNotifier(del);
        // The subject must differ from the empty one left by join(), since a property does not
        // notify when its value stays the same.
        t.m_manager->handleMessage(
            message(room(), u"groupchat"_s,
                    u"<subject>New</subject><x xmlns='http://jabber.org/protocol/muc#user'>"
                    "<status code='104'/></x>"_s));
    });
    QTest::newRow("nickname: renamed") << Scenario([=, this](auto &t, const auto &del) {
        auto handle = joinedRoom(t);
        handle.setNickname(u"hag2"_s);
        const auto notifier = handle.nickname().addNotifier(del);
        // Status 303 on an unavailable presence means a change of nickname; the new one is in the
        // item, so this is no departure.
        auto renamed = mucUser(u"nick='hag2' role='participant'"_s, {110, 303});
        t.receive(presence(u"hag"_s, renamed, u"unavailable"_s));
    });
    QTest::newRow("canConfigureRoom: creation confirmed") << Scenario([=, this](auto &t, const auto &del) {
        t.m_manager->createRoomAtJid(room(), u"hag"_s);
        const auto handle = t.m_manager->findRoom(room());
        // Watched before the room answers, because the own presence as owner of a new room is what
        // changes the property.
        const auto notifier = handle->canConfigureRoom().addNotifier(del);
        t.receive(presence(u"hag"_s, mucUser(u"affiliation='owner' role='moderator'"_s, {110, 201})));
    });
    QTest::newRow("avatarHashes, the avatar watched") << Scenario([=, this](auto &t, const auto &del) {
        auto handle = joinedRoom(t);
        // With the watch on, a new hash concerns more than the property, so there is further work
        // to do after the notification that deletes the manager.
        handle.setWatchAvatar(true);
        const auto notifier = handle.avatarHashes().addNotifier(del);
        KorviDiscoInfo info;
        info.setFeatures({u"vcard-temp"_s});
        // The hash is delivered in the room information form, whose hidden FORM_TYPE field says
        // what the other fields mean.
        KorviDataForm form(KorviDataForm::Result);
        form.setFields({KorviDataForm::Field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
                                             u"http://jabber.org/protocol/muc#roominfo"_s),
                        KorviDataForm::Field(KorviDataForm::Field::TextMulti,
                                             u"muc#roominfo_avatarhash"_s, QStringList {u"a1"_s})});
        info.setDataForms({form});
        t.d->applyRoomInfo(*t.d->trackedRoom(room()), info);
    });

    // The continuations of the tasks.
    QTest::newRow("join: completes") << Scenario([=, this](auto &t, const auto &del) {
        KorviTest::whenFinished(t.m_manager->joinRoom(room(), u"hag"_s), del);
        // The empty type makes this an available presence; the subject after it completes the join
        // and runs the continuation.
        t.receive(own({110}, {}, {}));
        t.m_manager->handleMessage(message(room(), u"groupchat"_s, u"<subject/>"_s));
    });
    QTest::newRow("join: refused") << Scenario([=, this](auto &t, const auto &del) {
        KorviTest::whenFinished(t.m_manager->joinRoom(room(), u"hag"_s), del);
        t.receive(presence(u"hag"_s,
                           u"<error type='cancel'><conflict "
                           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s,
                           u"error"_s));
    });
    // Status 201 fails the join and also leads to a leave and a cancelled creation, so the failure
    // path has more than the task to deal with.
    QTest::newRow("join: the room did not exist") << Scenario([=, this](auto &t, const auto &del) {
        KorviTest::whenFinished(t.m_manager->joinRoom(room(), u"hag"_s), del);
        t.receive(own({110, 201}, {}, {}));
    });
    QTest::newRow("join: times out") << Scenario([=, this](auto &t, const auto &del) {
        // The timeout is shortened before the join starts. Nothing else happens in the scenario:
        // the event comes from the timer while deletedFromSignals() waits.
        t.d->operationTimeout = 10ms;
        KorviTest::whenFinished(t.m_manager->joinRoom(room(), u"hag"_s), del);
    });
    QTest::newRow("nickname change: refused") << Scenario([=, this](auto &t, const auto &del) {
        auto handle = joinedRoom(t);
        KorviTest::whenFinished(handle.setNickname(u"crone"_s), del);
        // The refusal comes from the address with the requested nickname, not from the current
        // one.
        t.receive(presence(u"crone"_s,
                           u"<error type='cancel'><conflict "
                           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s,
                           u"error"_s));
    });
    QTest::newRow("nickname change: done") << Scenario([=, this](auto &t, const auto &del) {
        auto handle = joinedRoom(t);
        KorviTest::whenFinished(handle.setNickname(u"hag2"_s), del);
        t.receive(presence(u"hag"_s, mucUser(u"nick='hag2' role='participant'"_s, {110, 303}),
                           u"unavailable"_s));
    });
    QTest::newRow("leave: refused") << Scenario([=, this](auto &t, const auto &del) {
        joinedRoom(t);
        // The record of the leave is made by hand because a real leave() fails at once without a
        // connection, as leaveWithoutConnection() shows.
        KorviTest::whenFinished(t.d->trackedRoom(room())->pendingLeave.emplace().task(), del);
        t.receive(presence(u"hag"_s,
                           u"<error type='cancel'><not-allowed "
                           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s,
                           u"error"_s));
    });
    QTest::newRow("leave: confirmed") << Scenario([=, this](auto &t, const auto &del) {
        joinedRoom(t);
        // Indexing creates the waiting message. The end of the session then has two tasks to
        // finish, and the leave's continuation deletes the manager along the way.
        t.d->trackedRoom(room())->pendingMessages[u"m1"_s];
        KorviTest::whenFinished(t.d->trackedRoom(room())->pendingLeave.emplace().task(), del);
        t.receive(own({110}));
    });
    QTest::newRow("message: the session ends") << Scenario([=, this](auto &t, const auto &del) {
        joinedRoom(t);
        // The entry is created and its task taken in one step, so nothing has to be written to the
        // room.
        KorviTest::whenFinished(t.d->trackedRoom(room())->pendingMessages[u"m1"_s].promise.task(), del);
        t.receive(own({110, 307}));
    });
    QTest::newRow("message: reflected") << Scenario([=, this](auto &t, const auto &del) {
        auto handle = joinedRoom(t);
        KorviMessage sent({}, {}, u"Hi"_s);
        // The origin-id is fixed so that the reflected stanza below can repeat it; it is what
        // identifies the reflection as this message.
        sent.setOriginId(u"o1"_s);
        KorviTest::whenFinished(handle.sendMessage(sent), del);
        t.m_manager->handleMessage(
            message(room() + u"/hag"_s, u"groupchat"_s,
                    u"<body>Hi</body><origin-id xmlns='urn:xmpp:sid:0' id='o1'/>"_s));
    });
    QTest::newRow("subject change: announced by the own occupant")
        << Scenario([=, this](auto &t, const auto &del) {
               auto handle = joinedRoom(t);
               // The task finishes when the own occupant's announcement arrives, so the deletion
               // happens while that message is still being handled.
               KorviTest::whenFinished(handle.setSubject(u"Spells"_s), del);
               t.m_manager->handleMessage(
                   message(room() + u"/hag"_s, u"groupchat"_s, u"<subject>Spells</subject>"_s, {}));
           });
    QTest::newRow("message: times out") << Scenario([=, this](auto &t, const auto &del) {
        auto handle = joinedRoom(t);
        // Shortened after the join, so that the message is what times out and not the join before
        // it.
        t.d->operationTimeout = 10ms;
        KorviTest::whenFinished(handle.sendMessage(KorviMessage({}, {}, u"Hi"_s)), del);
    });
}

void tst_MucRoomSession::deletedFromSignals()
{
    using Scenario = std::function<void(tst_MucRoomSession &, const std::function<void()> &)>;
    QFETCH(Scenario, scenario);

    // Becomes null when the manager is destroyed, which both guards the callback and proves the
    // deletion.
    QPointer<KorviMucManagerV2> manager = m_manager;
    bool deleted = false;
    const std::function<void()> deleteManager = [&] {
        // A callback may run more than once in a scenario; the second time there is nothing left
        // to remove.
        if (manager) {
            deleted = true;
            m_client->removeExtension(manager);
        }
    };
    scenario(*this, deleteManager);
    // Most scenarios have deleted the manager by now. The two with a timeout need the event loop,
    // which the wait keeps running for up to five seconds.
    QVERIFY(KorviTest::waitUntil([&] { return deleted; }, 5000));
    // The flag alone would show that the callback ran; this shows that the manager itself is gone.
    QVERIFY(!manager);
    // Both pointers refer to the destroyed manager and are cleared so that nothing uses them from
    // here on.
    m_manager = nullptr;
    d = nullptr;
    // Whatever was still on its way (timers, queued calls) finds nothing of the manager.
    QTest::qWait(50);
    // Objects the manager left to deleteLater() are destroyed now, inside the test, so a fault in
    // their destruction belongs to this row.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The timers and queued calls in these tests need an event loop but no window system, so a
// QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_MucRoomSession)
#include "tst_mucroomsession.moc"
