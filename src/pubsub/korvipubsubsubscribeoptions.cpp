// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubsubscribeoptions.h"

#include "korvipubsubform_p.h"

using namespace Korvi::Private;

using PresenceState = KorviPubSubSubscribeOptions::PresenceState;

// Turns subscribe options into data form fields and back, driven by the Options table. The
// EnumTable specializations pair enumerators with their wire text; the presence rules, a set of
// flags, have their own reader and writer, and the expiry has its own reader. fromDataForm checks
// the form type and then fills a fresh object, while parseField and serializeForm pass the shared
// block to the table helpers. A new option needs a member in the private class and a row in
// Options, and a new enumerator needs a row in its EnumTable.
template<> struct Korvi::Private::EnumTable<PresenceState>
{
    static constexpr auto rows = enumRows<PresenceState>({
        {PresenceState::Online, u"online"},
        {PresenceState::Away, u"away"},
        {PresenceState::Chat, u"chat"},
        {PresenceState::DoNotDisturb, u"dnd"},
        {PresenceState::ExtendedAway, u"xa"},
    });
};

template<> struct Korvi::Private::EnumTable<KorviPubSubSubscribeOptions::SubscriptionType>
{
    using E = KorviPubSubSubscribeOptions::SubscriptionType;
    static constexpr auto rows = enumRows<E>({
        {E::Items, u"items"},
        {E::Nodes, u"nodes"},
    });
};

// The depth travels as text, so One is the string "1" and not a number, while All is "all".
template<> struct Korvi::Private::EnumTable<KorviPubSubSubscribeOptions::SubscriptionDepth>
{
    using E = KorviPubSubSubscribeOptions::SubscriptionDepth;
    static constexpr auto rows = enumRows<E>({
        {E::One, u"1"},
        {E::All, u"all"},
    });
};

// Values shared between copies of the options until a setter detaches. The optional members tell
// unset apart from false or zero; the date and the flags have no such wrapper and start in their
// own empty state.
class KorviPubSubSubscribeOptionsPrivate : public QSharedData
{
public:
    std::optional<bool> notificationsEnabled;
    std::optional<bool> digestsEnabled;
    std::optional<quint32> digestFrequencyMs;
    std::optional<bool> bodyIncluded;
    QDateTime expire;
    // No flags set doubles as unset: writeRules then leaves the field out, so an explicitly empty
    // choice cannot be told from none.
    KorviPubSubSubscribeOptions::PresenceStates notificationRules;
    std::optional<KorviPubSubSubscribeOptions::SubscriptionType> subscriptionType;
    std::optional<KorviPubSubSubscribeOptions::SubscriptionDepth> subscriptionDepth;
};

