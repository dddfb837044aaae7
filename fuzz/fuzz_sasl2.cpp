// SPDX-License-Identifier: LGPL-2.1-or-later
// SASL 2, Bind 2 and FAST records read from the stream, as both ends of an authentication read
// them: each record that reads is written, read back and written again, which must give exactly
// the same bytes, so that every text (a failure's text, a user agent's software and device, an
// authorization identifier, with their carriage returns) is the one that was read.
//
// Input: the stream's bytes after the header.
#include "korvifuzz.h"
#include "korvisasl2_p.h"

#include <QHash>

using namespace Korvi::Private;

namespace {

constexpr qsizetype MaximumElements = 4;

template<typename T> std::optional<QByteArray> viaFromDom(const QDomElement &element)
{
    const auto value = T::fromDom(element);
    if (!value) {
        return std::nullopt;
    }
    return KorviFuzz::writeXml(*value);
}

using Write = std::optional<QByteArray> (*)(const QDomElement &);

// The records by the local name of the elements they read.
const QHash<QString, QList<std::pair<const char *, Write>>> &records()
{
    static const QHash<QString, QList<std::pair<const char *, Write>>> table = [] {
        QHash<QString, QList<std::pair<const char *, Write>>> t;
        const auto add = [&t](const char *name, const char *type, Write write) {
            t[QString::fromLatin1(name)].append({type, write});
        };
        add("authentication", "sasl2 feature", viaFromDom<Sasl2::StreamFeature>);
        add("authenticate", "sasl2 authenticate", viaFromDom<Sasl2::Authenticate>);
        add("user-agent", "sasl2 user agent", viaFromDom<Sasl2::UserAgent>);
        add("challenge", "sasl2 challenge", viaFromDom<Sasl2::Challenge>);
        add("response", "sasl2 response", viaFromDom<Sasl2::Response>);
        add("success", "sasl2 success", viaFromDom<Sasl2::Success>);
        add("failure", "sasl2 failure", viaFromDom<Sasl2::Failure>);
        add("continue", "sasl2 continue", viaFromDom<Sasl2::Continue>);
        add("abort", "sasl2 abort", viaFromDom<Sasl2::Abort>);
        add("bind", "bind2 feature", viaFromDom<Bind2Feature>);
        add("bind", "bind2 request", viaFromDom<Bind2Request>);
        add("bound", "bind2 bound", viaFromDom<Bind2Bound>);
        add("fast", "fast feature", viaFromDom<FastFeature>);
        add("fast", "fast request", viaFromDom<FastRequest>);
        add("request-token", "fast token request", viaFromDom<FastTokenRequest>);
        add("token", "fast token", viaFromDom<FastToken>);
        return t;
    }();
    return table;
}

void check(const QDomElement &element)
{
    for (const auto &[type, write] : records().value(element.localName())) {
        KorviFuzz::checkSameBytes(type, element, write, element.namespaceURI());
    }
}

void testOne(const QByteArray &input)
{
    if (KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    const auto stream = KorviFuzz::readStream(input);
    for (const auto &element : stream.elements.mid(0, MaximumElements)) {
        check(element);
        // Records inside others: the user agent of an authenticate, the bind request in it.
        for (auto child = element.firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            check(child);
        }
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
