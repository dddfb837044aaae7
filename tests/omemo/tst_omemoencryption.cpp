// SPDX-License-Identifier: LGPL-2.1-or-later
// The payload cipher (checked against the openssl command as an independent implementation) and
// the SCE envelope that carries a stanza's protected content.
#include "korviclient.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korviomemoencryption_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korvipubsubmanager.h"
#include "korvitestsupport.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"
#include "korviutils.h"

#include <QDomDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::Crypto::SecureByteArray;

namespace {

// A manager on a client that is not connected, its log collected.
struct Fixture
{
    Fixture()
    {
        client.configuration().setUser(u"romeo"_s);
        client.configuration().setDomain(u"montague.example"_s);
        client.addExtension(new KorviTrustManager(&trustStorage));
        client.addExtension(new KorviPubSubManager);
        client.addExtension(manager);
        QObject::connect(manager, &KorviOmemoManager::logMessage,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
    }

    // Members are built from top to bottom and destroyed in reverse, so the order matters. The
    // manager needs the address of the OMEMO storage, and "d" needs the manager. The warnings and
    // both storages come before the client so that they still exist while it is destroyed.
    QStringList warnings;
    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    // NoManagers leaves out the default extensions, so the client has just the three that the
    // constructor adds.
    KorviClient client {KorviClient::NoManagers};
    KorviOmemoManager *manager = new KorviOmemoManager(&omemoStorage);
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(manager);
};

// Runs openssl with the arguments and the input; its standard output.
QByteArray openssl(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(u"openssl"_s, arguments);
    if (!process.waitForStarted()) {
        return {};
    }
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished();
    return process.readAllStandardOutput();
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// A parse error is not fatal here, since one row of envelopeReaders() passes bytes that are not
// XML on purpose. The readers are then given a null element.
QDomElement parse(const QByteArray &xml)
{
    QDomDocument document;
    document.setContent(xml, true);
    return document.documentElement();
}

} // namespace

// The tests call the manager's private class through the fixture's "d" pointer, so ciphers and
// envelopes are exercised without sessions, devices or a connection. The first half treats the
// payload as plain bytes, the second looks at the XML that such a payload holds.
class tst_OmemoEncryption : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void payloadCipherAgainstOpenSsl();
    void payloadDecryption_data();
    void payloadDecryption();
    void messageEnvelope();
    void iqEnvelope();
    void envelopeReaders_data();
    void envelopeReaders();
};

// The key, IV and tag that an independent HKDF, AES-256-CBC and HMAC derive from the decryption
// data decrypt and authenticate the cipher text.
void tst_OmemoEncryption::payloadCipherAgainstOpenSsl()
{
    Fixture f;
    const auto payload = u"<envelope xmlns='urn:xmpp:sce:1'>Grüße &amp; <b>ü</b></envelope>"_s
                             .toUtf8();
    const auto encrypted = f.d->encryptPayload(payload);
    QVERIFY(encrypted);
    // The decryption data is the 32-byte key followed by the 16-byte tag. AES keys and IV are not
    // part of it, as both sides derive them from that key.
    QCOMPARE(encrypted->decryptionData.size(), 48);
    QCOMPARE(encrypted->encryptedPayload.size() % 16, 0);
    const auto key = encrypted->decryptionData.byteArray().first(32);
    const auto tag = encrypted->decryptionData.byteArray().last(16);

    // The 80 bytes derived are used in this order: 32 for the AES key, 32 for the HMAC key and 16
    // for the IV. Salt, info text and order all have to match what the manager does, or the
    // openssl steps below give other results.
    const auto derivedText = openssl({u"kdf"_s, u"-keylen"_s, u"80"_s, u"-kdfopt"_s,
                                      u"digest:SHA256"_s, u"-kdfopt"_s, u"hexkey:"_s + hex(key),
                                      u"-kdfopt"_s, u"hexsalt:"_s + hex(QByteArray(32, '\0')),
                                      u"-kdfopt"_s, u"info:OMEMO Payload"_s, u"HKDF"_s});
    // openssl prints the derived bytes as hexadecimal pairs joined by colons and ends with a line
    // break, both of which have to go before decoding.
    const auto derived = QByteArray::fromHex(derivedText.trimmed().replace(':', ""));
    QCOMPARE(derived.size(), 80);
    const auto aesKey = derived.first(32);
    const auto hmacKey = derived.sliced(32, 32);
    const auto iv = derived.sliced(64, 16);

    // Key and IV are given directly, so openssl derives nothing from a password. It also removes
    // the padding, which is why the result can be compared with the payload as it is.
    const auto decrypted = openssl({u"enc"_s, u"-d"_s, u"-aes-256-cbc"_s, u"-K"_s, hex(aesKey),
                                    u"-iv"_s, hex(iv)},
                                   encrypted->encryptedPayload);
    QCOMPARE(decrypted, payload);
    // The HMAC covers the cipher text and not the payload, so it can be checked before anything is
    // decrypted. SHA-256 gives 32 bytes, of which the first 16 are the tag.
    const auto mac = openssl({u"dgst"_s, u"-sha256"_s, u"-mac"_s, u"HMAC"_s, u"-macopt"_s,
                              u"hexkey:"_s + hex(hmacKey), u"-binary"_s},
                             encrypted->encryptedPayload);
    QCOMPARE(mac.first(16), tag);

    QCOMPARE(f.d->decryptPayload(encrypted->decryptionData, encrypted->encryptedPayload), payload);
    // A fresh key every time.
    const auto again = f.d->encryptPayload(payload);
    QVERIFY(again->decryptionData.byteArray() != encrypted->decryptionData.byteArray());
    QVERIFY(again->encryptedPayload != encrypted->encryptedPayload);
    QVERIFY(f.warnings.isEmpty());
}

void tst_OmemoEncryption::payloadDecryption_data()
{
    QTest::addColumn<QByteArray>("payload");
    // What is done to the decryption data ("key", "tag", "16 bytes", "49 bytes") or to the
    // cipher text ("cipher text"); empty: nothing.
    QTest::addColumn<QString>("tampering");
    QTest::addColumn<QString>("warning");

    const auto mac = u"Message authentication code does not match expected one"_s;
    // An empty warning stands for success: the payload must come back and nothing may be logged.
    QTest::newRow("untouched") << "<envelope/>"_ba << QString() << QString();
    QTest::newRow("cipher text byte") << "<envelope/>"_ba << u"cipher text"_s << mac;
    QTest::newRow("tag byte") << "<envelope/>"_ba << u"tag"_s << mac;
    QTest::newRow("key byte") << "<envelope/>"_ba << u"key"_s << mac;
    // What is kept is the tag, so the key is missing. This has to end in the same warning as a
    // wrong key and not in a read beyond the data.
    QTest::newRow("decryption data of 16 bytes") << "<envelope/>"_ba << u"16 bytes"_s << mac;
    // The key is the first 32 bytes and the tag the last 16, whatever stands between.
    QTest::newRow("decryption data of 49 bytes") << "<envelope/>"_ba << u"49 bytes"_s << QString();
    // An empty result of decryptPayload() means failure, so an empty payload cannot be told from
    // one. It is reported as undecryptable even though its tag is right.
    QTest::newRow("empty payload")
        << QByteArray() << QString() << u"Following payload could not be decrypted: "_s;
}

// Encrypts the payload, changes one part as the row asks and decrypts it again. A fresh fixture
// for each row keeps the warnings of one row out of the count of the next.
void tst_OmemoEncryption::payloadDecryption()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, tampering);
    QFETCH(QString, warning);

    Fixture f;
    auto encrypted = f.d->encryptPayload(payload);
    QVERIFY(encrypted);
    auto data = encrypted->decryptionData.byteArray();
    auto cipherText = encrypted->encryptedPayload;
    if (tampering == u"cipher text") {
        // XOR with 1 flips a single bit, so the byte is certain to differ whatever its random
        // value was. The 11 bytes of "<envelope/>" fill one block of 16, so index 3 exists.
        cipherText[3] = char(cipherText[3] ^ 1);
    } else if (tampering == u"tag") {
        // Bytes 32 to 47 are the tag, so index 40 changes the tag and leaves the key as it was.
        // Index 0 below does the opposite.
        data[40] = char(data[40] ^ 1);
    } else if (tampering == u"key") {
        data[0] = char(data[0] ^ 1);
    } else if (tampering == u"16 bytes") {
        data = data.last(16);
    } else if (tampering == u"49 bytes") {
        // The extra byte goes between key and tag. The first 32 and the last 16 of the 49 bytes
        // stay the same, so decryption still succeeds.
        data.insert(32, 'x');
    }
    const auto decrypted = f.d->decryptPayload(SecureByteArray(data), cipherText);
    if (warning.isEmpty()) {
        QCOMPARE(decrypted, payload);
        QVERIFY(f.warnings.isEmpty());
    } else {
        QVERIFY(decrypted.isEmpty());
        QCOMPARE(f.warnings.size(), 1);
        // The column holds the beginning of the text only, as the warning for the empty payload
        // goes on with the cipher text, which differs on each run.
        QVERIFY2(f.warnings.first().startsWith(warning), qPrintable(f.warnings.first()));
        if (payload.isEmpty()) {
            // The empty payload is one block of padding; the text names it without raw bytes.
            QCOMPARE(encrypted->encryptedPayload.size(), 16);
            QCOMPARE(f.warnings.first(), warning + QString::fromLatin1(cipherText.toBase64()));
        }
    }
}

