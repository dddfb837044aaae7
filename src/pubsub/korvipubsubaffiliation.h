// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QSharedDataPointer>
#include <QString>

#include <cstdint>

class QDomElement;
class QXmlStreamWriter;
class KorviPubSubAffiliationPrivate;

// One "affiliation" entry of a publish-subscribe affiliation list (XEP-0060). In
// "http://jabber.org/protocol/pubsub" it is the requesting entity's affiliation with a node;
// in "http://jabber.org/protocol/pubsub#owner" an entity's affiliation with the node that the
// owner asked about. The element takes the namespace of its enclosing "pubsub" element.
class KORVICORE_EXPORT KorviPubSubAffiliation
{
public:
    enum class Affiliation : std::uint8_t {
        None,
        Member,
        Outcast,
        Owner,
        Publisher,
        PublishOnly,
    };

    KorviPubSubAffiliation(Affiliation type = Affiliation::None, const QString &node = {},
                           const QString &jid = {});
    KorviPubSubAffiliation(const KorviPubSubAffiliation &);
    KorviPubSubAffiliation(KorviPubSubAffiliation &&) noexcept;
    ~KorviPubSubAffiliation();
    KorviPubSubAffiliation &operator=(const KorviPubSubAffiliation &);
    KorviPubSubAffiliation &operator=(KorviPubSubAffiliation &&) noexcept;

    // The affiliation ("affiliation").
    Affiliation type() const;
    void setType(Affiliation type);

    // The node ("node"), in the entity's own list.
    QString node() const;
    void setNode(const QString &node);

    // The affiliated entity ("jid"), in a node owner's list.
    QString jid() const;
    void setJid(const QString &jid);

    // True for "affiliation" with a known affiliation and, in the plain namespace, a "node",
    // in the owner namespace a "jid"; false in any other namespace.
    static bool isAffiliation(const QDomElement &element);
    // Reads the attributes; an unknown affiliation reads as None. Neither the tag nor the
    // namespace is checked.
    void parse(const QDomElement &element);
    // Writes "affiliation" with the affiliation, and "node" and "jid" when not empty.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviPubSubAffiliationPrivate> d;
};
