// SPDX-License-Identifier: LGPL-2.1-or-later
// A Jingle content as one SDP media section: an offer written by GStreamer's webrtcbin read in,
// the written form read by GStreamer's own SDP parser, the lines of the conversion one by one and
// hostile lines, after which the content must be unchanged.
#include "korvijingleiq.h"
#include "korvitestsupport.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTest>

#include <gst/sdp/sdp.h>

using namespace Qt::Literals::StringLiterals;
using Content = KorviJingleIq::Content;

// Lets whole contents stand as a column in the tables of writeLines and peerValuesRefused. It has
// to be at global scope.
Q_DECLARE_METATYPE(KorviJingleIq::Content)

namespace {

// The defaults suit a simple type: one channel, which the written rtpmap leaves out, and no
// parameters, which means no fmtp line. The parameters are in a QMap, so they come out sorted by
// name and not in the order given.
KorviJinglePayloadType payloadType(quint8 id, const QString &name, quint32 clockrate,
                                   quint8 channels = 1, const QMap<QString, QString> &parameters = {})
{
    KorviJinglePayloadType type;
    type.setId(id);
    type.setName(name);
    type.setClockrate(clockrate);
    type.setChannels(channels);
    type.setParameters(parameters);
    return type;
}

// The protocol is fixed to lower-case "udp"; tests that need another one set it afterwards. No
// generation is set, and such a candidate is written with "generation 0".
KorviJingleCandidate candidate(const QString &foundation, int component, const QString &address,
                               quint16 port, int priority, KorviJingleCandidate::Type type)
{
    KorviJingleCandidate candidate;
    candidate.setFoundation(foundation);
    candidate.setComponent(component);
    candidate.setProtocol(u"udp"_s);
    candidate.setHost(QHostAddress(address));
    candidate.setPort(port);
    candidate.setPriority(priority);
    candidate.setType(type);
    return candidate;
}

// Gives the 32 bytes A0 to BF, as many as a SHA-256 digest has. The values all differ, so a
// swapped or lost byte shows up in a comparison. The hash name is a separate field that the caller
// must set.
QByteArray fingerprintBytes()
{
    QByteArray bytes;
    for (int i = 0; i < 32; ++i) {
        bytes.append(char(0xA0 + i));
    }
    return bytes;
}

// Everything the SDP form carries, as one line of text, so that a table can say what a content
// holds after a text was read.
QString describe(const Content &content)
{
    QStringList payloads;
    for (const auto &type : content.payloadTypes()) {
        QStringList parameters;
        const auto map = type.parameters();
        // A QMap is walked in key order, so the parameters print the same way however the content
        // was filled.
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            parameters.append(it.key() + u'=' + it.value());
        }
        // Has the form "id name/clockrate/channels {parameters}", for example "111 opus/48000/2
        // {minptime=10}". A type known only by its id prints as "0 /0/1 {}".
        payloads.append(u"%1 %2/%3/%4 {%5}"_s.arg(QString::number(type.id()), type.name(),
                                                 QString::number(type.clockrate()),
                                                 QString::number(type.channels()),
                                                 parameters.join(u';')));
    }
    QStringList candidates;
    for (const auto &c : content.transportCandidates()) {
        // Lists foundation, component, protocol, priority, address with port, the type as a number
        // and the generation. In the tables below a host candidate shows type 0 and a relayed one
        // type 3. The candidate id is left out, so roundTrip checks it separately.
        candidates.append(u"%1 %2 %3 %4 %5:%6 %7 g%8"_s.arg(
            c.foundation(), QString::number(c.component()), c.protocol(),
            QString::number(c.priority()), c.host().toString(), QString::number(c.port()),
            QString::number(int(c.type())), QString::number(c.generation())));
    }
    // The fingerprint prints as hash, colon and hex digits, so a content without one shows "fp=:".
    // The flag for RTP multiplexing is not included either and needs its own check.
    return u"media=%1 ssrc=%2 pts=[%3] candidates=[%4] ufrag=%5 pwd=%6 fp=%7:%8 setup=%9"_s.arg(
        content.descriptionMedia(), QString::number(content.descriptionSsrc()),
        payloads.join(u", "_s), candidates.join(u", "_s), content.transportUser(),
        content.transportPassword(), content.transportFingerprintHash(),
        QString::fromLatin1(content.transportFingerprint().toHex()),
        content.transportFingerprintSetup());
}

