// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO 2 PEP payloads and the encrypted IQ: reading, writing, recognisers, and the
// cross-check with python3-twomemo's schema-checked reader and writer.
#include "korviomemodevicebundle.h"
#include "korviomemodevicelist.h"
#include "korviomemoiq.h"
#include "korviomemoitems.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Malformed XML aborts the whole run through qFatal, so a slip in a test literal cannot pass for
// an empty element. The second argument of setContent turns on namespace processing, without which
// namespaceURI() would be empty and the recognisers could not be tested. The returned element
// outlives the local document because QDom nodes are reference counted.
QDomElement dom(const QString &xml)
{
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("Test XML does not parse: %s", qPrintable(xml));
    }
    return document.documentElement();
}

// Goes through the library's own serializer and decodes its bytes as UTF-8, so the result can be
// compared as text or handed straight back to dom() for a round trip.
template<typename T> QString xmlOf(const T &element)
{
    return QString::fromUtf8(Korvi::Private::serializeXml(element));
}

// The wrapper's default namespace also covers the children, so a literal such as "<device
// id='5'/>" is in the OMEMO namespace unless it declares another one.
KorviOmemoDeviceList parsedList(const QString &children)
{
    KorviOmemoDeviceList list;
    list.parse(dom(u"<devices xmlns='urn:xmpp:omemo:2'>%1</devices>"_s.arg(children)));
    return list;
}

KorviOmemoDeviceBundle parsedBundle(const QString &children)
{
    KorviOmemoDeviceBundle bundle;
    bundle.parse(dom(u"<bundle xmlns='urn:xmpp:omemo:2'>%1</bundle>"_s.arg(children)));
    return bundle;
}

// The names of the element's children in document order.
QStringList childNames(const QDomElement &element)
{
    QStringList names;
    // Text and comments between the elements are skipped, so only the order of the elements
    // counts.
    for (auto child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        names.append(child.tagName());
    }
    return names;
}

