// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviconfiguration.h"
#include "korvitestcertificates.h"

#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace KorviTest {

class NetworkNamespace;
class PythonPeer;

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

    // The lowest level of the server's log ("debug" by default, which records every stanza);
    // "info" keeps the server fast under load. The start-up check needs "info" or below.
    void setLogLevel(const QString &level) { m_logLevel = level; }

    // Adds "Component "<subdomain>.localhost" "<module>"" followed by the given lines.
    void addComponent(const QString &subdomain, const QString &module, const QString &config = {});

    // Adds the multi-user chat service "conference.<domain>" (the "muc" component with
    // mod_muc_unique) with the further component modules given, e.g. "muc_mam" or "vcard_muc",
    // and raw configuration lines for the component. Before start().
    void addMucComponent(const QStringList &modules = {}, const QString &config = {});
    // The JID of that service.
    QString mucService() const { return QStringLiteral("conference.") + domain(); }

    // Adds Prosody's HTTP file share component (XEP-0363) as "upload.<domain>", served on the
    // HTTPS port with the server's certificate: its slots name
    // https://<domain>:<https port>/file_share/..., or with `plainHttp` the plain HTTP port,
    // http://<domain>:<http port>/file_share/... Files up to `sizeLimit` bytes. Before start().
    void addHttpFileShare(qint64 sizeLimit = 256 * 1024 * 1024, bool plainHttp = false);
    // "upload.<domain>".
    QString httpFileShareJid() const { return QStringLiteral("upload.") + m_domain; }

    // Adds Prosody's SOCKS5 bytestream proxy (XEP-0065) as "proxy.<domain>", open to everyone and
    // listening on proxy65Port() of the server's address. Before start().
    void addProxy65();
    // "proxy.<domain>".
    QString proxy65Jid() const { return QStringLiteral("proxy.") + m_domain; }

    // Adds an external component (XEP-0114) "<subdomain>.<domain>" that a test connects to on
    // componentPort() with the secret (RawSession::connectAsComponent()); it may then send
    // stanzas from any JID of its domain, as a server of the federation could. Before start().
    void addExternalComponent(const QString &subdomain, const QString &secret);
    quint16 componentPort() const { return m_componentPort; }

    // A directory with modules of the test's own (mod_<name>.lua), searched before the installed
    // ones; enable them with enableModule(). Before start().
    void addPluginPath(const QString &directory) { m_pluginPaths.append(directory); }

    // Runs the server inside a network namespace of the test's own (its host an address there,
    // setHost()); its ports are picked there too. Before start().
    void setNetworkNamespace(const NetworkNamespace *networkNamespace)
    {
        m_networkNamespace = networkNamespace;
    }

    // Raw Lua lines appended to the global section, respectively to the "localhost" host section.
    void addGlobalConfig(const QString &lines);
    void addHostConfig(const QString &lines);

    // A further VirtualHost (a subdomain of the domain is covered by the certificate) with its
    // own configuration lines, e.g. "modules_disabled = { "pep" }". Before start().
    void addVirtualHost(const QString &host, const QString &config = {});

    // Starts the server and waits (at most about 20 s per attempt) until it listens on its c2s
    // and s2s ports. Returns false with errorString() set on failure.
    bool start();
    // Stops the server (SIGTERM, then SIGKILL after a grace period). Safe to call repeatedly.
    void stop();
    // Stops the server and starts it again on the same ports with the same data, with the
    // configuration as it is now (modules enabled or disabled meanwhile take effect).
    bool restart();
    bool isRunning() const;

    // Creates an account on "localhost"; works before and after start().
    bool registerUser(const QString &user, const QString &password);
    // The same on another of the server's hosts (addVirtualHost()).
    bool registerUser(const QString &user, const QString &password, const QString &host);
    // Writes what the internal storage holds for an account of "localhost" in a store (such as
    // "roster"): `luaValue` is the Lua table the store's file returns. Before the account's
    // first session, which reads it.
    bool writeStore(const QString &user, const QString &store, const QString &luaValue);

    QString errorString() const { return m_errorString; }

    // The address the server listens on and the XMPP domain / TLS peer name it serves; by default
    // 127.0.0.1 and "localhost". Change them before start(), e.g. for server-to-server tests in a
    // private network.
    static QString defaultDomain() { return QStringLiteral("localhost"); }
    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    QString domain() const { return m_domain; }
    void setDomain(const QString &domain) { m_domain = domain; }
    // A fixed server-to-server port instead of a free one (0).
    void setS2sPort(quint16 port) { m_fixedS2sPort = port; }
    // Further DNS names for the certificate (it always names the domain); before start().
    void addCertificateName(const QString &name) { m_certificateNames.append(name); }

    quint16 c2sPort() const { return m_c2sPort; }
    quint16 c2sDirectTlsPort() const { return m_c2sDirectTlsPort; }
    quint16 s2sPort() const { return m_s2sPort; }
    quint16 httpPort() const { return m_httpPort; }
    quint16 httpsPort() const { return m_httpsPort; }
    quint16 proxy65Port() const { return m_proxy65Port; }

    // The test CA and a TLS configuration that trusts only it (peer verification on).
    QList<QSslCertificate> caCertificates() const { return m_certificates.caCertificates(); }
    // The server's TLS material (valid after start()), for peers of the test that present the
    // same certificate.
    const TestCertificates &certificates() const { return m_certificates; }
    QSslConfiguration sslConfiguration() const;
    // A client configuration for an account of this server: STARTTLS on the c2s port, trusting
    // the test CA.
    KorviConfiguration clientConfiguration(const QString &user, const QString &password) const;
    // The same for an account of another of the server's hosts.
    KorviConfiguration clientConfiguration(const QString &user, const QString &password,
                                           const QString &host) const;
    // The test CA's certificate in PEM, for clients outside this process (slixmpp).
    QString caCertificatePath() const { return m_certificates.caCertificatePath(); }
    // Starts the generic slixmpp peer (tests/data/client/slixmpp_peer.py) for an account of this
    // server; `extra` follows the account's arguments (plugins, "--plain"). Does not wait for it
    // to be ready.
    bool startSlixmppPeer(PythonPeer &peer, const QString &jid, const QString &password,
                          const QStringList &extra = {}) const;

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
    PortsState launch();

    QStringList m_modules;
    QStringList m_globalConfig;
    QStringList m_hostConfig;
    QStringList m_components;
    QStringList m_virtualHosts;
    QStringList m_pluginPaths;
    struct HttpFileShare
    {
        qint64 sizeLimit;
        bool plainHttp;
    };
    std::optional<HttpFileShare> m_httpFileShare;
    bool m_requireEncryption = true;
    const NetworkNamespace *m_networkNamespace = nullptr;
    QString m_logLevel = QStringLiteral("debug");
    QString m_host = QStringLiteral("127.0.0.1");
    QString m_domain = defaultDomain();
    QStringList m_certificateNames;
    quint16 m_fixedS2sPort = 0;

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
    quint16 m_componentPort = 0;
};

} // namespace KorviTest
