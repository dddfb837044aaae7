// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"

#include <QStringList>

#include <optional>

class QDomElement;

namespace Korvi::Private {

// A form of type Form on which KorviDataForm::parse() has run with the element; always holds a
// value.
KORVICORE_EXPORT std::optional<KorviDataForm> parseDataForm(const QDomElement &element);
// The first child "x" in "jabber:x:data" of the parent, read as a form; nothing when there is no
// such child.
KORVICORE_EXPORT std::optional<KorviDataForm> parseDataFormChild(const QDomElement &parent);

// The texts of the field's "value" elements as toXml() writes them: as they stood in the XML when
// the field was read and has not been changed since (a boolean sent as "1" stays "1"), otherwise
// as its type writes its value.
KORVICORE_EXPORT QStringList dataFormFieldValueTexts(const KorviDataForm::Field &field);

} // namespace Korvi::Private
