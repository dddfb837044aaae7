// SPDX-License-Identifier: LGPL-2.1-or-later
// Stream header, STARTTLS, resource binding, client state indication and stream errors.
#include "korvistreamelements_p.h"
#include "korvistrictxml.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QTest>
#include <QXmlStreamReader>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Each stream-level element is written to XML text and read back from it, and the results are
// compared with literal markup. The serialize helper turns an element into a string, and
// parseElement turns a string into the DOM element that the fromDom readers take. The stream
// header goes through QXmlStreamReader instead, because its start tag stays open and is not a
// complete document by itself. Where reading can fail, a test first checks that a value is present
// or which alternative is held, and only then looks inside. Test slots share no state, so they can
// run singly.
Q_DECLARE_METATYPE(Korvi::StreamError)

namespace {

// Parses one element; the stream prefix is declared around it, as on a real stream.
QDomElement parseElement(const QString &xml)
{
    // QDom nodes are reference counted, so the returned element stays usable after this local
    // document is gone.
    QDomDocument document;
    // The last argument turns on namespace processing, without which the elements would report no
    // namespace. The wrapper has no default namespace, so the tested element must declare its own.
    const bool ok = document.setContent(
        u"<wrapper xmlns:stream='http://etherx.jabber.org/streams'>"_s + xml + u"</wrapper>"_s,
        true);
    // The assertion is compiled out of release builds, where the next line keeps the variable from
    // being reported as unused.
    Q_ASSERT(ok);
    Q_UNUSED(ok);
    return document.documentElement().firstChildElement();
}

// Takes any element type that serializeXml accepts and decodes the bytes as UTF-8, so that results
// compare directly with string literals.
QString serialize(const auto &element)
{
    return QString::fromUtf8(serializeXml(element));
}

} // namespace

// QTest runs the private slots as tests. A slot ending in _data fills a table first, and the slot
// it is named after then runs once per row.
class tst_StreamElements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readHeader();
    void writeHeader();
    void writeHeaderRoundTrip();
    void writeHeaderWithHostileValues_data();
    void writeHeaderWithHostileValues();
    void starttls_data();
    void starttls();
    void bind_data();
    void bind();
    void writeBind();
    void writeCsi();
    void streamErrorConditions();
    void readStreamError_data();
    void readStreamError();
    void writeRedirect_data();
    void writeRedirect();
};

