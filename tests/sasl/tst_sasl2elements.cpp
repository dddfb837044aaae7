// SPDX-License-Identifier: LGPL-2.1-or-later
// SASL 2, Bind 2 and FAST elements, and the stream features that carry the SASL 2 offer.

#include "korvisasl2_p.h"
#include "korvistreamfeatures.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Parses a literal and returns its root element. Malformed XML ends the whole test program through
// qFatal, so a typo in a test string can't pass for an element that a fromDom refused.
QDomElement xmlToDom(const QString &xml)
{
    QDomDocument doc;
    // The second argument turns on namespace processing. Without it the elements would carry no
    // namespace URI, and parsers that match on the namespace could not tell urn:xmpp:bind:0 from
    // urn:xmpp:bind:1.
    if (!doc.setContent(xml, true)) {
        qFatal("invalid test XML: %s", qPrintable(xml));
    }
    return doc.documentElement();
}

// Gives the serialized record as a QString for comparison with a literal. The comparison is
// textual, so attribute order, double quotes and self-closing tags in the expected strings all
// count.
template<typename T> QString write(const T &record)
{
    return QString::fromUtf8(serializeXml(record));
}

// Writes the record, reads the output back and writes that again: both writes must agree.
template<typename T> std::optional<T> roundTrip(const T &record)
{
    // The two texts are compared, not the two records, so T needs no equality operator. A member
    // that the writer leaves out is therefore not covered here: a FastFeature with tls0rtt set
    // loses the flag on the way and still passes.
    const auto written = write(record);
    auto parsed = T::fromDom(xmlToDom(written));
    // Both failure paths log the XML and return nullopt, so the caller's QVERIFY fails with the
    // reason already in the test log. Callers dereference the result only after that check.
    if (!parsed) {
        qWarning("not read back: %s", qPrintable(written));
        return std::nullopt;
    }
    if (write(*parsed) != written) {
        qWarning("differs: %s / %s", qPrintable(written), qPrintable(write(*parsed)));
        return std::nullopt;
    }
    return parsed;
}

// The features element as a stream header would declare its prefix.
QDomElement featuresElement(const QString &children)
{
    return xmlToDom(u"<stream:features xmlns:stream='http://etherx.jabber.org/streams'>%1"
                    "</stream:features>"_s.arg(children));
}

// Serializes the features on their own, outside a stream. The output can go straight back through
// xmlToDom because the prefix is declared in it.
QString writeFeatures(const KorviStreamFeatures &features)
{
    return QString::fromUtf8(serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&features](QXmlStreamWriter *writer) {
            // The prefix comes from the stream header.
            writer->writeNamespace(u"http://etherx.jabber.org/streams"_s, u"stream"_s);
            // Has to come after writeNamespace. With no element open yet, QXmlStreamWriter holds
            // the declaration back and puts it on the next start tag, which is how xmlns:stream
            // ends up on stream:features itself.
            features.toXml(writer);
        })));
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in declaration order. A
// slot named x_data fills the table for x, which then runs once per row, so the two names must
// stay in step. The class has no members, so no test depends on another. Most tests go in two
// directions: literal to fromDom to fields, and record to write to an exact string.
class tst_Sasl2Elements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void streamFeature_data();
    void streamFeature();
    void streamFeatureWrite();
    void bind2Feature();
    void fastFeature();
    void fastRequest_data();
    void fastRequest();
    void fastRequestMalformedCount();
    void fastToken();
    void authenticate();
    void authenticateMinimal();
    void challengeAndResponse_data();
    void challengeAndResponse();
    void success_data();
    void success();
    void successRoundTrip();
    void failure_data();
    void failure();
    void failureWrite();
    void continueElement_data();
    void continueElement();
    void abort();
    void otherElementsRefused_data();
    void otherElementsRefused();

    // From here on the subject is KorviStreamFeatures, which is filled with parse and setters and
    // read through getters, unlike the plain records above with their static fromDom.
    void features_data();
    void features();
    void featuresOverwrite();
    void featuresWrite();
    void featuresRoundTrip();
    void isStreamFeatures_data();
    void isStreamFeatures();
};

// Values are streamed in the order the columns are added, so a new column needs a value at the
// same place in each row. The bind2Features and fastMechanisms lists are looked at only when the
// flag before them is true.
void tst_Sasl2Elements::streamFeature_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QList<QString>>("mechanisms");
    QTest::addColumn<bool>("bind2");
    QTest::addColumn<QList<QString>>("bind2Features");
    QTest::addColumn<bool>("fast");
    QTest::addColumn<QList<QString>>("fastMechanisms");
    QTest::addColumn<bool>("resumption");

    QTest::newRow("no inline")
        << u"<authentication xmlns='urn:xmpp:sasl:2'><mechanism>SCRAM-SHA-1</mechanism>"
           "<mechanism>PLAIN</mechanism></authentication>"_s
        << QList<QString> {u"SCRAM-SHA-1"_s, u"PLAIN"_s} << false << QList<QString>() << false
        << QList<QString>() << false;
    QTest::newRow("only stream resumption")
        << u"<authentication xmlns='urn:xmpp:sasl:2'><mechanism>PLAIN</mechanism>"
           "<inline><sm xmlns='urn:xmpp:sm:3'/></inline></authentication>"_s
        << QList<QString> {u"PLAIN"_s} << false << QList<QString>() << false << QList<QString>()
        << true;
    // The stream management namespace occurs twice with different effects. As a feature var inside
    // bind's own inline it is one more entry in bind2Features; as an sm element directly in the
    // outer inline it sets streamResumptionAvailable.
    QTest::newRow("everything")
        << u"<authentication xmlns='urn:xmpp:sasl:2'><mechanism>SCRAM-SHA-1</mechanism>"
           "<inline><bind xmlns='urn:xmpp:bind:0'><inline>"
           "<feature var='urn:xmpp:carbons:2'/><feature var='urn:xmpp:csi:0'/>"
           "<feature var='urn:xmpp:sm:3'/></inline></bind>"
           "<fast xmlns='urn:xmpp:fast:0' tls-0rtt='1'><mechanism>HT-SHA-256-NONE</mechanism>"
           "<mechanism>HT-SHA-256-ENDP</mechanism></fast>"
           "<sm xmlns='urn:xmpp:sm:3'/></inline></authentication>"_s
        << QList<QString> {u"SCRAM-SHA-1"_s} << true
        << QList<QString> {u"urn:xmpp:carbons:2"_s, u"urn:xmpp:csi:0"_s, u"urn:xmpp:sm:3"_s} << true
        << QList<QString> {u"HT-SHA-256-NONE"_s, u"HT-SHA-256-ENDP"_s} << true;
    // The fast and sm elements have no xmlns and so inherit urn:xmpp:sasl:2, while bind has
    // another version in its namespace. All three are skipped without refusing the authentication
    // element, and having no mechanism at all gives an empty list.
    QTest::newRow("inline offers in the wrong namespace")
        << u"<authentication xmlns='urn:xmpp:sasl:2'><inline><bind xmlns='urn:xmpp:bind:1'/>"
           "<fast/><sm/></inline></authentication>"_s
        << QList<QString>() << false << QList<QString>() << false << QList<QString>() << false;
    // Correct namespaces are not enough: bind and sm count only as children of inline, so here
    // both stay unset.
    QTest::newRow("offers outside inline")
        << u"<authentication xmlns='urn:xmpp:sasl:2'><bind xmlns='urn:xmpp:bind:0'/>"
           "<sm xmlns='urn:xmpp:sm:3'/></authentication>"_s
        << QList<QString>() << false << QList<QString>() << false << QList<QString>() << false;
    // The first mechanism overrides the inherited namespace and is skipped, which leaves
    // DIGEST-MD5 alone in the list.
    QTest::newRow("mechanisms of another namespace")
        << u"<authentication xmlns='urn:xmpp:sasl:2'><mechanism "
           "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>PLAIN</mechanism>"
           "<mechanism>DIGEST-MD5</mechanism></authentication>"_s
        << QList<QString> {u"DIGEST-MD5"_s} << false << QList<QString>() << false
        << QList<QString>() << false;
}