// Starts the Python script, writes the input to its standard input and reads one JSON object from
// its standard output. A start failure, a timeout or a non-zero exit code leaves a warning in the
// test log and gives an empty object, so callers must check the result for content and not only
// for an "error" entry.
QJsonObject runTwomemo(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess python;
    python.start(u"/usr/bin/python3"_s,
                 QStringList {KorviTest::dataPath(u"omemo/twomemo_elements.py"_s)} + arguments);
    if (!python.waitForStarted(10'000)) {
        qWarning("cannot start /usr/bin/python3");
        return {};
    }
    python.write(input);
    // Closing the channel sends end of file. A script that reads its input to the end would
    // otherwise wait until the timeout of 60 seconds.
    python.closeWriteChannel();
    if (!python.waitForFinished(60'000) || python.exitCode() != 0) {
        qWarning("twomemo failed: %s", python.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

// A missing JSON entry has no string value and so becomes an empty array. Compared with a real key
// it then fails the test instead of being skipped.
QByteArray fromBase64(const QJsonValue &value)
{
    return QByteArray::fromBase64(value.toString().toLatin1());
}

// Each field has its own fill byte (0x11, 0x22, 0x33) and each pre key is filled with its own ID,
// so swapped fields or a key stored under the wrong ID show up in a comparison. The signed pre key
// ID is 2^31 - 1, the largest one the reader accepts.
KorviOmemoDeviceBundle sampleBundle()
{
    KorviOmemoDeviceBundle bundle;
    bundle.setPublicIdentityKey(QByteArray(32, '\x11'));
    bundle.setSignedPublicPreKey(QByteArray(32, '\x22'));
    bundle.setSignedPublicPreKeyId(2147483647);
    bundle.setSignedPublicPreKeySignature(QByteArray(64, '\x33'));
    // The IDs end at 100, which fits into a char even where char is signed, so pre key 100
    // consists of 32 bytes of value 100.
    for (uint32_t id = 1; id <= 100; ++id) {
        bundle.addPublicPreKey(id, QByteArray(32, char(id)));
    }
    return bundle;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot once for each
// row of the "_data" slot of the same name. Most tests parse literal XML, compare the getters and
// often write the object and parse it again. The last two replace one side of that round trip with
// twomemo, so that an error shared by Korvi's reader and writer does not cancel itself out.
class tst_OmemoElements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deviceIds_data();
    void deviceIds();
    void deviceList();
    void deviceListWriting();
    void bundleParsing_data();
    void bundleParsing();
    void bundleWriting();
    void items_data();
    void items();
    void omemoIq_data();
    void omemoIq();
    void writtenByKorviReadByTwomemo();
    void writtenByTwomemoReadByKorvi();
};

// The accepted range is 1 to 2147483647. As 0 lies outside of it, 0 can stand for a refused ID in
// the expectations without being mistaken for a real one.
void tst_OmemoElements::deviceIds_data()
{
    QTest::addColumn<QString>("id");
    // 0: the ID is refused, and the device or key with it.
    QTest::addColumn<uint32_t>("expected");

    QTest::newRow("ordinary") << u"12345"_s << 12345u;
    QTest::newRow("one") << u"1"_s << 1u;
    QTest::newRow("largest 31-bit") << u"2147483647"_s << 2147483647u;
    // A negative number must not wrap to a large one (which would be written so and read back
    // as another ID).
    QTest::newRow("minus five") << u"-5"_s << 0u;
    QTest::newRow("minus one") << u"-1"_s << 0u;
    QTest::newRow("zero") << u"0"_s << 0u;
    QTest::newRow("beyond 31 bits") << u"2147483648"_s << 0u;
    // 4294967291 is 2^32 - 5, the value that -5 takes when it wraps in 32 bits. Both spellings
    // have to be refused.
    QTest::newRow("minus five as unsigned") << u"4294967291"_s << 0u;
    // Cut to 32 bits this number would be 0, and the next one would be 1, a valid ID. The range
    // must therefore be checked before the value is narrowed.
    QTest::newRow("beyond 32 bits") << u"4294967296"_s << 0u;
    // The null string is put into the XML as id='', so this row covers an attribute that is
    // present but empty.
    QTest::newRow("empty") << QString() << 0u;
    QTest::newRow("letters") << u"abc"_s << 0u;
}

// Device, signed pre key and pre key IDs share one reading.
void tst_OmemoElements::deviceIds()
{
    QFETCH(QString, id);
    QFETCH(uint32_t, expected);

    KorviOmemoDeviceElement device;
    device.parse(dom(u"<device xmlns='urn:xmpp:omemo:2' id='%1'/>"_s.arg(id)));
    QCOMPARE(device.id(), expected);

    const auto list = parsedList(u"<device id='%1'/><device id='7'/>"_s.arg(id));
    QList<uint32_t> ids;
    for (const auto &entry : list) {
        ids.append(entry.id());
    }
    // For "12345" the list reads as {12345, 7}, for "-5" as {7}.
    const auto expectedIds = expected ? QList<uint32_t> {expected, 7} : QList<uint32_t> {7};
    QCOMPARE(ids, expectedIds);

    const auto bundle = parsedBundle(
        u"<spk id='%1'>AA==</spk><prekeys><pk id='%1'>AQ==</pk><pk id='9'>Ag==</pk></prekeys>"_s
            .arg(id));
    QCOMPARE(bundle.signedPublicPreKeyId(), expected);
    // "AA==" is one zero byte, which differs from no byte at all. A refused ID must take the key
    // with it, or a key would remain that no ID belongs to.
    QCOMPARE(bundle.signedPublicPreKey(), expected ? QByteArray(1, '\0') : QByteArray());
    // The pre keys are held in a QHash, whose order is unspecified, so the IDs are sorted before
    // they are compared.
    auto preKeyIds = bundle.publicPreKeys().keys();
    std::sort(preKeyIds.begin(), preKeyIds.end());
    // The expectation has to be sorted too: ID 1 gives {1, 9}, but 12345 gives {9, 12345}.
    const auto expectedPreKeyIds = expected
        ? QList<uint32_t> {std::min(expected, 9u), std::max(expected, 9u)}
        : QList<uint32_t> {9};
    QCOMPARE(preKeyIds, expectedPreKeyIds);

    // What was read is written as it was read.
    if (expected) {
        // An accepted device keeps its place at the front of the list, so the first child written
        // is the one with the tested ID. A refused ID leaves only device 7 and has nothing to
        // compare.
        const auto written = dom(xmlOf(list));
        QCOMPARE(written.firstChildElement().attribute(u"id"_s), QString::number(expected));
    }
}

// Of the five children the "device" in a foreign namespace and the element named "other" are
// passed over. The remaining three keep their document order, and the second device with ID 5
// stays: the list does not remove duplicates.
void tst_OmemoElements::deviceList()
{
    const auto list = parsedList(
        u"<device id='5' label='Phone'/><device id='3'/>"
        "<device xmlns='urn:example:other' id='9'/><other id='8'/><device id='5' label='Again'/>"_s);
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(0).id(), 5u);
    QCOMPARE(list.at(0).label(), u"Phone"_s);
    QCOMPARE(list.at(1).id(), 3u);
    QCOMPARE(list.at(1).label(), QString());
    QCOMPARE(list.at(2).label(), u"Again"_s);
    // Equal by ID only.
    QVERIFY(list.at(0) == list.at(2));
    QVERIFY(!(list.at(0) == list.at(1)));

    // Parsing replaces what was there.
    auto reused = list;
    reused.parse(dom(u"<devices xmlns='urn:xmpp:omemo:2'><device id='1'/></devices>"_s));
    // One entry and not four: parse() clears the list before it reads, so an object can be used
    // again.
    QCOMPARE(reused.size(), 1);
}

// Starts from parsed XML, so what is written depends on what the reader let through: of five
// devices those with the IDs -1 and 4294967295 are already gone, and three are written.
void tst_OmemoElements::deviceListWriting()
{
    const auto list = parsedList(u"<device id='5' label='Phone &amp; &lt;tab&gt;'/><device id='3'/>"
                                 "<device id='5'/><device id='-1'/><device id='4294967295'/>"_s);
    const auto written = dom(xmlOf(list));
    QCOMPARE(written.tagName(), u"devices"_s);
    QCOMPARE(written.namespaceURI(), u"urn:xmpp:omemo:2"_s);
    QVERIFY(KorviOmemoDeviceList::isOmemoDeviceList(written));

    QStringList devices;
    for (auto device = written.firstChildElement(); !device.isNull();
         device = device.nextSiblingElement()) {
        QVERIFY(KorviOmemoDeviceElement::isOmemoDeviceElement(device));
        // hasAttribute() tells a missing label from an empty one, which attribute() alone would
        // not, as both give an empty string. A device without a label must be written without the
        // attribute.
        devices.append(
            device.attribute(u"id"_s) + u'|'
            + (device.hasAttribute(u"label"_s) ? device.attribute(u"label"_s) : u"(none)"_s));
    }
    QCOMPARE(
        devices,
        (QStringList {u"5|Phone & <tab>"_s, u"3|(none)"_s, u"5|(none)"_s}));
    // "id" comes before "label".
    KorviOmemoDeviceElement device;
    device.setId(7);
    device.setLabel(u"L"_s);
    // The text is compared as a whole, since a parsed element would no longer show the order of
    // the attributes. A device carries no namespace declaration of its own and takes the namespace
    // from the "devices" element around it.
    QCOMPARE(xmlOf(device), u"<device id=\"7\" label=\"L\"/>"_s);

    QCOMPARE(dom(xmlOf(KorviOmemoDeviceList())).childNodes().size(), 0);
}

// In the expectations 0 and empty arrays stand for what is missing or refused. The key texts are
// Base64 of readable words: "aWs=" is "ik", "c3Br" is "spk" and "c2ln" is "sig".
void tst_OmemoElements::bundleParsing_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<QByteArray>("identityKey");
    QTest::addColumn<uint32_t>("signedPreKeyId");
    QTest::addColumn<QByteArray>("signedPreKey");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QList<uint32_t>>("preKeyIds");

    // The "ik" element is in a foreign namespace and is still read, because the children of a
    // bundle are found by name alone. The device list is stricter and skips a foreign "device".
    QTest::newRow("complete, children in any order and namespace")
        << u"<prekeys><pk id='1'>AQ==</pk><pk id='2'>Ag==</pk></prekeys><spks>c2ln</spks>"
           "<ik xmlns='urn:example:other'>aWs=</ik><spk id='7'>c3Br</spk>"_s
        << "ik"_ba << 7u << "spk"_ba
        << "sig"_ba << QList<uint32_t> {1, 2};
    QTest::newRow("nothing") << QString() << QByteArray() << 0u << QByteArray() << QByteArray()
                             << QList<uint32_t>();
    QTest::newRow("only spk") << u"<spk id='3'>c3Br</spk>"_s << QByteArray() << 3u << "spk"_ba
                              << QByteArray() << QList<uint32_t>();
    QTest::newRow("empty prekeys") << u"<ik>aWs=</ik><prekeys/>"_s << "ik"_ba << 0u << QByteArray()
                                   << QByteArray() << QList<uint32_t>();
    // Without the spaces, the line break and the asterisk the text is "aWs=", which decodes to
    // "ik". The decoder has to skip such characters, not give up on them.
    QTest::newRow("Base64 with white space and stray characters")
        << u"<ik>a W\n s*=</ik>"_s << "ik"_ba << 0u << QByteArray() << QByteArray()
        << QList<uint32_t>();
    // A missing attribute reads as an empty string and is refused like an empty ID, and the key is
    // dropped with it.
    QTest::newRow("pk without id") << u"<prekeys><pk>AQ==</pk></prekeys>"_s << QByteArray() << 0u
                                   << QByteArray() << QByteArray() << QList<uint32_t>();
    // The bad ID costs the signed pre key both its ID and its key data, while pre key 2 in the
    // same bundle is kept.
    QTest::newRow("spk with a negative id")
        << u"<spk id='-5'>c3Br</spk><prekeys><pk id='-5'>AQ==</pk><pk id='2'>Ag==</pk></prekeys>"_s
        << QByteArray() << 0u << QByteArray() << QByteArray() << QList<uint32_t> {2};
}

void tst_OmemoElements::bundleParsing()
{
    QFETCH(QString, children);
    QFETCH(QByteArray, identityKey);
    QFETCH(uint32_t, signedPreKeyId);
    QFETCH(QByteArray, signedPreKey);
    QFETCH(QByteArray, signature);
    QFETCH(QList<uint32_t>, preKeyIds);

    const auto bundle = parsedBundle(children);
    QCOMPARE(bundle.publicIdentityKey(), identityKey);
    QCOMPARE(bundle.signedPublicPreKeyId(), signedPreKeyId);
    QCOMPARE(bundle.signedPublicPreKey(), signedPreKey);
    QCOMPARE(bundle.signedPublicPreKeySignature(), signature);
    auto ids = bundle.publicPreKeys().keys();
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, preKeyIds);
}

// Covers three cases in turn: duplicate IDs on reading, a bundle with nothing set, and a round
// trip of a full bundle that was changed after it was filled.
void tst_OmemoElements::bundleWriting()
{
    // Of two "pk" with one ID the later stays.
    const auto duplicate = parsedBundle(u"<prekeys><pk id='4'>Zmlyc3Q=</pk><pk id='4'>bGF0ZXI=</pk>"
                                        "</prekeys>"_s);
    QCOMPARE(duplicate.publicPreKeys(), (QHash<uint32_t, QByteArray> {{4, "later"_ba}}));

    // Empty keys are written as empty elements, in the fixed order.
    const auto empty = dom(xmlOf(KorviOmemoDeviceBundle()));
    QVERIFY(KorviOmemoDeviceBundle::isOmemoDeviceBundle(empty));
    QCOMPARE(childNames(empty), (QStringList {u"ik"_s, u"spk"_s, u"spks"_s, u"prekeys"_s}));
    // The unset ID is written as 0, which the reader refuses. A bundle without a signed pre key
    // therefore reads back as one without it.
    QCOMPARE(empty.firstChildElement(u"spk"_s).attribute(u"id"_s), u"0"_s);
    QVERIFY(empty.firstChildElement(u"spk"_s).text().isEmpty());
    QCOMPARE(empty.firstChildElement(u"prekeys"_s).childNodes().size(), 0);

    // The sample has 100 pre keys. Removing ID 100 leaves 99, and adding ID 1 again replaces its
    // key without raising the count, so 99 keys are expected after the round trip.
    auto bundle = sampleBundle();
    bundle.removePublicPreKey(100);
    bundle.addPublicPreKey(1, "replaced"_ba);
    KorviOmemoDeviceBundle read;
    read.parse(dom(xmlOf(bundle)));
    QCOMPARE(read.publicIdentityKey(), bundle.publicIdentityKey());
    QCOMPARE(read.signedPublicPreKey(), bundle.signedPublicPreKey());
    QCOMPARE(read.signedPublicPreKeyId(), 2147483647u);
    QCOMPARE(read.signedPublicPreKeySignature(), bundle.signedPublicPreKeySignature());
    QCOMPARE(read.publicPreKeys(), bundle.publicPreKeys());
    QCOMPARE(read.publicPreKeys().size(), 99);
    QCOMPARE(read.publicPreKeys().value(1), "replaced"_ba);
}

void tst_OmemoElements::items_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("isListItem");
    QTest::addColumn<bool>("isBundleItem");

    QTest::newRow("list item") << u"<item id='current'><devices xmlns='urn:xmpp:omemo:2'>"
                                  "<device id='1'/></devices></item>"_s
                               << true << false;
    QTest::newRow("bundle item")
        << u"<item id='1'><bundle xmlns='urn:xmpp:omemo:2'><ik>aWs=</ik></bundle></item>"_s << false
        << true;
    // With no payload there is nothing to tell the two kinds apart, so both recognisers accept the
    // item. Code that receives such an item must know from the node it came from which kind it is.
    QTest::newRow("item without payload") << u"<item id='current'/>"_s << true << true;
    QTest::newRow("payload of another namespace")
        << u"<item id='1'><devices xmlns='eu.siacs.conversations.axolotl'/></item>"_s << false
        << false;
    // The payload is right but the element around it is not an "item", so both recognisers have to
    // refuse it.
    QTest::newRow("not an item")
        << u"<retract id='1'><devices xmlns='urn:xmpp:omemo:2'/></retract>"_s << false << false;
}

// Both item classes parse every row, including those that their recogniser refuses, as parse()
// does not depend on isItem() having been called. Only recognised items go through the round trip.
void tst_OmemoElements::items()
{
    QFETCH(QString, xml);
    QFETCH(bool, isListItem);
    QFETCH(bool, isBundleItem);

    const auto element = dom(xml);
    QCOMPARE(KorviOmemoDeviceListItem::isItem(element), isListItem);
    QCOMPARE(KorviOmemoDeviceBundleItem::isItem(element), isBundleItem);

    // Whatever the test says, reading never fails and a missing payload gives empty values.
    KorviOmemoDeviceListItem listItem;
    listItem.parse(element);
    KorviOmemoDeviceBundleItem bundleItem;
    bundleItem.parse(element);
    // The ID belongs to the item itself and is read no matter what the payload is.
    QCOMPARE(listItem.id(), element.attribute(u"id"_s));
    if (!element.hasChildNodes()) {
        QVERIFY(listItem.deviceList().isEmpty());
        QVERIFY(bundleItem.deviceBundle().publicIdentityKey().isEmpty());
        QVERIFY(bundleItem.deviceBundle().publicPreKeys().isEmpty());
    }

    if (isListItem) {
        KorviOmemoDeviceListItem read;
        read.parse(dom(xmlOf(listItem)));
        QCOMPARE(read.id(), listItem.id());
        QCOMPARE(read.deviceList().size(), listItem.deviceList().size());
    }
    if (isBundleItem) {
        KorviOmemoDeviceBundleItem read;
        read.parse(dom(xmlOf(bundleItem)));
        QCOMPARE(read.deviceBundle().publicIdentityKey(),
                 bundleItem.deviceBundle().publicIdentityKey());
    }
}

void tst_OmemoElements::omemoIq_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("isOmemoIq");

    // This is the only row with sender device ID 27 and a key for the recipient. The test uses
    // that ID to decide whether an envelope must be found.
    QTest::newRow("first child encrypted")
        << u"<iq type='set' id='a'><encrypted xmlns='urn:xmpp:omemo:2'><header sid='27'>"
           "<keys jid='juliet@capulet.example'><key rid='31415' kex='true'>a2V5</key></keys>"
           "</header><payload>cGF5</payload></encrypted></iq>"_s
        << true;
    QTest::newRow("result type is not looked at")
        << u"<iq type='result' id='a'><encrypted xmlns='urn:xmpp:omemo:2'/></iq>"_s << true;
    // Only the first child decides. An "encrypted" element behind another payload does not make
    // the IQ an OMEMO IQ.
    QTest::newRow("encrypted as a later child")
        << u"<iq type='set' id='a'><query xmlns='jabber:iq:version'/>"
           "<encrypted xmlns='urn:xmpp:omemo:2'/></iq>"_s
        << false;
    QTest::newRow("no child") << u"<iq type='get' id='a'/>"_s << false;
    QTest::newRow("older OMEMO")
        << u"<iq type='set' id='a'><encrypted xmlns='eu.siacs.conversations.axolotl'/></iq>"_s
        << false;
}

