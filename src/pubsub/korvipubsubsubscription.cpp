// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubsubscription.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvipubsub_p.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Holds one publish-subscribe subscription as an implicitly shared value and converts it between
// its fields and its XML element. isSubscription() decides by namespace and attributes whether an
// element qualifies, parse() copies the element into the shared data, and toXml() writes the
// fields out again. parse() does not repeat the checks of isSubscription(), so a caller that needs
// a well-formed element has to ask that first. Both read the state through stateFromString(),
// which looks it up in the table below.
template<> struct Korvi::Private::EnumTable<KorviPubSubSubscription::State>
{
    using S = KorviPubSubSubscription::State;
    static constexpr auto rows = enumRows<S>({
        {S::Invalid, u""},
        {S::None, u"none"},
        {S::Pending, u"pending"},
        {S::Subscribed, u"subscribed"},
        {S::Unconfigured, u"unconfigured"},
    });
};

namespace {

// The four states that can be written; an empty text is no state.
std::optional<KorviPubSubSubscription::State> stateFromString(const QString &text)
{
    const auto state = enumFromString<KorviPubSubSubscription::State>(text);
    // Invalid is a row of the table, so a lookup can succeed with it. Turning it into nothing lets
    // isSubscription() reject such a text just like an unknown one.
    if (state == KorviPubSubSubscription::State::Invalid) {
        return std::nullopt;
    }
    return state;
}

} // namespace

// This is an aggregate without default values for the two enums; the constructor of
// KorviPubSubSubscription fills the members by position, so a change of their order here must be
// repeated there.
class KorviPubSubSubscriptionPrivate : public QSharedData
{
public:
    QString jid;
    QString node;
    QString subId;
    QDateTime expiry;
    KorviPubSubSubscription::State state;
    KorviPubSubSubscription::ConfigurationSupport configurationSupport;
};

// The leading empty braces initialise the QSharedData base, and the remaining values follow the
// member order of the private class.
KorviPubSubSubscription::KorviPubSubSubscription(const QString &jid, const QString &node,
                                                 const QString &subId, State state,
                                                 ConfigurationSupport configurationSupport,
                                                 const QDateTime &expiry)
    : d(new KorviPubSubSubscriptionPrivate {
        {}, jid, node, subId, expiry, state, configurationSupport})
{ }

// The special members are defaulted here because QSharedDataPointer needs the complete private
// class to copy or delete it. A moved-from object has a null d and may only be assigned to or
// destroyed.
KorviPubSubSubscription::KorviPubSubSubscription(const KorviPubSubSubscription &) = default;
KorviPubSubSubscription::KorviPubSubSubscription(KorviPubSubSubscription &&) noexcept = default;
KorviPubSubSubscription::~KorviPubSubSubscription() = default;
KorviPubSubSubscription &KorviPubSubSubscription::operator=(const KorviPubSubSubscription &)
    = default;
KorviPubSubSubscription &
KorviPubSubSubscription::operator=(KorviPubSubSubscription &&) noexcept = default;

QString KorviPubSubSubscription::jid() const
{
    return d->jid;
}

void KorviPubSubSubscription::setJid(const QString &jid)
{
    // In a non-const method d-> detaches first, so this and the other setters leave copies that
    // shared the data unchanged.
    d->jid = jid;
}

QString KorviPubSubSubscription::node() const
{
    return d->node;
}

void KorviPubSubSubscription::setNode(const QString &node)
{
    d->node = node;
}

QString KorviPubSubSubscription::subId() const
{
    return d->subId;
}

void KorviPubSubSubscription::setSubId(const QString &subId)
{
    d->subId = subId;
}

KorviPubSubSubscription::State KorviPubSubSubscription::state() const
{
    return d->state;
}

void KorviPubSubSubscription::setState(State state)
{
    d->state = state;
}

QDateTime KorviPubSubSubscription::expiry() const
{
    return d->expiry;
}

void KorviPubSubSubscription::setExpiry(const QDateTime &expiry)
{
    d->expiry = expiry;
}

