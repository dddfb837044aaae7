// SPDX-License-Identifier: LGPL-2.1-or-later
// XML-RPC values read from the stream: every "value" element, at any depth, that reads without
// errors is written, read back and written again, which must give exactly the same bytes: every
// string and member name (white space and carriage returns too) is the one that was read.
//
// Input: the stream's bytes after the header.
#include "korvifuzz.h"
#include "korvirpcmarshaller.h"
#include "korvixmlwriter_p.h"

namespace {

constexpr qsizetype MaximumElements = 4;
constexpr int MaximumValues = 8;

std::optional<QByteArray> viaRpcValue(const QDomElement &element)
{
    QStringList errors;
    const auto value = KorviRpcMarshaller::demarshall(element, errors);
    if (!errors.isEmpty()) {
        return std::nullopt;
    }
    return Korvi::Private::serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
        [&](QXmlStreamWriter *writer) { KorviRpcMarshaller::marshall(writer, value); }));
}

void findValues(const QDomElement &element, int &found)
{
    if (found >= MaximumValues) {
        return;
    }
    if (element.localName().toLower() == u"value") {
        ++found;
        // Written inside a parent of the element's own namespace, which the value inherits.
        KorviFuzz::checkSameBytes("xml-rpc value", element, viaRpcValue, element.namespaceURI());
        return;
    }
    for (auto child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        findValues(child, found);
    }
}

void testOne(const QByteArray &input)
{
    if (KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    const auto stream = KorviFuzz::readStream(input);
    int found = 0;
    for (const auto &element : stream.elements.mid(0, MaximumElements)) {
        findValues(element, found);
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
