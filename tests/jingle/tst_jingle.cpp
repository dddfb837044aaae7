// SPDX-License-Identifier: LGPL-2.1-or-later
// Jingle value elements: reasons, candidates, RTP descriptions and payload types, SRTP, RTCP
// feedback, header extensions, contents, message initiation and call invitations.
#include "korvicallinviteelement.h"
#include "korvijinglecandidate.h"
#include "korvijingleiq.h"
#include "korvijinglemessageinitiationelement.h"
#include "korvijinglepayloadtype.h"
#include "korvijinglereason.h"
#include "korvijinglertpdescription.h"
#include "korvijinglertpencryption.h"
#include "korvijinglertpfeedbackproperty.h"
#include "korvijinglertpheaderextensionproperty.h"
#include "korvisdpparameter.h"
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QFile>
#include <QTest>
#include <QXmlStreamWriter>

#include <functional>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

// Checks how Jingle, message initiation and call invitation values are turned into XML and read
// back, comparing exact text on the writing side and fields on the reading side. Test XML goes
// through parseXml() or parseChild() into a value's parse(), while written() and roundTrip() drive
// toXml(). Slots with a _data partner run once for each row the partner adds. Many parse tests
// start from a value that already holds other data, so a field that parse() forgets to reset shows
// up as a failure. The slots share no state except the list of documents kept inside parseXml().
// The metatype declarations let the enums serve as column types.
Q_DECLARE_METATYPE(KorviJingleReason::Type)
Q_DECLARE_METATYPE(KorviJingleReason::RtpErrorCondition)
Q_DECLARE_METATYPE(KorviJingleCandidate::Type)
Q_DECLARE_METATYPE(KorviJingleRtpHeaderExtensionProperty::Senders)
Q_DECLARE_METATYPE(KorviJingleMessageInitiationElement::Type)
Q_DECLARE_METATYPE(KorviCallInviteElement::Type)

namespace {

// The namespace a content element inherits from its jingle parent. It is a plain character
// pointer, hence the fromLatin1() calls where roundTrip() wants a QString.
constexpr auto nsJingle = "urn:xmpp:jingle:1";

// Turns a literal into a DOM element with namespace processing switched on, so that namespaceURI()
// and inherited default namespaces work as they do for received stanzas. A literal that does not
// parse ends the whole test program instead of failing one row, because a typing error in a test
// says nothing about the tested classes.
QDomElement parseXml(const QString &xml)
{
    // The returned element must not outlive its document.
    static QList<QDomDocument> documents;
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("test XML does not parse: %s", qPrintable(xml));
    }
    // QDomDocument is a handle to shared data, so the copy in the list keeps the node tree alive
    // after the local handle goes out of scope. The list only grows, which is acceptable for a
    // short test run.
    documents.append(document);
    return document.documentElement();
}

// The first child element of a wrapper, for elements that rely on an enclosing namespace.
QDomElement parseChild(const QString &xml)
{
    // Text before the child is skipped. If the wrapper has no child element the result is a null
    // element, which is what roundTrip() hands to parse() when toXml() wrote nothing.
    return parseXml(xml).firstChildElement();
}

// Serialises a value with no parent element, no XML declaration and no added indentation, so the
// result can be compared character by character, attribute order included. An empty string means
// that toXml() chose to write nothing, and several tests rely on that. T needs only a toXml() that
// takes a stream writer.
template<typename T> QString written(const T &value)
{
    QString xml;
    QXmlStreamWriter writer(&xml);
    value.toXml(&writer);
    return xml;
}

// Writes the value inside an element of the given namespace and reads back its first child, so
// that elements without a namespace declaration of their own are read as a peer would.
template<typename T>
T roundTrip(const T &value, const QString &parentTag = u"wrapper"_s,
            const QString &parentNamespace = u"urn:example:wrapper"_s)
{
    // The wrapper's start tag has to be open before the default namespace is declared, since the
    // declaration is then added to that tag. A value that writes its own xmlns overrides it; one
    // that does not, such as a candidate or a content, ends up in parentNamespace after reading.
    QString xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartElement(parentTag);
    writer.writeDefaultNamespace(parentNamespace);
    value.toXml(&writer);
    writer.writeEndElement();

    // Parsing goes into a default constructed value, so a field the writer left out comes back as
    // the type's default and not as the original's value.
    T result;
    result.parse(parseChild(xml));
    return result;
}

// Builds a payload type with the four fields that equality can look at. Packet times, parameters
// and feedback stay at their defaults. A null name, a clock rate of 0 and a channel count of 1 are
// values that the writer leaves out, as payloadTypeWrite_data() shows.
KorviJinglePayloadType payloadType(quint8 id, const QString &name, quint32 clockrate,
                                   quint8 channels = 1)
{
    KorviJinglePayloadType type;
    type.setId(id);
    type.setName(name);
    type.setClockrate(clockrate);
    type.setChannels(channels);
    return type;
}

// Loads a stanza from the jingle test data directory. Outer white space is trimmed, so a final
// newline in the file does not become part of the XML. A missing file stops the program, since the
// tests that need it could not give a meaningful result.
QString readFixture(const QString &name)
{
    QFile file(KorviTest::dataPath(u"jingle/"_s + name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing fixture %s", qPrintable(name));
    }
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace

// Qt Test calls the private slots in declaration order and pairs a slot with its _data partner by
// name, so renaming one of a pair without the other leaves QFETCH without its columns. The class
// has no fields: each test builds its own values, and the order of the slots carries no meaning.
class tst_Jingle : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // SDP parameters, RTCP feedback, header extensions
    void sdpParameter();
    void feedbackPropertyWrite_data();
    void feedbackPropertyWrite();
    void feedbackPropertyParse();
    void feedbackInterval_data();
    void feedbackInterval();
    void headerExtensionSenders_data();
    void headerExtensionSenders();
    void headerExtensionParse();
    void recognisers_data();
    void recognisers();

    // payload types and descriptions
    void payloadTypeParse_data();
    void payloadTypeParse();
    void payloadTypeWrite_data();
    void payloadTypeWrite();
    void payloadTypeParameters();
    void payloadTypeFeedback();
    void payloadTypeEquality_data();
    void payloadTypeEquality();
    void payloadTypeSharing();
    void descriptionParse();
    void descriptionWrite();

    // SRTP
    void encryptionRequired_data();
    void encryptionRequired();
    void encryptionWrite();
    void cryptoElementParse();

    // candidates
    void candidateDefault();
    void candidatePort_data();
    void candidatePort();
    void candidateParse();
    void candidateRoundTrip();

    // reasons
    void reasonParse_data();
    void reasonParse();
    void reasonWrite_data();
    void reasonWrite();
    void reasonOutOfRange();

    // contents
    void contentParse();
    void contentWrite();
    void contentRoundTrip();
    void contentWritesNothingWithoutIdentity_data();
    void contentWritesNothingWithoutIdentity();
    void contentDescriptionNeedsPayloadTypes();
    void contentEncryption();
    void contentTransport();
    void contentTransportWithoutCandidates_data();
    void contentTransportWithoutCandidates();
    void contentFingerprint_data();
    void contentFingerprint();
    void contentFingerprintKeptWhenRefused();
    void contentHostileInput_data();
    void contentHostileInput();

    // message initiation
    void messageInitiationRecognise_data();
    void messageInitiationRecognise();
    void messageInitiationParse();
    void messageInitiationParseReject();
    void messageInitiationParseFinish();
    void messageInitiationWrite_data();
    void messageInitiationWrite();
    void messageInitiationRoundTrip();
    void messageInitiationDescriptionAccessors();
    void messageInitiationFixtures_data();
    void messageInitiationFixtures();

    // call invitations
    void callInviteRecognise_data();
    void callInviteRecognise();
    void callInviteParse_data();
    void callInviteParse();
    void callInviteParseChildren();
    void callInviteWrite_data();
    void callInviteWrite();
};

// A parameter without a value is written with no value attribute at all. A payload type handles
// the same case differently and writes value="" for it, see payloadTypeParameters(). The element
// is accepted in a foreign namespace here because its parents decide which namespace counts.
void tst_Jingle::sdpParameter()
{
    KorviSdpParameter parameter;
    parameter.setName(u"apt"_s);
    QCOMPARE(written(parameter), u"<parameter name=\"apt\"/>"_s);
    parameter.setValue(u"100"_s);
    QCOMPARE(written(parameter), u"<parameter name=\"apt\" value=\"100\"/>"_s);

    KorviSdpParameter parsed;
    parsed.parse(parseXml(u"<parameter xmlns='urn:other' name='a' value='b'/>"_s));
    QCOMPARE(parsed.name(), u"a"_s);
    QCOMPARE(parsed.value(), u"b"_s);
    // The same object is parsed again from an element with no attributes, which shows that absent
    // attributes clear the old "a" and "b" and do not leave them in place.
    parsed.parse(parseXml(u"<parameter/>"_s));
    QVERIFY(parsed.name().isEmpty());
    QVERIFY(parsed.value().isEmpty());
}

// The rows differ only in type and subtype, because feedbackPropertyWrite() always adds one
// parameter named rpsi. Whether that parameter appears in the output therefore depends on the
// subtype alone: with "pli" or "fir" it is dropped, with a null subtype it is written as a child.
void tst_Jingle::feedbackPropertyWrite_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subtype");
    QTest::addColumn<QString>("xml");

    QTest::newRow("subtype wins over parameters")
        << u"nack"_s << u"pli"_s
        << u"<rtcp-fb xmlns=\"urn:xmpp:jingle:apps:rtp:rtcp-fb:0\" type=\"nack\" subtype=\"pli\"/>"_s;
    QTest::newRow("parameters without subtype")
        << u"nack"_s << QString()
        << u"<rtcp-fb xmlns=\"urn:xmpp:jingle:apps:rtp:rtcp-fb:0\" type=\"nack\">"
           "<parameter name=\"rpsi\"/></rtcp-fb>"_s;
    QTest::newRow("empty type is still written")
        << QString() << u"fir"_s
        << u"<rtcp-fb xmlns=\"urn:xmpp:jingle:apps:rtp:rtcp-fb:0\" type=\"\" subtype=\"fir\"/>"_s;
}

void tst_Jingle::feedbackPropertyWrite()
{
    QFETCH(QString, type);
    QFETCH(QString, subtype);
    QFETCH(QString, xml);

    KorviSdpParameter parameter;
    parameter.setName(u"rpsi"_s);
    KorviJingleRtpFeedbackProperty property(type, subtype);
    property.setParameters({parameter});
    QCOMPARE(written(property), xml);
}

// Parameters of a feedback element must share its namespace. The first one inherits it from the
// parent and is kept, the one declared in urn:other is dropped, which leaves a list of one.
// Payload types are more lenient and count parameters from foreign namespaces too.
void tst_Jingle::feedbackPropertyParse()
{
    KorviJingleRtpFeedbackProperty property;
    property.parse(parseXml(u"<rtcp-fb xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0' type='nack' "
                            "subtype='sli'><parameter name='inherited' value='1'/>"
                            "<parameter xmlns='urn:other' name='foreign'/></rtcp-fb>"_s));
    QCOMPARE(property.type(), u"nack"_s);
    QCOMPARE(property.subtype(), u"sli"_s);
    QCOMPARE(property.parameters().size(), 1);
    QCOMPARE(property.parameters().constFirst().name(), u"inherited"_s);
    QCOMPARE(property.parameters().constFirst().value(), u"1"_s);

    // A second parse replaces everything.
    property.parse(parseXml(u"<rtcp-fb xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0' type='ccm'/>"_s));
    QCOMPARE(property.type(), u"ccm"_s);
    QVERIFY(property.subtype().isEmpty());
    QVERIFY(property.parameters().isEmpty());
}

// A value that is not a whole unsigned 32-bit number becomes 0. The limit is inclusive: 4294967295
// is kept and 4294967296 is not. "-1" must not wrap round to 4294967295, and "50ms" must not be
// cut down to 50.
void tst_Jingle::feedbackInterval_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint64>("value");

    QTest::newRow("plain") << u"5000"_s << quint64(5000);
    QTest::newRow("largest 32-bit") << u"4294967295"_s << quint64(4294967295);
    QTest::newRow("2^32") << u"4294967296"_s << quint64(0);
    QTest::newRow("negative") << u"-1"_s << quint64(0);
    QTest::newRow("not a number") << u"often"_s << quint64(0);
    QTest::newRow("trailing letters") << u"50ms"_s << quint64(0);
}

void tst_Jingle::feedbackInterval()
{
    QFETCH(QString, text);
    QFETCH(quint64, value);

    KorviJingleRtpFeedbackInterval interval;
    // 77 is a marker that none of the rows expects. If parse() left the value alone on malformed
    // input, the rows that expect 0 would see 77 and fail.
    interval.setValue(77);
    auto element = parseXml(u"<rtcp-fb-trr-int xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0'/>"_s);
    // Setting the attribute on the DOM element keeps the row's text out of the XML literal, so a
    // row could hold characters that need escaping. The element is a handle into the document, so
    // parse() sees the change.
    element.setAttribute(u"value"_s, text);
    interval.parse(element);
    QCOMPARE(interval.value(), value);
}

