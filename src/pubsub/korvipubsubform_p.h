// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The typed publish-subscribe forms (node configuration, publish, subscribe options,
// subscription authorization, meta-data) are written as one table per form: a row per var, in
// the order of writing, that knows how to read the field into its member and write it back.
//
//     constexpr auto Options = std::to_array<PubSubFormOption<Data>>({
//         formOption<&Data::title, KorviDataForm::Field::TextSingle>(u"pubsub#title"),
//         ...
//     });
//
// The member's type picks the read and write rules below; a member with a rule of its own gets
// a row with its own two functions.

#include "korvidataformbase.h"
#include "korvienums_p.h"
#include "korvipubsubnodeconfig.h"
#include "korviutils_p.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <optional>
#include <variant>

template<> struct Korvi::Private::EnumTable<KorviPubSubNodeConfig::AccessModel>
{
    using E = KorviPubSubNodeConfig::AccessModel;
    static constexpr auto rows = enumRows<E>({
        {E::Open, u"open"},
        {E::Presence, u"presence"},
        {E::Roster, u"roster"},
        {E::Authorize, u"authorize"},
        {E::Allowlist, u"whitelist"},
    });
};

template<> struct Korvi::Private::EnumTable<KorviPubSubNodeConfig::PublishModel>
{
    using E = KorviPubSubNodeConfig::PublishModel;
    static constexpr auto rows = enumRows<E>({
        {E::Publishers, u"publishers"},
        {E::Subscribers, u"subscribers"},
        {E::Open, u"open"},
    });
};

