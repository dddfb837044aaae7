// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Recognisers of incoming IQs for the older stanza API: each tells from the DOM element whether
// an IQ belongs to one request or response class. The classes' own static recognisers
// (KorviRosterIq::isRosterIq and so on) forward to these, so that each test exists once.
//
// Unless said otherwise a recogniser looks only at the first child element of `element`, whatever
// its name, and is true when that child has exactly the tag name and namespace given (compared
// case-sensitively). The element's own name and its later children are not looked at; an element
// without child elements is never recognised. None of them throws.

#include "korviglobal.h"

#include <QStringView>

class QDomElement;

namespace Korvi::Private {

// The first child element of `element` is `tagName` in `xmlns`.
KORVICORE_EXPORT bool hasFirstChild(const QDomElement &element, QStringView tagName,
                                    QStringView xmlns);

// Message archiving (XEP-0136): the first "chat" child in "urn:xmpp:archive" (not only the first
// child) has a non-empty "with" attribute.
KORVICORE_EXPORT bool isArchiveChatIq(const QDomElement &element);
// "list" in "urn:xmpp:archive".
KORVICORE_EXPORT bool isArchiveListIq(const QDomElement &element);
// "remove" in "urn:xmpp:archive".
KORVICORE_EXPORT bool isArchiveRemoveIq(const QDomElement &element);
// "retrieve" in "urn:xmpp:archive".
KORVICORE_EXPORT bool isArchiveRetrieveIq(const QDomElement &element);
// "pref" in "urn:xmpp:archive".
KORVICORE_EXPORT bool isArchivePrefIq(const QDomElement &element);
// "bind" in "urn:ietf:params:xml:ns:xmpp-bind".
KORVICORE_EXPORT bool isBindIq(const QDomElement &element);
// "data" in "urn:xmpp:bob".
KORVICORE_EXPORT bool isBitsOfBinaryIq(const QDomElement &element);
// "query" in "http://jabber.org/protocol/bytestreams".
KORVICORE_EXPORT bool isByteStreamIq(const QDomElement &element);
// "query" in "http://jabber.org/protocol/disco#info" or "http://jabber.org/protocol/disco#items".
KORVICORE_EXPORT bool isDiscoveryIq(const QDomElement &element);
// "time" in "urn:xmpp:time".
KORVICORE_EXPORT bool isEntityTimeIq(const QDomElement &element);
// "services" in "urn:xmpp:extdisco:2".
KORVICORE_EXPORT bool isExternalServiceDiscoveryIq(const QDomElement &element);
// "request" in "urn:xmpp:http:upload:0".
KORVICORE_EXPORT bool isHttpUploadRequestIq(const QDomElement &element);
// "slot" in "urn:xmpp:http:upload:0".
KORVICORE_EXPORT bool isHttpUploadSlotIq(const QDomElement &element);
// "data" in "http://jabber.org/protocol/ibb".
KORVICORE_EXPORT bool isIbbDataIq(const QDomElement &element);
// "open" in "http://jabber.org/protocol/ibb".
KORVICORE_EXPORT bool isIbbOpenIq(const QDomElement &element);
// "close" in "http://jabber.org/protocol/ibb".
KORVICORE_EXPORT bool isIbbCloseIq(const QDomElement &element);
// The element is an "iq" whose first child is "jingle" in "urn:xmpp:jingle:1".
KORVICORE_EXPORT bool isJingleIq(const QDomElement &element);
// "query" in "urn:xmpp:mam:2".
KORVICORE_EXPORT bool isMamQueryIq(const QDomElement &element);
// The element is an "iq" and its first child named "fin" (in any namespace) is in
// "urn:xmpp:mam:2".
KORVICORE_EXPORT bool isMamResultIq(const QDomElement &element);
// "query" in "jabber:iq:auth".
KORVICORE_EXPORT bool isNonSASLAuthIq(const QDomElement &element);
// "ping" in "urn:xmpp:ping", and the element's "type" is exactly "get".
KORVICORE_EXPORT bool isPingIq(const QDomElement &element);
// "query" in "jabber:iq:register".
KORVICORE_EXPORT bool isRegisterIq(const QDomElement &element);
// "query" in "jabber:iq:roster".
KORVICORE_EXPORT bool isRosterIq(const QDomElement &element);
// "vCard" in "vcard-temp".
KORVICORE_EXPORT bool isVCardIq(const QDomElement &element);
// "query" in "jabber:iq:version".
KORVICORE_EXPORT bool isVersionIq(const QDomElement &element);
// "session" in "urn:ietf:params:xml:ns:xmpp-session".
KORVICORE_EXPORT bool isSessionIq(const QDomElement &element);

// The (tag name, namespace) pair is exactly the payload of the class, for the classes'
// checkIqType(): "query" in the disco#info or the disco#items namespace, "time" in
// "urn:xmpp:time", "vCard" in "vcard-temp", "query" in "jabber:iq:version".
KORVICORE_EXPORT bool isDiscoveryIqType(QStringView tagName, QStringView xmlns);
KORVICORE_EXPORT bool isEntityTimeIqType(QStringView tagName, QStringView xmlns);
KORVICORE_EXPORT bool isVCardIqType(QStringView tagName, QStringView xmlns);
KORVICORE_EXPORT bool isVersionIqType(QStringView tagName, QStringView xmlns);

} // namespace Korvi::Private
