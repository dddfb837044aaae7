// SPDX-License-Identifier: LGPL-2.1-or-later
// Room creation and the room handle's requests against the scripted server, for answers that no
// real service gives on demand: unique names that are empty or refused (a creation then takes a
// random name), a configuration form refused after the room confirmed the creation, and the
// answers to affiliation lists, registration and reserved-nickname requests in each shape.
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korvimucmanagerv2.h"
#include "korvimucmanagerv2_p.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::MucRoomData;
using RoomResult = KorviMucManagerV2::RoomResult;

namespace {

// Runs a KorviClient with the room manager against a ScriptedServer whose answers each test writes
// by hand. The server passes each iq and presence to a callback that records it in m_received and
// then asks m_answer for a reply; an empty reply leaves the request unanswered, and a test can
// send the answer later with sendToSessions(). The client is connected before a row starts, so a
// row only installs its answers, makes calls on the manager or a room handle and waits for the
// results. Tests that need a joined room write its state straight into the manager's registry
// through the private class, with no join exchange.
constexpr int TimeoutMs = 15'000;
constexpr auto Service = "muc.example.org";

QString service()
{
    return QString::fromLatin1(Service);
}

// The condition becomes an element name, so it has to be a bare word such as "forbidden". No text
// child is written, which is why the rows refused this way expect an error whose description is
// empty.
QString stanzaError(const QString &condition)
{
    return u"<error type='cancel'><%1 xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s.arg(
        condition);
}

// The room's answer to `request`: a result with the payload, or an error (the payload is the
// error element then).
QByteArray reply(const QDomElement &request, const QString &payload, bool error = false)
{
    // The id is copied and the sender is the address the request was sent to, because an XMPP
    // answer is matched to its request by these two. The values are filled in by one arg() call
    // with several arguments, which does not search inserted text for placeholders, so a "%1"
    // inside the payload stays as it is.
    return u"<iq type='%1' id='%2' from='%3'>%4</iq>"_s
        .arg(error ? u"error"_s : u"result"_s, request.attribute(u"id"_s),
             request.attribute(u"to"_s), payload)
        .toUtf8();
}

// A room configuration form with the room's name.
QString roomConfigForm(const QString &name)
{
    // The name goes into the XML unescaped, so it must not contain markup characters. The two
    // fields are the hidden form type and the name; the form type is what marks this as a room
    // configuration.
    return u"<x xmlns='jabber:x:data' type='form'><field var='FORM_TYPE' type='hidden'><value>"
           "http://jabber.org/protocol/muc#roomconfig</value></field><field "
           "var='muc#roomconfig_roomname' type='text-single'><value>%1</value></field></x>"_s
        .arg(name);
}

// Turns the result of a task into text, so that a failed comparison prints the reason. An
// unfinished result is reported as "<pending>" instead of being dereferenced, and a value other
// than an error gives "<success>".
QString errorText(const auto &result)
{
    if (!result.finished()) {
        return u"<pending>"_s;
    }
    const auto *error = std::get_if<KorviError>(&*result);
    return error ? error->description : u"<success>"_s;
}

// Dereferences the result without asking whether it has finished, so call it only after a
// successful wait(). It gives nullopt for a success and also for an error that carries no stanza
// error, such as one the manager raised itself; creation() relies on this to tell the two kinds of
// failure apart.
template<typename Result> std::optional<KorviStanza::Error::Condition> condition(const Result &result)
{
    const KorviError *error = std::get_if<KorviError>(&*result);
    if (const auto stanzaError = error ? error->value<KorviStanza::Error>() : std::nullopt) {
        return stanzaError->condition();
    }
    return std::nullopt;
}

} // namespace

// Fixture with a fresh server, client and manager for each data row, since Qt Test calls init()
// and cleanup() around every row. The raw pointers to the manager and its private class are valid
// only between those two calls, and not after a row has removed the manager.
class tst_MucRoomV2Scripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void creation_data();
    void creation();
    void answers_data();
    void answers();
    void configWatchAnswersWaiting_data();
    void configWatchAnswersWaiting();
    void avatar_data();
    void avatar();
    void deletedFromContinuations_data();
    void deletedFromContinuations();