namespace Korvi::Private {

// One var of a typed form.
template<typename Data> struct PubSubFormOption
{
    QStringView var;
    // Replaces the member with the field's value.
    void (*read)(Data &data, const QVariant &value);
    // Appends the member's field when it is set.
    void (*write)(const Data &data, KorviDataForm &form, QStringView var);
};

// Read rules by member type: a value that cannot be read clears the member.
inline void readFormValue(QString &member, const QVariant &value)
{
    member = value.toString();
}
inline void readFormValue(QStringList &member, const QVariant &value)
{
    member = value.toStringList();
}
inline void readFormValue(std::optional<bool> &member, const QVariant &value)
{
    member = KorviDataFormBase::parseBool(value);
}
inline void readFormValue(std::optional<quint32> &member, const QVariant &value)
{
    member = KorviDataFormBase::parseUInt(value);
}
inline void readFormValue(std::optional<quint64> &member, const QVariant &value)
{
    member = parseInt<quint64>(value.toString());
}
template<HasEnumTable Enum> void readFormValue(std::optional<Enum> &member, const QVariant &value)
{
    member = enumFromString<Enum>(value.toString());
}

// The maximum number of items: decimal text up to 2^64 - 1, or "max"; nothing for other text.
template<typename Unset, typename Max>
std::optional<std::variant<Unset, quint64, Max>> readItemLimit(const QVariant &value)
{
    const auto text = value.toString();
    if (const auto number = parseInt<quint64>(text)) {
        return *number;
    }
    if (text == u"max") {
        return Max {};
    }
    return std::nullopt;
}
template<typename Unset, typename Max>
void readFormValue(std::variant<Unset, quint64, Max> &member, const QVariant &value)
{
    member = readItemLimit<Unset, Max>(value).value_or(Unset {});
}

// Write rules by member type: a null string, an empty list, an unset optional and an invalid
// date-time write nothing.
inline void writeFormValue(KorviDataForm &form, KorviDataForm::Field::Type type, QStringView var,
                           const QString &member)
{
    KorviDataFormBase::serializeIfNotNull(form, type, var, member);
}
inline void writeFormValue(KorviDataForm &form, KorviDataForm::Field::Type type, QStringView var,
                           const QStringList &member)
{
    KorviDataFormBase::serializeIfNotEmpty(form, type, var, member);
}
inline void writeFormValue(KorviDataForm &form, KorviDataForm::Field::Type type, QStringView var,
                           std::optional<bool> member)
{
    if (member) {
        KorviDataFormBase::serializeValue(form, type, var.toString(), *member);
    }
}
inline void writeFormValue(KorviDataForm &form, KorviDataForm::Field::Type type, QStringView var,
                           std::optional<quint32> member)
{
    KorviDataFormBase::serializeOptionalNumber(form, type, var, member);
}
inline void writeFormValue(KorviDataForm &form, KorviDataForm::Field::Type type, QStringView var,
                           std::optional<quint64> member)
{
    if (member) {
        KorviDataFormBase::serializeValue(form, type, var.toString(), QString::number(*member));
    }
}
inline void writeFormValue(KorviDataForm &form, KorviDataForm::Field::Type type, QStringView var,
                           const QDateTime &member)
{
    KorviDataFormBase::serializeDatetime(form, var.toString(), member, type);
}
template<typename Unset, typename Max>
void writeFormValue(KorviDataForm &form, KorviDataForm::Field::Type type, QStringView var,
                    const std::variant<Unset, quint64, Max> &member)
{
    if (const auto number = std::get_if<quint64>(&member)) {
        KorviDataFormBase::serializeValue(form, type, var.toString(), QString::number(*number));
    } else if (std::holds_alternative<Max>(member)) {
        KorviDataFormBase::serializeValue(form, type, var.toString(), QStringLiteral("max"));
    }
}
template<HasEnumTable Enum>
void writeFormValue(KorviDataForm &form, KorviDataForm::Field::Type type, QStringView var,
                    std::optional<Enum> member)
{
    if (member) {
        KorviDataFormBase::serializeValue(form, type, var.toString(),
                                          enumToString(*member).toString());
    }
}

template<typename Member> struct MemberOf;
template<typename Data, typename Value> struct MemberOf<Value Data::*>
{
    using DataType = Data;
};

// The row of a member read and written by the rules of its type.
template<auto Member, KorviDataForm::Field::Type FieldType>
constexpr PubSubFormOption<typename MemberOf<decltype(Member)>::DataType>
formOption(QStringView var)
{
    using Data = typename MemberOf<decltype(Member)>::DataType;
    return {
        var,
        [](Data &data, const QVariant &value) { readFormValue(data.*Member, value); },
        [](const Data &data, KorviDataForm &form, QStringView var) {
            writeFormValue(form, FieldType, var, data.*Member);
        },
    };
}

// The row of a member written by the rules of its type and read by `read`.
template<auto Member, KorviDataForm::Field::Type FieldType>
constexpr PubSubFormOption<typename MemberOf<decltype(Member)>::DataType>
formOption(QStringView var,
           void (*read)(typename MemberOf<decltype(Member)>::DataType &, const QVariant &))
{
    using Data = typename MemberOf<decltype(Member)>::DataType;
    return {
        var,
        read,
        [](const Data &data, KorviDataForm &form, QStringView var) {
            writeFormValue(form, FieldType, var, data.*Member);
        },
    };
}

// parseField of a typed form: a hidden field or one of an unknown var is refused; a known one
// is read into its member and taken.
template<typename Data, std::size_t N>
bool readFormField(const std::array<PubSubFormOption<Data>, N> &options, Data &data,
                   const KorviDataForm::Field &field)
{
    if (field.type() == KorviDataForm::Field::Hidden) {
        return false;
    }
    const auto key = field.key();
    for (const auto &option : options) {
        if (option.var == key) {
            option.read(data, field.value());
            return true;
        }
    }
    return false;
}

// serializeForm of a typed form: the set members in the order of the table.
template<typename Data, std::size_t N>
void writeFormFields(const std::array<PubSubFormOption<Data>, N> &options, const Data &data,
                     KorviDataForm &form)
{
    for (const auto &option : options) {
        option.write(data, form, option.var);
    }
}

} // namespace Korvi::Private