void tst_OmemoEncryption::messageEnvelope()
{
    Fixture f;
    KorviMessage message;
    message.setTo(u"juliet@capulet.example/balcony"_s);
    message.setBody(u"Grüße <&>"_s);
    message.setSubject(u"Subject"_s);
    message.setE2eeFallbackBody(u"public"_s);

    // The padding is random, so the envelope is built 20 times: each pass checks the format and
    // the limits, and the set collects the different paddings for the check after the loop.
    QSet<QByteArray> paddings;
    for (int i = 0; i < 20; ++i) {
        const auto bytes = f.d->createSceEnvelope(message);
        // The envelope is encrypted as a fragment and carries no XML declaration.
        QVERIFY(!bytes.startsWith("<?xml"));
        const auto envelope = parse(bytes);
        QCOMPARE(envelope.tagName(), u"envelope"_s);
        QCOMPARE(envelope.namespaceURI(), u"urn:xmpp:sce:1"_s);
        QStringList order;
        for (auto child = envelope.firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            order.append(child.tagName());
            QCOMPARE(child.namespaceURI(), u"urn:xmpp:sce:1"_s);
        }
        QCOMPARE(order, (QStringList {u"time"_s, u"to"_s, u"from"_s, u"rpad"_s, u"content"_s}));
        // The message was addressed to a full JID, but the envelope names the bare JID. The sender
        // is the user and domain configured in the fixture.
        QCOMPARE(Korvi::Omemo::Private::sceEnvelopeTo(envelope), u"juliet@capulet.example"_s);
        QCOMPARE(Korvi::Omemo::Private::sceEnvelopeFrom(envelope), u"romeo@montague.example"_s);
        const auto stamp = envelope.firstChildElement(u"time"_s).attribute(u"stamp"_s);
        // The time must be in UTC and end in "Z". Milliseconds are optional, but if they are there
        // they have three digits.
        QVERIFY2(QRegularExpression(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3})?Z$"_s)
                     .match(stamp)
                     .hasMatch(),
                 qPrintable(stamp));
        const auto time = Korvi::Omemo::Private::sceEnvelopeTimestamp(envelope);
        QCOMPARE(time.timeSpec(), Qt::UTC);
        QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTimeUtc())) < 60);
        const auto padding = QByteArray::fromBase64(
            envelope.firstChildElement(u"rpad"_s).text().toLatin1());
        // The limit is on the decoded bytes, not on the longer Base64 text. No lower limit is
        // checked, so an empty padding is allowed.
        QVERIFY(padding.size() <= 199);
        paddings.insert(padding);

        const auto content = Korvi::Omemo::Private::sceEnvelopeContent(envelope);
        const auto body = content.firstChildElement(u"body"_s);
        // The body needs a namespace declaration of its own. Without it the envelope's default
        // namespace would apply, and a reader would not recognise the body as part of a message.
        QCOMPARE(body.namespaceURI(), u"jabber:client"_s);
        QCOMPARE(body.text(), u"Grüße <&>"_s);
        QCOMPARE(content.firstChildElement(u"subject"_s).text(), u"Subject"_s);
        // Only the sensitive part: no stanza attributes and no public fallback body.
        QVERIFY(!bytes.contains("public"));
        QVERIFY(!bytes.contains("balcony"));
    }
    // Equal paddings collapse into one entry of the set, so more than one entry shows that the
    // padding changes between calls.
    QVERIFY(paddings.size() > 1);
}

