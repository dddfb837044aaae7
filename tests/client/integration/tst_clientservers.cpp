// SPDX-License-Identifier: LGPL-2.1-or-later
// The client against both servers of the suite, Prosody 0.12 and ejabberd 23.01, each started on
// loopback by its harness, for what is the client's behaviour and not the server's: logins with
// every SCRAM variant a server offers, direct TLS, a cut and a dead route through the relay with
// the session resumed and every message once, roster pushes, presences per resource, receipts,
// carbons, archive paging, PEP, blocking, vCards, in-band registration and removal, client state
// indication, and a logout that the contacts see at once. A feature a server lacks is a row that
// checks the error the application gets.
#include "korviblockingmanager.h"
#include "korviblocklist.h"
#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korviclient_p.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviejabberdserver.h"
#include "korvimammanager.h"
#include "korvimessage.h"
#include "korvimessagereceiptmanager.h"
#include "korvimucbookmark.h"
#include "korvioutgoingclient.h"
#include "korvipepbookmarkmanager.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvipubsubmanager.h"
#include "korviregisteriq.h"
#include "korviregistrationmanager.h"
#include "korvirostermanager.h"
#include "korvitcprelay.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korvituneitem.h"
#include "korviusertunemanager.h"
#include "korvivcardiq.h"
#include "korvivcardmanager.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using KorviTest::resultOf;
using KorviTest::TcpRelay;
using KorviTest::waitUntil;

namespace {

// Runs each scenario as a Qt Test slot, once for each row of its _data slot, against two servers
// that are started a single time and shared, so that changes to accounts, rosters and archives
// last for the rest of the run. A scenario asks configuration() for the settings of a user, builds
// an Account from them, and drives its client and managers. Account records signals and logged
// stanzas in lists and counters, and the scenarios wait on these with waitUntil() or read them
// afterwards. Operations that give a task go through resultOf(), whose wait() has to succeed
// before the result is dereferenced. The accounts must be registered and the server options set
// before the servers start, which initTestCase() sees to.
constexpr int TimeoutMs = 30'000;
// These names are the row values as well as the keys by which configuration() and the scenarios
// tell the servers apart, so comparisons must use the constants and not a copied text.
const auto Prosody = u"Prosody 0.12"_s;
const auto Ejabberd = u"ejabberd 23.01"_s;

// The accounts of the scenarios, the same on both servers; each scenario has its own, so that
// what one leaves behind (contacts, archives, a deleted account) cannot touch another.
const QStringList Users {
    u"login"_s,   u"tls"_s,      u"cut"_s,      u"cutpeer"_s,   u"roster"_s,   u"pres"_s,
    u"prespeer"_s, u"receipt"_s, u"receiptpeer"_s, u"carbon"_s, u"carbonpeer"_s, u"archive"_s,
    u"archivepeer"_s, u"pep"_s,  u"peppeer"_s,  u"block"_s,    u"vcard"_s,    u"vcardpeer"_s,
    u"removed"_s, u"state"_s,    u"logout"_s,   u"logoutpeer"_s, u"replay"_s, u"replaypeer"_s,
};

// Used for registering and for logging in, so the two agree without a table: "login" gets
// "secret-login".
QString passwordOf(const QString &user)
{
    return u"secret-"_s + user;
}

// One client of an account with the managers of the scenarios, and what it reported.
struct Account
{
    // Prepares everything but opens no connection. The configuration is kept as a copy that a
    // scenario may still change until it calls connect(), which hands it to the client.
    explicit Account(KorviConfiguration configuration, const QString &resource = u"desk"_s)
        : config(std::move(configuration))
    {
        config.setResource(resource);
        // Off by default so that a connection that ended stays ended: connect() takes a rise of
        // "ends" as a failed attempt, and a retry in the background would blur that. The relay
        // scenario turns it on again for its one client.
        config.setAutoReconnectionEnabled(false);
        // The roster manager is the one the client already has, while the others are created here
        // and have to be added as extensions before they take part in the session.
        roster = client.rosterManager();
        receipts = new KorviMessageReceiptManager;
        carbons = new KorviCarbonManagerV2;
        mam = new KorviMamManager;
        pubSub = new KorviPubSubManager;
        tunes = new KorviUserTuneManager;
        blocking = new KorviBlockingManager;
        for (auto *extension : std::initializer_list<KorviClientExtension *> {
                 receipts, carbons, mam, pubSub, tunes, blocking}) {
            client.addExtension(extension);
        }
        client.setLogger(nullptr);
        // The handlers capture this, so an Account has to stay at its address for as long as its
        // client lives.
        QObject::connect(&client, &KorviClient::messageReceived, &client,
                         [this](const KorviMessage &message) { messages.append(message); });
        QObject::connect(&client, &KorviClient::presenceReceived, &client,
                         [this](const KorviPresence &presence) { presences.append(presence); });
        QObject::connect(&client, &KorviClient::errorOccurred, &client,
                         [this](const KorviError &error) { errors.append(error); });
        QObject::connect(&client, &KorviClient::connected, &client, [this] { ++sessions; });
        QObject::connect(&client, &KorviClient::disconnected, &client, [this] { ++ends; });
        // Sorts the logged text into what went out, what came in and everything else. Checks on
        // the wire format search "sent" and "received"; the choice of the SASL mechanism is found
        // in "log".
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             (type == KorviLogger::SentMessage       ? sent
                                  : type == KorviLogger::ReceivedMessage ? received
                                                                        : log)
                                 .append(text);
                         });
    }

    // Until a new session stands (true) or the attempt has ended (false).
    bool connect()
    {
        // Both counters are read before connecting, because they run on over the life of the
        // Account. For a second login after one clean session they are 1 and 1, and the wait ends
        // when either becomes 2.
        const int before = sessions;
        const int endsBefore = ends;
        client.connectToServer(config);
        // The wait also ends when the attempt fails, so a refused login returns quickly and not
        // after the full timeout; the second comparison then separates success from failure.
        return waitUntil([&] { return sessions > before || ends > endsBefore; }, TimeoutMs)
            && sessions > before;
    }
    // Returns true at once when there is no connection, as no further state change would come to
    // wait for. False means the client did not reach the disconnected state within the timeout.
    bool disconnect()
    {
        if (client.state() == KorviClient::DisconnectedState) {
            return true;
        }
        client.disconnectFromServer();
        return waitUntil([&] { return client.state() == KorviClient::DisconnectedState; },
                         TimeoutMs);
    }
    // Taken from the client and not from "config", so it describes the connection the client was
    // given, even if "config" has been changed since for a later login.
    QString jid() const { return client.configuration().jid(); }
    QString bareJid() const { return client.configuration().jidBare(); }
    bool hasMessage(const QString &body) const
    {
        return std::any_of(messages.cbegin(), messages.cend(),
                           [&](const KorviMessage &message) { return message.body() == body; });
    }
    // Text for failure messages. The end of the joined text is kept, so in a long session the
    // errors and the older log lines fall away first and the latest received stanzas remain.
    QString describe() const
    {
        QStringList lines;
        for (const auto &error : errors) {
            lines.append(error.description);
        }
        return (lines + log + received).join(u'\n').right(2500);
    }

    KorviClient client;
    // Passed to the client by connect(); a change made here has no effect on a session that
    // already stands.
    KorviConfiguration config;
    KorviRosterManager *roster = nullptr;
    KorviMessageReceiptManager *receipts = nullptr;
    KorviCarbonManagerV2 *carbons = nullptr;
    KorviMamManager *mam = nullptr;
    KorviPubSubManager *pubSub = nullptr;
    KorviUserTuneManager *tunes = nullptr;
    KorviBlockingManager *blocking = nullptr;
    // Counts each connected signal, for a resumed session as well as for a new one: the relay
    // scenario expects 2 after its reconnection.
    int sessions = 0;
    int ends = 0;
    // This list and those below grow over all sessions of the Account and are not cleared between
    // logins, so a check after a second login sees the traffic of the first as well.
    QList<KorviMessage> messages;
    QList<KorviPresence> presences;
    QList<KorviError> errors;
    QStringList sent;
    QStringList received;
    QStringList log;
};

