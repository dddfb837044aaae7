// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimuc.h"

#include "korvidataform_p.h"
#include "korvidom_p.h"
#include "korvimuc_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Korvi::Private;

namespace {

// QString::toInt semantics: a text that is not a 32-bit number reads as 0.
std::optional<int32_t> intAttribute(const QDomElement &element, const QString &name)
{
    // The presence test keeps a missing limit apart from a limit of 0. Without it, a missing
    // attribute would read as 0 and be written back as a real limit.
    if (!element.hasAttribute(name)) {
        return std::nullopt;
    }
    return element.attribute(name).toInt();
}

QString reasonText(const QDomElement &element)
{
    // A missing child is a null element, whose text is empty, so callers need no check of their
    // own.
    return firstChildElement(element, u"reason").text();
}

template<typename T> T readInvitationLike(const QDomElement &element)
{
    // The values are matched by position, so T must declare to, from and reason in this order. All
    // three are strings: a reordered struct would still compile but mix them up.
    return T {
        element.attribute(QStringLiteral("to")),
        element.attribute(QStringLiteral("from")),
        reasonText(element),
    };
}

void writeInvitationLike(XmlWriter w, QStringView tag, const QString &to, const QString &from,
                         const QString &reason)
{
    // The empty braces stand for the namespace, which is left to the enclosing element.
    // UserQuery::toXml provides it by writing these elements inside its "x".
    w.write(Element {
        tag,
        {},
        OptionalAttribute {u"to", to},
        OptionalAttribute {u"from", from},
        OptionalTextElement {u"reason", reason},
    });
}

bool isElement(const QDomElement &element, QStringView tag, QStringView xmlns)
{
    // Tests the element itself, not a child, so the readers that use this check must be handed the
    // payload and not the stanza around it.
    return element.tagName() == tag && element.namespaceURI() == xmlns;
}

} // namespace

namespace Korvi::Muc {

std::optional<HistoryOptions> HistoryOptions::fromDom(const QDomElement &element)
{
    HistoryOptions options;
    options.maxChars = intAttribute(element, QStringLiteral("maxchars"));
    options.maxStanzas = intAttribute(element, QStringLiteral("maxstanzas"));
    options.seconds = intAttribute(element, QStringLiteral("seconds"));
    // A missing "since" stays unset, while an unreadable one is set but invalid. Code that uses
    // the value has to tell these two cases apart.
    if (element.hasAttribute(QStringLiteral("since"))) {
        options.since = KorviUtils::datetimeFromString(element.attribute(QStringLiteral("since")));
    }
    return options;
}

void HistoryOptions::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter(writer).write(Element {
        u"history",
        {},
        OptionalAttribute {u"maxchars", maxChars},
        OptionalAttribute {u"maxstanzas", maxStanzas},
        OptionalAttribute {u"seconds", seconds},
        OptionalAttribute {u"since", since},
    });
}

std::optional<Destroy> Destroy::fromDom(const QDomElement &element)
{
    // Filled by position, the venue first and then the reason; both are strings, so the compiler
    // would not notice a swap.
    return Destroy {element.attribute(QStringLiteral("jid")), reasonText(element)};
}

void Destroy::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter(writer).write(Element {
        u"destroy",
        {},
        OptionalAttribute {u"jid", jid},
        OptionalTextElement {u"reason", reason},
    });
}

std::optional<Item> Item::fromDom(const QDomElement &element)
{
    Item item;
    item.jid = element.attribute(QStringLiteral("jid"));
    item.nick = element.attribute(QStringLiteral("nick"));
    // An unknown word ends up the same as a missing attribute, so it is lost when the item is
    // written again.
    item.affiliation
        = enumFromString<Affiliation>(element.attribute(QStringLiteral("affiliation")));
    item.role = enumFromString<Role>(element.attribute(QStringLiteral("role")));
    item.reason = reasonText(element);
    // Only the actor's JID is kept. Without an "actor" child the lookup runs on a null element and
    // gives an empty string, for which toXml writes no "actor".
    item.actor = firstChildElement(element, u"actor").attribute(QStringLiteral("jid"));
    return item;
}

void Item::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter(writer).write(Element {
        u"item",
        {},
        OptionalAttribute {u"affiliation", affiliation},
        OptionalAttribute {u"jid", jid},
        OptionalAttribute {u"nick", nick},
        OptionalAttribute {u"role", role},
        OptionalContent {!actor.isEmpty(), SingleAttributeElement {u"actor", u"jid", actor}},
        OptionalTextElement {u"reason", reason},
    });
}

std::optional<Invite> Invite::fromDom(const QDomElement &element)
{
    return readInvitationLike<Invite>(element);
}

void Invite::toXml(QXmlStreamWriter *writer) const
{
    writeInvitationLike(writer, u"invite", to, from, reason);
}

std::optional<Decline> Decline::fromDom(const QDomElement &element)
{
    return readInvitationLike<Decline>(element);
}

void Decline::toXml(QXmlStreamWriter *writer) const
{
    writeInvitationLike(writer, u"decline", to, from, reason);
}

