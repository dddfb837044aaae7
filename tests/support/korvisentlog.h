// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclient.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"

#include <QDebug>
#include <QDomElement>
#include <QList>
#include <QObject>
#include <QStringList>

namespace KorviTest {

// The stanzas a client writes, as its socket logs them; also while it is not connected, when
// writing fails but the attempt is logged (the client writes as in a session,
// writeWithoutSession()).
class SentLog : public QObject
{
public:
    explicit SentLog(KorviClient &client)
    {
        writeWithoutSession(client);
        connect(&client, &KorviLoggable::logMessage, this,
                [this](KorviLogger::MessageType type, const QString &text) {
                    if (type == KorviLogger::SentMessage) {
                        sent.append(text);
                    }
                });
    }

    // The one element written since the last call; a null element (and a warning) otherwise.
    QDomElement take()
    {
        if (sent.size() != 1) {
            qWarning() << "Expected one stanza, got" << sent;
            sent.clear();
            return {};
        }
        return xmlToDom(sent.takeFirst());
    }
    // Everything written since the last call, parsed.
    QList<QDomElement> takeAll()
    {
        QList<QDomElement> elements;
        for (const auto &text : std::as_const(sent)) {
            elements.append(xmlToDom(text));
        }
        sent.clear();
        return elements;
    }

    QStringList sent;
};

} // namespace KorviTest