// Only the exact lower case words "initiator" and "responder" select one side. Anything else,
// including a missing attribute or "Initiator", means both. Both is the default and is not
// written, so those rows expect an empty writtenAttribute even where the input spelled out
// senders='both'.
void tst_Jingle::headerExtensionSenders_data()
{
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<KorviJingleRtpHeaderExtensionProperty::Senders>("senders");
    QTest::addColumn<QString>("writtenAttribute");

    using P = KorviJingleRtpHeaderExtensionProperty;
    QTest::newRow("both") << u" senders='both'"_s << P::Both << QString();
    QTest::newRow("absent") << QString() << P::Both << QString();
    QTest::newRow("unknown") << u" senders='everyone'"_s << P::Both << QString();
    QTest::newRow("wrong case") << u" senders='Initiator'"_s << P::Both << QString();
    QTest::newRow("initiator") << u" senders='initiator'"_s << P::Initiator
                               << u" senders=\"initiator\""_s;
    QTest::newRow("responder") << u" senders='responder'"_s << P::Responder
                               << u" senders=\"responder\""_s;
}

// The attribute columns are pasted straight into the XML, which is why their texts begin with a
// space. The second comparison also fixes the attribute order: senders comes last, after id and
// uri.
void tst_Jingle::headerExtensionSenders()
{
    QFETCH(QString, attribute);
    QFETCH(KorviJingleRtpHeaderExtensionProperty::Senders, senders);
    QFETCH(QString, writtenAttribute);

    KorviJingleRtpHeaderExtensionProperty property;
    property.parse(parseXml(u"<rtp-hdrext xmlns='urn:xmpp:jingle:apps:rtp:rtp-hdrext:0' id='3' "
                            "uri='urn:ietf:params:rtp-hdrext:toffset'"_s
                            + attribute + u"/>"_s));
    QCOMPARE(property.senders(), senders);
    QCOMPARE(written(property),
             u"<rtp-hdrext xmlns=\"urn:xmpp:jingle:apps:rtp:rtp-hdrext:0\" id=\"3\" "
             "uri=\"urn:ietf:params:rtp-hdrext:toffset\""_s
                 + writtenAttribute + u"/>"_s);
}

// Starts from a filled extension to tell two outcomes apart: an element that parse() does not
// recognise must change nothing, while one it recognises must replace everything. Both the tag
// name and the namespace have to match, and the loop breaks one of the two at a time.
void tst_Jingle::headerExtensionParse()
{
    KorviJingleRtpHeaderExtensionProperty property(u"urn:example:ext"_s, 7);
    KorviSdpParameter parameter;
    parameter.setName(u"kept"_s);
    property.setParameters({parameter});

    // Foreign elements leave every field alone, parameters included.
    for (const auto &xml : {u"<rtp-hdrext xmlns='urn:other' id='1' uri='x'/>"_s,
                            u"<hdrext xmlns='urn:xmpp:jingle:apps:rtp:rtp-hdrext:0' id='1'/>"_s}) {
        property.parse(parseXml(xml));
        QCOMPARE(property.id(), 7u);
        QCOMPARE(property.uri(), u"urn:example:ext"_s);
        QCOMPARE(property.parameters().size(), 1);
    }

    property.parse(parseXml(
        u"<rtp-hdrext xmlns='urn:xmpp:jingle:apps:rtp:rtp-hdrext:0' id='99999999999'>"
        "<parameter name='a' value='b'/><parameter xmlns='urn:other' name='c'/></rtp-hdrext>"_s));
    // 99999999999 does not fit into 32 bits, so the id falls back to 0 rather than to its lower
    // bits, and the missing uri clears the old one. The parameter "kept" is gone, and of the two
    // new ones only "a" has the right namespace.
    QCOMPARE(property.id(), 0u);
    QVERIFY(property.uri().isEmpty());
    QCOMPARE(property.parameters().size(), 1);
    QCOMPARE(property.parameters().constFirst().name(), u"a"_s);

    // An empty URI is still written; parameters take the element's namespace.
    QCOMPARE(written(property),
             u"<rtp-hdrext xmlns=\"urn:xmpp:jingle:apps:rtp:rtp-hdrext:0\" id=\"0\" uri=\"\">"
             "<parameter name=\"a\" value=\"b\"/></rtp-hdrext>"_s);
}

// Holds the static isXyz() functions of six classes as std::function values, so that one column
// and one test body serve them all. The explicit type is needed because QFETCH looks the column up
// by exactly the type it was added with.
void tst_Jingle::recognisers_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<std::function<bool(const QDomElement &)>>("recogniser");
    QTest::addColumn<bool>("expected");

    const std::function<bool(const QDomElement &)> feedback
        = &KorviJingleRtpFeedbackProperty::isJingleRtpFeedbackProperty;
    const std::function<bool(const QDomElement &)> interval
        = &KorviJingleRtpFeedbackInterval::isJingleRtpFeedbackInterval;
    const std::function<bool(const QDomElement &)> hdrext
        = &KorviJingleRtpHeaderExtensionProperty::isJingleRtpHeaderExtensionProperty;
    const std::function<bool(const QDomElement &)> parameter = &KorviSdpParameter::isSdpParameter;
    const std::function<bool(const QDomElement &)> encryption
        = &KorviJingleRtpEncryption::isJingleRtpEncryption;
    const std::function<bool(const QDomElement &)> crypto
        = &KorviJingleRtpCryptoElement::isJingleRtpCryptoElement;

    // A recogniser normally has to match the tag and the namespace. The foreign rows use a near
    // miss where one exists: rtcp-fb and rtp-hdrext are placed in the RTP description namespace,
    // which is what they would inherit if the sender left out their own xmlns.
    QTest::newRow("rtcp-fb") << u"<rtcp-fb xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0'/>"_s
                             << feedback << true;
    QTest::newRow("rtcp-fb foreign")
        << u"<rtcp-fb xmlns='urn:xmpp:jingle:apps:rtp:1'/>"_s << feedback << false;
    QTest::newRow("trr-int") << u"<rtcp-fb-trr-int xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0'/>"_s
                             << interval << true;
    QTest::newRow("trr-int foreign")
        << u"<rtcp-fb-trr-int xmlns='urn:other'/>"_s << interval << false;
    QTest::newRow("rtp-hdrext") << u"<rtp-hdrext xmlns='urn:xmpp:jingle:apps:rtp:rtp-hdrext:0'/>"_s
                                << hdrext << true;
    QTest::newRow("rtp-hdrext foreign")
        << u"<rtp-hdrext xmlns='urn:xmpp:jingle:apps:rtp:1'/>"_s << hdrext << false;
    // SDP parameters and crypto elements are matched by tag name alone. A caller that cares about
    // their namespace has to compare it separately, as the parsers of feedback, header extensions
    // and encryption do.
    QTest::newRow("parameter any namespace")
        << u"<parameter xmlns='urn:other'/>"_s << parameter << true;
    QTest::newRow("not a parameter") << u"<param/>"_s << parameter << false;
    QTest::newRow("encryption") << u"<encryption xmlns='urn:xmpp:jingle:apps:rtp:1'/>"_s
                                << encryption << true;
    QTest::newRow("encryption foreign")
        << u"<encryption xmlns='urn:other'/>"_s << encryption << false;
    QTest::newRow("crypto any namespace") << u"<crypto xmlns='urn:other'/>"_s << crypto << true;
}

void tst_Jingle::recognisers()
{
    QFETCH(QString, xml);
    QFETCH(std::function<bool(const QDomElement &)>, recogniser);
    QFETCH(bool, expected);
    QCOMPARE(recogniser(parseXml(xml)), expected);
}

// Only the id decides whether an element is accepted: it must be present and lie between 0 and
// 127. The other numbers never cause a refusal. A bad channel count becomes 1 and a bad clock rate
// becomes 0, so "8000Hz" gives 0 and not 8000. For refused rows the last three columns are
// placeholders that the test does not read.
void tst_Jingle::payloadTypeParse_data()
{
    QTest::addColumn<QString>("attributes");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("channels");
    QTest::addColumn<quint32>("clockrate");

    QTest::newRow("static") << u"id='0' name='PCMU' clockrate='8000'"_s << true << 0 << 1 << 8000u;
    QTest::newRow("highest id") << u"id='127' channels='2' clockrate='48000'"_s << true << 127 << 2
                                << 48000u;
    QTest::newRow("id 128") << u"id='128'"_s << false << 0 << 0 << 0u;
    // 128 and 255 both fit into the 8-bit id field, so these rows fail if the parser checks only
    // that the number fits the field and not that it stays within 127.
    QTest::newRow("id 255") << u"id='255'"_s << false << 0 << 0 << 0u;
    QTest::newRow("negative id") << u"id='-1'"_s << false << 0 << 0 << 0u;
    QTest::newRow("id not a number") << u"id='opus'"_s << false << 0 << 0 << 0u;
    QTest::newRow("id missing") << u"name='opus'"_s << false << 0 << 0 << 0u;
    QTest::newRow("id empty") << u"id=''"_s << false << 0 << 0 << 0u;
    // Channel counts share the upper limit of 127. 128 would fit into the 8-bit field but is
    // replaced by the default of one channel.
    QTest::newRow("channels 128") << u"id='96' channels='128'"_s << true << 96 << 1 << 0u;
    QTest::newRow("channels not a number") << u"id='96' channels='x'"_s << true << 96 << 1 << 0u;
    QTest::newRow("clockrate trailing letters")
        << u"id='96' clockrate='8000Hz'"_s << true << 96 << 1 << 0u;
    QTest::newRow("clockrate negative") << u"id='96' clockrate='-8000'"_s << true << 96 << 1 << 0u;
    QTest::newRow("clockrate above 32 bits")
        << u"id='96' clockrate='4294967296'"_s << true << 96 << 1 << 0u;
}

// Begins with a complete opus payload type so that both outcomes are visible: on success the
// fields come from the element, and on refusal parse() returns false and id 111, the name, two
// channels and 48000 are still there.
void tst_Jingle::payloadTypeParse()
{
    QFETCH(QString, attributes);
    QFETCH(bool, accepted);
    QFETCH(int, id);
    QFETCH(int, channels);
    QFETCH(quint32, clockrate);

    // A refused element leaves the value as it was.
    auto type = payloadType(111, u"opus"_s, 48000, 2);
    const bool result = type.parse(
        parseXml(u"<payload-type xmlns='urn:xmpp:jingle:apps:rtp:1' "_s + attributes + u"/>"_s));
    QCOMPARE(result, accepted);
    if (accepted) {
        QCOMPARE(type.id(), id);
        QCOMPARE(type.channels(), channels);
        QCOMPARE(type.clockrate(), clockrate);
    } else {
        QCOMPARE(type.id(), 111);
        QCOMPARE(type.name(), u"opus"_s);
        QCOMPARE(type.channels(), 2);
        QCOMPARE(type.clockrate(), 48000u);
    }
}

// Attributes equal to their defaults are left out, except the id, which is always present. One
// channel and zero channels look the same in the XML, so a count of 0 reads back as 1.
void tst_Jingle::payloadTypeWrite_data()
{
    QTest::addColumn<KorviJinglePayloadType>("type");
    QTest::addColumn<QString>("xml");

    QTest::newRow("default") << KorviJinglePayloadType() << u"<payload-type id=\"0\"/>"_s;
    // The range check belongs to parse() alone. Neither the setter nor the writer refuses 200, but
    // an element written this way would be refused when read.
    QTest::newRow("id above 127 set by the application")
        << payloadType(200, QString(), 0) << u"<payload-type id=\"200\"/>"_s;
    QTest::newRow("one channel") << payloadType(0, u"PCMU"_s, 8000, 1)
                                 << u"<payload-type id=\"0\" name=\"PCMU\" clockrate=\"8000\"/>"_s;
    QTest::newRow("zero channels")
        << payloadType(96, u"x"_s, 0, 0) << u"<payload-type id=\"96\" name=\"x\"/>"_s;

    // Both packet times are set to show their place in the output: maxptime before ptime, after
    // the clock rate, whatever the order of the setter calls.
    auto opus = payloadType(111, u"opus"_s, 48000, 2);
    opus.setMaxptime(60);
    opus.setPtime(10);
    QTest::newRow("everything")
        << opus
        << u"<payload-type id=\"111\" name=\"opus\" channels=\"2\" clockrate=\"48000\" "
           "maxptime=\"60\" ptime=\"10\"/>"_s;
}

void tst_Jingle::payloadTypeWrite()
{
    QFETCH(KorviJinglePayloadType, type);
    QFETCH(QString, xml);
    QCOMPARE(written(type), xml);
}

