// SPDX-License-Identifier: LGPL-2.1-or-later
// PEP bookmarks against Prosody's mod_pep and mod_bookmarks: fetched when a session starts, set
// with the publish options that keep them private and removed, the changes of a second resource
// of the account followed through notifications, a private-storage write of slixmpp mirrored into
// the node, and no new fetch after a stream resumption.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvioutgoingclient.h"
#include "korvipepbookmarkmanager.h"
#include "korviprosodyserver.h"
#include "korvipubsubmanager.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korvixmppsocket_p.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSslSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Two resources of one account, desk and phone, stay connected to a real Prosody server through
// the whole run, and each writes its manager's signals down as short text reports. A test changes
// bookmarks on one side, waits for the matching report on the other and then compares the reports
// and lists. The tests share server state and depend on their order: setAndRemove() leaves one
// room behind, the mirroring test adds another, and the resumption test needs a list that is not
// empty.
constexpr int TimeoutMs = 20'000;
const auto RoomA = u"a@conference.localhost"_s;
const auto RoomB = u"b@conference.localhost"_s;
const auto Mirrored = u"mirrored@conference.localhost"_s;

// One resource of alice with its bookmark manager and what it reports.
struct Resource
{
    // The connected lambdas capture this, so a Resource has to stay at one address for its whole
    // life; the tests hold it through a unique_ptr.
    explicit Resource(const QString &resource)
        : name(resource)
    {
        client.addExtension(new KorviPubSubManager);
        manager = new KorviPepBookmarkManager;
        client.addExtension(manager);
        QObject::connect(manager, &KorviPepBookmarkManager::bookmarksReset, manager,
                         [this] { reported.append(u"reset"_s); });
        QObject::connect(manager, &KorviPepBookmarkManager::bookmarksAdded, manager,
                         [this](const QList<KorviMucBookmark> &added) {
                             for (const auto &bookmark : added) {
                                 reported.append(u"added "_s + bookmark.jid());
                             }
                         });
        QObject::connect(manager, &KorviPepBookmarkManager::bookmarksChanged, manager,
                         [this](const QList<KorviPepBookmarkManager::BookmarkChange> &changes) {
                             for (const auto &change : changes) {
                                 reported.append(u"changed "_s + change.newBookmark.jid() + u' '
                                                 + change.newBookmark.name());
                             }
                         });
        QObject::connect(manager, &KorviPepBookmarkManager::bookmarksRemoved, manager,
                         [this](const QList<QString> &removed) {
                             for (const auto &jid : removed) {
                                 reported.append(u"removed "_s + jid);
                             }
                         });
        // Keeps what the client logs as sent, both for counting fetches and for checking what must
        // not appear in the log.
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::SentMessage) {
                                 sent.append(text);
                             }
                         });
    }

    // Both resources log in with the same account and differ only in the resource name, which is
    // what makes one receive the other's changes.
    KorviConfiguration configuration(const KorviTest::ProsodyServer &server) const
    {
        auto config = server.clientConfiguration(u"alice"_s, u"secret-alice"_s);
        config.setResource(name);
        return config;
    }

    // The fetches of the bookmark node sent so far.
    qsizetype fetches() const
    {
        // Accepts either quote style, so the count does not depend on how the XML writer quotes
        // attributes. The log is never cleared, so tests compare the count with an earlier one.
        return std::count_if(sent.begin(), sent.end(), [](const QString &text) {
            return text.contains(u"<items node=\"urn:xmpp:bookmarks:1\"")
                || text.contains(u"<items node='urn:xmpp:bookmarks:1'");
        });
    }

    // Returns at once if the report is already in the list. Clear the list before an action whose
    // report may have occurred earlier, or the wait proves nothing.
    bool waitFor(const QString &report)
    {
        return KorviTest::waitUntil([&] { return reported.contains(report); }, TimeoutMs);
    }

    // A list that is not known yet comes out empty as well, so wait for the "reset" report before
    // reading anything into an empty result.
    QStringList jids() const
    {
        QStringList list;
        for (const auto &bookmark : manager->bookmarks().value_or(QList<KorviMucBookmark>())) {
            list.append(bookmark.jid());
        }
        return list;
    }

    QString name;
    KorviClient client;
    KorviPepBookmarkManager *manager = nullptr;
    QStringList reported;
    QStringList sent;
};

// Empty for a successful result; used for the failure message of a check.
QString errorText(const KorviPepBookmarkManager::Result &result)
{
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

} // namespace

class tst_PepBookmarksProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void setAndRemove();
    void mirroredFromPrivateStorage();
    void noFetchAfterResumption();

private:
    // Shared by all tests of the class: unlike init(), initTestCase() runs once, so accounts and
    // bookmarks outlive a single test.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<Resource> m_desk;
    std::unique_ptr<Resource> m_phone;
};

