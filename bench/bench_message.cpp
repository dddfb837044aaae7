// SPDX-License-Identifier: LGPL-2.1-or-later
// The message stanza: parsing a DOM element into a KorviMessage and writing it back, for a typical
// chat message (body, origin id, receipt request, markable, chat state) and for a message with ten
// payloads, with heap allocations counted per message ("malloc/iter" counts every malloc, calloc
// and realloc, operator new included; not available in sanitizer builds). Writing is measured
// into a reused buffer beside the same tokens written straight to QXmlStreamWriter, which shows
// what Qt's stream writer itself allocates.
//
// Then bytes to typed messages: the XMPP socket's stream reader turns a recorded session into one
// DOM element per stanza and each message is parsed into a KorviMessage, beside a bare
// QXmlStreamReader pass over the same bytes (the stream reader benchmark's baseline), in
// stanzas/s. Two sessions: messages of the kinds a client receives most (argument 0), and the
// stream reader benchmark's mix of messages, presences and IQs (argument 1; only the messages are
// typed here). BM_RateRatios runs the three passes in turn and reports the ratios of their best
// rounds, which stay meaningful on a busy machine.
#include "korvibenchallocations.h"
#include "korvibenchsession.h"
#include "korvimessage.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QBuffer>

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

using namespace KorviBench;
using namespace Qt::Literals::StringLiterals;

const QByteArray TypicalMessage
    = "<message type='chat' to='me@example.org/phone' from='alice@example.org/laptop' "
      "id='5f2c9a1e-77b0-4c8e-b1d2'><origin-id xmlns='urn:xmpp:sid:0' "
      "id='5f2c9a1e-77b0-4c8e-b1d2'/><body>See you at the office tomorrow, around ten?</body>"
      "<active xmlns='http://jabber.org/protocol/chatstates'/><request "
      "xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/></message>";

const QByteArray TenPayloadMessage
    = "<message type='groupchat' to='me@example.org/phone' from='room@muc.example.org/alice' "
      "id='9c1d'><body>&gt; lunch?\nYes, at noon \U0001F600</body>"
      "<active xmlns='http://jabber.org/protocol/chatstates'/>"
      "<markable xmlns='urn:xmpp:chat-markers:0'/>"
      "<origin-id xmlns='urn:xmpp:sid:0' id='9c1d'/>"
      "<stanza-id xmlns='urn:xmpp:sid:0' id='HzYLij4rAqFHghstOzOcu3w-' by='room@muc.example.org'/>"
      "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='dd72603deec90a38ba552f7c68cbcc61'/>"
      "<delay xmlns='urn:xmpp:delay' from='room@muc.example.org' stamp='2024-05-04T10:11:12Z'/>"
      "<reply xmlns='urn:xmpp:reply:0' to='room@muc.example.org/bob' id='8a0b'/>"
      "<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'><body start='0' end='9'/>"
      "</fallback>"
      "<x xmlns='http://jabber.org/protocol/muc#user'><status code='100'/></x></message>";

QDomElement dom(const QByteArray &stanza)
{
    QXmlStreamReader reader(StreamHeader + stanza);
    while (!reader.atEnd() && reader.readNext() != QXmlStreamReader::StartElement) { }
    reader.readNext();
    Korvi::Private::DomReader domReader;
    auto result = domReader.process(reader);
    return std::get<QDomElement>(result);
}

void parseMessage(benchmark::State &state, const QByteArray &stanza)
{
    const auto element = dom(stanza);
    AllocationCounter counter(state);
    for (auto _ : state) {
        KorviMessage message;
        message.parse(element);
        benchmark::DoNotOptimize(message);
    }
}

void BM_ParseTypicalMessage(benchmark::State &state)
{
    parseMessage(state, TypicalMessage);
}
BENCHMARK(BM_ParseTypicalMessage)->Unit(benchmark::kMicrosecond);

void BM_ParseTenPayloadMessage(benchmark::State &state)
{
    parseMessage(state, TenPayloadMessage);
}
BENCHMARK(BM_ParseTenPayloadMessage)->Unit(benchmark::kMicrosecond);

KorviMessage typicalMessage()
{
    KorviMessage message(u"alice@example.org/laptop"_s, u"me@example.org/phone"_s,
                         u"See you at the office tomorrow, around ten?"_s);
    message.setId(u"5f2c9a1e-77b0-4c8e-b1d2"_s);
    message.setOriginId(message.id());
    message.setState(KorviMessage::Active);
    message.setReceiptRequested(true);
    message.setMarkable(true);
    return message;
}

// The writing alone, into a writer and buffer that are reused.
void writeMessage(benchmark::State &state, const KorviMessage &message)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter writer(&buffer);
    message.toXml(&writer);
    AllocationCounter counter(state);
    for (auto _ : state) {
        buffer.seek(0);
        message.toXml(&writer);
        benchmark::DoNotOptimize(data.data());
    }
}

