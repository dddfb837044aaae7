// SPDX-License-Identifier: LGPL-2.1-or-later
// XML writing, value writers, DOM walking and the enum word tables.
#include "korvidom_p.h"
#include "korvielement.h"
#include "korvienums_p.h"
#include "korvitestsupport.h"
#include "korvixmlelement.h"
#include "korvixmlwriter_p.h"

#include "korvistrictxml.h"

#include <QDirIterator>
#include <QDomDocument>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

using Write = std::function<void(XmlWriter &)>;
// QTest stores row values as metatypes. Declaring this callable type lets the data functions put
// whole write sequences into a column with addColumn<Write> and lets the tests take them back with
// QFETCH.
Q_DECLARE_METATYPE(Write)

namespace {

// None is -1, so the valid range runs from -1 to 2. enumTables() steps just outside both ends,
// with Colour(3) and Colour(-2).
enum class Colour { None = -1, Red, Green, Blue };

// Parses with namespace processing on (the `true`), without which namespaceURI() would be empty
// and the tag and namespace checks below would have nothing to compare. Malformed input ends the
// whole run through qFatal, so pass only literals or output that is expected to be well-formed.
QDomElement parseXml(const QString &xml)
{
    static QList<QDomDocument> documents; // keep the documents alive for the returned elements
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("test XML does not parse");
    }
    documents.append(document);
    return document.documentElement();
}

// Runs a callable against a fresh writer over a byte array and returns what came out. The template
// parameter hides the Write alias, so plain lambdas are accepted as well as stored Write values.
// No start-document call is made, hence no XML declaration in the result. An exception from the
// callable passes straight through, which enumTables() relies on.
template<typename Write> QString written(Write write)
{
    QByteArray data;
    QXmlStreamWriter stream(&data);
    XmlWriter writer(&stream);
    write(writer);
    // QXmlStreamWriter holds back the end of a start tag until the next operation, so a lone empty
    // element would otherwise come out as <a xmlns="urn:a" with no "/>".
    stream.writeCharacters(QString()); // closes a pending empty element
    return QString::fromUtf8(data);
}

// Serializable through the XmlWriter form of toXml(). LegacyItem below takes the bare stream
// writer instead; Sample and serializeForms() use both, so that either signature keeps working as
// a descriptor and in serializeXml().
struct Item
{
    QString name;
    void toXml(XmlWriter &w) const { w.writeSingleAttributeElement(u"item", u"name", name); }
};

struct LegacyItem
{
    int number;
    // Written without a namespace, so the element takes the default namespace in force around it:
    // descriptors() finds this "n" in urn:example:sample.
    void toXml(QXmlStreamWriter *w) const { w->writeTextElement(u"n"_s, QString::number(number)); }
};

// One member for each kind of descriptor, so a single object exercises them together. The initial
// values matter: descriptorDefaults() compares the complete output of a nearly untouched Sample,
// so a changed default or a new descriptor changes that expected string.
struct Sample
{
    // Gives the element its name and namespace in toXml(), and descriptors() compares the same
    // constant with the parsed root.
    static constexpr KorviXmlTag XmlTag = {u"sample", u"urn:example:sample"};

    QString id = u"s1"_s;
    QString name;
    std::optional<QString> label;
    std::optional<int> count;
    // The largest 64-bit unsigned value; a conversion through a signed or a narrower type on the
    // way to text would change the digits.
    quint64 big = 18446744073709551615ULL;
    // The smallest 32-bit int, spelled as a subtraction because 2147483648 does not fit an int
    // before the minus sign is applied.
    int negative = -2147483647 - 1;
    Colour colour = Colour::Green;
    bool active = true;
    std::optional<bool> flag;
    QDateTime stamp;
    QString body;
    QString subject;
    QByteArray data;
    QList<Item> items;
    std::optional<LegacyItem> legacy;
    bool withExtra = false;

    void toXml(XmlWriter &w) const
    {
        // Output follows the order of this list. Attributes have to come before the first child,
        // since a start tag is finished once content begins. The forms differ in what counts as
        // unset: an empty string for name and subject, an empty optional for label, count and
        // flag, an invalid date for stamp, and equality with the given default (false) for active.
        // The plain Attribute, TextElement and Base64Element entries are written even when their
        // value is empty.
        w.write(Element {
            XmlTag,
            Attribute {u"id", id},
            OptionalAttribute {u"name", name},
            OptionalAttribute {u"label", label},
            OptionalAttribute {u"count", count},
            Attribute {u"big", big},
            Attribute {u"negative", negative},
            Attribute {u"colour", colour},
            BoolAttribute {u"active", active, false},
            OptionalAttribute {u"flag", flag},
            OptionalAttribute {u"stamp", stamp},
            TextElement {u"body", body},
            OptionalTextElement {u"subject", subject},
            Base64Element {u"data", data},
            items,
            legacy,
            OptionalContent {withExtra, Element {u"extra", u"urn:example:extra"}},
        });
    }
};

} // namespace

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// that encloses the primary template. There is one row for each enumerator, in ascending order
// from -1; None maps to the empty word. A value without a row makes enumToString() throw.
template<> struct Korvi::Private::EnumTable<Colour>
{
    static constexpr auto rows = enumRows<Colour>({
        {Colour::None, u""},
        {Colour::Red, u"red"},
        {Colour::Green, u"green"},
        {Colour::Blue, u"blue"},
    });
};