private:
    // A joined room "lab@muc.example.org" in the registry and its handle.
    KorviMucRoomV2 joinedRoom();
    // The IQ requests to that room received so far.
    QList<QDomElement> roomRequests() const;
    // Waits for the next of them after the `seen` first, which the server holds (m_answer
    // returned nothing for it).
    QDomElement nextHeld(qsizetype &seen);

    // Declared before the client, so that the client is also destroyed first when the members go
    // in reverse order, the same order cleanup() uses.
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<KorviClient> m_client;
    // Handed to the client with addExtension(), so the fixture does not delete it.
    // deletedFromContinuations() sets it to null once the client has removed it.
    KorviMucManagerV2 *m_manager = nullptr;
    // Gives access to the room registry (trackRoom(), trackedRoom()) and to applyRoomInfo(), which
    // the tests call to set up states without a server exchange. It must not be used once
    // m_manager is gone.
    KorviMucManagerV2Private *d = nullptr;
    // Answers by the name of the request's first child ("unique", "query", "presence"); a
    // request without one is held.
    std::function<QByteArray(const QDomElement &)> m_answer;
    // The iq and presence stanzas since init(), in order of arrival, whatever their address and
    // whether or not they were answered. Requests made while connecting are in here too, so tests
    // filter by address or compare counts before and after.
    QList<QDomElement> m_received;
    // Kept in the fixture because a property notifier disconnects when it is destroyed: as a local
    // of a scenario it would be gone before the change it waits for.
    std::optional<QPropertyNotifier> m_notifier;
};

// Clears what the previous row left, since one test object serves all rows, and then connects. The
// server needs to listen before the client can be given its configuration. If a check fails here,
// Qt Test skips the row.
void tst_MucRoomV2Scripted::init()
{
    m_received.clear();
    m_answer = {};
    ScriptedServer::Options options;
    // Looks up m_answer at the time of each stanza, not when the server is created, so a test can
    // install or replace its answers after the connection is up.
    options.answer = [this](const QDomElement &stanza) -> QByteArray {
        if (stanza.tagName() != u"iq" && stanza.tagName() != u"presence") {
            return {};
        }
        // Recorded before the answer is made, so a request counts as received even when it is held
        // or when the answer function ignores it.
        m_received.append(stanza);
        return m_answer ? m_answer(stanza) : QByteArray();
    };
    m_server = std::make_unique<ScriptedServer>(options);
    QVERIFY(m_server->listen());
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->addExtension(new KorviDiscoveryManager);
    m_manager = new KorviMucManagerV2;
    m_client->addExtension(m_manager);
    d = KorviMucManagerV2Private::get(m_manager);
    QVERIFY(KorviTest::connectClient(*m_client, m_server->clientConfiguration(), TimeoutMs));
}

// The notifier goes first, while the room property it observes still exists with the client. The
// client goes before the server, so that it does not see its connection drop in the middle of a
// teardown.
void tst_MucRoomV2Scripted::cleanup()
{
    m_notifier.reset();
    m_client.reset();
    m_server.reset();
}

void tst_MucRoomV2Scripted::creation_data()
{
    QTest::addColumn<std::optional<QString>>("name");
    // The service's answer to the unique-name request, and what requestUniqueRoomName() gives.
    QTest::addColumn<QString>("uniqueAnswer");
    QTest::addColumn<QString>("uniqueResult");
    // The local part the creation uses ("uuid": a random one).
    QTest::addColumn<QString>("localPart");
    // The room's answer to the owner get after the creation: "form" or an error condition.
    QTest::addColumn<QString>("ownerAnswer");

    // A template: each row fills the name in, and an empty string gives an element without text.
    const auto unique = u"<unique xmlns='http://jabber.org/protocol/muc#unique'>%1</unique>"_s;
    QTest::newRow("unique name") << std::optional<QString>() << unique.arg(u"a1b2"_s)
                                 << u"a1b2@muc.example.org"_s << u"a1b2"_s << u"form"_s;
    // The service answers with a result here, not an error, so the failure is the manager's own
    // and is compared by its description. createRoom() does not pass that failure on but goes
    // ahead with a random local part.
    QTest::newRow("empty unique name")
        << std::optional<QString>() << unique.arg(QString())
        << u"MUC service did not return a unique room name."_s << u"uuid"_s << u"form"_s;
    // The answer begins with "<error", which makes creation() send it as an IQ of type error. The
    // result column is only a marker that creation() compares when the error carries a stanza
    // condition; it is not a description the manager returns.
    QTest::newRow("unique names refused")
        << std::optional<QString>() << stanzaError(u"feature-not-implemented"_s)
        << u"<error feature-not-implemented>"_s << u"uuid"_s << u"form"_s;
    // With a name given no unique name is asked for, so the two unique-name columns stay empty and
    // are not read.
    QTest::newRow("name given") << std::optional<QString>(u"lab"_s) << QString() << QString()
                                << u"lab"_s << u"form"_s;
    QTest::newRow("configuration form refused")
        << std::optional<QString>(u"lab"_s) << QString() << QString() << u"lab"_s
        << u"forbidden"_s;
}

