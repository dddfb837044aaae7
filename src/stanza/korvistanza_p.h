// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Word tables of the stanza error enumerations, for the parsers and writers that reuse them
// (stream management failures, binding errors).

#include "korvienums_p.h"
#include "korvistanza.h"

// Pairs each error type with the word used in the "type" attribute, for lookup in both directions
// by enumFromString and enumToString. A new enumerator needs a row here, or writing it throws.
// Code that looks up these enumerations must include this header first, since a template
// specialization has to be declared before its first use.
template<> struct Korvi::Private::EnumTable<KorviStanza::Error::Type>
{
    // The unset value has a row with an empty word, but Error::toXml tests for NoType itself and
    // does not look it up.
    static constexpr auto rows = enumRows<KorviStanza::Error::Type>({
        {KorviStanza::Error::NoType, u""},
        {KorviStanza::Error::Cancel, u"cancel"},
        {KorviStanza::Error::Continue, u"continue"},
        {KorviStanza::Error::Modify, u"modify"},
        {KorviStanza::Error::Auth, u"auth"},
        {KorviStanza::Error::Wait, u"wait"},
    });
};

// These words serve as element names, not attribute values: ItemNotFound is written as an
// item-not-found child, and Error::parse looks up the child's tag name here. Each word must
// therefore be a valid XML name and match the protocol's spelling exactly.
template<> struct Korvi::Private::EnumTable<KorviStanza::Error::Condition>
{
    // "text" must not become a row: it is a sibling element in the same namespace, which
    // Error::parse handles before the lookup.
    static constexpr auto rows = enumRows<KorviStanza::Error::Condition>({
        {KorviStanza::Error::NoCondition, u""},
        {KorviStanza::Error::BadRequest, u"bad-request"},
        {KorviStanza::Error::Conflict, u"conflict"},
        {KorviStanza::Error::FeatureNotImplemented, u"feature-not-implemented"},
        {KorviStanza::Error::Forbidden, u"forbidden"},
        {KorviStanza::Error::Gone, u"gone"},
        {KorviStanza::Error::InternalServerError, u"internal-server-error"},
        {KorviStanza::Error::ItemNotFound, u"item-not-found"},
        {KorviStanza::Error::JidMalformed, u"jid-malformed"},
        {KorviStanza::Error::NotAcceptable, u"not-acceptable"},
        {KorviStanza::Error::NotAllowed, u"not-allowed"},
        {KorviStanza::Error::NotAuthorized, u"not-authorized"},
        {KorviStanza::Error::PaymentRequired, u"payment-required"},
        {KorviStanza::Error::RecipientUnavailable, u"recipient-unavailable"},
        {KorviStanza::Error::Redirect, u"redirect"},
        {KorviStanza::Error::RegistrationRequired, u"registration-required"},
        {KorviStanza::Error::RemoteServerNotFound, u"remote-server-not-found"},
        {KorviStanza::Error::RemoteServerTimeout, u"remote-server-timeout"},
        {KorviStanza::Error::ResourceConstraint, u"resource-constraint"},
        {KorviStanza::Error::ServiceUnavailable, u"service-unavailable"},
        {KorviStanza::Error::SubscriptionRequired, u"subscription-required"},
        {KorviStanza::Error::UndefinedCondition, u"undefined-condition"},
        {KorviStanza::Error::UnexpectedRequest, u"unexpected-request"},
        {KorviStanza::Error::PolicyViolation, u"policy-violation"},
    });
};

// Also element names, but in the Jingle errors namespace. There is no row for an unset value,
// because Error keeps this condition in an optional: "tie-break" reads as TieBreak, and an
// unlisted name leaves the optional empty.
template<> struct Korvi::Private::EnumTable<Korvi::JingleErrorCondition>
{
    static constexpr auto rows = enumRows<Korvi::JingleErrorCondition>({
        {Korvi::JingleErrorCondition::OutOfOrder, u"out-of-order"},
        {Korvi::JingleErrorCondition::TieBreak, u"tie-break"},
        {Korvi::JingleErrorCondition::UnknownSession, u"unknown-session"},
        {Korvi::JingleErrorCondition::UnsupportedInfo, u"unsupported-info"},
    });
};
