// SPDX-License-Identifier: LGPL-2.1-or-later
// Load on a server, KorviServer (the korvi-server example in a process of its own) beside Prosody
// on the same machine, with the same driver over raw sockets (KorviTest::LoadClient), on loopback
// only. The two servers take turns: every figure is measured for Korvi, then for Prosody, then
// for Prosody and Korvi, the order alternating round by round, each time on a freshly started
// server, and the medians are compared (of an even count, the mean of the middle two); the load
// average is printed with every figure, since the machine may be shared.
//
// Phases (--phases, all by default):
// - levels: logins per second (STARTTLS, SASL PLAIN, binding, an initial presence, 64 at a time)
//   until 100, 1 000, 5 000 connections stand; resident memory per idle authenticated connection;
//   messages per second routed between the connections taken in pairs, each keeping a window of
//   messages in flight and answering each one it receives;
// - hostile: 2 000 unauthenticated connections, each a stream header and a message that never
//   ends, once just under the limit of what the server accepts before authentication (they stay;
//   in the clear and over TLS) and once a megabyte long (the server should close them): memory
//   per connection, and an honest login's time beside them against its time on the idle server;
// - guessing: an honest login's time beside 8, and beside 2 000, connections guessing passwords
//   from another address, against its time on the idle server (target: within 5 times);
// - disconnect: N connections dropped at once (N = 1 000, 5 000, 10 000): the time and the CPU
//   time until the server is idle again, per connection, and the ratio of the largest to the
//   smallest per-connection cost;
// - federation (korvi-server only, against --baseline-korvi-server): a federating server (the
//   domain 127.0.0.1 on 127.0.0.1:5269) that answers dialback "valid" and then reads nothing,
//   while one user sends it 90 MB: how much the server grows (target: at most 16 MB);
// - sessions (korvi-server only, likewise): 40 sessions of one account, each with a message of
//   1 MB that never ends, kept alive by a byte every 20 seconds: how much the server holds after
//   3 seconds (target: at most 48 MB) and after 65 seconds, past the deadline of an element
//   (target: at most 8 MB).
//
// Not a Google Benchmark and not a test: it prints figures. Bounded in count and time; the open
// file limit is raised to its hard limit.
//
//     bench_serverload --korvi-server build-bench/examples/korvi-server [--phases levels,hostile]
//                      [--levels 100,1000,5000] [--rounds 3] [--seconds 3] [--only korvi|prosody]
//                      [--baseline-korvi-server <an earlier build's korvi-server>]
//
// Build it outside the sanitizer tree (-DCMAKE_BUILD_TYPE=Release) or the figures mean nothing.

#include "korviloadclient.h"
#include "korviprosodyserver.h"
#include "korviserverprogram.h"
#include "korvistalledpeer.h"
#include "korvitestcertificates.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;
using KorviTest::LoadClient;
using KorviTest::processCpuMs;
using KorviTest::processResidentKb;

namespace {

constexpr int StepTimeoutMs = 180'000;
constexpr int LoginConcurrency = 64;
const auto Password = u"bench-password"_s;
// Accounts the driver logs in: their hash is cheap (1 000 rounds), so that a login costs what the
// protocol costs, as with Prosody's plain storage. The account honest logins use beside guesses
// has the cost of korvi-server's --add-user (200 000 rounds): that is what guesses cost.
constexpr int CheapIterations = 1000;
constexpr int RealIterations = 200'000;
const auto HonestUser = u"honest"_s;
constexpr int HostileConnections = 2000;
constexpr int Guessers = 8;
constexpr int ManyGuessers = 2000;
// Guesses come from another address than the honest login, as an attacker's would.
const QHostAddress GuessingAddress(u"127.0.0.2"_s);
// An honest login beside guesses may take this many times its time on the idle server.
constexpr double GuessingTarget = 5;
// What one user sends to a federating server that reads nothing, in messages of 64 KiB, and what
// the server may grow by meanwhile: its queue for the peer (1 MiB) and the buffers of TLS and the
// connection, not the data.
constexpr qint64 StalledPayload = 90 * 1024 * 1024;
constexpr qint64 StalledMessage = 64 * 1024;
constexpr int StalledSeconds = 20;
const auto StalledDomain = u"127.0.0.1"_s;
constexpr double StalledTargetMb = 16;
// Sessions of one account, each with an element of 1 MB that never ends (just under the largest
// element a session may send, 1 MiB); what the server may hold while the elements are young and
// once their deadline has passed. While young, a session holds about 4 bytes per character: the
// text it received, kept to pass the stanza on as it came, and the element built from it, both
// in UTF-16; so the bound is the sessions an account may have (10) times 4 MB, and the buffers
// around them. Once the deadline has passed, what the allocator has not given back.
constexpr int HeldSessions = 40;
constexpr qint64 HeldElement = 1'000'000;
constexpr int HeldLateSeconds = 65;
constexpr int KeepAliveSeconds = 20;
constexpr double HeldTargetMb = 48;
constexpr double HeldLateTargetMb = 8;

QString user(int index)
{
    return u"u%1"_s.arg(index);
}

QString loadAverage()
{
    QFile file(u"/proc/loadavg"_s);
    return file.open(QIODevice::ReadOnly)
        ? QString::fromLatin1(file.readAll()).section(u' ', 0, 2)
        : u"?"_s;
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

double median(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }),
                 values.end());
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    // An even count has two middle values: their mean.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A server under load: where to reach it, its process and what it does per login that the other
// does not.
class Server
{
public:
    virtual ~Server() = default;
    virtual const char *name() const = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual quint16 port() const = 0;
    virtual qint64 pid() const = 0;
    virtual QSslConfiguration tls() const = 0;
};

