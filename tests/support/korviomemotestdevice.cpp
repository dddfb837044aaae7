// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemotestdevice.h"

#include <curve.h>
#include <key_helper.h>
#include <protocol.h>
#include <ratchet.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>

namespace KorviTest {

namespace {

// Plays the other end of OMEMO sessions by keeping its key and session records in Qt hashes that
// libomemo-c reads and writes through callback tables. The constructor makes the keys, serializes
// them into the hashes and then registers the tables with one store context. Building a session,
// encrypting and decrypting all run on such a context, and the library hands the changed session
// record back through the same callbacks. The small helpers turn library buffers, addresses and
// reference counts into Qt values. When a key step fails the constructor stops before the store
// context exists, so status() has to be checked before anything else is called.
template<typename T> void unref(T *&object)
{
    if (object) {
        signal_type_unref(reinterpret_cast<signal_type_base *>(object));
        object = nullptr;
    }
}

// Takes over a buffer that the caller owns: the bytes are copied first, then the buffer is freed.
// Null gives an empty array, which decryptEnvelope() relies on when a failed decryption has
// produced no plain text.
QByteArray takeBuffer(signal_buffer *buffer)
{
    if (!buffer) {
        return {};
    }
    QByteArray bytes(reinterpret_cast<const char *>(signal_buffer_data(buffer)),
                     qsizetype(signal_buffer_len(buffer)));
    signal_buffer_free(buffer);
    return bytes;
}

// For a buffer that still belongs to another object, such as the serialized form held by a
// ciphertext message. It copies and leaves the buffer alone; takeBuffer() would free it a first
// time here and its owner a second time.
QByteArray bytesOf(const signal_buffer *buffer)
{
    return QByteArray(reinterpret_cast<const char *>(signal_buffer_const_data(buffer)),
                      qsizetype(signal_buffer_len(buffer)));
}

// The store callbacks are lambdas without captures, because the library takes plain function
// pointers. The device therefore comes in through user_data, which the constructor sets to this in
// each table.
OmemoTestDevice *device(void *userData)
{
    return static_cast<OmemoTestDevice *>(userData);
}

// The key of the sessions hash, "jid/device ID". The library holds the ID as a signed number, so
// it is cast back before printing: device 4294967295 is stored as -1 and still gives
// "jid/4294967295", the text that hasSession() builds.
QString addressKey(const signal_protocol_address *address)
{
    return QString::fromUtf8(address->name, qsizetype(address->name_len)) + u'/'
        + QString::number(uint32_t(address->device_id));
}

// A library address together with the UTF-8 bytes it points to. address.name refers to the name
// member, so the object must stay alive, and in place, until the cipher or builder that was given
// the address is freed.
struct Address
{
    explicit Address(const QString &jid, uint32_t deviceId)
        : name(jid.toUtf8())
    {
        address.name = name.constData();
        address.name_len = size_t(name.size());
        address.device_id = int32_t(deviceId);
    }
    QByteArray name;
    signal_protocol_address address {};
};

} // namespace

// The key objects behind the serialized records. They stay null when their generation failed, and
// the destructor copes with that since unref() skips null.
struct OmemoTestDevice::Keys
{
    ratchet_identity_key_pair *identityKeyPair = nullptr;
    session_signed_pre_key *signedPreKey = nullptr;
    // Montgomery forms by pre key ID, filled once by the constructor. Entries stay here when the
    // store drops a pre key, so bundle() compares with preKeys before it publishes one.
    QHash<uint32_t, QByteArray> publicPreKeys;

