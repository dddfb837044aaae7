// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidataformbase.h"

#include "korviutils_p.h"

#include <QLocale>
#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;

namespace {

// Turns typed forms into generic data forms and back, and keeps the fields a typed form does not
// recognise. Writing starts in toDataForm(), which puts FORM_TYPE first and then hands the form to
// the virtual serializeForm(), where subclasses can use the serialize helpers; these build their
// fields through this function and differ in when they leave a field out. Reading goes from
// fromDataForm() to the virtual parseForm(), which in the extensible base offers fields one at a
// time to parseField(). What is refused there collects in a shared list that serializeForm()
// writes out again.
void appendField(KorviDataForm &form, KorviDataForm::Field::Type type, QStringView key,
                 const QVariant &value)
{
    form.appendField(KorviDataForm::Field(type, key.toString(), value));
}

} // namespace

KorviDataForm KorviDataFormBase::toDataForm() const
{
    KorviDataForm form(KorviDataForm::Form);
    // A null formType() yields no FORM_TYPE field, while an empty but non-null one still yields a
    // field.
    serializeIfNotNull(form, KorviDataForm::Field::Hidden, u"FORM_TYPE", formType());
    serializeForm(form);
    return form;
}

bool KorviDataFormBase::fromDataForm(const KorviDataForm &form, KorviDataFormBase &output)
{
    output.parseForm(form);
    return true;
}

std::optional<quint32> KorviDataFormBase::parseUInt(const QVariant &value)
{
    bool ok = false;
    // Text such as "-1", "4294967296" or an empty string clears ok. The returned number is 0 in
    // those cases, so only ok tells them from a real "0".
    const auto number = value.toString().toUInt(&ok, 10);
    if (!ok) {
        return {};
    }
    return number;
}

std::optional<bool> KorviDataFormBase::parseBool(const QVariant &value)
{
    // The stored type decides, because QVariant::toBool() would turn any text other than an empty
    // one, "0" or "false" into true.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QString:
        return Korvi::Private::parseBoolean(value.toString());
    default:
        return {};
    }
}

// Unlike the conditional helpers, the serializeValue() overloads append a field even for an empty
// string, an empty list or false.
void KorviDataFormBase::serializeValue(KorviDataForm &form, KorviDataForm::Field::Type type,
                                       const QString &key, const QString &value)
{
    appendField(form, type, key, value);
}

void KorviDataFormBase::serializeValue(KorviDataForm &form, KorviDataForm::Field::Type type,
                                       const QString &key, const QStringList &value)
{
    appendField(form, type, key, value);
}

void KorviDataFormBase::serializeValue(KorviDataForm &form, KorviDataForm::Field::Type type,
                                       const QString &key, bool value)
{
    appendField(form, type, key, value);
}

void KorviDataFormBase::serializeIfNotNull(KorviDataForm &form, KorviDataForm::Field::Type type,
                                           QStringView key, const QString &value)
{
    if (!value.isNull()) {
        appendField(form, type, key, value);
    }
}

void KorviDataFormBase::serializeIfNotEmpty(KorviDataForm &form, KorviDataForm::Field::Type type,
                                            QStringView key, const QString &value)
{
    if (!value.isEmpty()) {
        appendField(form, type, key, value);
    }
}

void KorviDataFormBase::serializeIfNotEmpty(KorviDataForm &form, KorviDataForm::Field::Type type,
                                            QStringView key, const QStringList &value)
{
    if (!value.isEmpty()) {
        appendField(form, type, key, value);
    }
}

void KorviDataFormBase::serializeOptionalNumber(KorviDataForm &form,
                                                KorviDataForm::Field::Type type, QStringView key,
                                                std::optional<quint32> value)
{
    // Tests whether a number is set, not its value, so a set 0 is written as "0".
    if (value) {
        appendField(form, type, key, QString::number(*value));
    }
}

void KorviDataFormBase::serializeOptionalNumber(KorviDataForm &form,
                                                KorviDataForm::Field::Type type, QStringView key,
                                                std::optional<double> value)
{
    // Six significant digits would turn 1234567 into 1.23457e+06; the shortest exact form reads
    // back to the same double.
    if (value) {
        appendField(form, type, key, QString::number(*value, 'g', QLocale::FloatingPointShortest));
    }
}

void KorviDataFormBase::serializeDatetime(KorviDataForm &form, const QString &key,
                                          const QDateTime &dateTime,
                                          KorviDataForm::Field::Type type)
{
    if (dateTime.isValid()) {
        // The conversion comes first because Qt::ISODate writes "Z" only for UTC times: 14:30 at
        // UTC+02:00 becomes 12:30:00Z.
        appendField(form, type, key, dateTime.toUTC().toString(Qt::ISODate));
    }
}

// Copies of a typed form share this list until one of them changes it; non-const access through
// the pointer then detaches.
class KorviExtensibleDataFormBasePrivate : public QSharedData
{
public:
    QList<KorviDataForm::Field> unknownFields;
};

KorviExtensibleDataFormBase::KorviExtensibleDataFormBase()
    : d(new KorviExtensibleDataFormBasePrivate)
{ }

KorviExtensibleDataFormBase::KorviExtensibleDataFormBase(const KorviExtensibleDataFormBase &)
    = default;
// Moving leaves the source without private data, so it must be assigned to again before its
// unknown fields are read or set.
KorviExtensibleDataFormBase::KorviExtensibleDataFormBase(
    KorviExtensibleDataFormBase &&) noexcept = default;
KorviExtensibleDataFormBase::~KorviExtensibleDataFormBase() = default;
KorviExtensibleDataFormBase &
KorviExtensibleDataFormBase::operator=(const KorviExtensibleDataFormBase &)
    = default;
KorviExtensibleDataFormBase &
KorviExtensibleDataFormBase::operator=(KorviExtensibleDataFormBase &&) noexcept = default;

QList<KorviDataForm::Field> KorviExtensibleDataFormBase::unknownFields() const
{
    return d->unknownFields;
}

void KorviExtensibleDataFormBase::setUnknownFields(const QList<KorviDataForm::Field> &unknownFields)
{
    d->unknownFields = unknownFields;
}

void KorviExtensibleDataFormBase::parseForm(const KorviDataForm &form)
{
    for (const auto &field : form.constFields()) {
        // parseField() is asked first, so a subclass can take even the FORM_TYPE field for itself.
        if (parseField(field)) {
            continue;
        }
        // Keeping this field would make toDataForm() write FORM_TYPE twice, once from formType()
        // and once from the unknown fields. A FORM_TYPE field of another type is kept like any
        // unknown one.
        if (field.type() == KorviDataForm::Field::Hidden && field.key() == u"FORM_TYPE") {
            continue;
        }
        d->unknownFields.append(field);
    }
}

void KorviExtensibleDataFormBase::serializeForm(KorviDataForm &form) const
{
    // The non-const fields() returns a reference, so this appends to the form itself. A subclass
    // that overrides serializeForm() must call this version too, or the unknown fields are not
    // written.
    form.fields().append(d->unknownFields);
}

bool KorviExtensibleDataFormBase::parseField(const KorviDataForm::Field &)
{
    // Without an override nothing is recognised, and parseForm() keeps all fields but the Hidden
    // FORM_TYPE as unknown.
    return false;
}
