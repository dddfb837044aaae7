// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistrictxml.h"

#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// Checks XML by what expat makes of it in a Python child process, and builds stream and round-trip
// checks on that. Documents go out together as one JSON array and come back as one result each, in
// the same order, which become StrictXmlDocument values. strictStreamErrorAnswer() collects a
// peer's whole answer before parsing it, and payloadRoundTripFault() compares canonical() texts.
// Failures are returned as text, so a test can print them as they are.
QString strictStreamErrorAnswer(const QString &host, quint16 port, const QByteArray &input,
                                int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(host, port);
    // The other side may run on this thread: its event loop must go on while this one waits.
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs)) {
        return u"not a stream error: no connection"_s;
    }
    socket.write(input);
    QByteArray received;
    const bool closed = waitUntil(
        [&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    // Takes what arrived after the last check in the wait, so that the parser sees the whole
    // stream.
    received += socket.readAll();
    if (!closed) {
        return u"not a stream error: the connection stayed open: "_s + QString::fromUtf8(received);
    }
    const auto document = parseStrictly(received);
    // The text holds spaces, which an XML name cannot, so a caller can tell it from a condition.
    const auto failure = [&](const QString &why) {
        return u"not a stream error: %1: %2"_s.arg(why, QString::fromUtf8(received));
    };
    if (!document.isWellFormed()) {
        return failure(document.error);
    }
    // A well-formed document has a root element, so constFirst() has something to return here.
    if (document.elements.constFirst().xmlns != u"http://etherx.jabber.org/streams"
        || document.elements.constFirst().name != u"stream") {
        return failure(u"another root"_s);
    }
    const auto children = document.atDepth(1);
    const auto conditions = document.atDepth(2);
    // With a single child at depth 1, everything at depth 2 belongs to that child. For a stream
    // holding an error with bad-format and then text inside, the depths are 0, 1, 2 and 2, and the
    // result is "bad-format".
    if (children.size() != 1 || children.constFirst().name != u"error" || conditions.isEmpty()) {
        return failure(u"not one error"_s);
    }
    return conditions.constFirst().name;
}

QList<StrictXmlElement> StrictXmlDocument::atDepth(int depth) const
{
    QList<StrictXmlElement> found;
    for (const auto &element : elements) {
        if (element.depth == depth) {
            found.append(element);
        }
    }
    return found;
}

// Prefixes are left out and QMap sorts the attributes, so documents that differ only in these give
// the same text. An element "body" at depth 1 in jabber:client with the text "hi" and no
// attributes becomes "  {jabber:client}body  [hi]".
QString StrictXmlDocument::canonical() const
{
    QStringList lines;
    for (const auto &element : elements) {
        QStringList attributes;
        for (auto it = element.attributes.cbegin(); it != element.attributes.cend(); ++it) {
            attributes << it.key() + u"=\""_s + it.value() + u'"';
        }
        lines << QString(element.depth * 2, u' ') + u'{' + element.xmlns + u'}' + element.name
                + u' ' + attributes.join(u' ') + u" ["_s + element.text + u']';
    }
    return lines.join(u'\n');
}

QList<StrictXmlDocument> parseStrictly(const QList<QByteArray> &documents)
{
    QJsonArray input;
    for (const auto &document : documents) {
        // Base64 carries the exact bytes, including invalid UTF-8, which a JSON string could not
        // hold.
        input.append(QString::fromLatin1(document.toBase64()));
    }

    // One entry per document from the start, so that failAll() can give each of them the error.
    QList<StrictXmlDocument> results(documents.size());
    const auto failAll = [&results](const QString &error) {
        for (auto &result : results) {
            result = {error, {}};
        }
        return results;
    };

    QProcess python;
    python.start(u"/usr/bin/python3"_s,
                 {QStringLiteral(KORVI_TEST_SOURCE_DIR "/support/strictxml.py")});
    if (!python.waitForStarted(10'000)) {
        return failAll(u"cannot start /usr/bin/python3"_s);
    }
    python.write(QJsonDocument(input).toJson(QJsonDocument::Compact));
    // Gives the script the end of its input once everything is written.
    python.closeWriteChannel();
    if (!python.waitForFinished(60'000) || python.exitCode() != 0) {
        return failAll(u"expat check failed: "_s
                       + QString::fromUtf8(python.readAllStandardError()));
    }

    const auto output = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    // Output that is not a JSON array reads as an empty one, so it fails here too when there are
    // documents. The check also keeps results[i] in range below.
    if (output.size() != documents.size()) {
        return failAll(u"expat check gave no result"_s);
    }
    for (qsizetype i = 0; i < output.size(); ++i) {
        const auto result = output.at(i).toObject();
        auto &document = results[i];
        // A missing or null error reads as an empty string, which isWellFormed() takes as success.
        document.error = result.value(u"error"_s).toString();
        for (const auto value : result.value(u"elements"_s).toArray()) {
            const auto object = value.toObject();
            StrictXmlElement element;
            element.depth = object.value(u"depth"_s).toInt();
            element.xmlns = object.value(u"xmlns"_s).toString();
            element.name = object.value(u"name"_s).toString();
            element.text = object.value(u"text"_s).toString();
            const auto attributes = object.value(u"attributes"_s).toObject();
            for (auto it = attributes.begin(); it != attributes.end(); ++it) {
                element.attributes.insert(it.key(), it.value().toString());
            }
            document.elements.append(element);
        }
    }
    return results;
}

StrictXmlDocument parseStrictly(const QByteArray &document)
{
    // The list type is spelled out so that the call picks the list overload and not this one. One
    // document gives one result, so first() is valid.
    return parseStrictly(QList<QByteArray> {document}).first();
}

// The bytes go in unchanged: a stanza without an xmlns of its own falls into jabber:client, and a
// malformed one makes the whole document malformed.
QByteArray inClientStream(const QByteArray &stanzas)
{
    return "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"
        + stanzas + "</stream:stream>";
}

QString payloadRoundTripFault(const QString &payload,
                              const std::function<QByteArray(const QDomElement &)> &write)
{
    // Stops at the first DOM whose output is at fault; the context names that DOM's source.
    for (const auto &[source, dom, message] : payloadDoms(payload)) {
        const auto output = write(dom);
        // Both texts get the same wrapping, so any difference comes from the payload. Index 0 is
        // the payload as received, index 1 what was written.
        const auto documents
            = parseStrictly({payloadInStream(payload.toUtf8()), payloadInStream(output)});
        const QString context
            = QString::fromLatin1(source) + u" wrote "_s + QString::fromUtf8(output) + u'\n';
        if (!documents[1].isWellFormed()) {
            return context + documents[1].error;
        }
        // Comparing canonical texts lets the writer choose other prefixes or another attribute
        // order, but not other namespaces, names, values or text.
        if (documents[1].canonical() != documents[0].canonical()) {
            return context + documents[1].canonical() + u"\ninstead of\n"_s
                + documents[0].canonical();
        }
    }
    return {};
}

} // namespace KorviTest
