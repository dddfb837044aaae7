// SPDX-License-Identifier: LGPL-2.1-or-later
// The private-storage bookmark manager on a session with the scripted server, which answers as
// the test tells it: the fetch on every connection, stores, and answers that must not be taken
// (from someone else, for another request) or requests that are not the manager's to answer.

#include "korvibookmarkmanager.h"
#include "korviclient.h"
#include "korvioutgoingclient.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Each test drives a real client with the bookmark manager against an in-process server that
// answers only what the test sends. The usual path is to wait until the manager's request shows up
// among the stanzas the server received, read its id, send a hand-written IQ with that id or a
// wrong one, and then check the manager's signal and its current set. Negative cases also watch
// the client's iqReceived signal: an answer the manager did not take comes out there, which proves
// it was processed before the test asserts that nothing changed.
constexpr int TimeoutMs = 15'000;
constexpr auto RoomSet = "<storage xmlns='storage:bookmarks'><conference jid='room@c' "
                         "autojoin='1'><nick>Puck</nick></conference></storage>";

// The set holds one conference with nothing but a JID, so a test can tell by that JID alone which
// set it is looking at.
KorviBookmarkSet setWithRoom(const QString &jid)
{
    KorviBookmarkConference conference;
    conference.setJid(jid);
    KorviBookmarkSet set;
    set.setConferences({conference});
    return set;
}

// An empty set gives a null string instead of calling first() on an empty list, so a missing room
// shows up as a failed comparison and not as an assertion.
QString firstRoom(const KorviBookmarkSet &set)
{
    return set.conferences().isEmpty() ? QString() : set.conferences().first().jid();
}

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so each row has
// a new server, client and manager, and its request counts start from zero.
class tst_BookmarkManagerScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void fetchOnEveryConnection();
    void answersNotTaken_data();
    void answersNotTaken();
    void requestsLeftToTheClient();
    void stores();
    void storeFailsOrIsReplaced();
    void requestsEndUnanswered_data();
    void requestsEndUnanswered();

private:
    // The private-storage requests of this type the server received, in order.
    QList<QDomElement> requests(const QString &type) const;
    // Waits until at least count requests of this type have arrived and returns the one at that
    // position, counted from 1. On a timeout the element is null, so callers check isNull() before
    // they rely on its id.
    QDomElement waitForRequest(const QString &type, int count);
    void send(const QString &xml) { m_server->sendToSessions(xml.toUtf8()); }

    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<KorviClient> m_client;
    // Deleted along with the client it was added to, so it may be used only between init() and
    // cleanup().
    KorviBookmarkManager *m_manager = nullptr;
};

void tst_BookmarkManagerScripted::init()
{
    m_server = std::make_unique<ScriptedServer>(ScriptedServer::Options {});
    QVERIFY(m_server->listen());
    // Without the default managers, the bookmark manager is the one extension on this client, and
    // an IQ it declines is not picked up by another one.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_manager = new KorviBookmarkManager;
    QVERIFY(m_client->addExtension(m_manager));
    // With no connection a store is refused at once. It must leave no trace either: later tests
    // expect an empty current set and take the first "set" request to be their own.
    QVERIFY(!m_manager->setBookmarks(setWithRoom(u"offline@c"_s)));
    QVERIFY(KorviTest::connectClient(*m_client, m_server->clientConfiguration(), TimeoutMs));
}

void tst_BookmarkManagerScripted::cleanup()
{
    m_client.reset();
    m_server.reset();
}

// Parses the server's whole stanza list again on each call. That list goes on growing across
// reconnections within a test, so positions are cumulative: the fetch of a second connection is
// number 2, not 1.
QList<QDomElement> tst_BookmarkManagerScripted::requests(const QString &type) const
{
    QList<QDomElement> found;
    for (const auto &xml : std::as_const(m_server->stanzas)) {
        const auto element = KorviTest::xmlToDom(xml);
        if (element.attribute(u"type"_s) == type
            && element.firstChildElement().namespaceURI() == u"jabber:iq:private") {
            found.append(element);
        }
    }
    return found;
}

