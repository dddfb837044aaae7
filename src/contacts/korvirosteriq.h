// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvixmltag.h"

#include <QList>
#include <QSet>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class KorviRosterIqPrivate;

// The roster IQ (RFC 6121, "jabber:iq:roster"): roster requests, results and pushes with the
// roster version and the items, including the MIX roster annotation ("urn:xmpp:mix:roster:0").
class KORVICORE_EXPORT KorviRosterIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"query", u"jabber:iq:roster"};

    class ItemPrivate;

    // One contact of the roster.
    class KORVICORE_EXPORT Item
    {
    public:
        // The "subscription" attribute; NotSet stands for no attribute.
        enum SubscriptionType : int {
            None = 0,
            From = 1,
            To = 2,
            Both = 3,
            Remove = 4,
            NotSet = 8,
        };

        Item();
        Item(const Item &);
        Item(Item &&) noexcept;
        ~Item();
        Item &operator=(const Item &);
        Item &operator=(Item &&) noexcept;

        QString bareJid() const;
        void setBareJid(const QString &bareJid);

        // The display name.
        QString name() const;
        void setName(const QString &name);

        // The roster groups: a set, written sorted (by UTF-16 code units).
        QSet<QString> groups() const;
        void setGroups(const QSet<QString> &groups);

        SubscriptionType subscriptionType() const;
        void setSubscriptionType(SubscriptionType type);

        // The pending-subscription state ("ask"), kept as text.
        QString subscriptionStatus() const;
        void setSubscriptionStatus(const QString &status);

        // A pre-approved subscription ("approved").
        bool isApproved() const;
        void setIsApproved(bool approved);

        // Whether the item is a MIX channel, and the own participant id in it.
        bool isMixChannel() const;
        void setIsMixChannel(bool isMixChannel);
        QString mixParticipantId() const;
        void setMixParticipantId(const QString &participantId);

        // The wire string of the subscription type; empty for NotSet. A value outside the enum
        // logs a warning and gives an empty string.
        QString getSubscriptionTypeStr() const;
        // Sets the type from its wire string (exact, case-sensitive); an empty string gives
        // NotSet. Any other text logs a warning and leaves the type unchanged.
        void setSubscriptionTypeFromStr(const QString &type);

        // Reads an "item" element; MIX fields are only touched when the item has a channel.
        void parse(const QDomElement &element);
        void toXml(QXmlStreamWriter *writer) const;
        // With `declareNamespace`, the item declares "jabber:iq:roster" itself (for items that
        // stand outside a roster query).
        void toXml(QXmlStreamWriter *writer, bool declareNamespace) const;

    private:
        QSharedDataPointer<ItemPrivate> d;
    };

    // A "get" IQ with no items, no version and no MIX annotation.
    KorviRosterIq();
    KorviRosterIq(const KorviRosterIq &);
    KorviRosterIq(KorviRosterIq &&) noexcept;
    ~KorviRosterIq() override;
    KorviRosterIq &operator=(const KorviRosterIq &);
    KorviRosterIq &operator=(KorviRosterIq &&) noexcept;

    void addItem(const Item &item);
    QList<Item> items() const;
    void setItems(const QList<Item> &items);

    // The roster version ("ver"), or an empty string when unset.
    QString version() const;
    // The version as stored: set-but-empty differs from unset.
    std::optional<QString> versionOpt() const;
    void setVersion(std::optional<QString> version);

    // Whether the parsed IQ had a "query" child at all.
    bool hasQuery() const;
    void setHasQuery(bool hasQuery);

    // Whether the query asks for MIX channel annotations.
    bool mixAnnotate() const;
    void setMixAnnotate(bool mixAnnotate);

    // True when the first child element is "query" in "jabber:iq:roster".
    static bool isRosterIq(const QDomElement &element);

    // Reads the first "query" child (any namespace) with its version, items and annotation.
    void parseElementFromChild(const QDomElement &element) override;
    // Always writes the query, with "ver" when the version is set (also when empty).
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviRosterIqPrivate> d;
};
