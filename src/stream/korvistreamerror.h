// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <cstdint>

namespace Korvi {

// A stream error condition (RFC 6120, with "invalid-id" of RFC 3920), in the alphabetical order
// of the element names in "urn:ietf:params:xml:ns:xmpp-streams". The redirect "see-other-host" is
// not one of them: it carries a host and travels separately.
enum class StreamError : std::uint8_t {
    BadFormat, // "bad-format"
    BadNamespacePrefix, // "bad-namespace-prefix"
    Conflict, // "conflict"
    ConnectionTimeout, // "connection-timeout"
    HostGone, // "host-gone"
    HostUnknown, // "host-unknown"
    ImproperAddressing, // "improper-addressing"
    InternalServerError, // "internal-server-error"
    InvalidFrom, // "invalid-from"
    InvalidId, // "invalid-id"
    InvalidNamespace, // "invalid-namespace"
    InvalidXml, // "invalid-xml"
    NotAuthorized, // "not-authorized"
    NotWellFormed, // "not-well-formed"
    PolicyViolation, // "policy-violation"
    RemoteConnectionFailed, // "remote-connection-failed"
    Reset, // "reset"
    ResourceConstraint, // "resource-constraint"
    RestrictedXml, // "restricted-xml"
    SystemShutdown, // "system-shutdown"
    UndefinedCondition, // "undefined-condition"
    UnsupportedEncoding, // "unsupported-encoding"
    UnsupportedFeature, // "unsupported-feature"
    UnsupportedStanzaType, // "unsupported-stanza-type"
    UnsupportedVersion, // "unsupported-version"
};

} // namespace Korvi