QDomElement tst_BookmarkManagerScripted::waitForRequest(const QString &type, int count)
{
    if (!KorviTest::waitUntil([&] { return requests(type).size() >= count; }, TimeoutMs)) {
        return {};
    }
    return requests(type).at(count - 1);
}

void tst_BookmarkManagerScripted::fetchOnEveryConnection()
{
    QSignalSpy received(m_manager, &KorviBookmarkManager::bookmarksReceived);
    const auto fetch = waitForRequest(u"get"_s, 1);
    QVERIFY(!fetch.isNull());
    // Private storage belongs to the own account, so the request names no recipient.
    QVERIFY(!fetch.hasAttribute(u"to"_s));
    QCOMPARE(KorviTest::canonicalXml(fetch.firstChildElement().firstChildElement()),
             u"{storage:bookmarks}storage[]()"_s);
    // The request being sent is not enough; the flag waits for the answer.
    QVERIFY(!m_manager->areBookmarksReceived());

    // From the own bare JID, with the fetch's id.
    send(u"<iq type='result' id='%1' from='%2'><query xmlns='jabber:iq:private'>%3</query></iq>"_s
             .arg(fetch.attribute(u"id"_s), ScriptedServer::bareJid(), QString::fromLatin1(RoomSet)));
    QVERIFY(KorviTest::waitUntil([&] { return received.size() == 1; }, TimeoutMs));
    QVERIFY(m_manager->areBookmarksReceived());
    // The stored set and the signal's argument are checked separately, as an application may use
    // either one.
    QCOMPARE(firstRoom(m_manager->bookmarks()), u"room@c"_s);
    QCOMPARE(firstRoom(received.first().first().value<KorviBookmarkSet>()), u"room@c"_s);
    // RoomSet carries autojoin='1', so the numeric form of the boolean has to be read as true.
    QVERIFY(m_manager->bookmarks().conferences().first().autoJoin());

    // Disconnected: nothing known until the next fetch, which a resumed stream sends as well.
    QSignalSpy disconnected(m_client.get(), &KorviClient::disconnected);
    m_server->dropConnections();
    QVERIFY(KorviTest::waitUntil([&] { return disconnected.size() == 1; }, TimeoutMs));
    // Both the flag and the set are dropped on disconnection, so bookmarks of the old connection
    // are not mistaken for current ones.
    QVERIFY(!m_manager->areBookmarksReceived());
    QVERIFY(m_manager->bookmarks().conferences().isEmpty());
    // Reconnects the existing stream object, which still has what it needs to resume the session.
    m_client->stream()->connectToHost();
    const auto again = waitForRequest(u"get"_s, 2);
    QVERIFY(!again.isNull());
    // Proves that the second fetch went out on a resumed stream and not because a new session had
    // been started.
    QCOMPARE(m_client->streamManagementState(), KorviClient::StreamManagementResumed);
    // Without "from": the own account.
    send(u"<iq type='result' id='%1'><query xmlns='jabber:iq:private'>"
         "<storage xmlns='storage:bookmarks'/></query></iq>"_s.arg(again.attribute(u"id"_s)));
    QVERIFY(KorviTest::waitUntil([&] { return received.size() == 2; }, TimeoutMs));
    QVERIFY(m_manager->areBookmarksReceived());
    // An empty storage element is a full answer: the flag is true although there are no rooms.
    // This is how "no bookmarks" differs from "not known yet", where the list is empty too.
    QVERIFY(m_manager->bookmarks().conferences().isEmpty());
}

