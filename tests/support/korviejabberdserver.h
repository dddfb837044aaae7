// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviconfiguration.h"
#include "korvitestcertificates.h"

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <utility>

namespace KorviTest {

// A throw-away ejabberd server on loopback for integration tests, of the Debian package (the
// package's own service is never used).
//
// start() creates a test CA and a certificate for "localhost" and its subdomains, writes an
// ejabberd.yml with free loopback ports into a temporary directory and runs ejabberd in the
// foreground as a child process until stop() or destruction. Each instance has its own ports, its
// own Erlang node name and distribution port (so no epmd is started and nothing is shared with
// other Erlang nodes), its own Mnesia spool, logs and cookie: tests may run several at once.
//
// By default the instance serves "localhost" with a MIX service on "mix.localhost" and the
// modules of defaultModules(). Scenarios adjust it before start(): enableModule()/disableModule()
// change the modules (with their options), setStreamManagement(), setRosterVersioning(),
// setDirectTls() and setPlainPasswords() cover the usual variations, addGlobalConfig() appends raw
// top-level YAML.
class EjabberdServer
{
public:
    EjabberdServer();
    ~EjabberdServer();

    EjabberdServer(const EjabberdServer &) = delete;
    EjabberdServer &operator=(const EjabberdServer &) = delete;

    // mod_caps, mod_carboncopy, mod_disco, mod_mam, mod_mix (on mixDomain(), channels created by
    // local users), mod_mix_pam, mod_ping, mod_pubsub (plugins flat and pep), mod_roster and
    // mod_stream_mgmt.
    static QStringList defaultModules();

    // Loads the module with `options`, YAML lines below the module's name without indentation
    // ("access_create: local"); empty for none. Replaces the options of a module already loaded.
    void enableModule(const QString &module, const QString &options = {});
    void disableModule(const QString &module);
    QStringList modules() const;

    // What a client test needs besides the defaults: archives of every message (mod_mam),
    // mod_vcard, mod_blocking, mod_privacy, mod_private, in-band registration open to loopback
    // (mod_register, without a wait between registrations), mod_offline, mod_version, mod_time,
    // mod_client_state (client state indication), and stream management that keeps a lost session for `resumeTimeoutSeconds`.
    void enableClientTestModules(int resumeTimeoutSeconds = 30);
    // mod_stream_mgmt loaded or not (loaded by default).
    void setStreamManagement(bool enabled);
    // mod_roster's "versioning" (off by default).
    void setRosterVersioning(bool enabled) { m_rosterVersioning = enabled; }
    // A second c2s listener with TLS from the first byte, on c2sDirectTlsPort() (off by default).
    void setDirectTls(bool enabled) { m_directTls = enabled; }
    // Passwords stored as given (true, the default: every SASL mechanism works) or as SCRAM
    // hashes (false: PLAIN and the SCRAM variant of the hash).
    void setPlainPasswords(bool plain) { m_plainPasswords = plain; }
    // Loads mod_proxy65, the SOCKS5 bytestream proxy (XEP-0065), as proxy65Jid(), open to every
    // user and listening on proxy65Port() of the server's address. Before start().
    void addProxy65() { m_proxy65 = true; }
    QString proxy65Jid() const { return QStringLiteral("proxy.localhost"); }
    // 0 unless addProxy65().
    quint16 proxy65Port() const { return m_proxy65 ? m_proxy65Port : 0; }
    // Raw YAML appended at the top level of the configuration; before start().
    void addGlobalConfig(const QString &yaml) { m_globalConfig.append(yaml); }

    // Starts the server and waits (about 60 s at most per attempt; ejabberd takes some seconds)
    // until it listens on its ports and answers ejabberdctl, then registers the accounts added
    // before. A port taken meanwhile by another process is retried on other ports. False with
    // errorString() set on failure.
    bool start();
    // Stops the server ("ejabberdctl stop", then SIGTERM and SIGKILL to the node if it is still
    // there). Safe to call repeatedly. The data stays until destruction.
    void stop();
    // Stops the server and starts it again on the same ports with the same data and the
    // configuration as it is now.
    bool restart();
    bool isRunning() const;

    // Creates an account on domain(); before start() the account is created when the server has
    // started.
    bool registerUser(const QString &user, const QString &password);
    // Runs "ejabberdctl <arguments>" against this instance; its output goes to `output`.
    bool runCommand(const QStringList &arguments, QString *output = nullptr);

    QString errorString() const { return m_errorString; }

    QString host() const { return m_host; }
    QString domain() const { return QStringLiteral("localhost"); }
    // The MIX service's JID.
    QString mixDomain() const { return QStringLiteral("mix.localhost"); }
    quint16 c2sPort() const { return m_c2sPort; }
    // 0 unless setDirectTls(true).
    quint16 c2sDirectTlsPort() const { return m_directTls ? m_c2sDirectTlsPort : 0; }

    // The test CA and a TLS configuration that trusts only it (peer verification on).
    QList<QSslCertificate> caCertificates() const { return m_certificates.caCertificates(); }
    QSslConfiguration sslConfiguration() const { return m_certificates.clientConfiguration(); }
    // A client configuration for an account of this server: STARTTLS on the c2s port, trusting
    // the test CA.
    KorviConfiguration clientConfiguration(const QString &user, const QString &password) const;
    // The test CA's certificate in PEM, for clients outside this process.
    QString caCertificatePath() const { return m_certificates.caCertificatePath(); }

    // Paths inside the temporary directory (valid after start()). With the environment variable
    // KORVI_KEEP_EJABBERD_DIRECTORY set, the directory stays after the test, for a look at the
    // logs.
    QString directory() const;
    QString configPath() const;
    QString logPath() const;
    // The server's log and console output so far, for failure messages.
    QString logText() const;

private:
    enum class LaunchState { Ready, PortInUse, Failed };

    bool prepareDirectory();
    bool pickPorts();
    bool writeFiles();
    LaunchState launch();
    LaunchState waitUntilReady();
    QProcessEnvironment environment() const;
    QStringList ctlArguments(const QStringList &command) const;

    QList<std::pair<QString, QString>> m_modules;
    QStringList m_globalConfig;
    QList<std::pair<QString, QString>> m_pendingUsers;
    bool m_rosterVersioning = false;
    bool m_directTls = false;
    bool m_plainPasswords = true;
    bool m_proxy65 = false;
    QString m_host = QStringLiteral("127.0.0.1");
    QString m_nodeName;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    TestCertificates m_certificates;
    QString m_errorString;

    quint16 m_c2sPort = 0;
    quint16 m_c2sDirectTlsPort = 0;
    quint16 m_distributionPort = 0;
    quint16 m_proxy65Port = 0;
};

} // namespace KorviTest
