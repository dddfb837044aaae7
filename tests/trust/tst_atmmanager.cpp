// SPDX-License-Identifier: LGPL-2.1-or-later
// The automatic-trust storage and automatic trust management without a server: incoming trust
// messages through the client's message road, outgoing ones as the encryption extension gets them.
#include "korviatmmanager.h"
#include "korviatmtrustmemorystorage.h"
#include "korvicarbonmanager.h"
#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvifakeencryption.h"
#include "korvimessage.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QDomDocument>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::TrustLevel;
using KorviTest::FakeEncryption;

namespace {

// Feeds hand-built trust messages and user decisions to a trust manager on a memory storage, then
// compares trust levels, postponed decisions, announced changes and the messages handed to the
// encryption. Fixture ties storage, client, fake encryption and manager together; a typical test
// stores some keys, makes one call and looks at level(), postponed() and sent(). The tests count
// on storage tasks being finished when they are returned, so they take results with await_resume()
// without running an event loop. Larger sets of cases come from data tables, with a fresh Fixture
// for each row.
const auto Omemo = u"urn:xmpp:omemo:2"_s;
const auto Other = u"urn:korvi:test:other"_s;
const auto Own = u"alice@example.org"_s;
const auto OwnFull = u"alice@example.org/phone"_s;
const auto Bob = u"bob@example.org"_s;
const auto Carol = u"carol@example.org"_s;

using Postponed = QHash<bool, QMultiHash<QString, QByteArray>>;

// Serves both as the state stored before a test and as the level expected after it. The encryption
// is not part of it, because store() and level() work on Omemo.
struct Key
{
    QString owner;
    QByteArray id;
    TrustLevel level;
};

// The same key may stand in both lists; postponedStorage() uses that to check which direction
// wins.
KorviTrustMessageKeyOwner owner(const QString &jid, const QList<QByteArray> &trusted,
                                const QList<QByteArray> &distrusted = {})
{
    KorviTrustMessageKeyOwner keyOwner;
    keyOwner.setJid(jid);
    keyOwner.setTrustedKeys(trusted);
    keyOwner.setDistrustedKeys(distrusted);
    return keyOwner;
}

// The same, with the JID exactly as written (a resource stays).
KorviTrustMessageKeyOwner rawOwner(const QString &jid, const QList<QByteArray> &trusted)
{
    // Builds the XML and has parse() read it, the way a key owner arrives from a peer, so that the
    // JID does not pass through setJid(). Key ids travel as Base64 text: "b1" becomes "YjE=".
    QDomDocument document;
    auto element = document.createElementNS(u"urn:xmpp:tm:1"_s, u"key-owner"_s);
    element.setAttribute(u"jid"_s, jid);
    for (const auto &key : trusted) {
        auto trust = document.createElementNS(u"urn:xmpp:tm:1"_s, u"trust"_s);
        trust.appendChild(document.createTextNode(QString::fromLatin1(key.toBase64())));
        element.appendChild(trust);
    }
    KorviTrustMessageKeyOwner keyOwner;
    keyOwner.parse(element);
    return keyOwner;
}

// Sorted suits tests to which the order of keys does not matter. AsWritten is for stableOrder(),
// where that order is what is tested.
enum class KeyOrder { Sorted, AsWritten };

// "owner[+trusted,-distrusted]" with the keys of each direction sorted, or as the message has them.
QString describe(const KorviTrustMessageKeyOwner &keyOwner, KeyOrder order = KeyOrder::Sorted)
{
    auto trusted = keyOwner.trustedKeys();
    auto distrusted = keyOwner.distrustedKeys();
    if (order == KeyOrder::Sorted) {
        std::sort(trusted.begin(), trusted.end());
        std::sort(distrusted.begin(), distrusted.end());
    }
    QStringList keys;
    for (const auto &key : std::as_const(trusted)) {
        keys.append(u"+"_s + QString::fromUtf8(key));
    }
    for (const auto &key : std::as_const(distrusted)) {
        keys.append(u"-"_s + QString::fromUtf8(key));
    }
    return keyOwner.jid() + u"["_s + keys.join(u',') + u"]"_s;
}

// The client has a JID but is never connected. Incoming messages are injected or passed to the
// manager, and outgoing ones are read from what the fake encryption recorded.
struct Fixture
{
    Fixture()
    {
        client.configuration().setJid(OwnFull);
        encryption = new FakeEncryption;
        client.addExtension(encryption);
        // Selects the extension that the client encrypts with; sendFailureIsLogged() later takes
        // it away again with nullptr.
        client.setEncryptionExtension(encryption);
        manager = new KorviAtmManager(&storage);
        client.addExtension(manager);
        // Both connections are made before a test does anything, so that warnings and changes hold
        // what the manager reports from the start, in the order in which it reports it.
        QObject::connect(manager, &KorviLoggable::logMessage, manager,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
        QObject::connect(manager, &KorviTrustManager::trustLevelsChanged, manager,
                         [this](const KorviTrustStorage::ModifiedKeys &keys) {
                             changes.append(keys);
                         });
    }

    // Writes to the storage directly and not through the manager. Nothing is sent and nothing
    // lands in changes, so a test that counts either sees only the effect of its own call.
    void store(const QList<Key> &keys)
    {
        for (const auto &key : keys) {
            QVERIFY(storage.addKeys(Omemo, key.owner, {key.id}, key.level).await_ready());
        }
    }
    // A key that was never stored gives Undecided too, so expecting Undecided is how the tests
    // show that nothing was written.
    TrustLevel level(const QString &owner, const QByteArray &key)
    {
        return storage.trustLevel(Omemo, owner, key).await_resume();
    }
    // The empty sender list means all senders. In the result, true leads to the keys to be trusted
    // and false to those to be distrusted, each under its owner's JID.
    Postponed postponed() { return storage.keysForPostponedTrustDecisions(Omemo, {}).await_resume(); }

    // What the encryption extension was given to send, in order: "recipient: owner[…] owner[…]",
    // after checking that every one is a trust message for automatic trust management, to be
    // encrypted for authenticated keys only.
    QStringList sent(KeyOrder order = KeyOrder::Sorted)
    {
        // Parses the recorded XML again, so that the texts show what would go out. A failed check
        // logs a warning and returns an empty list, which cannot equal a non-empty expectation.
        QStringList messages;
        for (const auto &xml : std::as_const(encryption->encrypted)) {
            KorviMessage message;
            message.parse(KorviTest::xmlToDom(QString::fromUtf8(xml)));
            const auto element = message.trustMessageElement();
            if (!element) {
                qWarning() << "Not a trust message:" << xml;
                return {};
            }
            QStringList owners;
            const auto keyOwners = element->keyOwners();
            for (const auto &keyOwner : keyOwners) {
                owners.append(describe(keyOwner, order));
            }
            if (element->usage() != u"urn:xmpp:atm:1" || element->encryption() != Omemo) {
                qWarning() << "Wrong usage or encryption:" << xml;
                return {};
            }
            messages.append(message.to() + u": "_s + owners.join(u' '));
        }
        // The parameters are looked at only after something was encrypted, as without a send there
        // need not be any to dereference.
        if (!encryption->encrypted.isEmpty()
            && encryption->lastParams->acceptedTrustLevels()
                != Korvi::TrustLevels(TrustLevel::Authenticated)) {
            qWarning() << "Not encrypted for authenticated keys only";
            return {};
        }
        // Empties the record, so that a further call returns only what was sent after this one.
        encryption->encrypted.clear();
        return messages;
    }

    // Declared before the client and so destroyed after it: the manager that is registered with
    // the client points to this storage.
    KorviAtmTrustMemoryStorage storage;
    KorviClient client {KorviClient::NoManagers};
    FakeEncryption *encryption;
    KorviAtmManager *manager;
    QStringList warnings;
    QList<KorviTrustStorage::ModifiedKeys> changes;
};

// How the received trust message came.
enum class Protection {
    // Metadata that names the same encryption as the trust message and carries the sender's key.
    // The three other kinds each lack one part of this, and incoming() expects such messages to be
    // dropped whole.
    EndToEnd,
    NoMetadata,
    EmptySenderKey,
    OtherMethod,
};

// Builds a message as it stands after decryption: the trust message element, and beside it the
// metadata that tells how the message was protected. The element names Omemo in each case, so with
// OtherMethod the two disagree. With NoMetadata the sender key is not used at all.
KorviMessage trustMessage(const QString &from, const QList<KorviTrustMessageKeyOwner> &owners,
                          Protection protection, const QByteArray &senderKey,
                          const QString &usage = u"urn:xmpp:atm:1"_s)
{
    KorviTrustMessageElement element;
    element.setUsage(usage);
    element.setEncryption(Omemo);
    element.setKeyOwners(owners);
    KorviMessage message;
    message.setFrom(from);
    message.setTo(OwnFull);
    message.setTrustMessageElement(element);
    if (protection != Protection::NoMetadata) {
        KorviE2eeMetadata metadata;
        metadata.setEncryption(protection == Protection::OtherMethod ? Korvi::Omemo1 : Korvi::Omemo2);
        metadata.setSenderKey(protection == Protection::EmptySenderKey ? QByteArray() : senderKey);
        message.setE2eeMetadata(metadata);
    }
    return message;
}

// Gives k0, k1 and so on up to count - 1, in that order, so it is known which ids are the oldest
// when a limit drops some. Two owners given such lists share the ids, and only the JID tells their
// keys apart.
QList<QByteArray> manyKeys(int count)
{
    QList<QByteArray> keys;
    for (int i = 0; i < count; ++i) {
        keys.append("k" + QByteArray::number(i));
    }
    return keys;
}

} // namespace

// Lets QTest carry these types in data columns. The macro specialises a Qt template and therefore
// has to stand outside the unnamed namespace, where the types themselves are declared.
Q_DECLARE_METATYPE(QList<Key>)
Q_DECLARE_METATYPE(Korvi::TrustLevel)
Q_DECLARE_METATYPE(Korvi::TrustSecurityPolicy)
Q_DECLARE_METATYPE(Protection)
Q_DECLARE_METATYPE(Postponed)
Q_DECLARE_METATYPE(QList<KorviTrustMessageKeyOwner>)

class tst_AtmManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void postponedStorage();

