// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvipubsubbaseitem.h"
#include "korvixmlelement.h"

#include <QList>
#include <QString>

namespace Korvi::Private {

// The payload of one PEP bookmark: the "conference" element in "urn:xmpp:bookmarks:1".
struct KORVICORE_EXPORT Bookmarks2Conference
{
    bool autojoin = false;
    QString name;
    QString nick;
    QString password;
    // Every child but "nick" and "password" in the bookmarks namespace, kept to be written back.
    QList<Korvi::Xml::Element> extraElements;
};

// One item of the node "urn:xmpp:bookmarks:1": the room's JID as its id and the conference as
// its payload.
class KORVICORE_EXPORT Bookmarks2ConferenceItem : public KorviPubSubBaseItem
{
public:
    Bookmarks2Conference conference;

protected:
    // Reads the payload whatever its name and namespace; a null element gives a default record.
    void parsePayload(const QDomElement &payloadElement) override;
    // Writes "conference" with "autojoin" only when true and the other fields when not empty,
    // the kept elements last.
    void serializePayload(QXmlStreamWriter *writer) const override;
};

} // namespace Korvi::Private
