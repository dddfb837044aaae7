// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <memory>
#include <optional>

namespace KorviTest {

class TestCertificates;

// One line of korvi-server's password file: the user, the PBKDF2-HMAC-SHA256 iteration count, the
// salt and the hash, as the program's --add-user writes it.
QByteArray passwordFileLine(const QString &user, const QString &password, int iterations);

// The korvi-server example in a process of its own on a free loopback port, for the domain
// "localhost" with the test certificates and the given password file.
//
//     KorviTest::ServerProgram server(KORVI_SERVER_PROGRAM);
//     QVERIFY2(server.start(certificates, passwordsPath), qPrintable(server.errorString()));
//     ... connect to QHostAddress::LocalHost, server.port() ...
class ServerProgram
{
public:
    explicit ServerProgram(const QString &program);
    ~ServerProgram();

    // Open files the process may have (its RLIMIT_NOFILE); by default what the test has.
    void setFileLimit(std::optional<int> files) { m_fileLimit = files; }
    // A program to run the server under (valgrind and its options), the server's command line
    // following them.
    void setWrapper(const QStringList &wrapper) { m_wrapper = wrapper; }
    // Environment variables for the process, as "NAME=value".
    void setEnvironment(const QStringList &variables) { m_environment = variables; }

    // Starts the server and waits until it listens; false with errorString() when it does not.
    bool start(const TestCertificates &certificates, const QString &passwordFile,
               const QStringList &extraArguments = {}, int timeoutMs = 30'000);
    // Asks the server to close (SIGTERM) and waits for its end; its exit code, -1 on a crash or
    // when it does not end in time.
    int stop(int timeoutMs = 30'000);

    quint16 port() const { return m_port; }
    qint64 processId() const;
    bool isRunning() const;
    // What the server wrote so far, standard output and error together.
    QString output();
    QString errorString() const { return m_errorString; }

private:
    QString m_program;
    QStringList m_wrapper;
    std::optional<int> m_fileLimit;
    QStringList m_environment;
    std::unique_ptr<QProcess> m_process;
    // The output goes to a file: a pipe that nobody empties while the test waits would stop
    // the server at its next log line.
    std::unique_ptr<QTemporaryFile> m_outputFile;
    QString m_errorString;
    quint16 m_port = 0;
};

// A port that was free a moment ago on 127.0.0.1.
quint16 freeLoopbackPort();

// What a process (korvi-server, Prosody) uses so far: its user and system processor time in
// milliseconds, and its resident memory in kB; -1 when it cannot be read.
qint64 processCpuMs(qint64 pid);
qint64 processResidentKb(qint64 pid);

} // namespace KorviTest
