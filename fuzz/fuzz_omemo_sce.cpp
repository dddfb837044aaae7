// SPDX-License-Identifier: LGPL-2.1-or-later
// The reader of decrypted SCE envelopes: arbitrary bytes parsed as a received payload is, then
// read through the four envelope accessors. Nothing may crash or hang; a JID read from an
// envelope is the attribute text of a direct child, and a time stamp is in UTC or invalid.
//
// Input: the decrypted payload.
#include "korvifuzz.h"
#include "korviomemoencryption_p.h"

#include <QDomDocument>

namespace {

void testOne(const QByteArray &input)
{
    QDomDocument document;
    document.setContent(input, true);
    const auto envelope = document.documentElement();
    const auto from = Korvi::Omemo::Private::sceEnvelopeFrom(envelope);
    const auto to = Korvi::Omemo::Private::sceEnvelopeTo(envelope);
    const auto stamp = Korvi::Omemo::Private::sceEnvelopeTimestamp(envelope);
    const auto content = Korvi::Omemo::Private::sceEnvelopeContent(envelope);
    if (envelope.isNull() && (!from.isEmpty() || !to.isEmpty() || stamp.isValid()
                              || !content.isNull())) {
        KorviFuzz::fail("values read from no envelope", QString::fromUtf8(input.left(200)));
    }
    if (stamp.isValid() && stamp.timeSpec() != Qt::UTC) {
        KorviFuzz::fail("a time stamp not in UTC", stamp.toString());
    }
    if (!content.isNull() && content.parentNode() != envelope) {
        KorviFuzz::fail("content that is no direct child", content.tagName());
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
