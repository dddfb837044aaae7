// SPDX-License-Identifier: LGPL-2.1-or-later
// The ejabberd test server itself: it starts with its own ports, node and directory (two at once
// here), the accounts it registers can log in, and its options take effect.
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korviejabberdserver.h"
#include "korvitestclient.h"
#include "korvitesttask.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Runs an ejabberd node for the whole test class and logs clients in against it. The shared server
// is started in initTestCase with one account registered before the start and one after, and the
// login rows depend on both. cleanupTestCase stops it and searches /proc for the node name to
// prove that its process is gone. The last test runs a second server beside the shared one, with
// other options, and compares the two.
constexpr int TimeoutMs = 30'000;

// Whether a process of this machine runs with the text in its command line (the node name).
bool processRunsWith(const QString &text)
{
    // Directories without a cmdline file, and processes that end during the walk, fail to open and
    // are skipped. An empty text would match the first file that opens, so the name must not be
    // empty.
    QDirIterator it(u"/proc"_s, QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile cmdline(it.next() + u"/cmdline"_s);
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text.toUtf8())) {
            return true;
        }
    }
    return false;
}

// Takes the name from the node's own control file in its directory. Returns an empty string if the
// file cannot be opened or has no such line.
QString nodeNameOf(const KorviTest::EjabberdServer &server)
{
    QFile config(QDir(server.directory()).filePath(u"ejabberdctl.cfg"_s));
    if (!config.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const auto &line : config.readAll().split('\n')) {
        if (line.startsWith("ERLANG_NODE=")) {
            // The prefix is 12 characters long, so "ERLANG_NODE=a@b" gives "a@b".
            return QString::fromUtf8(line.mid(12));
        }
    }
    return {};
}

} // namespace

class tst_EjabberdServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void login_data();
    void login();
    void mixServiceAnnounced();
    void secondInstanceWithOtherOptions();

private:
    // Shared by the test functions, so a test that needs other options starts a server of its own.
    KorviTest::EjabberdServer m_server;
};

void tst_EjabberdServer::initTestCase()
{
    // Accounts added before the start are created once the node runs.
    QVERIFY2(m_server.registerUser(u"alice"_s, u"wonderland"_s), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    QVERIFY2(m_server.registerUser(u"bob"_s, u"builder"_s), qPrintable(m_server.errorString()));
    // Direct TLS was not switched on for this server, which shows as port 0.
    QCOMPARE(m_server.c2sDirectTlsPort(), quint16(0));
}

void tst_EjabberdServer::cleanupTestCase()
{
    // The name is read and found in a running process before the stop. Otherwise a wrong name
    // would pass the last check, as no process would ever match it.
    const auto node = nodeNameOf(m_server);
    QVERIFY(!node.isEmpty());
    QVERIFY(processRunsWith(node));
    m_server.stop();
    QVERIFY(!m_server.isRunning());
    QVERIFY(!processRunsWith(node));
}

void tst_EjabberdServer::login_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("registered before start") << u"alice"_s << u"wonderland"_s << true;
    QTest::newRow("registered while running") << u"bob"_s << u"builder"_s << true;
    QTest::newRow("wrong password") << u"alice"_s << u"looking-glass"_s << false;
    QTest::newRow("unknown account") << u"carol"_s << u"wonderland"_s << false;
}

void tst_EjabberdServer::login()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    KorviClient client;
    QStringList errors;
    // Compared instead of required, because a refused login is the expected result of the last two
    // rows.
    QCOMPARE(KorviTest::connectClient(client, m_server.clientConfiguration(user, password),
                                      TimeoutMs, &errors),
             accepted);
    if (accepted) {
        QCOMPARE(client.streamManagementState(), KorviClient::StreamManagementEnabled);
        client.disconnectFromServer();
    } else {
        // A failed connect that reported nothing does not count as a refusal.
        QVERIFY(!errors.isEmpty());
    }
}