// QTest runs the slots in declaration order, after initTestCase(), and pairs a test with its rows
// by name: formatDateTime_data() feeds formatDateTime(). Renaming one of a pair without the other
// leaves the test without its data.
class tst_Xml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void writerOperations_data();
    void writerOperations();
    void xmlNames_data();
    void xmlNames();
    void carriageReturnsInText_data();
    void carriageReturnsInText();
    void namesThatExpatRefuses_data();
    void namesThatExpatRefuses();
    void textGoesThroughTheWriter();
    void namespacesAndNamesFromOutside_data();
    void namespacesAndNamesFromOutside();
    void descriptors();
    void descriptorDefaults();
    void standaloneValueWriters();
    void serializeForms();
    void viewsOutliveNothing();
    void formatDateTime_data();
    void formatDateTime();
    void childWalk();
    void xmlTags();
    void singleAttributeElements();
    void enumTables();
};

void tst_Xml::initTestCase()
{
    // In this POSIX notation the sign is reversed: "EET-2" lies two hours ahead of UTC. It names
    // no daylight saving rule, so the offset is the same all year and the local-time rows of
    // formatDateTime_data() do not depend on the machine's own zone.
    KorviTest::useLocalTimeZone("EET-2");
}

// The operation number selects the case of the same number in writerOperations(), so rows and
// cases have to be added or renumbered together.
void tst_Xml::writerOperations_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("expected");

    // The inner element repeats the declaration although its parent is already in the same
    // namespace: naming a namespace in writeStartElement() writes it out each time.
    QTest::newRow("start element declares namespace")
        << 0 << u"<a xmlns=\"urn:a\"><b xmlns=\"urn:a\"/></a>"_s;
    QTest::newRow("empty element") << 1 << u"<a xmlns=\"urn:a\"/>"_s;
    QTest::newRow("text element") << 2 << u"<body>hi &lt;&amp;&gt;</body>"_s;
    QTest::newRow("text element, empty text") << 3 << u"<body/>"_s;
    QTest::newRow("text element with namespace") << 4 << u"<t xmlns=\"urn:t\">x</t>"_s;
    QTest::newRow("text element with namespace, empty") << 5 << u"<t xmlns=\"urn:t\"/>"_s;
    QTest::newRow("single attribute, empty value") << 6 << u"<feature var=\"\"/>"_s;
    QTest::newRow("single attribute escaped") << 7 << u"<feature var=\"&quot;&lt;\"/>"_s;
    // Characters XML cannot carry are left out; a lone surrogate would otherwise break the
    // markup of the whole stream.
    QTest::newRow("control character and lone surrogates")
        << 8 << u"<body>a\U0001F600bc</body><x v=\"de\"/>"_s;
}

namespace {

// Assembled from single code units, since a lone surrogate cannot be spelled with a \U escape.
// Traced through the writer: a, the pair D83D DE00 (U+1F600), b and c stay; 0x01, D800 (followed
// by c, not by a low surrogate) and DC00 (nothing before it to pair with) go.
QString withInvalidCharacters()
{
    QString text = u"a"_s;
    text += QChar(0xD83D); // paired: kept
    text += QChar(0xDE00);
    text += QChar(0x01);
    text += u'b';
    text += QChar(0xD800); // lone high surrogate
    text += u'c';
    text += QChar(0xDC00); // lone low surrogate at the end
    return text;
}

} // namespace

void tst_Xml::writerOperations()
{
    QFETCH(int, operation);
    QFETCH(QString, expected);

    const auto xml = written([&](XmlWriter &w) {
        switch (operation) {
        case 0:
            w.writeStartElement(u"a", u"urn:a");
            w.writeStartElement(u"b", u"urn:a");
            w.writeEndElement();
            w.writeEndElement();
            break;
        case 1:
            w.writeEmptyElement(u"a", u"urn:a");
            break;
        case 2:
            w.writeTextOrEmptyElement(u"body", u"hi <&>");
            break;
        case 3:
            w.writeTextOrEmptyElement(u"body", QString());
            break;
        case 4:
            w.writeTextOrEmptyElement(u"t", u"urn:t", u"x");
            break;
        case 5:
            // An empty but non-null text here and a null QString in case 3 must both collapse to
            // an empty element.
            w.writeTextOrEmptyElement(u"t", u"urn:t", u"");
            break;
        case 6:
            w.writeSingleAttributeElement(u"feature", u"var", QString());
            break;
        case 7:
            w.writeSingleAttributeElement(u"feature", u"var", u"\"<");
            break;
        case 8:
            w.writeTextOrEmptyElement(u"body", withInvalidCharacters());
            // The same filtering has to hold for attribute values: U+FFFE is a noncharacter that
            // XML excludes, so "d", U+FFFE, "e" comes out as "de".
            w.writeSingleAttributeElement(u"x", u"v", QString(u"d"_s + QChar(0xFFFE) + u"e"_s));
            break;
        }
    });
    QCOMPARE(xml, expected);
}

