// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korvidiscoidentity.h"
#include "korvidiscoitems.h"
#include "korviiq.h"

#include <QByteArray>
#include <QList>
#include <QSharedDataPointer>
#include <QString>
#include <QStringView>

#include <optional>

class KorviDiscoveryIqPrivate;

// The older all-in-one IQ of service discovery (XEP-0030): a disco#info or a disco#items query
// or answer with its node, identities, features, items and extension forms. KorviDiscoInfo and
// KorviDiscoItems replace it in the task-based API. Implicitly shared.
class KORVICORE_EXPORT KorviDiscoveryIq : public KorviIq
{
public:
    enum QueryType {
        // "http://jabber.org/protocol/disco#info"
        InfoQuery,
        // "http://jabber.org/protocol/disco#items"
        ItemsQuery,
    };

    // A get IQ with a fresh id: an info query without node.
    KorviDiscoveryIq();
    KorviDiscoveryIq(const KorviDiscoveryIq &);
    KorviDiscoveryIq(KorviDiscoveryIq &&) noexcept;
    ~KorviDiscoveryIq() override;
    KorviDiscoveryIq &operator=(const KorviDiscoveryIq &);
    KorviDiscoveryIq &operator=(KorviDiscoveryIq &&) noexcept;

    QList<QString> features() const;
    void setFeatures(const QList<QString> &features);

    QList<KorviDiscoIdentity> identities() const;
    void setIdentities(const QList<KorviDiscoIdentity> &identities);

    QList<KorviDiscoItem> items() const;
    void setItems(const QList<KorviDiscoItem> &items);

    // The extension forms (XEP-0128).
    const QList<KorviDataForm> &dataForms() const;
    void setDataForms(const QList<KorviDataForm> &dataForms);

    // A copy of the first form whose form type is exactly `formType`; nothing when none is.
    std::optional<KorviDataForm> dataForm(QStringView formType) const;

    // The single form of the older API: an empty form without forms, the one form, or for
    // several the last one holding the fields of all of them in list order.
    KorviDataForm form() const;
    // Makes `form` the only form.
    void setForm(const KorviDataForm &form);

    // The "node" attribute of the query.
    QString queryNode() const;
    void setQueryNode(const QString &node);

    QueryType queryType() const;
    void setQueryType(QueryType type);

    // The entity capabilities verification value (raw 20-byte SHA-1) of the identities, features
    // and forms, equal to KorviDiscoInfo::calculateEntityCapabilitiesHash() of the same values.
    QByteArray verificationString() const;

    // True exactly for "query" in the disco#info or the disco#items namespace.
    static bool checkIqType(const QString &tagName, const QString &xmlns);
    // True when the first child element is "query" in one of the two namespaces.
    static bool isDiscoveryIq(const QDomElement &element);

    // Reads the first "query" child in any namespace: an items query when it is in the
    // disco#items namespace, else an info query; identities, features, items and forms are read
    // whatever the query type.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes the query of the query type: identities and features for info, items for items,
    // forms for both.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviDiscoveryIqPrivate> d;
};
