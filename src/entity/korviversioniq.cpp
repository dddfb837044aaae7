// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviversioniq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

// Holds the three texts of a software version and maps them to and from the children of a "query"
// element. The private object is implicitly shared, so copying an IQ is cheap and a setter
// detaches before it writes. Recognising an element is left to shared helpers, while reading and
// writing are done here.
class KorviVersionIqPrivate : public QSharedData
{
public:
    QString name;
    QString os;
    QString version;
};

KorviVersionIq::KorviVersionIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviVersionIqPrivate)
{ }

KorviVersionIq::KorviVersionIq(const KorviVersionIq &) = default;
KorviVersionIq::KorviVersionIq(KorviVersionIq &&) noexcept = default;
KorviVersionIq::~KorviVersionIq() = default;
KorviVersionIq &KorviVersionIq::operator=(const KorviVersionIq &) = default;
KorviVersionIq &KorviVersionIq::operator=(KorviVersionIq &&) noexcept = default;

QString KorviVersionIq::name() const
{
    return d->name;
}

void KorviVersionIq::setName(const QString &name)
{
    d->name = name;
}

QString KorviVersionIq::os() const
{
    return d->os;
}

void KorviVersionIq::setOs(const QString &os)
{
    d->os = os;
}

QString KorviVersionIq::version() const
{
    return d->version;
}

void KorviVersionIq::setVersion(const QString &version)
{
    d->version = version;
}

bool KorviVersionIq::isVersionIq(const QDomElement &element)
{
    // The qualification is needed: the bare name would find this static member, which would then
    // call itself without end.
    return Korvi::Private::isVersionIq(element);
}

bool KorviVersionIq::checkIqType(const QString &tagName, const QString &xmlns)
{
    return Korvi::Private::isVersionIqType(tagName, xmlns);
}

void KorviVersionIq::parseElementFromChild(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    const auto query = firstChildElement(element, PayloadXmlTag.tag);
    // Without a "query" the lookups run on a null element and give empty texts, so the three
    // values are cleared, not kept from an earlier parse.
    d->name = firstChildElement(query, u"name").text();
    d->os = firstChildElement(query, u"os").text();
    d->version = firstChildElement(query, u"version").text();
}

void KorviVersionIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    // With the name "Demo", the version "1.2" and no operating system, "query" gets just the
    // children "name" and "version". With three empty strings it stays empty, which is the form of
    // a request.
    XmlWriter(writer).write(Element {
        PayloadXmlTag,
        OptionalTextElement {u"name", d->name},
        OptionalTextElement {u"os", d->os},
        OptionalTextElement {u"version", d->version},
    });
}
