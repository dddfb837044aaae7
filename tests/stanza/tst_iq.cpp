// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviiq.h"
#include "korvistanza.h"
#include "korvistrictxml.h"
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QRegularExpression>
#include <QTest>
#include <QXmlStreamWriter>

#include <stdexcept>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;

namespace {

// Takes the common base type, so that the virtual toXml() of an IQ and of TestStanza below both
// run through this one helper. No document is started and the stanza element declares no
// namespace, so the result is a bare fragment. Tests that look at namespaces after reading such a
// fragment back put it inside a stream element with the client namespace first.
QString serialize(const KorviNonza &nonza)
{
    QString output;
    QXmlStreamWriter writer(&output);
    nonza.toXml(&writer);
    return output;
}

// A stanza that writes only the common tail, the way messages and presences end their element.
class TestStanza : public KorviStanza
{
public:
    // The toXml() of the base class takes no mode, so a test chooses the part to write by setting
    // this field between two calls of serialize(). The default writes everything.
    Korvi::SceMode mode = Korvi::AllParts;

    // Writes no attributes at all, neither id nor addresses nor type. Expected strings therefore
    // begin with a bare message element, even for a stanza that was parsed with an id, and
    // everything between the tags comes from extensionsToXml().
    void toXml(QXmlStreamWriter *writer) const override
    {
        writer->writeStartElement(u"message"_s);
        extensionsToXml(writer, mode);
        writer->writeEndElement();
    }
};

// Starts from a fresh stanza, so a test sees only what one parse produced. Tests about parsing
// twice call parse() again on the returned object instead.
TestStanza parseStanza(const QString &xml)
{
    TestStanza stanza;
    stanza.parse(xmlToDom(xml));
    return stanza;
}

// Constructing the IQ already takes one value of the id counter, although parse() then replaces
// the id. sequentialIds() counts on this.
KorviIq parseIq(const QString &xml)
{
    KorviIq iq;
    iq.parse(xmlToDom(xml));
    return iq;
}

// Gives the number behind the "kv" prefix: "kv12" becomes 12, while "x", an empty id or "kv12a"
// become -1 because the pattern is anchored at both ends. A minus sign is accepted, so "kv-1"
// gives -1 as well; a test that needs a real number must check for a positive result, as
// sequentialIds() does.
int idNumber(const QString &id)
{
    static const QRegularExpression pattern(u"^kv(-?[0-9]+)$"_s);
    const auto match = pattern.match(id);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Leaves the description and the delivered mark at their defaults, which is why the XML expected
// by the tests has only a jid and a type on such an address.
KorviExtendedAddress address(const QString &type, const QString &jid)
{
    KorviExtendedAddress address;
    address.setType(type);
    address.setJid(jid);
    return address;
}

} // namespace

// Lets the enum be the type of a test data column, for addColumn() and QFETCH. The macro
// specialises a template of Qt and has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(KorviIq::Type)

class tst_Iq : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls the private slots in the order of their declaration, all on one object. The
    // class has no fields, so a test takes over nothing from the one before it except the id
    // counter of the library.
    void stanzaWithoutAttributes();
    void stanzaAttributes();
    void stanzaError();
    void extendedAddresses();
    void defaultError();
    void extensionsToXml();
    void e2eeMetadata();
    void copiesAreIndependent();
    void isXmppStanza();

    void sequentialIds();
    // A slot whose name ends in "_data" is not a test of its own. Qt Test calls it to fill a table
    // and then runs the slot without the suffix once for each row, so both names have to change
    // together.
    void types_data();
    void types();
    void parseWithoutId();
    void errorIqKeepsPayload();
    void receivedErrorWrittenOnce_data();
    void receivedErrorWrittenOnce();
    void writeEnvelope();
    void payloadRoundTrip();
    void invalidTypeThrows();
    void hostileInput_data();
    void hostileInput();
};

void tst_Iq::stanzaWithoutAttributes()
{
    auto stanza = parseStanza(u"<message xmlns='jabber:client'/>"_s);
    QVERIFY(stanza.to().isEmpty());
    QVERIFY(stanza.from().isEmpty());
    QVERIFY(stanza.id().isEmpty());
    QVERIFY(stanza.lang().isEmpty());
    QVERIFY(!stanza.errorOptional());
    QVERIFY(stanza.extendedAddresses().isEmpty());

    // Parsing overwrites every attribute, also with empty values.
    stanza.setTo(u"a@b"_s);
    stanza.setLang(u"en"_s);
    stanza.parse(xmlToDom(u"<message xmlns='jabber:client'/>"_s));
    QVERIFY(stanza.to().isEmpty());
    QVERIFY(stanza.lang().isEmpty());
}

