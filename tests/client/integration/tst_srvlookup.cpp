// SPDX-License-Identifier: LGPL-2.1-or-later
// Finding the server through DNS SRV records: dnsmasq on a loopback address of the run's own
// serves the records, and the test runs in a private mount namespace whose /etc/resolv.conf names
// that server, so nothing but loopback is ever asked. The first record points at a closed port, to
// show the move to the next address; a domain without records falls back to the domain itself.
// How a failed attempt is reported, in state, errors and end, for a refused port, a domain that
// does not resolve, a refused certificate and a server that closes the stream, each followed at
// once by another attempt that succeeds. A domain whose name server never answers: the attempt's
// deadline covers the lookup.
#include "korviclient.h"
#include "korviclientrecorder.h"
#include "korviconfiguration.h"
#include "korvioutgoingclient.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korviscriptedserver.h"
#include "korvistreamelements_p.h"
#include "korvistreammanagement_p.h"
#include "korvitestwait.h"
#include "korvixmlwriter_p.h"

#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QProcess>
#include <QTcpServer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr auto InNamespace = "KORVI_SRV_TEST_IN_NAMESPACE";
constexpr auto NameServerVariable = "KORVI_SRV_TEST_NAME_SERVER";

// A loopback address of this run's own, so that runs side by side do not share port 53.
QString nameServer()
{
    if (const auto chosen = qEnvironmentVariable(NameServerVariable); !chosen.isEmpty()) {
        return chosen;
    }
    const auto pid = quint32(getpid());
    return u"127.77.%1.%2"_s.arg((pid >> 8) & 0xff).arg(qMax(1u, pid & 0xff));
}

quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) {
        return 0;
    }
    return probe.serverPort();
}

} // namespace

class tst_SrvLookup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void movesToTheNextRecord();
    void fallsBackWithoutRecords();
    void stateOfAFailedAttempt_data();
    void stateOfAFailedAttempt();
    void deadlineCoversTheLookup();

private:
    KorviTest::ProsodyServer m_server;
    QProcess m_dnsmasq;
    // The name server of silent.test: it takes the queries and never answers.
    QUdpSocket m_silentNameServer;
    quint16 m_closedPort = 0;
};

