// SPDX-License-Identifier: LGPL-2.1-or-later
// The korvi-server example as an attacker meets it, in a process of its own on loopback: its
// checks of the command line and the password file, STARTTLS from many connections at once,
// accepting again after running out of descriptors, bursts of connections, password guesses
// beside honest logins, and what the time of a refused login tells about an account. Figures are
// printed; the targets live in bench/bench_serverload.
//
// Two need a korvi-server built without sanitizers, named by KORVI_PLAIN_SERVER, and skip without
// one: starttlsUnderMemcheck runs it under valgrind's memcheck (the suite's "valgrind" test), and
// acceptingResumesAfterDescriptorsRunOut lets it run out of descriptors, which the sanitizers'
// runtime does not survive (it misreads objects once it cannot open files).

#include "korviloadclient.h"
#include "korviserverprogram.h"
#include "korvitestcertificates.h"
#include "korvitestwait.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using KorviTest::LoadClient;
using KorviTest::ServerProgram;
using KorviTest::waitUntil;

namespace {

constexpr int TimeoutMs = 30'000;
const auto Program = QStringLiteral(KORVI_SERVER_PROGRAM);
const auto Password = u"correct horse"_s;
// What --add-user writes; the cost of a real login.
constexpr int RealIterations = 200'000;

// Runs korvi-server to its end with the arguments and standard input; its exit code and output.
std::pair<int, QString> runProgram(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(Program, arguments);
    if (!process.waitForStarted(TimeoutMs)) {
        return {-1, process.errorString()};
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(TimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {-1, u"did not end: "_s + QString::fromUtf8(process.readAll())};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

double median(std::vector<qint64> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return double(values[values.size() / 2]);
}

QString loadAverage()
{
    QFile file(u"/proc/loadavg"_s);
    return file.open(QIODevice::ReadOnly)
        ? QString::fromLatin1(file.readAll()).section(u' ', 0, 2)
        : u"?"_s;
}

// Runs the clients of the plans at once and waits until each has finished; how many reached
// their goal (-1 when some did not finish in time).
int runClients(const QSslConfiguration &tls, quint16 port, const QList<LoadClient::Plan> &plans,
               std::vector<qint64> *times = nullptr, std::vector<qint64> *authentication = nullptr)
{
    std::vector<std::unique_ptr<LoadClient>> clients;
    int finished = 0;
    int reached = 0;
    for (const auto &plan : plans) {
        auto client = std::make_unique<LoadClient>(tls, plan);
        QObject::connect(client.get(), &LoadClient::finished, client.get(), [&](bool ok) {
            ++finished;
            reached += ok;
        });
        client->start(QHostAddress::LocalHost, port);
        clients.push_back(std::move(client));
    }
    if (!waitUntil([&] { return finished == plans.size(); }, TimeoutMs)) {
        return -1;
    }
    for (const auto &client : clients) {
        if (times) {
            times->push_back(client->elapsedMs());
        }
        if (authentication) {
            authentication->push_back(client->authenticationMs());
        }
    }
    return reached;
}

// Raises the open file limit of this process to what it may.
void raiseFileLimit()
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

class tst_ServerProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void commandLines_data();
    void commandLines();
    void addUserReplacesItsLine();
    void startTlsStorm();
    void acceptingResumesAfterDescriptorsRunOut();
    void connectionBursts();
    void passwordGuessesDoNotHoldUpLogins();
    void refusalTimeHidesAccounts();
    void starttlsUnderMemcheck();

private:
    QString passwordFile(const QString &name, const QList<QByteArray> &lines);

    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
    KorviTest::TestCertificates m_otherCertificates;
    QString m_passwords;
};

void tst_ServerProgram::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_certificates.create(m_dir.filePath(u"main"_s)),
             qPrintable(m_certificates.errorString()));
    QVERIFY2(m_otherCertificates.create(m_dir.filePath(u"other"_s)),
             qPrintable(m_otherCertificates.errorString()));
    QList<QByteArray> lines;
    for (int i = 0; i < 200; ++i) {
        lines.append(KorviTest::passwordFileLine(u"u%1"_s.arg(i), Password, 1000));
    }
    m_passwords = passwordFile(u"users.txt"_s, lines);
    raiseFileLimit();
}

QString tst_ServerProgram::passwordFile(const QString &name, const QList<QByteArray> &lines)
{
    const auto path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return {};
    }
    for (const auto &line : lines) {
        file.write(line);
    }
    return path;
}

