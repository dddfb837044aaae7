// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemodevicebundle.h"
#include "korviomemoencryption_p.h"
#include "korviomemoglobal.h"
#include "korviomemoitems.h"
#include "korviomemomanager.h"
#include "korviomemostorage.h"
#include "korviomemostoragewrites_p.h"

#include "korvicrypto_p.h"
#include "korvierror.h"
#include "korvilogger.h"
#include "korvipubsubmanager.h"
#include "korvitask.h"
#include "korvitrustlevel.h"

#include <signal_protocol.h>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QPointer>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class KorviIq;
class KorviMessage;
class KorviOmemoElement;
class KorviOmemoEnvelope;
class KorviPubSubNodeConfig;
class KorviPubSubPublishOptions;
class KorviTrustManager;

namespace Korvi::Omemo::Private {

// One own signed pre key pair as the module holds it: its serialized record is wiped when it
// goes.
struct SignedPreKeyPair
{
    QDateTime creationDate;
    Korvi::Private::Crypto::SecureByteArray data;
};

// The text of an error for the module's warnings: "Error('<text>', type=<n>, condition=<n>)" for
// a stanza error, the description otherwise.
KORVIOMEMO_EXPORT QString errorToString(const KorviError &error);

// The lock callbacks of the global context; the user data is the manager.
KORVIOMEMO_EXPORT void lockFunc(void *userData);
KORVIOMEMO_EXPORT void unlockFunc(void *userData);

} // namespace Korvi::Omemo::Private

// All state of the OMEMO module. Members are released in the reverse order of their declaration.
class KORVIOMEMO_EXPORT KorviOmemoManagerPrivate
{
public:
    // Stanzas encrypted for a device without an answer from it, after which it gets no more.
    static constexpr int UnansweredStanzasLimit = 106;
    // Senders outside the roster whose device lists are subscribed to after their stanzas
    // decrypted, at most.
    static constexpr qsizetype MaximumStrangerSubscriptions = 100;
    // Senders outside the roster, without a session or a key held for them, whose sessions are
    // repaired (a bundle fetched, no trust decided), at most; each once.
    static constexpr qsizetype MaximumStrangerRepairs = 100;

    // Which fallback of a publication a debug message explains.
    enum class PublicationFallback {
        WithoutOptions,
        ConfigurationAfterCreation,
        Creation,
        NoOptions,
    };

    KorviOmemoManagerPrivate(KorviOmemoManager *q, KorviOmemoStorage *storage);
    ~KorviOmemoManagerPrivate();

    KorviOmemoManagerPrivate(const KorviOmemoManagerPrivate &) = delete;
    KorviOmemoManagerPrivate &operator=(const KorviOmemoManagerPrivate &) = delete;

    // The private object of a manager, for the libomemo-c callbacks that get the manager.
    static KorviOmemoManagerPrivate *get(KorviOmemoManager *manager);

    // Wipes the session records (root and chain keys) of all known devices; where the storage
    // still shares one, the storage's release wipes it.
    void wipeSessions();
    // Sets up libomemo-c: global context, locking, crypto provider and stores. A failure is
    // logged, and isInitialized stays false.
    void init();
    bool initGlobalContext();
    bool initLocking();
    bool initCryptoProvider();

    void initStores();
    void schedulePeriodicTasks();

    // Whether the trust manager and the PubSub manager were found (warns otherwise).
    bool checkManagers() const;

    // Own device: loading and set-up.
    KorviTask<bool> load();
    KorviTask<bool> setUp(QString deviceLabel);
    // Makes deviceBundle from the stored keys.
    bool restoreDeviceBundle();
    static void setSignedPreKeyOfBundle(KorviOmemoDeviceBundle &bundle,
                                        const session_signed_pre_key *signedPreKey);
    KorviTask<bool> generateDeviceId();
    std::optional<uint32_t> drawDeviceId();
    std::optional<uint32_t> drawUnusedDeviceId(const QList<QString> &existingIds);
    bool generateIdentityKeyPair(ratchet_identity_key_pair **identityKeyPair);
    // The ID of the next signed pre key pair: 1 for a new device, else the latest one + 1.
    uint32_t nextSignedPreKeyId(bool isRenewal) const;
    bool generateSignedPreKeyPair(const ratchet_identity_key_pair *identityKeyPair,
                                  uint32_t signedPreKeyId);
    bool generatePreKeyPairs(uint32_t count);

