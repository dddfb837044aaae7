// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviprosodyserver.h"

#include "korvirelaynetwork.h"

#include "korvipythonpeer.h"
#include "korvitestprocess.h"
#include "korvitestsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

#include <cctype>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// ToolTimeoutMs bounds both a prosodyctl run and the wait for the prosody process to come up.
// StartTimeoutMs bounds one wait for the ports, so start() can spend it once per attempt.
// StopTimeoutMs can be spent twice in stop(), once after the terminate request and once after the
// kill.
constexpr int ToolTimeoutMs = 30'000;
constexpr int StartTimeoutMs = 20'000;
constexpr int StopTimeoutMs = 5'000;
constexpr int StartAttempts = 3;

// A Lua string literal; paths and user input are never spliced into the configuration raw.
QString luaString(const QString &text)
{
    QString escaped;
    // The two extra characters are the surrounding quotes. Escapes may still make the text grow
    // past the reserved size, which only costs a reallocation.
    escaped.reserve(text.size() + 2);
    escaped += u'"';
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
            escaped += u"\\\\"_s;
            break;
        case u'"':
            escaped += u"\\\""_s;
            break;
        case u'\n':
            escaped += u"\\n"_s;
            break;
        case u'\r':
            escaped += u"\\r"_s;
            break;
        case 0:
            escaped += u"\\0"_s;
            break;
        default:
            escaped += c;
        }
    }
    escaped += u'"';
    return escaped;
}

} // namespace

ProsodyServer::ProsodyServer()
    : m_modules(defaultModules())
{ }

// The destructor body runs before the members are destroyed, so the child process is stopped
// before m_dir removes the directory that holds its data, log and configuration.
ProsodyServer::~ProsodyServer()
{
    stop();
}

QStringList ProsodyServer::defaultModules()
{
    return {
        u"roster"_s, u"saslauth"_s,  u"tls"_s,          u"disco"_s,   u"carbons"_s,
        u"pep"_s,    u"blocklist"_s, u"vcard_legacy"_s, u"smacks"_s,  u"csi_simple"_s,
        u"ping"_s,   u"time"_s,      u"version"_s,      u"offline"_s, u"private"_s,
    };
}

// Keeps the list free of duplicates. The change reaches Prosody when writeConfig() next runs and
// the server is launched with that file, so a running server needs restart().
void ProsodyServer::enableModule(const QString &module)
{
    if (!m_modules.contains(module)) {
        m_modules.append(module);
    }
}

// This only takes the name out of the modules_enabled list and writes no modules_disabled entry. A
// name that is not in the list is ignored.
void ProsodyServer::disableModule(const QString &module)
{
    m_modules.removeAll(module);
}

// The full name is built here from the domain of this moment, so setDomain() has to come before
// it. The module and name are quoted, while config is copied as raw Lua. The arguments are filled
// in by one arg() call, so a percent sign in config is not taken for a placeholder.
void ProsodyServer::addComponent(const QString &subdomain, const QString &module,
                                 const QString &config)
{
    m_components.append(u"Component %1 %2\n%3\n"_s.arg(luaString(subdomain + u'.' + domain()),
                                                       luaString(module), config));
}

// The address is needed twice: in the component section as the one announced to clients, and in
// the global section as the one to listen on. Both copy m_host now, so setHost() must be called
// first. The port is not set here, as writeConfig() writes proxy65_ports itself.
void ProsodyServer::addProxy65()
{
    addComponent(u"proxy"_s, u"proxy65"_s,
                 u"    proxy65_address = %1\n    proxy65_open_access = true\n"_s.arg(luaString(m_host)));
    addGlobalConfig(u"proxy65_interfaces = { %1 }"_s.arg(luaString(m_host)));
}