void tst_SrvLookup::initTestCase()
{
    if (!qEnvironmentVariableIsSet(InNamespace)) {
        // main() makes the namespace whenever it runs as root: there, missing it is a fault.
        if (geteuid() != 0) {
            QSKIP("needs the private mount namespace that main() sets up (run as root)");
        }
        QFAIL("main() could not set up the private mount namespace");
    }
    QVERIFY2(m_server.registerUser(u"alice"_s, u"secret-alice"_s),
             qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    m_closedPort = closedPort();
    QVERIFY(m_closedPort != 0);

    QVERIFY(m_silentNameServer.bind(QHostAddress::LocalHost));

    const auto domain = m_server.domain();
    m_dnsmasq.setProgram(u"/usr/sbin/dnsmasq"_s);
    m_dnsmasq.setArguments({
        u"--keep-in-foreground"_s,
        u"--no-resolv"_s,
        u"--no-hosts"_s,
        u"--bind-interfaces"_s,
        u"--listen-address=%1"_s.arg(nameServer()),
        u"--port=53"_s,
        u"--user=root"_s,
        u"--pid-file="_s,
        // The closed port first, then the server.
        u"--srv-host=_xmpp-client._tcp.%1,127.0.0.1,%2,0,10"_s.arg(domain).arg(m_closedPort),
        u"--srv-host=_xmpp-client._tcp.%1,127.0.0.1,%2,1,10"_s.arg(domain).arg(m_server.c2sPort()),
        u"--server=/silent.test/127.0.0.1#%1"_s.arg(m_silentNameServer.localPort()),
    });
    m_dnsmasq.setProcessChannelMode(QProcess::MergedChannels);
    m_dnsmasq.start();
    QVERIFY2(m_dnsmasq.waitForStarted(5000), "dnsmasq does not start: install dnsmasq-base");
    QTest::qWait(300);
    QVERIFY2(m_dnsmasq.state() == QProcess::Running, m_dnsmasq.readAll().constData());
}

void tst_SrvLookup::cleanupTestCase()
{
    if (m_dnsmasq.state() != QProcess::NotRunning) {
        m_dnsmasq.terminate();
        m_dnsmasq.waitForFinished(5000);
    }
    m_server.stop();
}

void tst_SrvLookup::movesToTheNextRecord()
{
    KorviOutgoingClient client;
    QStringList log;
    bool connected = false;
    QStringList errors;
    connect(&client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType, const QString &text) { log.append(text); });
    connect(&client, &KorviOutgoingClient::connected, this, [&] { connected = true; });
    connect(&client, &KorviOutgoingClient::errorOccurred, this,
            [&](const QString &text) { errors.append(text); });

    auto &config = client.configuration();
    config.setUser(u"alice"_s);
    config.setDomain(m_server.domain());
    config.setPassword(u"secret-alice"_s);
    config.setCaCertificates(m_server.caCertificates());
    client.connectToHost();
    QVERIFY2(KorviTest::waitUntil([&] { return connected || !errors.isEmpty(); }, 20'000),
             qPrintable(log.join(u'\n').right(900)));
    QVERIFY2(connected, qPrintable((errors + log).join(u'\n').right(900)));
    // The refused record was tried first, and its failure was not reported.
    const auto text = log.join(u'\n');
    QVERIFY(text.contains(u"Looking up service records for domain localhost"));
    const auto closedAt = text.indexOf(u":%1"_s.arg(m_closedPort));
    const auto serverAt = text.indexOf(u":%1"_s.arg(m_server.c2sPort()));
    QVERIFY2(closedAt >= 0 && serverAt > closedAt, qPrintable(text.right(900)));
    QVERIFY(errors.isEmpty());
    client.disconnectFromHost();
}

void tst_SrvLookup::fallsBackWithoutRecords()
{
    KorviOutgoingClient client;
    QStringList log;
    QStringList errors;
    QList<KorviOutgoingClient::ConnectionError> details;
    connect(&client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType, const QString &text) { log.append(text); });
    connect(&client, &KorviOutgoingClient::errorOccurred, this,
            [&](const QString &text, const KorviOutgoingClient::ConnectionError &d) {
                errors.append(text);
                details.append(d);
            });
    client.configuration().setUser(u"alice"_s);
    client.configuration().setDomain(u"norecords.test"_s);
    client.connectToHost();
    QVERIFY2(KorviTest::waitUntil([&] { return !errors.isEmpty(); }, 30'000),
             qPrintable(log.join(u'\n').right(900)));
    const auto text = log.join(u'\n');
    QVERIFY2(text.contains(u"Lookup for domain norecords.test failed")
                 || text.contains(u"'norecords.test' has no xmpp-client service records."),
             qPrintable(text.right(900)));
    // Both fallback addresses were tried, direct TLS first; only the last failure is reported.
    const auto tlsAt = text.indexOf(u"norecords.test:5223"_s);
    const auto tcpAt = text.indexOf(u"norecords.test:5222"_s);
    QVERIFY2(tlsAt >= 0 && tcpAt > tlsAt, qPrintable(text.right(900)));
    QCOMPARE(errors.size(), 1);
    QVERIFY(std::holds_alternative<QAbstractSocket::SocketError>(details.first()));
}

namespace {

// The Qt warnings of a test, such as "Trying to connect while connection is in progress".
QStringList *capturedWarnings = nullptr;

void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (capturedWarnings && type == QtWarningMsg) {
        capturedWarnings->append(message);
    }
}

} // namespace

void tst_SrvLookup::stateOfAFailedAttempt_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("fromErrorSlot");

    for (const auto *cause :
         {"refused port", "unresolvable domain", "refused certificate", "server closes"}) {
        QTest::addRow("%s, again from the error slot", cause) << QString::fromLatin1(cause) << true;
        QTest::addRow("%s, again after disconnected", cause) << QString::fromLatin1(cause) << false;
    }
}