void tst_Iq::stanzaAttributes()
{
    // The "xml" prefix is bound by the XML standard itself and needs no declaration here. Reading
    // the language thus has to work with a prefixed attribute, unlike the other three.
    const auto stanza
        = parseStanza(u"<message xmlns='jabber:client' from='romeo@montague.example/orchard' "
                      "to='juliet@capulet.example' id='m1' xml:lang='de'/>"_s);
    QCOMPARE(stanza.from(), u"romeo@montague.example/orchard"_s);
    QCOMPARE(stanza.to(), u"juliet@capulet.example"_s);
    QCOMPARE(stanza.id(), u"m1"_s);
    QCOMPARE(stanza.lang(), u"de"_s);

    // Only the addresses start out empty on a constructed IQ. The id is left out of this check
    // because construction fills it.
    const KorviIq constructed;
    QVERIFY(constructed.to().isEmpty());
    QVERIFY(constructed.from().isEmpty());
}

void tst_Iq::stanzaError()
{
    // The foreign "error" stands first on purpose. A parser that stopped at the first child of
    // that name would report the type "auth" or no error at all; the expected result is the second
    // child, with type Cancel and its condition.
    auto stanza = parseStanza(
        u"<message xmlns='jabber:client' type='error'><error xmlns='urn:other' type='auth'/>"
        "<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "</error></message>"_s);
    QVERIFY(stanza.errorOptional());
    QCOMPARE(stanza.error().type(), KorviStanza::Error::Cancel);
    QCOMPARE(stanza.error().condition(), KorviStanza::Error::ItemNotFound);

    // An "error" in another namespace than the stanza is no stanza error.
    stanza.parse(xmlToDom(u"<message xmlns='jabber:client'><error xmlns='urn:other' type='auth'>"
                          "<forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
                          "</message>"_s));
    QVERIFY(!stanza.errorOptional());

    // Between servers the stanza namespace is "jabber:server".
    stanza.parse(xmlToDom(u"<message xmlns='jabber:server'><error type='wait'/></message>"_s));
    QCOMPARE(stanza.error().type(), KorviStanza::Error::Wait);

    // A new parse without an error child removes the stored error.
    stanza.parse(xmlToDom(u"<message xmlns='jabber:server'/>"_s));
    QVERIFY(!stanza.errorOptional());
}

void tst_Iq::extendedAddresses()
{
    // Five entries, of which two are usable. The first has an empty jid, the second has no type
    // and the fourth is in another namespace, so just the "cc" and "bcc" entries remain, in
    // document order.
    const auto stanza = parseStanza(
        u"<message xmlns='jabber:client'><addresses xmlns='http://jabber.org/protocol/address'>"
        "<address type='to' jid=''/>"
        "<address jid='nurse@capulet.example'/>"
        "<address type='cc' jid='juliet@capulet.example' desc='Juliet' delivered='true'/>"
        "<address xmlns='urn:other' type='to' jid='x@y'/>"
        "<address type='bcc' jid='romeo@montague.example'/>"
        "</addresses></message>"_s);

    const auto addresses = stanza.extendedAddresses();
    QCOMPARE(addresses.size(), 2);
    QCOMPARE(addresses.at(0).type(), u"cc"_s);
    QCOMPARE(addresses.at(0).jid(), u"juliet@capulet.example"_s);
    QCOMPARE(addresses.at(0).description(), u"Juliet"_s);
    QVERIFY(addresses.at(0).isDelivered());
    QCOMPARE(addresses.at(1).jid(), u"romeo@montague.example"_s);

    // The message element is written without a namespace, but the addresses element declares its
    // own, so it is found again and a second parse still gives both addresses.
    const auto written = xmlToDom(serialize(stanza));
    const auto addressesElement = written.firstChildElement(u"addresses"_s);
    QCOMPARE(addressesElement.namespaceURI(), u"http://jabber.org/protocol/address"_s);
    QCOMPARE(TestStanza(parseStanza(serialize(stanza))).extendedAddresses().size(), 2);
}

void tst_Iq::defaultError()
{
    TestStanza stanza;
    // error() can be called when no error is stored and then returns a default one with code 0.
    // errorOptional() is the call that tells "no error" from "an error with default values".
    QVERIFY(!stanza.errorOptional());
    QCOMPARE(stanza.error().type(), KorviStanza::Error::NoType);
    QCOMPARE(stanza.error().condition(), KorviStanza::Error::NoCondition);
    QCOMPARE(stanza.error().code(), 0);

    // A default error set explicitly is present, but still writes nothing.
    stanza.setError(stanza.error());
    QVERIFY(stanza.errorOptional());
    KorviIq iq(KorviIq::Error);
    iq.setError(KorviStanza::Error());
    QVERIFY(!serialize(iq).contains(u"<error"_s));

    // The empty optional is spelled out with its type, so it is plain that the error is removed
    // here and not replaced by a default one as above.
    stanza.setError(std::optional<KorviStanza::Error>());
    QVERIFY(!stanza.errorOptional());

    // Changing the returned error does not change the stored one.
    stanza.setError(KorviStanza::Error(KorviStanza::Error::Modify, KorviStanza::Error::BadRequest));
    auto copy = stanza.error();
    copy.setCondition(KorviStanza::Error::Conflict);
    QCOMPARE(stanza.error().condition(), KorviStanza::Error::BadRequest);
}

void tst_Iq::extensionsToXml()
{
    TestStanza stanza;
    stanza.setExtendedAddresses({address(u"to"_s, u"a@b"_s)});
    KorviElement element;
    element.setTagName(u"custom"_s);
    element.setAttribute(u"xmlns"_s, u"urn:example:custom"_s);
    element.setValue(u"payload"_s);
    // The second element is default-constructed and has no tag name. The expected output has no
    // trace of it, so such an element in the list is skipped when writing.
    stanza.setExtensions({element, KorviElement()});

    const auto expectedAll = u"<message><addresses xmlns=\"http://jabber.org/protocol/address\">"
                             "<address jid=\"a@b\" type=\"to\"/></addresses>"
                             "<custom xmlns=\"urn:example:custom\">payload</custom></message>"_s;
    QCOMPARE(serialize(stanza), expectedAll);
    // The public part gives the same text as all parts, addresses included. Together with the
    // sensitive part below this means that the generic extensions are written in every mode and
    // the addresses in all but the sensitive one.
    stanza.mode = Korvi::PublicPart;
    QCOMPARE(serialize(stanza), expectedAll);

    // The sensitive part leaves the addresses out but keeps the extensions.
    stanza.mode = Korvi::SensitivePart;
    QCOMPARE(serialize(stanza),
             u"<message><custom xmlns=\"urn:example:custom\">payload</custom></message>"_s);

    TestStanza empty;
    QCOMPARE(serialize(empty), u"<message/>"_s);
}

void tst_Iq::e2eeMetadata()
{
    TestStanza stanza;
    QVERIFY(!stanza.e2eeMetadata());

    // Metadata about how a stanza was encrypted is kept beside the XML content. It has to be set
    // by the caller and stays until it is replaced or reset with an empty optional.
    KorviE2eeMetadata metadata;
    metadata.setEncryption(Korvi::Omemo2);
    metadata.setSenderKey(QByteArray("key"));
    stanza.setE2eeMetadata(metadata);
    QCOMPARE(stanza.e2eeMetadata()->encryption(), Korvi::Omemo2);
    QCOMPARE(stanza.e2eeMetadata()->senderKey(), QByteArray("key"));

    // Parsing does not touch it, and it is never written.
    stanza.parse(xmlToDom(u"<message xmlns='jabber:client' id='x'/>"_s));
    QVERIFY(stanza.e2eeMetadata());
    QCOMPARE(serialize(stanza), u"<message/>"_s);

    stanza.setE2eeMetadata(std::nullopt);
    QVERIFY(!stanza.e2eeMetadata());
}

void tst_Iq::copiesAreIndependent()
{
    KorviIq iq(KorviIq::Set);
    iq.setTo(u"a@b"_s);
    iq.setError(KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::Conflict));

    // Copying keeps the id and takes no new counter value, so copy and original are the same
    // request until generateAndSetNextId() is called on one of them. Each setter used on the copy
    // below must leave the original as it was.
    KorviIq copy = iq;
    QCOMPARE(copy.id(), iq.id());
    copy.setTo(u"c@d"_s);
    copy.setType(KorviIq::Result);
    copy.setError(std::nullopt);
    copy.generateAndSetNextId();

    QCOMPARE(iq.to(), u"a@b"_s);
    QCOMPARE(iq.type(), KorviIq::Set);
    QVERIFY(iq.errorOptional());
    QVERIFY(copy.id() != iq.id());
}

