// SPDX-License-Identifier: LGPL-2.1-or-later
// Decryption of received OMEMO stanzas by a started manager inside a client that is not
// connected, which has one real session: with the device of a second manager in the process.
// The first byte of the input chooses what the rest is:
//   0: stanzas (the stream's bytes after the header), each handed to decryptMessage() (messages,
//      their public part as the client parses it) or decryptIq() (IQs);
//   1: the same stanzas handed to the manager's hooks, as the client offers them;
//   2, 3: the plain text of a payload that the second device encrypts with its session, sent as
//      a message (2) or an IQ request (3), so that whatever the payload holds reaches the checks
//      behind the decryption.
// Nothing may crash or hang, and no JID may hold more device records than the cap.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvifuzz.h"
#include "korvimessage.h"
#include "korviomemoelement.h"
#include "korviomemoiq.h"
#include "korviomemolibholder_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korvipubsubmanager.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QCoreApplication>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype MaximumStanzas = 8;
constexpr int DeviceCap = 5;
const auto Romeo = u"romeo@montague.example"_s;
const auto Juliet = u"juliet@capulet.example"_s;
constexpr uint32_t RomeoDeviceId = 4242;
constexpr uint32_t JulietDeviceId = 77;

// An OMEMO manager with its own device's keys made, started without publishing them.
struct Side
{
    Side(const QString &jid, uint32_t deviceId)
        : client(KorviClient::NoManagers)
        , manager(new KorviOmemoManager(&omemoStorage))
        , d(KorviOmemoManagerPrivate::get(manager))
    {
        client.setLogger(nullptr);
        client.configuration().setJid(jid + u"/fuzz"_s);
        client.addExtension(new KorviTrustManager(&trustStorage));
        client.addExtension(new KorviPubSubManager);
        client.addExtension(manager);
        client.setEncryptionExtension(manager);
        manager->setMaximumDevicesPerJid(DeviceCap);
        d->ownDevice.id = deviceId;
        Korvi::Omemo::Private::RefHolder<ratchet_identity_key_pair> identityKeyPair;
        if (!d->generateIdentityKeyPair(identityKeyPair.ptrRef())
            || !d->generateSignedPreKeyPair(identityKeyPair.get(), d->nextSignedPreKeyId(false))
            || !d->generatePreKeyPairs(10)) {
            KorviFuzz::fail("the keys of a device could not be made", jid);
        }
        d->isStarted = true;
    }

    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    KorviClient client;
    KorviOmemoManager *manager;
    KorviOmemoManagerPrivate *d;
};

struct Fixture
{
    Fixture()
        : romeo(Romeo, RomeoDeviceId)
        , juliet(Juliet, JulietDeviceId)
    {
        const auto name = Romeo.toUtf8();
        const signal_protocol_address address {name.constData(), size_t(name.size()),
                                               int32_t(RomeoDeviceId)};
        if (!juliet.d->buildSessionFromBundle(address, romeo.d->deviceBundle)) {
            KorviFuzz::fail("no session with the receiving device");
        }
    }

    // A stanza of Juliet's device with the payload encrypted for Romeo's device.
    std::optional<KorviOmemoElement> seal(const QByteArray &plaintext)
    {
        const auto payload = juliet.d->encryptPayload(plaintext);
        if (!payload) {
            return std::nullopt;
        }
        const auto name = Romeo.toUtf8();
        const signal_protocol_address address {name.constData(), size_t(name.size()),
                                               int32_t(RomeoDeviceId)};
        const auto data = juliet.d->encryptEnvelopeData(&address, payload->decryptionData);
        if (!data) {
            return std::nullopt;
        }
        KorviOmemoEnvelope envelope;
        envelope.setRecipientDeviceId(RomeoDeviceId);
        envelope.setUsedForKeyExchange(data->second);
        envelope.setData(data->first);
        KorviOmemoElement element;
        element.addEnvelope(Romeo, envelope);
        element.setSenderDeviceId(JulietDeviceId);
        element.setPayload(payload->encryptedPayload);
        return element;
    }

    Side romeo;
    Side juliet;
};

void decryptStanza(Fixture &fixture, const QDomElement &element, bool throughHooks)
{
    auto *manager = fixture.romeo.manager;
    if (element.localName() == u"message") {
        KorviMessage message;
        message.parse(element,
                      manager->isEncrypted(element) ? Korvi::PublicPart : Korvi::AllParts);
        if (throughHooks) {
            manager->handleMessage(message);
        } else {
            manager->decryptMessage(std::move(message));
        }
    } else if (element.localName() == u"iq") {
        if (throughHooks) {
            manager->handleStanza(element);
        } else {
            manager->decryptIq(element);
        }
    }
}

void testOne(const QByteArray &input)
{
    if (input.isEmpty() || KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    static Fixture fixture;
    const auto mode = input.front() & 3;
    const auto rest = input.mid(1);
    if (mode < 2) {
        const auto stream = KorviFuzz::readStream(rest);
        for (const auto &element : stream.elements.mid(0, MaximumStanzas)) {
            if (element.namespaceURI() == u"jabber:client") {
                decryptStanza(fixture, element, mode == 1);
            }
        }
    } else if (const auto element = fixture.seal(rest)) {
        if (mode == 2) {
            KorviMessage message;
            message.setFrom(Juliet + u"/balcony"_s);
            message.setTo(Romeo);
            message.setType(KorviMessage::Chat);
            message.setOmemoElement(*element);
            fixture.romeo.manager->decryptMessage(std::move(message));
        } else {
            KorviOmemoIq iq;
            iq.setType(KorviIq::Get);
            iq.setFrom(Juliet + u"/balcony"_s);
            iq.setTo(Romeo + u"/fuzz"_s);
            iq.setOmemoElement(*element);
            QDomDocument document;
            document.setContent(Korvi::Private::serializeXml(iq), true);
            fixture.romeo.manager->handleStanza(document.documentElement());
        }
    }
    // Whatever the failed sends and the waits left to do.
    QCoreApplication::processEvents();

    auto &devices = fixture.romeo.d->devices;
    for (auto jid = devices.cbegin(); jid != devices.cend(); ++jid) {
        if (jid->size() > DeviceCap) {
            KorviFuzz::fail("more devices than the cap", jid.key());
        }
    }
    // Only the real session stays for the next input.
    const auto kept = devices.value(Juliet).value(JulietDeviceId);
    devices.clear();
    if (!kept.session.isEmpty()) {
        devices[Juliet].insert(JulietDeviceId, kept);
    }
    fixture.romeo.omemoStorage.resetAll();
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
