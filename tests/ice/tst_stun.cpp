// SPDX-License-Identifier: LGPL-2.1-or-later
// STUN messages (encoding, decoding, the RFC 5769 vectors, aioice as an independent codec) and
// STUN transactions (retransmission and their end).
#include "korvistunmessage.h"
#include "korvistuntransaction.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korviutils.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QtEndian>

using namespace Qt::Literals::StringLiterals;

namespace {

// Key of the three short-term vectors. With short-term credentials the password's bytes serve
// directly as the HMAC key, while the long-term vector needs the digest built by longTermKey().
const QByteArray ShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// The data file gives a vector as a line with its name, followed by a line of hex. The loop stops
// one line early so that the hex line can be read without a further check. An unknown name ends
// the whole program, so a misspelt row cannot pass as an empty datagram.
QByteArray rfc5769(const QString &name)
{
    const auto lines = KorviTest::readData(u"ice/rfc5769.txt"_s).split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines.at(i).trimmed() == name.toLatin1()) {
            return QByteArray::fromHex(lines.at(i + 1).trimmed());
        }
    }
    qFatal("no such test vector: %s", qPrintable(name));
}

// A long-term key is the MD5 of "username:realm:password" in UTF-8, 16 bytes. The username and the
// realm must be the ones the vector itself carries, which rfc5769Vectors() compares separately.
QByteArray longTermKey()
{
    return QCryptographicHash::hash(u"マトリックス:example.org:TheMatrIX"_s.toUtf8(),
                                    QCryptographicHash::Md5);
}

// A header of the given type followed by raw attribute bytes, with the length field set.
QByteArray message(quint16 type, const QByteArray &attributes, int lengthAdjustment = 0)
{
    // The 20 bytes are type (2), length (2), cookie (4) and id (12). Offsets into a message
    // elsewhere in these tests, such as mid(20) for the first attribute, rest on this layout.
    QByteArray buffer(20, '\0');
    qToBigEndian<quint16>(type, buffer.data());
    // The length counts what follows the header. lengthAdjustment falsifies the field without
    // touching the bytes: 8 bytes of attributes with an adjustment of 1 are announced as 9.
    qToBigEndian<quint16>(quint16(attributes.size() + lengthAdjustment), buffer.data() + 2);
    qToBigEndian<quint32>(0x2112A442, buffer.data() + 4);
    // A fixed id, 01 to 0c, keeps the datagrams the same from run to run.
    for (int i = 0; i < 12; ++i) {
        buffer[8 + i] = char(i + 1);
    }
    return buffer + attributes;
}

// Builds code, length and value, then pads to a multiple of four. The length field states the size
// without the padding: "abc" is announced as 3 and takes 4 bytes, so with its header the attribute
// is 8 bytes long.
QByteArray attribute(quint16 code, const QByteArray &value)
{
    QByteArray buffer(4, '\0');
    qToBigEndian<quint16>(code, buffer.data());
    qToBigEndian<quint16>(quint16(value.size()), buffer.data() + 2);
    buffer += value;
    // The outer modulo turns a padding of 4 into 0: a value of 8 bytes gets none, one of 5 bytes
    // gets three.
    buffer.append((4 - value.size() % 4) % 4, '\0');
    return buffer;
}

// Decodes with aioice: one JSON object per "key message" pair.
QList<QJsonObject> aioiceDecode(const QList<std::pair<QByteArray, QByteArray>> &messages)
{
    QByteArray input;
    for (const auto &[key, data] : messages) {
        // The script takes one line per message, the key in hex, a space, then the datagram in
        // hex. An empty key is sent as "-" so that the line still has two fields.
        input += (key.isEmpty() ? QByteArray("-") : key.toHex()) + ' ' + data.toHex() + '\n';
    }
    QProcess python;
    python.start(QString::fromLatin1(KorviTest::DebianPython),
                 {KorviTest::dataPath(u"ice/stun_codec.py"_s), u"decode"_s});
    python.write(input);
    // Closing the channel gives the script its end of input; a reader that waits for more lines
    // would otherwise run into the timeout below.
    python.closeWriteChannel();
    // A script that did not start, hung or failed gives an empty list. Callers have to check the
    // size before they index the results.
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        qWarning() << python.readAllStandardError();
        return {};
    }
    QList<QJsonObject> results;
    for (const auto &line : python.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty()) {
            // A line that is not valid JSON still adds an object, an empty one, so the later
            // results keep the index of the message they belong to.
            results.append(QJsonDocument::fromJson(line).object());
        }
    }
    return results;
}

// The connectivity check shared by many tests. Its values are fixed and are repeated as literals
// in the tests of peekType(), toString() and aioice, so a change here has to be made there as
// well. Two calls give the same id, on which transactionEnds() relies to answer a request.
KorviStunMessage checkRequest()
{
    KorviStunMessage request;
    request.setType(KorviStunMessage::Binding);
    request.setId(QByteArray::fromHex("0102030405060708090a0b0c"));
    request.setUsername(u"abcd:wxyz"_s);
    request.setPriority(0x6EFFFFFF);
    request.iceControlling = QByteArray::fromHex("0102030405060708");
    request.useCandidate = true;
    return request;
}

} // namespace

// Qt Test runs each slot that has a matching _data() slot once per row, and the others once. A
// round trip through encode() and decode() cannot show a mistake both make alike, so the codec is
// also held against fixed bytes, captured datagrams and aioice in both directions. The transaction
// tests run in real time on the event loop; the timeout alone takes over a minute.
class tst_Stun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rfc5769Vectors_data();
    void rfc5769Vectors();
    void decodeEdgeCases_data();
    void decodeEdgeCases();
    void xorAddresses();
    void encodeRoundTrip();
    void writtenAsRead_data();
    void writtenAsRead();
    void reasonPhraseLimit_data();
    void reasonPhraseLimit();
    void unwritableMessages_data();
    void unwritableMessages();
    void decodeStartsEmpty();
    void integrityAndFingerprint();
    void peekType();
    void toStringShowsNoSecret();
    void aioiceDecodesOurs();
    void weDecodeAioice();
    void capturedDatagrams();
    void transactionTimesOut();
    void transactionEnds_data();
    void transactionEnds();
};

