// SPDX-License-Identifier: LGPL-2.1-or-later
// Automatic trust management between Korvi clients through a real Prosody: two devices of one
// account (A1, A2) and a contact (B), each with the stand-in encryption of tests/support (its own
// sender key, OMEMO 2 in the metadata). Trust messages go out sealed, reach the devices and the
// contact concerned, and are applied or postponed there; with message carbons on, the other own
// device learns from the carbon copy of what went to the contact.
#include "korviatmmanager.h"
#include "korviatmtrustmemorystorage.h"
#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korvifakeencryption.h"
#include "korvimessage.h"
#include "korviprosodyserver.h"
#include "korvirecordingclient.h"
#include "korvisentlog.h"
#include "korvitestwait.h"

#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using Korvi::TrustLevel;
using KorviTest::FakeEncryption;

namespace {

constexpr int TimeoutMs = 20'000;
const auto Omemo = u"urn:xmpp:omemo:2"_s;
const auto Alice = u"alice@localhost"_s;
const auto Bob = u"bob@localhost"_s;

// One device: a client with the stand-in encryption sealing with `key`, automatic trust
// management on a memory storage and, when asked, message carbons.
struct Device
{
    Device(const KorviTest::ProsodyServer &server, const QString &user, const QString &resource,
           const QByteArray &key, bool carbons)
        : recording(server, user, resource)
        , sentLog(recording.client)
    {
        auto &client = recording.client;
        encryption = new FakeEncryption;
        encryption->senderKey = key;
        client.addExtension(encryption);
        client.setEncryptionExtension(encryption);
        if (carbons) {
            this->carbons = new KorviCarbonManagerV2;
            client.addExtension(this->carbons);
        }
        manager = new KorviAtmManager(&storage);
        client.addExtension(manager);
    }

    bool connect()
    {
        if (!recording.connect()) {
            return false;
        }
        return !carbons
            || KorviTest::waitUntil([this] { return carbons->enabled().value(); }, TimeoutMs);
    }
    TrustLevel level(const QString &owner, const QByteArray &key)
    {
        return storage.trustLevel(Omemo, owner, key).await_resume();
    }
    void store(const QString &owner, const QByteArray &key, TrustLevel level)
    {
        QVERIFY(storage.addKeys(Omemo, owner, {key}, level).await_ready());
    }
    // Collects the recipients of the trust messages this device wrote to the wire until there
    // are `count`.
    bool waitForTrustMessages(qsizetype count)
    {
        return KorviTest::waitUntil(
            [&] {
                trustRecipients += sentTrustMessages();
                return trustRecipients.size() >= count;
            },
            TimeoutMs);
    }
    QStringList sentTrustMessages()
    {
        QStringList recipients;
        for (const auto &element : sentLog.takeAll()) {
            if (element.tagName() != u"message" || !FakeEncryption::isSealed(element)) {
                continue;
            }
            const auto plain = FakeEncryption::unseal(element);
            if (plain.firstChildElement(u"trust-message"_s).namespaceURI() == u"urn:xmpp:tm:1") {
                recipients.append(element.attribute(u"to"_s));
            }
            // Nothing of the trust message is in the clear.
            if (!element.firstChildElement(u"trust-message"_s).isNull()) {
                return {u"trust message in the clear"_s};
            }
        }
        return recipients;
    }

    KorviAtmTrustMemoryStorage storage;
    KorviTest::RecordingClient recording;
    KorviTest::SentLog sentLog;
    FakeEncryption *encryption = nullptr;
    KorviCarbonManagerV2 *carbons = nullptr;
    KorviAtmManager *manager = nullptr;
    QStringList trustRecipients;
};

} // namespace

class tst_AtmProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void withoutCarbons();
    void withCarbons();

private:
    KorviTest::ProsodyServer m_server;
};

void tst_AtmProsody::initTestCase()
{
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user), qPrintable(m_server.errorString()));
    }
    m_server.setLogLevel(u"info"_s);
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_AtmProsody::cleanupTestCase()
{
    m_server.stop();
}

