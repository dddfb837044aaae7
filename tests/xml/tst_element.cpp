// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvielement.h"

#include "korvistrictxml.h"
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using KorviTest::deepDocument;
using KorviTest::deepXml;

namespace {

// Malformed input aborts the whole run through qFatal, since it is a mistake in the test and not a
// result. With namespaceProcessing off, prefixes stay part of the tag names and xmlns declarations
// appear as ordinary attributes, which fromDom() and unreadableSource() rely on.
QDomDocument parseDocument(const QString &xml, bool namespaceProcessing = true)
{
    QDomDocument document;
    if (!document.setContent(xml, namespaceProcessing)) {
        qFatal("test input is not well-formed");
    }
    return document;
}

// Serializes only the element: no document is started on the writer, so the output has no XML
// declaration and a null element gives an empty string.
QString written(const KorviElement &element)
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    element.toXml(&writer);
    return QString::fromUtf8(bytes);
}

// Canonical form of an element tree: namespaces, names, sorted attributes and non-blank text.
QString canonical(const QDomElement &element)
{
    // The order of a DOM attribute map is not something to depend on, so the entries are sorted
    // before joining. Prefixes are left out, which makes two spellings of the same namespaced name
    // equal. The input must come from namespace processing, as localName() is empty otherwise.
    QStringList attributes;
    const auto map = element.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const auto attribute = map.item(i).toAttr();
        attributes << u"{"_s + attribute.namespaceURI() + u"}"_s + attribute.localName() + u"="_s
                + attribute.value();
    }
    attributes.sort();
    QString out = u"<{"_s + element.namespaceURI() + u"}"_s + element.localName() + u" "_s
        + attributes.join(u' ') + u">"_s;
    // An empty t in urn:r becomes "<{urn:r}t ></>". Comments and blank text match neither branch
    // and are skipped. The recursion takes one call per level, so this is for shallow trees only.
    for (auto node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            out += canonical(node.toElement());
        } else if (node.isText() && !node.nodeValue().trimmed().isEmpty()) {
            out += u"["_s + node.nodeValue() + u"]"_s;
        }
    }
    return out + u"</>"_s;
}

} // namespace

// Exercises KorviElement as a tree of shared nodes that is filled from a DOM or by hand, edited,
// and written out again. Most tests build an element, pass it through written() and compare the
// exact text, while sourceDomElement() tests compare DOM trees through canonical(). Two forms of
// an element are kept apart throughout: the one toXml() writes from the node's names, attributes
// and value, and the received one that sourceDomElement() reads back. Several tests let the
// document or parent go first, to check that a held handle keeps its node.
class tst_Element : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nullElementsWriteNothing();
    void receivedPayload();
    void fromDom_data();
    void fromDom();
    void receivedPayloadAndBack_data();
    void receivedPayloadAndBack();
    void namesThatAreNotXmlNames();
    void handlesShareTheNode();
    void childNavigation();
    void appendAndRemoveChildren();
    void appendingAnAncestorIsRefused();
    void childOutlivesItsParent();
    void sourceDomElement_data();
    void sourceDomElement();
    void sourceOfElementBuiltByHand();
    void unreadableSource();
    void deepNesting_data();
    void deepNesting();
};

void tst_Element::nullElementsWriteNothing()
{
    KorviElement element;
    QVERIFY(element.isNull());
    QCOMPARE(written(element), QString());

    KorviElement parent;
    parent.setTagName(u"parent"_s);
    KorviElement child;
    child.setTagName(u"child"_s);
    parent.appendChild(child);
    QCOMPARE(written(parent), u"<parent><child/></parent>"_s);

    // A null element hides its children too.
    parent.setTagName(QString());
    QVERIFY(parent.isNull());
    QCOMPARE(written(parent), QString());

    QVERIFY(KorviElement(QDomElement()).isNull());
}

