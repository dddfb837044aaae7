// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibindiq.h"
#include "korvibitsofbinaryiq.h"
#include "korviiqrecognisers_p.h"
#include "korvijingleiq.h"
#include "korvinonsaslauthiq.h"
#include "korvipingiq.h"
#include "korvisessioniq.h"
#include "korvistarttlspacket.h"
#include "korvitestsupport.h"

#include <QTest>
#include <QXmlStreamWriter>

#include <map>

using namespace Qt::Literals::StringLiterals;

namespace {

using KorviTest::xmlToDom;

// Checks which XML elements the IQ and STARTTLS recognisers accept, and what the bind, session,
// ping and STARTTLS classes read and write. Slots ending in _data fill a table of rows, and Qt
// Test then runs the slot of the same name once per row. XML written as text becomes a DOM element
// through xmlToDom; objects go back to text through this helper, so output can be compared
// character by character. Recognisers are picked by name from one shared table, which lets a data
// row name a function as a plain string.
template<typename T> QString serialize(const T &element)
{
    QString output;
    // The writer appends straight to the string and no document start is written, so the result is
    // the bare element. An object that writes nothing yields an empty string, which the NoElement
    // rows of startTlsParseAndWrite rely on.
    QXmlStreamWriter writer(&output);
    element.toXml(&writer);
    return output;
}

using Recogniser = bool (*)(const QDomElement &);

// Shares its name with a test slot of the class below. Inside that class the unqualified name
// finds the slot, so callers there have to write ::recognisers().
const std::map<QString, Recogniser> &recognisers()
{
    using namespace Korvi::Private;
    // Built on the first call and then reused, so the returned reference stays valid. The key must
    // equal the text used in the data rows. A new entry is picked up by recognisersOnEmptyElements
    // at once, but its matches and near misses still need rows in recognisers_data.
    static const std::map<QString, Recogniser> table {
        {u"isArchiveChatIq"_s, isArchiveChatIq},
        {u"isArchiveListIq"_s, isArchiveListIq},
        {u"isArchiveRemoveIq"_s, isArchiveRemoveIq},
        {u"isArchiveRetrieveIq"_s, isArchiveRetrieveIq},
        {u"isArchivePrefIq"_s, isArchivePrefIq},
        {u"isBindIq"_s, isBindIq},
        {u"isBitsOfBinaryIq"_s, isBitsOfBinaryIq},
        {u"isByteStreamIq"_s, isByteStreamIq},
        {u"isDiscoveryIq"_s, isDiscoveryIq},
        {u"isEntityTimeIq"_s, isEntityTimeIq},
        {u"isExternalServiceDiscoveryIq"_s, isExternalServiceDiscoveryIq},
        {u"isHttpUploadRequestIq"_s, isHttpUploadRequestIq},
        {u"isHttpUploadSlotIq"_s, isHttpUploadSlotIq},
        {u"isIbbDataIq"_s, isIbbDataIq},
        {u"isIbbOpenIq"_s, isIbbOpenIq},
        {u"isIbbCloseIq"_s, isIbbCloseIq},
        {u"isJingleIq"_s, isJingleIq},
        {u"isMamQueryIq"_s, isMamQueryIq},
        {u"isMamResultIq"_s, isMamResultIq},
        {u"isNonSASLAuthIq"_s, isNonSASLAuthIq},
        {u"isPingIq"_s, isPingIq},
        {u"isRegisterIq"_s, isRegisterIq},
        {u"isRosterIq"_s, isRosterIq},
        {u"isVCardIq"_s, isVCardIq},
        {u"isVersionIq"_s, isVersionIq},
        {u"isSessionIq"_s, isSessionIq},
    };
    return table;
}

} // namespace

