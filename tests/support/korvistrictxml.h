// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QByteArray>
#include <QDomElement>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>

namespace KorviTest {

// One element as a strict, namespace-aware parser reports it.
struct StrictXmlElement
{
    // 0 for the root element.
    int depth = 0;
    QString xmlns;
    QString name;
    // Namespaced attributes as "{namespace}name"; namespace declarations are not attributes.
    QMap<QString, QString> attributes;
    // The element's own character data, concatenated.
    QString text;

    bool operator==(const StrictXmlElement &) const = default;
};

// What expat made of one document.
struct StrictXmlDocument
{
    // Empty when the document is well-formed with namespaces.
    QString error;
    // Every element in document order (those before the error when there is one).
    QList<StrictXmlElement> elements;

    bool isWellFormed() const { return error.isEmpty(); }
    // The elements at that depth, in document order.
    QList<StrictXmlElement> atDepth(int depth) const;
    // Every element with its depth, namespace, name, sorted attributes and text, one a line.
    QString canonical() const;
};

// Reads each document with expat through Debian's /usr/bin/python3 (one interpreter for all of
// them), with namespace processing, as expat-based peers such as Prosody read a stream. When the
// interpreter cannot run, every document gets that as its error.
QList<StrictXmlDocument> parseStrictly(const QList<QByteArray> &documents);
StrictXmlDocument parseStrictly(const QByteArray &document);

// What a peer that wrote `input` to a fresh connection to the address received until the other
// side closed it, read strictly: the condition of the one stream error of a well-formed stream,
// or, when it is not that, a description of what it is (starting with "not a stream error").
QString strictStreamErrorAnswer(const QString &host, quint16 port, const QByteArray &input,
                                int timeoutMs = 10'000);

// Stanza bytes inside the root element of a client stream ("jabber:client", the "stream" prefix
// declared), as a peer reads them: the stanzas are the elements at depth 1.
QByteArray inClientStream(const QByteArray &stanzas);

// What goes wrong when a received payload (a row of receivedPayloads) is written back by `write`
// into the message it came in, as expat reads the stream: empty when it reads as the payload did,
// for the stream reader's DOM and for QDomDocument's (payloadDoms).
QString payloadRoundTripFault(const QString &payload,
                              const std::function<QByteArray(const QDomElement &)> &write);

} // namespace KorviTest
