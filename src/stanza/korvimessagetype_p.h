// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The words of KorviMessage::Type, shared by the message stanza and the "message" action of XMPP
// URIs.

#include "korvienums_p.h"
#include "korvimessage.h"

template<> struct Korvi::Private::EnumTable<KorviMessage::Type>
{
    static constexpr auto rows = enumRows<KorviMessage::Type>({
        {KorviMessage::Error, u"error"},
        {KorviMessage::Normal, u"normal"},
        {KorviMessage::Chat, u"chat"},
        {KorviMessage::GroupChat, u"groupchat"},
        {KorviMessage::Headline, u"headline"},
    });
};