void tst_ServerProgram::commandLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The password file's one line; empty for the shared file.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const auto valid = KorviTest::passwordFileLine(u"alice"_s, Password, 1000);
    const auto withIterations = [&](const QByteArray &count) {
        auto fields = valid.split(':');
        fields[1] = count;
        return fields.join(':');
    };
    QTest::newRow("port not a number") << QStringList {u"--port"_s, u"abc"_s} << QByteArray() << 2
                                       << u"Not a port (1 to 65535): abc"_s;
    QTest::newRow("port beyond 65535") << QStringList {u"--port"_s, u"70000"_s} << QByteArray()
                                       << 2 << u"Not a port (1 to 65535): 70000"_s;
    QTest::newRow("port 0") << QStringList {u"--port"_s, u"0"_s} << QByteArray() << 2
                            << u"Not a port (1 to 65535): 0"_s;
    QTest::newRow("server port not a number")
        << QStringList {u"--s2s-port"_s, u"abc"_s} << QByteArray() << 2
        << u"Not a port (1 to 65535): abc"_s;
    QTest::newRow("key of another certificate")
        << QStringList {u"--key"_s, u"other"_s} << QByteArray() << 2
        << u"does not belong to the certificate"_s;
    QTest::newRow("iteration count too high")
        << QStringList {} << withIterations("2000000000") << 1 << u"not an account line"_s;
    QTest::newRow("iteration count too low")
        << QStringList {} << withIterations("999") << 1 << u"not an account line"_s;
    QTest::newRow("user name that is no localpart")
        << QStringList {} << u"bad user"_s.toUtf8() + valid.mid(5) << 1
        << u"not an account line"_s;
    QTest::newRow("adding a user with a space")
        << QStringList {u"--add-user"_s, u"bad user"_s} << QByteArray() << 2
        << u"Not a user name"_s;
    QTest::newRow("adding a user with an at sign")
        << QStringList {u"--add-user"_s, u"bob@example.org"_s} << QByteArray() << 2
        << u"Not a user name"_s;
}

void tst_ServerProgram::commandLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, line);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    const auto passwords = line.isEmpty() ? m_passwords
                                          : passwordFile(u"one.txt"_s, {line + '\n'});
    const auto keyAt = arguments.indexOf(u"--key"_s);
    if (keyAt >= 0) {
        arguments[keyAt + 1] = m_otherCertificates.keyPath();
    }
    QStringList command {u"--domain"_s, u"localhost"_s, u"--certificate"_s,
                         m_certificates.certificatePath(), u"--passwords"_s, passwords};
    if (keyAt < 0) {
        command += {u"--key"_s, m_certificates.keyPath()};
    }
    if (!arguments.contains(u"--port"_s)) {
        command += {u"--port"_s, QString::number(KorviTest::freeLoopbackPort())};
    }
    const auto [code, output] = runProgram(command + arguments, "secret\n");
    QVERIFY2(output.contains(message), qPrintable(output));
    QCOMPARE(code, exitCode);
}

void tst_ServerProgram::addUserReplacesItsLine()
{
    const auto path = passwordFile(u"added.txt"_s,
                                   {KorviTest::passwordFileLine(u"bob"_s, Password, 1000)});
    for (const auto &password : {"first\n"_ba, "second\n"_ba}) {
        const auto [code, output] =
            runProgram({u"--passwords"_s, path, u"--add-user"_s, u"alice"_s}, password);
        QVERIFY2(code == 0, qPrintable(output));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const auto lines = file.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.at(0).startsWith("bob:"));
    QVERIFY(lines.at(1).startsWith("alice:200000:"));
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());

    // The second password is the one that holds.
    ServerProgram server(Program);
    QVERIFY2(server.start(m_certificates, path), qPrintable(server.errorString()));
    const auto tls = m_certificates.clientConfiguration();
    QCOMPARE(runClients(tls, server.port(), {{u"alice"_s, u"second"_s}}), 1);
    QCOMPARE(runClients(tls, server.port(), {{u"alice"_s, u"first"_s}}), 0);
}

