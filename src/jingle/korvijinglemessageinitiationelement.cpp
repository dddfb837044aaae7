// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijinglemessageinitiationelement.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvijingle_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Holds one call-invitation message element as a value and converts it between XML and fields. The
// table below ties each element type to its tag name and serves both directions: parse() and
// isJingleMessageInitiationElement() look the type up from the tag, and toXml() gets the tag from
// the type. parse() checks the tag alone, so the namespace and id test of
// isJingleMessageInitiationElement() has to come before it. While parse() picks the fields to read
// by type, toXml() writes whichever fields are set.
template<> struct Korvi::Private::EnumTable<KorviJingleMessageInitiationElement::Type>
{
    // A new type needs a row here to be recognised and written, and a case in the switch of
    // parse() if it carries children.
    static constexpr auto rows = enumRows<KorviJingleMessageInitiationElement::Type>({
        {KorviJingleMessageInitiationElement::None, u""},
        {KorviJingleMessageInitiationElement::Propose, u"propose"},
        {KorviJingleMessageInitiationElement::Ringing, u"ringing"},
        {KorviJingleMessageInitiationElement::Proceed, u"proceed"},
        {KorviJingleMessageInitiationElement::Reject, u"reject"},
        {KorviJingleMessageInitiationElement::Retract, u"retract"},
        {KorviJingleMessageInitiationElement::Finish, u"finish"},
    });
};

// The defaults describe an element that toXml() does not write, because the type is None until
// setType() or a successful parse() changes it.
class KorviJingleMessageInitiationElementPrivate : public QSharedData
{
public:
    KorviJingleMessageInitiationElement::Type type = KorviJingleMessageInitiationElement::None;
    QString id;
    QList<KorviJingleRtpDescription> descriptions;
    std::optional<KorviJingleReason> reason;
    QString migratedTo;
    bool containsTieBreak = false;
};

namespace {

// The element type named by a tag; None for every other name, the empty one included.
KorviJingleMessageInitiationElement::Type typeFromTagName(const QString &tagName)
{
    return enumFromString<KorviJingleMessageInitiationElement::Type>(tagName).value_or(
        KorviJingleMessageInitiationElement::None);
}

// The reason is looked up in ns_jingle, not in the namespace of the enclosing element. An absent
// child gives nullopt, which toXml() later takes as nothing to write.
std::optional<KorviJingleReason> parseReason(const QDomElement &element)
{
    const auto reasonElement = firstChildElement(element, u"reason", ns_jingle);
    if (reasonElement.isNull()) {
        return std::nullopt;
    }
    KorviJingleReason reason;
    reason.parse(reasonElement);
    return reason;
}

} // namespace

KorviJingleMessageInitiationElement::KorviJingleMessageInitiationElement()
    : d(new KorviJingleMessageInitiationElementPrivate)
{ }

// The copy, move and destroy operations are defaulted here because they need the complete private
// class.
KorviJingleMessageInitiationElement::KorviJingleMessageInitiationElement(
    const KorviJingleMessageInitiationElement &)
    = default;
KorviJingleMessageInitiationElement::KorviJingleMessageInitiationElement(
    KorviJingleMessageInitiationElement &&) noexcept = default;
KorviJingleMessageInitiationElement::~KorviJingleMessageInitiationElement() = default;
KorviJingleMessageInitiationElement &
KorviJingleMessageInitiationElement::operator=(const KorviJingleMessageInitiationElement &)
    = default;
KorviJingleMessageInitiationElement &KorviJingleMessageInitiationElement::operator=(
    KorviJingleMessageInitiationElement &&) noexcept = default;

KorviJingleMessageInitiationElement::Type KorviJingleMessageInitiationElement::type() const
{
    return d->type;
}

// Changes the type alone; descriptions, reason and the other fields stay set and would still be
// written under the new tag.
void KorviJingleMessageInitiationElement::setType(Type type)
{
    d->type = type;
}

QString KorviJingleMessageInitiationElement::id() const
{
    return d->id;
}

void KorviJingleMessageInitiationElement::setId(const QString &id)
{
    d->id = id;
}

