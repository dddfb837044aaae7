// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviprivatenetwork.h"

#include "korvitestprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// Gives a test process its own network or mounts in two stages that share state through static
// error strings. The static enter functions run at the start of main() and leave a reason behind
// when they fail; start() and mountTmpfs() look at that reason before they do anything. start()
// then brings up loopback, writes the name files, mounts them over the system's and launches
// dnsmasq, in that order, stopping at the first failure. The destructor undoes the server and the
// mounts, while the addresses and links last as long as the namespace.
constexpr int ToolTimeoutMs = 10'000;
constexpr int DnsStartTimeoutMs = 10'000;
constexpr int StopTimeoutMs = 5'000;

// Why enter() did not succeed; empty after success, and before enter() ran.
QString &enterError()
{
    // Starts out with a reason instead of empty, so start() also refuses when main() never called
    // enter(), and the process's ordinary network is not touched.
    static QString error = u"The test did not enter a private network (no call to enter())"_s;
    return error;
}

// Reads errno, so it must be called straight after the failed system call, before another call can
// change it.
QString systemError(const char *what)
{
    return u"%1: %2"_s.arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Searches these three folders in this order and not PATH, which often lacks the sbin folders for
// ordinary shells. Empty when the tool is in none of them.
QString findTool(const QString &name)
{
    return QStandardPaths::findExecutable(name, {u"/usr/sbin"_s, u"/sbin"_s, u"/usr/bin"_s});
}

} // namespace

bool PrivateNetwork::isPossible()
{
    return ::geteuid() == 0;
}

void PrivateNetwork::enter()
{
    if (!isPossible()) {
        enterError() = u"A private network needs root"_s;
        return;
    }
    // The new network namespace holds only a loopback interface that is down, which is why start()
    // brings it up. The mount namespace is needed as well, for the files mounted over /etc.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        enterError() = systemError("Could not create network and mount namespaces");
        return;
    }
    // Mounts made from here on stay in this namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        enterError() = systemError("Could not make the mounts private");
        return;
    }
    // Reached only when all steps worked. After a failure halfway the text stays set and start()
    // refuses.
    enterError().clear();
}

namespace {

// Why enterMounts() did not succeed; empty after success.
QString &mountsError()
{
    // Kept apart from enterError(): a process that called only enter() still finds this text set,
    // so mountTmpfs() refuses there, and start() likewise refuses after enterMounts() alone.
    static QString error = u"The test did not enter a mount namespace (no call to enterMounts())"_s;
    return error;
}

} // namespace

void PrivateNetwork::enterMounts()
{
    if (!isPossible()) {
        mountsError() = u"Mounting a file system needs root"_s;
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        mountsError() = systemError("Could not create a mount namespace");
        return;
    }
    // A new mount namespace starts as a copy whose mounts may still be shared with the original.
    // Without this recursive change, later mounts could spread back to the host.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        mountsError() = systemError("Could not make the mounts private");
        return;
    }
    mountsError().clear();
}

bool PrivateNetwork::mountTmpfs(const QString &folder, qint64 bytes, QString &error)
{
    if (!mountsError().isEmpty()) {
        error = mountsError();
        return false;
    }
    // The size is passed in plain bytes: 1048576 becomes "size=1048576".
    const auto options = "size=" + QByteArray::number(bytes);
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData())
        != 0) {
        error = systemError("Could not mount a tmpfs");
        return false;
    }
    return true;
}

// Detaches at once even while files below the folder are open; the file system itself goes away
// when the last of them is closed.
void PrivateNetwork::unmount(const QString &folder)
{
    ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
}

PrivateNetwork::~PrivateNetwork()
{
    // Asks dnsmasq to end and kills it only after five seconds without success. The second wait
    // collects the killed process before its QProcess is destroyed.
    if (m_dns && m_dns->state() != QProcess::NotRunning) {
        m_dns->terminate();
        if (!m_dns->waitForFinished(StopTimeoutMs)) {
            m_dns->kill();
            m_dns->waitForFinished(StopTimeoutMs);
        }
    }
    // Done in the body, so it precedes the destruction of m_dir, which deletes the files that are
    // mounted here. It also uncovers the original files for a later PrivateNetwork in the same
    // process.
    for (const auto &target : std::as_const(m_mounts)) {
        ::umount2(target.constData(), MNT_DETACH);
    }
}