void tst_Sasl2Elements::streamFeature()
{
    QFETCH(QString, xml);
    QFETCH(QList<QString>, mechanisms);
    QFETCH(bool, bind2);
    QFETCH(QList<QString>, bind2Features);
    QFETCH(bool, fast);
    QFETCH(QList<QString>, fastMechanisms);
    QFETCH(bool, resumption);

    const auto feature = Sasl2::StreamFeature::fromDom(xmlToDom(xml));
    // A failed QVERIFY returns from the test function, which is what makes the dereferences below
    // valid.
    QVERIFY(feature);
    QCOMPARE(feature->mechanisms, mechanisms);
    QCOMPARE(feature->bind2Feature.has_value(), bind2);
    if (bind2) {
        // Copied through iterators into a QList, so that both sides of the comparison have the
        // same type whatever sequence the record holds.
        QCOMPARE(QList<QString>(feature->bind2Feature->features.begin(),
                                feature->bind2Feature->features.end()),
                 bind2Features);
    }
    QCOMPARE(feature->fast.has_value(), fast);
    if (fast) {
        QCOMPARE(QList<QString>(feature->fast->mechanisms.begin(), feature->fast->mechanisms.end()),
                 fastMechanisms);
        // There is no column for this flag. Any row that offers fast must therefore carry a true
        // tls-0rtt attribute, as "everything" does with '1'.
        QVERIFY(feature->fast->tls0rtt);
    }
    QCOMPARE(feature->streamResumptionAvailable, resumption);
    QVERIFY(roundTrip(*feature));
}

// One record is changed step by step, and the full output is compared after each step. The
// mechanisms stay the same throughout, so the differences between the expected strings come from
// the inline offers alone.
void tst_Sasl2Elements::streamFeatureWrite()
{
    Sasl2::StreamFeature feature;
    // The null string keeps its place in the list and is written as an empty mechanism element
    // rather than being dropped.
    feature.mechanisms = {u"PLAIN"_s, QString()};
    QCOMPARE(write(feature),
             u"<authentication xmlns=\"urn:xmpp:sasl:2\"><mechanism>PLAIN</mechanism>"
             "<mechanism/></authentication>"_s);

    // The inline wrapper appears only once there is something to put in it; the output above, with
    // no offers, has none.
    feature.streamResumptionAvailable = true;
    QCOMPARE(write(feature),
             u"<authentication xmlns=\"urn:xmpp:sasl:2\"><mechanism>PLAIN</mechanism>"
             "<mechanism/><inline><sm xmlns=\"urn:xmpp:sm:3\"/></inline></authentication>"_s);

    feature.streamResumptionAvailable = false;
    // An engaged but empty Bind2Feature is still an offer, so bind is written with an empty
    // inline, whereas an unset optional writes nothing.
    feature.bind2Feature = Bind2Feature {};
    // The second value sets tls0rtt, yet the expected fast element has no tls-0rtt attribute: the
    // flag is read from XML but not written.
    feature.fast = FastFeature {{u"HT-SHA-256-NONE"_s}, true};
    QCOMPARE(write(feature),
             u"<authentication xmlns=\"urn:xmpp:sasl:2\"><mechanism>PLAIN</mechanism>"
             "<mechanism/><inline><bind xmlns=\"urn:xmpp:bind:0\"><inline/></bind>"
             "<fast xmlns=\"urn:xmpp:fast:0\"><mechanism>HT-SHA-256-NONE</mechanism></fast>"
             "</inline></authentication>"_s);
}

// A bind with an empty inline and a bind without one both read as an offer with no features.
// Writing always produces the inline element, so the shorter form does not come back as it was.
void tst_Sasl2Elements::bind2Feature()
{
    const auto empty
        = Bind2Feature::fromDom(xmlToDom(u"<bind xmlns='urn:xmpp:bind:0'><inline/></bind>"_s));
    QVERIFY(empty);
    QVERIFY(empty->features.empty());
    QCOMPARE(write(*empty), u"<bind xmlns=\"urn:xmpp:bind:0\"><inline/></bind>"_s);

    const auto withoutInline
        = Bind2Feature::fromDom(xmlToDom(u"<bind xmlns='urn:xmpp:bind:0'/>"_s));
    QVERIFY(withoutInline);
    QVERIFY(withoutInline->features.empty());

    // The attribute is written even when empty.
    QCOMPARE(write(Bind2Feature {{u"urn:xmpp:carbons:2"_s, QString()}}),
             u"<bind xmlns=\"urn:xmpp:bind:0\"><inline><feature var=\"urn:xmpp:carbons:2\"/>"
             "<feature var=\"\"/></inline></bind>"_s);
}