    ~Keys()
    {
        unref(identityKeyPair);
        unref(signedPreKey);
    }
};

OmemoTestDevice::OmemoTestDevice(signal_context *globalContext, uint32_t deviceId,
                                 uint32_t preKeyCount)
    : m_globalContext(globalContext)
    , m_deviceId(deviceId)
    , m_keys(std::make_unique<Keys>())
{
    // The identity comes first because the signed pre key below is signed with it.
    m_status = signal_protocol_key_helper_generate_identity_key_pair(&m_keys->identityKeyPair,
                                                                     globalContext);
    if (m_status < 0) {
        return;
    }
    // The ID 1 has to agree with the key under which the record is put into signedPreKeys below,
    // as load_signed_pre_key looks it up by the ID that a key exchange names.
    m_status = signal_protocol_key_helper_generate_signed_pre_key(
        &m_keys->signedPreKey, m_keys->identityKeyPair, 1, 1700000000000, globalContext);
    if (m_status < 0) {
        return;
    }
    signal_buffer *serialized = nullptr;
    session_signed_pre_key_serialize(&serialized, m_keys->signedPreKey);
    signedPreKeys.insert(1, takeBuffer(serialized));

    signal_protocol_key_helper_pre_key_list_node *list = nullptr;
    // IDs count up from 1, so the default of five pre keys gives the IDs 1 to 5.
    m_status = signal_protocol_key_helper_generate_pre_keys(&list, 1, preKeyCount, globalContext);
    if (m_status < 0) {
        return;
    }
    // The list owns the pre keys. Both the full record, which the store serves, and the bare
    // public key, which the bundle publishes, are copied out before the list is freed.
    for (auto *node = list; node; node = signal_protocol_key_helper_key_list_next(node)) {
        auto *preKey = signal_protocol_key_helper_key_list_element(node);
        signal_buffer *record = nullptr;
        session_pre_key_serialize(&record, preKey);
        preKeys.insert(session_pre_key_get_id(preKey), takeBuffer(record));
        m_keys->publicPreKeys.insert(session_pre_key_get_id(preKey),
                                     takeBuffer(ec_public_key_get_mont(ec_key_pair_get_public(
                                         session_pre_key_get_key_pair(preKey)))));
    }
    signal_protocol_key_helper_key_list_free(list);

    signal_protocol_identity_key_store identityStore {};
    // Writes newly serialized copies of both halves for each call, so the library can free its
    // buffers without touching the pair in m_keys.
    identityStore.get_identity_key_pair
        = [](signal_buffer **publicData, signal_buffer **privateData, void *userData) {
              auto *pair = device(userData)->m_keys->identityKeyPair;
              ec_public_key_serialize(publicData, ratchet_identity_key_pair_get_public(pair));
              ec_private_key_serialize(privateData, ratchet_identity_key_pair_get_private(pair));
              return 0;
          };
    // The device ID doubles as the registration ID. buildSession() and decryptEnvelope() make the
    // same choice for the remote device.
    identityStore.get_local_registration_id = [](void *userData, uint32_t *id) {
        *id = device(userData)->m_deviceId;
        return 0;
    };
    // Nothing is recorded about a peer's identity. Together with the constant 1 below this means
    // that a peer that comes back under the same address with another identity key is accepted as
    // well.
    identityStore.save_identity
        = [](const signal_protocol_address *, uint8_t *, size_t, void *) { return 0; };
    identityStore.is_trusted_identity
        = [](const signal_protocol_address *, uint8_t *, size_t, void *) { return 1; };
    // The tables keep this raw pointer, so the device must not change its address after
    // construction; the deleted copy operations see to that.
    identityStore.user_data = this;

    signal_protocol_pre_key_store preKeyStore {};
    // Hands out a copy of the record, so the hash entry stays untouched whatever the library does
    // with the buffer. An ID that is not in the hash is an error here, unlike a session that is
    // not found, which load_session_func reports as 0.
    preKeyStore.load_pre_key = [](signal_buffer **record, uint32_t id, void *userData) {
        const auto found = device(userData)->preKeys.constFind(id);
        if (found == device(userData)->preKeys.cend()) {
            return SG_ERR_INVALID_KEY_ID;
        }
        *record = signal_buffer_create(reinterpret_cast<const uint8_t *>(found->constData()),
                                       size_t(found->size()));
        return 0;
    };
    preKeyStore.store_pre_key = [](uint32_t id, uint8_t *record, size_t length, void *userData) {
        device(userData)->preKeys.insert(
            id, QByteArray(reinterpret_cast<const char *>(record), qsizetype(length)));
        return 0;
    };
    preKeyStore.contains_pre_key = [](uint32_t id, void *userData) {
        return device(userData)->preKeys.contains(id) ? 1 : 0;
    };
    // Drops only the private record. With pre keys 1 to 5, removing 3 makes a later load of 3 fail
    // and makes bundle() list 1, 2, 4 and 5.
    preKeyStore.remove_pre_key = [](uint32_t id, void *userData) {
        device(userData)->preKeys.remove(id);
        return 0;
    };
    preKeyStore.user_data = this;

    signal_protocol_signed_pre_key_store signedPreKeyStore {};
    signedPreKeyStore.load_signed_pre_key
        = [](signal_buffer **record, uint32_t id, void *userData) {
              const auto found = device(userData)->signedPreKeys.constFind(id);
              if (found == device(userData)->signedPreKeys.cend()) {
                  return SG_ERR_INVALID_KEY_ID;
              }
              *record = signal_buffer_create(reinterpret_cast<const uint8_t *>(found->constData()),
                                             size_t(found->size()));
              return 0;
          };
    signedPreKeyStore.store_signed_pre_key
        = [](uint32_t id, uint8_t *record, size_t length, void *userData) {
              device(userData)->signedPreKeys.insert(
                  id, QByteArray(reinterpret_cast<const char *>(record), qsizetype(length)));
              return 0;
          };
    signedPreKeyStore.contains_signed_pre_key = [](uint32_t id, void *userData) {
        return device(userData)->signedPreKeys.contains(id) ? 1 : 0;
    };
    signedPreKeyStore.remove_signed_pre_key = [](uint32_t id, void *userData) {
        device(userData)->signedPreKeys.remove(id);
        return 0;
    };
    signedPreKeyStore.user_data = this;

    signal_protocol_session_store sessionStore {};
    // The return value is a tri-state: 1 with a record, 0 for no session yet, negative for an
    // error. A missing entry must give 0, since a first key exchange starts without a session. The
    // second buffer, for extra user data, is left unset.
    sessionStore.load_session_func = [](signal_buffer **record, signal_buffer **,
                                        const signal_protocol_address *address, void *userData) {
        const auto found = device(userData)->sessions.constFind(addressKey(address));
        if (found == device(userData)->sessions.cend()) {
            return 0;
        }
        *record = signal_buffer_create(reinterpret_cast<const uint8_t *>(found->constData()),
                                       size_t(found->size()));
        return 1;
    };
    // Gives an empty list with a count of 0, whatever sessions exist for the name. The list must
    // still be allocated, because the caller receives it as a result.
    sessionStore.get_sub_device_sessions_func
        = [](signal_int_list **sessions, const char *, size_t, void *) {
              *sessions = signal_int_list_alloc();
              return 0;
          };
    // Runs each time the library has advanced a session, so the entry is replaced and the hash
    // holds the latest state. Restoring an older copy of the entry would take the session back to
    // that state.
    sessionStore.store_session_func = [](const signal_protocol_address *address, uint8_t *record,
                                         size_t length, uint8_t *, size_t, void *userData) {
        device(userData)->sessions.insert(
            addressKey(address),
            QByteArray(reinterpret_cast<const char *>(record), qsizetype(length)));
        return 0;
    };
    sessionStore.contains_session_func
        = [](const signal_protocol_address *address, void *userData) {
              return device(userData)->sessions.contains(addressKey(address)) ? 1 : 0;
          };
    // 1 when an entry was removed, 0 when there was none; neither is an error.
    sessionStore.delete_session_func = [](const signal_protocol_address *address, void *userData) {
        return device(userData)->sessions.remove(addressKey(address)) ? 1 : 0;
    };
    sessionStore.delete_all_sessions_func = [](const char *, size_t, void *) { return 0; };
    sessionStore.user_data = this;

    // The context has to exist before the tables can be set. The tables are locals of this
    // constructor while the context is used long after it, which works because the setters copy
    // their contents.
    signal_protocol_store_context_create(&m_storeContext, globalContext);
    signal_protocol_store_context_set_identity_key_store(m_storeContext, &identityStore);
    signal_protocol_store_context_set_pre_key_store(m_storeContext, &preKeyStore);
    signal_protocol_store_context_set_signed_pre_key_store(m_storeContext, &signedPreKeyStore);
    signal_protocol_store_context_set_session_store(m_storeContext, &sessionStore);
}

// The context is null when key generation stopped the constructor early. It is destroyed here,
// before the members, so the hashes and keys that its callbacks reach are still there.
OmemoTestDevice::~OmemoTestDevice()
{
    if (m_storeContext) {
        signal_protocol_store_context_destroy(m_storeContext);
    }
}

// Needs the identity key pair, so the constructor must have got past its first step. The
// conversion makes a new buffer, hence takeBuffer().
QByteArray OmemoTestDevice::publicIdentityKey() const
{
    return takeBuffer(
        ec_public_key_get_ed(ratchet_identity_key_pair_get_public(m_keys->identityKeyPair)));
}

// Assembled anew on each call, so it follows the current content of preKeys. The two converted
// keys arrive in buffers of their own and are freed; the signature is a pointer into the signed
// pre key and is only copied.
KorviOmemoDeviceBundle OmemoTestDevice::bundle() const
{
    KorviOmemoDeviceBundle bundle;
    bundle.setPublicIdentityKey(publicIdentityKey());
    bundle.setSignedPublicPreKeyId(session_signed_pre_key_get_id(m_keys->signedPreKey));
    bundle.setSignedPublicPreKey(takeBuffer(ec_public_key_get_mont(
        ec_key_pair_get_public(session_signed_pre_key_get_key_pair(m_keys->signedPreKey)))));
    bundle.setSignedPublicPreKeySignature(QByteArray(
        reinterpret_cast<const char *>(
            session_signed_pre_key_get_signature_omemo(m_keys->signedPreKey)),
        qsizetype(session_signed_pre_key_get_signature_omemo_len(m_keys->signedPreKey))));
    // Leaves out pre keys whose private record is gone from the store, as a peer that picked one
    // could not be answered.
    for (auto it = m_keys->publicPreKeys.cbegin(); it != m_keys->publicPreKeys.cend(); ++it) {
        if (preKeys.contains(it.key())) {
            bundle.addPublicPreKey(it.key(), it.value());
        }
    }
    return bundle;
}

// Runs as a chain in which each step needs a non-negative result from the one before. After a
// failure the remaining steps are skipped, the cleanup at the end still runs, and the first error
// is returned.
int OmemoTestDevice::buildSession(const QString &jid, uint32_t deviceId,
                                  const KorviOmemoDeviceBundle &bundle, uint32_t preKeyId)
{
    ec_public_key *identityKey = nullptr;
    ec_public_key *signedPreKey = nullptr;
    ec_public_key *preKey = nullptr;
    session_pre_key_bundle *preKeyBundle = nullptr;
    session_builder *builder = nullptr;
    // The forms must match those that bundle() writes: Ed25519 for the identity key, Montgomery
    // for the signed pre key and the pre key.
    const auto decode = [this](ec_public_key **key, const QByteArray &bytes, bool ed) {
        const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
        return ed ? curve_decode_point_ed(key, data, size_t(bytes.size()), m_globalContext)
                  : curve_decode_point_mont(key, data, size_t(bytes.size()), m_globalContext);
    };
    int result = decode(&identityKey, bundle.publicIdentityKey(), true);
    if (result >= 0) {
        result = decode(&signedPreKey, bundle.signedPublicPreKey(), false);
    }
    if (result >= 0) {
        // An ID that the bundle does not have gives an empty array, so it surfaces as a decoding
        // error rather than as a separate check.
        result = decode(&preKey, bundle.publicPreKeys().value(preKeyId), false);
    }
    if (result >= 0) {
        // Named so that the bytes outlive the call that receives a pointer to them.
        const auto signature = bundle.signedPublicPreKeySignature();
        result = session_pre_key_bundle_create(
            &preKeyBundle, deviceId, int(deviceId), preKeyId, preKey, bundle.signedPublicPreKeyId(),
            signedPreKey, reinterpret_cast<const uint8_t *>(signature.constData()),
            size_t(signature.size()), identityKey);
    }
    Address address(jid, deviceId);
    if (result >= 0) {
        result
            = session_builder_create(&builder, m_storeContext, &address.address, m_globalContext);
    }
    if (result >= 0) {
        // The version has to be set before the bundle is processed, since processing creates the
        // session for it. On success the library stores the session through store_session_func,
        // and hasSession() becomes true for this address.
        session_builder_set_version(builder, CIPHERTEXT_OMEMO_VERSION);
        result = session_builder_process_pre_key_bundle(builder, preKeyBundle);
    }
    if (builder) {
        session_builder_free(builder);
    }
    // The bundle holds references of its own to the three keys, so each local reference is
    // released separately. Those that were never made are null and skipped.
    unref(preKeyBundle);
    unref(preKey);
    unref(signedPreKey);
    unref(identityKey);
    return result;
}

// Must build the same text as addressKey(); a change to one format needs the same change in the
// other.
bool OmemoTestDevice::hasSession(const QString &jid, uint32_t deviceId) const
{
    return sessions.contains(jid + u'/' + QString::number(deviceId));
}

// Needs a session for the address, from buildSession() or from a decrypted key exchange. Each
// successful call also moves the stored session on, so encrypting the same text twice gives
// different data.
OmemoTestDevice::Message OmemoTestDevice::encrypt(const QString &jid, uint32_t deviceId,
                                                  const QByteArray &plaintext)
{
    Message message;
    Address address(jid, deviceId);
    session_cipher *cipher = nullptr;
    message.result
        = session_cipher_create(&cipher, m_storeContext, &address.address, m_globalContext);
    if (message.result < 0) {
        return message;
    }
    session_cipher_set_version(cipher, CIPHERTEXT_OMEMO_VERSION);
    ciphertext_message *encrypted = nullptr;
    message.result
        = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t *>(plaintext.constData()),
                                 size_t(plaintext.size()), &encrypted);
    // A session that was built from a bundle yields key exchange messages until an answer from the
    // peer has been decrypted. The flag is kept with the data because decryptEnvelope() chooses
    // the parser by it. On an error the data stays empty.
    if (message.result >= 0) {
        message.isKeyExchange = ciphertext_message_get_type(encrypted) == CIPHERTEXT_PREKEY_TYPE;
        message.data = bytesOf(ciphertext_message_get_serialized(encrypted));
    }
    // The serialized bytes were copied above, so the message may go now; after a failed encryption
    // it is null.
    unref(encrypted);
    session_cipher_free(cipher);
    return message;
}

