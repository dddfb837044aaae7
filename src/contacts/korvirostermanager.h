// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvipresence.h"
#include "korvirosteriq.h"
#include "korvirosterstorage.h"
#include "korvitask.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <variant>

class KorviRosterManagerPrivate;

// The roster (RFC 6121): the account's contact list keyed by bare JID, brought up to date at the
// start of every new session from the roster storage with roster versioning, kept current by the
// server's roster pushes, and edited through roster sets. It also keeps the last available
// presence of every resource that sent one and handles presence subscriptions. One of the
// client's default managers.
//
// Only pushes without a sender or from exactly the own bare JID are applied; a roster request
// from anybody else is left to the client, which answers it with an error.
class KORVICORE_EXPORT KorviRosterManager : public KorviClientExtension
{
    Q_OBJECT

public:
    using RosterResult = std::variant<KorviRosterIq, KorviError>;

    // Follows the sessions and presences of `client`, which must be the client the manager is
    // added to.
    explicit KorviRosterManager(KorviClient *client);
    ~KorviRosterManager() override;

    // The storage; a KorviRosterMemoryStorage is created on first use when none was set.
    KorviRosterStorage *storage() const;
    // Replaces (and destroys) the storage. Nothing is reloaded: the new storage is used from the
    // next operation on.
    void setStorage(std::unique_ptr<KorviRosterStorage> storage);

    // Loads the stored roster and, when the client is authenticated, asks the server for the
    // changes since the stored version and applies its answer; rosterReceived() follows a
    // successful answer. Runs at the start of every session that is not resumed; applications
    // may call it before connecting to show the stored roster. A failed request leaves the
    // stored roster in place.
    KorviTask<void> initRosterFromCacheAndSync();
    // One roster request with the current version, answered as the server sent it (without a
    // query when the version is current) and not applied.
    KorviTask<RosterResult> requestRoster();
    // Whether the server's roster has been applied since the last synchronisation started.
    bool isRosterReceived() const;
    // Forgets the roster, its version and the presences, and clears the storage; the next
    // session asks for the full roster.
    KorviTask<void> clearCache();

    // The bare JIDs of the roster, in ascending order.
    QStringList getRosterBareJids() const;
    // The roster item; an item with an empty bare JID when the contact is not in the roster.
    KorviRosterIq::Item getRosterEntry(const QString &bareJid) const;

    // Presences, for senders in the roster or not. The resources of the bare JID that sent an
    // available presence, in ascending order (empty for a presence from the bare JID itself).
    QStringList getResources(const QString &bareJid) const;
    // Resource to last available presence.
    QMap<QString, KorviPresence> getAllPresencesForBareJid(const QString &bareJid) const;
    // The last available presence of the resource, or an unavailable presence.
    KorviPresence getPresence(const QString &bareJid, const QString &resource) const;

    // Roster sets; each finishes with the server's answer. The roster itself changes with the
    // server's push that follows.
    //
    // Adds or replaces the contact (without a subscription attribute).
    KorviTask<Korvi::EmptyResult> addRosterItem(const QString &bareJid, const QString &name = {},
                                               const QSet<QString> &groups = {});
    KorviTask<Korvi::EmptyResult> removeRosterItem(const QString &bareJid);
    // Rename and regroup a contact of the roster, keeping its other fields but a pending "ask".
    // Fail at once with "The roster doesn't contain this user." for any other bare JID.
    KorviTask<Korvi::EmptyResult> renameRosterItem(const QString &bareJid, const QString &name);
    KorviTask<Korvi::EmptyResult> updateRosterGroups(const QString &bareJid,
                                                    const QSet<QString> &groups);

    // Asks for or cancels the subscription to the presence of the bare form of `bareJid`, with
    // the reason as status text; finishes when sent.
    KorviTask<Korvi::SendResult> subscribeTo(const QString &bareJid, const QString &reason);
    KorviTask<Korvi::SendResult> unsubscribeFrom(const QString &bareJid, const QString &reason);

    // Applies the roster pushes of the own account.
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

Q_SIGNALS:
    // The server's roster has been applied.
    void rosterReceived();
    // A resource of the bare JID became available, changed its presence or went away.
    void presenceChanged(const QString &bareJid, const QString &resource);
    // A subscription request arrived; subscriptionRequestReceived() follows at once.
    void subscriptionReceived(const QString &bareJid);
    // The request itself. It carries an old JID (an account move) only when the account-moving
    // manager has verified it.
    void subscriptionRequestReceived(const QString &subscriberBareJid,
                                     const KorviPresence &presence);
    // A push added, changed or removed a contact.
    void itemAdded(const QString &bareJid);
    void itemChanged(const QString &bareJid);
    void itemRemoved(const QString &bareJid);

public Q_SLOTS:
    // Subscription presences, written at once; true when written. Approve or refuse a
    // subscription request, addressed to `bareJid` exactly as given.
    bool acceptSubscription(const QString &bareJid, const QString &reason = {});
    bool refuseSubscription(const QString &bareJid, const QString &reason = {});
    // Roster sets without waiting for the answer; true when written.
    bool addItem(const QString &bareJid, const QString &name = {},
                 const QSet<QString> &groups = {});
    bool removeItem(const QString &bareJid);
    // False, sending nothing, when the contact is not in the roster.
    bool renameItem(const QString &bareJid, const QString &name);
    // Ask for or cancel the subscription to the presence of the bare form of `bareJid`.
    bool subscribe(const QString &bareJid, const QString &reason = {});
    bool unsubscribe(const QString &bareJid, const QString &reason = {});

protected:
    // Offers the roster to the account migration manager, when the client holds one.
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private Q_SLOTS:
    void _q_connected();
    void _q_disconnected();
    void _q_presenceReceived(const KorviPresence &presence);

private:
    std::unique_ptr<KorviRosterManagerPrivate> d;

    friend class KorviRosterManagerPrivate;
};
