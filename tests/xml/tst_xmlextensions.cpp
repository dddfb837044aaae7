// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvixmlelement.h"
#include "korvixmlextensions.h"
#include "korvixmlregistry.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include "korvistrictxml.h"
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTest>
#include <QXmlStreamWriter>

#include <atomic>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using Korvi::Xml::Element;
using Korvi::Xml::Extensions;
using Korvi::Xml::Registry;
using Korvi::Xml::Scope;
using Korvi::Xml::Scopes;
using KorviTest::deepDocument;
using KorviTest::deepXml;

// Checks three layers that turn XML payloads into C++ values and back: Element, a generic tree;
// Registry, which maps a tag, namespace and scope to a typed parser and writer; and Extensions, a
// list of std::any values that uses the Registry and falls back to Element. Most tests parse a
// string into a DOM, convert it, and compare what the written() helpers return. Registry state is
// shared by the whole process, so tests that register types unregister them at the end, and the
// last test races threads over it.
Q_DECLARE_METATYPE(Korvi::Xml::Scopes)
Q_DECLARE_METATYPE(Korvi::Xml::Scope)

namespace {

// Input has to be well-formed; a failure is a mistake in the test and stops debug builds.
QDomDocument parseDocument(const QString &xml)
{
    QDomDocument document;
    // The parse stands outside Q_ASSERT because the macro drops its expression in release builds,
    // and the document would then stay empty. The argument true turns on namespace processing,
    // without which namespaceURI() would be empty and lookups by namespace could not match.
    const bool ok = document.setContent(xml, true);
    Q_ASSERT(ok);
    Q_UNUSED(ok);
    return document;
}

// Gives an empty string when the element cannot be written, which several tests rely on.
QString written(const Element &element)
{
    return QString::fromUtf8(Korvi::Private::serializeXml(element));
}

// Canonical form of XML content for comparisons that ignore attribute order, which the DOM does
// not keep.
QString canonical(const QDomElement &element)
{
    // Sorting the name=value strings removes the order of the map. An element c in urn:x with
    // y='2' and b='1' around the text t becomes "<{urn:x}c b=1 y=2>[t]</>".
    QStringList attributes;
    const auto map = element.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const auto attribute = map.item(i).toAttr();
        attributes << attribute.name() + u"="_s + attribute.value();
    }
    attributes.sort();
    QString out = u"<{"_s + element.namespaceURI() + u"}"_s + element.tagName() + u" "_s
        + attributes.join(u' ') + u">"_s;
    // Children keep their document order, so swapped siblings still compare unequal. Comments and
    // processing instructions match neither branch and do not count; CDATA sections do, as
    // isText() holds for them too.
    for (auto node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            out += canonical(node.toElement());
        } else if (node.isText()) {
            out += u"["_s + node.nodeValue() + u"]"_s;
        }
    }
    // The end mark closes the child list, so b inside a and b after a give different strings. The
    // function recurses once per level and is meant for shallow trees.
    return out + u"</>"_s;
}

QString canonicalContent(const QString &xml)
{
    // The wrapper gives a fragment with several top-level elements the single root a parser needs.
    // Its default namespace applies to elements of the fragment that declare none.
    return canonical(
        parseDocument(u"<r xmlns='jabber:client'>"_s + xml + u"</r>"_s).documentElement());
}

// Writes the entries one after the other without a root, so the result may be a fragment rather
// than a document. Entries whose type is not registered add nothing to it.
QString written(const Extensions &extensions)
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    extensions.toXml(&writer);
    return QString::fromUtf8(bytes);
}

// Application payload types, as an application would register them.
struct Mood
{
    QString value;

    // The value is the tag name of the first child element: <mood><happy/></mood> gives "happy".
    // Without a child it returns nullopt, which tells the registry that this parser declines the
    // element.
    static std::optional<Mood> fromDom(const QDomElement &element)
    {
        const auto child = element.firstChildElement();
        if (child.isNull()) {
            return std::nullopt;
        }
        return Mood {child.tagName()};
    }
    void toXml(QXmlStreamWriter &writer) const
    {
        writer.writeStartElement(u"mood"_s);
        // Written after the start tag is opened, the declaration belongs to mood itself, and the
        // empty child inherits it. The value becomes a tag name here, so it has to be a valid XML
        // name.
        writer.writeDefaultNamespace(u"urn:example:mood"_s);
        writer.writeEmptyElement(value);
        writer.writeEndElement();
    }
};

// The scopes can be narrowed per test. The namespace is fixed, so another tag still needs
// urn:example:mood to match.
void registerMood(Scopes scopes = Scope::Any, QStringView tag = u"mood")
{
    Registry::registerType<Mood>(
        scopes, tag, u"urn:example:mood", [](const QDomElement &e) { return Mood::fromDom(e); },
        [](const Mood &mood, QXmlStreamWriter &w) { mood.toXml(w); });
}