bool PrivateNetwork::start(const QList<Host> &hosts, const QList<Service> &services)
{
    if (!enterError().isEmpty()) {
        m_errorString = u"This test needs a network of its own, which is not available here: "_s
            + enterError();
        return false;
    }
    const auto ip = findTool(u"ip"_s);
    if (ip.isEmpty()) {
        m_errorString = u"The ip tool (iproute2) is missing"_s;
        return false;
    }
    if (!runTool(ip, {u"link"_s, u"set"_s, u"lo"_s, u"up"_s}, ToolTimeoutMs, m_errorString)) {
        return false;
    }
    QSet<QString> added;
    for (const auto &host : hosts) {
        if (host.address != u"127.0.0.1" && !added.contains(host.address)) {
            added.insert(host.address);
            if (!runTool(ip, {u"address"_s, u"add"_s, host.address + u"/8"_s, u"dev"_s, u"lo"_s},
                         ToolTimeoutMs, m_errorString)) {
                return false;
            }
        }
    }

    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_errorString = u"Could not create a temporary directory: "_s + m_dir->errorString();
        return false;
    }
    // The file hides the system's own, so it has to name localhost itself.
    QByteArray hostsFile = "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto &host : hosts) {
        hostsFile += host.address.toUtf8() + ' ' + host.name.toUtf8() + '\n';
    }
    // The order matters: a bind mount needs its source file to exist. The first failure ends the
    // chain with its reason in m_errorString, and the destructor removes what was mounted until
    // then.
    return writeFile(u"hosts"_s, hostsFile) && writeFile(u"resolv.conf"_s, "nameserver 127.0.0.1\n")
        && bindMount(u"hosts"_s, "/etc/hosts") && bindMount(u"resolv.conf"_s, "/etc/resolv.conf")
        && startDns(hosts, services);
}

bool PrivateNetwork::addLink(const QString &address)
{
    const auto ip = findTool(u"ip"_s);
    // Numbers the pair, so the first call makes kv1 and kp1 and the second kv2 and kp2. A failed
    // call uses up its number too.
    const auto number = QString::number(++m_links);
    const auto link = u"kv"_s + number;
    const auto peer = u"kp"_s + number;
    if (ip.isEmpty()
        || !runTool(ip, {u"link"_s, u"add"_s, link, u"type"_s, u"veth"_s, u"peer"_s, u"name"_s, peer},
                    ToolTimeoutMs, m_errorString)
        || !runTool(ip, {u"address"_s, u"add"_s, address + u"/24"_s, u"dev"_s, link}, ToolTimeoutMs,
                    m_errorString)
        || !runTool(ip, {u"link"_s, u"set"_s, peer, u"up"_s}, ToolTimeoutMs, m_errorString)
        || !runTool(ip, {u"link"_s, u"set"_s, link, u"up"_s}, ToolTimeoutMs, m_errorString)) {
        // Without the tool no command ran to fill in m_errorString, so the reason is set here.
        if (ip.isEmpty()) {
            m_errorString = u"The ip tool (iproute2) is missing"_s;
        }
        return false;
    }
    // A veth link counts as running a moment after both ends are up.
    const QDeadlineTimer deadline(ToolTimeoutMs);
    // Looks the interface up anew in each round, because a QNetworkInterface is a snapshot whose
    // flags do not change.
    while (!deadline.hasExpired()) {
        const auto found = QNetworkInterface::interfaceFromName(link);
        if (found.flags().testFlag(QNetworkInterface::IsRunning)) {
            return true;
        }
        QThread::msleep(20);
    }
    m_errorString = u"The link %1 did not start running"_s.arg(link);
    return false;
}

