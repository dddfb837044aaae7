// SPDX-License-Identifier: LGPL-2.1-or-later
// The test server itself: it starts, speaks TLS with a certificate from its own CA, and the
// accounts it registers can log in.
#include "korviprosodyserver.h"

#include <QSslSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Checks a Prosody server over raw sockets, with the XMPP stream written by hand. Where a test
// speaks XMPP, it sends the shared header, reads until a marker arrives and looks for substrings
// in the reply. One server is started for the class with one account registered before the start
// and one after, which the plainLogin rows rely on. The last test starts its own server because it
// needs encryption switched off.
const QByteArray StreamHeader
    = "<?xml version='1.0'?><stream:stream to='localhost' version='1.0' xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams'>";

// Reads until the received text holds one of the markers; returns everything read.
QByteArray readUntil(QSslSocket &socket, const QList<QByteArray> &markers, int timeoutMs = 10'000)
{
    // All text so far is searched again after each read, so a marker split over two reads is still
    // found. On a timeout or a closed connection the partial text is returned, so callers have to
    // check the content themselves.
    QByteArray received;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        for (const auto &marker : markers) {
            if (received.contains(marker)) {
                return received;
            }
        }
        // Buffered data is checked first, since waitForReadyRead waits for new data. A 200 ms
        // slice without data only leads to another round while the socket is connected; a lost
        // connection ends the loop before the deadline.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(200)) {
            if (socket.state() != QAbstractSocket::ConnectedState) {
                break;
            }
            continue;
        }
        received += socket.readAll();
    }
    return received;
}

} // namespace

class tst_ProsodyServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void directTlsVerifiedAgainstTestCa();
    void otherTrustRootsRejectTheServer();
    void plainPortOffersStartTls();
    void plainLogin_data();
    void plainLogin();
    void extraModulesWithoutTls();

private:
    KorviTest::ProsodyServer m_server;
};