// STARTTLS from many connections at once, some pausing before the handshake, some logging in,
// some with a wrong password, some closing right after the handshake: the server stays up.
void tst_ServerProgram::startTlsStorm()
{
    ServerProgram server(Program);
    QVERIFY2(server.start(m_certificates, m_passwords), qPrintable(server.errorString()));
    const auto tls = m_certificates.clientConfiguration();
    QList<LoadClient::Plan> plans;
    for (int i = 0; i < 160; ++i) {
        LoadClient::Plan plan {u"u%1"_s.arg(i % 200), Password};
        plan.pauseBeforeHandshakeMs = i % 2 ? 50 : 0;
        switch (i % 4) {
        case 1:
            plan.password = u"wrong"_s;
            plan.goal = LoadClient::Restart;
            break;
        case 2:
            plan.goal = LoadClient::Tls;
            plan.closeAtGoal = true;
            break;
        default:
            plan.closeAtGoal = i % 8 == 0;
            break;
        }
        plans.append(plan);
    }
    for (int round = 0; round < 3; ++round) {
        const int reached = runClients(tls, server.port(), plans);
        QVERIFY2(server.isRunning(), qPrintable(server.output().right(4000)));
        // The wrong passwords fail, everything else succeeds.
        QCOMPARE(reached, int(plans.size() * 3 / 4));
    }
    QCOMPARE(runClients(tls, server.port(), {{u"u1"_s, Password}}), 1);
    const int exitCode = server.stop();
    // A sanitizer's report goes out unbuffered, before the server's last buffered lines.
    const auto output = server.output();
    const auto report = output.indexOf(u"Sanitizer"_s);
    QVERIFY2(exitCode == 0,
             qPrintable(u"exit code %1:\n"_s.arg(exitCode)
                        + (report >= 0 ? output.mid(std::max<qsizetype>(report - 200, 0), 8000)
                                       : output.right(6000))));
}

// Out of descriptors, the listener pauses (and says so) instead of trying again at once, and takes
// up accepting again once connections end. The first connection comes alone, so that the listener
// has found its queue empty once before it runs out: Qt's own listener kept that first condition
// and from then on took the lack of descriptors for a passing one, trying again and again without
// a word.
void tst_ServerProgram::acceptingResumesAfterDescriptorsRunOut()
{
    const auto plain = qEnvironmentVariable("KORVI_PLAIN_SERVER");
    if (plain.isEmpty()) {
        QSKIP("KORVI_PLAIN_SERVER names no korvi-server built without sanitizers");
    }
    ServerProgram server(plain);
    server.setFileLimit(40);
    QVERIFY2(server.start(m_certificates, m_passwords), qPrintable(server.errorString()));
    const auto accepted = [&] { return server.output().count(u"Incoming client connection"_s); };
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    const auto connectOne = [&] {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server.port());
        sockets.push_back(std::move(socket));
    };
    connectOne();
    QVERIFY2(waitUntil([&] { return accepted() == 1; }, TimeoutMs),
             qPrintable(server.output().right(2000)));
    for (int i = 0; i < 60; ++i) {
        connectOne();
    }
    QVERIFY2(waitUntil([&] { return server.output().contains(u"Could not accept"_s); }, TimeoutMs),
             qPrintable(server.output().right(2000)));
    QVERIFY(accepted() < 40);
    // With the reason.
    static const QRegularExpression reported(
        u"Could not accept a C2S connection on 127\\.0\\.0\\.1 \\d+: [^;]+; trying again"_s);
    QVERIFY2(server.output().contains(reported), qPrintable(server.output().right(1000)));
    // Paused, it waits: a listener that tries again at once takes a processor for itself.
    const auto cpuBefore = KorviTest::processCpuMs(server.processId());
    QTest::qWait(2000);
    const auto cpu = KorviTest::processCpuMs(server.processId()) - cpuBefore;
    QVERIFY2(cpu < 1000, qPrintable(u"%1 ms of processor time in 2 s"_s.arg(cpu)));
    sockets.clear();
    QTest::qWait(500);
    QVERIFY2(server.isRunning(), qPrintable(server.output().right(3000)));
    QCOMPARE(runClients(m_certificates.clientConfiguration(), server.port(),
                        {{u"u1"_s, Password}}),
             1);
}

