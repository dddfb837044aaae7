// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviejabberdserver.h"

#include "korvitestprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

#include <atomic>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

constexpr auto PackagedCtl = "/usr/sbin/ejabberdctl";
constexpr auto PackagedInetrc = "/etc/ejabberd/inetrc";
constexpr int StartTimeoutMs = 60'000;
// This limit also covers the start of the node's own process in launch(), not just control
// commands.
constexpr int CommandTimeoutMs = 60'000;
constexpr int StopTimeoutMs = 20'000;
constexpr int KillTimeoutMs = 5'000;
constexpr int StartAttempts = 3;

// A YAML double-quoted scalar; paths and names are never spliced into the configuration raw.
QString yamlString(const QString &text)
{
    // Characters are escaped in a single pass, so the added backslashes are not escaped again: a"b
    // becomes "a\"b".
    QString quoted = u"\""_s;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
            quoted += u"\\\\"_s;
            break;
        case u'"':
            quoted += u"\\\""_s;
            break;
        case u'\n':
            quoted += u"\\n"_s;
            break;
        default:
            quoted += c;
        }
    }
    return quoted + u'"';
}

QString indented(const QString &lines, int spaces)
{
    // Blank lines are dropped and each kept line ends in a newline, so "default: always" with 4
    // spaces gives "    default: always\n" and empty input gives an empty string. writeFiles()
    // relies on both.
    const QString prefix(spaces, u' ');
    QString result;
    for (const auto &line : lines.split(u'\n')) {
        if (!line.trimmed().isEmpty()) {
            result += prefix + line + u'\n';
        }
    }
    return result;
}

bool writeFile(const QString &path, const QByteArray &content, QString &errorString)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) < 0) {
        errorString = u"Could not write "_s + path;
        return false;
    }
    return true;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing file reads as empty. logText() depends on this while the node has not yet written
    // its log.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each instance of the test process gets another node name.
QString uniqueNodeName()
{
    // The process id separates test processes and the counter separates instances within one: the
    // second instance in process 4711 gets a name starting with "korvi4711x1x".
    static std::atomic<int> counter = 0;
    return u"korvi%1x%2x%3"_s.arg(QCoreApplication::applicationPid())
        .arg(counter++)
        .arg(QRandomGenerator::global()->generate() % 100000);
}

// The errors of a log and its end, for failure messages.
QString logSummary(const QString &log)
{
    QStringList errors;
    for (const auto &line : log.split(u'\n')) {
        if (line.contains(u"[error]"_s) || line.contains(u"[critical]"_s)) {
            errors.append(line.left(600));
        }
    }
    // The first ten error lines come first, each cut at 600 characters, then the last 3000
    // characters of the log, which may repeat some of them.
    return errors.mid(0, 10).join(u'\n') + u"\n...\n"_s + log.right(3000);
}

} // namespace

EjabberdServer::EjabberdServer()
{
    for (const auto &module : defaultModules()) {
        m_modules.append({module, {}});
    }
    // Both modules are already in the list from the loop above, so these calls fill in their
    // options in place. The access rule "local" named here is defined in writeFiles().
    enableModule(u"mod_mix"_s, u"host: %1\naccess_create: local"_s.arg(yamlString(mixDomain())));
    enableModule(u"mod_pubsub"_s, u"plugins:\n  - flat\n  - pep"_s);
}

EjabberdServer::~EjabberdServer()
{
    // The node is stopped before the members go, because stop() still needs the control script in
    // the temporary directory.
    stop();
}

QStringList EjabberdServer::defaultModules()
{
    return {
        u"mod_caps"_s, u"mod_carboncopy"_s, u"mod_disco"_s,  u"mod_mam"_s,    u"mod_mix"_s,
        u"mod_mix_pam"_s, u"mod_ping"_s,    u"mod_pubsub"_s, u"mod_roster"_s, u"mod_stream_mgmt"_s,
    };
}