void tst_Xml::xmlNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");

    QTest::newRow("letters") << u"body"_s << true;
    QTest::newRow("underscore, digits, dot, hyphen") << u"_a1.b-c"_s << true;
    QTest::newRow("prefixed") << u"xml:lang"_s << true;
    // U+00B7 and U+0300 are name characters but may not begin a name, which is why they come after
    // the two letters.
    QTest::newRow("non-ASCII letters") << u"\u00ff\u00e9\u00b7\u0300"_s << true;
    // The fifth edition's additions, which expat and the stream reader refuse.
    QTest::newRow("character outside the BMP") << u"\U00010000x"_s << false;
    QTest::newRow("U+3400") << u"\u3400"_s << false;
    QTest::newRow("U+08A0") << u"a\u08a0"_s << false;
    QTest::newRow("U+2070 after a letter") << u"a\u2070"_s << false;
    QTest::newRow("prefixed U+3400") << u"p:\u3400"_s << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("leading digit") << u"1a"_s << false;
    QTest::newRow("leading hyphen") << u"-a"_s << false;
    QTest::newRow("leading colon") << u":a"_s << false;
    QTest::newRow("trailing colon") << u"a:"_s << false;
    QTest::newRow("two colons") << u"a:b:c"_s << false;
    QTest::newRow("space") << u"a b"_s << false;
    QTest::newRow("quote") << u"a\"b"_s << false;
    QTest::newRow("markup") << u"a><b"_s << false;
    // Iterating over the literal also visits its terminating zero, which the condition below
    // skips; NUL has a row of its own. U+00D7, the multiplication sign, is a gap in the middle of
    // the Latin-1 letters that a simple range check would let through.
    for (const char16_t c : u"$@\\`{}~\x7f\x01\xd7") {
        if (c != 0) {
            QTest::addRow("U+%04X", unsigned(c)) << u"a"_s + QChar(c) + u"b"_s << false;
        }
    }
    // The explicit length of 3 carries the string past the NUL. A check that stopped there would
    // see just "a" and accept it.
    QTest::newRow("NUL") << QString::fromUtf16(u"a\0b", 3) << false;
    QTest::newRow("lone surrogate") << u"a"_s + QChar(0xD800) << false;
}

void tst_Xml::xmlNames()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(isXmlName(name), valid);
    // Latin-1 and UTF-8 views of the same name give the same answer.
    if (!name.contains(QChar(0xD800))) {
        // A lone surrogate has no UTF-8 form. toUtf8() would put a replacement character in its
        // place, and the check would then be about a different name.
        const QByteArray utf8 = name.toUtf8();
        QCOMPARE(isXmlName(QUtf8StringView(utf8)), valid);
        // toLatin1() replaces what it cannot represent, so this view is compared only when each
        // character is below 0x100. The empty name meets the condition too and is checked in all
        // three encodings.
        if (std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x100; })) {
            const QByteArray latin1 = name.toLatin1();
            QCOMPARE(isXmlName(QLatin1StringView(latin1)), valid);
        }
    }
}

namespace {

// The character data of the document's root element as a reader reports it, CDATA included.
QString readText(const QString &xml)
{
    QXmlStreamReader reader(xml);
    QString text;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::Characters) {
            text += reader.text();
        }
    }
    if (reader.hasError()) {
        // Returning the error as text makes the QCOMPARE in the caller fail with the parser's
        // message in view, instead of comparing a silently shortened text.
        return u"error: "_s + reader.errorString();
    }
    return text;
}

// Builds the nodes directly instead of parsing a string, because a parser would turn a literal
// carriage return into a line feed before the code under test saw it.
QDomDocument documentWithText(const QString &text, bool cdata)
{
    QDomDocument document;
    auto root = document.createElementNS(u"urn:x"_s, u"x"_s);
    document.appendChild(root);
    root.appendChild(cdata ? QDomNode(document.createCDATASection(text))
                           : QDomNode(document.createTextNode(text)));
    return document;
}

} // namespace

void tst_Xml::carriageReturnsInText_data()
{
    QTest::addColumn<Write>("write");
    QTest::addColumn<QString>("text");

    // Bare character data and CDATA need an element around them to form a document; the rows that
    // write an element of their own do without this wrapper.
    const auto inElement = [](const std::function<void(XmlWriter &)> &inside) {
        // The callables run later, in carriageReturnsInText(), when this function has returned.
        // What they use is therefore captured by value, here and in the rows below; only the row
        // helper, which is called at once, captures by reference.
        return Write([inside](XmlWriter &w) {
            w.writeStartElement(u"x", u"urn:x");
            inside(w);
            w.writeEndElement();
        });
    };
    for (const auto &text : {u"a\rb\r\nc\r"_s, u"\r"_s, u"\r\n"_s}) {
        // Makes the control characters visible in the row title: "a\rb\r\nc\r" becomes
        // "aCRbCRLFcCR".
        const auto row = [&](const char *writer) -> QTestData & {
            return QTest::addRow("%s, %s", writer,
                                 qPrintable(QString(text).replace(u"\r"_s, u"CR"_s)
                                                .replace(u"\n"_s, u"LF"_s)));
        };
        row("characters") << inElement([text](XmlWriter &w) { w.writeCharacters(text); }) << text;
        // Character references are not expanded inside a CDATA section, so a carriage return
        // cannot be kept by putting a reference there; the content still has to read back
        // unchanged.
        row("CDATA") << inElement([text](XmlWriter &w) { w.writeCdata(text); }) << text;
        row("text element") << Write([text](XmlWriter &w) {
            w.writeTextOrEmptyElement(u"x", text);
        }) << text;
        row("text element with namespace") << Write([text](XmlWriter &w) {
            w.writeTextOrEmptyElement(u"x", u"urn:x", text);
        }) << text;
        row("generic element") << Write([text](XmlWriter &w) {
            Korvi::Xml::Element element(u"x"_s, u"urn:x"_s);
            element.setText(text);
            element.toXml(w);
        }) << text;
        row("element tree") << Write([text](XmlWriter &w) {
            KorviElement element;
            element.setTagName(u"x"_s);
            element.setValue(text);
            element.toXml(w.writer());
        }) << text;
        // Text that arrived in a DOM takes another way in: it is loaded into KorviElement or the
        // generic element first and then written again. Both node types are tried because the
        // loaders meet them as different kinds of node.
        for (const bool cdata : {false, true}) {
            row(cdata ? "received CDATA, as read" : "received text, as read")
                << Write([text, cdata](XmlWriter &w) {
                       const auto document = documentWithText(text, cdata);
                       KorviElement(document.documentElement()).toXml(w.writer());
                   })
                << text;
            row(cdata ? "received CDATA, as a generic element" : "received text, as a generic element")
                << Write([text, cdata](XmlWriter &w) {
                       const auto document = documentWithText(text, cdata);
                       Korvi::Xml::Element::fromDom(document.documentElement()).toXml(w);
                   })
                << text;
        }
    }
}