QList<KorviJingleRtpDescription> KorviJingleMessageInitiationElement::descriptions() const
{
    return d->descriptions;
}

void KorviJingleMessageInitiationElement::setDescriptions(
    const QList<KorviJingleRtpDescription> &descriptions)
{
    d->descriptions = descriptions;
}

// A shortcut to the first entry of descriptions(); with three descriptions stored, the other two
// are not reported.
std::optional<KorviJingleRtpDescription> KorviJingleMessageInitiationElement::description() const
{
    if (d->descriptions.isEmpty()) {
        return std::nullopt;
    }
    return d->descriptions.constFirst();
}

// Replaces the whole list, so a list of three becomes a list of one, or an empty one for nullopt.
void KorviJingleMessageInitiationElement::setDescription(
    std::optional<KorviJingleRtpDescription> description)
{
    if (description) {
        d->descriptions = {std::move(*description)};
    } else {
        d->descriptions.clear();
    }
}

std::optional<KorviJingleReason> KorviJingleMessageInitiationElement::reason() const
{
    return d->reason;
}

void KorviJingleMessageInitiationElement::setReason(const std::optional<KorviJingleReason> &reason)
{
    d->reason = reason;
}

bool KorviJingleMessageInitiationElement::containsTieBreak() const
{
    return d->containsTieBreak;
}

void KorviJingleMessageInitiationElement::setContainsTieBreak(bool containsTieBreak)
{
    d->containsTieBreak = containsTieBreak;
}

QString KorviJingleMessageInitiationElement::migratedTo() const
{
    return d->migratedTo;
}

void KorviJingleMessageInitiationElement::setMigratedTo(const QString &migratedTo)
{
    d->migratedTo = migratedTo;
}

// An element with an unknown tag leaves the object unchanged. Otherwise the type and id are
// replaced, then just the fields that belong to that type are read.
void KorviJingleMessageInitiationElement::parse(const QDomElement &element)
{
    const auto type = typeFromTagName(element.tagName());
    if (type == None) {
        return;
    }

    d->type = type;
    d->id = element.attribute(u"id"_s);

    switch (type) {
    case Reject:
    case Retract:
        // The presence of the child is the whole signal; its content is not read.
        d->containsTieBreak = !firstChildElement(element, u"tie-break").isNull();
        d->reason = parseReason(element);
        break;
    case Propose:
        d->descriptions
            = parseChildElements<KorviJingleRtpDescription>(element, u"description", ns_jingle_rtp);
        break;
    case Finish: {
        d->reason = parseReason(element);
        if (const auto migrated = firstChildElement(element, u"migrated"); !migrated.isNull()) {
            d->migratedTo = migrated.attribute(u"to"_s);
        }
        break;
    }
    // These types carry nothing beyond the id. None cannot get here after the early return and is
    // listed to keep the switch complete.
    case None:
    case Ringing:
    case Proceed:
        break;
    }
}

void KorviJingleMessageInitiationElement::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    // An element without a name cannot be written.
    if (d->type == None) {
        return;
    }

    w.writeStartElement(enumToString(d->type), ns_jingle_message_initiation);
    w.writeAttribute(u"id", d->id);
    for (const auto &description : d->descriptions) {
        description.toXml(writer);
    }
    if (d->reason) {
        d->reason->toXml(writer);
    }
    if (d->containsTieBreak) {
        writer->writeEmptyElement(u"tie-break"_s);
    }
    // An empty target counts as not migrated, so no element is written for it.
    if (!d->migratedTo.isEmpty()) {
        writer->writeEmptyElement(u"migrated"_s);
        // The attribute must directly follow writeEmptyElement(), while the stream writer still
        // has that tag open; after another element it would land elsewhere.
        w.writeAttribute(u"to", d->migratedTo);
    }
    writer->writeEndElement();
}

bool KorviJingleMessageInitiationElement::isJingleMessageInitiationElement(
    const QDomElement &element)
{
    // The id only has to be present: id="" passes, a missing attribute does not.
    return typeFromTagName(element.tagName()) != None && element.hasAttribute(u"id"_s)
        && element.namespaceURI() == ns_jingle_message_initiation;
}
