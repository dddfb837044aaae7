// SPDX-License-Identifier: LGPL-2.1-or-later
// Disco#info answers read from the stream, as a client reads them to verify the capabilities an
// entity announced, and as it caches or relays them. The verification value of an answer must be
// the value of the answer written from it and read back, and that one must verify against it,
// whatever the answer holds (booleans as "1", texts with carriage returns, values in other
// namespaces, empty values), and writing it again must give the same bytes.
//
// Input: the stream's bytes after the header.
#include "korvidiscoinfo.h"
#include "korvifuzz.h"

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype MaximumElements = 4;

void checkAnswer(const QDomElement &element)
{
    const auto info = *KorviDiscoInfo::fromDom(element);
    const auto ver = info.calculateEntityCapabilitiesHash();
    const auto verifies = std::holds_alternative<Korvi::Success>(info.verifyEntityCapabilities(ver));

    const auto bytes = KorviFuzz::writeXml(info);
    KorviFuzz::checkRoundTrip("disco info", element, [](const QDomElement &e) {
        return std::optional(KorviFuzz::writeXml(*KorviDiscoInfo::fromDom(e)));
    });
    const auto relayed = *KorviDiscoInfo::fromDom(KorviFuzz::readBack("disco info", bytes));
    const auto relayedVer = relayed.calculateEntityCapabilitiesHash();
    if (relayedVer != ver) {
        KorviFuzz::fail("the verification value of an answer changes when it is written",
                        QString::fromUtf8(bytes));
    }
    if (verifies
        && !std::holds_alternative<Korvi::Success>(relayed.verifyEntityCapabilities(ver))) {
        KorviFuzz::fail("an answer written again no longer verifies", QString::fromUtf8(bytes));
    }
    if (KorviFuzz::writeXml(relayed) != bytes) {
        KorviFuzz::fail("an answer written again gives other bytes", QString::fromUtf8(bytes));
    }

}

void testOne(const QByteArray &input)
{
    if (KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    const auto stream = KorviFuzz::readStream(input);
    for (const auto &element : stream.elements.mid(0, MaximumElements)) {
        if (element.localName() == u"query"
            && element.namespaceURI() == KorviDiscoInfo::XmlTag.xmlns) {
            checkAnswer(element);
        }
        // An answer in an IQ result, as it arrives.
        for (auto query = element.firstChildElement(u"query"_s); !query.isNull();
             query = query.nextSiblingElement(u"query"_s)) {
            if (query.namespaceURI() == KorviDiscoInfo::XmlTag.xmlns) {
                checkAnswer(query);
            }
        }
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
