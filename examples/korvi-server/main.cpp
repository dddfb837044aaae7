// SPDX-License-Identifier: LGPL-2.1-or-later
// korvi-server: a KorviServer for one domain, for pointing any XMPP client at it.
//
//     korvi-server --add-user alice --passwords users.txt        (asks for the password)
//     korvi-server --domain example.test --certificate example.test.crt --key example.test.key
//                  --passwords users.txt [--address 127.0.0.1] [--port 5222] [--s2s-port 5269]
//
// The password file holds one account per line, "name:iterations:salt:hash" with the salt and the
// PBKDF2-HMAC-SHA256 hash in Base64: passwords are never stored in the clear. Hashes are computed
// on worker threads, so that password guesses do not hold up the server, and an unknown account
// costs as much as a known one; the server gives the checks of different addresses turns, so that
// guesses from one place hardly delay a login from another. Clients log in with PLAIN over TLS
// (STARTTLS with the given certificate and key). The server routes messages, presences and IQs
// between the bound resources of its accounts and, with --s2s-port, to other domains; it keeps
// no roster and no offline messages.
#include "korviglobal.h"
#include "korvilogger.h"
#include "korvipasswordchecker.h"
#include "korviserver.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFutureWatcher>
#include <QHash>
#include <QHostAddress>
#include <QPromise>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QTextStream>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <memory>

#include <csignal>
#include <optional>
#include <utility>
#include <termios.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int Iterations = 200'000;
// Fewer rounds protect nothing; more let one login hold a worker for minutes.
constexpr int MinimumIterations = 1'000;
constexpr int MaximumIterations = 10'000'000;
constexpr int SaltSize = 16;
constexpr int HashSize = 32;
// The longest localpart of a JID, in bytes of UTF-8 (RFC 7622).
constexpr qsizetype MaximumUserNameSize = 1023;

QTextStream err(stderr);

QByteArray pbkdf2(const QString &password, const QByteArray &salt, int iterations)
{
    const auto secret = password.toUtf8();
    QByteArray hash(HashSize, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), HashSize,
                          reinterpret_cast<unsigned char *>(hash.data()))
        != 1) {
        return {};
    }
    return hash;
}

struct StoredPassword
{
    int iterations = 0;
    QByteArray salt;
    QByteArray hash;
};

// A name that can stand as the localpart of a JID: not empty, not too long, and without the
// characters RFC 7622 keeps out of it (white space, controls, and "&'/:<>@); the colon also
// separates the fields of the password file.
bool isUserName(const QString &name)
{
    static constexpr QStringView excluded = u"\"&'/:<>@";
    return !name.isEmpty() && name.isValidUtf16() && name.toUtf8().size() <= MaximumUserNameSize
        && std::none_of(name.begin(), name.end(), [](QChar c) {
               return c.isSpace() || c.category() == QChar::Other_Control || excluded.contains(c);
           });
}

// One line of the password file; nothing when it is not a valid account line.
std::optional<std::pair<QString, StoredPassword>> parseAccount(const QString &line)
{
    const auto fields = line.split(u':');
    if (fields.size() != 4 || !isUserName(fields.at(0))) {
        return {};
    }
    bool ok = false;
    StoredPassword stored;
    stored.iterations = fields.at(1).toInt(&ok);
    stored.salt = QByteArray::fromBase64(fields.at(2).toLatin1());
    stored.hash = QByteArray::fromBase64(fields.at(3).toLatin1());
    if (!ok || stored.iterations < MinimumIterations || stored.iterations > MaximumIterations
        || stored.hash.size() != HashSize || stored.salt.isEmpty()) {
        return {};
    }
    return std::pair {fields.at(0), stored};
}