// Qt Test calls the private slots as tests, except those ending in _data, which it uses as row
// sources. Each slot builds its own objects, so the tests don't depend on the order they run in.
class tst_Compatibility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recognisers_data();
    void recognisers();
    void recognisersOnEmptyElements();
    void checkIqType_data();
    void checkIqType();
    void classRecognisers();
    void bindRequest();
    void bindParse_data();
    void bindParse();
    void sessionIq();
    void pingIq();
    void startTlsRecognise_data();
    void startTlsRecognise();
    void startTlsParseAndWrite_data();
    void startTlsParseAndWrite();
};

void tst_Compatibility::recognisers_data()
{
    // The function travels through the table by name and is looked up again in recognisers().
    QTest::addColumn<QString>("recogniser");
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    // Each recogniser on its payload and on a near miss (same tag in another namespace, or the
    // payload behind another first child).
    struct Payload
    {
        QString recogniser;
        QString tag;
        QString xmlns;
    };
    // isArchiveChatIq and isMamResultIq are left out because the generated rows don't fit them:
    // both find their payload behind other children, and the chat one also needs a "with"
    // attribute. They get rows of their own further down. isDiscoveryIq is listed twice because it
    // accepts two namespaces.
    const QList<Payload> payloads {
        {u"isArchiveListIq"_s, u"list"_s, u"urn:xmpp:archive"_s},
        {u"isArchiveRemoveIq"_s, u"remove"_s, u"urn:xmpp:archive"_s},
        {u"isArchiveRetrieveIq"_s, u"retrieve"_s, u"urn:xmpp:archive"_s},
        {u"isArchivePrefIq"_s, u"pref"_s, u"urn:xmpp:archive"_s},
        {u"isBindIq"_s, u"bind"_s, u"urn:ietf:params:xml:ns:xmpp-bind"_s},
        {u"isBitsOfBinaryIq"_s, u"data"_s, u"urn:xmpp:bob"_s},
        {u"isByteStreamIq"_s, u"query"_s, u"http://jabber.org/protocol/bytestreams"_s},
        {u"isDiscoveryIq"_s, u"query"_s, u"http://jabber.org/protocol/disco#info"_s},
        {u"isDiscoveryIq"_s, u"query"_s, u"http://jabber.org/protocol/disco#items"_s},
        {u"isEntityTimeIq"_s, u"time"_s, u"urn:xmpp:time"_s},
        {u"isExternalServiceDiscoveryIq"_s, u"services"_s, u"urn:xmpp:extdisco:2"_s},
        {u"isHttpUploadRequestIq"_s, u"request"_s, u"urn:xmpp:http:upload:0"_s},
        {u"isHttpUploadSlotIq"_s, u"slot"_s, u"urn:xmpp:http:upload:0"_s},
        {u"isIbbDataIq"_s, u"data"_s, u"http://jabber.org/protocol/ibb"_s},
        {u"isIbbOpenIq"_s, u"open"_s, u"http://jabber.org/protocol/ibb"_s},
        {u"isIbbCloseIq"_s, u"close"_s, u"http://jabber.org/protocol/ibb"_s},
        {u"isJingleIq"_s, u"jingle"_s, u"urn:xmpp:jingle:1"_s},
        {u"isMamQueryIq"_s, u"query"_s, u"urn:xmpp:mam:2"_s},
        {u"isNonSASLAuthIq"_s, u"query"_s, u"jabber:iq:auth"_s},
        {u"isPingIq"_s, u"ping"_s, u"urn:xmpp:ping"_s},
        {u"isRegisterIq"_s, u"query"_s, u"jabber:iq:register"_s},
        {u"isRosterIq"_s, u"query"_s, u"jabber:iq:roster"_s},
        {u"isVCardIq"_s, u"vCard"_s, u"vcard-temp"_s},
        {u"isVersionIq"_s, u"query"_s, u"jabber:iq:version"_s},
        {u"isSessionIq"_s, u"session"_s, u"urn:ietf:params:xml:ns:xmpp-session"_s},
    };
    // Each payload yields four rows, one match and three near misses, so the 25 entries give 100
    // rows.
    for (const auto &[recogniser, tag, xmlns] : payloads) {
        // The namespace is part of the row name because isDiscoveryIq occurs twice; with the
        // recogniser name alone its rows could not be told apart in the output.
        const auto name = recogniser + u' ' + xmlns;
        // The type has to be "get" here, since isPingIq rejects other types. The remaining
        // recognisers in the list accept it as well.
        QTest::newRow(qPrintable(name + u" match"_s))
            << recogniser << u"<iq type='get'><%1 xmlns='%2'/></iq>"_s.arg(tag, xmlns) << true;
        // Appending "#x" keeps the real namespace as a prefix, for example urn:xmpp:ping#x, so a
        // recogniser that only compared the start of the namespace would fail this row.
        QTest::newRow(qPrintable(name + u" other namespace"_s))
            << recogniser << u"<iq type='get'><%1 xmlns='%2#x'/></iq>"_s.arg(tag, xmlns) << false;
        // XML names are case-sensitive. Upper-casing changes each tag in the list, including the
        // mixed one: vCard becomes VCARD.
        QTest::newRow(qPrintable(name + u" tag in other case"_s))
            << recogniser << u"<iq type='get'><%1 xmlns='%2'/></iq>"_s.arg(tag.toUpper(), xmlns)
            << false;
        // The payload itself is valid here, but an error element stands before it. These
        // recognisers look at the first child element and don't search on, so the answer is false.
        QTest::newRow(qPrintable(name + u" not the first child"_s))
            << recogniser
            << u"<iq type='get'><error xmlns='jabber:client'/><%1 xmlns='%2'/></iq>"_s.arg(tag,
                                                                                           xmlns)
            << false;
    }

    // Only the first child matters; the element's own name does not (except for the two below).
    QTest::newRow("isRosterIq on a message")
        << u"isRosterIq"_s << u"<message><query xmlns='jabber:iq:roster'/></message>"_s << true;
    // The bare disco namespace is the common stem of disco#info and disco#items. It must not
    // match, which shows that the full namespace is compared.
    QTest::newRow("isDiscoveryIq other disco namespace")
        << u"isDiscoveryIq"_s << u"<iq><query xmlns='http://jabber.org/protocol/disco'/></iq>"_s
        << false;
    // Differs from the roster row above: the payload is right and comes first, but isJingleIq also
    // wants the outer element to be an iq.
    QTest::newRow("isJingleIq on a message")
        << u"isJingleIq"_s
        << u"<message><jingle xmlns='urn:xmpp:jingle:1' action='session-info'/></message>"_s
        << false;

    // isPingIq looks at the type attribute too. The next rows keep the same valid payload and vary
    // only the type, so a false result can come from nothing else.
    QTest::newRow("isPingIq set") << u"isPingIq"_s
                                  << u"<iq type='set'><ping xmlns='urn:xmpp:ping'/></iq>"_s
                                  << false;
    QTest::newRow("isPingIq result")
        << u"isPingIq"_s << u"<iq type='result'><ping xmlns='urn:xmpp:ping'/></iq>"_s << false;
    // A missing attribute reads as an empty string, which is not "get", so an IQ without a type is
    // no ping request.
    QTest::newRow("isPingIq no type")
        << u"isPingIq"_s << u"<iq><ping xmlns='urn:xmpp:ping'/></iq>"_s << false;
    QTest::newRow("isPingIq type in capitals")
        << u"isPingIq"_s << u"<iq type='GET'><ping xmlns='urn:xmpp:ping'/></iq>"_s << false;

    // The search goes by the tag name "fin" among the children, so the unrelated x element in
    // front doesn't matter.
    QTest::newRow("isMamResultIq fin after other children")
        << u"isMamResultIq"_s
        << u"<iq type='result'><x xmlns='urn:other'/><fin xmlns='urn:xmpp:mam:2'/></iq>"_s << true;
    // The first fin decides, whatever its namespace. Here that is the one in mam:1, so the valid
    // one in mam:2 behind it is not reached. Searching by name and namespace together would turn
    // this row to true.
    QTest::newRow("isMamResultIq first fin in other namespace")
        << u"isMamResultIq"_s
        << u"<iq type='result'><fin xmlns='urn:xmpp:mam:1'/><fin xmlns='urn:xmpp:mam:2'/></iq>"_s
        << false;
    // Like isJingleIq, this one checks the name of the outer element.
    QTest::newRow("isMamResultIq on a message")
        << u"isMamResultIq"_s << u"<message><fin xmlns='urn:xmpp:mam:2'/></message>"_s << false;
    QTest::newRow("isMamResultIq without fin")
        << u"isMamResultIq"_s << u"<iq type='result'><query xmlns='urn:xmpp:mam:2'/></iq>"_s
        << false;

    // The smallest accepted form: a chat child in the archive namespace with a non-empty "with".
    // The iq carries no type, so the type plays no part.
    QTest::newRow("isArchiveChatIq with")
        << u"isArchiveChatIq"_s << u"<iq><chat xmlns='urn:xmpp:archive' with='a@b'/></iq>"_s
        << true;
    // Other children in front are skipped, unlike in the generated rows, where the payload has to
    // come first.
    QTest::newRow("isArchiveChatIq not the first child")
        << u"isArchiveChatIq"_s
        << u"<iq><x xmlns='urn:other'/><chat xmlns='urn:xmpp:archive' with='a@b'/></iq>"_s << true;
    // An empty "with" counts the same as a missing one, which the next row covers.
    QTest::newRow("isArchiveChatIq empty with")
        << u"isArchiveChatIq"_s << u"<iq><chat xmlns='urn:xmpp:archive' with=''/></iq>"_s << false;
    QTest::newRow("isArchiveChatIq no with")
        << u"isArchiveChatIq"_s << u"<iq><chat xmlns='urn:xmpp:archive'/></iq>"_s << false;
    QTest::newRow("isArchiveChatIq other namespace")
        << u"isArchiveChatIq"_s << u"<iq><chat xmlns='urn:xmpp:archive:x' with='a@b'/></iq>"_s
        << false;
    // Only the first chat in the namespace counts.
    QTest::newRow("isArchiveChatIq second chat has with")
        << u"isArchiveChatIq"_s
        << u"<iq><chat xmlns='urn:xmpp:archive'/><chat xmlns='urn:xmpp:archive' with='a@b'/></iq>"_s
        << false;
}

