// SPDX-License-Identifier: LGPL-2.1-or-later
// The attention manager inside a client that is not connected: which received messages it
// reports, how it counts per sender within its window, how the window expires, and that a flood
// of rate-limited requests does not prolong it.

#include "korviattentionmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korvirostermanager.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using KorviTest::waitUntil;

namespace {

// Builds a message to Alice's laptop. With the default null stamp it looks like a live message; a
// valid stamp marks it as delivered late, which ignored_data uses for offline storage.
KorviMessage buzz(const QString &from, bool attention = true, const QDateTime &stamp = {})
{
    KorviMessage message(from, u"alice@example.org/laptop"_s, u"Wake up!"_s);
    message.setAttentionRequested(attention);
    message.setStamp(stamp);
    return message;
}

// A client without its default managers, plus one attention manager and spies on both of its
// signals. Members are initialized in the order they are declared, so the manager has to stay
// above the spies that observe it. No connection is needed, because receive() emits the client's
// signal by hand.
struct Fixture
{
    // The defaults, three attempts in QTime(0, 15), meaning 15 minutes, equal those of the manager
    // itself, which defaults() checks.
    explicit Fixture(quint8 attempts = 3, QTime window = QTime(0, 15))
        : client(KorviClient::NoManagers)
        , manager(new KorviAttentionManager(attempts, window))
        , requested(manager, &KorviAttentionManager::attentionRequested)
        , limited(manager, &KorviAttentionManager::attentionRequestRateLimited)
    {
        // Alice's account has to be set for the rows in ignored_data that send from her own JIDs.
        client.configuration().setUser(u"alice"_s);
        client.configuration().setDomain(u"example.org"_s);
        client.addExtension(manager);
    }

    // The manager handles the signal before this returns, so tests can read the spies directly
    // afterwards.
    void receive(const KorviMessage &message) { Q_EMIT client.messageReceived(message); }
    void receive(const QString &from, int times = 1)
    {
        for (int i = 0; i < times; ++i) {
            receive(buzz(from));
        }
    }
    // The manager's timer is not public, so it is looked up among the manager's child objects. The
    // tests read its active state to learn whether requests are still being remembered. The result
    // would be null if the manager had no such child.
    QTimer *timer() const { return manager->findChild<QTimer *>(); }

    KorviClient client;
    KorviAttentionManager *manager;
    QSignalSpy requested;
    QSignalSpy limited;
};

} // namespace

// Apart from defaults(), which uses a bare manager, each test function builds its own Fixture, so
// no counts carry over from one test or data row to the next.
class tst_AttentionManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaults();
    void counting_data();
    void counting();
    void ignored_data();
    void ignored();
    void trustedOnlyInTheRoster();
    void windowExpires();
    void floodDoesNotProlongTheWindow();
    void zeroWindow();
    void unregistered();
};