class KorviServerUnderTest : public Server
{
public:
    KorviServerUnderTest(const QString &program, int accounts, const char *name = "korvi")
        : m_program(program)
        , m_name(name)
    {
        m_certificates.create(m_dir.path());
        QFile passwords(m_dir.filePath(u"users.txt"_s));
        passwords.open(QIODevice::WriteOnly);
        // The same salt and hash for every account: computing 10 000 of them would take long.
        const auto line = KorviTest::passwordFileLine(u"x"_s, Password, CheapIterations).mid(1);
        for (int i = 0; i < accounts; ++i) {
            passwords.write(user(i).toUtf8() + line);
        }
        passwords.write(KorviTest::passwordFileLine(HonestUser, Password, RealIterations));
        m_passwords = passwords.fileName();
    }

    const char *name() const override { return m_name; }
    // Whether the server listens for other servers too (on a free port), trusting the test CA
    // for the servers it connects to.
    void setFederating(bool federating) { m_federating = federating; }
    const KorviTest::TestCertificates &certificates() const { return m_certificates; }
    bool start() override
    {
        m_server = std::make_unique<KorviTest::ServerProgram>(m_program);
        m_server->setFileLimit(19'000);
        QStringList arguments;
        if (m_federating) {
            arguments = {u"--s2s-port"_s, QString::number(KorviTest::freeLoopbackPort()),
                         u"--ca-file"_s, m_certificates.caCertificatePath()};
        }
        if (!m_server->start(m_certificates, m_passwords, arguments)) {
            std::fprintf(stderr, "%s\n", qPrintable(m_server->errorString()));
            return false;
        }
        return true;
    }
    void stop() override
    {
        if (m_server) {
            m_server->stop();
        }
        m_server.reset();
    }
    quint16 port() const override { return m_server->port(); }
    qint64 pid() const override { return m_server->processId(); }
    QSslConfiguration tls() const override { return m_certificates.clientConfiguration(); }

private:
    QString m_program;
    const char *m_name;
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
    QString m_passwords;
    std::unique_ptr<KorviTest::ServerProgram> m_server;
    bool m_federating = false;
};

class ProsodyUnderTest : public Server
{
public:
    explicit ProsodyUnderTest(int accounts)
        : m_accounts(accounts)
    { }

    const char *name() const override { return "prosody"; }
    bool start() override
    {
        m_prosody = std::make_unique<KorviTest::ProsodyServer>();
        // The harness sees from the information messages that the ports are open.
        m_prosody->setLogLevel(u"info"_s);
        // What the Korvi core does, and no more: TLS, SASL, binding.
        for (const auto &module : KorviTest::ProsodyServer::defaultModules()) {
            if (module != u"saslauth" && module != u"tls") {
                m_prosody->disableModule(module);
            }
        }
        m_prosody->addHostConfig(u"authentication = \"internal_plain\""_s);
        // Registering creates the data directory; the other accounts are written into it.
        if (!m_prosody->registerUser(user(0), Password)) {
            std::fprintf(stderr, "%s\n", qPrintable(m_prosody->errorString()));
            return false;
        }
        const auto accounts = m_prosody->directory() + u"/data/localhost/accounts"_s;
        QDir().mkpath(accounts);
        const QByteArray content = "return {\n\t[\"password\"] = \"" + Password.toUtf8() + "\";\n};\n";
        for (int i = 1; i <= m_accounts; ++i) {
            QFile file(accounts + u"/"_s + (i == m_accounts ? HonestUser : user(i)) + u".dat"_s);
            file.open(QIODevice::WriteOnly);
            file.write(content);
        }
        if (!m_prosody->start()) {
            std::fprintf(stderr, "%s\n%s\n", qPrintable(m_prosody->errorString()),
                         qPrintable(m_prosody->logText().right(3000)));
            return false;
        }
        // The harness runs prosody under its own process: find its pid from the configuration.
        QProcess pidof;
        pidof.start(u"pgrep"_s, {u"-f"_s, u"-n"_s, m_prosody->configPath()});
        pidof.waitForFinished();
        m_pid = pidof.readAllStandardOutput().trimmed().toLongLong();
        return true;
    }
    void stop() override { m_prosody.reset(); }
    quint16 port() const override { return m_prosody->c2sPort(); }
    qint64 pid() const override { return m_pid; }
    QSslConfiguration tls() const override { return m_prosody->sslConfiguration(); }

private:
    int m_accounts;
    qint64 m_pid = 0;
    std::unique_ptr<KorviTest::ProsodyServer> m_prosody;
};

// The connections of one driver thread.
class Worker : public QObject
{
    Q_OBJECT

public:
    std::vector<std::unique_ptr<LoadClient>> clients;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
};

// Runs `job` on the worker's thread and waits for it.
template<typename Job> void onThread(Worker *worker, Job job)
{
    QMetaObject::invokeMethod(worker, job, Qt::BlockingQueuedConnection);
}

// Counts the messages that arrive at a ready client and answers each one to its partner.
class Pairing : public QObject
{
    Q_OBJECT

public:
    Pairing(LoadClient *client, std::atomic<qint64> *received)
        : m_client(client)
        , m_received(received)
    {
        connect(client, &LoadClient::received, this, [this](const QByteArray &data) {
            m_buffer += data;
            int count = 0;
            qsizetype from = 0;
            while ((from = m_buffer.indexOf("</message>", from)) >= 0) {
                ++count;
                from += 10;
            }
            m_buffer = m_buffer.right(16);
            m_received->fetch_add(count);
            if (answering && count > 0) {
                send(count);
            }
        });
    }