void tst_Element::receivedPayload()
{
    // A version answer recorded from a Prosody server.
    QFile file(KorviTest::dataPath(u"logging/session/16-received.xml"_s));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The wrapper makes jabber:client the default namespace, so a stanza without an xmlns of its
    // own lands in it, as it would on a live stream.
    const auto document = parseDocument(
        u"<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"_s
        + QString::fromUtf8(file.readAll()) + u"</stream:stream>"_s);
    const auto iq = document.documentElement().firstChildElement();

    const KorviElement query(iq.firstChildElement());
    QCOMPARE(query.tagName(), u"query"_s);
    QCOMPARE(query.attribute(u"xmlns"_s), u"jabber:iq:version"_s);
    QCOMPARE(query.firstChildElement(u"version"_s).value(), u"0.12.3"_s);
    // The name element shares the namespace of query, so it gets no xmlns attribute. The attribute
    // appears only where the namespace changes, which is why the output below declares it once.
    QCOMPARE(query.firstChildElement(u"name"_s).attributeNames(), QStringList());
    QCOMPARE(written(query),
             u"<query xmlns=\"jabber:iq:version\"><name>Prosody</name><version>0.12.3</version>"
             u"<os>Linux</os></query>"_s);

    // The whole stanza: "jabber:client" differs from the stream element's (empty) namespace.
    const KorviElement stanza(iq);
    QCOMPARE(stanza.attribute(u"xmlns"_s), u"jabber:client"_s);
    // Attribute names come back sorted, with xmlns placed among them like the others.
    QCOMPARE(stanza.attributeNames(),
             QStringList({u"from"_s, u"id"_s, u"to"_s, u"type"_s, u"xmlns"_s}));
}

void tst_Element::fromDom_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");

    // The input order xmlns, type, id comes out as id, type, xmlns.
    QTest::newRow("attributes in name order") << u"<x xmlns='urn:x' type='get' id='1'/>"_s
                                              << u"<x id=\"1\" type=\"get\" xmlns=\"urn:x\"/>"_s;
    // An element has one value, written before its children. "one" and "three" are joined, and
    // their position around the child is not kept.
    QTest::newRow("text around a child") << u"<p xmlns='urn:p'>one<b>two</b>three</p>"_s
                                         << u"<p xmlns=\"urn:p\">onethree<b>two</b></p>"_s;
    // The r element inherits urn:q from its parent, so it carries no declaration of its own.
    QTest::newRow("child in another namespace")
        << u"<p xmlns='urn:p'><q xmlns='urn:q'><r/></q></p>"_s
        << u"<p xmlns=\"urn:p\"><q xmlns=\"urn:q\"><r/></q></p>"_s;
    // The comment disappears and the CDATA content joins the plain text, so its markup characters
    // are escaped on output.
    QTest::newRow("comments and cdata") << u"<p xmlns='urn:p'><!-- c -->a<![CDATA[<b>]]></p>"_s
                                        << u"<p xmlns=\"urn:p\">a&lt;b&gt;</p>"_s;
    QTest::newRow("without namespace processing, declarations are attributes")
        << u"<p xmlns='urn:p' xmlns:e='urn:e'><e:c/></p>"_s
        << u"<p xmlns=\"urn:p\" xmlns:e=\"urn:e\"><e:c/></p>"_s;
}

void tst_Element::fromDom()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    // The row name selects the parser mode: a row starting with "without" is read with namespace
    // processing off. Renaming that row would change what it tests.
    const bool namespaces = !QByteArray(QTest::currentDataTag()).startsWith("without");
    const auto document = parseDocument(input, namespaces);
    QCOMPARE(written(KorviElement(document.documentElement())), output);
}

void tst_Element::receivedPayloadAndBack_data()
{
    // The rows must supply a QString column named "payload", which the test fetches.
    KorviTest::addReceivedPayloadRows();
}

// Written back in the stanza it came in, a payload reads as it did, to a strict parser.
void tst_Element::receivedPayloadAndBack()
{
    QFETCH(QString, payload);
    // The callback turns the DOM element it is given into the bytes to be checked. An empty string
    // means that no fault was found; otherwise the text is the failure message.
    const auto fault = KorviTest::payloadRoundTripFault(
        payload, [](const QDomElement &dom) { return written(KorviElement(dom)).toUtf8(); });
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The received form of the element reads back as well.
    for (const auto &[source, dom, message] : KorviTest::payloadDoms(payload)) {
        // The source label serves as the failure message, telling which DOM of the payload could
        // not be read back.
        QVERIFY2(!KorviElement(dom).sourceDomElement().isNull(), source);
    }
}

