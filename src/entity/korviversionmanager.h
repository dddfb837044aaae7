// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvistanza.h"
#include "korviversioniq.h"

#include <memory>
#include <variant>

class KorviVersionManagerPrivate;

// Software version (XEP-0092): answers other entities' questions for the client's software name,
// version and operating system, and asks other entities for theirs. One of the client's default
// managers.
//
// The operating system is not disclosed unless the application sets it (setClientOs()).
class KORVICORE_EXPORT KorviVersionManager : public KorviClientExtension
{
    Q_OBJECT

public:
    // Answers with the application's name (else "Based on Korvi"), the application's version
    // (else the library's) and no operating system.
    KorviVersionManager();
    ~KorviVersionManager() override;

    // The values of the next answers; any value is taken, an empty one is left out of them.
    QString clientName() const;
    void setClientName(const QString &name);
    QString clientVersion() const;
    void setClientVersion(const QString &version);
    QString clientOs() const;
    void setClientOs(const QString &os);

    // Asks `jid` for its software version; the answer is reported through versionReceived(). The
    // id of the request, or an empty string when it could not be sent.
    QString requestVersion(const QString &jid);

    // "jabber:iq:version"
    QList<QString> discoveryFeatures() const override;
    // Answers version requests that came unencrypted. Results are not taken here: the answers to
    // requestVersion() reach the manager through the client's IQ tracking.
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

    // The answer to a request: a result with the three values for a get, bad-request for a set.
    std::variant<KorviVersionIq, KorviStanza::Error> handleIq(KorviVersionIq &&request);

Q_SIGNALS:
    // The result answering a request of requestVersion(), with its sender and id.
    void versionReceived(const KorviVersionIq &version);

private:
    std::unique_ptr<KorviVersionManagerPrivate> d;
};
