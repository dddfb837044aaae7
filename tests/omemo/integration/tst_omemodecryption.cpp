// SPDX-License-Identifier: LGPL-2.1-or-later
// Decryption of received OMEMO 2 stanzas on a session with the scripted server: stanzas built by
// hand on a libomemo-c session, so that every field can be wrong, reach the manager's hooks
// through the client.
#include "omemofixtures.h"

#include "korvicarbonmanagerv2.h"
#include "korvimammanager.h"
#include "korviomemoelement.h"
#include "korvirostermanager.h"
#include "korviutils.h"

#include <QMultiHash>
#include <QSignalSpy>
#include <QTest>

#include <functional>

Q_DECLARE_METATYPE(Change)

class tst_OmemoDecryption : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handBuiltStanzas_data();
    void handBuiltStanzas();
    void ownAccountInAnotherSpelling_data();
    void ownAccountInAnotherSpelling();
    void unlistedDevicesOfOneJid();
    void emptyMessagesAndCounters();
    void hooksBeforeAndAfterStartUp();
    void groupChatOfARoom();
    void sessionRepair_data();
    void sessionRepair();
    void decryptedOnlyOnceStored();
    void archivedResults_data();
    void archivedResults();
};

void tst_OmemoDecryption::ownAccountInAnotherSpelling_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("domain");
    QTest::newRow("the server's spelling") << u"alice"_s << u"example.org"_s;
    QTest::newRow("another spelling") << u"Alice"_s << u"Example.ORG"_s;
}