// A Component line without a module name is how Prosody declares a component that connects from
// outside, which is why this does not go through addComponent().
void ProsodyServer::addExternalComponent(const QString &subdomain, const QString &secret)
{
    m_components.append(u"Component %1\n    component_secret = %2\n"_s.arg(
        luaString(subdomain + u'.' + domain()), luaString(secret)));
}

// The module list is built first and config is appended after it. With modules set to "muc_mam",
// the section starts with modules_enabled = { "muc_unique", "muc_mam" }, and the raw lines follow.
void ProsodyServer::addMucComponent(const QStringList &modules, const QString &config)
{
    QStringList enabled {luaString(u"muc_unique"_s)};
    for (const auto &module : modules) {
        enabled.append(luaString(module));
    }
    addComponent(u"conference"_s, u"muc"_s,
                 u"    modules_enabled = { %1 }\n"_s.arg(enabled.join(u", "_s)) + config);
}

void ProsodyServer::addGlobalConfig(const QString &lines)
{
    m_globalConfig.append(lines);
}

// Only the settings are stored. writeConfig() renders the component, because its external URL
// contains a port that pickPorts() has yet to choose. A second call replaces the first.
void ProsodyServer::addHttpFileShare(qint64 sizeLimit, bool plainHttp)
{
    m_httpFileShare = HttpFileShare {sizeLimit, plainHttp};
}

void ProsodyServer::addHostConfig(const QString &lines)
{
    m_hostConfig.append(lines);
}

// The port is 0 until pickPorts() has run, so the server has to be started first. The connection
// details go first in this fixed order and extra is appended behind them.
bool ProsodyServer::startSlixmppPeer(PythonPeer &peer, const QString &jid, const QString &password,
                                     const QStringList &extra) const
{
    return peer.start(
        dataPath(QStringLiteral("client/slixmpp_peer.py")),
        QStringList {m_host, QString::number(m_c2sPort), jid, password, caCertificatePath()}
            + extra);
}

QString ProsodyServer::directory() const
{
    return m_dir ? m_dir->path() : QString();
}

QString ProsodyServer::configPath() const
{
    return m_dir ? m_dir->filePath(u"prosody.cfg.lua"_s) : QString();
}

QString ProsodyServer::logPath() const
{
    return m_dir ? m_dir->filePath(u"prosody.log"_s) : QString();
}