// A content that every failing text must leave as it is.
Content filledContent()
{
    // Also the starting point for the texts that parse. The values are unlike those in the rows,
    // so an expected text shows which fields were replaced and which were kept. No fingerprint is
    // set.
    Content content;
    content.setDescriptionMedia(u"video"_s);
    content.setDescriptionSsrc(7);
    content.setPayloadTypes({payloadType(96, u"VP8"_s, 90000)});
    content.addTransportCandidate(
        candidate(u"f"_s, 1, u"192.0.2.9"_s, 9, 9, KorviJingleCandidate::Host));
    content.setTransportUser(u"u0"_s);
    content.setTransportPassword(u"p0"_s);
    content.setTransportFingerprintSetup(u"active"_s);
    return content;
}

// Owns the message for the length of a test. QCOMPARE leaves the function on failure, and the
// destructor frees the message on that path too.
struct GstSdp
{
    GstSdp() { gst_sdp_message_new(&message); }
    ~GstSdp() { gst_sdp_message_free(message); }
    GstSDPMessage *message = nullptr;
};

// A null pointer gives a null QString, so an attribute that GStreamer did not find fails the
// comparison instead of crashing the test.
QString utf8(const char *value)
{
    return QString::fromUtf8(value);
}

// The index counts only attributes with this name, from 0: nth 1 of "rtpmap" is the second rtpmap
// line, whatever stands between the two.
QString attribute(const GstSDPMedia *media, const char *name, guint nth = 0)
{
    return utf8(gst_sdp_media_get_attribute_val_n(media, name, nth));
}

} // namespace

class tst_JingleSdp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The tests share two conventions: a text that cannot be read makes parseSdp return false, and
    // a content that cannot be written makes toSdp return an empty string. Both come with a
    // warning that the tests expect.
    void webrtcbinOffer();
    void readByGStreamer();
    void roundTrip();
    void parseLines_data();
    void parseLines();
    void writeLines_data();
    void writeLines();
    void peerValuesRefused_data();
    void peerValuesRefused();
};

void tst_JingleSdp::webrtcbinOffer()
{
    const auto sdp = QString::fromUtf8(KorviTest::readData(u"jingle/webrtcbin-offer.sdp"_s));
    // Candidate extensions that have no field are skipped with a warning each.
    for (int i = 0; i < 8; ++i) {
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(u"^Candidate SDP contains unknown attribute \"tcptype\"$"_s));
    }

    Content content;
    QVERIFY(content.parseSdp(sdp));
    QCOMPARE(content.descriptionMedia(), u"audio"_s);
    QCOMPARE(content.descriptionSsrc(), 1181459694u);
    QCOMPARE(content.transportUser(), u"j+6/71C20FoBxgNopjMvQFyof886+Wh1"_s);
    QCOMPARE(content.transportPassword(), u"OhLpBPMMd3cdX6O1P/RzIIVDcOOxdYsw"_s);
    QCOMPARE(content.transportFingerprintHash(), u"sha-256"_s);
    QCOMPARE(content.transportFingerprint().size(), 32);
    // The text form is used for easy comparison with the line in the offer; the content itself
    // holds the 32 raw bytes.
    QCOMPARE(content.transportFingerprint().toHex(':').toUpper(),
             QByteArray("F3:79:D8:14:C9:DB:B1:C8:91:95:EE:E4:47:13:12:28:AF:E1:F5:72:67:B7:4F:9D:"
                        "D0:3F:7F:4C:79:5A:63:A9"));
    QCOMPARE(content.transportFingerprintSetup(), u"actpass"_s);

    const auto payloads = content.payloadTypes();
    QCOMPARE(payloads.size(), 1);
    QCOMPARE(payloads[0].id(), 111);
    // The name keeps the capitals of the offer, so callers that look for a codec must not rely on
    // its case.
    QCOMPARE(payloads[0].name(), u"OPUS"_s);
    QCOMPARE(payloads[0].clockrate(), 48000u);
    QCOMPARE(payloads[0].channels(), 2);
    QCOMPARE(payloads[0].parameters(),
             (QMap<QString, QString> {{u"sprop-stereo"_s, u"0"_s},
                                      {u"sprop-maxcapturerate"_s, u"48000"_s}}));

    QStringList udp;
    for (const auto &c : content.transportCandidates()) {
        // Only the UDP candidates are compared in detail. The others are covered by the total of
        // 12 below.
        if (c.protocol() == u"udp") {
            udp.append(u"%1 %2 %3 %4 %5"_s.arg(c.foundation(), c.host().toString(),
                                              QString::number(c.port()),
                                              QString::number(c.priority()),
                                              QString::number(int(c.type()))));
        }
    }
    QCOMPARE(content.transportCandidates().size(), 12);
    QCOMPARE(udp,
             (QStringList {u"1 192.0.2.2 40440 2015363327 0"_s, u"4 fd00::2 46362 2015363583 0"_s,
                           u"7 fe80::fc:ff:fe00:1 41200 2015363839 0"_s,
                           u"12 192.0.2.1 50336 337658111 3"_s}));
}

