// SPDX-License-Identifier: LGPL-2.1-or-later
// User location and user tune against Prosody's mod_pep: the own publications come back as
// notifications (the client asks for them with its "+notify" features), and those of slixmpp, a
// contact with a mutual subscription, arrive with its bare JID.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviprosodyserver.h"
#include "korvipubsubmanager.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korviuserlocationmanager.h"
#include "korviusertunemanager.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Runs one client, logged in as alice, against a live Prosody server for the whole test case.
// initTestCase() starts the server, adds the managers and connects their signals to two lambdas
// that append what arrives to m_locations and m_tunes. A test empties the list, publishes, waits
// until the list has an entry and checks the first one; a request then covers the direct way to
// read an item. The slots share the server's state and run in the order of their declaration, so
// ownLocation() has to run before anything else publishes a location for alice.
constexpr int TimeoutMs = 20'000;

// Keeps both arguments of an itemReceived signal, so that a test can check the sender together
// with the item after the wait has ended.
template<typename T> struct Received
{
    QString jid;
    T item;
};

} // namespace

class tst_PepProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void ownLocation();
    void ownTune();
    void contactPublishes();

private:
    // Holds the groups file that the server configuration names, so it has to outlive the server;
    // as the first member it is destroyed last.
    QTemporaryDir m_dir;
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviClient> m_client;
    // Created in initTestCase() and handed to the client with addExtension(); nothing here deletes
    // them, and they are not used after the client is reset.
    KorviUserLocationManager *m_location = nullptr;
    KorviUserTuneManager *m_tune = nullptr;
    // Filled in order of arrival. Without a clear() before each publication, first() would still
    // be an item from an earlier step.
    QList<Received<KorviGeolocItem>> m_locations;
    QList<Received<KorviTuneItem>> m_tunes;
};

// Order matters here: the groups file, the modules and the users are in place before the server
// starts, and the managers and signal connections before the client logs in, so that no early
// notification is missed. If a check fails, QtTest skips the test slots.
void tst_PepProsody::initTestCase()
{
    // Alice and bob see each other's presence through a shared roster group.
    QFile groups(m_dir.filePath(u"groups.txt"_s));
    QVERIFY(groups.open(QIODevice::WriteOnly));
    groups.write("[Friends]\nalice@localhost\nbob@localhost\n");
    // Closing writes out the buffered text, so Prosody finds the complete file when it starts.
    groups.close();
    m_server.enableModule(u"groups"_s);
    m_server.addHostConfig(u"groups_file = \"%1\""_s.arg(groups.fileName()));
    // The password is derived from the name, as in secret-alice; the logins further down spell out
    // the same strings.
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    m_client = std::make_unique<KorviClient>();
    m_location = new KorviUserLocationManager;
    m_tune = new KorviUserTuneManager;
    // The features register before the PubSub manager, which is looked up at each call.
    QVERIFY(m_client->addExtension(m_location));
    QVERIFY(m_client->addExtension(m_tune));
    QVERIFY(m_client->addExtension(new KorviPubSubManager));
    connect(m_location, &KorviUserLocationManager::itemReceived, this,
            [this](const QString &jid, const KorviGeolocItem &item) {
                m_locations.append({jid, item});
            });
    connect(m_tune, &KorviUserTuneManager::itemReceived, this,
            [this](const QString &jid, const KorviTuneItem &item) {
                m_tunes.append({jid, item});
            });
    QStringList errors;
    // The errors gathered during the attempt become the failure message, one per line.
    QVERIFY2(KorviTest::connectClient(*m_client,
                                      m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s),
                                      TimeoutMs, &errors),
             qPrintable(errors.join(u'\n')));
}

void tst_PepProsody::cleanupTestCase()
{
    // QtTest calls this slot even when initTestCase() failed, possibly before there was a client.
    if (m_client) {
        m_client->disconnectFromServer();
    }
    // The client goes while the server still runs, so its connection is not cut from the other
    // side first.
    m_client.reset();
    m_server.stop();
}

void tst_PepProsody::ownLocation()
{
    const auto own = m_client->configuration().jidBare();
    // Alice has published nothing yet, so the request has to end in an error, not in an item
    // without fields.
    auto none = KorviTest::resultOf(m_location->request(own));
    QVERIFY(none.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviError>(*none));

    KorviGeolocItem here;
    here.setLatitude(-33.86882);
    here.setLongitude(151.20929);
    here.setLocality(u"Sydney"_s);
    m_locations.clear();
    auto published = KorviTest::resultOf(m_location->publish(here));
    QVERIFY(published.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<QString>(*published));
    const auto id = std::get<QString>(*published);
    QVERIFY(!id.isEmpty());

    // The result of publish() and the notification are separate stanzas, so a finished publication
    // does not mean that the notification is there. On a timeout the last 3000 characters of the
    // server log are shown.
    QVERIFY2(KorviTest::waitUntil([&] { return !m_locations.isEmpty(); }, TimeoutMs),
             qPrintable(m_server.logText().right(3000)));
    QCOMPARE(m_locations.first().jid, own);
    // The ID that publish() returned and the one in the notification have to name the same item.
    QCOMPARE(m_locations.first().item.id(), id);
    // Compared exactly: the decimal text has to give back the very same double after the way
    // through the server.
    QCOMPARE(m_locations.first().item.longitude(), std::optional(151.20929));

    auto fetched = KorviTest::resultOf(m_location->request(own));
    QVERIFY(fetched.wait(TimeoutMs));
    // An error instead of an item would make std::get throw. The reference points into the result,
    // which therefore has to stay alive.
    const auto &item = std::get<KorviGeolocItem>(*fetched);
    QCOMPARE(item.latitude(), std::optional(-33.86882));
    QCOMPARE(item.locality(), u"Sydney"_s);
}

