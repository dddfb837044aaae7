// SPDX-License-Identifier: LGPL-2.1-or-later
// The account data document: reading and writing it through the registry of contributed data
// types, with small fake contributors, also from other threads.

#include "korviexportdata.h"
#include "korvitestsupport.h"

#include <QDomElement>
#include <QTest>
#include <QThread>
#include <QXmlStreamWriter>

#include <thread>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;

namespace {

// A contributor's data: the text of its element. Each test registers its own kinds, since the
// registry lives as long as the process.
template<int Kind> struct Data
{
    // The payload is the same for every kind; `Kind` only makes each instantiation a type of its
    // own, and so a separate `typeid` key in the registry and in a document's values.
    QString text;
};

// Stands in for a real parser with both outcomes. An element with broken='yes' yields an error
// that carries its text, so `<data2 broken='yes'>two</data2>` gives "broken two" and a test can
// tell which child failed.
template<int Kind> std::variant<std::any, KorviError> parseData(const QDomElement &element)
{
    if (element.attribute(u"broken"_s) == u"yes") {
        return KorviError {u"broken "_s + element.text(), {}};
    }
    // The `std::any` has to hold exactly `Data<Kind>`: the serializers and `textOf()` cast it back
    // to that type, and `std::any_cast` throws on any other.
    return std::any(Data<Kind> {element.text()});
}

// Builds the tag from `Kind` and not from the registration, so kind 2 is written as "data2". A
// type written this way can only be read back if it was registered under that same tag in `Ns`.
template<int Kind> void serializeData(const std::any &value, QXmlStreamWriter &writer)
{
    writer.writeStartElement(u"data"_s + QString::number(Kind));
    // Has to come after the start element, while its tag is still open, so that the declaration
    // lands on this element and puts it into the namespace.
    writer.writeDefaultNamespace(u"urn:korvi:test:export"_s);
    // `writeCharacters()` escapes markup, which lets `roundTrip()` use a text with "&" and "<" in
    // it.
    writer.writeCharacters(std::any_cast<const Data<Kind> &>(value).text);
    writer.writeEndElement();
}

// Registers Data<Kind> as the element "<tag>" in `xmlns`.
template<int Kind> void registerData(const QString &tag, const QString &xmlns)
{
    // `typeid(Data<Kind>)` is the key that ties things together: the same one finds the value in
    // `textOf()` and answers `isExtensionRegistered()`.
    KorviExportData::registerExtensionInternal(typeid(Data<Kind>), parseData<Kind>,
                                               serializeData<Kind>, tag, xmlns);
}

// A serializer that writes the element its registration names.
template<int Kind> void serializeNamed(const std::any &value, QXmlStreamWriter &writer)
{
    // The value's text serves as the tag here, so a test has to give each value the tag it wants
    // to see in the output. The registered tag has no influence on what this function writes.
    const auto &data = std::any_cast<const Data<Kind> &>(value);
    writer.writeStartElement(data.text);
    // Even kinds go to "order0" and odd ones to "order1", which matches the registrations of kinds
    // 10 to 13. Kinds 24 and 26 are registered under "order2" but still written in "order0", so
    // their test compares tag names alone.
    writer.writeDefaultNamespace(u"urn:korvi:test:order"_s + QString::number(Kind % 2));
    writer.writeEndElement();
}

// Returns nothing for a kind the document lacks, which keeps a missing value apart from one with
// an empty text.
template<int Kind> std::optional<QString> textOf(const KorviExportData &data)
{
    const auto it = data.extensions().find(typeid(Data<Kind>));
    if (it == data.extensions().end()) {
        return std::nullopt;
    }
    return std::any_cast<const Data<Kind> &>(it->second).text;
}

// Gives the document as UTF-8 bytes, so callers decode it with `QString::fromUtf8()` before
// parsing it again.
QByteArray written(const KorviExportData &data)
{
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    data.toXml(&writer);
    return xml;
}

// Must stay equal to the namespace that `serializeData()` writes, or elements written by these
// tests would count as unknown when read.
const QString Ns = u"urn:korvi:test:export"_s;

} // namespace

// Registrations pile up over the whole run, so the tests keep to separate kinds: 1 and 2 are
// shared, 10 to 13 belong to the order test, the twenties to the registration test and the
// thirties to the thread test. Kinds 22 and 99 have to stay unregistered, since tests rely on
// their absence. Qt Test pairs `wrongRoot()` with `wrongRoot_data()` by name.
class tst_ExportData : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void wrongRoot_data();
    void wrongRoot();
    void emptyDocument();
    void childrenRead();
    void firstErrorWins();
    void setExtensionKeepsFirst();
    void writtenInOrder();
    void firstRegistrationWins();
    void roundTrip();
    void otherThreads();
};