// Names and declarations that XML cannot carry, set by hand or in a DOM built in code: the
// element is left out with its children, the attribute on its own.
void tst_Element::namesThatAreNotXmlNames()
{
    KorviElement root;
    root.setTagName(u"r"_s);
    root.setAttribute(u"xmlns"_s, u"urn:r"_s);
    root.setAttribute(u"a$b"_s, u"1"_s);
    root.setAttribute(u"ok"_s, u"2"_s);
    // Namespaces in XML 1.0 does not allow a prefix to be undeclared with an empty value, so this
    // attribute has to be dropped.
    root.setAttribute(u"xmlns:p"_s, QString());
    KorviElement notAName;
    notAName.setTagName(u"x y"_s);
    KorviElement inner;
    inner.setTagName(u"inner"_s);
    // This name is valid on its own. It must vanish only because its parent is left out.
    notAName.appendChild(inner);
    root.appendChild(notAName);
    KorviElement reservedNamespace;
    reservedNamespace.setTagName(u"n"_s);
    // The namespace bound to the xml prefix may not be declared as the default one, so the whole
    // element is left out although its tag name is valid.
    reservedNamespace.setAttribute(u"xmlns"_s, u"http://www.w3.org/XML/1998/namespace"_s);
    root.appendChild(reservedNamespace);
    KorviElement kept;
    kept.setTagName(u"kept"_s);
    root.appendChild(kept);

    QDomDocument built;
    const auto domRoot = KorviTest::domWithNamesThatAreNotXmlNames(built);

    // The tree set by hand and the one from the DOM must give the same result: the root with only
    // its "ok" attribute and the one valid child, which inherits urn:r.
    for (const auto &element : {root, KorviElement(domRoot)}) {
        const auto output = written(element);
        const auto document = KorviTest::parseStrictly(output.toUtf8());
        QVERIFY2(document.isWellFormed(), qPrintable(document.error + u'\n' + output));
        QCOMPARE(document.canonical(), u"{urn:r}r ok=\"2\" []\n  {urn:r}kept  []"_s);
    }
    // As the outermost element, a name made of markup characters leaves nothing to write at all.
    KorviElement markup;
    markup.setTagName(u"<x>"_s);
    QCOMPARE(written(markup), QString());
}

void tst_Element::handlesShareTheNode()
{
    KorviElement element;
    element.setTagName(u"a"_s);
    // Copying and assigning give another handle to the same node, not a second element. Each
    // handle below makes a change, and all the changes are read back through the first one.
    KorviElement copy = element;
    KorviElement assigned;
    assigned = copy;

    copy.setTagName(u"b"_s);
    copy.setValue(u"text"_s);
    assigned.setAttribute(u"k"_s, u"v"_s);
    QCOMPARE(element.tagName(), u"b"_s);
    QCOMPARE(element.value(), u"text"_s);
    QCOMPARE(element.attribute(u"k"_s), u"v"_s);
    QCOMPARE(element.attribute(u"missing"_s), QString());

    assigned = assigned; // self-assignment keeps the node alive
    QCOMPARE(assigned.tagName(), u"b"_s);
}

void tst_Element::childNavigation()
{
    const auto document = parseDocument(
        u"<list xmlns='urn:l'><item n='1'/><other/><item n='2'/><item n='3'/></list>"_s);
    const KorviElement list(document.documentElement());

    QStringList numbers;
    // The named search skips the "other" element between the first two items; the unnamed calls
    // further down stop at it.
    for (auto item = list.firstChildElement(u"item"_s); !item.isNull();
         item = item.nextSiblingElement(u"item"_s)) {
        numbers << item.attribute(u"n"_s);
    }
    QCOMPARE(numbers, QStringList({u"1"_s, u"2"_s, u"3"_s}));

    QCOMPARE(list.firstChildElement().nextSiblingElement().tagName(), u"other"_s);
    QVERIFY(list.firstChildElement(u"missing"_s).isNull());
    // The outermost element has no siblings, and a search without a match gives a null element.
    // That is what ends loops like the one above.
    QVERIFY(list.nextSiblingElement().isNull());
    QVERIFY(list.firstChildElement(u"item"_s).firstChildElement().isNull());
}

void tst_Element::appendAndRemoveChildren()
{
    KorviElement first;
    first.setTagName(u"first"_s);
    KorviElement second;
    second.setTagName(u"second"_s);
    KorviElement child;
    child.setTagName(u"child"_s);
    KorviElement sibling;
    sibling.setTagName(u"sibling"_s);

    first.appendChild(child);
    first.appendChild(child); // already there: nothing changes
    first.appendChild(sibling);
    QCOMPARE(written(first), u"<first><child/><sibling/></first>"_s);

    // Appending to another parent moves the node.
    second.appendChild(child);
    // Moving the child unlinks it from its old parent, so "sibling" is now the first child there.
    QCOMPARE(first.firstChildElement().tagName(), u"sibling"_s);
    QVERIFY(first.firstChildElement(u"child"_s).isNull());
    QCOMPARE(written(second), u"<second><child/></second>"_s);
    // The link to the next sibling belongs to the old list. If it survived the move, walking the
    // children of second would run on into those of first.
    QVERIFY(child.nextSiblingElement().isNull());

    // Removing needs the right parent.
    first.removeChild(child);
    QCOMPARE(written(second), u"<second><child/></second>"_s);
    second.removeChild(child);
    QCOMPARE(written(second), u"<second/>"_s);
    // A removed child is a root of its own: it has no sibling and can still be written.
    QVERIFY(child.nextSiblingElement().isNull());
    QCOMPARE(written(child), u"<child/>"_s);

    // A removed child can be appended again.
    first.appendChild(child);
    QCOMPARE(written(first), u"<first><sibling/><child/></first>"_s);
    QCOMPARE(first.firstChildElement().nextSiblingElement().tagName(), u"child"_s);
}

