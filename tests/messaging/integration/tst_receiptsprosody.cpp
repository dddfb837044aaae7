// SPDX-License-Identifier: LGPL-2.1-or-later
// Delivery receipts between a Korvi client and slixmpp (xep_0184) on a real Prosody: receipts in
// both directions with a contact who shares presence both ways, none for a stranger, none for a
// room's group chat or an occupant's private message, even from that contact, and none for the
// carbon copies of messages that another device of the account sent or received.

#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korvimessagereceiptmanager.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirostermanager.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Upper bound for the connects and for the waits that are expected to succeed. These end as soon
// as their condition holds, so only a failing test spends the full 20 seconds. Checks that
// something does not arrive use 500 or 1000 ms instead, because they run to the end every time.
constexpr int TimeoutMs = 20'000;
// The domain has to match the component that initTestCase adds to the server under the name
// "conference".
const auto Room = u"verona@conference.localhost"_s;

} // namespace

// All tests share one server, one client for Juliet and two slixmpp peers, which initTestCase sets
// up and Qt Test then uses in the order the slots are declared. Romeo becomes a mutual contact and
// Tybalt stays a stranger. m_received and m_sent only grow and are never cleared between tests, so
// a new test needs message bodies and ids of its own and must compare receipt counts before and
// after, not absolute ones.
class tst_ReceiptsProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void contactGetsReceipts();
    void korviRequestsReceipts();
    void noReceiptForStranger();
    void noReceiptInRoom();
    void noReceiptForCarbonCopies();

private:
    // Starts a slixmpp session for a registered user and stores the JID it reports in *jid.
    // Returns null, with *jid untouched, if the peer cannot be started. A "ready" event without a
    // JID leaves *jid empty, so callers check both.
    std::unique_ptr<KorviTest::PythonPeer> startPeer(const QString &user, QString *jid);
    // Waits until the client has received a message with this body; false after the time-out.
    bool waitForMessage(const QString &body);
    // Counts the logged outgoing stanzas that mention the receipts namespace. Requests use the
    // same namespace as receipts, so a message sent with a receipt request counts too, and only
    // the difference between two calls is meaningful.
    int sentReceipts() const;

    // Declared first and so destroyed last: the client and the peers that are connected to it go
    // before it.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviClient> m_client;
    // This pointer and m_carbons are handed to m_client with addExtension and never deleted here.
    // They must not be used once m_client is reset.
    KorviMessageReceiptManager *m_receipts = nullptr;
    KorviCarbonManagerV2 *m_carbons = nullptr;
    std::unique_ptr<KorviTest::PythonPeer> m_romeo;
    std::unique_ptr<KorviTest::PythonPeer> m_tybalt;
    QString m_romeoJid;
    QString m_tybaltJid;
    // Every message the client has reported, including carbon copies, which
    // noReceiptForCarbonCopies looks for here.
    QList<KorviMessage> m_received;
    // XML text of what the client has sent, taken from its log signal; sentReceipts searches it.
    QStringList m_sent;
};

std::unique_ptr<KorviTest::PythonPeer> tst_ReceiptsProsody::startPeer(const QString &user,
                                                                       QString *jid)
{
    auto peer = std::make_unique<KorviTest::PythonPeer>();
    // For "romeo" this logs in as romeo@localhost/peer with the password secret-romeo. The
    // password pattern has to stay the same as in the registration loop of initTestCase.
    if (!m_server.startSlixmppPeer(*peer, user + u"@localhost/peer"_s, u"secret-"_s + user)) {
        return {};
    }
    *jid = peer->take(u"ready"_s)[u"jid"].toString();
    return peer;
}