QByteArray OmemoTestDevice::decrypt(const QString &jid, uint32_t deviceId, const Message &message,
                                    int *result)
{
    return decryptEnvelope(m_storeContext, m_globalContext, jid, deviceId, message, result);
}

// Takes the store context as a parameter, so a test can also decrypt with a context that does not
// belong to an OmemoTestDevice. The result pointer is written without a check and must not be
// null.
QByteArray decryptEnvelope(signal_protocol_store_context *storeContext,
                           signal_context *globalContext, const QString &jid, uint32_t deviceId,
                           const OmemoTestDevice::Message &message, int *result)
{
    Address address(jid, deviceId);
    session_cipher *cipher = nullptr;
    *result = session_cipher_create(&cipher, storeContext, &address.address, globalContext);
    if (*result < 0) {
        return {};
    }
    session_cipher_set_version(cipher, CIPHERTEXT_OMEMO_VERSION);
    const auto *data = reinterpret_cast<const uint8_t *>(message.data.constData());
    const auto size = size_t(message.data.size());
    signal_buffer *plaintext = nullptr;
    // A key exchange can create the session as it is decrypted, using the pre key records in the
    // store. The other kind needs a session that exists already. In both branches decryption runs
    // only after parsing succeeded, and the parsed message is released either way.
    if (message.isKeyExchange) {
        pre_key_signal_message *keyExchange = nullptr;
        *result = pre_key_signal_message_deserialize_omemo(&keyExchange, data, size, deviceId,
                                                           globalContext);
        if (*result >= 0) {
            *result = session_cipher_decrypt_pre_key_signal_message(cipher, keyExchange, nullptr,
                                                                    &plaintext);
        }
        unref(keyExchange);
    } else {
        signal_message *signalMessage = nullptr;
        *result = signal_message_deserialize_omemo(&signalMessage, data, size, globalContext);
        if (*result >= 0) {
            *result = session_cipher_decrypt_signal_message(cipher, signalMessage, nullptr,
                                                            &plaintext);
        }
        unref(signalMessage);
    }
    session_cipher_free(cipher);
    // Still null after a failure, which gives an empty array. An encrypted empty text gives the
    // same, so callers have to look at the result to tell the two apart.
    return takeBuffer(plaintext);
}

} // namespace KorviTest
