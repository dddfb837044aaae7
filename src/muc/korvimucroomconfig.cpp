// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucroomconfig.h"

#include "korvienums_p.h"

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::enumFromString;
using Korvi::Private::enumToString;

// Translates the room configuration form of XEP-0045 into typed options and back. parseField()
// finds an option by the field's key and stores the value, and serializeForm() writes the options
// under the same keys, so a changed key or enum word affects both directions. Options held as
// std::optional tell unset, which writes no field, from an explicit value such as false. Texts and
// lists have no such state, and there empty means that nothing is written.
template<> struct Korvi::Private::EnumTable<KorviMucRoomConfig::WhoCanDiscoverJids>
{
    using E = KorviMucRoomConfig::WhoCanDiscoverJids;
    static constexpr auto rows = enumRows<E>({
        {E::Moderators, u"moderators"},
        {E::Anyone, u"anyone"},
    });
};

// The words are the values that travel in the form. Some occur in the table above too, but each
// table belongs to its own enum. C++ requires such a specialisation to stand before the first use
// that would instantiate the template for the type, so both tables come before the functions that
// convert.
template<> struct Korvi::Private::EnumTable<KorviMucRoomConfig::AllowPrivateMessages>
{
    using E = KorviMucRoomConfig::AllowPrivateMessages;
    static constexpr auto rows = enumRows<E>({
        {E::Anyone, u"anyone"},
        {E::Participants, u"participants"},
        {E::Moderators, u"moderators"},
        {E::None, u"none"},
    });
};

namespace {

// Reading and writing share these keys and compare them letter for letter. A misspelled one would
// make parseField() pass over the room's field and serializeForm() send a field the room does not
// know.
constexpr QStringView Name = u"muc#roomconfig_roomname";
constexpr QStringView Description = u"muc#roomconfig_roomdesc";
constexpr QStringView Language = u"muc#roomconfig_lang";
constexpr QStringView Public = u"muc#roomconfig_publicroom";
constexpr QStringView Persistent = u"muc#roomconfig_persistentroom";
constexpr QStringView MembersOnly = u"muc#roomconfig_membersonly";
constexpr QStringView Moderated = u"muc#roomconfig_moderatedroom";
constexpr QStringView PasswordProtected = u"muc#roomconfig_passwordprotectedroom";
constexpr QStringView Password = u"muc#roomconfig_roomsecret";
constexpr QStringView WhoIs = u"muc#roomconfig_whois";
constexpr QStringView ChangeSubject = u"muc#roomconfig_changesubject";
constexpr QStringView AllowInvites = u"muc#roomconfig_allowinvites";
constexpr QStringView AllowPm = u"muc#roomconfig_allowpm";
constexpr QStringView EnableLogging = u"muc#roomconfig_enablelogging";
constexpr QStringView MaxUsers = u"muc#roomconfig_maxusers";
constexpr QStringView Owners = u"muc#roomconfig_roomowners";
constexpr QStringView Admins = u"muc#roomconfig_roomadmins";

// Writes false as well as true and skips only an unset option, so the room can tell a deliberate
// no from an option that was not mentioned.
void serializeOptionalBool(KorviDataForm &form, QStringView key, std::optional<bool> value)
{
    if (value) {
        KorviDataFormBase::serializeValue(form, KorviDataForm::Field::Boolean, key.toString(),
                                          *value);
    }
}

} // namespace