void tst_JingleSdp::readByGStreamer()
{
    Content content;
    content.setDescriptionMedia(u"audio"_s);
    // The order of this list becomes the order of the formats in the media line and of the rtpmap
    // lines, and the checks below rely on it.
    content.setPayloadTypes(
        {payloadType(111, u"opus"_s, 48000, 2,
                     {{u"useinbandfec"_s, u"1"_s}, {u"minptime"_s, u"10"_s}}),
         payloadType(101, u"telephone-event"_s, 8000, 1, {{u"events"_s, u"0-15"_s}}),
         payloadType(0, u"PCMU"_s, 8000)});
    content.addTransportCandidate(
        candidate(u"1"_s, 1, u"192.0.2.10"_s, 50000, 2130706431, KorviJingleCandidate::Host));
    content.addTransportCandidate(candidate(u"2"_s, 1, u"198.51.100.7"_s, 61000, 1694498815,
                                            KorviJingleCandidate::ServerReflexive));
    content.setTransportUser(u"8hhy"_s);
    content.setTransportPassword(u"asd88fgpdd777uzjYhagZg"_s);
    content.setTransportFingerprint(fingerprintBytes());
    content.setTransportFingerprintHash(u"sha-256"_s);
    content.setTransportFingerprintSetup(u"actpass"_s);

    // toSdp() writes a single media section. A complete description must begin with the session
    // lines, so they are put in front for GStreamer's parser.
    const auto text = u"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"_s + content.toSdp();
    const auto bytes = text.toUtf8();
    GstSdp sdp;
    QCOMPARE(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(bytes.constData()),
                                          guint(bytes.size()), sdp.message),
             GST_SDP_OK);
    QCOMPARE(gst_sdp_message_medias_len(sdp.message), 1u);
    // The pointer belongs to the message, so it is valid only as long as sdp lives. The length
    // check above makes sure that index 0 exists.
    const auto *media = gst_sdp_message_get_media(sdp.message, 0);
    QCOMPARE(utf8(gst_sdp_media_get_media(media)), u"audio"_s);
    // The server-reflexive candidate gives the default address, whatever the priorities.
    QCOMPARE(gst_sdp_media_get_port(media), 61000u);
    QCOMPARE(utf8(gst_sdp_media_get_proto(media)), u"RTP/AVP"_s);
    QCOMPARE(gst_sdp_media_formats_len(media), 3u);
    QCOMPARE(utf8(gst_sdp_media_get_format(media, 0)), u"111"_s);
    QCOMPARE(utf8(gst_sdp_media_get_format(media, 1)), u"101"_s);
    QCOMPARE(utf8(gst_sdp_media_get_format(media, 2)), u"0"_s);
    QCOMPARE(gst_sdp_media_connections_len(media), 1u);
    const auto *connection = gst_sdp_media_get_connection(media, 0);
    QCOMPARE(utf8(connection->nettype), u"IN"_s);
    QCOMPARE(utf8(connection->addrtype), u"IP4"_s);
    QCOMPARE(utf8(connection->address), u"198.51.100.7"_s);

    // Two channels are written as "/2". For the single channel of the next two types the part is
    // left out.
    QCOMPARE(attribute(media, "rtpmap", 0), u"111 opus/48000/2"_s);
    QCOMPARE(attribute(media, "rtpmap", 1), u"101 telephone-event/8000"_s);
    QCOMPARE(attribute(media, "rtpmap", 2), u"0 PCMU/8000"_s);
    // useinbandfec was listed first above, but the QMap sorts by name, so minptime comes first.
    // The pairs are joined by a semicolon and a space.
    QCOMPARE(attribute(media, "fmtp", 0), u"111 minptime=10; useinbandfec=1"_s);
    // For telephone-event the list in "events" is written bare, without a name and an equals sign.
    QCOMPARE(attribute(media, "fmtp", 1), u"101 0-15"_s);
    // Looks at the raw pointer, since a missing attribute is expected here: PCMU has no parameters
    // and so gets no fmtp line.
    QVERIFY(!gst_sdp_media_get_attribute_val_n(media, "fmtp", 2));
    QCOMPARE(attribute(media, "candidate", 0),
             u"1 1 udp 2130706431 192.0.2.10 50000 typ host generation 0"_s);
    QCOMPARE(attribute(media, "candidate", 1),
             u"2 1 udp 1694498815 198.51.100.7 61000 typ srflx generation 0"_s);
    QCOMPARE(attribute(media, "ice-ufrag"), u"8hhy"_s);
    QCOMPARE(attribute(media, "ice-pwd"), u"asd88fgpdd777uzjYhagZg"_s);
    QCOMPARE(attribute(media, "fingerprint"),
             u"sha-256 "_s + QString::fromLatin1(fingerprintBytes().toHex(':').toUpper()));
    QCOMPARE(attribute(media, "setup"), u"actpass"_s);
}