void tst_StreamElements::readHeader()
{
    // The stream element is never closed here, as on a live connection. Reading stops at the start
    // tag, so the missing end does not matter.
    QXmlStreamReader reader(
        u"<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "to='example.org' version='1.0' xml:lang='en' other:from='x' xmlns:other='urn:other'>"_s);
    // The first token is the start of the document, so one read is not enough. The loop leaves the
    // reader on the start tag, where its attributes and namespaces can be read.
    while (reader.readNext() != QXmlStreamReader::StartElement) { }

    const auto header = StreamOpen::fromXml(reader);
    QCOMPARE(header.to, u"example.org"_s);
    QCOMPARE(header.version, u"1.0"_s);
    QCOMPARE(header.xmlLang, u"en"_s);
    QCOMPARE(header.xmlns, u"jabber:client"_s);
    // A prefixed attribute is not the header's "from".
    QVERIFY(header.from.isEmpty());
    QVERIFY(header.id.isEmpty());
}

void tst_StreamElements::writeHeader()
{
    // The sender, id and language stay empty, and the checks below expect them to be left out
    // rather than written as empty attributes.
    StreamOpen header;
    header.to = u"example.org"_s;
    header.version = u"1.0"_s;
    header.xmlns = u"jabber:client"_s;

    const auto xml = serialize(header);
    QVERIFY2(xml.startsWith(u"<?xml version=\"1.0\""_s), qPrintable(xml));
    // The header must end in an open start tag, since everything later on the stream is nested in
    // it.
    QVERIFY2(xml.endsWith(u"xmlns:stream=\"http://etherx.jabber.org/streams\">"_s),
             qPrintable(xml));
    QVERIFY(!xml.endsWith(u"/>"_s));
    QVERIFY(!xml.contains(u"</stream:stream>"_s));
    QVERIFY(!xml.contains(u"from="_s));
    // The leading space ties the match to a whole attribute name instead of the end of a longer
    // one.
    QVERIFY(!xml.contains(u" id="_s));
    QVERIFY(!xml.contains(u"xml:lang"_s));
    QVERIFY(xml.contains(
        u"<stream:stream to=\"example.org\" version=\"1.0\" xmlns=\"jabber:client\""_s));
}

void tst_StreamElements::writeHeaderRoundTrip()
{
    // The six values all differ, so two swapped fields would fail a comparison below.
    const StreamOpen header {u"b.example"_s, u"a.example"_s,     u"id-1"_s,
                             u"1.0"_s,       u"jabber:server"_s, u"de"_s};
    const auto xml = serialize(header);
    // "from" comes before "to".
    QVERIFY(xml.indexOf(u"from="_s) < xml.indexOf(u"to="_s));

    QXmlStreamReader reader(xml);
    while (reader.readNext() != QXmlStreamReader::StartElement) { }
    // The tag's own prefix and namespace are checked on the reader, because the header record read
    // from it does not show them.
    QCOMPARE(reader.prefix(), u"stream"_s);
    QCOMPARE(reader.namespaceUri(), u"http://etherx.jabber.org/streams"_s);
    const auto read = StreamOpen::fromXml(reader);
    QCOMPARE(read.to, header.to);
    QCOMPARE(read.from, header.from);
    QCOMPARE(read.id, header.id);
    QCOMPARE(read.version, header.version);
    QCOMPARE(read.xmlns, header.xmlns);
    QCOMPARE(read.xmlLang, header.xmlLang);
}

void tst_StreamElements::writeHeaderWithHostileValues_data()
{
    QTest::addColumn<QString>("xmlns");
    // The default-namespace declarations of the header as read back.
    QTest::addColumn<QStringList>("read");

    // Would end the header and send a stanza of its own if written unescaped (a server that
    // echoes the namespace a client sent).
    const auto smuggled = u"jabber:client\"><message to=\"victim@example.org\"><body>x</body>"
                          "</message><x a=\""_s;
    // Once escaped, the markup is plain attribute text, so the same string comes back as the only
    // default namespace.
    QTest::newRow("markup") << smuggled << QStringList {smuggled};
    // An empty namespace is still declared. A list holding one empty string means a declaration
    // was found, while an empty list means there was none.
    QTest::newRow("empty") << QString() << QStringList {QString()};
    // No element may have it as its default namespace.
    QTest::newRow("xml namespace") << u"http://www.w3.org/XML/1998/namespace"_s << QStringList();
}

void tst_StreamElements::writeHeaderWithHostileValues()
{
    QFETCH(QString, xmlns);
    QFETCH(QStringList, read);

    // Quotes and angle brackets in the first and third values put ordinary attributes to the same
    // test as the namespace.
    const StreamOpen header {
        u"b\"/><x y=\"example"_s, u"a.example"_s, u"<id>"_s, u"1.0"_s, xmlns, u"de"_s};
    const auto bytes = serializeXml(header);
    // The header alone is only a start tag, so the closing tag is added to give the strict parser
    // a whole document.
    const auto document = KorviTest::parseStrictly(bytes + "</stream:stream>");
    QVERIFY2(document.isWellFormed(),
             qPrintable(document.error + u'\n' + QString::fromUtf8(bytes)));
    // Markup that broke out of an attribute would show up as a second element, such as the message
    // in the "markup" row.
    QCOMPARE(document.elements.size(), 1);
    QCOMPARE(document.elements.first().xmlns, u"http://etherx.jabber.org/streams"_s);
    QCOMPARE(document.elements.first().attributes.value(u"to"_s), header.to);
    QCOMPARE(document.elements.first().attributes.value(u"id"_s), header.id);

    QXmlStreamReader reader(QString::fromUtf8(bytes));
    while (reader.readNext() != QXmlStreamReader::StartElement) { }
    QStringList declared;
    for (const auto &declaration : reader.namespaceDeclarations()) {
        // The declaration of the stream prefix is skipped, leaving just the default namespace.
        if (declaration.prefix().isEmpty()) {
            declared << declaration.namespaceUri().toString();
        }
    }
    QCOMPARE(declared, read);
}

void tst_StreamElements::starttls_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("isRequest");
    QTest::addColumn<bool>("isProceed");

    QTest::newRow("request") << u"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_s << true
                             << false;
    // Child elements do not stop the request from being recognised.
    QTest::newRow("request with children")
        << u"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"_s << true
        << false;
    QTest::newRow("proceed") << u"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_s << false
                             << true;
    QTest::newRow("other namespace") << u"<starttls xmlns='urn:other'/>"_s << false << false;
    // The right namespace with another tag name matches neither type, so both parts have to agree.
    QTest::newRow("failure") << u"<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_s << false
                             << false;
}