void tst_SrvLookup::stateOfAFailedAttempt()
{
    QFETCH(QString, cause);
    QFETCH(bool, fromErrorSlot);

    // A server that ends the stream as soon as it has opened it.
    ScriptedServer::Options options;
    options.reply = [](int) {
        return serializeXml(Korvi::Private::StreamOpen {{}, ScriptedServer::domain(), u"s1"_s,
                                                        u"1.0"_s, u"jabber:client"_s, {}})
            + "</stream:stream>";
    };
    ScriptedServer closing(options);
    QVERIFY(closing.listen());

    auto failing = m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s);
    if (cause == u"refused port") {
        failing.setPort(m_closedPort);
    } else if (cause == u"unresolvable domain") {
        failing = KorviConfiguration();
        failing.setJid(u"alice@norecords.test"_s);
        failing.setPassword(u"secret-alice"_s);
    } else if (cause == u"refused certificate") {
        // The system's store, which knows nothing of the test CA.
        failing.setCaCertificates({});
    } else {
        failing = closing.clientConfiguration();
    }
    failing.setAutoReconnectionEnabled(false);
    const auto working = m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s);

    QStringList warnings;
    capturedWarnings = &warnings;
    const auto previousHandler = qInstallMessageHandler(captureWarnings);
    KorviClient client(KorviClient::NoManagers);
    QStringList events;
    connect(&client, &KorviClient::stateChanged, this, [&](KorviClient::State state) {
        events.append(QString::fromLatin1(QMetaEnum::fromType<KorviClient::State>().valueToKey(state)));
    });
    connect(&client, &KorviClient::connected, this, [&] { events.append(u"connected"_s); });
    bool again = false;
    QString firstError;
    connect(&client, &KorviClient::errorOccurred, this, [&](const KorviError &error) {
        events.append(u"errorOccurred"_s);
        if (firstError.isEmpty()) {
            firstError = error.description;
        }
        if (fromErrorSlot && !std::exchange(again, true)) {
            client.connectToServer(working);
        }
    });
    connect(&client, &KorviClient::disconnected, this, [&] {
        events.append(u"disconnected"_s);
        if (!fromErrorSlot && !std::exchange(again, true)) {
            client.connectToServer(working);
        }
    });
    client.connectToServer(failing, KorviPresence());
    const bool done = KorviTest::waitUntil([&] { return events.contains(u"connected"_s); }, 40'000);
    qInstallMessageHandler(previousHandler);
    capturedWarnings = nullptr;
    QVERIFY2(done, qPrintable(events.join(u", "_s)));

    // Connecting until the attempt has failed; its error before its end; one end per attempt;
    // then the next attempt on its own.
    const QStringList failure {u"ConnectingState"_s, u"errorOccurred"_s, u"disconnected"_s,
                               u"DisconnectedState"_s};
    const QStringList success {u"ConnectingState"_s, u"connected"_s, u"ConnectedState"_s};
    QVERIFY2(events == failure + success, qPrintable(events.join(u", "_s)));
    QVERIFY2(warnings.filter(u"connect"_s, Qt::CaseInsensitive).isEmpty(),
             qPrintable(warnings.join(u'\n')));
    if (cause == u"refused certificate") {
        // Whose certificate, and what to do about it, before Qt's own words.
        QVERIFY2(firstError.startsWith(u"The TLS certificate of 'localhost' (at 127.0.0.1:"_s)
                     && firstError.contains(u"set the configuration's CA certificates or handle "
                                            "sslErrors."_s),
                 qPrintable(firstError));
    }
    QVERIFY(client.isConnected());
    client.disconnectFromServer();
}

void tst_SrvLookup::deadlineCoversTheLookup()
{
    KorviOutgoingClient client;
    KorviTest::ClientRecorder recorder(client);
    client.configuration().setUser(u"alice"_s);
    client.configuration().setDomain(u"silent.test"_s);
    client.configuration().setConnectionTimeout(500ms);
    QElapsedTimer elapsed;
    elapsed.start();
    client.connectToHost();
    QVERIFY2(recorder.waitForEnd(1, 10'000), qPrintable(recorder.describe()));
    // Before the resolver gives up by itself (two seconds here).
    QVERIFY2(elapsed.elapsed() < 1900, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(recorder.errors.size(), 1);
    QVERIFY2(recorder.errors.first().contains(u"looking up the server's address"),
             qPrintable(recorder.errors.first()));
    const auto *socketError = std::get_if<QAbstractSocket::SocketError>(&recorder.details.first());
    QVERIFY(socketError);
    QCOMPARE(*socketError, QAbstractSocket::SocketTimeoutError);
    // The lookup that ends later connects nowhere.
    QTest::qWait(3000);
    QCOMPARE(recorder.errors.size(), 1);
    QCOMPARE(recorder.ends.size(), 1);
    QVERIFY2(!recorder.log.join(u'\n').contains(u"Connecting to"), qPrintable(recorder.describe()));
}

// Runs the tests again inside a private mount namespace in which /etc/resolv.conf names the
// loopback name server, so that the lookups never leave the machine.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet(InNamespace) && geteuid() == 0
        && QFile::exists(u"/usr/bin/unshare"_s)) {
        QTemporaryDir dir;
        const auto resolv = dir.filePath(u"resolv.conf"_s);
        QFile file(resolv);
        if (dir.isValid() && file.open(QIODevice::WriteOnly)) {
            const auto server = nameServer();
            qputenv(NameServerVariable, server.toLatin1());
            file.write("nameserver " + server.toLatin1() + "\noptions attempts:1 timeout:2\n");
            file.close();
            QStringList arguments {
                u"-m"_s,
                u"sh"_s,
                u"-c"_s,
                u"mount --make-rprivate / && mount --bind \"$1\" /etc/resolv.conf "
                "&& shift && exec env %1=1 \"$@\""_s.arg(QLatin1String(InNamespace)),
                u"sh"_s,
                resolv,
                QString::fromLocal8Bit(argv[0])};
            for (int i = 1; i < argc; ++i) {
                arguments.append(QString::fromLocal8Bit(argv[i]));
            }
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(u"/usr/bin/unshare"_s, arguments);
            if (child.waitForStarted(10'000) && child.waitForFinished(-1)) {
                return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 1;
            }
        }
    }
    tst_SrvLookup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_srvlookup.moc"