void tst_OmemoElements::omemoIq()
{
    QFETCH(QString, xml);
    QFETCH(bool, isOmemoIq);

    // The literals have no namespace on "iq". The wrapper supplies "jabber:client", as the stream
    // does for a stanza that is received from a server.
    const auto element
        = dom(u"<wrapper xmlns='jabber:client'>%1</wrapper>"_s.arg(xml)).firstChildElement();
    QCOMPARE(KorviOmemoIq::isOmemoIq(element), isOmemoIq);
    if (!isOmemoIq) {
        return;
    }
    KorviOmemoIq iq;
    iq.parse(element);
    QCOMPARE(iq.id(), u"a"_s);

    // Written back, the OMEMO element is the IQ's only child and reads the same.
    const auto written = dom(xmlOf(iq));
    QVERIFY(KorviOmemoIq::isOmemoIq(written));
    QCOMPARE(childNames(written), QStringList {u"encrypted"_s});
    KorviOmemoIq read;
    read.parse(written);
    QCOMPARE(read.type(), iq.type());
    QCOMPARE(read.omemoElement().senderDeviceId(), iq.omemoElement().senderDeviceId());
    QCOMPARE(read.omemoElement().payload(), iq.omemoElement().payload());
    const auto envelope = read.omemoElement().searchEnvelope(u"juliet@capulet.example"_s, 31415);
    // Row one has sender 27 and a key for this JID and device 31415, so the lookup must succeed.
    // In the other recognised row "encrypted" is empty, the sender ID is not 27, and no envelope
    // may turn up.
    QCOMPARE(envelope.has_value(), iq.omemoElement().senderDeviceId() == 27);
}

