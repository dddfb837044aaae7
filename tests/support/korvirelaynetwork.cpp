// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirelaynetwork.h"

#include "korvitestprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QThread>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// Builds small private networks out of Linux network namespaces and runs a TURN server in one of
// them. NetworkNamespace holds a namespace by its descriptor and lends it out in two ways: run()
// moves the calling thread in and back through Enter, while startInside() and runTool() put a
// child process there. RelayNetwork creates three namespaces, wires them with the ip tool, waits
// for the links and only then starts the server. Failures of setup come back as an error string,
// but a thread that cannot change namespace ends the test process.
constexpr int ToolTimeoutMs = 10'000;

QString systemError(const char *what)
{
    return u"%1: %2"_s.arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Goes through thread-self because a namespace belongs to a thread, and this one may differ from
// the main thread's. The caller owns the descriptor, which is -1 on failure; O_CLOEXEC keeps it
// out of the programs that child processes execute.
int openOwnNamespace()
{
    return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// Searches just these directories, not PATH, which often lacks the sbin ones. Empty when there is
// no such tool; create() checks for that, so code that already has a namespace can rely on it.
QString ipTool()
{
    return QStandardPaths::findExecutable(u"ip"_s, {u"/usr/sbin"_s, u"/sbin"_s, u"/usr/bin"_s});
}

} // namespace

// Takes over `fd`, which create() has checked to be valid; the destructor closes it.
NetworkNamespace::NetworkNamespace(int fd)
    : m_fd(fd)
{
}

NetworkNamespace::~NetworkNamespace()
{
    ::close(m_fd);
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(QString &errorString)
{
    // Opened before unshare(), since afterwards the same path names the new namespace and there
    // would be no way back.
    const int previous = openOwnNamespace();
    if (previous < 0) {
        errorString = systemError("Could not open the own network namespace");
        return {};
    }
    // unshare() moves this thread alone into the new namespace; it is kept by its descriptor
    // and the thread goes back at once.
    if (::unshare(CLONE_NEWNET) != 0) {
        // Composed before close(), which could overwrite errno.
        errorString = systemError("Could not create a network namespace");
        ::close(previous);
        return {};
    }
    // The thread is still in the new namespace here, so this descriptor refers to the new one and
    // not to `previous`.
    const int fd = openOwnNamespace();
    const bool back = ::setns(previous, CLONE_NEWNET) == 0;
    ::close(previous);
    // Checked before `fd`, because the thread has to be back whether or not the open worked.
    // Carrying on in the wrong namespace would falsify everything the thread does later, hence the
    // abort.
    if (!back) {
        qFatal("Could not return to the test's network namespace: %s", std::strerror(errno));
    }
    if (fd < 0) {
        errorString = systemError("Could not open a new network namespace");
        return {};
    }
    // From here on the object owns the descriptor, so the early returns below release the
    // namespace.
    std::unique_ptr<NetworkNamespace> space(new NetworkNamespace(fd));
    const auto ip = ipTool();
    if (ip.isEmpty()) {
        errorString = u"The ip tool (iproute2) is missing"_s;
        return {};
    }
    if (!space->runTool(ip, {u"link"_s, u"set"_s, u"lo"_s, u"up"_s}, errorString)) {
        return {};
    }
    return space;
}

QString NetworkNamespace::path() const
{
    // Uses the process id instead of "self", because another process opens the path: with pid 4242
    // and descriptor 17 it is /proc/4242/fd/17. It holds only as long as this object lives.
    return u"/proc/%1/fd/%2"_s.arg(::getpid()).arg(m_fd);
}

// Remembers where the thread was rather than assuming the test's namespace, so nested run() calls
// unwind step by step. Failure aborts, as the function would otherwise make its sockets in the
// wrong network.
NetworkNamespace::Enter::Enter(int fd)
    : m_previous(openOwnNamespace())
{
    if (m_previous < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        qFatal("Could not enter a network namespace: %s", std::strerror(errno));
    }
}

NetworkNamespace::Enter::~Enter()
{
    if (::setns(m_previous, CLONE_NEWNET) != 0) {
        qFatal("Could not leave a network namespace: %s", std::strerror(errno));
    }
    ::close(m_previous);
}

void NetworkNamespace::startInside(QProcess &process) const
{
    // Copied so that the modifier does not refer to this object. The descriptor itself must still
    // be open when the process starts.
    const int fd = m_fd;
    // Runs in the child between fork and exec, where only async-signal-safe calls are allowed.
    // That is why a failure leaves through _exit(), and runTool() sees it as exit code 127.
    process.setChildProcessModifier([fd] {
        dieWithParent();
        if (::setns(fd, CLONE_NEWNET) != 0) {
            ::_exit(127);
        }
    });
}

bool NetworkNamespace::runTool(const QString &program, const QStringList &arguments,
                               QString &errorString) const
{
    QProcess process;
    startInside(process);
    // Puts error output into the same stream, so that readAll() below has the tool's own
    // explanation.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(ToolTimeoutMs)) {
        errorString = u"Could not start %1: %2"_s.arg(program, process.errorString());
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is tested separately. A
    // tool still running after the timeout is killed when `process` is destroyed.
    if (!process.waitForFinished(ToolTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        errorString = u"%1 %2 failed: %3"_s.arg(program, arguments.join(u' '),
                                                QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

qint64 NetworkNamespace::udpDatagramsReceived() const
{
    return run([] {
        // The thread's own view: /proc/self/net would show the main thread's namespace.
        QFile file(u"/proc/thread-self/net/snmp"_s);
        if (!file.open(QIODevice::ReadOnly)) {
            return qint64(-1);
        }
        const auto lines = QString::fromLatin1(file.readAll()).split(u'\n');
        // The file has a line of names followed by a line of values with the same prefix. The
        // colon in the prefix keeps the UdpLite lines out.
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            if (!lines[i].startsWith(u"Udp: "_s) || !lines[i + 1].startsWith(u"Udp: "_s)) {
                continue;
            }
            const auto names = lines[i].split(u' ', Qt::SkipEmptyParts);
            const auto values = lines[i + 1].split(u' ', Qt::SkipEmptyParts);
            qint64 total = 0;
            // Columns are found by name, so their order does not matter. "Udp: InDatagrams NoPorts
            // InErrors" over "Udp: 7 2 1" gives 7 + 2 + 1 = 10; a missing column gives -1 rather
            // than a sum that is too low.
            for (const auto *name : {"InDatagrams", "NoPorts", "InErrors"}) {
                const auto index = names.indexOf(QLatin1StringView(name));
                if (index < 0 || index >= values.size()) {
                    return qint64(-1);
                }
                total += values[index].toLongLong();
            }
            return total;
        }
        return qint64(-1);
    });
}

RelayNetwork::~RelayNetwork()
{
    // Stops the server while the namespace it runs in is still held; the members go after this
    // body.
    m_turn.stop();
}

bool RelayNetwork::isPossible()
{
    return ::geteuid() == 0;
}

bool RelayNetwork::start(TurnServer::Options options)
{
    // Has to come first: the options below take a plain pointer to the namespace that setUp()
    // creates. Address, port and namespace replace whatever the caller set, the other options
    // stay.
    if (!setUp()) {
        return false;
    }
    options.listeningIp = QString::fromLatin1(RelayAddress);
    options.relayIp = QString::fromLatin1(RelayAddress);
    options.port = RelayPort;
    options.networkNamespace = m_t.get();
    if (!m_turn.start(options)) {
        m_errorString = m_turn.errorString();
        return false;
    }
    return true;
}

bool RelayNetwork::setLinkUp(const NetworkNamespace &host, bool up)
{
    // Tells the hosts apart by address, so `host` must be the very object that a() or b() returns.
    // The command runs inside it because va and vb exist only there.
    const auto link = &host == m_a.get() ? u"va"_s : u"vb"_s;
    return host.runTool(ipTool(), {u"link"_s, u"set"_s, link, up ? u"up"_s : u"down"_s},
                        m_errorString);
}

bool RelayNetwork::setUp()
{
    if (!isPossible()) {
        m_errorString = u"A network of namespaces needs root"_s;
        return false;
    }
    m_t = NetworkNamespace::create(m_errorString);
    // Each step depends on the one before, so m_errorString keeps the first failure.
    m_a = m_t ? NetworkNamespace::create(m_errorString) : nullptr;
    m_b = m_a ? NetworkNamespace::create(m_errorString) : nullptr;
    if (!m_b) {
        return false;
    }
    const auto ip = ipTool();
    // Splits at every space, so no argument may contain one. The commands below stop at the first
    // failure, and their order matters: a default route is accepted only once the link has its
    // address and is up.
    const auto run = [&](const NetworkNamespace &space, const QString &command) {
        return space.runTool(ip, command.split(u' '), m_errorString);
    };
    // Interface names are per namespace, so fixed ones cannot collide with other tests.
    const bool made = run(*m_t, u"link add ta type veth peer name va netns "_s + m_a->path())
        && run(*m_t, u"link add tb type veth peer name vb netns "_s + m_b->path())
        && run(*m_t, u"address add 198.51.100.1/25 dev ta"_s)
        && run(*m_t, u"address add 198.51.100.129/25 dev tb"_s)
        && run(*m_t, u"link set ta up"_s) && run(*m_t, u"link set tb up"_s)
        && run(*m_a, u"address add 198.51.100.2/25 dev va"_s) && run(*m_a, u"link set va up"_s)
        && run(*m_a, u"route add default via 198.51.100.1"_s)
        && run(*m_b, u"address add 198.51.100.130/25 dev vb"_s) && run(*m_b, u"link set vb up"_s)
        && run(*m_b, u"route add default via 198.51.100.129"_s)
        && m_t->run([this] {
               // /proc/sys/net shows the namespace of the thread that opens it.
               QFile forwarding(u"/proc/sys/net/ipv4/ip_forward"_s);
               // The /25 masks put a (.2) into .0 to .127 and b (.130) into .128 to .255, so their
               // packets to each other go to t. Were t to forward them, the hosts would connect
               // without the relay.
               if (!forwarding.open(QIODevice::WriteOnly) || forwarding.write("0\n") != 2) {
                   m_errorString = u"Could not turn forwarding off in the relay's namespace"_s;
                   return false;
               }
               return true;
           });
    if (!made) {
        return false;
    }
    // A veth link carries traffic (and counts as running) a moment after it is up.
    const auto running = [](const NetworkNamespace &space, const QString &name) {
        // Looks the name up inside `space`, as it means nothing elsewhere. An interface that is
        // not found has no flags and counts as not running.
        return space.run([&] {
            return QNetworkInterface::interfaceFromName(name).flags().testFlag(
                QNetworkInterface::IsRunning);
        });
    };
    // One deadline for all four link ends together, not one for each.
    const QDeadlineTimer deadline(ToolTimeoutMs);
    while (!(running(*m_a, u"va"_s) && running(*m_b, u"vb"_s) && running(*m_t, u"ta"_s)
             && running(*m_t, u"tb"_s))) {
        if (deadline.hasExpired()) {
            m_errorString = u"The links of the relay network did not come up"_s;
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

} // namespace KorviTest