void tst_Iq::isXmppStanza()
{
    const TestStanza stanza;
    const KorviIq iq;
    // The calls go through references to the base class to show that the answer comes from virtual
    // dispatch. TestStanza does not override the method and gets the default answer, false.
    const KorviNonza &stanzaNonza = stanza;
    const KorviNonza &iqNonza = iq;
    QVERIFY(!stanzaNonza.isXmppStanza());
    QVERIFY(iqNonza.isXmppStanza());
}

void tst_Iq::sequentialIds()
{
    // With n as the number of the first id, the second IQ gets n + 1, the IQ inside parseIq() uses
    // up n + 2 although its id ends up as "x", and generateAndSetNextId() yields n + 3. Building
    // another IQ anywhere in between would shift the last number.
    const KorviIq first;
    const KorviIq second(KorviIq::Set);
    QVERIFY(idNumber(first.id()) > 0);
    QCOMPARE(idNumber(second.id()), idNumber(first.id()) + 1);

    // Each construction takes a counter value, also for IQs built only to be parsed, and so does
    // generateAndSetNextId().
    const auto parsed = parseIq(u"<iq xmlns='jabber:client' id='x' type='get'/>"_s);
    QCOMPARE(parsed.id(), u"x"_s);
    TestStanza stanza;
    // A plain stanza has no id after construction and takes no counter value for it; only the
    // explicit call in the next step does.
    QVERIFY(stanza.id().isEmpty());
    stanza.generateAndSetNextId();
    QCOMPARE(idNumber(stanza.id()), idNumber(first.id()) + 3);
}

