// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviscriptedpep.h"

#include <QDomDocument>
#include <QTextStream>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// Plays the server side of personal eventing and service discovery for a client under test,
// without a network. answer() takes an iq, lets read() reduce it to a Request, records that, and
// asks the test's `decide` hook whether to ignore or refuse it. Otherwise it replies from `nodes`
// and `items`, which publish, create, retract and delete change, so later queries see earlier
// writes. Replies are built as text by result() and error(); an empty array means that there is no
// reply.
constexpr QStringView PubSub = u"http://jabber.org/protocol/pubsub";
constexpr QStringView PubSubOwner = u"http://jabber.org/protocol/pubsub#owner";
constexpr QStringView DiscoInfo = u"http://jabber.org/protocol/disco#info";
constexpr QStringView DiscoItems = u"http://jabber.org/protocol/disco#items";

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

QString xmlOf(const QDomElement &element)
{
    QString xml;
    QTextStream stream(&xml);
    // An indent of -1 adds no whitespace, so a stored item goes back without extra text nodes.
    element.save(stream, -1);
    return xml;
}

// Reads the data form directly below `parent`. Without a form the null elements simply yield an
// empty hash. Only the first value of a field is kept, and of two fields with the same name the
// later one wins.
QHash<QString, QString> formFields(const QDomElement &parent)
{
    QHash<QString, QString> fields;
    const auto form = parent.firstChildElement(u"x"_s);
    for (auto field = form.firstChildElement(u"field"_s); !field.isNull();
         field = field.nextSiblingElement(u"field"_s)) {
        fields.insert(field.attribute(u"var"_s), field.firstChildElement(u"value"_s).text());
    }
    return fields;
}

} // namespace

ScriptedPep::ScriptedPep(const QString &ownBareJid)
    : m_ownBareJid(ownBareJid)
{ }

// Returns copies in order of arrival, including requests that `decide` refused or ignored.
QList<ScriptedPep::Request> ScriptedPep::requestsOf(const QString &kind) const
{
    QList<Request> found;
    for (const auto &request : requests) {
        if (request.kind == kind) {
            found.append(request);
        }
    }
    return found;
}

ScriptedPep::Request ScriptedPep::read(const QDomElement &stanza) const
{
    Request request;
    request.stanza = stanza;
    // An iq without `to` is meant for the sender's own account.
    request.service = stanza.attribute(u"to"_s, m_ownBareJid);
    const auto query = stanza.firstChildElement();
    // Stays empty unless the stanza was parsed with namespace processing, and every request would
    // then end up as "other".
    const auto ns = query.namespaceURI();
    if (ns == DiscoInfo) {
        request.kind = u"features"_s;
    } else if (ns == DiscoItems) {
        request.node = query.attribute(u"node"_s);
        // The same namespace serves two questions: without a node it asks which nodes there are,
        // with one it asks for the ids in that node.
        request.kind = request.node.isEmpty() ? u"nodes"_s : u"item-ids"_s;
    } else if (ns == PubSub || ns == PubSubOwner) {
        // The first child names the action, so options that accompany it have to follow it.
        const auto action = query.firstChildElement();
        request.node = action.attribute(u"node"_s);
        const auto name = action.tagName();
        if (name == u"publish") {
            request.kind = u"publish"_s;
            request.itemIds.append(action.firstChildElement(u"item"_s).attribute(u"id"_s));
            // The options stand beside the publish element, not in it. They are only recorded:
            // answer() does not apply them, so a test that wants a failed precondition has to
            // refuse through `decide`.
            const auto options = query.firstChildElement(u"publish-options"_s);
            request.hasPublishOptions = !options.isNull();
            request.options = formFields(options);
        } else if (name == u"create") {
            request.kind = u"create"_s;
            // For a create the form sits in a sibling element, whereas for a configure request,
            // below, the action itself holds it.
            request.options = formFields(query.firstChildElement(u"configure"_s));
        } else if (name == u"configure") {
            request.kind = u"configure"_s;
            request.options = formFields(action);
        } else if (name == u"retract") {
            request.kind = u"retract"_s;
            request.itemIds.append(action.firstChildElement(u"item"_s).attribute(u"id"_s));
        } else if (name == u"delete") {
            request.kind = u"delete"_s;
        } else if (name == u"items") {
            request.kind = u"items"_s;
            // No item elements leave the list empty, which answer() takes as a request for the
            // whole node.
            for (auto item = action.firstChildElement(u"item"_s); !item.isNull();
                 item = item.nextSiblingElement(u"item"_s)) {
                request.itemIds.append(item.attribute(u"id"_s));
            }
        } else if (name == u"subscribe" || name == u"unsubscribe") {
            request.kind = name;
        } else {
            request.kind = u"other"_s;
        }
    } else {
        request.kind = u"other"_s;
    }
    return request;
}