    void send(int count)
    {
        QByteArray data;
        for (int i = 0; i < count; ++i) {
            data += "<message type='chat' to='" + partner
                + "'><body>Load test body</body></message>";
        }
        m_client->send(data);
    }

    QByteArray partner;
    bool answering = false;

private:
    LoadClient *m_client;
    std::atomic<qint64> *m_received;
    QByteArray m_buffer;
};

// Drives one running server.
class Driver
{
public:
    Driver(int threads, Server &server)
        : m_server(server)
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
            onThread(m_workers[i], [worker = m_workers[i]] {
                worker->clients.clear();
                worker->sockets.clear();
                qDeleteAll(worker->findChildren<Pairing *>());
            });
            m_threads[i]->quit();
            m_threads[i]->wait();
            delete m_workers[i];
            delete m_threads[i];
        }
    }

    // Logs in until `level` connections stand; logins per second, -1 when they stall.
    double loginUntil(int level)
    {
        QElapsedTimer timer;
        timer.start();
        const int start = m_total;
        while (m_total < level) {
            const int batch = std::min(LoginConcurrency, level - m_total);
            const int target = m_finished.load() + batch;
            for (int i = 0; i < batch; ++i, ++m_total) {
                auto *worker = workerOf(m_total);
                onThread(worker, [this, worker, index = m_total] {
                    auto client = std::make_unique<LoadClient>(
                        m_server.tls(), LoadClient::Plan {user(index), Password});
                    QObject::connect(client.get(), &LoadClient::finished, client.get(),
                                     [this](bool ok) {
                                         m_failed += !ok;
                                         m_finished.fetch_add(1);
                                     });
                    client->start(QHostAddress::LocalHost, m_server.port());
                    worker->clients.push_back(std::move(client));
                });
            }
            if (!waitFor([&] { return m_finished.load() >= target; }, StepTimeoutMs)) {
                std::fprintf(stderr, "logins stalled at %d of %d\n", m_finished.load(), target);
                return -1;
            }
        }
        return (level - start) * 1000.0 / double(std::max<qint64>(timer.elapsed(), 1));
    }

    int failed() const { return m_failed.load(); }

    // Pairs every connection with the next one and lets messages run for that many seconds.
    double routeMessages(int seconds, int window)
    {
        std::vector<std::pair<Worker *, LoadClient *>> all;
        for (int i = 0; i < m_total; ++i) {
            auto *worker = workerOf(i);
            LoadClient *client = nullptr;
            onThread(worker, [&] { client = worker->clients[size_t(i) / m_workers.size()].get(); });
            all.emplace_back(worker, client);
        }
        std::vector<Pairing *> pairings(all.size(), nullptr);
        for (size_t i = 0; i < all.size(); ++i) {
            onThread(all[i].first, [&, i] {
                pairings[i] = new Pairing(all[i].second, &m_received);
                pairings[i]->setParent(all[i].first);
            });
        }
        for (size_t i = 0; i + 1 < all.size(); i += 2) {
            const auto a = all[i].second->jid().toUtf8();
            const auto b = all[i + 1].second->jid().toUtf8();
            onThread(all[i].first, [&, i, b] {
                pairings[i]->partner = b;
                pairings[i]->answering = true;
            });
            onThread(all[i + 1].first, [&, i, a] {
                pairings[i + 1]->partner = a;
                pairings[i + 1]->answering = true;
            });
        }
        for (size_t i = 0; i + 1 < all.size(); i += 2) {
            onThread(all[i].first, [&, i, window] { pairings[i]->send(window); });
        }
        // The first second warms up.
        QThread::msleep(1000);
        const auto start = m_received.load();
        QElapsedTimer timer;
        timer.start();
        QThread::msleep(unsigned(seconds) * 1000);
        const auto routed = m_received.load() - start;
        const auto elapsed = timer.elapsed();
        for (size_t i = 0; i < all.size(); ++i) {
            onThread(all[i].first, [&, i] {
                pairings[i]->answering = false;
                delete pairings[i];
            });
        }
        // Let what is in flight drain.
        QThread::msleep(1000);
        return routed * 1000.0 / double(elapsed);
    }

    // Aborts every connection at once, from all threads.
    void dropAll()
    {
        for (auto *worker : m_workers) {
            QMetaObject::invokeMethod(worker, [worker] {
                for (auto &client : worker->clients) {
                    client->close();
                }
            });
        }
    }

    // Plain connections that each send a stream header and then an element of `size` characters
    // that never ends, in pieces, until the server closes them or all is sent. How many the server
    // closed.
    int openHostile(int count, qint64 size)
    {
        std::atomic<int> closed {0};
        std::atomic<int> done {0};
        const QByteArray header = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                                  "xmlns:stream='http://etherx.jabber.org/streams' "
                                  "to='localhost' version='1.0'><message><body>";
        for (int i = 0; i < count; ++i) {
            auto *worker = workerOf(i);
            onThread(worker, [&, worker] {
                auto socket = std::make_unique<QTcpSocket>();
                auto *raw = socket.get();
                auto sent = std::make_shared<qint64>(0);
                const auto more = [raw, sent, size, &done] {
                    if (*sent >= size || raw->state() != QAbstractSocket::ConnectedState) {
                        return;
                    }
                    const auto piece = std::min<qint64>(16 * 1024, size - *sent);
                    raw->write(QByteArray(piece, 'a'));
                    *sent += piece;
                    if (*sent >= size) {
                        done.fetch_add(1);
                    }
                };
                QObject::connect(raw, &QTcpSocket::connected, raw, [raw, header, more] {
                    raw->write(header);
                    more();
                });
                QObject::connect(raw, &QTcpSocket::bytesWritten, raw, more);
                QObject::connect(raw, &QTcpSocket::disconnected, raw, [&closed, &done, sent, size] {
                    closed.fetch_add(1);
                    if (*sent < size) {
                        done.fetch_add(1);
                    }
                });
                socket->connectToHost(QHostAddress::LocalHost, m_server.port());
                worker->sockets.push_back(std::move(socket));
            });
        }
        waitFor([&] { return done.load() >= count; }, StepTimeoutMs);
        // Room for the server to read what was sent last.
        QThread::msleep(1500);
        return closed.load();
    }

    // The same over TLS: each connection negotiates STARTTLS, then sends the start of an element
    // of `size` characters that never ends. How many the server closed.
    int openHostileTls(int count, qint64 size)
    {
        std::atomic<int> ready {0};
        std::atomic<int> closed {0};
        const QByteArray element = "<message><body>" + QByteArray(size, 'a');
        for (int i = 0; i < count; ++i) {
            auto *worker = workerOf(i);
            onThread(worker, [&, worker] {
                LoadClient::Plan plan {u"nobody"_s, {}};
                plan.goal = LoadClient::Tls;
                auto client = std::make_unique<LoadClient>(m_server.tls(), plan);
                auto *raw = client.get();
                QObject::connect(raw, &LoadClient::finished, raw,
                                 [&, raw, element](bool ok) {
                                     if (ok) {
                                         raw->send(element);
                                     } else {
                                         closed.fetch_add(1);
                                     }
                                     ready.fetch_add(1);
                                 });
                client->start(QHostAddress::LocalHost, m_server.port());
                worker->clients.push_back(std::move(client));
            });
            // Handshakes a few at a time, as logins are.
            if (i % LoginConcurrency == LoginConcurrency - 1) {
                waitFor([&] { return ready.load() > i - LoginConcurrency; }, StepTimeoutMs);
            }
        }
        waitFor([&] { return ready.load() >= count; }, StepTimeoutMs);
        QThread::msleep(1500);
        return closed.load();
    }

    void closeHostile()
    {
        for (auto *worker : m_workers) {
            onThread(worker, [worker] { worker->sockets.clear(); });
        }
    }

