// SPDX-License-Identifier: LGPL-2.1-or-later
// Finding the server through DNS SRV records: dnsmasq on a loopback address of the run's own
// serves the records, and the test runs in a private mount namespace whose /etc/resolv.conf names
// that server, so nothing but loopback is ever asked. The first record points at a closed port, to
// show the move to the next address; a domain without records falls back to the domain itself.
#include "korviconfiguration.h"
#include "korvioutgoingclient.h"
#include "korviprosodyserver.h"
#include "korvistreammanagement_p.h"
#include "korvitestwait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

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

private:
    KorviTest::ProsodyServer m_server;
    QProcess m_dnsmasq;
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