// Swaps the addresses and repeats the id, by which the client matches the reply to its request.
// `payload` goes in as it is, so callers escape their values first. All arguments are filled in by
// one arg() call, so a "%1" inside an item is left alone.
QByteArray ScriptedPep::result(const QDomElement &stanza, const QString &payload) const
{
    return u"<iq type='result' id='%1' from='%2' to='%3'>%4</iq>"_s
        .arg(escaped(stanza.attribute(u"id"_s)), escaped(stanza.attribute(u"to"_s, m_ownBareJid)),
             escaped(stanza.attribute(u"from"_s)), payload)
        .toUtf8();
}

QByteArray ScriptedPep::error(const QDomElement &stanza, const QString &condition) const
{
    // The error type tells the client whether a changed request could succeed: "bad-request" gives
    // "modify", "item-not-found" gives "cancel". The condition becomes an element name, so it must
    // be a valid one.
    const auto type
        = condition == u"not-acceptable" || condition == u"bad-request" ? u"modify"_s : u"cancel"_s;
    return u"<iq type='error' id='%1' from='%2' to='%3'><error type='%4'><%5 "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s
               .arg(escaped(stanza.attribute(u"id"_s)),
                    escaped(stanza.attribute(u"to"_s, m_ownBareJid)),
                    escaped(stanza.attribute(u"from"_s)), type, condition)
               .toUtf8();
}

