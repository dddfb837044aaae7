// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Enumerations that travel as XML words go through one table per enum and the two lookups below.
//
// A table is a specialisation of Korvi::Private::EnumTable with one row per enumerator, in
// enumerator order:
//
//     template<>
//     struct Korvi::Private::EnumTable<KorviFoo::Type> {
//         static constexpr auto rows = Korvi::Private::enumRows<KorviFoo::Type>({
//             {KorviFoo::None, u""},  // a "no value" enumerator gets an empty row
//             {KorviFoo::Get, u"get"},
//             {KorviFoo::Set, u"set"},
//         });
//     };
//
// Put the specialisation where both the parser and the writer of the enum see it (its .cpp, or a
// private header when several files need it).

#include <QStringView>

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace Korvi::Private {

// One row of an enum table.
template<typename Enum> struct EnumRow
{
    Enum value;
    QStringView string;
};

// Specialised once per enum with a static constexpr array `rows` (see above).
template<typename Enum> struct EnumTable;

// Builds the std::array of rows for an EnumTable specialisation.
template<typename Enum, std::size_t N>
constexpr std::array<EnumRow<Enum>, N> enumRows(const EnumRow<Enum> (&rows)[N])
{
    std::array<EnumRow<Enum>, N> result {};
    for (std::size_t i = 0; i < N; ++i) {
        result[i] = rows[i];
    }
    return result;
}

// True for enums that have a table.
template<typename Enum>
concept HasEnumTable = std::is_enum_v<Enum> && requires
{
    {
        EnumTable<Enum>::rows.size()
        } -> std::convertible_to<std::size_t>;
};

// The wire string of `value`. A value outside the table (only possible through a cast) is a
// programming error and throws std::out_of_range("array::at").
template<HasEnumTable Enum> constexpr QStringView enumToString(Enum value)
{
    const auto &rows = EnumTable<Enum>::rows;
    using Underlying = std::underlying_type_t<Enum>;
    // Rows are in enumerator order, so a contiguous enum is indexed directly.
    const auto index = static_cast<long long>(static_cast<Underlying>(value))
        - static_cast<long long>(static_cast<Underlying>(rows.front().value));
    if (index >= 0 && index < static_cast<long long>(rows.size())
        && rows[std::size_t(index)].value == value) {
        return rows[std::size_t(index)].string;
    }
    for (const auto &row : rows) {
        if (row.value == value) {
            return row.string;
        }
    }
    throw std::out_of_range("array::at");
}

// The enumerator whose wire string equals `text` exactly (case-sensitive), or nothing. Callers
// apply their own fallback; no match is never an error.
template<HasEnumTable Enum> constexpr std::optional<Enum> enumFromString(QStringView text)
{
    for (const auto &row : EnumTable<Enum>::rows) {
        if (row.string == text) {
            return row.value;
        }
    }
    return std::nullopt;
}

} // namespace Korvi::Private