// The file is closed, and with that flushed, on return, so its content is in place before
// bindMount() uses it.
bool PrivateNetwork::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(m_dir->filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        m_errorString = u"Could not write "_s + file.fileName();
        return false;
    }
    return true;
}

bool PrivateNetwork::bindMount(const QString &name, const char *target)
{
    const auto source = QFile::encodeName(m_dir->filePath(name));
    if (::mount(source.constData(), target, nullptr, MS_BIND, nullptr) != 0) {
        m_errorString = systemError("Could not mount over ") + QString::fromLatin1(target);
        return false;
    }
    // Recorded only after the mount succeeded, so the destructor never detaches something that was
    // not mounted here.
    m_mounts.append(target);
    return true;
}

bool PrivateNetwork::startDns(const QList<Host> &hosts, const QList<Service> &services)
{
    const auto dnsmasq = findTool(u"dnsmasq"_s);
    if (dnsmasq.isEmpty()) {
        m_errorString = u"dnsmasq (Debian's dnsmasq-base) is missing"_s;
        return false;
    }
    // Staying in the foreground keeps the server a direct child, which state() and terminate()
    // need. It neither reads the hosts file nor asks other servers, so its answers come from the
    // arguments added below.
    QStringList arguments {
        u"--keep-in-foreground"_s,
        u"--no-resolv"_s,
        u"--no-hosts"_s,
        u"--no-poll"_s,
        u"--bind-interfaces"_s,
        u"--listen-address=127.0.0.1"_s,
        u"--port=53"_s,
        u"--user=root"_s,
        u"--pid-file="_s,
        u"--log-queries"_s,
        u"--log-facility="_s + m_dir->filePath(u"dnsmasq.log"_s),
    };
    // The server answers for the top-level domains of the hosts alone: other names do not exist.
    QSet<QString> zones;
    for (const auto &host : hosts) {
        arguments.append(u"--host-record=%1,%2"_s.arg(host.name, host.address));
        // Takes the last label, so "a.test" and "b.example.test" both give "test" and the set
        // holds it once.
        zones.insert(host.name.section(u'.', -1));
    }
    for (const auto &service : services) {
        // The first call fills %1 and %2 together, the next ones the lowest number left, so port
        // must come before priority. A port of 5270 and a priority of 10 end the argument with
        // ",5270,10".
        arguments.append(u"--srv-host=%1,%2,%3,%4"_s.arg(service.name, service.target)
                             .arg(service.port)
                             .arg(service.priority));
        zones.insert(service.name.section(u'.', -1));
    }
    for (const auto &zone : std::as_const(zones)) {
        arguments.append(u"--local=/%1/"_s.arg(zone));
    }

    m_dns = std::make_unique<QProcess>();
    m_dns->setProcessChannelMode(QProcess::MergedChannels);
    // A file instead of a pipe: nobody has to read it while the server runs, and its text is still
    // there for the error message below.
    m_dns->setStandardOutputFile(m_dir->filePath(u"dnsmasq.out"_s));
    m_dns->setChildProcessModifier(dieWithParent);
    m_dns->start(dnsmasq, arguments);
    // Says only that the program was launched, not that it listens yet; the probe below finds that
    // out.
    if (!m_dns->waitForStarted(ToolTimeoutMs)) {
        m_errorString = u"Could not start dnsmasq: "_s + m_dns->errorString();
        return false;
    }
    // It serves TCP as well: once that port answers, so does UDP.
    const QDeadlineTimer deadline(DnsStartTimeoutMs);
    // Each round uses a new socket and waits up to 200 ms for the connection, then pauses briefly,
    // until the deadline.
    while (!deadline.hasExpired()) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, 53);
        if (probe.waitForConnected(200)) {
            return true;
        }
        if (m_dns->state() == QProcess::NotRunning) {
            break;
        }
        QThread::msleep(20);
    }
    QFile out(m_dir->filePath(u"dnsmasq.out"_s));
    out.open(QIODevice::ReadOnly);
    m_errorString = u"dnsmasq did not start: "_s + QString::fromLocal8Bit(out.readAll());
    return false;
}

} // namespace KorviTest