// Asks for a unique name on its own first, in the rows without a name, and then creates the room.
// The address the server saw in the join presence shows which local part was used. After that the
// row either checks that a refused configuration form undid the creation, or that the new room
// waits in the Creating state.
void tst_MucRoomV2Scripted::creation()
{
    QFETCH(std::optional<QString>, name);
    QFETCH(QString, uniqueAnswer);
    QFETCH(QString, uniqueResult);
    QFETCH(QString, localPart);
    QFETCH(QString, ownerAnswer);

    QString createdAt;
    m_answer = [&](const QDomElement &stanza) -> QByteArray {
        const auto child = stanza.firstChildElement();
        if (stanza.tagName() == u"iq" && child.tagName() == u"unique") {
            return reply(stanza, uniqueAnswer, uniqueAnswer.startsWith(u"<error"));
        }
        if (stanza.tagName() == u"iq" && child.tagName() == u"query"
            && child.namespaceURI() == u"http://jabber.org/protocol/muc#owner") {
            if (ownerAnswer == u"form") {
                return reply(stanza,
                             u"<query xmlns='http://jabber.org/protocol/muc#owner'><x "
                             "xmlns='jabber:x:data' type='form'><field var='FORM_TYPE' "
                             "type='hidden'><value>http://jabber.org/protocol/muc#roomconfig</value>"
                             "</field></x></query>"_s);
            }
            // The column value doubles as the name of the error condition.
            return reply(stanza, stanzaError(ownerAnswer), true);
        }
        // A presence without a type means entering. The one of type "unavailable", sent on
        // leaving, falls through and gets no answer, so it cannot overwrite createdAt.
        if (stanza.tagName() == u"presence" && stanza.attribute(u"type"_s).isEmpty()) {
            // The room is created, and announces its (empty) subject at once, as Prosody does.
            createdAt = stanza.attribute(u"to"_s);
            const auto room = createdAt.section(u'/', 0, 0);
            // Both stanzas go out in one answer, so the subject comes right behind the presence,
            // while the creation is still waiting for the configuration form. Code 110 marks the
            // presence as the user's own and 201 says that the room is new.
            return u"<presence from='%1'><x xmlns='http://jabber.org/protocol/muc#user'><item "
                   "affiliation='owner' role='moderator'/><status code='110'/><status code='201'/>"
                   "</x></presence><message type='groupchat' from='%2'><subject/></message>"_s
                .arg(createdAt, room)
                .toUtf8();
        }
        return {};
    };

    if (!name) {
        const auto unique = KorviTest::resultOf(m_manager->requestUniqueRoomName(service()));
        QVERIFY(unique.wait(TimeoutMs));
        if (const auto *jid = std::get_if<QString>(&*unique)) {
            QCOMPARE(*jid, uniqueResult);
        } else if (const auto stanzaCondition = condition(unique)) {
            // The marker is compared first, so a row that expected a name or another error fails
            // here instead of passing on the condition alone.
            QCOMPARE(u"<error feature-not-implemented>"_s, uniqueResult);
            QCOMPARE(*stanzaCondition, KorviStanza::Error::FeatureNotImplemented);
        } else {
            QCOMPARE(errorText(unique), uniqueResult);
        }
    }
    const auto uniqueRequests = [this] {
        return std::count_if(m_received.cbegin(), m_received.cend(), [](const QDomElement &e) {
            return e.firstChildElement().tagName() == u"unique";
        });
    };
    // The direct request above has already left one entry in the rows without a name. There the
    // count goes from 1 to 2, and with a name it stays at 0, so only the difference tells what
    // createRoom() asked.
    const auto requestsBefore = uniqueRequests();
    // Connected before the creation starts, because the subject message arrives together with the
    // presence and would otherwise be missed.
    QSignalSpy stray(m_client.get(), &KorviClient::messageReceived);
    const auto created = KorviTest::resultOf(m_manager->createRoom(service(), u"hag"_s, name));
    QVERIFY(created.wait(TimeoutMs));
    // A unique name is asked for only when no name is given.
    QCOMPARE(uniqueRequests() - requestsBefore, name ? 0 : 1);

    const auto [local, rest] = std::pair(createdAt.section(u'@', 0, 0), createdAt.section(u'@', 1));
    QCOMPARE(rest, u"muc.example.org/hag"_s);
    if (localPart == u"uuid") {
        // The random name has to be a lower-case UUID without braces, in groups of 8, 4, 4, 4 and
        // 12 hexadecimal digits.
        QVERIFY2(QRegularExpression(u"^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"_s)
                     .match(local)
                     .hasMatch(),
                 qPrintable(local));
    } else {
        QCOMPARE(local, localPart);
    }
    const auto roomJid = createdAt.section(u'/', 0, 0);

    if (ownerAnswer != u"form") {
        // The creation passes on the condition of the refused form request, and the room is out of
        // the registry by the time the task has finished. The leaving presence may reach the
        // server later, hence the wait below.
        QCOMPARE(condition(created), std::optional(KorviStanza::Error::Forbidden));
        QVERIFY(!d->trackedRoom(roomJid));
        // Nobody else can enter a locked room: the user does not stay in it.
        QVERIFY(KorviTest::waitUntil(
            [&] {
                return std::any_of(m_received.cbegin(), m_received.cend(), [&](const auto &e) {
                    return e.tagName() == u"presence"
                        && e.attribute(u"type"_s) == u"unavailable"
                        && e.attribute(u"to"_s) == createdAt;
                });
            },
            TimeoutMs));
        return;
    }
    QCOMPARE(errorText(created), u"<success>"_s);
    const auto room = std::get<KorviMucRoomV2>(*created);
    QCOMPARE(room.jid(), roomJid);
    // Finished means created but still locked: the state is Creating and joined() stays false
    // until the configuration is submitted. The user's own participant is known already, from the
    // presence with code 110.
    QCOMPARE(d->trackedRoom(roomJid)->state, MucRoomData::Creating);
    QVERIFY(!room.joined().value());
    // The subject of the new room is the room's, not a stray message for the application.
    QVERIFY(std::none_of(stray.cbegin(), stray.cend(), [&](const QList<QVariant> &arguments) {
        // A prefix match, so a message from the bare room address and one from an occupant both
        // count as coming from this room.
        return arguments.first().value<KorviMessage>().from().startsWith(roomJid);
    }));
    QVERIFY(room.selfParticipant());
}