// Each N makes a distinct C++ type with the same layout, which lets tests set several types
// against each other for one tag and namespace without writing a class for each.
template<int N> struct Tagged
{
    int value = N;
};

template<int N> void registerTagged(QStringView tag, QStringView xmlns)
{
    // The registry keeps the writer after this call has returned, so the lambda captures QString
    // copies of tag and namespace; captured views could point to freed text by the time it runs.
    Registry::registerType<Tagged<N>>(
        Scope::Any, tag, xmlns,
        [](const QDomElement &e) -> std::optional<Tagged<N>> {
            // This parser does not decline: a missing or non-numeric v gives 0, because toInt()
            // returns 0 on failure. A lookup that finds nothing therefore comes from the registry
            // and not from here.
            return Tagged<N> {e.attribute(u"v"_s).toInt()};
        },
        [tag = tag.toString(), xmlns = xmlns.toString()](const Tagged<N> &t, QXmlStreamWriter &w) {
            w.writeStartElement(tag);
            w.writeDefaultNamespace(xmlns);
            w.writeAttribute(u"v"_s, QString::number(t.value));
            w.writeEndElement();
        });
}

} // namespace

class tst_XmlExtensions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void elementFromDomAndBack_data();
    void elementFromDomAndBack();
    void elementOfReceivedPayloadAndBack_data();
    void elementOfReceivedPayloadAndBack();
    void elementNamesThatAreNotXmlNames();
    void elementFields();
    void elementAttributes();
    void elementCopiesAreDeep();
    void elementAssignmentFromOwnTree();
    void elementDeepNesting_data();
    void elementDeepNesting();
    void elementDeclaresNamespaceWhereItChanges();

    void extensionsListOperations();
    void extensionsCopyOnWrite();
    void extensionsRoundTripOfUnknownPayloads();

    void registryScopes_data();
    void registryScopes();
    void registryParseFunctionDeclines();
    void registryReplacingAnotherTypesPair();
    void registryTypeUnderSecondPair();
    void registryUnregister();
    void registryParseFunctionUsesRegistry();
    void registryUnderSeveralThreads();
};

void tst_XmlExtensions::elementFromDomAndBack_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");

    // An element holds one text string, so the pieces on both sides of the child are joined and
    // written ahead of the children. The position of text within mixed content is not kept.
    QTest::newRow("text around a child") << u"<p xmlns='urn:a'>one<b>two</b>three</p>"_s
                                         << u"<p xmlns=\"urn:a\">onethree<b>two</b></p>"_s;
    QTest::newRow("comment and processing instruction dropped")
        << u"<p xmlns='urn:a'><!-- c -->x<?pi data?></p>"_s << u"<p xmlns=\"urn:a\">x</p>"_s;
    // The CDATA content "<b>" is plain characters, not a tag. It joins its neighbours to "a<b>c"
    // and is written with escapes instead of a CDATA section.
    QTest::newRow("cdata joins the text")
        << u"<p xmlns='urn:a'>a<![CDATA[<b>]]>c</p>"_s << u"<p xmlns=\"urn:a\">a&lt;b&gt;c</p>"_s;
    // z has no declaration of its own and inherits urn:x. The declaration on y ends with y, so z
    // needs none in the output either.
    QTest::newRow("children in other namespaces")
        << u"<x xmlns='urn:x' id='1'><y xmlns='urn:y' k='v'/><z/></x>"_s
        << u"<x xmlns=\"urn:x\" id=\"1\"><y xmlns=\"urn:y\" k=\"v\"/><z/></x>"_s;
    QTest::newRow("escaped text and attribute")
        << u"<x xmlns='urn:x' a='&quot;&amp;&lt;'>1 &lt; 2 &amp; 3</x>"_s
        << u"<x xmlns=\"urn:x\" a=\"&quot;&amp;&lt;\">1 &lt; 2 &amp; 3</x>"_s;
    // Around it is the namespace of the stanza that held it.
    QTest::newRow("element without namespace")
        << u"<plain a='b'/>"_s << u"<plain xmlns=\"\" a=\"b\"/>"_s;
}

void tst_XmlExtensions::elementFromDomAndBack()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    const auto document = parseDocument(input);
    const auto element = Element::fromDom(document.documentElement());
    QCOMPARE(written(element), output);
    // A copy writes the same.
    const Element copy = element;
    QCOMPARE(written(copy), output);
}

void tst_XmlExtensions::elementOfReceivedPayloadAndBack_data()
{
    // The shared helper has to provide the "payload" column that the test fetches.
    KorviTest::addReceivedPayloadRows();
}