// A restart with thousands of clients reconnecting: no connection waits for a dropped SYN to be
// sent again (a second), none is refused.
void tst_ServerProgram::connectionBursts()
{
    ServerProgram server(Program);
    server.setFileLimit(16'000);
    QVERIFY2(server.start(m_certificates, m_passwords), qPrintable(server.errorString()));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // One after the other.
    std::vector<int> descriptors;
    std::vector<qint64> times;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < 2000; ++i) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(descriptor >= 0);
        QElapsedTimer one;
        one.start();
        QCOMPARE(::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)),
                 0);
        times.push_back(one.nsecsElapsed() / 1000);
        descriptors.push_back(descriptor);
    }
    const auto sequentialMs = total.elapsed();
    const auto slowest = *std::max_element(times.begin(), times.end());
    qInfo("2000 sequential connects: %lld ms, median %.0f us, slowest %lld us (load %s)",
          sequentialMs, median(times), slowest, qPrintable(loadAverage()));
    QVERIFY2(slowest < 900'000, "a connect waited for its SYN to be sent again");
    for (const int descriptor : descriptors) {
        ::close(descriptor);
    }
    descriptors.clear();
    // The server lets go of those connections first.
    QTest::qWait(2000);

    // All at once.
    constexpr int Concurrent = 10'000;
    std::vector<pollfd> pending;
    for (int i = 0; i < Concurrent; ++i) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        QVERIFY2(descriptor >= 0, "not enough descriptors for the test");
        const int result
            = ::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        QVERIFY(result == 0 || errno == EINPROGRESS);
        pending.push_back({descriptor, POLLOUT, 0});
    }
    int connected = 0;
    int refused = 0;
    total.restart();
    std::vector<pollfd> waiting = pending;
    while (!waiting.empty() && total.elapsed() < TimeoutMs) {
        ::poll(waiting.data(), nfds_t(waiting.size()), 100);
        std::vector<pollfd> still;
        for (const auto &entry : waiting) {
            if (!entry.revents) {
                still.push_back(entry);
                continue;
            }
            int error = 0;
            socklen_t length = sizeof(error);
            ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            error == 0 ? ++connected : ++refused;
        }
        waiting = std::move(still);
    }
    qInfo("10000 concurrent connects: %d connected, %d refused, %lld ms (load %s)", connected,
          refused, total.elapsed(), qPrintable(loadAverage()));
    for (const auto &entry : pending) {
        ::close(entry.fd);
    }
    QVERIFY2(server.isRunning(), qPrintable(server.output().right(3000)));
    QCOMPARE(refused, 0);
    QCOMPARE(connected, Concurrent);
}

