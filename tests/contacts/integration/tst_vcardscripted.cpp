// SPDX-License-Identifier: LGPL-2.1-or-later
// The vCard manager's older, signal-based requests on a session with the scripted server: each
// ends with exactly one vCardReceived(), also when the server stays silent past the client's IQ
// deadline or the session ends first, and an answer that comes too late changes nothing.

#include "korviclient.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestwait.h"
#include "korvivcardmanager.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Bounds each wait below. It sits well above the 300 ms deadline of the silent rows and below the
// 60 s deadline of the others, so in those others a report caused by the request timing out would
// come too late to pass.
constexpr int TimeoutMs = 15'000;

} // namespace

// One test function runs over six rows: two addresses, each with three ways for the request to
// end.
class tst_VCardScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestsEnd_data();
    void requestsEnd();
};

void tst_VCardScripted::requestsEnd_data()
{
    QTest::addColumn<QString>("jid");
    // "answer": the server answers; "deadline": it stays silent past the deadline; "session": the
    // session ends (a logout) first.
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("condition");

    // An empty JID asks for the account's own vCard, which decides below whether
    // clientVCardReceived() is expected and whether the answer carries a from address.
    for (const auto &jid : {u"anna@example.net"_s, QString()}) {
        const auto who = jid.isEmpty() ? "own vCard" : "contact's vCard";
        // -1 stands for no error; the other rows hold the condition the error report must carry.
        QTest::addRow("%s, answered", who) << jid << u"answer"_s << -1;
        QTest::addRow("%s, deadline", who)
            << jid << u"deadline"_s << int(KorviStanza::Error::RemoteServerTimeout);
        QTest::addRow("%s, session ends", who)
            << jid << u"session"_s << int(KorviStanza::Error::UndefinedCondition);
    }
}

// Sends one request, lets the row decide how it ends, then checks the single report. In the
// deadline rows it goes on to deliver an answer after the failure was already reported.
void tst_VCardScripted::requestsEnd()
{
    QFETCH(QString, jid);
    QFETCH(QString, end);
    QFETCH(int, condition);

    // Filled by the answer function through a reference, so it is declared before the server and
    // outlives it.
    QList<QDomElement> requests;
    ScriptedServer::Options options;
    options.answer = [&](const QDomElement &stanza) -> QByteArray {
        // Stanzas without a vCard payload are not counted, so one entry in the list means one
        // vCard request.
        if (stanza.firstChildElement().namespaceURI() != u"vcard-temp") {
            return {};
        }
        requests.append(stanza);
        if (end != u"answer") {
            return {};
        }
        // The reply repeats the request's id, by which it is matched. For the own vCard it has no
        // from, which in XMPP stands for the user's own account.
        return u"<iq type='result' id='%1'%2><vCard xmlns='vcard-temp'><FN>Anna</FN></vCard></iq>"_s
            .arg(stanza.attribute(u"id"_s),
                 jid.isEmpty() ? QString() : u" from='%1'"_s.arg(jid))
            .toUtf8();
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    auto config = server.clientConfiguration();
    // Has to be set before connecting, as the configuration is handed over there.
    config.setIqRequestTimeout(std::chrono::milliseconds(end == u"deadline" ? 300 : 60'000));
    KorviClient client(KorviClient::NoManagers);
    client.setLogger(nullptr);
    auto *manager = new KorviVCardManager;
    QVERIFY(client.addExtension(manager));
    // Both spies exist before the session starts, so no early report can be missed.
    QSignalSpy received(manager, &KorviVCardManager::vCardReceived);
    QSignalSpy ownReceived(manager, &KorviVCardManager::clientVCardReceived);
    QVERIFY(KorviTest::connectClient(client, config, TimeoutMs));

    const auto id = manager->requestVCard(jid);
    QVERIFY(!id.isEmpty());
    // Waiting until the server holds the request makes sure that the logout below interrupts a
    // request already on its way, not one still unsent.
    QVERIFY(KorviTest::waitUntil([&] { return requests.size() == 1; }, TimeoutMs));
    QCOMPARE(requests.first().attribute(u"id"_s), id);
    if (end == u"session") {
        client.disconnectFromServer();
    }
    QVERIFY(KorviTest::waitUntil([&] { return received.size() == 1; }, TimeoutMs));
    // The first emission's first argument is the vCard itself.
    const auto vCard = received.first().first().value<KorviVCardIq>();
    QCOMPARE(vCard.id(), id);
    if (condition < 0) {
        QCOMPARE(vCard.type(), KorviIq::Result);
        QCOMPARE(vCard.fullName(), u"Anna"_s);
        // The own-vCard signal comes in addition to vCardReceived(), and stays silent for a
        // contact's card.
        QCOMPARE(ownReceived.size(), jid.isEmpty() ? 1 : 0);
        return;
    }
    QCOMPARE(vCard.type(), KorviIq::Error);
    // The error report names the address that was asked, empty for the own vCard, so a caller can
    // tell which request failed.
    QCOMPARE(vCard.from(), jid);
    QCOMPARE(int(vCard.error().condition()), condition);
    // A request that failed is no own vCard.
    QCOMPARE(ownReceived.size(), 0);
    QVERIFY(!manager->isClientVCardReceived());
    // After the logout there is no session left to carry a late answer.
    if (end == u"session") {
        return;
    }

    // Too late: dropped, no second report.
    QSignalSpy unclaimed(&client, &KorviClient::iqReceived);
    // The message follows the late result in the same stream. Stanzas are handled in order, so
    // once the sentinel arrives the result has been dealt with, and the absence of a report can be
    // checked without a fixed delay.
    server.sendToSessions(u"<iq type='result' id='%1'%2><vCard xmlns='vcard-temp'><FN>Late</FN>"
                          "</vCard></iq><message from='x@example.net'><body>sentinel</body>"
                          "</message>"_s.arg(id, jid.isEmpty() ? QString()
                                                                : u" from='%1'"_s.arg(jid))
                              .toUtf8());
    QSignalSpy messages(&client, &KorviClient::messageReceived);
    QVERIFY(messages.wait(TimeoutMs));
    QCOMPARE(received.size(), 1);
    // The late result is not passed on as an unhandled IQ either.
    QCOMPARE(unclaimed.size(), 0);
    QVERIFY(!manager->isClientVCardReceived());
}

QTEST_GUILESS_MAIN(tst_VCardScripted)
#include "tst_vcardscripted.moc"