// An attribute the vector lacks is expected as an empty string. The mapped address is written as
// "host port", the form rfc5769Vectors() builds from the decoded message.
void tst_Stun::rfc5769Vectors_data()
{
    QTest::addColumn<QString>("vector");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<quint16>("type");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("software");
    QTest::addColumn<QString>("mapped");
    QTest::addColumn<bool>("fingerprint");

    // The casts to quint16 are needed: Qt Test wants the streamed value to have exactly the type
    // of its column, and a plain literal is an int.
    QTest::newRow("request") << u"request"_s << ShortTermPassword << quint16(0x0001)
                             << u"evtj:h6vY"_s << u"STUN test client"_s << QString() << true;
    QTest::newRow("IPv4 response") << u"ipv4-response"_s << ShortTermPassword << quint16(0x0101)
                                   << QString() << u"test vector"_s << u"192.0.2.1 32853"_s
                                   << true;
    QTest::newRow("IPv6 response")
        << u"ipv6-response"_s << ShortTermPassword << quint16(0x0101) << QString()
        << u"test vector"_s << u"2001:db8:1234:5678:11:2233:4455:6677 32853"_s << true;
    QTest::newRow("long-term credentials") << u"long-term-request"_s << longTermKey()
                                           << quint16(0x0001) << u"マトリックス"_s << QString()
                                           << QString() << false;
}

void tst_Stun::rfc5769Vectors()
{
    QFETCH(QString, vector);
    QFETCH(QByteArray, key);
    const auto buffer = rfc5769(vector);

    KorviStunMessage decoded;
    QList<QString> errors;
    QVERIFY2(decoded.decode(buffer, key, &errors), qPrintable(errors.join(u'\n')));
    QVERIFY(decoded.isIntegrityVerified());
    QTEST(decoded.type(), "type");
    QTEST(decoded.username(), "username");
    QTEST(decoded.software(), "software");
    QTEST(decoded.hasFingerprint(), "fingerprint");
    // The port decides whether there is an address, as in the codec itself, where port 0 stands
    // for an absent one.
    const QString mapped = decoded.xorMappedPort
        ? u"%1 %2"_s.arg(decoded.xorMappedHost.toString()).arg(decoded.xorMappedPort)
        : QString();
    QTEST(mapped, "mapped");
    // These fields occur in one vector each, so they are compared here instead of in a column that
    // is empty for the other rows.
    if (vector == u"request") {
        QCOMPARE(decoded.priority(), 0x6E0001FFU);
        QCOMPARE(decoded.iceControlled, QByteArray::fromHex("932ff9b151263b36"));
    } else if (vector == u"long-term-request") {
        QCOMPARE(decoded.nonce(), QByteArray("f//499k954d6OL34oL9FSTvy64sA"));
        QCOMPARE(decoded.realm(), u"example.org"_s);
    }

    // The same message under another key fails; without a key it is taken unverified.
    KorviStunMessage wrongKey;
    // The list is emptied first so that the comparison below sees the messages of this decode
    // alone.
    errors.clear();
    QVERIFY(!wrongKey.decode(buffer, "wrong", &errors));
    QCOMPARE(errors, QList<QString> {u"Bad message integrity"_s});
    KorviStunMessage noKey;
    QVERIFY(noKey.decode(buffer));
    QVERIFY(!noKey.isIntegrityVerified());

    // A flipped bit anywhere covered by the fingerprint or the integrity fails the decode.
    auto damaged = buffer;
    // Offset 24 is the first byte of the first attribute's value, after 20 bytes of header and 4
    // of attribute header. Types and lengths stay intact, so the message still parses and the
    // checksums have to catch the change. The long-term vector has no FINGERPRINT, which leaves it
    // to the integrity check.
    damaged[24] = char(damaged[24] ^ 0x01);
    KorviStunMessage broken;
    QVERIFY(!broken.decode(damaged, key));
}

