// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korviglobal.h"

#include <QDateTime>
#include <QSharedDataPointer>
#include <QStringList>

#include <optional>

class KorviExtensibleDataFormBasePrivate;

// Base of typed forms: classes that hold the fields of one FORM_TYPE as typed members and convert
// themselves to and from a generic KorviDataForm. A typed form implements formType(),
// serializeForm() and parseForm(); the static helpers below do the value conversions.
class KORVICORE_EXPORT KorviDataFormBase
{
public:
    // A form of type Form: a Hidden "FORM_TYPE" field holding formType() (unless that is a null
    // string), then the fields that serializeForm() appends.
    virtual KorviDataForm toDataForm() const;

    // The FORM_TYPE of the typed form, a namespace such as "http://jabber.org/network/serverinfo".
    virtual QString formType() const = 0;
    // Reads the typed members from a generic form.
    virtual void parseForm(const KorviDataForm &form) = 0;
    // Appends the typed members to a generic form as fields.
    virtual void serializeForm(KorviDataForm &form) const = 0;

    // Lets the typed form read the generic form and returns true. The form's FORM_TYPE is not
    // compared with the typed form's own.
    static bool fromDataForm(const KorviDataForm &form, KorviDataFormBase &output);

    // The value's text as a decimal unsigned 32-bit number; nothing when it is none.
    static std::optional<quint32> parseUInt(const QVariant &value);
    // A bool variant as it is; the texts "1"/"true" and "0"/"false"; nothing otherwise.
    static std::optional<bool> parseBool(const QVariant &value);

    // Appends a field holding the value as given.
    static void serializeValue(KorviDataForm &form, KorviDataForm::Field::Type type,
                               const QString &key, const QString &value);
    static void serializeValue(KorviDataForm &form, KorviDataForm::Field::Type type,
                               const QString &key, const QStringList &value);
    static void serializeValue(KorviDataForm &form, KorviDataForm::Field::Type type,
                               const QString &key, bool value);
    // Appends the field unless the string is null; an empty, non-null string is appended.
    static void serializeIfNotNull(KorviDataForm &form, KorviDataForm::Field::Type type,
                                   QStringView key, const QString &value);
    // Appends the field unless the text or list is empty.
    static void serializeIfNotEmpty(KorviDataForm &form, KorviDataForm::Field::Type type,
                                    QStringView key, const QString &value);
    static void serializeIfNotEmpty(KorviDataForm &form, KorviDataForm::Field::Type type,
                                    QStringView key, const QStringList &value);
    // Appends the number as text when it is set. Doubles are written in the shortest form that
    // reads back to the same value.
    static void serializeOptionalNumber(KorviDataForm &form, KorviDataForm::Field::Type type,
                                        QStringView key, std::optional<quint32> value);
    static void serializeOptionalNumber(KorviDataForm &form, KorviDataForm::Field::Type type,
                                        QStringView key, std::optional<double> value);
    // Appends a valid date-time converted to UTC as ISO 8601 with whole seconds and "Z".
    static void
    serializeDatetime(KorviDataForm &form, const QString &key, const QDateTime &dateTime,
                      KorviDataForm::Field::Type type = KorviDataForm::Field::TextSingle);

protected:
    // Typed forms are never destroyed through a pointer to this base.
    ~KorviDataFormBase() = default;
};

// A typed form that keeps the fields it does not understand (unknownFields()), so that they
// survive reading and can be inspected. Subclasses implement parseField() instead of parseForm().
class KORVICORE_EXPORT KorviExtensibleDataFormBase : public KorviDataFormBase
{
public:
    KorviExtensibleDataFormBase();
    KorviExtensibleDataFormBase(const KorviExtensibleDataFormBase &);
    KorviExtensibleDataFormBase(KorviExtensibleDataFormBase &&) noexcept;
    virtual ~KorviExtensibleDataFormBase();
    KorviExtensibleDataFormBase &operator=(const KorviExtensibleDataFormBase &);
    KorviExtensibleDataFormBase &operator=(KorviExtensibleDataFormBase &&) noexcept;

    // Fields of the forms read so far that parseField() did not take (except a Hidden
    // "FORM_TYPE" field); reading another form appends to the list.
    QList<KorviDataForm::Field> unknownFields() const;
    void setUnknownFields(const QList<KorviDataForm::Field> &unknownFields);

    // Offers every field to parseField(); what it refuses goes to unknownFields().
    void parseForm(const KorviDataForm &form) override;
    // Appends the unknown fields.
    void serializeForm(KorviDataForm &form) const override;

    // Takes one field into the typed members and returns true when its key is known; false here.
    virtual bool parseField(const KorviDataForm::Field &field);

private:
    QSharedDataPointer<KorviExtensibleDataFormBasePrivate> d;
};
