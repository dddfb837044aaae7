// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvifakeencryption.h"

#include "korvidom_p.h"
#include "korvielement.h"
#include "korviiq.h"
#include "korvimessage.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// Written by sealedElement() and read by metadataOf(); both must use the same name, or every
// receiver would report DefaultSenderKey instead of the sealing instance's key.
const auto SenderKeyAttribute = u"sender-key"_s;

// Base64 keeps the inner stanza as plain ASCII text, so its markup needs no escaping and cannot be
// mistaken for children of the outer stanza. The key is encoded too because it may hold arbitrary
// bytes.
KorviElement sealedElement(const QByteArray &xml, const QByteArray &senderKey)
{
    KorviElement sealed;
    sealed.setTagName(u"sealed"_s);
    sealed.setAttribute(u"xmlns"_s, FakeEncryption::ns());
    sealed.setAttribute(SenderKeyAttribute, QString::fromLatin1(senderKey.toBase64()));
    sealed.setValue(QString::fromLatin1(xml.toBase64()));
    return sealed;
}

} // namespace

QString FakeEncryption::ns()
{
    return u"urn:korvi:test:fake-e2ee"_s;
}

KorviE2eeMetadata FakeEncryption::metadataOf(const QDomElement &element) const
{
    const auto sealed = Korvi::Private::firstChildElement(element, u"sealed", ns());
    KorviE2eeMetadata metadata;
    metadata.setEncryption(metadataEncryption);
    // A null `sealed` has no attributes, so an element without a sealed child also yields
    // DefaultSenderKey. An attribute that is present but empty yields an empty key instead.
    metadata.setSenderKey(sealed.hasAttribute(SenderKeyAttribute)
                              ? QByteArray::fromBase64(sealed.attribute(SenderKeyAttribute).toLatin1())
                              : DefaultSenderKey.toByteArray());
    return metadata;
}

QString FakeEncryption::sensitiveMarker()
{
    return u"plain copy, must stay local"_s;
}

bool FakeEncryption::isSealed(const QDomElement &element)
{
    return !Korvi::Private::firstChildElement(element, u"sealed", ns()).isNull();
}

// Returns a null element when there is no sealed child or when the decoded payload is not
// well-formed XML; decrypt(), handleStanza() and handleMessage() test for that.
QDomElement FakeEncryption::unseal(const QDomElement &element)
{
    const auto sealed = Korvi::Private::firstChildElement(element, u"sealed", ns());
    QDomDocument document;
    // The `true` turns on namespace processing, so that the inner elements can later be matched by
    // namespace.
    if (sealed.isNull()
        || !document.setContent(QByteArray::fromBase64(sealed.text().toLatin1()), true)) {
        return {};
    }
    auto inner = document.documentElement();
    // The server stamped the outer stanza; the sealed copy cannot be trusted for addresses.
    for (const auto &name : {u"from"_s, u"to"_s, u"id"_s, u"type"_s}) {
        // Removing first matters when the outer stanza lacks the attribute: a payload sealed with
        // type='chat' inside an outer stanza without a type comes out without a type.
        inner.removeAttribute(name);
        if (element.hasAttribute(name)) {
            inner.setAttribute(name, element.attribute(name));
        }
    }
    return inner;
}

KorviTask<KorviE2eeExtension::MessageEncryptResult>
FakeEncryption::encryptMessage(KorviMessage &&message,
                               const std::optional<KorviSendStanzaParams> &params)
{
    // Recorded before the failure check, so attempts that end in encryptionFailure are listed as
    // well.
    encrypted.append(Korvi::Private::serializeXml(message));
    lastParams = params;
    // Runs before encryptionFailure and senderKey are read, so the callback can still change the
    // outcome of the call in progress.
    if (whileWorking) {
        whileWorking();
    }
    if (encryptionFailure) {
        return Korvi::Private::makeReadyTask(MessageEncryptResult(*encryptionFailure));
    }
    // Only the recipient, id and type are repeated outside; everything else of the message travels
    // in the sealed payload alone.
    auto sealed = std::make_unique<KorviMessage>();
    sealed->setTo(message.to());
    sealed->setId(message.id());
    sealed->setType(message.type());
    sealed->setBody(sensitiveMarker());
    // isEncrypted(const KorviMessage &) looks at this namespace and not at the payload, so without
    // it decrypt() would answer NotEncrypted.
    sealed->setEncryptionMethodNs(ns());
    sealed->setExtensions({sealedElement(Korvi::Private::serializeXml(message), senderKey)});
    return Korvi::Private::makeReadyTask(MessageEncryptResult(std::move(sealed)));
}

