// SPDX-License-Identifier: LGPL-2.1-or-later
// A Jingle content read from an SDP media section that a peer or an application's media stack
// supplied. A text that fails must leave the content unchanged; the SDP written from a content
// that was read must read back into a content that writes the same SDP again.
//
// Input: the SDP text (UTF-8).
#include "korvifuzz.h"
#include "korvijingleiq.h"

namespace {

void testOne(const QByteArray &input)
{
    const auto text = QString::fromUtf8(input);

    KorviJingleIq::Content content;
    content.setDescriptionMedia(QStringLiteral("untouched"));
    if (!content.parseSdp(text)) {
        if (content.descriptionMedia() != u"untouched" || !content.payloadTypes().isEmpty()
            || !content.transportCandidates().isEmpty() || !content.transportUser().isEmpty()) {
            KorviFuzz::fail("a failed SDP text changed the content", text);
        }
        return;
    }

    const auto written = content.toSdp();
    KorviJingleIq::Content reread;
    if (!reread.parseSdp(written)) {
        KorviFuzz::fail("the SDP of a read content does not read back", written);
    }
    if (reread.toSdp() != written) {
        KorviFuzz::fail("the SDP of a read content reads back as another content", written);
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
