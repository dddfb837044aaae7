// SPDX-License-Identifier: LGPL-2.1-or-later
// The client mechanisms against Cyrus SASL's sample server as an independent implementation.
//
// sasl-sample-server speaks a line protocol on standard input and output: it prints "S: " and the
// Base64 of what it sends and reads "C: " lines. The client's first line carries the mechanism
// name, followed by a zero byte and the initial response when there is one.

#include "korvisaslclient_p.h"
#include "korvisasldigestmd5_p.h"
#include "korvisaslscram_p.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

constexpr auto SampleServer = "/usr/sbin/sasl-sample-server";
constexpr auto PasswordTool = "/usr/sbin/saslpasswd2";
constexpr int TimeoutMs = 10000;

struct Account
{
    QString user;
    QString password;
};

const QList<Account> accounts = {
    {u"alice"_s, u"pencil"_s},
    // SCRAM escapes "=" and ","; the server must see the original name.
    {u"bo=b,x"_s, u"s3cr\u00e9t, with=signs"_s},
    // DIGEST-MD5 quotes a user name outside US-ASCII and hashes user name and password in
    // ISO 8859-1 where it can hold them, each on its own.
    {u"\u00e9"_s, u"\u00e9"_s},
    {u"\u0142ukasz"_s, u"\u00e9t\u00e9"_s},
    // DIGEST-MD5 escapes the backslash inside quotes.
    {u"bob\\"_s, u"pencil"_s},
};

enum class Outcome {
    // The server neither accepted nor refused in time.
    Unfinished,
    Authenticated,
    ServerRefused,
    ClientRefused,
};

struct Exchange
{
    Outcome outcome = Outcome::Unfinished;
    // The authenticated identity as the server reports it.
    QString username;
    QString transcript;
};

} // namespace

class tst_CyrusSasl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void login_data();
    void login();

private:
    Exchange run(const QString &mechanism, const Account &account, bool serverSendsLast,
                 bool tamperWithServerData = false);

    QTemporaryDir m_dir;
};

void tst_CyrusSasl::initTestCase()
{
    QVERIFY2(QFile::exists(QString::fromLatin1(SampleServer)),
             "sasl-sample-server is missing: install sasl2-bin and libsasl2-modules");
    QVERIFY2(!QStandardPaths::findExecutable(u"stdbuf"_s).isEmpty(), "stdbuf is missing");
    QVERIFY(m_dir.isValid());

    const auto database = m_dir.filePath(u"sasldb2"_s);
    QFile config(m_dir.filePath(u"sample.conf"_s));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("sasldb_path: " + database.toUtf8() + "\n");
    config.write("mech_list: DIGEST-MD5 SCRAM-SHA-1 SCRAM-SHA-256 SCRAM-SHA-512\n");
    config.close();

    for (const auto &account : accounts) {
        QProcess passwd;
        passwd.start(QString::fromLatin1(PasswordTool),
                     {u"-p"_s, u"-c"_s, u"-f"_s, database, u"-a"_s, u"sample"_s, u"-u"_s,
                      u"example.org"_s, account.user});
        QVERIFY(passwd.waitForStarted(TimeoutMs));
        passwd.write(account.password.toUtf8() + '\n');
        passwd.closeWriteChannel();
        QVERIFY(passwd.waitForFinished(TimeoutMs));
        QVERIFY2(passwd.exitCode() == 0, passwd.readAllStandardError().constData());
    }
}

void tst_CyrusSasl::login_data()
{
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<int>("account");
    QTest::addColumn<bool>("serverSendsLast");
    QTest::addColumn<bool>("wrongPassword");

    for (const auto &mechanism :
         {u"DIGEST-MD5"_s, u"SCRAM-SHA-1"_s, u"SCRAM-SHA-256"_s, u"SCRAM-SHA-512"_s}) {
        for (int account = 0; account < accounts.size(); ++account) {
            for (const bool last : {false, true}) {
                QTest::addRow("%s %s%s", qPrintable(mechanism), qPrintable(accounts[account].user),
                              last ? " server-send-last" : "")
                    << mechanism << account << last << false;
            }
        }
        QTest::addRow("%s wrong password", qPrintable(mechanism))
            << mechanism << 0 << false << true;
    }
}

void tst_CyrusSasl::login()
{
    QFETCH(QString, mechanism);
    QFETCH(int, account);
    QFETCH(bool, serverSendsLast);
    QFETCH(bool, wrongPassword);

    auto credentials = accounts[account];
    if (wrongPassword) {
        credentials.password += u"x";
    }

    const auto exchange = run(mechanism, credentials, serverSendsLast);
    if (wrongPassword) {
        QVERIFY2(exchange.outcome == Outcome::ServerRefused, qPrintable(exchange.transcript));
        return;
    }
    QVERIFY2(exchange.outcome == Outcome::Authenticated, qPrintable(exchange.transcript));
    QCOMPARE(exchange.username, credentials.user + u"@example.org"_s);

    // The client must notice a server that does not know the password: a forged final message
    // is refused even though the server itself accepted the login.
    const auto tampered = run(mechanism, credentials, serverSendsLast, true);
    QVERIFY2(tampered.outcome == Outcome::ClientRefused, qPrintable(tampered.transcript));
}