void tst_Compatibility::recognisers()
{
    QFETCH(QString, recogniser);
    QFETCH(QString, xml);
    QFETCH(bool, recognised);

    // The leading :: reaches the table function; without it the name would mean this slot.
    const auto found = ::recognisers().find(recogniser);
    // QVERIFY leaves the slot when it fails, so a misspelt name in a row is reported here and the
    // end iterator is not dereferenced below.
    QVERIFY(found != ::recognisers().end());
    QCOMPARE(found->second(xmlToDom(xml)), recognised);
}

void tst_Compatibility::recognisersOnEmptyElements()
{
    // Null elements, childless elements and text-only children are never recognised.
    const QList<QDomElement> elements {
        QDomElement(),
        xmlToDom(u"<iq type='get'/>"_s),
        xmlToDom(u"<iq type='get'>query</iq>"_s),
    };
    // Runs each table entry against the three elements, 26 times 3 or 78 calls. The text "query"
    // in the last element is a text node and not a child element, so it must not be taken for a
    // tag.
    for (const auto &[name, recogniser] : ::recognisers()) {
        for (const auto &element : elements) {
            // There is no data row to identify the case, so the recogniser's name is passed as the
            // failure message. The first failure ends the slot, and later entries are then not
            // tried.
            QVERIFY2(!recogniser(element), qPrintable(name));
        }
    }
}