// Qt Test runs this once before the other slots, so the shared kinds 1 and 2 are known to each
// test, also when a single one is run by name.
void tst_ExportData::initTestCase()
{
    registerData<1>(u"data1"_s, Ns);
    registerData<2>(u"data2"_s, Ns);
}

void tst_ExportData::wrongRoot_data()
{
    QTest::addColumn<QString>("xml");

    // The namespace begins with the right one and has one more character, so a comparison by
    // prefix would wrongly let it through.
    QTest::newRow("other namespace") << u"<account-data xmlns='org.korvi.export2' jid='a@b'/>"_s;
    QTest::newRow("no namespace") << u"<account-data jid='a@b'/>"_s;
    QTest::newRow("other name") << u"<account xmlns='org.korvi.export' jid='a@b'/>"_s;
    QTest::newRow("credentials document") << u"<credentials xmlns='org.korvi.credentials'/>"_s;
}

void tst_ExportData::wrongRoot()
{
    QFETCH(QString, xml);
    const auto result = KorviExportData::fromDom(xmlToDom(xml));
    QVERIFY(std::holds_alternative<KorviError>(result));
    const auto &error = std::get<KorviError>(result);
    QCOMPARE(error.description, u"Invalid XML document provided."_s);
    // The error is a description alone, with no more specific error object attached for callers to
    // inspect.
    QVERIFY(!error.error.has_value());
}

void tst_ExportData::emptyDocument()
{
    auto result = KorviExportData::fromDom(
        xmlToDom(u"<account-data xmlns='org.korvi.export' jid='juliet@capulet.lit'/>"_s));
    QVERIFY(std::holds_alternative<KorviExportData>(result));
    QCOMPARE(std::get<KorviExportData>(result).accountJid(), u"juliet@capulet.lit"_s);
    QVERIFY(std::get<KorviExportData>(result).extensions().empty());

    // A missing "jid" is no reason to refuse the document: it reads as an empty address.
    result = KorviExportData::fromDom(xmlToDom(u"<account-data xmlns='org.korvi.export'/>"_s));
    QVERIFY(std::holds_alternative<KorviExportData>(result));
    QVERIFY(std::get<KorviExportData>(result).accountJid().isEmpty());
}

void tst_ExportData::childrenRead()
{
    // Unknown children, a known name in another namespace and a second child of a kind are
    // passed over.
    const auto result = KorviExportData::fromDom(
        xmlToDom(u"<account-data xmlns='org.korvi.export' jid='romeo@montague.lit'>"
                 "<roster-of-tomorrow><item>x</item></roster-of-tomorrow>"
                 "<data1 xmlns='urn:korvi:test:other'>misread</data1>"
                 "<data1 xmlns='urn:korvi:test:export'>first</data1>"
                 "<data2 xmlns='urn:korvi:test:export'>two</data2>"
                 "<data1 xmlns='urn:korvi:test:export'>second</data1>"
                 "</account-data>"_s));
    QVERIFY(std::holds_alternative<KorviExportData>(result));
    const auto &data = std::get<KorviExportData>(result);
    // Of the five children two are kept. Each kind has one slot, and the unknown element and the
    // one in the foreign namespace leave no trace.
    QCOMPARE(data.extensions().size(), 2u);
    // "misread" here would mean that the tag was matched without its namespace, "second" that a
    // later child replaced an earlier one.
    QCOMPARE(textOf<1>(data), std::optional(u"first"_s));
    QCOMPARE(textOf<2>(data), std::optional(u"two"_s));
}

void tst_ExportData::firstErrorWins()
{
    // One failing child fails the whole document, and the good `data1` before it is not handed
    // out. Two children are broken so that the order shows: "broken one" would mean that reading
    // went on and overwrote the first error.
    const auto result = KorviExportData::fromDom(
        xmlToDom(u"<account-data xmlns='org.korvi.export' jid='a@b'>"
                 "<data1 xmlns='urn:korvi:test:export'>fine</data1>"
                 "<data2 xmlns='urn:korvi:test:export' broken='yes'>two</data2>"
                 "<data1 xmlns='urn:korvi:test:export' broken='yes'>one</data1>"
                 "</account-data>"_s));
    QVERIFY(std::holds_alternative<KorviError>(result));
    QCOMPARE(std::get<KorviError>(result).description, u"broken two"_s);
}