// The flag is true for 'true' here and for '1' in the stream feature rows. The write check shows
// that it is dropped even when it was read from the input.
void tst_Sasl2Elements::fastFeature()
{
    const auto feature = FastFeature::fromDom(
        xmlToDom(u"<fast xmlns='urn:xmpp:fast:0' tls-0rtt='true'><mechanism>HT-SHA-256-NONE"
                 "</mechanism></fast>"_s));
    QVERIFY(feature);
    QVERIFY(feature->tls0rtt);
    QCOMPARE(write(*feature),
             u"<fast xmlns=\"urn:xmpp:fast:0\"><mechanism>HT-SHA-256-NONE</mechanism></fast>"_s);

    // Matching is case-sensitive, so 'TRUE' reads as false just like '0' and 'yes'. An unknown
    // value turns the flag off but does not refuse the element.
    for (const auto &value : {u"0"_s, u"yes"_s, u"TRUE"_s}) {
        const auto other = FastFeature::fromDom(
            xmlToDom(u"<fast xmlns='urn:xmpp:fast:0' tls-0rtt='%1'/>"_s.arg(value)));
        QVERIFY(other);
        QVERIFY2(!other->tls0rtt, qPrintable(value));
    }
}

// Each literal serves as the expected output and as parser input. It must therefore be written
// exactly as the serializer writes it, with double quotes and count before invalidate.
void tst_Sasl2Elements::fastRequest_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<std::optional<quint64>>("count");
    QTest::addColumn<bool>("invalidate");

    // An unset count and a false invalidate leave their attributes out altogether, so an absent
    // count stays distinct from a count of 0.
    QTest::newRow("empty") << u"<fast xmlns=\"urn:xmpp:fast:0\"/>"_s << std::optional<quint64>()
                           << false;
    QTest::newRow("count and invalidate")
        << u"<fast xmlns=\"urn:xmpp:fast:0\" count=\"5\" invalidate=\"true\"/>"_s
        << std::optional<quint64>(5) << true;
    // This is 2^64 - 1, the largest value a quint64 can hold. The next number up,
    // 18446744073709551616, is among the malformed counts below.
    QTest::newRow("largest count")
        << u"<fast xmlns=\"urn:xmpp:fast:0\" count=\"18446744073709551615\"/>"_s
        << std::optional<quint64>(18446744073709551615ULL) << false;
}

void tst_Sasl2Elements::fastRequest()
{
    QFETCH(QString, xml);
    QFETCH(std::optional<quint64>, count);
    QFETCH(bool, invalidate);

    QCOMPARE(write(FastRequest {count, invalidate}), xml);
    const auto parsed = FastRequest::fromDom(xmlToDom(xml));
    QVERIFY(parsed);
    // Comparing the optionals themselves checks presence as well as value: an unset count would
    // not equal a count of 0.
    QCOMPARE(parsed->count, count);
    QCOMPARE(parsed->invalidate, invalidate);
}

// Counts that are no unsigned 64-bit decimal number read as unset.
void tst_Sasl2Elements::fastRequestMalformedCount()
{
    // In turn: a sign, an overflow by exactly one, a hexadecimal prefix, a word and an empty
    // attribute. A bad count does not refuse the element, and invalidate='1' is still read next to
    // it.
    for (const auto &text : {u"-1"_s, u"18446744073709551616"_s, u"0x5"_s, u"five"_s, u""_s}) {
        const auto malformed = FastRequest::fromDom(
            xmlToDom(u"<fast xmlns='urn:xmpp:fast:0' count='%1' invalidate='1'/>"_s.arg(text)));
        QVERIFY(malformed);
        QVERIFY2(!malformed->count, qPrintable(text));
        QVERIFY(malformed->invalidate);
    }
}

// Covers the token handed out and the request for one. The time is compared as UTC, and it is
// written back with the Z suffix and without milliseconds, so this literal survives unchanged.
void tst_Sasl2Elements::fastToken()
{
    const auto token = FastToken::fromDom(xmlToDom(
        u"<token xmlns='urn:xmpp:fast:0' expiry='2024-05-01T12:00:00Z' token='s3cr3t'/>"_s));
    QVERIFY(token);
    QCOMPARE(token->expiry, QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC));
    QCOMPARE(token->token, u"s3cr3t"_s);
    QCOMPARE(write(*token),
             u"<token xmlns=\"urn:xmpp:fast:0\" expiry=\"2024-05-01T12:00:00Z\" "
             "token=\"s3cr3t\"/>"_s);

    // An unreadable expiry and a missing token attribute still give a record. Code that uses a
    // parsed token has to check expiry.isValid() and an empty token itself, since fromDom does not
    // refuse them.
    const auto malformed
        = FastToken::fromDom(xmlToDom(u"<token xmlns='urn:xmpp:fast:0' expiry='soon'/>"_s));
    QVERIFY(malformed);
    QVERIFY(!malformed->expiry.isValid());
    QVERIFY(malformed->token.isEmpty());
    // The expiry is always written.
    QCOMPARE(write(*malformed), u"<token xmlns=\"urn:xmpp:fast:0\" expiry=\"\" token=\"\"/>"_s);

    // The mechanism attribute is written even when empty, in the same way as the token's two
    // attributes.
    QCOMPARE(write(FastTokenRequest {}),
             u"<request-token xmlns=\"urn:xmpp:fast:0\" mechanism=\"\"/>"_s);
    const auto request = FastTokenRequest::fromDom(
        xmlToDom(u"<request-token xmlns='urn:xmpp:fast:0' mechanism='HT-SHA-256-NONE'/>"_s));
    QVERIFY(request);
    QCOMPARE(request->mechanism, u"HT-SHA-256-NONE"_s);
}