// Uses one IQ for the first two cases. Its query stays set when the type becomes Error, so the
// second case shows that the error takes the place of the payload and is not merely added to it.
void tst_OmemoEncryption::iqEnvelope()
{
    Fixture f;
    KorviIq iq(KorviIq::Result);
    iq.setTo(u"juliet@capulet.example/balcony"_s);
    iq.setExtensions({KorviElement(KorviTest::xmlToDom(
        u"<query xmlns='jabber:iq:version'><name>Korvi</name></query>"_s))});
    auto content = Korvi::Omemo::Private::sceEnvelopeContent(parse(f.d->createSceEnvelope(iq)));
    QCOMPARE(content.firstChildElement().tagName(), u"query"_s);
    QCOMPARE(content.firstChildElement().namespaceURI(), u"jabber:iq:version"_s);

    // An IQ with an error carries the error instead of its payload.
    iq.setType(KorviIq::Error);
    iq.setError(KorviStanza::Error(KorviStanza::Error::Cancel,
                                   KorviStanza::Error::ServiceUnavailable));
    content = Korvi::Omemo::Private::sceEnvelopeContent(parse(f.d->createSceEnvelope(iq)));
    QCOMPARE(content.firstChildElement().tagName(), u"error"_s);
    QVERIFY(content.firstChildElement(u"query"_s).isNull());

    // Nothing to write: an empty content element.
    KorviIq empty(KorviIq::Get);
    content = Korvi::Omemo::Private::sceEnvelopeContent(parse(f.d->createSceEnvelope(empty)));
    // The element must exist and be empty. A null element would mean that the envelope has no
    // content element at all.
    QVERIFY(!content.isNull());
    QVERIFY(content.firstChildElement().isNull());
}