// An absent log gives an empty text instead of an error. waitForPorts() relies on this, since it
// starts polling before Prosody has created the file.
QString ProsodyServer::logText() const
{
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

QSslConfiguration ProsodyServer::sslConfiguration() const
{
    return m_certificates.clientConfiguration();
}

KorviConfiguration ProsodyServer::clientConfiguration(const QString &user,
                                                      const QString &password) const
{
    return clientConfiguration(user, password, domain());
}

// The address to connect to and the XMPP domain are set separately: host() may be a bare IP
// address, while virtualHost is the name the account belongs to. Call it after start(), because
// the port is copied into the result.
KorviConfiguration ProsodyServer::clientConfiguration(const QString &user,
                                                      const QString &password,
                                                      const QString &virtualHost) const
{
    KorviConfiguration configuration;
    configuration.setUser(user);
    configuration.setDomain(virtualHost);
    configuration.setPassword(password);
    configuration.setHost(host());
    configuration.setPort(m_c2sPort);
    configuration.setStreamSecurityMode(KorviConfiguration::StartTlsRequired);
    configuration.setCaCertificates(caCertificates());
    return configuration;
}

bool ProsodyServer::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

// A server that is already running is left as it is, and settings changed since its launch are not
// applied. Otherwise the directory and certificates are prepared once, and each attempt gets new
// ports, a new configuration file and an empty log.
bool ProsodyServer::start()
{
    if (isRunning()) {
        return true;
    }
    if (!prepareDirectory()) {
        return false;
    }
    // A free port can be taken by another process before the server binds it; the server then
    // runs without it, so such a start is retried on other ports.
    for (int attempt = 0; attempt < StartAttempts; ++attempt) {
        // waitForPorts() searches the whole log, so a "Failed to open server port" line left by
        // the previous attempt would condemn this one too.
        QFile::remove(logPath());
        if (!pickPorts() || !writeConfig()) {
            return false;
        }
        switch (launch()) {
        case PortsState::Ready:
            return true;
        case PortsState::InUse:
            // Prosody keeps running when a port is taken, so it has to be stopped before the next
            // attempt. The continue belongs to the for loop, not to the switch.
            stop();
            continue;
        case PortsState::Failed:
            stop();
            return false;
        }
    }
    m_errorString = u"prosody found its ports taken on every attempt"_s;
    return false;
}

// Runs the server with the configuration that is already on disk, so writeConfig() must come
// first. The process object is kept when waitForPorts() reports a failure, and start() then calls
// stop() on it.
ProsodyServer::PortsState ProsodyServer::launch()
{
    m_process = std::make_unique<QProcess>();
    // Standard error is merged into standard output, so prosody.out collects both. waitForPorts()
    // quotes that file when the server exits before its log can explain why.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(m_dir->filePath(u"prosody.out"_s));
    m_process->setWorkingDirectory(m_dir->path());
    // The modifier runs in the child between fork and exec, and the namespace is applied to the
    // process object too, so both have to be set before start().
    m_process->setChildProcessModifier(dieWithParent);
    if (m_networkNamespace) {
        m_networkNamespace->startInside(*m_process);
    }
    m_process->start(u"prosody"_s, {u"--config"_s, configPath(), u"-F"_s});
    if (!m_process->waitForStarted(ToolTimeoutMs)) {
        m_errorString = u"Could not start prosody: "_s + m_process->errorString();
        m_process.reset();
        return PortsState::Failed;
    }
    return waitForPorts();
}

// Ports are not picked again, so clients can reconnect to the same addresses. For the same reason
// there is a single attempt: a port taken meanwhile is reported as an error instead of being
// replaced.
bool ProsodyServer::restart()
{
    stop();
    if (!m_dir || !writeConfig()) {
        return false;
    }
    // The start-up check reads the log: the earlier run's log is kept beside it.
    const QString earlier = logPath() + u".1"_s;
    // QFile::rename() refuses to overwrite an existing file, so the copy kept by an earlier
    // restart has to go first. Only the last run's log is kept this way.
    QFile::remove(earlier);
    QFile::rename(logPath(), earlier);
    const auto state = launch();
    if (state == PortsState::InUse) {
        m_errorString = u"prosody could not open its ports again"_s;
        stop();
    }
    return state == PortsState::Ready;
}

// Asks the process to end, then kills it if it is still there after StopTimeoutMs. Dropping the
// process object makes isRunning() false and turns a further call into a no-op.
void ProsodyServer::stop()
{
    if (!m_process) {
        return;
    }
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(StopTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(StopTimeoutMs);
        }
    }
    m_process.reset();
}

bool ProsodyServer::registerUser(const QString &user, const QString &password)
{
    return registerUser(user, password, domain());
}

// prosodyctl finds the account store through the configuration file, so the file is written even
// if the server has not started. The ports in it are then still 0, which start() corrects by
// writing it again. The data directory stays the same, so the account is there when the server
// comes up.
bool ProsodyServer::registerUser(const QString &user, const QString &password,
                                 const QString &host)
{
    if (!prepareDirectory() || !writeConfig()) {
        return false;
    }
    return runTool(u"prosodyctl"_s,
                   {u"--config"_s, configPath(), u"register"_s, user, host, password},
                   ToolTimeoutMs);
}

