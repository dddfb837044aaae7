// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitestcertificates.h"

#include "korvitestprocess.h"

#include <QDir>
#include <QFile>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// Runs the openssl tool three times, for a self-signed CA, a server key with its signing request,
// and a certificate signed by that CA, then loads the results into Qt's TLS types. create() stores
// the directory from which all the path getters derive their results, so it has to come first. It
// stops at the first step that fails, with the reason in m_errorString. clientConfiguration()
// builds on the CA list that only a create() run loads.
constexpr int ToolTimeoutMs = 30'000;

} // namespace

QString TestCertificates::caCertificatePath() const
{
    return QDir(m_directory).filePath(u"ca.crt"_s);
}

QString TestCertificates::certificatePath() const
{
    return QDir(m_directory).filePath(u"certs/localhost.crt"_s);
}

QString TestCertificates::keyPath() const
{
    return QDir(m_directory).filePath(u"certs/localhost.key"_s);
}

QString TestCertificates::certificateDirectory() const
{
    return QDir(m_directory).filePath(u"certs"_s);
}

bool TestCertificates::create(const QString &directory, const QStringList &names)
{
    // Stored before anything else, because caCertificatePath(), keyPath() and the other getters
    // used below read it.
    m_directory = directory;
    const QDir dir(directory);
    if (!dir.mkpath(u"certs"_s)) {
        m_errorString = u"Could not create "_s + certificateDirectory();
        return false;
    }
    const QString caKey = dir.filePath(u"ca.key"_s);
    const QString caCert = caCertificatePath();
    const QString key = keyPath();
    const QString request = dir.filePath(u"localhost.csr"_s);
    const QString cert = certificatePath();
    const QString extensions = dir.filePath(u"localhost.ext"_s);

    // Shared by both key-making calls. "-nodes" leaves the keys unencrypted, so openssl asks for
    // no passphrase and QSslKey can read the file without one; the curve matches the QSsl::Ec used
    // when loading.
    const QStringList ecKey
        = {u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s};
    if (!runTool(u"openssl"_s,
                 QStringList {u"req"_s, u"-x509"_s} + ecKey
                     + QStringList {u"-keyout"_s, caKey, u"-out"_s, caCert, u"-days"_s, u"2"_s,
                                    u"-subj"_s, u"/CN=Korvi Test CA"_s, u"-addext"_s,
                                    u"basicConstraints=critical,CA:TRUE"_s, u"-addext"_s,
                                    u"keyUsage=critical,keyCertSign,cRLSign"_s},
                 ToolTimeoutMs, m_errorString)) {
        return false;
    }
    if (!runTool(u"openssl"_s,
                 QStringList {u"req"_s} + ecKey
                     + QStringList {u"-keyout"_s, key, u"-out"_s, request, u"-subj"_s,
                                    u"/CN=localhost"_s},
                 ToolTimeoutMs, m_errorString)) {
        return false;
    }
    QFile extFile(extensions);
    if (!extFile.open(QIODevice::WriteOnly)) {
        m_errorString = u"Could not write "_s + extensions;
        return false;
    }
    QByteArray alternativeNames = "DNS:localhost,DNS:*.localhost,IP:127.0.0.1";
    for (const auto &name : names) {
        alternativeNames += ",DNS:" + name.toUtf8();
    }
    extFile.write("subjectAltName=" + alternativeNames + "\n");
    extFile.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth,clientAuth\n");
    // Closing flushes the buffered text to disk before openssl, a separate process, reads the
    // file.
    extFile.close();
    // The extensions are given here because the request carries only the subject and the key.
    // "-CAcreateserial" makes the CA's serial number file when there is none.
    if (!runTool(u"openssl"_s,
                 {u"x509"_s, u"-req"_s, u"-in"_s, request, u"-CA"_s, caCert, u"-CAkey"_s, caKey,
                  u"-CAcreateserial"_s, u"-out"_s, cert, u"-days"_s, u"2"_s, u"-extfile"_s,
                  extensions},
                 ToolTimeoutMs, m_errorString)) {
        return false;
    }

    m_caCertificates = QSslCertificate::fromPath(caCert, QSsl::Pem);
    const auto certificates = QSslCertificate::fromPath(cert, QSsl::Pem);
    QFile keyFile(key);
    if (keyFile.open(QIODevice::ReadOnly)) {
        m_privateKey = QSslKey(&keyFile, QSsl::Ec, QSsl::Pem);
    }
    // fromPath() reports trouble only as an empty list and QSslKey only as a null key, so
    // unreadable output shows up here.
    if (m_caCertificates.isEmpty() || certificates.isEmpty() || m_privateKey.isNull()) {
        m_errorString = u"Could not read the generated test certificates"_s;
        return false;
    }
    m_certificate = certificates.first();
    return true;
}

QSslConfiguration TestCertificates::clientConfiguration() const
{
    auto configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the default list instead of adding to it, so a certificate from a public CA is
    // rejected too.
    configuration.setCaCertificates(m_caCertificates);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

} // namespace KorviTest
