// SPDX-License-Identifier: LGPL-2.1-or-later
// The delivery receipt manager in a client that is not connected: which messages it answers
// (read from what the client tries to write, which its socket logs), which it consumes and what
// it reports, with a roster that holds contacts of every subscription state.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvifakeencryption.h"
#include "korvimessage.h"
#include "korvimessagereceiptmanager.h"
#include "korvirostermanager.h"
#include "korvirostermemorystorage.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Item = KorviRosterIq::Item;

namespace {

const auto Own = u"juliet@capulet.lit/balcony"_s;

// The subscription is seen from the user's side: with From the contact receives the user's
// presence, with To the user receives the contact's, and Both is the two together.
Item contact(const QString &jid, Item::SubscriptionType subscription)
{
    Item item;
    item.setBareJid(jid);
    item.setSubscriptionType(subscription);
    return item;
}

} // namespace

// QtTest runs init() and cleanup() around each test function and each data row, so every row
// starts with a fresh client, a freshly loaded roster and an empty m_sent. That is why the rows
// can compare absolute counts.
class tst_MessageReceiptManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void features();
    void requests_data();
    void requests();
    void receipts_data();
    void receipts();
    void encryptedRequestAnsweredEncrypted();
    void withoutRoster();

private:
    std::unique_ptr<KorviClient> m_client;
    // Set by init() and valid only as long as m_client lives, so it must not be used after
    // cleanup().
    KorviMessageReceiptManager *m_manager = nullptr;
    // The text of each SentMessage log entry, in the order written. The test object outlives the
    // single row, so cleanup() has to empty it.
    QStringList m_sent;
};

// The order matters: the roster is filled before the receipt manager is added, and the log is
// connected last, so m_sent holds nothing from the setup itself.
void tst_MessageReceiptManager::init()
{
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->setLogger(nullptr);
    m_client->configuration().setJid(Own);
    auto *roster = new KorviRosterManager(m_client.get());
    QVERIFY(m_client->addExtension(roster));
    auto storage = std::make_unique<KorviRosterMemoryStorage>();
    storage->replaceAll(u"1"_s,
                        {contact(u"romeo@montague.lit"_s, Item::Both),
                         contact(u"nurse@capulet.lit"_s, Item::From),
                         contact(u"benvolio@montague.lit"_s, Item::To),
                         contact(u"paris@verona.lit"_s, Item::None),
                         contact(u"verona@chat.lit"_s, Item::Both)});
    roster->setStorage(std::move(storage));
    // Not authenticated: only the stored roster is loaded.
    roster->initRosterFromCacheAndSync();
    // Loading finishes later, through the event loop. Without this wait a request could meet an
    // empty roster, and contacts would be treated as strangers. The 5 has to follow the number of
    // contacts stored above.
    QVERIFY(KorviTest::waitUntil(
        [roster] { return roster->getRosterBareJids().size() == 5; }, 1000));
    m_manager = new KorviMessageReceiptManager;
    QVERIFY(m_client->addExtension(m_manager));
    KorviTest::writeWithoutSession(*m_client);
    connect(m_client.get(), &KorviLoggable::logMessage, this,
            [this](KorviLogger::MessageType type, const QString &text) {
                // Other kinds of log entries are dropped, as they would spoil the size checks on
                // m_sent.
                if (type == KorviLogger::SentMessage) {
                    m_sent.append(text);
                }
            });
}

void tst_MessageReceiptManager::cleanup()
{
    // Reset comes before clear, so that anything logged while the client goes down is discarded
    // too.
    m_client.reset();
    m_sent.clear();
}

void tst_MessageReceiptManager::features()
{
    QCOMPARE(m_manager->discoveryFeatures(), QList<QString> {u"urn:xmpp:receipts"_s});
}

