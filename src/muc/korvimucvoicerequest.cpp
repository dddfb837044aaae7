// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucvoicerequest.h"

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QStringView Role = u"muc#role";
constexpr QStringView Jid = u"muc#jid";
constexpr QStringView Nick = u"muc#roomnick";
constexpr QStringView RequestAllow = u"muc#request_allow";

} // namespace

// Copies of a request share one such object; a setter writes through the non-const d pointer,
// which first detaches, so a change to one copy never shows in another.
class KorviMucVoiceRequestPrivate : public QSharedData
{
public:
    QString jid;
    QString nick;
    // Three states: unset means no decision, while false is an explicit refusal.
    std::optional<bool> requestAllow;
};

KorviMucVoiceRequest::KorviMucVoiceRequest()
    : d(new KorviMucVoiceRequestPrivate)
{ }
// The copy, move and destruction members are defaulted here because QSharedDataPointer needs the
// complete private class to copy or delete it.
KorviMucVoiceRequest::KorviMucVoiceRequest(const KorviMucVoiceRequest &) = default;
KorviMucVoiceRequest::KorviMucVoiceRequest(KorviMucVoiceRequest &&) noexcept = default;
KorviMucVoiceRequest::~KorviMucVoiceRequest() = default;
KorviMucVoiceRequest &KorviMucVoiceRequest::operator=(const KorviMucVoiceRequest &) = default;
KorviMucVoiceRequest &KorviMucVoiceRequest::operator=(KorviMucVoiceRequest &&) noexcept = default;

std::optional<KorviMucVoiceRequest> KorviMucVoiceRequest::fromDataForm(const KorviDataForm &form)
{
    // Starts with empty strings and no decision, so a member whose field is absent from the form
    // stays that way.
    KorviMucVoiceRequest request;
    KorviDataFormBase::fromDataForm(form, request);
    return request;
}

QString KorviMucVoiceRequest::jid() const
{
    return d->jid;
}

void KorviMucVoiceRequest::setJid(const QString &jid)
{
    d->jid = jid;
}

QString KorviMucVoiceRequest::nick() const
{
    return d->nick;
}

void KorviMucVoiceRequest::setNick(const QString &nick)
{
    d->nick = nick;
}

std::optional<bool> KorviMucVoiceRequest::requestAllow() const
{
    return d->requestAllow;
}

void KorviMucVoiceRequest::setRequestAllow(std::optional<bool> requestAllow)
{
    d->requestAllow = requestAllow;
}

KorviDataForm KorviMucVoiceRequest::toDataForm() const
{
    auto form = KorviDataFormBase::toDataForm();
    // Set after the base has built the form, so this type wins over whatever type the base gave
    // it.
    form.setType(KorviDataForm::Submit);
    return form;
}

QString KorviMucVoiceRequest::formType() const
{
    return u"http://jabber.org/protocol/muc#request"_s;
}

bool KorviMucVoiceRequest::parseField(const KorviDataForm::Field &field)
{
    // Checked before the keys, so a hidden field named "muc#jid" leaves the JID untouched.
    if (field.type() == KorviDataForm::Field::Hidden) {
        return false;
    }
    // The requested role is always "participant", so "muc#role" is not taken.
    const auto key = field.key();
    // If a key occurs twice, the later field overwrites the earlier one.
    if (key == Jid) {
        d->jid = field.value().toString();
    } else if (key == Nick) {
        d->nick = field.value().toString();
    } else if (key == RequestAllow) {
        // The field counts as taken whatever parseBool() makes of its value.
        d->requestAllow = parseBool(field.value());
    } else {
        return false;
    }
    return true;
}

void KorviMucVoiceRequest::serializeForm(KorviDataForm &form) const
{
    using Type = KorviDataForm::Field::Type;
    serializeValue(form, Type::ListSingle, Role.toString(), u"participant"_s);
    serializeIfNotEmpty(form, Type::JidSingle, Jid, d->jid);
    serializeIfNotEmpty(form, Type::TextSingle, Nick, d->nick);
    // Tests whether a decision exists, not what it is: false still writes the field, and only an
    // unset value leaves it out.
    if (d->requestAllow) {
        serializeValue(form, Type::Boolean, RequestAllow.toString(), *d->requestAllow);
    }
}