void tst_Iq::types_data()
{
    QTest::addColumn<QString>("typeText");
    QTest::addColumn<KorviIq::Type>("type");
    QTest::addColumn<QString>("written");

    QTest::newRow("error") << u"error"_s << KorviIq::Error << u"error"_s;
    QTest::newRow("get") << u"get"_s << KorviIq::Get << u"get"_s;
    QTest::newRow("set") << u"set"_s << KorviIq::Set << u"set"_s;
    QTest::newRow("result") << u"result"_s << KorviIq::Result << u"result"_s;
    // Unknown text, another letter case and an empty attribute all read as Get, and are then
    // written as "get": the text that was received is not kept.
    QTest::newRow("unknown") << u"query"_s << KorviIq::Get << u"get"_s;
    QTest::newRow("wrong case") << u"SET"_s << KorviIq::Get << u"get"_s;
    QTest::newRow("empty") << u""_s << KorviIq::Get << u"get"_s;
}

void tst_Iq::types()
{
    QFETCH(QString, typeText);
    QFETCH(KorviIq::Type, type);
    QFETCH(QString, written);

    // Starts as Result, which differs from the fallback value. If parsing left the type alone for
    // unknown text, the rows that expect Get would fail here; with a default IQ that might pass
    // unnoticed.
    KorviIq iq(KorviIq::Result);
    iq.parse(xmlToDom(u"<iq xmlns='jabber:client' id='q1' type='%1'/>"_s.arg(typeText)));
    QCOMPARE(iq.type(), type);
    QCOMPARE(iq.id(), u"q1"_s);
    QCOMPARE(xmlToDom(serialize(iq)).attribute(u"type"_s), written);
}

void tst_Iq::parseWithoutId()
{
    const auto iq = parseIq(u"<iq xmlns='jabber:client' type='result'/>"_s);
    // The constructor had given this IQ an id, and parsing without an id attribute overwrites it
    // with an empty one. On writing, the id attribute appears even when empty, while empty
    // addresses are left out.
    QVERIFY(iq.id().isEmpty());
    QCOMPARE(iq.type(), KorviIq::Result);
    QCOMPARE(serialize(iq), u"<iq id=\"\" type=\"result\"/>"_s);
}