// QSharedData carries the reference count that lets copies of a configuration share one object.
class KorviMucRoomConfigPrivate : public QSharedData
{
public:
    // Texts have no unset state: an empty one is treated as not given and is left out of the form.
    QString name;
    QString description;
    QString language;
    std::optional<bool> isPublic;
    std::optional<bool> isPersistent;
    std::optional<bool> isMembersOnly;
    std::optional<bool> isModerated;
    std::optional<bool> isPasswordProtected;
    QString password;
    std::optional<KorviMucRoomConfig::WhoCanDiscoverJids> whoCanDiscoverJids;
    std::optional<bool> canOccupantsChangeSubject;
    std::optional<bool> canMembersInvite;
    std::optional<KorviMucRoomConfig::AllowPrivateMessages> allowPrivateMessages;
    std::optional<bool> enableLogging;
    // Three cases: unset when no limit was stated, 0 for the form's word none, and any other
    // number for the limit itself.
    std::optional<int32_t> maxUsers;
    QList<QString> owners;
    QList<QString> admins;
};

// A new configuration has every optional unset and every text and list empty, so serializing it
// adds no option field.
KorviMucRoomConfig::KorviMucRoomConfig()
    : d(new KorviMucRoomConfigPrivate)
{ }
// The special members are defaulted here because copying and destroying the data needs the
// complete private class, which only this file defines.
KorviMucRoomConfig::KorviMucRoomConfig(const KorviMucRoomConfig &) = default;
KorviMucRoomConfig::KorviMucRoomConfig(KorviMucRoomConfig &&) noexcept = default;
KorviMucRoomConfig::~KorviMucRoomConfig() = default;
KorviMucRoomConfig &KorviMucRoomConfig::operator=(const KorviMucRoomConfig &) = default;
KorviMucRoomConfig &KorviMucRoomConfig::operator=(KorviMucRoomConfig &&) noexcept = default;

std::optional<KorviMucRoomConfig> KorviMucRoomConfig::fromDataForm(const KorviDataForm &form)
{
    // Starts from an empty configuration: options the form does not mention stay unset, and
    // serializeForm() then leaves them out as well.
    KorviMucRoomConfig config;
    KorviDataFormBase::fromDataForm(form, config);
    return config;
}

QString KorviMucRoomConfig::name() const
{
    return d->name;
}

void KorviMucRoomConfig::setName(const QString &name)
{
    d->name = name;
}

QString KorviMucRoomConfig::description() const
{
    return d->description;
}

void KorviMucRoomConfig::setDescription(const QString &description)
{
    d->description = description;
}

QString KorviMucRoomConfig::language() const
{
    return d->language;
}

void KorviMucRoomConfig::setLanguage(const QString &language)
{
    d->language = language;
}

std::optional<bool> KorviMucRoomConfig::isPublic() const
{
    return d->isPublic;
}

// As with the other optional setters, std::nullopt withdraws the option from the form, while false
// sends an explicit no.
void KorviMucRoomConfig::setPublic(std::optional<bool> isPublic)
{
    d->isPublic = isPublic;
}

std::optional<bool> KorviMucRoomConfig::isPersistent() const
{
    return d->isPersistent;
}

void KorviMucRoomConfig::setPersistent(std::optional<bool> isPersistent)
{
    d->isPersistent = isPersistent;
}

std::optional<bool> KorviMucRoomConfig::isMembersOnly() const
{
    return d->isMembersOnly;
}

void KorviMucRoomConfig::setMembersOnly(std::optional<bool> isMembersOnly)
{
    d->isMembersOnly = isMembersOnly;
}

std::optional<bool> KorviMucRoomConfig::isModerated() const
{
    return d->isModerated;
}

void KorviMucRoomConfig::setModerated(std::optional<bool> isModerated)
{
    d->isModerated = isModerated;
}

std::optional<bool> KorviMucRoomConfig::isPasswordProtected() const
{
    return d->isPasswordProtected;
}

void KorviMucRoomConfig::setPasswordProtected(std::optional<bool> isPasswordProtected)
{
    d->isPasswordProtected = isPasswordProtected;
}

QString KorviMucRoomConfig::password() const
{
    return d->password;
}

// Independent of setPasswordProtected(): neither setter touches the other's value, so a caller who
// wants a protected room sets both.
void KorviMucRoomConfig::setPassword(const QString &password)
{
    d->password = password;
}