// The errors column is compared exactly and also holds notes of a decode that succeeds, such as a
// skipped attribute. A non-empty list therefore does not mean failure, and an empty one does not
// mean success.
void tst_Stun::decodeEdgeCases_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QList<QString>>("errors");

    // A complete attribute of 8 bytes, used as a valid neighbour of the malformed ones.
    const QByteArray priority = attribute(0x0024, QByteArray::fromHex("00000005"));
    QTest::newRow("header only") << message(0x0001, {}) << QByteArray() << true
                                 << QList<QString>();
    QTest::newRow("19 bytes") << message(0x0001, {}).left(19) << QByteArray() << false
                              << QList<QString> {u"Received a truncated STUN packet"_s};
    // The field says 9 while 8 bytes follow the header. The next row says 7: the length has to
    // match the datagram exactly, in both directions.
    QTest::newRow("length one too large")
        << message(0x0001, priority, 1) << QByteArray() << false
        << QList<QString> {u"Received an invalid STUN packet"_s};
    QTest::newRow("length one too small")
        << message(0x0001, priority, -1) << QByteArray() << false
        << QList<QString> {u"Received an invalid STUN packet"_s};
    // A known attribute with a value of the wrong size fails the decode without adding a text.
    QTest::newRow("PRIORITY of length 8")
        << message(0x0001, attribute(0x0024, QByteArray(8, '\x01'))) << QByteArray() << false
        << QList<QString>();
    // 0x0030 is 48 in decimal. The 3-byte value also tests the padding: if it were not skipped,
    // the next header would be read one byte early as type 0x0000 with length 0x2400, which runs
    // past the end and fails.
    QTest::newRow("unknown attribute 0x0030")
        << message(0x0001, attribute(0x0030, "abc") + priority) << QByteArray() << true
        << QList<QString> {u"Skipping unknown attribute 48"_s};
    // The header's length is right here, but the attribute announces 0x40, that is 64 bytes, and 4
    // follow. The bound of each value has to be checked apart from that of the message.
    QTest::newRow("value running past the end")
        << message(0x0001, priority + QByteArray::fromHex("00060040") + "abcd") << QByteArray()
        << false << QList<QString> {u"Received an invalid STUN packet"_s};
    // Two bytes remain where an attribute header takes four, so its length field cannot be read.
    QTest::newRow("attribute header cut")
        << message(0x0001, priority + QByteArray::fromHex("0006")) << QByteArray() << false
        << QList<QString> {u"Received an invalid STUN packet"_s};
    // The second byte of the value is the family: 1 is IPv4 and 2 is IPv6. The value has the right
    // size for IPv4, so it is the family that makes it fail.
    QTest::newRow("address family 3")
        << message(0x0101, attribute(0x0020, QByteArray::fromHex("0003a147e112a643")))
        << QByteArray() << false << QList<QString> {u"Bad XOR-MAPPED-ADDRESS"_s};
    // Family 1 with 20 bytes, the size of an IPv6 address with its 4 leading bytes. Size and
    // family have to agree.
    QTest::newRow("IPv4 address of IPv6 length")
        << message(0x0101, attribute(0x0001, QByteArray::fromHex("0001a147e112a643") + QByteArray(12, '\0')))
        << QByteArray() << false << QList<QString> {u"Bad MAPPED-ADDRESS"_s};
    // Family and port alone take 4 bytes, so this value ends inside the port.
    QTest::newRow("address of 3 bytes")
        << message(0x0101, attribute(0x0016, QByteArray::fromHex("000102")))
        << QByteArray() << false << QList<QString> {u"Bad XOR-RELAYED-ADDRESS"_s};

    // SOFTWARE after MESSAGE-INTEGRITY: built from a signed message by appending to it.
    KorviStunMessage signedMessage;
    signedMessage.setType(KorviStunMessage::Binding);
    signedMessage.setId(QByteArray(12, '\x07'));
    // Encoded without FINGERPRINT, so that the appended attribute follows MESSAGE-INTEGRITY
    // directly.
    auto withSoftware = signedMessage.encode("key", false);
    withSoftware += attribute(0x8022, "late");
    // The length has to count the appended attribute, or the decode would stop at the length
    // check. The digest still matches, because it is computed over the message as it stood up to
    // MESSAGE-INTEGRITY.
    qToBigEndian<quint16>(quint16(withSoftware.size() - 20), withSoftware.data() + 2);
    QTest::newRow("SOFTWARE after MESSAGE-INTEGRITY")
        << withSoftware << QByteArray("key") << true
        << QList<QString> {u"Skipping attribute 32802 after MESSAGE-INTEGRITY"_s};

    auto badFingerprint = signedMessage.encode({}, true);
    // The last byte belongs to the checksum, not to the data it covers, and XOR with 0xFF is
    // certain to change it.
    badFingerprint[badFingerprint.size() - 1] = char(badFingerprint.back() ^ 0xFF);
    QTest::newRow("wrong FINGERPRINT") << badFingerprint << QByteArray() << false
                                       << QList<QString> {u"Bad fingerprint"_s};
    QTest::newRow("MESSAGE-INTEGRITY of another key")
        << signedMessage.encode("other", true) << QByteArray("key") << false
        << QList<QString> {u"Bad message integrity"_s};

    // ERROR-CODE: classes 3 to 6, numbers 0 to 99 (RFC 8489, section 14.8).
    const auto errorCode = [](quint8 errorClass, quint8 number) {
        return message(0x0111, attribute(0x0009, QByteArray("\0\0", 2) + char(errorClass)
                                                     + char(number) + "Phrase"));
    };
    QTest::newRow("ERROR-CODE 487") << errorCode(4, 87) << QByteArray() << true
                                    << QList<QString>();
    QTest::newRow("ERROR-CODE 300") << errorCode(3, 0) << QByteArray() << true
                                    << QList<QString>();
    QTest::newRow("ERROR-CODE 699") << errorCode(6, 99) << QByteArray() << true
                                    << QList<QString>();
    QTest::newRow("ERROR-CODE class 255, number 255")
        << errorCode(255, 255) << QByteArray() << false << QList<QString> {u"Bad ERROR-CODE"_s};
    QTest::newRow("ERROR-CODE class 2") << errorCode(2, 0) << QByteArray() << false
                                        << QList<QString> {u"Bad ERROR-CODE"_s};
    QTest::newRow("ERROR-CODE class 7") << errorCode(7, 0) << QByteArray() << false
                                        << QList<QString> {u"Bad ERROR-CODE"_s};
    // By arithmetic, class 4 with number 100 would be 500, the same as class 5 with number 0.
    // Refusing it leaves one encoding for each code.
    QTest::newRow("ERROR-CODE number 100") << errorCode(4, 100) << QByteArray() << false
                                           << QList<QString> {u"Bad ERROR-CODE"_s};
}

void tst_Stun::decodeEdgeCases()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QByteArray, key);
    KorviStunMessage decoded;
    QList<QString> errors;
    QTEST(decoded.decode(buffer, key, &errors), "result");
    QTEST(errors, "errors");
}

// IPv4 is compared with fixed bytes, which a plain round trip could not do; IPv6 is shown to
// depend on the id; and port 0 is shown to mean an absent address.
void tst_Stun::xorAddresses()
{
    // The fixture of RFC 5769: 192.0.2.1 port 32853 travels as port 0xA147, address 0xE112A643.
    KorviStunMessage response;
    response.setType(0x0101);
    response.setId(QByteArray(12, '\x42'));
    response.xorMappedHost = QHostAddress(u"192.0.2.1"_s);
    response.xorMappedPort = 32853;
    const auto wire = response.encode({}, false);
    // Port 32853 is 0x8055, and XOR with the cookie's upper half 0x2112 gives 0xA147. The address
    // 0xC0000201 XOR 0x2112A442 gives 0xE112A643. Comparing everything after the header also shows
    // that no other attribute was written.
    QCOMPARE(wire.mid(20), QByteArray::fromHex("002000080001a147e112a643"));

    // IPv6 is XOR-ed with the cookie and the id: it comes back only with the same id.
    response = {};
    response.setType(0x0101);
    response.setId(QByteArray::fromHex("b7e7a701bc34d686fa87dfae"));
    response.xorRelayedHost = QHostAddress(u"2001:db8:1234:5678:11:2233:4455:6677"_s);
    response.xorRelayedPort = 32853;
    response.xorPeerHost = QHostAddress(u"::1"_s);
    response.xorPeerPort = 9;
    KorviStunMessage decoded;
    QVERIFY(decoded.decode(response.encode({}, true)));
    QCOMPARE(decoded.xorRelayedHost, response.xorRelayedHost);
    QCOMPARE(decoded.xorRelayedPort, response.xorRelayedPort);
    QCOMPARE(decoded.xorPeerHost, response.xorPeerHost);
    QCOMPARE(decoded.xorPeerPort, quint16(9));
    // There must be no FINGERPRINT here: it covers the id, and the decode would fail before the
    // address could be compared.
    auto otherId = response.encode({}, false);
    // The cookie masks the first 4 bytes of an IPv6 address and the id the other 12. The first
    // byte of the id therefore changes the fifth of the address, 0x12 to 0xED, and
    // 2001:db8:1234:... is read as 2001:db8:ed34:...
    otherId[8] = char(otherId[8] ^ 0xFF);
    QVERIFY(decoded.decode(otherId));
    QVERIFY(decoded.xorRelayedHost != response.xorRelayedHost);

    // Port 0 is no address: read as absent, as it is written, whatever the host.
    QVERIFY(decoded.decode(message(
        0x0101, attribute(0x0001, QByteArray::fromHex("0001000000000000"))
                    + attribute(0x0020, QByteArray::fromHex("00012112e112a643")))));
    QVERIFY(decoded.mappedHost.isNull());
    QVERIFY(decoded.xorMappedHost.isNull());
    QCOMPARE(decoded.xorMappedPort, quint16(0));
}

