// SPDX-License-Identifier: LGPL-2.1-or-later
// OMEMO message elements, trust message elements, trust levels and the trust storage interface.
#include "korviomemoelement.h"
#include "korvitrustlevel.h"
#include "korvitrustmessageelement.h"
#include "korvitruststorage.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Parses with namespace processing switched on (the second argument), since the recognisers tested
// here depend on the namespace as well as the tag name. Malformed XML ends the whole run through
// qFatal, so a typo in a test literal can't pass for a parser result. The returned element
// outlives the local document because QDom nodes are reference counted.
QDomElement dom(const QString &xml)
{
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("Test XML does not parse: %s", qPrintable(xml));
    }
    return document.documentElement();
}

// Gives the exact text an element writes. Comparisons on it are therefore sensitive to attribute
// order and to the difference between <a/> and <a></a>; tests that only care about content feed
// the result back through dom().
template<typename T> QString xmlOf(const T &element)
{
    return QString::fromUtf8(Korvi::Private::serializeXml(element));
}

// Builds an envelope in one expression. Empty data is a valid input and is used by the tests to
// see how a key without content is written.
KorviOmemoEnvelope envelope(uint32_t deviceId, const QByteArray &data, bool keyExchange = false)
{
    KorviOmemoEnvelope envelope;
    envelope.setRecipientDeviceId(deviceId);
    envelope.setData(data);
    envelope.setUsedForKeyExchange(keyExchange);
    return envelope;
}

KorviOmemoElement parsedOmemo(const QString &children)
{
    // The children inherit the OMEMO namespace from this wrapper unless they declare one of their
    // own, which some rows of omemoPayload_data() do.
    const auto element = dom(u"<encrypted xmlns='urn:xmpp:omemo:2'>%1</encrypted>"_s.arg(children));
    // QVERIFY contains a plain return, which does not compile in a function that returns a value,
    // so it sits in a void lambda. A failure leaves only the lambda: it is recorded, and the
    // parsing below still runs.
    [&] { QVERIFY(KorviOmemoElement::isOmemoElement(element)); }();
    KorviOmemoElement omemo;
    omemo.parse(element);
    return omemo;
}

// (jid, rid) of every key element of a written OMEMO element, in document order.
QList<std::pair<QString, uint32_t>> writtenKeys(const KorviOmemoElement &omemo)
{
    QList<std::pair<QString, uint32_t>> keys;
    // Goes through the writer and a fresh parse, so the result shows the order on the wire and not
    // the order inside the object.
    const auto header = dom(xmlOf(omemo)).firstChildElement(u"header"_s);
    for (auto jid = header.firstChildElement(u"keys"_s); !jid.isNull();
         jid = jid.nextSiblingElement(u"keys"_s)) {
        for (auto key = jid.firstChildElement(u"key"_s); !key.isNull();
             key = key.nextSiblingElement(u"key"_s)) {
            // A missing jid attribute reads as an empty string, and null and empty QStrings
            // compare equal, so an expected pair such as {QString(), 4} matches an absent as well
            // as an empty attribute. An unreadable rid would show up as 0.
            keys.append({jid.attribute(u"jid"_s), key.attribute(u"rid"_s).toUInt()});
        }
    }
    return keys;
}

// A storage as an application writes one: it records which operation each call reached and
// answers at once. It also implements an interface that extends the trust storage, as storages
// for automatic trust management do, so both share one KorviTrustStorage sub-object.
class ExtendedTrustStorage : public virtual KorviTrustStorage
{
public:
    // Callable only through the extended interface, so useStorage(), which holds a plain
    // KorviTrustStorage pointer, can't reach it and it is absent from the expected calls.
    virtual KorviTask<int> extraOperation() = 0;
};

// KorviTrustStorage is a virtual base on both paths. If either path inherited it non-virtually,
// there would be two sub-objects and the conversion to KorviTrustStorage * in
// trustStorageInterface() would be ambiguous. The overrides mostly ignore their arguments and
// answer with fixed values that the test can recognise.
class RecordingStorage : public virtual KorviTrustStorage, public ExtendedTrustStorage
{
public:
    explicit RecordingStorage(QStringList *calls)
        : m_calls(calls)
    { }
    // Writes to the caller's list, so that list has to outlive the storage. The override keyword
    // also makes the build fail if the interface's destructor stops being virtual.
    ~RecordingStorage() override { m_calls->append(u"destroyed"_s); }

