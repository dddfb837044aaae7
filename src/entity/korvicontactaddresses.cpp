// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicontactaddresses.h"

#include <array>

using namespace Qt::Literals::StringLiterals;

namespace {

// Keeps seven address lists in one array indexed by Kind and maps them to and from the list-multi
// fields of a data form. Reading starts in the static fromDataForm(), which checks the form type
// and lets the base class fill an empty object; parseField() stores one field at a time.
// serializeForm() walks the same table the other way, so both directions rely on FieldVars having
// the order of Kind. The named getters and setters are fixed indexes into that array.
enum Kind {
    Abuse,
    Admin,
    Feedback,
    Sales,
    Security,
    Status,
    Support,
    // Stays last so that its value is the number of kinds, here 7; it sizes both arrays and bounds
    // both loops. A new kind goes before it, with its var at the same position in FieldVars: a
    // forgotten var still compiles and leaves an empty view at the end of the table.
    KindCount,
};

// The field vars, in the order of Kind, which is also the order they are written in.
constexpr std::array<QStringView, KindCount> FieldVars = {
    u"abuse-addresses",    u"admin-addresses",  u"feedback-addresses", u"sales-addresses",
    u"security-addresses", u"status-addresses", u"support-addresses",
};

constexpr QStringView ServerInfoFormType = u"http://jabber.org/network/serverinfo";

} // namespace

class KorviContactAddressesPrivate : public QSharedData
{
public:
    std::array<QList<QString>, KindCount> addresses;
};

KorviContactAddresses::KorviContactAddresses()
    : d(new KorviContactAddressesPrivate)
{ }

// The copy, move and destroy members are defaulted here and not in the header because
// QSharedDataPointer needs the complete private class to copy or delete it.
KorviContactAddresses::KorviContactAddresses(const KorviContactAddresses &) = default;
KorviContactAddresses::KorviContactAddresses(KorviContactAddresses &&) noexcept = default;
KorviContactAddresses::~KorviContactAddresses() = default;
KorviContactAddresses &KorviContactAddresses::operator=(const KorviContactAddresses &) = default;
KorviContactAddresses &
KorviContactAddresses::operator=(KorviContactAddresses &&) noexcept = default;

std::optional<KorviContactAddresses> KorviContactAddresses::fromDataForm(const KorviDataForm &form)
{
    if (form.formType() != ServerInfoFormType) {
        return std::nullopt;
    }
    KorviContactAddresses addresses;
    // The qualification is needed: the static fromDataForm() of this class hides the one of the
    // base class.
    KorviDataFormBase::fromDataForm(form, addresses);
    return addresses;
}

QList<QString> KorviContactAddresses::abuseAddresses() const
{
    return d->addresses[Abuse];
}

void KorviContactAddresses::setAbuseAddresses(const QList<QString> &addresses)
{
    // Non-const access through d detaches first, so copies that shared the data keep their old
    // list. The same holds for the other setters.
    d->addresses[Abuse] = addresses;
}

QList<QString> KorviContactAddresses::adminAddresses() const
{
    return d->addresses[Admin];
}

void KorviContactAddresses::setAdminAddresses(const QList<QString> &addresses)
{
    d->addresses[Admin] = addresses;
}

QList<QString> KorviContactAddresses::feedbackAddresses() const
{
    return d->addresses[Feedback];
}

void KorviContactAddresses::setFeedbackAddresses(const QList<QString> &addresses)
{
    d->addresses[Feedback] = addresses;
}

QList<QString> KorviContactAddresses::salesAddresses() const
{
    return d->addresses[Sales];
}

void KorviContactAddresses::setSalesAddresses(const QList<QString> &addresses)
{
    d->addresses[Sales] = addresses;
}

QList<QString> KorviContactAddresses::securityAddresses() const
{
    return d->addresses[Security];
}

void KorviContactAddresses::setSecurityAddresses(const QList<QString> &addresses)
{
    d->addresses[Security] = addresses;
}

QList<QString> KorviContactAddresses::statusAddresses() const
{
    return d->addresses[Status];
}

void KorviContactAddresses::setStatusAddresses(const QList<QString> &addresses)
{
    d->addresses[Status] = addresses;
}

QList<QString> KorviContactAddresses::supportAddresses() const
{
    return d->addresses[Support];
}

void KorviContactAddresses::setSupportAddresses(const QList<QString> &addresses)
{
    d->addresses[Support] = addresses;
}

QString KorviContactAddresses::formType() const
{
    return ServerInfoFormType.toString();
}

bool KorviContactAddresses::parseField(const KorviDataForm::Field &field)
{
    // The type is tested before the key, so a field named "abuse-addresses" of another type is
    // refused as well.
    if (field.type() != KorviDataForm::Field::ListMulti) {
        return false;
    }
    const auto key = field.key();
    for (int kind = 0; kind < KindCount; ++kind) {
        // The position in the table is the Kind: "feedback-addresses" matches at 2, which is
        // Feedback, and its values land in that list.
        if (key == FieldVars[kind]) {
            d->addresses[kind] = field.value().toStringList();
            return true;
        }
    }
    return false;
}

void KorviContactAddresses::serializeForm(KorviDataForm &form) const
{
    // The output order is that of Kind, whatever order the setters were called in: with support
    // and abuse set, abuse is written first.
    for (int kind = 0; kind < KindCount; ++kind) {
        serializeIfNotEmpty(form, KorviDataForm::Field::ListMulti, FieldVars[kind],
                            d->addresses[kind]);
    }
}
