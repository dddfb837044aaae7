// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclient.h"
#include "korvioutgoingclient.h"
#include "korvipresence.h"
#include "korvistreamerror.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>

class KorviClientExtension;
class KorviE2eeExtension;

namespace Korvi::Private {
struct SessionBegin;
}

// The state of a KorviClient: its presence, its extensions, its stream and the reconnection.
class KORVICORE_EXPORT KorviClientPrivate
{
public:
    explicit KorviClientPrivate(KorviClient *q);

    static KorviClientPrivate *get(KorviClient *client) { return client->d.get(); }

    // The feature namespaces the client itself stands for, before those of its extensions.
    static QList<QString> discoveryFeatures();

    // Before the next attempt, by the attempts made since the last session; keep-alive timeouts
    // retry after one second instead.
    static int reconnectDelay(int attempts);
    // Stream errors after which the server can be expected back: the client reconnects as after
    // a broken connection.
    static bool isTransient(Korvi::StreamError error);

    // The road of a received element that the stream left to the client: the extensions in list
    // order, then, for a message, the message handlers. True when someone took it.
    bool handleElement(const QDomElement &element);
    // Offers an element to the extensions in list order (the older handleStanza() only without
    // metadata); true when one took it, or when one of them deleted the client meanwhile.
    bool offerToExtensions(const QDomElement &element,
                           const std::optional<KorviE2eeMetadata> &e2eeMetadata);
    bool handleMessageElement(const QDomElement &element);
    // The extensions that implement KorviMessageHandler, in list order, take the message.
    bool offerToMessageHandlers(const KorviMessage &message);

    // The user ends the session: the unavailable presence, then the stream's close; what waits
    // for the session (queued stanzas, requests) fails with it and never reaches another one.
    void logOut();
    void dropSession();
    // Starts a connection attempt with the stream's configuration.
    void startAttempt();
    void setState(KorviClient::State newState);

    void onStreamConnected(const Korvi::Private::SessionBegin &session);
    void onStreamDisconnected();
    void onStreamError(const QString &text, const KorviOutgoingClient::ConnectionError &details,
                       KorviClient::Error kind);
    // The reconnect timer fired.
    void reconnect();

    void sendClientPresence();

    KorviClient *q;
    KorviPresence clientPresence;
    QList<KorviClientExtension *> extensions;
    // Forgotten when the application destroys it.
    QPointer<KorviLogger> logger;
    KorviOutgoingClient *stream = nullptr;
    QList<Korvi::StreamError> ignoredStreamErrors;
    // The extension of setEncryptionExtension(); read through encryption().
    KorviE2eeExtension *encryptionExtension = nullptr;
    // The same extension as a Qt object, when it is one: destroyed, it is forgotten, not used.
    QPointer<QObject> encryptionObject;
    bool encryptionIsObject = false;
    KorviE2eeExtension *encryption() const
    {
        return encryptionIsObject && !encryptionObject ? nullptr : encryptionExtension;
    }
    // Another session took the resource: socket errors no longer reconnect until a session
    // stands again.
    bool conflictReceived = false;
    int reconnectAttempts = 0;
    QTimer *reconnectTimer = nullptr;
    // Connecting from connectToServer() until the attempt has ended (disconnected()), connected
    // while a session stands.
    KorviClient::State state = KorviClient::DisconnectedState;
    // connectToServer() came while an attempt was still going: the next attempt starts when it
    // has ended.
    bool connectPending = false;
    // The attempt that is going ends with a logout: its end drops the session.
    bool loggingOut = false;
};