// Each row states the expected answer of four functions at once, so a pair that one accepts is
// also shown to be refused by the others. The four flags are all bool, so Qt can't notice two
// swapped values: they must be streamed in the order the columns are added.
void tst_Compatibility::checkIqType_data()
{
    QTest::addColumn<QString>("tagName");
    QTest::addColumn<QString>("xmlns");
    QTest::addColumn<bool>("entityTime");
    QTest::addColumn<bool>("vCard");
    QTest::addColumn<bool>("version");
    QTest::addColumn<bool>("discovery");

    QTest::newRow("time") << u"time"_s << u"urn:xmpp:time"_s << true << false << false << false;
    QTest::newRow("vCard") << u"vCard"_s << u"vcard-temp"_s << false << true << false << false;
    QTest::newRow("version") << u"query"_s << u"jabber:iq:version"_s << false << false << true
                             << false;
    // Both disco namespaces lead to the same discovery answer, and only together with the tag
    // "query".
    QTest::newRow("disco#info") << u"query"_s << u"http://jabber.org/protocol/disco#info"_s << false
                                << false << false << true;
    QTest::newRow("disco#items") << u"query"_s << u"http://jabber.org/protocol/disco#items"_s
                                 << false << false << false << true;
    // The namespace is a discovery one but the tag is not "query", so the namespace alone is not
    // enough.
    QTest::newRow("disco items element")
        << u"items"_s << u"http://jabber.org/protocol/disco#items"_s << false << false << false
        << false;
    // Only the case of one letter differs from the accepted "vCard".
    QTest::newRow("vcard lower case")
        << u"vcard"_s << u"vcard-temp"_s << false << false << false << false;
    // "query" is the tag for version and discovery alike, so the namespace has to tell them apart;
    // with the roster namespace neither may answer true.
    QTest::newRow("query elsewhere")
        << u"query"_s << u"jabber:iq:roster"_s << false << false << false << false;
    QTest::newRow("time elsewhere")
        << u"time"_s << u"jabber:iq:time"_s << false << false << false << false;
    QTest::newRow("empty") << QString() << QString() << false << false << false << false;
}

