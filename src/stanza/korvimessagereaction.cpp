// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimessagereaction.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {
// Converts a reactions element to and from a shared private object: parse fills the id and emoji
// list from the DOM, and toXml writes them out in stored order. Copies share that object until a
// setter or parse writes through d, which detaches first. parse does not check the element's own
// name; isMessageReaction is the test for that.
constexpr QStringView reactionsNs = u"urn:xmpp:reactions:0";
}

class KorviMessageReactionPrivate : public QSharedData
{
public:
    QString messageId;
    QList<QString> emojis;
};

KorviMessageReaction::KorviMessageReaction()
    : d(new KorviMessageReactionPrivate)
{ }

// Defaulted here because QSharedDataPointer needs the complete private class to copy or destroy
// it. A moved-from object has no data and may only be assigned to or destroyed.
KorviMessageReaction::KorviMessageReaction(const KorviMessageReaction &) = default;
KorviMessageReaction::KorviMessageReaction(KorviMessageReaction &&) noexcept = default;
KorviMessageReaction::~KorviMessageReaction() = default;
KorviMessageReaction &KorviMessageReaction::operator=(const KorviMessageReaction &) = default;
KorviMessageReaction &KorviMessageReaction::operator=(KorviMessageReaction &&) noexcept = default;

QString KorviMessageReaction::messageId() const
{
    return d->messageId;
}

void KorviMessageReaction::setMessageId(const QString &messageId)
{
    d->messageId = messageId;
}

QList<QString> KorviMessageReaction::emojis() const
{
    return d->emojis;
}

void KorviMessageReaction::setEmojis(const QList<QString> &emojis)
{
    d->emojis = emojis;
}

bool KorviMessageReaction::isMessageReaction(const QDomElement &element)
{
    return element.tagName() == u"reactions" && element.namespaceURI() == reactionsNs;
}

void KorviMessageReaction::parse(const QDomElement &element)
{
    using Korvi::Private::firstChildElement;
    using Korvi::Private::nextSiblingElement;

    // An absent id gives an empty string, so parsing replaces any earlier id.
    d->messageId = element.attribute(u"id"_s);

    QList<QString> emojis;
    for (auto reaction = firstChildElement(element, u"reaction", reactionsNs); !reaction.isNull();
         reaction = nextSiblingElement(reaction, u"reaction", reactionsNs)) {
        emojis.append(reaction.text());
    }
    // std::unique drops only adjacent repeats, so equal strings must be brought together first: b,
    // a, b becomes a, b, b and then a, b.
    std::sort(emojis.begin(), emojis.end());
    emojis.erase(std::unique(emojis.begin(), emojis.end()), emojis.end());
    d->emojis = std::move(emojis);
}

void KorviMessageReaction::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"reactions", reactionsNs);
    w.writeAttribute(u"id", d->messageId);
    for (const auto &emoji : std::as_const(d->emojis)) {
        w.writeTextOrEmptyElement(u"reaction", emoji);
    }
    writer->writeEndElement();
}