void tst_Xml::carriageReturnsInText()
{
    QFETCH(Write, write);
    QFETCH(QString, text);

    // Every reader takes a literal carriage return (and CR LF) for a line feed.
    const auto xml = written(write);
    // The two checks need each other. Dropping or converting carriage returns would satisfy the
    // first one, and only reading the text back shows that they survived, for example as a
    // character reference.
    QVERIFY2(!xml.contains(u'\r'), qPrintable(xml));
    QCOMPARE(readText(xml), text);
}

void tst_Xml::namesThatExpatRefuses_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("U+3400") << u"\u3400"_s;
    QTest::newRow("U+08A0") << u"\u08a0"_s;
    QTest::newRow("letter and U+2070") << u"a\u2070"_s;
    QTest::newRow("beyond the BMP") << u"\U00010000"_s;
}

void tst_Xml::namesThatExpatRefuses()
{
    QFETCH(QString, name);

    // A payload read by a parser of the newer rule (as decrypted content is) keeps the name
    // nowhere: neither the generic element nor the element tree holds it or writes it.
    const auto payload = u"<x xmlns='urn:x' %1='1' b='2'><y %1='3'/></x>"_s.arg(name);
    QDomDocument document;
    QVERIFY(document.setContent(payload, true));
    const auto root = document.documentElement();
    // Shows that the DOM really accepted the name. If the parser had dropped it, the checks below
    // would pass without testing anything.
    QVERIFY(root.hasAttribute(name));

    const auto generic = Korvi::Xml::Element::fromDom(root);
    QVERIFY(!generic.attribute(name));
    QCOMPARE(generic.attribute(u"b"), std::optional(u"2"_s));
    // The nested element carries the name as well, so filtering just the top element's attributes
    // is not enough.
    QVERIFY(!generic.children().front().attribute(name));
    const KorviElement tree(root);
    QVERIFY(!tree.attributeNames().contains(name));
    QCOMPARE(tree.attribute(u"b"_s), u"2"_s);

    // Whatever holds the name, the writer leaves it out, and expat reads what is written.
    const auto xml = written([&](XmlWriter &w) {
        w.writeStartElement(u"r", u"urn:r");
        generic.toXml(w);
        tree.toXml(w.writer());
        // Here the name is set through the setters rather than read from a DOM, so it may be held
        // by the object, and it is the output that has to be without it.
        KorviElement built;
        built.setTagName(u"z"_s);
        built.setAttribute(name, u"4"_s);
        built.toXml(w.writer());
        Korvi::Xml::Element byHand(u"w"_s, u"urn:w"_s);
        byHand.setAttribute(name, u"5"_s);
        byHand.toXml(w);
        w.writeStartElement(u"v");
        w.writeAttribute(name, u"6");
        w.writeEndElement();
        w.writeStartElement(name);
        w.writeEndElement();
        w.writeEndElement();
    });
    QVERIFY2(!xml.contains(name), qPrintable(xml));
    const auto strict = KorviTest::parseStrictly(xml.toUtf8());
    QVERIFY2(strict.isWellFormed(), qPrintable(strict.error + u'\n' + xml));
    // The five children of "r" are the generic x, the x from the tree, z, w and v. A bad attribute
    // name costs the attribute and leaves its element in place.
    QCOMPARE(strict.atDepth(1).size(), 5);
}

// Scans the library sources line by line with a pattern that looks for calls made through a
// pointer, as the bare stream writer is used; w.writeCharacters(...) on an XmlWriter reference has
// a dot and does not match. The writer's own writeCdata() differs in case from writeCDATA() and
// passes too. The patterns for writeTextElement( and writeCDATA( match whatever stands in front of
// them.
void tst_Xml::textGoesThroughTheWriter()
{
    // Character data written past XmlWriter keeps its carriage returns raw and its invalid
    // characters: the bare QXmlStreamWriter's text operations are for the writer alone
    // (writeCharacters(QString()) only closes a pending start tag).
    static const QRegularExpression bare(
        uR"(->writeCharacters\((?!QString\(\)\))|writeTextElement\(|writeCDATA\()"_s);
    // KORVI_TEST_SOURCE_DIR has to expand to a string literal, because it is joined with the path
    // after it at compile time.
    const QString sources = QStringLiteral(KORVI_TEST_SOURCE_DIR "/../src");
    QStringList found;
    QDirIterator it(sources, {u"*.cpp"_s, u"*.h"_s}, QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        const auto path = it.next();
        // The one exempt source: XmlWriter itself has to call the bare operations.
        if (path.endsWith(u"/xml/korvixmlwriter.cpp")) {
            continue;
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        ++files;
        const auto lines = QString::fromUtf8(file.readAll()).split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (bare.match(lines.at(i)).hasMatch()) {
                found << path.mid(sources.size() + 1) + u':' + QString::number(i + 1) + u": "_s
                        + lines.at(i).trimmed();
            }
        }
    }
    // Guards against an empty success: with a wrong or moved source directory nothing would be
    // scanned and nothing found.
    QVERIFY(files > 100);
    QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
}