    // Key maintenance.
    void renewSignedPreKeyPairs();
    bool deserializePrivateIdentityKey(ec_private_key **privateIdentityKey,
                                       const QByteArray &serializedKey);
    bool deserializePublicIdentityKey(ec_public_key **publicIdentityKey,
                                      const QByteArray &serializedKey);
    bool deserializeIdentityKeyPair(ratchet_identity_key_pair **identityKeyPair);
    bool renewPreKeyPairs(uint32_t keyId);
    // Publishes the own bundle; while a publication is in flight, once more after it.
    void publishDeviceBundleSoon(const QString &failureText);
    KorviTask<void> runDeviceBundlePublications();
    // Removes the signed pre key pairs replaced at least a week ago, once the bundle with
    // their successor is published.
    void removeReplacedSignedPreKeyPairs();
    // A new session of the client: what the last one left to publish is published now.
    void onSessionStarted();
    void removeStaleDevices();
    // Takes the devices out of the table and the storage, and their keys out of the trust data
    // when no other device holds them; emits nothing.
    void forgetDevices(const QList<std::pair<QString, uint32_t>> &forgotten);
    KorviTask<void> removeStaleKeys(QList<std::pair<QString, QByteArray>> staleKeys);

    // Resets.
    void clearLocalData();
    KorviTask<void> resetOwnDeviceLocally();
    KorviTask<bool> resetOwnDevice();
    // The account's other devices from the own device list on the service, into memory.
    KorviTask<bool> learnOtherOwnDevices();
    KorviTask<bool> resetAll();

    // Single requests on the own PEP service; each logs its failure.
    KorviOmemoDeviceBundleItem deviceBundleItem() const;
    QString publicationFailureText(const QString &node, const QString &itemId) const;
    KorviTask<bool> awaitPublishRequest(KorviTask<KorviPubSubManager::PublishItemResult> request,
                                        QString failureText);
    KorviTask<bool> awaitNodeRequest(KorviTask<Korvi::EmptyResult> request, QString failureText);
    KorviTask<bool> publishItem(const QString &node, const KorviOmemoDeviceBundleItem &item);
    KorviTask<bool> publishItem(const QString &node, const KorviOmemoDeviceBundleItem &item,
                                const KorviPubSubPublishOptions &options);
    KorviTask<bool> publishItem(const QString &node, const KorviOmemoDeviceListItem &item);
    KorviTask<bool> publishItem(const QString &node, const KorviOmemoDeviceListItem &item,
                                const KorviPubSubPublishOptions &options);
    KorviTask<bool> createNode(const QString &node);
    KorviTask<bool> createNode(const QString &node, const KorviPubSubNodeConfig &config);
    KorviTask<bool> configureNode(const QString &node, const KorviPubSubNodeConfig &config);
    KorviTask<bool> retractItem(const QString &node, uint32_t itemId);
    // True also when the node does not exist.
    KorviTask<bool> deleteNode(QString node);
    KorviTask<bool> publishDeviceBundleItem();
    KorviTask<bool> deleteDeviceBundle();