// Written back in the message it came in, a payload reads as it did, to a strict parser.
void tst_XmlExtensions::elementOfReceivedPayloadAndBack()
{
    QFETCH(QString, payload);
    // The helper takes the conversion as a callback from DOM element to bytes and reports the
    // first problem as text; an empty string means the round trip held.
    const auto fault = KorviTest::payloadRoundTripFault(
        payload, [](const QDomElement &dom) { return written(Element::fromDom(dom)).toUtf8(); });
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// Names and declarations that XML cannot carry, set by hand or in a DOM built in code: the
// element is left out with its children, the attribute on its own.
void tst_XmlExtensions::elementNamesThatAreNotXmlNames()
{
    Element root(u"r"_s, u"urn:r"_s);
    // A dollar sign is not allowed in an XML name, so this attribute is dropped while the next one
    // stays.
    root.setAttribute(u"a$b"_s, u"1"_s);
    root.setAttribute(u"ok"_s, u"2"_s);
    // XML namespaces 1.0 do not allow a prefix to be bound to an empty name.
    root.setAttribute(u"xmlns:p"_s, QString());
    // The space makes the name unusable. The child has a valid name but goes as well, because
    // writing it alone would move it to another parent.
    Element notAName(u"x y"_s, u"urn:r"_s);
    notAName.addChild(Element(u"inner"_s, u"urn:r"_s));
    root.addChild(notAName);
    // A name cannot start with a digit.
    root.addChild(Element(u"1st"_s, QString()));
    // This namespace is reserved for the declarations themselves and cannot be declared as a
    // default, so the valid name "n" does not save the element.
    root.addChild(Element(u"n"_s, u"http://www.w3.org/2000/xmlns/"_s));
    root.addChild(Element(u"kept"_s, u"urn:r"_s));

    QDomDocument built;
    const auto domRoot = KorviTest::domWithNamesThatAreNotXmlNames(built);

    // Both sources go through the same checks and must give the same tree, so the DOM built by the
    // helper has to match the element above in what survives: attribute ok and child kept.
    for (const auto &element : {root, Element::fromDom(domRoot)}) {
        const auto output = written(element);
        const auto document = KorviTest::parseStrictly(output.toUtf8());
        QVERIFY2(document.isWellFormed(), qPrintable(document.error + u'\n' + output));
        QCOMPARE(document.canonical(), u"{urn:r}r ok=\"2\" []\n  {urn:r}kept  []"_s);
    }
    // When the root itself has an unusable name, nothing at all is written.
    QCOMPARE(written(Element(u"<x>"_s, u"urn:r"_s)), QString());
}

void tst_XmlExtensions::elementFields()
{
    const auto document = parseDocument(
        u"<iq xmlns='jabber:client'><x xmlns='urn:x' b='2' a='1'>hi<c n='1'>t</c><c/></x></iq>"_s);
    // Starts at x inside the iq, so its namespace comes from its own declaration and not from the
    // outer jabber:client.
    const auto element = Element::fromDom(document.documentElement().firstChildElement());
    QCOMPARE(element.tag(), u"x"_s);
    QCOMPARE(element.xmlns(), u"urn:x"_s);
    // The text covers the direct text nodes only; the "t" inside c belongs to that child.
    QCOMPARE(element.text(), u"hi"_s);
    QCOMPARE(element.attributes().size(), size_t(2));
    // Looked up by name instead of by index, since the DOM does not keep the order in which b and
    // a were written.
    QCOMPARE(element.attribute(u"a").value_or(QString()), u"1"_s);
    QCOMPARE(element.attribute(u"b").value_or(QString()), u"2"_s);
    QCOMPARE(element.children().size(), size_t(2));
    QCOMPARE(element.children()[0].tag(), u"c"_s);
    QCOMPARE(element.children()[0].xmlns(), u"urn:x"_s);
    QCOMPARE(element.children()[0].text(), u"t"_s);
    QCOMPARE(element.children()[1].attributes().size(), size_t(0));

    // A null DOM element gives an empty Element and not an error, so callers can pass on the
    // result of a failed child lookup.
    const auto null = Element::fromDom(QDomElement());
    QVERIFY(null.tag().isEmpty() && null.xmlns().isEmpty() && null.text().isEmpty());
    QVERIFY(null.attributes().empty() && null.children().empty());
    // An element without name writes nothing, so the stream stays well-formed.
    QCOMPARE(written(null), QString());

    Element built(u"root"_s, u"urn:r"_s);
    // The nameless element takes its child with it, while the sibling after it is still written.
    Element nameless {QString(), QString()};
    nameless.addChild(Element(u"hidden"_s, u"urn:r"_s));
    built.addChild(nameless);
    built.addChild(Element(u"shown"_s, u"urn:s"_s));
    QCOMPARE(written(built), u"<root xmlns=\"urn:r\"><shown xmlns=\"urn:s\"/></root>"_s);
}

void tst_XmlExtensions::elementAttributes()
{
    Element element(u"e"_s, u"urn:e"_s);
    // The list is taken over as given, duplicates included: a=1, b empty, a=2. The steps below
    // depend on these positions.
    element.setAttributes({{u"a"_s, u"1"_s}, {u"b"_s, u""_s}, {u"a"_s, u"2"_s}});

    // A missing attribute and an empty one are told apart: the first gives nullopt, the second an
    // empty string.
    QCOMPARE(element.attribute(u"missing"), std::nullopt);
    QCOMPARE(element.attribute(u"b"), std::optional<QString>(u""_s));

    // Setting an existing name changes the first match only, so index 0 becomes "changed" and the
    // second a at index 2 keeps "2".
    element.setAttribute(u"a"_s, u"changed"_s);
    QCOMPARE(element.attributes()[0].value, u"changed"_s);
    QCOMPARE(element.attributes()[2].value, u"2"_s);

    // A name not yet present is appended, which takes the list from three entries to four.
    element.setAttribute(u"new"_s, u"n"_s);
    QCOMPARE(element.attributes().size(), size_t(4));
    QCOMPARE(element.attributes().back().name, u"new"_s);

    // Removal takes out all matches, not just the first: four entries become two, b and new, in
    // their old order. With the duplicate gone, the element can be written as well-formed XML.
    element.removeAttribute(u"a");
    QCOMPARE(element.attributes().size(), size_t(2));
    QCOMPARE(element.attributes()[0].name, u"b"_s);
    QCOMPARE(element.attributes()[1].name, u"new"_s);
    QCOMPARE(written(element), u"<e xmlns=\"urn:e\" b=\"\" new=\"n\"/>"_s);
}

void tst_XmlExtensions::elementCopiesAreDeep()
{
    Element original(u"a"_s, u"urn:a"_s);
    Element child(u"b"_s, u"urn:a"_s);
    child.setText(u"text"_s);
    original.addChild(child);

    Element copy = original;
    // auto makes a separate vector, so the change to its first entry reaches the copy only through
    // setChildren().
    auto children = copy.children();
    children[0].setText(u"changed"_s);
    copy.setChildren(children);
    copy.setAttribute(u"x"_s, u"y"_s);

    QCOMPARE(original.children()[0].text(), u"text"_s);
    QVERIFY(original.attributes().empty());
    QCOMPARE(copy.children()[0].text(), u"changed"_s);
}

void tst_XmlExtensions::elementAssignmentFromOwnTree()
{
    const auto document = parseDocument(u"<a xmlns='urn:a'><b><c>deep</c></b><d/></a>"_s);
    Element element = Element::fromDom(document.documentElement());

    Element copied = element;
    // The source of the assignment lies inside the tree that is being replaced. Its content has to
    // be taken over before the old children are destroyed, otherwise b and its child c would be
    // read after they are gone.
    copied = copied.children()[0];
    QCOMPARE(written(copied), u"<b xmlns=\"urn:a\"><c>deep</c></b>"_s);

    Element moved = element;
    auto children = moved.children();
    // The move form takes b out of a separate child list, while the target still holds the old
    // tree it must let go of.
    moved = std::move(children[0]);
    QCOMPARE(written(moved), u"<b xmlns=\"urn:a\"><c>deep</c></b>"_s);

    // The original is untouched by both.
    QCOMPARE(element.children().size(), size_t(2));
}

void tst_XmlExtensions::elementDeepNesting_data()
{
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<int>("depth");

    // Qt's own parser and writer take time quadratic in the depth, so the deeper tree is built
    // directly; it is deep enough that recursing per level would exhaust the stack.
    QTest::newRow("parsed, 5000 levels") << true << 5000;
    QTest::newRow("built, 50000 levels") << false << 50000;
}

void tst_XmlExtensions::elementDeepNesting()
{
    QFETCH(bool, parsed);
    QFETCH(int, depth);
    // Both helpers have to give the same shape, a chain with one child per level, since the checks
    // below do not tell the two cases apart.
    const QDomDocument document = parsed ? parseDocument(deepXml(depth)) : deepDocument(depth);

    // Held by pointer so that the tree can be destroyed at a chosen point below instead of at the
    // end of the scope.
    auto element = std::make_unique<Element>(Element::fromDom(document.documentElement()));
    int levels = 1;
    const Element *current = element.get();
    // Walks down in a loop, as recursion in the test would hit the stack limit itself. The count
    // starts at 1 for the root, so it ends equal to the depth.
    while (!current->children().empty()) {
        current = &current->children().front();
        ++levels;
    }
    QCOMPARE(levels, depth);
    QCOMPARE(current->text(), u"bottom"_s);
    // Levels are numbered from zero: with 5000 of them the innermost carries i="4999".
    QCOMPARE(current->attribute(u"i"), std::optional<QString>(QString::number(depth - 1)));

    // Copying covers the full depth as well. Writing the copy after the original is gone shows
    // that it shares no nodes with it.
    const Element copy = *element;
    element.reset(); // destroying the tree must not recurse either
    const QByteArray bytes = Korvi::Private::serializeXml(copy);
    // One start tag per level, and the end must be the text followed by exactly the closing tags,
    // so neither a lost level nor a misplaced text gets through.
    QCOMPARE(bytes.count("<n "), qsizetype(depth));
    QVERIFY(bytes.endsWith("bottom" + QByteArray("</n>").repeated(depth)));
}

void tst_XmlExtensions::elementDeclaresNamespaceWhereItChanges()
{
    // A payload nested deeper than the 64 declarations in scope that the stream reader accepts:
    // declared once, it is read back whole.
    const auto element = Element::fromDom(parseDocument(deepXml(100)).documentElement());
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.writeStartElement(u"message"_s);
    writer.writeDefaultNamespace(u"jabber:client"_s);
    // The wrapper is set up while message is already open, so the payload is written into a
    // surrounding element with another default namespace and has to declare its own.
    Korvi::Private::XmlWriter xml(&writer);
    element.toXml(xml);
    writer.writeEndElement();
    // One declaration on the outermost of the 100 levels is enough. Repeated on each level it
    // would make 100, above the reader's limit.
    QCOMPARE(bytes.count("xmlns=\"urn:deep\""), qsizetype(1));

    // No connection is used: the bytes go straight into processReceivedData(). The stream header
    // opens the root and leaves it open, and the message is one complete child of it.
    Korvi::Private::XmppSocket socket(nullptr, nullptr);
    QList<QDomElement> received;
    bool failed = false;
    connect(&socket, &Korvi::Private::XmppSocket::stanzaReceived, &socket,
            [&](const QDomElement &stanza) {
                if (!stanza.isNull()) {
                    received.append(stanza);
                }
            });
    connect(&socket, &Korvi::Private::XmppSocket::errorOccurred, &socket, [&] { failed = true; });
    socket.processReceivedData("<stream:stream xmlns='jabber:client' "
                               "xmlns:stream='http://etherx.jabber.org/streams'>"
                               + bytes);
    // The signals are delivered directly within the same thread, so the lists are already filled
    // when the call returns.
    QVERIFY(!failed);
    QCOMPARE(received.size(), 1);
    QCOMPARE(Element::fromDom(received.first().firstChildElement()).xmlns(), u"urn:deep"_s);

    // A child in another namespace, or in none, still says so.
    Element outer(u"a"_s, u"urn:a"_s);
    outer.addChild(Element(u"b"_s, u"urn:b"_s));
    // A child without namespace needs xmlns="" because it would otherwise fall into urn:a from its
    // parent. d has the same namespace as the parent and gets no declaration.
    outer.addChild(Element(u"c"_s, QString()));
    outer.addChild(Element(u"d"_s, u"urn:a"_s));
    QCOMPARE(written(outer), u"<a xmlns=\"urn:a\"><b xmlns=\"urn:b\"/><c xmlns=\"\"/><d/></a>"_s);
}

void tst_XmlExtensions::extensionsListOperations()
{
    Extensions list;
    QVERIFY(list.isEmpty());
    // Integers and strings alternate, so that removal by type has to pick entries from the start,
    // middle and end of the list.
    list.push(1);
    list.push(u"a"_s);
    list.push(2);
    list.push(u"b"_s);
    list.push(3);
    QCOMPARE(list.size(), size_t(5));

    // The type has to match exactly; an int is not found as a double. A miss returns false and
    // changes nothing.
    QCOMPARE(list.removeFirst(typeid(double)), false);
    QCOMPARE(list.size(), size_t(5));

    // The return value is the number of entries removed. The remaining strings must keep their
    // order, a before b.
    QCOMPARE(list.removeAllOf(typeid(int)), size_t(3));
    QCOMPARE(list.size(), size_t(2));
    QStringList remaining;
    for (const auto &item : list) {
        remaining << std::any_cast<QString>(item);
    }
    QCOMPARE(remaining, QStringList({u"a"_s, u"b"_s}));

    // Takes out one entry although both have this type, which leaves b at the front.
    QCOMPARE(list.removeFirst(typeid(QString)), true);
    QCOMPARE(std::any_cast<QString>(list.items().front()), u"b"_s);

    list.clear();
    QVERIFY(list.isEmpty());
    QCOMPARE(list.removeAllOf(typeid(QString)), size_t(0));
}

void tst_XmlExtensions::extensionsCopyOnWrite()
{
    Extensions original;
    original.push(1);
    const Extensions unchanged = original;

    Extensions copy = original;
    // Adding to the copy must detach it first, or the original would grow to two entries as well.
    copy.push(2);
    QCOMPARE(original.size(), size_t(1));
    QCOMPARE(copy.size(), size_t(2));

    // Reading and removing nothing keep sharing the same entries.
    Extensions shared = original;
    QCOMPARE(shared.removeFirst(typeid(double)), false);
    QCOMPARE(shared.removeAllOf(typeid(double)), size_t(0));
    // Compares addresses, not contents: equal addresses show that the two calls above made no
    // private copy.
    QCOMPARE(&shared.items(), &original.items());

    // This time an entry is really removed, so the list has to detach; the original keeps its one
    // entry.
    shared.removeFirst(typeid(int));
    QVERIFY(shared.isEmpty());
    QCOMPARE(original.size(), size_t(1));

    Extensions cleared = original;
    cleared.clear();
    QCOMPARE(original.size(), size_t(1));
    QCOMPARE(unchanged.size(), size_t(1));

    Extensions moved = std::move(copy);
    QCOMPARE(moved.size(), size_t(2));
}

void tst_XmlExtensions::extensionsRoundTripOfUnknownPayloads()
{
    registerMood(Scope::Message);
    const auto document = parseDocument(
        u"<message xmlns='jabber:client' to='a@b'>"
        u"<unknown xmlns='urn:example:unknown' a='1' b='2'>text<child x='y'>inner</child>"
        u"<other xmlns='urn:example:other'/></unknown>"
        u"<mood xmlns='urn:example:mood'><happy/></mood>"
        u"<mood xmlns='urn:example:mood'/>"
        u"</message>"_s);

    Extensions list;
    for (auto child = document.documentElement().firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        // Returns true for all three children: for the unknown one and the declined mood too,
        // because they are stored as generic elements.
        QVERIFY(list.tryParseAndAdd(Scope::Message, child));
    }
    QCOMPARE(list.size(), size_t(3));
    // The pointer form of any_cast gives null on a wrong type, so it serves as a type check; the
    // value form would throw.
    QVERIFY(std::any_cast<Element>(&list.items()[0]));
    QCOMPARE(std::any_cast<Mood>(list.items()[1]).value, u"happy"_s);
    // The registered parser declines a mood without value: it stays a generic element.
    QCOMPARE(std::any_cast<Element>(list.items()[2]).tag(), u"mood"_s);

    const QString output = written(list);
    QCOMPARE(canonicalContent(output),
             canonicalContent(u"<unknown xmlns=\"urn:example:unknown\" a=\"1\" b=\"2\">text"
                              u"<child xmlns=\"urn:example:unknown\" x=\"y\">inner</child>"
                              u"<other xmlns=\"urn:example:other\"/></unknown>"
                              u"<mood xmlns=\"urn:example:mood\"><happy/></mood>"
                              u"<mood xmlns=\"urn:example:mood\"/>"_s));

    // Parsing what was written gives the same list again.
    const auto reparsed = parseDocument(u"<r xmlns='jabber:client'>"_s + output + u"</r>"_s);
    Extensions again;
    for (auto child = reparsed.documentElement().firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        again.tryParseAndAdd(Scope::Message, child);
    }
    QCOMPARE(canonicalContent(written(again)), canonicalContent(output));

    // In a presence the message-only registration does not apply.
    Extensions inPresence;
    // This is the mood with the happy child, which the parser accepted above. Ending up as a
    // generic Element is therefore down to the scope alone.
    inPresence.tryParseAndAdd(Scope::Presence,
                              document.documentElement().firstChildElement(u"mood"_s));
    QVERIFY(std::any_cast<Element>(&inPresence.items()[0]));

    Registry::unregisterType<Mood>();
}

void tst_XmlExtensions::registryScopes_data()
{
    QTest::addColumn<Scopes>("registered");
    QTest::addColumn<Scope>("asked");
    QTest::addColumn<bool>("found");

    // The rows show that a registration must cover the whole scope asked for. An overlap is not
    // enough: one for messages does not answer a lookup for any scope.
    QTest::newRow("any, asked for message") << Scopes(Scope::Any) << Scope::Message << true;
    QTest::newRow("any, asked for presence") << Scopes(Scope::Any) << Scope::Presence << true;
    QTest::newRow("message and presence, asked for message")
        << (Scope::Message | Scope::Presence) << Scope::Message << true;
    QTest::newRow("presence, asked for message")
        << Scopes(Scope::Presence) << Scope::Message << false;
    QTest::newRow("message, asked for message") << Scopes(Scope::Message) << Scope::Message << true;
    QTest::newRow("message, asked for any") << Scopes(Scope::Message) << Scope::Any << false;
    QTest::newRow("nothing, asked for message") << Scopes() << Scope::Message << false;
}

void tst_XmlExtensions::registryScopes()
{
    QFETCH(Scopes, registered);
    QFETCH(Scope, asked);
    QFETCH(bool, found);

    registerMood(registered);
    // The calm child keeps the parser from declining, so the result depends on the scopes alone.
    const auto document = parseDocument(u"<mood xmlns='urn:example:mood'><calm/></mood>"_s);
    const auto result = Registry::tryParse(asked, document.documentElement());
    QCOMPARE(result.has_value(), found);
    if (found) {
        QCOMPARE(std::any_cast<Mood>(*result).value, u"calm"_s);
    }
    Registry::unregisterType<Mood>();
}

void tst_XmlExtensions::registryParseFunctionDeclines()
{
    registerMood();
    const auto document = parseDocument(u"<mood xmlns='urn:example:mood'/>"_s);
    // The direct lookup reports a declined element as no result; the fallback to a generic element
    // belongs to Extensions.
    QVERIFY(!Registry::tryParse(Scope::Message, document.documentElement()));

    // An element in another namespace is not looked at.
    const auto other = parseDocument(u"<mood xmlns='urn:example:other'><calm/></mood>"_s);
    // This element has a child the parser would accept, so the miss can only come from the
    // namespace.
    QVERIFY(!Registry::tryParse(Scope::Message, other.documentElement()));
    Registry::unregisterType<Mood>();
}

void tst_XmlExtensions::registryReplacingAnotherTypesPair()
{
    registerTagged<1>(u"t", u"urn:replace");

    // The expected message has to be announced before the call that logs it, and the test fails if
    // it does not appear.
    QTest::ignoreMessage(QtWarningMsg,
                         "Replacing existing registration for \"t\" in \"urn:replace\"");
    registerTagged<2>(u"t", u"urn:replace");
    // Registering the new owner again replaces its own registration without a warning.
    registerTagged<2>(u"t", u"urn:replace");

    const auto document = parseDocument(u"<t xmlns='urn:replace' v='5'/>"_s);
    const auto parsed = Registry::tryParse(Scope::Message, document.documentElement());
    QVERIFY(parsed);
    // v='5' arrives in Tagged<2>, which shows that the later registration owns the pair.
    QCOMPARE(std::any_cast<Tagged<2>>(*parsed).value, 5);

    Extensions list;
    // Tagged<1> lost its only pair to the new owner and so has no writer any more. It is skipped
    // with a warning, and the entry after it is still written.
    list.push(Tagged<1> {7});
    list.push(Tagged<2> {8});
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(u"^Cannot serialize extension of unregistered type "_s));
    QCOMPARE(written(list), u"<t xmlns=\"urn:replace\" v=\"8\"/>"_s);

    Registry::unregisterType<Tagged<2>>();
}