    KorviTask<void> setSecurityPolicy(const QString &, Korvi::TrustSecurityPolicy) override
    {
        return done(u"setSecurityPolicy"_s);
    }
    KorviTask<void> resetSecurityPolicy(const QString &) override
    {
        return done(u"resetSecurityPolicy"_s);
    }
    KorviTask<Korvi::TrustSecurityPolicy> securityPolicy(const QString &) override
    {
        // A value other than the NoPolicy that useStorage() has just set, so the "1" in the
        // results comes from this answer.
        return answer(u"securityPolicy"_s, Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst);
    }
    KorviTask<void> setOwnKey(const QString &, const QByteArray &) override
    {
        return done(u"setOwnKey"_s);
    }
    KorviTask<void> resetOwnKey(const QString &) override { return done(u"resetOwnKey"_s); }
    KorviTask<QByteArray> ownKey(const QString &) override { return answer(u"ownKey"_s, "own"_ba); }
    KorviTask<void> addKeys(const QString &, const QString &, const QList<QByteArray> &,
                            Korvi::TrustLevel) override
    {
        return done(u"addKeys"_s);
    }
    KorviTask<void> removeKeys(const QString &, const QList<QByteArray> &) override
    {
        // The overloads of one name get different labels. Without them, a call that resolved to
        // the wrong removeKeys() would leave the same trace as the right one.
        return done(u"removeKeys by ids"_s);
    }
    KorviTask<void> removeKeys(const QString &, const QString &) override
    {
        return done(u"removeKeys by owner"_s);
    }
    KorviTask<void> removeKeys(const QString &) override { return done(u"removeKeys all"_s); }
    KorviTask<QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>>>
    keys(const QString &, Korvi::TrustLevels) override
    {
        QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>> keys;
        // One entry under one level and one owner: useStorage() looks up exactly this pair and
        // expects "k" back.
        keys[Korvi::TrustLevel::Authenticated].insert(u"a@b"_s, "k"_ba);
        return answer(u"keys by levels"_s, std::move(keys));
    }
    KorviTask<QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>>
    keys(const QString &, const QList<QString> &, Korvi::TrustLevels) override
    {
        // The caller discards this answer, so an empty hash is enough; only the choice of overload
        // is checked here.
        return answer(u"keys by owners"_s, QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>());
    }
    KorviTask<bool> hasKey(const QString &, const QString &, Korvi::TrustLevels) override
    {
        return answer(u"hasKey"_s, true);
    }
    KorviTask<ModifiedKeys> setTrustLevel(const QString &, const QMultiHash<QString, QByteArray> &,
                                          Korvi::TrustLevel) override
    {
        return answer(u"setTrustLevel of keys"_s, ModifiedKeys());
    }
    KorviTask<ModifiedKeys> setTrustLevel(const QString &encryption, const QList<QString> &owners,
                                          Korvi::TrustLevel, Korvi::TrustLevel) override
    {
        ModifiedKeys modified;
        // Builds the answer from the arguments, so finding "moved" under the caller's encryption
        // and owner proves that both arrived. value(0) yields an empty owner for an empty list,
        // where at(0) would assert.
        modified[encryption].insert(owners.value(0), "moved"_ba);
        return answer(u"setTrustLevel of owners"_s, std::move(modified));
    }
    KorviTask<Korvi::TrustLevel> trustLevel(const QString &, const QString &,
                                            const QByteArray &) override
    {
        return answer(u"trustLevel"_s, Korvi::TrustLevel::ManuallyDistrusted);
    }
    KorviTask<void> resetAll(const QString &) override { return done(u"resetAll"_s); }
    KorviTask<int> extraOperation() override { return answer(u"extraOperation"_s, 7); }

private:
    // T is deduced from the argument, so callers must pass the exact result type of the task:
    // "own"_ba and not "own", ModifiedKeys() and not {}. The call is recorded before the task
    // exists, which keeps the list in call order.
    template<typename T> KorviTask<T> answer(const QString &call, T value)
    {
        m_calls->append(call);
        return Korvi::Private::makeReadyTask(std::move(value));
    }
    // The void counterpart of answer(), as there is no value to hand over. The task is taken from
    // the promise first and the promise finished afterwards, so the caller receives a task that is
    // already complete and co_await goes on without suspending.
    KorviTask<void> done(const QString &call)
    {
        m_calls->append(call);
        KorviPromise<void> promise;
        auto task = promise.task();
        promise.finish();
        return task;
    }

    // Not owned. The destructor still appends to it.
    QStringList *m_calls;
};