    // Publication of the own bundle and device list.
    KorviTask<bool> publishOmemoData();
    void logUnsupportedFeatures(PublicationFallback fallback) const;
    KorviTask<bool> publishDeviceBundle(bool isDeviceBundlesNodeExistent,
                                        bool arePublishOptionsSupported,
                                        bool isAutomaticCreationSupported,
                                        bool isCreationAndConfigurationSupported,
                                        bool isCreationSupported, bool isConfigurationSupported,
                                        bool isConfigNodeMaxSupported);
    KorviTask<bool> publishDeviceElement(bool isDeviceListNodeExistent,
                                         bool arePublishOptionsSupported,
                                         bool isAutomaticCreationSupported,
                                         bool isCreationAndConfigurationSupported,
                                         bool isCreationSupported, bool isConfigurationSupported);
    KorviTask<bool> publishDeviceBundleItemWithOptions();
    KorviTask<bool> publishDeviceBundleWithoutOptions(bool isDeviceBundlesNodeExistent,
                                                      bool isCreationAndConfigurationSupported,
                                                      bool isCreationSupported,
                                                      bool isConfigurationSupported,
                                                      bool isConfigNodeMaxSupported);
    KorviTask<bool> configureNodeAndPublishDeviceBundle(bool isConfigNodeMaxSupported);
    KorviTask<bool> createAndConfigureDeviceBundlesNode(bool isConfigNodeMaxSupported);
    KorviTask<bool> configureDeviceBundlesNode(bool isConfigNodeMaxSupported);
    KorviTask<bool> createDeviceBundlesNode();
    KorviTask<bool> publishDeviceListItemWithOptions();
    KorviTask<bool> publishDeviceListWithoutOptions(bool isDeviceListNodeExistent,
                                                    bool isCreationAndConfigurationSupported,
                                                    bool isCreationSupported,
                                                    bool isConfigurationSupported);
    KorviTask<bool> configureNodeAndPublishDeviceList();
    KorviTask<bool> createAndConfigureDeviceListNode();
    KorviTask<bool> configureDeviceListNode();
    KorviTask<bool> createDeviceListNode();

    // The own device list.
    // The account's other devices that their list still names.
    QHash<uint32_t, KorviOmemoStorage::Device> listedOtherOwnDevices() const;
    KorviTask<bool> updateOwnDevicesLocally(bool isDeviceListNodeExistent);
    KorviOmemoDeviceListItem deviceListItem(bool addOwnDevice) const;
    KorviTask<bool> publishDeviceListItem(bool addOwnDevice);
    KorviTask<bool> deleteDeviceElement();
    KorviTask<bool> changeDeviceLabel(QString deviceLabel);

    // Sessions with devices new in a device list, when enabled.
    KorviTask<bool> buildSessionForNewDevice(QString jid, uint32_t deviceId);

    // Encryption of outgoing stanzas.
    std::optional<Korvi::Omemo::Private::PayloadEncryptionResult>
    encryptPayload(const QByteArray &payload) const;
    // The payload, or an empty array when the tag does not match or the cipher fails.
    QByteArray decryptPayload(const Korvi::Private::Crypto::SecureByteArray &decryptionData,
                              const QByteArray &encryptedPayload) const;
    QByteArray createSceEnvelope(const KorviMessage &message) const;
    QByteArray createSceEnvelope(const KorviIq &iq) const;
    // The serialized message for the device and whether it is a key exchange.
    std::optional<std::pair<QByteArray, bool>>
    encryptEnvelopeData(const signal_protocol_address *address,
                        const Korvi::Private::Crypto::SecureByteArray &data);
    // Counts into failures (when given) why devices got no envelope.
    template<typename Stanza>
    KorviTask<std::optional<KorviOmemoElement>>
    encryptStanzaOf(const Stanza &stanza, const QList<QString> &recipientJids,
                    Korvi::TrustLevels acceptedTrustLevels,
                    std::shared_ptr<Korvi::Omemo::Private::EncryptionFailures> failures);
    KorviTask<std::optional<KorviOmemoElement>>
    encryptStanza(const KorviMessage &message, const QList<QString> &recipientJids,
                  Korvi::TrustLevels acceptedTrustLevels,
                  std::shared_ptr<Korvi::Omemo::Private::EncryptionFailures> failures = {});
    KorviTask<std::optional<KorviOmemoElement>>
    encryptStanza(const KorviIq &iq, const QList<QString> &recipientJids,
                  Korvi::TrustLevels acceptedTrustLevels,
                  std::shared_ptr<Korvi::Omemo::Private::EncryptionFailures> failures = {});
    KorviTask<std::variant<std::unique_ptr<KorviMessage>, KorviError>>
    encryptMessageForRecipients(KorviMessage message, QList<QString> recipientJids,
                                Korvi::TrustLevels acceptedTrustLevels);

