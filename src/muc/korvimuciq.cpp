// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimuciq.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Korvi::Private;

namespace {

// Only the IQ's first "query" child counts, whatever its namespace.
bool isQueryIn(const QDomElement &iq, QStringView xmlns)
{
    const auto query = firstChildElement(iq, u"query");
    // Both parseElementFromChild methods below pick the same first "query" child, so the element
    // tested here is the one they go on to read.
    return !query.isNull() && query.namespaceURI() == xmlns;
}

} // namespace

// Copies of the IQ share this block until a non-const access to d detaches one of them, which
// makes copying cheap and keeps the copies independent.
class KorviMucAdminIqPrivate : public QSharedData
{
public:
    QList<KorviMucItem> items;
};

KorviMucAdminIq::KorviMucAdminIq()
    : d(new KorviMucAdminIqPrivate)
{ }
KorviMucAdminIq::KorviMucAdminIq(const KorviMucAdminIq &) = default;
KorviMucAdminIq::KorviMucAdminIq(KorviMucAdminIq &&) noexcept = default;
KorviMucAdminIq::~KorviMucAdminIq() = default;
KorviMucAdminIq &KorviMucAdminIq::operator=(const KorviMucAdminIq &) = default;
KorviMucAdminIq &KorviMucAdminIq::operator=(KorviMucAdminIq &&) noexcept = default;

QList<KorviMucItem> KorviMucAdminIq::items() const
{
    return d->items;
}

void KorviMucAdminIq::setItems(const QList<KorviMucItem> &items)
{
    d->items = items;
}

bool KorviMucAdminIq::isMucAdminIq(const QDomElement &element)
{
    return isQueryIn(element, PayloadXmlTag.xmlns);
}

void KorviMucAdminIq::parseElementFromChild(const QDomElement &element)
{
    const auto query = firstChildElement(element, u"query");
    // The whole list is replaced, so a query without items empties it. Items outside the admin
    // namespace are not taken.
    d->items = parseChildElements<KorviMucItem>(query, u"item", PayloadXmlTag.xmlns);
}

void KorviMucAdminIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter(writer).write(Element {PayloadXmlTag, d->items});
}

// The two destroy strings also select the kind of payload: while both are null the IQ carries the
// form, and once either is not null it is a destruction request.
class KorviMucOwnerIqPrivate : public QSharedData
{
public:
    KorviDataForm form;
    QString destroyJid;
    QString destroyReason;
};

KorviMucOwnerIq::KorviMucOwnerIq()
    : d(new KorviMucOwnerIqPrivate)
{ }
KorviMucOwnerIq::KorviMucOwnerIq(const KorviMucOwnerIq &) = default;
KorviMucOwnerIq::KorviMucOwnerIq(KorviMucOwnerIq &&) noexcept = default;
KorviMucOwnerIq::~KorviMucOwnerIq() = default;
KorviMucOwnerIq &KorviMucOwnerIq::operator=(const KorviMucOwnerIq &) = default;
KorviMucOwnerIq &KorviMucOwnerIq::operator=(KorviMucOwnerIq &&) noexcept = default;

KorviDataForm KorviMucOwnerIq::form() const
{
    return d->form;
}

void KorviMucOwnerIq::setForm(const KorviDataForm &form)
{
    // This does not reset the destroy strings. If one of them is set, the form is held but not
    // written.
    d->form = form;
}

QString KorviMucOwnerIq::destroyJid() const
{
    return d->destroyJid;
}

void KorviMucOwnerIq::setDestroyJid(const QString &destroyJid)
{
    // An empty string that is not null is enough to ask for destruction; passing a null QString
    // takes this mark away again.
    d->destroyJid = destroyJid;
}

QString KorviMucOwnerIq::destroyReason() const
{
    return d->destroyReason;
}

void KorviMucOwnerIq::setDestroyReason(const QString &destroyReason)
{
    d->destroyReason = destroyReason;
}

bool KorviMucOwnerIq::isMucOwnerIq(const QDomElement &element)
{
    return isQueryIn(element, PayloadXmlTag.xmlns);
}

void KorviMucOwnerIq::parseElementFromChild(const QDomElement &element)
{
    const auto query = firstChildElement(element, u"query");
    // Without an "x" child the held form stays as it was, and without "destroy" so do the destroy
    // strings. Parse into a new object if nothing earlier may remain.
    if (const auto x = firstChildElement(query, u"x"); !x.isNull()) {
        // A fresh form: parsing into the held one would append its fields to the old ones.
        KorviDataForm form;
        form.parse(x);
        d->form = form;
    }
    if (const auto destroy = firstChildElement(query, u"destroy"); !destroy.isNull()) {
        // Never null once read, so that an empty request is still written as one.
        d->destroyJid = destroy.attribute(QStringLiteral("jid"), QStringLiteral(""));
        // The reason needs no default of its own, since the JID set above already marks the
        // request.
        d->destroyReason = firstChildElement(destroy, u"reason").text();
    }
}

void KorviMucOwnerIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, PayloadXmlTag.xmlns);
    // The test is for null and not for empty. A "destroy" read without JID or reason leaves an
    // empty, non-null destroyJid, so it is written as "destroy" again; a test for empty would send
    // the form instead.
    if (!d->destroyJid.isNull() || !d->destroyReason.isNull()) {
        // A destruction request carries no form.
        w.write(Element {
            u"destroy",
            {},
            OptionalAttribute {u"jid", d->destroyJid},
            OptionalTextElement {u"reason", d->destroyReason},
        });
    } else {
        // The form goes straight to the underlying writer, so it has to be written while the query
        // element opened through w is still open.
        d->form.toXml(writer);
    }
    w.writeEndElement();
}
