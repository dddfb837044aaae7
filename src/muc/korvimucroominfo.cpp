// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucroominfo.h"

#include "korviutils_p.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Translates a room's published information between a data form and typed values. fromDataForm()
// fills a fresh object through the base class, parseField() takes one field at a time and picks
// the member by its key, and serializeForm() writes the members back under the same keys. These
// constants serve both directions, so a changed key affects reading and writing alike. The
// accessors only store and return values, without checking them.
constexpr QStringView MaxHistoryFetch = u"muc#maxhistoryfetch";
constexpr QStringView ContactJids = u"muc#roominfo_contactjid";
constexpr QStringView Description = u"muc#roominfo_description";
constexpr QStringView Language = u"muc#roominfo_lang";
constexpr QStringView Occupants = u"muc#roominfo_occupants";
constexpr QStringView Subject = u"muc#roominfo_subject";
constexpr QStringView SubjectChangeable = u"muc#roominfo_subjectmod";
constexpr QStringView AvatarHashes = u"muc#roominfo_avatarhash";
// The namespace in braces is part of the key, which is compared as one whole string.
constexpr QStringView MessageActivity = u"{urn:xmpp:muc-activity}message-activity";

} // namespace

// Optional members tell an absent value from 0 or false. Texts and lists have no such state: empty
// stands for absent, and they are left out of the form when empty. A new member also needs its
// place in parseField(), serializeForm() and operator==.
class KorviMucRoomInfoPrivate : public QSharedData
{
public:
    std::optional<uint32_t> maxHistoryFetch;
    QList<QString> contactJids;
    QString description;
    QString language;
    std::optional<uint32_t> occupants;
    QString subject;
    std::optional<bool> subjectChangeable;
    QList<QString> avatarHashes;
    std::optional<double> messageActivity;
};

KorviMucRoomInfo::KorviMucRoomInfo()
    : d(new KorviMucRoomInfoPrivate)
{ }
KorviMucRoomInfo::KorviMucRoomInfo(const KorviMucRoomInfo &) = default;
KorviMucRoomInfo::KorviMucRoomInfo(KorviMucRoomInfo &&) noexcept = default;
KorviMucRoomInfo::~KorviMucRoomInfo() = default;
KorviMucRoomInfo &KorviMucRoomInfo::operator=(const KorviMucRoomInfo &) = default;
KorviMucRoomInfo &KorviMucRoomInfo::operator=(KorviMucRoomInfo &&) noexcept = default;

// Returns a value even if the form holds no known field; the members are then simply unset or
// empty.
std::optional<KorviMucRoomInfo> KorviMucRoomInfo::fromDataForm(const KorviDataForm &form)
{
    KorviMucRoomInfo info;
    // The qualification is needed because this class's own fromDataForm() hides the one of the
    // base class.
    KorviDataFormBase::fromDataForm(form, info);
    return info;
}

std::optional<uint32_t> KorviMucRoomInfo::maxHistoryFetch() const
{
    return d->maxHistoryFetch;
}

void KorviMucRoomInfo::setMaxHistoryFetch(std::optional<uint32_t> maxHistoryFetch)
{
    d->maxHistoryFetch = maxHistoryFetch;
}

QList<QString> KorviMucRoomInfo::contactJids() const
{
    return d->contactJids;
}

void KorviMucRoomInfo::setContactJids(const QList<QString> &contactJids)
{
    d->contactJids = contactJids;
}

QString KorviMucRoomInfo::description() const
{
    return d->description;
}

void KorviMucRoomInfo::setDescription(const QString &description)
{
    d->description = description;
}

QString KorviMucRoomInfo::language() const
{
    return d->language;
}

void KorviMucRoomInfo::setLanguage(const QString &language)
{
    d->language = language;
}

std::optional<uint32_t> KorviMucRoomInfo::occupants() const
{
    return d->occupants;
}

void KorviMucRoomInfo::setOccupants(std::optional<uint32_t> occupants)
{
    d->occupants = occupants;
}

QString KorviMucRoomInfo::subject() const
{
    return d->subject;
}

void KorviMucRoomInfo::setSubject(const QString &subject)
{
    d->subject = subject;
}

std::optional<bool> KorviMucRoomInfo::subjectChangeable() const
{
    return d->subjectChangeable;
}

