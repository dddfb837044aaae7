// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucitem.h"

#include "korvidom_p.h"
#include "korvimuc_p.h"
#include "korvimucitem_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Korvi::Private;

namespace {

// Maps between two enumerations through their shared wire words.
template<typename To, typename From> std::optional<To> sameName(From value)
{
    // Goes through the word, not the number: Affiliation::Member becomes "member", which is then
    // looked up in the target's table. A word the target lacks gives nothing, so callers must
    // handle an empty result.
    return enumFromString<To>(enumToString(value));
}

} // namespace

KorviMucItem::KorviMucItem() = default;

bool KorviMucItem::isNull() const
{
    // An empty string counts as unset even when it is not a null QString. Affiliation::None and
    // Role::None are real values, so an item holding just Role::None is not null and toXml()
    // writes it.
    return m_actor.isEmpty() && m_jid.isEmpty() && m_nick.isEmpty() && m_reason.isEmpty()
        && m_affiliation == Affiliation::Unspecified && m_role == Role::Unspecified;
}

QString KorviMucItem::actor() const
{
    return m_actor;
}

void KorviMucItem::setActor(const QString &actor)
{
    m_actor = actor;
}

KorviMucItem::Affiliation KorviMucItem::affiliation() const
{
    return m_affiliation;
}

void KorviMucItem::setAffiliation(Affiliation affiliation)
{
    m_affiliation = affiliation;
}

QString KorviMucItem::jid() const
{
    return m_jid;
}

void KorviMucItem::setJid(const QString &jid)
{
    m_jid = jid;
}

QString KorviMucItem::nick() const
{
    return m_nick;
}

void KorviMucItem::setNick(const QString &nick)
{
    m_nick = nick;
}

QString KorviMucItem::reason() const
{
    return m_reason;
}

void KorviMucItem::setReason(const QString &reason)
{
    m_reason = reason;
}

KorviMucItem::Role KorviMucItem::role() const
{
    return m_role;
}

void KorviMucItem::setRole(Role role)
{
    m_role = role;
}

void KorviMucItem::parse(const QDomElement &element)
{
    // The table's words are lower case, so the attribute is lowered before the lookup: "Owner"
    // matches "owner". A missing attribute or an unknown word ends as Unspecified.
    m_affiliation
        = enumFromString<Affiliation>(element.attribute(QStringLiteral("affiliation")).toLower())
              .value_or(Affiliation::Unspecified);
    m_jid = element.attribute(QStringLiteral("jid"));
    m_nick = element.attribute(QStringLiteral("nick"));
    m_role = enumFromString<Role>(element.attribute(QStringLiteral("role")).toLower())
                 .value_or(Role::Unspecified);

    // Both children are optional. Without them the members are set to empty strings, so an item
    // that is parsed again keeps nothing from the earlier element.
    const auto actor = firstChildElement(element, u"actor");
    m_actor = actor.isNull() ? QString() : actor.attribute(QStringLiteral("jid"));
    m_reason = firstChildElement(element, u"reason").text();
}

void KorviMucItem::toXml(QXmlStreamWriter *writer) const
{
    if (isNull()) {
        return;
    }
    XmlWriter w(writer);
    w.writeStartElement(u"item");
    // Unspecified has the empty word in the table, so without this check the element would carry
    // an empty affiliation attribute.
    if (m_affiliation != Affiliation::Unspecified) {
        w.writeAttribute(u"affiliation", enumToString(m_affiliation));
    }
    writeOptionalAttribute(w, u"jid", m_jid);
    writeOptionalAttribute(w, u"nick", m_nick);
    // Role::None passes this check and is written as "none", which is how a kick is requested;
    // just Unspecified is left out.
    if (m_role != Role::Unspecified) {
        w.writeAttribute(u"role", enumToString(m_role));
    }
    // Child elements start here, so attributes of "item" have to be written before this point: the
    // stream writer closes the start tag once a child begins.
    if (!m_actor.isEmpty()) {
        w.writeSingleAttributeElement(u"actor", u"jid", m_actor);
    }
    writeOptionalTextElement(w, u"reason", m_reason);
    w.writeEndElement();
}

namespace Korvi::Private {

std::optional<Korvi::Muc::Affiliation> toMucAffiliation(KorviMucItem::Affiliation affiliation)
{
    return sameName<Korvi::Muc::Affiliation>(affiliation);
}

std::optional<Korvi::Muc::Role> toMucRole(KorviMucItem::Role role)
{
    return sameName<Korvi::Muc::Role>(role);
}

KorviMucItem::Affiliation toMucItemAffiliation(std::optional<Korvi::Muc::Affiliation> affiliation)
{
    if (!affiliation) {
        return KorviMucItem::Affiliation::Unspecified;
    }
    // The dereference relies on the check above; the fallback covers a word that the older table
    // does not have.
    return sameName<KorviMucItem::Affiliation>(*affiliation)
        .value_or(KorviMucItem::Affiliation::Unspecified);
}

KorviMucItem::Role toMucItemRole(std::optional<Korvi::Muc::Role> role)
{
    if (!role) {
        return KorviMucItem::Role::Unspecified;
    }
    return sameName<KorviMucItem::Role>(*role).value_or(KorviMucItem::Role::Unspecified);
}

Korvi::Muc::Item toMucItem(const KorviMucItem &item)
{
    // The values are matched by position, and four of them are strings, so swapping two of those
    // would still compile.
    return Korvi::Muc::Item {
        item.jid(),    item.nick(),  toMucAffiliation(item.affiliation()), toMucRole(item.role()),
        item.reason(), item.actor(),
    };
}

KorviMucItem toKorviMucItem(const Korvi::Muc::Item &item)
{
    // Starts as a null item, so a source with empty strings and neither affiliation nor role gives
    // a null item again.
    KorviMucItem result;
    result.setJid(item.jid);
    result.setNick(item.nick);
    result.setAffiliation(toMucItemAffiliation(item.affiliation));
    result.setRole(toMucItemRole(item.role));
    result.setReason(item.reason);
    result.setActor(item.actor);
    return result;
}

} // namespace Korvi::Private