// Calls every operation through the interface, as the trust manager does. (Arguments are built
// before each co_await: GCC 12 miscompiles initializer lists inside co_await expressions.)
KorviTask<void> useStorage(KorviTrustStorage *storage, QStringList *results)
{
    const QString ns = u"urn:xmpp:omemo:2"_s;
    const QString owner = u"a@b"_s;
    const QByteArray key = "k"_ba;
    const QList<QByteArray> keyIds = {key};
    const QList<QString> owners = {owner};
    // Differs from owner on purpose: "moved" can be found under c@d only if this list, and not the
    // other one, was passed on to setTrustLevel().
    const QList<QString> otherOwners = {u"c@d"_s};
    QMultiHash<QString, QByteArray> keysOfOwners;
    keysOfOwners.insert(owner, key);

    // Each operation is awaited before the next one starts, so the recorded calls must appear in
    // exactly the order of these statements.
    co_await storage->setSecurityPolicy(ns, Korvi::TrustSecurityPolicy::NoPolicy);
    co_await storage->resetSecurityPolicy(ns);
    const auto policy = co_await storage->securityPolicy(ns);
    // Results are flattened to strings so that answers of different types can be compared in a
    // single list.
    results->append(QString::number(int(policy)));
    co_await storage->setOwnKey(ns, key);
    co_await storage->resetOwnKey(ns);
    const auto ownKey = co_await storage->ownKey(ns);
    results->append(QString::fromLatin1(ownKey));
    co_await storage->addKeys(ns, owner, keyIds, Korvi::TrustLevel::AutomaticallyTrusted);
    // The three removeKeys() calls differ only in their arguments: a list selects removal by ids,
    // a string removal by owner, and the encryption alone removal of everything.
    co_await storage->removeKeys(ns, keyIds);
    co_await storage->removeKeys(ns, owner);
    co_await storage->removeKeys(ns);
    const auto byLevel = co_await storage->keys(ns, Korvi::TrustLevel::Authenticated);
    // Both value() lookups fall back to an empty value when the entry is absent, so a wrong answer
    // shows as an empty string in the results and does not crash the test.
    results->append(
        QString::fromLatin1(byLevel.value(Korvi::TrustLevel::Authenticated).value(owner)));
    // An empty level mask is passed here. The answer is dropped, since only the recorded call
    // matters.
    co_await storage->keys(ns, owners, Korvi::TrustLevels());
    const auto hasKey = co_await storage->hasKey(ns, owner, Korvi::TrustLevel::Authenticated);
    results->append(hasKey ? u"has key"_s : u"no key"_s);
    co_await storage->setTrustLevel(ns, keysOfOwners, Korvi::TrustLevel::Authenticated);
    // This overload takes an old and a new level, and the one above a single target level. The
    // owner list in place of the multi-hash also tells them apart.
    const auto moved
        = co_await storage->setTrustLevel(ns, otherOwners, Korvi::TrustLevel::AutomaticallyTrusted,
                                          Korvi::TrustLevel::AutomaticallyDistrusted);
    results->append(QString::fromLatin1(moved.value(ns).value(u"c@d"_s)));
    const auto level = co_await storage->trustLevel(ns, owner, key);
    results->append(QString::number(int(level)));
    co_await storage->resetAll(ns);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data supplies the rows
// for the slot of the same name, which reads them with QFETCH. There are no data members, so tests
// share no state and can be run singly or reordered.
class tst_TrustElements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void omemoRoundTrip();
    void omemoEnvelopeOrder();
    void omemoJids();
    void omemoKeyExchange_data();
    void omemoKeyExchange();
    void omemoNumbers_data();
    void omemoNumbers();
    void omemoPayload_data();
    void omemoPayload();
    void omemoRecognisers();

    void trustMessageRoundTrip();
    void trustMessageParse();
    void trustMessageKeyOwner();
    void trustMessageCopies();

    void trustLevels();
    void trustStorageInterface();
};

void tst_TrustElements::omemoRoundTrip()
{
    KorviOmemoElement omemo;
    omemo.setSenderDeviceId(27183);
    omemo.setPayload("encrypted payload"_ba);
    // The resource is dropped on adding: this envelope and the one added for the bare JID below
    // end up in the same keys element.
    omemo.addEnvelope(u"juliet@capulet.lit/balcony"_s, envelope(31415, "\x01\x02"_ba, true));
    omemo.addEnvelope(u"romeo@montague.lit"_s, envelope(1337, "\x03"_ba));
    omemo.addEnvelope(u"juliet@capulet.lit"_s, envelope(12321, QByteArray()));

    // Pins the written form byte by byte. Juliet's devices come out as 12321, 31415 although they
    // were added the other way round; the bytes 01 02 become AQI=. An envelope with empty data
    // keeps a separate end tag, and kex appears only on the key exchange.
    QCOMPARE(xmlOf(omemo),
             u"<encrypted xmlns=\"urn:xmpp:omemo:2\"><header sid=\"27183\">"
             u"<keys jid=\"juliet@capulet.lit\"><key rid=\"12321\"></key>"
             u"<key rid=\"31415\" kex=\"true\">AQI=</key></keys>"
             u"<keys jid=\"romeo@montague.lit\"><key rid=\"1337\">Aw==</key></keys>"
             u"</header><payload>ZW5jcnlwdGVkIHBheWxvYWQ=</payload></encrypted>"_s);

    KorviOmemoElement parsed;
    parsed.parse(dom(xmlOf(omemo)));
    QCOMPARE(parsed.senderDeviceId(), 27183u);
    QCOMPARE(parsed.payload(), "encrypted payload"_ba);
    const auto found = parsed.searchEnvelope(u"juliet@capulet.lit"_s, 31415);
    QVERIFY(found);
    QVERIFY(found->isUsedForKeyExchange());
    QCOMPARE(found->data(), "\x01\x02"_ba);
    QCOMPARE(parsed.searchEnvelope(u"romeo@montague.lit"_s, 1337)->data(), "\x03"_ba);
    // Device IDs count only within their JID: 31415 exists, but under Juliet, so asking for it
    // under Romeo must find nothing.
    QVERIFY(!parsed.searchEnvelope(u"romeo@montague.lit"_s, 31415));
    // The sender spells the recipient as its server does, the recipient may know itself
    // otherwise: the local part and the domain in any letter case; the resource is no JID's.
    QCOMPARE(parsed.searchEnvelope(u"Romeo@Montague.LIT"_s, 1337)->data(), "\x03"_ba);
    QVERIFY(!parsed.searchEnvelope(u"Romeo@Montague.LIT"_s, 31415));
    // Adding strips a resource but searching does not, so callers have to search with the bare
    // JID.
    QVERIFY(!parsed.searchEnvelope(u"romeo@montague.lit/orchard"_s, 1337));

    // An element without envelopes writes an empty header.
    QCOMPARE(xmlOf(KorviOmemoElement()),
             u"<encrypted xmlns=\"urn:xmpp:omemo:2\"><header sid=\"0\"/></encrypted>"_s);
}

