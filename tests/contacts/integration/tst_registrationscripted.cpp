// SPDX-License-Identifier: LGPL-2.1-or-later
// How the registration manager reports an account removal when the server's side of it is
// scripted: a confirmation, a server that ends the stream as after a removal without confirming,
// and a connection that breaks before any answer. A server that lets the registration start TLS
// and then stalls the handshake.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviregistrationmanager.h"
#include "korviscriptedserver.h"
#include "korvitestwait.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr int TimeoutMs = 15'000;
constexpr auto RemovalClose = "<stream:error><not-authorized "
                              "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
                              "</stream:stream>";

} // namespace

class tst_RegistrationScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void removal_data();
    void removal();
    void upgradeOfARegistrationHasADeadline();
};

void tst_RegistrationScripted::removal_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("deleted");

    QTest::newRow("confirmed, then closed")
        << u"<iq type='result' id='%1'/>"_s + QString::fromLatin1(RemovalClose) << true;
    QTest::newRow("closed as after a removal") << QString::fromLatin1(RemovalClose) << true;
    QTest::newRow("refused")
        << u"<iq type='error' id='%1'><error type='cancel'><not-allowed "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s
        << false;
    // The connection breaks: nobody knows whether the account is gone.
    QTest::newRow("connection lost") << QString() << false;
}

void tst_RegistrationScripted::removal()
{
    QFETCH(QString, answer);
    QFETCH(bool, deleted);

    ScriptedServer server({});
    QVERIFY(server.listen());
    server.options.answer = [&](const QDomElement &stanza) {
        if (stanza.firstChildElement(u"query"_s).firstChildElement(u"remove"_s).isNull()) {
            return QByteArray();
        }
        if (answer.isEmpty()) {
            server.dropConnections();
            return QByteArray();
        }
        return QString(answer).replace(u"%1"_s, stanza.attribute(u"id"_s)).toUtf8();
    };

    KorviClient client(KorviClient::NoManagers);
    client.setLogger(nullptr);
    auto *manager = new KorviRegistrationManager;
    QVERIFY(client.addExtension(manager));
    QSignalSpy connected(&client, &KorviClient::connected);
    QSignalSpy disconnected(&client, &KorviClient::disconnected);
    QSignalSpy errors(&client, &KorviClient::errorOccurred);
    client.connectToServer(server.clientConfiguration());
    QVERIFY(connected.wait(TimeoutMs));

    QSignalSpy deletedSpy(manager, &KorviRegistrationManager::accountDeleted);
    QSignalSpy failedSpy(manager, &KorviRegistrationManager::accountDeletionFailed);
    manager->deleteAccount();
    QVERIFY(KorviTest::waitUntil([&] { return deletedSpy.size() + failedSpy.size() > 0; },
                                 TimeoutMs));
    if (deleted) {
        QVERIFY(KorviTest::waitUntil([&] { return disconnected.size() > 0; }, TimeoutMs));
    }
    // Nothing more is reported afterwards.
    QTest::qWait(100);
    QCOMPARE(deletedSpy.size(), deleted ? 1 : 0);
    QCOMPARE(failedSpy.size(), deleted ? 0 : 1);
    if (deleted) {
        // The server's close after the removal is not reported as an error.
        QCOMPARE(errors.size(), 0);
    }
    client.disconnectFromServer();
}

// The registration takes the negotiation over, which ends the attempt's deadline; the STARTTLS
// upgrade it starts waits on the server again, and has the deadline again.
void tst_RegistrationScripted::upgradeOfARegistrationHasADeadline()
{
    // Offers STARTTLS and registration, says proceed, and never answers the handshake.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QPointer<QTcpSocket> peer;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [&] {
            const auto data = peer->readAll();
            if (data.contains("<stream:stream")) {
                peer->write("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                            "xmlns:stream='http://etherx.jabber.org/streams' id='s1' "
                            "from='example.org' version='1.0'><stream:features><starttls "
                            "xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
                            "<register xmlns='http://jabber.org/features/iq-register'/>"
                            "</stream:features>");
            } else if (data.contains("<starttls")) {
                peer->write("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
            }
        });
    });

    KorviClient client(KorviClient::NoManagers);
    client.setLogger(nullptr);
    auto *manager = new KorviRegistrationManager;
    QVERIFY(client.addExtension(manager));
    manager->setRegisterOnConnectEnabled(true);
    QList<KorviError> errors;
    connect(&client, &KorviClient::errorOccurred, this,
            [&](const KorviError &error) { errors.append(error); });
    QSignalSpy disconnected(&client, &KorviClient::disconnected);
    QStringList log;
    connect(&client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType, const QString &text) { log.append(text); });
    KorviConfiguration config;
    config.setJid(u"newcomer@example.org"_s);
    config.setHost(u"127.0.0.1"_s);
    config.setPort(server.serverPort());
    config.setAutoReconnectionEnabled(false);
    config.setConnectionTimeout(1s);
    client.connectToServer(config);
    QVERIFY2(disconnected.wait(TimeoutMs), qPrintable(log.join(u'\n').right(900)));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().value<QAbstractSocket::SocketError>(),
             QAbstractSocket::SocketTimeoutError);
    QVERIFY2(errors.first().description.contains(u"in the TLS handshake with 127.0.0.1:"_s),
             qPrintable(errors.first().description));
}

QTEST_GUILESS_MAIN(tst_RegistrationScripted)
#include "tst_registrationscripted.moc"