// Verifies passwords against the hashes of the password file; it cannot hand out passwords, so
// only PLAIN is offered (over TLS).
class FilePasswordChecker : public KorviPasswordChecker
{
public:
    bool load(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            err << "Cannot read the password file " << path << Qt::endl;
            return false;
        }
        int number = 0;
        QHash<int, int> iterationCounts;
        while (!file.atEnd()) {
            ++number;
            const auto line = QString::fromUtf8(file.readLine()).trimmed();
            if (line.isEmpty() || line.startsWith(u'#')) {
                continue;
            }
            const auto account = parseAccount(line);
            if (!account) {
                err << path << ":" << number << ": not an account line (name:iterations:salt:hash"
                    << " with " << MinimumIterations << " to " << MaximumIterations
                    << " iterations)" << Qt::endl;
                return false;
            }
            m_accounts.insert(account->first, account->second);
            ++iterationCounts[account->second.iterations];
        }
        // Unknown accounts are checked against a hash that costs what most accounts cost, so
        // that the time of a refusal does not tell whether the account exists.
        m_unknown.iterations = Iterations;
        int most = 0;
        for (auto i = iterationCounts.cbegin(); i != iterationCounts.cend(); ++i) {
            if (i.value() > most) {
                most = i.value();
                m_unknown.iterations = i.key();
            }
        }
        m_unknown.salt = QByteArray(SaltSize, 'x');
        m_unknown.hash = QByteArray(HashSize, '\0');
        return true;
    }

    // The hash is computed on a worker thread; the reply finishes on the server's thread, or not
    // at all when the stream that asked has gone meanwhile.
    KorviPasswordReply *checkPassword(const KorviPasswordRequest &request) override
    {
        auto *reply = new KorviPasswordReply(nullptr);
        const auto found = m_accounts.constFind(request.username());
        const bool known = found != m_accounts.cend();
        const StoredPassword stored = known ? *found : m_unknown;
        const auto password = request.password();

        auto *watcher = new QFutureWatcher<bool>(reply);
        QObject::connect(watcher, &QFutureWatcher<bool>::finished, reply, [reply, watcher] {
            const bool valid = watcher->future().resultCount() > 0 && watcher->result();
            reply->setError(valid ? KorviPasswordReply::NoError
                                  : KorviPasswordReply::NotAuthorized);
            reply->finish();
        });
        auto promise = std::make_shared<QPromise<bool>>();
        watcher->setFuture(promise->future());
        promise->start();
        // The server deletes the reply of a check nobody waits for any more (an abandoned
        // exchange, a closed stream): one that has not started yet costs no hash then.
        auto dropped = std::make_shared<std::atomic_bool>(false);
        QObject::connect(reply, &QObject::destroyed, [dropped] { *dropped = true; });
        QThreadPool::globalInstance()->start([promise, stored, password, known, dropped] {
            if (*dropped) {
                promise->finish();
                return;
            }
            const auto hash = pbkdf2(password, stored.salt, stored.iterations);
            const bool equal = hash.size() == HashSize
                && CRYPTO_memcmp(hash.constData(), stored.hash.constData(), HashSize) == 0;
            // OpenSSL keeps per-thread state (its error queue) that it frees when the thread
            // ends; Qt's pool threads are detached, so one may still be ending when the process
            // exits, and its state is lost. Freed here, nothing is left to lose.
            OPENSSL_thread_stop();
            promise->addResult(known && equal && !password.isEmpty());
            promise->finish();
        });
        return reply;
    }

    qsizetype size() const { return m_accounts.size(); }

private:
    QHash<QString, StoredPassword> m_accounts;
    StoredPassword m_unknown;
};

// A line without echo from the terminal, else from standard input.
QString readPassword(const QString &prompt)
{
    termios saved {};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        err << prompt << Qt::flush;
        auto silent = saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    QTextStream in(stdin);
    const auto line = in.readLine();
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        err << Qt::endl;
    }
    return line;
}