// These functions take a tag name and a namespace in place of an element, so no XML is parsed
// here.
void tst_Compatibility::checkIqType()
{
    QFETCH(QString, tagName);
    QFETCH(QString, xmlns);
    QFETCH(bool, entityTime);
    QFETCH(bool, vCard);
    QFETCH(bool, version);
    QFETCH(bool, discovery);

    QCOMPARE(Korvi::Private::isEntityTimeIqType(tagName, xmlns), entityTime);
    QCOMPARE(Korvi::Private::isVCardIqType(tagName, xmlns), vCard);
    QCOMPARE(Korvi::Private::isVersionIqType(tagName, xmlns), version);
    QCOMPARE(Korvi::Private::isDiscoveryIqType(tagName, xmlns), discovery);
}

// Pairs each class's positive case with an element meant for another class, so a recogniser that
// always answered true would fail.
void tst_Compatibility::classRecognisers()
{
    // The classes' own recognisers are the shared ones.
    const auto bind
        = xmlToDom(u"<iq type='set'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"_s);
    const auto session
        = xmlToDom(u"<iq type='set'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>"_s);
    const auto auth = xmlToDom(u"<iq type='get'><query xmlns='jabber:iq:auth'/></iq>"_s);
    const auto bob = xmlToDom(u"<iq type='get'><data xmlns='urn:xmpp:bob' cid='c'/></iq>"_s);
    // No action attribute is given, so recognition does not depend on one.
    const auto jingle = xmlToDom(u"<iq type='set'><jingle xmlns='urn:xmpp:jingle:1'/></iq>"_s);

    QVERIFY(KorviBindIq::isBindIq(bind));
    QVERIFY(!KorviBindIq::isBindIq(session));
    QVERIFY(KorviSessionIq::isSessionIq(session));
    QVERIFY(!KorviSessionIq::isSessionIq(bind));
    QVERIFY(KorviNonSASLAuthIq::isNonSASLAuthIq(auth));
    QVERIFY(!KorviNonSASLAuthIq::isNonSASLAuthIq(bind));
    QVERIFY(KorviBitsOfBinaryIq::isBitsOfBinaryIq(bob));
    QVERIFY(!KorviBitsOfBinaryIq::isBitsOfBinaryIq(auth));
    QVERIFY(KorviJingleIq::isJingleIq(jingle));
    QVERIFY(!KorviJingleIq::isJingleIq(bob));
    const auto ping = xmlToDom(u"<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>"_s);
    QVERIFY(KorviPingIq::isPingIq(ping));
    // The limit to "get" also holds through the class function: the same payload in a result is
    // refused.
    QVERIFY(!KorviPingIq::isPingIq(
        xmlToDom(u"<iq type='result'><ping xmlns='urn:xmpp:ping'/></iq>"_s)));
    QVERIFY(!KorviPingIq::isPingIq(bob));
}

