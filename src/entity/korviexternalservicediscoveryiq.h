// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviexternalservice.h"
#include "korviiq.h"

#include <QList>
#include <QSharedDataPointer>

class KorviExternalServiceDiscoveryIqPrivate;

// External service discovery (XEP-0215): a request is an empty "services" element in
// "urn:xmpp:extdisco:2", the answer lists the services.
class KORVICORE_EXPORT KorviExternalServiceDiscoveryIq : public KorviIq
{
public:
    // A get request with a fresh id and no services.
    KorviExternalServiceDiscoveryIq();
    KorviExternalServiceDiscoveryIq(const KorviExternalServiceDiscoveryIq &);
    KorviExternalServiceDiscoveryIq(KorviExternalServiceDiscoveryIq &&) noexcept;
    ~KorviExternalServiceDiscoveryIq() override;
    KorviExternalServiceDiscoveryIq &operator=(const KorviExternalServiceDiscoveryIq &);
    KorviExternalServiceDiscoveryIq &operator=(KorviExternalServiceDiscoveryIq &&) noexcept;

    QList<KorviExternalService> externalServices() const;
    void setExternalServices(const QList<KorviExternalService> &services);
    void addExternalService(const KorviExternalService &service);

    // True when the first child element is "services" in "urn:xmpp:extdisco:2"; neither the
    // element's own name nor its type is looked at.
    static bool isExternalServiceDiscoveryIq(const QDomElement &element);
    // True exactly for the tag name "services" and the namespace "urn:xmpp:extdisco:2".
    static bool checkIqType(const QString &tagName, const QString &xmlns);

    // Replaces the list by the "service" children (in "urn:xmpp:extdisco:2") of the first child
    // element, in document order; entries without host or type are kept.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviExternalServiceDiscoveryIqPrivate> d;
};