void tst_Stun::encodeRoundTrip()
{
    KorviStunMessage original;
    // Method 0x0003 with the class bits 0x0110 of an error response; messageClass() and
    // messageMethod() take it apart again at the end.
    original.setType(0x0113);
    original.setId(KorviUtils::generateRandomBytes(12));
    original.errorCode = 438;
    original.errorPhrase = u"Stale Nonce"_s;
    original.mappedHost = QHostAddress(u"10.0.0.1"_s);
    // Each address has a port of its own, so that two attributes mixed up by the codec would show.
    original.mappedPort = 1;
    original.sourceHost = QHostAddress(u"10.0.0.2"_s);
    original.sourcePort = 2;
    original.changedHost = QHostAddress(u"10.0.0.3"_s);
    original.changedPort = 3;
    original.otherHost = QHostAddress(u"fe80::1"_s);
    original.otherPort = 4;
    original.xorMappedHost = QHostAddress(u"2001:db8::5"_s);
    original.xorMappedPort = 5;
    original.setChangeRequest(6);
    original.setChannelNumber(0x4001);
    original.setData("data!");
    original.setLifetime(600);
    original.setNonce("nonce");
    original.setPriority(0x7EFFFFFF);
    original.setRealm(u"korvi.test"_s);
    original.setRequestedTransport(17);
    original.setReservationToken("abc");
    original.setSoftware(u"Korvi"_s);
    // The "ü" takes two bytes in UTF-8: 5 characters make a value of 6 bytes, so a length counted
    // in characters would cut it.
    original.setUsername(u"ü:ser"_s);
    original.iceControlling = "12345678";
    original.iceControlled = "87654321";

    // A short reservation token is padded to 8 bytes.
    QCOMPARE(original.reservationToken(), QByteArray("abc\0\0\0\0\0", 8));

    KorviStunMessage decoded;
    QVERIFY(decoded.decode(original.encode("key", true), "key"));
    QVERIFY(decoded.isIntegrityVerified());
    QCOMPARE(decoded.type(), original.type());
    QCOMPARE(decoded.id(), original.id());
    QCOMPARE(decoded.errorCode, 438);
    QCOMPARE(decoded.errorPhrase, original.errorPhrase);
    QCOMPARE(decoded.mappedHost, original.mappedHost);
    QCOMPARE(decoded.sourcePort, quint16(2));
    QCOMPARE(decoded.changedHost, original.changedHost);
    QCOMPARE(decoded.otherHost, original.otherHost);
    QCOMPARE(decoded.xorMappedHost, original.xorMappedHost);
    QCOMPARE(decoded.changeRequest(), 6U);
    QCOMPARE(decoded.channelNumber(), quint16(0x4001));
    QCOMPARE(decoded.data(), QByteArray("data!"));
    QCOMPARE(decoded.lifetime(), 600U);
    QCOMPARE(decoded.nonce(), QByteArray("nonce"));
    QCOMPARE(decoded.priority(), 0x7EFFFFFFU);
    QCOMPARE(decoded.realm(), original.realm());
    QCOMPARE(decoded.requestedTransport(), quint8(17));
    QCOMPARE(decoded.reservationToken(), original.reservationToken());
    QCOMPARE(decoded.software(), original.software());
    QCOMPARE(decoded.username(), original.username());
    // Both roles are written as set: the agent resolves a conflict, not the codec.
    QCOMPARE(decoded.iceControlling, QByteArray("12345678"));
    QCOMPARE(decoded.iceControlled, QByteArray("87654321"));
    QCOMPARE(decoded.messageClass(), quint16(KorviStunMessage::Error));
    QCOMPARE(decoded.messageMethod(), quint16(0x0003));
}

// Datagrams as a peer may send them: decoded and encoded again, each attribute carries the
// bytes it was read with.
void tst_Stun::writtenAsRead_data()
{
    QTest::addColumn<QByteArray>("datagram");
    // Each row names the attribute whose bytes are compared.
    QTest::addColumn<quint16>("code");

    // Invalid UTF-8 would be re-encoded three times longer and cut by the 16-bit lengths.
    QTest::newRow("USERNAME of 22950 bytes of invalid UTF-8")
        << message(0x0001, attribute(0x0006, QByteArray(22950, '\xff'))) << quint16(0x0006);
    QTest::newRow("REALM of invalid UTF-8")
        << message(0x0003, attribute(0x0014, "realm\xc0\xaf")) << quint16(0x0014);
    QTest::newRow("SOFTWARE of invalid UTF-8")
        << message(0x0101, attribute(0x8022, "\xe2\x82 client")) << quint16(0x8022);
    QTest::newRow("NONCE of invalid UTF-8")
        << message(0x0003, attribute(0x0015, QByteArray(700, '\xfe'))) << quint16(0x0015);
    // The code is that of the second attribute, so the comparison shows that the first role did
    // not push it out.
    QTest::newRow("ICE-CONTROLLING with ICE-CONTROLLED")
        << message(0x0001, attribute(0x802A, "12345678") + attribute(0x8029, "87654321"))
        << quint16(0x8029);
}

