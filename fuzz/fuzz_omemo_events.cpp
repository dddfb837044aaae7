// SPDX-License-Identifier: LGPL-2.1-or-later
// Device list notifications reaching the OMEMO manager through the PubSub manager's event
// dispatch, inside a client that is not connected: messages with PubSub events of any node and
// sender, the own account's included (whose corrections and repairs then fail to be sent).
// Nothing may crash or hang; the known devices stay within the cap per JID, never hold device ID
// 0, the own device or a full JID, and only lists that the manager follows file devices.
//
// Input: the stream's bytes after the header.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvifuzz.h"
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
constexpr uint32_t OwnDeviceId = 4242;

struct Fixture
{
    Fixture()
        : client(KorviClient::NoManagers)
        , pubSub(new KorviPubSubManager)
        , manager(new KorviOmemoManager(&omemoStorage))
        , d(KorviOmemoManagerPrivate::get(manager))
    {
        client.setLogger(nullptr);
        client.configuration().setJid(u"romeo@montague.example/orchard"_s);
        client.addExtension(new KorviTrustManager(&trustStorage));
        client.addExtension(pubSub);
        client.addExtension(manager);
        // A small cap, so that inputs can reach it.
        manager->setMaximumDevicesPerJid(5);
    }

    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    KorviClient client;
    KorviPubSubManager *pubSub;
    KorviOmemoManager *manager;
    KorviOmemoManagerPrivate *d;
};

void testOne(const QByteArray &input)
{
    if (KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    static Fixture fixture;
    auto *d = fixture.d;
    // Started and not started alike: the first byte decides.
    d->isStarted = !input.isEmpty() && (input.front() & 1);
    // The second bit: the senders' lists were requested, so that their notifications count.
    const bool followSenders = !input.isEmpty() && (input.front() & 2);
    d->ownDevice.id = OwnDeviceId;
    const auto stream = KorviFuzz::readStream(input.mid(1));
    for (const auto &element : stream.elements.mid(0, MaximumStanzas)) {
        if (element.namespaceURI() == u"jabber:client" && element.localName() == u"message") {
            if (followSenders) {
                d->requestedDeviceLists.insert(element.attribute(u"from"_s));
            }
            fixture.pubSub->handleStanza(element);
        }
    }
    // Whatever the failed sends left to do.
    QCoreApplication::processEvents();

    for (auto jid = d->devices.cbegin(); jid != d->devices.cend(); ++jid) {
        if (jid.key().contains(u'/')) {
            KorviFuzz::fail("devices filed under a full JID", jid.key());
        }
        if (jid->size() > 5) {
            KorviFuzz::fail("more devices than the cap", jid.key());
        }
        if (jid->contains(0)) {
            KorviFuzz::fail("device ID 0 held", jid.key());
        }
        if (jid.key() == u"romeo@montague.example" && jid->contains(OwnDeviceId)) {
            KorviFuzz::fail("the own device among the other devices", jid.key());
        }
        if (!jid->isEmpty() && !d->isFollowed(jid.key())) {
            KorviFuzz::fail("devices filed from a list not followed", jid.key());
        }
    }
    d->devices.clear();
    d->requestedDeviceLists.clear();
    fixture.omemoStorage.resetAll();
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