void tst_MucRoomV2Scripted::answers_data()
{
    // Runs the request on a joined room and describes its result.
    using Request = std::function<KorviTask<QString>(KorviMucRoomV2)>;
    QTest::addColumn<Request>("request");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("result");

    // This and the three lambdas below turn a task's result into one string, so that all rows can
    // share a column and a comparison. They capture nothing, because a coroutine's frame keeps its
    // parameters but not the captures of the lambda it came from. The room handle is therefore
    // passed by value.
    const auto list = [](KorviMucRoomV2 room) -> KorviTask<QString> {
        auto request = room.requestAffiliationList(Korvi::Muc::Affiliation::Member);
        const auto result = co_await request;
        if (const auto *error = std::get_if<KorviError>(&result)) {
            co_return u"error: "_s + error->description;
        }
        QStringList items;
        for (const auto &item : std::get<QList<Korvi::Muc::Item>>(result)) {
            // Writes address, nickname and affiliation number, for example "a@x/ann/2". A missing
            // nickname leaves two slashes in a row, as in "c@x//2", and a missing affiliation
            // gives "-".
            items.append(item.jid + u'/' + item.nick + u'/'
                         + (item.affiliation ? QString::number(int(*item.affiliation)) : u"-"_s));
        }
        co_return items.join(u' ');
    };
    const auto form = [](KorviMucRoomV2 room) -> KorviTask<QString> {
        auto request = room.requestRegistrationForm();
        const auto result = co_await request;
        if (const auto *error = std::get_if<KorviError>(&result)) {
            co_return u"error: "_s + error->description;
        }
        const auto &form = std::get<KorviDataForm>(result);
        // Form type, instructions and number of fields: "1 Fill in 2" is a form of type 1 with two
        // fields, the hidden FORM_TYPE being one of them.
        co_return u"%1 %2 %3"_s.arg(int(form.type())).arg(form.instructions()).arg(form.fields().size());
    };
    const auto nickname = [](KorviMucRoomV2 room) -> KorviTask<QString> {
        auto request = room.requestReservedNickname();
        const auto result = co_await request;
        if (const auto *error = std::get_if<KorviError>(&result)) {
            co_return u"error: "_s + error->description;
        }
        // The prefix keeps an empty nickname, which is a valid answer, apart from an error.
        co_return u"nickname: "_s + std::get<QString>(result);
    };
    const auto config = [](KorviMucRoomV2 room) -> KorviTask<QString> {
        auto request = room.requestRoomConfig();
        const auto result = co_await request;
        if (const auto *error = std::get_if<KorviError>(&result)) {
            co_return u"error: "_s + error->description;
        }
        co_return u"configuration: "_s + std::get<KorviMucRoomConfig>(result).name();
    };
    const auto owner = u"<query xmlns='http://jabber.org/protocol/muc#owner'>%1</query>"_s;
    const auto admin = u"<query xmlns='http://jabber.org/protocol/muc#admin'>%1</query>"_s;
    const auto registration = u"<query xmlns='jabber:iq:register'>%1</query>"_s;
    const auto info = u"<query xmlns='http://jabber.org/protocol/disco#info' "
                      "node='x-roomuser-item'>%1</query>"_s;

    // The third item is an owner although members were asked for: the list gives back what the
    // room sent, unfiltered and in the order it was sent. Member prints as 2 and owner as 4.
    QTest::newRow("three members in the room's order")
        << Request(list)
        << admin.arg(u"<item affiliation='member' jid='c@x'/><item affiliation='member' jid='a@x' "
                     "nick='ann'/><item jid='b@x' affiliation='owner'/>"_s)
        << u"c@x//2 a@x/ann/2 b@x//4"_s;
    QTest::newRow("no members") << Request(list) << admin.arg(QString()) << QString();
    // An empty answer still becomes a result IQ, only without a child, so this is a parse failure.
    // An empty query, as in the row before, is a success with no items.
    QTest::newRow("list without query")
        << Request(list) << QString() << u"error: Failed to parse IQ result payload"_s;
    // A leading "!" makes answers() send a stanza error with the condition that follows it. Since
    // stanzaError() writes no text, the expected description is empty.
    QTest::newRow("list forbidden") << Request(list) << u"!forbidden"_s << u"error: "_s;
    // A service may say that the user is registered and send no form. The request asks for the
    // form, so this counts as an error.
    QTest::newRow("registered, no form")
        << Request(form) << registration.arg(u"<registered/><username>hag</username>"_s)
        << u"error: Server did not return a registration form."_s;
    QTest::newRow("registration form")
        << Request(form)
        << registration.arg(u"<x xmlns='jabber:x:data' type='form'><instructions>Fill in"
                            "</instructions><field var='FORM_TYPE' type='hidden'><value>"
                            "http://jabber.org/protocol/muc#register</value></field><field "
                            "var='muc#register_roomnick' type='text-single'/></x>"_s)
        << u"1 Fill in 2"_s;
    QTest::newRow("registration required")
        << Request(form) << u"!registration-required"_s << u"error: "_s;
    // The first matching identity decides even when it has no name: the result is the empty
    // nickname, not "hag" from the second one.
    QTest::newRow("reserved nickname: the first conference identity, even unnamed")
        << Request(nickname)
        << info.arg(u"<identity category='conference' type='text'/><identity "
                    "category='conference' type='text' name='hag'/>"_s)
        << u"nickname: "_s;
    // The category is compared with its case, so "Conference" is passed over like "client", and
    // the third identity gives the nickname.
    QTest::newRow("reserved nickname: other categories")
        << Request(nickname)
        << info.arg(u"<identity category='Conference' type='text' name='no'/><identity "
                    "category='client' type='pc' name='no'/><identity category='conference' "
                    "type='text' name='hag'/>"_s)
        << u"nickname: hag"_s;
    QTest::newRow("no reserved nickname") << Request(nickname) << info.arg(QString())
                                          << u"nickname: "_s;
    const auto invalid = u"error: Server returned an invalid or missing muc#roomconfig form."_s;
    QTest::newRow("configuration") << Request(config) << owner.arg(roomConfigForm(u"Lab"_s))
                                   << u"configuration: Lab"_s;
    QTest::newRow("configuration without form") << Request(config) << owner.arg(QString())
                                                << invalid;
}