// Korvi's bundle and device list pass twomemo's schema check and carry the same keys and IDs.
void tst_OmemoElements::writtenByKorviReadByTwomemo()
{
    const auto bundle = sampleBundle();
    const auto parsedBundle = runTwomemo({u"parse-bundle"_s}, Korvi::Private::serializeXml(bundle));
    // Shows the script's own message when the schema check refuses the bundle. The empty object of
    // a failed run has no "error" entry and gets past this line, but then fails at the identity
    // key, which would be empty instead of 32 bytes.
    QVERIFY2(!parsedBundle.contains(u"error"_s),
             qPrintable(parsedBundle.value(u"error"_s).toString()));
    QCOMPARE(fromBase64(parsedBundle.value(u"ik"_s)), bundle.publicIdentityKey());
    QCOMPARE(fromBase64(parsedBundle.value(u"spk"_s)), bundle.signedPublicPreKey());
    QCOMPARE(parsedBundle.value(u"spkId"_s).toInteger(), 2147483647);
    QCOMPARE(fromBase64(parsedBundle.value(u"spks"_s)), bundle.signedPublicPreKeySignature());
    QHash<uint32_t, QByteArray> preKeys;
    const auto twomemoPreKeys = parsedBundle.value(u"preKeys"_s).toObject();
    // JSON object keys are strings, so the IDs are turned back into numbers. Comparing whole
    // hashes then finds missing, surplus and changed pre keys at once.
    for (auto it = twomemoPreKeys.begin(); it != twomemoPreKeys.end(); ++it) {
        preKeys.insert(it.key().toUInt(), fromBase64(it.value()));
    }
    QCOMPARE(preKeys, bundle.publicPreKeys());

    KorviOmemoDeviceList list;
    // The three devices cover a plain label, no label at the largest ID, and a label that needs
    // both UTF-8 and XML escaping. The order is kept, as the results are compared by position.
    for (const auto &[id, label] : {std::pair {1u, u"Phone"_s}, std::pair {2147483647u, QString()},
                                    std::pair {42u, u"Ünïcødé & <label>"_s}}) {
        KorviOmemoDeviceElement device;
        device.setId(id);
        device.setLabel(label);
        list.append(device);
    }
    const auto parsedList
        = runTwomemo({u"parse-device-list"_s}, Korvi::Private::serializeXml(list));
    QVERIFY2(!parsedList.contains(u"error"_s), qPrintable(parsedList.value(u"error"_s).toString()));
    const auto devices = parsedList.value(u"devices"_s).toArray();
    QCOMPARE(devices.size(), 3);
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const auto device = devices.at(i).toObject();
        QCOMPARE(device.value(u"id"_s).toInteger(), qint64(list.at(i).id()));
        QCOMPARE(device.value(u"label"_s).toString(), list.at(i).label());
        // toString() gives an empty string for null as well, so the comparison before this one
        // cannot tell them apart. A device without a label must arrive as null, which means that
        // no label attribute was written.
        QCOMPARE(device.value(u"label"_s).isNull(), list.at(i).label().isEmpty());
    }
}

