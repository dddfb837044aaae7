// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidiscoveryiq.h"

#include "korvidiscoinfo.h"
#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

// Holds a disco#info or disco#items IQ in one QSharedData object, with the fields of both kinds
// side by side and queryType choosing which are written. For the info side, info() packs the
// fields into a KorviDiscoInfo, which does the form lookup, the hashing and the writing. Parsing
// goes the other way and fills the fields from KorviDiscoInfo and KorviDiscoItems. Setting items
// does not change queryType, so the caller must also choose ItemsQuery for them to be written.
class KorviDiscoveryIqPrivate : public QSharedData
{
public:
    QList<QString> features;
    QList<KorviDiscoIdentity> identities;
    QList<KorviDiscoItem> items;
    QList<KorviDataForm> dataForms;
    QString queryNode;
    KorviDiscoveryIq::QueryType queryType = KorviDiscoveryIq::InfoQuery;

    // Builds a new value on each call. The items and the query type have no place in it, so
    // toXmlElementFromChild() handles them itself.
    KorviDiscoInfo info() const
    {
        KorviDiscoInfo info;
        info.setNode(queryNode);
        info.setIdentities(identities);
        info.setFeatures(features);
        info.setDataForms(dataForms);
        return info;
    }
};

KorviDiscoveryIq::KorviDiscoveryIq()
    : d(new KorviDiscoveryIqPrivate)
{ }

KorviDiscoveryIq::KorviDiscoveryIq(const KorviDiscoveryIq &) = default;
KorviDiscoveryIq::KorviDiscoveryIq(KorviDiscoveryIq &&) noexcept = default;
KorviDiscoveryIq::~KorviDiscoveryIq() = default;
KorviDiscoveryIq &KorviDiscoveryIq::operator=(const KorviDiscoveryIq &) = default;
KorviDiscoveryIq &KorviDiscoveryIq::operator=(KorviDiscoveryIq &&) noexcept = default;

QList<QString> KorviDiscoveryIq::features() const
{
    return d->features;
}

void KorviDiscoveryIq::setFeatures(const QList<QString> &features)
{
    d->features = features;
}

QList<KorviDiscoIdentity> KorviDiscoveryIq::identities() const
{
    return d->identities;
}

void KorviDiscoveryIq::setIdentities(const QList<KorviDiscoIdentity> &identities)
{
    d->identities = identities;
}

QList<KorviDiscoItem> KorviDiscoveryIq::items() const
{
    return d->items;
}

void KorviDiscoveryIq::setItems(const QList<KorviDiscoItem> &items)
{
    d->items = items;
}

// Gives a reference into the private data where the other list getters give a copy, so it must not
// be kept beyond a change or the end of this object.
const QList<KorviDataForm> &KorviDiscoveryIq::dataForms() const
{
    return d->dataForms;
}

void KorviDiscoveryIq::setDataForms(const QList<KorviDataForm> &dataForms)
{
    d->dataForms = dataForms;
}

std::optional<KorviDataForm> KorviDiscoveryIq::dataForm(QStringView formType) const
{
    return d->info().dataForm(formType);
}

// Merges several forms into one: the last form supplies everything but the fields, which come from
// all forms in order. Forms with the fields [a] and [b, c] give the last form with [a, b, c].
KorviDataForm KorviDiscoveryIq::form() const
{
    if (d->dataForms.isEmpty()) {
        return {};
    }
    auto form = d->dataForms.constLast();
    if (d->dataForms.size() > 1) {
        QList<KorviDataForm::Field> fields;
        for (const auto &dataForm : std::as_const(d->dataForms)) {
            fields.append(dataForm.constFields());
        }
        form.setFields(fields);
    }
    return form;
}

// Replaces the whole list, so form() then gives back just this form.
void KorviDiscoveryIq::setForm(const KorviDataForm &form)
{
    d->dataForms = {form};
}

QString KorviDiscoveryIq::queryNode() const
{
    return d->queryNode;
}

void KorviDiscoveryIq::setQueryNode(const QString &node)
{
    d->queryNode = node;
}

KorviDiscoveryIq::QueryType KorviDiscoveryIq::queryType() const
{
    return d->queryType;
}

void KorviDiscoveryIq::setQueryType(QueryType type)
{
    d->queryType = type;
}

// The result is the raw SHA-1 digest, not the text that was hashed.
QByteArray KorviDiscoveryIq::verificationString() const
{
    return d->info().calculateEntityCapabilitiesHash();
}

bool KorviDiscoveryIq::checkIqType(const QString &tagName, const QString &xmlns)
{
    return Korvi::Private::isDiscoveryIqType(tagName, xmlns);
}

bool KorviDiscoveryIq::isDiscoveryIq(const QDomElement &element)
{
    return Korvi::Private::isDiscoveryIq(element);
}

void KorviDiscoveryIq::parseElementFromChild(const QDomElement &element)
{
    const auto query = Korvi::Private::firstChildElement(element, u"query");
    // Dereferenced without a check, which relies on KorviDiscoInfo::fromDom() having no path that
    // returns nothing.
    const auto info = *KorviDiscoInfo::fromDom(query);
    d->queryNode = info.node();
    // Only the disco#items namespace selects ItemsQuery; everything else counts as an info query.
    d->queryType = query.namespaceURI() == KorviDiscoItems::XmlTag.xmlns ? ItemsQuery : InfoQuery;
    d->features = info.features();
    d->identities = info.identities();
    // Items are read whatever the query type is, so content from an earlier parse is replaced in
    // either case.
    d->items = KorviDiscoItems::fromDom(query)->items();
    d->dataForms = info.dataForms();
}

void KorviDiscoveryIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    if (d->queryType == InfoQuery) {
        d->info().toXml(writer);
        return;
    }
    using namespace Korvi::Private;
    // Written directly rather than through KorviDiscoItems, which has no data forms and would lose
    // them.
    XmlWriter(writer).write(Element {KorviDiscoItems::XmlTag,
                                     OptionalAttribute {u"node", d->queryNode}, d->items,
                                     d->dataForms});
}