    // QTest calls a slot whose name ends in _data first and then runs the slot without that ending
    // once for each row.
    void incoming_data();
    void incoming();
    void incomingAppliedLater();
    void distrustDropsPostponed();

    void outgoing_data();
    void outgoing();
    void carbons_data();
    void carbons();
    void stableOrder();
    void securityPolicy_data();
    void securityPolicy();
    void distrustAutomaticallyTrustedKeys();
    void sendFailureIsLogged();

    void longChain();
    void cycle();
    void unregistered();
};

// Takes one storage through adding, filtering, removing and resetting. Each part starts from what
// the part before has left, so steps cannot be moved or dropped without working out the later
// counts again. The limit on all senders together is tested on a second storage.
void tst_AtmManager::postponedStorage()
{
    KorviAtmTrustMemoryStorage storage;
    // The memory storage can be reached through two interfaces. The comparison holds only if both
    // ways end at one shared KorviTrustStorage base, so that trust levels and postponed decisions
    // belong to the same object.
    KorviTrustStorage *base = &storage;
    KorviAtmTrustStorage *atm = &storage;
    QCOMPARE(static_cast<KorviTrustStorage *>(atm), base);

    QCOMPARE(storage.keysForPostponedTrustDecisions(Omemo, {}).await_resume(), Postponed());
    // One record per (key, owner, sender); a key named both ways ends distrusted.
    QVERIFY(storage
                .addKeysForPostponedTrustDecisions(
                    Omemo, "s1", {owner(Bob, {"b1", "b2"}, {"b2"}), owner(Carol, {}, {"c1"})})
                .await_ready());
    // Another sender naming b1 makes a second record, since the sender is part of what identifies
    // one.
    QVERIFY(storage.addKeysForPostponedTrustDecisions(Omemo, "s2", {owner(Bob, {"b1"})}).await_ready());
    // The same sender flips its decision instead of adding one.
    QVERIFY(storage.addKeysForPostponedTrustDecisions(Omemo, "s1", {owner(Carol, {"c1"})}).await_ready());
    // A record of another encryption with the same sender "s1". It has to outlast the removals and
    // the reset of Omemo further down.
    QVERIFY(storage.addKeysForPostponedTrustDecisions(Other, "s1", {owner(Bob, {"b9"})}).await_ready());

    // Trusted now are b1 from s1, b1 from s2 and c1, which s1 first distrusted and then trusted.
    // Distrusted is b2 alone, which s1 had named both ways.
    auto all = storage.keysForPostponedTrustDecisions(Omemo, {}).await_resume();
    QCOMPARE(all.value(true).values(Bob).size(), 2); // b1 from s1 and from s2
    QVERIFY(all.value(true).contains(Carol, "c1"));
    QCOMPARE(all.value(false).values(Bob), QList<QByteArray>({"b2"}));
    QVERIFY(!all.value(false).contains(Carol));
    QCOMPARE(storage.keysForPostponedTrustDecisions(Omemo, {"s2"}).await_resume().value(true).values(),
             QList<QByteArray>({"b1"}));
    // The result has no entry at all for a direction without records. An empty inner hash stored
    // under true would already make it differ from Postponed().
    QCOMPARE(storage.keysForPostponedTrustDecisions(Omemo, {"nobody"}).await_resume(), Postponed());

    // Removal by direction: trusting b1 goes for both senders, distrusting b1 is not touched.
    QVERIFY(storage.removeKeysForPostponedTrustDecisions(Omemo, {"b1", "b2"}, {}).await_ready());
    // Removal goes by key and direction together. b2 was named as trusted but is held as
    // distrusted, so it is still here until the next call names it in the second list.
    all = storage.keysForPostponedTrustDecisions(Omemo, {}).await_resume();
    QVERIFY(!all.value(true).contains(Bob));
    QCOMPARE(all.value(false).values(Bob), QList<QByteArray>({"b2"}));
    QVERIFY(storage.removeKeysForPostponedTrustDecisions(Omemo, {}, {"b2"}).await_ready());
    QVERIFY(!storage.keysForPostponedTrustDecisions(Omemo, {}).await_resume().contains(false));

    // Removal by sender.
    QVERIFY(storage.addKeysForPostponedTrustDecisions(Omemo, "s3", {owner(Bob, {"b3"})}).await_ready());
    QVERIFY(storage.removeKeysForPostponedTrustDecisions(Omemo, QList<QByteArray> {"s1"}).await_ready());
    // The last record of s1, the trusted c1, has gone with its sender. The b1 of s2 was already
    // removed by key, which leaves b3 of s3.
    all = storage.keysForPostponedTrustDecisions(Omemo, {}).await_resume();
    QCOMPARE(all.value(true).values(), QList<QByteArray>({"b3"}));

    // resetAll: postponed decisions and trust data of one encryption.
    QVERIFY(storage.addKeys(Omemo, Bob, {"b3"}, TrustLevel::Authenticated).await_ready());
    QVERIFY(storage.resetAll(Omemo).await_ready());
    QCOMPARE(storage.keysForPostponedTrustDecisions(Omemo, {}).await_resume(), Postponed());
    QCOMPARE(storage.trustLevel(Omemo, Bob, "b3").await_resume(), TrustLevel::Undecided);
    // Resetting Omemo has not touched b9, which was added under the other encryption near the
    // start.
    QCOMPARE(storage.keysForPostponedTrustDecisions(Other, {}).await_resume().value(true).values(),
             QList<QByteArray>({"b9"}));
    // With neither keys nor senders given, everything postponed for this encryption is removed.
    QVERIFY(storage.removeKeysForPostponedTrustDecisions(Other).await_ready());
    QCOMPARE(storage.keysForPostponedTrustDecisions(Other, {}).await_resume(), Postponed());

    // A sender keeps its most recent decisions only.
    const auto keys = manyKeys(KorviAtmTrustMemoryStorage::MaximumDecisionsPerSender + 5);
    // Five more than the limit in a single call. They count in list order, so k0 is the oldest and
    // among those dropped, while the last one is held.
    QVERIFY(storage.addKeysForPostponedTrustDecisions(Omemo, "s4", {owner(Bob, keys)}).await_ready());
    const auto held = storage.keysForPostponedTrustDecisions(Omemo, {"s4"}).await_resume().value(true);
    QCOMPARE(held.size(), KorviAtmTrustMemoryStorage::MaximumDecisionsPerSender);
    QVERIFY(!held.contains(Bob, "k0"));
    QVERIFY(held.contains(Bob, keys.last()));

    // All senders together keep the most recent decisions of all.
    KorviAtmTrustMemoryStorage bounded;
    const auto perSender = int(KorviAtmTrustMemoryStorage::MaximumDecisionsPerSender);
    // Two senders more than fit, each with a full share. With limits of, say, 10 for a sender and
    // 100 in all, this makes 12 senders and 120 decisions, of which the oldest 20 go. That senders
    // 0 and 1 then lose everything, and no other sender loses a decision, needs the total limit to
    // be a multiple of the limit for one sender.
    const auto senders = int(KorviAtmTrustMemoryStorage::MaximumDecisions) / perSender + 2;
    const auto senderKey = [](int i) { return "sender" + QByteArray::number(i); };
    for (int i = 0; i < senders; ++i) {
        QVERIFY(bounded
                    .addKeysForPostponedTrustDecisions(Other, senderKey(i),
                                                       {owner(Bob, manyKeys(perSender))})
                    .await_ready());
    }
    QCOMPARE(bounded.keysForPostponedTrustDecisions(Other, {}).await_resume().value(true).size(),
             KorviAtmTrustMemoryStorage::MaximumDecisions);
    QCOMPARE(bounded.keysForPostponedTrustDecisions(Other, {senderKey(0), senderKey(1)})
                 .await_resume(),
             Postponed());
    QCOMPARE(bounded.keysForPostponedTrustDecisions(Other, {senderKey(senders - 1)})
                 .await_resume()
                 .value(true)
                 .size(),
             perSender);
}

