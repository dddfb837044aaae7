// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korvimessage.h"
#include "korvipubsubbaseitem.h"
#include "korvipubsubsubscription.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class KorviPubSubEventBasePrivate;

// A publish-subscribe event notification (XEP-0060): a message whose "event" element in
// "http://jabber.org/protocol/pubsub#event" holds one event: published items, retractions, a
// node's configuration, its deletion or purge, or a subscription change. Everything but the
// items lives here; KorviPubSubEvent<T> adds the items of one item class.
//
// The event belongs to the sensitive part of the message: it is read and written with
// Korvi::AllParts and Korvi::SensitivePart, never with Korvi::PublicPart.
class KORVICORE_EXPORT KorviPubSubEventBase : public KorviMessage
{
public:
    enum class EventType : std::uint8_t {
        Configuration,
        Delete,
        Items,
        // An "items" element whose first child is "retract".
        Retract,
        Purge,
        Subscription,
    };

    // A message of type normal carrying an event of this type for the node.
    KorviPubSubEventBase(EventType type = EventType::Items, const QString &node = {});
    KorviPubSubEventBase(const KorviPubSubEventBase &);
    KorviPubSubEventBase(KorviPubSubEventBase &&) noexcept;
    ~KorviPubSubEventBase() override;
    KorviPubSubEventBase &operator=(const KorviPubSubEventBase &);
    KorviPubSubEventBase &operator=(KorviPubSubEventBase &&) noexcept;

    EventType eventType() const;
    void setEventType(EventType type);

    // "node" of the event element (not read for subscription changes).
    QString node() const;
    void setNode(const QString &node);

    // The ids of the retracted items.
    QList<QString> retractIds() const;
    void setRetractIds(const QList<QString> &retractIds);

    // "uri" of the "redirect" of a deletion.
    QString redirectUri() const;
    void setRedirectUri(const QString &redirectUri);

    // The subscription of a subscription change.
    std::optional<KorviPubSubSubscription> subscription() const;
    void setSubscription(const std::optional<KorviPubSubSubscription> &subscription);

    // The node's configuration of a configuration event; written with the type it has.
    std::optional<KorviDataForm> configurationForm() const;
    void setConfigurationForm(const std::optional<KorviDataForm> &configurationForm);

    // True for a "message" whose first "event" child in the event namespace starts with a known
    // event element that is well-formed for its type: a "node" for deletions, items and purges,
    // a valid subscription, a redirect with "uri", and items (only "item" children) that pass
    // `isItemValid`, which must be given.
    static bool isPubSubEvent(const QDomElement &message,
                              std::function<bool(const QDomElement &)> isItemValid);

    // Writes the message payloads, then the event (not for Korvi::PublicPart).
    void serializeExtensions(QXmlStreamWriter *writer, Korvi::SceMode mode,
                             const QString &baseNamespace = {}) const override;

protected:
    // Takes the "event" element (not for Korvi::PublicPart); an event element of no known type
    // is refused and stays among the unknown payloads.
    bool parseExtension(const QDomElement &element, Korvi::SceMode mode) override;

    // Reads the items of the "items" element.
    virtual void parseItems(const QDomElement &itemsElement) = 0;
    // Writes the items into the open event element.
    virtual void serializeItems(QXmlStreamWriter *writer) const = 0;

private:
    QSharedDataPointer<KorviPubSubEventBasePrivate> d;
};

// A publish-subscribe event carrying items of the item class T (KorviPubSubBaseItem or a
// subclass of it). Build it default-constructed and call parse() on the message element.
template<typename T = KorviPubSubBaseItem> class KorviPubSubEvent : public KorviPubSubEventBase
{
public:
    using KorviPubSubEventBase::isPubSubEvent;
    using KorviPubSubEventBase::KorviPubSubEventBase;

    QList<T> items() const { return m_items; }
    void setItems(const QList<T> &items) { m_items = items; }

    // isPubSubEvent() with T::isItem() as the item check.
    static bool isPubSubEvent(const QDomElement &message)
    {
        return KorviPubSubEventBase::isPubSubEvent(
            message, [](const QDomElement &item) { return T::isItem(item); });
    }

protected:
    // Every "item" child (any namespace), read by T::parse() without an item check.
    void parseItems(const QDomElement &itemsElement) override
    {
        m_items.append(Korvi::Private::parsePubSubItems<T>(itemsElement));
    }
    void serializeItems(QXmlStreamWriter *writer) const override
    {
        Korvi::Private::serializePubSubItems(m_items, writer);
    }

private:
    QList<T> m_items;
};