private:
    Worker *workerOf(qsizetype index) { return m_workers[size_t(index) % m_workers.size()]; }

    Server &m_server;
    std::vector<QThread *> m_threads;
    std::vector<Worker *> m_workers;
    int m_total = 0;
    std::atomic<int> m_finished {0};
    std::atomic<int> m_failed {0};
    std::atomic<qint64> m_received {0};
};

// The time of one login as the honest account, on its own thread; -1 when it fails.
double honestLogin(Server &server)
{
    QThread thread;
    Worker worker;
    worker.moveToThread(&thread);
    thread.start();
    std::atomic<qint64> elapsed {-2};
    onThread(&worker, [&] {
        auto client = std::make_unique<LoadClient>(server.tls(),
                                                   LoadClient::Plan {HonestUser, Password});
        auto *raw = client.get();
        QObject::connect(raw, &LoadClient::finished, raw,
                         [&, raw](bool ok) { elapsed = ok ? raw->elapsedMs() : -1; });
        client->start(QHostAddress::LocalHost, server.port());
        worker.clients.push_back(std::move(client));
    });
    waitFor([&] { return elapsed.load() != -2; }, StepTimeoutMs);
    onThread(&worker, [&] { worker.clients.clear(); });
    thread.quit();
    thread.wait();
    return double(elapsed.load());
}