void tst_OmemoEncryption::envelopeReaders_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("time");
    QTest::addColumn<bool>("hasContent");

    // The readers go by element name alone, in any order and namespace. The time is converted to
    // UTC with its milliseconds kept: 12:00:00.250 at +02:00 becomes 10:00:00.250Z.
    QTest::newRow("other namespace and order")
        << "<e xmlns='x'><content/><from jid='a@x'/><to jid='b@x'/>"
           "<time stamp='2024-05-01T12:00:00.250+02:00'/></e>"_ba
        << u"a@x"_s << u"b@x"_s << u"2024-05-01T10:00:00.250Z"_s << true;
    QTest::newRow("first of each") << "<envelope xmlns='urn:xmpp:sce:1'><from jid='a@x'/>"
                                      "<from jid='c@x'/><to jid='b@x'/><to jid='d@x'/></envelope>"_ba
                                   << u"a@x"_s << u"b@x"_s << QString() << false;
    // Only direct children of the envelope count. An address inside the content comes from the
    // stanza and must not be taken for the sender named by the envelope.
    QTest::newRow("nested elements are not children")
        << "<envelope xmlns='urn:xmpp:sce:1'><content><from jid='a@x'/></content></envelope>"_ba
        << QString() << QString() << QString() << true;
    QTest::newRow("unreadable time") << "<envelope><time stamp='yesterday'/></envelope>"_ba
                                     << QString() << QString() << QString() << false;
    // Nothing can be parsed here, so the readers work on a null element and have to return empty
    // values instead of failing.
    QTest::newRow("not XML") << "\x01\x02 no <xml"_ba << QString() << QString() << QString()
                             << false;
}

void tst_OmemoEncryption::envelopeReaders()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, time);
    QFETCH(bool, hasContent);

    const auto envelope = parse(payload);
    QCOMPARE(Korvi::Omemo::Private::sceEnvelopeFrom(envelope), from);
    QCOMPARE(Korvi::Omemo::Private::sceEnvelopeTo(envelope), to);
    const auto stamp = Korvi::Omemo::Private::sceEnvelopeTimestamp(envelope);
    // An empty time column means that the timestamp must be invalid, whether the element is
    // missing or cannot be read.
    QCOMPARE(stamp.isValid(), !time.isEmpty());
    if (stamp.isValid()) {
        QCOMPARE(stamp.timeSpec(), Qt::UTC);
        // Comparing the formatted text checks the conversion to UTC and the milliseconds together.
        QCOMPARE(KorviUtils::datetimeToString(stamp), time);
    }
    QCOMPARE(!Korvi::Omemo::Private::sceEnvelopeContent(envelope).isNull(), hasContent);
}

QTEST_GUILESS_MAIN(tst_OmemoEncryption)
#include "tst_omemoencryption.moc"
