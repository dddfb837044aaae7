// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QStringView>

// The names OMEMO 2 uses on the wire and towards trust management.
namespace Korvi::Omemo::Private {

// The OMEMO 2 namespace; also the encryption under which every OMEMO key is kept for trust.
constexpr QStringView OmemoNamespace = u"urn:xmpp:omemo:2";
// The PEP node of the account's device list (one item "current").
constexpr QStringView DeviceListNode = u"urn:xmpp:omemo:2:devices";
// The PEP node of the key bundles (one item per device, its ID in decimal).
constexpr QStringView DeviceBundlesNode = u"urn:xmpp:omemo:2:bundles";
// The notification feature of the device list node.
constexpr QStringView DeviceListNotifyFeature = u"urn:xmpp:omemo:2:devices+notify";

} // namespace Korvi::Omemo::Private
