// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviextension.h"
#include "korviglobal.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvisendstanzaparams.h"
#include "korvitask.h"

#include <QDomElement>

#include <memory>
#include <optional>
#include <variant>

// End-to-end encryption as the client uses it: implemented by the encryption module (a client
// extension as well) that the application installs with KorviClient::setEncryptionExtension().
// The client encrypts sensitive stanzas through it and asks it whether incoming messages are
// encrypted; the module decrypts what arrives on the live stream itself and hands it back with
// KorviClientExtension::injectIq() and injectMessage().
class KORVICORE_EXPORT KorviE2eeExtension : public KorviExtension
{
public:
    // The stanza does not carry this extension's encryption.
    struct NotEncrypted
    { };

    // The encrypted stanza passes to the caller, which sends it as it is.
    using MessageEncryptResult = std::variant<std::unique_ptr<KorviMessage>, KorviError>;
    using MessageDecryptResult = std::variant<KorviMessage, NotEncrypted, KorviError>;
    using IqEncryptResult = std::variant<std::unique_ptr<KorviIq>, KorviError>;
    using IqDecryptResult = std::variant<QDomElement, NotEncrypted, KorviError>;

    // Encrypts a message for sending; `params` may name the recipients and the accepted trust
    // levels.
    virtual KorviTask<MessageEncryptResult>
    encryptMessage(KorviMessage &&message, const std::optional<KorviSendStanzaParams> &params) = 0;
    // Decrypts a message read outside the live stream (for example from an archive).
    virtual KorviTask<MessageDecryptResult> decryptMessage(KorviMessage &&message) = 0;
    // Encrypts an IQ request or reply for sending.
    virtual KorviTask<IqEncryptResult> encryptIq(KorviIq &&iq,
                                                 const std::optional<KorviSendStanzaParams> &params)
        = 0;
    // Decrypts an IQ element, such as the response to an encrypted request.
    virtual KorviTask<IqDecryptResult> decryptIq(const QDomElement &element) = 0;
    // Whether the stanza element carries this extension's encrypted payload.
    virtual bool isEncrypted(const QDomElement &element) = 0;
    // Whether the parsed message carries this extension's encrypted payload.
    virtual bool isEncrypted(const KorviMessage &message) = 0;

protected:
    // Extensions are never deleted through this interface.
    ~KorviE2eeExtension() = default;
};