int addUser(const QString &user, const QString &path)
{
    if (!isUserName(user)) {
        err << "Not a user name (the part of a JID before the @): " << user << Qt::endl;
        return 2;
    }
    // The accounts already there, kept in their order; the user's line is replaced.
    QList<QByteArray> lines;
    if (QFile existing(path); existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly | QIODevice::Text)) {
            err << "Cannot read the password file " << path << Qt::endl;
            return 1;
        }
        while (!existing.atEnd()) {
            auto line = existing.readLine();
            if (!line.endsWith('\n')) {
                line += '\n';
            }
            lines.append(line);
        }
    }
    const auto password = readPassword(u"Password for %1: "_s.arg(user));
    if (password.isEmpty()) {
        err << "No password given" << Qt::endl;
        return 1;
    }
    QByteArray salt(SaltSize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), SaltSize) != 1) {
        err << "No random bytes for the salt" << Qt::endl;
        return 1;
    }
    const auto hash = pbkdf2(password, salt, Iterations);
    const auto entry = user.toUtf8() + ':' + QByteArray::number(Iterations) + ':'
        + salt.toBase64() + ':' + hash.toBase64() + '\n';
    const auto prefix = user.toUtf8() + ':';
    bool replaced = false;
    for (auto &line : lines) {
        if (line.startsWith(prefix)) {
            line = replaced ? QByteArray() : entry;
            replaced = true;
        }
    }
    if (!replaced) {
        lines.append(entry);
    }
    // Written to a new file that replaces the old one: a failure leaves the old file whole.
    QSaveFile file(path);
    if (hash.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        err << "Cannot write the password file " << path << Qt::endl;
        return 1;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const auto &line : std::as_const(lines)) {
        file.write(line);
    }
    if (!file.commit()) {
        err << "Cannot write the password file " << path << Qt::endl;
        return 1;
    }
    return 0;
}

// A port number from the command line: 1 to 65535, nothing else.
std::optional<quint16> parsePort(const QString &text)
{
    bool ok = false;
    const auto port = text.toUInt(&ok);
    if (!ok || port < 1 || port > 65535 || text.trimmed() != text) {
        return {};
    }
    return quint16(port);
}

// Whether the key is the certificate's own, as OpenSSL checks it.
bool keyMatchesCertificate(const QSslCertificate &certificate, const QSslKey &key)
{
    const auto der = certificate.toDer();
    const auto pem = key.toPem();
    const auto *derData = reinterpret_cast<const unsigned char *>(der.constData());
    X509 *x509 = d2i_X509(nullptr, &derData, long(der.size()));
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    const bool matches = x509 && pkey && X509_check_private_key(x509, pkey) == 1;
    EVP_PKEY_free(pkey);
    BIO_free(bio);
    X509_free(x509);
    return matches;
}

// The private key of a PEM file, whichever algorithm it uses.
QSslKey readKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const auto data = file.readAll();
    for (const auto algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(data, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull()) {
            return key;
        }
    }
    return {};
}

