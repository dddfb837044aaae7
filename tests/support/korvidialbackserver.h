// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidialback.h"
#include "korviincomingserver.h"
#include "korvilogger.h"
#include "korvioutgoingserver.h"

#include <QDomElement>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <optional>

namespace KorviTest {

// The header a scripted server writes for a server-to-server stream, declaring the dialback
// prefix; the attributes from, to and id only when not empty.
QByteArray serverStreamHeader(const QString &from, const QString &to, const QString &id);
// The dialback element read from the DOM, and a predicate for elements of one command.
KorviDialback parseDialback(const QDomElement &element);
std::function<bool(const QDomElement &)> isDialbackElement(KorviDialback::Command command);

// The server-to-server side of a server for one domain, standing in for the server core: it
// accepts server streams (KorviIncomingServer) on one address and port, answers their verify
// requests from its dialback secret, records what they pass on, and sends to other domains over
// one outgoing stream (KorviOutgoingServer) per domain, opened on demand.
class DialbackServer : public QTcpServer
{
    Q_OBJECT

public:
    // What one accepted stream did.
    struct Record
    {
        QPointer<KorviIncomingServer> stream;
        QPointer<QSslSocket> socket;
        QList<QDomElement> elements;
        QList<KorviDialback> verifyRequests;
        int connectedCount = 0;
        int disconnectedCount = 0;
        // Log messages of the stream and its verification streams as "type: text".
        QStringList log;

        bool hasLog(KorviLogger::MessageType type, const QString &text) const;
    };

    // What the stream to one remote domain did.
    struct Outgoing
    {
        QPointer<KorviOutgoingServer> stream;
        int connectedCount = 0;
        int disconnectedCount = 0;
        QStringList log;

        bool hasLog(KorviLogger::MessageType type, const QString &text) const;
    };

    explicit DialbackServer(const QString &domain, QObject *parent = nullptr);
    ~DialbackServer() override;

    QString domain() const { return m_domain; }
    QByteArray secret() const { return m_secret; }

    bool listenOn(const QString &address, quint16 port = 5269);

    // Settings for the streams created from now on.
    void setTls(const QSslCertificate &certificate, const QSslKey &key);
    void setCaCertificates(const QList<QSslCertificate> &certificates);
    void setUnencryptedStreamAllowed(bool allowed) { m_unencryptedAllowed = allowed; }
    // Whether verify requests are answered (default true).
    void setAnsweringVerifications(bool answering) { m_answering = answering; }

    // Queues the bytes for the remote domain; the result arrives in the returned slot.
    std::shared_ptr<std::optional<Korvi::SendResult>> send(const QString &remoteDomain,
                                                           const QByteArray &data);
    // The record of the stream to the domain; null before the first send to it.
    std::shared_ptr<Outgoing> outgoing(const QString &remoteDomain) const
    {
        return m_outgoing.value(remoteDomain);
    }

    const QList<std::shared_ptr<Record>> &records() const { return m_records; }
    // Waits for the n-th accepted stream (counting from 0).
    std::shared_ptr<Record> waitForRecord(int index, int timeoutMs = 10'000);
    // All elements passed on by any stream so far.
    QList<QDomElement> elements() const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QString m_domain;
    QByteArray m_secret;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<QSslCertificate> m_caCertificates;
    bool m_unencryptedAllowed = false;
    bool m_answering = true;
    QList<std::shared_ptr<Record>> m_records;
    QHash<QString, std::shared_ptr<Outgoing>> m_outgoing;
};

} // namespace KorviTest
