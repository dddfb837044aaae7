// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviauthenticationerror.h"
#include "korvibinderror.h"
#include "korviclient.h"
#include "korvierror.h"
#include "korviglobal.h"
#include "korviloggable.h"
#include "korvistreamerror.h"
#include "korvitask.h"

#include <QAbstractSocket>
#include <QDomElement>
#include <QList>
#include <QSslError>

#include <memory>
#include <variant>

class KorviConfiguration;
class KorviIq;
class KorviMessage;
class KorviOutgoingClientPrivate;
class KorviPresence;
class KorviStreamFeatures;

namespace Korvi::Private {
class C2sStreamManager;
class CarbonManager;
class CsiManager;
struct IqRequestOptions;
class OutgoingIqManager;
class PingManager;
class StreamAckManager;
class XmppSocket;
struct SessionBegin;
struct SessionEnd;
struct StreamOpen;
} // namespace Korvi::Private

// The client side of one XMPP client-to-server stream: it finds the server, connects, secures and
// authenticates the stream, binds a resource, enables or resumes stream management, keeps the
// session alive and tracks IQ requests. KorviClient owns one and reconnects it; every failure is
// reported once through errorOccurred().
class KORVICORE_EXPORT KorviOutgoingClient : public KorviLoggable
{
    Q_OBJECT

public:
    // What failed: the socket, the keep-alive, the stream, authentication or binding.
    using ConnectionError = std::variant<QAbstractSocket::SocketError, Korvi::TimeoutError,
                                         Korvi::StreamError, Korvi::AuthenticationError,
                                         Korvi::BindError>;

    explicit KorviOutgoingClient(QObject *parent = nullptr);
    // Fails the packets waiting for acknowledgement and the pending IQ requests; emits nothing.
    ~KorviOutgoingClient() override;

    // Starts a connection attempt with the current configuration: a resumption location, the
    // configured host, or the domain's service records. One without a session after the
    // configuration's connectionTimeout() reports a QAbstractSocket::SocketTimeoutError and ends.
    void connectToHost();
    // Closes the stream; the session cannot be resumed afterwards. disconnected() follows.
    void disconnectFromHost();
    // Ends the session without touching the socket; disconnected() is emitted at once.
    void closeSession();

    // The socket is connected and the session stands (false during negotiation).
    bool isConnected() const;
    bool isAuthenticated() const;

    // The settings of the connection; assign them before connectToHost().
    KorviConfiguration &configuration();
    const KorviConfiguration &configuration() const;

    Korvi::Private::XmppSocket &xmppSocket() const;
    Korvi::Private::StreamAckManager &streamAckManager() const;
    Korvi::Private::OutgoingIqManager &iqManager() const;
    Korvi::Private::C2sStreamManager &c2sStreamManager() const;
    Korvi::Private::CarbonManager &carbonManager() const;
    Korvi::Private::CsiManager &csiManager() const;

    // The stanza error condition of the last stream, authentication or binding error; -1 when
    // the last error was a socket error or a keep-alive timeout, or when there was none.
    int xmppStreamError() const;

    void enableStreamManagement(bool resetSequenceNumber);

    // Sends an IQ request and finishes with the whole response element or an error. The response
    // must come from the IQ's "to" (the own bare JID when it is empty). Unanswered, it fails
    // after KorviConfiguration::iqRequestTimeout() with a Korvi::TimeoutError.
    KorviTask<Korvi::IqResult> sendIq(KorviIq &&iq);
    // The same, with its own deadline or with error responses handed over as elements.
    KorviTask<Korvi::IqResult> sendIq(KorviIq &&iq, const Korvi::Private::IqRequestOptions &options);
    // Offers a received element to the IQ tracker; true when it answered a pending request.
    bool handleIqResponse(const QDomElement &element);

    // Whether the socket is encrypted with TLS.
    bool isEncrypted() const;
    // The STARTTLS step for stream features that an extension takes over (registration instead
    // of authentication): true when TLS has been started, or when the connection is being closed
    // because TLS is required but impossible; false when the stream is already encrypted or goes
    // on without TLS.
    bool handleStarttls(const KorviStreamFeatures &features);

Q_SIGNALS:
    void connected(const Korvi::Private::SessionBegin &session);
    void disconnected(const Korvi::Private::SessionEnd &session);
    void errorOccurred(const QString &text, const KorviOutgoingClient::ConnectionError &details,
                       KorviClient::Error oldError);
    // A received element of the session; a receiver that takes it sets `handled`.
    void elementReceived(const QDomElement &element, bool &handled);
    void presenceReceived(const KorviPresence &presence);
    void messageReceived(const KorviMessage &message);
    void iqReceived(const KorviIq &iq);
    // TLS errors of a handshake; the connection goes on only with ignoreSslErrors set.
    void sslErrors(const QList<QSslError> &errors);

private:
    void handleStart();
    void handleStream(const Korvi::Private::StreamOpen &header);
    void handlePacketReceived(const QDomElement &element);
    void handleSocketDisconnected();
    void handleStreamClosed();
    void handleSocketSslErrors(const QList<QSslError> &errors);
    void throwKeepAliveError();

    std::unique_ptr<KorviOutgoingClientPrivate> d;

    friend class KorviOutgoingClientPrivate;
    friend class Korvi::Private::C2sStreamManager;
    friend class Korvi::Private::CsiManager;
    friend class Korvi::Private::PingManager;
};
