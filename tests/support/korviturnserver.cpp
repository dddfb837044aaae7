// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviturnserver.h"

#include "korvirelaynetwork.h"
#include "korvistunmessage.h"
#include "korvitestprocess.h"
#include "korviutils.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>
#include <QUdpSocket>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// Runs coturn as a child process for tests and keeps its database, log and pid file in a temporary
// directory. A start copies the options, settles the port, launches the process and sends STUN
// Binding requests until a datagram comes back. The log, the allocation count and the credentials
// are later taken from that same directory and those copied options. With a network namespace set,
// ports are looked up and probes are sent through its run(), and processes are prepared through
// its startInside(). Echo peers are further child processes, which stop() ends before the server.
constexpr int StartTimeoutMs = 15'000;
constexpr int StopTimeoutMs = 5'000;
// Both ends of the relay range count, so a lowest port of 20000 gives 20049 as the highest. The
// lowest port is drawn from 20000 to 44999, which keeps the range at or below 45048.
constexpr int RelayPortCount = 50;

// Searches the listed directories and not PATH, since server programs often sit in /usr/sbin,
// which an ordinary user's PATH may lack. The result is empty when the program is not installed;
// callers test for that.
QString findProgram(const QString &name)
{
    return QStandardPaths::findExecutable(name, {u"/usr/bin"_s, u"/usr/sbin"_s, u"/bin"_s});
}

// Asks the process to end and kills it only when it is still there after StopTimeoutMs. Each wait
// blocks, so one stubborn process can hold the caller for up to ten seconds.
void stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(StopTimeoutMs)) {
        process.kill();
        process.waitForFinished(StopTimeoutMs);
    }
}

} // namespace

quint16 freeUdpPort(const QHostAddress &address)
{
    // Port 0 lets the system choose. The socket closes on return, which releases the port for the
    // program that is to bind it; a result of 0 means that the address could not be bound.
    QUdpSocket socket;
    if (!socket.bind(address, 0)) {
        return 0;
    }
    return socket.localPort();
}

TurnServer::~TurnServer()
{
    stop();
}

bool TurnServer::start()
{
    return start(Options());
}

bool TurnServer::start(const Options &options)
{
    // coturn also binds the port above its own (the alternate port of RFC 5780): a free port can
    // have a neighbour in use, or be taken before coturn binds it. A port of our choosing is
    // chosen again then.
    constexpr int Attempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (startOnce(options)) {
            return true;
        }
        // Looks at the caller's options and not at m_options, where startOnce() has already
        // replaced a 0 with the chosen port. A port that the caller fixed is not tried again, as
        // the next attempt would use the same one.
        if (options.port != 0 || attempt == Attempts) {
            return false;
        }
        // Ends a server that was launched but did not answer, before startOnce() replaces
        // m_process and m_dir.
        stop();
    }
}

bool TurnServer::startOnce(const Options &options)
{
    // The chosen port is written into this copy, and port(), address() and credential() read it
    // from there; the caller's options stay as they are.
    m_options = options;
    const auto turnserver = findProgram(u"turnserver"_s);
    if (turnserver.isEmpty()) {
        m_errorString = u"coturn (turnserver) is missing"_s;
        return false;
    }
    // Runs a function on the network that the server uses: in the namespace when there is one,
    // otherwise directly.
    const auto inside = [&](auto function) {
        return m_options.networkNamespace ? m_options.networkNamespace->run(function) : function();
    };
    const QHostAddress listening(m_options.listeningIp);
    if (m_options.port == 0) {
        m_options.port = inside([&] { return freeUdpPort(listening); });
    }
    // Relay ports below the ICE range, at a random place so that servers of tests running at the
    // same time rarely share them (coturn moves on from a port in use).
    const int minPort = 20000 + QRandomGenerator::global()->bounded(25000);

    // Replacing the directory removes that of an earlier start together with its log. stop()
    // leaves it in place, so that log() still works after the server has ended.
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_errorString = u"Could not create a temporary directory"_s;
        return false;
    }
    QStringList arguments {
        u"-n"_s,
        // Verbose: the log then names each allocation made and deleted (allocationCount()).
        u"--verbose"_s,
        u"--no-cli"_s,
        u"--no-tls"_s,
        u"--no-dtls"_s,
        u"--listening-ip="_s + m_options.listeningIp,
        u"--relay-ip="_s + m_options.relayIp,
        u"--listening-port=%1"_s.arg(m_options.port),
        u"--min-port=%1"_s.arg(minPort),
        u"--max-port=%1"_s.arg(minPort + RelayPortCount - 1),
        u"--realm="_s + m_options.realm,
        u"--allow-loopback-peers"_s,
        u"--userdb="_s + m_dir->filePath(u"lt.db"_s),
        u"--log-file="_s + m_dir->filePath(u"lt.log"_s),
        u"--simple-log"_s,
        u"--no-stdout-log"_s,
        u"--pidfile="_s + m_dir->filePath(u"turnserver.pid"_s),
    };
    // A secret takes the place of the fixed user: name and password are then not handed to the
    // server, and credential() derives what a client has to present.
    if (m_options.authSecret.isEmpty()) {
        arguments << u"--lt-cred-mech"_s << u"--user=%1:%2"_s.arg(m_options.user, m_options.password);
    } else {
        arguments << u"--use-auth-secret"_s << u"--static-auth-secret="_s + m_options.authSecret;
    }
    if (m_options.staleNonce > 0) {
        arguments << u"--stale-nonce=%1"_s.arg(m_options.staleNonce);
    }

    m_process = std::make_unique<QProcess>();
    // Sends error output to turnserver.out too, so that what the server prints outside its own log
    // file also reaches log().
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(m_dir->filePath(u"turnserver.out"_s));
    // Has to come before start(), because a child process modifier has no effect on a process that
    // is already running.
    if (m_options.networkNamespace) {
        m_options.networkNamespace->startInside(*m_process);
    } else {
        m_process->setChildProcessModifier(dieWithParent);
    }
    m_process->start(turnserver, arguments);
    if (!m_process->waitForStarted(StartTimeoutMs)) {
        m_errorString = u"Could not start turnserver: "_s + m_process->errorString();
        return false;
    }
    return inside([this] { return waitUntilAnswering(); });
}

