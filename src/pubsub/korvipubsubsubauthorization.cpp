// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubsubauthorization.h"

#include "korvipubsubform_p.h"

using namespace Korvi::Private;

// Holds the values of a subscription authorization form and maps them to data form fields through
// one table. Both directions use that table: parseField reads a field into this shared block and
// serializeForm writes the block out, so a new value needs a member here and a row in Options.
// Copies of the public class share one block until a setter detaches its own copy.
class KorviPubSubSubAuthorizationPrivate : public QSharedData
{
public:
    // Three states: nullopt while no decision is recorded, true for approval and false for
    // refusal, so false must not be treated as unset.
    std::optional<bool> allowSubscription;
    QString node;
    QString subscriberJid;
    QString subid;
};

namespace {

constexpr QStringView SubAuthorizationFormType
    = u"http://jabber.org/protocol/pubsub#subscribe_authorization";

using Data = KorviPubSubSubAuthorizationPrivate;
using Field = KorviDataForm::Field;

// The values in the order in which they are written.
constexpr auto Options = std::to_array<PubSubFormOption<Data>>({
    formOption<&Data::allowSubscription, Field::Boolean>(u"pubsub#allow"),
    formOption<&Data::node, Field::TextSingle>(u"pubsub#node"),
    formOption<&Data::subid, Field::TextSingle>(u"pubsub#subid"),
    formOption<&Data::subscriberJid, Field::JidSingle>(u"pubsub#subscriber_jid"),
});

} // namespace

KorviPubSubSubAuthorization::KorviPubSubSubAuthorization()
    : d(new KorviPubSubSubAuthorizationPrivate)
{ }

KorviPubSubSubAuthorization::KorviPubSubSubAuthorization(const KorviPubSubSubAuthorization &)
    = default;
// Moving hands over the block and leaves the source with a null pointer, so the source must be
// assigned to before its accessors are used again.
KorviPubSubSubAuthorization::KorviPubSubSubAuthorization(
    KorviPubSubSubAuthorization &&) noexcept = default;
// Defaulted here and not in the header because QSharedDataPointer needs the complete private class
// to delete it.
KorviPubSubSubAuthorization::~KorviPubSubSubAuthorization() = default;
KorviPubSubSubAuthorization &
KorviPubSubSubAuthorization::operator=(const KorviPubSubSubAuthorization &)
    = default;
KorviPubSubSubAuthorization &
KorviPubSubSubAuthorization::operator=(KorviPubSubSubAuthorization &&) noexcept = default;

std::optional<KorviPubSubSubAuthorization>
KorviPubSubSubAuthorization::fromDataForm(const KorviDataForm &form)
{
    KorviPubSubSubAuthorization authorization;
    // Values the form does not carry stay as constructed, so without "pubsub#allow" the decision
    // remains nullopt.
    KorviDataFormBase::fromDataForm(form, authorization);
    return authorization;
}

std::optional<bool> KorviPubSubSubAuthorization::allowSubscription() const
{
    return d->allowSubscription;
}

void KorviPubSubSubAuthorization::setAllowSubscription(std::optional<bool> allow)
{
    d->allowSubscription = allow;
}

QString KorviPubSubSubAuthorization::node() const
{
    return d->node;
}

void KorviPubSubSubAuthorization::setNode(const QString &node)
{
    d->node = node;
}

QString KorviPubSubSubAuthorization::subscriberJid() const
{
    return d->subscriberJid;
}

void KorviPubSubSubAuthorization::setSubscriberJid(const QString &jid)
{
    d->subscriberJid = jid;
}

QString KorviPubSubSubAuthorization::subid() const
{
    return d->subid;
}

void KorviPubSubSubAuthorization::setSubid(const QString &subid)
{
    d->subid = subid;
}

QString KorviPubSubSubAuthorization::formType() const
{
    return SubAuthorizationFormType.toString();
}

bool KorviPubSubSubAuthorization::parseField(const KorviDataForm::Field &field)
{
    return readFormField(Options, *d, field);
}

void KorviPubSubSubAuthorization::serializeForm(KorviDataForm &form) const
{
    writeFormFields(Options, *d, form);
}
