// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvitestcertificates.h"

#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace KorviTest {

// A throw-away Prosody server on loopback for integration tests.
//
// start() creates a test CA and a certificate for "localhost" and all its subdomains with the
// openssl command-line tool, writes a configuration with free loopback ports into a temporary
// directory and runs "prosody -F" as a child process until stop() or destruction. Clients trust the
// server through sslConfiguration(), which holds the test CA as the only trusted root, and connect
// to host() while verifying the peer name domain().
//
// Scenarios adjust the server before start(): enableModule()/disableModule() change the loaded
// modules, addComponent() adds a component such as "muc" on a subdomain, and addGlobalConfig() /
// addHostConfig() append raw configuration lines.
class ProsodyServer
{
public:
    ProsodyServer();
    ~ProsodyServer();

    ProsodyServer(const ProsodyServer &) = delete;
    ProsodyServer &operator=(const ProsodyServer &) = delete;

    // Modules loaded by default (the "modules_enabled" list).
    static QStringList defaultModules();

    void enableModule(const QString &module);
    void disableModule(const QString &module);
    QStringList modules() const { return m_modules; }

    // Whether c2s streams must use TLS before authentication (default true). Turning it off also
    // allows PLAIN without TLS, which SASL 2 scenarios need: mod_sasl2 of this Prosody only works
    // on streams without TLS.
    void setRequireEncryption(bool required) { m_requireEncryption = required; }

    // Adds "Component "<subdomain>.localhost" "<module>"" followed by the given lines.
    void addComponent(const QString &subdomain, const QString &module, const QString &config = {});

    // Raw Lua lines appended to the global section, respectively to the "localhost" host section.
    void addGlobalConfig(const QString &lines);
    void addHostConfig(const QString &lines);

    // Starts the server and waits (at most about 20 s per attempt) until it listens on its c2s
    // ports. Returns false with errorString() set on failure.
    bool start();
    // Stops the server (SIGTERM, then SIGKILL after a grace period). Safe to call repeatedly.
    void stop();
    bool isRunning() const;

    // Creates an account on "localhost"; works before and after start().
    bool registerUser(const QString &user, const QString &password);

    QString errorString() const { return m_errorString; }

    // The address clients connect to and the XMPP domain / TLS peer name of the server.
    static QString host() { return QStringLiteral("127.0.0.1"); }
    static QString domain() { return QStringLiteral("localhost"); }

    quint16 c2sPort() const { return m_c2sPort; }
    quint16 c2sDirectTlsPort() const { return m_c2sDirectTlsPort; }
    quint16 s2sPort() const { return m_s2sPort; }
    quint16 httpPort() const { return m_httpPort; }
    quint16 httpsPort() const { return m_httpsPort; }
    quint16 proxy65Port() const { return m_proxy65Port; }

    // The test CA and a TLS configuration that trusts only it (peer verification on).
    QList<QSslCertificate> caCertificates() const { return m_certificates.caCertificates(); }
    QSslConfiguration sslConfiguration() const;

    // Paths inside the temporary directory (valid after start()).
    QString directory() const;
    QString configPath() const;
    QString logPath() const;
    // The server's debug log so far, for failure messages.
    QString logText() const;

private:
    bool prepareDirectory();
    bool createCertificates();
    bool pickPorts();
    bool writeConfig();
    bool runTool(const QString &program, const QStringList &arguments, int timeoutMs);
    enum class PortsState { Ready, InUse, Failed };
    PortsState waitForPorts();

    QStringList m_modules;
    QStringList m_globalConfig;
    QStringList m_hostConfig;
    QStringList m_components;
    bool m_requireEncryption = true;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    TestCertificates m_certificates;
    QString m_errorString;

    quint16 m_c2sPort = 0;
    quint16 m_c2sDirectTlsPort = 0;
    quint16 m_s2sPort = 0;
    quint16 m_httpPort = 0;
    quint16 m_httpsPort = 0;
    quint16 m_proxy65Port = 0;
};

} // namespace KorviTest