// Each row holds the sender's JID, the keys known before, the protection, what the message says,
// and the levels and postponed decisions expected after it. incoming() passes "sender" as the
// sender key, so the level stored for that id decides: Authenticated applies the message, a
// distrusted level drops it, and anything else postpones it.
void tst_AtmManager::incoming_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QList<Key>>("known");
    QTest::addColumn<Protection>("protection");
    QTest::addColumn<QList<KorviTrustMessageKeyOwner>>("owners");
    QTest::addColumn<QList<Key>>("expected");
    QTest::addColumn<Postponed>("expectedPostponed");

    const auto ownDevice = u"alice@example.org/tablet"_s;
    const auto bobDevice = u"bob@example.org/laptop"_s;
    const QList<KorviTrustMessageKeyOwner> aboutBobAndCarol
        = {owner(Bob, {"b1"}, {"b2"}), owner(Carol, {"c1"})};
    // Undecided is also the level of a key that is not stored, so this list states that nothing
    // was applied.
    const QList<Key> untouched = {{Bob, "b1", TrustLevel::Undecided},
                                  {Bob, "b2", TrustLevel::Undecided},
                                  {Carol, "c1", TrustLevel::Undecided}};
    Postponed bobAndCarol;
    bobAndCarol[true].insert(Bob, "b1");
    bobAndCarol[true].insert(Carol, "c1");
    bobAndCarol[false].insert(Bob, "b2");
    // What is held when a contact speaks about itself and about Carol: Carol's key is missing,
    // because a contact has a say only about keys of its own account.
    Postponed bobOnly;
    bobOnly[true].insert(Bob, "b1");
    bobOnly[false].insert(Bob, "b2");

    // The plain case: keys named as trusted become Authenticated, those named as distrusted become
    // ManuallyDistrusted, and nothing is left waiting. An own device may speak about several
    // accounts.
    QTest::newRow("own endpoint, authenticated")
        << ownDevice << QList<Key> {{Own, "sender", TrustLevel::Authenticated}}
        << Protection::EndToEnd << aboutBobAndCarol
        << QList<Key> {{Bob, "b1", TrustLevel::Authenticated},
                       {Bob, "b2", TrustLevel::ManuallyDistrusted},
                       {Carol, "c1", TrustLevel::Authenticated}}
        << Postponed();
    // The stored levels are the opposite of what the message says, and both are replaced: b1 goes
    // from ManuallyDistrusted to Authenticated and b2 from Authenticated to ManuallyDistrusted.
    QTest::newRow("own endpoint overrides manual decisions")
        << ownDevice
        << QList<Key> {{Own, "sender", TrustLevel::Authenticated},
                       {Bob, "b1", TrustLevel::ManuallyDistrusted},
                       {Bob, "b2", TrustLevel::Authenticated}}
        << Protection::EndToEnd << QList<KorviTrustMessageKeyOwner> {owner(Bob, {"b1"}, {"b2"})}
        << QList<Key> {{Bob, "b1", TrustLevel::Authenticated},
                       {Bob, "b2", TrustLevel::ManuallyDistrusted}}
        << Postponed();
    // Manual trust in the sender key is not enough to act on its statements. They wait just as
    // those of an unknown key do in the next row.
    QTest::newRow("own endpoint, manually trusted only")
        << ownDevice << QList<Key> {{Own, "sender", TrustLevel::ManuallyTrusted}}
        << Protection::EndToEnd << aboutBobAndCarol << untouched << bobAndCarol;
    QTest::newRow("own endpoint, unknown key")
        << ownDevice << QList<Key>() << Protection::EndToEnd << aboutBobAndCarol << untouched
        << bobAndCarol;
    // Bob's statements about his own keys are applied. The one about Carol is neither applied nor
    // postponed, although his key is authenticated.
    QTest::newRow("contact about itself, authenticated")
        << bobDevice << QList<Key> {{Bob, "sender", TrustLevel::Authenticated}}
        << Protection::EndToEnd << aboutBobAndCarol
        << QList<Key> {{Bob, "b1", TrustLevel::Authenticated},
                       {Bob, "b2", TrustLevel::ManuallyDistrusted},
                       {Carol, "c1", TrustLevel::Undecided}}
        << Postponed();
    // The limit to the contact's own account holds for postponing as well. Otherwise Carol's key
    // would be accepted later, once Bob's key is authenticated.
    QTest::newRow("contact about itself, automatically trusted")
        << bobDevice << QList<Key> {{Bob, "sender", TrustLevel::AutomaticallyTrusted}}
        << Protection::EndToEnd << aboutBobAndCarol << untouched << bobOnly;
    QTest::newRow("contact about a third JID")
        << bobDevice << QList<Key> {{Bob, "sender", TrustLevel::Authenticated}}
        << Protection::EndToEnd << QList<KorviTrustMessageKeyOwner> {owner(Carol, {"c1"})}
        << untouched << Postponed();
    QTest::newRow("key owner with a resource")
        << bobDevice << QList<Key> {{Bob, "sender", TrustLevel::Authenticated}}
        << Protection::EndToEnd
        << QList<KorviTrustMessageKeyOwner> {rawOwner(Bob + u"/laptop"_s, {"b1"})}
        << QList<Key> {{Bob, "b1", TrustLevel::Authenticated}} << Postponed();
    // The expected entries look up the empty id and the empty owner themselves, to show that
    // neither was written. Only the faulty entries are passed over, unlike in
    // makeTrustDecisions(), where one empty id stops the whole call.
    QTest::newRow("empty key ids and JIDs are skipped")
        << ownDevice << QList<Key> {{Own, "sender", TrustLevel::Authenticated}}
        << Protection::EndToEnd
        << QList<KorviTrustMessageKeyOwner> {owner(Bob, {""}, {""}), rawOwner({}, {"x"})}
        << QList<Key> {{Bob, "", TrustLevel::Undecided}, {{}, "x", TrustLevel::Undecided}}
        << Postponed();

    // Dropped as a whole: nothing stored, nothing postponed.
    const QList<Key> authenticatedOwn = {{Own, "sender", TrustLevel::Authenticated}};
    // The sender key is authenticated here, so the missing metadata is the one thing that can stop
    // the message. The other rows with authenticatedOwn isolate their reason in the same way.
    QTest::newRow("no end-to-end metadata")
        << ownDevice << authenticatedOwn << Protection::NoMetadata << aboutBobAndCarol << untouched
        << Postponed();
    // An authenticated key with an empty id is stored on purpose: looking up the empty sender key
    // would find it, so the message has to be dropped for the empty key itself.
    QTest::newRow("empty sender key")
        << ownDevice << QList<Key> {{Own, "", TrustLevel::Authenticated}}
        << Protection::EmptySenderKey << aboutBobAndCarol << untouched << Postponed();
    QTest::newRow("decrypted by another method")
        << ownDevice << authenticatedOwn << Protection::OtherMethod << aboutBobAndCarol
        << untouched << Postponed();
    // Statements of a distrusted key are not postponed either, so authenticating that key later
    // does not bring them back.
    QTest::newRow("manually distrusted sender")
        << ownDevice << QList<Key> {{Own, "sender", TrustLevel::ManuallyDistrusted}}
        << Protection::EndToEnd << aboutBobAndCarol << untouched << Postponed();
    QTest::newRow("automatically distrusted sender")
        << bobDevice << QList<Key> {{Bob, "sender", TrustLevel::AutomaticallyDistrusted}}
        << Protection::EndToEnd << aboutBobAndCarol << untouched << Postponed();
    // A message to the own account also comes back to the device that sent it. The full JID tells
    // it from one sent by another own device.
    QTest::newRow("from this very endpoint")
        << OwnFull << authenticatedOwn << Protection::EndToEnd << aboutBobAndCarol << untouched
        << Postponed();
    // 600 and 401 keys make 1001, one over the limit, and the message is dropped whole and not cut
    // after 1000. The row below names 1010 keys, but Carol's ten do not count in a message from
    // Bob, so his 1000 are applied.
    QTest::newRow("more than 1000 keys")
        << ownDevice << authenticatedOwn << Protection::EndToEnd
        << QList<KorviTrustMessageKeyOwner> {owner(Bob, manyKeys(600)), owner(Carol, manyKeys(401))}
        << QList<Key> {{Bob, "k0", TrustLevel::Undecided}, {Carol, "k0", TrustLevel::Undecided}}
        << Postponed();
    // Keys of owners that do not count are not counted.
    QTest::newRow("1000 keys that count")
        << bobDevice << QList<Key> {{Bob, "sender", TrustLevel::Authenticated}}
        << Protection::EndToEnd
        << QList<KorviTrustMessageKeyOwner> {owner(Bob, manyKeys(1000)), owner(Carol, manyKeys(10))}
        << QList<Key> {{Bob, "k999", TrustLevel::Authenticated}, {Carol, "k0", TrustLevel::Undecided}}
        << Postponed();
}