void tst_ProsodyServer::initTestCase()
{
    QVERIFY2(m_server.registerUser(u"alice"_s, u"wonderland"_s),
             qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    // Accounts can also be added while the server runs.
    QVERIFY2(m_server.registerUser(u"bob"_s, u"builder"_s), qPrintable(m_server.errorString()));
    QVERIFY(m_server.c2sPort() != m_server.c2sDirectTlsPort());
}

void tst_ProsodyServer::cleanupTestCase()
{
    m_server.stop();
    QVERIFY(!m_server.isRunning());
}

void tst_ProsodyServer::directTlsVerifiedAgainstTestCa()
{
    QSslSocket socket;
    socket.setSslConfiguration(m_server.sslConfiguration());
    QList<QSslError> errors;
    connect(&socket, &QSslSocket::sslErrors, this, [&](const QList<QSslError> &e) { errors = e; });
    // The last argument is the name the certificate is checked against, independent of how the
    // host is written.
    socket.connectToHostEncrypted(m_server.host(), m_server.c2sDirectTlsPort(), m_server.domain());
    QVERIFY2(socket.waitForEncrypted(10'000), qPrintable(socket.errorString()));
    QVERIFY(errors.isEmpty());
    // Compares the common names only; the handshake above has already verified the chain.
    QCOMPARE(socket.peerCertificate().issuerInfo(QSslCertificate::CommonName),
             m_server.caCertificates().first().subjectInfo(QSslCertificate::CommonName));
    // The wildcard covers names one level below the domain, such as conference.localhost.
    QVERIFY(socket.peerCertificate()
                .subjectAlternativeNames()
                .values(QSsl::DnsEntry)
                .contains(u"*.localhost"_s));

    socket.write(StreamHeader);
    const auto received = readUntil(socket, {"</stream:features>"});
    QVERIFY2(received.contains("from='localhost'"), received.constData());
    QVERIFY2(received.contains("<mechanism>PLAIN</mechanism>"), received.constData());
}

void tst_ProsodyServer::otherTrustRootsRejectTheServer()
{
    QSslSocket socket;
    auto configuration = m_server.sslConfiguration();
    // Only the trust roots differ from the test above, so the same host, port and name now have to
    // fail.
    configuration.setCaCertificates({});
    socket.setSslConfiguration(configuration);
    QList<QSslError> errors;
    connect(&socket, &QSslSocket::sslErrors, this, [&](const QList<QSslError> &e) { errors = e; });
    socket.connectToHostEncrypted(m_server.host(), m_server.c2sDirectTlsPort(), m_server.domain());
    QVERIFY(!socket.waitForEncrypted(10'000));
    // A refused connection would also fail to encrypt but leave this list empty; an entry shows
    // that the handshake got as far as checking the certificate.
    QVERIFY(!errors.isEmpty());
}

void tst_ProsodyServer::plainPortOffersStartTls()
{
    QSslSocket socket;
    socket.setSslConfiguration(m_server.sslConfiguration());
    socket.connectToHost(m_server.host(), m_server.c2sPort());
    QVERIFY(socket.waitForConnected(10'000));
    socket.write(StreamHeader);
    const auto features = readUntil(socket, {"</stream:features>"});
    QVERIFY2(features.contains("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/>"),
             features.constData());

    // The client may start the handshake only after the server's proceed, so the reply is awaited
    // first.
    socket.write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    QVERIFY(readUntil(socket, {"<proceed"}).contains("<proceed"));
    // connectToHost was given the host alone, so the name to verify has to be set before
    // encryption starts.
    socket.setPeerVerifyName(m_server.domain());
    socket.startClientEncryption();
    QVERIFY2(socket.waitForEncrypted(10'000), qPrintable(socket.errorString()));
}

void tst_ProsodyServer::plainLogin_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("registered before start") << u"alice"_s << u"wonderland"_s << true;
    QTest::newRow("registered while running") << u"bob"_s << u"builder"_s << true;
    QTest::newRow("wrong password") << u"alice"_s << u"looking-glass"_s << false;
    QTest::newRow("unknown account") << u"carol"_s << u"wonderland"_s << false;
}

void tst_ProsodyServer::plainLogin()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    QSslSocket socket;
    socket.setSslConfiguration(m_server.sslConfiguration());
    socket.connectToHostEncrypted(m_server.host(), m_server.c2sDirectTlsPort(), m_server.domain());
    QVERIFY2(socket.waitForEncrypted(10'000), qPrintable(socket.errorString()));
    socket.write(StreamHeader);
    // Consumes the features, so that the next read begins with the answer to the login.
    readUntil(socket, {"</stream:features>"});

    // SASL PLAIN is an authorization identity, the user and the password, separated by NUL bytes;
    // the first is left empty. For alice and wonderland that makes 1 + 5 + 1 + 10 = 17 bytes, or
    // 24 characters in base64. The NULs are added as characters because a "\0" literal would
    // append nothing.
    const QByteArray response = '\0' + user.toUtf8() + '\0' + password.toUtf8();
    socket.write("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
                 + response.toBase64() + "</auth>");
    // Waiting for either marker lets a refusal return at once instead of after the full timeout.
    const auto answer = readUntil(socket, {"<success", "<failure"});
    QCOMPARE(answer.contains("<success"), accepted);
    // Without this check a missing answer would pass for the rows that expect a refusal.
    QCOMPARE(answer.contains("<failure"), !accepted);
}

void tst_ProsodyServer::extraModulesWithoutTls()
{
    // SASL 2 works on this Prosody only without TLS.
    KorviTest::ProsodyServer server;
    server.setRequireEncryption(false);
    server.enableModule(u"sasl2"_s);
    server.enableModule(u"sasl2_bind2"_s);
    server.addComponent(u"conference"_s, u"muc"_s);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(server.modules().contains(u"sasl2"_s));

    QSslSocket socket;
    // No TLS configuration is set, as the whole exchange stays unencrypted on the plain port.
    socket.connectToHost(server.host(), server.c2sPort());
    QVERIFY(socket.waitForConnected(10'000));
    socket.write(StreamHeader);
    const auto features = readUntil(socket, {"</stream:features>"});
    QVERIFY2(features.contains("<authentication xmlns='urn:xmpp:sasl:2'>"), features.constData());
    QVERIFY2(features.contains("<mechanism>PLAIN</mechanism>"), features.constData());
    // The shared server marks STARTTLS as required on this port; here the mark must be absent.
    QVERIFY2(!features.contains("<required/>"), features.constData());
    // The component was added as "conference" and is served below the main domain, which the log
    // confirms.
    QVERIFY(server.logText().contains(u"Activated host: conference.localhost"_s));
    server.stop();
    QVERIFY(!server.isRunning());
}

QTEST_GUILESS_MAIN(tst_ProsodyServer)
#include "tst_prosodyserver.moc"