KorviTask<KorviE2eeExtension::MessageDecryptResult>
FakeEncryption::decryptMessage(KorviMessage &&message)
{
    decryptionRequests.append(message);
    if (holdMessageDecryptions) {
        KorviPromise<MessageDecryptResult> promise;
        auto task = promise.task();
        // The key is the position of the message just appended: the third request is held under 2.
        // The task is taken before the promise moves into the hash. Removing entries from
        // decryptionRequests while decryptions are held would break this pairing.
        m_heldDecryptions.insert(decryptionRequests.size() - 1, std::move(promise));
        return task;
    }
    return Korvi::Private::makeReadyTask(decrypt(message));
}

// The index must name a decryption that is still held. take() removes the promise, so each one
// finishes once, and the message is decrypted now rather than when it was requested.
void FakeEncryption::releaseDecryption(qsizetype index)
{
    auto promise = m_heldDecryptions.take(index);
    promise.finish(decrypt(decryptionRequests.at(index)));
}

// Goes through XML because unseal() works on DOM elements. The result is parsed from the inner
// stanza alone, so the marker body of the outer message does not survive. A message with the
// encryption namespace but no usable payload gives an error, not NotEncrypted.
KorviE2eeExtension::MessageDecryptResult FakeEncryption::decrypt(const KorviMessage &message)
{
    if (!isEncrypted(message)) {
        return NotEncrypted {};
    }
    QDomDocument document;
    document.setContent(Korvi::Private::serializeXml(message), true);
    const auto inner = unseal(document.documentElement());
    if (inner.isNull()) {
        return KorviError {u"The sealed payload does not unseal."_s, {}};
    }
    KorviMessage plain;
    plain.parse(inner);
    return plain;
}

KorviTask<KorviE2eeExtension::IqEncryptResult>
FakeEncryption::encryptIq(KorviIq &&iq, const std::optional<KorviSendStanzaParams> &params)
{
    encrypted.append(Korvi::Private::serializeXml(iq));
    lastParams = params;
    if (whileWorking) {
        whileWorking();
    }
    if (encryptionFailure) {
        return Korvi::Private::makeReadyTask(IqEncryptResult(*encryptionFailure));
    }
    auto sealed = std::make_unique<KorviIq>(iq.type());
    sealed->setTo(iq.to());
    sealed->setId(iq.id());
    // An IQ gets no encryption namespace; the receiving side recognises it by the sealed element
    // itself.
    sealed->setExtensions({sealedElement(Korvi::Private::serializeXml(iq), senderKey)});
    return Korvi::Private::makeReadyTask(IqEncryptResult(std::move(sealed)));
}

KorviTask<KorviE2eeExtension::IqDecryptResult> FakeEncryption::decryptIq(const QDomElement &element)
{
    if (whileWorking) {
        whileWorking();
    }
    // Checked before isSealed(), so a set failure is returned for unsealed elements too.
    if (decryptionFailure) {
        return Korvi::Private::makeReadyTask(IqDecryptResult(*decryptionFailure));
    }
    if (!isSealed(element)) {
        return Korvi::Private::makeReadyTask(IqDecryptResult(NotEncrypted {}));
    }
    return Korvi::Private::makeReadyTask(IqDecryptResult(unseal(element)));
}

bool FakeEncryption::isEncrypted(const QDomElement &element)
{
    return isSealed(element);
}

bool FakeEncryption::isEncrypted(const KorviMessage &message)
{
    return message.encryptionMethodNs() == ns();
}

bool FakeEncryption::handleStanza(const QDomElement &element,
                                  const std::optional<KorviE2eeMetadata> &e2eeMetadata)
{
    // Metadata means the stanza has already been decrypted; declining it keeps it from being
    // unsealed and injected a second time.
    if (e2eeMetadata || !isSealed(element)) {
        return false;
    }
    const auto plain = unseal(element);
    if (plain.isNull()) {
        return false;
    }
    ++injected;
    if (element.tagName() == u"iq") {
        injectIq(plain, metadataOf(element));
        return true;
    }
    if (element.tagName() == u"message") {
        KorviMessage message;
        message.parse(plain);
        // Must precede the injection, which moves the message away and hands it to handlers that
        // check the metadata.
        message.setE2eeMetadata(metadataOf(element));
        injectMessage(std::move(message));
        return true;
    }
    return false;
}

bool FakeEncryption::handleMessage(const KorviMessage &message)
{
    if (message.e2eeMetadata() || !isEncrypted(message)) {
        return false;
    }
    // Serialised back to XML because unseal() and metadataOf() both need the outer element.
    QDomDocument document;
    document.setContent(Korvi::Private::serializeXml(message), true);
    const auto element = document.documentElement();
    const auto plain = unseal(element);
    if (plain.isNull()) {
        return false;
    }
    KorviMessage unsealed;
    unsealed.parse(plain);
    // The carbon flag belongs to the received object, not to the sealed XML, so parse() cannot
    // restore it.
    unsealed.setCarbonForwarded(message.isCarbonForwarded());
    unsealed.setE2eeMetadata(metadataOf(element));
    ++injected;
    injectMessage(std::move(unsealed));
    return true;
}

} // namespace KorviTest
