// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviarchiveiq.h"

#include "korvidom_p.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QStringView ArchiveNs = u"urn:xmpp:archive";
constexpr QStringView RsmNs = u"http://jabber.org/protocol/rsm";

// Looks only at the first child element, so a payload that follows another child is not
// recognised. An IQ without children yields a null element, whose tag name is empty, and gives
// false.
bool hasArchivePayload(const QDomElement &element, QStringView tag)
{
    const auto payload = element.firstChildElement();
    return payload.tagName() == tag && payload.namespaceURI() == ArchiveNs;
}

QDateTime dateTimeAttribute(const QDomElement &element, const QString &name)
{
    return KorviUtils::datetimeFromString(element.attribute(name));
}

// Absent, non-numeric and out-of-range text all give 0, as QString::toInt does on failure, so
// callers cannot tell these from a written 0.
int intAttribute(const QDomElement &element, const QString &name)
{
    return element.attribute(name).toInt();
}

// The attributes "with", "start" and "end" of the list and remove requests.
void writeRange(Korvi::Private::XmlWriter &w, const QString &with, const QDateTime &start,
                const QDateTime &end)
{
    using namespace Korvi::Private;
    w.write(OptionalAttribute {u"with", with}, OptionalAttribute {u"start", start},
            OptionalAttribute {u"end", end});
}

} // namespace

void KorviArchiveChat::parse(const QDomElement &element)
{
    m_with = element.attribute(u"with"_s);
    m_start = dateTimeAttribute(element, u"start"_s);
    m_subject = element.attribute(u"subject"_s);
    m_thread = element.attribute(u"thread"_s);
    m_version = intAttribute(element, u"version"_s);

    // Running date: each offset is relative to the previous message, not to the start. With a
    // start of 10:00:00 and secs of 5 and 10, the messages are dated 10:00:05 and 10:00:15. If the
    // start is invalid, addSecs keeps it invalid, and so is the date of each message.
    auto date = m_start;
    for (auto child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        const auto name = child.tagName();
        // Other children, such as a paging set inside the same element, are passed over without
        // moving the running date.
        if (name != u"from" && name != u"to") {
            continue;
        }
        date = date.addSecs(intAttribute(child, u"secs"_s));
        KorviArchiveMessage message;
        message.setBody(child.firstChildElement(u"body"_s).text());
        message.setDate(date);
        message.setReceived(name == u"from");
        m_messages.append(message);
    }
}

void KorviArchiveChat::toXml(QXmlStreamWriter *writer,
                             const KorviResultSetReply &resultSetReply) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    w.writeStartElement(u"chat", ArchiveNs);
    w.write(OptionalAttribute {u"with", m_with}, OptionalAttribute {u"start", m_start},
            OptionalAttribute {u"subject", m_subject}, OptionalAttribute {u"thread", m_thread});
    // Leaving out 0 loses nothing, since parse reads a missing version as 0 again.
    if (m_version != 0) {
        w.write(Attribute {u"version", m_version});
    }
    auto previous = m_start;
    for (const auto &message : m_messages) {
        // The inverse of the sum in parse: a start of 10:00:00 and messages at 10:00:05 and
        // 10:00:15 give 5 and 10. A message dated before its predecessor gives a negative offset.
        // When either date is invalid, secsTo gives 0.
        const qint64 secs = previous.secsTo(message.date());
        w.writeStartElement(message.isReceived() ? u"from" : u"to");
        w.write(Attribute {u"secs", secs}, TextElement {u"body", message.body()});
        w.writeEndElement();
        previous = message.date();
    }
    // Has to stay inside the chat element, because KorviArchiveChatIq hands that same element to
    // the reply's parse.
    resultSetReply.toXml(writer);
    w.writeEndElement();
}

bool KorviArchiveChatIq::isArchiveChatIq(const QDomElement &element)
{
    // Needs no null check: a missing chat gives a null element, whose attribute reads as empty, so
    // the result is false.
    const auto chat = Korvi::Private::firstChildElement(element, u"chat", ArchiveNs);
    return !chat.attribute(u"with"_s).isEmpty();
}