// Fills every optional part once, to pin the complete child order and the mapping of each element
// to its member. The values are distinct where possible, so a mix-up shows in the field checks at
// the end.
void tst_Sasl2Elements::authenticate()
{
    Sasl2::Authenticate request;
    request.mechanism = u"SCRAM-SHA-1"_s;
    // The member holds raw bytes, and Base64 is applied only on writing. The first three bytes
    // "n,," become "biws", and all 16 bytes become 24 characters including two of padding.
    request.initialResponse = "n,,n=alice,r=abc";
    request.userAgent = Sasl2::UserAgent {
        QUuid::fromString(u"d4565fa7-4d72-4749-b3d3-740edbf87770"_s), u"Korvi"_s, u"Laptop"_s};
    // The initialisers are positional: the tag, the CSI inactive flag, the carbons flag, then
    // stream management with resume and max. Changing the member order in these records changes
    // the meaning of this line.
    request.bindRequest = Bind2Request {u"korvi"_s, true, true, SmEnable {true, 300}};
    request.smResume = SmResume {7, u"prev-id"_s};
    request.tokenRequest = FastTokenRequest {u"HT-SHA-256-NONE"_s};
    // An engaged FastRequest without content is written as a bare fast element. That differs from
    // leaving the optional unset, which writes nothing.
    request.fast = FastRequest {};

    QCOMPARE(write(request),
             u"<authenticate xmlns=\"urn:xmpp:sasl:2\" mechanism=\"SCRAM-SHA-1\">"
             "<initial-response>biwsbj1hbGljZSxyPWFiYw==</initial-response>"
             "<user-agent id=\"d4565fa7-4d72-4749-b3d3-740edbf87770\"><software>Korvi</software>"
             "<device>Laptop</device></user-agent>"
             "<bind xmlns=\"urn:xmpp:bind:0\"><tag>korvi</tag><inactive xmlns=\"urn:xmpp:csi:0\"/>"
             "<enable xmlns=\"urn:xmpp:carbons:2\"/>"
             "<enable xmlns=\"urn:xmpp:sm:3\" resume=\"true\" max=\"300\"/></bind>"
             "<resume xmlns=\"urn:xmpp:sm:3\" h=\"7\" previd=\"prev-id\"/>"
             "<request-token xmlns=\"urn:xmpp:fast:0\" mechanism=\"HT-SHA-256-NONE\"/>"
             "<fast xmlns=\"urn:xmpp:fast:0\"/></authenticate>"_s);

    // Equal text shows that nothing written was lost. The field checks that follow add that each
    // value landed in the right member, which text alone would not show if the reader and the
    // writer confused two of them alike.
    const auto parsed = roundTrip(request);
    QVERIFY(parsed);
    QCOMPARE(parsed->mechanism, request.mechanism);
    QCOMPARE(parsed->initialResponse, request.initialResponse);
    QCOMPARE(parsed->userAgent->id, request.userAgent->id);
    QCOMPARE(parsed->userAgent->software, u"Korvi"_s);
    QCOMPARE(parsed->userAgent->device, u"Laptop"_s);
    QCOMPARE(parsed->bindRequest->tag, u"korvi"_s);
    QVERIFY(parsed->bindRequest->csiInactive);
    QVERIFY(parsed->bindRequest->carbonsEnable);
    QVERIFY(parsed->bindRequest->smEnable);
    QVERIFY(parsed->bindRequest->smEnable->resume);
    QCOMPARE(parsed->bindRequest->smEnable->max, 300u);
    QCOMPARE(parsed->smResume->h, 7u);
    QCOMPARE(parsed->smResume->previd, u"prev-id"_s);
    QCOMPARE(parsed->tokenRequest->mechanism, u"HT-SHA-256-NONE"_s);
    QVERIFY(parsed->fast);
}

// The sparse counterpart of the test above. An empty initial response writes no element and a null
// user agent id no attribute, while the engaged but empty user agent and bind request still appear
// as bare elements.
void tst_Sasl2Elements::authenticateMinimal()
{
    Sasl2::Authenticate request;
    request.mechanism = u"ANONYMOUS"_s;
    request.userAgent = Sasl2::UserAgent {};
    request.bindRequest = Bind2Request {};
    QCOMPARE(write(request),
             u"<authenticate xmlns=\"urn:xmpp:sasl:2\" mechanism=\"ANONYMOUS\"><user-agent/>"
             "<bind xmlns=\"urn:xmpp:bind:0\"/></authenticate>"_s);

    const auto parsed = Sasl2::Authenticate::fromDom(
        xmlToDom(u"<authenticate xmlns='urn:xmpp:sasl:2' mechanism='PLAIN'>"
                 "<initial-response>AGFsaWNlAHBlbmNpbA==</initial-response>"
                 "<user-agent id='not a uuid'/></authenticate>"_s));
    QVERIFY(parsed);
    // The length is passed explicitly because the data begins with a null byte and has another in
    // the middle; as a plain C string it would be empty. The 13 bytes are 1 + 5 + 1 + 6.
    QCOMPARE(parsed->initialResponse, QByteArray("\0alice\0pencil", 13));
    QVERIFY(parsed->userAgent);
    // An id that is no UUID becomes a null QUuid, and neither the user agent nor the whole request
    // is refused for it.
    QVERIFY(parsed->userAgent->id.isNull());
    QVERIFY(!parsed->bindRequest);
    QVERIFY(!parsed->smResume);
    QVERIFY(!parsed->tokenRequest);
    QVERIFY(!parsed->fast);
}

void tst_Sasl2Elements::challengeAndResponse_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("data") << QByteArray("r=abc,s=c2FsdA==,i=4096")
                          << u"cj1hYmMscz1jMkZzZEE9PSxpPTQwOTY="_s;
    // The bytes 00 FF 0A encode to "AP8K". Null, non-UTF-8 and newline bytes must come through
    // unchanged, so the value can't pass through text decoding; the length 3 keeps the leading
    // null byte in the array.
    QTest::newRow("binary") << QByteArray("\0\xff\n", 3) << u"AP8K"_s;
    // An empty element is a valid challenge or response with no data. Null and empty byte arrays
    // compare equal in Qt, so it doesn't matter which of the two the parser returns.
    QTest::newRow("empty") << QByteArray() << QString();
}

