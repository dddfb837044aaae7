// SPDX-License-Identifier: LGPL-2.1-or-later
// How the registration manager reports an account removal when the server's side of it is
// scripted: a confirmation, a server that ends the stream as after a removal without confirming,
// and a connection that breaks before any answer.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviregistrationmanager.h"
#include "korviscriptedserver.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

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

QTEST_GUILESS_MAIN(tst_RegistrationScripted)
#include "tst_registrationscripted.moc"
