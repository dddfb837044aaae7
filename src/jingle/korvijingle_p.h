// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QList>
#include <QStringView>

class QDomElement;
class KorviJinglePayloadType;

// Shared pieces of the Jingle element classes.
namespace Korvi::Private {

inline constexpr QStringView ns_jingle = u"urn:xmpp:jingle:1";
inline constexpr QStringView ns_jingle_rtp = u"urn:xmpp:jingle:apps:rtp:1";
inline constexpr QStringView ns_jingle_rtp_errors = u"urn:xmpp:jingle:apps:rtp:errors:1";
inline constexpr QStringView ns_jingle_rtcp_fb = u"urn:xmpp:jingle:apps:rtp:rtcp-fb:0";
inline constexpr QStringView ns_jingle_rtp_hdrext = u"urn:xmpp:jingle:apps:rtp:rtp-hdrext:0";
inline constexpr QStringView ns_jingle_ice_udp = u"urn:xmpp:jingle:transports:ice-udp:1";
inline constexpr QStringView ns_jingle_dtls = u"urn:xmpp:jingle:apps:dtls:0";
inline constexpr QStringView ns_jingle_message_initiation = u"urn:xmpp:jingle-message:0";
inline constexpr QStringView ns_call_invites = u"urn:xmpp:call-invites:0";

// The usable "payload-type" children of an RTP description element, in document order; children
// without a usable id are skipped.
QList<KorviJinglePayloadType> parsePayloadTypes(const QDomElement &description);

} // namespace Korvi::Private
