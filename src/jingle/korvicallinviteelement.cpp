// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicallinviteelement.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvijingle_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Converts a call invitation between its XML form and an implicitly shared value object. The table
// below maps types to tag names in both directions: parse() picks the type by tag name and toXml()
// writes that name back. The type then decides what else is read or written: audio and video for
// an invite, Jingle and external details for an invite or accept, just the id for the rest.
// parse() does not look at the element's own namespace, so isCallInviteElement() is the check to
// make before it.
template<> struct Korvi::Private::EnumTable<KorviCallInviteElement::Type>
{
    static constexpr auto rows = enumRows<KorviCallInviteElement::Type>({
        {KorviCallInviteElement::None, u""},
        {KorviCallInviteElement::Invite, u"invite"},
        {KorviCallInviteElement::Retract, u"retract"},
        {KorviCallInviteElement::Accept, u"accept"},
        {KorviCallInviteElement::Reject, u"reject"},
        {KorviCallInviteElement::Left, u"left"},
    });
};

// Setters reach this data through a non-const QSharedDataPointer, which detaches first: changing
// one copy of an element leaves the others as they were.
class KorviCallInviteElementPrivate : public QSharedData
{
public:
    KorviCallInviteElement::Type type = KorviCallInviteElement::None;
    QString id;
    // These two defaults must agree with the fallbacks in parse() and the conditions in toXml(),
    // which leaves out an attribute that holds its default.
    bool audio = true;
    bool video = false;
    std::optional<KorviCallInviteElement::Jingle> jingle;
    std::optional<QList<KorviCallInviteElement::External>> external;
};

namespace {

// An unknown name gives None rather than an error: "invite" becomes Invite, "body" becomes None.
// Both callers treat None as "not ours".
KorviCallInviteElement::Type typeFromTagName(const QString &tagName)
{
    return enumFromString<KorviCallInviteElement::Type>(tagName).value_or(
        KorviCallInviteElement::None);
}

} // namespace

void KorviCallInviteElement::Jingle::parse(const QDomElement &element)
{
    if (element.hasAttribute(u"sid"_s)) {
        sid = element.attribute(u"sid"_s);
    }
    if (element.hasAttribute(u"jid"_s)) {
        jid = element.attribute(u"jid"_s);
    }
}

// Declares no namespace, so the element falls under whichever default namespace the enclosing
// element has set.
void KorviCallInviteElement::Jingle::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    writer->writeStartElement(u"jingle"_s);
    w.writeAttribute(u"sid", sid);
    if (jid) {
        w.writeAttribute(u"jid", *jid);
    }
    writer->writeEndElement();
}

void KorviCallInviteElement::External::parse(const QDomElement &element)
{
    // Unlike the Jingle fields, a missing attribute overwrites the old value, with an empty
    // string.
    uri = element.attribute(u"uri"_s);
}

void KorviCallInviteElement::External::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    writer->writeStartElement(u"external"_s);
    w.writeAttribute(u"uri", uri);
    writer->writeEndElement();
}

KorviCallInviteElement::KorviCallInviteElement()
    : d(new KorviCallInviteElementPrivate)
{ }

// Defaulted here and not in the header, where the private class is still incomplete. Moving leaves
// the source without data, so it may only be assigned to or destroyed afterwards.
KorviCallInviteElement::KorviCallInviteElement(const KorviCallInviteElement &) = default;
KorviCallInviteElement::KorviCallInviteElement(KorviCallInviteElement &&) noexcept = default;
KorviCallInviteElement::~KorviCallInviteElement() = default;
KorviCallInviteElement &KorviCallInviteElement::operator=(const KorviCallInviteElement &) = default;
KorviCallInviteElement &
KorviCallInviteElement::operator=(KorviCallInviteElement &&) noexcept = default;

KorviCallInviteElement::Type KorviCallInviteElement::type() const
{
    return d->type;
}

// Leaves the other fields alone: details that do not fit the new type stay stored, and toXml()
// skips them.
void KorviCallInviteElement::setType(Type type)
{
    d->type = type;
}

QString KorviCallInviteElement::id() const
{
    return d->id;
}

void KorviCallInviteElement::setId(const QString &id)
{
    d->id = id;
}

bool KorviCallInviteElement::audio() const
{
    return d->audio;
}

void KorviCallInviteElement::setAudio(bool audio)
{
    d->audio = audio;
}

bool KorviCallInviteElement::video() const
{
    return d->video;
}

void KorviCallInviteElement::setVideo(bool video)
{
    d->video = video;
}

std::optional<KorviCallInviteElement::Jingle> KorviCallInviteElement::jingle() const
{
    return d->jingle;
}

void KorviCallInviteElement::setJingle(const std::optional<Jingle> &jingle)
{
    d->jingle = jingle;
}

std::optional<QList<KorviCallInviteElement::External>> KorviCallInviteElement::external() const
{
    return d->external;
}

void KorviCallInviteElement::setExternal(const std::optional<QList<External>> &external)
{
    d->external = external;
}

void KorviCallInviteElement::parse(const QDomElement &element)
{
    const auto type = typeFromTagName(element.tagName());
    if (type == None) {
        return;
    }

    d->type = type;
    d->id = element.attribute(u"id"_s);

    if (type == Invite) {
        // For an invite with neither attribute the fallback strings are compared, giving audio
        // true and video false.
        d->audio = element.attribute(u"audio"_s, u"true"_s) == u"true";
        d->video = element.attribute(u"video"_s, u"false"_s) == u"true";
    }

    if (type != Invite && type != Accept) {
        return;
    }

    if (const auto jingleElement = firstChildElement(element, u"jingle"); !jingleElement.isNull()) {
        Jingle jingle;
        jingle.parse(jingleElement);
        d->jingle = jingle;
    }

    const auto external = parseChildElements<External>(element, u"external", ns_call_invites);
    // No children is stored as nullopt, so a list that was set but empty does not survive a round
    // trip as a list.
    if (external.isEmpty()) {
        d->external.reset();
    } else {
        d->external = external;
    }
}

void KorviCallInviteElement::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    // An element without a name cannot be written.
    if (d->type == None) {
        return;
    }

    w.writeStartElement(enumToString(d->type), ns_call_invites);
    if (!d->id.isEmpty()) {
        w.writeAttribute(u"id", d->id);
    }
    if (d->type == Invite) {
        // With audio and video both true, just video="true" is written.
        if (!d->audio) {
            w.writeAttribute(u"audio", u"false");
        }
        if (d->video) {
            w.writeAttribute(u"video", u"true");
        }
    }
    // The same two types as in parse(); a retract with a Jingle session set is written without it.
    if (d->type == Invite || d->type == Accept) {
        if (d->jingle) {
            d->jingle->toXml(writer);
        }
        if (d->external) {
            for (const auto &external : *d->external) {
                external.toXml(writer);
            }
        }
    }
    writer->writeEndElement();
}

bool KorviCallInviteElement::isCallInviteElement(const QDomElement &element)
{
    const auto type = typeFromTagName(element.tagName());
    if (type == None) {
        return false;
    }
    // Presence is enough: an empty id passes. toXml() omits an empty id, so a reject written
    // without one is not recognised here, while an invite is.
    if (type != Invite && !element.hasAttribute(u"id"_s)) {
        return false;
    }
    return element.namespaceURI() == ns_call_invites;
}
