// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What the harnesses share: the process set-up, reading bytes through the stream reader of the
// XMPP socket, an independent strict XML parser (expat) to check what was read and what was
// written, and a canonical text of XML trees to compare the two.

#include "korvistreamerror.h"

#include <QByteArray>
#include <QDomElement>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace KorviFuzz {

// The stream header every harness opens its streams with, as a server sends it to a client.
extern const QByteArray StreamHeader;

// Sets up Qt once per process (a QCoreApplication, no log output). Call from
// LLVMFuzzerInitialize.
void initialize(int *argc, char ***argv);

// Limits of the stream reader: as the socket has them by default unless set.
struct StreamLimits
{
    std::optional<qint64> maximumElementSize;
    std::optional<int> maximumDepth;
    // The reader is dropped between stanzas and made again from the header, as on server streams.
    bool releaseIdleReader = false;
    // Each piece after the first is fed from inside the slot that receives a unit, as a
    // connection reports new data while a slot writes or finishes a TLS handshake.
    bool feedFromSlots = false;
    // The reader keeps the text of each unit, and each element is also written as the server
    // passes it on from that text (StreamResult::routed).
    bool route = false;
};

struct StreamResult
{
    // The top-level elements delivered, in order.
    QList<QDomElement> elements;
    // With StreamLimits::route: each element as the server passes it on, when that is written
    // from the received text (a null array where it is written from the DOM).
    QList<QByteArray> routed;
    // With StreamLimits::route: each element's received text as the reader reports it (null
    // where it reports none).
    QList<QString> texts;
    // The stream was ended because of an error in what was read.
    bool error = false;
    std::optional<Korvi::StreamError> condition;
    QString errorText;
    bool closed = false;
};

// Feeds the stream header and then `body` to a fresh socket's stream reader, as bytes cut into
// pieces of the sizes in `chunks` (cycled; one piece when empty).
StreamResult readStream(const QByteArray &body, const std::vector<size_t> &chunks = {},
                        const StreamLimits &limits = {});

// One top-level child of a stream as expat read it.
struct ExpatElement
{
    QString canonical;
    // Byte offsets of the element in the text given to expat (from its "<" to after its ">").
    qint64 begin = 0;
    qint64 end = 0;
    // Levels of nesting, the element itself counting as 1.
    int depth = 0;
    // The most attributes (namespace declarations included) of one element of the tree, and the
    // most namespace declarations in scope at once (the stream header's included).
    int maximumAttributes = 0;
    int maximumDeclarationsInScope = 0;
};

struct ExpatResult
{
    QList<ExpatElement> elements;
    // Expat refused the text; `elements` holds the children completed before.
    bool error = false;
    QString errorText;
};

// Reads the stream header, `body` and, when `closeStream`, the closing tag with expat with
// namespace processing. Without closing tag the text is read as a stream still in progress.
ExpatResult expatReadStream(const QByteArray &body, bool closeStream);

// Whether a name in the markup (outside attribute values) holds a character beyond ASCII. XML 1.0
// (fifth edition, which XMPP uses) allows many more of them in names than the older editions,
// whose rules expat follows: expat cannot judge such input. Bytes that are not UTF-8 do not count.
bool hasNamesBeyondAscii(const QByteArray &xml);

// Whether the text is a name by the rules of XML 1.0 (fifth edition).
bool isXmlName(QStringView name);

// Canonical text of an element as the stream reader delivered it: names with their namespace,
// attributes sorted and without namespace declarations, adjacent text joined. Equal for equal
// trees; expat's elements use the same form.
QString canonical(const QDomElement &element);

// Runs one input through a harness's test function.
int run(const uint8_t *data, size_t size, void (*test)(const QByteArray &input));

// Prints what went wrong with the input being run, and aborts, so that libFuzzer records it.
[[noreturn]] void fail(const char *what, const QString &detail = {});

// The check of everything written back: `write` turns one delivered element into the bytes a
// stanza or element writer produced, or gives nothing when it does not accept the element. The
// bytes must be exactly one well-formed element in the stream's context (expat), the stream
// reader must read them as the same tree as expat, and writing what the second reading gives
// must produce the same tree again (attribute order and the places of namespace declarations
// aside). No carriage return may stand in it as a character: every reader takes it (and CR LF)
// for a line feed, so it must be written as a reference. Elements that inherit their parent's
// namespace are written
// inside a wrapper element of `wrapperNamespace`, which then must hold exactly that one element.
using WriteFunction = std::function<std::optional<QByteArray>(const QDomElement &)>;
void checkRoundTrip(const char *what, const QDomElement &element, const WriteFunction &write,
                    const std::optional<QString> &wrapperNamespace = std::nullopt);

// As checkRoundTrip, for writers that write a value's parts in a fixed order: writing what the
// stream reader reads back must give exactly the bytes written the first time, so that every
// value (a text with its carriage returns too) is the one that was read.
void checkSameBytes(const char *what, const QDomElement &element, const WriteFunction &write,
                    const std::optional<QString> &wrapperNamespace = std::nullopt);

// The one element that `written` (inside a wrapper of `wrapperNamespace` when given) reads back
// as through the stream reader; fails with `what` when it is not exactly one element.
QDomElement readBack(const char *what, const QByteArray &written,
                     const std::optional<QString> &wrapperNamespace = std::nullopt);

// Fails with `what` when a value read from what was written differs from the value read first.
void checkSameValue(const char *what, const QString &first, const QString &again);

// Visits, in document order, the elements below and including `root` that match, not looking
// inside those; each visit takes one from `budget`, and nothing is visited once it is spent.
void forEachMatching(const QDomElement &root, const std::function<bool(const QDomElement &)> &matches,
                     int &budget, const std::function<void(const QDomElement &)> &visit);

// The XML-RPC value of the element written again, when it reads without errors.
std::optional<QByteArray> writeRpcValue(const QDomElement &element);

// The element writers' output for the round trip: the bytes written by `toXml` through a
// QXmlStreamWriter (or XmlWriter) without a document around them.
template<typename T> QByteArray writeXml(const T &value);

} // namespace KorviFuzz

// The libFuzzer entry points of a harness whose test function is `test`.
#define KORVI_FUZZ_HARNESS(test)                                                                   \
    extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)                                   \
    {                                                                                              \
        KorviFuzz::initialize(argc, argv);                                                         \
        return 0;                                                                                  \
    }                                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)                        \
    {                                                                                              \
        return KorviFuzz::run(data, size, test);                                                   \
    }

#include "korvixmlwriter_p.h"

template<typename T> QByteArray KorviFuzz::writeXml(const T &value)
{
    return Korvi::Private::serializeXml(value);
}