// The application may spell the account otherwise than its server: what the server stamps and
// what contacts address to the account in the server's spelling is the own account's, for the
// envelopes of the own device and for the own device list, which is corrected when it lacks the
// own device. The client goes while that correction is still unanswered.
void tst_OmemoDecryption::ownAccountInAnotherSpelling()
{
    QFETCH(QString, user);
    QFETCH(QString, domain);

    DecryptionFixture f;
    f.configure = [&](KorviConfiguration &configuration) {
        configuration.setUser(user);
        configuration.setDomain(domain);
    };
    QVERIFY(f.start());
    auto &device = f.contact(7);
    f.deliver(f.seal(device, Sealed()));
    QVERIFY(f.waitForMessages(1));
    QVERIFY2(isDecrypted(f.received.first()), qPrintable(f.warnings.join(u'\n')));
    QCOMPARE(f.received.first().body(), u"Hello"_s);

    const auto publications = [&f] {
        qsizetype count = 0;
        for (const auto &request : f.pep.requestsOf(u"publish"_s)) {
            count += request.node == Devices;
        }
        return count;
    };
    const auto before = publications();
    f.deliver(u"<message xmlns='jabber:client' from='%1' to='%1/laptop.1'><event "
              "xmlns='http://jabber.org/protocol/pubsub#event'><items node='%2'>%3</items>"
              "</event></message>"_s
                  .arg(OwnJid, Devices,
                       u"<item id='current'><devices xmlns='urn:xmpp:omemo:2'>"
                       "<device id='99'/></devices></item>"_s)
                  .toUtf8());
    QVERIFY(KorviTest::waitUntil([&] { return publications() > before; }, TimeoutMs));
    QVERIFY(f.d->devices.value(OwnJid).contains(99));
}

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
    // The occupant names its own account as the sender, as every sender does.
    QTest::newRow("group chat without MIX JID, filed under the room") << Change([](Sealed &s) {
        s.kind = u"groupchat"_s;
        s.from = Room + u"/Juliet"_s;
        s.to = OwnJid + u"/korvi"_s;
        s.toAffix = Room;
    }) << false << false << false << 0 << true << QString() << Room;
    QTest::newRow("group chat without MIX JID, the room as from affix") << Change([](Sealed &s) {
        s.kind = u"groupchat"_s;
        s.from = Room + u"/Juliet"_s;
        s.fromAffix = Room;
        s.toAffix = Room;
    }) << false << false << false << 0 << true << QString() << Room;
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
        QVERIFY(f.addToRoster(senderJid, true));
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

    // The sender's device list is subscribed to once a stanza of it decrypted, never before; a
    // room has none of its occupants.
    if (!filedUnder.isEmpty() && filedUnder != OwnJid) {
        const bool anyDecrypted
            = (delivered || ordinary || impostor || repeated) && !trustLevel && filedUnder != Room;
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

// A room relays its occupants' messages under its own JID: a message whose SCE 'from' names the
// occupant's account is delivered with a note, its device and key are filed under the room, and
// nothing is sent to the room or asked of it, which could reach no occupant's device.
void tst_OmemoDecryption::groupChatOfARoom()
{
    DecryptionFixture f;
    QVERIFY(f.start());
    auto &device = f.contact(7);
    Sealed sealed;
    sealed.kind = u"groupchat"_s;
    sealed.from = Room + u"/Juliet"_s;
    sealed.to = OwnJid + u"/korvi"_s;
    sealed.toAffix = Room;
    f.deliver(f.seal(device, sealed));
    QVERIFY(f.waitForMessages(1));
    QVERIFY2(isDecrypted(f.received.first()), qPrintable(f.warnings.join(u'\n')));
    QCOMPARE(f.received.first().body(), u"Hello"_s);
    QVERIFY(f.information.contains(u"Sender 'tavern@chat.example' of stanza does not match SCE "
                                   "'from' affix element 'juliet@capulet.example'"_s));
    QCOMPARE(f.d->devices.value(Room).value(7).keyId, device.publicIdentityKey());
    QCOMPARE(f.wait(f.manager->trustLevel(Room, device.publicIdentityKey())),
             Korvi::TrustLevel::AutomaticallyTrusted);
    QVERIFY(f.d->devices.value(Juliet).isEmpty());

    // The 54th stanza of the device is not answered either.
    f.d->devices[Room][7].unansweredReceivedCount = 53;
    sealed.id = u"s54"_s;
    f.deliver(f.seal(device, sealed));
    QVERIFY(f.waitForMessages(2));
    QVERIFY(isDecrypted(f.received.last()));
    QCOMPARE(f.d->devices.value(Room).value(7).unansweredReceivedCount, 0);

    // Another occupant's device without a session: no bundle is asked of the room.
    f.warnings.clear();
    f.deliver(u"<message xmlns='jabber:client' type='groupchat' from='%1/Nurse' to='%2' id='o1'>"
              "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='8'><keys jid='%2'><key rid='%3'>"
              "AAAA</key></keys></header><payload>AAAA</payload></encrypted></message>"_s
                  .arg(Room, OwnJid)
                  .arg(f.deviceId())
                  .toUtf8());
    QVERIFY(f.waitForMessages(3));
    QVERIFY(!isDecrypted(f.received.last()));
    QVERIFY2(f.warnings.contains(u"Received OMEMO stanza cannot be decrypted because there is no "
                                 "session with sending device, and no session can be built with a "
                                 "device known only through the room 'tavern@chat.example'"_s),
             qPrintable(f.warnings.join(u'\n')));
    QTest::qWait(200);
    QVERIFY2(f.sentTo(Room).isEmpty(), qPrintable(f.server.stanzas.join(u'\n')));
    QCOMPARE(f.bundleRequests(), 0);
    QVERIFY(f.pep.requestsOf(u"subscribe"_s).isEmpty());
    QVERIFY(!f.d->devices.value(Room).contains(8));
}

Q_DECLARE_METATYPE(std::function<void(DecryptionFixture &)>)

using Prepare = std::function<void(DecryptionFixture &)>;

namespace {

// A message of the device whose envelope is no key exchange: it can be anything, the missing
// session stops it first.
QByteArray ordinaryMessage(const DecryptionFixture &f, const QString &jid, uint32_t deviceId,
                           const QString &id)
{
    return u"<message xmlns='jabber:client' type='chat' from='%1/phone' to='%2' id='%3'>"
           "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='%4'><keys jid='%2'><key rid='%5'>"
           "AAAA</key></keys></header><payload>AAAA</payload></encrypted></message>"_s
               .arg(jid, OwnJid, id)
               .arg(deviceId)
               .arg(f.deviceId())
               .toUtf8();
}

// Lets strangers send stanzas without a session until the manager has tried each once.
void repairFor(DecryptionFixture &f, const QStringList &jids, uint32_t deviceId)
{
    const auto before = f.received.size();
    for (const auto &jid : jids) {
        f.deliver(ordinaryMessage(f, jid, deviceId, u"r-"_s + jid));
    }
    QVERIFY(f.waitForMessages(before + jids.size()));
    QVERIFY(KorviTest::waitUntil([&] { return f.bundleRequests() == jids.size(); }, TimeoutMs));
    f.received.clear();
    f.pep.requests.clear();
}

} // namespace

void tst_OmemoDecryption::sessionRepair_data()
{
    QTest::addColumn<QString>("senderJid");
    QTest::addColumn<Prepare>("prepare");
    // A bundle of the sending device is requested.
    QTest::addColumn<bool>("bundleRequested");
    // A session is built and announced by an empty OMEMO message.
    QTest::addColumn<bool>("repaired");
    // The level the sender's key has afterwards; 0 for no entry at all.
    QTest::addColumn<int>("trustLevel");
    QTest::addColumn<QString>("warning");

    const auto nothing = Prepare([](DecryptionFixture &) {});
    const int automaticallyTrusted = int(Korvi::TrustLevel::AutomaticallyTrusted);
    const auto undecided = u"Session could not be created for JID 'juliet@capulet.example' with "
                           "device ID '7' because its key's trust level '1' is not accepted"_s;

    QTest::newRow("another device of the own account")
        << OwnJid << nothing << true << true << automaticallyTrusted << QString();
    QTest::newRow("a roster contact")
        << Juliet << Prepare([](DecryptionFixture &f) { QVERIFY(f.addToRoster(Juliet)); }) << true
        << true << automaticallyTrusted << QString();
    QTest::newRow("a sender with a key held for another of its devices")
        << Juliet << Prepare([](DecryptionFixture &f) {
               KorviOmemoStorage::Device known;
               known.keyId = QByteArray(32, 'k');
               f.d->devices[Juliet].insert(9, known);
           })
        << true << true << automaticallyTrusted << QString();
    // Its key stays undecided: nothing is filed, nothing is sent.
    QTest::newRow("a stranger") << Juliet << nothing << true << false << 0 << undecided;
    QTest::newRow("a stranger whose key is trusted") << Juliet << Prepare([](DecryptionFixture &f) {
        f.finish(f.manager->setTrustLevel({{Juliet, f.peer(7)->publicIdentityKey()}},
                                          Korvi::TrustLevel::ManuallyTrusted));
    }) << true << true << int(Korvi::TrustLevel::ManuallyTrusted)
                                                     << QString();
    QTest::newRow("a stranger repaired once already")
        << Juliet << Prepare([](DecryptionFixture &f) { repairFor(f, {Juliet}, 6); }) << false
        << false << 0
        << u"Session with JID 'juliet@capulet.example' and device ID '7' is not repaired because "
           "a session of that JID, which is neither in the roster nor known, was repaired already"_s;
    QTest::newRow("strangers at the bound") << Juliet << Prepare([](DecryptionFixture &f) {
        QStringList strangers;
        for (int i = 0; i < 100; ++i) {
            strangers.append(u"stranger%1@example.org"_s.arg(i));
        }
        repairFor(f, strangers, 6);
    }) << false << false << 0
                                            << u"Session with JID 'juliet@capulet.example' and "
                                               "device ID '7' is not repaired because the repairs "
                                               "for senders outside the roster are at their "
                                               "maximum 100"_s;
}

// A stanza from a device without a session is answered by building one from the device's bundle.
// For the own account, roster contacts and senders with a session or a key held that is the
// protocol's repair with a trust decision for a new key; a stanza that any stranger can send gets
// a bounded repair that decides no trust level, files nothing and sends nothing unless the key is
// trusted already.
void tst_OmemoDecryption::sessionRepair()
{
    QFETCH(QString, senderJid);
    QFETCH(Prepare, prepare);
    QFETCH(bool, bundleRequested);
    QFETCH(bool, repaired);
    QFETCH(int, trustLevel);
    QFETCH(QString, warning);

    DecryptionFixture f;
    QVERIFY(f.start());
    f.peers.push_back(std::make_unique<KorviTest::OmemoTestDevice>(f.d->globalContext, 7));
    const auto key = f.peers.back()->publicIdentityKey();
    f.publishBundle(senderJid, 7, f.peers.back()->bundle());
    prepare(f);
    f.warnings.clear();
    f.deliver(ordinaryMessage(f, senderJid, 7, u"o1"_s));
    QVERIFY(f.waitForMessages(1));
    QVERIFY(!isDecrypted(f.received.first()));
    const auto emptyMessages = [&] {
        int count = 0;
        for (const auto &element : f.sentTo(senderJid)) {
            count += element.tagName() == u"message";
        }
        return count;
    };
    if (repaired) {
        QVERIFY2(KorviTest::waitUntil([&] { return emptyMessages() == 1; }, TimeoutMs),
                 qPrintable(f.warnings.join(u'\n')));
    } else {
        QTest::qWait(300);
        QCOMPARE(emptyMessages(), 0);
    }
    QCOMPARE(f.bundleRequests(), bundleRequested ? 1 : 0);
    QCOMPARE(!f.d->devices.value(senderJid).value(7).session.isEmpty(), repaired);
    QCOMPARE(f.d->devices.value(senderJid).contains(7), repaired);
    const auto keys = f.wait(f.manager->keys({senderJid})).value(senderJid);
    if (trustLevel) {
        QCOMPARE(int(keys.value(key)), trustLevel);
    } else {
        QVERIFY(!keys.contains(key));
    }
    if (!warning.isEmpty()) {
        QVERIFY2(f.warnings.contains(warning), qPrintable(f.warnings.join(u'\n')));
    }
}

// Nothing is reported decrypted before what the stanza used up is stored: with a storage that
// writes late and loses what it has not written when the process ends at that moment, the
// stanza delivered again after a restart does not decrypt again, and its counters are stored.
void tst_OmemoDecryption::decryptedOnlyOnceStored()
{
    LateStorage storage;
    QByteArray stanza;
    uint32_t usedPreKeyId = 0;
    {
        DecryptionFixture f(&storage);
        QVERIFY(f.start());
        QVERIFY(KorviTest::waitUntil([&] { return storage.pendingCount() == 0; }, TimeoutMs));
        usedPreKeyId = f.d->deviceBundle.publicPreKeys().keys().first();
        auto &device = f.contact(7);
        stanza = f.seal(device, Sealed {});
        QObject::connect(&f.client, &KorviClient::messageReceived, &f.client,
                         [&](const KorviMessage &) { storage.crash(); });
        f.deliver(stanza);
        QVERIFY(f.waitForMessages(1));
        QVERIFY2(isDecrypted(f.received.first()), qPrintable(f.warnings.join(u'\n')));
    }
    storage.restart();
    DecryptionFixture f(&storage);
    QVERIFY(f.connect());
    QVERIFY(f.wait(f.manager->load()));
    QVERIFY(!f.d->preKeyPairs.contains(usedPreKeyId));
    QVERIFY(!f.d->deviceBundle.publicPreKeys().contains(usedPreKeyId));
    const auto record = f.d->devices.value(Juliet).value(7);
    QVERIFY(!record.session.isEmpty());
    QCOMPARE(record.unansweredReceivedCount, 1);
    f.deliver(stanza);
    QVERIFY(f.waitForMessages(1));
    QVERIFY(!isDecrypted(f.received.first()));
    QVERIFY2(f.warnings.contains(u"OMEMO envelope data for key exchange is already received"_s),
             qPrintable(f.warnings.join(u'\n')));
}

// The archive's claim of a sender: in the own account's archive for the account's own traffic,
// in a room's or channel's archive only for its occupants and participants. Any other result is
// delivered as archived and changes no device, key or trust entry.
void tst_OmemoDecryption::archivedResults_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("decrypted");
    QTest::addColumn<QString>("filedUnder");

    const auto ownArchive = QString();
    QTest::newRow("own archive, a contact's message")
        << ownArchive << Change([](Sealed &) {}) << true << Juliet;
    QTest::newRow("own archive, sent by another own device") << ownArchive << Change([](Sealed &s) {
        s.from = OwnJid + u"/phone"_s;
        s.to = Juliet;
        s.fromAffix = OwnJid;
        s.toAffix = Juliet;
    }) << true << OwnJid;
    QTest::newRow("own archive, between two others") << ownArchive << Change([](Sealed &s) {
        s.to = Nurse;
        s.toAffix = Nurse;
    }) << false << QString();
    QTest::newRow("a room's archive, an occupant's message") << Room << Change([](Sealed &s) {
        s.kind = u"groupchat"_s;
        s.from = Room + u"/Juliet"_s;
        s.toAffix = Room;
    }) << true << Room;
    // The room's server could file keys under any account and pass its messages off as theirs.
    QTest::newRow("a room's archive, a message from another account")
        << Room << Change([](Sealed &) {}) << false << QString();
    QTest::newRow("a room's archive, a message of the room itself")
        << Room << Change([](Sealed &s) {
               s.kind = u"groupchat"_s;
               s.from = Room;
               s.fromAffix = Room;
               s.toAffix = Room;
           })
        << false << QString();
    QTest::newRow("a room's archive, an occupant of another room") << Room << Change([](Sealed &s) {
        s.kind = u"groupchat"_s;
        s.from = u"cellar@chat.example/Juliet"_s;
        s.toAffix = u"cellar@chat.example"_s;
    }) << false << QString();
    QTest::newRow("a joined channel's archive, a participant's message")
        << Room << Change([](Sealed &s) {
               s.kind = u"groupchat"_s;
               s.from = Room;
               s.toAffix = Room;
               s.publicPart = mixParticipant(Juliet);
               s.joinedChannel = true;
           })
        << true << Juliet;
}