bool ProsodyServer::writeStore(const QString &user, const QString &store, const QString &luaValue)
{
    if (!prepareDirectory()) {
        return false;
    }
    // The internal storage's file names: every byte but letters and digits percent-encoded.
    const auto encode = [](const QString &name) {
        QString encoded;
        // The name is walked as UTF-8 bytes, not characters. "a.b" becomes "a%2eb", and a two-byte
        // letter such as é becomes "%c3%a9". The cast keeps bytes above 127 from reaching
        // isalnum() as negative values, which is undefined behaviour.
        for (const char c : name.toUtf8()) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                encoded += QLatin1Char(c);
            } else {
                encoded += u'%'
                    + QString::number(static_cast<unsigned char>(c), 16).rightJustified(2, u'0');
            }
        }
        return encoded;
    };
    const QDir directory(m_dir->filePath(u"data/%1/%2"_s.arg(encode(domain()), store)));
    QFile file(directory.filePath(encode(user) + u".dat"_s));
    // The order matters: mkpath(".") creates the host and store directories, without which the
    // file could not be opened. The file is a Lua chunk that returns the value, so luaValue has to
    // be a valid Lua expression.
    if (!directory.mkpath(u"."_s) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write((u"return "_s + luaValue + u";\n"_s).toUtf8()) < 0) {
        m_errorString = u"Could not write %1: %2"_s.arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

void ProsodyServer::addVirtualHost(const QString &host, const QString &config)
{
    m_virtualHosts.append(u"\nVirtualHost %1\n"_s.arg(luaString(host)) + config + u'\n');
}

// The first caller among start(), registerUser() and writeStore() creates the directory, and later
// calls reuse it. The certificates are made at that point, so the domain and extra certificate
// names have to be set before any of the three.
bool ProsodyServer::prepareDirectory()
{
    if (m_dir) {
        return true;
    }
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid()) {
        m_errorString = u"Could not create a temporary directory: "_s + dir->errorString();
        return false;
    }
    // The member is set before createCertificates(), which writes into m_dir.
    m_dir = std::move(dir);
    QDir(m_dir->path()).mkpath(u"data"_s);
    return createCertificates();
}

bool ProsodyServer::createCertificates()
{
    auto names = m_certificateNames;
    if (m_domain != defaultDomain()) {
        names.prepend(m_domain);
    }
    if (!m_certificates.create(m_dir->path(), names)) {
        m_errorString = m_certificates.errorString();
        return false;
    }
    return true;
}

bool ProsodyServer::pickPorts()
{
    if (m_networkNamespace) {
        // The listeners are made inside the namespace, where the host's address is.
        const auto *space = std::exchange(m_networkNamespace, nullptr);
        const bool picked = space->run([this] { return pickPorts(); });
        m_networkNamespace = space;
        return picked;
    }
    // All listeners stay open until every port is chosen, so the ports differ.
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    QList<quint16> ports;
    for (int i = 0; i < 7; ++i) {
        auto listener = std::make_unique<QTcpServer>();
        // Port 0 lets the system choose a free port. The listeners are closed when the vector goes
        // out of scope, which frees the ports for Prosody.
        if (!listener->listen(QHostAddress(m_host), 0)) {
            m_errorString = u"Could not find a free port: "_s + listener->errorString();
            return false;
        }
        ports.append(listener->serverPort());
        listeners.push_back(std::move(listener));
    }
    m_c2sPort = ports[0];
    m_c2sDirectTlsPort = ports[1];
    // A fixed port replaces the third one found: after setS2sPort(5269), s2s uses 5269 and
    // ports[2] is left unused. The positions of the other ports do not shift.
    m_s2sPort = m_fixedS2sPort != 0 ? m_fixedS2sPort : ports[2];
    m_httpPort = ports[3];
    m_httpsPort = ports[4];
    m_proxy65Port = ports[5];
    m_componentPort = ports[6];
    return true;
}