void tst_AtmManager::incoming()
{
    QFETCH(QString, from);
    QFETCH(QList<Key>, known);
    QFETCH(Protection, protection);
    QFETCH(QList<KorviTrustMessageKeyOwner>, owners);
    QFETCH(QList<Key>, expected);
    QFETCH(Postponed, expectedPostponed);

    Fixture f;
    f.store(known);
    QSignalSpy received(&f.client, &KorviClient::messageReceived);
    // Through the client's road, as a decrypted message arrives.
    f.client.injectMessage(trustMessage(from, owners, protection, "sender"));
    // The manager looks at the message without taking it away: the application still receives it,
    // once, whatever the manager decided about its content.
    QCOMPARE(received.size(), 1);

    for (const auto &key : std::as_const(expected)) {
        QCOMPARE(f.level(key.owner, key.id), key.level);
    }
    const auto postponed = f.postponed();
    // Compares the number of directions first, since the loop below goes through the expected ones
    // only and would not notice one too many.
    QCOMPARE(postponed.keys().size(), expectedPostponed.keys().size());
    for (auto it = expectedPostponed.cbegin(); it != expectedPostponed.cend(); ++it) {
        // A multi-hash has no fixed order, so both value lists are sorted. They carry no owner,
        // which is why the inner loop then looks up each pair of owner and key.
        auto held = postponed.value(it.key()).values();
        auto wanted = it.value().values();
        std::sort(held.begin(), held.end());
        std::sort(wanted.begin(), wanted.end());
        QCOMPARE(held, wanted);
        for (auto pair = it.value().cbegin(); pair != it.value().cend(); ++pair) {
            QVERIFY(postponed.value(it.key()).contains(pair.key(), pair.value()));
        }
    }
    // Handling a trust message never sends one.
    QCOMPARE(f.sent(), QStringList());
}