void BM_WriteTypicalMessage(benchmark::State &state)
{
    writeMessage(state, typicalMessage());
}
BENCHMARK(BM_WriteTypicalMessage)->Unit(benchmark::kMicrosecond);

// The same tokens written straight to QXmlStreamWriter.
void BM_WriteTypicalMessageByHand(benchmark::State &state)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter writer(&buffer);
    const auto message = typicalMessage();
    const QString id = message.id();
    const QString to = message.to();
    const QString from = message.from();
    const QString body = message.body();
    const auto write = [&] {
        writer.writeStartElement(QStringLiteral("message"));
        writer.writeAttribute(QStringLiteral("id"), id);
        writer.writeAttribute(QStringLiteral("to"), to);
        writer.writeAttribute(QStringLiteral("from"), from);
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("chat"));
        writer.writeEmptyElement(QStringLiteral("origin-id"));
        writer.writeDefaultNamespace(QStringLiteral("urn:xmpp:sid:0"));
        writer.writeAttribute(QStringLiteral("id"), id);
        writer.writeTextElement(QStringLiteral("body"), body);
        writer.writeEmptyElement(QStringLiteral("active"));
        writer.writeDefaultNamespace(QStringLiteral("http://jabber.org/protocol/chatstates"));
        writer.writeEmptyElement(QStringLiteral("request"));
        writer.writeDefaultNamespace(QStringLiteral("urn:xmpp:receipts"));
        writer.writeEmptyElement(QStringLiteral("markable"));
        writer.writeDefaultNamespace(QStringLiteral("urn:xmpp:chat-markers:0"));
        writer.writeEndElement();
    };
    write();
    AllocationCounter counter(state);
    for (auto _ : state) {
        buffer.seek(0);
        write();
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_WriteTypicalMessageByHand)->Unit(benchmark::kMicrosecond);

void BM_WriteTenPayloadMessage(benchmark::State &state)
{
    KorviMessage message;
    message.parse(dom(TenPayloadMessage));
    writeMessage(state, message);
}
BENCHMARK(BM_WriteTenPayloadMessage)->Unit(benchmark::kMicrosecond);

// serializeXml, as the client sends: a fresh writer and byte array per message.
void BM_SerializeTypicalMessage(benchmark::State &state)
{
    const auto message = typicalMessage();
    AllocationCounter counter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Korvi::Private::serializeXml(message));
    }
}
BENCHMARK(BM_SerializeTypicalMessage)->Unit(benchmark::kMicrosecond);

// Messages of the kinds a client receives most, in the form a server sends them.
QByteArray receivedMessage(QRandomGenerator &random)
{
    const auto from = contact(random);
    switch (random.bounded(10)) {
    case 0:
    case 1:
        return "<message type='chat' to='me@example.org/phone' from='" + from + "/laptop' id='"
            + id(random) + "'><composing xmlns='http://jabber.org/protocol/chatstates'/>"
            + "<no-store xmlns='urn:xmpp:hints'/></message>";
    case 2:
        return "<message to='me@example.org/phone' from='" + from + "/laptop' id='" + id(random)
            + "'><received xmlns='urn:xmpp:receipts' id='" + id(random) + "'/></message>";
    case 3:
        return "<message type='chat' to='me@example.org/phone' from='" + from + "/laptop' id='"
            + id(random) + "'><displayed xmlns='urn:xmpp:chat-markers:0' id='" + id(random)
            + "'/><store xmlns='urn:xmpp:hints'/></message>";
    case 4:
    case 5: {
        const auto nick = text(random, 1);
        return "<message type='groupchat' to='me@example.org/phone' "
               "from='room@conference.example.org/"
            + nick + "' id='" + id(random) + "'><body>" + text(random, 4 + random.bounded(20))
            + "</body><occupant-id xmlns='urn:xmpp:occupant-id:0' id='" + id(random)
            + "'/><stanza-id xmlns='urn:xmpp:sid:0' by='room@conference.example.org' id='"
            + id(random) + "'/><markable xmlns='urn:xmpp:chat-markers:0'/></message>";
    }
    case 6:
        return "<message type='chat' to='me@example.org/phone' from='" + from + "/laptop' id='"
            + id(random) + "'><body>" + text(random, 3)
            + "</body><replace xmlns='urn:xmpp:message-correct:0' id='" + id(random)
            + "'/><origin-id xmlns='urn:xmpp:sid:0' id='" + id(random) + "'/></message>";
    case 7:
        return "<message type='chat' to='me@example.org/phone' from='" + from + "/laptop' id='"
            + id(random) + "'><reactions xmlns='urn:xmpp:reactions:0' id='" + id(random)
            + "'><reaction>\U0001F44D</reaction></reactions><store "
              "xmlns='urn:xmpp:hints'/></message>";
    default:
        return chatMessage(random, from);
    }
}