// Rewrites the whole file from the members, so it can run again for each attempt, account or
// restart. The order is part of the meaning: in Prosody's configuration, lines after a VirtualHost
// or Component line belong to that section, so global settings have to be finished before the
// first one.
bool ProsodyServer::writeConfig()
{
    QStringList modules;
    for (const auto &module : std::as_const(m_modules)) {
        modules.append(luaString(module));
    }
    const auto port = [](quint16 value) { return u"{ %1 }"_s.arg(value); };
    const QString certificate = m_certificates.certificatePath();
    const QString key = m_certificates.keyPath();

    QString config;
    config += u"-- Generated for one test run.\n"_s;
    config += u"run_as_root = true\n"_s;
    config += u"daemonize = false\n"_s;
    config += u"pidfile = %1\n"_s.arg(luaString(m_dir->filePath(u"prosody.pid"_s)));
    config += u"data_path = %1\n"_s.arg(luaString(m_dir->filePath(u"data"_s)));
    config += u"certificates = %1\n"_s.arg(luaString(m_certificates.certificateDirectory()));
    config
        += u"ssl = { certificate = %1, key = %2 }\n"_s.arg(luaString(certificate), luaString(key));
    const auto interfaces = u"{ %1 }"_s.arg(luaString(m_host));
    config += u"interfaces = %1\n"_s.arg(interfaces);
    config += u"local_interfaces = %1\n"_s.arg(interfaces);
    config += u"c2s_ports = %1\n"_s.arg(port(m_c2sPort));
    config += u"c2s_direct_tls_ports = %1\n"_s.arg(port(m_c2sDirectTlsPort));
    config += u"s2s_ports = %1\n"_s.arg(port(m_s2sPort));
    config += u"http_ports = %1\n"_s.arg(port(m_httpPort));
    config += u"https_ports = %1\n"_s.arg(port(m_httpsPort));
    config += u"proxy65_ports = %1\n"_s.arg(port(m_proxy65Port));
    config += u"component_ports = %1\n"_s.arg(port(m_componentPort));
    config += u"component_interfaces = %1\n"_s.arg(interfaces);
    config += u"http_interfaces = %1\n"_s.arg(interfaces);
    config += u"https_interfaces = %1\n"_s.arg(interfaces);
    config += u"log = { [%1] = %2 }\n"_s.arg(luaString(m_logLevel), luaString(logPath()));
    config += u"authentication = \"internal_hashed\"\n"_s;
    // writeStore() depends on this storage and on data_path above, as it writes the internal
    // storage's files directly.
    config += u"storage = \"internal\"\n"_s;
    config += u"allow_registration = false\n"_s;
    config += u"s2s_secure_auth = false\n"_s;
    if (m_requireEncryption) {
        config += u"c2s_require_encryption = true\n"_s;
    } else {
        config += u"c2s_require_encryption = false\n"_s;
        config += u"allow_unencrypted_plain_auth = true\n"_s;
    }
    if (!m_pluginPaths.isEmpty()) {
        QStringList paths;
        for (const auto &path : std::as_const(m_pluginPaths)) {
            paths.append(luaString(path));
        }
        config += u"plugin_paths = { %1 }\n"_s.arg(paths.join(u", "_s));
    }
    config += u"modules_enabled = { %1 }\n"_s.arg(modules.join(u", "_s));
    config += u"modules_disabled = { \"limits\" }\n"_s;
    if (m_httpFileShare) {
        config += u"https_ssl = { certificate = %1, key = %2 }\n"_s.arg(luaString(certificate),
                                                                       luaString(key));
        // This caps the body of an HTTP request for the whole server, so it has to allow a file as
        // large as the component's own limit.
        config += u"http_max_content_size = %1\n"_s.arg(m_httpFileShare->sizeLimit);
    }
    for (const auto &lines : std::as_const(m_globalConfig)) {
        config += lines + u'\n';
    }
    config += u"\nVirtualHost %1\n"_s.arg(luaString(domain()));
    for (const auto &lines : std::as_const(m_hostConfig)) {
        config += lines + u'\n';
    }
    for (const auto &virtualHost : std::as_const(m_virtualHosts)) {
        config += virtualHost;
    }
    for (const auto &component : std::as_const(m_components)) {
        config += u'\n' + component;
    }

    if (m_httpFileShare) {
        const auto jid = httpFileShareJid();
        // Prosody looks for the certificate of a component by its name.
        const QString directory = m_certificates.certificateDirectory();
        // QFile::copy() does not overwrite, and this method can run several times in one
        // directory, so old copies are removed first.
        QFile::remove(directory + u'/' + jid + u".crt"_s);
        QFile::remove(directory + u'/' + jid + u".key"_s);
        QFile::copy(certificate, directory + u'/' + jid + u".crt"_s);
        QFile::copy(key, directory + u'/' + jid + u".key"_s);
        const auto externalUrl = m_httpFileShare->plainHttp
            ? u"http://%1:%2/"_s.arg(m_domain).arg(m_httpPort)
            : u"https://%1:%2/"_s.arg(m_domain).arg(m_httpsPort);
        config += u"\nComponent %1 \"http_file_share\"\n"_s.arg(luaString(jid));
        // The component is named upload.<domain>, but its URLs use the plain domain. Setting
        // http_host makes requests for that name reach the component.
        config += u"    http_host = %1\n"_s.arg(luaString(m_domain));
        config += u"    http_external_url = %1\n"_s.arg(luaString(externalUrl));
        config += u"    http_file_share_size_limit = %1\n"_s.arg(m_httpFileShare->sizeLimit);
        // The quota is four times the size limit but at least 4 GiB. A limit of 256 MiB gives 1
        // GiB, so 4 GiB is used; a limit of 2 GiB gives 8 GiB.
        config += u"    http_file_share_daily_quota = %1\n"_s.arg(
            std::max<qint64>(4 * m_httpFileShare->sizeLimit, qint64(4) * 1024 * 1024 * 1024));
    }

    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_errorString = u"Could not write "_s + configPath();
        return false;
    }
    file.write(config.toUtf8());
    return true;
}