// The fetch id is known only once the test runs, so the rows keep {id} as a placeholder that the
// test fills in, while %1 is replaced here.
void tst_BookmarkManagerScripted::answersNotTaken_data()
{
    QTest::addColumn<QString>("answer");
    const auto payload = u"<query xmlns='jabber:iq:private'>%1</query>"_s.arg(
        QString::fromLatin1(RoomSet));
    // The first three rows carry the right id and differ in the sender alone, so they fail only if
    // the manager compares "from" with the own bare JID.
    QTest::newRow("another account")
        << u"<iq type='result' id='{id}' from='mallory@example.org'>%1</iq>"_s.arg(payload);
    QTest::newRow("own full JID")
        << u"<iq type='result' id='{id}' from='alice@example.org/other'>%1</iq>"_s.arg(payload);
    QTest::newRow("the server") << u"<iq type='result' id='{id}' from='example.org'>%1</iq>"_s.arg(
        payload);
    // Here the sender is acceptable, since a missing "from" means the own account, and the id
    // alone is wrong.
    QTest::newRow("another id") << u"<iq type='result' id='other'>%1</iq>"_s.arg(payload);
}

void tst_BookmarkManagerScripted::answersNotTaken()
{
    QFETCH(QString, answer);
    QSignalSpy received(m_manager, &KorviBookmarkManager::bookmarksReceived);
    // Shows when the client has dealt with an answer that the manager left alone. Without it, a
    // count of zero for the received signal could just mean that the answer was still on its way.
    QSignalSpy unclaimed(m_client.get(), &KorviClient::iqReceived);
    const auto fetch = waitForRequest(u"get"_s, 1);
    QVERIFY(!fetch.isNull());
    // Kept for the later answers: a refused answer must leave the fetch pending under the same id.
    const auto id = fetch.attribute(u"id"_s);
    send(answer.replace(u"{id}"_s, id));
    QVERIFY(KorviTest::waitUntil([&] { return unclaimed.size() == 1; }, TimeoutMs));
    QCOMPARE(received.size(), 0);
    QVERIFY(!m_manager->areBookmarksReceived());

    // An error echoing the payload, for the fetch itself: taken, and nothing changes.
    send(u"<iq type='error' id='%1'><query xmlns='jabber:iq:private'>%2</query><error "
         "type='cancel'><service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
         "</error></iq>"_s.arg(id, QString::fromLatin1(RoomSet)));
    // The fetch is answered: a late result for it is not taken either.
    send(u"<iq type='result' id='%1'><query xmlns='jabber:iq:private'>%2</query></iq>"_s.arg(
        id, QString::fromLatin1(RoomSet)));
    // Three IQs have been sent by now, but the count goes from 1 to 2 only: the refused answer and
    // the late result. The error in between was taken by the manager.
    QVERIFY(KorviTest::waitUntil([&] { return unclaimed.size() == 2; }, TimeoutMs));
    // Makes sure that the second unclaimed IQ is the late result and not the error.
    QCOMPARE(unclaimed.last().first().value<KorviIq>().type(), KorviIq::Result);
    QCOMPARE(received.size(), 0);
    QVERIFY(!m_manager->areBookmarksReceived());
    QVERIFY(m_manager->bookmarks().conferences().isEmpty());
}

void tst_BookmarkManagerScripted::requestsLeftToTheClient()
{
    QSignalSpy received(m_manager, &KorviBookmarkManager::bookmarksReceived);
    // The fetch has to be pending, so that its id could match if the manager looked at ids without
    // looking at the IQ type.
    const auto fetch = waitForRequest(u"get"_s, 1);
    QVERIFY(!fetch.isNull());
    // Someone asks this client for its private storage, with the fetch's own id even.
    for (const auto &type : {u"get"_s, u"set"_s}) {
        send(u"<iq type='%1' id='%2' from='alice@example.org/other'><query "
             "xmlns='jabber:iq:private'>%3</query></iq>"_s.arg(type, fetch.attribute(u"id"_s),
                                                             QString::fromLatin1(RoomSet)));
    }
    // The client refuses them, as requests nobody serves.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            // One error is expected for the "get" and one for the "set". The client's own fetch is
            // of type "get" and does not count.
            return std::count_if(m_server->stanzas.cbegin(), m_server->stanzas.cend(),
                                 [](const QString &xml) {
                                     return KorviTest::xmlToDom(xml).attribute(u"type"_s)
                                         == u"error";
                                 })
                == 2;
        },
        TimeoutMs));
    QCOMPARE(received.size(), 0);
    // The "set" carried a room, which must not have found its way into the current set.
    QVERIFY(m_manager->bookmarks().conferences().isEmpty());
}

