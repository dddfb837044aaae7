// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviomemodevicebundle.h"
#include "korviomemodevicelist.h"
#include "korviomemoglobal.h"

#include "korvipubsubbaseitem.h"

#include <QSharedDataPointer>

class KorviOmemoDeviceListItemPrivate;
class KorviOmemoDeviceBundleItemPrivate;

// The PubSub item of the node "urn:xmpp:omemo:2:devices" that carries an account's device list
// (its ID is "current").
class KORVIOMEMO_EXPORT KorviOmemoDeviceListItem : public KorviPubSubBaseItem
{
public:
    // Empty ID, publisher and list.
    KorviOmemoDeviceListItem();
    KorviOmemoDeviceListItem(const KorviOmemoDeviceListItem &);
    KorviOmemoDeviceListItem(KorviOmemoDeviceListItem &&) noexcept;
    ~KorviOmemoDeviceListItem() override;
    KorviOmemoDeviceListItem &operator=(const KorviOmemoDeviceListItem &);
    KorviOmemoDeviceListItem &operator=(KorviOmemoDeviceListItem &&) noexcept;

    KorviOmemoDeviceList deviceList() const;
    void setDeviceList(const KorviOmemoDeviceList &deviceList);

    // True for an "item" without child element or whose first child element is "devices" in
    // "urn:xmpp:omemo:2".
    static bool isItem(const QDomElement &element);

protected:
    void parsePayload(const QDomElement &payloadElement) override;
    void serializePayload(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviOmemoDeviceListItemPrivate> d;
};

// The PubSub item of the node "urn:xmpp:omemo:2:bundles" that carries one device's bundle (its ID
// is the device ID in decimal).
class KORVIOMEMO_EXPORT KorviOmemoDeviceBundleItem : public KorviPubSubBaseItem
{
public:
    // Empty ID, publisher and bundle.
    KorviOmemoDeviceBundleItem();
    KorviOmemoDeviceBundleItem(const KorviOmemoDeviceBundleItem &);
    KorviOmemoDeviceBundleItem(KorviOmemoDeviceBundleItem &&) noexcept;
    ~KorviOmemoDeviceBundleItem() override;
    KorviOmemoDeviceBundleItem &operator=(const KorviOmemoDeviceBundleItem &);
    KorviOmemoDeviceBundleItem &operator=(KorviOmemoDeviceBundleItem &&) noexcept;

    KorviOmemoDeviceBundle deviceBundle() const;
    void setDeviceBundle(const KorviOmemoDeviceBundle &deviceBundle);

    // True for an "item" without child element or whose first child element is "bundle" in
    // "urn:xmpp:omemo:2".
    static bool isItem(const QDomElement &element);

protected:
    void parsePayload(const QDomElement &payloadElement) override;
    void serializePayload(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviOmemoDeviceBundleItemPrivate> d;
};