void tst_JingleSdp::roundTrip()
{
    Content content;
    content.setDescriptionMedia(u"video"_s);
    content.setDescriptionSsrc(1234);
    content.setPayloadTypes({payloadType(96, u"VP8"_s, 90000),
                             payloadType(97, u"H264"_s, 90000, 1,
                                         {{u"profile-level-id"_s, u"42e01f"_s},
                                          {u"packetization-mode"_s, u"1"_s}}),
                             payloadType(101, u"telephone-event"_s, 8000, 1,
                                         {{u"events"_s, u"0-15,66"_s}})});
    // Differs from the other candidates on purpose: an IPv6 address, component 2, a protocol in
    // capitals, a generation other than 0 and an id. It is the one whose values do not all come
    // back.
    auto relayed = candidate(u"r1"_s, 2, u"2001:db8::5"_s, 3478, 16777215,
                             KorviJingleCandidate::Relayed);
    relayed.setProtocol(u"UDP"_s);
    relayed.setGeneration(3);
    relayed.setId(u"not-in-sdp"_s);
    content.setTransportCandidates(
        {candidate(u"h1"_s, 1, u"192.0.2.3"_s, 40000, 2130706431, KorviJingleCandidate::Host),
         relayed,
         candidate(u"p1"_s, 1, u"192.0.2.4"_s, 40002, 1845501695,
                   KorviJingleCandidate::PeerReflexive)});
    content.setTransportUser(u"user"_s);
    content.setTransportPassword(u"password"_s);
    content.setTransportFingerprint(fingerprintBytes());
    content.setTransportFingerprintHash(u"sha-256"_s);
    content.setTransportFingerprintSetup(u"passive"_s);
    // The flag has no line in the written form. It is set here so that the check after parsing can
    // show that it does not come back.
    content.setRtpMultiplexingSupported(true);

    Content parsed;
    QVERIFY(parsed.parseSdp(content.toSdp()));
    // The SSRC is not written; the protocol is read in lower case, the candidate id is not
    // carried.
    auto expected = content;
    expected.setDescriptionSsrc(0);
    // transportCandidates() returns a list that is changed here and set again. Index 1 is the
    // relayed candidate, the one with its protocol in capitals.
    auto candidates = expected.transportCandidates();
    candidates[1].setProtocol(u"udp"_s);
    expected.setTransportCandidates(candidates);
    QCOMPARE(describe(parsed), describe(expected));
    QVERIFY(!parsed.isRtpMultiplexingSupported());
    QVERIFY(parsed.transportCandidates()[1].id().isEmpty());
    // Reading and writing once more must give the same text, so the written form is stable after
    // one round.
    QCOMPARE(parsed.toSdp(), expected.toSdp());
}