void tst_Iq::errorIqKeepsPayload()
{
    const auto iq = parseIq(
        u"<iq xmlns='jabber:client' type='error' id='e1' from='pubsub.example.org'>"
        "<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'/></pubsub>"
        "<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "</error></iq>"_s);

    QCOMPARE(iq.type(), KorviIq::Error);
    QCOMPARE(iq.error().type(), KorviStanza::Error::Cancel);
    QCOMPARE(iq.error().condition(), KorviStanza::Error::ItemNotFound);
    const auto payload = iq.extensions();
    // The stanza error is held twice after parsing: as the typed error and as the last of the
    // generic elements. Writing must therefore pick one of them, which the checks below and
    // receivedErrorWrittenOnce() look at.
    QCOMPARE(payload.size(), 2);
    QCOMPARE(payload.at(0).tagName(), u"pubsub"_s);
    QCOMPARE(payload.at(0).attribute(u"xmlns"_s), u"http://jabber.org/protocol/pubsub"_s);
    QCOMPARE(payload.at(1).tagName(), u"error"_s);

    // Written back, the error appears once, after the payload.
    const auto written
        = xmlToDom(u"<stream xmlns='jabber:client'>"_s + serialize(iq) + u"</stream>"_s)
              .firstChildElement();
    QCOMPARE(written.elementsByTagName(u"error"_s).size(), 1);
    QCOMPARE(written.lastChildElement().tagName(), u"error"_s);
    QCOMPARE(written.firstChildElement().tagName(), u"pubsub"_s);

    // Without the stored error the kept element is the only one, and it is written.
    auto withoutError = iq;
    withoutError.setError(std::nullopt);
    QCOMPARE(xmlToDom(serialize(withoutError)).elementsByTagName(u"error"_s).size(), 1);
}

void tst_Iq::receivedErrorWrittenOnce_data()
{
    QTest::addColumn<QString>("xml");
    // The elements of the IQ as written, "{namespace}name" in order.
    QTest::addColumn<QStringList>("children");

    // Shared by the first three rows. They write the same error with an inherited namespace, a
    // repeated default declaration and a prefix, and all must come out as one error in the client
    // namespace after the query.
    const QStringList queryAndError {u"{jabber:iq:version}query"_s, u"{jabber:client}error"_s};
    QTest::newRow("error in the stanza's namespace")
        << u"<iq type='error' id='e1'><query xmlns='jabber:iq:version'/><error type='cancel'>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s
        << queryAndError;
    QTest::newRow("error declaring the stanza's namespace")
        << u"<iq type='error' id='e1'><query xmlns='jabber:iq:version'/>"
           "<error xmlns='jabber:client' type='cancel'>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s
        << queryAndError;
    QTest::newRow("prefixed error in the stanza's namespace")
        << u"<iq type='error' id='e1'><query xmlns='jabber:iq:version'/>"
           "<c:error xmlns:c='jabber:client' type='cancel'>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></c:error></iq>"_s
        << queryAndError;
    // This "error" is no stanza error, so nothing typed is stored and the element has to survive
    // as ordinary payload. Leaving out kept elements by name alone would lose it.
    QTest::newRow("error in another namespace is payload")
        << u"<iq type='result' id='e1'><error xmlns='urn:example:error' type='cancel'/></iq>"_s
        << QStringList {u"{urn:example:error}error"_s};
}

// The stored error is written after the payload, and the payload's copy of it is left out,
// however the received "error" was written.
void tst_Iq::receivedErrorWrittenOnce()
{
    QFETCH(QString, xml);
    QFETCH(QStringList, children);

    // The same IQ is read through two ways of building a DOM, because recognising the kept copy of
    // the error must not depend on how a DOM was made. The string beside each one says in a
    // failure message which of them was used.
    const QList<std::pair<const char *, QDomElement>> doms {
        {"stream reader", KorviTest::streamDom(xml)},
        {"QDomDocument",
         xmlToDom(u"<stream xmlns='jabber:client'>"_s + xml + u"</stream>"_s).firstChildElement()},
    };
    for (const auto &[source, dom] : doms) {
        KorviIq iq;
        iq.parse(dom);
        const auto output = serialize(iq);
        const auto document = KorviTest::parseStrictly(KorviTest::inClientStream(output.toUtf8()));
        QVERIFY2(document.isWellFormed(), qPrintable(document.error));
        // Depth 1 is the level below the stream, so exactly one element there means that the
        // output is a single IQ and nothing follows it. The loop then lists depth 2, the children
        // of that IQ, with their resolved namespaces.
        QCOMPARE(document.atDepth(1).size(), 1);
        QStringList written;
        for (const auto &child : document.atDepth(2)) {
            written << u"{"_s + child.xmlns + u"}"_s + child.name;
        }
        QVERIFY2(written == children,
                 qPrintable(QString::fromLatin1(source) + u" wrote "_s + output));
    }
}

void tst_Iq::writeEnvelope()
{
    KorviIq iq(KorviIq::Set);
    // Clears the id from the constructor. An IQ without an id is still written with an empty
    // attribute, just as after parsing in parseWithoutId().
    iq.setId(QString());
    QCOMPARE(serialize(iq), u"<iq id=\"\" type=\"set\"/>"_s);

    // Language and extended addresses are not written for IQs; the payload comes before the
    // error.
    iq.setId(u"s1"_s);
    iq.setTo(u"juliet@capulet.example"_s);
    iq.setFrom(u"romeo@montague.example/orchard"_s);
    iq.setLang(u"de"_s);
    iq.setExtendedAddresses({address(u"to"_s, u"a@b"_s)});
    KorviElement query;
    query.setTagName(u"query"_s);
    query.setAttribute(u"xmlns"_s, u"jabber:iq:version"_s);
    iq.setExtensions({query});
    iq.setType(KorviIq::Error);
    iq.setError(
        KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::ServiceUnavailable));

    // Compares the whole text, which fixes the order of the attributes as id, to, from and type. A
    // changed order would be the same XML but fails here.
    QCOMPARE(serialize(iq),
             u"<iq id=\"s1\" to=\"juliet@capulet.example\" from=\"romeo@montague.example/orchard\" "
             "type=\"error\"><query xmlns=\"jabber:iq:version\"/><error type=\"cancel\">"
             "<service-unavailable xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>"_s);
}