// Makes two accounts contacts of each other with presence subscriptions both ways.
bool befriend(Account &a, Account &b)
{
    // The handlers are in place before either side subscribes, since a request that arrives
    // without one would stay unanswered and the wait below would run out.
    for (auto *account : {&a, &b}) {
        auto *roster = account->roster;
        QObject::connect(roster, &KorviRosterManager::subscriptionRequestReceived, roster,
                         [roster](const QString &bareJid) { roster->acceptSubscription(bareJid); });
    }
    // Each call gives one direction only. Once both requests are accepted, each roster lists the
    // other account with the subscription "both". The two clients must be connected already.
    a.roster->subscribe(b.bareJid());
    b.roster->subscribe(a.bareJid());
    // Both rosters are checked because the server updates them separately, and a caller that goes
    // on after the first could miss presences in the other direction.
    return waitUntil(
        [&] {
            return a.roster->getRosterEntry(b.bareJid()).subscriptionType() == KorviRosterIq::Item::Both
                && b.roster->getRosterEntry(a.bareJid()).subscriptionType() == KorviRosterIq::Item::Both;
        },
        TimeoutMs);
}

// Whether a sent stanza answers a question about the client's capabilities hash.
bool isCapabilitiesAnswer(const QString &sent)
{
    // The result type leaves out questions that name the same node. Both texts are compared as the
    // client writes them, so the match depends on double quotes and on this node prefix.
    return sent.contains(u"type=\"result\""_s) && sent.contains(u"node=\"org.korvi.caps#"_s);
}

// The mechanisms a server offered in the stream features of a login, from what the client logged.
QStringList offeredMechanisms(const QStringList &received)
{
    // Static, so that the expression is compiled once for all calls.
    static const QRegularExpression mechanism(u"<mechanism>([^<]+)</mechanism>"_s);
    QStringList names;
    for (const auto &text : received) {
        for (auto it = mechanism.globalMatch(text); it.hasNext();) {
            const auto name = it.next().captured(1);
            // A server may send its features more than once in a login, for instance before and
            // after STARTTLS; each name is kept once, in the order of its first appearance.
            if (!names.contains(name)) {
                names.append(name);
            }
        }
    }
    return names;
}

// Lets a scheduled reconnection happen now; its delay, or -1 when none is scheduled.
int hurryReconnection(KorviClient &client)
{
    // Reaches into the client's private part, since the test needs the timer itself to avoid
    // sitting out the delay.
    auto *timer = KorviClientPrivate::get(&client)->reconnectTimer;
    if (!timer->isActive()) {
        return -1;
    }
    // Has to be read before the restart, because start(0) replaces the interval and the delay
    // would then read as 0.
    const int delay = timer->interval();
    // Restarts the pending timer with no delay, so it fires when control returns to the event loop
    // and not inside this call.
    timer->start(0);
    return delay;
}

// The error of a task result, or nothing: for failure messages, which are built whether the
// check fails or not.
template<typename Result> QString errorOf(const Result &result)
{
    // get_if gives null when the result holds another alternative, so a success yields an empty
    // text where std::get would throw.
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

// Lets a check tell the three cases apart with one number: value() gives 0 for a body that never
// came, 1 for one delivery and 2 or more for repeats.
QHash<QString, int> bodyCounts(const QList<KorviMessage> &messages)
{
    QHash<QString, int> counts;
    for (const auto &message : messages) {
        ++counts[message.body()];
    }
    return counts;
}

} // namespace

// Qt Test finds the private slots through the meta object, fills the table of each test from the
// slot of the same name with _data, and runs the tests in the order of declaration between
// initTestCase() and cleanupTestCase(). A new test therefore needs its pair of slots here, and
// accounts of its own in Users.
class tst_ClientServers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void scramLogins_data();
    void scramLogins();
    void directTls_data();
    void directTls();
    void resumedThroughRelay_data();
    void resumedThroughRelay();
    void rosterPushes_data();
    void rosterPushes();
    void presencePerResource_data();
    void presencePerResource();
    void receipts_data();
    void receipts();
    void carbons_data();
    void carbons();
    void archivePaging_data();
    void archivePaging();
    void pep_data();
    void pep();
    void blocking_data();
    void blocking();
    void vCards_data();
    void vCards();
    void registrationAndRemoval_data();
    void registrationAndRemoval();
    void clientState_data();
    void clientState();
    void logoutSeenByContact_data();
    void logoutSeenByContact();
    void newSessionReplaysNothing_data();
    void newSessionReplaysNothing();