void tst_MucRoomV2Scripted::answers()
{
    using Request = std::function<KorviTask<QString>(KorviMucRoomV2)>;
    QFETCH(Request, request);
    QFETCH(QString, answer);
    QFETCH(QString, result);

    m_answer = [&](const QDomElement &stanza) -> QByteArray {
        // Leaves everything not addressed to the room unanswered, so that no other request can get
        // the row's payload.
        if (stanza.tagName() != u"iq" || stanza.attribute(u"to"_s) != u"lab@muc.example.org") {
            return {};
        }
        if (answer.startsWith(u'!')) {
            return reply(stanza, stanzaError(answer.mid(1)), true);
        }
        return reply(stanza, answer);
    };
    // Puts the room into the registry as joined without any presence traffic. The handle the
    // request runs on is then made from this same entry.
    auto room = d->trackRoom(u"lab@muc.example.org"_s);
    room->state = MucRoomData::Joined;
    room->nickname = u"hag"_s;
    const auto described
        = KorviTest::resultOf(request(Korvi::Private::MucHandleAccess::room(room)));
    QVERIFY(described.wait(TimeoutMs));
    QCOMPARE(*described, result);
}

// Sets both the state and the joined property, which the manager keeps separately. Nothing is sent
// for it, so roomRequests() starts out empty and a test can count from zero.
KorviMucRoomV2 tst_MucRoomV2Scripted::joinedRoom()
{
    auto room = d->trackRoom(u"lab@muc.example.org"_s);
    room->state = MucRoomData::Joined;
    room->joined = true;
    room->nickname = u"hag"_s;
    return Korvi::Private::MucHandleAccess::room(room);
}

// Keeps only IQs sent to the bare room address. Presences and the requests the client makes to its
// server are left out, so the size is the number of questions the room was asked.
QList<QDomElement> tst_MucRoomV2Scripted::roomRequests() const
{
    QList<QDomElement> iqs;
    for (const auto &element : std::as_const(m_received)) {
        if (element.tagName() == u"iq" && element.attribute(u"to"_s) == u"lab@muc.example.org") {
            iqs.append(element);
        }
    }
    return iqs;
}

// `seen` is a cursor the caller keeps: a first call with 0 returns request 0 and leaves 1. On a
// timeout it stays unchanged and a null element comes back, whose empty namespace then fails the
// caller's comparison.
QDomElement tst_MucRoomV2Scripted::nextHeld(qsizetype &seen)
{
    if (!KorviTest::waitUntil([&] { return roomRequests().size() > seen; }, TimeoutMs)) {
        return {};
    }
    return roomRequests().at(seen++);
}