double honestLogins(Server &server)
{
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        times.push_back(honestLogin(server));
    }
    return median(times);
}

// One figure of one server in one round.
using Figures = std::map<QString, double>;

Figures measureLevel(Server &server, int level, int seconds, int window, int threads)
{
    Figures figures;
    Driver driver(threads, server);
    QThread::msleep(300);
    const auto baseline = processResidentKb(server.pid());
    figures[u"logins/s"_s] = driver.loginUntil(level);
    figures[u"failed logins"_s] = driver.failed();
    QThread::msleep(1000);
    figures[u"kB/connection"_s] = double(processResidentKb(server.pid()) - baseline) / level;
    figures[u"messages/s"_s] = driver.routeMessages(seconds, window);
    return figures;
}

Figures measureHostile(Server &server, int threads, qint64 size, bool againstIdle)
{
    Figures figures;
    if (againstIdle) {
        figures[u"honest login idle ms"_s] = honestLogins(server);
    }
    Driver driver(threads, server);
    QThread::msleep(300);
    const auto baseline = processResidentKb(server.pid());
    const int closed = driver.openHostile(HostileConnections, size);
    figures[u"kB/connection"_s] = double(processResidentKb(server.pid()) - baseline) / HostileConnections;
    figures[u"closed by the server"_s] = closed;
    figures[u"honest login ms"_s] = honestLogins(server);
    driver.closeHostile();
    return figures;
}

Figures measureHostileTls(Server &server, int threads, qint64 size)
{
    Figures figures;
    Driver driver(threads, server);
    QThread::msleep(300);
    const auto baseline = processResidentKb(server.pid());
    figures[u"closed by the server"_s] = driver.openHostileTls(HostileConnections, size);
    figures[u"kB/connection"_s] = double(processResidentKb(server.pid()) - baseline) / HostileConnections;
    return figures;
}

Figures measureGuessing(Server &server, int guessers)
{
    Figures figures;
    const auto idle = honestLogins(server);
    figures[u"honest login idle ms"_s] = idle;
    QThread thread;
    Worker worker;
    worker.moveToThread(&thread);
    thread.start();
    std::atomic<int> guesses {0};
    std::atomic<bool> guessing {true};
    std::function<void(size_t)> guess = [&](size_t slot) {
        LoadClient::Plan plan {HonestUser, u"guess%1"_s.arg(guesses.load())};
        plan.goal = LoadClient::Restart;
        plan.localAddress = GuessingAddress;
        auto client = std::make_unique<LoadClient>(server.tls(), plan);
        QObject::connect(client.get(), &LoadClient::finished, client.get(), [&, slot] {
            guesses.fetch_add(1);
            if (guessing) {
                QMetaObject::invokeMethod(&worker, [&, slot] { guess(slot); }, Qt::QueuedConnection);
            }
        });
        client->start(QHostAddress::LocalHost, server.port());
        worker.clients[slot] = std::move(client);
    };
    onThread(&worker, [&] {
        worker.clients.resize(size_t(guessers));
        for (size_t slot = 0; slot < size_t(guessers); ++slot) {
            guess(slot);
        }
    });
    waitFor([&] { return guesses.load() >= guessers; }, StepTimeoutMs);
    const auto underLoad = honestLogins(server);
    figures[u"honest login ms"_s] = underLoad;
    figures[u"times idle"_s] = idle > 0 && underLoad > 0 ? underLoad / idle : -1;
    figures[u"guesses"_s] = guesses.load();
    guessing = false;
    QThread::msleep(500);
    onThread(&worker, [&] { worker.clients.clear(); });
    thread.quit();
    thread.wait();
    return figures;
}

// Runs the event loop of this thread (where a peer lives) for that long, and samples the
// server's resident memory meanwhile; the largest sample.
qint64 sampleResident(qint64 pid, int ms)
{
    qint64 peak = processResidentKb(pid);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
        peak = std::max(peak, processResidentKb(pid));
    }
    return peak;
}

