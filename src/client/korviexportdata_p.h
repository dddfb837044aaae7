// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviexportdata.h"

#include <QStringView>

#include <any>
#include <typeinfo>
#include <utility>
#include <variant>

class QDomElement;
class QXmlStreamWriter;

namespace Korvi::Private {

// Registers the data type T of the export document with its element, from the type's own reader
// and writer: the registry holds the value in a std::any.
template<typename T, std::variant<T, KorviError> (*parse)(const QDomElement &),
         void (*serialize)(const T &, QXmlStreamWriter &)>
void registerExportElement(QStringView tagName, QStringView xmlns)
{
    KorviExportData::registerExtensionInternal(
        typeid(T),
        [](const QDomElement &element) -> std::variant<std::any, KorviError> {
            auto result = parse(element);
            if (auto *error = std::get_if<KorviError>(&result)) {
                return std::move(*error);
            }
            return std::any(std::get<T>(std::move(result)));
        },
        [](const std::any &value, QXmlStreamWriter &writer) {
            serialize(std::any_cast<const T &>(value), writer);
        },
        tagName, xmlns);
}

} // namespace Korvi::Private
