// SPDX-License-Identifier: LGPL-2.1-or-later
// Decryption of received OMEMO 2 stanzas on a session with the scripted server: stanzas built by
// hand on a libomemo-c session, so that every field can be wrong, reach the manager's hooks
// through the client.
#include "omemofixtures.h"

#include "korvicarbonmanagerv2.h"
#include "korviomemoelement.h"
#include "korvirostermanager.h"
#include "korviutils.h"

#include <QMultiHash>
#include <QSignalSpy>
#include <QTest>

#include <functional>

namespace {

const auto Room = u"tavern@chat.example"_s;
const auto OwnJid = ScriptedServer::bareJid();

// One stanza of a device made with libomemo-c: its fields as a faithful sender sets them, each
// of which a row may change.
struct Sealed
{
    // "chat", "groupchat" or "iq" (a "get" request)
    QString kind = u"chat"_s;
    QString from = Juliet + u"/balcony"_s;
    QString to = OwnJid;
    QString id = u"s1"_s;
    QString fromAffix = Juliet;
    QString toAffix = OwnJid;
    QString content = u"<body xmlns='jabber:client'>Hello</body>"_s;
    // The decrypted payload as it stands, instead of an SCE envelope of the fields above.
    std::optional<QByteArray> payload;
    // The address of the envelope; the own device by default.
    QString envelopeJid = OwnJid;
    std::optional<uint32_t> envelopeDeviceId;
    // Elements beside the encrypted one, in the clear.
    QString publicPart;
    // The message arrives as the server's carbon copy of a message sent by another own device.
    bool sentCarbon = false;
    // The bare 'from' is a MIX channel in the roster.
    bool joinedChannel = false;
    // The last byte of the envelope's data is changed.
    bool corruptEnvelope = false;
    // The own pre key the device's session was built with is gone before the stanza arrives.
    bool preKeyGone = false;
};

QString mixParticipant(const QString &jid)
{
    return u"<mix xmlns='urn:xmpp:mix:core:1'><jid>%1</jid><nick>J</nick></mix>"_s.arg(jid);
}

using Change = std::function<void(Sealed &)>;

struct DecryptionFixture : EncryptionFixture
{
    DecryptionFixture()
    {
        client.addExtension(new KorviCarbonManagerV2);
        client.addExtension(new KorviRosterManager(&client));
        client.setEncryptionExtension(manager);
        // The senders publish device lists that name none of the devices of the tests.
        for (const auto &jid : {Juliet, Room}) {
            pep.items[KorviTest::ScriptedPep::key(jid, Devices)].append(
                u"<item id='current'><devices xmlns='urn:xmpp:omemo:2'/></item>"_s);
        }
        QObject::connect(&client, &KorviClient::messageReceived,
                         [this](const KorviMessage &message) { received.append(message); });
    }

    // A device with a session to the own device, built from the own bundle as it
    // is published now (with one of its pre keys that is still unused).
    KorviTest::OmemoTestDevice &contact(uint32_t deviceId)
    {
        peers.push_back(std::make_unique<KorviTest::OmemoTestDevice>(d->globalContext, deviceId));
        auto &device = *peers.back();
        const auto preKeyIds = d->deviceBundle.publicPreKeys().keys();
        [&] {
            QVERIFY(!preKeyIds.isEmpty());
            QCOMPARE(device.buildSession(OwnJid, d->ownDevice.id, d->deviceBundle,
                                         preKeyIds.first()),
                     0);
        }();
        return device;
    }

