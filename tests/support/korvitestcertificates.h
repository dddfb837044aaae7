// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>

namespace KorviTest {

// Throw-away TLS material for tests: a test CA and a certificate signed by it for "localhost",
// all its subdomains, 127.0.0.1 and any further names, made with the openssl command-line tool.
// Servers in tests present certificate() with privateKey(); clients trust only caCertificates().
class TestCertificates
{
public:
    // Writes ca.key, ca.crt and certs/localhost.key, certs/localhost.crt into the directory, which
    // must exist; the certificate also names the given DNS names. False with errorString() set on
    // failure.
    bool create(const QString &directory, const QStringList &names = {});

    QString errorString() const { return m_errorString; }

    QString caCertificatePath() const;
    QString certificatePath() const;
    QString keyPath() const;
    QString certificateDirectory() const;

    QList<QSslCertificate> caCertificates() const { return m_caCertificates; }
    QSslCertificate certificate() const { return m_certificate; }
    QSslKey privateKey() const { return m_privateKey; }

    // A client configuration that trusts only the test CA, with peer verification on.
    QSslConfiguration clientConfiguration() const;

private:
    QString m_directory;
    QString m_errorString;
    QList<QSslCertificate> m_caCertificates;
    QSslCertificate m_certificate;
    QSslKey m_privateKey;
};

} // namespace KorviTest