int pipeEnds[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"korvi-server"_s);
    QCoreApplication::setApplicationVersion(u"%1.%2.%3"_s.arg(KORVI_VERSION_MAJOR).arg(KORVI_VERSION_MINOR).arg(KORVI_VERSION_PATCH));

    QCommandLineParser parser;
    parser.setApplicationDescription(u"An XMPP server for one domain."_s);
    parser.addHelpOption();
    const QCommandLineOption domain(u"domain"_s, u"The served domain."_s, u"domain"_s);
    const QCommandLineOption certificate(u"certificate"_s, u"PEM certificate of the domain."_s,
                                         u"file"_s);
    const QCommandLineOption key(u"key"_s, u"PEM private key of the certificate."_s, u"file"_s);
    const QCommandLineOption caFile(u"ca-file"_s,
                                    u"PEM certificates of further authorities to trust."_s,
                                    u"file"_s);
    const QCommandLineOption passwords(u"passwords"_s, u"The password file."_s, u"file"_s);
    const QCommandLineOption addUserOption(u"add-user"_s,
                                           u"Adds an account to the password file and exits."_s,
                                           u"name"_s);
    const QCommandLineOption address(u"address"_s, u"Address to listen on (127.0.0.1)."_s,
                                     u"address"_s, u"127.0.0.1"_s);
    const QCommandLineOption port(u"port"_s, u"Port for clients (5222)."_s, u"port"_s, u"5222"_s);
    const QCommandLineOption s2sPort(u"s2s-port"_s,
                                     u"Port for other servers; without it no other domain is "
                                     "reached."_s,
                                     u"port"_s);
    const QCommandLineOption verbose(u"verbose"_s, u"Log the traffic as well."_s);
    parser.addOptions(
        {domain, certificate, key, caFile, passwords, addUserOption, address, port, s2sPort, verbose});
    parser.process(app);

    if (!parser.isSet(passwords)) {
        err << "--passwords is required" << Qt::endl;
        return 2;
    }
    if (parser.isSet(addUserOption)) {
        return addUser(parser.value(addUserOption), parser.value(passwords));
    }
    if (!parser.isSet(domain) || !parser.isSet(certificate) || !parser.isSet(key)) {
        parser.showHelp(2);
    }
    const QHostAddress listenAddress(parser.value(address));
    if (listenAddress.isNull()) {
        err << "Not an address: " << parser.value(address) << Qt::endl;
        return 2;
    }
    const auto clientPort = parsePort(parser.value(port));
    if (!clientPort) {
        err << "Not a port (1 to 65535): " << parser.value(port) << Qt::endl;
        return 2;
    }
    std::optional<quint16> serverPort;
    if (parser.isSet(s2sPort)) {
        serverPort = parsePort(parser.value(s2sPort));
        if (!serverPort) {
            err << "Not a port (1 to 65535): " << parser.value(s2sPort) << Qt::endl;
            return 2;
        }
    }

    FilePasswordChecker checker;
    if (!checker.load(parser.value(passwords))) {
        return 1;
    }
    const auto privateKey = readKey(parser.value(key));
    const auto certificates = QSslCertificate::fromPath(parser.value(certificate), QSsl::Pem,
                                                        QSslCertificate::PatternSyntax::FixedString);
    if (privateKey.isNull() || certificates.isEmpty()) {
        err << "The certificate or the key could not be read" << Qt::endl;
        return 1;
    }
    // With a key of another certificate every TLS handshake would fail.
    if (!keyMatchesCertificate(certificates.constFirst(), privateKey)) {
        err << "The key in " << parser.value(key) << " does not belong to the certificate in "
            << parser.value(certificate) << Qt::endl;
        return 2;
    }

    KorviLogger logger;
    logger.setLoggingType(KorviLogger::StdoutLogging);
    logger.setMessageTypes(parser.isSet(verbose) ? KorviLogger::AnyMessage
                                                 : KorviLogger::MessageTypes(
                                                       KorviLogger::InformationMessage
                                                       | KorviLogger::WarningMessage));
    KorviServer server;
    server.setLogger(&logger);
    server.setDomain(parser.value(domain));
    server.setPasswordChecker(&checker);
    server.setLocalCertificate(certificates.constFirst());
    server.setPrivateKey(privateKey);
    if (parser.isSet(caFile)) {
        server.addCaCertificates(parser.value(caFile));
    }
    if (!server.listenForClients(listenAddress, *clientPort)) {
        return 1;
    }
    if (serverPort && !server.listenForServers(listenAddress, *serverPort)) {
        return 1;
    }
    QObject::connect(&server, &KorviServer::clientConnected, &app,
                     [](const QString &jid) { QTextStream(stdout) << "+ " << jid << Qt::endl; });
    QObject::connect(&server, &KorviServer::clientDisconnected, &app,
                     [](const QString &jid) { QTextStream(stdout) << "- " << jid << Qt::endl; });
    QTextStream(stdout) << "Serving " << server.domain() << " for " << checker.size()
                        << " accounts on " << listenAddress.toString() << ' '
                        << parser.value(port) << Qt::endl;

    // SIGINT and SIGTERM close the server from the event loop.
    if (::pipe(pipeEnds) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto *notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&server] {
            server.close();
            QCoreApplication::quit();
        });
    }
    return app.exec();
}