QByteArray ScriptedPep::answer(const QDomElement &stanza)
{
    // Only get and set call for a reply; answering a result or an error is not allowed in XMPP.
    if (stanza.tagName() != u"iq"
        || (stanza.attribute(u"type"_s) != u"get" && stanza.attribute(u"type"_s) != u"set")) {
        return {};
    }
    const auto request = read(stanza);
    // Leaves unknown requests unrecorded, so they do not show up in `requests`.
    if (request.kind == u"other") {
        return {};
    }
    // Recorded before `decide` runs, so the hook can count the current request too: during the
    // first publish, requestsOf() already finds one.
    requests.append(request);
    if (decide) {
        // Three outcomes: "ignore" leaves the client without a reply, any other text is sent as
        // the error condition, and an empty string goes on to the normal handling. The first two
        // leave `nodes` and `items` unchanged.
        const auto decision = decide(request);
        if (decision == u"ignore") {
            return {};
        }
        if (!decision.isEmpty()) {
            return error(stanza, decision);
        }
    }

    // `nodes` is listed for the own account only, while items are kept by service and node, so
    // equal node names on two services do not mix.
    const bool own = request.service == m_ownBareJid;
    const auto itemsKey = key(request.service, request.node);
    if (request.kind == u"features") {
        QString payload = u"<query xmlns='%1'>"_s.arg(DiscoInfo);
        if (hasPepIdentity && own) {
            payload += u"<identity category='pubsub' type='pep'/>"_s;
        }
        payload += u"<identity category='account' type='registered'/>"_s;
        for (const auto &feature : std::as_const(features)) {
            payload += u"<feature var='%1'/>"_s.arg(escaped(feature));
        }
        return result(stanza, payload + u"</query>"_s);
    }
    if (request.kind == u"nodes") {
        QString payload = u"<query xmlns='%1'>"_s.arg(DiscoItems);
        if (own) {
            for (const auto &node : std::as_const(nodes)) {
                payload
                    += u"<item jid='%1' node='%2'/>"_s.arg(escaped(m_ownBareJid), escaped(node));
            }
        }
        return result(stanza, payload + u"</query>"_s);
    }
    if (request.kind == u"item-ids" || request.kind == u"items") {
        // An own node may exist without items and then gives an empty list. On another service a
        // node is known only through an entry in `items`.
        if (!items.contains(itemsKey) && !(own && nodes.contains(request.node))) {
            return error(stanza, u"item-not-found"_s);
        }
        if (request.kind == u"item-ids") {
            QString payload
                = u"<query xmlns='%1' node='%2'>"_s.arg(DiscoItems, escaped(request.node));
            for (const auto &item : items.value(itemsKey)) {
                payload += u"<item jid='%1' name='%2'/>"_s.arg(escaped(request.service),
                                                               escaped(xmlToId(item)));
            }
            return result(stanza, payload + u"</query>"_s);
        }
        QString payload
            = u"<pubsub xmlns='%1'><items node='%2'>"_s.arg(PubSub, escaped(request.node));
        for (const auto &item : items.value(itemsKey)) {
            // With `filtersItemIds` off the requested ids are disregarded: asking for "b" in a
            // node holding "a" and "b" returns both, and the client has to pick.
            if (!filtersItemIds || request.itemIds.isEmpty()
                || request.itemIds.contains(xmlToId(item))) {
                payload += item;
            }
        }
        return result(stanza, payload + u"</items></pubsub>"_s);
    }
    if (request.kind == u"publish") {
        // Publishing to an own node that does not exist creates it, without a create request
        // before.
        if (own && !nodes.contains(request.node)) {
            nodes.append(request.node);
        }
        // Steps down from the iq through pubsub and publish to the item.
        const auto item
            = stanza.firstChildElement().firstChildElement().firstChildElement(u"item"_s);
        auto &stored = items[itemsKey];
        // An item with the same id is replaced and moves to the end: "a", "b" and then a new "a"
        // leave "b", "a".
        stored.removeIf(
            [&](const QString &xml) { return xmlToId(xml) == request.itemIds.value(0); });
        stored.append(xmlOf(item));
        return result(
            stanza,
            u"<pubsub xmlns='%1'><publish node='%2'><item id='%3'/></publish></pubsub>"_s.arg(
                PubSub, escaped(request.node), escaped(request.itemIds.value(0))));
    }
    if (request.kind == u"create") {
        if (nodes.contains(request.node)) {
            return error(stanza, u"conflict"_s);
        }
        nodes.append(request.node);
        return result(stanza, {});
    }
    if (request.kind == u"delete") {
        if (!nodes.contains(request.node)) {
            return error(stanza, u"item-not-found"_s);
        }
        // Both have to go: leftover items alone would make the node look present to the items
        // query above.
        nodes.removeAll(request.node);
        items.remove(itemsKey);
        return result(stanza, {});
    }
    if (request.kind == u"retract") {
        // Retracting an id that is not stored still succeeds.
        items[itemsKey].removeIf(
            [&](const QString &xml) { return xmlToId(xml) == request.itemIds.value(0); });
        return result(stanza, {});
    }
    // Configuration, subscriptions.
    return result(stanza, {});
}

// Parses the stored text again for each lookup, since items are kept as XML only. Text that does
// not parse gives an empty id.
QString ScriptedPep::xmlToId(const QString &itemXml)
{
    QDomDocument document;
    document.setContent(itemXml);
    return document.documentElement().attribute(u"id"_s);
}

} // namespace KorviTest
