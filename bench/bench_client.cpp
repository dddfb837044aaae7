// SPDX-License-Identifier: LGPL-2.1-or-later
// Messages per second from one KorviClient to another through a real server on loopback: 10 000
// chat messages, each received and counted; beside two slixmpp clients sending the same messages
// through the same server in the same run (data/slixmpp_throughput.py). The time runs from the
// first send to the last message received; logging in is not counted. Both sides run their two
// clients in one process, so that:
//   - "messages/s" is the rate through the server, end to end;
//   - "client CPU us/message" is the processor time of the clients' process per message (sending
//     and receiving it), which shows what the library costs whatever the server can take.
//
// Two servers, one after the other:
//   - Prosody, with its log at "info" so that it does not write every stanza to disk, and stream
//     management on for both clients. Its Lua process runs at a full core here, so its end-to-end
//     rates are the server's, not the clients';
//   - korvi-server (the example, as its own process), which routes several times faster and leaves
//     the clients as the bottleneck. It offers no stream management, so neither side uses it.
//
// Per server the two sides take turns: a warm-up round of each that is not counted, then rounds
// in which Korvi and slixmpp each run once, the side that starts alternating. Every round is
// printed with the load average (the machine may be shared); the medians of the rounds are
// compared.
//
// Not a Google Benchmark: it prints figures.
//
//     bench_client [--servers prosody,korvi-server] [--rounds 5] [--korvi-server <path>]
#include "korvibenchtiming.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korvioutgoingclient.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvistreammanagement_p.h"
#include "korviserverprogram.h"
#include "korvitestcertificates.h"
#include "korvitestwait.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int Messages = 10'000;
constexpr int LoginTimeoutMs = 30'000;
constexpr int RunTimeoutMs = 300'000;
// korvi-server's accounts hash with few rounds: logins are not what is measured.
constexpr int PasswordIterations = 1000;

// Processor time of this process, in seconds.
double processCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Account
{
    QString user;
    QString password;
};

const Account KorviSender {u"korvi-sender"_s, u"bench-korvi-sender"_s};
const Account KorviReceiver {u"korvi-receiver"_s, u"bench-korvi-receiver"_s};
const Account SlixmppSender {u"slixmpp-sender"_s, u"bench-slixmpp-sender"_s};
const Account SlixmppReceiver {u"slixmpp-receiver"_s, u"bench-slixmpp-receiver"_s};
const Account Accounts[] {KorviSender, KorviReceiver, SlixmppSender, SlixmppReceiver};

// One server the clients log in to.
class Server
{
public:
    virtual ~Server() = default;
    virtual const char *name() const = 0;
    virtual bool start() = 0;
    virtual QString errorString() const = 0;
    virtual QString host() const = 0;
    virtual quint16 port() const = 0;
    virtual QString domain() const = 0;
    virtual QString caCertificatePath() const = 0;
    virtual KorviConfiguration configuration(const Account &account) const = 0;
    // Whether the clients must have stream management on.
    virtual bool streamManagement() const = 0;
};

class Prosody : public Server
{
public:
    const char *name() const override { return "Prosody"; }
    bool start() override
    {
        m_prosody.setLogLevel(u"info"_s);
        for (const auto &account : Accounts) {
            if (!m_prosody.registerUser(account.user, account.password)) {
                return false;
            }
        }
        return m_prosody.start();
    }
    QString errorString() const override { return m_prosody.errorString(); }
    QString host() const override { return m_prosody.host(); }
    quint16 port() const override { return m_prosody.c2sPort(); }
    QString domain() const override { return m_prosody.domain(); }
    QString caCertificatePath() const override { return m_prosody.caCertificatePath(); }
    KorviConfiguration configuration(const Account &account) const override
    {
        return m_prosody.clientConfiguration(account.user, account.password);
    }
    bool streamManagement() const override { return true; }

private:
    KorviTest::ProsodyServer m_prosody;
};

class KorviServerProgram : public Server
{
public:
    explicit KorviServerProgram(const QString &program)
        : m_program(program)
    { }