// Covers the packet time default and the parameter map. A ptime of 0 stands for "not set" and is
// reported as 20, so setPtime(0) is the way back to the default. The default is not written: the
// elements below carry no ptime attribute.
void tst_Jingle::payloadTypeParameters()
{
    KorviJinglePayloadType type;
    QCOMPARE(type.ptime(), 20u);
    type.setPtime(30);
    QCOMPARE(type.ptime(), 30u);
    type.setPtime(0);
    QCOMPARE(type.ptime(), 20u);

    // The later of two equal names wins; parameters in any namespace count.
    QVERIFY(type.parse(parseXml(u"<payload-type xmlns='urn:xmpp:jingle:apps:rtp:1' id='96'>"
                                "<parameter name='useinbandfec' value='1'/>"
                                "<parameter name='minptime' value='10'/>"
                                "<parameter xmlns='urn:other' name='minptime' value='20'/>"
                                "<parameter name='empty'/>"
                                "</payload-type>"_s)));
    // The parameters end up in a map from name to value. minptime is inserted first as 10 and then
    // as 20 from the foreign element, so 20 remains. A parameter with no value attribute still
    // gets an entry, with an empty value.
    const QMap<QString, QString> expected {
        {u"empty"_s, QString()}, {u"minptime"_s, u"20"_s}, {u"useinbandfec"_s, u"1"_s}};
    QCOMPARE(type.parameters(), expected);
    // Sorted by name, with the value written also when empty.
    QCOMPARE(written(type),
             u"<payload-type id=\"96\"><parameter name=\"empty\" value=\"\"/>"
             "<parameter name=\"minptime\" value=\"20\"/>"
             "<parameter name=\"useinbandfec\" value=\"1\"/></payload-type>"_s);

    // Parsing again starts from no parameters; old ones must not leak into the new codec.
    QVERIFY(type.parse(parseXml(u"<payload-type xmlns='urn:xmpp:jingle:apps:rtp:1' id='97'>"
                                "<parameter name='apt' value='96'/></payload-type>"_s)));
    const QMap<QString, QString> second {{u"apt"_s, u"96"_s}};
    QCOMPARE(type.parameters(), second);
}

// Feedback properties and intervals are kept in two separate lists. Two entries of the same type
// "nack" stay side by side because they differ in subtype, and goog-remb is dropped for its
// foreign namespace. On writing, the properties come first and the intervals after them,
// regardless of how they were mixed in the input.
void tst_Jingle::payloadTypeFeedback()
{
    KorviJinglePayloadType type;
    QVERIFY(type.parse(parseXml(
        u"<payload-type xmlns='urn:xmpp:jingle:apps:rtp:1' id='96' name='VP8' clockrate='90000'>"
        "<rtcp-fb xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0' type='nack'/>"
        "<rtcp-fb xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0' type='nack' subtype='pli'/>"
        "<rtcp-fb xmlns='urn:other' type='goog-remb'/>"
        "<rtcp-fb-trr-int xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0' value='100'/>"
        "</payload-type>"_s)));
    QCOMPARE(type.rtpFeedbackProperties().size(), 2);
    QCOMPARE(type.rtpFeedbackProperties().at(1).subtype(), u"pli"_s);
    QCOMPARE(type.rtpFeedbackIntervals().size(), 1);
    QCOMPARE(type.rtpFeedbackIntervals().constFirst().value(), 100u);

    QCOMPARE(written(type),
             u"<payload-type id=\"96\" name=\"VP8\" clockrate=\"90000\">"
             "<rtcp-fb xmlns=\"urn:xmpp:jingle:apps:rtp:rtcp-fb:0\" type=\"nack\"/>"
             "<rtcp-fb xmlns=\"urn:xmpp:jingle:apps:rtp:rtcp-fb:0\" type=\"nack\" subtype=\"pli\"/>"
             "<rtcp-fb-trr-int xmlns=\"urn:xmpp:jingle:apps:rtp:rtcp-fb:0\" value=\"100\"/>"
             "</payload-type>"_s);

    // A second parse holds only the second element's feedback.
    QVERIFY(type.parse(parseXml(u"<payload-type id='96'/>"_s)));
    QVERIFY(type.rtpFeedbackProperties().isEmpty());
    QVERIFY(type.rtpFeedbackIntervals().isEmpty());
}

// Two rules, chosen by the ids. When both ids are 95 or lower, the id and the clock rate decide,
// and names and channels are ignored. As soon as one id is 96 or higher, the ids are ignored and
// the name without regard to case, the clock rate and the channels decide. This lets peers that
// number the same dynamic codec differently still find a match.
void tst_Jingle::payloadTypeEquality_data()
{
    QTest::addColumn<KorviJinglePayloadType>("left");
    QTest::addColumn<KorviJinglePayloadType>("right");
    QTest::addColumn<bool>("equal");

    QTest::newRow("static ids equal whatever the names")
        << payloadType(0, u"PCMU"_s, 8000) << payloadType(0, u"something"_s, 8000) << true;
    QTest::newRow("static ids with other clock rates")
        << payloadType(0, u"PCMU"_s, 8000) << payloadType(0, u"PCMU"_s, 16000) << false;
    QTest::newRow("different static ids")
        << payloadType(0, u"PCMU"_s, 8000) << payloadType(8, u"PCMU"_s, 8000) << false;
    // 95 is the last id under the static rule: the names and even the channel counts (1 and 2)
    // differ, yet the two are equal. The row with 95 and 96 further down checks the other side of
    // the border.
    QTest::newRow("highest static id")
        << payloadType(95, u"a"_s, 8000) << payloadType(95, u"b"_s, 8000, 2) << true;
    QTest::newRow("dynamic names differ in case only")
        << payloadType(96, u"OPUS"_s, 48000, 2) << payloadType(97, u"opus"_s, 48000, 2) << true;
    QTest::newRow("dynamic with other channels")
        << payloadType(96, u"opus"_s, 48000, 1) << payloadType(97, u"opus"_s, 48000, 2) << false;
    QTest::newRow("dynamic with other clock rates")
        << payloadType(96, u"opus"_s, 48000) << payloadType(96, u"opus"_s, 16000) << false;
    QTest::newRow("dynamic with other names")
        << payloadType(96, u"opus"_s, 48000) << payloadType(96, u"speex"_s, 48000) << false;
    QTest::newRow("static and dynamic with other names")
        << payloadType(8, u"PCMA"_s, 8000) << payloadType(100, u"opus"_s, 8000) << false;
    // Ids 8 and 100 differ, but 100 is dynamic and so the codec decides: PCMA and pcma match
    // without regard to case, and both have 8000 and one channel.
    QTest::newRow("static and dynamic with the same codec")
        << payloadType(8, u"PCMA"_s, 8000) << payloadType(100, u"pcma"_s, 8000) << true;
    QTest::newRow("static id against 96 with the same id rule")
        << payloadType(95, u"a"_s, 8000) << payloadType(96, u"b"_s, 8000) << false;

    // Sets the fields that equality leaves out. A test that cares about them has to compare them
    // itself or compare the written XML, because comparing lists of payload types will not notice
    // a difference there.
    auto withExtras = payloadType(96, u"opus"_s, 48000, 2);
    withExtras.setPtime(40);
    withExtras.setMaxptime(120);
    withExtras.setParameters({{u"useinbandfec"_s, u"1"_s}});
    withExtras.setRtpFeedbackProperties({KorviJingleRtpFeedbackProperty(u"nack"_s, {})});
    QTest::newRow("packet times, parameters and feedback are ignored")
        << withExtras << payloadType(96, u"opus"_s, 48000, 2) << true;
}

// Compares in both directions, since the rule depends on both ids and a check of only the left one
// would give different answers when the operands are swapped. The last line keeps operator!= in
// step with operator==.
void tst_Jingle::payloadTypeEquality()
{
    QFETCH(KorviJinglePayloadType, left);
    QFETCH(KorviJinglePayloadType, right);
    QFETCH(bool, equal);

    QCOMPARE(left == right, equal);
    QCOMPARE(right == left, equal);
    QCOMPARE(left != right, !equal);
}

// Changing a copy must not reach the value it was copied from. The second half checks the same one
// level up, where adding to the copied description must leave the first description's list at one
// entry.
void tst_Jingle::payloadTypeSharing()
{
    // Copies share until one of them is changed.
    auto original = payloadType(96, u"opus"_s, 48000, 2);
    auto copy = original;
    copy.setName(u"speex"_s);
    copy.setParameters({{u"a"_s, u"b"_s}});
    QCOMPARE(original.name(), u"opus"_s);
    QVERIFY(original.parameters().isEmpty());

    KorviJingleRtpDescription description(u"audio"_s, 1, {original});
    auto descriptionCopy = description;
    descriptionCopy.addPayloadType(copy);
    QCOMPARE(description.payloadTypes().size(), 1);
    QCOMPARE(descriptionCopy.payloadTypes().size(), 2);
}

// Starts from a filled description to check that the attributes and the list are replaced and that
// nothing is appended to the old list.
void tst_Jingle::descriptionParse()
{
    KorviJingleRtpDescription description(u"video"_s, 5, {payloadType(1, u"old"_s, 1)});
    description.parse(
        parseXml(u"<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio' ssrc='4294967295'>"
                 "<payload-type id='111' name='opus' clockrate='48000' channels='2'/>"
                 "<payload-type id='300' name='bogus'/>"
                 "<payload-type name='no id'/>"
                 "<payload-type xmlns='urn:other' id='9' name='foreign'/>"
                 "<payload-type id='0' name='PCMU' clockrate='8000'/>"
                 "</description>"_s));
    QCOMPARE(description.media(), u"audio"_s);
    QCOMPARE(description.ssrc(), 4294967295u);
    // Children without a usable id are skipped rather than read as PCMU.
    QCOMPARE(description.payloadTypes().size(), 2);
    QCOMPARE(description.payloadTypes().at(0).name(), u"opus"_s);
    QCOMPARE(description.payloadTypes().at(1).name(), u"PCMU"_s);

    // An ssrc of -4 becomes 0 and does not wrap to 4294967292. 0 also serves as "no ssrc", since
    // descriptionWrite() shows that the writer leaves it out.
    description.parse(parseXml(u"<description xmlns='urn:xmpp:jingle:apps:rtp:1' ssrc='-4'/>"_s));
    QVERIFY(description.media().isEmpty());
    QCOMPARE(description.ssrc(), 0u);
    QVERIFY(description.payloadTypes().isEmpty());
}

// A description on its own is written even when it is empty, and media, ssrc and payload types
// appear only once they are set. A content is stricter and drops a description without payload
// types, see contentDescriptionNeedsPayloadTypes().
void tst_Jingle::descriptionWrite()
{
    KorviJingleRtpDescription description;
    QCOMPARE(written(description), u"<description xmlns=\"urn:xmpp:jingle:apps:rtp:1\"/>"_s);

    description.setMedia(u"audio"_s);
    description.setSsrc(42);
    description.setPayloadTypes({payloadType(0, u"PCMU"_s, 8000)});
    QCOMPARE(written(description),
             u"<description xmlns=\"urn:xmpp:jingle:apps:rtp:1\" media=\"audio\" ssrc=\"42\">"
             "<payload-type id=\"0\" name=\"PCMU\" clockrate=\"8000\"/></description>"_s);

    const auto parsed = roundTrip(description);
    QCOMPARE(parsed.media(), u"audio"_s);
    QCOMPARE(parsed.ssrc(), 42u);
    // This uses the payload type equality, which for the static id 0 looks at the id and the clock
    // rate only.
    QCOMPARE(parsed.payloadTypes(), description.payloadTypes());
}

// Exactly "true" and "1" mean required; upper case does not. Call invitations differ here: their
// audio and video flags accept "true" alone, so "1" is false there.
void tst_Jingle::encryptionRequired_data()
{
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<bool>("required");

    QTest::newRow("true") << u"required='true'"_s << true;
    QTest::newRow("1") << u"required='1'"_s << true;
    QTest::newRow("false") << u"required='false'"_s << false;
    QTest::newRow("upper case") << u"required='TRUE'"_s << false;
    QTest::newRow("absent") << QString() << false;
}

// The crypto child is there because an encryption element without a complete offer is not written
// at all, which would leave nothing to compare. On output the flag is always spelled "true", also
// when it was read as "1", and an optional encryption has no attribute.
void tst_Jingle::encryptionRequired()
{
    QFETCH(QString, attribute);
    QFETCH(bool, required);

    KorviJingleRtpEncryption encryption;
    encryption.parse(parseXml(u"<encryption xmlns='urn:xmpp:jingle:apps:rtp:1' "_s + attribute
                              + u"><crypto tag='1' crypto-suite='AES_CM_128_HMAC_SHA1_80' "
                                "key-params='inline:key'/></encryption>"_s));
    QCOMPARE(encryption.isRequired(), required);
    QCOMPARE(written(encryption),
             u"<encryption xmlns=\"urn:xmpp:jingle:apps:rtp:1\""_s
                 + (required ? u" required=\"true\""_s : QString())
                 + u"><crypto tag=\"1\" crypto-suite=\"AES_CM_128_HMAC_SHA1_80\" "
                   "key-params=\"inline:key\"/></encryption>"_s);
}