void EjabberdServer::enableModule(const QString &module, const QString &options)
{
    // Options are replaced, not merged, and a module keeps a single entry, as it becomes one key
    // in the YAML mapping. Changes reach the node with the next start() or restart(), which write
    // the configuration.
    for (auto &[name, moduleOptions] : m_modules) {
        if (name == module) {
            moduleOptions = options;
            return;
        }
    }
    m_modules.append({module, options});
}

void EjabberdServer::disableModule(const QString &module)
{
    m_modules.removeIf([&](const auto &entry) { return entry.first == module; });
}

QStringList EjabberdServer::modules() const
{
    QStringList names;
    for (const auto &entry : m_modules) {
        names.append(entry.first);
    }
    return names;
}

void EjabberdServer::enableClientTestModules(int resumeTimeoutSeconds)
{
    enableModule(u"mod_mam"_s, u"default: always"_s);
    enableModule(u"mod_stream_mgmt"_s, u"resume_timeout: %1"_s.arg(resumeTimeoutSeconds));
    enableModule(u"mod_register"_s, u"ip_access: all\naccess: all"_s);
    for (const auto &module : {u"mod_vcard"_s, u"mod_blocking"_s, u"mod_privacy"_s,
                               u"mod_private"_s, u"mod_offline"_s, u"mod_version"_s,
                               u"mod_time"_s, u"mod_client_state"_s}) {
        enableModule(module);
    }
    // Together with the open access of mod_register this lets a test create accounts in quick
    // succession, which ejabberd otherwise limits by time.
    addGlobalConfig(u"registration_timeout: infinity"_s);
}

void EjabberdServer::setStreamManagement(bool enabled)
{
    if (enabled) {
        // A module that is already enabled is left alone, since enabling it again would wipe
        // options such as resume_timeout.
        if (!modules().contains(u"mod_stream_mgmt"_s)) {
            enableModule(u"mod_stream_mgmt"_s);
        }
    } else {
        disableModule(u"mod_stream_mgmt"_s);
    }
}

KorviConfiguration EjabberdServer::clientConfiguration(const QString &user,
                                                       const QString &password) const
{
    KorviConfiguration configuration;
    configuration.setUser(user);
    configuration.setDomain(domain());
    configuration.setPassword(password);
    configuration.setHost(m_host);
    // The port is chosen in start(), and a retry there chooses another, so ask for a configuration
    // after start() has succeeded. restart() keeps the port and with it the configurations handed
    // out.
    configuration.setPort(m_c2sPort);
    configuration.setStreamSecurityMode(KorviConfiguration::StartTlsRequired);
    configuration.setCaCertificates(caCertificates());
    return configuration;
}

QString EjabberdServer::directory() const
{
    return m_dir ? m_dir->path() : QString();
}

QString EjabberdServer::configPath() const
{
    return m_dir ? m_dir->filePath(u"ejabberd.yml"_s) : QString();
}

QString EjabberdServer::logPath() const
{
    return m_dir ? m_dir->filePath(u"logs/ejabberd.log"_s) : QString();
}

QString EjabberdServer::logText() const
{
    // The directory outlives stop(), so the log can still be read after the node has ended. Before
    // the first start there is none and the text is empty.
    if (!m_dir) {
        return {};
    }
    return QString::fromUtf8(readFile(logPath()) + "\n--- console ---\n"
                             + readFile(m_dir->filePath(u"console.out"_s)));
}