namespace {

// A namespace that would close the element around it and open another one if written unescaped.
constexpr QStringView Smuggled = u"urn:a\"/></r><r xmlns=\"urn:evil\"><x xmlns=\"urn:b";
// These two namespaces are reserved by the XML namespace rules. The first may be bound to the
// prefix "xml" and no other, the second may not be declared at all, so a parser rejects a document
// that breaks this.
constexpr QStringView XmlNamespace = u"http://www.w3.org/XML/1998/namespace";
constexpr QStringView XmlnsNamespace = u"http://www.w3.org/2000/xmlns/";

// Pairs an end tag only with a start that was accepted. writeStartElement() returns false for a
// refused name, and then neither the content nor the end is written.
void element(XmlWriter &w, QAnyStringView name, const std::function<void()> &inside = {})
{
    if (w.writeStartElement(name)) {
        if (inside) {
            inside();
        }
        w.writeEndElement();
    }
}

} // namespace

// Each row is run inside an open "r" element and lists what a strict parser must find there. The
// first group feeds the Smuggled namespace through the different ways of declaring one and expects
// a single x whose namespace is that whole string, quotes and angle brackets included.
void tst_Xml::namespacesAndNamesFromOutside_data()
{
    QTest::addColumn<Write>("write");
    // The elements inside the root "r" in "urn:r", one "{namespace}name attributes" a line.
    QTest::addColumn<QStringList>("expected");

    const QString smuggled = u"{"_s + Smuggled.toString() + u"}x"_s;
    QTest::newRow("start element") << Write([](XmlWriter &w) {
        if (w.writeStartElement(u"x", Smuggled)) {
            w.writeEndElement();
        }
    }) << QStringList {smuggled};
    QTest::newRow("empty element")
        << Write([](XmlWriter &w) { w.writeEmptyElement(u"x", Smuggled); })
        << QStringList {smuggled};
    QTest::newRow("text element") << Write([](XmlWriter &w) {
        w.writeTextOrEmptyElement(u"x", Smuggled, u"t");
    }) << QStringList {smuggled};
    QTest::newRow("element descriptor") << Write([](XmlWriter &w) {
        w.write(Element {u"x", Smuggled});
    }) << QStringList {smuggled};
    QTest::newRow("default namespace")
        << Write([](XmlWriter &w) { element(w, u"x", [&] { w.writeDefaultNamespace(Smuggled); }); })
        << QStringList {smuggled};
    QTest::newRow("prefix") << Write([](XmlWriter &w) {
        // QVERIFY returns from the function it stands in, here just the innermost lambda. A
        // failure is still recorded, but the writing around it goes on. The prefix may be used in
        // the element name first, since a declaration anywhere in the same start tag covers it.
        element(w, u"p:x", [&] { QVERIFY(w.writeNamespace(u"p", Smuggled)); });
    }) << QStringList {smuggled};
    // An attribute named xmlns:p is a declaration by its form, so this must bind p just as
    // writeNamespace() does.
    QTest::newRow("declaration written as attribute") << Write([](XmlWriter &w) {
        element(w, u"p:x", [&] { w.writeAttribute(u"xmlns:p", Smuggled); });
    }) << QStringList {smuggled};
    // An empty default namespace takes the element out of urn:r, so the expected namespace is
    // empty and not inherited.
    QTest::newRow("no namespace") << Write([](XmlWriter &w) {
        element(w, u"x", [&] { w.writeDefaultNamespace(u""); });
    }) << QStringList {u"{}x"_s};

    // Declarations that no parser accepts are refused; an element that would need one is not
    // written at all.
    QTest::newRow("xml namespace as default") << Write([](XmlWriter &w) {
        QVERIFY(!w.writeStartElement(u"x", XmlNamespace));
        w.writeEmptyElement(u"y", XmlnsNamespace);
        w.writeTextOrEmptyElement(u"z", XmlNamespace, u"t");
        // The two refused declarations leave "a" itself in place, still in the inherited urn:r.
        element(w, u"a", [&] {
            QVERIFY(!w.writeDefaultNamespace(XmlNamespace));
            w.writeAttribute(u"xmlns", XmlnsNamespace);
        });
    }) << QStringList {u"{urn:r}a"_s};
    QTest::newRow("prefixes that cannot be declared") << Write([](XmlWriter &w) {
        element(w, u"a", [&] {
            // A prefix cannot be bound to an empty namespace; only the default one can be
            // undeclared that way, as in the "no namespace" row.
            QVERIFY(!w.writeNamespace(u"p", u""));
            QVERIFY(!w.writeNamespace(u"xmlns", u"urn:x"));
            QVERIFY(!w.writeNamespace(u"xml", u"urn:x"));
            QVERIFY(!w.writeNamespace(u"p", XmlNamespace));
            QVERIFY(!w.writeNamespace(u"p", XmlnsNamespace));
            QVERIFY(!w.writeNamespace(u"p:q", u"urn:x"));
            QVERIFY(!w.writeNamespace(u"a b", u"urn:x"));
            QVERIFY(!w.writeNamespace(u"", u"urn:x"));
            w.writeAttribute(u"xmlns:", u"urn:x");
            w.writeAttribute(u"xmlns:p", u"");
            // The one declaration of "xml" there may be.
            QVERIFY(w.writeNamespace(u"xml", XmlNamespace));
        });
    }) << QStringList {u"{urn:r}a"_s};

    // Names that are not XML names are refused: the element with all it holds, or the attribute.
    QTest::newRow("element names") << Write([](XmlWriter &w) {
        QVERIFY(!w.writeStartElement(u"a b"));
        QVERIFY(!w.writeStartElement(u"1a", u"urn:x"));
        w.writeEmptyElement(u"a$b", u"urn:x");
        w.writeTextOrEmptyElement(u"a><b", u"t");
        w.writeTextOrEmptyElement(u"a:", u"urn:x", u"t");
        w.writeSingleAttributeElement(u"a@b", u"v", u"1");
        w.write(Element {u"x y", u"urn:x", Attribute {u"a", u"1"}});
        // After the refused elements writing goes on normally, and this is the one element
        // expected.
        element(w, u"kept");
    }) << QStringList {u"{urn:r}kept"_s};
    QTest::newRow("attribute names")
        << Write([](XmlWriter &w) {
               element(w, u"x", [&] {
                   w.writeAttribute(u"a b", u"1");
                   w.writeAttribute(u"c", u"2");
                   w.writeAttribute(u"d:", u"3");
                   w.writeAttribute(u":e", u"4");
                   w.writeAttribute(QString(u"f"_s + QChar(0) + u"g"_s), u"5");
                   w.writeAttribute(u"xml:lang", u"en");
                   // Begins with "xmlns" but has no colon after it, so it is an ordinary attribute
                   // and stays.
                   w.writeAttribute(u"xmlnsfoo", u"6");
               });
               // Only the attribute name is bad here, so the element is kept without it, unlike
               // the a@b case above, where the element name is refused.
               w.writeSingleAttributeElement(u"y", u"h\"=\"", u"7");
           })
        << QStringList {QString(u"{urn:r}x c=\"2\" xmlnsfoo=\"6\" {"_s + XmlNamespace.toString()
                                + u"}lang=\"en\""_s),
                        u"{urn:r}y"_s};
}