// Works through three states with nothing to write: required but without offers, required with
// unusable offers only, and completely empty. The written result is an empty string each time.
void tst_Jingle::encryptionWrite()
{
    KorviJingleRtpEncryption encryption;
    encryption.setRequired(true);
    QVERIFY(written(encryption).isEmpty());

    // Incomplete offers are kept when read but never written; with nothing but incomplete offers
    // no element is written either, since an empty one would read back as no encryption.
    encryption.parse(parseXml(u"<encryption xmlns='urn:xmpp:jingle:apps:rtp:1' required='1'>"
                              "<crypto tag='1' crypto-suite='AES_CM_128_HMAC_SHA1_32'/>"
                              "<crypto tag='2' key-params='inline:abc'/>"
                              "<crypto xmlns='urn:other' tag='3' crypto-suite='a' key-params='b'/>"
                              "</encryption>"_s));
    QVERIFY(encryption.isRequired());
    // The first offer lacks its key parameters and the second its suite, yet both are kept in the
    // list, so its size does not tell how many offers will be written. The third is complete but
    // belongs to urn:other and is not read.
    QCOMPARE(encryption.cryptoElements().size(), 2);
    QVERIFY(written(encryption).isEmpty());

    encryption.parse(parseXml(u"<encryption xmlns='urn:xmpp:jingle:apps:rtp:1'/>"_s));
    QVERIFY(encryption.cryptoElements().isEmpty());
    QVERIFY(written(encryption).isEmpty());
}

// A tag that is too large or not a number becomes 0, and 0 is written back. The key parameters are
// opaque text here: the separators and the fields after the key come out exactly as they went in.
// Session parameters are optional and their attribute vanishes when they are empty.
void tst_Jingle::cryptoElementParse()
{
    KorviJingleRtpCryptoElement crypto;
    crypto.parse(parseXml(u"<crypto tag='99999999999' crypto-suite='AES_CM_128_HMAC_SHA1_80' "
                          "key-params='inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32' "
                          "session-params='KDR=1'/>"_s));
    QCOMPARE(crypto.tag(), 0u);
    QCOMPARE(crypto.cryptoSuite(), u"AES_CM_128_HMAC_SHA1_80"_s);
    QCOMPARE(crypto.sessionParams(), u"KDR=1"_s);
    QCOMPARE(written(crypto),
             u"<crypto tag=\"0\" crypto-suite=\"AES_CM_128_HMAC_SHA1_80\" key-params=\"inline:"
             "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\" session-params=\"KDR=1\"/>"_s);

    crypto.parse(parseXml(u"<crypto tag='x' crypto-suite='s' key-params='k'/>"_s));
    QCOMPARE(crypto.tag(), 0u);
    QVERIFY(crypto.sessionParams().isEmpty());
    QCOMPARE(written(crypto), u"<crypto tag=\"0\" crypto-suite=\"s\" key-params=\"k\"/>"_s);
}

// A default candidate is null but still writes its full set of attributes, empty ones included, in
// alphabetical order. Writing does not depend on isNull(), so a caller that wants to hide null
// candidates has to filter them itself.
void tst_Jingle::candidateDefault()
{
    KorviJingleCandidate candidate;
    QVERIFY(candidate.isNull());
    QCOMPARE(written(candidate),
             u"<candidate component=\"0\" foundation=\"\" generation=\"0\" id=\"\" ip=\"\" "
             "network=\"0\" port=\"0\" priority=\"0\" protocol=\"\" type=\"host\"/>"_s);

    KorviJingleCandidate parsed;
    // Port and type are set to values other than their defaults first. Equal output afterwards
    // proves that absent attributes reset them to 0 and host.
    parsed.setPort(5);
    parsed.setType(KorviJingleCandidate::Relayed);
    parsed.parse(parseXml(u"<candidate/>"_s));
    QCOMPARE(written(parsed), written(candidate));
}

// 0 stands for "no usable port". The row with 65537 is the telling one: cut down to 16 bits it
// would turn into port 1, and -1 would turn into 65535.
void tst_Jingle::candidatePort_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("expected");

    QTest::newRow("ordinary") << u"3478"_s << 3478;
    QTest::newRow("highest") << u"65535"_s << 65535;
    // Out of range must not wrap into another, valid port.
    QTest::newRow("65536") << u"65536"_s << 0;
    QTest::newRow("65537") << u"65537"_s << 0;
    QTest::newRow("-1") << u"-1"_s << 0;
    QTest::newRow("huge") << u"99999999999999999999"_s << 0;
    QTest::newRow("not a number") << u"http"_s << 0;
    QTest::newRow("empty") << QString() << 0;
}

void tst_Jingle::candidatePort()
{
    QFETCH(QString, port);
    QFETCH(int, expected);

    KorviJingleCandidate candidate;
    auto element = parseXml(u"<candidate ip='192.0.2.1'/>"_s);
    element.setAttribute(u"port"_s, port);
    candidate.parse(element);
    QCOMPARE(candidate.port(), expected);
    // The host is valid in each row, so here isNull() depends on the port alone. The invalid
    // address in candidateParse() covers the other half: a candidate needs both a host and a port
    // to count as usable.
    QCOMPARE(candidate.isNull(), expected == 0);
}

// Reads a complete IPv6 candidate, then a malformed one into the same object, then each type name.
// The later elements have no namespace, so parse() leaves that check to its caller.
void tst_Jingle::candidateParse()
{
    KorviJingleCandidate candidate;
    candidate.parse(parseXml(
        u"<candidate xmlns='urn:xmpp:jingle:transports:ice-udp:1' component='1' "
        "foundation='1' generation='0' id='el0747fg11' ip='2001:db8::1' network='1' port='8998' "
        "priority='2130706431' protocol='udp' type='srflx'/>"_s));
    QCOMPARE(candidate.component(), 1);
    QCOMPARE(candidate.foundation(), u"1"_s);
    QCOMPARE(candidate.id(), u"el0747fg11"_s);
    QCOMPARE(candidate.host(), QHostAddress(u"2001:db8::1"_s));
    QCOMPARE(candidate.network(), 1);
    QCOMPARE(candidate.port(), 8998);
    QCOMPARE(candidate.priority(), 2130706431);
    QCOMPARE(candidate.protocol(), u"udp"_s);
    QCOMPARE(candidate.type(), KorviJingleCandidate::ServerReflexive);
    QVERIFY(!candidate.isNull());

    // Malformed values fall back to their defaults.
    candidate.parse(parseXml(u"<candidate component='one' ip='not-an-address' port='9' "
                             "priority='2147483648' type='Relay'/>"_s));
    QCOMPARE(candidate.component(), 0);
    QVERIFY(candidate.host().isNull());
    QVERIFY(candidate.isNull());
    QCOMPARE(candidate.priority(), 0);
    QCOMPARE(candidate.type(), KorviJingleCandidate::Host);

    const QList<std::pair<QString, KorviJingleCandidate::Type>> types {
        {u"host"_s, KorviJingleCandidate::Host},
        {u"prflx"_s, KorviJingleCandidate::PeerReflexive},
        {u"srflx"_s, KorviJingleCandidate::ServerReflexive},
        {u"relay"_s, KorviJingleCandidate::Relayed},
    };
    // Checks the type names in both directions, since a name table that is right for reading and
    // wrong for writing would pass a test of parse() alone. The candidate is reused, so each pass
    // has to replace the type set by the one before.
    for (const auto &[text, type] : types) {
        auto element = parseXml(u"<candidate/>"_s);
        element.setAttribute(u"type"_s, text);
        candidate.parse(element);
        QCOMPARE(candidate.type(), type);
        QVERIFY(written(candidate).contains(u"type=\""_s + text + u'"'));
    }
}

// Gives each field a value other than its default, so a field that is lost on the way cannot pass
// by accident. Port 65535 and priority -5 sit where a wrong choice between signed and unsigned
// types would change the number.
void tst_Jingle::candidateRoundTrip()
{
    KorviJingleCandidate candidate;
    candidate.setComponent(2);
    candidate.setFoundation(u"fd"_s);
    candidate.setGeneration(3);
    candidate.setHost(QHostAddress(u"10.0.0.1"_s));
    candidate.setId(u"c1"_s);
    candidate.setNetwork(4);
    candidate.setPort(65535);
    candidate.setPriority(-5);
    candidate.setProtocol(u"udp"_s);
    candidate.setType(KorviJingleCandidate::PeerReflexive);
    QVERIFY(written(candidate).contains(u"priority=\"-5\""_s));

    const auto parsed = roundTrip(candidate);
    QCOMPARE(parsed.component(), 2);
    QCOMPARE(parsed.foundation(), u"fd"_s);
    QCOMPARE(parsed.generation(), 3);
    QCOMPARE(parsed.host(), candidate.host());
    QCOMPARE(parsed.id(), u"c1"_s);
    QCOMPARE(parsed.network(), 4);
    QCOMPARE(parsed.port(), 65535);
    QCOMPARE(parsed.priority(), -5);
    QCOMPARE(parsed.protocol(), u"udp"_s);
    QCOMPARE(parsed.type(), KorviJingleCandidate::PeerReflexive);
}

// The condition has to be the first child. With text in front of <busy/> the type stays None,
// although the text itself is still read. The RTP condition may follow later but counts only in
// its own error namespace. Condition names are matched with regard to case.
void tst_Jingle::reasonParse_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<KorviJingleReason::Type>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<KorviJingleReason::RtpErrorCondition>("condition");

    using R = KorviJingleReason;
    QTest::newRow("decline alone")
        << u"<decline/>"_s << R::Decline << QString() << R::NoErrorCondition;
    QTest::newRow("text first") << u"<text>Sorry</text><busy/>"_s << R::None << u"Sorry"_s
                                << R::NoErrorCondition;
    QTest::newRow("unknown condition")
        << u"<on-vacation/><text>x</text>"_s << R::None << u"x"_s << R::NoErrorCondition;
    QTest::newRow("condition in capitals")
        << u"<Busy/>"_s << R::None << QString() << R::NoErrorCondition;
    QTest::newRow("rtp error")
        << u"<decline/><invalid-crypto xmlns='urn:xmpp:jingle:apps:rtp:errors:1'/>"_s << R::Decline
        << QString() << R::InvalidCrypto;
    QTest::newRow("rtp error without its namespace")
        << u"<decline/><invalid-crypto/>"_s << R::Decline << QString() << R::NoErrorCondition;
    QTest::newRow("everything") << u"<security-error/><text>no key</text>"
                                   "<crypto-required xmlns='urn:xmpp:jingle:apps:rtp:errors:1'/>"_s
                                << R::SecurityError << u"no key"_s << R::CryptoRequired;
    QTest::newRow("last table row") << u"<unsupported-transports/>"_s << R::UnsupportedTransports
                                    << QString() << R::NoErrorCondition;
}

void tst_Jingle::reasonParse()
{
    QFETCH(QString, children);
    QFETCH(KorviJingleReason::Type, type);
    QFETCH(QString, text);
    QFETCH(KorviJingleReason::RtpErrorCondition, condition);

    // The starting value has all three fields set, so the rows that expect None, an empty text or
    // no condition show that parse() clears what it does not find.
    KorviJingleReason reason(KorviJingleReason::Gone, u"old"_s, KorviJingleReason::InvalidCrypto);
    reason.parse(parseXml(u"<reason xmlns='urn:xmpp:jingle:1'>"_s + children + u"</reason>"_s));
    QCOMPARE(reason.type(), type);
    QCOMPARE(reason.text(), text);
    QCOMPARE(reason.rtpErrorCondition(), condition);
}

// The type decides whether anything is written. With None, both the text and the RTP condition are
// dropped, since a reason element needs a defined condition. Otherwise the order is condition,
// text, RTP condition, and the text is escaped, so "a < b" becomes "a &lt; b".
void tst_Jingle::reasonWrite_data()
{
    QTest::addColumn<KorviJingleReason>("reason");
    QTest::addColumn<QString>("xml");

    using R = KorviJingleReason;
    QTest::newRow("default") << R() << QString();
    QTest::newRow("none with text and condition")
        << R(R::None, u"text"_s, R::CryptoRequired) << QString();
    QTest::newRow("success") << R(R::Success, {}, std::nullopt)
                             << u"<reason xmlns=\"urn:xmpp:jingle:1\"><success/></reason>"_s;
    QTest::newRow("security error")
        << R(R::SecurityError, u"a < b"_s, R::CryptoRequired)
        << u"<reason xmlns=\"urn:xmpp:jingle:1\"><security-error/><text>a &lt; b</text>"
           "<crypto-required xmlns=\"urn:xmpp:jingle:apps:rtp:errors:1\"/></reason>"_s;
}

void tst_Jingle::reasonWrite()
{
    QFETCH(KorviJingleReason, reason);
    QFETCH(QString, xml);
    QCOMPARE(written(reason), xml);
}