void tst_TrustElements::omemoEnvelopeOrder()
{
    // Within one JID the envelopes are written by device ID, those of one device in the order
    // they were added: the same envelopes give the same bytes however they were added (the
    // encrypting side adds them in hash order), and reading what was written changes nothing.
    // Two keys elements for one JID merge.
    const auto omemo
        = parsedOmemo(u"<header sid='1'>"
                      u"<keys jid='a@example.org'><key rid='3'>Aw==</key><key rid='2'>Ag==</key>"
                      u"<key rid='1'>AQ==</key></keys>"
                      u"<keys jid='b@example.org'><key rid='9'/></keys>"
                      u"<keys jid='a@example.org'><key rid='2'>BA==</key></keys>"
                      u"</header>"_s);

    // The input lists devices 3, 2, 1 and then 2 again in a second keys element. Both entries for
    // device 2 are kept, which gives the sequence 1, 2, 2, 3 for this JID, followed by the other
    // JID.
    const QList<std::pair<QString, uint32_t>> expected = {
        {u"a@example.org"_s, 1}, {u"a@example.org"_s, 2}, {u"a@example.org"_s, 2},
        {u"a@example.org"_s, 3}, {u"b@example.org"_s, 9},
    };
    // Compares only JIDs and device IDs. Which of the two entries for device 2 comes first is
    // settled by the data checks that follow.
    QCOMPARE(writtenKeys(omemo), expected);
    // Device 2 appears twice: the one added last wins, also once written and read again.
    QCOMPARE(omemo.searchEnvelope(u"a@example.org"_s, 2)->data(), "\x04"_ba);
    QCOMPARE(omemo.searchEnvelope(u"a@example.org"_s, 1)->data(), "\x01"_ba);
    KorviOmemoElement reread;
    reread.parse(dom(xmlOf(omemo)));
    QCOMPARE(xmlOf(reread), xmlOf(omemo));
    // Holds only if sorting leaves entries of one device in the order they were added. If the two
    // were swapped in writing, the reread element would answer with 02 and not 04.
    QCOMPARE(reread.searchEnvelope(u"a@example.org"_s, 2)->data(), "\x04"_ba);

    // Added one by one in any order: the same bytes.
    QString first;
    // Three different insertion orders of the same devices, with identical data, so any difference
    // in the output could come only from the order.
    for (const auto &order : {QList<uint32_t> {1, 2, 3}, QList<uint32_t> {3, 1, 2},
                              QList<uint32_t> {2, 3, 1}}) {
        KorviOmemoElement added;
        for (const auto device : order) {
            added.addEnvelope(u"c@example.org/phone"_s, envelope(device, "x"_ba));
        }
        const QList<std::pair<QString, uint32_t>> byDevice = {
            {u"c@example.org"_s, 1}, {u"c@example.org"_s, 2}, {u"c@example.org"_s, 3}};
        QCOMPARE(writtenKeys(added), byDevice);
        // The first pass stores the reference text and so compares it with itself; the second and
        // third passes are the real comparison.
        if (first.isNull()) {
            first = xmlOf(added);
        }
        QCOMPARE(xmlOf(added), first);
    }
}