    // The stanza as the server passes it on: the SCE envelope encrypted with the module's own
    // payload cipher, its key material with the device's session.
    QByteArray seal(KorviTest::OmemoTestDevice &device, const Sealed &s)
    {
        const auto sce = s.payload
            ? *s.payload
            : u"<envelope xmlns='urn:xmpp:sce:1'><content>%1</content><rpad>cGFk</rpad>"
              "<time stamp='2026-12-27T10:00:00Z'/><to jid='%2'/><from jid='%3'/></envelope>"_s
                  .arg(s.content, s.toAffix, s.fromAffix)
                  .toUtf8();
        const auto encrypted = d->encryptPayload(sce);
        auto envelope
            = device.encrypt(OwnJid, d->ownDevice.id, encrypted->decryptionData.byteArray());
        if (s.corruptEnvelope) {
            envelope.data.back() = char(envelope.data.back() ^ 0x01);
        }
        const auto encryptedElement
            = u"<encrypted xmlns='urn:xmpp:omemo:2'><header sid='%1'><keys jid='%2'>"
              "<key rid='%3'%4>%5</key></keys></header><payload>%6</payload></encrypted>"_s
                  .arg(device.deviceId())
                  .arg(s.envelopeJid)
                  .arg(s.envelopeDeviceId.value_or(d->ownDevice.id))
                  .arg(envelope.isKeyExchange ? u" kex='true'"_s : QString())
                  .arg(QString::fromLatin1(envelope.data.toBase64()),
                       QString::fromLatin1(encrypted->encryptedPayload.toBase64()));
        if (s.kind == u"iq") {
            return u"<iq xmlns='jabber:client' type='get' from='%1' to='%2' id='%3'>%4</iq>"_s
                .arg(s.from, s.to + u"/korvi"_s, s.id, encryptedElement)
                .toUtf8();
        }
        const auto message
            = u"<message xmlns='jabber:client' type='%1' from='%2' to='%3' id='%4'>%5%6"
              "</message>"_s.arg(s.kind, s.from, s.to, s.id, encryptedElement, s.publicPart);
        if (s.sentCarbon) {
            return u"<message xmlns='jabber:client' from='%1' to='%1/korvi' type='chat'>"
                   "<sent xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>%2"
                   "</forwarded></sent></message>"_s.arg(OwnJid, message)
                .toUtf8();
        }
        return message.toUtf8();
    }

    void deliver(const QByteArray &stanza) { server.sendToSessions(stanza); }

    // Whether the messages have arrived as messageReceived.
    bool waitForMessages(qsizetype count)
    {
        return KorviTest::waitUntil([&] { return received.size() >= count; }, TimeoutMs);
    }

    // The stanzas the client sent to the JID, parsed.
    QList<QDomElement> sentTo(const QString &jid) const
    {
        QList<QDomElement> sent;
        for (const auto &xml : server.stanzas) {
            const auto element = KorviTest::xmlToDom(xml);
            if (KorviUtils::jidToBareJid(element.attribute(u"to"_s)) == jid) {
                sent.append(element);
            }
        }
        return sent;
    }

    // Lets the device read the manager's empty answer to its key exchange, so that its next
    // stanzas are ordinary messages of the session.
    bool readAnswer(KorviTest::OmemoTestDevice &device, const QString &jid)
    {
        const auto answered = [&] {
            for (const auto &element : sentTo(jid)) {
                KorviOmemoElement omemo;
                omemo.parse(element.firstChildElement(u"encrypted"_s));
                if (const auto envelope = omemo.searchEnvelope(jid, device.deviceId())) {
                    int status = 0;
                    device.decrypt(OwnJid, d->ownDevice.id,
                                   {0, envelope->isUsedForKeyExchange(), envelope->data()},
                                   &status);
                    return status == 0;
                }
            }
            return false;
        };
        return KorviTest::waitUntil(answered, TimeoutMs);
    }

    QList<KorviMessage> received;
};

// A message as the client delivers it: decrypted or as it came.
bool isDecrypted(const KorviMessage &message)
{
    return !message.omemoElement() && message.e2eeMetadata().has_value();
}

} // namespace

Q_DECLARE_METATYPE(Change)

class tst_OmemoDecryption : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handBuiltStanzas_data();
    void handBuiltStanzas();
    void unlistedDevicesOfOneJid();
    void emptyMessagesAndCounters();
    void hooksBeforeAndAfterStartUp();
};