// Unset differs from false here: serializeForm() writes an explicit false but omits an unset
// value. MucRoomData treats both as not changeable.
void KorviMucRoomInfo::setSubjectChangeable(std::optional<bool> subjectChangeable)
{
    d->subjectChangeable = subjectChangeable;
}

QList<QString> KorviMucRoomInfo::avatarHashes() const
{
    return d->avatarHashes;
}

void KorviMucRoomInfo::setAvatarHashes(const QList<QString> &avatarHashes)
{
    d->avatarHashes = avatarHashes;
}

std::optional<double> KorviMucRoomInfo::messageActivity() const
{
    return d->messageActivity;
}

void KorviMucRoomInfo::setMessageActivity(std::optional<double> messageActivity)
{
    d->messageActivity = messageActivity;
}

QString KorviMucRoomInfo::formType() const
{
    return u"http://jabber.org/protocol/muc#roominfo"_s;
}

// The result tells whether the key belongs to this form, not whether its value was usable: a known
// number field with unreadable text still gives true. Each match assigns its member, so if a key
// comes twice the later field replaces the earlier one, lists included.
bool KorviMucRoomInfo::parseField(const KorviDataForm::Field &field)
{
    // Hidden fields (FORM_TYPE among them) never carry room information.
    if (field.type() == KorviDataForm::Field::Hidden) {
        return false;
    }
    const auto key = field.key();
    const auto value = field.value();
    if (key == MaxHistoryFetch) {
        d->maxHistoryFetch = parseUInt(value);
    } else if (key == ContactJids) {
        d->contactJids = value.toStringList();
    } else if (key == Description) {
        d->description = value.toString();
    } else if (key == Language) {
        d->language = value.toString();
    } else if (key == Occupants) {
        d->occupants = parseUInt(value);
    } else if (key == Subject) {
        d->subject = value.toString();
    } else if (key == SubjectChangeable) {
        d->subjectChangeable = parseBool(value);
    } else if (key == AvatarHashes) {
        d->avatarHashes = value.toStringList();
    } else if (key == MessageActivity) {
        d->messageActivity = Korvi::Private::parseFloat<double>(value.toString());
    } else {
        // An unknown key leaves the members untouched, and false reports that the field was not
        // taken.
        return false;
    }
    return true;
}

// Appends the fields in a fixed order, whatever order they were read in. An empty description is
// not written, so a form cannot carry the difference between an empty text and a missing one.
void KorviMucRoomInfo::serializeForm(KorviDataForm &form) const
{
    using Type = KorviDataForm::Field::Type;
    serializeOptionalNumber(form, Type::TextSingle, MaxHistoryFetch, d->maxHistoryFetch);
    serializeIfNotEmpty(form, Type::JidMulti, ContactJids, d->contactJids);
    serializeIfNotEmpty(form, Type::TextSingle, Description, d->description);
    serializeIfNotEmpty(form, Type::TextSingle, Language, d->language);
    serializeOptionalNumber(form, Type::TextSingle, Occupants, d->occupants);
    serializeIfNotEmpty(form, Type::TextSingle, Subject, d->subject);
    // Tests whether a value is set, not the value itself, so false is written too.
    if (d->subjectChangeable) {
        serializeValue(form, Type::Boolean, SubjectChangeable.toString(), *d->subjectChangeable);
    }
    serializeIfNotEmpty(form, Type::TextMulti, AvatarHashes, d->avatarHashes);
    // The rounding means a value may not survive a round trip exactly: 1234.5678 is written as
    // 1234.57, and the information read back then compares unequal to the original.
    if (d->messageActivity) {
        // Six significant digits, the form room services themselves publish.
        serializeValue(form, Type::TextSingle, MessageActivity.toString(),
                       QString::number(*d->messageActivity, 'g', 6));
    }
}

// Lets a QProperty holding the information, such as MucRoomData::roomInfo, skip its notification
// when an equal value is written. A member left out here could change without observers hearing of
// it. The activity is compared exactly, without tolerance.
bool KorviMucRoomInfo::operator==(const KorviMucRoomInfo &other) const
{
    return d->maxHistoryFetch == other.d->maxHistoryFetch && d->contactJids == other.d->contactJids
        && d->description == other.d->description && d->language == other.d->language
        && d->occupants == other.d->occupants && d->subject == other.d->subject
        && d->subjectChangeable == other.d->subjectChangeable
        && d->avatarHashes == other.d->avatarHashes
        && d->messageActivity == other.d->messageActivity;
}