void tst_MucRoomV2Scripted::configWatchAnswersWaiting_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("error");
    QTest::addColumn<QString>("result");

    QTest::newRow("form")
        << u"<query xmlns='http://jabber.org/protocol/muc#owner'>%1</query>"_s.arg(
               roomConfigForm(u"Lab"_s))
        << false << u"Lab"_s;
    QTest::newRow("refused") << stanzaError(u"forbidden"_s) << true << u"error: "_s;
    QTest::newRow("no form") << u"<query xmlns='http://jabber.org/protocol/muc#owner'/>"_s << false
                             << u"error: Server returned an invalid or missing muc#roomconfig form."_s;
}

// m_answer stays unset here, so the fetch started by the watch is held until the test answers it
// by hand.
void tst_MucRoomV2Scripted::configWatchAnswersWaiting()
{
    QFETCH(QString, answer);
    QFETCH(bool, error);
    QFETCH(QString, result);

    auto room = joinedRoom();
    qsizetype seen = 0;
    // The watch fetches the configuration; requests made meanwhile wait for its answer instead
    // of asking again.
    room.setWatchRoomConfig(true);
    const auto fetch = nextHeld(seen);
    QCOMPARE(fetch.firstChildElement().namespaceURI(), u"http://jabber.org/protocol/muc#owner"_s);
    const auto describe = [](KorviMucRoomV2 room, bool watch) -> KorviTask<QString> {
        auto request = room.requestRoomConfig(watch);
        const auto config = co_await request;
        if (const auto *error = std::get_if<KorviError>(&config)) {
            co_return u"error: "_s + error->description;
        }
        co_return std::get<KorviMucRoomConfig>(config).name();
    };
    // One caller asks without watching and one with it, since both kinds have to join the fetch
    // that is under way.
    const auto first = KorviTest::resultOf(describe(room, false));
    const auto second = KorviTest::resultOf(describe(room, true));
    // Leaves time for a second request to reach the server, if one were sent. Without the pause
    // the count below could pass too early.
    QTest::qWait(50);
    QVERIFY(!first.finished() && !second.finished());
    QCOMPARE(roomRequests().size(), 1);
    // A single answer carrying the id of the watch's fetch has to finish both waiting tasks, with
    // the form, with the refusal or with the missing-form error.
    m_server->sendToSessions(reply(fetch, answer, error));
    QVERIFY(first.wait(TimeoutMs));
    QVERIFY(second.wait(TimeoutMs));
    QCOMPARE(*first, result);
    QCOMPARE(*second, result);
    // After a failure the property stays without a value instead of holding an empty
    // configuration.
    QCOMPARE(room.roomConfig().value().has_value(), !result.startsWith(u"error"));
}

void tst_MucRoomV2Scripted::avatar_data()
{
    QTest::addColumn<bool>("vCard");
    // The photo the room's vCard holds (its hash is advertised), and the one it holds after the
    // hashes changed during the fetch (none: no change).
    QTest::addColumn<QByteArray>("photo");
    QTest::addColumn<QByteArray>("changedTo");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("photo") << true << QByteArray("png1") << QByteArray() << QByteArray("png1");
    // Without vcard-temp nothing is fetched: whatever was shown goes.
    QTest::newRow("without vcard-temp") << false << QByteArray("png1") << QByteArray()
                                        << QByteArray();
    // The hash of zero bytes is still a hash, so the photo is fetched. The vCard then has no PHOTO
    // element, and the avatar shown before has to go.
    QTest::newRow("empty photo") << true << QByteArray() << QByteArray() << QByteArray();
    // The photo fetched for the old hashes is not the room's any more: the new one is fetched.
    QTest::newRow("hashes change during the fetch")
        << true << QByteArray("png1") << QByteArray("png2") << QByteArray("png2");
}