void KorviArchiveChatIq::parseElementFromChild(const QDomElement &element)
{
    const auto chat = element.firstChildElement(u"chat"_s);
    m_chat.parse(chat);
    m_resultSetReply.parse(chat);
}

void KorviArchiveChatIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    m_chat.toXml(writer, m_resultSetReply);
}

bool KorviArchiveListIq::isArchiveListIq(const QDomElement &element)
{
    return hasArchivePayload(element, u"list");
}

void KorviArchiveListIq::parseElementFromChild(const QDomElement &element)
{
    const auto list = element.firstChildElement(u"list"_s);
    m_with = list.attribute(u"with"_s);
    m_start = dateTimeAttribute(list, u"start"_s);
    m_end = dateTimeAttribute(list, u"end"_s);
    // A request carries one "set", an answer one; a list holding both writes the request's
    // first, so the reply is read from the last.
    m_resultSetQuery.parse(list);
    // Walks to the last set: with sets A and B it ends on B, with a single one it stays there.
    // Without any, lastSet is null, the loop does not run and the reply's parse gets the list
    // element instead.
    auto lastSet = Korvi::Private::firstChildElement(list, u"set", RsmNs);
    for (auto set = lastSet; !set.isNull();
         set = Korvi::Private::nextSiblingElement(set, u"set", RsmNs)) {
        lastSet = set;
    }
    m_resultSetReply.parse(lastSet.isNull() ? list : lastSet);
    m_chats = Korvi::Private::parseChildElements<KorviArchiveChat>(list, u"chat", ArchiveNs);
}

void KorviArchiveListIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"list", ArchiveNs);
    writeRange(w, m_with, m_start, m_end);
    // The order matters for reading back: parseElementFromChild takes the reply from the last set,
    // so the query must precede it.
    m_resultSetQuery.toXml(writer);
    m_resultSetReply.toXml(writer);
    for (const auto &chat : m_chats) {
        // Passes no reply, so the default one is used; the paging of a list belongs to the list
        // element itself. Messages held by a chat are written too.
        chat.toXml(writer);
    }
    w.writeEndElement();
}

bool KorviArchivePrefIq::isArchivePrefIq(const QDomElement &element)
{
    return hasArchivePayload(element, u"pref");
}

void KorviArchivePrefIq::parseElementFromChild(const QDomElement &)
{
    // The preferences are not modelled.
}

void KorviArchivePrefIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter(writer).writeEmptyElement(u"pref", ArchiveNs);
}

bool KorviArchiveRemoveIq::isArchiveRemoveIq(const QDomElement &element)
{
    return hasArchivePayload(element, u"remove");
}

void KorviArchiveRemoveIq::parseElementFromChild(const QDomElement &element)
{
    const auto remove = element.firstChildElement(u"remove"_s);
    // Each field is assigned unconditionally, so nothing set earlier survives, even when the child
    // is missing.
    m_with = remove.attribute(u"with"_s);
    m_start = dateTimeAttribute(remove, u"start"_s);
    m_end = dateTimeAttribute(remove, u"end"_s);
}

void KorviArchiveRemoveIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"remove", ArchiveNs);
    writeRange(w, m_with, m_start, m_end);
    w.writeEndElement();
}

bool KorviArchiveRetrieveIq::isArchiveRetrieveIq(const QDomElement &element)
{
    return hasArchivePayload(element, u"retrieve");
}

void KorviArchiveRetrieveIq::parseElementFromChild(const QDomElement &element)
{
    const auto retrieve = Korvi::Private::firstChildElement(element, u"retrieve", ArchiveNs);
    m_with = retrieve.attribute(u"with"_s);
    m_start = dateTimeAttribute(retrieve, u"start"_s);
    // Starts from a default query, so that nothing set or parsed before can remain where this
    // element says nothing.
    m_resultSetQuery = {};
    m_resultSetQuery.parse(retrieve);
}

void KorviArchiveRetrieveIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    w.writeStartElement(u"retrieve", ArchiveNs);
    // Peer and start together name one collection, hence no end as in the range requests.
    w.write(OptionalAttribute {u"with", m_with}, OptionalAttribute {u"start", m_start});
    m_resultSetQuery.toXml(writer);
    w.writeEndElement();
}
