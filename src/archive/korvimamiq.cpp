// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimamiq.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

namespace {

// Converts archive queries and their final answers between XML and value objects. A query is
// filled through its setters and written inside the IQ element, while a received answer is tested
// by the static check, parsed, then read through its getters. Both classes keep their fields in
// implicitly shared data, so copies are cheap and a setter called on one copy leaves the others
// unchanged.
constexpr QStringView MamNs = u"urn:xmpp:mam:2";

} // namespace

class KorviMamQueryIqPrivate : public QSharedData
{
public:
    KorviDataForm form;
    KorviResultSetQuery resultSetQuery;
    QString node;
    QString queryId;
};

KorviMamQueryIq::KorviMamQueryIq()
    : KorviIq(KorviIq::Set)
    , d(new KorviMamQueryIqPrivate)
{ }

// Defaulted here, not in the header, because the shared pointer needs the complete private class
// to copy or destroy it. A moved-from object has no data left, so it may only be assigned to or
// destroyed.
KorviMamQueryIq::KorviMamQueryIq(const KorviMamQueryIq &) = default;
KorviMamQueryIq::KorviMamQueryIq(KorviMamQueryIq &&) noexcept = default;
KorviMamQueryIq::~KorviMamQueryIq() = default;
KorviMamQueryIq &KorviMamQueryIq::operator=(const KorviMamQueryIq &) = default;
KorviMamQueryIq &KorviMamQueryIq::operator=(KorviMamQueryIq &&) noexcept = default;

KorviDataForm KorviMamQueryIq::form() const
{
    return d->form;
}

void KorviMamQueryIq::setForm(const KorviDataForm &form)
{
    d->form = form;
}

KorviResultSetQuery KorviMamQueryIq::resultSetQuery() const
{
    return d->resultSetQuery;
}

void KorviMamQueryIq::setResultSetQuery(const KorviResultSetQuery &resultSetQuery)
{
    d->resultSetQuery = resultSetQuery;
}

QString KorviMamQueryIq::node() const
{
    return d->node;
}

void KorviMamQueryIq::setNode(const QString &node)
{
    d->node = node;
}

QString KorviMamQueryIq::queryId() const
{
    return d->queryId;
}

void KorviMamQueryIq::setQueryId(const QString &id)
{
    // KorviMamManager passes the IQ's own id here and looks up its pending query by the same
    // string when results arrive.
    d->queryId = id;
}

bool KorviMamQueryIq::isMamQueryIq(const QDomElement &element)
{
    // Only the first child element counts, so a "query" behind another child is not recognised.
    // Without children the element is null, its tag name is empty and the test fails.
    const auto child = element.firstChildElement();
    return child.tagName() == u"query" && child.namespaceURI() == MamNs;
}

void KorviMamQueryIq::parseElementFromChild(const QDomElement &element)
{
    const auto query = element.firstChildElement(u"query"_s);
    d->node = query.attribute(u"node"_s);
    d->queryId = query.attribute(u"queryid"_s);
    // Cleared first so that an object parsed twice keeps no paging from the earlier stanza; the
    // attributes above need no reset, since a missing one reads as empty.
    d->resultSetQuery = {};
    if (const auto set = query.firstChildElement(u"set"_s); !set.isNull()) {
        d->resultSetQuery.parse(set);
    }
    d->form = {};
    if (const auto form = query.firstChildElement(u"x"_s); !form.isNull()) {
        d->form.parse(form);
    }
}

void KorviMamQueryIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    w.writeStartElement(u"query", MamNs);
    w.write(OptionalAttribute {u"node", d->node}, OptionalAttribute {u"queryid", d->queryId});
    // Form and paging go through the same stream writer while "query" is still open, which makes
    // them its children.
    d->form.toXml(writer);
    d->resultSetQuery.toXml(writer);
    w.writeEndElement();
}

class KorviMamResultIqPrivate : public QSharedData
{
public:
    KorviResultSetReply resultSetReply;
    bool complete = false;
};

KorviMamResultIq::KorviMamResultIq()
    : d(new KorviMamResultIqPrivate)
{ }

KorviMamResultIq::KorviMamResultIq(const KorviMamResultIq &) = default;
KorviMamResultIq::KorviMamResultIq(KorviMamResultIq &&) noexcept = default;
KorviMamResultIq::~KorviMamResultIq() = default;
KorviMamResultIq &KorviMamResultIq::operator=(const KorviMamResultIq &) = default;
KorviMamResultIq &KorviMamResultIq::operator=(KorviMamResultIq &&) noexcept = default;

KorviResultSetReply KorviMamResultIq::resultSetReply() const
{
    return d->resultSetReply;
}

void KorviMamResultIq::setResultSetReply(const KorviResultSetReply &resultSetReply)
{
    d->resultSetReply = resultSetReply;
}

bool KorviMamResultIq::complete() const
{
    return d->complete;
}

void KorviMamResultIq::setComplete(bool complete)
{
    d->complete = complete;
}

bool KorviMamResultIq::isMamResultIq(const QDomElement &element)
{
    // Searched by name, so "fin" may follow other children; without one the namespace is empty and
    // does not match.
    return element.tagName() == u"iq"
        && element.firstChildElement(u"fin"_s).namespaceURI() == PayloadXmlTag.xmlns;
}

void KorviMamResultIq::parseElementFromChild(const QDomElement &element)
{
    const auto fin = element.firstChildElement(u"fin"_s);
    // A missing attribute gives false, which matches the writer leaving it out for an incomplete
    // page.
    d->complete = fin.attribute(u"complete"_s) == u"true";
    d->resultSetReply = {};
    if (const auto set = fin.firstChildElement(u"set"_s); !set.isNull()) {
        d->resultSetReply.parse(set);
    }
}

void KorviMamResultIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, PayloadXmlTag.xmlns);
    if (d->complete) {
        w.writeAttribute(u"complete", u"true");
    }
    d->resultSetReply.toXml(writer);
    w.writeEndElement();
}