void tst_AttentionManager::defaults()
{
    KorviAttentionManager manager;
    QCOMPARE(manager.allowedAttempts(), 3);
    // QTime serves as a duration here: 15 minutes × 60 × 1000 = 900,000 ms.
    QCOMPARE(manager.allowedAttemptsTimeInterval().msecsSinceStartOfDay(), 900'000);
    QCOMPARE(manager.discoveryFeatures(), QList<QString> {u"urn:xmpp:attention:0"_s});
    // Not registered: nothing can be written.
    QVERIFY(manager.requestAttention(u"juliet@capulet.lit"_s).isEmpty());
    manager.setAllowedAttempts(5);
    manager.setAllowedAttemptsTimeInterval(QTime(0, 0, 1));
    QCOMPARE(manager.allowedAttempts(), 5);
    QCOMPARE(manager.allowedAttemptsTimeInterval(), QTime(0, 0, 1));
    // Also through the meta-object system, with and without a text.
    QString id;
    // invokeMethod returns false when no invokable method fits the arguments. The two calls thus
    // check that both the form with one argument and the form with two are callable by name, as
    // from QML.
    QVERIFY(QMetaObject::invokeMethod(&manager, "requestAttention", Q_RETURN_ARG(QString, id),
                                      Q_ARG(QString, u"juliet@capulet.lit"_s)));
    QVERIFY(QMetaObject::invokeMethod(&manager, "requestAttention", Q_RETURN_ARG(QString, id),
                                      Q_ARG(QString, u"juliet@capulet.lit"_s),
                                      Q_ARG(QString, u"hey"_s)));
}

// Entry i of "admitted" tells whether the message from entry i of "senders" is reported or
// rate-limited.
void tst_AttentionManager::counting_data()
{
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QStringList>("senders");
    QTest::addColumn<QList<bool>>("admitted");

    const auto r1 = u"juliet@capulet.lit/balcony"_s;
    const auto r2 = u"juliet@capulet.lit/chamber"_s;
    const auto nurse = u"nurse@capulet.lit/kitchen"_s;
    QTest::newRow("fourth from one sender")
        << 3 << QStringList {r1, r1, r1, r1} << QList<bool> {true, true, true, false};
    QTest::newRow("resources count for the bare JID")
        << 3 << QStringList {r1, r2, r1, r2} << QList<bool> {true, true, true, false};
    // Juliet uses up her three, the nurse's first is admitted, Juliet's fourth is refused, and the
    // nurse's second still passes. One sender's limit does not touch another's.
    QTest::newRow("senders are counted apart") << 3 << QStringList {r1, r1, r1, nurse, r1, nurse}
                                               << QList<bool> {true, true, true, true, false, true};
    QTest::newRow("no attempts allowed")
        << 0 << QStringList {r1, nurse} << QList<bool> {false, false};
    QTest::newRow("one attempt") << 1 << QStringList {r1, r2, nurse}
                                 << QList<bool> {true, false, true};
}

void tst_AttentionManager::counting()
{
    QFETCH(int, attempts);
    QFETCH(QStringList, senders);
    QFETCH(QList<bool>, admitted);
    // The window stays at 15 minutes, so nothing expires while a row runs. The count is a plain
    // int in the table because that is easier to write there, and it must fit into a quint8.
    Fixture f {quint8(attempts)};
    for (qsizetype i = 0; i < senders.size(); ++i) {
        const auto before = f.requested.size();
        f.receive(senders.at(i));
        // Compared after each message, so a row fails at the exact position that goes wrong and
        // not only on the total.
        QCOMPARE(f.requested.size() > before, admitted.at(i));
    }
    // Each request leads to exactly one of the two signals: none is lost and none is reported by
    // both.
    QCOMPARE(f.requested.size() + f.limited.size(), senders.size());
    if (!f.limited.isEmpty()) {
        QCOMPARE(f.limited.at(0).at(0).value<KorviMessage>().body(), u"Wake up!"_s);
    }
}

void tst_AttentionManager::ignored_data()
{
    QTest::addColumn<KorviMessage>("message");
    QTest::newRow("no attention request") << buzz(u"juliet@capulet.lit/balcony"_s, false);
    QTest::newRow("from offline storage")
        << buzz(u"juliet@capulet.lit/balcony"_s, true, QDateTime::currentDateTimeUtc());
    // Alice's other devices and her bare JID are her own account, and its requests are not
    // reported to her.
    QTest::newRow("own other resource") << buzz(u"alice@example.org/phone"_s);
    QTest::newRow("own bare JID") << buzz(u"alice@example.org"_s);
}

void tst_AttentionManager::ignored()
{
    QFETCH(KorviMessage, message);
    Fixture f;
    // Five is more than the allowance of three, so if these messages were counted, the limited spy
    // would show it.
    for (int i = 0; i < 5; ++i) {
        f.receive(message);
    }
    QCOMPARE(f.requested.size(), 0);
    QCOMPARE(f.limited.size(), 0);
    // Not remembered either: the sender still has its whole allowance.
    f.receive(u"juliet@capulet.lit/balcony"_s, 3);
    // For the rows that use Juliet's JID, a single remembered message would leave room for only
    // two of these three.
    QCOMPARE(f.requested.size(), 3);
}

void tst_AttentionManager::trustedOnlyInTheRoster()
{
    Fixture f;
    f.receive(u"juliet@capulet.lit/balcony"_s);
    QCOMPARE(f.requested.size(), 1);
    // The second argument of the signal says whether the sender is trusted. Without a roster
    // manager nobody is, but the request is still reported.
    QCOMPARE(f.requested.at(0).at(1).toBool(), false);

    auto *roster = new KorviRosterManager(&f.client);
    f.client.addExtension(roster);
    // A roster push is handed straight to the roster manager, which puts Juliet in the roster
    // without a server. The nurse is left out for comparison.
    QVERIFY(roster->handleStanza(KorviTest::xmlToDom(
        u"<iq xmlns='jabber:client' type='set' id='push1'><query xmlns='jabber:iq:roster'>"
        "<item jid='juliet@capulet.lit' subscription='both'/></query></iq>"_s)));
    QCOMPARE(roster->getRosterBareJids(), QStringList {u"juliet@capulet.lit"_s});
    f.receive(u"juliet@capulet.lit/chamber"_s);
    f.receive(u"nurse@capulet.lit/kitchen"_s);
    // The roster's contact in any spelling of the local part and the domain.
    f.receive(u"Juliet@Capulet.lit/balcony"_s);
    // Juliet's messages from balcony, chamber and the other spelling are three for one bare JID,
    // just within the allowance. A further request from her in this test would be rate-limited and
    // not reach the spy.
    QCOMPARE(f.requested.size(), 4);
    QCOMPARE(f.requested.at(1).at(1).toBool(), true);
    QCOMPARE(f.requested.at(2).at(1).toBool(), false);
    QCOMPARE(f.requested.at(3).at(1).toBool(), true);
}

void tst_AttentionManager::windowExpires()
{
    // A window of 200 ms, short enough to let it run out during the test.
    Fixture f(3, QTime(0, 0, 0, 200));
    f.receive(u"juliet@capulet.lit/balcony"_s, 4);
    QCOMPARE(f.requested.size(), 3);
    QCOMPARE(f.limited.size(), 1);
    QVERIFY(f.timer()->isActive());
    // The timer stops when no admitted request is remembered any more. The 2 seconds are only a
    // limit for slow machines.
    QVERIFY(waitUntil([&] { return !f.timer()->isActive(); }, 2'000));
    // A full allowance again, with a new window.
    f.receive(u"juliet@capulet.lit/balcony"_s, 4);
    // The spies keep their earlier signals, so the second round of four brings the totals from 3
    // and 1 to 6 and 2.
    QCOMPARE(f.requested.size(), 6);
    QCOMPARE(f.limited.size(), 2);
    QVERIFY(f.timer()->isActive());
}

void tst_AttentionManager::floodDoesNotProlongTheWindow()
{
    // The timeline: two requests are admitted at 0 ms, the flood comes at about 150 ms, and the
    // window of the first two ends at about 300 ms. If refused requests were remembered as well,
    // they would keep the sender blocked beyond that.
    Fixture f(2, QTime(0, 0, 0, 300));
    f.receive(u"juliet@capulet.lit/balcony"_s, 2);
    QTest::qWait(150);
    f.receive(u"juliet@capulet.lit/balcony"_s, 50);
    QCOMPARE(f.limited.size(), 50);
    // The two admitted requests have expired; the flood left nothing behind.
    QVERIFY(waitUntil([&] { return !f.timer()->isActive(); }, 2'000));
    f.receive(u"juliet@capulet.lit/balcony"_s, 2);
    // Two from before the flood and two after it: the whole allowance is back.
    QCOMPARE(f.requested.size(), 4);
}

void tst_AttentionManager::zeroWindow()
{
    // Even with no duration, the first request is remembered until the event loop runs again. The
    // second one, received in the same pass, is therefore refused, and waitUntil then lets the
    // timer fire.
    Fixture f(1, QTime(0, 0));
    f.receive(u"juliet@capulet.lit/balcony"_s, 2);
    QCOMPARE(f.requested.size(), 1);
    QCOMPARE(f.limited.size(), 1);
    QVERIFY(waitUntil([&] { return !f.timer()->isActive(); }, 1'000));
    f.receive(u"juliet@capulet.lit/balcony"_s);
    QCOMPARE(f.requested.size(), 2);

    // A default QTime is invalid, not midnight. It must still let the window expire, and the test
    // ends with the same count as for a zero window.
    Fixture invalid(1, QTime());
    invalid.receive(u"juliet@capulet.lit/balcony"_s, 2);
    QVERIFY(waitUntil([&] { return !invalid.timer()->isActive(); }, 1'000));
    invalid.receive(u"juliet@capulet.lit/balcony"_s);
    QCOMPARE(invalid.requested.size(), 2);
}

// Two managers on one client each see every message and count for themselves.
void tst_AttentionManager::unregistered()
{
    Fixture f;
    auto *manager = new KorviAttentionManager;
    f.client.addExtension(manager);
    QSignalSpy requested(manager, &KorviAttentionManager::attentionRequested);
    f.receive(u"juliet@capulet.lit/balcony"_s);
    QCOMPARE(requested.size(), 1);
    // Removal deletes the manager; the first one keeps listening.
    f.client.removeExtension(manager);
    f.receive(u"juliet@capulet.lit/balcony"_s);
    // One signal from the message that both managers saw and one from the message after the
    // removal.
    QCOMPARE(f.requested.size(), 2);
}

QTEST_GUILESS_MAIN(tst_AttentionManager)
#include "tst_attentionmanager.moc"
