// SPDX-License-Identifier: LGPL-2.1-or-later
// A Jingle content read from an SDP media section that a peer or an application's media stack
// supplied. A text that fails must leave the content unchanged; the SDP written from a content
// that was read must read back into a content that writes the same SDP again, unless writing
// refuses a value that cannot stand in its field, and a text that reads must read alike where
// lines end at carriage returns. The SDP of Jingle contents is checked by fuzz_elements.
//
// Input: the SDP text (UTF-8).
#include "korvifuzz.h"
#include "korvijingleiq.h"

#include <QDomDocument>
#include <QXmlStreamWriter>

#include <algorithm>

namespace {

// What a content read from SDP holds of the peer's values.
QString describe(const KorviJingleIq::Content &content)
{
    QStringList parts {content.descriptionMedia(), content.transportUser(),
                       content.transportPassword(), content.transportFingerprintSetup(),
                       content.transportFingerprintHash(),
                       QString::fromLatin1(content.transportFingerprint().toHex())};
    for (const auto &payloadType : content.payloadTypes()) {
        parts << QString::number(payloadType.id()) + payloadType.name();
    }
    for (const auto &candidate : content.transportCandidates()) {
        parts << candidate.foundation() + candidate.host().toString();
    }
    return parts.join(u'\n');
}

void testOne(const QByteArray &input)
{
    const auto text = QString::fromUtf8(input);

    KorviJingleIq::Content content;
    content.setDescriptionMedia(QStringLiteral("untouched"));
    // A text that reads must read alike by a parser that ends lines at a lone carriage return
    // too: no field may hold one.
    if (content.parseSdp(text)) {
        auto byReturns = text;
        byReturns.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
        KorviJingleIq::Content other;
        other.setDescriptionMedia(QStringLiteral("untouched"));
        if (!other.parseSdp(byReturns) || describe(other) != describe(content)) {
            KorviFuzz::fail("an SDP text reads otherwise where lines end at carriage returns",
                            describe(content));
        }
        content = KorviJingleIq::Content();
        content.setDescriptionMedia(QStringLiteral("untouched"));
    }
    if (!content.parseSdp(text)) {
        if (content.descriptionMedia() != u"untouched" || !content.payloadTypes().isEmpty()
            || !content.transportCandidates().isEmpty() || !content.transportUser().isEmpty()) {
            KorviFuzz::fail("a failed SDP text changed the content", text);
        }
        return;
    }

    // Sent as Jingle, the content keeps its ICE credentials and fingerprint also without a
    // candidate (a trickle offer).
    content.setCreator(QStringLiteral("initiator"));
    content.setName(QStringLiteral("fuzz"));
    QByteArray xml;
    {
        QXmlStreamWriter writer(&xml);
        writer.writeStartElement(QStringLiteral("jingle"));
        writer.writeDefaultNamespace(QStringLiteral("urn:xmpp:jingle:1"));
        content.toXml(&writer);
        writer.writeEndElement();
    }
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        return;
    }
    KorviJingleIq::Content sent;
    sent.parse(document.documentElement().firstChildElement());
    // A hash name that XML would normalise is left out: it need not read as the same hash.
    const auto hash = content.transportFingerprintHash();
    const bool plainHash = std::all_of(hash.begin(), hash.end(), [](QChar c) {
        return c.unicode() > 0x20 && c.unicode() < 0x7F;
    });
    const bool fingerprintWritten = !content.transportFingerprint().isEmpty() && !hash.isEmpty();
    // Characters that XML cannot hold (NUL, most controls, U+FFFE …) are left out by the writer:
    // credentials made only of them are empty on the other side, which is no lost transport.
    const auto keptInXml = [](const QString &value, const QString &read) {
        const bool xmlChars = std::all_of(value.begin(), value.end(), [](QChar c) {
            const auto u = c.unicode();
            return (u >= 0x20 || u == 0x09 || u == 0x0A || u == 0x0D) && !c.isSurrogate()
                && u != 0xFFFE && u != 0xFFFF;
        });
        return !xmlChars || read.isEmpty() == value.isEmpty();
    };
    if (!keptInXml(content.transportUser(), sent.transportUser())
        || !keptInXml(content.transportPassword(), sent.transportPassword())
        || (plainHash && sent.transportFingerprint().isEmpty() == fingerprintWritten)) {
        KorviFuzz::fail("a content read from SDP loses its transport when sent as Jingle",
                        QString::fromUtf8(xml));
    }

    const auto written = content.toSdp();
    // A value the text carried that SDP cannot hold in its field: refused, not written.
    if (written.isEmpty()) {
        return;
    }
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