void tst_ReceiptsProsody::initTestCase()
{
    // Prosody normally keeps a new room locked until its owner has configured it. With locking
    // off, Romeo can enter right after Juliet's join has created the room in noReceiptInRoom.
    m_server.addComponent(u"conference"_s, u"muc"_s, u"muc_room_locking = false\n"_s);
    m_server.setLogLevel(u"info"_s);
    // The accounts are registered before the server starts.
    for (const auto &user : {u"juliet"_s, u"romeo"_s, u"tybalt"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    m_client = std::make_unique<KorviClient>();
    m_client->setLogger(nullptr);
    // Both managers are added before the client connects, so they are in place for the whole
    // session.
    m_receipts = new KorviMessageReceiptManager;
    QVERIFY(m_client->addExtension(m_receipts));
    m_carbons = new KorviCarbonManagerV2;
    QVERIFY(m_client->addExtension(m_carbons));
    connect(m_client.get(), &KorviClient::messageReceived, this,
            [this](const KorviMessage &message) { m_received.append(message); });
    connect(m_client.get(), &KorviLoggable::logMessage, this,
            [this](KorviLogger::MessageType type, const QString &text) {
                // Received stanzas are logged through the same signal. Without this filter,
                // receipts and requests coming from the peers would be counted as sent by Juliet.
                if (type == KorviLogger::SentMessage) {
                    m_sent.append(text);
                }
            });
    auto *roster = m_client->rosterManager();
    QVERIFY(roster);
    // Romeo's subscription request (slixmpp subscribes back when it authorizes) is approved.
    connect(roster, &KorviRosterManager::subscriptionRequestReceived, this,
            [roster](const QString &bareJid) { roster->acceptSubscription(bareJid); });
    auto configuration = m_server.clientConfiguration(u"juliet"_s, u"secret-juliet"_s);
    // The resource names this device. noReceiptForCarbonCopies connects a second one to the same
    // account as "garden", so the two must differ.
    configuration.setResource(u"balcony"_s);
    QVERIFY(KorviTest::connectClient(*m_client, configuration, TimeoutMs));

    m_romeo = startPeer(u"romeo"_s, &m_romeoJid);
    // A peer that failed to start is null, so its output is read only if it exists.
    QVERIFY2(m_romeo && !m_romeoJid.isEmpty(), qPrintable(m_romeo ? m_romeo->output() : QString()));
    m_tybalt = startPeer(u"tybalt"_s, &m_tybaltJid);
    QVERIFY2(m_tybalt && !m_tybaltJid.isEmpty(),
             qPrintable(m_tybalt ? m_tybalt->output() : QString()));

    // Juliet's request starts the exchange: Romeo authorizes it and asks back, and the handler
    // connected above approves that. The receipt tests need the subscription in both directions,
    // so the set-up waits until the roster entry says Both. Nothing is sent to Tybalt, which keeps
    // him a stranger for noReceiptForStranger.
    QVERIFY(roster->subscribe(u"romeo@localhost"_s));
    QVERIFY2(KorviTest::waitUntil(
                 [roster] {
                     return roster->getRosterEntry(u"romeo@localhost"_s).subscriptionType()
                         == KorviRosterIq::Item::Both;
                 },
                 TimeoutMs),
             qPrintable(m_romeo->output()));
}

void tst_ReceiptsProsody::cleanupTestCase()
{
    for (auto *peer : {m_romeo.get(), m_tybalt.get()}) {
        // Qt Test also calls this function when initTestCase has failed, and then a peer may never
        // have been created.
        if (peer) {
            peer->send({{u"do"_s, u"quit"_s}});
            QVERIFY(peer->waitForFinished());
        }
    }
    // The client goes while the server is still running, so it does not lose its connection to a
    // stopped server first.
    m_client.reset();
    m_server.stop();
}

bool tst_ReceiptsProsody::waitForMessage(const QString &body)
{
    // Searches the whole history, so it returns at once if the message came before the call. For
    // the same reason a body used by an earlier test would match too early.
    return KorviTest::waitUntil(
        [&] {
            return std::any_of(m_received.cbegin(), m_received.cend(),
                               [&](const KorviMessage &message) { return message.body() == body; });
        },
        TimeoutMs);
}

int tst_ReceiptsProsody::sentReceipts() const
{
    return int(std::count_if(m_sent.cbegin(), m_sent.cend(), [](const QString &xml) {
        return xml.contains(u"urn:xmpp:receipts"_s);
    }));
}

void tst_ReceiptsProsody::contactGetsReceipts()
{
    // Addressed to the client's full JID, so it reaches this device directly.
    m_romeo->send({{u"do"_s, u"message"_s},
                   {u"to"_s, m_client->configuration().jid()},
                   {u"body"_s, u"Wherefore?"_s},
                   {u"id"_s, u"romeo-1"_s},
                   {u"receipt"_s, true}});
    const auto receipt = m_romeo->take(u"receipt"_s);
    QVERIFY2(!receipt.isEmpty(), qPrintable(m_romeo->output()));
    // A receipt names the message it confirms by that message's id, and it comes from the full JID
    // of the device that got the message.
    QCOMPARE(receipt[u"id"].toString(), u"romeo-1"_s);
    QCOMPARE(receipt[u"from"].toString(), m_client->configuration().jid());
    // The message itself still reaches the application.
    QVERIFY(waitForMessage(u"Wherefore?"_s));
    // The receipt asks archives to keep it.
    const auto xml = receipt[u"xml"].toString();
    QVERIFY2(xml.contains(u"urn:xmpp:hints"_s) && xml.contains(u"<store"_s), qPrintable(xml));
}

void tst_ReceiptsProsody::korviRequestsReceipts()
{
    // The spy exists before the message is sent, so the signal cannot be missed.
    QSignalSpy delivered(m_receipts, &KorviMessageReceiptManager::messageDelivered);
    // The sender is left empty for the server to fill in. Romeo's full JID is used because the
    // receipt comes from that device and the signal is compared with it below.
    KorviMessage message({}, m_romeoJid, u"It is the east"_s);
    message.setId(u"juliet-1"_s);
    message.setReceiptRequested(true);
    m_client->send(std::move(message));
    QVERIFY(delivered.wait(TimeoutMs));
    QCOMPARE(delivered.first().at(0).toString(), m_romeoJid);
    QCOMPARE(delivered.first().at(1).toString(), u"juliet-1"_s);
    // Receipts are consumed.
    QVERIFY(std::none_of(m_received.cbegin(), m_received.cend(), [](const KorviMessage &received) {
        return !received.receiptId().isEmpty();
    }));
}

void tst_ReceiptsProsody::noReceiptForStranger()
{
    // Earlier tests have already sent receipts and requests, so the count is taken anew here.
    const int before = sentReceipts();
    m_tybalt->send({{u"do"_s, u"message"_s},
                    {u"to"_s, m_client->configuration().jid()},
                    {u"body"_s, u"Are you there?"_s},
                    {u"id"_s, u"tybalt-1"_s},
                    {u"receipt"_s, true}});
    // A receipt would have gone out before the message reached the application.
    QVERIFY(waitForMessage(u"Are you there?"_s));
    QCOMPARE(sentReceipts(), before);
    // Checks the same on Tybalt's side. This wait is meant to run out, hence the short limit.
    QVERIFY(m_tybalt->take(u"receipt"_s, 500).isEmpty());
}

void tst_ReceiptsProsody::noReceiptInRoom()
{
    // The first presence sent to the room creates it, with Juliet as its occupant. setMucSupported
    // marks the presence as a join by a client that speaks the multi-user chat protocol.
    KorviPresence join;
    join.setTo(Room + u"/Juliet"_s);
    join.setMucSupported(true);
    m_client->send(std::move(join));
    m_romeo->send({{u"do"_s, u"raw"_s},
                   {u"xml"_s, u"<presence to='%1/Romeo'><x xmlns='http://jabber.org/protocol/muc'/>"
                              "</presence>"_s.arg(Room)}});
    // Each sees the other's presence in the room.
    QVERIFY(m_romeo->take(u"presence"_s, TimeoutMs, [](const QJsonObject &event) {
        // The peer can also hold presence from Juliet's normal session or from Romeo's own
        // occupant, so only her room JID counts. Seeing it shows that Romeo is inside, which he
        // must be before the room accepts his messages.
        return event[u"from"].toString() == Room + u"/Juliet"_s;
    }).size());

    const int before = sentReceipts();
    m_romeo->send({{u"do"_s, u"message"_s},
                   {u"to"_s, Room},
                   {u"type"_s, u"groupchat"_s},
                   {u"body"_s, u"To the room"_s},
                   {u"id"_s, u"room-1"_s},
                   {u"receipt"_s, true}});
    m_romeo->send({{u"do"_s, u"message"_s},
                   {u"to"_s, Room + u"/Juliet"_s},
                   {u"body"_s, u"Through the room"_s},
                   {u"id"_s, u"room-2"_s},
                   {u"receipt"_s, true}});
    // Both messages must have arrived before the count is compared. Otherwise an unchanged count
    // could just mean that one of them had not been handled yet.
    QVERIFY(waitForMessage(u"To the room"_s));
    QVERIFY(waitForMessage(u"Through the room"_s));
    QCOMPARE(sentReceipts(), before);
    QVERIFY(m_romeo->take(u"receipt"_s, 500).isEmpty());
}

void tst_ReceiptsProsody::noReceiptForCarbonCopies()
{
    // Juliet's second device, which asks for carbons too.
    KorviClient garden;
    garden.setLogger(nullptr);
    // The garden needs a receipt manager of its own, since it is the device that has to answer
    // Romeo below.
    QVERIFY(garden.addExtension(new KorviMessageReceiptManager));
    auto *gardenCarbons = new KorviCarbonManagerV2;
    QVERIFY(garden.addExtension(gardenCarbons));
    QStringList gardenSent;
    connect(&garden, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::SentMessage) {
                    gardenSent.append(text);
                }
            });
    auto configuration = m_server.clientConfiguration(u"juliet"_s, u"secret-juliet"_s);
    // Same account as m_client but another resource, so that the server keeps both sessions.
    configuration.setResource(u"garden"_s);
    QVERIFY(KorviTest::connectClient(garden, configuration, TimeoutMs));
    // Copies only flow once carbons are on for both devices. The garden also needs its roster, or
    // it could treat Romeo as a stranger and not answer him.
    QVERIFY(KorviTest::waitUntil(
        [&] { return m_carbons->enabled().value() && gardenCarbons->enabled().value()
                  && garden.rosterManager()->isRosterReceived(); },
        TimeoutMs));

    // The garden asks Romeo for a receipt: the balcony sees the "sent" copy of the request.
    const int before = sentReceipts();
    KorviMessage request({}, m_romeoJid, u"From the garden"_s);
    request.setId(u"garden-1"_s);
    request.setReceiptRequested(true);
    garden.send(std::move(request));
    QVERIFY2(!m_romeo->take(u"message"_s, TimeoutMs,
                            [](const QJsonObject &event) { return event[u"id"].toString() == u"garden-1"; })
                  .isEmpty(),
             qPrintable(m_romeo->output()));
    // The copy still carries the receipt request. Waiting for it here makes sure the balcony has
    // handled it before the receipts are counted at the end.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return std::any_of(m_received.cbegin(), m_received.cend(), [](const KorviMessage &m) {
                return m.isCarbonForwarded() && m.id() == u"garden-1";
            });
        },
        TimeoutMs));

    // Romeo asks the garden: it answers; the balcony, with only the "received" copy, does not.
    m_romeo->send({{u"do"_s, u"message"_s},
                   {u"to"_s, garden.configuration().jid()},
                   {u"body"_s, u"To the garden"_s},
                   {u"id"_s, u"romeo-garden"_s},
                   {u"receipt"_s, true}});
    // Selects receipts by the id of the message they confirm, so receipts for other messages do
    // not count.
    const auto forRomeo = [](const QJsonObject &event) {
        return event[u"id"].toString() == u"romeo-garden";
    };
    const auto receipt = m_romeo->take(u"receipt"_s, TimeoutMs, forRomeo);
    QVERIFY2(!receipt.isEmpty(), qPrintable(m_romeo->output()));
    QCOMPARE(receipt[u"from"].toString(), garden.configuration().jid());
    QVERIFY(waitForMessage(u"To the garden"_s));
    // A second receipt would have come within this time.
    QVERIFY(m_romeo->take(u"receipt"_s, 1000, forRomeo).isEmpty());
    // The count was taken before both exchanges, so this covers the "sent" copy and the "received"
    // copy together.
    QCOMPARE(sentReceipts(), before);
    // The two stanzas are the garden's own request in garden-1 and its receipt for romeo-garden.
    // One more receipt from the garden would make it three.
    QCOMPARE(gardenSent.filter(u"urn:xmpp:receipts"_s).size(), 2);
    garden.disconnectFromServer();
}

QTEST_GUILESS_MAIN(tst_ReceiptsProsody)
#include "tst_receiptsprosody.moc"