std::optional<KorviMucRoomConfig::WhoCanDiscoverJids> KorviMucRoomConfig::whoCanDiscoverJids() const
{
    return d->whoCanDiscoverJids;
}

void KorviMucRoomConfig::setWhoCanDiscoverJids(std::optional<WhoCanDiscoverJids> whoCanDiscoverJids)
{
    d->whoCanDiscoverJids = whoCanDiscoverJids;
}

std::optional<bool> KorviMucRoomConfig::canOccupantsChangeSubject() const
{
    return d->canOccupantsChangeSubject;
}

void KorviMucRoomConfig::setCanOccupantsChangeSubject(std::optional<bool> canOccupantsChangeSubject)
{
    d->canOccupantsChangeSubject = canOccupantsChangeSubject;
}

std::optional<bool> KorviMucRoomConfig::canMembersInvite() const
{
    return d->canMembersInvite;
}

void KorviMucRoomConfig::setCanMembersInvite(std::optional<bool> canMembersInvite)
{
    d->canMembersInvite = canMembersInvite;
}

std::optional<KorviMucRoomConfig::AllowPrivateMessages>
KorviMucRoomConfig::allowPrivateMessages() const
{
    return d->allowPrivateMessages;
}

void KorviMucRoomConfig::setAllowPrivateMessages(
    std::optional<AllowPrivateMessages> allowPrivateMessages)
{
    d->allowPrivateMessages = allowPrivateMessages;
}

std::optional<bool> KorviMucRoomConfig::enableLogging() const
{
    return d->enableLogging;
}

void KorviMucRoomConfig::setEnableLogging(std::optional<bool> enableLogging)
{
    d->enableLogging = enableLogging;
}

std::optional<int32_t> KorviMucRoomConfig::maxUsers() const
{
    return d->maxUsers;
}

// Passing 0 asks for no limit and is written as none; std::nullopt leaves the field out.
void KorviMucRoomConfig::setMaxUsers(std::optional<int32_t> maxUsers)
{
    d->maxUsers = maxUsers;
}

QList<QString> KorviMucRoomConfig::owners() const
{
    return d->owners;
}

// Replaces the whole list. An empty list writes no field, so it does not tell the room to remove
// its owners.
void KorviMucRoomConfig::setOwners(const QList<QString> &owners)
{
    d->owners = owners;
}

QList<QString> KorviMucRoomConfig::admins() const
{
    return d->admins;
}

void KorviMucRoomConfig::setAdmins(const QList<QString> &admins)
{
    d->admins = admins;
}

// The FORM_TYPE value that XEP-0045 defines for room configuration forms.
QString KorviMucRoomConfig::formType() const
{
    return u"http://jabber.org/protocol/muc#roomconfig"_s;
}