void tst_TrustElements::omemoJids()
{
    KorviOmemoElement omemo;
    omemo.addEnvelope(u"zoe@example.org"_s, envelope(1, "z"_ba));
    omemo.addEnvelope(u"anna@example.org"_s, envelope(2, "a"_ba));
    omemo.addEnvelope(u"Zed@example.org/phone"_s, envelope(3, "Z"_ba));
    // An empty JID is accepted and kept as a recipient of its own.
    omemo.addEnvelope(QString(), envelope(4, "e"_ba));

    // Ascending, case-sensitive: the empty JID first, upper case before lower case.
    const QList<std::pair<QString, uint32_t>> expected = {
        {QString(), 4},
        {u"Zed@example.org"_s, 3},
        {u"anna@example.org"_s, 2},
        {u"zoe@example.org"_s, 1},
    };
    // The envelopes were added as zoe, anna, Zed, empty, so none of this order is left over from
    // insertion. Zed precedes anna because 'Z' (0x5A) sorts below 'a' (0x61).
    QCOMPARE(writtenKeys(omemo), expected);

    // The search compares the JID as given, the local part and the domain in any letter case.
    QVERIFY(omemo.searchEnvelope(u"Zed@example.org"_s, 3));
    // Zed was added with this very resource, yet only the bare JID is stored, so the full one no
    // longer matches.
    QVERIFY(!omemo.searchEnvelope(u"Zed@example.org/phone"_s, 3));
    QVERIFY(omemo.searchEnvelope(u"zed@Example.org"_s, 3));
    // Device 4 was added under the empty JID, which is an ordinary entry and no wildcard for other
    // recipients.
    QVERIFY(!omemo.searchEnvelope(u"zed@example.org"_s, 4));

    // A full JID read from the wire is stored and written back bare.
    const auto parsed = parsedOmemo(
        u"<header sid='5'><keys jid='juliet@capulet.lit/balcony'><key rid='7'>AA==</key></keys>"
        u"<keys><key rid='8'/></keys></header>"_s);
    QVERIFY(parsed.searchEnvelope(u"juliet@capulet.lit"_s, 7));
    QVERIFY(!parsed.searchEnvelope(u"juliet@capulet.lit/balcony"_s, 7));
    // A keys element without a jid attribute is not dropped: its envelope is found under the empty
    // JID, even though that key has no data either.
    QVERIFY(parsed.searchEnvelope(QString(), 8));
    const QList<std::pair<QString, uint32_t>> parsedKeys
        = {{QString(), 8}, {u"juliet@capulet.lit"_s, 7}};
    QCOMPARE(writtenKeys(parsed), parsedKeys);
}

void tst_TrustElements::omemoKeyExchange_data()
{
    // The column holds the whole attribute text and not only its value, so that the last row can
    // leave the attribute out altogether.
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<bool>("keyExchange");

    QTest::newRow("true") << u"kex='true'"_s << true;
    QTest::newRow("1") << u"kex='1'"_s << true;
    // Matching is case-sensitive: only the exact texts "true" and "1" count, and anything else
    // reads as false without rejecting the envelope.
    QTest::newRow("upper case") << u"kex='TRUE'"_s << false;
    QTest::newRow("false") << u"kex='false'"_s << false;
    QTest::newRow("0") << u"kex='0'"_s << false;
    QTest::newRow("other text") << u"kex='yes'"_s << false;
    QTest::newRow("absent") << QString() << false;
}

void tst_TrustElements::omemoKeyExchange()
{
    QFETCH(QString, attribute);
    QFETCH(bool, keyExchange);

    const auto omemo = parsedOmemo(
        u"<header sid='1'><keys jid='a@b'><key rid='5' %1>AA==</key></keys></header>"_s.arg(
            attribute));
    const auto found = omemo.searchEnvelope(u"a@b"_s, 5);
    QVERIFY(found);
    QCOMPARE(found->isUsedForKeyExchange(), keyExchange);

    // Only "true" is ever written, and only for a key exchange.
    const auto key = dom(xmlOf(*found));
    // The envelope is written on its own here. An input of '1' comes back as "true", and an input
    // of 'false' loses the attribute, so the text read is normalised and not preserved.
    QCOMPARE(key.hasAttribute(u"kex"_s), keyExchange);
    if (keyExchange) {
        QCOMPARE(key.attribute(u"kex"_s), u"true"_s);
    }
}

void tst_TrustElements::omemoNumbers_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<uint32_t>("value");

    QTest::newRow("decimal") << u"31415"_s << 31415u;
    // 4294967295 is the largest value of a uint32_t; the row after it is one higher and reads as
    // 0.
    QTest::newRow("largest") << u"4294967295"_s << 4294967295u;
    QTest::newRow("above 32 bits") << u"4294967296"_s << 0u;
    QTest::newRow("letters") << u"abc"_s << 0u;
    QTest::newRow("empty") << QString() << 0u;
    // Must give 0 and not wrap around to 4294967295.
    QTest::newRow("negative") << u"-1"_s << 0u;
}