void tst_StreamElements::starttls()
{
    QFETCH(QString, xml);
    QFETCH(bool, isRequest);
    QFETCH(bool, isProceed);

    const auto element = parseElement(xml);
    QCOMPARE(StarttlsRequest::fromDom(element).has_value(), isRequest);
    QCOMPARE(StarttlsProceed::fromDom(element).has_value(), isProceed);

    // What the writers produce must be accepted by the readers. This does not depend on the row.
    QVERIFY(StarttlsRequest::fromDom(parseElement(serialize(StarttlsRequest {}))));
    QVERIFY(StarttlsProceed::fromDom(parseElement(serialize(StarttlsProceed {}))));
}

void tst_StreamElements::bind_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("engaged");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("resource");

    // A bind element with no children is valid and leaves both strings empty, unlike one from
    // another namespace, which gives no value at all.
    QTest::newRow("no children") << u"<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"_s << true
                                 << QString() << QString();
    QTest::newRow("result")
        << u"<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>a@b/c</jid></bind>"_s << true
        << u"a@b/c"_s << QString();
    QTest::newRow("request")
        << u"<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>phone</resource></bind>"_s
        << true << QString() << u"phone"_s;
    QTest::newRow("other namespace")
        << u"<bind xmlns='urn:other'><jid>a@b</jid></bind>"_s << false << QString() << QString();
}

void tst_StreamElements::bind()
{
    QFETCH(QString, xml);
    QFETCH(bool, engaged);
    QFETCH(QString, jid);
    QFETCH(QString, resource);

    const auto bind = BindElement::fromDom(parseElement(xml));
    QCOMPARE(bind.has_value(), engaged);
    // The strings are compared only when an element was read, so those of the "other namespace"
    // row are mere fillers.
    if (bind) {
        QCOMPARE(bind->jid, jid);
        QCOMPARE(bind->resource, resource);
    }
}

void tst_StreamElements::writeBind()
{
    // Empty fields produce no child elements.
    QCOMPARE(serialize(BindElement {}), u"<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/>"_s);
    QCOMPARE(serialize(BindElement {u"a@b/c"_s, u"phone"_s}),
             u"<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><jid>a@b/c</jid>"
             "<resource>phone</resource></bind>"_s);
}

void tst_StreamElements::writeCsi()
{
    QCOMPARE(serialize(CsiActive {}), u"<active xmlns=\"urn:xmpp:csi:0\"/>"_s);
    QCOMPARE(serialize(CsiInactive {}), u"<inactive xmlns=\"urn:xmpp:csi:0\"/>"_s);
}

void tst_StreamElements::streamErrorConditions()
{
    // Every condition survives writing and reading, under its own element name.
    for (int value = 0; value <= int(Korvi::StreamError::UnsupportedVersion); ++value) {
        const auto condition = Korvi::StreamError(value);
        const auto xml = serialize(StreamErrorElement {condition, u"why"_s});
        const auto name = StreamErrorElement::streamErrorToString(condition);
        QVERIFY2(xml.contains(u'<' + name.toString()
                              + u" xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/>"_s),
                 qPrintable(xml));
        // The written text uses the stream prefix without declaring it, so it parses only inside
        // the helper's wrapper.
        const auto parsed = StreamErrorElement::fromDom(parseElement(xml));
        QVERIFY2(std::holds_alternative<StreamErrorElement>(parsed), qPrintable(xml));
        const auto &error = std::get<StreamErrorElement>(parsed);
        // The condition is itself a variant, holding either a plain enumerator or a redirect with
        // host and port.
        QCOMPARE(std::get<Korvi::StreamError>(error.condition), condition);
        QCOMPARE(error.text, u"why"_s);
    }
    QCOMPARE(StreamErrorElement::streamErrorToString(Korvi::StreamError::RestrictedXml),
             u"restricted-xml");
    QCOMPARE(StreamErrorElement::streamErrorToString(Korvi::StreamError::InvalidId), u"invalid-id");
    // A redirect needs a host and port, so its name does not map to a plain enumerator.
    QVERIFY(!StreamErrorElement::streamErrorFromString(u"see-other-host"));

    // Without text there is no text element.
    QCOMPARE(serialize(StreamErrorElement {Korvi::StreamError::Conflict, {}}),
             u"<stream:error><conflict xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/>"
             "</stream:error>"_s);
}