// The expected answers follow who may see the user's presence: the own account and contacts with
// From or Both. A receipt reveals that the user is online, so others get none. The type travels as
// an int, and requests() casts it back.
void tst_MessageReceiptManager::requests_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("answered");

    const int chat = KorviMessage::Chat;
    QTest::newRow("contact sharing both ways") << u"romeo@montague.lit/orchard"_s << chat
                                               << u"m1"_s << true;
    // Uses Normal rather than Chat, which also shows that the receipt is of type Chat whatever the
    // type of the request.
    QTest::newRow("contact who sees the presence")
        << u"nurse@capulet.lit/kitchen"_s << int(KorviMessage::Normal) << u"m1"_s << true;
    QTest::newRow("own other resource") << u"juliet@capulet.lit/phone"_s << chat << u"m1"_s
                                        << true;
    QTest::newRow("own account in other case") << u"Juliet@Capulet.lit/phone"_s << chat
                                               << u"m1"_s << true;
    QTest::newRow("contact whose presence the user sees only")
        << u"benvolio@montague.lit/street"_s << chat << u"m1"_s << false;
    QTest::newRow("contact without subscription") << u"paris@verona.lit/church"_s << chat
                                                  << u"m1"_s << false;
    QTest::newRow("stranger") << u"tybalt@capulet.lit/street"_s << chat << u"m1"_s << false;
    QTest::newRow("group chat from a shared room")
        << u"verona@chat.lit/Romeo"_s << int(KorviMessage::GroupChat) << u"m1"_s << false;
    QTest::newRow("group chat from a contact")
        << u"romeo@montague.lit/orchard"_s << int(KorviMessage::GroupChat) << u"m1"_s << false;
    // Romeo would be answered for a chat message, so here the type alone decides.
    QTest::newRow("error") << u"romeo@montague.lit/orchard"_s << int(KorviMessage::Error)
                           << u"m1"_s << false;
    // A receipt names the message by its id, so without one there is nothing to confirm.
    QTest::newRow("no id") << u"romeo@montague.lit/orchard"_s << chat << QString() << false;
    QTest::newRow("no sender") << QString() << chat << u"m1"_s << false;
}

void tst_MessageReceiptManager::requests()
{
    QFETCH(QString, from);
    QFETCH(int, type);
    QFETCH(QString, id);
    QFETCH(bool, answered);

    KorviMessage message(from, Own, u"Hello"_s);
    message.setType(KorviMessage::Type(type));
    message.setReceiptRequested(true);
    // As received: asking for a receipt gives a message an id when it is built in code.
    message.setId(id);
    // Attached before the call, because the signal would be emitted while handleMessage() runs.
    QSignalSpy delivered(m_manager, &KorviMessageReceiptManager::messageDelivered);
    // Requests are not consumed: the application still gets the message.
    QVERIFY(!m_manager->handleMessage(message));
    QCOMPARE(delivered.size(), 0);
    if (!answered) {
        // On failure the stanzas that were written after all are printed.
        QVERIFY2(m_sent.isEmpty(), qPrintable(m_sent.join(u'\n')));
        return;
    }
    // No event loop runs between the call and this check, so the answer has to be written within
    // handleMessage().
    QCOMPARE(m_sent.size(), 1);
    KorviMessage receipt;
    // Reading the stanza back keeps the checks independent of the order of its attributes and
    // elements.
    receipt.parse(KorviTest::xmlToDom(m_sent.first()));
    QCOMPARE(receipt.to(), from);
    QCOMPARE(receipt.receiptId(), id);
    QCOMPARE(receipt.type(), KorviMessage::Chat);
    QVERIFY(receipt.body().isEmpty());
    // A receipt that asked for a receipt could make two clients confirm each other without end.
    QVERIFY(!receipt.isReceiptRequested());
    // The receipt has no body, so this hint asks servers to archive it all the same.
    QVERIFY(m_sent.first().contains(u"<store xmlns=\"urn:xmpp:hints\"/>"_s));
}

// The two expectations are separate: consumed is the return value of handleMessage(), reported is
// whether messageDelivered is emitted. The own account's row has the first without the second.
void tst_MessageReceiptManager::receipts_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("consumed");
    QTest::addColumn<bool>("reported");

    const int chat = KorviMessage::Chat;
    QTest::newRow("from a contact's resource") << u"romeo@montague.lit/orchard"_s << chat << true
                                               << true;
    // A receipt tells only that a message arrived: it is reported whoever sends it.
    QTest::newRow("from a stranger") << u"tybalt@capulet.lit/street"_s << chat << true << true;
    QTest::newRow("from the own account") << u"juliet@capulet.lit/phone"_s << chat << true
                                          << false;
    QTest::newRow("error") << u"romeo@montague.lit/orchard"_s << int(KorviMessage::Error)
                           << false << false;
}