void tst_JingleSdp::parseLines_data()
{
    QTest::addColumn<QString>("sdp");
    // Empty when the text must fail and leave the content unchanged.
    QTest::addColumn<QString>("expected");

    // The two pieces stand for the fields of filledContent that a row leaves alone, as describe()
    // prints them: "kept" for the candidates and "none" for credentials, fingerprint and setup.
    // The ssrc=7 in most rows comes from there as well.
    const auto none = u"ufrag=u0 pwd=p0 fp=: setup=active"_s;
    const auto kept = u" candidates=[f 1 udp 9 192.0.2.9:9 0 g0] "_s;

    // The formats of the media line replace the earlier payload type 96, and the new ufrag
    // replaces u0. The password has no line in the text and stays p0.
    QTest::newRow("CRLF and LF lines alike")
        << u"m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\na=ice-ufrag:abc\r\n"_s
        << u"media=audio ssrc=7 pts=[0 PCMU/8000/1 {}]"_s + kept
            + u"ufrag=abc pwd=p0 fp=: setup=active"_s;
    // A format without an rtpmap line keeps an empty name and clock rate 0. This holds for id 0
    // too: no name is filled in from the number.
    QTest::newRow("profile not checked")
        << u"m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"_s
        << u"media=audio ssrc=7 pts=[111 /0/1 {}, 0 /0/1 {}]"_s + kept + none;
    // Lines are applied in the order they come. When this fmtp is read there is no type 111 to
    // take the parameter, so it is dropped without failing the text.
    QTest::newRow("fmtp before its media line")
        << u"a=fmtp:111 minptime=10\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"_s
        << u"media=audio ssrc=7 pts=[111 opus/48000/2 {}]"_s + kept + none;
    // The value is split at semicolons, and the space before "stereo" is removed. "bad" has no
    // equals sign and "a=b=c" has two, so both are dropped while the three good pairs remain.
    QTest::newRow("fmtp after its media line")
        << u"m=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"
           "a=fmtp:111 minptime=10;useinbandfec=1; stereo=1;bad;a=b=c\r\n"_s
        << u"media=audio ssrc=7 pts=[111 opus/48000/2 {minptime=10;stereo=1;useinbandfec=1}]"_s
            + kept + none;
    // An id that is no number at all only loses its line, while a number out of range, as in the
    // row with id 128 below, fails the whole text.
    QTest::newRow("fmtp id not a number")
        << u"m=audio 9 RTP/AVP 0\r\na=fmtp:x a=1\r\n"_s
        << u"media=audio ssrc=7 pts=[0 /0/1 {}]"_s + kept + none;
    // The whole list becomes the value of "events", comma included, which is the reverse of how
    // toSdp() writes it.
    QTest::newRow("telephone-event")
        << u"m=audio 9 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15,66\r\n"_s
        << u"media=audio ssrc=7 pts=[101 telephone-event/8000/1 {events=0-15,66}]"_s + kept + none;
    // Exactly an id and one encoding are expected. With a third piece the line is ignored, so PCMU
    // does not appear in the result.
    QTest::newRow("rtpmap with three pieces")
        << u"m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000 extra\r\n"_s
        << u"media=audio ssrc=7 pts=[0 /0/1 {}]"_s + kept + none;
    // A count of 200 reads as 0, while the name and clock rate of the same line are still taken.
    QTest::newRow("rtpmap channel count 200")
        << u"m=audio 9 RTP/AVP 96\r\na=rtpmap:96 L16/44100/200\r\n"_s
        << u"media=audio ssrc=7 pts=[96 L16/44100/0 {}]"_s + kept + none;
    // The number is the largest that 32 bits hold, and the text after it is ignored. A media line
    // without formats is accepted and empties the list of payload types.
    QTest::newRow("ssrc")
        << u"m=audio 9 RTP/AVP\r\na=ssrc:4294967295 cname:x\r\n"_s
        << u"media=audio ssrc=4294967295 pts=[]"_s + kept + none;
    // A content has no session level, so attributes above the media line go straight into it. The
    // fingerprint is kept as bytes, so it prints in lower case and without colons.
    QTest::newRow("session-level attributes before the media line")
        << u"v=0\r\na=ice-ufrag:top\r\na=ice-pwd:secret\r\na=setup:actpass\r\n"
           "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
           "m=audio 9 RTP/AVP\r\n"_s
        << u"media=audio ssrc=7 pts=[]"_s + kept
            + u"ufrag=top pwd=secret fp=sha-1:00112233445566778899aabbccddeeff00112233 "
              "setup=actpass"_s;
    // The last group has one digit instead of two. The line is dropped as a whole: the hash name
    // is not set either, so the result still shows "fp=:".
    QTest::newRow("damaged fingerprint ignored")
        << u"m=audio 9 RTP/AVP\r\na=fingerprint:sha-256 00:11:2\r\n"_s
        << u"media=audio ssrc=7 pts=[]"_s + kept + none;
    // Six pieces are the least that a candidate needs. Without "typ" it counts as a host candidate
    // of generation 0. It is added after the existing one, whereas payload types are replaced.
    QTest::newRow("candidate with six pieces")
        << u"m=audio 9 RTP/AVP\r\na=candidate:c 1 UDP 5 192.0.2.5 7\r\n"_s
        << u"media=audio ssrc=7 pts=[] candidates=[f 1 udp 9 192.0.2.9:9 0 g0, "
           "c 1 udp 5 192.0.2.5:7 0 g0] "_s
            + none;
    // The related address and port have no field and are skipped without the warning that
    // parseLines forbids. Reading goes on after them, so generation 2 is still found.
    QTest::newRow("candidate with related address")
        << u"m=audio 9 RTP/AVP\r\na=candidate:10 1 UDP 505413887 192.0.2.1 50090 typ relay "
           "raddr 192.0.2.2 rport 43262 generation 2\r\n"_s
        << u"media=audio ssrc=7 pts=[] candidates=[f 1 udp 9 192.0.2.9:9 0 g0, "
           "10 1 udp 505413887 192.0.2.1:50090 3 g2] "_s
            + none;

    // Hostile lines.
    QTest::newRow("payload id 128 in the media line") << u"m=audio 9 RTP/AVP 0 128\r\n"_s << QString();
    // 352 is 256 + 96, so cut to eight bits it would pass for the valid id 96. The range must be
    // checked before the number is narrowed.
    QTest::newRow("payload id 352 in the media line") << u"m=audio 9 RTP/AVP 352\r\n"_s << QString();
    // Here 96 is in the media line, so an id cut to eight bits would give the name to an existing
    // type.
    QTest::newRow("payload id 352 in rtpmap")
        << u"m=audio 9 RTP/AVP 96\r\na=rtpmap:352 opus/48000\r\n"_s << QString();
    QTest::newRow("payload id 128 in fmtp")
        << u"m=audio 9 RTP/AVP 0\r\na=fmtp:128 a=1\r\n"_s << QString();
    QTest::newRow("fmtp without parameters")
        << u"m=audio 9 RTP/AVP 0\r\na=fmtp:0\r\n"_s << QString();
    QTest::newRow("media line with media and port only") << u"m=audio 9\r\n"_s << QString();
    // A content holds one media section, so a second one fails the text and is neither merged nor
    // ignored.
    QTest::newRow("second media line")
        << u"m=audio 9 RTP/AVP 0\r\nm=video 9 RTP/AVP 96\r\n"_s << QString();
    // 65536 is one more than a port can be, and in 16 bits it would become 0. The ufrag line
    // before it is valid, so the row also shows that nothing from earlier lines is kept when a
    // later one fails.
    QTest::newRow("candidate port 65536")
        << u"m=audio 9 RTP/AVP 0\r\na=ice-ufrag:changed\r\n"
           "a=candidate:1 1 udp 1 192.0.2.1 65536 typ host\r\n"_s
        << QString();
    QTest::newRow("candidate of an unknown type")
        << u"m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 1 192.0.2.1 5 typ nat\r\n"_s << QString();
    QTest::newRow("candidate with five pieces")
        << u"m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 1 192.0.2.1\r\n"_s << QString();
    QTest::newRow("candidate without its prefix") << u"a=candidate\r\n"_s << QString();
    // A carriage return that does not end its line: a parser that ends lines at it reads a line
    // of the peer's choosing.
    QTest::newRow("carriage return inside the ufrag")
        << u"m=audio 9 RTP/AVP 0\r\na=ice-ufrag:ab\rcd\r\n"_s << QString();
    QTest::newRow("carriage return before an added line")
        << u"m=audio 9 RTP/AVP 0\r\na=setup:active\ra=ice-pwd:chosen\n"_s << QString();
    // The check covers the whole text, even lines whose content is not used.
    QTest::newRow("carriage return inside an ignored line")
        << u"s=a\rb\r\nm=audio 9 RTP/AVP 0\r\n"_s << QString();
    // One carriage return belongs to the line end. The other is then part of the line, and that is
    // refused.
    QTest::newRow("line ended by two carriage returns")
        << u"m=audio 9 RTP/AVP 0\r\r\n"_s << QString();
    QTest::newRow("lines ended by carriage returns alone")
        << u"m=audio 9 RTP/AVP 0\ra=ice-ufrag:x\r"_s << QString();
}