void tst_AtmProsody::withoutCarbons()
{
    Device a1(m_server, u"alice"_s, u"one"_s, "a1", false);
    Device a2(m_server, u"alice"_s, u"two"_s, "a2", false);
    Device b(m_server, u"bob"_s, u"laptop"_s, "b", false);
    a1.store(Alice, "a2", TrustLevel::Authenticated);
    a2.store(Alice, "a1", TrustLevel::Authenticated);
    b.store(Alice, "a1", TrustLevel::AutomaticallyTrusted);
    for (auto *device : {&a1, &a2, &b}) {
        QVERIFY2(device->connect(), qPrintable(device->recording.describe()));
    }
    a1.sentLog.sent.clear();

    // A1 authenticates Bob's key: its other device hears of it, and Bob hears of A1's own
    // authenticated key.
    QVERIFY(a1.manager->makeTrustDecisions(Omemo, Bob, {"b"}, {}).await_ready());
    QCOMPARE(a1.level(Bob, "b"), TrustLevel::Authenticated);
    QVERIFY2(KorviTest::waitUntil([&] { return a2.level(Bob, "b") == TrustLevel::Authenticated; },
                                  TimeoutMs),
             qPrintable(a2.recording.describe()));
    QVERIFY(a1.waitForTrustMessages(2));
    QCOMPARE(a1.trustRecipients, QStringList({Alice, Bob}));

    // Bob does not authenticate A1's key yet: what it said waits.
    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return !b.storage.keysForPostponedTrustDecisions(Omemo, {"a1"})
                                 .await_resume()
                                 .isEmpty();
                 },
                 TimeoutMs),
             qPrintable(b.recording.describe()));
    QCOMPARE(b.level(Alice, "a2"), TrustLevel::Undecided);
    QVERIFY(b.manager->makeTrustDecisions(Omemo, Alice, {"a1"}, {}).await_ready());
    QCOMPARE(b.level(Alice, "a2"), TrustLevel::Authenticated);
    QVERIFY(b.storage.keysForPostponedTrustDecisions(Omemo, {}).await_resume().isEmpty());

    // A1 received its own message to the account and left it alone.
    QVERIFY(KorviTest::waitUntil([&] { return !a1.recording.messages.isEmpty(); }, TimeoutMs));
    QVERIFY(a1.storage.keysForPostponedTrustDecisions(Omemo, {}).await_resume().isEmpty());
}

void tst_AtmProsody::withCarbons()
{
    Device a1(m_server, u"alice"_s, u"one"_s, "a1", true);
    Device a2(m_server, u"alice"_s, u"two"_s, "a2", true);
    Device b(m_server, u"bob"_s, u"laptop"_s, "b", false);
    a1.store(Alice, "a2", TrustLevel::Authenticated);
    a1.store(Bob, "b", TrustLevel::Authenticated);
    a2.store(Alice, "a1", TrustLevel::Authenticated);
    b.store(Alice, "a1", TrustLevel::Authenticated);
    for (auto *device : {&a1, &a2, &b}) {
        QVERIFY2(device->connect(), qPrintable(device->recording.describe()));
    }
    a1.sentLog.sent.clear();

    // A1 authenticates a new own key "a3": Bob is told; A2 hears of it through the carbon copy
    // of that message, then gets the full list.
    QVERIFY(a1.manager->makeTrustDecisions(Omemo, Alice, {"a3"}, {}).await_ready());
    QVERIFY2(KorviTest::waitUntil([&] { return b.level(Alice, "a3") == TrustLevel::Authenticated; },
                                  TimeoutMs),
             qPrintable(b.recording.describe()));
    QVERIFY2(KorviTest::waitUntil(
                 [&] {
                     return a2.level(Alice, "a3") == TrustLevel::Authenticated
                         && a2.level(Bob, "b") == TrustLevel::Authenticated;
                 },
                 TimeoutMs),
             qPrintable(a2.recording.describe()));
    QVERIFY(a1.waitForTrustMessages(2));
    // No message to the account before the storage changed: only the one to Bob, then the list.
    QCOMPARE(a1.trustRecipients, QStringList({Bob, Alice}));
}

QTEST_GUILESS_MAIN(tst_AtmProsody)
#include "tst_atmprosody.moc"
