// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream reader of the XMPP socket, fed a stream header and then the input in pieces whose
// sizes the input chooses. Every element it delivers must be one that expat reads at the same
// place with the same names, attributes and text, within the size and depth limits; while the
// stream stays open, no element that expat completed may be held back.
//
// Input: one byte n, then n bytes of piece sizes (each byte + 1, cycled; one piece when n is 0),
// one byte choosing the limits, then the stream's bytes after the header. With bit 16 of the
// limits byte the stream is read a second time by a reader that drops its XML reader between
// stanzas, and with bit 32 by one that is fed from inside its own slots; each must read exactly
// the same. With bit 64 each element is also passed on as the server passes it from its received
// text, and must read back the same. With bit 128 the stream's bytes are also read without a
// header by the receiving side of a stream, which has not opened its own: when it ends the stream
// for an error, what it writes must be a stream that expat reads, with the error in it.
#include "korvifuzz.h"
#include "korvilogger.h"
#include "korvixmppsocket_p.h"

#include <QDomElement>

#include <expat.h>

#include <memory>
#include <type_traits>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::XmppSocket;

namespace {

constexpr qint64 ElementSizes[] = {0, 64, 300, 2000};
constexpr int Depths[] = {0, 1, 3, 10};

int depthOf(const QDomElement &root)
{
    int deepest = 0;
    std::vector<std::pair<QDomElement, int>> pending {{root, 1}};
    while (!pending.empty()) {
        auto [element, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (auto child = element.firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            pending.emplace_back(child, depth + 1);
        }
    }
    return deepest;
}

void checkNames(const QDomElement &root)
{
    std::vector<QDomElement> pending {root};
    while (!pending.empty()) {
        const auto element = pending.back();
        pending.pop_back();
        QStringList names {element.tagName()};
        const auto attributes = element.attributes();
        for (int i = 0; i < attributes.count(); ++i) {
            names.append(attributes.item(i).toAttr().name());
        }
        for (const auto &name : std::as_const(names)) {
            if (!KorviFuzz::isXmlName(name)) {
                KorviFuzz::fail("the stream reader delivered a name that is not an XML name", name);
            }
        }
        for (auto child = element.firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            pending.push_back(child);
        }
    }
}

// What the receiving side of a stream writes when the input ends it before this side opened its
// stream: the opening stream tag, then the error (and the closing tag, which only a connection
// gets: it is added here).
void checkErrorBeforeHeader(const QByteArray &body)
{
    XmppSocket socket(nullptr, nullptr);
    socket.setErrorStreamOpening([] {
        return QByteArrayLiteral("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                                 "xmlns:stream='http://etherx.jabber.org/streams' "
                                 "from='localhost' id='e' version='1.0'>");
    });
    QByteArray sent;
    bool error = false;
    QObject::connect(&socket, &KorviLoggable::logMessage, &socket,
                     [&sent](KorviLogger::MessageType type, const QString &text) {
                         if (type == KorviLogger::SentMessage) {
                             sent += text.toUtf8();
                         }
                     });
    QObject::connect(&socket, &XmppSocket::errorOccurred, &socket, [&error] { error = true; });
    socket.processReceivedData(body);
    if (!error) {
        return;
    }
    const auto document = sent + "</stream:stream>";
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreateNS("UTF-8", '|'), &XML_ParserFree);
    struct Seen
    {
        int depth = 0;
        QStringList names;
    } seen;
    XML_SetUserData(parser.get(), &seen);
    XML_SetElementHandler(
        parser.get(),
        [](void *data, const XML_Char *name, const XML_Char **) {
            auto *seen = static_cast<Seen *>(data);
            if (seen->depth++ < 2) {
                seen->names.append(QString::fromUtf8(name));
            }
        },
        [](void *data, const XML_Char *) { --static_cast<Seen *>(data)->depth; });
    const bool wellFormed
        = XML_Parse(parser.get(), document.constData(), int(document.size()), 1) == XML_STATUS_OK;
    const QStringList expected {u"http://etherx.jabber.org/streams|stream"_s,
                                u"http://etherx.jabber.org/streams|error"_s};
    if (!wellFormed || seen.names.mid(0, 2) != expected) {
        KorviFuzz::fail("a stream error before the header is not a stream that expat reads",
                        QString::fromUtf8(document));
    }
}

void testOne(const QByteArray &input)
{
    const auto size = size_t(input.size());
    if (input.isEmpty()) {
        return;
    }
    const size_t chunkCount = uint8_t(input.at(0)) % 8;
    if (size < chunkCount + 2) {
        return;
    }
    std::vector<size_t> chunks;
    for (size_t i = 0; i < chunkCount; ++i) {
        chunks.push_back(size_t(uint8_t(input.at(qsizetype(1 + i)))) + 1);
    }
    const auto selector = uint8_t(input.at(qsizetype(1 + chunkCount)));
    KorviFuzz::StreamLimits limits;
    if (const auto elementSize = ElementSizes[selector % 4]) {
        limits.maximumElementSize = elementSize;
    }
    if (const auto depth = Depths[(selector / 4) % 4]) {
        limits.maximumDepth = depth;
    }
    const auto body = input.mid(qsizetype(2 + chunkCount));
    if (selector & 128) {
        checkErrorBeforeHeader(body);
    }

    const auto korvi = KorviFuzz::readStream(body, chunks, limits);
    // Dropping the reader between stanzas, or input that arrives inside a slot, must change
    // nothing that is read: neither the elements nor the text they were read from (white space
    // and carriage returns included).
    for (const int variant : {16, 32}) {
        if (!(selector & variant)) {
            continue;
        }
        auto withText = limits;
        withText.route = true;
        const auto keptText = KorviFuzz::readStream(body, chunks, withText);
        auto other = withText;
        other.releaseIdleReader = variant == 16;
        other.feedFromSlots = variant == 32;
        const auto released = KorviFuzz::readStream(body, chunks, other);
        if (keptText.texts != released.texts) {
            KorviFuzz::fail(variant == 16
                                ? "the stream reader reports other text when it drops its reader"
                                : "the stream reader reports other text when fed from its slots",
                            keptText.texts.join(u"\n"_s) + u"\n---\n"_s
                                + released.texts.join(u"\n"_s));
        }
        QStringList kept;
        QStringList again;
        for (const auto &element : korvi.elements) {
            kept.append(KorviFuzz::canonical(element));
        }
        for (const auto &element : released.elements) {
            again.append(KorviFuzz::canonical(element));
        }
        if (kept != again || korvi.condition != released.condition
            || korvi.closed != released.closed) {
            KorviFuzz::fail(variant == 16 ? "the stream reader reads differently when it drops its reader"
                                          : "the stream reader reads differently when fed from its slots",
                            kept.join(u'\n') + u"\n---\n"_s + again.join(u'\n'));
        }
    }
    // What the server passes on from an element's received text reads as the element did.
    if (selector & 64) {
        auto routing = limits;
        routing.route = true;
        const auto routed = KorviFuzz::readStream(body, chunks, routing);
        for (qsizetype i = 0; i < routed.routed.size(); ++i) {
            const auto &bytes = routed.routed.at(i);
            if (bytes.isNull()) {
                continue;
            }
            const auto reread = KorviFuzz::readStream(bytes, {}, {qint64(1) << 30, 1 << 20});
            const auto original = KorviFuzz::canonical(routed.elements.at(i));
            if (reread.elements.size() != 1
                || KorviFuzz::canonical(reread.elements.first()) != original) {
                KorviFuzz::fail("a stanza passed on from its text reads differently",
                                original + u"\n---\n"_s + QString::fromUtf8(bytes));
            }
        }
    }
    // Expat cannot judge such names: they are checked against the rules of XML 1.0 instead.
    if (KorviFuzz::hasNamesBeyondAscii(body)) {
        for (const auto &element : korvi.elements) {
            checkNames(element);
        }
        return;
    }
    const auto expat = KorviFuzz::expatReadStream(body, false);

    if (korvi.elements.size() > expat.elements.size()) {
        KorviFuzz::fail("the stream reader delivered an element that expat refuses",
                        u"expat: "_s + expat.errorText + u"\ndelivered: "_s
                            + KorviFuzz::canonical(korvi.elements.last()));
    }
    for (qsizetype i = 0; i < korvi.elements.size(); ++i) {
        const auto &element = korvi.elements.at(i);
        const auto &reference = expat.elements.at(i);
        const auto delivered = KorviFuzz::canonical(element);
        if (delivered != reference.canonical) {
            KorviFuzz::fail("the stream reader and expat read an element differently",
                            u"stream reader: "_s + delivered + u"\nexpat: "_s
                                + reference.canonical);
        }
        if (limits.maximumDepth && depthOf(element) > *limits.maximumDepth) {
            KorviFuzz::fail("a delivered element is nested deeper than the limit");
        }
        const auto source
            = QString::fromUtf8(body.mid(reference.begin, reference.end - reference.begin));
        if (limits.maximumElementSize && source.size() > *limits.maximumElementSize) {
            KorviFuzz::fail("a delivered element is larger than the limit",
                            QString::number(source.size()));
        }
    }
    // A policy violation needs an element beyond a limit: the next one must not be within all.
    if (korvi.condition == Korvi::StreamError::PolicyViolation
        && korvi.elements.size() < expat.elements.size()) {
        const auto &next = expat.elements.at(korvi.elements.size());
        // Only whitespace before it: top-level text is refused for itself.
        const qint64 previousEnd
            = korvi.elements.isEmpty() ? 0 : expat.elements.at(korvi.elements.size() - 1).end;
        // Whitespace that the reader has not passed yet counts with the unit after it, so that
        // endless whitespace is refused as well: only the whole run is sure to be within limits.
        const auto size
            = QString::fromUtf8(body.mid(previousEnd, next.end - previousEnd)).size();
        if (body.mid(previousEnd, next.begin - previousEnd).trimmed().isEmpty()
            && size <= limits.maximumElementSize.value_or(XmppSocket::DefaultMaximumElementSize)
            && next.depth <= limits.maximumDepth.value_or(XmppSocket::DefaultMaximumDepth)
            && next.maximumAttributes <= XmppSocket::DefaultMaximumAttributes
            && next.maximumDeclarationsInScope <= XmppSocket::DefaultMaximumNamespaceDeclarations) {
            KorviFuzz::fail("the stream reader refuses an element within its limits",
                            korvi.errorText + u"\n"_s + next.canonical);
        }
    }
    if (!korvi.error && korvi.elements.size() < expat.elements.size()) {
        KorviFuzz::fail("the stream reader holds back an element that expat completed",
                        u"expat: "_s + expat.elements.at(korvi.elements.size()).canonical);
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