void tst_StreamElements::readStreamError_data()
{
    // An empty failure means the element must be read. A non-empty host then marks a redirect, and
    // the 0 ports are fillers.
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("text");

    const QString ns = u"xmlns='urn:ietf:params:xml:ns:xmpp-streams'"_s;
    const auto error = [](const QString &content) {
        return u"<stream:error>"_s + content + u"</stream:error>"_s;
    };

    QTest::newRow("condition with text")
        << error(u"<conflict %1/><text %1>Replaced by new connection</text>"_s.arg(ns)) << QString()
        << QString() << 0 << u"Replaced by new connection"_s;
    // The text element has the right namespace but is no condition name, so it fails here although
    // a valid condition follows it.
    QTest::newRow("text before the condition")
        << error(u"<text %1>hi</text><conflict %1/>"_s.arg(ns))
        << u"Stream error is missing valid error condition."_s << QString() << 0 << QString();
    QTest::newRow("unknown condition")
        << error(u"<strange %1/>"_s.arg(ns)) << u"Stream error is missing valid error condition."_s
        << QString() << 0 << QString();
    QTest::newRow("condition in another namespace")
        << error(u"<conflict xmlns='urn:other'/>"_s)
        << u"Invalid xmlns on stream error condition."_s << QString() << 0 << QString();
    // With no child there is no namespace to match, so this gives the namespace message and not
    // the one about a missing condition.
    QTest::newRow("no condition") << error(QString())
                                  << u"Invalid xmlns on stream error condition."_s << QString() << 0
                                  << QString();
    QTest::newRow("not a stream error") << u"<error xmlns='jabber:client'/>"_s
                                        << u"Invalid dom element."_s << QString() << 0 << QString();
    // A missing port is read as 5222.
    QTest::newRow("redirect without port")
        << error(u"<see-other-host %1>other.example</see-other-host>"_s.arg(ns)) << QString()
        << u"other.example"_s << 5222 << QString();
    QTest::newRow("redirect with port")
        << error(u"<see-other-host %1>other.example:5223</see-other-host>"_s.arg(ns)) << QString()
        << u"other.example"_s << 5223 << QString();
    // The brackets separate the address from the port and are not kept in the host.
    QTest::newRow("redirect to IPv6 literal")
        << error(u"<see-other-host %1>[2001:db8::1]:5224</see-other-host>"_s.arg(ns)) << QString()
        << u"2001:db8::1"_s << 5224 << QString();
    QTest::newRow("redirect without host")
        << error(u"<see-other-host %1/>"_s.arg(ns))
        << u"Stream error condition of <see-other-host/> requires valid redirection host."_s
        << QString() << 0 << QString();
}

void tst_StreamElements::readStreamError()
{
    QFETCH(QString, xml);
    QFETCH(QString, failure);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, text);

    const auto result = StreamErrorElement::fromDom(parseElement(xml));
    if (!failure.isEmpty()) {
        QVERIFY(std::holds_alternative<KorviError>(result));
        QCOMPARE(std::get<KorviError>(result).description, failure);
        return;
    }
    QVERIFY(std::holds_alternative<StreamErrorElement>(result));
    const auto &error = std::get<StreamErrorElement>(result);
    QCOMPARE(error.text, text);
    if (!host.isEmpty()) {
        const auto &redirect = std::get<StreamErrorElement::SeeOtherHost>(error.condition);
        QCOMPARE(redirect.host, host);
        QCOMPARE(redirect.port, port);
    } else {
        // Rows that succeed without a host have to use the conflict condition, since no column
        // names another one.
        QCOMPARE(std::get<Korvi::StreamError>(error.condition), Korvi::StreamError::Conflict);
    }
}

void tst_StreamElements::writeRedirect_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("written");

    // The default port is written out too, although reading would fill it in.
    QTest::newRow("default port") << u"other.example"_s << 5222 << u"other.example:5222"_s;
    QTest::newRow("other port") << u"other.example"_s << 5269 << u"other.example:5269"_s;
    // The address holds colons itself, so brackets are added to keep the port apart.
    QTest::newRow("IPv6 literal") << u"2001:db8::1"_s << 5222 << u"[2001:db8::1]:5222"_s;
}

void tst_StreamElements::writeRedirect()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, written);

    // The table holds the port as an int, so it is narrowed to the field's 16 bits. The empty last
    // value is the text, hence no text element below.
    const StreamErrorElement error {StreamErrorElement::SeeOtherHost {host, quint16(port)}, {}};
    const auto xml = serialize(error);
    QCOMPARE(xml,
             u"<stream:error><see-other-host xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\">"_s
                 + written + u"</see-other-host></stream:error>"_s);

    const auto parsed = StreamErrorElement::fromDom(parseElement(xml));
    QVERIFY(std::holds_alternative<StreamErrorElement>(parsed));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(
        std::get<StreamErrorElement::SeeOtherHost>(std::get<StreamErrorElement>(parsed).condition),
        (StreamErrorElement::SeeOtherHost {host, quint16(port)}));
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_StreamElements)
#include "tst_streamelements.moc"
