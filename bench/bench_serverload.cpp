// SPDX-License-Identifier: LGPL-2.1-or-later
// Load on a server, KorviServer (the korvi-server example in a process of its own) beside Prosody
// on the same machine, with the same small driver over raw sockets, on loopback only:
//
// - logins per second: STARTTLS, SASL PLAIN, resource binding and an initial presence, 64 at a
//   time, until 100, then 1 000, then 5 000 connections stand;
// - resident memory of the server per idle authenticated connection at each of those levels
//   (VmRSS of the server process, less the figure before the first connection);
// - messages per second routed between the connections taken in pairs, at each level: every pair
//   keeps a window of messages in flight, each received message is answered to its sender.
//
// Not a Google Benchmark and not a test: it prints a table. Bounded in count and time; the open
// file limit is raised to its hard limit when the levels need more.
//
//     bench_serverload --korvi-server build-bench/examples/korvi-server [--levels 100,1000,5000]
//                      [--seconds 3] [--window 8] [--threads 4] [--only korvi|prosody]
//
// Build it outside the sanitizer tree (e.g. -DCMAKE_BUILD_TYPE=Release -DKORVI_BUILD_BENCHMARKS=ON)
// or the figures mean nothing.

#include "korviprosodyserver.h"
#include "korvitestcertificates.h"
#include "korvitestprocess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPasswordDigestor>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int StepTimeoutMs = 120'000;
constexpr int LoginConcurrency = 64;
const auto Domain = u"localhost"_s;
const auto Password = u"bench-password"_s;

QString user(int index)
{
    return u"u%1"_s.arg(index);
}

// One client connection, driven by the bytes it receives. The states follow a client login;
// matching is by substrings, which is all a load driver needs from servers it knows.
class Connection : public QObject
{
    Q_OBJECT

public:
    enum State { Connecting, Tls, Auth, Restart, Bind, Ready, Failed };

    Connection(int index, const QSslConfiguration &tls, std::atomic<int> *ready,
               std::atomic<qint64> *received)
        : m_index(index)
        , m_ready(ready)
        , m_received(received)
    {
        m_socket.setSslConfiguration(tls);
        m_socket.setPeerVerifyName(Domain);
        connect(&m_socket, &QSslSocket::connected, this, [this] { openStream(); });
        connect(&m_socket, &QSslSocket::encrypted, this, [this] {
            m_state = Auth;
            openStream();
        });
        connect(&m_socket, &QSslSocket::readyRead, this, [this] { onReadyRead(); });
        connect(&m_socket, &QSslSocket::errorOccurred, this, [this] { fail(); });
        connect(&m_socket, &QSslSocket::sslErrors, this, [this] { fail(); });
    }

    void start(quint16 port) { m_socket.connectToHost(u"127.0.0.1"_s, port); }
    void setPartner(const QString &jid) { m_partner = jid.toUtf8(); }
    QString jid() const { return m_jid; }
    State state() const { return m_state; }
    void close() { m_socket.abort(); }

    // Sends `count` messages to the partner.
    void send(int count)
    {
        QByteArray data;
        for (int i = 0; i < count; ++i) {
            data += "<message type='chat' to='" + m_partner + "'><body>Load test body</body></message>";
        }
        m_socket.write(data);
    }

    bool answering = false;

private:
    void openStream()
    {
        m_buffer.clear();
        m_socket.write("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                       "xmlns:stream='http://etherx.jabber.org/streams' to='localhost' "
                       "version='1.0'>");
    }

    void fail()
    {
        if (m_state != Failed && m_state != Ready) {
            m_state = Failed;
            m_ready->fetch_add(1);
        }
    }

