// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The older item's word tables and its conversion to and from the item of the newer MUC API.
// The two enumerations are numbered differently (the older one starts with an unspecified
// value), so they are mapped by their names, never by number.

#include "korvienums_p.h"
#include "korvimuc.h"
#include "korvimucitem.h"

#include <optional>

template<> struct Korvi::Private::EnumTable<KorviMucItem::Affiliation>
{
    static constexpr auto rows = enumRows<KorviMucItem::Affiliation>({
        {KorviMucItem::Affiliation::Unspecified, u""},
        {KorviMucItem::Affiliation::Outcast, u"outcast"},
        {KorviMucItem::Affiliation::None, u"none"},
        {KorviMucItem::Affiliation::Member, u"member"},
        {KorviMucItem::Affiliation::Admin, u"admin"},
        {KorviMucItem::Affiliation::Owner, u"owner"},
    });
};

template<> struct Korvi::Private::EnumTable<KorviMucItem::Role>
{
    static constexpr auto rows = enumRows<KorviMucItem::Role>({
        {KorviMucItem::Role::Unspecified, u""},
        {KorviMucItem::Role::None, u"none"},
        {KorviMucItem::Role::Visitor, u"visitor"},
        {KorviMucItem::Role::Participant, u"participant"},
        {KorviMucItem::Role::Moderator, u"moderator"},
    });
};

namespace Korvi::Private {

// The enumerator of the same name; nothing for the unspecified value.
KORVICORE_EXPORT std::optional<Korvi::Muc::Affiliation>
toMucAffiliation(KorviMucItem::Affiliation affiliation);
KORVICORE_EXPORT std::optional<Korvi::Muc::Role> toMucRole(KorviMucItem::Role role);
// The enumerator of the same name; the unspecified value for nothing.
KORVICORE_EXPORT KorviMucItem::Affiliation
toMucItemAffiliation(std::optional<Korvi::Muc::Affiliation> affiliation);
KORVICORE_EXPORT KorviMucItem::Role toMucItemRole(std::optional<Korvi::Muc::Role> role);

// Jid, nick, reason and actor copied; affiliation and role mapped as above.
KORVICORE_EXPORT Korvi::Muc::Item toMucItem(const KorviMucItem &item);
KORVICORE_EXPORT KorviMucItem toKorviMucItem(const Korvi::Muc::Item &item);

} // namespace Korvi::Private
