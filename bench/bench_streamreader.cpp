// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream reader of the XMPP socket (bytes to one DOM element per stanza, with its checks and
// logging off) beside a bare QXmlStreamReader pass over the same bytes, which is the practical
// limit of this design.
//
// Input: a client session of mixed stanzas in the form a server sends them (messages with
// receipts, chat states, delays and stanza ids, presences with capabilities and MUC data, roster,
// disco and PubSub IQ results), a few hundred bytes each, fed in chunks of 1, 1500 and 65536
// bytes; and one large stanza in small chunks, at 256 KiB, 1 MiB and 4 MiB, to show that time
// grows linearly with its size (no rescanning of what was already read).
#include "korvixmppsocket_p.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

using Korvi::Private::XmppSocket;

namespace {

const QByteArray Header
    = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' id='5b4c7a3e-0f7a-4d2b-9a1e-3c1f2d9e8b71' "
      "from='example.org' version='1.0' xml:lang='en'>";

struct Session
{
    QByteArray bytes;
    int stanzas = 0;
};

QByteArray id(QRandomGenerator &random)
{
    return QByteArray::number(random.generate64(), 36);
}

QByteArray contact(QRandomGenerator &random)
{
    static const char *const names[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace"};
    return QByteArray(names[random.bounded(7)]) + "@example.org";
}

QByteArray text(QRandomGenerator &random, int words)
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

QByteArray messageStanza(QRandomGenerator &random)
{
    const auto from = contact(random);
    return "<message type='chat' to='me@example.org/phone' from='" + from + "/laptop' id='"
        + id(random) + "'><body>" + text(random, 4 + random.bounded(20))
        + "</body><active xmlns='http://jabber.org/protocol/chatstates'/>"
          "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>"
          "<origin-id xmlns='urn:xmpp:sid:0' id='"
        + id(random)
        + "'/>"
          "<stanza-id xmlns='urn:xmpp:sid:0' by='me@example.org' id='"
        + id(random)
        + "'/>"
          "<delay xmlns='urn:xmpp:delay' from='example.org' "
          "stamp='2024-05-04T10:11:12Z'/></message>";
}

QByteArray presenceStanza(QRandomGenerator &random)
{
    if (random.bounded(3) == 0) {
        return "<presence from='room@conference.example.org/" + text(random, 1)
            + "' to='me@example.org/phone' id='" + id(random)
            + "'><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='member' "
              "role='participant' jid='"
            + contact(random)
            + "/laptop'/></x>"
              "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
              "node='https://example.org/client' "
              "ver='q07IKJEyjvHSyhy//CH0CxmKi8w='/></presence>";
    }
    return "<presence from='" + contact(random)
        + "/laptop' to='me@example.org/phone'><show>away</show>"
          "<status>"
        + text(random, 3)
        + "</status><priority>5</priority>"
          "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
          "node='https://example.org/client' "
          "ver='q07IKJEyjvHSyhy//CH0CxmKi8w='/><x xmlns='vcard-temp:x:update'><photo>"
          "01b87fcd030b72895ff8e88db57ec525450f000d</photo></x></presence>";
}

QByteArray iqStanza(QRandomGenerator &random)
{
    switch (random.bounded(3)) {
    case 0: {
        QByteArray items;
        for (int i = 0, n = 2 + random.bounded(4); i < n; ++i) {
            items += "<item subscription='both' jid='" + contact(random) + "' name='"
                + text(random, 1) + "'><group>Friends</group></item>";
        }
        return "<iq type='result' to='me@example.org/phone' id='" + id(random)
            + "'><query xmlns='jabber:iq:roster' ver='" + id(random) + "'>" + items
            + "</query></iq>";
    }
    case 1:
        return "<iq type='result' from='example.org' to='me@example.org/phone' id='" + id(random)
            + "'><query xmlns='http://jabber.org/protocol/disco#info'><identity type='im' "
              "category='server' name='Prosody'/><feature var='urn:xmpp:ping'/><feature "
              "var='urn:xmpp:blocking'/><feature var='urn:xmpp:carbons:2'/><feature "
              "var='http://jabber.org/protocol/disco#info'/><feature var='urn:xmpp:mam:2'/>"
              "</query></iq>";
    default:
        return "<message from='" + contact(random)
            + "' to='me@example.org/phone' type='headline' id='" + id(random)
            + "'><event xmlns='http://jabber.org/protocol/pubsub#event'><items "
              "node='urn:xmpp:avatar:metadata'><item id='"
            + id(random)
            + "'><metadata "
              "xmlns='urn:xmpp:avatar:metadata'><info bytes='12345' height='64' width='64' id='"
            + id(random) + "' type='image/png'/></metadata></item></items></event></message>";
    }
}

const Session &mixedSession()
{
    static const Session session = [] {
        QRandomGenerator random(20240504);
        Session s;
        while (s.bytes.size() < 1024 * 1024) {
            const auto kind = random.bounded(10);
            s.bytes += kind < 5 ? messageStanza(random)
                : kind < 8      ? presenceStanza(random)
                                : iqStanza(random);
            ++s.stanzas;
            if (random.bounded(20) == 0) {
                s.bytes += ' ';
            }
        }
        return s;
    }();
    return session;
}

QByteArray largeStanza(qsizetype size)
{
    QByteArray bytes = "<message to='me@example.org' from='bob@example.org/x' id='big'>";
    int n = 0;
    while (bytes.size() < size) {
        bytes += "<x xmlns='urn:example:large' n='" + QByteArray::number(n++) + "'>"
            + QByteArray(200, 'a') + "</x>";
    }
    return bytes + "</message>";
}

void feedSocket(XmppSocket &socket, const QByteArray &bytes, qsizetype chunk)
{
    for (qsizetype i = 0; i < bytes.size(); i += chunk) {
        socket.processReceivedData(bytes.mid(i, chunk));
    }
}

void BM_StreamReader(benchmark::State &state)
{
    const auto &session = mixedSession();
    const qsizetype chunk = state.range(0);
    qint64 stanzas = 0;
    for (auto _ : state) {
        XmppSocket socket(nullptr);
        QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                         [&stanzas](const QDomElement &element) {
                             if (!element.isNull()) {
                                 ++stanzas;
                             }
                         });
        socket.processReceivedData(Header);
        feedSocket(socket, session.bytes, chunk);
    }
    if (stanzas != qint64(state.iterations()) * session.stanzas) {
        state.SkipWithError("stanza count does not match");
    }
    state.SetBytesProcessed(qint64(state.iterations()) * session.bytes.size());
    state.counters["stanzas/s"] = benchmark::Counter(double(stanzas), benchmark::Counter::kIsRate);
}

void BM_BareQXmlStreamReader(benchmark::State &state)
{
    const auto &session = mixedSession();
    const qsizetype chunk = state.range(0);
    qint64 elements = 0;
    for (auto _ : state) {
        QXmlStreamReader reader;
        reader.addData(Header);
        const auto drain = [&] {
            while (!reader.atEnd()) {
                const auto type = reader.readNext();
                if (type == QXmlStreamReader::Invalid) {
                    break;
                }
                if (type == QXmlStreamReader::StartElement) {
                    ++elements;
                }
            }
        };
        drain();
        for (qsizetype i = 0; i < session.bytes.size(); i += chunk) {
            reader.addData(session.bytes.mid(i, chunk));
            drain();
        }
        if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
            state.SkipWithError("the bare reader failed");
        }
    }
    benchmark::DoNotOptimize(elements);
    state.SetBytesProcessed(qint64(state.iterations()) * session.bytes.size());
    state.counters["stanzas/s"] = benchmark::Counter(
        double(qint64(state.iterations()) * session.stanzas), benchmark::Counter::kIsRate);
}

void BM_LargeStanza(benchmark::State &state)
{
    const auto stanza = largeStanza(state.range(0));
    const qsizetype chunk = state.range(1);
    qint64 received = 0;
    for (auto _ : state) {
        XmppSocket socket(nullptr);
        socket.setMaximumElementSize(16 * 1024 * 1024);
        QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                         [&received](const QDomElement &element) {
                             if (!element.isNull()) {
                                 ++received;
                             }
                         });
        socket.processReceivedData(Header);
        feedSocket(socket, stanza, chunk);
    }
    if (received != qint64(state.iterations())) {
        state.SkipWithError("the stanza was not received");
    }
    state.SetBytesProcessed(qint64(state.iterations()) * stanza.size());
}

} // namespace

BENCHMARK(BM_StreamReader)->Arg(1)->Arg(1500)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareQXmlStreamReader)->Arg(1)->Arg(1500)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeStanza)
    ->ArgsProduct({{256 * 1024, 1024 * 1024, 4096 * 1024}, {100, 1500}})
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Sockets expect an application object.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
