// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemodevicelist.h"

#include "korviomemoconstants_p.h"
#include "korviomemoparsing_p.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Korvi::Omemo::Private;

// Turns a published OMEMO device list into value objects and back into XML.
// KorviOmemoDeviceList::parse() walks the matching children and lets an element read its own
// attributes; toXml() hands the list to the XML writer. An element keeps its data behind an
// implicitly shared pointer, so a copy is cheap and a setter or parse() detaches it before
// changing it.
class KorviOmemoDeviceElementPrivate : public QSharedData
{
public:
    // 0 stands for "no valid ID"; KorviOmemoDeviceList::parse() drops such an entry.
    uint32_t id = 0;
    QString label;
};

KorviOmemoDeviceElement::KorviOmemoDeviceElement()
    : d(new KorviOmemoDeviceElementPrivate)
{ }
KorviOmemoDeviceElement::KorviOmemoDeviceElement(const KorviOmemoDeviceElement &) = default;
KorviOmemoDeviceElement::KorviOmemoDeviceElement(KorviOmemoDeviceElement &&) noexcept = default;
KorviOmemoDeviceElement::~KorviOmemoDeviceElement() = default;
KorviOmemoDeviceElement &KorviOmemoDeviceElement::operator=(const KorviOmemoDeviceElement &)
    = default;
KorviOmemoDeviceElement &
KorviOmemoDeviceElement::operator=(KorviOmemoDeviceElement &&) noexcept = default;

bool KorviOmemoDeviceElement::operator==(const KorviOmemoDeviceElement &other) const
{
    return d->id == other.d->id;
}

uint32_t KorviOmemoDeviceElement::id() const
{
    return d->id;
}

void KorviOmemoDeviceElement::setId(uint32_t id)
{
    d->id = id;
}

QString KorviOmemoDeviceElement::label() const
{
    return d->label;
}

void KorviOmemoDeviceElement::setLabel(const QString &label)
{
    d->label = label;
}

void KorviOmemoDeviceElement::parse(const QDomElement &element)
{
    d->id = parseId(element.attribute(QStringLiteral("id")));
    d->label = element.attribute(QStringLiteral("label"));
}

void KorviOmemoDeviceElement::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    XmlWriter(writer).write(Element {
        u"device",
        {},
        Attribute {u"id", d->id},
        OptionalAttribute {u"label", d->label},
    });
}

bool KorviOmemoDeviceElement::isOmemoDeviceElement(const QDomElement &element)
{
    return element.tagName() == u"device" && element.namespaceURI() == OmemoNamespace;
}

void KorviOmemoDeviceList::parse(const QDomElement &element)
{
    // Collected apart from the current content, which is replaced in one step at the end, also
    // when no child matches.
    QList<KorviOmemoDeviceElement> devices;
    for (auto child = Korvi::Private::firstChildElement(element, u"device", OmemoNamespace);
         !child.isNull();
         child = Korvi::Private::nextSiblingElement(child, u"device", OmemoNamespace)) {
        KorviOmemoDeviceElement device;
        device.parse(child);
        // A device without a valid ID (1 to 2147483647) is no device.
        if (device.id() != 0) {
            devices.append(std::move(device));
        }
    }
    // The base class operator is named because the source is a plain QList, not a
    // KorviOmemoDeviceList.
    QList<KorviOmemoDeviceElement>::operator=(std::move(devices));
}

void KorviOmemoDeviceList::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    // Bound to the base class, so that the writer gets a plain list of elements.
    const QList<KorviOmemoDeviceElement> &devices = *this;
    XmlWriter(writer).write(Element {u"devices", OmemoNamespace, devices});
}

bool KorviOmemoDeviceList::isOmemoDeviceList(const QDomElement &element)
{
    return element.tagName() == u"devices" && element.namespaceURI() == OmemoNamespace;
}
