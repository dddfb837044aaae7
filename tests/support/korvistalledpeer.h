// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QString>
#include <QTcpServer>

namespace KorviTest {

// A federating server that stops reading: for each server-to-server stream opened to it, it
// answers the header, requires STARTTLS (with the certificate and key given), answers the
// dialback request "valid" without asking back, and from then on takes nothing more of the
// connection: what is sent to it fills the kernel's buffers and then the sender's. Without any
// library code on its side; matching is by substrings, enough for the streams of korvi-server.
//
//     KorviTest::StalledPeer peer(u"127.0.0.1"_s, certificate, key);
//     peer.listen(QHostAddress::LocalHost, 5269);
class StalledPeer : public QTcpServer
{
    Q_OBJECT

public:
    StalledPeer(const QString &domain, const QSslCertificate &certificate, const QSslKey &key,
                QObject *parent = nullptr);

    // Connections accepted, and those that reached the "valid" answer.
    int connections() const { return m_connections; }
    int accepted() const { return m_accepted; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onReadyRead(QSslSocket *socket);
    QByteArray header() const;

    QString m_domain;
    QSslCertificate m_certificate;
    QSslKey m_key;
    int m_connections = 0;
    int m_accepted = 0;
};

} // namespace KorviTest
