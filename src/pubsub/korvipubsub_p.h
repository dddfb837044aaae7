// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The namespaces of publish-subscribe (XEP-0060) shared by its element classes.

#include <QStringView>

namespace Korvi::Private {

inline constexpr QStringView PubSubNamespace = u"http://jabber.org/protocol/pubsub";
inline constexpr QStringView PubSubOwnerNamespace = u"http://jabber.org/protocol/pubsub#owner";
inline constexpr QStringView PubSubEventNamespace = u"http://jabber.org/protocol/pubsub#event";

} // namespace Korvi::Private