// Covers the writing side of binding: the request with and without a resource, and a result with
// both fields set.
void tst_Compatibility::bindRequest()
{
    auto first = KorviBindIq::bindAddressIq(u"desk"_s);
    const auto second = KorviBindIq::bindAddressIq(QString());
    QCOMPARE(first.type(), KorviIq::Set);
    QCOMPARE(first.resource(), u"desk"_s);
    // A request carries only the wished resource; the JID is left empty by bindAddressIq.
    QVERIFY(first.jid().isEmpty());
    // Each request gets its own id.
    QVERIFY(!first.id().isEmpty());
    QVERIFY(first.id() != second.id());

    // The generated id is replaced by a fixed one, since the exact text could not be compared
    // otherwise.
    first.setId(u"b1"_s);
    QCOMPARE(serialize(first),
             u"<iq id=\"b1\" type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\">"
             "<resource>desk</resource></bind></iq>"_s);

    // Copied because second is const. Without a resource the bind element is written with no
    // children, not with an empty resource element.
    auto empty = second;
    empty.setId(u"b2"_s);
    QCOMPARE(
        serialize(empty),
        u"<iq id=\"b2\" type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/></iq>"_s);

    // With both fields set, the JID is written before the resource. The text comparison makes this
    // order, and that of the attributes, part of the test.
    KorviBindIq result;
    result.setType(KorviIq::Result);
    result.setId(u"b3"_s);
    result.setJid(u"a@b/desk"_s);
    result.setResource(u"desk"_s);
    QCOMPARE(serialize(result),
             u"<iq id=\"b3\" type=\"result\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\">"
             "<jid>a@b/desk</jid><resource>desk</resource></bind></iq>"_s);
}

// Rows must use the id "b1", because bindParse checks that fixed value in place of a column.
void tst_Compatibility::bindParse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("resource");

    // The resource stays empty although the JID ends in /balcony: it is read from its own element
    // and not cut out of the JID.
    QTest::newRow("result with jid only")
        << u"<iq type='result' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
           "<jid>juliet@im.example.com/balcony</jid></bind></iq>"_s
        << u"juliet@im.example.com/balcony"_s << QString();
    QTest::newRow("request with resource")
        << u"<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
           "<resource>balcony</resource></bind></iq>"_s
        << QString() << u"balcony"_s;
    // parse finds the bind element by name and doesn't look at its namespace. Checking the
    // namespace is the job of isBindIq.
    QTest::newRow("any namespace")
        << u"<iq type='result' id='b1'><bind xmlns='urn:other'><jid>a@b/c</jid>"
           "<resource>c</resource></bind></iq>"_s
        << u"a@b/c"_s << u"c"_s;
    // With no bind element both fields must end up empty, which works as a test only because
    // bindParse fills them with stale values first.
    QTest::newRow("no bind") << u"<iq type='result' id='b1'/>"_s << QString() << QString();
}