bool EjabberdServer::isRunning() const
{
    // True from the moment the process is launched, before the node is ready for clients.
    // runCommand() does not check it.
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool EjabberdServer::start()
{
    if (isRunning()) {
        return true;
    }
    if (!prepareDirectory()) {
        return false;
    }
    // A free port can be taken by another process before the node binds it; ejabberd then exits,
    // and the start is retried on other ports.
    for (int attempt = 0; attempt < StartAttempts; ++attempt) {
        // Each attempt picks new ports, and the files are written again because they contain them.
        if (!pickPorts() || !writeFiles()) {
            return false;
        }
        switch (launch()) {
        case LaunchState::Ready:
            // This break leaves the switch and goes on to the registrations below, while the
            // continue in the next case moves on to the next attempt.
            break;
        case LaunchState::PortInUse:
            stop();
            continue;
        case LaunchState::Failed:
            stop();
            return false;
        }
        // The queue is emptied before it is worked off, so a later start() does not register the
        // same users again. The process is running by now, so registerUser() runs the command
        // instead of queueing.
        const auto users = std::exchange(m_pendingUsers, {});
        for (const auto &[user, password] : users) {
            if (!registerUser(user, password)) {
                return false;
            }
        }
        return true;
    }
    m_errorString = u"ejabberd found its ports taken on every attempt"_s;
    return false;
}

bool EjabberdServer::restart()
{
    stop();
    // Directory, node name, spool and ports stay the same, so the node comes back with its stored
    // data where clients expect it. Settings changed since the last launch are written out here.
    // Without an earlier start there is no directory, and the restart fails.
    if (!m_dir || !writeFiles()) {
        return false;
    }
    const auto state = launch();
    if (state != LaunchState::Ready) {
        if (state == LaunchState::PortInUse) {
            m_errorString = u"ejabberd could not open its ports again"_s;
        }
        stop();
        return false;
    }
    return true;
}

void EjabberdServer::stop()
{
    if (!m_process) {
        return;
    }
    if (m_process->state() != QProcess::NotRunning) {
        QString ignored;
        // The stop command is run here and not through runCommand(), which would overwrite
        // m_errorString: start() and restart() call stop() after a failed launch, and the reason
        // for that failure has to survive.
        QProcess ctl;
        ctl.setProcessEnvironment(environment());
        ctl.setProcessChannelMode(QProcess::MergedChannels);
        ctl.setChildProcessModifier(dieWithParent);
        ctl.start(m_dir->filePath(u"ejabberdctl"_s), ctlArguments({u"stop"_s}));
        if (ctl.waitForStarted(KillTimeoutMs) && !ctl.waitForFinished(StopTimeoutMs)) {
            ctl.kill();
            ctl.waitForFinished(KillTimeoutMs);
        }
        // The node gets time to shut down by itself, then a terminate, then a kill. The limits add
        // up to 5 + 20 + 5 s for the control command and 20 + 5 + 5 s for the node, 60 s in all.
        if (!m_process->waitForFinished(StopTimeoutMs)) {
            m_process->terminate();
            if (!m_process->waitForFinished(KillTimeoutMs)) {
                m_process->kill();
                m_process->waitForFinished(KillTimeoutMs);
            }
        }
    }
    m_process.reset();
}

bool EjabberdServer::registerUser(const QString &user, const QString &password)
{
    // Before the node runs, the user is queued and true means no more than that; a failed
    // registration then shows in the result of start().
    if (!isRunning()) {
        m_pendingUsers.append({user, password});
        return true;
    }
    return runCommand({u"register"_s, user, domain(), password});
}

bool EjabberdServer::runCommand(const QStringList &arguments, QString *output)
{
    if (!m_dir) {
        m_errorString = u"ejabberd has not been started"_s;
        return false;
    }
    QProcess ctl;
    ctl.setProcessEnvironment(environment());
    ctl.setProcessChannelMode(QProcess::MergedChannels);
    ctl.setChildProcessModifier(dieWithParent);
    // The command runs in a process of its own that reaches the node through the same
    // configuration files and home directory. This call blocks until it ends or the limit passes.
    ctl.start(m_dir->filePath(u"ejabberdctl"_s), ctlArguments(arguments));
    if (!ctl.waitForStarted(CommandTimeoutMs)) {
        m_errorString = u"Could not run ejabberdctl: "_s + ctl.errorString();
        return false;
    }
    if (!ctl.waitForFinished(CommandTimeoutMs)) {
        ctl.kill();
        ctl.waitForFinished(KillTimeoutMs);
        m_errorString = u"ejabberdctl %1 did not finish in time"_s.arg(arguments.value(0));
        return false;
    }
    const auto text = QString::fromLocal8Bit(ctl.readAll());
    // The output is handed over before the exit code is checked, so the caller also gets the text
    // of a failed command.
    if (output) {
        *output = text;
    }
    if (ctl.exitStatus() != QProcess::NormalExit || ctl.exitCode() != 0) {
        // The output is inserted last, so percent signs in it are not taken for placeholders.
        m_errorString = u"ejabberdctl %1 failed (%2): %3"_s.arg(arguments.value(0))
                            .arg(ctl.exitCode())
                            .arg(text);
        return false;
    }
    return true;
}

bool EjabberdServer::prepareDirectory()
{
    if (m_dir) {
        return true;
    }
    // The directory is held locally until it proves valid, because a set m_dir means to the other
    // methods that there is a directory to work in.
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid()) {
        m_errorString = u"Could not create a temporary directory: "_s + dir->errorString();
        return false;
    }
    m_dir = std::move(dir);
    // Setting the variable, even to an empty value, keeps configuration and logs on disk after the
    // run.
    if (qEnvironmentVariableIsSet("KORVI_KEEP_EJABBERD_DIRECTORY")) {
        m_dir->setAutoRemove(false);
    }
    const QDir root(m_dir->path());
    // spool and logs are passed to the script by ctlArguments(); home becomes $HOME in
    // environment().
    for (const auto &sub : {u"spool"_s, u"logs"_s, u"home"_s}) {
        if (!root.mkpath(sub)) {
            m_errorString = u"Could not create "_s + root.filePath(sub);
            return false;
        }
    }
    m_nodeName = uniqueNodeName();
    if (!m_certificates.create(m_dir->path(), {mixDomain()})) {
        m_errorString = m_certificates.errorString();
        return false;
    }
    // ejabberd takes key, certificate and chain from one file.
    const auto pem = readFile(m_certificates.keyPath()) + readFile(m_certificates.certificatePath())
        + readFile(m_certificates.caCertificatePath());
    if (!writeFile(root.filePath(u"server.pem"_s), pem, m_errorString)) {
        return false;
    }
    // The packaged script switches to the "ejabberd" user when run as root; the copy runs as
    // whoever runs the test, and replaces itself by the Erlang node, so that the node is this
    // harness's child and stops with it.
    auto ctl = readFile(QString::fromLatin1(PackagedCtl));
    if (ctl.isEmpty()) {
        m_errorString = u"Could not read %1 (is the ejabberd package installed?)"_s.arg(
            QString::fromLatin1(PackagedCtl));
        return false;
    }
    // Both replacements match byte for byte and leave the script unchanged where the text does not
    // occur, so the two search strings have to agree with the installed script.
    ctl.replace("\nINSTALLUSER=ejabberd\n", "\nINSTALLUSER=\n");
    ctl.replace("as_current_user) \"$@\" ;;", "as_current_user) exec \"$@\" ;;");
    const auto ctlPath = root.filePath(u"ejabberdctl"_s);
    // A newly written file has no execute permission, and the script is started directly by its
    // path.
    if (!writeFile(ctlPath, ctl, m_errorString)
        || !QFile::setPermissions(ctlPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        m_errorString = u"Could not write "_s + ctlPath;
        return false;
    }
    // A missing packaged file is no error here: it reads as empty and gives an empty copy.
    if (!writeFile(root.filePath(u"inetrc"_s), readFile(QString::fromLatin1(PackagedInetrc)),
                   m_errorString)) {
        return false;
    }
    return true;
}

bool EjabberdServer::pickPorts()
{
    // All listeners stay open until every port is chosen, so the ports differ. The distribution
    // port is bound on every interface by the node.
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    QList<quint16> ports;
    for (int i = 0; i < 4; ++i) {
        // Port 0 lets the system choose. Index 2 is the distribution port, so its place here and
        // in the assignments below must stay the same.
        auto listener = std::make_unique<QTcpServer>();
        const QHostAddress address = i == 2 ? QHostAddress(QHostAddress::AnyIPv4)
                                            : QHostAddress(m_host);
        if (!listener->listen(address, 0)) {
            m_errorString = u"Could not find a free port: "_s + listener->errorString();
            return false;
        }
        ports.append(listener->serverPort());
        listeners.push_back(std::move(listener));
    }
    m_c2sPort = ports[0];
    m_c2sDirectTlsPort = ports[1];
    m_distributionPort = ports[2];
    m_proxy65Port = ports[3];
    return true;
}

bool EjabberdServer::writeFiles()
{
    const QDir root(m_dir->path());
    // The node and the later control commands read the same node name and distribution port from
    // this file, which is how they find each other. The last option turns off Erlang crash dumps.
    const QByteArray ctlConfig = "ERL_DIST_PORT=" + QByteArray::number(m_distributionPort)
        + "\nERLANG_NODE=" + m_nodeName.toUtf8() + "@localhost\n"
        + "ERL_OPTIONS=\"-env ERL_CRASH_DUMP_BYTES 0\"\n";
    if (!writeFile(root.filePath(u"ejabberdctl.cfg"_s), ctlConfig, m_errorString)) {
        return false;
    }

    // One list entry for a client port: TLS from the first byte, or a plain start that must be
    // upgraded with STARTTLS. The latter matches the StartTlsRequired mode in
    // clientConfiguration().
    const auto listener = [&](quint16 port, bool directTls) {
        QString text = u"  -\n    port: %1\n    ip: %2\n    module: ejabberd_c2s\n"_s.arg(port).arg(
            yamlString(m_host));
        text += directTls ? u"    tls: true\n"_s : u"    starttls_required: true\n"_s;
        return text;
    };

    QString config;
    config += u"# Generated for one test run.\n"_s;
    config += u"loglevel: info\n"_s;
    config += u"hosts:\n  - %1\n"_s.arg(yamlString(domain()));
    config += u"certfiles:\n  - %1\n"_s.arg(yamlString(root.filePath(u"server.pem"_s)));
    config += u"listen:\n"_s + listener(m_c2sPort, false);
    if (m_directTls) {
        config += listener(m_c2sDirectTlsPort, true);
    }
    config += u"auth_method: internal\n"_s;
    config += u"auth_password_format: %1\n"_s.arg(m_plainPasswords ? u"plain"_s : u"scram"_s);
    config += u"s2s_access: none\n"_s;
    config += u"acl:\n  local:\n    user_regexp: \"\"\n"_s;
    config += u"access_rules:\n  local:\n    allow: local\n"_s;
    // The control script needs this permission; registerUser() and the status check in
    // waitUntilReady() depend on it.
    config += u"api_permissions:\n  \"console commands\":\n    from:\n      - ejabberd_ctl\n"
              "    who: all\n    what: \"*\"\n"_s;
    config += u"modules:\n"_s;
    for (const auto &[module, options] : std::as_const(m_modules)) {
        auto moduleOptions = options;
        if (module == u"mod_roster") {
            // The leading newline separates this line from existing options. If there are none it
            // leaves a blank first line, which indented() drops.
            moduleOptions += u"\nversioning: %1"_s.arg(m_rosterVersioning ? u"true"_s
                                                                         : u"false"_s);
        }
        const auto body = indented(moduleOptions, 4);
        // A module without options needs an explicit empty mapping, as in "  mod_ping: {}".
        // Otherwise the options follow on their own lines, less their last newline, since the
        // format adds one.
        config += u"  %1:%2\n"_s.arg(module, body.isEmpty() ? u" {}"_s : u'\n' + body.chopped(1));
    }
    // This entry still belongs to the modules mapping, so it has to come before the global lines,
    // which start at the top level again. It is written here because its port is known only after
    // pickPorts().
    if (m_proxy65) {
        config += u"  mod_proxy65:\n    ip: %1\n    port: %2\n"_s.arg(
            yamlString(m_host), QString::number(m_proxy65Port));
    }
    for (const auto &yaml : std::as_const(m_globalConfig)) {
        config += yaml + u'\n';
    }
    return writeFile(configPath(), config.toUtf8(), m_errorString);
}

QProcessEnvironment EjabberdServer::environment() const
{
    auto environment = QProcessEnvironment::systemEnvironment();
    // The Erlang cookie is written to and read from $HOME.
    environment.insert(u"HOME"_s, m_dir->filePath(u"home"_s));
    // Values inherited from the caller's environment are removed, so that the files and arguments
    // of this instance decide.
    for (const auto &name : {u"EJABBERD_CONFIG_PATH"_s, u"EJABBERDCTL_CONFIG_PATH"_s,
                             u"ERLANG_NODE"_s, u"ERL_DIST_PORT"_s, u"CONFIG_DIR"_s,
                             u"SPOOL_DIR"_s, u"LOGS_DIR"_s}) {
        environment.remove(name);
    }
    return environment;
}

QStringList EjabberdServer::ctlArguments(const QStringList &command) const
{
    const QDir root(m_dir->path());
    return QStringList {u"--config-dir"_s, root.path(),
                        u"--config"_s,     configPath(),
                        u"--ctl-config"_s, root.filePath(u"ejabberdctl.cfg"_s),
                        u"--spool"_s,      root.filePath(u"spool"_s),
                        u"--logs"_s,       root.filePath(u"logs"_s)}
        + command;
}

EjabberdServer::LaunchState EjabberdServer::launch()
{
    // waitUntilReady() searches the log for messages, and lines of an earlier launch would pass
    // for those of this one. The console file is truncated by QProcess when the process starts.
    QFile::remove(logPath());
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment());
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(m_dir->filePath(u"console.out"_s));
    m_process->setWorkingDirectory(m_dir->path());
    m_process->setChildProcessModifier(dieWithParent);
    // In the foreground the node does not detach, so m_process follows its whole life.
    m_process->start(m_dir->filePath(u"ejabberdctl"_s), ctlArguments({u"foreground"_s}));
    if (!m_process->waitForStarted(CommandTimeoutMs)) {
        m_errorString = u"Could not start ejabberd: "_s + m_process->errorString();
        // Without a process object isRunning() is false and the stop() that follows in the callers
        // returns at once.
        m_process.reset();
        return LaunchState::Failed;
    }
    return waitUntilReady();
}