// Passing std::nullopt to the constructor is the same as NoErrorCondition. The remaining lines
// force enum values outside the tables by a cast and show that the two enums react differently.
void tst_Jingle::reasonOutOfRange()
{
    QCOMPARE(KorviJingleReason(KorviJingleReason::Busy, {}, std::nullopt).rtpErrorCondition(),
             KorviJingleReason::NoErrorCondition);
    QCOMPARE(KorviJingleReason::XmlTag.xmlns, QStringView(u"urn:xmpp:jingle:1"));

    // A type outside the table writes nothing; an RTP condition outside it is a programming error.
    KorviJingleReason reason;
    reason.setType(KorviJingleReason::Type(42));
    QVERIFY(written(reason).isEmpty());
    // A type that can be written is set first. With type 42 still in place nothing would be
    // written, and the test could not tell whether the condition is looked up at all.
    reason.setType(KorviJingleReason::Busy);
    reason.setRtpErrorCondition(KorviJingleReason::RtpErrorCondition(9));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, written(reason));
}

// Reads one content with all the children that the class knows, to show that each lands in its own
// field. The encryption and rtcp-mux elements have no xmlns and inherit the description's;
// feedback and header extensions declare their own. Feedback here applies to the whole description
// and is separate from the feedback inside a payload type.
void tst_Jingle::contentParse()
{
    KorviJingleIq::Content content;
    content.parse(parseChild(
        u"<jingle xmlns='urn:xmpp:jingle:1'>"
        "<content creator='initiator' disposition='session' name='voice' senders='both'>"
        "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio' ssrc='511505582'>"
        "<payload-type id='111' name='opus' clockrate='48000' channels='2'>"
        "<parameter name='useinbandfec' value='1'/></payload-type>"
        "<payload-type id='0' name='PCMU' clockrate='8000'/>"
        "<rtcp-mux/>"
        "<encryption required='1'><crypto tag='1' crypto-suite='AES_CM_128_HMAC_SHA1_80' "
        "key-params='inline:k'/></encryption>"
        "<rtcp-fb xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0' type='transport-cc'/>"
        "<rtcp-fb-trr-int xmlns='urn:xmpp:jingle:apps:rtp:rtcp-fb:0' value='60'/>"
        "<rtp-hdrext xmlns='urn:xmpp:jingle:apps:rtp:rtp-hdrext:0' id='1' "
        "uri='urn:ietf:params:rtp-hdrext:ssrc-audio-level'/>"
        "<extmap-allow-mixed xmlns='urn:xmpp:jingle:apps:rtp:rtp-hdrext:0'/>"
        "</description>"
        "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='8hhy' "
        "pwd='asd88fgpdd777uzjYhagZg'>"
        "<candidate component='1' foundation='1' generation='0' id='c1' ip='10.0.1.1' "
        "network='1' port='8998' priority='2130706431' protocol='udp' type='host'/>"
        "<candidate component='1' foundation='2' generation='0' id='c2' ip='192.0.2.3' "
        "network='1' port='45664' priority='1694498815' protocol='udp' type='srflx'/>"
        "<fingerprint xmlns='urn:xmpp:jingle:apps:dtls:0' hash='sha-1' setup='actpass'>"
        "02:1A:CC:54:27:AB:EB:9C:53:3F:3E:4B:65:2E:7D:46:3F:54:42:CD</fingerprint>"
        "</transport></content></jingle>"_s));

    QCOMPARE(content.creator(), u"initiator"_s);
    QCOMPARE(content.name(), u"voice"_s);
    QCOMPARE(content.senders(), u"both"_s);
    QCOMPARE(content.descriptionMedia(), u"audio"_s);
    QCOMPARE(content.descriptionSsrc(), 511505582u);
    QCOMPARE(content.payloadTypes().size(), 2);
    QCOMPARE(content.payloadTypes().constFirst().parameters().value(u"useinbandfec"_s), u"1"_s);
    QVERIFY(content.isRtpMultiplexingSupported());
    // The encryption is optional, so it is checked before it is dereferenced. QVERIFY returns from
    // the test when it fails, which protects the lines below.
    QVERIFY(content.rtpEncryption());
    QVERIFY(content.rtpEncryption()->isRequired());
    QCOMPARE(content.rtpEncryption()->cryptoElements().size(), 1);
    QCOMPARE(content.rtpFeedbackProperties().size(), 1);
    QCOMPARE(content.rtpFeedbackProperties().constFirst().type(), u"transport-cc"_s);
    QCOMPARE(content.rtpFeedbackIntervals().constFirst().value(), 60u);
    QCOMPARE(content.rtpHeaderExtensionProperties().size(), 1);
    QVERIFY(content.isRtpHeaderExtensionMixingAllowed());
    QCOMPARE(content.transportUser(), u"8hhy"_s);
    QCOMPARE(content.transportPassword(), u"asd88fgpdd777uzjYhagZg"_s);
    QCOMPARE(content.transportCandidates().size(), 2);
    QCOMPARE(content.transportCandidates().at(1).type(), KorviJingleCandidate::ServerReflexive);
    QCOMPARE(content.transportFingerprintHash(), u"sha-1"_s);
    QCOMPARE(content.transportFingerprintSetup(), u"actpass"_s);
    // The colon separated text is stored as raw bytes. Its 20 pairs match the length of a SHA-1
    // hash, and with another number of pairs the fingerprint would be refused, see
    // contentFingerprint_data().
    QCOMPARE(content.transportFingerprint(),
             QByteArray::fromHex("021ACC5427ABEB9C533F3E4B652E7D463F5442CD"));
    // description() hands out the content's description as one value, and its payload types have
    // to agree with the content's own accessor.
    QCOMPARE(content.description().payloadTypes(), content.payloadTypes());
}

// Fixes the complete output, and with it the order of the children: rtcp-mux, encryption,
// feedback, intervals, header extensions, the mixing flag and then the payload types. The order of
// the setter calls has no influence, as the payload type added early and written last shows.
void tst_Jingle::contentWrite()
{
    KorviJingleIq::Content content;
    content.setCreator(u"initiator"_s);
    content.setName(u"webcam"_s);
    content.setSenders(u"initiator"_s);
    content.setDescriptionMedia(u"video"_s);
    content.setDescriptionSsrc(7);
    content.addPayloadType(payloadType(96, u"VP8"_s, 90000));
    content.setRtpMultiplexingSupported(true);
    // The tag is not set and comes out as 0. Suite and key parameters are both needed, otherwise
    // the offer and with it the encryption element would be missing from the output.
    KorviJingleRtpCryptoElement crypto;
    crypto.setCryptoSuite(u"suite"_s);
    crypto.setKeyParams(u"inline:key"_s);
    KorviJingleRtpEncryption encryption;
    encryption.setCryptoElements({crypto});
    content.setRtpEncryption(encryption);
    content.setRtpFeedbackProperties({KorviJingleRtpFeedbackProperty(u"nack"_s, u"pli"_s)});
    KorviJingleRtpFeedbackInterval interval;
    interval.setValue(100);
    content.setRtpFeedbackIntervals({interval});
    content.setRtpHeaderExtensionProperties(
        {KorviJingleRtpHeaderExtensionProperty(u"urn:ietf:params:rtp-hdrext:toffset"_s, 2)});
    content.setRtpHeaderExtensionMixingAllowed(true);
    KorviJingleCandidate candidate;
    candidate.setComponent(1);
    candidate.setHost(QHostAddress(u"192.0.2.1"_s));
    candidate.setPort(3478);
    content.addTransportCandidate(candidate);
    content.setTransportUser(u"u"_s);
    content.setTransportPassword(u"p"_s);
    // Two bytes are far too few for SHA-256, but the writer does not check the length and prints
    // them as 0A:FF. Reading this element back would refuse the fingerprint, so this test only
    // writes. The setup role is left out on purpose and still appears as an empty attribute.
    content.setTransportFingerprint(QByteArray::fromHex("0aff"));
    content.setTransportFingerprintHash(u"sha-256"_s);

    QCOMPARE(
        written(content),
        u"<content creator=\"initiator\" name=\"webcam\" senders=\"initiator\">"
        "<description xmlns=\"urn:xmpp:jingle:apps:rtp:1\" media=\"video\" ssrc=\"7\"><rtcp-mux/>"
        "<encryption xmlns=\"urn:xmpp:jingle:apps:rtp:1\"><crypto tag=\"0\" crypto-suite=\"suite\" "
        "key-params=\"inline:key\"/></encryption>"
        "<rtcp-fb xmlns=\"urn:xmpp:jingle:apps:rtp:rtcp-fb:0\" type=\"nack\" subtype=\"pli\"/>"
        "<rtcp-fb-trr-int xmlns=\"urn:xmpp:jingle:apps:rtp:rtcp-fb:0\" value=\"100\"/>"
        "<rtp-hdrext xmlns=\"urn:xmpp:jingle:apps:rtp:rtp-hdrext:0\" id=\"2\" "
        "uri=\"urn:ietf:params:rtp-hdrext:toffset\"/>"
        "<extmap-allow-mixed xmlns=\"urn:xmpp:jingle:apps:rtp:rtp-hdrext:0\"/>"
        "<payload-type id=\"96\" name=\"VP8\" clockrate=\"90000\"/></description>"
        "<transport xmlns=\"urn:xmpp:jingle:transports:ice-udp:1\" ufrag=\"u\" pwd=\"p\">"
        "<candidate component=\"1\" foundation=\"\" generation=\"0\" id=\"\" ip=\"192.0.2.1\" "
        "network=\"0\" port=\"3478\" priority=\"0\" protocol=\"\" type=\"host\"/>"
        "<fingerprint xmlns=\"urn:xmpp:jingle:apps:dtls:0\" hash=\"sha-256\" setup=\"\">0A:FF"
        "</fingerprint></transport></content>"_s);
}

// A content has no xmlns of its own, so it is wrapped in a jingle element for reading back.
// Comparing the two written forms covers the fields that payload type equality skips, and the
// counts below make sure that the fixture was really read: two empty contents would otherwise
// compare equal as well.
void tst_Jingle::contentRoundTrip()
{
    KorviJingleIq::Content content;
    content.parse(parseXml(readFixture(u"content-audio.xml"_s)).firstChildElement());
    const auto parsed = roundTrip(content, u"jingle"_s, QString::fromLatin1(nsJingle));

    QCOMPARE(written(parsed), written(content));
    QCOMPARE(parsed.payloadTypes(), content.payloadTypes());
    QCOMPARE(parsed.transportCandidates().size(), 2);
    QCOMPARE(parsed.transportFingerprint().size(), 32);
    QCOMPARE(parsed.rtpHeaderExtensionProperties().size(), 2);
    QCOMPARE(parsed.payloadTypes().constFirst().rtpFeedbackProperties().size(), 1);
}

// Creator and name identify a content within a session. If one of them is missing the whole
// element is left out, even though the test adds a payload type and a candidate that would
// otherwise be written.
void tst_Jingle::contentWritesNothingWithoutIdentity_data()
{
    QTest::addColumn<QString>("creator");
    QTest::addColumn<QString>("name");

    QTest::newRow("no name") << u"initiator"_s << QString();
    QTest::newRow("no creator") << QString() << u"voice"_s;
}

void tst_Jingle::contentWritesNothingWithoutIdentity()
{
    QFETCH(QString, creator);
    QFETCH(QString, name);

    KorviJingleIq::Content content;
    content.setCreator(creator);
    content.setName(name);
    content.addPayloadType(payloadType(0, u"PCMU"_s, 8000));
    content.addTransportCandidate(KorviJingleCandidate());
    QVERIFY(written(content).isEmpty());
}

// Media, ssrc and rtcp-mux are all set, yet the description is missing from the output because it
// has no payload type. The content itself is still written, since creator and name are present.
void tst_Jingle::contentDescriptionNeedsPayloadTypes()
{
    KorviJingleIq::Content content;
    content.setCreator(u"initiator"_s);
    content.setName(u"voice"_s);
    content.setDescriptionMedia(u"audio"_s);
    content.setDescriptionSsrc(1234);
    content.setRtpMultiplexingSupported(true);
    QCOMPARE(written(content), u"<content creator=\"initiator\" name=\"voice\"/>"_s);
}