    const char *name() const override { return "korvi-server"; }
    bool start() override
    {
        if (!m_dir.isValid() || !m_certificates.create(m_dir.path())) {
            m_errorString = u"no certificates: "_s + m_certificates.errorString();
            return false;
        }
        QFile passwords(m_dir.filePath(u"users.txt"_s));
        if (!passwords.open(QIODevice::WriteOnly)) {
            m_errorString = passwords.errorString();
            return false;
        }
        for (const auto &account : Accounts) {
            passwords.write(
                KorviTest::passwordFileLine(account.user, account.password, PasswordIterations));
        }
        passwords.close();
        m_server = std::make_unique<KorviTest::ServerProgram>(m_program);
        if (!m_server->start(m_certificates, passwords.fileName())) {
            m_errorString = m_server->errorString();
            return false;
        }
        return true;
    }
    QString errorString() const override { return m_errorString; }
    QString host() const override { return u"127.0.0.1"_s; }
    quint16 port() const override { return m_server->port(); }
    QString domain() const override { return u"localhost"_s; }
    QString caCertificatePath() const override { return m_certificates.caCertificatePath(); }
    KorviConfiguration configuration(const Account &account) const override
    {
        KorviConfiguration config;
        config.setUser(account.user);
        config.setDomain(domain());
        config.setPassword(account.password);
        config.setHost(host());
        config.setPort(port());
        config.setStreamSecurityMode(KorviConfiguration::StartTlsRequired);
        config.setCaCertificates(m_certificates.caCertificates());
        // korvi-server offers PLAIN alone, over TLS; slixmpp takes it too.
        config.setDisabledSaslMechanisms({});
        return config;
    }
    bool streamManagement() const override { return false; }

private:
    QString m_program;
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
    std::unique_ptr<KorviTest::ServerProgram> m_server;
    QString m_errorString;
};

// One side's run of the messages: their rate and the clients' CPU time per message.
struct Figures
{
    double messagesPerSecond = 0;
    double cpuMicrosecondsPerMessage = 0;
    // Acknowledgement requests the sender wrote per message (Korvi only; -1 when not counted).
    double requestsPerMessage = -1;
};

// Told apart from what an earlier run left on the server (a message still in flight when its
// receiver logged out and delivered at the next login): each run's bodies carry its own mark.
QString runMark()
{
    static int runs = 0;
    return u"run %1 "_s.arg(++runs);
}

bool logIn(KorviClient &client, const Server &server, const Account &account)
{
    auto config = server.configuration(account);
    config.setResource(u"bench"_s);
    client.connectToServer(config);
    return KorviTest::waitUntil([&] { return client.isConnected(); }, LoginTimeoutMs);
}

std::optional<Figures> runKorvi(const Server &server, QString *error)
{
    KorviClient sender(KorviClient::NoManagers);
    KorviClient receiver(KorviClient::NoManagers);
    const auto logOut = [&] {
        sender.disconnectFromServer();
        receiver.disconnectFromServer();
        std::ignore = KorviTest::waitUntil(
            [&] { return !sender.isConnected() && !receiver.isConnected(); }, LoginTimeoutMs);
    };
    if (!logIn(sender, server, KorviSender) || !logIn(receiver, server, KorviReceiver)) {
        *error = u"Korvi's login failed"_s;
        return std::nullopt;
    }
    if (server.streamManagement()
        && sender.streamManagementState() != KorviClient::StreamManagementEnabled) {
        *error = u"stream management is off"_s;
        logOut();
        return std::nullopt;
    }
    // The run goes on in an event loop as an application's does; the last message ends it.
    QEventLoop loop;
    int received = 0;
    const auto mark = runMark();
    QObject::connect(&receiver, &KorviClient::messageReceived, &receiver,
                     [&](const KorviMessage &message) {
                         received += message.body().startsWith(mark);
                         if (received == Messages) {
                             loop.quit();
                         }
                     });
    const auto to = receiver.configuration().jid();
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);

    const auto &acks = sender.stream()->streamAckManager();
    const auto requestsBefore = acks.requestsSent();
    QElapsedTimer timer;
    timer.start();
    const double cpuStart = processCpuSeconds();
    for (int i = 0; i < Messages; ++i) {
        sender.send(KorviMessage({}, to, mark + u"message %1 of the benchmark"_s.arg(i)));
    }
    deadline.start(RunTimeoutMs);
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double cpu = processCpuSeconds() - cpuStart;
    const auto requests = acks.requestsSent() - requestsBefore;
    logOut();
    if (received != Messages) {
        *error = u"%1 of %2 messages arrived at Korvi's receiver"_s.arg(received).arg(Messages);
        return std::nullopt;
    }
    return Figures {Messages / seconds, cpu * 1e6 / Messages,
                    server.streamManagement() ? double(requests) / Messages : -1};
}

std::optional<Figures> runSlixmpp(const Server &server, QString *error)
{
    KorviTest::PythonPeer peer;
    const auto jid = [&](const Account &account) {
        return account.user + u'@' + server.domain() + u"/bench"_s;
    };
    if (!peer.start(QStringLiteral(KORVI_BENCH_DATA_DIR "/slixmpp_throughput.py"),
                    {server.host(), QString::number(server.port()), server.caCertificatePath(),
                     jid(SlixmppSender), SlixmppSender.password, jid(SlixmppReceiver),
                     SlixmppReceiver.password, QString::number(Messages), runMark()})) {
        *error = u"cannot start python3"_s;
        return std::nullopt;
    }
    const auto done = peer.take(u"done"_s, RunTimeoutMs + 2 * LoginTimeoutMs);
    if (!done[u"seconds"].isDouble()) {
        *error = u"slixmpp did not finish: "_s + peer.output().right(2000);
        return std::nullopt;
    }
    std::ignore = peer.waitForFinished();
    return Figures {Messages / done[u"seconds"].toDouble(),
                    done[u"cpu_seconds"].toDouble() * 1e6 / Messages};
}