void tst_ExportData::setExtensionKeepsFirst()
{
    KorviExportData data;
    data.setAccountJid(u"a@b"_s);
    data.setExtension(Data<1> {u"first"_s});
    // Taken while the document holds one value, so that the size check at the end can tell the
    // copy from the original.
    auto copy = data;
    data.setExtension(Data<1> {u"second"_s});
    // An empty `std::any` reports `typeid(void)` as its type. It is stored under that key like any
    // other value, which is why the size is 2 although the second `Data<1>` was turned away.
    data.setExtension(std::any());
    QCOMPARE(textOf<1>(data), std::optional(u"first"_s));
    QCOMPARE(data.extensions().size(), 2u);
    QVERIFY(data.extensions().contains(typeid(void)));

    // Copies do not see later changes.
    copy.setAccountJid(u"c@d"_s);
    QCOMPARE(copy.extensions().size(), 1u);
    QCOMPARE(data.accountJid(), u"a@b"_s);
}

void tst_ExportData::writtenInOrder()
{
    // Namespace first, then tag name, whatever the order of registration and of the values.
    KorviExportData::registerExtensionInternal(typeid(Data<13>), parseData<13>, serializeNamed<13>,
                                               u"b"_s, u"urn:korvi:test:order1"_s);
    KorviExportData::registerExtensionInternal(typeid(Data<10>), parseData<10>, serializeNamed<10>,
                                               u"z"_s, u"urn:korvi:test:order0"_s);
    KorviExportData::registerExtensionInternal(typeid(Data<11>), parseData<11>, serializeNamed<11>,
                                               u"a"_s, u"urn:korvi:test:order1"_s);
    KorviExportData::registerExtensionInternal(typeid(Data<12>), parseData<12>, serializeNamed<12>,
                                               u"B"_s, u"urn:korvi:test:order0"_s);

    // Registered as b, z, a, B and set as a, b, z, B: the expected order matches neither, so it
    // can only come from sorting.
    KorviExportData data;
    data.setAccountJid(u"order@example.org"_s);
    data.setExtension(Data<11> {u"a"_s});
    data.setExtension(Data<13> {u"b"_s});
    data.setExtension(Data<10> {u"z"_s});
    data.setExtension(Data<12> {u"B"_s});
    // A value of a type nobody registered is not written.
    data.setExtension(Data<99> {u"unregistered"_s});

    const auto xml = written(data);
    QVERIFY2(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), xml.constData());
    const auto root = xmlToDom(QString::fromUtf8(xml));
    QCOMPARE(root.tagName(), u"account-data"_s);
    QCOMPARE(root.namespaceURI(), u"org.korvi.export"_s);
    QCOMPARE(root.attribute(u"jid"_s), u"order@example.org"_s);
    QStringList order;
    for (auto child = root.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        // Joins the last character of the namespace to the tag: "B" in "urn:korvi:test:order0"
        // becomes "0B".
        order.append(child.namespaceURI().right(1) + child.tagName());
    }
    // Sorting by tag before namespace would give 0B, 1a, 1b, 0z instead. The list also proves that
    // the unregistered `Data<99>` was left out without spoiling the rest.
    QCOMPARE(order, QStringList({u"0B"_s, u"0z"_s, u"1a"_s, u"1b"_s}));

    // Without values: the declaration and the root with its JID, also an empty one.
    const auto empty = written(KorviExportData());
    const auto emptyRoot = xmlToDom(QString::fromUtf8(empty));
    QVERIFY(empty.startsWith("<?xml"));
    // `hasAttribute()` is needed because `attribute()` returns an empty string both for an empty
    // "jid" and for a missing one.
    QVERIFY(emptyRoot.hasAttribute(u"jid"_s));
    QVERIFY(emptyRoot.firstChildElement().isNull());
}

void tst_ExportData::firstRegistrationWins()
{
    // A second type for a taken (tag, namespace) pair is not read from it.
    registerData<20>(u"data20"_s, Ns);
    registerData<21>(u"data20"_s, Ns);
    QVERIFY(KorviExportData::isExtensionRegistered(typeid(Data<20>)));
    // Losing the tag does not undo the registration of the type itself: kind 21 counts as
    // registered although no element is read into it.
    QVERIFY(KorviExportData::isExtensionRegistered(typeid(Data<21>)));
    QVERIFY(!KorviExportData::isExtensionRegistered(typeid(Data<22>)));
    const auto result
        = KorviExportData::fromDom(xmlToDom(u"<account-data xmlns='org.korvi.export'>"
                                            "<data20 xmlns='urn:korvi:test:export'>kept</data20>"
                                            "</account-data>"_s));
    QVERIFY(std::holds_alternative<KorviExportData>(result));
    const auto &read = std::get<KorviExportData>(result);
    QCOMPARE(textOf<20>(read), std::optional(u"kept"_s));
    QVERIFY(!textOf<21>(read));

    // A type registered again under another tag keeps its first one, where it is written.
    KorviExportData::registerExtensionInternal(typeid(Data<24>), parseData<24>, serializeNamed<24>,
                                               u"m"_s, u"urn:korvi:test:order2"_s);
    KorviExportData::registerExtensionInternal(typeid(Data<24>), parseData<24>, serializeNamed<24>,
                                               u"a"_s, u"urn:korvi:test:order2"_s);
    KorviExportData::registerExtensionInternal(typeid(Data<26>), parseData<26>, serializeNamed<26>,
                                               u"k"_s, u"urn:korvi:test:order2"_s);
    // The position reveals which registration counts. Kind 24 writes "m" in any case, but if its
    // second tag "a" had replaced the first, it would sort before "k" and the result would be m,
    // k.
    KorviExportData data;
    data.setExtension(Data<24> {u"m"_s});
    data.setExtension(Data<26> {u"k"_s});
    const auto root = xmlToDom(QString::fromUtf8(written(data)));
    QStringList order;
    for (auto child = root.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        order.append(child.tagName());
    }
    QCOMPARE(order, QStringList({u"k"_s, u"m"_s}));
}

