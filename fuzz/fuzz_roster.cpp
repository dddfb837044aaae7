// SPDX-License-Identifier: LGPL-2.1-or-later
// The roster manager reading what the server and other entities send it, inside a client that is
// not connected: roster pushes and other roster IQs with any sender, and presences of every type
// (available and unavailable ones per resource, subscription requests with old JIDs, which the
// account-moving manager examines). Nothing may crash or hang; the roster keeps every item under
// its own bare JID, and clearing the cache leaves neither roster nor presences behind.
//
// Input: the stream's bytes after the header.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvifuzz.h"
#include "korvimovedmanager.h"
#include "korvipresence.h"
#include "korvipubsubmanager.h"
#include "korvirostermanager.h"

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype MaximumStanzas = 8;

struct Fixture
{
    Fixture()
        : client(KorviClient::NoManagers)
        , roster(new KorviRosterManager(&client))
    {
        client.setLogger(nullptr);
        client.configuration().setJid(u"juliet@capulet.lit/balcony"_s);
        client.addExtension(roster);
        client.addExtension(new KorviPubSubManager);
        client.addExtension(new KorviMovedManager);
    }

    KorviClient client;
    KorviRosterManager *roster;
};

void testOne(const QByteArray &input)
{
    if (KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    static Fixture fixture;
    auto *roster = fixture.roster;
    const auto stream = KorviFuzz::readStream(input);
    for (const auto &element : stream.elements.mid(0, MaximumStanzas)) {
        if (element.namespaceURI() != u"jabber:client") {
            continue;
        }
        if (element.localName() == u"iq") {
            roster->handleStanza(element);
        } else if (element.localName() == u"presence") {
            KorviPresence presence;
            presence.parse(element);
            Q_EMIT fixture.client.presenceReceived(presence);
        }
    }
    const auto bareJids = roster->getRosterBareJids();
    for (const auto &bareJid : bareJids) {
        if (roster->getRosterEntry(bareJid).bareJid() != bareJid) {
            KorviFuzz::fail("roster item under another bare JID", bareJid);
        }
    }
    const auto cleared = std::make_shared<bool>(false);
    [](KorviTask<void> task, std::shared_ptr<bool> done) -> KorviTask<void> {
        co_await task;
        *done = true;
    }(roster->clearCache(), cleared);
    if (!*cleared || !roster->getRosterBareJids().isEmpty()) {
        KorviFuzz::fail("the cache was not cleared");
    }
    for (const auto &bareJid : bareJids) {
        if (!roster->getResources(bareJid).isEmpty()) {
            KorviFuzz::fail("presences survived clearing", bareJid);
        }
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