void tst_AtmManager::incomingAppliedLater()
{
    Fixture f;
    // Automatic trust lets the key's statements be kept but not applied, which is the state this
    // test starts from.
    f.store({{Bob, "bob key", TrustLevel::AutomaticallyTrusted}});
    f.manager->handleMessage(
        trustMessage(u"bob@example.org/laptop"_s, {owner(Bob, {"b1"}, {"b2"})}, Protection::EndToEnd,
                     "bob key"));
    QCOMPARE(f.level(Bob, "b1"), TrustLevel::Undecided);

    // The user authenticates the sender key: its statements are applied and forgotten.
    f.manager->makeTrustDecisions(Omemo, Bob, {"bob key"}, {});
    QCOMPARE(f.level(Bob, "bob key"), TrustLevel::Authenticated);
    QCOMPARE(f.level(Bob, "b1"), TrustLevel::Authenticated);
    QCOMPARE(f.level(Bob, "b2"), TrustLevel::ManuallyDistrusted);
    QCOMPARE(f.postponed(), Postponed());
    // The application has to hear of levels that change through postponed decisions too, not only
    // of those it set itself.
    QVERIFY(!f.changes.isEmpty());
    // Changes are announced in the order in which they are made. The last one therefore belongs to
    // the postponed statements that followed the authentication of "bob key".
    QVERIFY(f.changes.last().value(Omemo).contains(Bob, "b2"));
}

// A key that becomes distrusted must not leave statements behind, or they could take effect if it
// were authenticated later. Here the distrust comes from a message and not from the user.
void tst_AtmManager::distrustDropsPostponed()
{
    Fixture f;
    f.store({{Bob, "bob key", TrustLevel::Authenticated}, {Bob, "b1", TrustLevel::AutomaticallyTrusted}});
    // b1 has vouched for b2; then an authenticated device of Bob distrusts b1.
    QVERIFY(f.storage.addKeysForPostponedTrustDecisions(Omemo, "b1", {owner(Bob, {"b2"})}).await_ready());
    f.manager->handleMessage(trustMessage(u"bob@example.org/laptop"_s, {owner(Bob, {}, {"b1"})},
                                          Protection::EndToEnd, "bob key"));
    QCOMPARE(f.level(Bob, "b1"), TrustLevel::ManuallyDistrusted);
    QCOMPARE(f.postponed(), Postponed());
    // Dropping means forgetting: b2 is neither trusted nor distrusted on account of what b1 had
    // said.
    QCOMPARE(f.level(Bob, "b2"), TrustLevel::Undecided);
}