void tst_OmemoDecryption::handBuiltStanzas_data()
{
    QTest::addColumn<Change>("change");
    // The stanza is an ordinary message: a first one has been answered.
    QTest::addColumn<bool>("ordinary");
    // The stanza arrives twice; the first is delivered.
    QTest::addColumn<bool>("repeated");
    // Another device under the same ID, with other keys, sends it after the device's first.
    QTest::addColumn<bool>("impostor");
    // Set for the device's key before it sends; 0 for none.
    QTest::addColumn<int>("trustLevel");
    QTest::addColumn<bool>("delivered");
    // Logged as a warning; empty: no warning at all.
    QTest::addColumn<QString>("warning");
    // Where the device's record is filed afterwards; empty: nowhere.
    QTest::addColumn<QString>("filedUnder");

    const auto same = Change([](Sealed &) { });
    const auto dropped = [](const QString &reason) {
        return u"Stanza from JID 'juliet@capulet.example' and device ID '7' is dropped because "_s
            + reason;
    };
    const auto notSce = dropped(u"its payload is no SCE envelope with content"_s);

    QTest::newRow("key exchange") << same << false << false << false << 0 << true << QString()
                                  << Juliet;
    QTest::newRow("ordinary message") << same << true << false << false << 0 << true << QString()
                                      << Juliet;
    QTest::newRow("IQ request") << Change([](Sealed &s) { s.kind = u"iq"_s; }) << false << false
                                << false << 0 << true << QString() << Juliet;
    QTest::newRow("from affix of another JID")
        << Change([](Sealed &s) { s.fromAffix = Nurse; }) << false << false << false << 0 << false
        << u"Stanza from 'juliet@capulet.example' is dropped because its SCE 'from' affix names "
           "'nurse@capulet.example'"_s
        << Juliet;
    QTest::newRow("to affix of another JID, chat")
        << Change([](Sealed &s) { s.toAffix = Nurse; }) << false << false << false << 0 << false
        << u"Stanza from 'juliet@capulet.example' to 'alice@example.org' is dropped because its "
           "SCE 'to' affix names 'nurse@capulet.example'"_s
        << Juliet;
    QTest::newRow("to affix of another JID, groupchat")
        << Change([](Sealed &s) {
               s.kind = u"groupchat"_s;
               s.from = Room + u"/Juliet"_s;
               s.fromAffix = Room;
               s.toAffix = OwnJid;
           })
        << false << false << false << 0 << false
        << u"Stanza from 'tavern@chat.example' to 'tavern@chat.example' is dropped because its "
           "SCE 'to' affix names 'alice@example.org'"_s
        << Room;
    QTest::newRow("to affix of another JID, IQ")
        << Change([](Sealed &s) {
               s.kind = u"iq"_s;
               s.toAffix = Nurse;
           })
        << false << false << false << 0 << false
        << u"Stanza from 'juliet@capulet.example' to 'alice@example.org' is dropped because its "
           "SCE 'to' affix names 'nurse@capulet.example'"_s
        << Juliet;
    QTest::newRow("payload not XML")
        << Change([](Sealed &s) { s.payload = "Hello <"; }) << false << false << false << 0
        << false << notSce << Juliet;
    QTest::newRow("root not envelope")
        << Change([](Sealed &s) {
               s.payload = "<envelope xmlns='urn:example:other'><content><body "
                           "xmlns='jabber:client'>Hello</body></content><to "
                           "jid='alice@example.org'/><from jid='juliet@capulet.example'/>"
                           "</envelope>";
           })
        << false << false << false << 0 << false << notSce << Juliet;
    QTest::newRow("no content")
        << Change([](Sealed &s) {
               s.payload = "<envelope xmlns='urn:xmpp:sce:1'><to jid='alice@example.org'/>"
                           "<from jid='juliet@capulet.example'/></envelope>";
           })
        << false << false << false << 0 << false << notSce << Juliet;
    QTest::newRow("envelope only for another own device")
        << Change([](Sealed &s) { s.envelopeDeviceId = 1; }) << false << false << false << 0
        << false << QString() << QString();
    QTest::newRow("key exchange with another identity key for a known device")
        << same << false << false << true << 0 << false
        << u"Identity key of OMEMO envelope data for key exchange is not trusted by OMEMO library"_s
        << Juliet;
    QTest::newRow("replayed ordinary message")
        << same << true << true << false << 0 << false
        << u"OMEMO envelope data is already received"_s << Juliet;
    QTest::newRow("replayed key exchange")
        << same << false << true << false << 0 << false
        << u"OMEMO envelope data for key exchange is already received"_s << Juliet;
    QTest::newRow("group chat without MIX JID, filed under the room")
        << Change([](Sealed &s) {
               s.kind = u"groupchat"_s;
               s.from = Room + u"/Juliet"_s;
               s.to = OwnJid + u"/korvi"_s;
               s.fromAffix = Room;
               s.toAffix = Room;
           })
        << false << false << false << 0 << true << QString() << Room;
    QTest::newRow("MIX participant JID on a chat message, filed under the sender")
        << Change([](Sealed &s) { s.publicPart = mixParticipant(Nurse); }) << false << false
        << false << 0 << true << QString() << Juliet;
    QTest::newRow("MIX participant JID from a channel not joined, filed under the room")
        << Change([](Sealed &s) {
               s.kind = u"groupchat"_s;
               s.from = Room + u"/p1"_s;
               s.fromAffix = Room;
               s.toAffix = Room;
               s.publicPart = mixParticipant(Juliet);
           })
        << false << false << false << 0 << true << QString() << Room;
    QTest::newRow("MIX participant JID from a joined channel, filed under the participant")
        << Change([](Sealed &s) {
               s.kind = u"groupchat"_s;
               s.from = Room + u"/p1"_s;
               s.toAffix = Room;
               s.publicPart = mixParticipant(Juliet);
               s.joinedChannel = true;
           })
        << false << false << false << 0 << true << QString() << Juliet;
    QTest::newRow("public body, reaction and fallback marker beside the encrypted element")
        << Change([](Sealed &s) {
               s.publicPart
                   = u"<body>Public</body><reactions xmlns='urn:xmpp:reactions:0' id='m0'>"
                     "<reaction>👍</reaction></reactions>"
                     "<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:omemo:2'/>"_s;
           })
        << false << false << false << 0 << true << QString() << Juliet;
    QTest::newRow("sent carbon of another own device, public body and reaction beside it")
        << Change([](Sealed &s) {
               s.sentCarbon = true;
               s.from = OwnJid + u"/phone"_s;
               s.to = Juliet;
               s.fromAffix = OwnJid;
               s.toAffix = Juliet;
               s.publicPart = u"<body>Public</body><reactions xmlns='urn:xmpp:reactions:0' "
                              "id='m0'><reaction>👍</reaction></reactions>"_s;
           })
        << false << false << false << 0 << true << QString() << OwnJid;
    QTest::newRow("key exchange for a pre key no longer held")
        << Change([](Sealed &s) { s.preKeyGone = true; }) << false << false << false << 0
        << false
        << u"Pre key with ID '{preKeyId}' of OMEMO envelope data for key exchange could not be "
           "found locally"_s
        << QString();
    QTest::newRow("key exchange with a changed authentication tag")
        << Change([](Sealed &s) { s.corruptEnvelope = true; }) << false << false << false << 0
        << false << u"OMEMO envelope data for key exchange is not valid"_s << QString();
    QTest::newRow("ordinary message with a changed authentication tag")
        << Change([](Sealed &s) { s.corruptEnvelope = true; }) << true << false << false << 0
        << false << u"OMEMO envelope data is not valid"_s << Juliet;
    QTest::newRow("distrusted key")
        << same << false << false << false << int(Korvi::TrustLevel::ManuallyDistrusted) << false
        << u"Stanza from JID 'juliet@capulet.example' and device ID '7' is not delivered because "
           "its key is distrusted"_s
        << Juliet;
    QTest::newRow("distrusted key, IQ request")
        << Change([](Sealed &s) { s.kind = u"iq"_s; }) << false << false << false
        << int(Korvi::TrustLevel::ManuallyDistrusted) << false
        << u"Stanza from JID 'juliet@capulet.example' and device ID '7' is not delivered because "
           "its key is distrusted"_s
        << Juliet;
}