void tst_Sasl2Elements::challengeAndResponse()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, text);

    const auto challenge = Sasl2::Challenge::fromDom(
        xmlToDom(u"<challenge xmlns='urn:xmpp:sasl:2'>%1</challenge>"_s.arg(text)));
    QVERIFY(challenge);
    QCOMPARE(challenge->value, value);
    const auto response = Sasl2::Response::fromDom(
        xmlToDom(u"<response xmlns='urn:xmpp:sasl:2'>%1</response>"_s.arg(text)));
    QVERIFY(response);
    QCOMPARE(response->value, value);

    // Goes from value to XML and back, so it does not depend on how the writer formats an empty
    // element.
    QCOMPARE(Sasl2::Response::fromDom(xmlToDom(write(Sasl2::Response {value})))->value, value);
    QCOMPARE(Sasl2::Challenge::fromDom(xmlToDom(write(Sasl2::Challenge {value})))->value, value);
    // Only the start is compared, since the rest varies with the row. It pins the element name and
    // the namespace, the parts that set a response apart from a challenge with the same payload.
    QVERIFY(write(Sasl2::Response {value}).startsWith(u"<response xmlns=\"urn:xmpp:sasl:2\""));
}

void tst_Sasl2Elements::success_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<std::optional<QByteArray>>("additionalData");
    QTest::addColumn<QString>("jid");

    const auto jid
        = u"<authorization-identifier>alice@example.org/korvi.Xy1</authorization-identifier>"_s;
    QTest::newRow("without additional data")
        << jid << true << std::optional<QByteArray>() << u"alice@example.org/korvi.Xy1"_s;
    // Present but empty data must stay distinct from absent data, hence an engaged optional around
    // an empty array here and an unset one in the row above.
    QTest::newRow("empty additional data")
        << u"<additional-data/>"_s + jid << true << std::optional<QByteArray>(QByteArray())
        << u"alice@example.org/korvi.Xy1"_s;
    QTest::newRow("additional data")
        << u"<additional-data>dj1ybUY5cHFWOFM3c3VBb1pXamE0ZEpSa0ZzS1E9</additional-data>"_s + jid
        << true << std::optional<QByteArray>("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=")
        << u"alice@example.org/korvi.Xy1"_s;
    // A missing identifier is accepted and reads as an empty string, so a caller that needs a JID
    // has to check for it.
    QTest::newRow("no identifier") << QString() << true << std::optional<QByteArray>() << QString();
}

void tst_Sasl2Elements::success()
{
    QFETCH(QString, content);
    QFETCH(bool, accepted);
    QFETCH(std::optional<QByteArray>, additionalData);
    QFETCH(QString, jid);

    const auto success = Sasl2::Success::fromDom(
        xmlToDom(u"<success xmlns='urn:xmpp:sasl:2'>%1</success>"_s.arg(content)));
    QCOMPARE(success.has_value(), accepted);
    if (!accepted) {
        return;
    }
    QCOMPARE(success->additionalData, additionalData);
    QCOMPARE(success->authorizationIdentifier, jid);
    // None of the rows contains bound or token, so both must stay unset.
    QVERIFY(!success->bound);
    QVERIFY(!success->token);
    // For the row without an identifier the output differs from the input, as an empty
    // authorization-identifier is added. It still passes because roundTrip compares two outputs
    // with each other, not with the original XML.
    QVERIFY(roundTrip(*success));
}

// Stream management results occur at two levels here, inside bound and directly in success, and
// each must be stored at the level where it was found. The bound element holds both failed and
// enabled, which are read independently of each other.
void tst_Sasl2Elements::successRoundTrip()
{
    const auto success = Sasl2::Success::fromDom(xmlToDom(
        u"<success xmlns='urn:xmpp:sasl:2'>"
        "<authorization-identifier>alice@example.org/korvi.Xy1</authorization-identifier>"
        "<bound xmlns='urn:xmpp:bind:0'>"
        "<failed xmlns='urn:xmpp:sm:3'><item-not-found "
        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></failed>"
        "<enabled xmlns='urn:xmpp:sm:3' id='sm-1' resume='true' max='600'/></bound>"
        "<resumed xmlns='urn:xmpp:sm:3' h='12' previd='sm-0'/>"
        "<token xmlns='urn:xmpp:fast:0' expiry='2030-01-01T00:00:00Z' token='WXZzciBwYmFm'/>"
        "</success>"_s));
    QVERIFY(success);
    QVERIFY(success->bound);
    QVERIFY(success->bound->smFailed);
    QCOMPARE(success->bound->smFailed->error, KorviStanza::Error::ItemNotFound);
    QVERIFY(success->bound->smEnabled);
    QCOMPARE(success->bound->smEnabled->id, u"sm-1"_s);
    QVERIFY(success->bound->smEnabled->resume);
    QCOMPARE(success->bound->smEnabled->max, 600u);
    QVERIFY(success->smResumed);
    QCOMPARE(success->smResumed->h, 12u);
    QCOMPARE(success->smResumed->previd, u"sm-0"_s);
    // The only failed element is nested in bound, so it must not show up at the success level as
    // well.
    QVERIFY(!success->smFailed);
    QVERIFY(success->token);
    QCOMPARE(success->token->token, u"WXZzciBwYmFm"_s);
    QCOMPARE(success->token->expiry, QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC));

    const auto parsed = roundTrip(*success);
    QVERIFY(parsed);
    // Written in the fixed order with the identifier always present.
    QCOMPARE(write(Sasl2::Success {}),
             u"<success xmlns=\"urn:xmpp:sasl:2\"><authorization-identifier/></success>"_s);
}