void tst_Xml::namespacesAndNamesFromOutside()
{
    QFETCH(Write, write);
    QFETCH(QStringList, expected);

    const auto xml = written([&](XmlWriter &w) {
        w.writeStartElement(u"r", u"urn:r");
        write(w);
        w.writeEndElement();
    });
    const auto document = KorviTest::parseStrictly(xml.toUtf8());
    QVERIFY2(document.isWellFormed(), qPrintable(document.error + u'\n' + xml));
    // Text that managed to close "r" early and open a second element would show up as another
    // element at depth 0.
    QCOMPARE(document.atDepth(0).size(), 1);

    QStringList inside;
    // Leaves out the root and takes the rest as a flat list, so an element smuggled in at a deeper
    // level would add a line as well.
    for (const auto &element : document.elements.mid(1)) {
        QStringList line {u"{"_s + element.xmlns + u"}"_s + element.name};
        // Attributes are joined in the container's iteration order, not the written one, and the
        // expected rows follow it: xml:lang is written before xmlnsfoo but expected after it.
        for (auto it = element.attributes.cbegin(); it != element.attributes.cend(); ++it) {
            line << it.key() + u"=\""_s + it.value() + u'"';
        }
        inside << line.join(u' ');
    }
    QCOMPARE(inside, expected);
}

void tst_Xml::descriptors()
{
    Sample sample;
    sample.name = u"n"_s;
    // Set but empty. The optional decides here, so the attribute is written, whereas an empty name
    // would be left out. The count of 0 and the flag of false below test the same point.
    sample.label = u""_s;
    sample.count = 0;
    sample.flag = false;
    sample.stamp = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
    sample.body = u"b"_s;
    sample.subject = u"s"_s;
    // The length is given because the data contains a zero byte. FF 00 01 splits into the six-bit
    // values 63, 48, 0 and 1, which Base64 writes as "/wAB".
    sample.data = QByteArray("\xff\x00\x01", 3);
    sample.items = {Item {u"one"_s}, Item {u"two"_s}};
    sample.legacy = LegacyItem {7};
    sample.withExtra = true;

    const auto root = parseXml(QString::fromUtf8(serializeXml(sample)));
    QVERIFY(elementXmlTag(root) == Sample::XmlTag);
    QCOMPARE(root.attribute(u"id"_s), u"s1");
    QCOMPARE(root.attribute(u"name"_s), u"n");
    QVERIFY(root.hasAttribute(u"label"_s));
    // The fallback "unset" would be returned for a missing attribute, so an empty result means the
    // attribute is there with an empty value.
    QCOMPARE(root.attribute(u"label"_s, u"unset"_s), QString());
    QCOMPARE(root.attribute(u"count"_s), u"0");
    QCOMPARE(root.attribute(u"big"_s), u"18446744073709551615");
    QCOMPARE(root.attribute(u"negative"_s), u"-2147483648");
    QCOMPARE(root.attribute(u"colour"_s), u"green");
    QCOMPARE(root.attribute(u"active"_s), u"true");
    QCOMPARE(root.attribute(u"flag"_s), u"false");
    QCOMPARE(root.attribute(u"stamp"_s), u"2024-01-02T03:04:05Z");

    QStringList children;
    // Each child becomes "tag|namespace|text", which checks order, inherited namespaces and
    // content together. Items have no text; their names are compared separately below.
    for (auto child = firstChildElement(root); !child.isNull(); child = nextSiblingElement(child)) {
        children << child.tagName() + u'|' + child.namespaceURI() + u'|' + child.text();
    }
    const QStringList expected = {
        u"body|urn:example:sample|b"_s,    u"subject|urn:example:sample|s"_s,
        u"data|urn:example:sample|/wAB"_s, u"item|urn:example:sample|"_s,
        u"item|urn:example:sample|"_s,     u"n|urn:example:sample|7"_s,
        u"extra|urn:example:extra|"_s,
    };
    QCOMPARE(children, expected);
    QCOMPARE(parseSingleAttributeElements(root, u"item", u"urn:example:sample", u"name"_s),
             QList<QString>({u"one"_s, u"two"_s}));
}

