// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What the server's streams share: the server-to-server stream header, how a peer is named in
// log texts, and which dialback addresses name a domain.

#include "korviglobal.h"

#include <QByteArray>
#include <QString>

class QDomElement;
class QSslSocket;

namespace Korvi::Private {

class XmlWriter;

inline constexpr QStringView ns_server = u"jabber:server";
inline constexpr QStringView ns_dialback = u"jabber:server:dialback";

// What a stream lets its peer cost, as the server's streams and KorviServer default it.
struct StreamLimits
{
    // Seconds from the accept to authentication (a client also binds by then) or verification.
    int authenticationTimeout = 60;
    // The largest element before and after the peer is known (a client has bound a resource, a
    // server's domain is verified), in characters.
    // Before, the XML reader holds about five bytes for each character of an element that is
    // still arriving: 8 000 keeps an unauthenticated TLS connection within 64 kB.
    qint64 maximumUnauthenticatedElementSize = 8'000;
    qint64 maximumElementSize = 1024 * 1024;
    // What may wait for a peer that does not read: bytes, and seconds without progress.
    qint64 sendQueueLimit = 1024 * 1024;
    int sendTimeout = 180;
    // Seconds within which an element must be complete once it has begun: 1 MiB at about
    // 140 kbit/s.
    int elementTimeout = 60;
};

// The header of a server-to-server stream: the XML declaration and the open start tag of
// "stream:stream" in "jabber:server", declaring the prefixes "db" for dialback and "stream",
// with version 1.0 and the attributes that are not empty.
struct KORVICORE_EXPORT ServerStreamOpen
{
    void toXml(XmlWriter &writer) const;

    QString from;
    QString to;
    QString id;
};

// Whether the text can stand for a domain in a dialback element: not empty, at most 1023 bytes
// of UTF-8, and without the '@', '/' and white space that would make it a JID or no name at all.
KORVICORE_EXPORT bool isDialbackDomain(const QString &domain);

// The bytes of a stanza the server passes on: the DOM element written without the namespace of
// the stream it came from ("jabber:client" or "jabber:server" on the top element), so that it
// takes on that of the stream that carries it on, while payload namespaces are declared where
// they change. Comments and processing instructions are left out, and so is anything that cannot
// be written as well-formed XML.
KORVICORE_EXPORT QByteArray serializeRoutedElement(const QDomElement &element);

// The same bytes, written from the element's text as it was received (`received`, as
// XmppSocket::reportedUnitText() gives it) with the "from" of the DOM element in place of the
// received one: far cheaper than writing the DOM. Falls back to serializeRoutedElement() where the
// text cannot stand alone: it is null, the element is not in "jabber:client" without a prefix,
// or it declares a stream namespace below its top element or for a prefix (character references
// resolved), which would not follow the carrying stream.
KORVICORE_EXPORT QByteArray serializeRoutedElement(const QDomElement &element,
                                                   QStringView received);

} // namespace Korvi::Private