void tst_Element::appendingAnAncestorIsRefused()
{
    KorviElement root;
    root.setTagName(u"root"_s);
    KorviElement middle;
    middle.setTagName(u"middle"_s);
    root.appendChild(middle);
    KorviElement leaf;
    leaf.setTagName(u"leaf"_s);
    middle.appendChild(leaf);

    // Each ignoreMessage covers one warning, and the test fails if that warning does not come, so
    // it is set again before the second call.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot become its own descendant"_s));
    leaf.appendChild(root);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot become its own descendant"_s));
    // An element counts as its own ancestor. Accepting either call would close a loop, and walking
    // the tree would never end.
    middle.appendChild(middle);
    QCOMPARE(written(root), u"<root><middle><leaf/></middle></root>"_s);
}

void tst_Element::childOutlivesItsParent()
{
    KorviElement child;
    KorviElement grandchild;
    {
        const auto document = parseDocument(u"<a xmlns='urn:a'><b><c>x</c></b><d/></a>"_s);
        const KorviElement root(document.documentElement());
        // These handles are declared outside the block, so they outlive both the document and the
        // root handle, which are released at its end.
        child = root.firstChildElement(u"b"_s);
        grandchild = child.firstChildElement();
    }
    // The parent is gone: the child is a root now and keeps its own children.
    QVERIFY(child.nextSiblingElement().isNull());
    // The written form has no xmlns, because b took urn:a from its parent and held no attribute
    // for it. The received form read below still knows that namespace.
    QCOMPARE(written(child), u"<b><c>x</c></b>"_s);
    QCOMPARE(grandchild.value(), u"x"_s);

    const auto source = child.sourceDomElement();
    QCOMPARE(source.namespaceURI(), u"urn:a"_s);
    QCOMPARE(source.firstChildElement().text(), u"x"_s);
}

void tst_Element::sourceDomElement_data()
{
    QTest::addColumn<QString>("input");
    // The names to follow from the root down to the tested element, without prefixes:
    // stream:features is reached as "features". An empty path tests the root itself.
    QTest::addColumn<QStringList>("path");

    const QString stream
        = u"<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"
          u"%1</stream:stream>"_s;
    QTest::newRow("iq payload") << stream.arg(
        u"<iq type='result' id='v1'><query xmlns='jabber:iq:version'>"
        u"<name>Prosody</name></query></iq>"_s)
                                << QStringList({u"iq"_s, u"query"_s});
    QTest::newRow("inherited namespace of a nested child")
        << stream.arg(u"<iq><query xmlns='jabber:iq:version'><name>n</name></query></iq>"_s)
        << QStringList({u"iq"_s, u"query"_s, u"name"_s});
    QTest::newRow("prefixed element and attribute")
        << stream.arg(u"<stream:features xmlns:p='urn:p'><p:e p:a='1' xml:lang='en'>t</p:e>"
                      u"</stream:features>"_s)
        << QStringList({u"features"_s, u"e"_s});
    // The empty xmlns has to survive, or s and t would seem to be in urn:r.
    QTest::newRow("element in no namespace below a default one")
        << u"<r xmlns='urn:r'><s xmlns=''><t/></s></r>"_s << QStringList({u"s"_s});
    QTest::newRow("escaped text, cdata and comments")
        << u"<r xmlns='urn:r'><s a='&quot;&lt;&amp;'>1 &lt; 2<![CDATA[ & ]]><!--c--></s></r>"_s
        << QStringList({u"s"_s});
    // The received form must cover just the s element, with neither the text before it nor the
    // siblings on either side.
    QTest::newRow("siblings around the element")
        << u"<r xmlns='urn:r'><a/>text<s x='1'><b/></s><c/></r>"_s << QStringList({u"s"_s});
    QTest::newRow("root") << u"<r xmlns='urn:r'><a/></r>"_s << QStringList();
}

