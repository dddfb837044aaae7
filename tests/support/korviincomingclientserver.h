// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviincomingclient.h"
#include "korvilogger.h"
#include "korvipasswordchecker.h"
#include "korvirawsession.h"

#include <QDomElement>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>

#include <memory>
#include <optional>

namespace KorviTest {

// A password checker over a small table of accounts. It can stand for a store that is down
// (every answer forced), and hold its replies until the test releases them (a slow store).
class TablePasswordChecker : public KorviPasswordChecker
{
public:
    void addAccount(const QString &username, const QString &password);
    // The domain whose accounts the table holds ("localhost" by default).
    void setDomain(const QString &domain) { m_domain = domain; }
    // Every answer is this error instead of the table's (nothing: the table decides).
    void setForcedError(std::optional<KorviPasswordReply::Error> error) { m_forcedError = error; }
    // Whether getPassword() counts as implemented, so that DIGEST-MD5 is offered (default true).
    void setDigestSupported(bool supported) { m_digestSupported = supported; }
    // Every reply says NotAuthorized but still carries the digest of the stored password: a faulty
    // checker whose digest must not let anyone in.
    void setRefusingWithDigest(bool refusing) { m_refusingWithDigest = refusing; }
    // Replies stay unfinished until releaseReplies().
    void setHoldingReplies(bool holding) { m_holding = holding; }
    // Finishes the held replies that still exist, in the order they were asked for.
    void releaseReplies();

    // The requests asked so far.
    QList<KorviPasswordRequest> requests() const { return m_requests; }

    KorviPasswordReply *checkPassword(const KorviPasswordRequest &request) override;
    KorviPasswordReply *getDigest(const KorviPasswordRequest &request) override;
    bool hasGetPassword() const override { return m_digestSupported; }

protected:
    KorviPasswordReply::Error getPassword(const KorviPasswordRequest &request,
                                          QString &password) override;

private:
    struct Held
    {
        QPointer<KorviPasswordReply> reply;
        KorviPasswordRequest request;
        bool digest;
    };

    KorviPasswordReply *answer(const KorviPasswordRequest &request, bool digest);
    KorviPasswordReply *computed(const KorviPasswordRequest &request, bool digest);

    QHash<QString, QString> m_accounts;
    QString m_domain = QStringLiteral("localhost");
    std::optional<KorviPasswordReply::Error> m_forcedError;
    bool m_digestSupported = true;
    bool m_holding = false;
    bool m_refusingWithDigest = false;
    QList<Held> m_held;
    QList<KorviPasswordRequest> m_requests;
};

// A test server for the server side of client streams: a QTcpServer on 127.0.0.1 that hands every
// accepted connection to a KorviIncomingClient for the domain "localhost", with the checker
// above and, when given, a certificate and key for STARTTLS. It records what each stream emits
// and delivers messages to the bound stream they are addressed to, as the server core would.
class IncomingClientServer : public QTcpServer
{
    Q_OBJECT

public:
    // What one stream did.
    struct Record
    {
        QPointer<KorviIncomingClient> client;
        QList<QDomElement> elements;
        int connectedCount = 0;
        int disconnectedCount = 0;
        // Log messages of the stream as "type: text".
        QStringList log;
        QHash<QString, qint64> counters;

        bool hasLog(KorviLogger::MessageType type, const QString &text) const;
    };

    explicit IncomingClientServer(QObject *parent = nullptr);
    ~IncomingClientServer() override;

    static QString domain() { return QStringLiteral("localhost"); }

    // Listens on a free loopback port.
    bool start();

    // Settings for the streams accepted from now on.
    void setTls(const QSslCertificate &certificate, const QSslKey &key);
    void setUnencryptedAuthenticationAllowed(bool allowed) { m_unencryptedAllowed = allowed; }
    void setInactivityTimeout(int secs) { m_inactivityTimeout = secs; }
    void setCheckerEnabled(bool enabled) { m_checkerEnabled = enabled; }
    TablePasswordChecker &checker() { return m_checker; }

    // How a RawSession reaches this server over plain TCP, trusting the given configuration.
    RawSession::Target target(const QSslConfiguration &configuration = {}) const;

    // The streams in the order they were accepted; a stream is deleted after it disconnects, its
    // record stays.
    const QList<std::shared_ptr<Record>> &records() const { return m_records; }
    // Waits for the n-th stream (counting from 0) to be accepted.
    std::shared_ptr<Record> waitForRecord(int index, int timeoutMs = 10'000);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void route(const QDomElement &element);

    TablePasswordChecker m_checker;
    QSslCertificate m_certificate;
    QSslKey m_key;
    bool m_unencryptedAllowed = false;
    bool m_checkerEnabled = true;
    int m_inactivityTimeout = 0;
    QList<std::shared_ptr<Record>> m_records;
};

} // namespace KorviTest
