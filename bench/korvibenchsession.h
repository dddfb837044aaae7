// SPDX-License-Identifier: LGPL-2.1-or-later
// Recorded client sessions for the stream benchmarks: the stream header a server sends, stanzas of
// the kinds a client receives, built from a seeded random generator so that every run reads the
// same bytes, and the ways of feeding them to the XMPP socket or to a bare QXmlStreamReader.
#pragma once

#include "korvixmppsocket_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QXmlStreamReader>

#include <array>

#include <benchmark/benchmark.h>

namespace KorviBench {

inline const QByteArray StreamHeader
    = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' id='5b4c7a3e-0f7a-4d2b-9a1e-3c1f2d9e8b71' "
      "from='example.org' version='1.0' xml:lang='en'>";

struct Session
{
    QByteArray bytes;
    int stanzas = 0;
    int messages = 0;
    int presences = 0;
    int iqs = 0;
};

inline QByteArray id(QRandomGenerator &random)
{
    return QByteArray::number(random.generate64(), 36);
}

inline QByteArray contact(QRandomGenerator &random)
{
    static const char *const names[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace"};
    return QByteArray(names[random.bounded(7)]) + "@example.org";
}

inline QByteArray text(QRandomGenerator &random, int words)
{
    static const char *const vocabulary[] = {
        "hello",  "meeting", "tomorrow", "at",    "the",   "office", "café",
        "größer", "ok",      "thanks",   "see",   "you",   "soon",   "😀",
        "lunch",  "?",       "release",  "build", "green", "&amp;",
    };
    QByteArray result;
    for (int i = 0; i < words; ++i) {
        if (i > 0) {
            result += ' ';
        }
        result += vocabulary[random.bounded(20)];
    }
    return result;
}

// A chat message from `from` with a body, chat state, receipt request, markable, ids and a delay.
inline QByteArray chatMessage(QRandomGenerator &random, const QByteArray &from)
{
    return "<message type='chat' to='me@example.org/phone' from='" + from + "/laptop' id='"
        + id(random) + "'><body>" + text(random, 4 + random.bounded(20))
        + "</body><active xmlns='http://jabber.org/protocol/chatstates'/>"
          "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>"
          "<origin-id xmlns='urn:xmpp:sid:0' id='"
        + id(random) + "'/><stanza-id xmlns='urn:xmpp:sid:0' by='me@example.org' id='" + id(random)
        + "'/><delay xmlns='urn:xmpp:delay' from='example.org' "
          "stamp='2024-05-04T10:11:12Z'/></message>";
}

// A presence with show, status, priority, capabilities and an avatar hash.
inline QByteArray awayPresence(QRandomGenerator &random)
{
    return "<presence from='" + contact(random)
        + "/laptop' to='me@example.org/phone'><show>away</show><status>" + text(random, 3)
        + "</status><priority>5</priority><c xmlns='http://jabber.org/protocol/caps' "
          "hash='sha-1' node='https://example.org/client' "
          "ver='q07IKJEyjvHSyhy//CH0CxmKi8w='/><x xmlns='vcard-temp:x:update'><photo>"
          "01b87fcd030b72895ff8e88db57ec525450f000d</photo></x></presence>";
}

// A PubSub event message announcing new avatar metadata.
inline QByteArray avatarMetadataMessage(QRandomGenerator &random)
{
    return "<message from='" + contact(random) + "' to='me@example.org/phone' type='headline' id='"
        + id(random)
        + "'><event xmlns='http://jabber.org/protocol/pubsub#event'><items "
          "node='urn:xmpp:avatar:metadata'><item id='"
        + id(random)
        + "'><metadata xmlns='urn:xmpp:avatar:metadata'><info bytes='12345' height='64' "
          "width='64' id='"
        + id(random) + "' type='image/png'/></metadata></item></items></event></message>";
}

// The stanzas a client received in the recorded sessions and wire examples under tests/data,
// by kind, as a server sends them (without the stream's default namespace repeated).
struct RecordedStanzas
{
    QList<QByteArray> messages;
    QList<QByteArray> presences;
    QList<QByteArray> iqs;
};

inline QByteArray recordedFile(const QString &name)
{
    QFile file(QStringLiteral(KORVI_TEST_DATA_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("cannot read the recorded stanzas in %s", qPrintable(file.fileName()));
    }
    QByteArray stanza = file.readAll().trimmed();
    static const QByteArray streamNamespace = " xmlns=\"jabber:client\"";
    const qsizetype ns = stanza.indexOf(streamNamespace);
    if (ns >= 0 && ns < stanza.indexOf('>')) {
        stanza.remove(ns, streamNamespace.size());
    }
    return stanza;
}

inline const RecordedStanzas &recordedStanzas()
{
    static const RecordedStanzas stanzas = [] {
        RecordedStanzas result;
        // The session a client recorded against Prosody.
        result.messages.append(recordedFile(QStringLiteral("logging/session/14-received.xml")));
        result.presences.append(recordedFile(QStringLiteral("logging/session/12-received.xml")));
        for (const char *name : {"08", "10", "16", "18", "20"}) {
            result.iqs.append(recordedFile(
                QStringLiteral("logging/session/%1-received.xml").arg(QLatin1String(name))));
        }
        // Messages with payloads as slixmpp writes them, each starting a line (a body may hold
        // line breaks).
        const QByteArray slixmpp = recordedFile(QStringLiteral("message/slixmpp-messages.xml"));
        for (qsizetype start = slixmpp.indexOf("\n<message"); start >= 0;) {
            const qsizetype next = slixmpp.indexOf("\n<message", start + 1);
            const qsizetype end
                = next >= 0 ? next : slixmpp.lastIndexOf("</message>") + qsizetype(10);
            QByteArray message = slixmpp.mid(start + 1, end - start - 1);
            message.replace(" xmlns=\"jabber:client\"", "");
            result.messages.append(message);
            start = next;
        }
        for (const char *name : {"muc/status-codes.xml", "stanza/reactions.xml",
                                 "jingle/jmi-propose.xml", "muc/invite.xml"}) {
            result.messages.append(recordedFile(QLatin1String(name)));
        }
        for (const char *name : {"muc/self-presence.xml", "muc/destroy-notice.xml"}) {
            result.presences.append(recordedFile(QLatin1String(name)));
        }
        for (const char *name :
             {"contacts/roster-result.xml", "contacts/vcard.xml", "muc/roominfo.xml",
              "stanza/rsm-reply.xml", "stanza/iq-error.xml", "stanza/bob-response.xml"}) {
            result.iqs.append(recordedFile(QLatin1String(name)));
        }
        return result;
    }();
    return stanzas;
}

// A stream of at least `size` bytes of recorded stanzas in the proportions of a client's session:
// half messages, three in ten presences, two in ten IQs, each picked by a seeded generator.
inline Session recordedSessionMix(qsizetype size)
{
    const auto &recorded = recordedStanzas();
    QRandomGenerator random(20240504);
    Session session;
    session.bytes.reserve(size + 4096);
    while (session.bytes.size() < size) {
        const auto kind = random.bounded(10);
        const auto &pool = kind < 5 ? recorded.messages
            : kind < 8              ? recorded.presences
                                    : recorded.iqs;
        session.bytes += pool.at(random.bounded(int(pool.size())));
        ++session.stanzas;
        ++(kind < 5 ? session.messages : kind < 8 ? session.presences : session.iqs);
    }
    return session;
}

inline void feedSocket(Korvi::Private::XmppSocket &socket, const QByteArray &bytes, qsizetype chunk)
{
    for (qsizetype i = 0; i < bytes.size(); i += chunk) {
        socket.processReceivedData(bytes.mid(i, chunk));
    }
}

// Feeds the stream header and `bytes` in chunks to a new socket and hands every stanza to
// `onStanza`; returns the number of stanzas received.
template<typename Callback>
qint64 socketPass(const QByteArray &bytes, qsizetype chunk, Callback &&onStanza)
{
    qint64 stanzas = 0;
    Korvi::Private::XmppSocket socket(nullptr);
    QObject::connect(&socket, &Korvi::Private::XmppSocket::stanzaReceived, &socket,
                     [&](const QDomElement &element) {
                         if (!element.isNull()) {
                             ++stanzas;
                             onStanza(element);
                         }
                     });
    socket.processReceivedData(StreamHeader);
    feedSocket(socket, bytes, chunk);
    return stanzas;
}

// A bare QXmlStreamReader pass over the stream header and `bytes` in chunks; returns false when
// the reader failed. Counts the stanzas (the stream's children) into `stanzas` when given.
inline bool bareReaderPass(const QByteArray &bytes, qsizetype chunk, qint64 *stanzas = nullptr)
{
    qint64 elements = 0;
    qint64 topLevel = 0;
    int depth = 0;
    QXmlStreamReader reader;
    reader.addData(StreamHeader);
    const auto drain = [&] {
        while (!reader.atEnd()) {
            const auto type = reader.readNext();
            if (type == QXmlStreamReader::Invalid) {
                break;
            }
            if (type == QXmlStreamReader::StartElement) {
                ++elements;
                topLevel += ++depth == 2 ? 1 : 0;
            } else if (type == QXmlStreamReader::EndElement) {
                --depth;
            }
        }
    };
    drain();
    for (qsizetype i = 0; i < bytes.size(); i += chunk) {
        reader.addData(bytes.mid(i, chunk));
        drain();
    }
    benchmark::DoNotOptimize(elements);
    if (stanzas) {
        *stanzas = topLevel;
    }
    return reader.error() == QXmlStreamReader::PrematureEndOfDocumentError;
}

// The benchmarks' main: sockets expect an application object.
inline int runBenchmarks(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace KorviBench