// The condition is carried as an int, and the 0 in the refused rows is a filler that the test does
// not compare.
void tst_Sasl2Elements::failure_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("condition");
    QTest::addColumn<QString>("text");

    // The condition element needs this namespace of its own, while text has no xmlns and inherits
    // urn:xmpp:sasl:2 from the enclosing failure element.
    const auto saslNs = u"xmlns='urn:ietf:params:xml:ns:xmpp-sasl'"_s;
    QTest::newRow("not-authorized without text")
        << u"<not-authorized %1/>"_s.arg(saslNs) << true << int(Sasl::ErrorCondition::NotAuthorized)
        << QString();
    QTest::newRow("with text") << u"<account-disabled %1/><text>Call the admin</text>"_s.arg(saslNs)
                               << true << int(Sasl::ErrorCondition::AccountDisabled)
                               << u"Call the admin"_s;
    // The condition is searched for among the children, not expected first. Writing puts it before
    // the text again, so this input comes back in a different order.
    QTest::newRow("condition after another child")
        << u"<text>first</text><aborted %1/>"_s.arg(saslNs) << true
        << int(Sasl::ErrorCondition::Aborted) << u"first"_s;
    // The namespace is right, but bad-auth is not a recognised condition. The whole failure is
    // then refused rather than mapped to some default, as with too-tired below.
    QTest::newRow("bad-auth") << u"<bad-auth %1/>"_s.arg(saslNs) << false << 0 << QString();
    QTest::newRow("condition in another namespace")
        << u"<not-authorized xmlns='urn:xmpp:sasl:2'/>"_s << false << 0 << QString();
    QTest::newRow("unknown condition")
        << u"<too-tired %1/>"_s.arg(saslNs) << false << 0 << QString();
    // A text alone does not make a failure; without a condition nothing is returned.
    QTest::newRow("no condition") << u"<text>no reason</text>"_s << false << 0 << QString();
}

void tst_Sasl2Elements::failure()
{
    QFETCH(QString, content);
    QFETCH(bool, accepted);
    QFETCH(int, condition);
    QFETCH(QString, text);

    const auto failure = Sasl2::Failure::fromDom(
        xmlToDom(u"<failure xmlns='urn:xmpp:sasl:2'>%1</failure>"_s.arg(content)));
    QCOMPARE(failure.has_value(), accepted);
    if (accepted) {
        QCOMPARE(int(failure->condition), condition);
        QCOMPARE(failure->text, text);
        QVERIFY(roundTrip(*failure));
    }
}

// Pins the order of condition before text, and that an empty text leaves its element out.
void tst_Sasl2Elements::failureWrite()
{
    QCOMPARE(write(Sasl2::Failure {Sasl::ErrorCondition::MalformedRequest, u"Bad"_s}),
             u"<failure xmlns=\"urn:xmpp:sasl:2\"><malformed-request "
             "xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/><text>Bad</text></failure>"_s);
    QCOMPARE(write(Sasl2::Failure {Sasl::ErrorCondition::Aborted, {}}),
             u"<failure xmlns=\"urn:xmpp:sasl:2\"><aborted "
             "xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/></failure>"_s);
}

void tst_Sasl2Elements::continueElement_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QList<QString>>("tasks");

    QTest::newRow("two tasks")
        << u"<additional-data>SSdtIEJlZWJsZWJyb3g=</additional-data><tasks><task>HOTP-EXAMPLE"
           "</task><task>TOTP-EXAMPLE</task></tasks><text>Second factor</text>"_s
        << true << QList<QString> {u"HOTP-EXAMPLE"_s, u"TOTP-EXAMPLE"_s};
    // At least one task is required, so an empty list is refused just like a missing tasks
    // element.
    QTest::newRow("empty tasks") << u"<tasks/>"_s << false << QList<QString>();
    QTest::newRow("no tasks") << u"<text>hello</text>"_s << false << QList<QString>();
    // A task counts only inside tasks. The one outside is ignored, the list stays empty and the
    // element is refused.
    QTest::newRow("task outside tasks")
        << u"<task>HOTP</task><tasks/>"_s << false << QList<QString>();
}

void tst_Sasl2Elements::continueElement()
{
    QFETCH(QString, content);
    QFETCH(bool, accepted);
    QFETCH(QList<QString>, tasks);

    const auto parsed = Sasl2::Continue::fromDom(
        xmlToDom(u"<continue xmlns='urn:xmpp:sasl:2'>%1</continue>"_s.arg(content)));
    QCOMPARE(parsed.has_value(), accepted);
    if (!accepted) {
        return;
    }
    QCOMPARE(QList<QString>(parsed->tasks.begin(), parsed->tasks.end()), tasks);
    QCOMPARE(parsed->additionalData, QByteArray("I'm Beeblebrox"));
    QCOMPARE(parsed->text, u"Second factor"_s);
    QVERIFY(roundTrip(*parsed));

    // Stands after the early return and so runs for the accepted row only. Empty additional data
    // and an empty text both leave their elements out.
    QCOMPARE(write(Sasl2::Continue {{}, {u"HOTP"_s}, {}}),
             u"<continue xmlns=\"urn:xmpp:sasl:2\"><tasks><task>HOTP</task></tasks></continue>"_s);
}

// An abort without text is a valid bare element, and text is its only content.
void tst_Sasl2Elements::abort()
{
    QCOMPARE(write(Sasl2::Abort {u"SASL 2 tasks are not supported."_s}),
             u"<abort xmlns=\"urn:xmpp:sasl:2\"><text>SASL 2 tasks are not supported.</text>"
             "</abort>"_s);
    QCOMPARE(write(Sasl2::Abort {}), u"<abort xmlns=\"urn:xmpp:sasl:2\"/>"_s);
    const auto parsed = Sasl2::Abort::fromDom(
        xmlToDom(u"<abort xmlns='urn:xmpp:sasl:2'><text>x</text></abort>"_s));
    QVERIFY(parsed);
    QCOMPARE(parsed->text, u"x"_s);
}

// These elements resemble accepted ones, and several are complete inside: the SASL 1 failure has a
// condition in the right namespace and the continue has a task. What is wrong is the namespace of
// the root, so a parser that checks only the tag name would accept them.
void tst_Sasl2Elements::otherElementsRefused_data()
{
    QTest::addColumn<QString>("xml");

    QTest::newRow("SASL 1 success") << u"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"_s;
    QTest::newRow("SASL 1 challenge")
        << u"<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>YQ==</challenge>"_s;
    QTest::newRow("SASL 1 failure")
        << u"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><aborted/></failure>"_s;
    QTest::newRow("authentication without namespace") << u"<authentication/>"_s;
    QTest::newRow("bind of resource binding")
        << u"<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"_s;
    QTest::newRow("fast of another version") << u"<fast xmlns='urn:xmpp:fast:1'/>"_s;
    QTest::newRow("continue of another namespace") << u"<continue xmlns='urn:xmpp:sasl:1'>"
                                                      "<tasks><task>A</task></tasks></continue>"_s;
}