void tst_OmemoElements::writtenByTwomemoReadByKorvi()
{
    const auto written = runTwomemo({u"serialize"_s});
    // Without this check a failed script would lead to dom() being called with an empty string,
    // which aborts the whole run instead of failing one test.
    QVERIFY(!written.isEmpty());

    const auto bundleElement = dom(written.value(u"bundle"_s).toString());
    QVERIFY(KorviOmemoDeviceBundle::isOmemoDeviceBundle(bundleElement));
    KorviOmemoDeviceBundle bundle;
    bundle.parse(bundleElement);
    QCOMPARE(bundle.publicIdentityKey(), fromBase64(written.value(u"ik"_s)));
    QCOMPARE(bundle.signedPublicPreKey(), fromBase64(written.value(u"spk"_s)));
    QCOMPARE(qint64(bundle.signedPublicPreKeyId()), written.value(u"spkId"_s).toInteger());
    QCOMPARE(bundle.signedPublicPreKeySignature(), fromBase64(written.value(u"spks"_s)));
    const auto preKeys = written.value(u"preKeys"_s).toObject();
    // The loop below walks through twomemo's keys only. Comparing the sizes first catches keys
    // that Korvi would hold in addition.
    QCOMPARE(bundle.publicPreKeys().size(), preKeys.size());
    for (auto it = preKeys.begin(); it != preKeys.end(); ++it) {
        QCOMPARE(bundle.publicPreKeys().value(it.key().toUInt()), fromBase64(it.value()));
    }

    const auto listElement = dom(written.value(u"deviceList"_s).toString());
    QVERIFY(KorviOmemoDeviceList::isOmemoDeviceList(listElement));
    KorviOmemoDeviceList list;
    list.parse(listElement);
    const auto devices = written.value(u"devices"_s).toArray();
    QCOMPARE(list.size(), devices.size());
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const auto device = devices.at(i).toObject();
        QCOMPARE(qint64(list.at(i).id()), device.value(u"id"_s).toInteger());
        // Where twomemo has null for a label, toString() gives an empty string, the same value
        // Korvi returns for a missing label.
        QCOMPARE(list.at(i).label(), device.value(u"label"_s).toString());
    }
}

// The guiless variant creates a QCoreApplication, so the test needs no display. The moc file is
// included below because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_OmemoElements)
#include "tst_omemoelements.moc"