void tst_XmlExtensions::registryTypeUnderSecondPair()
{
    registerTagged<3>(u"first", u"urn:pairs");
    // A type holds one pair at a time: registering it again under "second" gives up "first", so
    // the lookup of the first element finds nothing.
    registerTagged<3>(u"second", u"urn:pairs");

    const auto first = parseDocument(u"<first xmlns='urn:pairs' v='1'/>"_s);
    const auto second = parseDocument(u"<second xmlns='urn:pairs' v='2'/>"_s);
    QVERIFY(!Registry::tryParse(Scope::Presence, first.documentElement()));
    QCOMPARE(
        std::any_cast<Tagged<3>>(*Registry::tryParse(Scope::Presence, second.documentElement()))
            .value,
        2);

    Extensions list;
    list.tryParseAndAdd(Scope::Presence, first.documentElement());
    QVERIFY(std::any_cast<Element>(&list.items()[0]));

    // The first pair is free again: another type takes it without a warning.
    registerTagged<4>(u"first", u"urn:pairs");
    Registry::unregisterType<Tagged<3>>();
    Registry::unregisterType<Tagged<4>>();
}

void tst_XmlExtensions::registryUnregister()
{
    registerTagged<5>(u"gone", u"urn:unregister");
    const auto document = parseDocument(u"<gone xmlns='urn:unregister' v='9'/>"_s);
    Extensions list;
    // Parsed while the type is still registered, so the list holds a Tagged<5>. The value stays
    // readable after the type is unregistered, but it can no longer be written.
    list.tryParseAndAdd(Scope::Message, document.documentElement());
    QCOMPARE(std::any_cast<Tagged<5>>(list.items()[0]).value, 9);

    Registry::unregisterType<Tagged<5>>();
    Registry::unregisterType<Tagged<5>>(); // unregistering twice is harmless

    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(u"^Cannot serialize extension of unregistered type "_s));
    QCOMPARE(written(list), QString());

    // The same element is now stored as a generic Element behind the old entry, which stays at
    // index 0 unconverted.
    list.tryParseAndAdd(Scope::Message, document.documentElement());
    QCOMPARE(std::any_cast<Element>(list.items()[1]).attribute(u"v"),
             std::optional<QString>(u"9"_s));
}

