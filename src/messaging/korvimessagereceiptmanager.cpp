// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimessagereceiptmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korvirostermanager.h"
#include "korviutils.h"
#include "korviutils_p.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Whether `bareJid` may learn that the user is online: the own account, or a contact the user
// shares the presence with.
bool isEntitledToPresence(KorviClient *client, const QString &bareJid)
{
    if (Korvi::Private::isSameJid(bareJid, client->configuration().jidBare())) {
        return true;
    }
    const auto *roster = client->findExtension<KorviRosterManager>();
    if (!roster) {
        return false;
    }
    const auto subscription = roster->getRosterEntry(bareJid).subscriptionType();
    return subscription == KorviRosterIq::Item::From || subscription == KorviRosterIq::Item::Both;
}

} // namespace

KorviMessageReceiptManager::KorviMessageReceiptManager() = default;
KorviMessageReceiptManager::~KorviMessageReceiptManager() = default;

QList<QString> KorviMessageReceiptManager::discoveryFeatures() const
{
    return {u"urn:xmpp:receipts"_s};
}

bool KorviMessageReceiptManager::handleMessage(const KorviMessage &message)
{
    // A carbon copy is a message to or from another device of the account, not to this one:
    // answering it would claim a delivery that this device did not see (or confirm the own
    // receipt of another device to itself).
    if (message.type() == KorviMessage::Error || message.isCarbonForwarded()) {
        return false;
    }
    if (!message.receiptId().isEmpty()) {
        if (!Korvi::Private::isSameBareJid(message.from(), message.to())) {
            Q_EMIT messageDelivered(message.from(), message.receiptId());
        }
        return true;
    }
    if (!message.isReceiptRequested() || message.from().isEmpty() || message.id().isEmpty()
        || message.type() == KorviMessage::GroupChat || !client()
        || !isEntitledToPresence(client(), KorviUtils::jidToBareJid(message.from()))) {
        return false;
    }
    KorviMessage receipt;
    receipt.setTo(message.from());
    receipt.setReceiptId(message.id());
    receipt.addHint(KorviMessage::Store);
    client()->reply(std::move(receipt), message.e2eeMetadata());
    return false;
}
