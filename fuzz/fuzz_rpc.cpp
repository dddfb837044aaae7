// SPDX-License-Identifier: LGPL-2.1-or-later
// XML-RPC values read from the stream: every "value" element, at any depth, that reads without
// errors is written, read back and written again, which must give exactly the same bytes: every
// string and member name (white space and carriage returns too) is the one that was read.
//
// Input: the stream's bytes after the header.
#include "korvifuzz.h"

namespace {

constexpr qsizetype MaximumElements = 4;
constexpr int MaximumValues = 8;

void testOne(const QByteArray &input)
{
    if (KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    const auto stream = KorviFuzz::readStream(input);
    int budget = MaximumValues;
    const auto isValue = [](const QDomElement &e) { return e.localName().toLower() == u"value"; };
    for (const auto &element : stream.elements.mid(0, MaximumElements)) {
        KorviFuzz::forEachMatching(element, isValue, budget, [](const QDomElement &value) {
            // Written inside a parent of the element's own namespace, which the value inherits.
            KorviFuzz::checkSameBytes("xml-rpc value", value, KorviFuzz::writeRpcValue,
                                      value.namespaceURI());
        });
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
