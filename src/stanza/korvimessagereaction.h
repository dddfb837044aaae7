// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;

class KorviMessageReactionPrivate;

// A XEP-0444 reaction: the emojis with which the sender reacts to one earlier message, written as
// "reactions" in "urn:xmpp:reactions:0".
class KORVICORE_EXPORT KorviMessageReaction
{
public:
    KorviMessageReaction();
    KorviMessageReaction(const KorviMessageReaction &);
    KorviMessageReaction(KorviMessageReaction &&) noexcept;
    ~KorviMessageReaction();
    KorviMessageReaction &operator=(const KorviMessageReaction &);
    KorviMessageReaction &operator=(KorviMessageReaction &&) noexcept;

    // The id of the message reacted to.
    QString messageId() const;
    void setMessageId(const QString &messageId);

    // One emoji per entry. Parsing sorts the list and removes duplicates; the setter stores the
    // list as given.
    QList<QString> emojis() const;
    void setEmojis(const QList<QString> &emojis);

    // True for "reactions" in "urn:xmpp:reactions:0".
    static bool isMessageReaction(const QDomElement &element);

    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviMessageReactionPrivate> d;
};