// Sends a document through the writer, the XML parser and `fromDom()`. The first text contains
// "&", "<" and ">", so it only survives if it is escaped on the way out and restored on the way
// in.
void tst_ExportData::roundTrip()
{
    KorviExportData data;
    data.setAccountJid(u"nurse@capulet.lit"_s);
    data.setExtension(Data<1> {u"roster & <items>"_s});
    data.setExtension(Data<2> {u"vcard"_s});
    const auto result = KorviExportData::fromDom(xmlToDom(QString::fromUtf8(written(data))));
    QVERIFY(std::holds_alternative<KorviExportData>(result));
    const auto &reread = std::get<KorviExportData>(result);
    QCOMPARE(reread.accountJid(), data.accountJid());
    QCOMPARE(textOf<1>(reread), std::optional(u"roster & <items>"_s));
    QCOMPARE(textOf<2>(reread), std::optional(u"vcard"_s));
}

void tst_ExportData::otherThreads()
{
    // A type registered on another thread counts on this one...
    std::thread([] { registerData<30>(u"data30"_s, Ns); }).join();
    QVERIFY(KorviExportData::isExtensionRegistered(typeid(Data<30>)));

    // ...and a document written and read on another thread holds the data registered here.
    KorviExportData data;
    data.setAccountJid(u"thread@example.org"_s);
    data.setExtension(Data<1> {u"one"_s});
    data.setExtension(Data<30> {u"thirty"_s});
    // Both are filled by the other thread through references and read here only after `join()`, so
    // they need no lock.
    QByteArray xml;
    std::optional<QString> reread;
    std::thread([&] {
        xml = written(data);
        const auto result = KorviExportData::fromDom(xmlToDom(QString::fromUtf8(xml)));
        // If reading fails, `reread` stays empty and the comparison after the join reports it on
        // the test's own thread.
        if (const auto *parsed = std::get_if<KorviExportData>(&result)) {
            reread = textOf<30>(*parsed);
        }
    }).join();
    QVERIFY2(xml.contains("<data1 xmlns=\"urn:korvi:test:export\">one</data1>"), xml.constData());
    QCOMPARE(reread, std::optional(u"thirty"_s));

    // Registrations from many threads at once neither race nor lose one.
    std::vector<std::thread> threads;
    // Each thread registers a different type, so an insertion lost to a concurrent one shows up as
    // a missing type in the checks below.
    threads.emplace_back([] { registerData<31>(u"data31"_s, Ns); });
    threads.emplace_back([] { registerData<32>(u"data32"_s, Ns); });
    threads.emplace_back([] { registerData<33>(u"data33"_s, Ns); });
    threads.emplace_back([&data] {
        // Writing has to look up serializers, so the repeats give lookups a chance to overlap with
        // the registrations. The output is dropped, and `data` is only read while the threads run.
        for (int i = 0; i < 50; ++i) {
            written(data);
        }
    });
    // No check that can leave the function may stand between starting the threads and this loop:
    // destroying a `std::thread` that was not joined ends the process. The joins also make the
    // registrations visible to the checks that follow.
    for (auto &thread : threads) {
        thread.join();
    }
    QVERIFY(KorviExportData::isExtensionRegistered(typeid(Data<31>)));
    QVERIFY(KorviExportData::isExtensionRegistered(typeid(Data<32>)));
    QVERIFY(KorviExportData::isExtensionRegistered(typeid(Data<33>)));
}

// Runs the tests with a `QCoreApplication`, so no display is needed.
QTEST_GUILESS_MAIN(tst_ExportData)
#include "tst_exportdata.moc"
