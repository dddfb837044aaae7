// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The wire strings of the identity categories and types that service lookups ask for; a value
// outside the tables (only possible through a cast) makes enumToString() throw.

#include "korvidiscoidentity.h"
#include "korvienums_p.h"

// Ties the Category and Type enumerators to their wire strings through two specialisations of
// EnumTable, each with one constexpr table built by enumRows(). The tables are independent of each
// other. An enumerator added to either enum needs a row in its table too, since without one it has
// no wire string.
template<> struct Korvi::Private::EnumTable<Korvi::Disco::Category>
{
    using Category = Korvi::Disco::Category;
    // One row for each enumerator, in the order in which the enum declares them.
    static constexpr auto rows = enumRows<Category>({
        {Category::Account, u"account"},
        {Category::Auth, u"auth"},
        {Category::Automation, u"automation"},
        {Category::Client, u"client"},
        {Category::Collaboration, u"collaboration"},
        {Category::Component, u"component"},
        {Category::Conference, u"conference"},
        {Category::Directory, u"directory"},
        {Category::Gateway, u"gateway"},
        {Category::Headline, u"headline"},
        {Category::Hierarchy, u"hierarchy"},
        {Category::Proxy, u"proxy"},
        {Category::Pubsub, u"pubsub"},
        {Category::Server, u"server"},
        {Category::Store, u"store"},
    });
};

// Types are not bound to a category here: nothing in the tables rules out a pair such as
// "client"/"leaf".
template<> struct Korvi::Private::EnumTable<Korvi::Disco::Type>
{
    using Type = Korvi::Disco::Type;
    // These rows also keep the enum's order, which is not alphabetical.
    static constexpr auto rows = enumRows<Type>({
        {Type::Bot, u"bot"},
        {Type::Console, u"console"},
        {Type::Game, u"game"},
        {Type::Handheld, u"handheld"},
        {Type::Pc, u"pc"},
        {Type::Phone, u"phone"},
        {Type::Sms, u"sms"},
        {Type::Tablet, u"tablet"},
        {Type::Web, u"web"},
        {Type::Irc, u"irc"},
        {Type::Mix, u"mix"},
        {Type::Text, u"text"},
        {Type::Collection, u"collection"},
        {Type::Leaf, u"leaf"},
        {Type::Pep, u"pep"},
        {Type::Service, u"service"},
        {Type::File, u"file"},
    });
};