// The expected messages stand in sending order. A decision about an own key goes to each contact
// that has an authenticated key, then to the own account; after an authentication the own account
// also gets a list of the keys known before. A decision about a contact's key goes to the own
// account, and after an authentication the contact gets the own keys.
void tst_AtmManager::outgoing_data()
{
    QTest::addColumn<QList<Key>>("known");
    QTest::addColumn<QString>("keyOwner");
    QTest::addColumn<QList<QByteArray>>("authenticate");
    QTest::addColumn<QList<QByteArray>>("distrust");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QList<Key>>("expected");

    // Carol has only a distrusted key, so she is sent nothing, but her key still appears in the
    // full list for the own account.
    const QList<Key> world = {{Own, "a1", TrustLevel::Authenticated},
                              {Own, "a0", TrustLevel::ManuallyDistrusted},
                              {Bob, "b1", TrustLevel::Authenticated},
                              {Carol, "c1", TrustLevel::ManuallyDistrusted}};

    // Carbons are off here (no carbons manager): see carbons().
    QTest::newRow("own key")
        << world << Own << QList<QByteArray> {"a2"} << QList<QByteArray>()
        << QStringList {u"bob@example.org: alice@example.org[+a2]"_s,
                        u"alice@example.org: alice@example.org[+a2]"_s,
                        u"alice@example.org: bob@example.org[+b1] carol@example.org[-c1] "
                        "alice@example.org[+a1,-a0]"_s}
        << QList<Key> {{Own, "a2", TrustLevel::Authenticated}};
    // The full list follows an authentication only, so a distrust alone leaves it at the two
    // messages that carry the decision.
    QTest::newRow("own key distrusted")
        << world << Own << QList<QByteArray>() << QList<QByteArray> {"a1"}
        << QStringList {u"bob@example.org: alice@example.org[-a1]"_s,
                        u"alice@example.org: alice@example.org[-a1]"_s}
        << QList<Key> {{Own, "a1", TrustLevel::ManuallyDistrusted}};
    // The list for the own account has no entry for Alice, as no own key was known before a2, and
    // a2 itself is already named in the message before it.
    QTest::newRow("own key without own authenticated keys")
        << QList<Key> {{Bob, "b1", TrustLevel::Authenticated}} << Own << QList<QByteArray> {"a2"}
        << QList<QByteArray>()
        << QStringList {u"bob@example.org: alice@example.org[+a2]"_s,
                        u"alice@example.org: alice@example.org[+a2]"_s,
                        u"alice@example.org: bob@example.org[+b1]"_s}
        << QList<Key> {{Own, "a2", TrustLevel::Authenticated}};
    // Two different things are told: the own devices learn of b2, and Bob learns which of Alice's
    // keys are authenticated or distrusted.
    QTest::newRow("contact's key")
        << world << Bob << QList<QByteArray> {"b2"} << QList<QByteArray>()
        << QStringList {u"alice@example.org: bob@example.org[+b2]"_s,
                        u"bob@example.org: alice@example.org[+a1,-a0]"_s}
        << QList<Key> {{Bob, "b2", TrustLevel::Authenticated}};
    // Without an authenticated own key the own account is not told about Bob's key, and without
    // any own key there is nothing to tell Bob. The decision is stored all the same.
    QTest::newRow("contact's key without own keys")
        << QList<Key>() << Bob << QList<QByteArray> {"b2"} << QList<QByteArray>() << QStringList()
        << QList<Key> {{Bob, "b2", TrustLevel::Authenticated}};
    // a0 is distrusted and so does not count as an own device to inform, but its distrust is still
    // worth telling Bob.
    QTest::newRow("contact's key with only own distrusted keys")
        << QList<Key> {{Own, "a0", TrustLevel::ManuallyDistrusted}} << Bob
        << QList<QByteArray> {"b2"} << QList<QByteArray>()
        << QStringList {u"bob@example.org: alice@example.org[-a0]"_s}
        << QList<Key> {{Bob, "b2", TrustLevel::Authenticated}};
    // Bob gets no message here: the own keys are sent to a contact on an authentication and not on
    // a distrust.
    QTest::newRow("contact's key distrusted")
        << world << Bob << QList<QByteArray>() << QList<QByteArray> {"b1"}
        << QStringList {u"alice@example.org: bob@example.org[-b1]"_s}
        << QList<Key> {{Bob, "b1", TrustLevel::ManuallyDistrusted}};
    // The message names b3 in both directions, just as the call did, while the storage ends with
    // the distrust. Bob still gets the own keys, since b3 was also among the keys to authenticate.
    QTest::newRow("both ways ends distrusted")
        << world << Bob << QList<QByteArray> {"b3"} << QList<QByteArray> {"b3"}
        << QStringList {u"alice@example.org: bob@example.org[+b3,-b3]"_s,
                        u"bob@example.org: alice@example.org[+a1,-a0]"_s}
        << QList<Key> {{Bob, "b3", TrustLevel::ManuallyDistrusted}};
    // b1 already has the level asked for, so the call changes nothing and sends nothing. Repeating
    // a decision does not repeat its messages.
    QTest::newRow("nothing new")
        << world << Bob << QList<QByteArray> {"b1"} << QList<QByteArray>() << QStringList()
        << QList<Key> {{Bob, "b1", TrustLevel::Authenticated}};
    QTest::newRow("only the new keys are named")
        << world << Bob << QList<QByteArray> {"b1", "b2"} << QList<QByteArray>()
        << QStringList {u"alice@example.org: bob@example.org[+b2]"_s,
                        u"bob@example.org: alice@example.org[+a1,-a0]"_s}
        << QList<Key> {{Bob, "b2", TrustLevel::Authenticated}};
    // Servers tell accounts apart without regard to the case of the local part and the domain.
    QTest::newRow("owner differing in case is the own account")
        << world << u"Alice@example.ORG"_s << QList<QByteArray> {"x"} << QList<QByteArray>()
        << QStringList {u"bob@example.org: Alice@example.ORG[+x]"_s,
                        u"alice@example.org: Alice@example.ORG[+x]"_s,
                        u"alice@example.org: bob@example.org[+b1] carol@example.org[-c1] "
                        "alice@example.org[+a1,-a0]"_s}
        << QList<Key> {{u"Alice@example.ORG"_s, "x", TrustLevel::Authenticated}};
    QTest::newRow("contact's keys stored in two spellings")
        << (world + QList<Key> {{u"Bob@Example.org"_s, "b0", TrustLevel::Authenticated}}) << Bob
        << QList<QByteArray> {"b0", "b2"} << QList<QByteArray>()
        << QStringList {u"alice@example.org: bob@example.org[+b2]"_s,
                        u"bob@example.org: alice@example.org[+a1,-a0]"_s}
        << QList<Key> {{Bob, "b2", TrustLevel::Authenticated}};
    // One empty id stops the whole call: even b2, which is fine by itself, stays Undecided and no
    // message goes out.
    QTest::newRow("empty key id")
        << world << Bob << QList<QByteArray> {"b2", ""} << QList<QByteArray>() << QStringList()
        << QList<Key> {{Bob, "b2", TrustLevel::Undecided}};
    // An empty owner stops the call in the same way, and nothing is stored under the empty JID.
    QTest::newRow("empty key owner")
        << world << QString() << QList<QByteArray> {"x"} << QList<QByteArray>() << QStringList()
        << QList<Key> {{{}, "x", TrustLevel::Undecided}};
}

void tst_AtmManager::outgoing()
{
    QFETCH(QList<Key>, known);
    QFETCH(QString, keyOwner);
    QFETCH(QList<QByteArray>, authenticate);
    QFETCH(QList<QByteArray>, distrust);
    QFETCH(QStringList, messages);
    QFETCH(QList<Key>, expected);

    Fixture f;
    f.store(known);
    QVERIFY(f.manager->makeTrustDecisions(Omemo, keyOwner, authenticate, distrust).await_ready());
    // At most one contact per row: the order is fixed.
    QCOMPARE(f.sent(), messages);
    for (const auto &key : std::as_const(expected)) {
        QCOMPARE(f.level(key.owner, key.id), key.level);
    }
}

// The rows differ in the state of message carbons and in the known keys; the decision is the same
// in each, authenticating the own key a2. With carbons on, the other own devices get a copy of
// what goes to a contact, so the separate message with the decision to the own account can be left
// out.
void tst_AtmManager::carbons_data()
{
    QTest::addColumn<int>("carbons"); // 0 none, 1 older manager on, 2 new manager (off) beside it
    QTest::addColumn<QList<Key>>("known");
    QTest::addColumn<QStringList>("messages");

    const QList<Key> withContact = {{Own, "a1", TrustLevel::Authenticated},
                                    {Bob, "b1", TrustLevel::Authenticated},
                                    {Carol, "c1", TrustLevel::Authenticated}};
    // No message to the own account carries [+a2] here, because the copies of those to Bob and
    // Carol do. The list of the other keys still has to go there.
    QTest::newRow("carbons on, contacts")
        << 1 << withContact
        << QStringList {u"bob@example.org: alice@example.org[+a2]"_s,
                        u"carol@example.org: alice@example.org[+a2]"_s,
                        u"alice@example.org: bob@example.org[+b1] carol@example.org[+c1] "
                        "alice@example.org[+a1]"_s};
    // No contact is written to, so there is no copy to learn from, and the own account gets the
    // decision directly in spite of carbons.
    QTest::newRow("carbons on, no contact, own authenticated key")
        << 1 << QList<Key> {{Own, "a1", TrustLevel::Authenticated}}
        << QStringList {u"alice@example.org: alice@example.org[+a2]"_s,
                        u"alice@example.org: alice@example.org[+a1]"_s};
    // There is neither a contact nor an authenticated own key, so nobody is left to be told.
    QTest::newRow("carbons on, no keys at all") << 1 << QList<Key>() << QStringList();
    QTest::newRow("carbons off without a manager, no keys")
        << 0 << QList<Key>() << QStringList {u"alice@example.org: alice@example.org[+a2]"_s};
    // The older manager has carbons on and the newer one, registered beside it, has them off. The
    // decision goes to the own account directly, which shows that the state of the newer one
    // counts.
    QTest::newRow("newer manager decides, and is off")
        << 2 << withContact
        << QStringList {u"bob@example.org: alice@example.org[+a2]"_s,
                        u"carol@example.org: alice@example.org[+a2]"_s,
                        u"alice@example.org: alice@example.org[+a2]"_s,
                        u"alice@example.org: bob@example.org[+b1] carol@example.org[+c1] "
                        "alice@example.org[+a1]"_s};
}