std::optional<UserQuery> UserQuery::fromDom(const QDomElement &element)
{
    UserQuery query;
    // The codes arrive as texts and are converted one by one, so a bad one drops only itself:
    // "110", "abc", "201" gives 110 and 201.
    for (const auto &code : parseSingleAttributeElements(element, u"status", MucUserNamespace,
                                                         QStringLiteral("code"))) {
        if (const auto number = parseInt<uint32_t>(code)) {
            query.statusCodes.append(*number);
        }
    }
    // The null check is what keeps the optional unset. Invite::fromDom returns a value for
    // whatever it is given, so without the check each message lacking an invitation would seem to
    // carry an empty one. The same holds for the decline below.
    if (const auto invite = firstChildElement(element, u"invite"); !invite.isNull()) {
        query.invite = Invite::fromDom(invite);
    }
    // A missing password and an empty one both read as an empty string.
    query.password = firstChildElement(element, u"password").text();
    if (const auto decline = firstChildElement(element, u"decline"); !decline.isNull()) {
        query.decline = Decline::fromDom(decline);
    }
    return query;
}

void UserQuery::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    // Opened by hand, so it must be paired with the writeEndElement at the end. The children
    // written in between rely on this namespace, as they name none themselves.
    w.writeStartElement(u"x", MucUserNamespace);
    for (const auto code : statusCodes) {
        w.write(Element {u"status", {}, Attribute {u"code", code}});
    }
    w.write(invite);
    writeOptionalTextElement(w, u"password", password);
    w.write(decline);
    w.writeEndElement();
}

// Inside the parentheses each name means the parameter, outside them the member. Since this
// constructor keeps the struct from being an aggregate, the braces in fromDom call it, and their
// order must follow its parameters.
DirectInvitation::DirectInvitation(QString jid, QString password, QString reason,
                                   bool isContinuation, QString thread)
    : jid(std::move(jid))
    , password(std::move(password))
    , reason(std::move(reason))
    , isContinuation(isContinuation)
    , thread(std::move(thread))
{ }

std::optional<DirectInvitation> DirectInvitation::fromDom(const QDomElement &element)
{
    if (!isElement(element, u"x", ConferenceNamespace)) {
        return std::nullopt;
    }
    // A "continue" attribute that is missing or not a boolean counts as false through value_or, so
    // it never makes the whole invitation unreadable.
    return DirectInvitation {
        element.attribute(QStringLiteral("jid")),
        element.attribute(QStringLiteral("password")),
        element.attribute(QStringLiteral("reason")),
        parseBoolean(element.attribute(QStringLiteral("continue"))).value_or(false),
        element.attribute(QStringLiteral("thread")),
    };
}

void DirectInvitation::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter(writer).write(Element {
        u"x",
        ConferenceNamespace,
        Attribute {u"jid", jid},
        OptionalAttribute {u"password", password},
        OptionalAttribute {u"reason", reason},
        BoolAttribute {u"continue", isContinuation, false},
        OptionalAttribute {u"thread", thread},
    });
}

} // namespace Korvi::Muc

namespace Korvi::Private {

std::optional<MucAdminQuery> MucAdminQuery::fromDom(const QDomElement &element)
{
    if (!isElement(element, u"query", MucAdminNamespace)) {
        return std::nullopt;
    }
    MucAdminQuery query;
    // The first lookup and the step to the next sibling use the same name and namespace, so other
    // elements between the items are passed over without ending the loop.
    for (auto item = firstChildElement(element, u"item", MucAdminNamespace); !item.isNull();
         item = nextSiblingElement(item, u"item", MucAdminNamespace)) {
        // The dereference has no check because Item::fromDom always holds a value. If that reader
        // ever learns to return nothing, this line needs a test first.
        query.items.append(*Korvi::Muc::Item::fromDom(item));
    }
    return query;
}

void MucAdminQuery::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter(writer).write(Element {u"query", MucAdminNamespace, items});
}

std::optional<MucOwnerQuery> MucOwnerQuery::fromDom(const QDomElement &element)
{
    if (!isElement(element, u"query", MucOwnerNamespace)) {
        return std::nullopt;
    }
    MucOwnerQuery query;
    // The form and the destruction request are read independently, so both can be set at once.
    // toXml hands both to the writer, the form first.
    query.form = parseDataFormChild(element);
    if (const auto destroy = firstChildElement(element, u"destroy"); !destroy.isNull()) {
        query.destroy = Korvi::Muc::Destroy::fromDom(destroy);
    }
    return query;
}

void MucOwnerQuery::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter(writer).write(Element {u"query", MucOwnerNamespace, form, destroy});
}

std::optional<MucRegisterQuery> MucRegisterQuery::fromDom(const QDomElement &element)
{
    if (!isElement(element, u"query", RegisterNamespace)) {
        return std::nullopt;
    }
    // For "registered" only the presence of the child counts, not its content.
    return MucRegisterQuery {
        parseDataFormChild(element),
        !firstChildElement(element, u"registered").isNull(),
    };
}

void MucRegisterQuery::toXml(QXmlStreamWriter *writer) const
{
    // Only the form is written, so the "registered" mark does not survive writing and reading
    // back.
    XmlWriter(writer).write(Element {u"query", RegisterNamespace, form});
}

std::optional<MucUniqueQuery> MucUniqueQuery::fromDom(const QDomElement &element)
{
    if (!isElement(element, u"unique", MucUniqueNamespace)) {
        return std::nullopt;
    }
    // The text is taken as the name without trimming or checking. An element without text gives an
    // empty name, for which toXml writes the bare element.
    return MucUniqueQuery {element.text()};
}

void MucUniqueQuery::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(u"unique", MucUniqueNamespace);
    if (!name.isEmpty()) {
        w.writeCharacters(name);
    }
    w.writeEndElement();
}

} // namespace Korvi::Private