// Finds the value in the raw bytes of both datagrams instead of asking the decoded message, since
// converted text could look equal where the bytes differ.
void tst_Stun::writtenAsRead()
{
    QFETCH(QByteArray, datagram);
    QFETCH(quint16, code);
    // The value of the first attribute of the code.
    const auto valueOf = [code](const QByteArray &bytes) {
        for (qsizetype offset = 20; offset + 4 <= bytes.size();) {
            const auto type = qFromBigEndian<quint16>(bytes.constData() + offset);
            const auto length = qFromBigEndian<quint16>(bytes.constData() + offset + 2);
            if (type == code) {
                return bytes.mid(offset + 4, length);
            }
            // Steps over the header and the padded value: a length of 22950 is rounded up to
            // 22952. Using the bare length would misalign the walk from the first unpadded value
            // on.
            offset += 4 + ((length + 3) & ~3);
        }
        return QByteArray();
    };

    KorviStunMessage decoded;
    QVERIFY(decoded.decode(datagram));
    const auto encoded = decoded.encode("key", true);
    QCOMPARE(qFromBigEndian<quint16>(encoded.constData() + 2), quint16(encoded.size() - 20));
    // The datagrams carry neither checksum. Encoding adds 24 bytes of MESSAGE-INTEGRITY, 4 of
    // header and 20 of digest, and 8 of FINGERPRINT; any other difference would mean that an
    // attribute changed its size.
    QCOMPARE(encoded.size(), datagram.size() + 32);
    QCOMPARE(valueOf(encoded), valueOf(datagram));
    KorviStunMessage again;
    QVERIFY(again.decode(encoded, "key"));
    QVERIFY(again.isIntegrityVerified());
    // The text is compared as well, so a second pass through the codec reads the same as the
    // first.
    QCOMPARE(again.username(), decoded.username());
    QCOMPARE(again.realm(), decoded.realm());
    QCOMPARE(again.software(), decoded.software());
    QCOMPARE(again.nonce(), decoded.nonce());
    QCOMPARE(again.iceControlling, decoded.iceControlling);
    QCOMPARE(again.iceControlled, decoded.iceControlled);
}

void tst_Stun::reasonPhraseLimit_data()
{
    QTest::addColumn<QByteArray>("phrase");
    // The phrase decoded, as its characters: fewer than 128 of them (RFC 8489).
    QTest::addColumn<QString>("expected");

    const QString x127(127, u'x');
    QTest::newRow("127 characters") << x127.toUtf8() << x127;
    QTest::newRow("128 characters") << QByteArray(128, 'x') << x127;
    // The limit counts characters, not bytes, so this row and the next end at the same 127
    // characters although their sizes differ.
    QTest::newRow("763 bytes of ASCII") << QByteArray(763, 'y') << QString(127, u'y');
    QTest::newRow("800 bytes of ASCII") << QByteArray(800, 'y') << QString(127, u'y');
    QTest::newRow("two-byte characters") << QString(300, u'\u00e9').toUtf8()
                                         << QString(127, u'\u00e9');
    QString emoji;
    for (int i = 0; i < 200; ++i) {
        // A character beyond the BMP takes two units of a QString, a surrogate pair. The 127
        // characters kept are therefore 254 units, and a cut at 127 units would fall inside the
        // 64th pair.
        emoji += u"\U0001F600"_s;
    }
    QTest::newRow("characters beyond the BMP, not cut inside one")
        << emoji.toUtf8() << emoji.left(254);
    // Each invalid byte is read as one U+FFFD, and these count as characters: 400 bytes give 400
    // of them, of which 127 stay.
    QTest::newRow("invalid UTF-8") << QByteArray(400, '\xff') << QString(127, QChar(0xFFFD));
    QTest::newRow("empty") << QByteArray() << QString();
}

void tst_Stun::reasonPhraseLimit()
{
    QFETCH(QByteArray, phrase);
    QFETCH(QString, expected);

    // Decoding keeps of a long phrase what encoding writes, so that decoding what was encoded
    // gives the phrase again.
    KorviStunMessage decoded;
    // Class 4 and number 1 make 401. The size of 4 is given because the literal begins with zero
    // bytes.
    QVERIFY(decoded.decode(message(0x0111, attribute(0x0009, QByteArray("\0\0\x04\x01", 4) + phrase))));
    QCOMPARE(decoded.errorCode, 401);
    QCOMPARE(decoded.errorPhrase, expected);
    KorviStunMessage again;
    QVERIFY(again.decode(decoded.encode({}, true)));
    QCOMPARE(again.errorPhrase, decoded.errorPhrase);

    // A phrase set by the application is written within the same limit.
    KorviStunMessage error;
    error.setType(0x0111);
    error.errorCode = 401;
    // The added text makes each phrase longer than the one decoded above: the row of 127
    // characters now has 131 and must be cut, while the empty one becomes "tail" and must be kept
    // whole.
    error.errorPhrase = QString::fromUtf8(phrase) + u"tail"_s;
    QVERIFY(again.decode(error.encode({}, true)));
    const auto full = error.errorPhrase;
    QVERIFY(full.startsWith(again.errorPhrase));
    // toUcs4() counts characters, whereas size() would count each emoji twice.
    QCOMPARE(again.errorPhrase.toUcs4().size(), std::min<qsizetype>(127, full.toUcs4().size()));
}

// What the wire cannot carry is refused: encode() gives nothing rather than a malformed datagram.
void tst_Stun::unwritableMessages_data()
{
    QTest::addColumn<KorviStunMessage>("message");
    QTest::addColumn<bool>("written");

    KorviStunMessage error;
    error.setType(0x0111);
    error.errorPhrase = u"Phrase"_s;
    // 25755 is 255 * 100 + 255, the code that a class and a number of 255 would add up to. 299 and
    // 700 lie just outside the range of 300 to 699, and a negative code has no class at all.
    for (const int code : {25755, 155, 299, 700, -400}) {
        error.errorCode = code;
        QTest::addRow("ERROR-CODE %d", code) << error << false;
    }
    error.errorCode = 420;
    QTest::newRow("ERROR-CODE 420") << error << true;

    KorviStunMessage data;
    data.setType(0x0016);
    // 4 bytes of attribute header, 24 of MESSAGE-INTEGRITY, 8 of FINGERPRINT.
    data.setData(QByteArray(65496, 'x'));
    QTest::newRow("DATA that fits with integrity and fingerprint") << data << true;
    data.setData(QByteArray(65497, 'x'));
    QTest::newRow("DATA one byte too long") << data << false;
    KorviStunMessage username;
    username.setType(0x0001);
    // 33000 characters of two bytes each exceed the attribute's own length field, whatever else
    // the message holds.
    username.setUsername(QString(33000, u'\u00e9'));
    QTest::newRow("USERNAME of 66000 bytes") << username << false;
}