void tst_AtmManager::carbons()
{
    QFETCH(int, carbons);
    QFETCH(QList<Key>, known);
    QFETCH(QStringList, messages);

    Fixture f;
    // A value of 2 passes this test and the next, so the older manager is switched on in that case
    // as well. Without that, the row could not show which of the two is asked.
    if (carbons >= 1) {
        auto *older = new KorviCarbonManager;
        f.client.addExtension(older);
        older->setCarbonsEnabled(true);
    }
    if (carbons == 2) {
        f.client.addExtension(new KorviCarbonManagerV2);
    }
    f.store(known);
    QVERIFY(f.manager->makeTrustDecisions(Omemo, Own, {"a2"}, {}).await_ready());
    auto sent = f.sent();
    // The per-contact messages, first, in the storage's order.
    const auto contacts = std::count_if(sent.cbegin(), sent.cend(), [](const QString &message) {
        return !message.startsWith(Own);
    });
    // Only the part for the contacts is sorted. The messages to the own account keep their places,
    // because the decision coming before the full list is part of what is checked.
    std::sort(sent.begin(), sent.begin() + contacts);
    QCOMPARE(sent, messages);
}

// The same decisions give the same messages: recipients, key owners and keys in sorted order,
// whatever order the storage hands them out in.
void tst_AtmManager::stableOrder()
{
    Fixture f;
    const QList<QByteArray> shuffled = {"k3", "k0", "k5", "k1", "k4", "k2"};
    QStringList contacts;
    QStringList messages;
    QStringList everything;
    // Contacts and keys are stored in mixed orders, so that handing them on in the order of
    // storing would not pass. One-digit numbers make the text order of the JIDs the same as the
    // number order.
    for (const auto number : {6, 2, 7, 0, 4, 1, 5, 3}) {
        const auto contact = u"contact%1@example.org"_s.arg(number);
        for (const auto &key : shuffled) {
            f.store({{contact, key, TrustLevel::Authenticated},
                     {contact, "d" + key, TrustLevel::ManuallyDistrusted}});
        }
        contacts.append(contact);
    }
    for (const auto &key : shuffled) {
        // The own keys get a prefix of their own, "a", and none of them is distrusted, so the
        // entry for Alice has no part with a minus sign.
        f.store({{Own, "a" + key, TrustLevel::Authenticated}});
    }
    std::sort(contacts.begin(), contacts.end());
    for (const auto &contact : std::as_const(contacts)) {
        messages.append(contact + u": alice@example.org[+new]"_s);
        everything.append(contact + u"[+k0,+k1,+k2,+k3,+k4,+k5,-dk0,-dk1,-dk2,-dk3,-dk4,-dk5]"_s);
    }
    messages.append(u"alice@example.org: alice@example.org[+new]"_s);
    // The own account comes last in the list although "alice" sorts before "contact0". Only the
    // contacts are sorted among themselves.
    everything.append(u"alice@example.org[+ak0,+ak1,+ak2,+ak3,+ak4,+ak5]"_s);
    // Makes ten messages in all: eight to the contacts, then the decision and the full list to the
    // own account. The list lacks "new", which was not known before the call.
    messages.append(u"alice@example.org: "_s + everything.join(u' '));

    QVERIFY(f.manager->makeTrustDecisions(Omemo, Own, {"new"}, {}).await_ready());
    QCOMPARE(f.sent(KeyOrder::AsWritten), messages);
}

void tst_AtmManager::securityPolicy_data()
{
    QTest::addColumn<Korvi::TrustSecurityPolicy>("policy");
    QTest::addColumn<TrustLevel>("otherKeys");
    // Under this policy, authenticating a key of an owner turns that owner's automatically trusted
    // keys into AutomaticallyDistrusted. Without a policy they stay as they are.
    QTest::newRow("authenticated only after first")
        << Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst << TrustLevel::AutomaticallyDistrusted;
    QTest::newRow("no policy") << Korvi::TrustSecurityPolicy::NoPolicy << TrustLevel::AutomaticallyTrusted;
}

void tst_AtmManager::securityPolicy()
{
    QFETCH(Korvi::TrustSecurityPolicy, policy);
    QFETCH(TrustLevel, otherKeys);

    Fixture f;
    QVERIFY(f.storage.setSecurityPolicy(Omemo, policy).await_ready());
    // b1 and b2 are the keys that the policy can change. b3 and c1 are there for comparison: a
    // level that was set by hand and a key of another owner have to stay as they are under both
    // policies.
    f.store({{Bob, "b1", TrustLevel::AutomaticallyTrusted},
             {Bob, "b2", TrustLevel::AutomaticallyTrusted},
             {Bob, "b3", TrustLevel::ManuallyTrusted},
             {Carol, "c1", TrustLevel::AutomaticallyTrusted}});
    QVERIFY(f.manager->makeTrustDecisions(Omemo, Bob, {"b4"}, {}).await_ready());
    QCOMPARE(f.level(Bob, "b4"), TrustLevel::Authenticated);
    QCOMPARE(f.level(Bob, "b1"), otherKeys);
    QCOMPARE(f.level(Bob, "b2"), otherKeys);
    QCOMPARE(f.level(Bob, "b3"), TrustLevel::ManuallyTrusted);
    QCOMPARE(f.level(Carol, "c1"), TrustLevel::AutomaticallyTrusted);
}

void tst_AtmManager::distrustAutomaticallyTrustedKeys()
{
    Fixture f;
    f.store({{Bob, "b1", TrustLevel::AutomaticallyTrusted},
             {Bob, "b2", TrustLevel::Authenticated},
             {Carol, "c1", TrustLevel::AutomaticallyTrusted}});
    // An owner without keys in the storage does not make the call fail or keep Bob's keys from
    // being handled.
    QVERIFY(f.manager->distrustAutomaticallyTrustedKeys(Omemo, {Bob, u"nobody@x"_s}).await_ready());
    QCOMPARE(f.level(Bob, "b1"), TrustLevel::AutomaticallyDistrusted);
    QCOMPARE(f.level(Bob, "b2"), TrustLevel::Authenticated);
    QCOMPARE(f.level(Carol, "c1"), TrustLevel::AutomaticallyTrusted);
    // One call gives one announcement, although it names two owners.
    QCOMPARE(f.changes.size(), 1);
    // Changing automatic levels is a local matter, so no other device or contact is told about it.
    QCOMPARE(f.sent(), QStringList());
}