void tst_Iq::payloadRoundTrip()
{
    const auto xml = u"<iq xmlns='jabber:client' type='result' id='v1' to='a@b/c'>"
                     "<query xmlns='jabber:iq:version'><name>Korvi</name><version>0.1</version>"
                     "</query></iq>"_s;
    const auto iq = parseIq(xml);
    QCOMPARE(iq.extensions().size(), 1);

    const auto written
        = xmlToDom(u"<stream xmlns='jabber:client'>"_s + serialize(iq) + u"</stream>"_s)
              .firstChildElement();
    // Goes through reading and writing twice more, without a stream around the fragment. Id and
    // address must survive although the IQ element itself is then in no namespace.
    const auto again = parseIq(serialize(parseIq(serialize(iq))));
    const auto query = written.firstChildElement(u"query"_s);
    QCOMPARE(query.namespaceURI(), u"jabber:iq:version"_s);
    QCOMPARE(query.firstChildElement(u"name"_s).text(), u"Korvi"_s);
    // The name element has no declaration of its own and inherits the namespace of the query. It
    // must still be in that namespace after the payload was stored as a generic element and
    // written again.
    QCOMPARE(query.firstChildElement(u"name"_s).namespaceURI(), u"jabber:iq:version"_s);
    QCOMPARE(query.firstChildElement(u"version"_s).text(), u"0.1"_s);
    QCOMPARE(again.id(), u"v1"_s);
    QCOMPARE(again.to(), u"a@b/c"_s);

    // A deeply nested payload is kept without trouble.
    QString deep;
    for (int i = 0; i < 500; ++i) {
        deep += u"<a>"_s;
    }
    for (int i = 0; i < 500; ++i) {
        deep += u"</a>"_s;
    }
    const auto deepIq = parseIq(u"<iq xmlns='jabber:client' type='set'><q xmlns='urn:x'>"_s + deep
                                + u"</q></iq>"_s);
    // Counts opening tags only, since a closing tag has a slash before the letter. All 500 levels
    // inside the "q" element have to be there.
    QCOMPARE(serialize(deepIq).count(u"<a"_s), 500);
}