// One user sends 90 MB to a federating server that said yes to dialback and then reads nothing.
Figures measureStalledPeer(KorviServerUnderTest &server)
{
    Figures figures;
    const auto &certificates = server.certificates();
    KorviTest::StalledPeer peer(StalledDomain, certificates.certificate(),
                                certificates.privateKey());
    if (!peer.listen(QHostAddress::LocalHost, 5269)) {
        std::fprintf(stderr, "the federating peer cannot listen on 127.0.0.1:5269: %s\n",
                     qPrintable(peer.errorString()));
        return figures;
    }
    QThread thread;
    Worker worker;
    worker.moveToThread(&thread);
    thread.start();
    std::atomic<int> ready {0};
    std::atomic<int> errors {0};
    onThread(&worker, [&] {
        auto client = std::make_unique<LoadClient>(server.tls(),
                                                   LoadClient::Plan {user(0), Password});
        QObject::connect(client.get(), &LoadClient::finished, client.get(),
                         [&](bool ok) { ready = ok ? 1 : -1; });
        QObject::connect(client.get(), &LoadClient::received, client.get(),
                         [&](const QByteArray &data) {
                             errors += int(data.count("type='error'") + data.count("type=\"error\""));
                         });
        client->start(QHostAddress::LocalHost, server.port());
        worker.clients.push_back(std::move(client));
    });
    waitFor([&] { return ready.load() != 0; }, StepTimeoutMs);
    const auto domain = StalledDomain.toUtf8();
    if (ready.load() > 0) {
        // The stream stands before the data comes: the peer has said yes to dialback.
        onThread(&worker, [&] {
            worker.clients.front()->send("<message type='chat' to='bob@" + domain
                                         + "'><body>first</body></message>");
        });
        waitFor([&] { return peer.accepted() > 0; }, StepTimeoutMs);
    }
    if (peer.accepted() > 0) {
        const auto pid = server.pid();
        sampleResident(pid, 500);
        const auto baseline = processResidentKb(pid);
        onThread(&worker, [&] {
            const QByteArray body(StalledMessage - 64, 'x');
            for (qint64 sent = 0; sent < StalledPayload; sent += StalledMessage) {
                worker.clients.front()->send("<message type='chat' to='bob@" + domain
                                             + "'><body>" + body + "</body></message>");
            }
        });
        const auto peak = sampleResident(pid, StalledSeconds * 1000);
        figures[u"MB grown at most"_s] = double(peak - baseline) / 1024;
        figures[u"MB grown at the end"_s] = double(processResidentKb(pid) - baseline) / 1024;
        figures[u"errors answered"_s] = errors.load();
        figures[u"peer streams"_s] = peer.accepted();
    }
    onThread(&worker, [&] { worker.clients.clear(); });
    thread.quit();
    thread.wait();
    return figures;
}

// Sessions of one account, each sending the start of a message that never ends, with a byte now
// and then so that no idle timer ends them.
Figures measureHeldSessions(Server &server)
{
    Figures figures;
    QThread thread;
    Worker worker;
    worker.moveToThread(&thread);
    thread.start();
    const auto pid = server.pid();
    QThread::msleep(300);
    const auto baseline = processResidentKb(pid);
    std::atomic<int> finished {0};
    std::atomic<int> bound {0};
    onThread(&worker, [&] {
        for (int i = 0; i < HeldSessions; ++i) {
            LoadClient::Plan plan {user(0), Password};
            plan.resource = u"r%1"_s.arg(i);
            auto client = std::make_unique<LoadClient>(server.tls(), plan);
            QObject::connect(client.get(), &LoadClient::finished, client.get(), [&](bool ok) {
                bound += ok;
                ++finished;
            });
            client->start(QHostAddress::LocalHost, server.port());
            worker.clients.push_back(std::move(client));
        }
    });
    waitFor([&] { return finished.load() >= HeldSessions; }, StepTimeoutMs);
    figures[u"sessions bound"_s] = bound.load();
    // Refused sessions send theirs too, as an attacker would.
    onThread(&worker, [&] {
        const QByteArray element = "<message to='" + user(1).toUtf8()
            + "@localhost' type='chat'><body>" + QByteArray(HeldElement, 'a');
        for (auto &client : worker.clients) {
            client->send(element);
        }
    });
    const auto open = [&] {
        int count = 0;
        onThread(&worker, [&] {
            for (const auto &client : worker.clients) {
                count += client->isConnected();
            }
        });
        return count;
    };
    QThread::msleep(3000);
    figures[u"MB held after 3 s"_s] = double(processResidentKb(pid) - baseline) / 1024;
    figures[u"open after 3 s"_s] = open();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < (HeldLateSeconds - 3) * 1000) {
        QThread::msleep(KeepAliveSeconds * 1000);
        onThread(&worker, [&] {
            for (auto &client : worker.clients) {
                client->send("a");
            }
        });
    }
    QThread::msleep(500);
    figures[u"MB held after 65 s"_s] = double(processResidentKb(pid) - baseline) / 1024;
    figures[u"open after 65 s"_s] = open();
    onThread(&worker, [&] { worker.clients.clear(); });
    thread.quit();
    thread.wait();
    return figures;
}

Figures measureDisconnect(Server &server, int level, int threads)
{
    Figures figures;
    Driver driver(threads, server);
    if (driver.loginUntil(level) < 0) {
        return figures;
    }
    QThread::msleep(1500);
    const auto pid = server.pid();
    const auto cpuBefore = processCpuMs(pid);
    QElapsedTimer timer;
    timer.start();
    driver.dropAll();
    // Idle: no CPU time for 300 ms once the disconnections began to cost some.
    qint64 lastCpu = cpuBefore;
    qint64 lastChange = 0;
    while (timer.elapsed() < StepTimeoutMs) {
        QThread::msleep(20);
        const auto now = processCpuMs(pid);
        if (now != lastCpu) {
            lastCpu = now;
            lastChange = timer.elapsed();
        } else if (lastCpu != cpuBefore && timer.elapsed() - lastChange > 300) {
            break;
        }
    }
    figures[u"ms per 1000"_s] = double(lastChange) * 1000 / level;
    figures[u"CPU ms per 1000"_s] = double(lastCpu - cpuBefore) * 1000 / level;
    return figures;
}

