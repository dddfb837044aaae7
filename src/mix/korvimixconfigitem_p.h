// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The MIX node names and the recogniser of the form items, shared by the MIX elements and the
// manager.

#include "korviglobal.h"
#include "korvimixconfigitem.h"

#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace Korvi::Private {

// The node name of one flag ("urn:xmpp:mix:nodes:messages" and so on).
KORVICORE_EXPORT QStringView mixNodeName(KorviMixConfigItem::Node node);
// The flag named exactly `name`, or nothing.
KORVICORE_EXPORT std::optional<KorviMixConfigItem::Node> mixNodeFromName(QStringView name);
// The names of the flags set, in ascending flag order.
KORVICORE_EXPORT QList<QString> mixNodeNames(KorviMixConfigItem::Nodes nodes);
// The flags of the names that are node names; others are passed over.
KORVICORE_EXPORT KorviMixConfigItem::Nodes mixNodesFromNames(const QList<QString> &names);
// The flags named by the "node" attribute of every `tagName` child of `parent` in `xmlns`.
KORVICORE_EXPORT KorviMixConfigItem::Nodes mixNodesOfChildren(const QDomElement &parent,
                                                              QStringView tagName,
                                                              QStringView xmlns);

// The text of a form field; empty but not null when the field has no value, so that the field
// is written again.
KORVICORE_EXPORT QString presentText(const KorviDataForm::Field &field);

// True for an "item" without child element, or whose first child is a data form whose first
// "FORM_TYPE" field holds exactly `formType`.
KORVICORE_EXPORT bool isMixFormItem(const QDomElement &item, QStringView formType);

} // namespace Korvi::Private
