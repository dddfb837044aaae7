// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviomemoitems.h"

#include "korvidom_p.h"

#include <QDomElement>

namespace {

// An item without payload is accepted; otherwise its first child element must pass the test.
bool isItemWith(const QDomElement &element, bool (*isPayload)(const QDomElement &))
{
    // The generic item test comes first, so a fitting payload inside some other element is not
    // enough.
    if (!KorviPubSubBaseItem::isItem(element)) {
        return false;
    }
    const auto payload = Korvi::Private::firstChildElement(element);
    // The null check must stay in front: it accepts an item such as <item id="1"/> without calling
    // isPayload. Only the first child counts, so a fitting element that follows a foreign one does
    // not help.
    return payload.isNull() || isPayload(payload);
}

} // namespace

// Shared by copies of an item; QSharedData supplies the reference count that QSharedDataPointer
// needs.
class KorviOmemoDeviceListItemPrivate : public QSharedData
{
public:
    KorviOmemoDeviceList deviceList;
};

KorviOmemoDeviceListItem::KorviOmemoDeviceListItem()
    : d(new KorviOmemoDeviceListItemPrivate)
{ }
// The copy, move and destroy members are defaulted here, where the private class is complete,
// because the shared pointer needs its full definition to copy or delete it.
KorviOmemoDeviceListItem::KorviOmemoDeviceListItem(const KorviOmemoDeviceListItem &) = default;
KorviOmemoDeviceListItem::KorviOmemoDeviceListItem(KorviOmemoDeviceListItem &&) noexcept = default;
KorviOmemoDeviceListItem::~KorviOmemoDeviceListItem() = default;
KorviOmemoDeviceListItem &KorviOmemoDeviceListItem::operator=(const KorviOmemoDeviceListItem &)
    = default;
KorviOmemoDeviceListItem &
KorviOmemoDeviceListItem::operator=(KorviOmemoDeviceListItem &&) noexcept = default;

KorviOmemoDeviceList KorviOmemoDeviceListItem::deviceList() const
{
    return d->deviceList;
}

void KorviOmemoDeviceListItem::setDeviceList(const KorviOmemoDeviceList &deviceList)
{
    // Access through the non-const d detaches first, so other copies of the item keep their old
    // list.
    d->deviceList = deviceList;
}

bool KorviOmemoDeviceListItem::isItem(const QDomElement &element)
{
    // Since an empty item passes too, true does not prove that a device list is present.
    return isItemWith(element, &KorviOmemoDeviceList::isOmemoDeviceList);
}

void KorviOmemoDeviceListItem::parsePayload(const QDomElement &payloadElement)
{
    // Reads the element as given, without repeating the test made by isItem().
    d->deviceList.parse(payloadElement);
}

void KorviOmemoDeviceListItem::serializePayload(QXmlStreamWriter *writer) const
{
    d->deviceList.toXml(writer);
}

// Same sharing scheme as for the device list item, with a bundle as the data.
class KorviOmemoDeviceBundleItemPrivate : public QSharedData
{
public:
    KorviOmemoDeviceBundle deviceBundle;
};

KorviOmemoDeviceBundleItem::KorviOmemoDeviceBundleItem()
    : d(new KorviOmemoDeviceBundleItemPrivate)
{ }
KorviOmemoDeviceBundleItem::KorviOmemoDeviceBundleItem(const KorviOmemoDeviceBundleItem &)
    = default;
KorviOmemoDeviceBundleItem::KorviOmemoDeviceBundleItem(
    KorviOmemoDeviceBundleItem &&) noexcept = default;
KorviOmemoDeviceBundleItem::~KorviOmemoDeviceBundleItem() = default;
KorviOmemoDeviceBundleItem &
KorviOmemoDeviceBundleItem::operator=(const KorviOmemoDeviceBundleItem &)
    = default;
KorviOmemoDeviceBundleItem &
KorviOmemoDeviceBundleItem::operator=(KorviOmemoDeviceBundleItem &&) noexcept = default;

KorviOmemoDeviceBundle KorviOmemoDeviceBundleItem::deviceBundle() const
{
    return d->deviceBundle;
}

void KorviOmemoDeviceBundleItem::setDeviceBundle(const KorviOmemoDeviceBundle &deviceBundle)
{
    // Detaches like setDeviceList(), so a bundle set on one copy does not show in the others.
    d->deviceBundle = deviceBundle;
}

bool KorviOmemoDeviceBundleItem::isItem(const QDomElement &element)
{
    // The payload test is all that tells this check from the one for device list items; an item
    // without payload passes both.
    return isItemWith(element, &KorviOmemoDeviceBundle::isOmemoDeviceBundle);
}

void KorviOmemoDeviceBundleItem::parsePayload(const QDomElement &payloadElement)
{
    d->deviceBundle.parse(payloadElement);
}

void KorviOmemoDeviceBundleItem::serializePayload(QXmlStreamWriter *writer) const
{
    // In this const method d gives const access, so writing the XML does not detach the shared
    // data.
    d->deviceBundle.toXml(writer);
}