// Runs each of the 16 parsers on each of the 7 rows. Each parser has to check its own root,
// because some share a tag: Bind2Feature and Bind2Request both stand for a bind in
// urn:xmpp:bind:0, and FastFeature and FastRequest for a fast in urn:xmpp:fast:0.
void tst_Sasl2Elements::otherElementsRefused()
{
    QFETCH(QString, xml);
    const auto el = xmlToDom(xml);

    QVERIFY(!Sasl2::StreamFeature::fromDom(el));
    QVERIFY(!Sasl2::UserAgent::fromDom(el));
    QVERIFY(!Sasl2::Authenticate::fromDom(el));
    QVERIFY(!Sasl2::Challenge::fromDom(el));
    QVERIFY(!Sasl2::Response::fromDom(el));
    QVERIFY(!Sasl2::Success::fromDom(el));
    QVERIFY(!Sasl2::Failure::fromDom(el));
    QVERIFY(!Sasl2::Continue::fromDom(el));
    QVERIFY(!Sasl2::Abort::fromDom(el));
    QVERIFY(!Bind2Feature::fromDom(el));
    QVERIFY(!Bind2Request::fromDom(el));
    QVERIFY(!Bind2Bound::fromDom(el));
    QVERIFY(!FastFeature::fromDom(el));
    QVERIFY(!FastTokenRequest::fromDom(el));
    QVERIFY(!FastToken::fromDom(el));
    QVERIFY(!FastRequest::fromDom(el));
}

// A feature has three states: Disabled when its element is absent, Enabled when it is present, and
// Required when it contains a required child. The modes are stored as int and cast back to int for
// comparison in the test.
void tst_Sasl2Elements::features_data()
{
    using Mode = KorviStreamFeatures::Mode;
    QTest::addColumn<QString>("children");
    QTest::addColumn<int>("tls");
    QTest::addColumn<int>("bind");
    QTest::addColumn<int>("sm");

    QTest::newRow("empty") << QString() << int(Mode::Disabled) << int(Mode::Disabled)
                           << int(Mode::Disabled);
    QTest::newRow("starttls required")
        << u"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"_s
        << int(Mode::Required) << int(Mode::Disabled) << int(Mode::Disabled);
    QTest::newRow("starttls offered")
        << u"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_s << int(Mode::Enabled)
        << int(Mode::Disabled) << int(Mode::Disabled);
    QTest::newRow("starttls in another namespace")
        << u"<starttls xmlns='urn:example:tls'><required/></starttls>"_s << int(Mode::Disabled)
        << int(Mode::Disabled) << int(Mode::Disabled);
    // The namespace is checked on the feature element but not on its required child, so required
    // in urn:other still gives Required. The row above shows the opposite case, where starttls
    // itself is in a foreign namespace.
    QTest::newRow("required in any namespace")
        << u"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required xmlns='urn:other'/>"
           "</starttls><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"_s
        << int(Mode::Required) << int(Mode::Enabled) << int(Mode::Disabled);
    // The second sm has a required child, but the mode stays Enabled: a later duplicate neither
    // replaces nor upgrades the first.
    QTest::newRow("only the first element counts")
        << u"<sm xmlns='urn:xmpp:sm:3'/><sm xmlns='urn:xmpp:sm:3'><required/></sm>"_s
        << int(Mode::Disabled) << int(Mode::Disabled) << int(Mode::Enabled);
}

void tst_Sasl2Elements::features()
{
    QFETCH(QString, children);
    QFETCH(int, tls);
    QFETCH(int, bind);
    QFETCH(int, sm);

    KorviStreamFeatures features;
    features.parse(featuresElement(children));
    QCOMPARE(int(features.tlsMode()), tls);
    QCOMPARE(int(features.bindMode()), bind);
    QCOMPARE(int(features.streamManagementMode()), sm);
    // No row contains a session element, so this mode must stay Disabled throughout.
    QCOMPARE(features.sessionMode(), KorviStreamFeatures::Disabled);
    QVERIFY(!features.isXmppStanza());
}

// Parsing replaces everything, also what the element lacks.
void tst_Sasl2Elements::featuresOverwrite()
{
    KorviStreamFeatures features;
    // None of these elements has a required child, so every mode read from them is Enabled.
    // Setting everything first matters: if a field were still at its default, the second parse
    // could leave it untouched without being noticed.
    features.parse(featuresElement(
        u"<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
        "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>"
        "<auth xmlns='http://jabber.org/features/iq-auth'/>"
        "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
        "<sm xmlns='urn:xmpp:sm:3'/><csi xmlns='urn:xmpp:csi:0'/>"
        "<register xmlns='http://jabber.org/features/iq-register'/>"
        "<sub xmlns='urn:xmpp:features:pre-approval'/><ver xmlns='urn:xmpp:features:rosterver'/>"
        "<compression xmlns='http://jabber.org/features/compress'><method>zlib</method>"
        "<method>lzw</method></compression>"
        "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-1"
        "</mechanism><mechanism>PLAIN</mechanism></mechanisms>"
        "<authentication xmlns='urn:xmpp:sasl:2'><mechanism>SCRAM-SHA-1</mechanism>"
        "</authentication>"_s));
    QCOMPARE(features.bindMode(), KorviStreamFeatures::Enabled);
    QCOMPARE(features.sessionMode(), KorviStreamFeatures::Enabled);
    QCOMPARE(features.nonSaslAuthMode(), KorviStreamFeatures::Enabled);
    QCOMPARE(features.tlsMode(), KorviStreamFeatures::Enabled);
    QCOMPARE(features.streamManagementMode(), KorviStreamFeatures::Enabled);
    QCOMPARE(features.clientStateIndicationMode(), KorviStreamFeatures::Enabled);
    QCOMPARE(features.registerMode(), KorviStreamFeatures::Enabled);
    QVERIFY(features.preApprovedSubscriptionsSupported());
    QVERIFY(features.rosterVersioningSupported());
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
    // so the comma between the list entries would otherwise split the macro's arguments. The
    // one-entry list below has no comma and does without.
    QCOMPARE(features.compressionMethods(), (QList<QString> {u"zlib"_s, u"lzw"_s}));
    QCOMPARE(features.authMechanisms(), (QList<QString> {u"SCRAM-SHA-1"_s, u"PLAIN"_s}));
    QVERIFY(features.sasl2Feature());
    QCOMPARE(features.sasl2Feature()->mechanisms, QList<QString> {u"SCRAM-SHA-1"_s});

    // Must be taken before the second parse. It then shows whether parsing changes data that the
    // two objects might share.
    const auto copy = features;
    // The argument is an empty string, so this parses a features element with no children, and
    // every getter must return to its initial state.
    features.parse(featuresElement({}));
    QCOMPARE(features.bindMode(), KorviStreamFeatures::Disabled);
    QCOMPARE(features.sessionMode(), KorviStreamFeatures::Disabled);
    QCOMPARE(features.nonSaslAuthMode(), KorviStreamFeatures::Disabled);
    QCOMPARE(features.tlsMode(), KorviStreamFeatures::Disabled);
    QCOMPARE(features.streamManagementMode(), KorviStreamFeatures::Disabled);
    QCOMPARE(features.clientStateIndicationMode(), KorviStreamFeatures::Disabled);
    QCOMPARE(features.registerMode(), KorviStreamFeatures::Disabled);
    QVERIFY(!features.preApprovedSubscriptionsSupported());
    QVERIFY(!features.rosterVersioningSupported());
    QVERIFY(features.compressionMethods().isEmpty());
    QVERIFY(features.authMechanisms().isEmpty());
    QVERIFY(!features.sasl2Feature());
    // The copy keeps its own data.
    QCOMPARE(copy.bindMode(), KorviStreamFeatures::Enabled);
    QVERIFY(copy.sasl2Feature());
}