void tst_OmemoDecryption::handBuiltStanzas()
{
    QFETCH(Change, change);
    QFETCH(bool, ordinary);
    QFETCH(bool, repeated);
    QFETCH(bool, impostor);
    QFETCH(int, trustLevel);
    QFETCH(bool, delivered);
    QFETCH(QString, warning);
    QFETCH(QString, filedUnder);

    DecryptionFixture f;
    QVERIFY(f.start());
    Sealed sealed;
    change(sealed);
    const auto senderJid = KorviUtils::jidToBareJid(sealed.from);
    if (sealed.joinedChannel) {
        auto *roster = f.client.findExtension<KorviRosterManager>();
        f.deliver(u"<iq xmlns='jabber:client' type='set' id='push1'><query "
                  "xmlns='jabber:iq:roster'><item jid='%1' subscription='both'><channel "
                  "xmlns='urn:xmpp:mix:roster:0' participant-id='p1'/></item></query></iq>"_s
                      .arg(senderJid)
                      .toUtf8());
        QVERIFY(KorviTest::waitUntil(
            [&] { return roster->getRosterEntry(senderJid).isMixChannel(); }, TimeoutMs));
    }
    const auto preKeyId = f.d->deviceBundle.publicPreKeys().keys().value(0);
    auto &device = f.contact(7);
    const auto key = device.publicIdentityKey();
    if (sealed.preKeyGone) {
        f.d->preKeyPairs.remove(preKeyId);
    }
    warning.replace(u"{preKeyId}"_s, QString::number(preKeyId));
    if (trustLevel) {
        f.finish(f.manager->setTrustLevel({{senderJid, key}}, Korvi::TrustLevel(trustLevel)));
    }

    QByteArray knownSession;
    if (ordinary || impostor) {
        auto first = sealed;
        first.id = u"s0"_s;
        first.corruptEnvelope = false;
        f.deliver(f.seal(device, first));
        QVERIFY(f.waitForMessages(1));
        QVERIFY2(isDecrypted(f.received.first()), qPrintable(f.warnings.join(u'\n')));
        if (ordinary) {
            QVERIFY(f.readAnswer(device, senderJid));
        }
        knownSession = f.d->devices.value(senderJid).value(7).session;
        f.received.clear();
    }
    QSignalSpy changed(f.manager, &KorviOmemoManager::deviceChanged);
    f.warnings.clear();
    const auto subscriptionsBefore = f.pep.requestsOf(u"subscribe"_s).size();

    auto *sender = &device;
    if (impostor) {
        sender = &f.contact(7);
    }
    const auto stanza = f.seal(*sender, sealed);
    f.deliver(stanza);
    if (repeated) {
        QVERIFY(f.waitForMessages(1));
        QVERIFY2(isDecrypted(f.received.first()), qPrintable(f.warnings.join(u'\n')));
        f.received.clear();
        f.warnings.clear();
        f.deliver(stanza);
    }

    if (sealed.kind == u"iq") {
        // Answered encrypted when delivered, else with the error in the clear.
        QDomElement answer;
        QVERIFY(KorviTest::waitUntil(
            [&] {
                for (const auto &element : f.sentTo(senderJid)) {
                    if (element.tagName() == u"iq" && element.attribute(u"id"_s) == sealed.id) {
                        answer = element;
                        return true;
                    }
                }
                return false;
            },
            TimeoutMs));
        const auto encrypted = answer.firstChildElement(u"encrypted"_s);
        QCOMPARE(!encrypted.isNull(), delivered);
        QCOMPARE(answer.attribute(u"type"_s), u"error"_s);
        QCOMPARE(answer.attribute(u"to"_s), sealed.from);
        if (!delivered) {
            KorviIq iq;
            iq.parse(answer);
            QCOMPARE(iq.errorOptional()->type(), KorviStanza::Error::Modify);
            QCOMPARE(iq.errorOptional()->condition(), KorviStanza::Error::NotAcceptable);
            QCOMPARE(iq.errorOptional()->text(), u"OMEMO message could not be decrypted"_s);
        }
        QVERIFY(f.received.isEmpty());
    } else {
        QVERIFY(f.waitForMessages(1));
        const auto &message = f.received.first();
        QCOMPARE(message.id(), sealed.id);
        QCOMPARE(isDecrypted(message), delivered);
        if (delivered) {
            QCOMPARE(message.body(), u"Hello"_s);
            QVERIFY(!message.reaction());
            QVERIFY(message.fallbackMarkers().isEmpty());
            QVERIFY(message.e2eeFallbackBody().isEmpty());
            QCOMPARE(message.e2eeMetadata()->encryption(), Korvi::EncryptionMethod::Omemo2);
            QCOMPARE(message.e2eeMetadata()->senderKey(), key);
            QCOMPARE(message.e2eeMetadata()->sceTimestamp(),
                     QDateTime(QDate(2026, 12, 27), QTime(10, 0), Qt::UTC));
            QCOMPARE(message.from(), sealed.from);
        } else {
            // As it came: its public part, nothing of the payload.
            QVERIFY(message.omemoElement());
            QVERIFY(message.body().isEmpty());
            QVERIFY(!message.e2eeMetadata());
        }
    }
    if (warning.isEmpty()) {
        QVERIFY2(f.warnings.isEmpty(), qPrintable(f.warnings.join(u'\n')));
    } else {
        QVERIFY2(f.warnings.contains(warning), qPrintable(f.warnings.join(u'\n')));
    }

    // The sender's device list is subscribed to once a stanza of it decrypted, never before.
    if (!filedUnder.isEmpty() && filedUnder != OwnJid) {
        const bool anyDecrypted = (delivered || ordinary || impostor || repeated) && !trustLevel;
        if (!anyDecrypted) {
            // A subscription would have gone out when the stanza came.
            QTest::qWait(200);
        }
        QTRY_COMPARE(f.pep.requestsOf(u"subscribe"_s).size(), anyDecrypted ? 1 : 0);
        if (anyDecrypted) {
            QCOMPARE(f.pep.requestsOf(u"subscribe"_s).first().service, filedUnder);
        }
    }

    // What is stored: the record, with the key of the device's first key exchange.
    if (filedUnder.isEmpty()) {
        QVERIFY(f.d->devices.value(senderJid).isEmpty());
        QCOMPARE(f.pep.requestsOf(u"subscribe"_s).size(), subscriptionsBefore);
        return;
    }
    QVERIFY(f.d->devices.value(filedUnder).contains(7));
    // Under no other JID, and no key of another JID.
    for (auto jid = f.d->devices.cbegin(); jid != f.d->devices.cend(); ++jid) {
        QVERIFY2(jid.key() == filedUnder || !jid->contains(7), qPrintable(jid.key()));
    }
    for (const auto &owner : f.wait(f.manager->keys()).value(Korvi::TrustLevel::AutomaticallyTrusted).keys()) {
        QCOMPARE(owner, filedUnder);
    }
    const auto record = f.d->devices.value(filedUnder).value(7);
    QCOMPARE(record.keyId, key);
    QVERIFY(!record.session.isEmpty());
    QVERIFY(KorviTest::waitUntil(
        [&] { return f.wait(f.omemoStorage.allData()).devices.value(filedUnder).contains(7); },
        TimeoutMs));
    QCOMPARE(f.wait(f.omemoStorage.allData()).devices.value(filedUnder).value(7).keyId, key);
    if (impostor) {
        QCOMPARE(record.session, knownSession);
        QCOMPARE(changed.size(), 0);
    } else if (!ordinary) {
        // The key of a new device, announced once.
        QCOMPARE(changed.size(), 1);
    }
    if (delivered && sealed.kind == u"iq") {
        // The encrypted answer counts the other way.
        QCOMPARE(record.unansweredSentCount, 1);
        QCOMPARE(record.unansweredReceivedCount, 0);
    } else if (delivered) {
        QCOMPARE(record.unansweredSentCount, 0);
        QCOMPARE(record.unansweredReceivedCount, ordinary ? 2 : 1);
    }
    if (!trustLevel) {
        // The new key got its decision before the stanza was handed on.
        QCOMPARE(f.wait(f.manager->trustLevel(filedUnder, key)),
                 Korvi::TrustLevel::AutomaticallyTrusted);
    }
}

