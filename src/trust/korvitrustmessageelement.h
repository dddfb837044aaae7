// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QByteArray>
#include <QList>
#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviTrustMessageKeyOwnerPrivate;
class KorviTrustMessageElementPrivate;

// One key owner of a trust message ("key-owner" element): the owner's JID with the ids of the
// keys to trust and of the keys to distrust.
class KORVICORE_EXPORT KorviTrustMessageKeyOwner
{
public:
    KorviTrustMessageKeyOwner();
    KorviTrustMessageKeyOwner(const KorviTrustMessageKeyOwner &);
    KorviTrustMessageKeyOwner(KorviTrustMessageKeyOwner &&) noexcept;
    ~KorviTrustMessageKeyOwner();
    KorviTrustMessageKeyOwner &operator=(const KorviTrustMessageKeyOwner &);
    KorviTrustMessageKeyOwner &operator=(KorviTrustMessageKeyOwner &&) noexcept;

    QString jid() const;
    // Stores the bare form of the JID.
    void setJid(const QString &jid);

    QList<QByteArray> trustedKeys() const;
    void setTrustedKeys(const QList<QByteArray> &keyIds);

    QList<QByteArray> distrustedKeys() const;
    void setDistrustedKeys(const QList<QByteArray> &keyIds);

    // Reads a "key-owner" element into a freshly constructed key owner; the JID is kept as
    // written. Never fails.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    // True for "key-owner" in "urn:xmpp:tm:1".
    static bool isTrustMessageKeyOwner(const QDomElement &element);

private:
    QSharedDataPointer<KorviTrustMessageKeyOwnerPrivate> d;
};

// A trust message (XEP-0434 "trust-message" element of "urn:xmpp:tm:1"): which keys of which
// JIDs one of the account's devices decided to trust or to distrust, for one usage and one
// encryption protocol.
class KORVICORE_EXPORT KorviTrustMessageElement
{
public:
    static constexpr KorviXmlTag XmlTag = {u"trust-message", u"urn:xmpp:tm:1"};

    KorviTrustMessageElement();
    KorviTrustMessageElement(const KorviTrustMessageElement &);
    KorviTrustMessageElement(KorviTrustMessageElement &&) noexcept;
    ~KorviTrustMessageElement();
    KorviTrustMessageElement &operator=(const KorviTrustMessageElement &);
    KorviTrustMessageElement &operator=(KorviTrustMessageElement &&) noexcept;

    // The namespace of the protocol that uses the message, for example "urn:xmpp:atm:1".
    QString usage() const;
    void setUsage(const QString &usage);

    // The namespace of the encryption the keys belong to, for example "urn:xmpp:omemo:2".
    QString encryption() const;
    void setEncryption(const QString &encryption);

    QList<KorviTrustMessageKeyOwner> keyOwners() const;
    void setKeyOwners(const QList<KorviTrustMessageKeyOwner> &keyOwners);
    void addKeyOwner(const KorviTrustMessageKeyOwner &keyOwner);

    // Reads a "trust-message" element (the caller checks its name with isTrustMessageElement());
    // key owners in another namespace are skipped. Never fails.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    // True for "trust-message" in "urn:xmpp:tm:1".
    static bool isTrustMessageElement(const QDomElement &element);

private:
    QSharedDataPointer<KorviTrustMessageElementPrivate> d;
};
