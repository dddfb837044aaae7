// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemodevice.h"
#include "korviomemoglobal.h"

#include "korviclientextension.h"
#include "korvie2eeextension.h"
#include "korvierror.h"
#include "korvimessagehandler.h"
#include "korvipubsubeventhandler.h"
#include "korvitask.h"
#include "korvitrustlevel.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QString>

#include <cstdint>
#include <memory>

class KorviOmemoManagerPrivate;
class KorviOmemoStorage;

// OMEMO 2 end-to-end encryption ("urn:xmpp:omemo:2", XEP-0384) for a KorviClient: the client's
// encryption extension, a handler of OMEMO-encrypted messages and IQ requests, and a follower of
// the device lists that accounts publish in PEP.
//
// Set-up: create the KorviOmemoStorage the manager keeps its state in (the application owns it
// and keeps it alive as long as the manager), add a KorviTrustManager and a KorviPubSubManager to
// the client, then this manager (adding it first is a programming error that stops the program),
// install it with KorviClient::setEncryptionExtension() and, once logged in, load the stored own
// device with load() or, when that finds none, set up a new one with setUp(). Until then
// encrypted stanzas are left to the client as they came and the encryption entry points answer
// errors.
//
// How to start sending: a new key is trusted only as the security policy says, and the default
// policy (NoPolicy) distrusts every new key, so a message to a new contact fails with "all …
// devices of … are distrusted" until setSecurityPolicy() sets AuthenticatedOnlyAfterFirst or
// setTrustLevel() trusts the keys. A contact's devices become known through its device list:
// call requestDeviceLists() (or subscribeToDeviceLists()) for a contact before the first message
// to it, or the message fails with "no device of … is known". A message that reaches no device
// fails with an error naming each recipient and the cause.
//
// A program that runs repeatedly needs its OMEMO state across runs: with a persistent storage it
// calls load() at each start; with KorviOmemoMemoryStorage every run sets up a new device that
// stays in the account's device list, unless the run ends with resetOwnDevice() before logging
// out.
//
// Trust: every key is kept by the trust manager under the encryption "urn:xmpp:omemo:2", its key
// ID being the device's public identity key in its 32-byte Ed25519 form; changes of those keys'
// trust levels come out as trustLevelsChanged() and deviceChanged().
//
// Receiving: once started, the manager takes every message with an OMEMO element and every
// encrypted IQ request over, decrypts it and hands it back to the client with its
// KorviE2eeMetadata (encryption OMEMO 2, the sender's key ID, the time of the envelope) and, for
// a message the server held, the server's delay; a message that cannot be decrypted is emitted
// as it came, its public form with the fallback body. The device list of a roster contact or of
// the own account is subscribed to when a new device of it sends; that of another sender only
// after one of its stanzas decrypted, and for at most 100 such senders. A
// stanza is delivered decrypted only when its payload is an SCE envelope ("urn:xmpp:sce:1")
// whose "from" names the sender's bare JID and whose "to" names the stanza's recipient (the bare
// JID of its "to", else the own bare JID; for group chat the room), and never when the sender's
// key is ManuallyDistrusted; a new key gets its trust decision before the stanza is delivered. A
// group chat message of a room (without a MIX participant JID) may name its sender's account as
// "from": that is logged as information, and the message is delivered. An encrypted IQ request
// that cannot be delivered is answered in the clear with a "modify" error "not-acceptable".
//
// Group chat: add this manager to the client before KorviMucManagerV2, which takes the messages of
// its rooms as they come; so it gets them decrypted. Send with
// KorviClient::sendSensitive() to the room, with the occupants' accounts as the encryption JIDs
// of the send parameters. A room's occupants are known to the manager only as the room: nothing
// is sent to the room on their behalf (no answer to a key exchange, no repair of a session).
//
// What any server may send changes little: device list notifications count only from the own
// account, roster contacts, and the JIDs whose lists the manager subscribed to or requested
// (after a restart, subscribe again to the lists of contacts outside the roster); the session of
// a device that sends without one is rebuilt for the own account, roster contacts and senders
// with a session or key held, and for at most 100 other senders, once each, without a trust
// decision (the session is built only with a key that is trusted already). Archived messages are
// decrypted only where the archive vouches for their sender (see KorviMamManager).
//
// Storage: a stanza is reported decrypted, a stanza encrypted with a new step of a session goes
// out, and the own bundle is published only once the storage has finished the writes they depend
// on (the session's step, a consumed pre key, the counters, new keys), so that after a crash the
// same stanza does not decrypt again and no message key is used twice. KorviOmemoMemoryStorage
// finishes every write at once.
//
// Senders: the sender of a stanza is the bare JID of its 'from', which the server stamps; a JID
// named inside a message is not believed. Only a group chat message from a MIX channel that the
// account has joined (a channel in the roster of the client's KorviRosterManager) counts as sent
// by the participant JID that the channel names in it. The sender of any other group chat
// message is known only as the room's bare JID, so the devices and trust decisions of all the
// room's occupants are filed under the room.
//
// libomemo-c runs inside the manager's calls, on the client's thread, under the manager's own
// recursive lock and with a crypto provider over OpenSSL.
class KORVIOMEMO_EXPORT KorviOmemoManager : public KorviClientExtension,
                                            public KorviE2eeExtension,
                                            public KorviPubSubEventHandler,
                                            public KorviMessageHandler
{
    Q_OBJECT

public:
    // The outcome of a device list request, subscription or unsubscription for one JID.
    struct DevicesResult
    {
        // As it was given.
        QString jid;
        Korvi::EmptyResult result;
    };

    // The manager keeps the storage's pointer; it does not own it.
    explicit KorviOmemoManager(KorviOmemoStorage *omemoStorage);
    ~KorviOmemoManager() override;

    // The own device

    // Restarts from the storage: true when a stored own device with its keys was loaded (at
    // once when the module is started already); false for a stored own device without an ID or
    // identity key pair. Also renews an old signed pre key.
    KorviTask<bool> load();
    // Makes a new own device (ID, identity key, signed pre key, 100 pre keys), stores it and
    // publishes its bundle and its entry in the account's device list, readable by anyone, in
    // PEP; true when all of that succeeded. An own device that existed before is replaced.
    KorviTask<bool> setUp(const QString &deviceLabel = QStringLiteral("Korvi"));
    // Stores the own device with the new label and publishes the own device list with it; false
    // before load() or setUp() and while the client is not logged in (nothing changes then), or
    // when the publication fails.
    KorviTask<bool> changeDeviceLabel(const QString &deviceLabel);

    // Resets. Each stops the module at once; afterwards load() finds nothing and setUp() makes
    // a new own device.

    // Forgets all OMEMO data on this side: the trust data of "urn:xmpp:omemo:2", the storage's
    // content and everything in memory.
    KorviTask<void> resetOwnDeviceLocally();
    // Also takes the own device out of the account's device list and bundles in PEP (deleting
    // the nodes when no other device of the account is listed); true when that succeeded.
    KorviTask<bool> resetOwnDevice();
    // Also deletes both OMEMO nodes of the account, with the entries of all its devices; true
    // when both are gone.
    KorviTask<bool> resetAll();

    // Trust, all under the encryption "urn:xmpp:omemo:2": the trust manager's operations of the
    // same name.

    // The own device's key ID; empty before set-up.
    KorviTask<QByteArray> ownKey();
    // The keys whose level is in the set (all keys for an empty set), by level and owner.
    KorviTask<QHash<Korvi::TrustLevel, QMultiHash<QString, QByteArray>>>
    keys(Korvi::TrustLevels trustLevels = {});
    // For each of the owners with a matching key: key ID -> level.
    KorviTask<QHash<QString, QHash<QByteArray, Korvi::TrustLevel>>>
    keys(const QList<QString> &jids, Korvi::TrustLevels trustLevels = {});
    // How the keys of newly seen devices are trusted.
    KorviTask<void> setSecurityPolicy(Korvi::TrustSecurityPolicy securityPolicy);
    KorviTask<Korvi::TrustSecurityPolicy> securityPolicy();
    // Gives the keys (owner bare JID -> key ID) the level; trustLevelsChanged() follows.
    KorviTask<void> setTrustLevel(const QMultiHash<QString, QByteArray> &keyIds,
                                  Korvi::TrustLevel trustLevel);
    // The level of a key; Undecided when it is not known.
    KorviTask<Korvi::TrustLevel> trustLevel(const QString &keyOwnerJid, const QByteArray &keyId);

    // Devices of other accounts

    // Fetches the device lists of the JIDs, one after the other, and merges them into the known
    // devices: one result per JID, in the given order.
    KorviTask<QList<DevicesResult>> requestDeviceLists(QList<QString> jids);
    // Subscribes to the device lists of the JIDs, one after the other, and fetches them.
    KorviTask<QList<DevicesResult>> subscribeToDeviceLists(QList<QString> jids);
    // Ends the subscriptions made through subscribeToDeviceLists(), all at once: one result per
    // JID, in the order the answers arrive.
    KorviTask<QList<DevicesResult>> unsubscribeFromDeviceLists();
    // Every known device of other accounts and the account's other devices (under the own bare
    // JID), with the trust levels of their keys. Devices that have left their owner's list are
    // listed until they are forgotten 84 days later; the device lists tell them apart.
    KorviTask<QList<KorviOmemoDevice>> devices();
    // The known devices of the JIDs, in the given order of the JIDs.
    KorviTask<QList<KorviOmemoDevice>> devices(QList<QString> jids);
    // Ends the subscription to the JID's device list and forgets its devices and their keys;
    // devicesRemoved() follows, and the list's notifications no longer count unless the JID is in
    // the roster. Fails without changing anything when the unsubscription fails.
    KorviTask<Korvi::EmptyResult> removeContactDevices(QString jid);
    // Builds sessions, one after the other, with the known devices of the JIDs that have none
    // (nothing before load() or setUp(), with a warning),
    // each after a trust decision for a new key (see acceptedSessionBuildingTrustLevels()) and
    // followed by an empty OMEMO message that carries the key exchange. With more devices than
    // maximumDevicesPerStanza(), only the leading JIDs whose devices stay within it.
    KorviTask<void> buildMissingSessions(QList<QString> jids);

    // The own device's label and key ID, at once. Before set-up or load the label is "Korvi"
    // and the key ID is empty.
    KorviOmemoOwnDevice ownDevice();

    // Settings, kept in memory only (neither stored nor reset).

    // At most this many devices of one JID are taken over from its device list and kept, those
    // that left the list included (the ones removed longest ago are forgotten first, with
    // deviceRemoved()) (200). A negative value is stored as 0.
    int maximumDevicesPerJid() const;
    void setMaximumDevicesPerJid(int maximum);

    // At most this many devices get the key of one stanza (1000), the devices in their owners'
    // lists before those that left them. A negative value is stored as 0.
    int maximumDevicesPerStanza() const;
    void setMaximumDevicesPerStanza(int maximum);

    // The trust levels a device's key must have for a session to be built with it
    // (AutomaticallyTrusted, ManuallyTrusted and Authenticated).
    Korvi::TrustLevels acceptedSessionBuildingTrustLevels();
    void setAcceptedSessionBuildingTrustLevels(Korvi::TrustLevels trustLevels);

    // Whether sessions are built at once with devices newly seen in device lists (false).
    bool isNewDeviceAutoSessionBuildingEnabled();
    void setNewDeviceAutoSessionBuildingEnabled(bool isEnabled);

    // Client extension: "urn:xmpp:omemo:2:devices+notify".
    QList<QString> discoveryFeatures() const override;
    // Takes incoming OMEMO-encrypted IQ requests (get, set) over once the own device is loaded
    // or set up: a decrypted request is injected into the client with its metadata, one that
    // cannot be decrypted is answered with the error "not-acceptable".
    bool handleStanza(const QDomElement &stanza) override;
    using KorviClientExtension::handleStanza;

    // End-to-end encryption. Each fails with a Korvi::SendError::EncryptionError detail until
    // the own device is loaded or set up.
    KorviTask<MessageEncryptResult>
    encryptMessage(KorviMessage &&message,
                   const std::optional<KorviSendStanzaParams> &params) override;
    KorviTask<MessageDecryptResult> decryptMessage(KorviMessage &&message) override;
    KorviTask<IqEncryptResult>
    encryptIq(KorviIq &&iq, const std::optional<KorviSendStanzaParams> &params) override;
    KorviTask<IqDecryptResult> decryptIq(const QDomElement &element) override;
    // True when the element has a direct child "encrypted" in "urn:xmpp:omemo:2".
    bool isEncrypted(const QDomElement &element) override;
    // True when the message carries an OMEMO element.
    bool isEncrypted(const KorviMessage &message) override;

    // Message handler: takes incoming OMEMO messages over once the own device is loaded or set
    // up. A decrypted message is injected into the client; one that cannot be decrypted (or an
    // empty OMEMO message) is emitted by KorviClient::messageReceived as it came.
    bool handleMessage(const KorviMessage &message) override;

    // PubSub events of the device list node "urn:xmpp:omemo:2:devices"; those of a list the
    // manager does not follow (see above) are taken and ignored.
    bool handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                           const QString &nodeName) override;

Q_SIGNALS:
    // The trust levels of these OMEMO keys (owner bare JID -> key ID) changed, or keys of newly
    // seen devices were stored.
    void trustLevelsChanged(const QMultiHash<QString, QByteArray> &modifiedKeys);
    // A device of the JID became known.
    void deviceAdded(const QString &jid, uint32_t deviceId);
    // What is shown of a known device (label, key, trust level) changed.
    void deviceChanged(const QString &jid, uint32_t deviceId);
    // A device was forgotten after it had long been missing from its owner's device list, or
    // to keep its owner within maximumDevicesPerJid().
    void deviceRemoved(const QString &jid, uint32_t deviceId);
    // Every device of the JID was forgotten.
    void devicesRemoved(const QString &jid);
    // Every known device was forgotten (by a reset).
    void allDevicesRemoved();

protected:
    // Finds the trust manager and the PubSub manager, which must have been added before; stops
    // the program with a fatal message when either is missing.
    void onRegistered(KorviClient *client) override;
    // Stops following trust changes of the client's trust manager.
    void onUnregistered(KorviClient *client) override;

private:
    friend class KorviOmemoManagerPrivate;

    std::unique_ptr<KorviOmemoManagerPrivate> d;
};