// Collects what happens to a description with little in it. "12ab" is not read as 12 but as 0, and
// is then left out on writing. rtcp-mux counts although it is in a foreign namespace, and comes
// back without that namespace.
void tst_Jingle::contentEncryption()
{
    // Without an encryption child the content holds an empty, optional one, not written back.
    KorviJingleIq::Content content;
    content.parse(parseChild(u"<jingle xmlns='urn:xmpp:jingle:1'><content creator='initiator' "
                             "name='a'><description xmlns='urn:xmpp:jingle:apps:rtp:1' "
                             "ssrc='12ab'><rtcp-mux xmlns='urn:other'/><payload-type id='0'/>"
                             "</description></content></jingle>"_s));
    // After a description was read the optional holds a value even if the peer sent no encryption.
    // Code that wants to know whether encryption was offered has to look at the crypto elements
    // and not at the optional.
    QVERIFY(content.rtpEncryption());
    QVERIFY(!content.rtpEncryption()->isRequired());
    QVERIFY(content.rtpEncryption()->cryptoElements().isEmpty());
    QCOMPARE(content.descriptionSsrc(), 0u);
    QVERIFY(content.isRtpMultiplexingSupported());
    QCOMPARE(written(content),
             u"<content creator=\"initiator\" name=\"a\">"
             "<description xmlns=\"urn:xmpp:jingle:apps:rtp:1\"><rtcp-mux/>"
             "<payload-type id=\"0\"/></description></content>"_s);
}

// Follows the transport namespace through one reused object: set implicitly, emptied, replaced by
// another transport and finally absent. Each step would show remains of the step before.
void tst_Jingle::contentTransport()
{
    KorviJingleIq::Content content;
    content.setCreator(u"responder"_s);
    content.setName(u"a"_s);
    // Adding a candidate, even a null one, is enough to make the transport an ICE-UDP one. No
    // namespace has to be set beforehand.
    content.addTransportCandidate(KorviJingleCandidate());
    QVERIFY(
        written(content).contains(u"<transport xmlns=\"urn:xmpp:jingle:transports:ice-udp:1\">"_s));

    // Removing every candidate removes a transport that has nothing else.
    content.setTransportCandidates({});
    QCOMPARE(written(content), u"<content creator=\"responder\" name=\"a\"/>"_s);

    // Another transport keeps its namespace, but its candidates are not ICE-UDP ones.
    content.parse(parseChild(u"<jingle xmlns='urn:xmpp:jingle:1'><content creator='initiator' "
                             "name='raw'><transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'>"
                             "<candidate ip='10.1.1.104' port='13540'/></transport></content>"
                             "</jingle>"_s));
    // The raw UDP candidate is skipped, but the empty transport element is written back with its
    // own namespace. An ICE-UDP transport with nothing in it would have been left out, as the step
    // above shows.
    QVERIFY(content.transportCandidates().isEmpty());
    QCOMPARE(written(content),
             u"<content creator=\"initiator\" name=\"raw\">"
             "<transport xmlns=\"urn:xmpp:jingle:transports:raw-udp:1\"/></content>"_s);

    // A content without transport keeps none.
    content.parse(parseChild(u"<jingle xmlns='urn:xmpp:jingle:1'><content creator='initiator' "
                             "name='x'/></jingle>"_s));
    QCOMPARE(written(content), u"<content creator=\"initiator\" name=\"x\"/>"_s);
}

// Credentials and a fingerprint are sent before the first candidate: a trickle offer, or the
// own transport before anything was gathered.
void tst_Jingle::contentTransportWithoutCandidates_data()
{
    // The last two columns choose how the content is filled. fromSdp takes the values through
    // parseSdp(), which always includes the fingerprint, so that row sets withFingerprint as well
    // to match the expected values below.
    QTest::addColumn<QString>("ufrag");
    QTest::addColumn<QString>("pwd");
    QTest::addColumn<bool>("withFingerprint");
    QTest::addColumn<bool>("fromSdp");

    QTest::newRow("credentials, candidates removed") << u"8hhy"_s << u"asd88fgpdd777uzjYhagZg"_s
                                                      << false << false;
    QTest::newRow("credentials and fingerprint, candidates removed")
        << u"8hhy"_s << u"asd88fgpdd777uzjYhagZg"_s << true << false;
    QTest::newRow("fingerprint only") << QString() << QString() << true << false;
    QTest::newRow("trickle offer read from SDP")
        << u"8hhy"_s << u"asd88fgpdd777uzjYhagZg"_s << true << true;
}

void tst_Jingle::contentTransportWithoutCandidates()
{
    QFETCH(QString, ufrag);
    QFETCH(QString, pwd);
    QFETCH(bool, withFingerprint);
    QFETCH(bool, fromSdp);
    const auto fingerprint
        = QByteArray::fromHex("B78B7ECF9BF37D2A155FE24E543E8DAF9A51A30AF28F6A4BA96DD85B9AE8E1E6");

    KorviJingleIq::Content content;
    content.setCreator(u"initiator"_s);
    content.setName(u"voice"_s);
    if (fromSdp) {
        // The values go in through one arg() call with three arguments, so a percent sign inside
        // one of them would not be taken for a placeholder. toHex(':') gives lower case pairs,
        // which a fingerprint may use. The SDP has no candidate lines, as in an offer that sends
        // its candidates later.
        const auto sdp = u"m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ice-ufrag:%1\r\n"
                         "a=ice-pwd:%2\r\na=fingerprint:sha-256 %3\r\na=setup:actpass\r\n"_s
                             .arg(ufrag, pwd, QString::fromLatin1(fingerprint.toHex(':')));
        QVERIFY(content.parseSdp(sdp));
    } else {
        // A candidate is added and the list is emptied again after the credentials are in place.
        // The transport has to remain because of what else it holds; contentTransport() shows the
        // opposite, where nothing else is left and the transport goes away.
        content.addTransportCandidate(KorviJingleCandidate());
        content.setTransportUser(ufrag);
        content.setTransportPassword(pwd);
        if (withFingerprint) {
            content.setTransportFingerprint(fingerprint);
            content.setTransportFingerprintHash(u"sha-256"_s);
            content.setTransportFingerprintSetup(u"actpass"_s);
        }
        content.setTransportCandidates({});
    }
    QVERIFY(content.transportCandidates().isEmpty());

    // The start tag is compared without its closing bracket because the attributes that follow
    // differ from row to row. Printing the XML on failure shows which part is missing.
    const auto xml = written(content);
    QVERIFY2(xml.contains(u"<transport xmlns=\"urn:xmpp:jingle:transports:ice-udp:1\""_s),
             qPrintable(xml));
    const auto parsed = roundTrip(content, u"jingle"_s, u"urn:xmpp:jingle:1"_s);
    QCOMPARE(parsed.transportUser(), ufrag);
    QCOMPARE(parsed.transportPassword(), pwd);
    // Bytes, hash name and setup role come and go together: without a fingerprint all three are
    // empty after reading.
    QCOMPARE(parsed.transportFingerprint(), withFingerprint ? fingerprint : QByteArray());
    QCOMPARE(parsed.transportFingerprintHash(), withFingerprint ? u"sha-256"_s : QString());
    QCOMPARE(parsed.transportFingerprintSetup(), withFingerprint ? u"actpass"_s : QString());
    QVERIFY(parsed.transportCandidates().isEmpty());
}

// An empty byte array stands for "refused". The text must be pairs of hex digits, each separated
// by one colon, with upper and lower case and outer white space allowed. For a hash with a known
// length the number of bytes has to fit as well: 32 for sha-256 and 20 for sha-1.
void tst_Jingle::contentFingerprint_data()
{
    QTest::addColumn<QString>("hash");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    const QString sha256
        = u"B7:8B:7E:CF:9B:F3:7D:2A:15:5F:E2:4E:54:3E:8D:AF:9A:51:A3:0A:F2:8F:6A:4B:A9:6D:D8:5B:9A:"
          "E8:E1:E6"_s;
    const auto sha256Bytes
        = QByteArray::fromHex("B78B7ECF9BF37D2A155FE24E543E8DAF9A51A30AF28F6A4BA96DD85B9AE8E1E6");

    QTest::newRow("sha-256") << u"sha-256"_s << sha256 << sha256Bytes;
    QTest::newRow("lower case digits") << u"sha-256"_s << sha256.toLower() << sha256Bytes;
    QTest::newRow("hash name in capitals") << u"SHA-256"_s << sha256 << sha256Bytes;
    QTest::newRow("surrounding white space")
        << u"sha-256"_s << u"\n  "_s + sha256 + u"\n"_s << sha256Bytes;
    // For a hash name whose length is not known only the format is checked, so three bytes pass.
    // The rows about separators use this name too, which makes sure that they fail because of the
    // format and not because of the length.
    QTest::newRow("unknown hash, any length")
        << u"sha3-256"_s << u"ab:cd:EF"_s << QByteArray::fromHex("abcdef");
    // The same text as in the row above, now with three bytes where 32 are needed. The next row is
    // the reverse case, with 32 bytes where 20 are needed.
    QTest::newRow("too short for sha-256") << u"sha-256"_s << u"ab:cd:EF"_s << QByteArray();
    QTest::newRow("too long for sha-1") << u"sha-1"_s << sha256 << QByteArray();
    // Each 7 becomes a G, which keeps the length and the separators intact and leaves the invalid
    // digit as the only reason for refusal.
    QTest::newRow("not hex") << u"sha-256"_s << QString(sha256).replace(u'7', u'G') << QByteArray();
    QTest::newRow("odd digit") << u"md5"_s << u"ab:c:de"_s << QByteArray();
    QTest::newRow("no separators") << u"sha3-256"_s << u"abcdef"_s << QByteArray();
    QTest::newRow("double separator") << u"sha3-256"_s << u"ab::cd"_s << QByteArray();
    QTest::newRow("trailing separator") << u"sha3-256"_s << u"ab:cd:"_s << QByteArray();
    QTest::newRow("empty") << u"sha-256"_s << QString() << QByteArray();
    QTest::newRow("other separator") << u"sha3-256"_s << u"ab-cd"_s << QByteArray();
}

// Builds the fingerprint through the DOM and not by pasting text, so that white space and odd
// characters reach parse() unchanged. The setup role is always "active", which makes it visible
// whether a refused fingerprint still changes the other fields.
void tst_Jingle::contentFingerprint()
{
    QFETCH(QString, hash);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);

    auto jingle = parseXml(u"<jingle xmlns='urn:xmpp:jingle:1'><content creator='initiator' "
                           "name='a'><transport xmlns='urn:xmpp:jingle:transports:ice-udp:1'>"
                           "<fingerprint xmlns='urn:xmpp:jingle:apps:dtls:0' setup='active'/>"
                           "</transport></content></jingle>"_s);
    // Steps down from jingle through content and transport to the fingerprint. The handles share
    // one document, so the attribute and the text node added here are seen when the content is
    // parsed.
    auto fingerprint = jingle.firstChildElement().firstChildElement().firstChildElement();
    fingerprint.setAttribute(u"hash"_s, hash);
    fingerprint.appendChild(jingle.ownerDocument().createTextNode(text));

    KorviJingleIq::Content content;
    content.parse(jingle.firstChildElement());
    QCOMPARE(content.transportFingerprint(), bytes);
    // A refused fingerprint must not leave a hash name or a role behind, since these would
    // describe bytes that do not exist. Nothing about it may be written either.
    if (bytes.isEmpty()) {
        QVERIFY(content.transportFingerprintHash().isEmpty());
        QVERIFY(content.transportFingerprintSetup().isEmpty());
        QVERIFY(!written(content).contains(u"fingerprint"_s));
    } else {
        // The hash name is kept as the peer spelled it: "SHA-256" stays in capitals even though it
        // is accepted like the lower case form.
        QCOMPARE(content.transportFingerprintHash(), hash);
        QCOMPARE(content.transportFingerprintSetup(), u"active"_s);
        QCOMPARE(
            roundTrip(content, u"jingle"_s, QString::fromLatin1(nsJingle)).transportFingerprint(),
            bytes);
    }
}

// Differs from contentFingerprint() in its starting point: here the content already holds a
// fingerprint before it is parsed. Bytes, hash and role must stay a matching set, so none of them
// may be taken from the refused element.
void tst_Jingle::contentFingerprintKeptWhenRefused()
{
    KorviJingleIq::Content content;
    content.setTransportFingerprint(QByteArray(20, 'x'));
    content.setTransportFingerprintHash(u"sha-1"_s);
    content.setTransportFingerprintSetup(u"passive"_s);

    // Like a missing fingerprint, a refused one leaves the three fields alone.
    content.parse(parseChild(u"<jingle xmlns='urn:xmpp:jingle:1'><content creator='initiator' "
                             "name='a'><transport xmlns='urn:xmpp:jingle:transports:ice-udp:1'>"
                             "<fingerprint xmlns='urn:xmpp:jingle:apps:dtls:0' hash='sha-256' "
                             "setup='active'>zz</fingerprint></transport></content></jingle>"_s));
    QCOMPARE(content.transportFingerprint(), QByteArray(20, 'x'));
    QCOMPARE(content.transportFingerprintHash(), u"sha-1"_s);
    QCOMPARE(content.transportFingerprintSetup(), u"passive"_s);

    // An empty setup role is still written.
    content.setTransportFingerprintSetup({});
    QVERIFY(written(content).contains(u"hash=\"sha-1\" setup=\"\""_s));
}