// Applies room information by hand and answers the vCard requests itself, so it controls whether
// the hashes change while a fetch is under way. The count of requests at the end shows that no
// fetch was repeated.
void tst_MucRoomV2Scripted::avatar()
{
    QFETCH(bool, vCard);
    QFETCH(QByteArray, photo);
    QFETCH(QByteArray, changedTo);
    QFETCH(QByteArray, shown);

    // Builds the information the room would announce: the vcard-temp feature, which decides
    // whether a fetch is possible, and the SHA-1 of the raw image bytes as the avatar hash.
    const auto info = [vCard](const QByteArray &photo) {
        KorviDiscoInfo info;
        info.setFeatures(vCard ? QStringList {u"vcard-temp"_s} : QStringList {});
        KorviDataForm form(KorviDataForm::Result);
        form.setFields({KorviDataForm::Field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
                                             u"http://jabber.org/protocol/muc#roominfo"_s),
                        KorviDataForm::Field(
                            KorviDataForm::Field::TextMulti, u"muc#roominfo_avatarhash"_s,
                            QStringList {QString::fromLatin1(
                                QCryptographicHash::hash(photo, QCryptographicHash::Sha1).toHex())})});
        info.setDataForms({form});
        return info;
    };
    const auto vCardWith = [](const QByteArray &photo) {
        if (photo.isEmpty()) {
            return u"<vCard xmlns='vcard-temp'/>"_s;
        }
        return u"<vCard xmlns='vcard-temp'><PHOTO><TYPE>image/png</TYPE><BINVAL>%1</BINVAL>"
               "</PHOTO></vCard>"_s.arg(QString::fromLatin1(photo.toBase64()));
    };

    auto room = joinedRoom();
    auto &data = *d->trackedRoom(room.jid());
    // An avatar is already shown, so the rows that expect none prove that it is removed and not
    // merely that none was ever set.
    data.avatar = Korvi::Muc::Avatar {u"image/png"_s, QByteArray("old")};
    // The watch is on before the information is applied, because it is applyRoomInfo() that starts
    // the fetch.
    room.setWatchAvatar(true);
    qsizetype seen = 0;
    d->applyRoomInfo(data, info(photo));
    if (!vCard) {
        // The absence of a request cannot be waited for, so the test gives it a fixed time to turn
        // up.
        QTest::qWait(100);
        QVERIFY(roomRequests().isEmpty());
        QVERIFY(!room.avatar().value());
        return;
    }
    auto request = nextHeld(seen);
    QCOMPARE(request.firstChildElement().namespaceURI(), u"vcard-temp"_s);
    if (!changedTo.isEmpty()) {
        // The new hash arrives while the first request is held, and only then is that request
        // answered with the old photo "png1". The next request has to follow, and it gets "png2"
        // from the common answer below.
        d->applyRoomInfo(data, info(changedTo));
        m_server->sendToSessions(reply(request, vCardWith(photo)));
        request = nextHeld(seen);
        QVERIFY2(!request.isNull(), "the new photo is not fetched");
        photo = changedTo;
    }
    m_server->sendToSessions(reply(request, vCardWith(photo)));
    // With no photo expected there is no value to wait for, so the end of the fetch is enough;
    // otherwise the avatar has to be there as well.
    QVERIFY(KorviTest::waitUntil(
        [&] { return !data.avatarFetchInFlight && (shown.isEmpty() || room.avatar().value()); },
        TimeoutMs));
    QTest::qWait(50);
    if (shown.isEmpty()) {
        QVERIFY(!room.avatar().value());
    } else {
        QVERIFY(room.avatar().value());
        QCOMPARE(room.avatar().value()->data, shown);
        QCOMPARE(room.avatar().value()->contentType, u"image/png"_s);
    }
    // Nothing more is asked.
    QCOMPARE(roomRequests().size(), seen);
}

void tst_MucRoomV2Scripted::deletedFromContinuations_data()
{
    // Connects `del` (which deletes the manager through the client) to the continuation of the
    // row's task, or to a notification, and starts what finishes it.
    using Scenario = std::function<void(tst_MucRoomV2Scripted &, const std::function<void()> &)>;
    QTest::addColumn<Scenario>("scenario");

    // Creates a room and waits for it, so the scenario starts from one that is still unconfigured.
    // It ends the run on failure because QVERIFY only works in functions that return nothing.
    const auto created = [](tst_MucRoomV2Scripted &t) {
        const auto result
            = KorviTest::resultOf(t.m_manager->createRoomAtJid(u"lab@muc.example.org"_s, u"hag"_s));
        if (!result.wait(TimeoutMs)) {
            qFatal("the creation did not finish");
        }
        return std::get<KorviMucRoomV2>(*result);
    };

    QTest::newRow("createRoomAtJid") << Scenario([=](auto &t, const auto &del) {
        KorviTest::whenFinished(t.m_manager->createRoomAtJid(u"lab@muc.example.org"_s, u"hag"_s), del);
    });
    // No name is given, so the creation takes two steps, the unique name and then the room, before
    // the deletion runs from its continuation.
    QTest::newRow("createRoom, unique name") << Scenario([=](auto &t, const auto &del) {
        KorviTest::whenFinished(t.m_manager->createRoom(service(), u"hag"_s, std::nullopt), del);
    });
    QTest::newRow("requestUniqueRoomName") << Scenario([=](auto &t, const auto &del) {
        KorviTest::whenFinished(t.m_manager->requestUniqueRoomName(service()), del);
    });
    QTest::newRow("setRoomConfig of a new room") << Scenario([=](auto &t, const auto &del) {
        auto room = created(t);
        KorviTest::whenFinished(room.setRoomConfig(KorviMucRoomConfig()), del);
    });
    // The notifier is set first: joined() changes when the configuration is accepted, and the
    // manager is then deleted from inside that property change.
    QTest::newRow("joined: the new room is configured") << Scenario([=](auto &t, const auto &del) {
        auto room = created(t);
        t.m_notifier = room.joined().addNotifier(del);
        room.setRoomConfig(KorviMucRoomConfig());
    });
    QTest::newRow("cancelRoomCreation") << Scenario([=](auto &t, const auto &del) {
        auto room = created(t);
        KorviTest::whenFinished(room.cancelRoomCreation(), del);
    });
    QTest::newRow("destroyRoom") << Scenario([=](auto &t, const auto &del) {
        KorviTest::whenFinished(t.joinedRoom().destroyRoom(), del);
    });
    QTest::newRow("requestRoomConfig, watched") << Scenario([=](auto &t, const auto &del) {
        KorviTest::whenFinished(t.joinedRoom().requestRoomConfig(true), del);
    });
    QTest::newRow("roomConfig: the watch's fetch") << Scenario([=](auto &t, const auto &del) {
        auto room = t.joinedRoom();
        t.m_notifier = room.roomConfig().addNotifier(del);
        room.setWatchRoomConfig(true);
    });
    // Here the deletion happens while the avatar property is changing. The watch and the notifier
    // are in place before the information is applied, as that call starts the vCard fetch.
    QTest::newRow("avatar: fetched") << Scenario([=](auto &t, const auto &del) {
        auto room = t.joinedRoom();
        room.setWatchAvatar(true);
        t.m_notifier = room.avatar().addNotifier(del);
        KorviDiscoInfo info;
        info.setFeatures({u"vcard-temp"_s});
        KorviDataForm form(KorviDataForm::Result);
        form.setFields({KorviDataForm::Field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
                                             u"http://jabber.org/protocol/muc#roominfo"_s),
                        KorviDataForm::Field(KorviDataForm::Field::TextMulti,
                                             u"muc#roominfo_avatarhash"_s,
                                             QStringList {QString::fromLatin1(QCryptographicHash::hash(
                                                 "png", QCryptographicHash::Sha1).toHex())})});
        info.setDataForms({form});
        t.d->applyRoomInfo(*t.d->trackedRoom(room.jid()), info);
    });
}