// Eight connections guessing passwords do not hold up an honest login: the hashes are computed
// on worker threads.
void tst_ServerProgram::passwordGuessesDoNotHoldUpLogins()
{
    const auto path = passwordFile(
        u"real.txt"_s, {KorviTest::passwordFileLine(u"alice"_s, Password, RealIterations),
                        KorviTest::passwordFileLine(u"mallory"_s, Password, RealIterations)});
    ServerProgram server(Program);
    QVERIFY2(server.start(m_certificates, path), qPrintable(server.errorString()));
    const auto tls = m_certificates.clientConfiguration();
    const auto login = [&] {
        std::vector<qint64> times;
        for (int i = 0; i < 3; ++i) {
            if (runClients(tls, server.port(), {{u"alice"_s, Password}}, &times) != 1) {
                return -1.0;
            }
        }
        return median(times);
    };
    const auto idle = login();
    QVERIFY(idle > 0);

    std::vector<std::unique_ptr<LoadClient>> guessers;
    int guesses = 0;
    bool guessing = true;
    std::function<void(int)> guess = [&](int slot) {
        LoadClient::Plan plan {u"mallory"_s, u"guess%1"_s.arg(guesses), u"localhost"_s};
        plan.goal = LoadClient::Restart;
        auto client = std::make_unique<LoadClient>(tls, plan);
        QObject::connect(client.get(), &LoadClient::finished, client.get(), [&, slot] {
            ++guesses;
            if (guessing) {
                QMetaObject::invokeMethod(
                    this, [&, slot] { guess(slot); }, Qt::QueuedConnection);
            }
        });
        client->start(QHostAddress::LocalHost, server.port());
        guessers[size_t(slot)] = std::move(client);
    };
    guessers.resize(8);
    for (int slot = 0; slot < 8; ++slot) {
        guess(slot);
    }
    QVERIFY(waitUntil([&] { return guesses >= 8; }, TimeoutMs));
    const auto during = login();
    guessing = false;
    qInfo("honest login: %.0f ms idle, %.0f ms beside 8 guessing connections (%d guesses; "
          "load %s)",
          idle, during, guesses, qPrintable(loadAverage()));
    QVERIFY(during > 0);
    // Hashed on the server's thread, the honest login would wait for about eight guesses' hashes
    // (nine times its idle time); on workers it waits for none, though on a loaded machine the
    // workers share the processors with the guesses' hashes.
    QVERIFY2(during < 5 * idle + 500, "guesses held up the honest login");
    QTest::qWait(300);
    guessers.clear();
}

// A refusal for an unknown account takes as long as one for a wrong password.
void tst_ServerProgram::refusalTimeHidesAccounts()
{
    const auto path = passwordFile(
        u"real.txt"_s, {KorviTest::passwordFileLine(u"alice"_s, Password, RealIterations)});
    ServerProgram server(Program);
    QVERIFY2(server.start(m_certificates, path), qPrintable(server.errorString()));
    const auto tls = m_certificates.clientConfiguration();
    // The time from the SASL request to its answer.
    const auto refusal = [&](const QString &user) {
        std::vector<qint64> times;
        for (int i = 0; i < 5; ++i) {
            LoadClient::Plan refused {user, u"wrong"_s};
            refused.goal = LoadClient::Restart;
            runClients(tls, server.port(), {refused}, nullptr, &times);
        }
        return median(times);
    };
    const auto known = refusal(u"alice"_s);
    const auto unknown = refusal(u"nobody"_s);
    qInfo("refusal: %.0f ms for a known account, %.0f ms for an unknown one (load %s)", known,
          unknown, qPrintable(loadAverage()));
    QVERIFY2(unknown >= known / 2, "an unknown account is refused faster");
}

void tst_ServerProgram::starttlsUnderMemcheck()
{
    const auto plain = qEnvironmentVariable("KORVI_PLAIN_SERVER");
    if (plain.isEmpty()) {
        QSKIP("KORVI_PLAIN_SERVER names no korvi-server built without sanitizers");
    }
    const auto valgrind = QStandardPaths::findExecutable(u"valgrind"_s);
    if (valgrind.isEmpty()) {
        QSKIP("valgrind is not installed");
    }
    ServerProgram server(plain);
    server.setWrapper({valgrind, u"--error-exitcode=99"_s, u"-q"_s});
    QVERIFY2(server.start(m_certificates, m_passwords, {}, 120'000),
             qPrintable(server.errorString()));
    const auto tls = m_certificates.clientConfiguration();
    QList<LoadClient::Plan> plans;
    for (int i = 0; i < 24; ++i) {
        LoadClient::Plan plan {u"u%1"_s.arg(i), Password};
        plan.pauseBeforeHandshakeMs = i % 2 ? 50 : 0;
        plan.goal = i % 3 == 0 ? LoadClient::Tls : LoadClient::Ready;
        plan.closeAtGoal = true;
        plans.append(plan);
    }
    runClients(tls, server.port(), plans);
    QVERIFY(server.isRunning());
    const int code = server.stop(120'000);
    const auto output = server.output();
    QVERIFY2(!output.contains(u"Invalid read"_s) && !output.contains(u"Invalid write"_s)
                 && !output.contains(u"uninitialised"_s),
             qPrintable(output.right(6000)));
    QCOMPARE(code, 0);
}

QTEST_GUILESS_MAIN(tst_ServerProgram)
#include "tst_serverprogram.moc"