void tst_Compatibility::bindParse()
{
    QFETCH(QString, xml);
    QFETCH(QString, jid);
    QFETCH(QString, resource);

    // Both fields are assigned on every parse.
    KorviBindIq iq;
    // Values that occur in no row, so a field that parse left untouched would show up as "stale"
    // in the comparisons.
    iq.setJid(u"stale@jid"_s);
    iq.setResource(u"stale"_s);
    iq.parse(xmlToDom(xml));
    QCOMPARE(iq.jid(), jid);
    QCOMPARE(iq.resource(), resource);
    QCOMPARE(iq.id(), u"b1"_s);
}

void tst_Compatibility::sessionIq()
{
    KorviSessionIq iq;
    // The default constructor gives a Set, the type used for a session request.
    QCOMPARE(iq.type(), KorviIq::Set);
    iq.setId(u"s1"_s);
    iq.setTo(u"example.com"_s);
    QCOMPARE(serialize(iq),
             u"<iq id=\"s1\" to=\"example.com\" type=\"set\">"
             "<session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>"_s);

    // A parsed session IQ keeps its payload as generic elements but always writes "session".
    KorviSessionIq reply(KorviIq::Result);
    // The parsed reply has no children at all, yet the text below contains a session element, so
    // that element comes from the writing code and not from the input. The id "s1" does come from
    // the parsed XML.
    reply.parse(xmlToDom(u"<iq type='result' id='s1'/>"_s));
    QCOMPARE(reply.type(), KorviIq::Result);
    QCOMPARE(
        serialize(reply),
        u"<iq id=\"s1\" type=\"result\"><session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/>"
        "</iq>"_s);
}

void tst_Compatibility::pingIq()
{
    KorviPingIq ping;
    ping.setTo(u"example.org"_s);
    // Goes through text and back to a DOM element because the id is generated and differs on each
    // run; the parts are then checked one by one.
    const auto element = xmlToDom(serialize(ping));
    QCOMPARE(element.tagName(), u"iq"_s);
    QCOMPARE(element.attribute(u"type"_s), u"get"_s);
    QCOMPARE(element.attribute(u"to"_s), u"example.org"_s);
    QCOMPARE(element.attribute(u"id"_s), ping.id());
    // Needed beside the comparison above: an absent attribute reads as an empty string and would
    // equal an empty id.
    QVERIFY(!ping.id().isEmpty());
    const auto child = element.firstChildElement();
    QCOMPARE(child.tagName(), u"ping"_s);
    QCOMPARE(child.namespaceURI(), u"urn:xmpp:ping"_s);
    // Together with the next check this pins the payload down to a single empty ping element.
    QVERIFY(!child.hasChildNodes());
    QVERIFY(child.nextSiblingElement().isNull());
    QVERIFY(KorviPingIq::isPingIq(element));

    // Every ping has an id of its own.
    QVERIFY(KorviPingIq().id() != KorviPingIq().id());
}

// The "any" column is the answer when no type is asked for; the other three are the answers for
// one given type. A recognised element sets "any" and exactly one of the three.
void tst_Compatibility::startTlsRecognise_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("any");
    QTest::addColumn<bool>("startTls");
    QTest::addColumn<bool>("proceed");
    QTest::addColumn<bool>("failure");

    const auto tls = u"urn:ietf:params:xml:ns:xmpp-tls"_s;
    // The required child has no influence; only the outer element's name and namespace count.
    QTest::newRow("starttls") << u"<starttls xmlns='%1'><required/></starttls>"_s.arg(tls) << true
                              << true << false << false;
    QTest::newRow("proceed") << u"<proceed xmlns='%1'/>"_s.arg(tls) << true << false << true
                             << false;
    QTest::newRow("failure") << u"<failure xmlns='%1'/>"_s.arg(tls) << true << false << false
                             << true;
    // Asking for any type still means one of the three known names, so the right namespace alone
    // is not enough.
    QTest::newRow("other element in the namespace")
        << u"<abort xmlns='%1'/>"_s.arg(tls) << false << false << false << false;
    // SASL uses the same tag name, so only the namespace keeps the two failures apart.
    QTest::newRow("SASL failure") << u"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"_s
                                  << false << false << false << false;
    QTest::newRow("no namespace") << u"<proceed/>"_s << false << false << false << false;
    QTest::newRow("capitals") << u"<Proceed xmlns='%1'/>"_s.arg(tls) << false << false << false
                              << false;
}

