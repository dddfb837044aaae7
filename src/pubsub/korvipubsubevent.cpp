// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubevent.h"

#include "korvidataform_p.h"
#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvipubsub_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

using EventType = KorviPubSubEventBase::EventType;

// Checks, reads and writes the "event" element of a publish-subscribe notification message.
// isPubSubEvent() tests the structure without touching an object, parseExtension() fills the
// private fields that belong to the event type, and serializeExtensions() writes the same shape
// back. Item contents are left to parseItems() and serializeItems(). The first child element of
// "event" determines the type, and Items and Retract share the tag "items", so every step that
// handles that tag has to keep the two apart.
template<> struct Korvi::Private::EnumTable<EventType>
{
    // "items" finds Items; a retraction is told apart by the content.
    static constexpr auto rows = enumRows<EventType>({
        {EventType::Configuration, u"configuration"},
        {EventType::Delete, u"delete"},
        {EventType::Items, u"items"},
        {EventType::Retract, u"items"},
        {EventType::Purge, u"purge"},
        {EventType::Subscription, u"subscription"},
    });
};

namespace {

bool isEventElement(const QDomElement &element)
{
    return element.tagName() == u"event" && element.namespaceURI() == PubSubEventNamespace;
}

} // namespace

// Which fields carry meaning depends on the event type: retractIds for Retract, redirectUri for
// Delete, the subscription and the form for their own types. The constructor fills this aggregate
// by position, so a new field needs its place there too.
class KorviPubSubEventBasePrivate : public QSharedData
{
public:
    EventType eventType;
    QString node;
    QList<QString> retractIds;
    QString redirectUri;
    std::optional<KorviPubSubSubscription> subscription;
    std::optional<KorviDataForm> configurationForm;
};

KorviPubSubEventBase::KorviPubSubEventBase(EventType type, const QString &node)
    : d(new KorviPubSubEventBasePrivate {{}, type, node, {}, {}, {}, {}})
{
    // This sets the type of the message stanza, which is separate from the event type stored
    // above.
    setType(KorviMessage::Normal);
}

KorviPubSubEventBase::KorviPubSubEventBase(const KorviPubSubEventBase &) = default;
KorviPubSubEventBase::KorviPubSubEventBase(KorviPubSubEventBase &&) noexcept = default;
KorviPubSubEventBase::~KorviPubSubEventBase() = default;
KorviPubSubEventBase &KorviPubSubEventBase::operator=(const KorviPubSubEventBase &) = default;
KorviPubSubEventBase &KorviPubSubEventBase::operator=(KorviPubSubEventBase &&) noexcept = default;

EventType KorviPubSubEventBase::eventType() const
{
    return d->eventType;
}

void KorviPubSubEventBase::setEventType(EventType type)
{
    d->eventType = type;
}

QString KorviPubSubEventBase::node() const
{
    return d->node;
}

void KorviPubSubEventBase::setNode(const QString &node)
{
    d->node = node;
}

QList<QString> KorviPubSubEventBase::retractIds() const
{
    return d->retractIds;
}

void KorviPubSubEventBase::setRetractIds(const QList<QString> &retractIds)
{
    d->retractIds = retractIds;
}

QString KorviPubSubEventBase::redirectUri() const
{
    return d->redirectUri;
}

void KorviPubSubEventBase::setRedirectUri(const QString &redirectUri)
{
    d->redirectUri = redirectUri;
}

std::optional<KorviPubSubSubscription> KorviPubSubEventBase::subscription() const
{
    return d->subscription;
}

void KorviPubSubEventBase::setSubscription(
    const std::optional<KorviPubSubSubscription> &subscription)
{
    d->subscription = subscription;
}

std::optional<KorviDataForm> KorviPubSubEventBase::configurationForm() const
{
    return d->configurationForm;
}

void KorviPubSubEventBase::setConfigurationForm(
    const std::optional<KorviDataForm> &configurationForm)
{
    d->configurationForm = configurationForm;
}

// Static check to run before parsing. isItemValid judges each "item" child and must hold a
// callable: an empty std::function throws when it is called.
bool KorviPubSubEventBase::isPubSubEvent(const QDomElement &message,
                                         std::function<bool(const QDomElement &)> isItemValid)
{
    if (message.tagName() != u"message") {
        return false;
    }
    // A missing "event" or an "event" without children ends in a null element, whose tag name
    // matches no event type, so both are rejected below.
    const auto child
        = firstChildElement(firstChildElement(message, u"event", PubSubEventNamespace));
    const auto type = enumFromString<EventType>(child.tagName());
    if (!type) {
        return false;
    }
    switch (*type) {
    case EventType::Configuration:
        // The node is not required here, which is why serializeExtensions() may leave it out for
        // this type.
        return true;
    case EventType::Subscription:
        return KorviPubSubSubscription::isSubscription(child);
    case EventType::Delete:
        // A deletion without "redirect" is fine, but a "redirect" that is present must say where
        // to.
        if (const auto redirect = firstChildElement(child, u"redirect");
            !redirect.isNull() && !redirect.hasAttribute(u"uri"_s)) {
            return false;
        }
        return child.hasAttribute(u"node"_s);
    case EventType::Items:
    // The lookup by tag gives Items for retractions as well, so they are checked by the same
    // branch.
    case EventType::Retract:
        if (!child.hasAttribute(u"node"_s)) {
            return false;
        }
        // Visits "item" children only. An "items" element that holds nothing but "retract"
        // children passes without a call to isItemValid.
        for (auto item = firstPubSubItemElement(child); !item.isNull();
             item = nextPubSubItemElement(item)) {
            if (!isItemValid(item)) {
                return false;
            }
        }
        return true;
    case EventType::Purge:
        return child.hasAttribute(u"node"_s);
    }
    return false;
}

