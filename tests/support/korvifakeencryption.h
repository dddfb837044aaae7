// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvie2eeextension.h"
#include "korvimessagehandler.h"

#include <QByteArray>
#include <QDomElement>
#include <QHash>
#include <QList>

#include <functional>
#include <optional>

namespace KorviTest {

// A stand-in for an end-to-end encryption module, so that the client's sensitive paths run
// without cryptography: a stanza is "encrypted" by wrapping its whole XML, Base64-encoded, into
// <sealed xmlns='urn:korvi:test:fake-e2ee'/>, and decrypted by unwrapping it. As a client
// extension it unwraps what arrives sealed and feeds it back with injectIq() and
// injectMessage(), carrying end-to-end metadata, as a real module does.
//
// The sealed message it returns holds a sensitive marker in its body ("plain copy, must stay
// local") beside the sealed payload: only the public part of that object may reach the wire.
//
// Each instance seals with its own sender key (senderKey), which travels in the sealed element;
// the receiving instance reports it in the end-to-end metadata of what it unseals, with the
// method metadataEncryption (OMEMO 2 by default), as a device's key and method would be. As a
// message handler it also unseals the sealed messages that other extensions inject (carbon
// copies), as a real module decrypts them.
class FakeEncryption : public KorviClientExtension,
                       public KorviE2eeExtension,
                       public KorviMessageHandler
{
    Q_OBJECT

public:
    static constexpr QByteArrayView DefaultSenderKey = "fake key";

    static QString ns();
    static QString sensitiveMarker();

    // Whether the element carries a sealed payload.
    static bool isSealed(const QDomElement &element);
    // The stanza inside a sealed element, with the outer element's addresses, id and type.
    static QDomElement unseal(const QDomElement &element);

    KorviTask<MessageEncryptResult>
    encryptMessage(KorviMessage &&message,
                   const std::optional<KorviSendStanzaParams> &params) override;
    KorviTask<MessageDecryptResult> decryptMessage(KorviMessage &&message) override;
    KorviTask<IqEncryptResult> encryptIq(KorviIq &&iq,
                                         const std::optional<KorviSendStanzaParams> &params) override;
    KorviTask<IqDecryptResult> decryptIq(const QDomElement &element) override;
    bool isEncrypted(const QDomElement &element) override;
    bool isEncrypted(const KorviMessage &message) override;

    bool handleStanza(const QDomElement &element,
                      const std::optional<KorviE2eeMetadata> &e2eeMetadata) override;
    // Takes an injected sealed message without metadata and injects it unsealed.
    bool handleMessage(const KorviMessage &message) override;

    // The XML of every stanza given to encryptMessage() or encryptIq(), in order, and the
    // parameters of the last call.
    QList<QByteArray> encrypted;
    std::optional<KorviSendStanzaParams> lastParams;
    // When set, encryption fails with it.
    std::optional<KorviError> encryptionFailure;
    // When set, decryptIq() fails with it.
    std::optional<KorviError> decryptionFailure;
    // Stanzas unsealed and fed back to the client.
    int injected = 0;
    // Runs inside encryptMessage(), encryptIq() and decryptIq() before they return, as the slots
    // of the signals that a real module emits on the way do.
    std::function<void()> whileWorking;

    // The key this instance seals with, and the method its metadata reports.
    QByteArray senderKey = DefaultSenderKey.toByteArray();
    Korvi::EncryptionMethod metadataEncryption = Korvi::Omemo2;
    // The metadata of a sealed stanza element: the sealing instance's key (DefaultSenderKey when
    // the element names none) and metadataEncryption.
    KorviE2eeMetadata metadataOf(const QDomElement &element) const;

    // Messages given to decryptMessage(), in order. A sealed message whose payload does not
    // unseal fails to decrypt; one without the fake's encryption marker is not encrypted.
    QList<KorviMessage> decryptionRequests;
    // When set, decryptMessage() leaves its tasks pending until releaseDecryption() finishes
    // them, in any order.
    bool holdMessageDecryptions = false;
    // Finishes the held decryption of decryptionRequests[index] as it would have finished at once.
    void releaseDecryption(qsizetype index);

private:
    MessageDecryptResult decrypt(const KorviMessage &message);

    QHash<qsizetype, KorviPromise<MessageDecryptResult>> m_heldDecryptions;
};

} // namespace KorviTest