void tst_Iq::invalidTypeThrows()
{
    KorviIq iq;
    // The setter takes the value without a check. The exception comes from looking up the text for
    // the type while writing, so the call of serialize() is what has to throw.
    iq.setType(static_cast<KorviIq::Type>(4));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, serialize(iq));
}

void tst_Iq::hostileInput_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<KorviIq::Type>("type");
    QTest::addColumn<int>("payloadSize");
    QTest::addColumn<bool>("hasError");
    QTest::addColumn<int>("addressCount");

    // Builds large inputs by repetition. The final size is known in advance and reserved, so the
    // text does not have to be moved while it grows.
    const auto repeat = [](const QString &part, int count) {
        QString result;
        result.reserve(part.size() * count);
        for (int i = 0; i < count; ++i) {
            result += part;
        }
        return result;
    };

    // Blanks around the type are not trimmed, so " set " counts as unknown text and reads as Get.
    QTest::newRow("type with blanks")
        << u"<iq xmlns='jabber:client' type=' set '/>"_s << KorviIq::Get << 0 << false << 0;
    QTest::newRow("huge id") << u"<iq xmlns='jabber:client' type='result' id='%1'/>"_s.arg(
        repeat(u"x"_s, 1 << 20))
                             << KorviIq::Result << 0 << false << 0;
    // None of the 10000 elements is in the namespace of the stanza. All are kept as payload and no
    // error is stored, although the type says that this is an error IQ.
    QTest::newRow("thousands of foreign errors")
        << u"<iq xmlns='jabber:client' type='error'>%1</iq>"_s.arg(
               repeat(u"<error xmlns='urn:other' type='auth'/>"_s, 10000))
        << KorviIq::Error << 10000 << false << 0;
    // The pairs give 10000 entries, each lacking either the jid or the type, so the address count
    // is 0. The element around them is still kept as one piece of payload.
    QTest::newRow("thousands of unusable addresses")
        << u"<iq xmlns='jabber:client' type='set'><addresses "
           "xmlns='http://jabber.org/protocol/address'>%1</addresses></iq>"_s.arg(
               repeat(u"<address type='to'/><address jid='a@b'/>"_s, 5000))
        << KorviIq::Set << 1 << false << 0;
    // The payload count is 10000 items plus the kept copy of the error. The type stays Set: an
    // error child does not turn the IQ into an error IQ.
    QTest::newRow("thousands of payload elements")
        << u"<iq xmlns='jabber:client' type='set'>%1<error type='modify'/></iq>"_s.arg(
               repeat(u"<item xmlns='urn:x' a='1'>text</item>"_s, 10000))
        << KorviIq::Set << 10001 << true << 0;
    // An error without type and condition still counts as present. As defaultError() shows, an
    // error with default values writes nothing by itself, yet the second reading in hostileInput()
    // has to find one again.
    QTest::newRow("empty error element")
        << u"<iq xmlns='jabber:client' type='error'><error/></iq>"_s << KorviIq::Error << 1 << true
        << 0;
}

void tst_Iq::hostileInput()
{
    QFETCH(QString, xml);
    QFETCH(KorviIq::Type, type);
    QFETCH(int, payloadSize);
    QFETCH(bool, hasError);
    QFETCH(int, addressCount);

    const auto iq = parseIq(xml);
    QCOMPARE(iq.type(), type);
    QCOMPARE(iq.extensions().size(), payloadSize);
    QCOMPARE(iq.errorOptional().has_value(), hasError);
    QCOMPARE(iq.extendedAddresses().size(), addressCount);

    // Whatever was read can be written again.
    KorviIq again;
    // The stream around the text gives the IQ and its error child the client namespace again.
    // Without it the error would be read in no namespace, and the counts could not be compared
    // with the first reading.
    again.parse(xmlToDom(u"<stream xmlns='jabber:client'>"_s + serialize(iq) + u"</stream>"_s)
                    .firstChildElement());
    QCOMPARE(again.id(), iq.id());
    QCOMPARE(again.extensions().size(), payloadSize);
    QCOMPARE(again.errorOptional().has_value(), hasError);
}

// Supplies main() with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(tst_Iq)
#include "tst_iq.moc"
