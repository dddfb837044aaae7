// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The four store tables through which libomemo-c reaches the own keys and the sessions. Every
// callback gets the manager as its user data, answers from the private object's members and
// starts the storage write of a change without waiting for it.

#include "korviomemoglobal.h"

#include <signal_protocol.h>

namespace Korvi::Omemo::Private {

// Identity key store.
KORVIOMEMO_EXPORT int getIdentityKeyPair(signal_buffer **publicData, signal_buffer **privateData,
                                         void *userData);
KORVIOMEMO_EXPORT int getLocalRegistrationId(void *userData, uint32_t *registrationId);
KORVIOMEMO_EXPORT int saveIdentity(const signal_protocol_address *address, uint8_t *keyData,
                                   size_t keyLength, void *userData);
// 0 when the device already has another key than the one given, 1 otherwise.
KORVIOMEMO_EXPORT int isTrustedIdentity(const signal_protocol_address *address, uint8_t *keyData,
                                        size_t keyLength, void *userData);
KORVIOMEMO_EXPORT void destroyFunc(void *userData);

// Pre key store.
KORVIOMEMO_EXPORT int loadPreKey(signal_buffer **record, uint32_t preKeyId, void *userData);
KORVIOMEMO_EXPORT int storePreKey(uint32_t preKeyId, uint8_t *record, size_t recordLength,
                                  void *userData);
KORVIOMEMO_EXPORT int containsPreKey(uint32_t preKeyId, void *userData);
// libomemo-c removes a pre key it has used: it is replaced by a new one.
KORVIOMEMO_EXPORT int removePreKey(uint32_t preKeyId, void *userData);

// Signed pre key store.
KORVIOMEMO_EXPORT int loadSignedPreKey(signal_buffer **record, uint32_t signedPreKeyId,
                                       void *userData);
KORVIOMEMO_EXPORT int storeSignedPreKey(uint32_t signedPreKeyId, uint8_t *record,
                                        size_t recordLength, void *userData);
KORVIOMEMO_EXPORT int containsSignedPreKey(uint32_t signedPreKeyId, void *userData);
KORVIOMEMO_EXPORT int removeSignedPreKey(uint32_t signedPreKeyId, void *userData);

// Session store.
KORVIOMEMO_EXPORT int loadSessionFunc(signal_buffer **record, signal_buffer **userRecord,
                                      const signal_protocol_address *address, void *userData);
KORVIOMEMO_EXPORT int getSubDeviceSessionsFunc(signal_int_list **sessions, const char *name,
                                               size_t nameLength, void *userData);
KORVIOMEMO_EXPORT int storeSessionFunc(const signal_protocol_address *address, uint8_t *record,
                                       size_t recordLength, uint8_t *userRecord,
                                       size_t userRecordLength, void *userData);
KORVIOMEMO_EXPORT int containsSessionFunc(const signal_protocol_address *address, void *userData);
KORVIOMEMO_EXPORT int deleteSessionFunc(const signal_protocol_address *address, void *userData);
KORVIOMEMO_EXPORT int deleteAllSessionsFunc(const char *name, size_t nameLength, void *userData);

} // namespace Korvi::Omemo::Private