// Runs a scenario that deletes the manager from inside a callback of its own and waits until it is
// gone. Code in the manager that touches its members after such a callback would run on a deleted
// object.
void tst_MucRoomV2Scripted::deletedFromContinuations()
{
    using Scenario = std::function<void(tst_MucRoomV2Scripted &, const std::function<void()> &)>;
    QFETCH(Scenario, scenario);

    // A room service that agrees to everything.
    m_answer = [](const QDomElement &stanza) -> QByteArray {
        const auto child = stanza.firstChildElement();
        if (stanza.tagName() == u"presence") {
            if (stanza.attribute(u"type"_s) == u"unavailable") {
                return {};
            }
            return u"<presence from='%1'><x xmlns='http://jabber.org/protocol/muc#user'><item "
                   "affiliation='owner' role='moderator'/><status code='110'/><status "
                   "code='201'/></x></presence>"_s.arg(stanza.attribute(u"to"_s))
                .toUtf8();
        }
        if (child.tagName() == u"unique") {
            return reply(stanza, u"<unique xmlns='http://jabber.org/protocol/muc#unique'>u1</unique>"_s);
        }
        if (child.tagName() == u"vCard") {
            return reply(stanza, u"<vCard xmlns='vcard-temp'><PHOTO><TYPE>image/png</TYPE><BINVAL>"_s
                                     + QString::fromLatin1(QByteArray("png").toBase64())
                                     + u"</BINVAL></PHOTO></vCard>"_s);
        }
        if (child.namespaceURI() == u"http://jabber.org/protocol/muc#owner") {
            // A get is answered with the form, and any other owner request, such as a submitted
            // configuration or a destruction, with an empty result.
            if (stanza.attribute(u"type"_s) == u"get") {
                return reply(stanza, u"<query xmlns='http://jabber.org/protocol/muc#owner'>%1</query>"_s.arg(
                                         roomConfigForm(u"Lab"_s)));
            }
            return reply(stanza, {});
        }
        return {};
    };
    // Becomes null when the manager is destroyed, which is both the condition waited for below and
    // the guard in the callback.
    QPointer<KorviMucManagerV2> manager = m_manager;
    const std::function<void()> deleteManager = [this, manager] {
        // A notifier can fire more than once, and a second call must not try to remove an
        // extension that is already gone.
        if (manager) {
            m_client->removeExtension(manager);
        }
    };
    scenario(*this, deleteManager);
    QVERIFY(KorviTest::waitUntil([&] { return !manager; }, TimeoutMs));
    // Both pointers now refer to deleted objects. The wait that follows lets answers still on
    // their way reach the client without a manager.
    m_manager = nullptr;
    d = nullptr;
    // What was on its way finds nothing of the manager.
    QTest::qWait(100);
}

// The event loop comes from a core application, so the tests need no display. The generated file
// included after it is required because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_MucRoomV2Scripted)
#include "tst_mucroomv2scripted.moc"
