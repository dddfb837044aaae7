// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviserverprogram.h"

#include "korvitestcertificates.h"
#include "korvitestprocess.h"
#include "korvitestwait.h"

#include <QFile>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QTcpServer>

#include <csignal>

#include <unistd.h>

#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// Runs korvi-server as a child process for tests, and measures processes through Linux's /proc.
// start() picks a port, sends the program's output to a temporary file and waits for the line that
// says it is serving; that file is also what output() reads. stop() ends the process and gives its
// exit code, while the destructor kills one still running. passwordFileLine() makes an entry for
// the password file that start() passes on.
QByteArray passwordFileLine(const QString &user, const QString &password, int iterations)
{
    QByteArray salt(16, Qt::Uninitialized);
    for (auto &byte : salt) {
        byte = char(QRandomGenerator::global()->bounded(256));
    }
    const auto hash = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256,
                                                         password.toUtf8(), salt, iterations, 32);
    // Fields are separated by colons, which base64 never contains; the user name must not contain
    // one either. With 4096 iterations: "alice:4096:", 24 characters of salt, ":", 44 of hash.
    return user.toUtf8() + ':' + QByteArray::number(iterations) + ':' + salt.toBase64() + ':'
        + hash.toBase64() + '\n';
}

quint16 freeLoopbackPort()
{
    // Port 0 lets the system choose. The probe closes on return, so the port is free but not
    // reserved.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

qint64 processCpuMs(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // The fields after the command, which may hold spaces and parentheses itself.
    const auto text = stat.readAll();
    // Skipping ") " makes the state field index 0, so indexes 11 and 12 are the user and system
    // time.
    const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return -1;
    }
    const auto ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    // Multiplies first to keep fractions of a second: 150 ticks at 100 per second are 1500 ms.
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

qint64 processResidentKb(qint64 pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const auto &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // "VmRSS:   5120 kB" gives 5120.
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong();
        }
    }
    return -1;
}

ServerProgram::ServerProgram(const QString &program)
    : m_program(program)
{ }

ServerProgram::~ServerProgram()
{
    if (isRunning()) {
        m_process->kill();
        m_process->waitForFinished(10'000);
    }
}

bool ServerProgram::start(const TestCertificates &certificates, const QString &passwordFile,
                          const QStringList &extraArguments, int timeoutMs)
{
    m_port = freeLoopbackPort();
    m_outputFile = std::make_unique<QTemporaryFile>();
    if (!m_outputFile->open()) {
        m_errorString = u"no file for the output of korvi-server"_s;
        return false;
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // A file cannot fill up like an unread pipe and block the server, and it can be read at any
    // time.
    m_process->setStandardOutputFile(m_outputFile->fileName());
    if (!m_environment.isEmpty()) {
        // setEnvironment() replaces the whole environment, so the system's has to be included.
        m_process->setEnvironment(QProcess::systemEnvironment() + m_environment);
    }
    const auto limit = m_fileLimit;
    // Runs in the child between fork and exec, where only simple system calls are allowed. The
    // limit survives exec, so it also holds under a wrapper.
    m_process->setChildProcessModifier([limit] {
        dieWithParent();
        if (limit) {
            const rlimit files {rlim_t(*limit), rlim_t(*limit)};
            setrlimit(RLIMIT_NOFILE, &files);
        }
    });
    QStringList arguments {u"--domain"_s,     u"localhost"_s,
                           u"--certificate"_s, certificates.certificatePath(),
                           u"--key"_s,         certificates.keyPath(),
                           u"--passwords"_s,   passwordFile,
                           u"--port"_s,        QString::number(m_port)};
    arguments += extraArguments;
    if (m_wrapper.isEmpty()) {
        m_process->start(m_program, arguments);
    } else {
        // The wrapper's first word becomes the program and the server's command line its last
        // arguments; processId() is then the wrapper's.
        m_process->start(m_wrapper.constFirst(),
                         m_wrapper.mid(1) + QStringList {m_program} + arguments);
    }
    if (!m_process->waitForStarted(timeoutMs)) {
        m_errorString = u"korvi-server did not start: "_s + m_process->errorString();
        return false;
    }
    // It says so once it listens.
    if (!waitUntil([this] { return output().contains(u"Serving localhost"_s) || !isRunning(); },
                   timeoutMs)
        || !isRunning()) {
        // After a timeout the process may still be running; stop() or the destructor ends it.
        m_errorString = u"korvi-server did not listen: "_s + output();
        return false;
    }
    return true;
}

// Gives -1 when there was no process, when it had to be killed or when it crashed, otherwise its
// exit code.
int ServerProgram::stop(int timeoutMs)
{
    if (!m_process) {
        return -1;
    }
    if (isRunning()) {
        m_process->terminate();
        if (!m_process->waitForFinished(timeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(timeoutMs);
            return -1;
        }
    }
    output();
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

qint64 ServerProgram::processId() const
{
    return m_process ? m_process->processId() : 0;
}

bool ServerProgram::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString ServerProgram::output()
{
    if (!m_outputFile) {
        return {};
    }
    // Opens the file anew, so each call returns the whole output so far, also after the process
    // has ended.
    QFile file(m_outputFile->fileName());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace KorviTest