void tst_Compatibility::startTlsRecognise()
{
    QFETCH(QString, xml);
    QFETCH(bool, any);
    QFETCH(bool, startTls);
    QFETCH(bool, proceed);
    QFETCH(bool, failure);

    const auto element = xmlToDom(xml);
    QCOMPARE(KorviStartTlsPacket::isStartTlsPacket(element), any);
    QCOMPARE(KorviStartTlsPacket::isStartTlsPacket(element, KorviStartTlsPacket::StartTls),
             startTls);
    QCOMPARE(KorviStartTlsPacket::isStartTlsPacket(element, KorviStartTlsPacket::Proceed), proceed);
    QCOMPARE(KorviStartTlsPacket::isStartTlsPacket(element, KorviStartTlsPacket::Failure), failure);
    // NoElement has no element, and a value outside the enumeration matches nothing; neither
    // throws.
    QVERIFY(!KorviStartTlsPacket::isStartTlsPacket(element, KorviStartTlsPacket::NoElement));
    QVERIFY(!KorviStartTlsPacket::isStartTlsPacket(element, KorviStartTlsPacket::Type(42)));
    QVERIFY(!KorviStartTlsPacket::isStartTlsPacket(element, KorviStartTlsPacket::Type(-1)));
}

void tst_Compatibility::startTlsParseAndWrite_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<KorviStartTlsPacket::Type>("type");
    QTest::addColumn<QString>("written");

    // Input uses single quotes and the expected text double ones, because QXmlStreamWriter writes
    // attributes in double quotes.
    QTest::newRow("starttls") << u"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_s
                              << KorviStartTlsPacket::StartTls
                              << u"<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>"_s;
    QTest::newRow("proceed") << u"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_s
                             << KorviStartTlsPacket::Proceed
                             << u"<proceed xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>"_s;
    QTest::newRow("failure") << u"<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_s
                             << KorviStartTlsPacket::Failure
                             << u"<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>"_s;
    // Other elements leave the packet as it was (here: NoElement, which writes nothing).
    QTest::newRow("other namespace")
        << u"<proceed xmlns='urn:other'/>"_s << KorviStartTlsPacket::NoElement << QString();
    // The namespace is right but the name belongs to no packet type, so parse must leave the type
    // alone.
    QTest::newRow("other element") << u"<required xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_s
                                   << KorviStartTlsPacket::NoElement << QString();
}

void tst_Compatibility::startTlsParseAndWrite()
{
    QFETCH(QString, xml);
    QFETCH(KorviStartTlsPacket::Type, type);
    QFETCH(QString, written);

    // Starting from NoElement matters: the default type is StartTls, as checked at the end, so a
    // default packet would pass the "starttls" row even if parse did nothing.
    KorviStartTlsPacket packet(KorviStartTlsPacket::NoElement);
    packet.parse(xmlToDom(xml));
    QCOMPARE(packet.type(), type);
    QCOMPARE(serialize(packet), written);
    // Holds for each row, including those that stay at NoElement.
    QVERIFY(!packet.isXmppStanza());

    QCOMPARE(KorviStartTlsPacket().type(), KorviStartTlsPacket::StartTls);
}

// Generates a main function with a QCoreApplication, so no display is needed. The moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Compatibility)
#include "tst_compatibility.moc"