void tst_TrustElements::omemoNumbers()
{
    QFETCH(QString, number);
    QFETCH(uint32_t, value);

    const auto omemo = parsedOmemo(
        u"<header sid='%1'><keys jid='a@b'><key rid='%1'>AA==</key></keys></header>"_s.arg(number));
    QCOMPARE(omemo.senderDeviceId(), value);
    // The same text serves as sid and rid. An unreadable rid does not discard the envelope: for
    // "abc" it is kept and found as device 0.
    QVERIFY(omemo.searchEnvelope(u"a@b"_s, value));

    const auto written = dom(xmlOf(omemo)).firstChildElement(u"header"_s);
    // The number is written from the parsed value, so "abc" or an empty sid goes out as "0".
    QCOMPARE(written.attribute(u"sid"_s), QString::number(value));
}

void tst_TrustElements::omemoPayload_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<uint32_t>("senderDeviceId");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("no payload element") << u"<header sid='3'/>"_s << 3u << QByteArray();
    // Shares its expected value with the row before: a reader of the parsed object can't tell an
    // empty payload element from a missing one.
    QTest::newRow("empty payload element")
        << u"<header sid='3'/><payload/>"_s << 3u << QByteArray();
    // Decoding skips characters outside the Base64 alphabet and does without padding: what remains
    // is aGVsbG8, where aGVs gives "hel" and bG8 gives "lo".
    QTest::newRow("white space and stray characters")
        << u"<header sid='3'/><payload>\n  aGVs\tbG8*\n  </payload>"_s << 3u << "hello"_ba;
    // A missing header leaves the sender at 0 and does not stop the payload from being read.
    QTest::newRow("no header") << u"<payload>aGVsbG8=</payload>"_s << 0u << "hello"_ba;
    // Children are found by tag name alone, so the foreign header still supplies 4 and aGk= still
    // decodes to "hi". Only the outer element's namespace is checked, by isOmemoElement().
    QTest::newRow("children in another namespace")
        << u"<header xmlns='urn:example' sid='4'/><payload xmlns=''>aGk=</payload>"_s << 4u
        << "hi"_ba;
}

void tst_TrustElements::omemoPayload()
{
    QFETCH(QString, children);
    QFETCH(uint32_t, senderDeviceId);
    QFETCH(QByteArray, payload);

    const auto omemo = parsedOmemo(children);
    QCOMPARE(omemo.senderDeviceId(), senderDeviceId);
    QCOMPARE(omemo.payload(), payload);

    const auto written = dom(xmlOf(omemo));
    // The writer leaves out the payload element when there is no data, so an empty <payload/> that
    // was read is not written again.
    QCOMPARE(written.firstChildElement(u"payload"_s).isNull(), payload.isEmpty());
}

void tst_TrustElements::omemoRecognisers()
{
    // A recogniser needs both the tag name and the namespace to match; the two negative cases
    // below each break one of them.
    QVERIFY(KorviOmemoElement::isOmemoElement(dom(u"<encrypted xmlns='urn:xmpp:omemo:2'/>"_s)));
    QVERIFY(!KorviOmemoElement::isOmemoElement(
        dom(u"<encrypted xmlns='eu.siacs.conversations.axolotl'/>"_s)));
    QVERIFY(!KorviOmemoElement::isOmemoElement(dom(u"<header xmlns='urn:xmpp:omemo:2'/>"_s)));
    QVERIFY(KorviOmemoEnvelope::isOmemoEnvelope(dom(u"<key xmlns='urn:xmpp:omemo:2'/>"_s)));
    QVERIFY(!KorviOmemoEnvelope::isOmemoEnvelope(dom(u"<key xmlns='urn:xmpp:omemo:1'/>"_s)));

    // Copies are independent once changed.
    KorviOmemoElement original;
    original.addEnvelope(u"a@b"_s, envelope(1, "x"_ba));
    auto copy = original;
    copy.addEnvelope(u"a@b"_s, envelope(2, "y"_ba));
    copy.setSenderDeviceId(9);
    // The copy gained device 2 and a sender ID. Neither may reach the original, whose sender is
    // still the default 0.
    QVERIFY(!original.searchEnvelope(u"a@b"_s, 2));
    QCOMPARE(original.senderDeviceId(), 0u);
}