void printRound(const char *server, const QString &what, int round, const Figures &figures)
{
    QString line = u"%1 %2 round %3:"_s.arg(QLatin1StringView(server), -8).arg(what).arg(round);
    for (const auto &[name, value] : figures) {
        line += u"  %1 %2"_s.arg(value, 0, 'f', 1).arg(name);
    }
    std::printf("%s  (load %s)\n", qPrintable(line), qPrintable(loadAverage()));
    std::fflush(stdout);
}

void printMedians(const QString &what, const std::map<QString, std::vector<Figures>> &rounds)
{
    for (const auto &[server, list] : rounds) {
        std::map<QString, std::vector<double>> values;
        for (const auto &figures : list) {
            for (const auto &[name, value] : figures) {
                values[name].push_back(value);
            }
        }
        QString line = u"%1 %2 median of %3:"_s.arg(server, -8).arg(what).arg(list.size());
        for (const auto &[name, list] : values) {
            line += u"  %1 %2"_s.arg(median(list), 0, 'f', 1).arg(name);
        }
        std::printf("%s\n", qPrintable(line));
    }
    std::fflush(stdout);
}

// Runs `measure` on each server in turn, `rounds` times, on a fresh server each time; the order
// turns round every round, so that no server always runs first (on a cooler machine).
void interleave(std::vector<Server *> &servers, int rounds, const QString &what,
                const std::function<Figures(Server &)> &measure,
                std::map<QString, std::vector<Figures>> *collected = nullptr)
{
    std::map<QString, std::vector<Figures>> results;
    for (int round = 1; round <= rounds; ++round) {
        auto order = servers;
        if (round % 2 == 0) {
            std::reverse(order.begin(), order.end());
        }
        for (auto *server : order) {
            if (!server->start()) {
                continue;
            }
            const auto figures = measure(*server);
            server->stop();
            printRound(server->name(), what, round, figures);
            results[QString::fromLatin1(server->name())].push_back(figures);
        }
    }
    printMedians(what, results);
    if (collected) {
        *collected = results;
    }
}