void tst_XmlExtensions::registryParseFunctionUsesRegistry()
{
    // A container type whose parser asks the registry for its child: the registry must not hold
    // its lock while a parse function runs.
    struct Container
    {
        std::optional<std::any> inner;
    };
    registerTagged<6>(u"inner", u"urn:nested");
    Registry::registerType<Container>(
        Scope::Any, u"outer", u"urn:nested",
        [](const QDomElement &e) -> std::optional<Container> {
            // Registering from within a parse function changes the registry during a lookup. A
            // plain lock held around the parser would block here for good.
            registerTagged<7>(u"registered-while-parsing", u"urn:nested");
            // The inner lookup asks for any scope, which Tagged<6> covers as it is registered for
            // all of them.
            return Container {Registry::tryParse(Scope::Any, e.firstChildElement())};
        },
        [](const Container &, QXmlStreamWriter &w) {
            // Writes a fixed Tagged<6> and ignores the container, so the expected output has v="1"
            // although 4 was parsed, and no outer element. What counts is that a write function
            // can use the registry in turn.
            Extensions nested;
            nested.push(Tagged<6> {1});
            nested.toXml(&w);
        });

    const auto document
        = parseDocument(u"<outer xmlns='urn:nested'><inner xmlns='urn:nested' v='4'/></outer>"_s);
    const auto parsed = Registry::tryParse(Scope::Message, document.documentElement());
    QVERIFY(parsed);
    // Refers into the value held by parsed, which has to stay alive until the container has been
    // pushed to the list.
    const auto &container = std::any_cast<const Container &>(*parsed);
    QVERIFY(container.inner);
    QCOMPARE(std::any_cast<Tagged<6>>(*container.inner).value, 4);

    Extensions list;
    list.push(container);
    QCOMPARE(written(list), u"<inner xmlns=\"urn:nested\" v=\"1\"/>"_s);

    Registry::unregisterType<Container>();
    Registry::unregisterType<Tagged<6>>();
    // This type was registered by the parser above, not by the test body, and has to be removed as
    // well.
    Registry::unregisterType<Tagged<7>>();
}