void tst_TrustElements::trustMessageRoundTrip()
{
    KorviTrustMessageKeyOwner juliet;
    juliet.setJid(u"juliet@capulet.lit/balcony"_s);
    // Contains an empty key and a duplicate. Both must survive, in this order: the key lists are
    // plain sequences and not sets.
    juliet.setTrustedKeys({"\x01\x02"_ba, QByteArray(), "\x01\x02"_ba});
    juliet.setDistrustedKeys({"\xff"_ba});
    KorviTrustMessageKeyOwner romeo;
    romeo.setJid(u"romeo@montague.lit"_s);

    KorviTrustMessageElement message;
    message.setUsage(u"urn:xmpp:atm:1"_s);
    message.setEncryption(u"urn:xmpp:omemo:2"_s);
    message.setKeyOwners({juliet});
    message.addKeyOwner(romeo);

    // An empty key becomes <trust/>, and an owner without keys becomes an empty key-owner element,
    // so neither is silently lost. The byte ff is written as /w==. The resource given to setJid()
    // does not appear.
    QCOMPARE(xmlOf(message),
             u"<trust-message xmlns=\"urn:xmpp:tm:1\" usage=\"urn:xmpp:atm:1\" "
             u"encryption=\"urn:xmpp:omemo:2\">"
             u"<key-owner jid=\"juliet@capulet.lit\"><trust>AQI=</trust><trust/>"
             u"<trust>AQI=</trust><distrust>/w==</distrust></key-owner>"
             u"<key-owner jid=\"romeo@montague.lit\"/></trust-message>"_s);

    const auto element = dom(xmlOf(message));
    QVERIFY(KorviTrustMessageElement::isTrustMessageElement(element));
    KorviTrustMessageElement parsed;
    parsed.parse(element);
    QCOMPARE(parsed.usage(), message.usage());
    QCOMPARE(parsed.encryption(), message.encryption());
    QCOMPARE(parsed.keyOwners().size(), 2);
    QCOMPARE(parsed.keyOwners().at(0).jid(), u"juliet@capulet.lit"_s);
    // Equal to the full input list, including the empty key in the middle, so <trust/> is read
    // back as an empty key and not skipped.
    QCOMPARE(parsed.keyOwners().at(0).trustedKeys(), juliet.trustedKeys());
    QCOMPARE(parsed.keyOwners().at(0).distrustedKeys(), juliet.distrustedKeys());
    QVERIFY(parsed.keyOwners().at(1).trustedKeys().isEmpty());
    QCOMPARE(xmlOf(parsed), xmlOf(message));
}

void tst_TrustElements::trustMessageParse()
{
    // Missing attributes read as empty and are written back present and empty; key owners in
    // another namespace are skipped.
    const auto element
        = dom(u"<trust-message xmlns='urn:xmpp:tm:1'>"
              u"<key-owner xmlns='urn:example' jid='skipped@example.org'/>"
              u"<other jid='skipped@example.org'/>"
              u"<key-owner jid='kept@example.org/phone'><trust>AA==</trust></key-owner>"
              u"</trust-message>"_s);
    KorviTrustMessageElement message;
    // Put in before parsing to show that parse() replaces the owners: the size checked below would
    // be 2 if it appended.
    message.addKeyOwner(KorviTrustMessageKeyOwner());
    message.parse(element);
    QCOMPARE(message.usage(), QString());
    QCOMPARE(message.encryption(), QString());
    QCOMPARE(message.keyOwners().size(), 1);
    // The resource is kept here and also written back, unlike in the round trip. So it is setJid()
    // that reduces a JID to its bare form, while parse() and the writer pass on what they are
    // given.
    QCOMPARE(message.keyOwners().at(0).jid(), u"kept@example.org/phone"_s);
    QCOMPARE(xmlOf(message),
             u"<trust-message xmlns=\"urn:xmpp:tm:1\" usage=\"\" encryption=\"\">"
             u"<key-owner jid=\"kept@example.org/phone\"><trust>AA==</trust></key-owner>"
             u"</trust-message>"_s);

    QVERIFY(!KorviTrustMessageElement::isTrustMessageElement(
        dom(u"<trust-message xmlns='urn:xmpp:tm:0'/>"_s)));
    QVERIFY(!KorviTrustMessageElement::isTrustMessageElement(
        dom(u"<key-owner xmlns='urn:xmpp:tm:1'/>"_s)));
}

void tst_TrustElements::trustMessageKeyOwner()
{
    // trust and distrust in any mix and any namespace; written with all trust elements first.
    const auto element = dom(u"<key-owner xmlns='urn:xmpp:tm:1' jid='a@example.org'>"
                             u"<distrust>AQ==</distrust><trust>\n Ag\n==*</trust><distrust "
                             u"xmlns='urn:example'>Aw==</distrust>"
                             u"<distrust/></key-owner>"_s);
    QVERIFY(KorviTrustMessageKeyOwner::isTrustMessageKeyOwner(element));
    KorviTrustMessageKeyOwner owner;
    owner.parse(element);
    // The line breaks and the '*' are skipped, which leaves Ag==, the single byte 02.
    QCOMPARE(owner.trustedKeys(), QList<QByteArray>({"\x02"_ba}));
    // The distrusted keys keep their document order. The one in a foreign namespace counts as
    // well, and the empty element yields an empty key.
    QCOMPARE(owner.distrustedKeys(), QList<QByteArray>({"\x01"_ba, "\x03"_ba, QByteArray()}));
    QCOMPARE(xmlOf(owner),
             u"<key-owner jid=\"a@example.org\"><trust>Ag==</trust><distrust>AQ==</distrust>"
             u"<distrust>Aw==</distrust><distrust/></key-owner>"_s);

    // The owner element itself must be in the right namespace, although its children need not be.
    QVERIFY(!KorviTrustMessageKeyOwner::isTrustMessageKeyOwner(
        dom(u"<key-owner xmlns='urn:example'/>"_s)));
}