void tst_JingleSdp::parseLines()
{
    QFETCH(QString, sdp);
    QFETCH(QString, expected);

    // Any warning with these words fails the test, so the rows must use only candidate extensions
    // that the parser knows.
    QTest::failOnWarning(QRegularExpression(u"unknown attribute"_s));
    if (expected.isEmpty()) {
        // Must be registered before parsing. A row that is expected to fail also fails the test if
        // no such warning appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Could not parse"_s));
    }
    auto content = filledContent();
    // The same content is read into afterwards, so its state is recorded first. For a failing
    // text, this is what must still be there.
    const auto before = describe(content);
    const bool ok = content.parseSdp(sdp);
    QCOMPARE(ok, !expected.isEmpty());
    QCOMPARE(describe(content), expected.isEmpty() ? before : expected);
}

void tst_JingleSdp::writeLines_data()
{
    QTest::addColumn<Content>("content");
    QTest::addColumn<QString>("sdp");

    QTest::newRow("nothing") << Content() << u"m= 0 RTP/AVP\r\nc=IN IP4 0.0.0.0\r\n"_s;

    Content channels;
    channels.setDescriptionMedia(u"audio"_s);
    // The telephone-event type has a parameter, but it is not "events". There is then nothing to
    // write in its bare form, and the fmtp line is left out.
    channels.setPayloadTypes(
        {payloadType(0, u"PCMU"_s, 8000), payloadType(111, u"opus"_s, 48000, 2),
         payloadType(101, u"telephone-event"_s, 8000, 1, {{u"other"_s, u"x"_s}})});
    QTest::newRow("channels, and telephone-event without events")
        << channels
        << u"m=audio 0 RTP/AVP 0 111 101\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"_s;

    Content reflexive;
    reflexive.setDescriptionMedia(u"audio"_s);
    // The candidate c must win although its priority of 10 is the lowest: a is a host candidate,
    // and b is server-reflexive but belongs to component 2. The address of c also makes the
    // connection line IP6.
    reflexive.setTransportCandidates(
        {candidate(u"a"_s, 1, u"192.0.2.1"_s, 1000, 100, KorviJingleCandidate::Host),
         candidate(u"b"_s, 2, u"192.0.2.2"_s, 2000, 50, KorviJingleCandidate::ServerReflexive),
         candidate(u"c"_s, 1, u"2001:db8::1"_s, 3000, 10, KorviJingleCandidate::ServerReflexive)});
    QTest::newRow("server-reflexive candidate of component 1 gives the address")
        << reflexive
        << u"m=audio 3000 RTP/AVP\r\nc=IN IP6 2001:db8::1\r\n"
           "a=candidate:a 1 udp 100 192.0.2.1 1000 typ host generation 0\r\n"
           "a=candidate:b 2 udp 50 192.0.2.2 2000 typ srflx generation 0\r\n"
           "a=candidate:c 1 udp 10 2001:db8::1 3000 typ srflx generation 0\r\n"_s;

    Content priority;
    // No candidate is server-reflexive, so priority decides: 200 beats 100, and the relayed one
    // gives port 2000. The media name is not set, which leaves it empty in the first line.
    priority.setTransportCandidates(
        {candidate(u"a"_s, 1, u"192.0.2.1"_s, 1000, 100, KorviJingleCandidate::Host),
         candidate(u"b"_s, 1, u"192.0.2.2"_s, 2000, 200, KorviJingleCandidate::Relayed)});
    QTest::newRow("else the highest priority")
        << priority
        << u"m= 2000 RTP/AVP\r\nc=IN IP4 192.0.2.2\r\n"
           "a=candidate:a 1 udp 100 192.0.2.1 1000 typ host generation 0\r\n"
           "a=candidate:b 1 udp 200 192.0.2.2 2000 typ relay generation 0\r\n"_s;

    // A fingerprint line needs both the hash name and the bytes, so with the bytes alone nothing
    // is written. An empty user name gives no line either.
    Content noHash;
    noHash.setTransportFingerprint(fingerprintBytes());
    noHash.setTransportUser(u""_s);
    QTest::newRow("fingerprint without hash, empty credentials")
        << noHash << u"m= 0 RTP/AVP\r\nc=IN IP4 0.0.0.0\r\n"_s;
}