void tst_Stun::unwritableMessages()
{
    QFETCH(KorviStunMessage, message);
    QFETCH(bool, written);
    const auto encoded = message.encode("key", true);
    QCOMPARE(!encoded.isEmpty(), written);
    if (written) {
        KorviStunMessage decoded;
        QVERIFY(decoded.decode(encoded, "key"));
        // Both fields are compared for every written row; the one a row does not set has to come
        // back with its default.
        QCOMPARE(decoded.errorCode, message.errorCode);
        QCOMPARE(decoded.data(), message.data());
    }
}

// Decodes an error response with many fields into a message and then a bare request into the same
// object. A field that decode() did not reset would keep its old value, because the second
// datagram has no attribute to overwrite it.
void tst_Stun::decodeStartsEmpty()
{
    KorviStunMessage full;
    full.setType(0x0111);
    full.setId(QByteArray(12, '\x01'));
    full.errorCode = 487;
    full.errorPhrase = u"Role Conflict"_s;
    full.useCandidate = true;
    full.iceControlling = "12345678";
    full.iceControlled = "87654321";
    full.mappedHost = QHostAddress(u"192.0.2.1"_s);
    full.mappedPort = 1000;
    full.xorRelayedHost = QHostAddress(u"192.0.2.2"_s);
    full.xorRelayedPort = 2000;
    full.setUsername(u"a:b"_s);
    full.setLifetime(600);
    full.setNonce("nonce");
    full.setSoftware(u"Korvi"_s);

    KorviStunMessage message;
    QVERIFY(message.decode(full.encode({}, true)));
    QCOMPARE(message.errorCode, 487);

    // A plain Binding request in the same message: nothing of the error response stays.
    QVERIFY(message.decode(KorviStunMessage().encode({}, false)));
    // The reference for the defaults. It is built apart from the decoded object, so it cannot
    // share anything left over there.
    const KorviStunMessage empty;
    QCOMPARE(message.type(), empty.type());
    QCOMPARE(message.errorCode, 0);
    QVERIFY(message.errorPhrase.isEmpty());
    QVERIFY(!message.useCandidate);
    QVERIFY(message.iceControlling.isEmpty());
    QVERIFY(message.iceControlled.isEmpty());
    QCOMPARE(message.mappedPort, quint16(0));
    QCOMPARE(message.xorRelayedPort, quint16(0));
    QVERIFY(message.username().isEmpty());
    QCOMPARE(message.lifetime(), 0U);
    QVERIFY(message.nonce().isEmpty());
    QVERIFY(message.software().isEmpty());
    // Written again, it is the plain request: no attribute of the earlier datagram.
    QCOMPARE(message.encode({}, false), KorviStunMessage().encode({}, false));
    // The first datagram had a FINGERPRINT and the second has none, so this flag too has to be
    // reset by each decode.
    QVERIFY(!message.hasFingerprint());
}

void tst_Stun::integrityAndFingerprint()
{
    const auto request = checkRequest();
    // Without a key: FINGERPRINT comes last and the length counts it.
    const auto plain = request.encode({}, true);
    QCOMPARE(qFromBigEndian<quint16>(plain.constData() + 2), quint16(plain.size() - 20));
    // The last 8 bytes are the FINGERPRINT: code 0x8028, length 4, and then the checksum.
    QCOMPARE(plain.mid(plain.size() - 8, 4), QByteArray::fromHex("80280004"));
    KorviStunMessage decoded;
    QVERIFY(decoded.decode(plain));
    QVERIFY(decoded.hasFingerprint());
    // No key was given, so nothing was verified; this is a state apart from a failed check, which
    // makes decode() return false.
    QVERIFY(!decoded.isIntegrityVerified());
    QVERIFY(decoded.useCandidate);

    // With a key: MESSAGE-INTEGRITY, then FINGERPRINT.
    const auto keyed = request.encode("secret", true);
    // 32 bytes from the end is 24 for MESSAGE-INTEGRITY and 8 for FINGERPRINT. The length 0x14 is
    // the 20 bytes of an HMAC-SHA1. The order matters because the fingerprint has to cover the
    // digest as well.
    QCOMPARE(keyed.mid(keyed.size() - 32, 4), QByteArray::fromHex("00080014"));
    QCOMPARE(keyed.mid(keyed.size() - 8, 4), QByteArray::fromHex("80280004"));
    QVERIFY(decoded.decode(keyed, "secret"));
    QVERIFY(decoded.isIntegrityVerified());
    // Without FINGERPRINT the message still verifies, but says it had none.
    QVERIFY(decoded.decode(request.encode("secret", false), "secret"));
    QVERIFY(decoded.isIntegrityVerified());
    QVERIFY(!decoded.hasFingerprint());
}

// peekType() looks at the header alone and hands cookie and id back through its arguments; a
// return value of 0 means that the datagram is no STUN message.
void tst_Stun::peekType()
{
    const auto datagram = checkRequest().encode("k", true);
    quint32 cookie = 0;
    QByteArray id;
    QCOMPARE(KorviStunMessage::peekType(datagram, cookie, id), quint16(0x0001));
    QCOMPARE(cookie, 0x2112A442U);
    QCOMPARE(id, QByteArray::fromHex("0102030405060708090a0b0c"));

    // An RTP packet: its "length" does not match, so it is no STUN message and id stays.
    const auto rtp = QByteArray::fromHex("80e0000100000001deadbeef") + QByteArray(160, '\x55');
    id = "unchanged";
    QCOMPARE(KorviStunMessage::peekType(rtp, cookie, id), quint16(0));
    QCOMPARE(id, QByteArray("unchanged"));
    // Twelve bytes are an RTP header without payload and less than the 20 bytes of a STUN header,
    // so the size has to be checked before any field is read.
    QCOMPARE(KorviStunMessage::peekType(rtp.left(12), cookie, id), quint16(0));
}