void tst_PepProsody::ownTune()
{
    KorviTuneItem tune;
    tune.setArtist(u"Yes"_s);
    tune.setTitle(u"Roundabout"_s);
    tune.setLength(510);
    tune.setRating(9);
    m_tunes.clear();
    auto published = KorviTest::resultOf(m_tune->publish(tune));
    QVERIFY(published.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<QString>(*published));
    QVERIFY(KorviTest::waitUntil([&] { return !m_tunes.isEmpty(); }, TimeoutMs));
    QCOMPARE(m_tunes.first().item.title(), u"Roundabout"_s);
    QCOMPARE(m_tunes.first().item.length(), std::optional<quint16>(510));

    // The stopped tune comes back as an empty one.
    m_tunes.clear();
    auto stopped = KorviTest::resultOf(m_tune->publish(KorviTuneItem()));
    QVERIFY(stopped.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<QString>(*stopped));
    QVERIFY(KorviTest::waitUntil([&] { return !m_tunes.isEmpty(); }, TimeoutMs));
    // The empty item still has to raise the signal, and its length has to be unset, not 510 from
    // before and not 0.
    QCOMPARE(m_tunes.first().item.title(), QString());
    QCOMPARE(m_tunes.first().item.length(), std::nullopt);
}

// Bob is a separate Python process that takes commands as JSON objects. After each publication it
// reports an event whose condition is empty on success; only then is it worth waiting for alice's
// notification.
void tst_PepProsody::contactPublishes()
{
    KorviTest::PythonPeer bob;
    QVERIFY(m_server.startSlixmppPeer(bob, u"bob@localhost/slix"_s, u"secret-bob"_s));
    QVERIFY2(!bob.waitFor(u"ready"_s).isEmpty(), qPrintable(bob.output()));
    // Bob's service learns what alice wants from her presence and its capabilities.
    m_client->setClientPresence(m_client->clientPresence());
    // There is no event to wait for here, hence the fixed pause. If bob published before the
    // server had processed alice's presence, she could miss the notification.
    QTest::qWait(300);

    // Cleared after the pause, because new presence can make a PEP service send the last published
    // items again.
    m_locations.clear();
    m_tunes.clear();
    bob.send({{u"do"_s, u"location"_s},
              {u"lat"_s, 48.858844},
              {u"lon"_s, 2.294351},
              {u"locality"_s, u"Paris"_s}});
    auto published = bob.take(u"published"_s);
    QVERIFY2(published[u"condition"].toString().isEmpty(), qPrintable(bob.output()));
    QVERIFY2(KorviTest::waitUntil([&] { return !m_locations.isEmpty(); }, TimeoutMs),
             qPrintable(bob.output()));
    // Bob is connected as bob@localhost/slix; the resource must not show up in the sender.
    QCOMPARE(m_locations.first().jid, u"bob@localhost"_s);
    QCOMPARE(m_locations.first().item.locality(), u"Paris"_s);
    QCOMPARE(m_locations.first().item.latitude(), std::optional(48.858844));
    QCOMPARE(m_locations.first().item.longitude(), std::optional(2.294351));

    bob.send({{u"do"_s, u"tune"_s},
              {u"artist"_s, u"Genesis"_s},
              {u"title"_s, u"Supper's Ready"_s},
              {u"rating"_s, 10}});
    published = bob.take(u"published"_s);
    QVERIFY2(published[u"condition"].toString().isEmpty(), qPrintable(bob.output()));
    QVERIFY2(KorviTest::waitUntil([&] { return !m_tunes.isEmpty(); }, TimeoutMs),
             qPrintable(bob.output()));
    QCOMPARE(m_tunes.first().jid, u"bob@localhost"_s);
    QCOMPARE(m_tunes.first().item.artist(), u"Genesis"_s);
    QCOMPARE(m_tunes.first().item.rating(), std::optional<quint8>(10));
    // Slixmpp sends no length: unknown, not 0.
    QCOMPARE(m_tunes.first().item.length(), std::nullopt);

    // The same item once more, fetched from bob's node by alice instead of being pushed to her.
    auto fetched = KorviTest::resultOf(m_location->request(u"bob@localhost"_s));
    QVERIFY(fetched.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviGeolocItem>(*fetched));
    QCOMPARE(std::get<KorviGeolocItem>(*fetched).locality(), u"Paris"_s);

    // Bob ends by himself while the server is still up, and the test waits for the process so that
    // it does not outlast this slot.
    bob.send({{u"do"_s, u"quit"_s}});
    QVERIFY(bob.waitForFinished());
}

QTEST_GUILESS_MAIN(tst_PepProsody)
#include "tst_pepprosody.moc"
