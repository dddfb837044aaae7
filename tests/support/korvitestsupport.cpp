// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared helpers of the test executables.
#include "korvitestsupport.h"

#include "korvixmppsocket_p.h"

#include <QCryptographicHash>
#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTest>
#include <QXmlStreamReader>

#include <ctime>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// Makes test data, parses and compares XML, and runs Python helper scripts. XML is read along two
// paths: xmlToDom() uses QDomDocument, streamDom() the library's own DomReader, and payloadDoms()
// runs one payload through both so that tests can compare them, for example by canonicalXml(). Bad
// XML or a missing data file ends the test process, while runPythonScript() warns and returns a
// null document.
QByteArray patternData(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        // The product alone repeats every 256 bytes; adding i / 4096 makes neighbouring 4096-byte
        // blocks differ, so swapped blocks are noticed. Byte 0 is 0, byte 1 is 131 and byte 4096
        // is 1.
        data[i] = char((i * 131 + i / 4096) & 0xff);
    }
    return data;
}

QString sha256Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray readData(const QString &relative)
{
    QFile file(dataPath(relative));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Missing test data %s", qPrintable(relative));
    }
    return file.readAll();
}

void useLocalTimeZone(const char *posixZone)
{
    qputenv("TZ", posixZone);
    // Makes the C library read TZ again. The change holds for the whole process and is not undone
    // here.
    tzset();
}

QDomElement xmlToDom(const QString &xml)
{
    QDomDocument document;
    // The second argument turns on namespace processing, without which namespaceURI() would be
    // empty.
    if (!document.setContent(xml, true)) {
        qFatal("Test XML does not parse: %s", qPrintable(xml));
    }
    return document.documentElement();
}

QStringList childTagNames(const QDomElement &element)
{
    QStringList names;
    for (auto child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        names.append(child.tagName());
    }
    return names;
}

// Gives equal text for elements that differ only in attribute order or in how their text is split
// into nodes. An element x in "urn:x" with b=2, a=1 and the text t becomes {urn:x}x[a="1"
// b="2"](t). Prefixes count as part of the names, and comments are left out.
QString canonicalXml(const QDomElement &element)
{
    QStringList attributes;
    const auto map = element.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const auto attribute = map.item(i).toAttr();
        attributes.append(u"%1=\"%2\""_s.arg(attribute.name(), attribute.value()));
    }
    // The attribute map promises no order, so sorting is what makes two results comparable.
    attributes.sort();
    QString text
        = u"{%1}%2[%3]("_s.arg(element.namespaceURI(), element.tagName(), attributes.join(u' '));
    for (auto node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            text += canonicalXml(node.toElement());
        } else if (node.isText()) {
            // isText() holds for CDATA sections too, so they compare equal to plain text with the
            // same content.
            text += node.nodeValue();
        }
    }
    return text + u')';
}

namespace {

constexpr auto ClientStreamHeader = "<stream:stream xmlns='jabber:client' "
                                    "xmlns:stream='http://etherx.jabber.org/streams'>";
// Declares the prefix "p" outside the payload, so that payloads can use a prefix they do not
// declare themselves.
constexpr auto PayloadMessage = "<message xmlns:p='urn:p' to='a@example.org'>";

} // namespace

QDomElement streamDom(const QString &xml, const QString &header)
{
    QXmlStreamReader reader((header.isEmpty() ? QString::fromLatin1(ClientStreamHeader) : header)
                            + xml);
    // Stops on the opening tag of the stream header, skipping anything before it.
    while (!reader.atEnd() && reader.readNext() != QXmlStreamReader::StartElement) { }
    // Steps to the first token after the header, so the XML passed in should begin directly with
    // its element, without white space.
    reader.readNext();
    Korvi::Private::DomReader domReader;
    auto result = domReader.process(reader);
    if (!std::holds_alternative<QDomElement>(result)) {
        qFatal("Test XML does not parse: %s", qPrintable(xml));
    }
    return std::get<QDomElement>(result);
}

QList<PayloadDom> payloadDoms(const QString &payload)
{
    // Both paths get the payload inside the same message, so inherited namespaces and prefixes are
    // alike. Here the stream reader returns the message itself; below, the message is the first
    // child of the stream element.
    const auto read = streamDom(QString::fromLatin1(PayloadMessage) + payload + u"</message>"_s);
    const auto parsed
        = xmlToDom(QString::fromUtf8(payloadInStream(payload.toUtf8()))).firstChildElement();
    // Each entry holds the path's name, the payload element and the message around it; of several
    // payload elements only the first is taken.
    return {
        {"stream reader", read.firstChildElement(), read},
        {"QDomDocument", parsed.firstChildElement(), parsed},
    };
}