    // Decryption of received stanzas. A sender is reachable when its devices can be addressed
    // under its JID: not so for the occupants of a room, whose devices are filed under the room.
    bool mayAddDeviceRecord(const QString &jid, uint32_t deviceId);
    KorviTask<std::optional<Korvi::Private::Crypto::SecureByteArray>>
    extractPayloadDecryptionData(QString senderJid, uint32_t senderDeviceId,
                                 KorviOmemoEnvelope envelope, bool isMessageStanza,
                                 bool isSenderReachable);
    // Whether the JID is in the roster of the client's roster manager.
    bool isInRoster(const QString &jid) const;
    // The own account, a roster contact, or a JID with a session or a key held for one of its
    // devices: a sender whose sessions are repaired as the protocol says.
    bool isKnownSender(const QString &jid) const;
    // Whether a session with a device of a sender that is not known may be repaired: once per
    // JID, within MaximumStrangerRepairs (warns otherwise).
    bool mayRepairStrangerSession(const QString &jid, uint32_t deviceId);
    // Whether device list notifications of the JID count: the own account, roster contacts, and
    // the JIDs whose lists the manager subscribed to or requested.
    bool isFollowed(const QString &jid) const;
    // Subscribes to the list of a new device of the own account or a roster contact.
    void subscribeToNewDeviceList(const QString &jid, uint32_t deviceId);
    // After a stanza of a stranger decrypted: subscribes to its list when it is not followed
    // yet, within MaximumStrangerSubscriptions.
    void subscribeAfterDecryption(const QString &jid);
    KorviTask<QByteArray> extractSceEnvelope(QString senderJid, uint32_t senderDeviceId,
                                             KorviOmemoEnvelope envelope, QByteArray payload,
                                             bool isMessageStanza, bool isSenderReachable);
    KorviTask<Korvi::TrustLevel> settleSenderTrust(QString senderJid, QByteArray senderKey);
    template<typename Stanza>
    KorviTask<std::optional<Korvi::Omemo::Private::DecryptionResult>>
    decryptStanza(Stanza stanza, QString senderJid, uint32_t senderDeviceId,
                  KorviOmemoEnvelope envelope, QByteArray payload, bool isMessageStanza,
                  bool isSenderReachable);
    // The bare JID whose device sent the message: its bare 'from', or the participant's JID on
    // a group chat message of a MIX channel in the roster.
    QString messageSenderJid(const KorviMessage &message) const;
    KorviTask<std::optional<KorviMessage>> decryptMessage(KorviMessage stanza);
    KorviTask<std::optional<Korvi::Omemo::Private::IqDecryptionResult>>
    decryptIq(QDomElement iqElement);
    // What the manager's hooks start for a received IQ request and message.
    KorviTask<void> handleIqRequest(QDomElement request);
    KorviTask<void> handleIncomingMessage(KorviMessage received);

    // Sessions.
    // Sent once the new ratchet step is stored.
    KorviTask<Korvi::SendResult> sendEmptyMessage(QString recipientJid, uint32_t recipientDeviceId);
    KorviTask<Korvi::TrustLevel> decideTrustLevelOfNewKey(QString keyOwnerJid, QByteArray keyId);
    KorviTask<Korvi::TrustLevel> addKeyWithTrustLevel(QString keyOwnerJid, QByteArray keyId,
                                                      Korvi::TrustLevel trustLevel);
    // With decideTrust false (a sender not known yet) an undecided key stays undecided, and
    // nothing is filed before the key's level is accepted.
    KorviTask<bool> buildSessionForDevice(QString jid, uint32_t deviceId, bool decideTrust = true);
    // Whether a session could be built from the bundle (its keys read, its signed pre key's
    // signature verified); changes nothing.
    bool verifyDeviceBundle(const QString &jid, uint32_t deviceId,
                            const KorviOmemoDeviceBundle &deviceBundle);
    bool buildSessionFromBundle(const signal_protocol_address &address,
                                const KorviOmemoDeviceBundle &deviceBundle);
    bool createSessionPreKeyBundle(session_pre_key_bundle **sessionBundle,
                                   const QByteArray &publicIdentityKey,
                                   const QByteArray &signedPublicPreKey,
                                   uint32_t signedPublicPreKeyId,
                                   const QByteArray &signedPublicPreKeySignature,
                                   const QByteArray &publicPreKey, uint32_t publicPreKeyId);
    bool deserializeSignedPublicPreKey(ec_public_key **signedPublicPreKey,
                                       const QByteArray &serializedKey);
    bool deserializePublicPreKey(ec_public_key **publicPreKey, const QByteArray &serializedKey);

