// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclient.h"

#include <QDomElement>
#include <QString>
#include <QStringList>

class KorviPubSubManager;

namespace KorviTest {

// A client of alice@example.org/desk that is not connected, with a PubSub manager: the IQs it
// tries to send are read from its log (as the log shows them), answers are fed to its IQ
// tracker and incoming stanzas to its extensions, so that a PEP feature can be scripted.
class PepTestClient
{
public:
    static inline const QString OwnJid = QStringLiteral("alice@example.org/desk");
    static inline const QString OwnBareJid = QStringLiteral("alice@example.org");

    PepTestClient();

    // The IQs written since the last call, in order.
    QList<QDomElement> takeSent();
    // The one IQ written since the last call; a null element (and a warning) otherwise.
    QDomElement takeOneSent();
    // The logged text of everything sent so far.
    QStringList sentLog() const { return m_log; }

    // Answers `request` with an IQ of `type` holding `payload`, from the request's addressee
    // (the own bare JID when it had none); true when the tracker took it.
    bool answer(const QDomElement &request, const QString &payload = {},
                const QString &type = QStringLiteral("result"));
    // Offers a received stanza to the client's extensions; true when one took it.
    bool offer(const QString &xml);
    // A PubSub event notification from `from` (none: no "from") with `event` in the event
    // element.
    bool offerEvent(const QString &event, const QString &from = OwnBareJid);

    KorviClient client;
    KorviPubSubManager *pubSub = nullptr;

private:
    QStringList m_sent;
    QStringList m_log;
};

} // namespace KorviTest
