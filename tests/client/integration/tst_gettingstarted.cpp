// SPDX-License-Identifier: LGPL-2.1-or-later
// The program of the getting-started guide, built from the page, run against a real Prosody: it
// logs in, sends its message, reads the server's identity and logs out; a wrong password, a
// closed port, a server that never answers, a certificate of another authority and a missing
// certificate file end it with its message and a failure, within its time limit.
#include "korviclient.h"
#include "korvimessage.h"
#include "korviprosodyserver.h"
#include "korvitestcertificates.h"
#include "korvitestclient.h"
#include "korvitestprocess.h"
#include "korvitestwait.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

const auto Program = QStringLiteral(KORVI_GETTING_STARTED_PROGRAM);
const auto JulietPassword = u"juliet's secret"_s;
const auto RomeoPassword = u"romeo's secret"_s;
// The program's own limit for the connection is 30 s; it then still logs out.
constexpr int ProgramTimeoutMs = 60'000;

} // namespace

class tst_GettingStarted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void runs_data();
    void runs();

private:
    KorviTest::ProsodyServer m_server;
};

void tst_GettingStarted::initTestCase()
{
    QVERIFY(QFile::exists(Program));
    QVERIFY(m_server.registerUser(u"juliet"_s, JulietPassword));
    QVERIFY(m_server.registerUser(u"romeo"_s, RomeoPassword));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_GettingStarted::cleanupTestCase()
{
    m_server.stop();
}

void tst_GettingStarted::runs_data()
{
    QTest::addColumn<QString>("password");
    // "prosody" is the server's c2s port, "closed" one where nobody listens, "silent" one where
    // a socket accepts and never answers; "missing" names a CA file that does not exist, "other"
    // one of authorities that did not sign the server's certificate.
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("output");
    QTest::addColumn<bool>("delivered");

    QTest::newRow("logs in, sends, asks and logs out")
        << JulietPassword << u"prosody"_s << u"test ca"_s << 0
        << QStringList {u"Connected as juliet@localhost/"_s, u"to romeo@localhost"_s,
                        u"The server is server im Prosody"_s, u"features"_s, u"Logged out"_s}
        << true;
    QTest::newRow("wrong password")
        << u"not juliet's"_s << u"prosody"_s << u"test ca"_s << 1
        << QStringList {u"Could not connect: Authentication failed"_s} << false;
    QTest::newRow("closed port")
        << JulietPassword << u"closed"_s << u"test ca"_s << 1
        << QStringList {u"Could not connect: Connection refused"_s} << false;
    QTest::newRow("server certificate from another authority")
        << JulietPassword << u"prosody"_s << u"other"_s << 1
        << QStringList {u"Could not connect:"_s} << false;
    QTest::newRow("server that never answers")
        << JulietPassword << u"silent"_s << u"test ca"_s << 1
        << QStringList {u"Could not connect: No session within the time limit."_s} << false;
    QTest::newRow("missing CA file")
        << JulietPassword << u"prosody"_s << u"missing"_s << 2
        << QStringList {u"No certificate in the CA file"_s} << false;
}

void tst_GettingStarted::runs()
{
    QFETCH(QString, password);
    QFETCH(QString, port);
    QFETCH(QString, caFile);
    QFETCH(int, exitCode);
    QFETCH(QStringList, output);
    QFETCH(bool, delivered);

    // Romeo is online to receive the message.
    KorviClient romeo;
    QStringList received;
    connect(&romeo, &KorviClient::messageReceived, &romeo, [&](const KorviMessage &message) {
        if (message.from().startsWith(u"juliet@localhost/"_s)) {
            received.append(message.body());
        }
    });
    QVERIFY(KorviTest::connectClient(
        romeo, m_server.clientConfiguration(u"romeo"_s, RomeoPassword), 20'000));

    // A certificate authority of its own, which signed nothing of the server's.
    QTemporaryDir otherDirectory;
    KorviTest::TestCertificates other;
    if (caFile == u"other") {
        QVERIFY(otherDirectory.isValid());
        QVERIFY2(other.create(otherDirectory.path()), qPrintable(other.errorString()));
    }
    QTcpServer silent;
    QTcpServer closed;
    QString portNumber = QString::number(m_server.c2sPort());
    if (port != u"prosody") {
        // Listening first picks a free port; a closed one is then freed again.
        auto &server = port == u"silent" ? silent : closed;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        portNumber = QString::number(server.serverPort());
        if (port == u"closed") {
            server.close();
        }
    }
    auto caPath = m_server.caCertificatePath();
    if (caFile == u"missing") {
        caPath = m_server.directory() + u"/no-such-ca.pem"_s;
    } else if (caFile == u"other") {
        caPath = other.caCertificatePath();
    }

    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XMPP_PASSWORD"_s, password);
    program.setProcessEnvironment(environment);
    program.setChildProcessModifier(KorviTest::dieWithParent);
    program.start(Program, {u"juliet@localhost"_s, u"romeo@localhost"_s, m_server.host(),
                            portNumber, caPath});
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    const bool ended = KorviTest::waitUntil(
        [&] { return program.state() == QProcess::NotRunning; }, ProgramTimeoutMs);
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    const auto text = QString::fromUtf8(program.readAll());
    QVERIFY2(ended, qPrintable(u"The program did not end:\n"_s + text));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == exitCode, qPrintable(text));
    for (const auto &line : output) {
        QVERIFY2(text.contains(line), qPrintable(u"No \"%1\" in:\n%2"_s.arg(line, text)));
    }

    if (delivered) {
        QVERIFY(KorviTest::waitUntil([&] { return !received.isEmpty(); }, 10'000));
        QCOMPARE(received, QStringList {u"Hello from Korvi"_s});
    } else {
        QVERIFY(received.isEmpty());
    }
    romeo.disconnectFromServer();
    QVERIFY(KorviTest::waitUntil(
        [&] { return romeo.state() == KorviClient::DisconnectedState; }, 10'000));
}

QTEST_GUILESS_MAIN(tst_GettingStarted)
#include "tst_gettingstarted.moc"