bool KorviPubSubEventBase::parseExtension(const QDomElement &element, Korvi::SceMode mode)
{
    // The event belongs to the non-public part. In the public pass, and for other elements, the
    // base class decides; serializeExtensions() makes the same split.
    if (mode == Korvi::PublicPart || !isEventElement(element)) {
        return KorviMessage::parseExtension(element, mode);
    }
    const auto child = firstChildElement(element);
    auto type = enumFromString<EventType>(child.tagName());
    // Returns before anything is stored, so an unknown event type leaves the object as it was.
    if (!type) {
        return false;
    }
    // The first child alone settles it: if it is "retract", the ids are read and parseItems() is
    // not called; otherwise the element is treated as Items, also when it is empty.
    if (*type == EventType::Items && firstChildElement(child).tagName() == u"retract") {
        type = EventType::Retract;
    }

    // Dereferencing the non-const pointer detaches the data once, and the writes below go through
    // this reference. Only the fields of the parsed type are replaced; those of other types keep
    // their values, so a fresh object is needed to start from empty ones.
    auto &p = *d;
    p.eventType = *type;
    // A subscription event has its node inside the parsed subscription, and node() is left
    // unchanged.
    if (*type != EventType::Subscription) {
        p.node = child.attribute(u"node"_s);
    }
    switch (*type) {
    case EventType::Configuration:
        p.configurationForm = parseDataFormChild(child);
        break;
    case EventType::Delete:
        if (const auto redirect = firstChildElement(child, u"redirect"); !redirect.isNull()) {
            p.redirectUri = redirect.attribute(u"uri"_s);
        }
        break;
    case EventType::Items:
        parseItems(child);
        break;
    case EventType::Retract:
        p.retractIds
            = parseSingleAttributeElements(child, u"retract", PubSubEventNamespace, u"id"_s);
        break;
    case EventType::Purge:
        break;
    case EventType::Subscription: {
        KorviPubSubSubscription subscription;
        subscription.parse(child);
        p.subscription = std::move(subscription);
        break;
    }
    }
    return true;
}

void KorviPubSubEventBase::serializeExtensions(QXmlStreamWriter *writer, Korvi::SceMode mode,
                                               const QString &baseNamespace) const
{
    KorviMessage::serializeExtensions(writer, mode, baseNamespace);
    // Skipping the event here keeps it out of the public part, where parseExtension() would not
    // read it either.
    if (mode == Korvi::PublicPart) {
        return;
    }

    XmlWriter w(writer);
    const auto &p = *d;
    w.writeStartElement(u"event", PubSubEventNamespace);
    // The subscription object writes its own element, so the generic start tag and node attribute
    // below must be skipped. Only "event" is open at this point, hence the single end.
    if (p.eventType == EventType::Subscription) {
        w.write(p.subscription);
        w.writeEndElement();
        return;
    }

    // Items and Retract both become "items". A Retract event with the id "a1" gives an "items"
    // element with one "retract" child, which parseExtension() turns back into Retract; with no
    // ids it would be read back as Items.
    w.writeStartElement(enumToString(p.eventType));
    // For the other types the attribute is written even when empty, because isPubSubEvent()
    // requires its presence, not a value.
    if (p.eventType != EventType::Configuration || !p.node.isEmpty()) {
        w.writeAttribute(u"node", p.node);
    }
    switch (p.eventType) {
    case EventType::Configuration:
        w.write(p.configurationForm);
        break;
    case EventType::Delete:
        // An empty URI stands for no redirect, so no "redirect" element is written for it.
        if (!p.redirectUri.isEmpty()) {
            w.writeSingleAttributeElement(u"redirect", u"uri", p.redirectUri);
        }
        serializeItems(writer);
        break;
    case EventType::Items:
        serializeItems(writer);
        break;
    case EventType::Retract:
        for (const auto &id : p.retractIds) {
            w.writeSingleAttributeElement(u"retract", u"id", id);
        }
        break;
    case EventType::Purge:
    // Already handled by the early return above; listed so that the switch covers every event
    // type.
    case EventType::Subscription:
        break;
    }
    // Closes the element of the event type first, then "event".
    w.writeEndElement();
    w.writeEndElement();
}
