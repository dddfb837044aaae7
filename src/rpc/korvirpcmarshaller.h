// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QStringList>
#include <QVariant>

class QDomElement;
class QXmlStreamWriter;

// Converts between QVariant values and XML-RPC "value" elements, as Jabber-RPC (XEP-0009) carries
// them. The elements are written without a namespace of their own: they take the default
// namespace of the payload around them.
//
// Writing follows the value's type: bool as "boolean" 1 or 0; int, uint, qlonglong and
// qulonglong as "i4", or as "i8" when the number does not fit 32 bits (a qulonglong beyond the
// range of "i8" too, which no reader accepts); double as "double"; QVariantMap as "struct" in key
// order; QVariantList and QStringList as "array"; QByteArray as "base64"; QDateTime and QDate as
// "dateTime.iso8601" in XML-RPC's form 20240102T13:45:00, in UTC and in whole seconds (QTime as
// 13:45:00); an empty variant or a null pointer as "nil"; any other type that converts to a
// QString (QString, QChar, QUrl, float, short, ...) as "string", a string of white space only in a
// CDATA section. A type that converts to nothing leaves "value" empty.
//
// Reading follows the element's tag, compared in lower case, so that a value read back may differ
// in type from the value written: "i4" and "int" give int (32 bits), "i8" qlonglong, "double"
// double, "boolean" bool (true for "1" or "true" in any case), "string" QString, "base64"
// QByteArray (line breaks allowed), "dateTime.iso8601" QDateTime (ISO 8601 or XML-RPC's form,
// UTC when it names no zone; an unreadable date gives an invalid QDateTime), "array" QVariantList,
// "struct" QVariantMap and "nil" an empty variant. A "value" without a type element gives its
// text as a QString. White space between elements is layout and ignored. Values nest at most 32
// levels deep: the value passed in is level 1, the values of its array or struct level 2, and so
// on.
class KORVICORE_EXPORT KorviRpcMarshaller
{
public:
    // Writes exactly one "value" element for `value`, with everything nested in it.
    static void marshall(QXmlStreamWriter *writer, const QVariant &value);

    // Reads one "value" element. Problems are appended to `errors`, which is never cleared: a
    // caller that wants to know whether this value read cleanly compares the list before and
    // after. A failed value is an empty variant; inside an array or struct the reading stops at
    // the first error and the container read so far is returned.
    static QVariant demarshall(const QDomElement &element, QStringList &errors);
};