void tst_PepBookmarksProsody::initTestCase()
{
    // The module and the account are set up before the server starts.
    m_server.enableModule(u"bookmarks"_s);
    QVERIFY2(m_server.registerUser(u"alice"_s, u"secret-alice"_s),
             qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    m_desk = std::make_unique<Resource>(u"desk"_s);
    m_phone = std::make_unique<Resource>(u"phone"_s);
    for (auto *resource : {m_desk.get(), m_phone.get()}) {
        QStringList errors;
        QVERIFY2(KorviTest::connectClient(resource->client, resource->configuration(m_server),
                                          TimeoutMs, &errors),
                 qPrintable(errors.join(u'\n')));
        // A new account has no bookmark node: its list is known and empty.
        QVERIFY(resource->waitFor(u"reset"_s));
        QCOMPARE(resource->jids(), QStringList());
        // One fetch for the new session, even though the node does not exist.
        QCOMPARE(resource->fetches(), 1);
        // Later tests compare the whole list of reports, so the initial "reset" must not stay in
        // it.
        resource->reported.clear();
    }
}

void tst_PepBookmarksProsody::cleanupTestCase()
{
    for (auto *resource : {m_desk.get(), m_phone.get()}) {
        // A pointer is still null if initTestCase() gave up before creating the resources.
        if (resource) {
            resource->client.disconnectFromServer();
        }
    }
    // The clients go before the server is stopped, so they do not see it vanish.
    m_desk.reset();
    m_phone.reset();
    m_server.stop();
}

void tst_PepBookmarksProsody::setAndRemove()
{
    auto added = KorviTest::resultOf(m_desk->manager->setBookmark(
        KorviMucBookmark(RoomA, u"Room A"_s, true, u"alice"_s, u"r00m-secret"_s)));
    QVERIFY(added.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<Korvi::Success>(*added),
             qPrintable(errorText(*added)));
    // The desk can learn of its own change from the answer and from the notification, so the exact
    // comparison below would catch a double report.
    QVERIFY(m_desk->waitFor(u"added "_s + RoomA));
    QVERIFY(m_phone->waitFor(u"added "_s + RoomA));
    // Reported once each, whatever came first on the desk.
    QCOMPARE(m_desk->reported, QStringList({u"added "_s + RoomA}));
    QCOMPARE(m_phone->reported, QStringList({u"added "_s + RoomA}));
    // The account started without bookmarks, so the first entry is the one just set.
    const auto onPhone = m_phone->manager->bookmarks()->first();
    QCOMPARE(onPhone.name(), u"Room A"_s);
    QCOMPARE(onPhone.password(), u"r00m-secret"_s);
    QVERIFY(onPhone.autojoin());
    // The password stayed out of the log.
    QVERIFY(!m_desk->sent.join(u'\n').contains(u"r00m-secret"_s));
    // "whitelist" is the access model that keeps the node closed to others. Finding it also shows
    // that the publish request was logged, so the missing password was left out and not merely
    // unrecorded.
    QVERIFY(m_desk->sent.join(u'\n').contains(u"whitelist"_s));

    // The phone renames it; the desk follows.
    m_desk->reported.clear();
    m_phone->reported.clear();
    // Starts from the received bookmark, so the password and the autojoin flag are sent along with
    // the new name.
    auto renamed = onPhone;
    renamed.setName(u"Renamed"_s);
    auto changed = KorviTest::resultOf(m_phone->manager->setBookmark(std::move(renamed)));
    QVERIFY(changed.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::Success>(*changed));
    QVERIFY(m_desk->waitFor(u"changed "_s + RoomA + u" Renamed"_s));
    QVERIFY(m_phone->waitFor(u"changed "_s + RoomA + u" Renamed"_s));
    // The phone's own change is reported once, not for the answer and again for the notification.
    QCOMPARE(m_phone->reported.size(), 1);

    // A second room makes the removal below selective: the lists must end up with room B and not
    // just empty.
    auto second = KorviTest::resultOf(
        m_desk->manager->setBookmark(KorviMucBookmark(RoomB, u"Room B"_s, false, {}, {})));
    QVERIFY(second.wait(TimeoutMs));
    QVERIFY(m_phone->waitFor(u"added "_s + RoomB));

    m_desk->reported.clear();
    m_phone->reported.clear();
    auto removed = KorviTest::resultOf(m_desk->manager->removeBookmark(RoomA));
    QVERIFY(removed.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::Success>(*removed));
    QVERIFY(m_phone->waitFor(u"removed "_s + RoomA));
    QVERIFY(m_desk->waitFor(u"removed "_s + RoomA));
    // Leaves time for a second "removed" report, which the exact comparison below would then show.
    QTest::qWait(200);
    QCOMPARE(m_desk->reported, QStringList({u"removed "_s + RoomA}));
    QCOMPARE(m_phone->jids(), QStringList({RoomB}));
    QCOMPARE(m_desk->jids(), QStringList({RoomB}));
}

// Prosody's mod_bookmarks turns a XEP-0048 store in private storage into PEP items.
void tst_PepBookmarksProsody::mirroredFromPrivateStorage()
{
    KorviTest::PythonPeer legacy;
    // The peer is a third resource of the same account, so its store touches the same data that
    // the desk and the phone follow.
    QVERIFY(m_server.startSlixmppPeer(legacy, u"alice@localhost/legacy"_s, u"secret-alice"_s));
    QVERIFY2(!legacy.waitFor(u"ready"_s).isEmpty(), qPrintable(legacy.output()));
    m_desk->reported.clear();
    legacy.send({{u"do"_s, u"private-bookmarks"_s},
                 {u"conferences"_s,
                  QJsonArray {QJsonObject {{u"jid"_s, Mirrored},
                                           {u"name"_s, u"Old style"_s},
                                           {u"nick"_s, u"al"_s},
                                           {u"autojoin"_s, true}}}}});
    const auto stored = legacy.take(u"stored"_s);
    // An empty condition means that the store went through; otherwise it names the error.
    QVERIFY2(stored[u"condition"].toString().isEmpty(), qPrintable(legacy.output()));
    QVERIFY2(m_desk->waitFor(u"added "_s + Mirrored), qPrintable(m_desk->reported.join(u", "_s)));
    // A local copy, so that begin() and end() below belong to the same list.
    const auto bookmarks = *m_desk->manager->bookmarks();
    // Searched by JID, because room B is still there from the previous test.
    const auto mirrored = std::find_if(bookmarks.begin(), bookmarks.end(),
                                       [](const auto &b) { return b.jid() == Mirrored; });
    QVERIFY(mirrored != bookmarks.end());
    QCOMPARE(mirrored->name(), u"Old style"_s);
    QCOMPARE(mirrored->nick(), u"al"_s);
    QVERIFY(mirrored->autojoin());
    legacy.send({{u"do"_s, u"quit"_s}});
    QVERIFY(legacy.waitForFinished());
}

void tst_PepBookmarksProsody::noFetchAfterResumption()
{
    auto &client = m_desk->client;
    // Without stream management there would be nothing to resume, and the rest of the test would
    // be about a new session.
    QCOMPARE(client.streamManagementState(), KorviClient::StreamManagementEnabled);
    const auto fetchesBefore = m_desk->fetches();
    const auto listBefore = m_desk->jids();
    // Two empty lists would compare equal even if the bookmarks had been lost.
    QVERIFY(!listBefore.isEmpty());

    // The connection breaks without a goodbye; the session is resumed.
    bool disconnected = false;
    // Connected before the abort, since the signal may come while abort() is still running.
    QObject::connect(&client, &KorviClient::disconnected, &client, [&] { disconnected = true; });
    // abort() closes the socket at once and drops unsent data, so no closing stream tag reaches
    // the server and it keeps the session for resumption.
    client.stream()->xmppSocket().internalSocket()->abort();
    QVERIFY(KorviTest::waitUntil([&] { return disconnected; }, TimeoutMs));
    bool connected = false;
    QObject::connect(&client, &KorviClient::connected, &client, [&] { connected = true; });
    client.connectToServer(m_desk->configuration(m_server), client.clientPresence());
    QVERIFY(KorviTest::waitUntil([&] { return connected; }, TimeoutMs));
    QCOMPARE(client.streamManagementState(), KorviClient::StreamManagementResumed);
    // A fetch would be sent soon after connecting; the pause gives it time to appear in the log
    // before the counts are compared.
    QTest::qWait(300);
    QCOMPARE(m_desk->fetches(), fetchesBefore);
    // The manager kept its list over the break; nothing was fetched that could have restored it.
    QCOMPARE(m_desk->jids(), listBefore);

    // Notifications still arrive on the resumed stream.
    m_desk->reported.clear();
    // Room A was removed in setAndRemove(), so setting it again is reported as added and not as
    // changed.
    auto added = KorviTest::resultOf(
        m_phone->manager->setBookmark(KorviMucBookmark(RoomA, u"Again"_s, false, {}, {})));
    QVERIFY(added.wait(TimeoutMs));
    QVERIFY(m_desk->waitFor(u"added "_s + RoomA));
}

QTEST_GUILESS_MAIN(tst_PepBookmarksProsody)
#include "tst_pepbookmarksprosody.moc"
