// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibookmarkset.h"

#include "korvidom_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Reads and writes the "storage" document that holds all bookmarks of the private XML storage. The
// set picks its children by name and namespace and lets the class of each entry read it through
// fromDom; writing opens the "storage" element and has each entry add itself. Unknown children
// survive inside a conference, but not directly under "storage" or inside a url.
constexpr QStringView ns_bookmarks = u"storage:bookmarks";

// T needs a static fromDom that returns an optional; a child for which it gives no value is
// skipped. The entries keep their document order.
template<typename T> QList<T> readEntries(const QDomElement &parent, QStringView tag)
{
    QList<T> entries;
    for (auto child = firstChildElement(parent, tag, ns_bookmarks); !child.isNull();
         child = nextSiblingElement(child, tag, ns_bookmarks)) {
        if (auto entry = T::fromDom(child)) {
            entries.append(std::move(*entry));
        }
    }
    return entries;
}

} // namespace

KorviBookmarkConference::KorviBookmarkConference() = default;

std::optional<KorviBookmarkConference> KorviBookmarkConference::fromDom(const QDomElement &element)
{
    KorviBookmarkConference conference;
    conference.m_autoJoin = parseBoolean(element.attribute(u"autojoin"_s)).value_or(false);
    conference.m_jid = element.attribute(u"jid"_s);
    conference.m_name = element.attribute(u"name"_s);
    conference.m_nickName = firstChildElement(element, u"nick").text();
    // Further nicknames are dropped with the first: only one is written back.
    for (auto child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        // The password has no member of its own: it is kept here with the other children, and
        // toXml writes it back after the nickname.
        if (child.tagName() != u"nick") {
            conference.m_otherChildren.append(KorviElement(child));
        }
    }
    return conference;
}

void KorviBookmarkConference::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    // No namespace is given, so the element relies on the one opened by KorviBookmarkSet::toXml.
    // If the start is not written, the return also skips the end element and the two stay paired.
    if (!w.writeStartElement(u"conference")) {
        return;
    }
    // Written only when true, as fromDom reads a missing attribute as false.
    if (m_autoJoin) {
        w.writeAttribute(u"autojoin", u"true");
    }
    w.write(OptionalAttribute {u"jid", m_jid}, OptionalAttribute {u"name", m_name});
    if (!m_nickName.isEmpty()) {
        w.writeTextOrEmptyElement(u"nick", m_nickName);
    }
    for (const auto &child : m_otherChildren) {
        child.toXml(writer);
    }
    w.writeEndElement();
}

KorviBookmarkUrl::KorviBookmarkUrl() = default;

std::optional<KorviBookmarkUrl> KorviBookmarkUrl::fromDom(const QDomElement &element)
{
    KorviBookmarkUrl url;
    url.m_name = element.attribute(u"name"_s);
    url.m_url = QUrl(element.attribute(u"url"_s), QUrl::TolerantMode);
    return url;
}

void KorviBookmarkUrl::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    if (!w.writeStartElement(u"url")) {
        return;
    }
    // An empty URL becomes an empty string, so that the optional attribute is left out.
    const auto url = m_url.isEmpty() ? QString() : QString::fromUtf8(m_url.toEncoded(QUrl::FullyEncoded));
    w.write(OptionalAttribute {u"name", m_name}, OptionalAttribute {u"url", url});
    w.writeEndElement();
}

KorviBookmarkSet::KorviBookmarkSet() = default;

bool KorviBookmarkSet::isBookmarkSet(const QDomElement &element)
{
    return element.tagName() == u"storage" && element.namespaceURI() == ns_bookmarks;
}

void KorviBookmarkSet::parse(const QDomElement &element)
{
    // Rooms and pages go into separate lists, so their relative order is lost: a page stored
    // between two rooms is written after both.
    m_conferences = readEntries<KorviBookmarkConference>(element, u"conference");
    m_urls = readEntries<KorviBookmarkUrl>(element, u"url");
}

void KorviBookmarkSet::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    // The namespace given here also covers the entries, which name none themselves; readEntries
    // finds them again only in that namespace.
    if (!w.writeStartElement(u"storage", ns_bookmarks)) {
        return;
    }
    for (const auto &conference : m_conferences) {
        conference.toXml(writer);
    }
    for (const auto &url : m_urls) {
        url.toXml(writer);
    }
    w.writeEndElement();
}