KorviPubSubSubscription::ConfigurationSupport KorviPubSubSubscription::configurationSupport() const
{
    return d->configurationSupport;
}

void KorviPubSubSubscription::setConfigurationSupport(ConfigurationSupport support)
{
    d->configurationSupport = support;
}

bool KorviPubSubSubscription::isConfigurationSupported() const
{
    return d->configurationSupport != ConfigurationSupport::Unavailable;
}

bool KorviPubSubSubscription::isConfigurationRequired() const
{
    // The two conditions are independent: with state Unconfigured and support Unavailable this is
    // true while isConfigurationSupported() is false.
    return d->configurationSupport == ConfigurationSupport::Required
        || d->state == State::Unconfigured;
}

bool KorviPubSubSubscription::isSubscription(const QDomElement &element)
{
    if (element.tagName() != u"subscription") {
        return false;
    }
    // Presence and value are tested apart, since a missing attribute is fine outside the owner
    // namespace, whereas a present but unknown one, such as "active", disqualifies the element in
    // every namespace.
    const bool hasState = element.hasAttribute(u"subscription"_s);
    if (hasState && !stateFromString(element.attribute(u"subscription"_s))) {
        return false;
    }
    const auto ns = element.namespaceURI();
    if (ns == PubSubNamespace || ns == PubSubEventNamespace) {
        return element.hasAttribute(u"jid"_s);
    }
    if (ns == PubSubOwnerNamespace) {
        return element.hasAttribute(u"jid"_s) && hasState;
    }
    return false;
}

void KorviPubSubSubscription::parse(const QDomElement &element)
{
    // Dereferencing d detaches once here. Below, only fields that belong to the element's
    // namespace are assigned; the others keep what the object held before.
    auto &p = *d;
    p.jid = element.attribute(u"jid"_s);
    // A missing or unknown state becomes Invalid instead of making the parse fail.
    p.state = stateFromString(element.attribute(u"subscription"_s)).value_or(State::Invalid);

    const auto ns = element.namespaceURI();
    if (ns != PubSubNamespace && ns != PubSubEventNamespace) {
        return;
    }
    p.node = element.attribute(u"node"_s);
    p.subId = element.attribute(u"subid"_s);

    if (ns == PubSubEventNamespace) {
        if (element.hasAttribute(u"expiry"_s)) {
            p.expiry = KorviUtils::datetimeFromString(element.attribute(u"expiry"_s));
        }
        return;
    }
    // An empty "subscribe-options" gives Available, one with a "required" child gives Required,
    // and none at all gives Unavailable.
    const auto options = firstChildElement(element, u"subscribe-options");
    if (options.isNull()) {
        p.configurationSupport = ConfigurationSupport::Unavailable;
    } else if (firstChildElement(options, u"required").isNull()) {
        p.configurationSupport = ConfigurationSupport::Available;
    } else {
        p.configurationSupport = ConfigurationSupport::Required;
    }
}

void KorviPubSubSubscription::toXml(QXmlStreamWriter *writer) const
{
    const auto &p = *d;
    // An empty optional makes the writer leave the attribute out, so Invalid never reaches the
    // XML.
    const auto state = p.state == State::Invalid ? std::nullopt : std::optional(p.state);
    // Unlike parse(), writing does not depend on a namespace: an object with both an expiry and
    // configuration support yields both.
    XmlWriter(writer).write(Element {
        u"subscription",
        {},
        Attribute {u"jid", p.jid},
        OptionalAttribute {u"node", p.node},
        OptionalAttribute {u"subscription", state},
        OptionalAttribute {u"subid", p.subId},
        OptionalAttribute {u"expiry", p.expiry},
        OptionalContent {
            p.configurationSupport != ConfigurationSupport::Unavailable,
            Element {u"subscribe-options",
                     {},
                     OptionalContent {p.configurationSupport == ConfigurationSupport::Required,
                                      Element {u"required", {}}}},
        },
    });
}