namespace {

constexpr QStringView SubscribeOptionsFormType
    = u"http://jabber.org/protocol/pubsub#subscribe_options";

using Data = KorviPubSubSubscribeOptionsPrivate;
using Field = KorviDataForm::Field;

// The flags in the order in which they are written.
constexpr PresenceState WireOrder[] = {
    PresenceState::Away,   PresenceState::Chat,         PresenceState::DoNotDisturb,
    PresenceState::Online, PresenceState::ExtendedAway,
};

// Kept with the offset it was sent with.
void readExpire(Data &data, const QVariant &value)
{
    // Text that is not an ISO 8601 date and time gives an invalid QDateTime, which replaces any
    // earlier value.
    data.expire = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

void readRules(Data &data, const QVariant &value)
{
    // Cleared first so that the field replaces the earlier rules instead of adding to them; an
    // empty list therefore leaves no flags.
    data.notificationRules = {};
    for (const auto &text : value.toStringList()) {
        // Unknown texts are skipped without rejecting the rest: "away", "foo", "dnd" gives Away
        // and DoNotDisturb.
        if (const auto state = enumFromString<PresenceState>(text)) {
            data.notificationRules |= *state;
        }
    }
}

void writeRules(const Data &data, KorviDataForm &form, QStringView var)
{
    QStringList values;
    // Flags carry no order, so WireOrder fixes it: rules read as "online", "away" are written as
    // "away", "online". A state missing from that array would be read but not written.
    for (const auto state : WireOrder) {
        if (data.notificationRules.testFlag(state)) {
            values.append(enumToString(state).toString());
        }
    }
    KorviDataFormBase::serializeIfNotEmpty(form, Field::ListMulti, var, values);
}

// The options in the order in which they are written.
constexpr auto Options = std::to_array<PubSubFormOption<Data>>({
    formOption<&Data::notificationsEnabled, Field::Boolean>(u"pubsub#deliver"),
    formOption<&Data::digestsEnabled, Field::Boolean>(u"pubsub#digest"),
    formOption<&Data::digestFrequencyMs, Field::TextSingle>(u"pubsub#digest_frequency"),
    formOption<&Data::expire, Field::TextSingle>(u"pubsub#expire", readExpire),
    formOption<&Data::bodyIncluded, Field::Boolean>(u"pubsub#include_body"),
    {u"pubsub#show-values", readRules, writeRules},
    formOption<&Data::subscriptionType, Field::ListSingle>(u"pubsub#subscription_type"),
    formOption<&Data::subscriptionDepth, Field::ListSingle>(u"pubsub#subscription_depth"),
});

} // namespace

KorviPubSubSubscribeOptions::KorviPubSubSubscribeOptions()
    : d(new KorviPubSubSubscribeOptionsPrivate)
{ }

KorviPubSubSubscribeOptions::KorviPubSubSubscribeOptions(const KorviPubSubSubscribeOptions &)
    = default;
KorviPubSubSubscribeOptions::KorviPubSubSubscribeOptions(
    KorviPubSubSubscribeOptions &&) noexcept = default;
KorviPubSubSubscribeOptions::~KorviPubSubSubscribeOptions() = default;
KorviPubSubSubscribeOptions &
KorviPubSubSubscribeOptions::operator=(const KorviPubSubSubscribeOptions &)
    = default;
KorviPubSubSubscribeOptions &
KorviPubSubSubscribeOptions::operator=(KorviPubSubSubscribeOptions &&) noexcept = default;

std::optional<KorviPubSubSubscribeOptions>
KorviPubSubSubscribeOptions::fromDataForm(const KorviDataForm &form)
{
    // A form of another type is refused before its fields are read, so callers must handle
    // nullopt.
    if (form.formType() != SubscribeOptionsFormType) {
        return std::nullopt;
    }
    KorviPubSubSubscribeOptions options;
    KorviDataFormBase::fromDataForm(form, options);
    return options;
}

std::optional<bool> KorviPubSubSubscribeOptions::notificationsEnabled() const
{
    return d->notificationsEnabled;
}

void KorviPubSubSubscribeOptions::setNotificationsEnabled(std::optional<bool> enabled)
{
    d->notificationsEnabled = enabled;
}

std::optional<bool> KorviPubSubSubscribeOptions::digestsEnabled() const
{
    return d->digestsEnabled;
}

void KorviPubSubSubscribeOptions::setDigestsEnabled(std::optional<bool> enabled)
{
    d->digestsEnabled = enabled;
}

std::optional<quint32> KorviPubSubSubscribeOptions::digestFrequencyMs() const
{
    return d->digestFrequencyMs;
}

// Only stores the interval; digests are switched by setDigestsEnabled, and neither setter touches
// the other's value.
void KorviPubSubSubscribeOptions::setDigestFrequencyMs(std::optional<quint32> frequency)
{
    d->digestFrequencyMs = frequency;
}

std::optional<bool> KorviPubSubSubscribeOptions::bodyIncluded() const
{
    return d->bodyIncluded;
}

void KorviPubSubSubscribeOptions::setBodyIncluded(std::optional<bool> included)
{
    d->bodyIncluded = included;
}

QDateTime KorviPubSubSubscribeOptions::expire() const
{
    return d->expire;
}

void KorviPubSubSubscribeOptions::setExpire(const QDateTime &expire)
{
    d->expire = expire;
}

KorviPubSubSubscribeOptions::PresenceStates KorviPubSubSubscribeOptions::notificationRules() const
{
    return d->notificationRules;
}

// Replaces the whole set; to add one state, combine it with notificationRules() first.
void KorviPubSubSubscribeOptions::setNotificationRules(PresenceStates rules)
{
    d->notificationRules = rules;
}

std::optional<KorviPubSubSubscribeOptions::SubscriptionType>
KorviPubSubSubscribeOptions::subscriptionType() const
{
    return d->subscriptionType;
}

void KorviPubSubSubscribeOptions::setSubscriptionType(std::optional<SubscriptionType> type)
{
    d->subscriptionType = type;
}

std::optional<KorviPubSubSubscribeOptions::SubscriptionDepth>
KorviPubSubSubscribeOptions::subscriptionDepth() const
{
    return d->subscriptionDepth;
}

void KorviPubSubSubscribeOptions::setSubscriptionDepth(std::optional<SubscriptionDepth> depth)
{
    d->subscriptionDepth = depth;
}

QString KorviPubSubSubscribeOptions::formType() const
{
    return SubscribeOptionsFormType.toString();
}

bool KorviPubSubSubscribeOptions::parseField(const KorviDataForm::Field &field)
{
    // The non-const dereference of d detaches the block before the helper writes to it, so other
    // copies keep their values.
    return readFormField(Options, *d, field);
}

void KorviPubSubSubscribeOptions::serializeForm(KorviDataForm &form) const
{
    // In a const method d is dereferenced without detaching, so writing a form makes no copy of
    // the shared block.
    writeFormFields(Options, *d, form);
}