    void onReadyRead()
    {
        m_buffer += m_socket.readAll();
        switch (m_state) {
        case Connecting:
            if (m_buffer.contains("</stream:features>")) {
                m_buffer.clear();
                m_state = Tls;
                m_socket.write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
            }
            break;
        case Tls:
            if (m_buffer.contains("<proceed")) {
                m_buffer.clear();
                m_socket.startClientEncryption();
            }
            break;
        case Auth:
            if (m_buffer.contains("</stream:features>")) {
                m_buffer.clear();
                const auto credentials
                    = (QByteArray(1, '\0') + user(m_index).toUtf8() + '\0' + Password.toUtf8())
                          .toBase64();
                m_socket.write("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
                               + credentials + "</auth>");
                m_state = Restart;
            }
            break;
        case Restart:
            if (m_buffer.contains("<success")) {
                m_state = Bind;
                openStream();
            } else if (m_buffer.contains("<failure")) {
                fail();
            }
            break;
        case Bind:
            if (m_buffer.contains("</stream:features>") && !m_bindSent) {
                m_bindSent = true;
                m_buffer.clear();
                m_socket.write("<iq type='set' id='b'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                               "<resource>r</resource></bind></iq>");
            } else if (const auto start = m_buffer.indexOf("<jid>"); start >= 0) {
                const auto end = m_buffer.indexOf("</jid>", start);
                if (end < 0) {
                    break;
                }
                m_jid = QString::fromUtf8(m_buffer.mid(start + 5, end - start - 5));
                m_buffer.clear();
                m_socket.write("<presence/>");
                m_state = Ready;
                m_ready->fetch_add(1);
            }
            break;
        case Ready:
            countMessages();
            break;
        case Failed:
            break;
        }
    }

    // Counts whole messages across reads and answers each one while the measurement runs.
    void countMessages()
    {
        int count = 0;
        qsizetype from = 0;
        while (true) {
            const auto found = m_buffer.indexOf("</message>", from);
            if (found < 0) {
                break;
            }
            ++count;
            from = found + 10;
        }
        m_buffer.remove(0, from);
        if (m_buffer.size() > 64 * 1024) {
            m_buffer = m_buffer.right(16);
        }
        if (count > 0) {
            m_received->fetch_add(count);
            if (answering) {
                send(count);
            }
        }
    }

    QSslSocket m_socket;
    QByteArray m_buffer;
    QByteArray m_partner;
    QString m_jid;
    int m_index;
    State m_state = Connecting;
    bool m_bindSent = false;
    std::atomic<int> *m_ready;
    std::atomic<qint64> *m_received;
};

// The connections of one driver thread.
class Worker : public QObject
{
    Q_OBJECT

public:
    std::vector<std::unique_ptr<Connection>> connections;
};

// Runs `job` on the worker's thread and waits for it.
template<typename Job> void onThread(Worker *worker, Job job)
{
    QMetaObject::invokeMethod(worker, job, Qt::BlockingQueuedConnection);
}

qint64 residentKb(qint64 pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const auto &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong();
        }
    }
    return -1;
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QThread::msleep(5);
        QCoreApplication::processEvents();
    }
    return true;
}

struct Figures
{
    int connections = 0;
    double loginsPerSecond = 0;
    double kbPerConnection = 0;
    double messagesPerSecond = 0;
    int failed = 0;
};

// Drives one server through the levels.
class Driver
{
public:
    Driver(int threads, const QSslConfiguration &tls)
        : m_tls(tls)
    {
        for (int i = 0; i < threads; ++i) {
            auto *thread = new QThread;
            auto *worker = new Worker;
            worker->moveToThread(thread);
            thread->start();
            m_threads.push_back(thread);
            m_workers.push_back(worker);
        }
    }

    ~Driver()
    {
        for (size_t i = 0; i < m_workers.size(); ++i) {
            onThread(m_workers[i], [worker = m_workers[i]] { worker->connections.clear(); });
            m_threads[i]->quit();
            m_threads[i]->wait();
            delete m_workers[i];
            delete m_threads[i];
        }
    }

    std::vector<Figures> run(quint16 port, qint64 pid, const QList<int> &levels, int seconds,
                             int window)
    {
        std::vector<Figures> results;
        QThread::msleep(300);
        const auto baseline = residentKb(pid);
        int total = 0;
        for (const int level : levels) {
            Figures figures;
            figures.connections = level;
            QElapsedTimer timer;
            timer.start();
            // Logins, LoginConcurrency in flight at a time.
            while (total < level) {
                const int batch = std::min(LoginConcurrency, level - total);
                const int target = m_ready.load() + batch;
                for (int i = 0; i < batch; ++i, ++total) {
                    auto *worker = m_workers[size_t(total) % m_workers.size()];
                    onThread(worker, [this, worker, total, port] {
                        auto connection = std::make_unique<Connection>(total, m_tls, &m_ready,
                                                                       &m_received);
                        connection->start(port);
                        worker->connections.push_back(std::move(connection));
                    });
                }
                if (!waitFor([&] { return m_ready.load() >= target; }, StepTimeoutMs)) {
                    std::fprintf(stderr, "logins stalled at %d of %d\n", m_ready.load(), target);
                    return results;
                }
            }
            figures.loginsPerSecond = level * 1000.0 / double(timer.elapsed());
            figures.failed = countFailed();

            // Idle for a moment, then the memory.
            QThread::msleep(1000);
            figures.kbPerConnection = double(residentKb(pid) - baseline) / level;

            figures.messagesPerSecond = routeMessages(seconds, window);
            results.push_back(figures);
            QThread::msleep(500);
        }
        return results;
    }

private:
    int countFailed()
    {
        int failed = 0;
        for (auto *worker : m_workers) {
            onThread(worker, [&] {
                for (const auto &connection : worker->connections) {
                    failed += connection->state() != Connection::Ready;
                }
            });
        }
        return failed;
    }

