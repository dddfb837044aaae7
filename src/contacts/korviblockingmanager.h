// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviblocklist.h"
#include "korviclientextension.h"
#include "korvierror.h"
#include "korvitask.h"

#include <QList>
#include <QString>

#include <memory>
#include <variant>

class KorviBlockingManagerPrivate;

// Blocking communication (XEP-0191): fetches the list of addresses the server blocks for the
// account, blocks and unblocks addresses, and follows the server's pushes. Fetching the list
// subscribes the client to the pushes for the rest of the session; a resumed stream keeps it, a
// new session drops it.
class KORVICORE_EXPORT KorviBlockingManager : public KorviClientExtension
{
    Q_OBJECT
    // A list was fetched in this session and is kept up to date by the pushes.
    Q_PROPERTY(bool subscribed READ isSubscribed NOTIFY subscribedChanged)

public:
    using BlocklistResult = std::variant<KorviBlocklist, KorviError>;

    KorviBlockingManager();
    ~KorviBlockingManager() override;

    bool isSubscribed() const;

    // The list: at once while subscribed, else from the server. Calls made while a request is
    // outstanding share it and finish in call order with the same result.
    KorviTask<BlocklistResult> fetchBlocklist();
    // Asks the server to block the addresses. The held list changes with the server's push.
    KorviTask<Korvi::EmptyResult> block(QList<QString> jids);
    // An empty list unblocks every address. Otherwise asks the server to unblock the addresses;
    // the held list changes with the server's push.
    KorviTask<Korvi::EmptyResult> unblock(QList<QString> jids);

    // "urn:xmpp:blocking"
    QList<QString> discoveryFeatures() const override;
    using KorviClientExtension::handleStanza;
    // Takes block and unblock pushes. Only the own server (no "from" or the own bare JID) may
    // push, and only while subscribed; other pushes are refused with an error.
    bool handleStanza(const QDomElement &element,
                      const std::optional<KorviE2eeMetadata> &e2eeMetadata) override;

Q_SIGNALS:
    void subscribedChanged();
    // The server pushed these addresses as blocked.
    void blocked(const QList<QString> &jids);
    // The server pushed these addresses as unblocked; empty when every address was unblocked.
    void unblocked(const QList<QString> &jids);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    std::unique_ptr<KorviBlockingManagerPrivate> d;

    friend class KorviBlockingManagerPrivate;
};