// The columns give the number of payload types and candidates that remain after reading. Payload
// types without a valid id are dropped, whereas a candidate is kept however bad its values are, so
// the two counts follow different rules.
void tst_Jingle::contentHostileInput_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("payloadTypes");
    QTest::addColumn<int>("candidates");

    QTest::newRow("empty content") << u"<content/>"_s << 0 << 0;
    QTest::newRow("text everywhere")
        << u"<content creator='initiator' name='a'>junk<description xmlns='urn:xmpp:jingle:apps:"
           "rtp:1'>more junk<payload-type id='0'>text</payload-type></description></content>"_s
        << 1 << 0;
    // "0x10" is not read as hexadecimal, which leaves the payload type without a valid id and the
    // count at 0. The candidate falls back to its defaults and stays in the list as a null
    // candidate.
    QTest::newRow("wrong types in every number")
        << u"<content creator='initiator' name='a'><description xmlns='urn:xmpp:jingle:apps:rtp:"
           "1' ssrc='1e9'><payload-type id='0x10' channels='2.5' clockrate='NaN' ptime='-0'/>"
           "</description><transport xmlns='urn:xmpp:jingle:transports:ice-udp:1'><candidate "
           "component='1.5' port='0x50' priority='1e3' generation='--1'/></transport></content>"_s
        << 0 << 1;
    // 2000 nested unknown elements precede the payload type. They must be skipped as one child,
    // and the payload type after them must still be found.
    QTest::newRow("deeply nested description")
        << u"<content creator='initiator' name='a'><description xmlns='urn:xmpp:jingle:apps:rtp:"
           "1'>"_s
            + QString(u"<x>"_s).repeated(2000) + QString(u"</x>"_s).repeated(2000)
            + u"<payload-type id='8'/></description></content>"_s
        << 1 << 0;
    // Of 2000 elements the 1000 with id 96 are kept and the 1000 with id 999 are refused. Equal
    // payload types are not merged.
    QTest::newRow("many payload types")
        << u"<content creator='initiator' name='a'><description xmlns='urn:xmpp:jingle:apps:rtp:"
           "1'>"_s
            + QString(u"<payload-type id='96'/><payload-type id='999'/>"_s).repeated(1000)
            + u"</description></content>"_s
        << 1000 << 0;
}

// Reads each row, checks the counts and then sends the result through the writer and the parser
// once more.
void tst_Jingle::contentHostileInput()
{
    QFETCH(QString, xml);
    QFETCH(int, payloadTypes);
    QFETCH(int, candidates);

    KorviJingleIq::Content content;
    content.parse(parseChild(u"<jingle xmlns='urn:xmpp:jingle:1'>"_s + xml + u"</jingle>"_s));
    QCOMPARE(content.payloadTypes().size(), payloadTypes);
    QCOMPARE(content.transportCandidates().size(), candidates);
    // None of the rows gives a candidate a usable address and port, so a candidate that is not
    // null would mean that a malformed number was accepted.
    for (const auto &candidate : content.transportCandidates()) {
        QVERIFY(candidate.isNull());
    }
    // Whatever was read can be written and read again.
    const auto again = roundTrip(content, u"jingle"_s, QString::fromLatin1(nsJingle));
    // A content without a creator writes nothing, so the second value is parsed from a null
    // element and has no payload types. This applies to the row with the bare content element.
    QCOMPARE(again.payloadTypes().size(), content.creator().isEmpty() ? 0 : payloadTypes);
}

// The id attribute has to be present but may be empty. The tag must be one of the six known names
// in exact lower case, and the namespace must match. The rows for the known names are generated,
// with the name passed as an argument and not as the format string.
void tst_Jingle::messageInitiationRecognise_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    const QString ns = u" xmlns='urn:xmpp:jingle-message:0'"_s;
    for (const auto &name :
         {u"propose"_s, u"ringing"_s, u"proceed"_s, u"reject"_s, u"retract"_s, u"finish"_s}) {
        QTest::addRow("%s", qPrintable(name)) << u"<"_s + name + ns + u" id='a'/>"_s << true;
    }
    QTest::newRow("without id") << u"<proceed"_s + ns + u"/>"_s << false;
    QTest::newRow("empty id") << u"<proceed"_s + ns + u" id=''/>"_s << true;
    QTest::newRow("other namespace")
        << u"<propose xmlns='urn:xmpp:call-invites:0' id='a'/>"_s << false;
    QTest::newRow("no namespace") << u"<propose id='a'/>"_s << false;
    QTest::newRow("unknown name") << u"<invite"_s + ns + u" id='a'/>"_s << false;
    QTest::newRow("older accept") << u"<accept"_s + ns + u" id='a'/>"_s << false;
    QTest::newRow("capitals") << u"<Propose"_s + ns + u" id='a'/>"_s << false;
}

void tst_Jingle::messageInitiationRecognise()
{
    QFETCH(QString, xml);
    QFETCH(bool, recognised);
    QCOMPARE(KorviJingleMessageInitiationElement::isJingleMessageInitiationElement(parseXml(xml)),
             recognised);
}

// What is read depends on the type: a proposal looks only for RTP descriptions. The description in
// urn:other is skipped, which puts "video" at index 1, and description() returns the first of the
// remaining ones.
void tst_Jingle::messageInitiationParse()
{
    KorviJingleMessageInitiationElement element;
    element.parse(
        parseXml(u"<propose xmlns='urn:xmpp:jingle-message:0' id='s1'>"
                 "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
                 "<payload-type id='111' name='opus' clockrate='48000' channels='2'/></description>"
                 "<description xmlns='urn:other' media='text'/>"
                 "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='video'/>"
                 "<reason xmlns='urn:xmpp:jingle:1'><busy/></reason><tie-break/></propose>"_s));
    QCOMPARE(element.type(), KorviJingleMessageInitiationElement::Propose);
    QCOMPARE(element.id(), u"s1"_s);
    QCOMPARE(element.descriptions().size(), 2);
    QCOMPARE(element.descriptions().at(1).media(), u"video"_s);
    QCOMPARE(element.description()->media(), u"audio"_s);
    QCOMPARE(element.description()->payloadTypes().size(), 1);
    // Children that a proposal does not use are not read.
    QVERIFY(!element.reason());
    QVERIFY(!element.containsTieBreak());

    // Unknown names leave everything as it was, the namespace is the recogniser's business.
    element.parse(parseXml(u"<invite xmlns='urn:xmpp:jingle-message:0' id='other'/>"_s));
    QCOMPARE(element.type(), KorviJingleMessageInitiationElement::Propose);
    QCOMPARE(element.id(), u"s1"_s);
    element.parse(parseXml(u"<ringing xmlns='urn:other'><reason/></ringing>"_s));
    QCOMPARE(element.type(), KorviJingleMessageInitiationElement::Ringing);
    QVERIFY(element.id().isEmpty());
    // The reason child inherits urn:other and is ignored. Only one in the Jingle namespace counts.
    QVERIFY(!element.reason());
}

// A reason is put in place before the first parse, and the rejection without one has to remove it.
// The second parse does the same for the tie-break flag. The tie-break element is found by its
// name in any namespace, unlike the reason.
void tst_Jingle::messageInitiationParseReject()
{
    KorviJingleMessageInitiationElement element;
    element.setReason(KorviJingleReason(KorviJingleReason::Gone, {}, std::nullopt));
    element.parse(parseXml(u"<reject xmlns='urn:xmpp:jingle-message:0' id='s2'>"
                           "<tie-break xmlns='urn:other'/></reject>"_s));
    QCOMPARE(element.type(), KorviJingleMessageInitiationElement::Reject);
    QVERIFY(element.containsTieBreak());
    QVERIFY(!element.reason());

    element.parse(parseXml(u"<retract xmlns='urn:xmpp:jingle-message:0' id='s2'>"
                           "<reason xmlns='urn:xmpp:jingle:1'><cancel/><text>Oops</text></reason>"
                           "</retract>"_s));
    QCOMPARE(element.type(), KorviJingleMessageInitiationElement::Retract);
    QVERIFY(!element.containsTieBreak());
    QCOMPARE(element.reason()->type(), KorviJingleReason::Cancel);
    QCOMPARE(element.reason()->text(), u"Oops"_s);
}

// A finish reads the reason and the migration target but not a tie-break, although one is present
// in the element.
void tst_Jingle::messageInitiationParseFinish()
{
    KorviJingleMessageInitiationElement element;
    element.parse(parseXml(u"<finish xmlns='urn:xmpp:jingle-message:0' id='s3'>"
                           "<reason xmlns='urn:xmpp:jingle:1'><success/></reason>"
                           "<migrated to='s4'/><tie-break/></finish>"_s));
    QCOMPARE(element.type(), KorviJingleMessageInitiationElement::Finish);
    QCOMPARE(element.reason()->type(), KorviJingleReason::Success);
    QCOMPARE(element.migratedTo(), u"s4"_s);
    QVERIFY(!element.containsTieBreak());

    // The migration target behaves differently from the other fields: it changes only when a
    // migrated element is present, so "s4" survives this parse. A migrated element without a to
    // attribute clears it, and an empty target is not written. Use a fresh object where old values
    // must not show through.
    element.parse(parseXml(u"<finish xmlns='urn:xmpp:jingle-message:0' id='s3'/>"_s));
    QCOMPARE(element.migratedTo(), u"s4"_s);

    element.parse(parseXml(u"<finish xmlns='urn:xmpp:jingle-message:0' id='s3'><migrated/>"
                           "</finish>"_s));
    QVERIFY(element.migratedTo().isEmpty());
    QVERIFY(!written(element).contains(u"migrated"_s));
}

// The id is written even when it is empty, because the recogniser insists on the attribute being
// there. The reason comes first, followed by the tie-break or the migrated element. Without a type
// there is no tag name, so nothing is written.
void tst_Jingle::messageInitiationWrite_data()
{
    QTest::addColumn<KorviJingleMessageInitiationElement>("element");
    QTest::addColumn<QString>("xml");

    using E = KorviJingleMessageInitiationElement;

    E ringing;
    ringing.setType(E::Ringing);
    QTest::newRow("empty id") << ringing
                              << u"<ringing xmlns=\"urn:xmpp:jingle-message:0\" id=\"\"/>"_s;

    E propose;
    propose.setType(E::Propose);
    propose.setId(u"p1"_s);
    // These descriptions have no payload types and are written all the same. The rule that an
    // empty description is dropped belongs to a content and not to a proposal.
    propose.setDescriptions({KorviJingleRtpDescription(u"audio"_s, 0, {}),
                             KorviJingleRtpDescription(u"video"_s, 9, {})});
    QTest::newRow("propose")
        << propose
        << u"<propose xmlns=\"urn:xmpp:jingle-message:0\" id=\"p1\">"
           "<description xmlns=\"urn:xmpp:jingle:apps:rtp:1\" media=\"audio\"/>"
           "<description xmlns=\"urn:xmpp:jingle:apps:rtp:1\" media=\"video\" ssrc=\"9\"/>"
           "</propose>"_s;

    E reject;
    reject.setType(E::Reject);
    reject.setId(u"p1"_s);
    reject.setReason(KorviJingleReason(KorviJingleReason::Expired, {}, std::nullopt));
    reject.setContainsTieBreak(true);
    QTest::newRow("reject")
        << reject
        << u"<reject xmlns=\"urn:xmpp:jingle-message:0\" id=\"p1\">"
           "<reason xmlns=\"urn:xmpp:jingle:1\"><expired/></reason><tie-break/></reject>"_s;

    E finish;
    finish.setType(E::Finish);
    finish.setId(u"p1"_s);
    finish.setReason(KorviJingleReason(KorviJingleReason::Success, {}, std::nullopt));
    finish.setMigratedTo(u"p2"_s);
    QTest::newRow("finish")
        << finish
        << u"<finish xmlns=\"urn:xmpp:jingle-message:0\" id=\"p1\">"
           "<reason xmlns=\"urn:xmpp:jingle:1\"><success/></reason><migrated to=\"p2\"/>"
           "</finish>"_s;

    // A reason of type none writes nothing of its own.
    E retract;
    retract.setType(E::Retract);
    retract.setId(u"p1"_s);
    retract.setReason(KorviJingleReason());
    QTest::newRow("retract with empty reason")
        << retract << u"<retract xmlns=\"urn:xmpp:jingle-message:0\" id=\"p1\"/>"_s;

    // The type is left at its default, None. The id and the tie-break flag show that content alone
    // does not bring out an element.
    E none;
    none.setId(u"p1"_s);
    none.setContainsTieBreak(true);
    QTest::newRow("none") << none << QString();
}

void tst_Jingle::messageInitiationWrite()
{
    QFETCH(KorviJingleMessageInitiationElement, element);
    QFETCH(QString, xml);
    QCOMPARE(written(element), xml);
}