void tst_Xml::descriptorDefaults()
{
    // Everything optional left unset: only the always-written values and the text element remain.
    Sample sample;
    // Equal to the default passed to BoolAttribute, so the attribute disappears. Left at true it
    // would be written.
    sample.active = false;
    const auto xml = QString::fromUtf8(serializeXml(sample));
    QCOMPARE(xml,
             u"<sample xmlns=\"urn:example:sample\" id=\"s1\" big=\"18446744073709551615\" "
             "negative=\"-2147483648\" colour=\"green\"><body/><data/></sample>"_s);
}

void tst_Xml::standaloneValueWriters()
{
    const QDateTime invalid;
    const QDateTime stamp(QDate(2024, 1, 2), QTime(3, 4, 5, 7), Qt::UTC);
    const std::optional<QDateTime> unsetStamp;
    const QString empty;
    const auto xml = written([&](XmlWriter &w) {
        w.writeStartElement(u"e", u"urn:e");
        // Three ways of having no value (empty string, invalid date, unset optional), none of
        // which may leave a trace in the output.
        writeOptionalAttribute(w, u"a", empty);
        writeOptionalAttribute(w, u"b", invalid);
        writeOptionalAttribute(w, u"c", unsetStamp);
        writeOptionalAttribute(w, u"d", std::optional<QDateTime>(stamp));
        writeDateTimeAttribute(w, u"e", stamp);
        writeOptionalAttribute(w, u"f", std::optional<quint32>(4294967295U));
        writeOptionalTextElement(w, u"none", empty);
        // The pair with the empty text is skipped and the others keep their order, so x and z are
        // expected without y.
        writeOptionalTextElements(w, {{u"x", u"1"}, {u"y", u""}, {u"z", u"3"}});
        // Unlike the optional text writers, the Base64 element is written even for empty data, as
        // <empty/>.
        writeBase64Element(w, u"empty", QByteArray());
        w.writeStartElement(u"raw");
        // The last three bytes, "lo?", encode to "bG8/". The slash shows that the standard
        // alphabet is used and not the URL-safe one, which has "_" in that place.
        writeBase64Text(w, QByteArrayLiteral("hello?"));
        w.writeEndElement();
        w.writeEndElement();
    });
    QCOMPARE(xml,
             u"<e xmlns=\"urn:e\" d=\"2024-01-02T03:04:05.007Z\" e=\"2024-01-02T03:04:05.007Z\" "
             "f=\"4294967295\"><x>1</x><z>3</z><empty/><raw>aGVsbG8/</raw></e>"_s);
}

void tst_Xml::serializeForms()
{
    // Both writer forms give bare UTF-8: no declaration, no indentation, no trailing newline.
    const Item item {u"é"_s};
    QCOMPARE(serializeXml(item), QByteArray("<item name=\"\xc3\xa9\"/>"));
    const LegacyItem legacy {-3};
    QCOMPARE(serializeXml(legacy), QByteArray("<n>-3</n>"));
}

void tst_Xml::viewsOutliveNothing()
{
    // Names and texts are handed to the stream writer without copying; it must not keep them.
    // Under AddressSanitizer a kept reference shows up as a use after free.
    QByteArray data;
    QXmlStreamWriter stream(&data);
    XmlWriter w(&stream);
    {
        // Held by unique_ptr so that the strings are freed at the end of the block, before the
        // matching end tags are written. The end tags must then come from the stream writer's own
        // copy of the name.
        auto name = std::make_unique<QString>(u"element"_s);
        auto xmlns = std::make_unique<QString>(u"urn:temporary"_s);
        w.writeStartElement(*name, *xmlns);
    }
    {
        auto child = std::make_unique<QString>(u"child"_s);
        w.writeStartElement(*child, u"urn:temporary");
    }
    w.writeEndElement();
    w.writeEndElement();
    QCOMPARE(
        data,
        QByteArray("<element xmlns=\"urn:temporary\"><child xmlns=\"urn:temporary\"/></element>"));
}

void tst_Xml::formatDateTime_data()
{
    QTest::addColumn<QDateTime>("dateTime");
    QTest::addColumn<QString>("expected");

    const QDate date(2024, 1, 2);
    QTest::newRow("utc") << QDateTime(date, QTime(3, 4, 5), Qt::UTC) << u"2024-01-02T03:04:05Z"_s;
    QTest::newRow("milliseconds") << QDateTime(date, QTime(3, 4, 5, 7), Qt::UTC)
                                  << u"2024-01-02T03:04:05.007Z"_s;
    // QTimeZone takes the offset in seconds: 7200 gives "+02:00". An explicit offset is written as
    // it is, while local time is converted to UTC.
    QTest::newRow("offset kept") << QDateTime(date, QTime(3, 4, 5), QTimeZone(7200))
                                 << u"2024-01-02T03:04:05+02:00"_s;
    // Local time is two hours east here (initTestCase); without an offset a reader would take it
    // as its own local time.
    QTest::newRow("local time in UTC")
        << QDateTime(date, QTime(3, 4, 5), Qt::LocalTime) << u"2024-01-02T01:04:05Z"_s;
    // 00:04:05.250 minus two hours is 22:04:05.250 on the day before, so the date has to change
    // along with the time.
    QTest::newRow("local time with milliseconds")
        << QDateTime(date, QTime(0, 4, 5, 250), Qt::LocalTime) << u"2024-01-01T22:04:05.250Z"_s;
    QTest::newRow("invalid") << QDateTime() << QString();
}