// Every unlisted sender device of one JID adds a record up to the cap; beyond it stanzas are
// refused, and the JID's device list is subscribed to once.
void tst_OmemoDecryption::unlistedDevicesOfOneJid()
{
    DecryptionFixture f;
    QVERIFY(f.start());
    const int cap = f.manager->maximumDevicesPerJid();
    for (int i = 0; i <= cap; ++i) {
        const auto deviceId = uint32_t(1000 + i);
        auto &device = f.contact(deviceId);
        Sealed sealed;
        sealed.id = QString::number(deviceId);
        f.deliver(f.seal(device, sealed));
        QVERIFY(f.waitForMessages(i + 1));
        QCOMPARE(isDecrypted(f.received.last()), i < cap);
        // Spare the memory of the devices that have sent.
        f.peers.clear();
    }
    QCOMPARE(f.d->devices.value(Juliet).size(), cap);
    QVERIFY(!f.d->devices.value(Juliet).contains(uint32_t(1000 + cap)));
    QCOMPARE(f.wait(f.omemoStorage.allData()).devices.value(Juliet).size(), cap);
    const QStringList refused {
        u"Stanza from JID 'juliet@capulet.example' and device ID '%1' is not decrypted because "
        "the JID has the maximum of manageable devices %2"_s.arg(1000 + cap).arg(cap),
        u"Data for decrypting OMEMO payload could not be extracted"_s,
        u"SCE envelope could not be extracted"_s};
    QCOMPARE(f.warnings, refused);
    int subscriptions = 0;
    for (const auto &request : f.pep.requestsOf(u"subscribe"_s)) {
        subscriptions += request.service == Juliet;
    }
    QCOMPARE(subscriptions, 1);
}

