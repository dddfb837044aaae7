// SPDX-License-Identifier: LGPL-2.1-or-later
// The SOCKS5 handshake of bytestreams as both ends read it: the server's greeting and request,
// the client's method selection and reply, fed a peer's bytes in the pieces the input chooses,
// as a socket buffer collects them.
//
// Input: one byte choosing the end (even: server, odd: client), then pieces, each a length byte
// (its value modulo 32, plus one) followed by that many bytes. After each piece the end reads
// what its buffer holds: a message is complete, needs more or is refused, and never needs more
// once the buffer holds more than the longest message. A complete message takes exactly its own
// bytes, and a refusal ends the connection.
#include "korvifuzz.h"
#include "korvisocks_p.h"

using namespace Korvi::Private;
using KorviFuzz::fail;

namespace {

void testOne(const QByteArray &input)
{
    if (input.isEmpty()) {
        return;
    }
    const bool server = (quint8(input.at(0)) % 2) == 0;
    QByteArray buffer;
    int step = 0;
    qsizetype position = 1;
    while (position < input.size() && step < 2) {
        const auto length = qsizetype(quint8(input.at(position)) % 32) + 1;
        buffer += input.mid(position + 1, length);
        position += 1 + length;

        while (step < 2) {
            const auto read = server ? (step == 0 ? readSocksGreeting(buffer) : readSocksRequest(buffer))
                                     : (step == 0 ? readSocksMethodSelection(buffer)
                                                  : readSocksReply(buffer));
            if (read.outcome == SocksRead::NeedMore) {
                if (buffer.size() > MaximumSocksMessage) {
                    fail("a handshake message that grows beyond the longest one");
                }
                break;
            }
            if (read.outcome == SocksRead::Invalid) {
                if (!read.warning) {
                    fail("a refusal without a reason");
                }
                return;
            }
            if (read.length <= 0 || read.length > buffer.size() || read.length > MaximumSocksMessage) {
                fail("a message that takes bytes it does not have");
            }
            if (step == 1 && read.host.size() != read.length - 7) {
                fail("an address whose host does not fill it");
            }
            if (server && step == 0 && read.warning) {
                // 0x05 0xFF, and the connection ends.
                return;
            }
            if (server && step == 1
                && read.answer != socksMessage(0x00, read.host, read.port)) {
                fail("a reply that does not repeat the requested address");
            }
            buffer.remove(0, read.length);
            ++step;
        }
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