EjabberdServer::LaunchState EjabberdServer::waitUntilReady()
{
    // The node's own log tells that it, and not another process, listens on the ports.
    QStringList expected
        = {u"Start accepting TCP connections at %1:%2 for ejabberd_c2s"_s.arg(m_host).arg(
            m_c2sPort)};
    if (m_directTls) {
        expected.append(u"Start accepting TLS connections at %1:%2 for ejabberd_c2s"_s.arg(m_host)
                            .arg(m_c2sDirectTlsPort));
    }
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        const auto log = logText();
        if (m_process->state() == QProcess::NotRunning) {
            // The result decides what the callers do: start() tries again on other ports, while
            // restart() gives up because it has to keep the old ones.
            if (log.contains(u"eaddrinuse"_s) || log.contains(u"address already in use"_s)) {
                return LaunchState::PortInUse;
            }
            m_errorString = u"ejabberd exited early:\n"_s + logSummary(log);
            return LaunchState::Failed;
        }
        // A configuration it refuses leaves the node running without the application.
        if (log.contains(u"Failed to start ejabberd application"_s)) {
            m_errorString = u"ejabberd refused to start:\n"_s + logSummary(log);
            return LaunchState::Failed;
        }
        if (std::all_of(expected.begin(), expected.end(),
                        [&](const QString &line) { return log.contains(line); })) {
            // The log lines alone do not prove that a client gets through, so a connection is
            // tried as well and dropped at once.
            QTcpSocket probe;
            probe.connectToHost(m_host, m_c2sPort);
            if (probe.waitForConnected(2'000)) {
                probe.abort();
                // Commands must work before start() registers its queued users. A failed status
                // leaves its message in m_errorString though the loop goes on, so that string has
                // meaning only after a call has returned false.
                if (runCommand({u"status"_s})) {
                    return LaunchState::Ready;
                }
            }
        }
        // The deadline is checked once per round, so a slow status command can stretch the wait
        // beyond the 60 s.
        QThread::msleep(100);
    }
    m_errorString = u"ejabberd did not become ready in time:\n"_s + logSummary(logText());
    return LaunchState::Failed;
}

} // namespace KorviTest