// The 54th stanza since the last one encrypted for a device is answered with an empty OMEMO
// message; an empty OMEMO message received counts as an answer of the device (its unanswered-sent
// counter returns to 0, also from 106), changes nothing else and is delivered as it came.
void tst_OmemoDecryption::emptyMessagesAndCounters()
{
    DecryptionFixture f;
    QVERIFY(f.start());
    auto &device = f.contact(7);
    Sealed sealed;
    f.deliver(f.seal(device, sealed));
    QVERIFY(f.waitForMessages(1));
    QVERIFY(f.readAnswer(device, Juliet));
    const auto emptyMessages = [&] {
        const auto sent = f.sentTo(Juliet);
        return std::count_if(sent.cbegin(), sent.cend(),
                             [](const QDomElement &e) { return e.tagName() == u"message"; });
    };
    QCOMPARE(emptyMessages(), 1);

    f.d->devices[Juliet][7].unansweredReceivedCount = 52;
    f.d->devices[Juliet][7].unansweredSentCount = 9;
    sealed.id = u"s53"_s;
    f.deliver(f.seal(device, sealed));
    QVERIFY(f.waitForMessages(2));
    QCOMPARE(f.d->devices.value(Juliet).value(7).unansweredReceivedCount, 53);
    QCOMPARE(f.d->devices.value(Juliet).value(7).unansweredSentCount, 0);
    QCOMPARE(emptyMessages(), 1);

    sealed.id = u"s54"_s;
    f.deliver(f.seal(device, sealed));
    QVERIFY(f.waitForMessages(3));
    QVERIFY(KorviTest::waitUntil([&] { return emptyMessages() == 2; }, TimeoutMs));
    QCOMPARE(f.d->devices.value(Juliet).value(7).unansweredReceivedCount, 0);
    // The counters reach the storage.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return f.wait(f.omemoStorage.allData()).devices.value(Juliet).value(7)
                       .unansweredReceivedCount
                == 0;
        },
        TimeoutMs));
    const auto answer = f.sentTo(Juliet).last();
    QVERIFY(answer.firstChildElement(u"encrypted"_s).firstChildElement(u"payload"_s).isNull());
    QVERIFY(answer.firstChildElement(u"body"_s).isNull());

    // An empty OMEMO message from the device: processed, delivered as it came, the device answered.
    f.d->devices[Juliet][7].unansweredSentCount = 106;
    f.omemoStorage.addDevice(Juliet, 7, f.d->devices[Juliet][7]);
    QCOMPARE(f.wait(f.omemoStorage.allData()).devices.value(Juliet).value(7).unansweredSentCount, 106);
    const auto envelope = device.encrypt(OwnJid, f.d->ownDevice.id, QByteArray(32, '\0'));
    QVERIFY(!envelope.isKeyExchange);
    f.deliver(u"<message xmlns='jabber:client' from='juliet@capulet.example/balcony' to='%1' "
               "id='e1'><encrypted xmlns='urn:xmpp:omemo:2'><header sid='7'><keys jid='%1'>"
               "<key rid='%2'>%3</key></keys></header></encrypted></message>"_s
                  .arg(OwnJid)
                  .arg(f.d->ownDevice.id)
                  .arg(QString::fromLatin1(envelope.data.toBase64()))
                  .toUtf8());
    QVERIFY(f.waitForMessages(4));
    QCOMPARE(f.received.last().id(), u"e1"_s);
    QVERIFY(f.received.last().omemoElement());
    QVERIFY(f.debugs.contains(u"Successfully processed empty OMEMO message"_s));
    QCOMPARE(f.d->devices.value(Juliet).value(7).unansweredReceivedCount, 0);
    QCOMPARE(f.d->devices.value(Juliet).value(7).unansweredSentCount, 0);
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return f.wait(f.omemoStorage.allData()).devices.value(Juliet).value(7)
                       .unansweredSentCount
                == 0;
        },
        TimeoutMs));
    QVERIFY2(f.warnings.isEmpty(), qPrintable(f.warnings.join(u'\n')));
}