// The stream reader benchmark's mix.
QByteArray mixedStanza(QRandomGenerator &random, bool &isMessage)
{
    const auto kind = random.bounded(10);
    if (kind < 5) {
        isMessage = true;
        return chatMessage(random, contact(random));
    }
    if (kind < 8) {
        isMessage = false;
        return awayPresence(random);
    }
    if (kind < 9) {
        isMessage = false;
        return "<iq type='result' from='example.org' to='me@example.org/phone' id='" + id(random)
            + "'><query xmlns='http://jabber.org/protocol/disco#info'><identity type='im' "
              "category='server' name='Prosody'/><feature var='urn:xmpp:ping'/><feature "
              "var='urn:xmpp:carbons:2'/><feature var='urn:xmpp:mam:2'/></query></iq>";
    }
    isMessage = true;
    return avatarMetadataMessage(random);
}

const Session &session(int kind)
{
    static const Session sessions[2] = {
        [] {
            QRandomGenerator random(20240504);
            Session s;
            while (s.bytes.size() < 1024 * 1024) {
                s.bytes += receivedMessage(random);
                ++s.stanzas;
                ++s.messages;
            }
            return s;
        }(),
        [] {
            QRandomGenerator random(20240504);
            Session s;
            while (s.bytes.size() < 1024 * 1024) {
                bool isMessage = false;
                s.bytes += mixedStanza(random, isMessage);
                ++s.stanzas;
                s.messages += isMessage ? 1 : 0;
            }
            return s;
        }(),
    };
    return sessions[kind];
}

constexpr qsizetype Chunk = 1500;

// One pass over the session: the socket's stream reader, and each message parsed into a
// KorviMessage when `typed`. Returns the number of stanzas received.
qint64 streamReaderPass(const Session &s, bool typed)
{
    return socketPass(s.bytes, Chunk, [typed](const QDomElement &element) {
        if (typed && element.tagName() == u"message") {
            KorviMessage message;
            message.parse(element);
            benchmark::DoNotOptimize(message);
        }
    });
}

// Bytes to typed messages through the socket's stream reader.
void BM_BytesToTypedMessages(benchmark::State &state)
{
    const auto &s = session(int(state.range(0)));
    qint64 stanzas = 0;
    for (auto _ : state) {
        stanzas += streamReaderPass(s, true);
    }
    if (stanzas != qint64(state.iterations()) * s.stanzas) {
        state.SkipWithError("stanza count does not match");
    }
    state.SetBytesProcessed(qint64(state.iterations()) * s.bytes.size());
    state.counters["stanzas/s"] = benchmark::Counter(double(stanzas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BytesToTypedMessages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The stream reader alone, for comparison.
void BM_BytesToDom(benchmark::State &state)
{
    const auto &s = session(int(state.range(0)));
    qint64 stanzas = 0;
    for (auto _ : state) {
        stanzas += streamReaderPass(s, false);
    }
    if (stanzas != qint64(state.iterations()) * s.stanzas) {
        state.SkipWithError("stanza count does not match");
    }
    state.SetBytesProcessed(qint64(state.iterations()) * s.bytes.size());
    state.counters["stanzas/s"] = benchmark::Counter(double(stanzas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BytesToDom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareQXmlStreamReader(benchmark::State &state)
{
    const auto &s = session(int(state.range(0)));
    for (auto _ : state) {
        if (!bareReaderPass(s.bytes, Chunk)) {
            state.SkipWithError("the bare reader failed");
        }
    }
    state.SetBytesProcessed(qint64(state.iterations()) * s.bytes.size());
    state.counters["stanzas/s"] = benchmark::Counter(double(qint64(state.iterations()) * s.stanzas),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareQXmlStreamReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The three passes in turn, each timed on its own, so that a busy machine slows them alike; the
// fastest round of each gives the rate ratios "typed/bare" (the target) and "dom/bare".
void BM_RateRatios(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    const auto &s = session(int(state.range(0)));
    Clock::duration bare = Clock::duration::max();
    Clock::duration dom = bare;
    Clock::duration typed = bare;
    const auto timed = [](Clock::duration &best, auto &&pass) {
        const auto start = Clock::now();
        pass();
        best = std::min(best, Clock::now() - start);
    };
    for (auto _ : state) {
        timed(bare, [&] { bareReaderPass(s.bytes, Chunk); });
        timed(dom, [&] { streamReaderPass(s, false); });
        timed(typed, [&] { streamReaderPass(s, true); });
    }
    const auto rate = [&](Clock::duration time) {
        return double(s.stanzas) / std::chrono::duration<double>(time).count();
    };
    state.counters["bare stanzas/s"] = rate(bare);
    state.counters["dom stanzas/s"] = rate(dom);
    state.counters["typed stanzas/s"] = rate(typed);
    state.counters["dom/bare"] = rate(dom) / rate(bare);
    state.counters["typed/bare"] = rate(typed) / rate(bare);
}
BENCHMARK(BM_RateRatios)->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return KorviBench::runBenchmarks(argc, argv);
}