Exchange tst_CyrusSasl::run(const QString &mechanismName, const Account &account,
                            bool serverSendsLast, bool tamperWithServerData)
{
    Exchange exchange;

    auto client = KorviSaslClient::create(*SaslMechanism::fromString(mechanismName));
    client->setHost(u"example.org"_s);
    client->setServiceType(u"xmpp"_s);
    client->setUsername(account.user);
    CredentialData credentials;
    credentials.password = account.password;
    client->setCredentials(credentials);
    QObject::connect(client.get(), &KorviLoggable::logMessage, client.get(),
                     [&exchange](auto, const QString &text) {
                         exchange.transcript += u"log: "_s + text + u'\n';
                     });

    QStringList arguments = {u"-o0"_s, QString::fromLatin1(SampleServer),
                             u"-m"_s,  mechanismName,
                             u"-s"_s,  u"xmpp"_s,
                             u"-u"_s,  u"example.org"_s};
    if (serverSendsLast) {
        arguments.append(u"-l"_s);
    }

    QProcess server;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"SASL_CONF_PATH"_s, m_dir.path());
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(u"stdbuf"_s, arguments);
    if (!server.waitForStarted(TimeoutMs)) {
        exchange.transcript = u"could not start the server"_s;
        return exchange;
    }

    const auto send = [&](const QByteArray &data) {
        exchange.transcript += u"C: "_s + QString::fromLatin1(data.toBase64()) + u'\n';
        server.write("C: " + data.toBase64() + '\n');
    };
    const auto respond = [&](QByteArray data) -> std::optional<QByteArray> {
        if (tamperWithServerData && !data.isEmpty()) {
            // Change the server's proof: the first Base64 character of a SCRAM signature, the
            // last hex digit of a DIGEST-MD5 rspauth.
            const auto pos = data.startsWith("v=") ? 2 : data.size() - 1;
            data[pos] = data.at(pos) == 'A' ? 'B' : 'A';
        }
        return client->respond(data);
    };

    const auto initial = client->respond({});
    if (!initial) {
        exchange.outcome = Outcome::ClientRefused;
        return exchange;
    }

    bool mechanismSent = false;
    bool complete = false;
    // The client has checked the server's proof.
    bool verified = false;
    int challenges = 0;
    QElapsedTimer timer;
    timer.start();

    while (timer.elapsed() < TimeoutMs) {
        if (!server.canReadLine() && !server.waitForReadyRead(200)) {
            if (server.state() == QProcess::NotRunning && !server.canReadLine()) {
                break;
            }
            continue;
        }
        const auto line = server.readLine().trimmed();
        exchange.transcript += QString::fromUtf8(line) + u'\n';

        if (line.startsWith("Username: ")) {
            // The server reports the identity once it has accepted the login.
            exchange.username = QString::fromUtf8(line.mid(10));
            exchange.outcome = verified ? Outcome::Authenticated : Outcome::ClientRefused;
            break;
        } else if (line == "Negotiation complete") {
            complete = true;
        } else if (line.startsWith("S: ")) {
            const auto data = QByteArray::fromBase64(line.mid(3));
            if (!mechanismSent) {
                // The server's mechanism list: answer with the mechanism and initial response.
                auto first = mechanismName.toUtf8();
                if (!initial->isEmpty()) {
                    first += '\0' + *initial;
                }
                send(first);
                mechanismSent = true;
            } else if (complete) {
                // Additional data of the server's success: the client's last check.
                const auto answer = respond(data);
                if (!answer || !answer->isEmpty()) {
                    exchange.outcome = Outcome::ClientRefused;
                    break;
                }
                verified = true;
            } else {
                ++challenges;
                // The second challenge of DIGEST-MD5 and SCRAM is the server's proof.
                const auto answer = challenges == 2 ? respond(data) : client->respond(data);
                if (!answer) {
                    exchange.outcome = Outcome::ClientRefused;
                    break;
                }
                verified = challenges == 2;
                send(*answer);
            }
        } else if (line.contains("authentication failure") || line.contains("SASL(-")) {
            exchange.outcome = Outcome::ServerRefused;
            break;
        }
    }

    server.kill();
    server.waitForFinished(TimeoutMs);
    return exchange;
}

QTEST_GUILESS_MAIN(tst_CyrusSasl)
#include "tst_cyrussasl.moc"