// The result tells whether the field is one of the options handled here; when it is false, the
// configuration is unchanged. If a key comes twice, the later field generally replaces the earlier
// value.
bool KorviMucRoomConfig::parseField(const KorviDataForm::Field &field)
{
    // Hidden fields (FORM_TYPE among them) never carry an option.
    if (field.type() == KorviDataForm::Field::Hidden) {
        return false;
    }
    const auto key = field.key();
    const auto value = field.value();
    // Pointers to members let one loop handle all eight yes/no options. A new one needs a row here
    // and a line in serializeForm(), or it would travel in one direction only.
    const std::pair<QStringView, std::optional<bool> KorviMucRoomConfigPrivate::*> booleans[] = {
        {Public, &KorviMucRoomConfigPrivate::isPublic},
        {Persistent, &KorviMucRoomConfigPrivate::isPersistent},
        {MembersOnly, &KorviMucRoomConfigPrivate::isMembersOnly},
        {Moderated, &KorviMucRoomConfigPrivate::isModerated},
        {PasswordProtected, &KorviMucRoomConfigPrivate::isPasswordProtected},
        {ChangeSubject, &KorviMucRoomConfigPrivate::canOccupantsChangeSubject},
        {AllowInvites, &KorviMucRoomConfigPrivate::canMembersInvite},
        {EnableLogging, &KorviMucRoomConfigPrivate::enableLogging},
    };
    for (const auto &[var, member] : booleans) {
        if (key == var) {
            // An unrecognised value clears the option.
            (*d).*member = parseBool(value);
            return true;
        }
    }
    if (key == Name) {
        d->name = value.toString();
    } else if (key == Description) {
        d->description = value.toString();
    } else if (key == Language) {
        d->language = value.toString();
    } else if (key == Password) {
        d->password = value.toString();
    } else if (key == WhoIs) {
        // The word is looked up in the table at the top of the file; the lookup's result replaces
        // the earlier value.
        d->whoCanDiscoverJids = enumFromString<WhoCanDiscoverJids>(value.toString());
    } else if (key == AllowPm) {
        d->allowPrivateMessages = enumFromString<AllowPrivateMessages>(value.toString());
    } else if (key == MaxUsers) {
        const auto text = value.toString();
        // An empty value and none both become 0, which serializeForm() writes back as none; a
        // value of 50 becomes 50 and is written as 50.
        if (text.isEmpty() || text == u"none") {
            d->maxUsers = 0;
        } else {
            bool ok = false;
            // The conversion fails for words and also for numbers too large for an int, which then
            // change nothing either.
            const int number = text.toInt(&ok);
            // A word keeps the earlier value; the field still counts as read.
            if (ok) {
                d->maxUsers = number;
            }
        }
    } else if (key == Owners) {
        // The list is replaced and not added to, so an empty field empties it.
        d->owners = value.toStringList();
    } else if (key == Admins) {
        d->admins = value.toStringList();
    } else {
        return false;
    }
    return true;
}

void KorviMucRoomConfig::serializeForm(KorviDataForm &form) const
{
    using Type = KorviDataForm::Field::Type;
    // A text that was cleared with its setter disappears from the form; it is not sent as a blank
    // value.
    serializeIfNotEmpty(form, Type::TextSingle, Name, d->name);
    serializeIfNotEmpty(form, Type::TextSingle, Description, d->description);
    serializeIfNotEmpty(form, Type::TextSingle, Language, d->language);
    serializeOptionalBool(form, Public, d->isPublic);
    serializeOptionalBool(form, Persistent, d->isPersistent);
    serializeOptionalBool(form, MembersOnly, d->isMembersOnly);
    serializeOptionalBool(form, Moderated, d->isModerated);
    serializeOptionalBool(form, PasswordProtected, d->isPasswordProtected);
    serializeIfNotEmpty(form, Type::TextPrivate, Password, d->password);
    if (d->whoCanDiscoverJids) {
        serializeValue(form, Type::ListSingle, WhoIs.toString(),
                       enumToString(*d->whoCanDiscoverJids).toString());
    }
    serializeOptionalBool(form, ChangeSubject, d->canOccupantsChangeSubject);
    serializeOptionalBool(form, AllowInvites, d->canMembersInvite);
    if (d->allowPrivateMessages) {
        serializeValue(form, Type::ListSingle, AllowPm.toString(),
                       enumToString(*d->allowPrivateMessages).toString());
    }
    serializeOptionalBool(form, EnableLogging, d->enableLogging);
    // This tests whether a value is set, not whether it differs from zero: 0 passes and is written
    // as none, and only an unset option is skipped.
    if (d->maxUsers) {
        serializeValue(form, Type::ListSingle, MaxUsers.toString(),
                       *d->maxUsers == 0 ? u"none"_s : QString::number(*d->maxUsers));
    }
    serializeIfNotEmpty(form, Type::JidMulti, Owners, d->owners);
    serializeIfNotEmpty(form, Type::JidMulti, Admins, d->admins);
}
