// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvipubsubbaseitem.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QXmlStreamWriter>

namespace KorviTest {

// An item with one text payload ("note" in "urn:example:note"), written as a feature's item
// class would be.
class NoteItem : public KorviPubSubBaseItem
{
public:
    NoteItem(const QString &id = {}, const QString &text = {})
        : KorviPubSubBaseItem(id)
        , text(text)
    { }

    QString text;

protected:
    void parsePayload(const QDomElement &payload) override
    {
        if (payload.tagName() == u"note" && payload.namespaceURI() == u"urn:example:note") {
            text = payload.text();
        }
    }
    void serializePayload(QXmlStreamWriter *writer) const override
    {
        writer->writeStartElement(QStringLiteral("note"));
        writer->writeDefaultNamespace(QStringLiteral("urn:example:note"));
        writer->writeCharacters(text);
        writer->writeEndElement();
    }
};

// The publish-subscribe stanzas recorded by tests/data/pubsub/make_fixtures.py, one file each,
// with what slixmpp read from them in "slixmpp-readings.json" of the same folder.
QStringList pubSubFixtureNames();
// slixmpp's reading of every fixture in the folder, by file name.
QJsonObject pubSubFixtureReadings(const QString &directory);
// Reads the fixture with the library's classes and compares what they read with slixmpp's
// reading; fails the running test on the first difference.
void checkPubSubFixture(const QString &directory, const QString &name, const QJsonObject &reading);

} // namespace KorviTest