void tst_AtmManager::sendFailureIsLogged()
{
    Fixture f;
    // One authenticated own key is needed so that the decision about Bob's key leads to two
    // messages, one to the own account and one to Bob, and so to two warnings.
    f.store({{Own, "a1", TrustLevel::Authenticated}});
    f.encryption->encryptionFailure = KorviError {u"No authenticated device."_s,
                                                  Korvi::SendError::EncryptionError};
    QVERIFY(f.manager->makeTrustDecisions(Omemo, Bob, {"b1"}, {}).await_ready());
    // The decision is the user's: it is stored all the same.
    QCOMPARE(f.level(Bob, "b1"), TrustLevel::Authenticated);
    // Waits for the warnings, as the result of a send may come in after the decision itself has
    // finished.
    QVERIFY(KorviTest::waitUntil([&] { return f.warnings.size() >= 2; }, 5000));
    // The first warning belongs to the own account, which is written to before Bob. Each warning
    // names its recipient, and the first is also checked for the text of the encryption error.
    QVERIFY2(f.warnings.first().contains(u"'alice@example.org'"_s), qPrintable(f.warnings.join(u'\n')));
    QVERIFY(f.warnings.first().contains(u"No authenticated device."_s));
    QVERIFY(f.warnings.last().contains(u"'bob@example.org'"_s));

    // Without any encryption extension the client refuses to send in the clear.
    f.client.setEncryptionExtension(nullptr);
    // Cleared so that the wait below counts the warnings of the second decision only.
    f.warnings.clear();
    QVERIFY(f.manager->makeTrustDecisions(Omemo, Bob, {"b2"}, {}).await_ready());
    QCOMPARE(f.level(Bob, "b2"), TrustLevel::Authenticated);
    QVERIFY(KorviTest::waitUntil([&] { return f.warnings.size() >= 2; }, 5000));
}

void tst_AtmManager::longChain()
{
    // Key k0 vouches for k1, k1 for k2 … up to k10000: authenticating k0 applies all of it, in
    // constant stack depth, each statement once.
    constexpr int Links = 10'000;
    Fixture f;
    // Statement i comes from ki and names k(i+1), so each one becomes usable only once the one
    // before it has been applied. Each sender has a single statement, so the limit for one sender
    // plays no part. The limit for all senders must be at least 10,000, or the statement of k0,
    // being the oldest, would be dropped and the chain could not start.
    for (int i = 0; i < Links; ++i) {
        QVERIFY(f.storage
                    .addKeysForPostponedTrustDecisions(
                        Omemo, "k" + QByteArray::number(i),
                        {owner(Own, {"k" + QByteArray::number(i + 1)})})
                    .await_ready());
    }
    // Written past the manager, so this alone applies nothing; the call that follows sets the
    // chain going.
    f.store({{Own, "k0", TrustLevel::Authenticated}});
    QVERIFY(f.manager->makePostponedTrustDecisions(Omemo, {"k0"}).await_ready());
    // Checks every link by itself and reports the first that fails by name, which tells where the
    // chain broke.
    for (int i = 1; i <= Links; ++i) {
        if (f.level(Own, "k" + QByteArray::number(i)) != TrustLevel::Authenticated) {
            QFAIL(qPrintable(u"k%1 is not authenticated"_s.arg(i)));
        }
    }
    QCOMPARE(f.postponed(), Postponed());
    // One announced change per link.
    QCOMPARE(f.changes.size(), Links);
}

// x and y vouch for each other. Authenticating x applies its statement about y, and that makes
// usable the statement of y about x, which is already authenticated. The work has to end there and
// not go round again.
void tst_AtmManager::cycle()
{
    Fixture f;
    QVERIFY(f.storage.addKeysForPostponedTrustDecisions(Omemo, "x", {owner(Bob, {"y"})}).await_ready());
    QVERIFY(f.storage.addKeysForPostponedTrustDecisions(Omemo, "y", {owner(Bob, {"x"})}).await_ready());
    QVERIFY(f.manager->makeTrustDecisions(Omemo, Bob, {"x"}, {}).await_ready());
    QCOMPARE(f.level(Bob, "x"), TrustLevel::Authenticated);
    QCOMPARE(f.level(Bob, "y"), TrustLevel::Authenticated);
    // Both statements are used up, including that of y, which did not change any level.
    QCOMPARE(f.postponed(), Postponed());
}

// A manager acts only while it belongs to a client. Every other condition for applying the message
// is met, an authenticated own sender key and full protection, so b1 staying Undecided comes from
// the missing registration alone.
void tst_AtmManager::unregistered()
{
    KorviAtmTrustMemoryStorage storage;
    KorviClient client(KorviClient::NoManagers);
    client.configuration().setJid(OwnFull);
    auto *manager = new KorviAtmManager(&storage);
    QVERIFY(client.addExtension(manager));
    // The manager is registered under its own class but can be looked up as the general
    // KorviTrustManager.
    QCOMPARE(client.findExtension<KorviTrustManager>(), manager);
    QVERIFY(storage.addKeys(Omemo, Own, {"s"}, TrustLevel::Authenticated).await_ready());
    const auto message
        = trustMessage(u"alice@example.org/tablet"_s, {owner(Bob, {"b1"})}, Protection::EndToEnd, "s");

    // Removed from the client: received messages are no longer looked at.
    client.removeExtension(manager);
    // Works on the same storage but was never added to a client, so it has no account to measure a
    // message or a decision against.
    KorviAtmManager standalone(&storage);
    // Injects a copy, because the message is used once more below.
    client.injectMessage(KorviMessage(message));
    QCOMPARE(storage.trustLevel(Omemo, Bob, "b1").await_resume(), TrustLevel::Undecided);
    // Nor without a client at all.
    QVERIFY(standalone.handleMessage(message).await_ready());
    // Without a client the call still finishes, so a caller that awaits it is not left hanging,
    // but even the user's own decision is not stored.
    QVERIFY(standalone.makeTrustDecisions(Omemo, Bob, {"b1"}, {}).await_ready());
    QCOMPARE(storage.trustLevel(Omemo, Bob, "b1").await_resume(), TrustLevel::Undecided);
}

// Runs the tests with a QCoreApplication, so no display is needed while waitUntil() still has an
// event loop. The include below is needed because the Q_OBJECT class is declared in a source file
// and not in a header.
QTEST_GUILESS_MAIN(tst_AtmManager)
#include "tst_atmmanager.moc"