void tst_TrustElements::trustMessageCopies()
{
    KorviTrustMessageKeyOwner owner;
    owner.setJid(u"a@example.org"_s);
    owner.setTrustedKeys({"k"_ba});
    auto ownerCopy = owner;
    ownerCopy.setJid(u"b@example.org"_s);
    ownerCopy.setTrustedKeys({});
    QCOMPARE(owner.jid(), u"a@example.org"_s);
    QCOMPARE(owner.trustedKeys(), QList<QByteArray>({"k"_ba}));

    KorviTrustMessageElement message;
    message.setUsage(u"urn:xmpp:atm:1"_s);
    message.addKeyOwner(owner);
    auto messageCopy = message;
    messageCopy.setUsage(u"other"_s);
    messageCopy.addKeyOwner(ownerCopy);
    // Parsing into the copy replaces its usage, encryption and owners at once, the widest change
    // it can undergo, and the original must show none of it.
    messageCopy.parse(dom(u"<trust-message xmlns='urn:xmpp:tm:1' encryption='e'/>"_s));
    QCOMPARE(message.usage(), u"urn:xmpp:atm:1"_s);
    QCOMPARE(message.encryption(), QString());
    QCOMPARE(message.keyOwners().size(), 1);
}

void tst_TrustElements::trustLevels()
{
    using Korvi::TrustLevel;
    // The mask of the keys that automatic trust management announces.
    const Korvi::TrustLevels sentInTrustMessages
        = TrustLevel::Authenticated | TrustLevel::ManuallyDistrusted;
    // Levels are single bits that can be combined into a mask: 36 is 32 + 4, where 4 is
    // ManuallyDistrusted, the number that trustStorageInterface() expects from trustLevel().
    // Changing a value would also change what numbers stand for wherever they are kept.
    QCOMPARE(sentInTrustMessages.toInt(), 36);
    QVERIFY(sentInTrustMessages.testFlag(TrustLevel::Authenticated));
    QVERIFY(!sentInTrustMessages.testFlag(TrustLevel::ManuallyTrusted));

    // Levels are keys of the storage's grouped results.
    QHash<TrustLevel, int> grouped;
    grouped.insert(TrustLevel::Authenticated, 1);
    grouped.insert(TrustLevel::Undecided, 2);
    QCOMPARE(grouped.value(TrustLevel::Authenticated), 1);
    QVERIFY(!grouped.contains(TrustLevel::ManuallyTrusted));
}

void tst_TrustElements::trustStorageInterface()
{
    QStringList calls;
    QStringList results;
    // Created with new because the end of the test deletes it through the interface pointer. The
    // lists above are declared first and are still alive when the destructor appends to one of
    // them.
    auto *storage = new RecordingStorage(&calls);
    KorviTrustStorage *base = storage;
    // One KorviTrustStorage sub-object, reached both ways.
    QCOMPARE(static_cast<KorviTrustStorage *>(static_cast<ExtendedTrustStorage *>(storage)), base);

    auto task = useStorage(base, &results);
    // No event loop runs here. Since each storage task is already finished when it is returned,
    // the coroutine runs to its end within the call.
    QVERIFY(task.await_ready());

    const QStringList expectedCalls = {
        u"setSecurityPolicy"_s,
        u"resetSecurityPolicy"_s,
        u"securityPolicy"_s,
        u"setOwnKey"_s,
        u"resetOwnKey"_s,
        u"ownKey"_s,
        u"addKeys"_s,
        u"removeKeys by ids"_s,
        u"removeKeys by owner"_s,
        u"removeKeys all"_s,
        u"keys by levels"_s,
        u"keys by owners"_s,
        u"hasKey"_s,
        u"setTrustLevel of keys"_s,
        u"setTrustLevel of owners"_s,
        u"trustLevel"_s,
        u"resetAll"_s,
    };
    QCOMPARE(calls, expectedCalls);
    // Traced through useStorage(): policy 1, the own key, the key found by level and owner,
    // hasKey, the owner move and the trust level 4. Operations without a result leave nothing
    // here.
    QCOMPARE(results, QStringList({u"1"_s, u"own"_s, u"k"_s, u"has key"_s, u"moved"_s, u"4"_s}));

    // Deleting through the interface runs the implementation's destructor.
    delete base;
    // The destructor's entry comes after the 17 recorded operations.
    QCOMPARE(calls.last(), u"destroyed"_s);
}

// Runs the tests with a QCoreApplication, so no display is needed. The include of the moc output
// after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_TrustElements)
#include "tst_trustelements.moc"
