// SPDX-License-Identifier: LGPL-2.1-or-later
// Message payloads, as the stream delivers a message and as the OMEMO module reads the content of
// a decrypted envelope (a document parsed on its own, by a parser of XML 1.0's fifth edition).
// Each message is parsed, written, read back through the stream reader and parsed again: every
// payload value must be the value read the first time (texts with their carriage returns, the
// unknown payloads with their attributes and texts), and what is written must be XML that expat
// reads, so no name that expat-based peers refuse.
//
// Input: one byte choosing the reading, then the bytes: 0 the stream's bytes after the header,
// 1 the content of a decrypted envelope.
#include "korvifuzz.h"
#include "korvimessage.h"
#include "korvixmlelement.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype MaximumStanzas = 4;
constexpr QStringView SceNamespace = u"urn:xmpp:sce:1";

void describeElement(const Korvi::Xml::Element &element, QStringList &out)
{
    out << u"<"_s + element.xmlns() + u' ' + element.tag();
    // In no particular order: a DOM keeps none.
    QStringList attributes;
    for (const auto &attribute : element.attributes()) {
        attributes << attribute.name + u'=' + attribute.value;
    }
    attributes.sort();
    out << attributes;
    out << u"text "_s + element.text();
    for (const auto &child : element.children()) {
        describeElement(child, out);
    }
    out << u">"_s;
}

// The payload values that a hop must keep. Values that their payload's rules do not write are
// left out: the parent of an empty thread, the name of an encryption without namespace.
QString describe(const KorviMessage &message)
{
    const auto parentThread = message.thread().isEmpty() ? QString() : message.parentThread();
    const auto encryptionName
        = message.encryptionMethodNs().isEmpty() ? QString() : message.encryptionName();
    QStringList out {
        u"body "_s + message.body(),
        u"fallback body "_s + message.e2eeFallbackBody(),
        message.hasSubject() ? u"subject "_s + message.subject() : u"no subject"_s,
        u"thread "_s + message.thread(),
        u"parent thread "_s + parentThread,
        u"spoiler "_s + message.spoilerHint(),
        u"receipt "_s + message.receiptId(),
        u"replace "_s + message.replaceId(),
        u"marked "_s + message.markedId() + u' ' + message.markedThread(),
        u"origin "_s + message.originId(),
        u"attach "_s + message.attachId(),
        u"mix "_s + message.mixUserJid() + u' ' + message.mixUserNick(),
        u"encryption "_s + message.encryptionMethodNs() + u' ' + encryptionName,
        u"occupant "_s + message.mucOccupantId(),
    };
    for (const auto &id : message.stanzaIds()) {
        out << u"stanza id "_s + id.id + u' ' + id.by;
    }
    if (const auto reply = message.reply()) {
        out << u"reply "_s + reply->to + u' ' + reply->id;
    }
    for (const auto &extension : message.extensions()) {
        if (const auto *element = std::any_cast<Korvi::Xml::Element>(&extension)) {
            describeElement(*element, out);
        }
    }
    return out.join(u'\n');
}

// Whether a text holds what no XML can carry (only a document parsed on its own, from
// references the stream reader refuses, could hold it); the writer leaves it out.
bool holdsUnwritable(const QString &text)
{
    return Korvi::Private::xmlWriterText(text).size() != text.size();
}

void checkStanza(const QDomElement &element)
{
    KorviFuzz::checkRoundTrip("message", element, [](const QDomElement &e) {
        KorviMessage message;
        message.parse(e);
        return std::optional(KorviFuzz::writeXml(message));
    });
    KorviMessage message;
    message.parse(element);
    const auto first = describe(message);
    if (holdsUnwritable(first)) {
        return;
    }
    KorviMessage again;
    again.parse(KorviFuzz::readBack("message", KorviFuzz::writeXml(message)));
    KorviFuzz::checkSameValue("a message reads back with other payload values", first,
                              describe(again));
}

QByteArray writtenContent(const KorviMessage &message)
{
    return Korvi::Private::serializeXmlWith(
        std::function<void(Korvi::Private::XmlWriter &)>([&](Korvi::Private::XmlWriter &w) {
            w.writeStartElement(u"content", SceNamespace);
            message.serializeExtensions(w.writer(), Korvi::SensitivePart, u"jabber:client"_s);
            w.writeEndElement();
        }));
}

void checkContent(const QByteArray &input)
{
    QDomDocument document;
    if (!document.setContent(input, true)) {
        return;
    }
    const auto content = document.documentElement();
    KorviMessage message;
    message.parseExtensions(content, Korvi::SensitivePart);
    const auto first = describe(message);
    const auto bytes = writtenContent(message);
    if (bytes.contains('\r')) {
        KorviFuzz::fail("written content holds a carriage return", QString::fromUtf8(bytes));
    }
    const auto expat = KorviFuzz::expatReadStream(bytes, true);
    if (expat.error || expat.elements.size() != 1) {
        KorviFuzz::fail("written content is not one element that expat reads",
                        expat.errorText + u'\n' + QString::fromUtf8(bytes));
    }
    if (holdsUnwritable(first)) {
        return;
    }
    KorviMessage again;
    again.parseExtensions(KorviFuzz::readBack("decrypted content", bytes), Korvi::SensitivePart);
    KorviFuzz::checkSameValue("decrypted content reads back with other payload values", first,
                              describe(again));
}

void testOne(const QByteArray &input)
{
    if (input.isEmpty()) {
        return;
    }
    const auto body = input.mid(1);
    if (input.at(0) == 1) {
        checkContent(body);
        return;
    }
    if (KorviFuzz::hasNamesBeyondAscii(body)) {
        return;
    }
    const auto stream = KorviFuzz::readStream(body);
    for (const auto &element : stream.elements.mid(0, MaximumStanzas)) {
        if (element.localName() == u"message" && element.namespaceURI() == u"jabber:client") {
            checkStanza(element);
        }
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