    // Device lists of other accounts and of the own account.
    KorviTask<std::variant<KorviOmemoDeviceListItem, KorviError>> requestDeviceList(QString jid);
    // At most one subscription per JID is in flight; later calls get its result.
    KorviTask<Korvi::EmptyResult> subscribeToDeviceList(QString jid);
    KorviTask<Korvi::EmptyResult> subscribeToDeviceListOnce(QString jid);
    KorviTask<Korvi::EmptyResult> unsubscribeFromDeviceList(QString jid);
    struct UnsubscriptionState
    {
        int processedCount = 0;
        int jidCount = 0;
        KorviPromise<QList<KorviOmemoManager::DevicesResult>> promise;
        QList<KorviOmemoManager::DevicesResult> results;
    };
    KorviTask<QList<KorviOmemoManager::DevicesResult>>
    unsubscribeFromDeviceLists(const QList<QString> &jids);
    KorviTask<void> collectUnsubscriptionResult(KorviTask<Korvi::EmptyResult> unsubscription,
                                                QString jid,
                                                std::shared_ptr<UnsubscriptionState> state);
    // The usable item of a node's items (not empty), merged; nothing without one.
    std::optional<KorviOmemoDeviceListItem>
    updateDevicesFromItems(const QString &jid, const QList<KorviOmemoDeviceListItem> &items);
    void updateDevices(const QString &jid, const KorviOmemoDeviceListItem &item);
    KorviTask<void> announceDeviceAfterSessionBuilding(KorviTask<bool> sessionBuilding, QString jid,
                                                       uint32_t deviceId);
    KorviTask<void> reportOwnDeviceListCorrection(KorviTask<bool> publication);
    // A node without a usable item, or deleted, retracted or purged.
    void handleIrregularDeviceListItems(const QString &jid);
    KorviTask<void> recoverDeviceListNode(KorviTask<Korvi::EmptyResult> deletion, QString jid);
    KorviTask<std::optional<KorviOmemoDeviceBundle>> requestDeviceBundle(QString deviceOwnerJid,
                                                                         uint32_t deviceId);

    // Re-emits the trust changes of the OMEMO keys as the manager's trustLevelsChanged() and
    // deviceChanged() of the known devices with those keys.
    void
    reactToTrustLevelChanges(const QHash<QString, QMultiHash<QString, QByteArray>> &modifiedKeys);

    // The record of a known device, or null; not to be kept across a wait.
    const KorviOmemoStorage::Device *findDevice(const QString &jid, uint32_t deviceId) const;
    KorviOmemoStorage::Device *findDevice(const QString &jid, uint32_t deviceId);

    // The bare JID of the client's configuration in its comparable form
    // (Korvi::Private::comparableJid()), as servers stamp it and as the own devices are kept:
    // the application may spell it otherwise. Empty while not registered.
    QString ownBareJid() const;
    // Whether the bare JID names the own account, in any spelling.
    bool isOwnJid(const QString &bareJid) const;
    // The JID under which the devices of the bare JID are kept: ownBareJid() for the own
    // account in any spelling, other JIDs as they are.
    QString deviceOwnerJid(const QString &bareJid) const;

    void warning(const QString &text) const;
    void information(const QString &text) const;
    void debug(const QString &text) const;