void tst_BookmarkManagerScripted::stores()
{
    QSignalSpy received(m_manager, &KorviBookmarkManager::bookmarksReceived);
    // Accepted while the fetch is still unanswered; a store does not wait for it.
    QVERIFY(m_manager->setBookmarks(setWithRoom(u"stored@c"_s)));
    const auto store = waitForRequest(u"set"_s, 1);
    QVERIFY(!store.isNull());
    QVERIFY(!store.hasAttribute(u"to"_s));
    KorviBookmarkSet sent;
    // Reads the payload back with the library's own parser, so the check does not depend on how
    // the XML was written.
    sent.parse(store.firstChildElement().firstChildElement());
    QCOMPARE(firstRoom(sent), u"stored@c"_s);

    // Confirmed before the fetch was answered: current and signalled, but not "received".
    send(u"<iq type='result' id='%1'/>"_s.arg(store.attribute(u"id"_s)));
    QVERIFY(KorviTest::waitUntil([&] { return received.size() == 1; }, TimeoutMs));
    // The confirmation has no payload, so the signalled set can only be the one the manager kept
    // when it sent the store.
    QCOMPARE(firstRoom(received.first().first().value<KorviBookmarkSet>()), u"stored@c"_s);
    QCOMPARE(firstRoom(m_manager->bookmarks()), u"stored@c"_s);
    // The flag speaks of the fetch alone, and that is still pending.
    QVERIFY(!m_manager->areBookmarksReceived());
}

void tst_BookmarkManagerScripted::storeFailsOrIsReplaced()
{
    QSignalSpy received(m_manager, &KorviBookmarkManager::bookmarksReceived);
    QSignalSpy unclaimed(m_client.get(), &KorviClient::iqReceived);
    QVERIFY(m_manager->setBookmarks(setWithRoom(u"first@c"_s)));
    // Sent without waiting for the first answer, so the manager has to give up the first request
    // and follow the second.
    QVERIFY(m_manager->setBookmarks(setWithRoom(u"second@c"_s)));
    const auto first = waitForRequest(u"set"_s, 1);
    const auto second = waitForRequest(u"set"_s, 2);
    QVERIFY(!second.isNull());

    // The replaced store's answer is no longer the manager's.
    send(u"<iq type='result' id='%1'/>"_s.arg(first.attribute(u"id"_s)));
    // The answer to first@c reaches the client unclaimed, so it cannot make the replaced set
    // current.
    QVERIFY(KorviTest::waitUntil([&] { return unclaimed.size() == 1; }, TimeoutMs));
    QCOMPARE(received.size(), 0);

    // A failed store leaves the current set alone and signals nothing.
    send(u"<iq type='error' id='%1'><error type='wait'><resource-constraint "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s.arg(
             second.attribute(u"id"_s)));
    // Answered: the same id again is not taken.
    send(u"<iq type='result' id='%1'/>"_s.arg(second.attribute(u"id"_s)));
    // The count rises by one for two further IQs: the error was taken as the answer to the second
    // store, and the repeated id was not.
    QVERIFY(KorviTest::waitUntil([&] { return unclaimed.size() == 2; }, TimeoutMs));
    QCOMPARE(received.size(), 0);
    // Neither first@c nor second@c was confirmed to the manager, so the set is as empty as before.
    QVERIFY(m_manager->bookmarks().conferences().isEmpty());
}