void tst_XmlExtensions::registryUnderSeveralThreads()
{
    // Registration, replacement, removal, lookups and writing race each other; the sanitizers
    // and the checks on every result catch a torn state.
    QLoggingCategory::setFilterRules(u"korvi.xml.registry.warning=false"_s);
    const auto document = parseDocument(u"<race xmlns='urn:threads' v='3'/>"_s);
    const QDomElement element = document.documentElement();
    const QString serialized = u"<race xmlns=\"urn:threads\" v=\"3\"/>"_s;

    // Worker threads report through this flag because QVERIFY returns only from the function it
    // stands in and is meant for the test's own thread. It is atomic since both readers may set
    // it.
    std::atomic<bool> failed = false;
    constexpr int rounds = 300;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            // Tagged<10> and Tagged<11> take the pair from each other, then Tagged<10> moves to
            // another tag, so each round replaces an owner and changes a type's pair.
            registerTagged<10>(u"race", u"urn:threads");
            registerTagged<11>(u"race", u"urn:threads");
            registerTagged<10>(u"elsewhere", u"urn:threads");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            Registry::unregisterType<Tagged<10>>();
            Registry::unregisterType<Tagged<11>>();
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            // DOM nodes are not thread-safe: each reader works on its own document.
            const auto ownDocument = parseDocument(u"<race xmlns='urn:threads' v='3'/>"_s);
            for (int i = 0; i < rounds * 4; ++i) {
                // Finding nothing is a valid outcome while the other threads remove the types.
                // What is found must be one of the two types with v equal to 3; any other type
                // gives -1 and fails.
                if (const auto value
                    = Registry::tryParse(Scope::Message, ownDocument.documentElement())) {
                    const auto *ten = std::any_cast<Tagged<10>>(&*value);
                    const auto *eleven = std::any_cast<Tagged<11>>(&*value);
                    const int v = ten ? ten->value : eleven ? eleven->value : -1;
                    if (v != 3) {
                        failed = true;
                    }
                }
                Extensions list;
                list.push(Tagged<11> {3});
                const QString out = written(list);
                // Tagged<11> is registered under this one pair only, so it is written either in
                // full or, while unregistered, not at all. Anything between would mean a
                // half-changed entry.
                if (!out.isEmpty() && out != serialized) {
                    failed = true;
                }
            }
        });
    }
    for (auto &thread : threads) {
        // All threads must end before the flag is read and before the locals they hold by
        // reference go out of scope.
        thread.join();
    }
    QLoggingCategory::setFilterRules(QString());
    QVERIFY(!failed);

    // Whatever the interleaving, the maps end consistent: a fresh registration works.
    registerTagged<11>(u"race", u"urn:threads");
    QCOMPARE(std::any_cast<Tagged<11>>(*Registry::tryParse(Scope::Message, element)).value, 3);
    Extensions list;
    list.push(Tagged<11> {3});
    QCOMPARE(written(list), serialized);
    // Depending on how the threads ended, Tagged<10> may still be registered under "elsewhere"; if
    // it is not, the call does nothing.
    Registry::unregisterType<Tagged<10>>();
    Registry::unregisterType<Tagged<11>>();
}

QTEST_GUILESS_MAIN(tst_XmlExtensions)
#include "tst_xmlextensions.moc"
