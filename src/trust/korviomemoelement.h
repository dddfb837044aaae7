// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QByteArray>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviOmemoEnvelopePrivate;
class KorviOmemoElementPrivate;

// The key material for one recipient device of an OMEMO 2 message ("key" element): the
// serialized session message, flagged when it is a key-exchange message.
class KORVICORE_EXPORT KorviOmemoEnvelope
{
public:
    KorviOmemoEnvelope();
    KorviOmemoEnvelope(const KorviOmemoEnvelope &);
    KorviOmemoEnvelope(KorviOmemoEnvelope &&) noexcept;
    ~KorviOmemoEnvelope();
    KorviOmemoEnvelope &operator=(const KorviOmemoEnvelope &);
    KorviOmemoEnvelope &operator=(KorviOmemoEnvelope &&) noexcept;

    uint32_t recipientDeviceId() const;
    void setRecipientDeviceId(uint32_t id);

    // Whether the data is a key-exchange message that sets up a new session.
    bool isUsedForKeyExchange() const;
    void setUsedForKeyExchange(bool isUsed);

    QByteArray data() const;
    void setData(const QByteArray &data);

    // Reads a "key" element into a freshly constructed envelope; never fails.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    // True for "key" in "urn:xmpp:omemo:2".
    static bool isOmemoEnvelope(const QDomElement &element);

private:
    QSharedDataPointer<KorviOmemoEnvelopePrivate> d;
};

// The OMEMO 2 "encrypted" element of "urn:xmpp:omemo:2": the sender's device id, the encrypted
// payload and one envelope per recipient device, grouped by the recipients' bare JIDs.
class KORVICORE_EXPORT KorviOmemoElement
{
public:
    static constexpr KorviXmlTag XmlTag = {u"encrypted", u"urn:xmpp:omemo:2"};

    KorviOmemoElement();
    KorviOmemoElement(const KorviOmemoElement &);
    KorviOmemoElement(KorviOmemoElement &&) noexcept;
    ~KorviOmemoElement();
    KorviOmemoElement &operator=(const KorviOmemoElement &);
    KorviOmemoElement &operator=(KorviOmemoElement &&) noexcept;

    uint32_t senderDeviceId() const;
    void setSenderDeviceId(uint32_t id);

    // The encrypted content; empty for messages that only carry key material.
    QByteArray payload() const;
    void setPayload(const QByteArray &payload);

    // Stores the envelope under the bare form of the JID, ahead of the envelopes already held for
    // that JID.
    void addEnvelope(const QString &recipientJid, const KorviOmemoEnvelope &envelope);
    // The most recently added envelope for the device among those held under this JID, whose
    // local part and domain may be spelt in any letter case (it is not reduced to its bare form:
    // pass a bare JID).
    std::optional<KorviOmemoEnvelope> searchEnvelope(const QString &recipientJid,
                                                     uint32_t recipientDeviceId) const;

    // Reads an "encrypted" element into a freshly constructed element (the caller checks the
    // element's name with isOmemoElement()); never fails, missing parts keep their defaults.
    void parse(const QDomElement &element);
    // Writes the "encrypted" element: one "keys" per JID in JID order, each with its envelopes
    // by recipient device ID (envelopes of one device in the order they were added). The same
    // envelopes give the same bytes however they were added, and reading what was written holds
    // them as before.
    void toXml(QXmlStreamWriter *writer) const;

    // True for "encrypted" in "urn:xmpp:omemo:2".
    static bool isOmemoElement(const QDomElement &element);

private:
    QSharedDataPointer<KorviOmemoElementPrivate> d;
};