// Shows where writing and reading do not mirror each other: the tie-break of a ringing element is
// written but not read back, while that of a retract element survives. These elements declare
// their own namespace, so roundTrip() can use its neutral wrapper.
void tst_Jingle::messageInitiationRoundTrip()
{
    // Ringing elements are not searched for a tie-break.
    KorviJingleMessageInitiationElement ringing;
    ringing.setType(KorviJingleMessageInitiationElement::Ringing);
    ringing.setId(u"r"_s);
    ringing.setContainsTieBreak(true);
    QVERIFY(written(ringing).contains(u"<tie-break/>"_s));
    const auto parsedRinging = roundTrip(ringing);
    QCOMPARE(parsedRinging.type(), KorviJingleMessageInitiationElement::Ringing);
    QVERIFY(!parsedRinging.containsTieBreak());

    KorviJingleMessageInitiationElement retract;
    retract.setType(KorviJingleMessageInitiationElement::Retract);
    retract.setId(u"r"_s);
    retract.setContainsTieBreak(true);
    retract.setReason(KorviJingleReason(KorviJingleReason::Cancel, u"Tie"_s, std::nullopt));
    const auto parsedRetract = roundTrip(retract);
    QVERIFY(parsedRetract.containsTieBreak());
    QCOMPARE(parsedRetract.reason()->type(), KorviJingleReason::Cancel);
    QCOMPARE(parsedRetract.reason()->text(), u"Tie"_s);
}

// description() and setDescription() are a view on the list for callers that deal with one
// description only. Setting one replaces the whole list, so three entries shrink to one, and
// std::nullopt empties it. With an empty list description() returns no value.
void tst_Jingle::messageInitiationDescriptionAccessors()
{
    KorviJingleMessageInitiationElement element;
    QVERIFY(!element.description());
    element.setDescriptions({KorviJingleRtpDescription(u"audio"_s, 0, {}),
                             KorviJingleRtpDescription(u"video"_s, 0, {}),
                             KorviJingleRtpDescription(u"text"_s, 0, {})});
    element.setDescription(KorviJingleRtpDescription(u"video"_s, 3, {}));
    QCOMPARE(element.descriptions().size(), 1);
    QCOMPARE(element.description()->ssrc(), 3u);
    element.setDescription(std::nullopt);
    QVERIFY(element.descriptions().isEmpty());

    // Copies are independent once changed.
    KorviJingleMessageInitiationElement copy = element;
    copy.setId(u"copy"_s);
    QVERIFY(element.id().isEmpty());
}

// These rows use complete messages from files. The older accept element has the right shape but
// not a known name, so it is not recognised and parsing it leaves the type at None.
void tst_Jingle::messageInitiationFixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("recognised");
    QTest::addColumn<KorviJingleMessageInitiationElement::Type>("type");
    QTest::addColumn<QStringList>("media");

    using E = KorviJingleMessageInitiationElement;
    QTest::newRow("propose") << u"jmi-propose.xml"_s << true << E::Propose
                             << QStringList {u"audio"_s, u"video"_s};
    QTest::newRow("proceed") << u"jmi-proceed.xml"_s << true << E::Proceed << QStringList();
    QTest::newRow("reject") << u"jmi-reject.xml"_s << true << E::Reject << QStringList();
    QTest::newRow("retract") << u"jmi-retract.xml"_s << true << E::Retract << QStringList();
    QTest::newRow("older accept") << u"jmi-accept.xml"_s << false << E::None << QStringList();
}

void tst_Jingle::messageInitiationFixtures()
{
    QFETCH(QString, file);
    QFETCH(bool, recognised);
    QFETCH(KorviJingleMessageInitiationElement::Type, type);
    QFETCH(QStringList, media);

    // The file holds a whole message, and its first child element is the one under test. It has to
    // stay the first child if a fixture is edited.
    const auto payload = parseXml(readFixture(file)).firstChildElement();
    QCOMPARE(KorviJingleMessageInitiationElement::isJingleMessageInitiationElement(payload),
             recognised);

    KorviJingleMessageInitiationElement element;
    // Parsing happens even for the payload that is not recognised, to show that a default element
    // stays untouched. Its id is not compared, because only the recognised fixtures share this
    // one.
    element.parse(payload);
    QCOMPARE(element.type(), type);
    if (recognised) {
        QCOMPARE(element.id(), u"ca3cf894-5325-482f-a412-a6e9f832298d"_s);
    }
    QStringList parsedMedia;
    for (const auto &description : element.descriptions()) {
        parsedMedia.append(description.media());
    }
    QCOMPARE(parsedMedia, media);
}

// An invite is accepted without an id, whereas the other four names need the attribute because
// they refer to an earlier invite. As with message initiation, an empty id is enough for the
// recogniser. propose belongs to the other protocol and is unknown here.
void tst_Jingle::callInviteRecognise_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    const QString ns = u" xmlns='urn:xmpp:call-invites:0'"_s;
    QTest::newRow("invite without id") << u"<invite"_s + ns + u"/>"_s << true;
    for (const auto &name : {u"retract"_s, u"accept"_s, u"reject"_s, u"left"_s}) {
        QTest::addRow("%s with id", qPrintable(name))
            << u"<"_s + name + ns + u" id='a'/>"_s << true;
        QTest::addRow("%s with empty id", qPrintable(name))
            << u"<"_s + name + ns + u" id=''/>"_s << true;
        QTest::addRow("%s without id", qPrintable(name)) << u"<"_s + name + ns + u"/>"_s << false;
    }
    QTest::newRow("other namespace")
        << u"<invite xmlns='urn:xmpp:jingle-message:0' id='a'/>"_s << false;
    QTest::newRow("unknown name") << u"<propose"_s + ns + u" id='a'/>"_s << false;
    QTest::newRow("capitals") << u"<Invite"_s + ns + u"/>"_s << false;
}

void tst_Jingle::callInviteRecognise()
{
    QFETCH(QString, xml);
    QFETCH(bool, recognised);
    QCOMPARE(KorviCallInviteElement::isCallInviteElement(parseXml(xml)), recognised);
}

// The expected flags have to be read against the starting value in callInviteParse(), which is
// audio off and video on, the opposite of the defaults. An invite without attributes therefore has
// to flip both. Only the exact word "true" switches a flag on.
void tst_Jingle::callInviteParse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<KorviCallInviteElement::Type>("type");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<bool>("video");

    using E = KorviCallInviteElement;
    const QString ns = u" xmlns='urn:xmpp:call-invites:0'"_s;
    QTest::newRow("defaults") << u"<invite"_s + ns + u"/>"_s << E::Invite << QString() << true
                              << false;
    QTest::newRow("video") << u"<invite"_s + ns + u" id='i' video='true'/>"_s << E::Invite << u"i"_s
                           << true << true;
    QTest::newRow("audio 1 is not true") << u"<invite"_s + ns + u" audio='1' video='1'/>"_s
                                         << E::Invite << QString() << false << false;
    QTest::newRow("capitals are not true")
        << u"<invite"_s + ns + u" audio='TRUE'/>"_s << E::Invite << QString() << false << false;
    // Only invitations carry media flags; other elements keep what the value held.
    QTest::newRow("left ignores media")
        << u"<left"_s + ns + u" id='l' audio='false'/>"_s << E::Left << u"l"_s << false << true;
    QTest::newRow("unknown name changes nothing")
        << u"<propose"_s + ns + u" id='x'/>"_s << E::Accept << u"old"_s << false << true;
}

void tst_Jingle::callInviteParse()
{
    QFETCH(QString, xml);
    QFETCH(KorviCallInviteElement::Type, type);
    QFETCH(QString, id);
    QFETCH(bool, audio);
    QFETCH(bool, video);

    KorviCallInviteElement element;
    element.setType(KorviCallInviteElement::Accept);
    element.setId(u"old"_s);
    element.setAudio(false);
    element.setVideo(true);
    element.parse(parseXml(xml));
    QCOMPARE(element.type(), type);
    QCOMPARE(element.id(), id);
    QCOMPARE(element.audio(), audio);
    QCOMPARE(element.video(), video);
}

// A jingle child is found by name in any namespace, but an external child must be in the call
// invitation namespace. An external without a uri is kept with an empty one, which gives two
// entries here. The jid is optional and distinguishes absent from empty, while a missing sid is
// just an empty string.
void tst_Jingle::callInviteParseChildren()
{
    KorviCallInviteElement element;
    element.parse(parseXml(u"<accept xmlns='urn:xmpp:call-invites:0' id='a'>"
                           "<jingle xmlns='urn:other' sid='sid1'/>"
                           "<external uri='https://meet.example/1'/>"
                           "<external xmlns='urn:other' uri='https://foreign.example'/>"
                           "<external/></accept>"_s));
    QVERIFY(element.jingle());
    QCOMPARE(element.jingle()->sid, u"sid1"_s);
    QVERIFY(!element.jingle()->jid);
    QVERIFY(element.external());
    QCOMPARE(element.external()->size(), 2);
    QCOMPARE(element.external()->at(0).uri, u"https://meet.example/1"_s);
    QVERIFY(element.external()->at(1).uri.isEmpty());

    // Only foreign external children: absent, not an empty list.
    element.parse(parseXml(u"<invite xmlns='urn:xmpp:call-invites:0'>"
                           "<jingle jid='juliet@capulet.example/phone'/>"
                           "<external xmlns='urn:other' uri='x'/></invite>"_s));
    QVERIFY(!element.external());
    QCOMPARE(element.jingle()->jid, u"juliet@capulet.example/phone"_s);
    QVERIFY(element.jingle()->sid.isEmpty());

    // A rejection's children are not read.
    KorviCallInviteElement reject;
    reject.parse(parseXml(u"<reject xmlns='urn:xmpp:call-invites:0' id='a'><jingle sid='s'/>"
                          "<external uri='x'/></reject>"_s));
    QVERIFY(!reject.jingle());
    QVERIFY(!reject.external());
}

// Media flags are written only for an invite and only where they differ from the defaults, which
// is why the audio invite shows none and the video invite shows both. An invite without an id has
// no id attribute.
void tst_Jingle::callInviteWrite_data()
{
    QTest::addColumn<KorviCallInviteElement>("element");
    QTest::addColumn<QString>("xml");

    using E = KorviCallInviteElement;

    E audioInvite;
    audioInvite.setType(E::Invite);
    audioInvite.setId(u"i1"_s);
    audioInvite.setJingle(E::Jingle {u"sid1"_s, u"romeo@montague.example/orchard"_s});
    QTest::newRow("audio invite")
        << audioInvite
        << u"<invite xmlns=\"urn:xmpp:call-invites:0\" id=\"i1\"><jingle sid=\"sid1\" "
           "jid=\"romeo@montague.example/orchard\"/></invite>"_s;

    E videoInvite;
    videoInvite.setType(E::Invite);
    videoInvite.setAudio(false);
    videoInvite.setVideo(true);
    // The sid is always written, even when empty. The jid holds an empty string and not
    // std::nullopt, so its attribute appears as well; the accept row below uses std::nullopt and
    // has none.
    videoInvite.setJingle(E::Jingle {{}, QString()});
    videoInvite.setExternal(QList<E::External> {{u"https://a.example"_s}, {QString()}});
    QTest::newRow("video invite without id")
        << videoInvite
        << u"<invite xmlns=\"urn:xmpp:call-invites:0\" audio=\"false\" video=\"true\">"
           "<jingle sid=\"\" jid=\"\"/><external uri=\"https://a.example\"/><external uri=\"\"/>"
           "</invite>"_s;

    // The elements from here on are copies of the video invite, so they carry flags, a jingle
    // value and external addresses that the writer has to leave out according to the type. An
    // empty list of external addresses writes nothing.
    E accept = videoInvite;
    accept.setType(E::Accept);
    accept.setId(u"i2"_s);
    accept.setJingle(E::Jingle {u"s"_s, std::nullopt});
    accept.setExternal(QList<E::External> {});
    QTest::newRow("accept has no media flags")
        << accept
        << u"<accept xmlns=\"urn:xmpp:call-invites:0\" id=\"i2\"><jingle sid=\"s\"/>"
           "</accept>"_s;

    E reject = videoInvite;
    reject.setType(E::Reject);
    reject.setId(u"i3"_s);
    QTest::newRow("reject carries only the id")
        << reject << u"<reject xmlns=\"urn:xmpp:call-invites:0\" id=\"i3\"/>"_s;

    E none = videoInvite;
    none.setType(E::None);
    QTest::newRow("none") << none << QString();
}

// Adds a round trip to the comparison. The rows of type None are left out of it, as they write
// nothing that could be read.
void tst_Jingle::callInviteWrite()
{
    QFETCH(KorviCallInviteElement, element);
    QFETCH(QString, xml);
    QCOMPARE(written(element), xml);

    if (element.type() != KorviCallInviteElement::None) {
        const auto parsed = roundTrip(element);
        QCOMPARE(parsed.type(), element.type());
        QCOMPARE(parsed.id(), element.id());
        // Compares the written forms and not the single fields, because the two values may differ
        // in what the type does not carry. The accept row, for example, holds audio off, but a
        // reader sees no flag and keeps its default.
        QCOMPARE(written(parsed), xml);
    }
}

// Runs the tests with a core application and no display. The moc output is included afterwards
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Jingle)
#include "tst_jingle.moc"