void tst_Element::sourceDomElement()
{
    QFETCH(QString, input);
    QFETCH(QStringList, path);

    QDomElement expected;
    KorviElement element;
    {
        const auto document = parseDocument(input);
        expected = document.documentElement();
        // The DOM element and the KorviElement take the same steps, so both end at the same place
        // in the tree.
        KorviElement current(expected);
        for (const auto &name : path) {
            expected = expected.firstChildElement(name);
            current = current.firstChildElement(name);
        }
        // Only the innermost handle leaves the block. The received form must stay readable after
        // the document and the handles to its ancestors are gone.
        element = current;
    }

    const auto source = element.sourceDomElement();
    QVERIFY(!source.isNull());
    // The texts may differ in prefixes and in where namespaces are declared, so the trees are
    // compared in canonical form.
    QCOMPARE(canonical(source), canonical(expected));
}

void tst_Element::sourceOfElementBuiltByHand()
{
    // Any warning fails this test. Having no received form is the normal state of an element built
    // by hand, unlike the unreadable form in unreadableSource(), which does warn.
    QTest::failOnWarning(QRegularExpression(u".*"_s));
    KorviElement element;
    element.setTagName(u"enable"_s);
    element.setAttribute(u"xmlns"_s, u"urn:xmpp:carbons:2"_s);
    QVERIFY(element.sourceDomElement().isNull());
    QVERIFY(KorviElement().sourceDomElement().isNull());
    QCOMPARE(written(element), u"<enable xmlns=\"urn:xmpp:carbons:2\"/>"_s);
}

void tst_Element::unreadableSource()
{
    // Read without namespace processing, the prefix stays undeclared in the child's own form.
    const auto document = parseDocument(u"<r xmlns:e='urn:e'><e:c/></r>"_s, false);
    const KorviElement root(document.documentElement());
    // The root's own form contains the xmlns:e declaration, so it parses. The child's form uses
    // the prefix e without declaring it, so only the child fails.
    QVERIFY(!root.sourceDomElement().isNull());

    const auto child = root.firstChildElement();
    QCOMPARE(child.tagName(), u"e:c"_s);
    QTest::ignoreMessage(QtWarningMsg,
                         "[Korvi] KorviElement::sourceDomElement(): cannot parse source element");
    QVERIFY(child.sourceDomElement().isNull());
}

void tst_Element::deepNesting_data()
{
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<int>("depth");

    // Qt's parser takes time quadratic in the depth, so the deeper tree is built directly; it is
    // deep enough that recursing per level would exhaust the stack.
    QTest::newRow("parsed, 5000 levels") << true << 5000;
    QTest::newRow("built, 50000 levels") << false << 50000;
}

void tst_Element::deepNesting()
{
    QFETCH(bool, parsed);
    QFETCH(int, depth);

    // Held by pointer so that the root can be destroyed at a chosen point further down. The
    // document is a temporary and is gone after this statement.
    auto root = std::make_unique<KorviElement>(
        (parsed ? parseDocument(deepXml(depth)) : deepDocument(depth)).documentElement());

    // The descent replaces one handle per level in a loop, since a recursive walk would need a
    // stack frame for each of up to 50000 levels. Counting starts at 1 for the root itself.
    KorviElement current = *root;
    int levels = 1;
    for (auto child = current.firstChildElement(); !child.isNull();
         child = child.firstChildElement()) {
        current = child;
        ++levels;
    }
    QCOMPARE(levels, depth);
    QCOMPARE(current.value(), u"bottom"_s);
    // The i attribute numbers the levels from 0, so the deepest of 5000 carries 4999.
    QCOMPARE(current.attribute(u"i"_s), QString::number(depth - 1));

    // Every node keeps its own received form, readable on its own.
    const auto source = current.sourceDomElement();
    // The deepest node does not declare urn:deep in the written output, where only the outermost
    // one does, yet its received form has to report it.
    QCOMPARE(source.namespaceURI(), u"urn:deep"_s);
    QCOMPARE(source.text(), u"bottom"_s);

    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    root->toXml(&writer);
    // Each level has an i attribute, so "<n " occurs once per opening tag and the count equals the
    // depth.
    QCOMPARE(bytes.count("<n "), qsizetype(depth));
    QVERIFY(bytes.startsWith("<n i=\"0\" xmlns=\"urn:deep\"><n i=\"1\">"));
    // Only the deepest level holds text, so all the closing tags follow it in one unbroken run.
    QVERIFY(bytes.endsWith("bottom" + QByteArray("</n>").repeated(depth)));

    // Freeing the tree does not recurse; the deepest node, still held, survives as a root.
    root.reset();
    KorviElement copy = current;
    QVERIFY(current.nextSiblingElement().isNull());
    QCOMPARE(copy.value(), u"bottom"_s);
}

// None of these tests needs a GUI, so a QCoreApplication is enough to run them.
QTEST_GUILESS_MAIN(tst_Element)
#include "tst_element.moc"