void printRound(const char *server, const QString &round, const Figures &korvi,
                const Figures &slixmpp)
{
    char requests[48] = "";
    if (korvi.requestsPerMessage >= 0) {
        std::snprintf(requests, sizeof requests, "  %.4f <r/>/message", korvi.requestsPerMessage);
    }
    std::printf("%-12s %-8s korvi %8.0f messages/s %6.1f us CPU/message%s   slixmpp %8.0f "
                "messages/s %6.1f us CPU/message   (load %s)\n",
                server, qPrintable(round), korvi.messagesPerSecond, korvi.cpuMicrosecondsPerMessage,
                requests, slixmpp.messagesPerSecond, slixmpp.cpuMicrosecondsPerMessage,
                KorviBench::loadAverage().c_str());
    std::fflush(stdout);
}

// The warm-up and `rounds` counted rounds through one server; false when a run failed.
bool measure(const Server &server, int rounds)
{
    std::vector<double> korviRates;
    std::vector<double> korviCpu;
    std::vector<double> korviRequests;
    std::vector<double> slixmppRates;
    std::vector<double> slixmppCpu;
    for (int round = 0; round <= rounds; ++round) {
        std::optional<Figures> korvi;
        std::optional<Figures> slixmpp;
        QString error;
        // Korvi starts the odd rounds, slixmpp the even ones.
        if (round % 2 == 1) {
            korvi = runKorvi(server, &error);
            slixmpp = korvi ? runSlixmpp(server, &error) : std::nullopt;
        } else {
            slixmpp = runSlixmpp(server, &error);
            korvi = slixmpp ? runKorvi(server, &error) : std::nullopt;
        }
        if (!korvi || !slixmpp) {
            std::fprintf(stderr, "%s: %s\n", server.name(), qPrintable(error));
            return false;
        }
        printRound(server.name(), round == 0 ? u"warm-up"_s : u"round %1"_s.arg(round), *korvi,
                   *slixmpp);
        if (round > 0) {
            korviRates.push_back(korvi->messagesPerSecond);
            korviCpu.push_back(korvi->cpuMicrosecondsPerMessage);
            korviRequests.push_back(korvi->requestsPerMessage);
            slixmppRates.push_back(slixmpp->messagesPerSecond);
            slixmppCpu.push_back(slixmpp->cpuMicrosecondsPerMessage);
        }
    }
    const Figures korvi {KorviBench::median(korviRates), KorviBench::median(korviCpu),
                         KorviBench::median(korviRequests)};
    const Figures slixmpp {KorviBench::median(slixmppRates), KorviBench::median(slixmppCpu)};
    printRound(server.name(), u"median"_s, korvi, slixmpp);
    std::printf("%-12s korvi/slixmpp messages/s %.2f, slixmpp/korvi client CPU per message %.2f "
                "(medians of %d rounds)\n\n",
                server.name(), korvi.messagesPerSecond / slixmpp.messagesPerSecond,
                slixmpp.cpuMicrosecondsPerMessage / korvi.cpuMicrosecondsPerMessage, rounds);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption servers(u"servers"_s, u"prosody, korvi-server."_s, u"list"_s,
                                     u"prosody,korvi-server"_s);
    const QCommandLineOption rounds(u"rounds"_s, u"Counted rounds per server."_s, u"n"_s, u"5"_s);
#ifdef KORVI_SERVER_PROGRAM
    const QString defaultProgram = QStringLiteral(KORVI_SERVER_PROGRAM);
#else
    const QString defaultProgram;
#endif
    const QCommandLineOption program(u"korvi-server"_s, u"The korvi-server program."_s, u"path"_s,
                                     defaultProgram);
    parser.addOptions({servers, rounds, program});
    parser.process(app);
    const int roundCount = std::clamp(parser.value(rounds).toInt(), 1, 21);

    std::printf("%d messages per run, from the first send to the last message received; client "
                "CPU is the processor time of the process of both clients.\n\n",
                Messages);
    bool ok = true;
    for (const auto &name : parser.value(servers).split(u',')) {
        std::unique_ptr<Server> server;
        if (name == u"prosody") {
            server = std::make_unique<Prosody>();
        } else if (name == u"korvi-server") {
            if (parser.value(program).isEmpty()) {
                std::fprintf(stderr, "--korvi-server is needed\n");
                return 2;
            }
            server = std::make_unique<KorviServerProgram>(parser.value(program));
        } else {
            std::fprintf(stderr, "unknown server %s\n", qPrintable(name));
            return 2;
        }
        if (!server->start()) {
            std::fprintf(stderr, "%s did not start: %s\n", server->name(),
                         qPrintable(server->errorString()));
            return 1;
        }
        ok = measure(*server, roundCount) && ok;
    }
    return ok ? 0 : 1;
}