// Before start-up encrypted stanzas stay with the client; after it the hooks take them at once,
// and a decrypted message is not taken again.
void tst_OmemoDecryption::hooksBeforeAndAfterStartUp()
{
    DecryptionFixture f;
    QVERIFY(f.connect());
    f.deliver(u"<iq xmlns='jabber:client' type='get' from='juliet@capulet.example/balcony' "
               "to='alice@example.org/korvi' id='q0'><encrypted xmlns='urn:xmpp:omemo:2'>"
               "<header sid='7'/></encrypted></iq>"_s.toUtf8());
    // The client answers the request it does not understand.
    QVERIFY(KorviTest::waitUntil([&] { return !f.sentTo(Juliet).isEmpty(); }, TimeoutMs));
    KorviIq answer;
    answer.parse(f.sentTo(Juliet).first());
    QCOMPARE(answer.errorOptional()->condition(), KorviStanza::Error::FeatureNotImplemented);
    QCOMPARE(f.warnings,
             QStringList {u"Couldn't decrypt incoming IQ because the manager isn't initialized "
                          "yet."_s});

    QVERIFY(f.wait(f.manager->setUp(u"A"_s)));
    f.finish(f.manager->setSecurityPolicy(Korvi::TrustSecurityPolicy::AuthenticatedOnlyAfterFirst));
    auto &device = f.contact(7);
    Sealed sealed;
    const auto stanza = KorviTest::xmlToDom(QString::fromUtf8(f.seal(device, sealed)));
    KorviMessage message;
    message.parse(stanza, Korvi::PublicPart);
    QVERIFY(f.manager->handleMessage(message));
    QVERIFY(f.waitForMessages(1));
    QVERIFY(isDecrypted(f.received.first()));
    QVERIFY(!f.manager->handleMessage(f.received.first()));
    // Encrypted responses are left to the request tracking.
    auto response = KorviTest::xmlToDom(QString::fromUtf8(f.seal(device, sealed)));
    response.setTagName(u"iq"_s);
    response.setAttribute(u"type"_s, u"result"_s);
    QVERIFY(!f.manager->handleStanza(response));
}

QTEST_GUILESS_MAIN(tst_OmemoDecryption)
#include "tst_omemodecryption.moc"