void tst_Xml::formatDateTime()
{
    QFETCH(QDateTime, dateTime);
    QFETCH(QString, expected);
    QCOMPARE(formatXmlDateTime(dateTime), expected);
}

void tst_Xml::childWalk()
{
    const auto root
        = parseXml(u"<r xmlns='urn:r'>text<!-- c --><?pi x?><item xmlns='urn:other' n='0'/><first/>"
                   "<item n='1'/><item n='2'/><Item n='3'/></r>"_s);

    // No filter: the first element, whatever text, comment or instruction comes before it.
    QCOMPARE(firstChildElement(root).attribute(u"n"_s), u"0");
    // An empty tag name means no filter on the tag, so the item in urn:other is passed over
    // because of its namespace alone.
    QCOMPARE(firstChildElement(root, {}, u"urn:r").tagName(), u"first");

    // Tag and namespace: the item in another namespace is skipped, comparisons are exact.
    QStringList found;
    // The filter has to be repeated in the step: nextSiblingElement() knows nothing of the first
    // call and would otherwise return siblings of other names too. "Item" with n='3' is not found
    // because case counts.
    for (auto item = firstChildElement(root, u"item", u"urn:r"); !item.isNull();
         item = nextSiblingElement(item, u"item", u"urn:r")) {
        found << item.attribute(u"n"_s);
    }
    QCOMPARE(found, QStringList({u"1"_s, u"2"_s}));

    QVERIFY(firstChildElement(root, u"missing").isNull());
    QVERIFY(firstChildElement(root, u"item", u"urn:none").isNull());
    QVERIFY(nextSiblingElement(firstChildElement(root, u"Item")).isNull());
    // A null element is accepted as a parent and gives a null result, so callers can chain lookups
    // without checking each step.
    QVERIFY(firstChildElement(QDomElement(), u"item").isNull());
}

void tst_Xml::xmlTags()
{
    const auto iq = parseXml(
        u"<iq xmlns='jabber:client' type='get'><query xmlns='jabber:iq:version'/></iq>"_s);
    const auto expected = std::pair(u"query"_s, u"jabber:iq:version"_s);
    QCOMPARE(iqPayloadXmlTag(iq), expected);
    QVERIFY(iqPayloadXmlTag(iq) == (KorviXmlTag {u"query", u"jabber:iq:version"}));
    QVERIFY(!(iqPayloadXmlTag(iq) == (KorviXmlTag {u"query", u"jabber:iq:roster"})));
    QCOMPARE(elementXmlTag(iq), std::pair(u"iq"_s, u"jabber:client"_s));

    const auto empty = std::pair(QString(), QString());
    // No child element, just text, gives the empty pair. The message below has a child but is not
    // an iq, so it gives the empty pair as well.
    QCOMPARE(iqPayloadXmlTag(parseXml(u"<iq xmlns='jabber:client' type='get'>x</iq>"_s)), empty);
    QCOMPARE(iqPayloadXmlTag(parseXml(u"<message xmlns='jabber:client'><body/></message>"_s)),
             empty);
}

void tst_Xml::singleAttributeElements()
{
    const auto root = parseXml(
        u"<q xmlns='urn:q'><f var='a'/><f/><f xmlns='urn:x' var='b'/><g var='c'/><f var='d'/></q>"_s);
    // An f without the attribute still yields an entry, an empty string, so the result has one
    // entry for each matching element. The f in urn:x and the g are skipped.
    QCOMPARE(parseSingleAttributeElements(root, u"f", u"urn:q", u"var"_s),
             QList<QString>({u"a"_s, QString(), u"d"_s}));
}

void tst_Xml::enumTables()
{
    QCOMPARE(enumToString(Colour::Blue), u"blue");
    QCOMPARE(enumToString(Colour::None), u"");
    QCOMPARE(enumFromString<Colour>(u"red"), std::optional(Colour::Red));
    // Words are matched exactly: neither case nor surrounding space is forgiven, and an unknown
    // word gives nullopt rather than an exception.
    QCOMPARE(enumFromString<Colour>(u"Red"), std::nullopt);
    QCOMPARE(enumFromString<Colour>(u"red "), std::nullopt);

    // A value cast into the enum has no row: a programming error, reported as the standard
    // bounds-check exception.
    try {
        enumToString(Colour(3));
        // Reached only if the line above did not throw; it returns from the test.
        QFAIL("no exception");
    } catch (const std::out_of_range &error) {
        QCOMPARE(QByteArray(error.what()), QByteArray("array::at"));
    }
    // Covers the lower end: -2 lies below None, so an index counted from the first row would be
    // negative. The exception has to travel out of the descriptor and through written(), which
    // returns no half-finished XML.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, written([](XmlWriter &w) {
                                 w.writeStartElement(u"e");
                                 w.write(Attribute {u"colour", Colour(-2)});
                             }));
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_Xml)
#include "tst_xml.moc"