private:
    // For tests whose table has the server as its only column; tests with a second column build
    // their rows themselves.
    void addServerRows();
    KorviConfiguration configuration(const QString &server, const QString &user) const;

    // One instance of each server serves the whole run, so a test must not rely on finding an
    // untouched server, only untouched accounts.
    KorviTest::ProsodyServer m_prosody;
    KorviTest::EjabberdServer m_ejabberd;
};

// Sets the options first, then registers the accounts, then starts both servers. A failure at any
// step leaves the function, and Qt Test then runs none of the scenarios.
void tst_ClientServers::initTestCase()
{
    m_prosody.setLogLevel(u"info"_s);
    for (const auto &module : {u"mam"_s, u"register"_s}) {
        m_prosody.enableModule(module);
    }
    // Needed by the scenario that registers an account over the connection: Prosody refuses this
    // unless it is allowed, and the zero takes away the pause between registrations.
    m_prosody.addGlobalConfig(u"allow_registration = true\nmin_seconds_between_registrations = 0\n"_s);

    // Passwords stored as given, so that every SCRAM variant is offered; direct TLS.
    m_ejabberd.enableClientTestModules();
    m_ejabberd.setPlainPasswords(true);
    m_ejabberd.setDirectTls(true);

    for (const auto &user : Users) {
        QVERIFY2(m_prosody.registerUser(user, passwordOf(user)), qPrintable(m_prosody.errorString()));
        QVERIFY2(m_ejabberd.registerUser(user, passwordOf(user)), qPrintable(m_ejabberd.errorString()));
    }
    QVERIFY2(m_prosody.start(), qPrintable(m_prosody.errorString()));
    QVERIFY2(m_ejabberd.start(), qPrintable(m_ejabberd.errorString()));
}

void tst_ClientServers::cleanupTestCase()
{
    m_prosody.stop();
    m_ejabberd.stop();
}

void tst_ClientServers::addServerRows()
{
    // The tests fetch the value by this column name, so it must stay the same as the variable in
    // their QFETCH(QString, server).
    QTest::addColumn<QString>("server");
    QTest::newRow(qPrintable(Prosody)) << Prosody;
    QTest::newRow(qPrintable(Ejabberd)) << Ejabberd;
}

// Gives the settings for a login with the registered password. A name other than that of Prosody
// selects ejabberd, so a third server would need a case of its own here.
KorviConfiguration tst_ClientServers::configuration(const QString &server, const QString &user) const
{
    return server == Prosody ? m_prosody.clientConfiguration(user, passwordOf(user))
                             : m_ejabberd.clientConfiguration(user, passwordOf(user));
}

// Two servers with three mechanisms each make six rows, including those for a mechanism the server
// may not offer; the test decides from the offer which outcome to expect.
void tst_ClientServers::scramLogins_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("mechanism");
    for (const auto &server : {Prosody, Ejabberd}) {
        for (const auto &mechanism : {u"SCRAM-SHA-1"_s, u"SCRAM-SHA-256"_s, u"SCRAM-SHA-512"_s}) {
            QTest::addRow("%s, %s", qPrintable(server), qPrintable(mechanism)) << server << mechanism;
        }
    }
}

// Logs in twice: first without restrictions to learn the offer, then with a single mechanism left.
// The offer decides whether the second login must succeed or must fail with a particular error.
void tst_ClientServers::scramLogins()
{
    QFETCH(QString, server);
    QFETCH(QString, mechanism);

    // What the server offers, seen by a first login.
    Account probe(configuration(server, u"login"_s));
    QVERIFY2(probe.connect(), qPrintable(probe.describe()));
    const auto offered = offeredMechanisms(probe.received);
    QVERIFY(probe.disconnect());
    // Required of both servers, so that an offer that could not be read from the log fails here
    // and is not taken for a server without the mechanism.
    QVERIFY2(offered.contains(u"SCRAM-SHA-1"_s), qPrintable(offered.join(u' ')));
    if (server == Ejabberd) {
        // With passwords stored as given, every variant.
        QVERIFY2(offered.contains(u"SCRAM-SHA-256"_s) && offered.contains(u"SCRAM-SHA-512"_s),
                 qPrintable(offered.join(u' ')));
    }

    // Only this mechanism may be used.
    auto config = configuration(server, u"login"_s);
    // The ten names without the one under test. In the row for SCRAM-SHA-256 nine are disabled, so
    // the client cannot pass by falling back on another mechanism.
    QList<QString> others;
    for (const auto &name : {u"SCRAM-SHA-1"_s, u"SCRAM-SHA-256"_s, u"SCRAM-SHA-512"_s,
                             u"SCRAM-SHA-1-PLUS"_s, u"SCRAM-SHA-256-PLUS"_s,
                             u"SCRAM-SHA-512-PLUS"_s, u"PLAIN"_s, u"DIGEST-MD5"_s,
                             u"X-OAUTH2"_s, u"ANONYMOUS"_s}) {
        if (name != mechanism) {
            others.append(name);
        }
    }
    config.setDisabledSaslMechanisms(others);
    Account alice(config);
    const bool connected = alice.connect();
    if (!offered.contains(mechanism)) {
        // The server lacks it: the application hears which.
        QVERIFY(!connected);
        QCOMPARE(alice.errors.size(), 1);
        // value() is empty when the error carries a detail of another type, hence the check of
        // "detail" before its use.
        const auto detail = alice.errors.first().value<Korvi::AuthenticationError>();
        QVERIFY(detail && detail->type == Korvi::AuthenticationError::NoSupportedMechanism);
        return;
    }
    QVERIFY2(connected, qPrintable(alice.describe()));
    // contains() on a string list compares whole entries, so this needs a log line that is exactly
    // this text. It proves which mechanism was used, which the login alone does not.
    QVERIFY2(alice.log.contains(u"SASL mechanism '%1' selected"_s.arg(mechanism)),
             qPrintable(alice.describe()));
    QVERIFY(alice.disconnect());
}

void tst_ClientServers::directTls_data()
{
    addServerRows();
}

void tst_ClientServers::directTls()
{
    QFETCH(QString, server);
    auto config = configuration(server, u"tls"_s);
    // The mode and the port belong together: the ordinary client port expects a plain stream that
    // is upgraded later, and would not understand a TLS handshake as the first bytes.
    config.setPort(server == Prosody ? m_prosody.c2sDirectTlsPort() : m_ejabberd.c2sDirectTlsPort());
    config.setStreamSecurityMode(KorviConfiguration::DirectTls);
    Account alice(config);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY(alice.client.stream()->isEncrypted());
    // TLS from the first byte: no STARTTLS on the way.
    QVERIFY(alice.sent.filter(u"starttls"_s).isEmpty());
    QVERIFY(alice.disconnect());
}