void tst_EjabberdServer::mixServiceAnnounced()
{
    KorviClient client;
    QVERIFY(KorviTest::connectClient(
        client, m_server.clientConfiguration(u"alice"_s, u"wonderland"_s), TimeoutMs));
    auto *discovery = client.findExtension<KorviDiscoveryManager>();
    QVERIFY(discovery);
    const auto info = KorviTest::resultOf(discovery->info(m_server.mixDomain()));
    QVERIFY(info.wait(TimeoutMs));
    // The result can hold another alternative than the info, in which case the pointer is null.
    const auto *mixInfo = std::get_if<KorviDiscoInfo>(&*info);
    QVERIFY(mixInfo);
    QVERIFY(mixInfo->features().contains(u"urn:xmpp:mix:core:1"_s));
    client.disconnectFromServer();
}

void tst_EjabberdServer::secondInstanceWithOtherOptions()
{
    // Runs beside the first one: ports, node and directory of its own.
    KorviTest::EjabberdServer server;
    server.setStreamManagement(false);
    server.setDirectTls(true);
    server.setRosterVersioning(true);
    server.setPlainPasswords(false);
    for (const auto &module :
         {u"mod_vcard"_s, u"mod_blocking"_s, u"mod_privacy"_s, u"mod_private"_s, u"mod_register"_s,
          u"mod_offline"_s, u"mod_version"_s, u"mod_time"_s, u"mod_client_state"_s}) {
        server.enableModule(module);
    }
    // Same user as on the shared server but another password, so a login that reached the wrong
    // instance would not be accepted.
    server.registerUser(u"alice"_s, u"other"_s);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(server.c2sPort() != m_server.c2sPort());
    QVERIFY(server.c2sDirectTlsPort() != 0);
    QVERIFY(server.directory() != m_server.directory());
    QVERIFY(nodeNameOf(server) != nodeNameOf(m_server));
    QFile config(server.configPath());
    QVERIFY(config.open(QIODevice::ReadOnly));
    QVERIFY(config.readAll().contains("versioning: true"));

    auto configuration = server.clientConfiguration(u"alice"_s, u"other"_s);
    // Port and mode have to change together: with direct TLS the handshake starts at once, without
    // a plain stream before it.
    configuration.setPort(server.c2sDirectTlsPort());
    configuration.setStreamSecurityMode(KorviConfiguration::DirectTls);
    KorviClient client;
    QStringList errors;
    QVERIFY2(KorviTest::connectClient(client, configuration, TimeoutMs, &errors),
             qPrintable(errors.join(u'\n') + server.logText().right(3000)));
    QCOMPARE(client.streamManagementState(), KorviClient::StreamManagementOff);

    // The modules added for the client's own tests are loaded.
    auto *discovery = client.findExtension<KorviDiscoveryManager>();
    const auto info = KorviTest::resultOf(discovery->info(server.domain()));
    QVERIFY(info.wait(TimeoutMs));
    const auto *serverInfo = std::get_if<KorviDiscoInfo>(&*info);
    QVERIFY(serverInfo);
    // Five of the nine modules enabled above are checked, by one feature each, such as
    // jabber:iq:version for mod_version.
    for (const auto &feature : {u"urn:xmpp:blocking"_s, u"jabber:iq:version"_s, u"urn:xmpp:time"_s,
                                u"vcard-temp"_s, u"jabber:iq:privacy"_s}) {
        QVERIFY2(serverInfo->features().contains(feature), qPrintable(feature));
    }
    client.disconnectFromServer();

    // Both are read before the stop. Afterwards the process must be gone, while the directory
    // still exists as long as the server object lives.
    const auto directory = server.directory();
    const auto node = nodeNameOf(server);
    server.stop();
    QVERIFY(!processRunsWith(node));
    QVERIFY(QDir(directory).exists());
}

QTEST_GUILESS_MAIN(tst_EjabberdServer)
#include "tst_ejabberdserver.moc"