    // Pairs every connection with the next one and lets the messages run for that many seconds.
    double routeMessages(int seconds, int window)
    {
        QList<Connection *> all;
        for (auto *worker : m_workers) {
            onThread(worker, [&] {
                for (const auto &connection : worker->connections) {
                    all.append(connection.get());
                }
            });
        }
        const auto workerOf = [&](qsizetype index) { return m_workers[size_t(index) % m_workers.size()]; };
        // Connection i lives on worker i % threads (in creation order there).
        for (qsizetype i = 0; i + 1 < all.size(); i += 2) {
            auto *a = connectionAt(i);
            auto *b = connectionAt(i + 1);
            const auto aJid = a->jid();
            const auto bJid = b->jid();
            onThread(workerOf(i), [a, bJid] {
                a->setPartner(bJid);
                a->answering = true;
            });
            onThread(workerOf(i + 1), [b, aJid] {
                b->setPartner(aJid);
                b->answering = true;
            });
        }
        m_received.store(0);
        for (qsizetype i = 0; i + 1 < all.size(); i += 2) {
            onThread(workerOf(i), [a = connectionAt(i), window] { a->send(window); });
        }
        // The first second warms up.
        QThread::msleep(1000);
        const auto start = m_received.load();
        QElapsedTimer timer;
        timer.start();
        QThread::msleep(unsigned(seconds) * 1000);
        const auto routed = m_received.load() - start;
        const auto elapsed = timer.elapsed();
        for (qsizetype i = 0; i < all.size(); ++i) {
            onThread(workerOf(i), [c = connectionAt(i)] { c->answering = false; });
        }
        // Let what is in flight drain.
        QThread::msleep(1000);
        return routed * 1000.0 / double(elapsed);
    }

    // The connection of creation index i.
    Connection *connectionAt(qsizetype index)
    {
        auto *worker = m_workers[size_t(index) % m_workers.size()];
        Connection *found = nullptr;
        onThread(worker, [&] {
            found = worker->connections[size_t(index) / m_workers.size()].get();
        });
        return found;
    }

    QSslConfiguration m_tls;
    std::vector<QThread *> m_threads;
    std::vector<Worker *> m_workers;
    std::atomic<int> m_ready {0};
    std::atomic<qint64> m_received {0};
};

void print(const char *server, const std::vector<Figures> &figures)
{
    for (const auto &f : figures) {
        std::printf("%-8s %6d connections  %8.1f logins/s  %7.1f kB/connection  %9.0f messages/s"
                    "%s\n",
                    server, f.connections, f.loginsPerSecond, f.kbPerConnection,
                    f.messagesPerSecond,
                    f.failed ? qPrintable(u"  (%1 logins failed)"_s.arg(f.failed)) : "");
    }
    std::fflush(stdout);
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

std::vector<Figures> runKorvi(const QString &program, const QList<int> &levels, int seconds,
                              int window, int threads)
{
    QTemporaryDir dir;
    KorviTest::TestCertificates certificates;
    if (!certificates.create(dir.path())) {
        std::fprintf(stderr, "%s\n", qPrintable(certificates.errorString()));
        return {};
    }
    // Accounts with a single PBKDF2 round, so that the login cost is the protocol's, as with
    // Prosody's plain storage below.
    QFile passwords(dir.path() + u"/users.txt"_s);
    passwords.open(QIODevice::WriteOnly);
    const QByteArray salt = "bench-salt-16byt";
    const auto hash = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256,
                                                         Password.toUtf8(), salt, 1, 32);
    for (int i = 0; i < levels.constLast(); ++i) {
        passwords.write(user(i).toUtf8() + ":1:" + salt.toBase64() + ':' + hash.toBase64() + '\n');
    }
    passwords.close();

    const auto port = freePort();
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.start(program, {u"--domain"_s, Domain, u"--certificate"_s, certificates.certificatePath(),
                           u"--key"_s, certificates.keyPath(), u"--passwords"_s,
                           passwords.fileName(), u"--port"_s, QString::number(port)});
    if (!server.waitForStarted()
        || !waitFor(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, port);
                return probe.waitForConnected(100);
            },
            10'000)) {
        std::fprintf(stderr, "korvi-server did not start\n");
        return {};
    }
    std::vector<Figures> figures;
    {
        Driver driver(threads, certificates.clientConfiguration());
        figures = driver.run(port, server.processId(), levels, seconds, window);
    }
    server.terminate();
    server.waitForFinished(10'000);
    return figures;
}