    KorviOmemoManager *q;
    // Whether libomemo-c could be set up; nothing calls into it otherwise.
    bool isInitialized = false;
    // Whether the own device was loaded or set up.
    bool isStarted = false;
    bool newDeviceAutoSessionBuilding = false;
    // While set, the session store drops what libomemo-c stores (a bundle being verified).
    bool isVerifyingBundle = false;
    KorviOmemoStorage *storage;
    // The storage writes that were started and are not known to be applied.
    Korvi::Omemo::Private::StorageWrites storageWrites;
    QPointer<KorviTrustManager> trustManager;
    QPointer<KorviPubSubManager> pubSubManager;
    QMetaObject::Connection trustLevelsChangedConnection;
    QMetaObject::Connection connectedConnection;
    QTimer *signedPreKeyPairsRenewalTimer;
    QTimer *deviceRemovalTimer;
    Korvi::TrustLevels acceptedSessionBuildingTrustLevels = Korvi::TrustLevel::AutomaticallyTrusted
        | Korvi::TrustLevel::ManuallyTrusted | Korvi::TrustLevel::Authenticated;
    KorviOmemoStorage::OwnDevice ownDevice;
    // Serialized own pre key records by ID; wiped when they go.
    QHash<uint32_t, Korvi::Private::Crypto::SecureByteArray> preKeyPairs;
    QHash<uint32_t, Korvi::Omemo::Private::SignedPreKeyPair> signedPreKeyPairs;
    // The own bundle as it is published.
    KorviOmemoDeviceBundle deviceBundle;
    int maximumDevicesPerJid = 200;
    int maximumDevicesPerStanza = 1000;
    // Known devices by owner bare JID and device ID: contacts' devices and the own account's
    // other devices. At most maximumDevicesPerJid devices per JID come from device lists.
    QHash<QString, QHash<uint32_t, KorviOmemoStorage::Device>> devices;
    QList<QString> manuallySubscribedJids;
    // Senders outside the roster subscribed to after decryption (bounded).
    QSet<QString> strangerSubscriptions;
    // Senders outside the roster whose sessions were repaired (bounded).
    QSet<QString> strangerRepairs;
    // JIDs whose device lists were requested: their notifications count. Grows only with the
    // application's requests and the subscriptions above; removeContactDevices() takes a JID out.
    QSet<QString> requestedDeviceLists;
    // Callers waiting for a subscription in flight, by JID; an entry per JID being subscribed.
    QHash<QString, QList<KorviPromise<Korvi::EmptyResult>>> pendingSubscriptions;
    // The own bundle is published by one publication at a time.
    bool isPublishingDeviceBundle = false;
    bool isDeviceBundlePublicationPending = false;
    // Raised by a reset: a publication run of an older value stops.
    quint64 bundlePublicationGeneration = 0;
    // The bundle as it now is has not been published yet (a publication failed, or the
    // module was loaded with replaced signed pre key pairs): the next session publishes it.
    bool isDeviceBundlePublicationOutstanding = false;
    QString bundlePublicationFailureText;
    // What the own PEP service took with publish options in this session, so that later
    // publications go the way that worked: the step of the item limits ("max", then the
    // ladder) that was taken, or that none was.
    struct PublishOptionsPath
    {
        std::optional<int> takenStep;
        bool refused = false;
    };
    PublishOptionsPath bundlePublishOptions;
    bool deviceListPublishOptionsRefused = false;
    // The signed pre key of the bundle published last by this manager; 0 when none was.
    uint32_t publishedSignedPreKeyId = 0;
    signal_context *globalContext = nullptr;
    signal_protocol_store_context *storeContext = nullptr;
    QRecursiveMutex mutex;
    signal_crypto_provider cryptoProvider {};
    // SHA-512 contexts of the crypto provider kept for the next digest.
    std::vector<void *> sha512ContextPool;
    signal_protocol_identity_key_store identityKeyStore {};
    signal_protocol_pre_key_store preKeyStore {};
    signal_protocol_signed_pre_key_store signedPreKeyStore {};
    signal_protocol_session_store sessionStore {};
};
