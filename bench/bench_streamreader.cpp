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
#include "korvibenchsession.h"
#include "korvixmppsocket_p.h"

#include <benchmark/benchmark.h>

using Korvi::Private::XmppSocket;

namespace {

using namespace KorviBench;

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
    return awayPresence(random);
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
        return avatarMetadataMessage(random);
    }
}

const Session &mixedSession()
{
    static const Session session = [] {
        QRandomGenerator random(20240504);
        Session s;
        while (s.bytes.size() < 1024 * 1024) {
            const auto kind = random.bounded(10);
            s.bytes += kind < 5 ? chatMessage(random, contact(random))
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
        socket.processReceivedData(StreamHeader);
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
    for (auto _ : state) {
        if (!bareReaderPass(session.bytes, chunk)) {
            state.SkipWithError("the bare reader failed");
        }
    }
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
        socket.processReceivedData(StreamHeader);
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
    return KorviBench::runBenchmarks(argc, argv);
}