QList<std::pair<const char *, QString>> receivedPayloads()
{
    // The first string of each entry becomes the name of a test row. The last two namespaces
    // contain a quote and closing tags in escaped form, so code that writes them back without
    // escaping would end the message early.
    return {
        {"text around a child", u"<p xmlns='urn:a'>one<b>two</b>three</p>"_s},
        {"cdata", u"<p xmlns='urn:a'>a<![CDATA[<b>]]>c</p>"_s},
        {"children in other namespaces",
         u"<x xmlns='urn:x' id='1'><y xmlns='urn:y' k='v'/><z/></x>"_s},
        {"escaped text and attributes", u"<x xmlns='urn:x' a='&quot;&amp;&lt;'>1 &lt; 2</x>"_s},
        {"in the message's namespace", u"<plain a='b'><c/></plain>"_s},
        {"in no namespace", u"<foo xmlns=''><bar a='1'/></foo>"_s},
        {"no namespace below a namespace", u"<x xmlns='urn:x'><y xmlns=''><z/></y></x>"_s},
        {"a namespace below no namespace", u"<x xmlns=''><y xmlns='urn:y'><z/></y></x>"_s},
        {"prefixed element and attribute", u"<q:x xmlns:q='urn:q' q:a='1'><q:y/><z/></q:x>"_s},
        {"prefix declared on the message", u"<x xmlns='urn:x' p:a='1'><y p:b='2'/></x>"_s},
        {"prefix declared again",
         u"<x xmlns='urn:x' xmlns:p='urn:other' p:a='1'><y p:b='2'/></x>"_s},
        {"same local name in two namespaces", u"<x xmlns='urn:x' a='1' p:a='2'/>"_s},
        {"xml:lang", u"<x xmlns='urn:x' xml:lang='de'><y xml:lang='en'/></x>"_s},
        {"namespace with markup",
         u"<x xmlns='urn:a&quot;/&gt;&lt;/message&gt;&lt;message&gt;&lt;x xmlns=&quot;urn:b'/>"_s},
        {"prefixed namespace with markup",
         u"<q:x xmlns:q='urn:a&quot;/&gt;&lt;/message&gt;&lt;message&gt;&lt;x a=&quot;' q:a='1'/>"_s},
    };
}

void addReceivedPayloadRows()
{
    QTest::addColumn<QString>("payload");
    for (const auto &[name, payload] : receivedPayloads()) {
        QTest::newRow(name) << payload;
    }
}

QDomElement domWithNamesThatAreNotXmlNames(QDomDocument &document)
{
    // Built through the DOM because no parser would accept "a$b" or "x y" as names. The valid
    // attribute "ok" and the element "kept" stand beside them, so a test can tell whether only the
    // bad names are affected.
    auto root = document.createElementNS(u"urn:r"_s, u"r"_s);
    document.appendChild(root);
    root.setAttribute(u"a$b"_s, u"1"_s);
    root.setAttribute(u"ok"_s, u"2"_s);
    auto notAName = document.createElementNS(u"urn:r"_s, u"x y"_s);
    notAName.appendChild(document.createElementNS(u"urn:r"_s, u"inner"_s));
    root.appendChild(notAName);
    root.appendChild(document.createElementNS(u"urn:r"_s, u"kept"_s));
    return root;
}

QByteArray payloadInStream(const QByteArray &payload)
{
    // Starting from a QByteArray makes each + append bytes; two plain character pointers could not
    // be added. Both outer elements are closed, so a whole-document parser accepts the result.
    return QByteArray(ClientStreamHeader) + PayloadMessage + payload + "</message></stream:stream>";
}

// Nests elements numbered from the outside in: a depth of 2 gives n with i=0 around n with i=1
// around the text "bottom". Loops instead of recursion keep the helper itself off the stack at
// great depths.
QString deepXml(int depth)
{
    QString xml;
    for (int i = 0; i < depth; ++i) {
        xml += u"<n xmlns='urn:deep' i='"_s + QString::number(i) + u"'>"_s;
    }
    xml += u"bottom"_s;
    for (int i = 0; i < depth; ++i) {
        xml += u"</n>"_s;
    }
    return xml;
}

QDomDocument deepDocument(int depth)
{
    QDomDocument document;
    QDomElement current;
    // Builds from the innermost element outwards, counting down so that the numbers match
    // deepXml(): for a depth of 2, i=1 receives the text first and i=0 is then put around it.
    for (int i = depth - 1; i >= 0; --i) {
        auto element = document.createElementNS(u"urn:deep"_s, u"n"_s);
        element.setAttribute(u"i"_s, QString::number(i));
        if (current.isNull()) {
            element.appendChild(document.createTextNode(u"bottom"_s));
        } else {
            element.appendChild(current);
        }
        current = element;
    }
    document.appendChild(current);
    return document;
}

QJsonDocument runPythonScript(const QString &script, const QStringList &arguments,
                              const QByteArray &input)
{
    QProcess python;
    python.start(QString::fromLatin1(DebianPython), QStringList {dataPath(script)} + arguments);
    if (!python.waitForStarted(10'000)) {
        qWarning("cannot start %s", DebianPython);
        return {};
    }
    python.write(input);
    // Signals the end of input; a script that reads stdin to its end would otherwise wait until
    // the time limit.
    python.closeWriteChannel();
    if (!python.waitForFinished(60'000) || python.exitStatus() != QProcess::NormalExit
        || python.exitCode() != 0) {
        // Stops a script that ran out of time; for one that has already exited this does nothing.
        python.kill();
        qWarning("%s failed: %s", qPrintable(script), python.readAllStandardError().constData());
        return {};
    }
    QJsonParseError error;
    auto document = QJsonDocument::fromJson(python.readAllStandardOutput(), &error);
    // fromJson() returns a null document on a parse error, so callers see the same result as for a
    // script that failed.
    if (error.error != QJsonParseError::NoError) {
        qWarning("%s printed no JSON: %s", qPrintable(script), qPrintable(error.errorString()));
    }
    return document;
}

} // namespace KorviTest