void tst_JingleSdp::writeLines()
{
    QFETCH(Content, content);
    QFETCH(QString, sdp);
    // Compared as exact text, so the order of the lines and the CRLF line ends count too.
    QCOMPARE(content.toSdp(), sdp);
}

// The values of a received Jingle content go into the SDP that an application hands to its
// media stack: one that cannot stand in its field would add lines or read back as another value.
void tst_JingleSdp::peerValuesRefused_data()
{
    QTest::addColumn<Content>("content");
    QTest::addColumn<bool>("refused");

    // Each refused row starts from this content and changes or adds one thing. The row with the
    // unchanged content must pass, so a refusal in the others comes from their change. The
    // credentials contain "+" and "/", which must be accepted.
    const auto base = [] {
        Content content;
        content.setDescriptionMedia(u"audio"_s);
        content.setPayloadTypes({payloadType(111, u"opus"_s, 48000, 2, {{u"minptime"_s, u"10"_s}}),
                                 payloadType(101, u"telephone-event"_s, 8000, 1,
                                             {{u"events"_s, u"0-15,66"_s}})});
        content.addTransportCandidate(
            candidate(u"1"_s, 1, u"192.0.2.10"_s, 50000, 2130706431, KorviJingleCandidate::Host));
        content.setTransportUser(u"j+6/71C2"_s);
        content.setTransportPassword(u"OhLpBPMMd3cdX6O1P/RzIIVDcOOxdYsw"_s);
        content.setTransportFingerprint(fingerprintBytes());
        content.setTransportFingerprintHash(u"sha-256"_s);
        content.setTransportFingerprintSetup(u"actpass"_s);
        return content;
    };
    // Ends the current line and adds a complete candidate. Written as it stands, the value would
    // make a media stack see an address that was never in the list of candidates.
    const auto injected = u"\r\na=candidate:9 1 udp 2130706431 203.0.113.66 9 typ host"_s;
    QTest::newRow("valid values") << base() << false;

    auto content = base();
    content.setTransportUser(u"abcd"_s + injected);
    QTest::newRow("ufrag with a line break") << content << true;
    // The variable is reused, so base() must be assigned again before each change. Otherwise a row
    // would still carry the bad value of the row before and be refused because of it.
    content = base();
    content.setTransportUser(u"ab:cd"_s);
    QTest::newRow("ufrag with a colon") << content << true;
    content = base();
    content.setTransportPassword(u"pass word"_s);
    QTest::newRow("pwd with a space") << content << true;
    content = base();
    content.setTransportFingerprintSetup(u"actpass"_s + injected);
    QTest::newRow("setup with a line break") << content << true;
    content = base();
    content.setTransportFingerprintHash(u"sha-256 00"_s);
    QTest::newRow("hash with a space") << content << true;
    content = base();
    // The pieces of the media line are separated by spaces, so this value would bring its own
    // port, profile and format.
    content.setDescriptionMedia(u"audio 9 RTP/AVP 0"_s);
    QTest::newRow("media with spaces") << content << true;
    content = base();
    content.setDescriptionMedia(u"audio\n"_s);
    QTest::newRow("media with a line feed") << content << true;

    // Adds the type behind the two valid ones and leaves them in place, so the refusal has to come
    // from looking at every type and not only the first.
    const auto withPayload = [&](const KorviJinglePayloadType &type) {
        auto changed = base();
        auto types = changed.payloadTypes();
        types.append(type);
        changed.setPayloadTypes(types);
        return changed;
    };
    // Would be written as "opus/48000/8000" and read back as opus with clock rate 48000, and 8000
    // as its channel count.
    QTest::newRow("payload-type name with a slash")
        << withPayload(payloadType(96, u"opus/48000"_s, 8000)) << true;
    QTest::newRow("payload-type name with a line break")
        << withPayload(payloadType(96, u"PCMU"_s + injected, 8000)) << true;
    // The rtpmap and fmtp lines name their type by id only. With two types under 111 a reader
    // could not tell which one a line belongs to.
    QTest::newRow("payload-type id given twice")
        << withPayload(payloadType(111, u"PCMU"_s, 8000)) << true;
    // Would be written as "a=1;b=2" and read back as two parameters.
    QTest::newRow("fmtp value with a semicolon")
        << withPayload(payloadType(96, u"VP8"_s, 90000, 1, {{u"a"_s, u"1;b=2"_s}})) << true;
    // Would give "a=1=2", a form that the parser drops, as the "a=b=c" in parseLines_data shows.
    QTest::newRow("fmtp value with an equals sign")
        << withPayload(payloadType(96, u"VP8"_s, 90000, 1, {{u"a"_s, u"1=2"_s}})) << true;
    QTest::newRow("fmtp name with a space")
        << withPayload(payloadType(96, u"VP8"_s, 90000, 1, {{u"a b"_s, u"1"_s}})) << true;
    QTest::newRow("fmtp value with a line break")
        << withPayload(payloadType(96, u"VP8"_s, 90000, 1, {{u"a"_s, u"1"_s + injected}}))
        << true;
    // The list is written without a name, apart from the other parameters, so it needs a row of
    // its own. The base content shows that "0-15,66" is accepted.
    QTest::newRow("telephone-event list with a line break")
        << withPayload(payloadType(102, u"telephone-event"_s, 16000, 1,
                                   {{u"events"_s, u"0-15"_s + injected}}))
        << true;

    const auto withCandidate = [&](const KorviJingleCandidate &added) {
        auto changed = base();
        changed.addTransportCandidate(added);
        return changed;
    };
    // The pieces of a candidate are told apart by spaces, so the second "1" would be read as the
    // component and all later values would move by one place.
    QTest::newRow("candidate foundation with a space")
        << withCandidate(candidate(u"1 1"_s, 1, u"192.0.2.11"_s, 5, 5, KorviJingleCandidate::Host))
        << true;
    auto protocol = candidate(u"2"_s, 1, u"192.0.2.11"_s, 5, 5, KorviJingleCandidate::Host);
    protocol.setProtocol(u"udp"_s + injected);
    QTest::newRow("candidate protocol with a line break") << withCandidate(protocol) << true;
}

void tst_JingleSdp::peerValuesRefused()
{
    QFETCH(Content, content);
    QFETCH(bool, refused);
    if (refused) {
        // The refusal must come with this warning: if it does not appear, the test fails even when
        // the text is empty.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Could not write SDP: invalid"_s));
        // The whole text is withheld. Leaving out only the bad field would hand the application a
        // description that differs from the content without telling it.
        QCOMPARE(content.toSdp(), QString());
        return;
    }
    const auto sdp = content.toSdp();
    Content parsed;
    QVERIFY(parsed.parseSdp(sdp));
    // For accepted values, reading the text back must give the same content. The lambda makes a
    // copy with SSRC 0, since the SSRC is not part of the written text.
    QCOMPARE(describe(parsed), describe([&] {
                 auto expected = content;
                 expected.setDescriptionSsrc(0);
                 return expected;
             }()));
}

// No display is needed to run these tests. The moc include has to follow because the test class
// with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_JingleSdp)
#include "tst_jinglesdp.moc"