void tst_Stun::toStringShowsNoSecret()
{
    auto request = checkRequest();
    request.setNonce("n0nce");
    request.setRealm(u"korvi.test"_s);
    const auto text = request.toString();
    // The text is compared literally, down to line breaks and indentation, so a change to the
    // format of toString() has to be repeated here.
    QVERIFY(text.startsWith(u" type Binding Request (1)\n id 0102030405060708090a0b0c\n"_s));
    QVERIFY(text.contains(u" * USERNAME abcd:wxyz"_s));
    QVERIFY(text.contains(u" * NONCE n0nce"_s));
    QVERIFY(text.contains(u" * ICE-CONTROLLING 0102030405060708"_s));
    QVERIFY(text.endsWith(u" * USE-CANDIDATE"_s));
    // The integrity digest is not part of the message's fields at all.
    KorviStunMessage decoded;
    QVERIFY(decoded.decode(request.encode("secret", true), "secret"));
    // The last 28 bytes are the digest (20) and the FINGERPRINT (8), so this takes the digest
    // alone. Encoding the same request with the same key gives the same bytes, so it is also the
    // digest of the message just decoded.
    const auto digest = request.encode("secret", true).right(28).left(20);
    QVERIFY(!decoded.toString().contains(QString::fromLatin1(digest.toHex())));
}

// Feeds what encode() writes to aioice. The results are read by position and stand in the order of
// the list passed in.
void tst_Stun::aioiceDecodesOurs()
{
    auto response = KorviStunMessage();
    response.setType(0x0101);
    response.setId(QByteArray(12, '\x09'));
    response.xorMappedHost = QHostAddress(u"2001:db8::7"_s);
    response.xorMappedPort = 50000;
    auto error = KorviStunMessage();
    error.setType(0x0111);
    error.setId(QByteArray(12, '\x0a'));
    error.errorCode = 487;
    error.errorPhrase = u"Role Conflict"_s;

    const auto results = aioiceDecode({
        {"secret", checkRequest().encode("secret", true)},
        {"secret", response.encode("secret", true)},
        {"secret", error.encode("secret", true)},
        {"wrong", checkRequest().encode("secret", true)},
    });
    // This has to precede the indexing below: after a failed script the list is empty.
    QCOMPARE(results.size(), 4);
    QCOMPARE(results[0][u"USERNAME"].toString(), u"abcd:wxyz"_s);
    QCOMPARE(results[0][u"PRIORITY"].toInteger(), 0x6EFFFFFF);
    // The script gives the value as a number in hex, so the leading zero of 01 is gone and 15
    // digits remain.
    QCOMPARE(results[0][u"ICE-CONTROLLING"].toString(), u"102030405060708"_s);
    QVERIFY(results[0].contains(u"USE-CANDIDATE"));
    QVERIFY(results[0].contains(u"FINGERPRINT"));
    QCOMPARE(results[1][u"XOR-MAPPED-ADDRESS"].toArray().at(0).toString(), u"2001:db8::7"_s);
    QCOMPARE(results[1][u"XOR-MAPPED-ADDRESS"].toArray().at(1).toInt(), 50000);
    QCOMPARE(results[2][u"ERROR-CODE"].toArray().at(0).toInt(), 487);
    QCOMPARE(results[2][u"class"].toInt(), 0x110);
    // The key differs from the one the message was signed with. The script reports that as an
    // object of its own and still exits with 0, or the whole list would be empty.
    QVERIFY(results[3].contains(u"error"));
}

// The opposite direction: the script writes its messages as "name hex" lines, and decode() has to
// read them.
void tst_Stun::weDecodeAioice()
{
    QProcess python;
    python.start(QString::fromLatin1(KorviTest::DebianPython),
                 {KorviTest::dataPath(u"ice/stun_codec.py"_s), u"encode"_s, u"secret"_s});
    QVERIFY(python.waitForFinished(30000));
    QCOMPARE(python.exitCode(), 0);
    QMap<QString, QByteArray> messages;
    for (const auto &line : python.readAllStandardOutput().split('\n')) {
        const auto parts = line.split(' ');
        // The output ends with a line break, which leaves an empty last part; lines without
        // exactly two fields are passed over.
        if (parts.size() == 2) {
            messages.insert(QString::fromLatin1(parts[0]), QByteArray::fromHex(parts[1]));
        }
    }
    QCOMPARE(messages.size(), 4);

    KorviStunMessage check;
    QVERIFY(check.decode(messages[u"check"_s], "secret"));
    QVERIFY(check.isIntegrityVerified());
    QVERIFY(check.hasFingerprint());
    QCOMPARE(check.username(), u"abcd:wxyz"_s);
    // The same priority as 0x6EFFFFFF in checkRequest(), here in decimal.
    QCOMPARE(check.priority(), 1862270975U);
    QCOMPARE(check.iceControlling, QByteArray::fromHex("0102030405060708"));
    QVERIFY(check.useCandidate);
    QVERIFY(!KorviStunMessage().decode(messages[u"check"_s], "wrong"));

    KorviStunMessage ipv4;
    QVERIFY(ipv4.decode(messages[u"ipv4-response"_s], "secret"));
    QCOMPARE(ipv4.xorMappedHost, QHostAddress(u"192.0.2.1"_s));
    QCOMPARE(ipv4.xorMappedPort, quint16(32853));
    KorviStunMessage ipv6;
    QVERIFY(ipv6.decode(messages[u"ipv6-response"_s], "secret"));
    QCOMPARE(ipv6.xorMappedHost, QHostAddress(u"2001:db8::5"_s));
    KorviStunMessage unauthorized;
    QVERIFY(unauthorized.decode(messages[u"unauthorized"_s]));
    QCOMPARE(unauthorized.errorCode, 401);
    QCOMPARE(unauthorized.errorPhrase, u"Unauthorized"_s);
    QCOMPARE(unauthorized.realm(), u"korvi.test"_s);
    QCOMPARE(unauthorized.nonce(), QByteArray("nonce-123"));
}

