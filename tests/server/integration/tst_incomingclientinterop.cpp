// SPDX-License-Identifier: LGPL-2.1-or-later
// The server's side of client streams with a real client: slixmpp logs in over STARTTLS with the
// test CA (PLAIN or DIGEST-MD5), binds, and its message to itself comes back through the test
// server; a wrong password is refused.

#include "korviincomingclientserver.h"
#include "korvipythonpeer.h"
#include "korvitestcertificates.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::IncomingClientServer;

namespace {

// Each test runs a server inside the test process and a Python script as the client in a process
// of its own. The helper start() sets up TLS and the account, then launches the script. The script
// reports named events, which the test takes in the order it needs them. After that the test reads
// the server's record of the stream, so both ends are checked. Data rows run every scenario once
// per SASL mechanism.
constexpr int TimeoutMs = 30'000;
// U+263A lies outside Latin-1 and takes three bytes in UTF-8, so a wrong decoding on the way would
// show in the comparison.
const auto Body = u"Hello from slixmpp \u263a"_s;

} // namespace

class tst_IncomingClientInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void slixmppLogin_data();
    void slixmppLogin();
    void slixmppWrongPassword_data();
    void slixmppWrongPassword();

private:
    // A server with TLS and alice's account, and slixmpp logging in to it as alice.
    bool start(IncomingClientServer &server, KorviTest::PythonPeer &peer, const QString &password,
               const QString &mechanism);

    // Holds the certificate files and removes them when destroyed, so it has to last as long as
    // the tests that pass their paths on.
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
};

// When a check fails here, Qt Test skips the test functions, so they can rely on the certificates.
void tst_IncomingClientInterop::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_certificates.create(m_dir.path()), qPrintable(m_certificates.errorString()));
}

// Returns bool for the caller to check, because QVERIFY returns without a value and cannot be used
// here.
bool tst_IncomingClientInterop::start(IncomingClientServer &server, KorviTest::PythonPeer &peer,
                                      const QString &password, const QString &mechanism)
{
    server.setTls(m_certificates.certificate(), m_certificates.privateKey());
    server.checker().addAccount(u"alice"_s, u"pass word"_s);
    // The order matters: the port is read only once the server has started, and a failed start
    // launches no script.
    return server.start()
        && peer.start(KorviTest::dataPath(u"server/slixmpp_login.py"_s),
                      {server.serverAddress().toString(), QString::number(server.serverPort()),
                       u"alice@localhost/slix"_s, password, m_certificates.caCertificatePath(),
                       mechanism});
}

void tst_IncomingClientInterop::slixmppLogin_data()
{
    QTest::addColumn<QString>("mechanism");

    QTest::newRow("PLAIN") << u"PLAIN"_s;
    QTest::newRow("DIGEST-MD5") << u"DIGEST-MD5"_s;
}

void tst_IncomingClientInterop::slixmppLogin()
{
    QFETCH(QString, mechanism);

    IncomingClientServer server;
    KorviTest::PythonPeer peer;
    QVERIFY(start(server, peer, u"pass word"_s, mechanism));
    const auto session = peer.take(u"session"_s, TimeoutMs);
    QVERIFY2(!session.isEmpty(), qPrintable(peer.output()));
    QCOMPARE(session[u"jid"].toString(), u"alice@localhost/slix"_s);

    const auto message = peer.take(u"message"_s, TimeoutMs);
    QVERIFY2(!message.isEmpty(), qPrintable(peer.output()));
    QCOMPARE(message[u"body"].toString(), Body);
    QCOMPARE(message[u"sender"].toString(), u"alice@localhost/slix"_s);
    // A missing event fails here as well, since its reason would not be "done".
    QCOMPARE(peer.take(u"finished"_s, TimeoutMs)[u"reason"].toString(), u"done"_s);
    QVERIFY(peer.waitForFinished(TimeoutMs));

    // What the stream saw: one success, the session request answered, the message passed on
    // with its sender filled in.
    const auto record = server.records().at(0);
    QCOMPARE(record->counters.value(u"incoming-client.auth.success"_s), 1);
    QCOMPARE(record->connectedCount, 1);
    const auto sent = std::find_if(
        record->elements.begin(), record->elements.end(),
        [](const QDomElement &element) { return element.localName() == u"message"; });
    // Has to come before the iterator is dereferenced below.
    QVERIFY(sent != record->elements.end());
    QCOMPARE(sent->attribute(u"from"_s), u"alice@localhost/slix"_s);
    // The server may notice the disconnection only after the script has ended, so this waits
    // instead of comparing at once.
    QVERIFY(KorviTest::waitUntil([&] { return record->disconnectedCount > 0; }, TimeoutMs));
}

void tst_IncomingClientInterop::slixmppWrongPassword_data()
{
    // Shares the rows, so each mechanism is also tried with a refusal.
    slixmppLogin_data();
}

void tst_IncomingClientInterop::slixmppWrongPassword()
{
    QFETCH(QString, mechanism);

    IncomingClientServer server;
    KorviTest::PythonPeer peer;
    QVERIFY(start(server, peer, u"wrong"_s, mechanism));
    const auto failed = peer.take(u"failed"_s, TimeoutMs);
    QVERIFY2(!failed.isEmpty(), qPrintable(peer.output()));
    QCOMPARE(failed[u"condition"].toString(), u"not-authorized"_s);
    // With a timeout of 0 this looks only at what has already arrived; the failure was reported
    // before it.
    QVERIFY(peer.take(u"session"_s, 0).isEmpty());
    QVERIFY(peer.waitForFinished(TimeoutMs));
    QCOMPARE(server.records().at(0)->counters.value(u"incoming-client.auth.not-authorized"_s), 1);
}

QTEST_GUILESS_MAIN(tst_IncomingClientInterop)
#include "tst_incomingclientinterop.moc"
