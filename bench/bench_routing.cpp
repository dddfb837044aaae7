// SPDX-License-Identifier: LGPL-2.1-or-later
// What a stream costs per routed message beside reading it, in-process and with heap allocations
// counted per message ("malloc/iter"; not in sanitizer builds), in CPU time of the thread; the two
// builds to compare are best run in turn, each with --benchmark_repetitions:
// - BM_ReceiveAndSend: one chat message read by the socket's stream reader and written back, with
//   no logger (argument 0), with a logger of information and warnings as an application sets one
//   (1), and with a logger that wants every type, received and sent data included (2). The first
//   two must cost the same: text is logged only for a receiver that wants it.
// - BM_RoutedBytes: the bytes with which the server passes a received message on, written from
//   the DOM (argument 0) and from the message's received text with the stamped sender (1).
#include "korvibenchallocations.h"
#include "korvibenchsession.h"
#include "korviloggable.h"
#include "korvilogger.h"
#include "korviserverstream_p.h"
#include "korvixmppsocket_p.h"

#include <benchmark/benchmark.h>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::XmppSocket;

namespace {

const QByteArray Message
    = "<message to='bob@localhost/laptop' id='5f3e2a1b-77c0' type='chat'>"
      "<body>Are we still on for tomorrow? I can bring the slides.</body>"
      "<active xmlns='http://jabber.org/protocol/chatstates'/>"
      "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>"
      "<origin-id xmlns='urn:xmpp:sid:0' id='5f3e2a1b-77c0'/></message>";
const auto From = u"alice@localhost/desk"_s;

// A top-level loggable with a logger, as the client and the server attach theirs.
class Root : public KorviLoggable
{
public:
    using KorviLoggable::switchLogger;
};

void BM_ReceiveAndSend(benchmark::State &state)
{
    Root root;
    KorviLogger logger;
    logger.setLoggingType(KorviLogger::SignalLogging);
    if (state.range(0) == 1) {
        logger.setMessageTypes(KorviLogger::InformationMessage | KorviLogger::WarningMessage);
    }
    qint64 logged = 0;
    QObject::connect(&logger, &KorviLogger::message, &logger, [&logged] { ++logged; });
    if (state.range(0) > 0) {
        root.switchLogger(nullptr, &logger);
    }
    auto *socket = new XmppSocket(&root);
    qint64 stanzas = 0;
    QObject::connect(socket, &XmppSocket::stanzaReceived, socket,
                     [socket, &stanzas](QDomElement element) {
                         if (element.isNull()) {
                             return;
                         }
                         ++stanzas;
                         element.setAttribute(u"from"_s, From);
                         socket->sendData(Korvi::Private::serializeRoutedElement(element));
                     });
    socket->processReceivedData(KorviBench::StreamHeader);
    logged = 0;
    {
        KorviBench::AllocationCounter counter(state);
        for (auto _ : state) {
            socket->processReceivedData(Message);
        }
    }
    if (stanzas != qint64(state.iterations())) {
        state.SkipWithError("stanza count does not match");
    }
    state.counters["logged/iter"]
        = benchmark::Counter(double(logged), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveAndSend)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_RoutedBytes(benchmark::State &state)
{
    XmppSocket socket(nullptr);
    socket.setKeepUnitText(true);
    QDomElement element;
    QString text;
    QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                     [&](const QDomElement &received) {
                         if (!received.isNull()) {
                             element = received;
                             text = socket.reportedUnitText().toString();
                         }
                     });
    socket.processReceivedData(KorviBench::StreamHeader);
    socket.processReceivedData(Message);
    if (element.isNull() || text.isEmpty()) {
        state.SkipWithError("the message was not read");
        return;
    }
    element.setAttribute(u"from"_s, From);
    const bool fromText = state.range(0) == 1;
    const auto expected = Korvi::Private::serializeRoutedElement(element, text);
    if (fromText && expected == Korvi::Private::serializeRoutedElement(element)) {
        state.SkipWithError("the received text was not used");
        return;
    }
    KorviBench::AllocationCounter counter(state);
    for (auto _ : state) {
        auto bytes = fromText ? Korvi::Private::serializeRoutedElement(element, text)
                              : Korvi::Private::serializeRoutedElement(element);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutedBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return KorviBench::runBenchmarks(argc, argv);
}