void raiseFileLimit()
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * 10'000 + 256) {
        std::fprintf(stderr, "the open file limit %llu may be too low for the largest levels\n",
                     static_cast<unsigned long long>(limit.rlim_cur));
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
    const QCommandLineOption phases(
        u"phases"_s, u"levels, hostile, guessing, disconnect, federation, sessions."_s, u"list"_s,
        u"levels,hostile,guessing,disconnect,federation,sessions"_s);
    const QCommandLineOption levels(u"levels"_s, u"Connection counts."_s, u"list"_s,
                                    u"100,1000,5000"_s);
    const QCommandLineOption disconnectLevels(u"disconnect-levels"_s,
                                              u"Connection counts dropped at once."_s, u"list"_s,
                                              u"1000,5000,10000"_s);
    const QCommandLineOption rounds(u"rounds"_s, u"Rounds per server and figure."_s, u"n"_s,
                                    u"3"_s);
    const QCommandLineOption seconds(u"seconds"_s, u"Measured seconds of messages per level."_s,
                                     u"n"_s, u"3"_s);
    const QCommandLineOption window(u"window"_s, u"Messages in flight per pair."_s, u"n"_s,
                                    u"8"_s);
    const QCommandLineOption threads(u"threads"_s, u"Driver threads."_s, u"n"_s, u"4"_s);
    const QCommandLineOption only(u"only"_s, u"korvi or prosody."_s, u"server"_s);
    const QCommandLineOption baseline(
        u"baseline-korvi-server"_s,
        u"An earlier korvi-server, measured as \"korvi-before\" in turn with the others."_s,
        u"path"_s);
    parser.addOptions({korviServer, baseline, phases, levels, disconnectLevels, rounds, seconds, window,
                       threads, only});
    parser.process(app);

    const auto counts = [&](const QCommandLineOption &option) {
        QList<int> list;
        for (const auto &level : parser.value(option).split(u',')) {
            list.append(std::clamp(level.toInt(), 2, 10'000));
        }
        std::sort(list.begin(), list.end());
        return list;
    };
    const auto levelCounts = counts(levels);
    const auto disconnectCounts = counts(disconnectLevels);
    const auto chosen = parser.value(phases).split(u',');
    const int roundCount = std::clamp(parser.value(rounds).toInt(), 1, 9);
    const int measured = std::clamp(parser.value(seconds).toInt(), 1, 30);
    const int inFlight = std::clamp(parser.value(window).toInt(), 1, 64);
    const int driverThreads = std::clamp(parser.value(threads).toInt(), 1, 16);
    raiseFileLimit();

    const int accounts = std::max(levelCounts.constLast(), disconnectCounts.constLast());
    std::unique_ptr<KorviServerUnderTest> korvi;
    std::unique_ptr<KorviServerUnderTest> korviBefore;
    ProsodyUnderTest prosody(accounts);
    std::vector<Server *> servers;
    if (parser.isSet(baseline)) {
        korviBefore = std::make_unique<KorviServerUnderTest>(parser.value(baseline), accounts,
                                                             "korvi-before");
        servers.push_back(korviBefore.get());
    }
    if (parser.value(only) != u"prosody") {
        if (!parser.isSet(korviServer)) {
            std::fprintf(stderr, "--korvi-server is needed\n");
            return 2;
        }
        korvi = std::make_unique<KorviServerUnderTest>(parser.value(korviServer), accounts);
        servers.push_back(korvi.get());
    }
    if (parser.value(only) != u"korvi") {
        servers.push_back(&prosody);
    }

    std::printf("Per login, Prosody loads the (empty) roster, checks offline storage and broadcasts "
                "the initial presence; korvi-server keeps its accounts in memory and has no roster. "
                "Korvi's driver accounts hash with %d PBKDF2 rounds, Prosody's are stored in the "
                "clear; the honest account of the guessing phase costs Korvi %d rounds, Prosody "
                "none.\n\n",
                CheapIterations, RealIterations);
    if (chosen.contains(u"levels"_s)) {
        for (const int level : levelCounts) {
            interleave(servers, roundCount, u"%1 connections"_s.arg(level), [&](Server &server) {
                return measureLevel(server, level, measured, inFlight, driverThreads);
            });
        }
    }
    if (chosen.contains(u"hostile"_s)) {
        // Just under the limit of 8 000 characters before authentication: they stay open.
        interleave(servers, roundCount, u"2000 unauthenticated, 7 900 held"_s,
                   [&](Server &server) { return measureHostile(server, driverThreads, 7'900, true); });
        interleave(servers, roundCount, u"2000 unauthenticated over TLS, 7 900 held"_s,
                   [&](Server &server) { return measureHostileTls(server, driverThreads, 7'900); });
        interleave(servers, roundCount, u"2000 unauthenticated, 1 MB sent"_s,
                   [&](Server &server) {
                       return measureHostile(server, driverThreads, 1024 * 1024, false);
                   });
    }
    if (chosen.contains(u"guessing"_s)) {
        for (const int guessers : {Guessers, ManyGuessers}) {
            interleave(servers, roundCount, u"%1 guessing connections"_s.arg(guessers),
                       [&](Server &server) { return measureGuessing(server, guessers); });
        }
        std::printf("target: an honest login beside guesses within %.0f times idle\n",
                    GuessingTarget);
    }
    // Korvi against its earlier build only: Prosody takes no part in these.
    std::vector<Server *> korviServers;
    for (auto *server : {korviBefore.get(), korvi.get()}) {
        if (server) {
            korviServers.push_back(server);
        }
    }
    if (chosen.contains(u"federation"_s) && !korviServers.empty()) {
        for (auto *server : korviServers) {
            static_cast<KorviServerUnderTest *>(server)->setFederating(true);
        }
        interleave(korviServers, roundCount, u"federating peer that reads nothing, 90 MB sent"_s,
                   [&](Server &server) {
                       return measureStalledPeer(static_cast<KorviServerUnderTest &>(server));
                   });
        for (auto *server : korviServers) {
            static_cast<KorviServerUnderTest *>(server)->setFederating(false);
        }
        std::printf("target: the server grows by at most %.0f MB\n", StalledTargetMb);
    }
    if (chosen.contains(u"sessions"_s) && !korviServers.empty()) {
        interleave(korviServers, roundCount,
                   u"%1 sessions of one account, 1 MB unfinished each"_s.arg(HeldSessions),
                   [&](Server &server) { return measureHeldSessions(server); });
        std::printf("target: at most %.0f MB held after 3 s, at most %.0f MB after 65 s\n",
                    HeldTargetMb, HeldLateTargetMb);
    }
    if (chosen.contains(u"disconnect"_s)) {
        std::map<QString, std::vector<double>> perConnection;
        for (const int level : disconnectCounts) {
            std::map<QString, std::vector<Figures>> results;
            interleave(
                servers, roundCount, u"%1 dropped at once"_s.arg(level),
                [&](Server &server) { return measureDisconnect(server, level, driverThreads); },
                &results);
            for (const auto &[server, list] : results) {
                std::vector<double> values;
                for (const auto &figures : list) {
                    values.push_back(figures.count(u"CPU ms per 1000"_s)
                                         ? figures.at(u"CPU ms per 1000"_s)
                                         : -1);
                }
                perConnection[server].push_back(median(values));
            }
        }
        for (const auto &[server, list] : perConnection) {
            const auto [smallest, largest] = std::minmax_element(list.begin(), list.end());
            std::printf("%-8s disconnect CPU per connection, largest over smallest: %.2f\n",
                        qPrintable(server), *smallest > 0 ? *largest / *smallest : -1.0);
        }
    }
    return 0;
}

#include "bench_serverload.moc"