std::vector<Figures> runProsody(const QList<int> &levels, int seconds, int window, int threads)
{
    KorviTest::ProsodyServer prosody;
    // The harness sees from the information messages that the ports are open.
    prosody.setLogLevel(u"info"_s);
    // What the Korvi core does, and no more: TLS, SASL, binding.
    for (const auto &module : KorviTest::ProsodyServer::defaultModules()) {
        if (module != u"saslauth" && module != u"tls") {
            prosody.disableModule(module);
        }
    }
    prosody.addHostConfig(u"authentication = \"internal_plain\""_s);
    // Registering creates the data directory; the other accounts are written straight into it.
    if (!prosody.registerUser(user(0), Password)) {
        std::fprintf(stderr, "%s\n", qPrintable(prosody.errorString()));
        return {};
    }
    const auto accounts = prosody.directory() + u"/data/localhost/accounts"_s;
    QDir().mkpath(accounts);
    for (int i = 1; i < levels.constLast(); ++i) {
        QFile file(accounts + u"/"_s + user(i) + u".dat"_s);
        file.open(QIODevice::WriteOnly);
        file.write("return {\n\t[\"password\"] = \"" + Password.toUtf8() + "\";\n};\n");
    }
    if (!prosody.start()) {
        std::fprintf(stderr, "%s\n%s\n", qPrintable(prosody.errorString()),
                     qPrintable(prosody.logText().right(3000)));
        return {};
    }
    // The ProsodyServer harness runs prosody under its own process: find its pid from the port.
    QProcess pidof;
    pidof.start(u"pgrep"_s, {u"-f"_s, u"-n"_s, prosody.configPath()});
    pidof.waitForFinished();
    const auto pid = pidof.readAllStandardOutput().trimmed().toLongLong();
    Driver driver(threads, prosody.sslConfiguration());
    auto figures = driver.run(prosody.c2sPort(), pid, levels, seconds, window);
    return figures;
}

void raiseFileLimit(int connections)
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = rlim_t(connections) * 2 + 256;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        std::fprintf(stderr, "open file limit %llu is below the %llu needed\n",
                     static_cast<unsigned long long>(limit.rlim_cur),
                     static_cast<unsigned long long>(wanted));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption korviServer(u"korvi-server"_s, u"The korvi-server program."_s,
                                         u"path"_s);
    const QCommandLineOption levels(u"levels"_s, u"Connection counts."_s, u"list"_s,
                                    u"100,1000,5000"_s);
    const QCommandLineOption seconds(u"seconds"_s, u"Measured seconds of messages per level."_s,
                                     u"n"_s, u"3"_s);
    const QCommandLineOption window(u"window"_s, u"Messages in flight per pair."_s, u"n"_s,
                                    u"8"_s);
    const QCommandLineOption threads(u"threads"_s, u"Driver threads."_s, u"n"_s, u"4"_s);
    const QCommandLineOption only(u"only"_s, u"korvi or prosody."_s, u"server"_s);
    parser.addOptions({korviServer, levels, seconds, window, threads, only});
    parser.process(app);

    QList<int> counts;
    for (const auto &level : parser.value(levels).split(u',')) {
        counts.append(std::clamp(level.toInt(), 2, 10'000));
    }
    std::sort(counts.begin(), counts.end());
    raiseFileLimit(counts.constLast());
    const int measured = std::clamp(parser.value(seconds).toInt(), 1, 30);
    const int inFlight = std::clamp(parser.value(window).toInt(), 1, 64);
    const int driverThreads = std::clamp(parser.value(threads).toInt(), 1, 16);

    if (parser.value(only) != u"prosody") {
        if (!parser.isSet(korviServer)) {
            std::fprintf(stderr, "--korvi-server is needed\n");
            return 2;
        }
        print("korvi", runKorvi(parser.value(korviServer), counts, measured, inFlight, driverThreads));
    }
    if (parser.value(only) != u"korvi") {
        print("prosody", runProsody(counts, measured, inFlight, driverThreads));
    }
    return 0;
}

#include "bench_serverload.moc"