void tst_Sasl2Elements::featuresWrite()
{
    KorviStreamFeatures features;
    // A default-constructed object writes nothing but the bare element, so disabled modes, false
    // flags and empty lists leave no trace in the XML.
    QCOMPARE(writeFeatures(features),
             u"<stream:features xmlns:stream=\"http://etherx.jabber.org/streams\"/>"_s);

    // Stream management is set before bind, but bind comes first in the output: the order is fixed
    // by the writer and not by the order of the setter calls. Required adds a required child,
    // while Enabled gives an empty element.
    features.setStreamManagementMode(KorviStreamFeatures::Required);
    features.setBindMode(KorviStreamFeatures::Enabled);
    features.setRosterVersioningSupported(true);
    features.setAuthMechanisms({u"SCRAM-SHA-1"_s, u"PLAIN"_s});
    QCOMPARE(writeFeatures(features),
             u"<stream:features xmlns:stream=\"http://etherx.jabber.org/streams\">"
             "<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/>"
             "<sm xmlns=\"urn:xmpp:sm:3\"><required/></sm>"
             "<ver xmlns=\"urn:xmpp:features:rosterver\"/>"
             "<mechanisms xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><mechanism>SCRAM-SHA-1"
             "</mechanism><mechanism>PLAIN</mechanism></mechanisms></stream:features>"_s);
}

// Builds the object through setters, writes it, parses the text into a fresh object and writes
// that again. Starting from a new object matters, since values left over from the first one could
// hide something the parser missed.
void tst_Sasl2Elements::featuresRoundTrip()
{
    KorviStreamFeatures features;
    features.setBindMode(KorviStreamFeatures::Required);
    features.setSessionMode(KorviStreamFeatures::Enabled);
    features.setNonSaslAuthMode(KorviStreamFeatures::Enabled);
    features.setTlsMode(KorviStreamFeatures::Required);
    features.setStreamManagementMode(KorviStreamFeatures::Required);
    features.setClientStateIndicationMode(KorviStreamFeatures::Enabled);
    features.setRegisterMode(KorviStreamFeatures::Required);
    features.setPreApprovedSubscriptionsSupported(true);
    features.setCompressionMethods({u"zlib"_s});
    features.setAuthMechanisms({u"SCRAM-SHA-1"_s, u"PLAIN"_s});
    Sasl2::StreamFeature sasl2;
    sasl2.mechanisms = {u"SCRAM-SHA-256"_s};
    sasl2.bind2Feature = Bind2Feature {{u"urn:xmpp:carbons:2"_s}};
    sasl2.fast = FastFeature {{u"HT-SHA-256-NONE"_s}, false};
    // Together with bind2Feature and fast this fills all three inline offers, so the nested SASL 2
    // element is covered inside the features element too.
    sasl2.streamResumptionAvailable = true;
    features.setSasl2Feature(sasl2);

    const auto xml = writeFeatures(features);
    const auto element = xmlToDom(xml);
    QVERIFY(KorviStreamFeatures::isStreamFeatures(element));
    KorviStreamFeatures parsed;
    parsed.parse(element);
    // Equal text covers all that is written. The getters after it check that a few values also
    // read back correctly through the public interface.
    QCOMPARE(writeFeatures(parsed), xml);
    QCOMPARE(parsed.registerMode(), KorviStreamFeatures::Required);
    QCOMPARE(parsed.streamManagementMode(), KorviStreamFeatures::Required);
    QCOMPARE(parsed.authMechanisms(), (QList<QString> {u"SCRAM-SHA-1"_s, u"PLAIN"_s}));
    QVERIFY(parsed.sasl2Feature()->streamResumptionAvailable);
}

// The result depends on the local name and the namespace together, not on the prefix. The last two
// rows each get one of them wrong: features in jabber:client, and error in the streams namespace.
void tst_Sasl2Elements::isStreamFeatures_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("result");

    QTest::newRow("prefixed")
        << u"<stream:features xmlns:stream='http://etherx.jabber.org/streams'/>"_s << true;
    QTest::newRow("default namespace")
        << u"<features xmlns='http://etherx.jabber.org/streams'/>"_s << true;
    QTest::newRow("client namespace") << u"<features xmlns='jabber:client'/>"_s << false;
    QTest::newRow("other name")
        << u"<stream:error xmlns:stream='http://etherx.jabber.org/streams'/>"_s << false;
}

void tst_Sasl2Elements::isStreamFeatures()
{
    QFETCH(QString, xml);
    QFETCH(bool, result);
    QCOMPARE(KorviStreamFeatures::isStreamFeatures(xmlToDom(xml)), result);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output has to be
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Sasl2Elements)
#include "tst_sasl2elements.moc"
