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
#include "korvimessage.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QXmlStreamReader>

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> mallocCount = 0;

} // namespace

void *operator new(std::size_t size)
{
    if (void *pointer = std::malloc(size ? size : 1)) {
        return pointer;
    }
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return std::malloc(size ? size : 1);
}

void operator delete(void *pointer) noexcept
{
    std::free(pointer);
}

void operator delete[](void *pointer) noexcept
{
    std::free(pointer);
}

void operator delete(void *pointer, std::size_t) noexcept
{
    std::free(pointer);
}

void operator delete[](void *pointer, std::size_t) noexcept
{
    std::free(pointer);
}

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);

void *malloc(std::size_t size)
{
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size)
{
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
}
#endif

namespace {

using Korvi::Private::XmppSocket;
using namespace Qt::Literals::StringLiterals;

struct AllocationCounter
{
    explicit AllocationCounter(benchmark::State &state)
        : state(state)
    { }
    ~AllocationCounter()
    {
#if !defined(__SANITIZE_ADDRESS__)
        state.counters["malloc/iter"]
            = benchmark::Counter(double(mallocCount - mallocs), benchmark::Counter::kAvgIterations);
#endif
    }

    benchmark::State &state;
    long long mallocs = mallocCount;
};

const QByteArray StreamHeader
    = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' id='5b4c7a3e-0f7a-4d2b-9a1e-3c1f2d9e8b71' "
      "from='example.org' version='1.0' xml:lang='en'>";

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

struct Session
{
    QByteArray bytes;
    int stanzas = 0;
    int messages = 0;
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
        return "<message type='chat' to='me@example.org/phone' from='" + from + "/laptop' id='"
            + id(random) + "'><body>" + text(random, 4 + random.bounded(20))
            + "</body><active xmlns='http://jabber.org/protocol/chatstates'/>"
              "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>"
              "<origin-id xmlns='urn:xmpp:sid:0' id='"
            + id(random) + "'/><stanza-id xmlns='urn:xmpp:sid:0' by='me@example.org' id='"
            + id(random)
            + "'/><delay xmlns='urn:xmpp:delay' from='example.org' "
              "stamp='2024-05-04T10:11:12Z'/></message>";
    }
}

// The stream reader benchmark's mix.
QByteArray mixedStanza(QRandomGenerator &random, bool &isMessage)
{
    const auto kind = random.bounded(10);
    if (kind < 5) {
        isMessage = true;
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
    if (kind < 8) {
        isMessage = false;
        return "<presence from='" + contact(random)
            + "/laptop' to='me@example.org/phone'><show>away</show><status>" + text(random, 3)
            + "</status><priority>5</priority><c xmlns='http://jabber.org/protocol/caps' "
              "hash='sha-1' node='https://example.org/client' "
              "ver='q07IKJEyjvHSyhy//CH0CxmKi8w='/><x xmlns='vcard-temp:x:update'><photo>"
              "01b87fcd030b72895ff8e88db57ec525450f000d</photo></x></presence>";
    }
    if (kind < 9) {
        isMessage = false;
        return "<iq type='result' from='example.org' to='me@example.org/phone' id='" + id(random)
            + "'><query xmlns='http://jabber.org/protocol/disco#info'><identity type='im' "
              "category='server' name='Prosody'/><feature var='urn:xmpp:ping'/><feature "
              "var='urn:xmpp:carbons:2'/><feature var='urn:xmpp:mam:2'/></query></iq>";
    }
    isMessage = true;
    return "<message from='" + contact(random) + "' to='me@example.org/phone' type='headline' id='"
        + id(random)
        + "'><event xmlns='http://jabber.org/protocol/pubsub#event'><items "
          "node='urn:xmpp:avatar:metadata'><item id='"
        + id(random)
        + "'><metadata xmlns='urn:xmpp:avatar:metadata'><info bytes='12345' height='64' "
          "width='64' id='"
        + id(random) + "' type='image/png'/></metadata></item></items></event></message>";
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
    qint64 stanzas = 0;
    XmppSocket socket(nullptr);
    QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                     [&](const QDomElement &element) {
                         if (element.isNull()) {
                             return;
                         }
                         ++stanzas;
                         if (typed && element.tagName() == u"message") {
                             KorviMessage message;
                             message.parse(element);
                             benchmark::DoNotOptimize(message);
                         }
                     });
    socket.processReceivedData(StreamHeader);
    for (qsizetype i = 0; i < s.bytes.size(); i += Chunk) {
        socket.processReceivedData(s.bytes.mid(i, Chunk));
    }
    return stanzas;
}

// The bare QXmlStreamReader pass over the same bytes; returns false when the reader failed.
bool bareReaderPass(const Session &s)
{
    qint64 elements = 0;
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
            }
        }
    };
    drain();
    for (qsizetype i = 0; i < s.bytes.size(); i += Chunk) {
        reader.addData(s.bytes.mid(i, Chunk));
        drain();
    }
    benchmark::DoNotOptimize(elements);
    return reader.error() == QXmlStreamReader::PrematureEndOfDocumentError;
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
        if (!bareReaderPass(s)) {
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
        timed(bare, [&] { bareReaderPass(s); });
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