// Four rows, each server with both kinds of failure. In a cut the client sees the connection
// close; on a dead route the connection stays open and nothing comes through.
void tst_ClientServers::resumedThroughRelay_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("deadRoute");
    for (const auto &server : {Prosody, Ejabberd}) {
        QTest::addRow("%s, cut", qPrintable(server)) << server << false;
        QTest::addRow("%s, dead route", qPrintable(server)) << server << true;
    }
}

// Puts a relay between one client and the server, breaks that route while messages are under way,
// and lets the client reconnect. Numbered bodies then show whether a message was lost or doubled,
// which the counts of the two receivers tell apart.
void tst_ClientServers::resumedThroughRelay()
{
    QFETCH(QString, server);
    QFETCH(bool, deadRoute);

    auto config = configuration(server, u"cut"_s);
    TcpRelay relay;
    // The relay needs the real address of the server, so this comes before host and port are
    // replaced with those of the relay. QHostAddress takes a numeric address here and does not
    // look up names.
    QVERIFY(relay.listen(QHostAddress(config.host()), config.port16()));
    config.setHost(relay.host());
    config.setPort(relay.port());
    // Low values on the dead route let the client notice the silence within the wait of ten
    // seconds below. In the cut rows they are high, so that the closed connection is what the
    // client reacts to.
    config.setKeepAliveInterval(deadRoute ? 1 : 60);
    config.setKeepAliveTimeout(deadRoute ? 1 : 20);
    Account alice(config);
    // Set on the copy inside the Account, as its constructor has switched reconnection off, and
    // before connect(), which passes the copy on.
    alice.config.setAutoReconnectionEnabled(true);
    // Connects straight to the server, so the failure of the route concerns one side only and the
    // server has to keep what it could not deliver.
    Account bob(configuration(server, u"cutpeer"_s));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    // Without stream management there is nothing to resume, and the later checks would fail for a
    // less obvious reason.
    QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementEnabled);

    // Messages both ways, half of them into a route that swallows everything.
    constexpr int Messages = 20;
    for (int i = 1; i <= Messages; ++i) {
        // With 20 messages this is true for i = 11: the relay is told to swallow both directions
        // before "a 11" and "b 11" are sent, and stays so until it is opened below.
        if (i == Messages / 2 + 1) {
            relay.setBlackHole(TcpRelay::Both);
        }
        alice.client.send(KorviMessage({}, bob.jid(), u"a %1"_s.arg(i)));
        bob.client.send(KorviMessage({}, alice.jid(), u"b %1"_s.arg(i)));
    }
    // Runs the event loop so that the queued messages reach the relay while it still swallows
    // them. Without the pause the route could be opened before they were written.
    QTest::qWait(300);
    if (deadRoute) {
        // Only the keep-alive finds it.
        QVERIFY2(waitUntil([&] { return !alice.errors.isEmpty(); }, 10'000), qPrintable(alice.describe()));
        QCOMPARE(alice.errors.first().description, u"Ping timeout"_s);
        // Opened only after the client has given up the connection; otherwise the old one might
        // recover, or the new one would be swallowed too.
        relay.setBlackHole(TcpRelay::None);
    } else {
        // The route is opened before the cut so that the reconnection, hurried below, finds a way
        // through.
        relay.setBlackHole(TcpRelay::None);
        relay.cutAll();
        QVERIFY(waitUntil([&] { return alice.ends == 1; }, TimeoutMs));
        // A positive delay shows that the client had scheduled the reconnection by itself; -1
        // would mean that none was pending. The call also makes it happen now.
        QVERIFY(hurryReconnection(alice.client) > 0);
    }
    QVERIFY2(waitUntil([&] { return alice.sessions == 2; }, TimeoutMs), qPrintable(alice.describe()));
    // The second session could also be a new one, in which case unacknowledged messages would
    // depend on other means; this state proves that the old one was taken up again.
    QCOMPARE(alice.client.streamManagementState(), KorviClient::StreamManagementResumed);

    // Sent last in each direction as end marks: stanzas between two clients keep their order, so
    // once these arrive the numbered ones before them should be there.
    alice.client.send(KorviMessage({}, bob.jid(), u"a last"_s));
    bob.client.send(KorviMessage({}, alice.jid(), u"b last"_s));
    QVERIFY2(waitUntil([&] { return alice.hasMessage(u"b last"_s) && bob.hasMessage(u"a last"_s); }, TimeoutMs),
             qPrintable(alice.describe()));
    // A repeated message could still follow the end marks, so a little more time is given before
    // the counts are taken.
    QTest::qWait(300);
    const auto atAlice = bodyCounts(alice.messages);
    const auto atBob = bodyCounts(bob.messages);
    for (int i = 1; i <= Messages; ++i) {
        QVERIFY2(atAlice.value(u"b %1"_s.arg(i)) == 1, qPrintable(u"b %1"_s.arg(i)));
        QVERIFY2(atBob.value(u"a %1"_s.arg(i)) == 1, qPrintable(u"a %1"_s.arg(i)));
    }
    // The twenty numbered messages and the end mark make 21; this also catches a message with an
    // unexpected body, which the counts by number would pass over.
    QCOMPARE(alice.messages.size(), Messages + 1);
    QCOMPARE(bob.messages.size(), Messages + 1);
    QVERIFY(alice.disconnect());
    QVERIFY(bob.disconnect());
}

void tst_ClientServers::rosterPushes_data()
{
    addServerRows();
}

// Logs in to the same account from two resources, changes the roster on one, and checks what the
// other hears without having asked.
void tst_ClientServers::rosterPushes()
{
    QFETCH(QString, server);
    Account desk(configuration(server, u"roster"_s), u"desk"_s);
    Account phone(configuration(server, u"roster"_s), u"phone"_s);
    QVERIFY2(desk.connect(), qPrintable(desk.describe()));
    QVERIFY2(phone.connect(), qPrintable(phone.describe()));
    // A server pushes changes to the resources that have requested the roster, so both must have
    // theirs first. It also keeps the arrival of the initial roster apart from the push that the
    // spies below are to record.
    QVERIFY(waitUntil([&] { return desk.roster->isRosterReceived() && phone.roster->isRosterReceived(); },
                      TimeoutMs));
    QSignalSpy added(phone.roster, &KorviRosterManager::itemAdded);
    QSignalSpy removed(phone.roster, &KorviRosterManager::itemRemoved);
    // There is no such account, and none is needed: a roster entry is only a note in the owner's
    // list.
    const auto friendJid = u"friend@%1"_s.arg(desk.client.configuration().domain());

    // One device changes the roster; the server pushes the change to the other.
    const auto addition = resultOf(desk.roster->addRosterItem(friendJid, u"Friend"_s));
    QVERIFY(addition.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::Success>(*addition));
    QVERIFY(waitUntil([&] { return !added.isEmpty(); }, TimeoutMs));
    // The first argument of the first signal, which is the address of the new entry.
    QCOMPARE(added.first().first().toString(), friendJid);
    QCOMPARE(phone.roster->getRosterEntry(friendJid).name(), u"Friend"_s);

    const auto removal = resultOf(desk.roster->removeRosterItem(friendJid));
    QVERIFY(removal.wait(TimeoutMs));
    // The answer to the removal goes to the desk; the phone learns of it by a separate push, so
    // this needs a wait of its own.
    QVERIFY(waitUntil([&] { return !removed.isEmpty(); }, TimeoutMs));
    QVERIFY(!phone.roster->getRosterBareJids().contains(friendJid));
    QVERIFY(desk.disconnect());
    QVERIFY(phone.disconnect());
}

void tst_ClientServers::presencePerResource_data()
{
    addServerRows();
}

void tst_ClientServers::presencePerResource()
{
    QFETCH(QString, server);
    Account alice(configuration(server, u"pres"_s));
    Account bob(configuration(server, u"prespeer"_s), u"laptop"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    // The server passes on presence to subscribers only. The subscription belongs to the bare JID,
    // so it also covers the phone that logs in afterwards.
    QVERIFY2(befriend(alice, bob), qPrintable(alice.describe()));

    // Bob on a second device, away there.
    Account bobPhone(configuration(server, u"prespeer"_s), u"phone"_s);
    QVERIFY2(bobPhone.connect(), qPrintable(bobPhone.describe()));
    KorviPresence away;
    away.setAvailableStatusType(KorviPresence::Away);
    away.setStatusText(u"On the road"_s);
    bobPhone.client.setClientPresence(away);
    // Both conditions are needed: the phone may first be seen as simply available, so two
    // presences alone do not show that the away status has arrived.
    QVERIFY(waitUntil(
        [&] {
            return alice.roster->getAllPresencesForBareJid(bob.bareJid()).size() == 2
                && alice.roster->getPresence(bob.bareJid(), u"phone"_s).availableStatusType()
                == KorviPresence::Away;
        },
        TimeoutMs));
    // NoShow is plain availability. The laptop must keep it, since the change was made on the
    // phone alone.
    QCOMPARE(alice.roster->getPresence(bob.bareJid(), u"laptop"_s).availableStatusType(),
             KorviPresence::NoShow);
    QCOMPARE(alice.roster->getPresence(bob.bareJid(), u"phone"_s).statusText(), u"On the road"_s);

    // One device logs out: only its presence goes.
    QVERIFY(bobPhone.disconnect());
    // Compared with the complete list, so the check fails if the phone lingers and also if the
    // laptop disappeared with it.
    QVERIFY(waitUntil([&] { return alice.roster->getResources(bob.bareJid()) == QStringList {u"laptop"_s}; },
                      TimeoutMs));
    QVERIFY(alice.disconnect());
    QVERIFY(bob.disconnect());
}

void tst_ClientServers::receipts_data()
{
    addServerRows();
}

// The peer sends no receipt explicitly; its own receipt manager, which every Account adds, has to
// answer the request.
void tst_ClientServers::receipts()
{
    QFETCH(QString, server);
    Account alice(configuration(server, u"receipt"_s));
    Account bob(configuration(server, u"receiptpeer"_s));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    QVERIFY2(befriend(alice, bob), qPrintable(alice.describe()));
    QSignalSpy delivered(alice.receipts, &KorviMessageReceiptManager::messageDelivered);
    KorviMessage message({}, bob.jid(), u"Did you get this?"_s);
    message.setReceiptRequested(true);
    // Read before the send, as the message is moved into it and must not be used afterwards.
    const auto id = message.id();
    alice.client.send(std::move(message));
    QVERIFY2(waitUntil([&] { return !delivered.isEmpty(); }, TimeoutMs), qPrintable(alice.describe()));
    // The receipt has to name the full JID that got the message and the id of that message, so
    // that the application can mark the right one.
    QCOMPARE(delivered.first().at(0).toString(), bob.jid());
    QCOMPARE(delivered.first().at(1).toString(), id);
    QVERIFY(bob.hasMessage(u"Did you get this?"_s));
    QVERIFY(alice.disconnect());
    QVERIFY(bob.disconnect());
}

void tst_ClientServers::carbons_data()
{
    addServerRows();
}

void tst_ClientServers::carbons()
{
    QFETCH(QString, server);
    Account desk(configuration(server, u"carbon"_s), u"desk"_s);
    Account phone(configuration(server, u"carbon"_s), u"phone"_s);
    Account bob(configuration(server, u"carbonpeer"_s));
    for (auto *account : {&desk, &phone, &bob}) {
        QVERIFY2(account->connect(), qPrintable(account->describe()));
    }
    // Copies are made only for a resource that has enabled carbons, so messages sent before both
    // are ready would be missed with no second chance.
    QVERIFY(waitUntil([&] { return desk.carbons->enabled().value() && phone.carbons->enabled().value(); },
                      TimeoutMs));

    // What the desk sends and receives, the phone gets as copies.
    desk.client.send(KorviMessage({}, bob.jid(), u"Sent from the desk"_s));
    // Addressed to the full JID of the desk: the server delivers it there, and the phone can have
    // it only as a copy.
    bob.client.send(KorviMessage({}, desk.jid(), u"To the desk"_s));
    // Searches anew at each call, because the list may grow between calls and an iterator kept
    // from before could be invalid. It gives cend() when there is no match, so it is dereferenced
    // only after the wait has succeeded.
    const auto copyOf = [&](const QString &body) {
        return std::find_if(phone.messages.cbegin(), phone.messages.cend(),
                            [&](const KorviMessage &message) { return message.body() == body; });
    };
    QVERIFY2(waitUntil([&] { return copyOf(u"Sent from the desk"_s) != phone.messages.cend()
                                     && copyOf(u"To the desk"_s) != phone.messages.cend(); },
                       TimeoutMs),
             qPrintable(phone.describe()));
    // The flag tells a copy from a message delivered directly, and to() must be the addressee of
    // the original and not the phone.
    QVERIFY(copyOf(u"Sent from the desk"_s)->isCarbonForwarded());
    QCOMPARE(copyOf(u"Sent from the desk"_s)->to(), bob.jid());
    QVERIFY(copyOf(u"To the desk"_s)->isCarbonForwarded());
    QCOMPARE(copyOf(u"To the desk"_s)->to(), desk.jid());
    for (auto *account : {&desk, &phone, &bob}) {
        QVERIFY(account->disconnect());
    }
}

void tst_ClientServers::archivePaging_data()
{
    addServerRows();
}

void tst_ClientServers::archivePaging()
{
    QFETCH(QString, server);
    constexpr int Messages = 5;
    Account alice(configuration(server, u"archive"_s));
    Account bob(configuration(server, u"archivepeer"_s));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    for (int i = 1; i <= Messages; ++i) {
        alice.client.send(KorviMessage({}, bob.jid(), u"archived %1"_s.arg(i)));
    }
    // Messages from one sender arrive in order, so the last one at the peer means that the server
    // has handled all five before the archive is asked.
    QVERIFY(waitUntil([&] { return bob.hasMessage(u"archived %1"_s.arg(Messages)); }, TimeoutMs));

    // The own archive in pages of two, each after the last of the one before.
    QStringList bodies;
    KorviResultSetQuery page;
    page.setMax(2);
    // The limit ends the loop even if a server never reports the archive as complete. Five
    // messages in pages of two need three queries, with 2, 2 and 1 messages.
    for (int pages = 0; pages < 10; ++pages) {
        const auto result = resultOf(alice.mam->retrieveMessages({}, {}, bob.bareJid(), {}, {}, page));
        QVERIFY(result.wait(TimeoutMs));
        const auto *retrieved = std::get_if<KorviMamManager::RetrievedMessages>(&*result);
        QVERIFY2(retrieved, qPrintable(errorOf(*result)));
        QVERIFY(retrieved->messages.size() <= 2);
        for (const auto &message : retrieved->messages) {
            bodies.append(message.body());
        }
        // An empty page ends the loop as well, since it has no last entry to continue from.
        if (retrieved->result.complete() || retrieved->messages.isEmpty()) {
            break;
        }
        // The id of the last entry becomes the start of the next page, exclusive of that entry.
        // After the first page, which ends with "archived 2", the next begins with "archived 3".
        page.setAfter(retrieved->result.resultSetReply().last());
    }
    QStringList expected;
    for (int i = 1; i <= Messages; ++i) {
        expected.append(u"archived %1"_s.arg(i));
    }
    // Comparing the whole list finds gaps, repeats at a page border and a wrong order in one
    // check.
    QCOMPARE(bodies, expected);
    QVERIFY(alice.disconnect());
    QVERIFY(bob.disconnect());
}

void tst_ClientServers::pep_data()
{
    addServerRows();
}

void tst_ClientServers::pep()
{
    QFETCH(QString, server);
    Account alice(configuration(server, u"pep"_s));
    Account bob(configuration(server, u"peppeer"_s));
    // ejabberd takes a capabilities hash that it asked about without an answer (the client of
    // an earlier scenario may have logged out first) as unknown for minutes, and notifies no one
    // announcing it: these clients name themselves apart, so that their hash is new to it.
    const auto clientName = u"tst_clientservers pep %1"_s.arg(QDateTime::currentMSecsSinceEpoch());
    for (auto *account : {&alice, &bob}) {
        // Must come before connecting, because the presence sent at login already announces the
        // hash.
        account->client.findExtension<KorviDiscoveryManager>()->setClientName(clientName);
    }
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    QVERIFY2(befriend(alice, bob), qPrintable(alice.describe()));

    // A tune reaches the contact, who asked for tune notifications in its capabilities.
    // The server notifies the contacts whose presence it has seen and whose capabilities it has
    // looked up, which it does late on a loaded machine: the publisher waits for the contact's
    // presence and for one of the two to have answered the server's question about the hash.
    const auto capabilitiesAnswered = [&] {
        return std::any_of(alice.sent.cbegin(), alice.sent.cend(), isCapabilitiesAnswer)
            || std::any_of(bob.sent.cbegin(), bob.sent.cend(), isCapabilitiesAnswer);
    };
    QVERIFY2(waitUntil(
                 [&] {
                     return alice.roster->getAllPresencesForBareJid(bob.bareJid()).size() == 1
                         && capabilitiesAnswered();
                 },
                 TimeoutMs),
             qPrintable(alice.describe()));
    QSignalSpy tunes(bob.tunes, &KorviUserTuneManager::itemReceived);
    KorviTuneItem tune;
    tune.setArtist(u"Yes"_s);
    tune.setTitle(u"Heart of the Sunrise"_s);
    // Checks the sender as well as the title, so a notification from another account does not
    // count.
    const auto tuneArrived = [&] {
        return std::any_of(tunes.cbegin(), tunes.cend(), [&](const QList<QVariant> &arguments) {
            return arguments.at(0).toString() == alice.bareJid()
                && arguments.at(1).value<KorviTuneItem>().title() == u"Heart of the Sunrise";
        });
    };
    // ejabberd may still hold the contact's presence as seen before it knew the hash, and it
    // sends no last item when it learns it: while the tune is missing, the contact withdraws its
    // presence from the publisher and announces it again, and the tune is published again.
    QElapsedTimer waited;
    waited.start();
    // The first pass only publishes; each later one renews the contact's presence first. A pass
    // waits up to 5 seconds for the tune and the total is looked at after each pass, which gives
    // about six attempts before the loop gives up.
    for (bool first = true;; first = false) {
        if (!first) {
            KorviPresence withdrawn(KorviPresence::Unavailable);
            withdrawn.setTo(alice.bareJid());
            bob.client.send(std::move(withdrawn));
            bob.client.setClientPresence(bob.client.clientPresence());
            QVERIFY(waitUntil(
                [&] { return alice.roster->getAllPresencesForBareJid(bob.bareJid()).size() == 1; },
                TimeoutMs));
        }
        const auto published = resultOf(alice.tunes->publish(tune));
        QVERIFY(published.wait(TimeoutMs));
        // On success publish() gives a string and not Success, unlike most other calls in these
        // tests.
        QVERIFY2(std::holds_alternative<QString>(*published),
                 qPrintable(errorOf(*published)));
        if (waitUntil(tuneArrived, 5'000) || waited.elapsed() > TimeoutMs) {
            break;
        }
    }
    // The loop also ends when time is up, so the result is tested again. The streams of both sides
    // are printed, as the failure message of one would not show where the notification was lost.
    if (!tuneArrived()) {
        qWarning().noquote() << "Contact's stream:" << bob.describe();
        qWarning().noquote() << "Publisher's stream:" << alice.describe();
    }
    QVERIFY(tuneArrived());

    // Bookmarks need "pubsub#max_items" in the publish options, which ejabberd 23.01 refuses:
    // the application gets the server's error and nothing is stored.
    auto *bookmarks = new KorviPepBookmarkManager;
    alice.client.addExtension(bookmarks);
    const auto stored = resultOf(bookmarks->setBookmark(
        KorviMucBookmark(u"council@conference.localhost"_s, u"Council"_s, false, u"Al"_s, {})));
    QVERIFY(stored.wait(TimeoutMs));
    if (server == Ejabberd) {
        const auto *error = std::get_if<KorviError>(&*stored);
        QVERIFY(error);
        // A stanza error in the result means that the server answered with a refusal; a timeout or
        // a lost connection would carry none.
        QVERIFY(error->value<KorviStanza::Error>().has_value());
    } else {
        QVERIFY2(std::holds_alternative<Korvi::Success>(*stored),
                 qPrintable(errorOf(*stored)));
    }
    QVERIFY(alice.disconnect());
    QVERIFY(bob.disconnect());
}

void tst_ClientServers::blocking_data()
{
    addServerRows();
}

// Blocks an address, reads the list, unblocks it and reads again, so both changes are judged by
// the list and not only by the answer to the request.
void tst_ClientServers::blocking()
{
    QFETCH(QString, server);
    Account alice(configuration(server, u"block"_s));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    // A blocklist holds addresses and not accounts, so this one does not have to exist.
    const auto pest = u"pest@%1"_s.arg(alice.client.configuration().domain());
    const auto blocked = resultOf(alice.blocking->block({pest}));
    QVERIFY(blocked.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<Korvi::Success>(*blocked),
             qPrintable(errorOf(*blocked)));
    const auto list = resultOf(alice.blocking->fetchBlocklist());
    QVERIFY(list.wait(TimeoutMs));
    QVERIFY(std::get<KorviBlocklist>(*list).containsEntry(pest));
    const auto unblocked = resultOf(alice.blocking->unblock({pest}));
    QVERIFY(unblocked.wait(TimeoutMs));
    const auto after = resultOf(alice.blocking->fetchBlocklist());
    QVERIFY(after.wait(TimeoutMs));
    QVERIFY(!std::get<KorviBlocklist>(*after).containsEntry(pest));
    QVERIFY(alice.disconnect());
}

void tst_ClientServers::vCards_data()
{
    addServerRows();
}

// One account stores a vCard and another reads it by the bare JID, without a subscription between
// them.
void tst_ClientServers::vCards()
{
    QFETCH(QString, server);
    Account alice(configuration(server, u"vcard"_s));
    Account bob(configuration(server, u"vcardpeer"_s));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    KorviVCardIq card;
    card.setFullName(u"Alice Liddell"_s);
    card.setNickName(u"alice"_s);
    const auto set = resultOf(alice.client.vCardManager()->setVCard(card));
    QVERIFY(set.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<Korvi::Success>(*set), qPrintable(errorOf(*set)));
    // Another account reads it.
    const auto fetched = resultOf(bob.client.vCardManager()->fetchVCard(alice.bareJid()));
    QVERIFY(fetched.wait(TimeoutMs));
    const auto *read = std::get_if<KorviVCardIq>(&*fetched);
    QVERIFY2(read, qPrintable(errorOf(*fetched)));
    QCOMPARE(read->fullName(), u"Alice Liddell"_s);
    QCOMPARE(read->nickName(), u"alice"_s);
    QVERIFY(alice.disconnect());
    QVERIFY(bob.disconnect());
}

void tst_ClientServers::registrationAndRemoval_data()
{
    addServerRows();
}

// Registers an account over a connection that has not logged in, logs in with it, removes it, and
// expects the next login to be refused. The name is not in Users, so it is free at the start, and
// after the removal it is free again.
void tst_ClientServers::registrationAndRemoval()
{
    QFETCH(QString, server);
    const auto user = u"newcomer"_s;
    const auto password = u"fresh-start"_s;

    // Registering on connect: before the login, ejabberd answers as the domain.
    {
        Account newcomer(configuration(server, user));
        // The settings come with the password rule of the registered users, which does not apply
        // to this account.
        newcomer.config.setPassword({});
        auto *registration = new KorviRegistrationManager;
        newcomer.client.addExtension(registration);
        registration->setRegisterOnConnectEnabled(true);
        QSignalSpy formReceived(registration, &KorviRegistrationManager::registrationFormReceived);
        QSignalSpy succeeded(registration, &KorviRegistrationManager::registrationSucceeded);
        QSignalSpy failed(registration, &KorviRegistrationManager::registrationFailed);
        // Called on the client directly, because Account::connect() would wait for a session,
        // while here the next step is the arrival of the form.
        newcomer.client.connectToServer(newcomer.config);
        // Waiting for either outcome lets a refusal fail the test at once and not after the
        // timeout.
        QVERIFY2(waitUntil([&] { return !formReceived.isEmpty() || !failed.isEmpty(); }, TimeoutMs),
                 qPrintable(newcomer.describe()));
        QVERIFY(failed.isEmpty());
        KorviRegisterIq request;
        request.setUsername(user);
        request.setPassword(password);
        // The filled form is only kept by this call; the next one sends it, so their order
        // matters.
        registration->setRegistrationFormToSend(request);
        registration->sendCachedRegistrationForm();
        QVERIFY2(waitUntil([&] { return !succeeded.isEmpty() || !failed.isEmpty(); }, TimeoutMs),
                 qPrintable(newcomer.describe()));
        // The message is built even when the check holds, so the list is tested once more: first()
        // on an empty list would be invalid.
        QVERIFY2(failed.isEmpty(),
                 qPrintable(failed.isEmpty() ? QString()
                                             : failed.first().first().value<KorviStanza::Error>().text()));
        QVERIFY(newcomer.disconnect());
    }

    // The account works, and is removed again.
    auto config = configuration(server, user);
    // Replaces the derived password "secret-newcomer" with the one sent in the form. This
    // configuration is used for the login that must work and for the one that must fail.
    config.setPassword(password);
    {
        Account newcomer(config);
        auto *registration = new KorviRegistrationManager;
        newcomer.client.addExtension(registration);
        QVERIFY2(newcomer.connect(), qPrintable(newcomer.describe()));
        QSignalSpy deleted(registration, &KorviRegistrationManager::accountDeleted);
        QSignalSpy deletionFailed(registration, &KorviRegistrationManager::accountDeletionFailed);
        registration->deleteAccount();
        QVERIFY2(waitUntil([&] { return !deleted.isEmpty() || !deletionFailed.isEmpty(); }, TimeoutMs),
                 qPrintable(newcomer.describe()));
        QVERIFY(deletionFailed.isEmpty());
        // The test does not log out here: the end of the session has to follow from the removal of
        // the account.
        QVERIFY(waitUntil([&] { return newcomer.client.state() == KorviClient::DisconnectedState; }, TimeoutMs));
    }
    Account again(config);
    // Same user and password as in the successful login, so the refusal can be put down to the
    // removal. The last error is examined, as it belongs to the end of the attempt.
    QVERIFY(!again.connect());
    QVERIFY(!again.errors.isEmpty());
    QVERIFY(again.errors.last().value<Korvi::AuthenticationError>().has_value());
}

void tst_ClientServers::clientState_data()
{
    addServerRows();
}

void tst_ClientServers::clientState()
{
    QFETCH(QString, server);
    Account alice(configuration(server, u"state"_s));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    alice.client.setActive(false);
    alice.client.setActive(true);
    // Compares all sent text with this namespace, so it demands exactly one of each, in this
    // order, and nothing of the kind during the login. The strings must match the client's output
    // to the character.
    QCOMPARE(alice.sent.filter(u"urn:xmpp:csi:0"_s),
             (QStringList {u"<inactive xmlns=\"urn:xmpp:csi:0\"/>"_s,
                           u"<active xmlns=\"urn:xmpp:csi:0\"/>"_s}));
    // The server took both: the session goes on, and answers.
    KorviIq ping;
    // Asks the server itself, not another client, so that the answer proves that this stream still
    // works after the two elements.
    ping.setTo(alice.client.configuration().domain());
    KorviElement payload;
    payload.setTagName(u"ping"_s);
    payload.setAttribute(u"xmlns"_s, u"urn:xmpp:ping"_s);
    ping.setExtensions({payload});
    const auto answer = resultOf(alice.client.sendIq(std::move(ping)));
    QVERIFY(answer.wait(TimeoutMs));
    // A QDomElement is the answer stanza of a successful request; an error or a timeout would be
    // held as another alternative.
    QVERIFY(std::holds_alternative<QDomElement>(*answer));
    QVERIFY(alice.errors.isEmpty());
    QVERIFY(alice.disconnect());
}

void tst_ClientServers::logoutSeenByContact_data()
{
    addServerRows();
}

void tst_ClientServers::logoutSeenByContact()
{
    QFETCH(QString, server);
    Account alice(configuration(server, u"logout"_s));
    Account bob(configuration(server, u"logoutpeer"_s));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    QVERIFY2(befriend(alice, bob), qPrintable(alice.describe()));
    // The contact must have seen the resource first, otherwise the wait for an empty list below
    // would hold at once and prove nothing.
    QVERIFY(waitUntil([&] { return bob.roster->getResources(alice.bareJid()).contains(u"desk"_s); }, TimeoutMs));

    // The logout ends the session on the server at once (with stream management on, a
    // connection dropped without the closing handshake would wait for a resumption), and the
    // client waits for the server's own closing tag before it closes.
    alice.client.disconnectFromServer();
    // Looked at before the client's own state, and with a shorter limit than elsewhere, because
    // the speed with which the contact learns of the logout is what counts here.
    QVERIFY(waitUntil([&] { return bob.roster->getResources(alice.bareJid()).isEmpty(); }, 10'000));
    QVERIFY(waitUntil([&] { return alice.client.state() == KorviClient::DisconnectedState; }, TimeoutMs));
    QVERIFY2(alice.received.contains(u"</stream:stream>"_s), qPrintable(alice.describe()));
    QVERIFY(bob.disconnect());
}

void tst_ClientServers::newSessionReplaysNothing_data()
{
    addServerRows();
}

// Uses one Account for both logins, so the client keeps whatever it held from the first session,
// and a replay would show in the lists.
void tst_ClientServers::newSessionReplaysNothing()
{
    QFETCH(QString, server);
    Account alice(configuration(server, u"replay"_s), u"first"_s);
    Account bob(configuration(server, u"replaypeer"_s));
    // The peer is online before the message is sent, so it gets the message live and a second copy
    // would be counted.
    QVERIFY2(bob.connect(), qPrintable(bob.describe()));
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    // Logged out at once: what the session sent last (the roster request names the session's
    // full JID, the presence "Logged out") may not be acknowledged yet.
    alice.client.send(KorviMessage({}, bob.jid(), u"Once only"_s));
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.client.state() == KorviClient::DisconnectedState; }, TimeoutMs));

    // The next login, from another resource, replays none of it.
    alice.config.setResource(u"second"_s);
    QVERIFY2(alice.connect(), qPrintable(alice.describe()));
    // That something does not happen can only be seen by waiting; in this second a replayed stanza
    // would go out and a server's objection would come back.
    QTest::qWait(1000);
    QVERIFY2(alice.errors.isEmpty(), qPrintable(alice.describe()));
    QVERIFY(alice.client.isConnected());
    // The list covers both sessions. One entry is from the first logout, and a second one would be
    // a replay.
    QVERIFY(alice.sent.filter(u"Logged out"_s).size() <= 1);
    // At most one: none is accepted, as the client logs out right after sending, but two would
    // mean that the new session sent it again.
    QVERIFY(bodyCounts(bob.messages).value(u"Once only"_s) <= 1);
    QVERIFY(alice.disconnect());
    QVERIFY(bob.disconnect());
}

// Provides a main function with a QCoreApplication, which gives the sockets and timers an event
// loop without needing a display. The include after it is required because a class with Q_OBJECT
// is defined in this source file.
QTEST_GUILESS_MAIN(tst_ClientServers)
#include "tst_clientservers.moc"