void tst_BookmarkManagerScripted::requestsEndUnanswered_data()
{
    // "deadline": the server stays silent past the client's IQ deadline; "session": the session
    // ends (a logout) with the requests unanswered.
    QTest::addColumn<QString>("end");
    QTest::newRow("deadline") << u"deadline"_s;
    QTest::newRow("session ends") << u"session"_s;
}

void tst_BookmarkManagerScripted::requestsEndUnanswered()
{
    QFETCH(QString, end);

    // Filled from the manager's log: a timeout is reported there as a warning, and no signal tells
    // of it.
    QStringList warnings;
    connect(m_manager, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::WarningMessage) {
                    warnings.append(text);
                }
            });
    QSignalSpy received(m_manager, &KorviBookmarkManager::bookmarksReceived);
    QSignalSpy unclaimed(m_client.get(), &KorviClient::iqReceived);
    // A new session; its requests wait under a short deadline for the first row.
    auto config = m_server->clientConfiguration();
    if (end == u"deadline") {
        // Has to be set before connecting, which is why the session opened by init() is ended
        // first.
        config.setIqRequestTimeout(std::chrono::milliseconds(300));
    }
    QSignalSpy disconnected(m_client.get(), &KorviClient::disconnected);
    m_client->disconnectFromServer();
    QVERIFY(KorviTest::waitUntil([&] { return disconnected.size() == 1; }, TimeoutMs));
    QVERIFY(KorviTest::connectClient(*m_client, config, TimeoutMs));
    // Number 2, because init() has already opened a session with a fetch of its own.
    const auto fetch = waitForRequest(u"get"_s, 2);
    QVERIFY(!fetch.isNull());
    QVERIFY(m_manager->setBookmarks(setWithRoom(u"stored@c"_s)));
    const auto store = waitForRequest(u"set"_s, 1);
    QVERIFY(!store.isNull());

    if (end == u"deadline") {
        // One warning for the fetch and one for the store; each request runs into its own
        // deadline.
        QVERIFY(KorviTest::waitUntil([&] { return warnings.size() == 2; }, TimeoutMs));
        QVERIFY(warnings.contains(u"The bookmarks could not be fetched: no answer in time."_s));
        QVERIFY(warnings.contains(u"The bookmarks could not be stored: no answer in time."_s));
    } else {
        // Logged out: the session cannot be resumed, its requests are not answered on the next.
        m_client->disconnectFromServer();
        QVERIFY(KorviTest::waitUntil([&] { return disconnected.size() == 2; }, TimeoutMs));
        QVERIFY(KorviTest::connectClient(*m_client, config, TimeoutMs));
        // The new session has a pending fetch of its own, so the late answer below also shows that
        // an old id is not matched to a newer request.
        QVERIFY(!waitForRequest(u"get"_s, 3).isNull());
        // Requests that end with their session are dropped silently; only the deadline is worth a
        // warning.
        QVERIFY(warnings.isEmpty());
    }

    // The answers that come too late change nothing.
    send(u"<iq type='result' id='%1'><query xmlns='jabber:iq:private'>%2</query></iq>"_s.arg(
        fetch.attribute(u"id"_s), QString::fromLatin1(RoomSet)));
    send(u"<iq type='result' id='%1'/>"_s.arg(store.attribute(u"id"_s)));
    // Both late answers must come out unclaimed, the fetch result with its room as well as the
    // store confirmation.
    QVERIFY(KorviTest::waitUntil([&] { return unclaimed.size() == 2; }, TimeoutMs));
    QCOMPARE(received.size(), 0);
    QVERIFY(!m_manager->areBookmarksReceived());
    QVERIFY(m_manager->bookmarks().conferences().isEmpty());
}

QTEST_GUILESS_MAIN(tst_BookmarkManagerScripted)
#include "tst_bookmarkmanagerscripted.moc"