bool ProsodyServer::runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    // The namespace has to be spelled out, because the bare name would find this member function
    // and not the free one.
    return KorviTest::runTool(program, arguments, timeoutMs, m_errorString);
}

ProsodyServer::PortsState ProsodyServer::waitForPorts()
{
    // The server's own log tells that it, and not another process, listens on the ports.
    const QStringList expected = {
        u"Activated service 'c2s' on [%1]:%2"_s.arg(m_host).arg(m_c2sPort),
        u"Activated service 'c2s_direct_tls' on [%1]:%2"_s.arg(m_host).arg(m_c2sDirectTlsPort),
        u"Activated service 's2s' on [%1]:%2"_s.arg(m_host).arg(m_s2sPort),
    };
    // The log is read again from the start about every 50 ms. A failed port is looked for before
    // the success lines, so a server that opened c2s but lost another port counts as InUse. The
    // HTTP, proxy and component ports are not waited for.
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        const auto log = logText();
        if (log.contains(u"Failed to open server port"_s)) {
            return PortsState::InUse;
        }
        if (std::all_of(expected.begin(), expected.end(),
                        [&](const QString &line) { return log.contains(line); })) {
            return PortsState::Ready;
        }
        // An exited server would never write the expected lines, so this ends the wait early. The
        // message joins the process output with the last 4000 characters of the log.
        if (m_process->state() == QProcess::NotRunning) {
            QFile out(m_dir->filePath(u"prosody.out"_s));
            out.open(QIODevice::ReadOnly);
            m_errorString = u"prosody exited early: "_s + QString::fromLocal8Bit(out.readAll())
                + u'\n' + log.right(4000);
            return PortsState::Failed;
        }
        QThread::msleep(50);
    }
    m_errorString = u"prosody did not open its ports in time\n"_s + logText().right(4000);
    return PortsState::Failed;
}

} // namespace KorviTest
