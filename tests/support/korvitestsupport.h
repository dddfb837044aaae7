// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QJsonDocument>
#include <QList>
#include <QString>
#include <QStringList>

namespace KorviTest {

// Absolute path of a file below tests/data.
inline QString dataPath(const QString &relative)
{
    return QStringLiteral(KORVI_TEST_DATA_DIR "/") + relative;
}

// The bytes of a file below tests/data; a missing file ends the test run, as it is a fault of the
// test itself.
QByteArray readData(const QString &relative);

// `size` bytes of a pattern that repeats only after 256 blocks of 4096 bytes, so that a lost,
// repeated or reordered block shows; the same bytes for the same size.
QByteArray patternData(qint64 size);
// The SHA-256 digest of the data in lower-case hexadecimal.
QString sha256Hex(const QByteArray &data);

// Sets the process's local time zone from a POSIX TZ text ("EET-2" is two hours east of UTC, with
// no daylight saving), so that tests of local date-times do not depend on the machine's zone.
void useLocalTimeZone(const char *posixZone);

// The document element of XML parsed with namespace processing; a test XML that does not parse
// ends the test run, as it is a fault of the test itself.
QDomElement xmlToDom(const QString &xml);

// A text form of the element that two equal trees share whatever their attribute order and
// namespace prefixes: {namespace}tag, sorted attributes, then the children or the text.
QString canonicalXml(const QDomElement &element);
// The first top-level element of `xml` as the XMPP socket's stream reader builds it for a
// received stanza, read after `header` (by default a client stream's: "jabber:client", the
// "stream" prefix); an element that does not come out ends the test run.
QDomElement streamDom(const QString &xml, const QString &header = {});

// A payload element as the child of a received message, read by the stream reader and by
// QDomDocument with namespace processing. The message declares the prefix "p" for "urn:p", so
// that a payload can use a prefix declared on an ancestor.
struct PayloadDom
{
    const char *source;
    QDomElement element;
    // Held so that the element keeps its parent.
    QDomElement message;
};
QList<PayloadDom> payloadDoms(const QString &payload);
// Payloads that a peer may send, as (row name, XML) pairs, for the round trips of the generic
// elements: namespaces changing, ending and coming from the message, prefixes, escaping.
QList<std::pair<const char *, QString>> receivedPayloads();
// Adds the column "payload" with a row for each of receivedPayloads.
void addReceivedPayloadRows();
// The client stream text of payloadDoms with `payload` in the message, for a strict parser.
QByteArray payloadInStream(const QByteArray &payload);

// A DOM built in code with names that XML cannot carry: the root "r" in "urn:r" with the
// attributes "a$b" and "ok", a child "x y" holding a child, and a child "kept" after it.
QDomElement domWithNamesThatAreNotXmlNames(QDomDocument &document);

// The tag names of the element's child elements, in document order.
QStringList childTagNames(const QDomElement &element);

// Hostile nesting: `depth` nested "n" elements in "urn:deep", numbered by the attribute "i", the
// innermost holding the text "bottom", as XML text.
QString deepXml(int depth);
// The same tree built through the DOM from the innermost element outwards, which is linear in the
// depth, unlike Qt's parser.
QDomDocument deepDocument(int depth);

// Debian's interpreter, which holds python3-slixmpp (the first python3 on PATH may not).
inline constexpr auto DebianPython = "/usr/bin/python3";

// Runs a script of tests/data with Debian's python3, feeding `input` on standard input, and
// returns the JSON it prints. A failure (no interpreter, exit code, no JSON) is logged with the
// script's error output and gives a null document.
QJsonDocument runPythonScript(const QString &script, const QStringList &arguments,
                              const QByteArray &input = {});

} // namespace KorviTest