void tst_Stun::capturedDatagrams()
{
    // What coturn sent, and a Data indication built by hand after RFC 5766.
    QMap<QString, QByteArray> datagrams;
    for (const auto &line : KorviTest::readData(u"ice/captured.txt"_s).split('\n')) {
        const auto parts = line.split(' ');
        // A data line has three fields, of which the second is the name and the third the datagram
        // in hex; lines that begin with "#" are comments. If a name occurs twice, the later line
        // replaces the earlier.
        if (parts.size() == 3 && !line.startsWith('#')) {
            datagrams.insert(QString::fromLatin1(parts[1]), QByteArray::fromHex(parts[2]));
        }
    }
    for (auto it = datagrams.cbegin(); it != datagrams.cend(); ++it) {
        // ChannelData has a framing of its own, a channel number and a length, and no STUN header,
        // so decode() is not asked to read it.
        if (it.key() != u"channel-data") {
            QVERIFY2(KorviStunMessage().decode(it.value()), qPrintable(it.key()));
        }
    }
    KorviStunMessage indication;
    // A name absent from the file would give an empty datagram here, which is shorter than a STUN
    // header, so the test would fail at this line.
    QVERIFY(indication.decode(datagrams[u"data-indication"_s]));
    // The class bits 0x0010 of an indication with method 0x0007, Data.
    QCOMPARE(indication.type(), quint16(0x0017));
    QCOMPARE(indication.data(), QByteArray("relayed data"));
    QCOMPARE(indication.xorPeerHost, QHostAddress(u"127.0.0.1"_s));
    QCOMPARE(indication.xorPeerPort, quint16(40000));
    KorviStunMessage allocated;
    QVERIFY(allocated.decode(datagrams[u"allocate-success"_s]));
    QCOMPARE(allocated.xorRelayedHost, QHostAddress(u"127.0.0.1"_s));
    // The server chooses the lifetime, so the test asks just that one was given.
    QVERIFY(allocated.lifetime() > 0);
    KorviStunMessage stale;
    QVERIFY(stale.decode(datagrams[u"refresh-438"_s]));
    QCOMPARE(stale.errorCode, 438);
    QVERIFY(!stale.nonce().isEmpty());
}

void tst_Stun::transactionTimesOut()
{
    // The callbacks capture these variables by reference. They are declared before the transaction
    // and so outlive it.
    QList<qint64> sends;
    int finished = 0;
    KorviStunMessage response;
    QElapsedTimer clock;
    clock.start();
    KorviStunTransaction transaction(
        checkRequest(), [&](const KorviStunMessage &) { sends.append(clock.elapsed()); },
        [&](KorviStunTransaction *t) {
            ++finished;
            // Copied within the callback, so the checks at the end do not depend on what the
            // transaction holds by then.
            response = t->response();
        });
    // The constructor must not send by itself: the first send comes from the event loop, which has
    // not run yet.
    QVERIFY(sends.isEmpty());
    // The limit leaves 6.5 seconds beyond the expected end at 63500 ms.
    QVERIFY(KorviTest::waitUntil([&] { return finished > 0; }, 70000));
    const auto total = clock.elapsed();
    // Lets the event loop run a little longer, so that a second call of the end callback would be
    // counted.
    QTest::qWait(100);
    QCOMPARE(finished, 1);
    QCOMPARE(sends.size(), 7);
    // 0, 500, 1500, 3500, 7500, 15500, 31500 ms, then the end at 63500 ms.
    const QList<qint64> expected {0, 500, 1500, 3500, 7500, 15500, 31500};
    for (int i = 0; i < 7; ++i) {
        // The window is wide on the late side, since a busy machine delays timers, and narrow on
        // the early side, where a send would mean a wrong interval.
        QVERIFY2(sends[i] >= expected[i] - 50 && sends[i] <= expected[i] + 1500,
                 qPrintable(u"send %1 at %2 ms"_s.arg(i).arg(sends[i])));
    }
    QVERIFY2(total >= 63400 && total <= 66000, qPrintable(QString::number(total)));
    // The transaction makes up this response itself: the class bits of an error with no method.
    // The code 0 tells it from an error sent by the server, which has a code from 300 to 699.
    QCOMPARE(response.type(), quint16(0x0110));
    QCOMPARE(response.errorCode, 0);
    QCOMPARE(response.errorPhrase, u"Request timed out"_s);
}

void tst_Stun::transactionEnds_data()
{
    QTest::addColumn<quint16>("answerType");
    QTest::addColumn<bool>("ends");
    // All four have method 0x0001 and differ in the class bits. Only the two responses may end a
    // transaction; the others carry the right id and must still be ignored.
    QTest::newRow("success response") << quint16(0x0101) << true;
    QTest::newRow("error response") << quint16(0x0111) << true;
    QTest::newRow("indication") << quint16(0x0011) << false;
    QTest::newRow("request") << quint16(0x0001) << false;
}

// Answers from within the send callback, so the transaction is told to end while it is still in
// the middle of a send. It then has to leave the next retransmission undone.
void tst_Stun::transactionEnds()
{
    QFETCH(quint16, answerType);
    QFETCH(bool, ends);
    int sends = 0;
    int finished = 0;
    // The callback needs the transaction it is passed to, whose address is set after the
    // construction. This works because the constructor does not send, which the check of sends
    // below confirms.
    KorviStunTransaction *transaction = nullptr;
    KorviStunTransaction owner(
        checkRequest(),
        [&](const KorviStunMessage &) {
            // The answer comes after the third send.
            if (++sends == 3) {
                KorviStunMessage answer;
                answer.setType(answerType);
                // A second checkRequest() has the same fixed id as the one under way, so the
                // answer differs from a real one in its type at most.
                answer.setId(checkRequest().id());
                transaction->readStun(answer);
            }
        },
        [&](KorviStunTransaction *) { ++finished; });
    transaction = &owner;
    QCOMPARE(sends, 0);
    // An ignored answer shows in a fourth send, due at 3500 ms, and an accepted one in the end
    // callback; whichever comes first stops the wait.
    QVERIFY(KorviTest::waitUntil([&] { return sends >= 4 || finished > 0; }, 10000));
    // After an end, 2500 ms are enough to see a stray fourth send, which would be due 2000 ms
    // after the third.
    QTest::qWait(ends ? 2500 : 10);
    QCOMPARE(finished, ends ? 1 : 0);
    if (ends) {
        QCOMPARE(sends, 3);
        QCOMPARE(transaction->response().type(), answerType);
    } else {
        QVERIFY(sends >= 4);
    }
}

// The tests need an event loop for the timers and for QProcess but no display, so a
// QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_Stun)
#include "tst_stun.moc"