// Repeats the request with waits of up to 100 ms, because a datagram sent before the server has
// bound its port is lost. Whatever datagram arrives counts as the answer; its content is not
// parsed.
bool TurnServer::waitUntilAnswering()
{
    QUdpSocket probe;
    // The wildcard address has to be of the server's address family, as an IPv4 socket cannot send
    // to an IPv6 address.
    if (!probe.bind(QHostAddress(address().protocol() == QAbstractSocket::IPv6Protocol
                                     ? QHostAddress::AnyIPv6
                                     : QHostAddress::AnyIPv4),
                    0)) {
        m_errorString = u"Could not bind a socket to probe the TURN server"_s;
        return false;
    }
    KorviStunMessage request;
    request.setType(KorviStunMessage::Binding);
    // A STUN transaction ID has 96 bits, hence 12 bytes.
    request.setId(KorviUtils::generateRandomBytes(12));
    const auto datagram = request.encode({}, true);
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process->state() == QProcess::NotRunning) {
            break;
        }
        probe.writeDatagram(datagram, address(), port());
        if (probe.waitForReadyRead(100)) {
            return true;
        }
    }
    m_errorString = u"The TURN server did not answer: "_s + log();
    return false;
}

// May be called twice or without a start, since the peer list is emptied and m_process reset.
// Options, error text and directory are kept.
void TurnServer::stop()
{
    for (auto *peer : std::as_const(m_peers)) {
        stopProcess(*peer);
        delete peer;
    }
    m_peers.clear();
    if (m_process) {
        stopProcess(*m_process);
        m_process.reset();
    }
}

// Takes at most the last 4000 bytes of each file, the process output first and coturn's own log
// after it. A file that cannot be opened is skipped, and before the first start the text is empty.
QString TurnServer::log() const
{
    if (!m_dir) {
        return {};
    }
    QString text;
    for (const auto &name : {u"turnserver.out"_s, u"lt.log"_s}) {
        QFile file(m_dir->filePath(name));
        if (file.open(QIODevice::ReadOnly)) {
            text += QString::fromLocal8Bit(file.readAll().right(4000));
        }
    }
    return text;
}

// Goes through the whole log file and not the shortened text of log(), which could lack early
// lines and so miscount. Three "new" lines and one "delete" line give 2.
int TurnServer::allocationCount() const
{
    if (!m_dir) {
        return -1;
    }
    QFile file(m_dir->filePath(u"lt.log"_s));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    int count = 0;
    for (const auto &line : file.readAll().split('\n')) {
        if (!line.contains(": session ")) {
            continue;
        }
        if (line.contains(": new, realm=")) {
            ++count;
        } else if (line.contains(": delete: realm=")) {
            --count;
        }
    }
    return count;
}

std::pair<QString, QString> TurnServer::credential(int seconds) const
{
    if (m_options.authSecret.isEmpty()) {
        return {m_options.user, m_options.password};
    }
    // The name carries its own expiry: at second 1000, with 600 seconds and the user "korvi", it
    // is "1600:korvi". The hash covers this whole text, so a client has to send the name
    // unchanged.
    const auto user
        = u"%1:%2"_s.arg(QDateTime::currentSecsSinceEpoch() + seconds).arg(m_options.user);
    const auto password = QMessageAuthenticationCode::hash(
        user.toUtf8(), m_options.authSecret.toUtf8(), QCryptographicHash::Sha1);
    return {user, QString::fromLatin1(password.toBase64())};
}

// Takes the namespace from m_options, so the server has to be started first if the peer is to run
// beside it.
quint16 TurnServer::startEchoPeer(const QString &address)
{
    const auto program = findProgram(u"turnutils_peer"_s);
    if (program.isEmpty()) {
        return 0;
    }
    const auto inside = [&](auto function) {
        return m_options.networkNamespace ? m_options.networkNamespace->run(function) : function();
    };
    const QHostAddress host(address);
    const auto port = inside([&] { return freeUdpPort(host); });
    auto *peer = new QProcess;
    // Listed before it is started, so that stop() also ends and deletes a peer that fails in one
    // of the steps below.
    m_peers.append(peer);
    peer->setProcessChannelMode(QProcess::MergedChannels);
    peer->setStandardOutputFile(QProcess::nullDevice());
    if (m_options.networkNamespace) {
        m_options.networkNamespace->startInside(*peer);
    } else {
        peer->setChildProcessModifier(dieWithParent);
    }
    peer->start(program, {u"-L"_s, address, u"-p"_s, QString::number(port)});
    if (!peer->waitForStarted(StartTimeoutMs)) {
        return 0;
    }
    // It echoes at once: wait until it does.
    const bool answering = inside([&] {
        QUdpSocket probe;
        probe.bind(QHostAddress(host.protocol() == QAbstractSocket::IPv6Protocol
                                    ? QHostAddress::AnyIPv6
                                    : QHostAddress::AnyIPv4),
                   0);
        const QDeadlineTimer deadline(StartTimeoutMs);
        while (!deadline.hasExpired() && peer->state() == QProcess::Running) {
            probe.writeDatagram("ping", host, port);
            if (probe.waitForReadyRead(100)) {
                return true;
            }
        }
        return false;
    });
    return answering ? port : 0;
}

} // namespace KorviTest
