// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviiqrecognisers_p.h"

#include "korvidom_p.h"

#include <QDomElement>

namespace Korvi::Private {

namespace {

// Tells by tag name and namespace which IQ class an element fits. Most tests are one call to
// hasFirstChild(); chat archives, discovery, Jingle and MAM results do their own lookup, and the
// functions ending in IqType take a name pair that was already extracted. No state is kept, so the
// tests can run in any order. They are not mutually exclusive: an element with a roster query
// first and a matching archive chat after it passes both tests.
constexpr QStringView archiveNs = u"urn:xmpp:archive";
constexpr QStringView uploadNs = u"urn:xmpp:http:upload:0";
constexpr QStringView ibbNs = u"http://jabber.org/protocol/ibb";
constexpr QStringView mamNs = u"urn:xmpp:mam:2";
constexpr QStringView discoInfoNs = u"http://jabber.org/protocol/disco#info";
constexpr QStringView discoItemsNs = u"http://jabber.org/protocol/disco#items";

} // namespace

bool hasFirstChild(const QDomElement &element, QStringView tagName, QStringView xmlns)
{
    const auto child = element.firstChildElement();
    // The namespace is the one the DOM resolved, not an "xmlns" attribute read as text, so a
    // document parsed without namespace processing does not match.
    return !child.isNull() && child.tagName() == tagName && child.namespaceURI() == xmlns;
}

bool isArchiveChatIq(const QDomElement &element)
{
    // A missing child gives a null element whose attributes read as empty, so this one check
    // covers no chat, no "with" and an empty "with". If the first matching chat lacks "with", a
    // later one is not tried.
    return !firstChildElement(element, u"chat", archiveNs)
                .attribute(QStringLiteral("with"))
                .isEmpty();
}

bool isArchiveListIq(const QDomElement &element)
{
    return hasFirstChild(element, u"list", archiveNs);
}

bool isArchiveRemoveIq(const QDomElement &element)
{
    return hasFirstChild(element, u"remove", archiveNs);
}

bool isArchiveRetrieveIq(const QDomElement &element)
{
    return hasFirstChild(element, u"retrieve", archiveNs);
}

bool isArchivePrefIq(const QDomElement &element)
{
    return hasFirstChild(element, u"pref", archiveNs);
}

bool isBindIq(const QDomElement &element)
{
    return hasFirstChild(element, u"bind", u"urn:ietf:params:xml:ns:xmpp-bind");
}

bool isBitsOfBinaryIq(const QDomElement &element)
{
    // The tag name "data" is also used by isIbbDataIq(); the namespace alone separates the two.
    return hasFirstChild(element, u"data", u"urn:xmpp:bob");
}

bool isByteStreamIq(const QDomElement &element)
{
    return hasFirstChild(element, u"query", u"http://jabber.org/protocol/bytestreams");
}

bool isDiscoveryIq(const QDomElement &element)
{
    const auto child = element.firstChildElement();
    // Shares the pair test with isDiscoveryIqType(), so a change to the accepted namespaces
    // reaches both.
    return !child.isNull() && isDiscoveryIqType(child.tagName(), child.namespaceURI());
}

bool isEntityTimeIq(const QDomElement &element)
{
    return hasFirstChild(element, u"time", u"urn:xmpp:time");
}

bool isExternalServiceDiscoveryIq(const QDomElement &element)
{
    return hasFirstChild(element, u"services", u"urn:xmpp:extdisco:2");
}

bool isHttpUploadRequestIq(const QDomElement &element)
{
    // The "type" attribute is not consulted, so an error response that repeats the request element
    // matches as well.
    return hasFirstChild(element, u"request", uploadNs);
}

bool isHttpUploadSlotIq(const QDomElement &element)
{
    return hasFirstChild(element, u"slot", uploadNs);
}

bool isIbbDataIq(const QDomElement &element)
{
    return hasFirstChild(element, u"data", ibbNs);
}

bool isIbbOpenIq(const QDomElement &element)
{
    return hasFirstChild(element, u"open", ibbNs);
}

bool isIbbCloseIq(const QDomElement &element)
{
    return hasFirstChild(element, u"close", ibbNs);
}

bool isJingleIq(const QDomElement &element)
{
    const auto [tagName, xmlns] = iqPayloadXmlTag(element);
    // Needs no null check: a pair of empty strings simply compares unequal.
    return tagName == u"jingle" && xmlns == u"urn:xmpp:jingle:1";
}

bool isMamQueryIq(const QDomElement &element)
{
    return hasFirstChild(element, u"query", mamNs);
}

bool isMamResultIq(const QDomElement &element)
{
    if (element.tagName() != u"iq") {
        return false;
    }
    // Searched by name among all children, with the namespace checked afterwards. A "fin" of
    // another namespace placed before the MAM one therefore makes the result false, unlike the
    // chat lookup above, which filters by both at once.
    const auto fin = firstChildElement(element, u"fin");
    return !fin.isNull() && fin.namespaceURI() == mamNs;
}

bool isNonSASLAuthIq(const QDomElement &element)
{
    return hasFirstChild(element, u"query", u"jabber:iq:auth");
}

bool isPingIq(const QDomElement &element)
{
    // Without the type test, an error response that repeats the ping element would pass for a new
    // ping.
    return hasFirstChild(element, u"ping", u"urn:xmpp:ping")
        && element.attribute(QStringLiteral("type")) == u"get";
}

bool isRegisterIq(const QDomElement &element)
{
    return hasFirstChild(element, u"query", u"jabber:iq:register");
}

bool isRosterIq(const QDomElement &element)
{
    return hasFirstChild(element, u"query", u"jabber:iq:roster");
}

bool isVCardIq(const QDomElement &element)
{
    return hasFirstChild(element, u"vCard", u"vcard-temp");
}

bool isVersionIq(const QDomElement &element)
{
    return hasFirstChild(element, u"query", u"jabber:iq:version");
}

bool isSessionIq(const QDomElement &element)
{
    return hasFirstChild(element, u"session", u"urn:ietf:params:xml:ns:xmpp-session");
}

bool isDiscoveryIqType(QStringView tagName, QStringView xmlns)
{
    return tagName == u"query" && (xmlns == discoInfoNs || xmlns == discoItemsNs);
}

bool isEntityTimeIqType(QStringView tagName, QStringView xmlns)
{
    // Repeats the strings of isEntityTimeIq() instead of sharing them, so both have to change
    // together; the vCard and version pairs below are in the same position.
    return tagName == u"time" && xmlns == u"urn:xmpp:time";
}

bool isVCardIqType(QStringView tagName, QStringView xmlns)
{
    return tagName == u"vCard" && xmlns == u"vcard-temp";
}

bool isVersionIqType(QStringView tagName, QStringView xmlns)
{
    return tagName == u"query" && xmlns == u"jabber:iq:version";
}

} // namespace Korvi::Private