void tst_MessageReceiptManager::receipts()
{
    QFETCH(QString, from);
    QFETCH(int, type);
    QFETCH(bool, consumed);
    QFETCH(bool, reported);

    KorviMessage message(from, Own);
    message.setType(KorviMessage::Type(type));
    message.setId(u"r1"_s);
    // The receipt confirms m7 while the message carrying it is r1, so the signal check below
    // notices if the two ids are mixed up.
    message.setReceiptId(u"m7"_s);
    // A receipt that also asks for one is a receipt only.
    message.setReceiptRequested(true);
    QSignalSpy delivered(m_manager, &KorviMessageReceiptManager::messageDelivered);
    QCOMPARE(m_manager->handleMessage(message), consumed);
    QCOMPARE(delivered.size(), reported ? 1 : 0);
    if (reported) {
        QCOMPARE(delivered.first().at(0).toString(), from);
        QCOMPARE(delivered.first().at(1).toString(), u"m7"_s);
    }
    // Romeo's chat row has an entitled sender, an id and a request, and still nothing may be
    // written, because the receipt takes precedence.
    QCOMPARE(m_sent, QStringList());
}

void tst_MessageReceiptManager::encryptedRequestAnsweredEncrypted()
{
    auto *encryption = new KorviTest::FakeEncryption;
    QVERIFY(m_client->addExtension(encryption));
    m_client->setEncryptionExtension(encryption);

    KorviMessage message(u"romeo@montague.lit/orchard"_s, Own, u"Sealed"_s);
    message.setId(u"e1"_s);
    message.setReceiptRequested(true);
    // Empty metadata is enough: its presence alone marks the message as having arrived encrypted.
    message.setE2eeMetadata(KorviE2eeMetadata());
    QVERIFY(!m_manager->handleMessage(message));
    QCOMPARE(encryption->encrypted.size(), 1);
    KorviMessage receipt;
    // The fake keeps what it was given to encrypt, so the receipt can be parsed from there as
    // plain XML.
    receipt.parse(KorviTest::xmlToDom(QString::fromUtf8(encryption->encrypted.first())));
    QCOMPARE(receipt.receiptId(), u"e1"_s);
    QCOMPARE(receipt.to(), message.from());

    // The same request in the clear is answered in the clear.
    message.setE2eeMetadata(std::nullopt);
    QVERIFY(!m_manager->handleMessage(message));
    // Still 1, the count from the first request, so the second answer did not pass through the
    // encryption.
    QCOMPARE(encryption->encrypted.size(), 1);
    // Searches instead of counting, since m_sent may also hold what was written for the encrypted
    // answer.
    QVERIFY(std::any_of(m_sent.cbegin(), m_sent.cend(), [](const QString &xml) {
        return xml.contains(u"urn:xmpp:receipts"_s) && !xml.contains(u"sealed"_s);
    }));
    // Detached before cleanup() destroys the client.
    m_client->setEncryptionExtension(nullptr);
}

// Builds its own client, because the one from init() already has a roster manager.
void tst_MessageReceiptManager::withoutRoster()
{
    // Without a roster manager only the own account is entitled.
    KorviClient client(KorviClient::NoManagers);
    client.setLogger(nullptr);
    client.configuration().setJid(Own);
    auto *manager = new KorviMessageReceiptManager;
    QVERIFY(client.addExtension(manager));
    QStringList sent;
    KorviTest::writeWithoutSession(client);
    connect(&client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::SentMessage) {
                    sent.append(text);
                }
            });
    for (const auto &from : {u"romeo@montague.lit/orchard"_s, u"juliet@capulet.lit/phone"_s}) {
        KorviMessage message(from, Own, u"Hello"_s);
        message.setId(u"w1"_s);
        message.setReceiptRequested(true);
        QVERIFY(!manager->handleMessage(message));
    }
    // Two requests give one answer. Romeo, who is answered in requests() thanks to his roster
    // item, gets nothing here, and the address below shows that the answer went to the own
    // account.
    QCOMPARE(sent.size(), 1);
    QVERIFY(sent.first().contains(u"juliet@capulet.lit/phone"_s));
}

QTEST_GUILESS_MAIN(tst_MessageReceiptManager)
#include "tst_messagereceiptmanager.moc"