void tst_OmemoDecryption::archivedResults()
{
    QFETCH(QString, archive);
    QFETCH(Change, change);
    QFETCH(bool, decrypted);
    QFETCH(QString, filedUnder);

    DecryptionFixture f;
    auto *mam = new KorviMamManager;
    f.client.addExtension(mam);
    QStringList mamWarnings;
    QObject::connect(mam, &KorviMamManager::logMessage,
                     [&](KorviLogger::MessageType type, const QString &text) {
                         if (type == KorviLogger::WarningMessage) {
                             mamWarnings.append(text);
                         }
                     });
    QByteArray archived;
    f.server.options.answer = [&](const QDomElement &stanza) -> QByteArray {
        const auto query = stanza.firstChildElement(u"query"_s);
        if (stanza.tagName() != u"iq" || query.namespaceURI() != u"urn:xmpp:mam:2") {
            return f.pep.answer(stanza);
        }
        const auto archiveJid = stanza.attribute(u"to"_s, OwnJid);
        const auto queryId = query.attribute(u"queryid"_s);
        return u"<message xmlns='jabber:client' from='%1' to='%2/korvi'><result "
               "xmlns='urn:xmpp:mam:2' queryid='%3' id='a1'><forwarded "
               "xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "
               "stamp='2026-12-27T10:00:00Z'/>%4</forwarded></result></message>"
               "<iq xmlns='jabber:client' type='result' id='%5' from='%1' to='%2/korvi'><fin "
               "xmlns='urn:xmpp:mam:2' complete='true'/></iq>"_s
                   .arg(archiveJid, OwnJid, queryId, QString::fromUtf8(archived),
                        stanza.attribute(u"id"_s))
                   .toUtf8();
    };
    QVERIFY(f.start());
    Sealed sealed;
    change(sealed);
    if (sealed.joinedChannel) {
        QVERIFY(f.addToRoster(Room, true));
    }
    auto &device = f.contact(7);
    archived = f.seal(device, sealed);
    const auto result = f.wait(mam->retrieveMessages(archive, {}, {}, {}, {}, {}));
    const auto *page = std::get_if<KorviMamManager::RetrievedMessages>(&result);
    QVERIFY(page);
    QCOMPARE(page->messages.size(), 1);
    const auto &message = page->messages.first();
    QCOMPARE(isDecrypted(message), decrypted);
    QCOMPARE(message.stamp(), QDateTime(QDate(2026, 12, 27), QTime(10, 0), Qt::UTC));
    if (decrypted) {
        QCOMPARE(message.body(), u"Hello"_s);
        QCOMPARE(f.d->devices.value(filedUnder).value(7).keyId, device.publicIdentityKey());
        return;
    }
    // As archived, with its fallback, and nothing of it kept.
    QVERIFY(message.omemoElement());
    QVERIFY(mamWarnings.contains(u"Archived message from '%1' is not decrypted because the "
                                 "archive '%2' does not vouch for its sender."_s.arg(
                                     sealed.from, archive.isEmpty() ? OwnJid : archive)));
    for (auto jid = f.d->devices.cbegin(); jid != f.d->devices.cend(); ++jid) {
        QVERIFY2(!jid->contains(7), qPrintable(jid.key()));
    }
    QVERIFY(f.wait(f.manager->keys(Korvi::TrustLevels())).isEmpty());
    QTest::qWait(100);
    QVERIFY(f.pep.requestsOf(u"subscribe"_s).isEmpty());
}

QTEST_GUILESS_MAIN(tst_OmemoDecryption)
#include "tst_omemodecryption.moc"
