// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvie2eemetadata.h"
#include "korvierror.h"
#include "korviglobal.h"
#include "korviloggable.h"
#include "korvilogger.h"
#include "korvipresence.h"
#include "korvisendstanzaparams.h"
#include "korvistreamerror.h"
#include "korvitask.h"

#include <QAbstractSocket>
#include <QList>
#include <QSslError>
#include <QString>

#include <memory>
#include <optional>

class QDomElement;
class KorviClientExtension;
class KorviClientPrivate;
class KorviConfiguration;
class KorviE2eeExtension;
class KorviIq;
class KorviMessage;
class KorviNonza;
class KorviOutgoingClient;
class KorviStanza;
class KorviRosterManager;
class KorviVCardManager;
class KorviVersionManager;

// The application's XMPP client. It owns one client stream (KorviOutgoingClient), the ordered
// list of client extensions (the managers of the protocol areas), the presence it announces and
// an optional end-to-end encryption extension; it sends stanzas, hands received ones to its
// extensions and then to the application through its signals, and reconnects after failures.
//
// With automatic reconnection on, the client connects again after a broken connection, a dead one
// (the keep-alive timed out; the session is resumed when the server still holds it), and when the
// server ends the stream on its own, without a word or with a stream error that says it will be
// back (system-shutdown, connection-timeout, reset, internal-server-error,
// remote-connection-failed); not after other stream errors (conflict, not-authorized,
// policy-violation, host-unknown ...), failed logins, or disconnectFromServer().
//
// The client may be deleted from any of its slots, also while it is reporting, and from the
// slots of its extensions' signals; not from its log signals (logMessage(), setGauge(),
// updateCounter(), see KorviLoggable), whose slots must not delete it.
//
//     auto *client = new KorviClient(this);
//     connect(client, &KorviClient::messageReceived, this, &Chat::showMessage);
//     client->connectToServer(u"juliet@capulet.example"_s, password);
//
// Everything runs on the thread that owns the client; nothing is locked.
class KORVICORE_EXPORT KorviClient : public KorviLoggable
{
    Q_OBJECT
    Q_PROPERTY(KorviLogger *logger READ logger WRITE setLogger NOTIFY loggerChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)

public:
    // Which extensions the constructor registers.
    enum InitialExtensions {
        // None: the list starts empty.
        NoManagers = 0,
        // The default managers, in this order: roster, vCard, software version, entity time and
        // service discovery.
        DefaultManagers = 1,
    };

    // The connection state. One connection attempt (connectToServer(), or a reconnection)
    // goes Connecting → (Connected →) Disconnected:
    //   stateChanged(Connecting) … [connected(), stateChanged(Connected) …]
    //   [error(), errorOccurred()] disconnected(), stateChanged(Disconnected)
    // Connecting lasts while the addresses of the domain are tried one after the other, until
    // the last one failed or a session stands; a failure is reported before Disconnected.
    enum State {
        // No attempt is going: connectToServer() starts one at once.
        DisconnectedState,
        ConnectingState,
        ConnectedState,
    };
    Q_ENUM(State)

    // The kind of a connection error.
    enum Error {
        NoError,
        // The socket failed or could not connect.
        SocketError,
        // The server did not answer a keep-alive in time.
        KeepAliveError,
        // The stream failed: a stream error, or authentication or resource binding failed.
        XmppStreamError,
    };
    Q_ENUM(Error)

    enum StreamManagementStatus {
        StreamManagementOff,
        // Enabled on a new stream.
        StreamManagementEnabled,
        // The previous stream was resumed.
        StreamManagementResumed,
    };

    // Any value other than DefaultManagers starts with an empty list.
    explicit KorviClient(InitialExtensions initialExtensions, QObject *parent = nullptr);
    // With the default managers.
    explicit KorviClient(QObject *parent = nullptr);
    // Deletes the stream and the extensions still listed; they get no onUnregistered() call.
    ~KorviClient() override;

    // Extensions. The client becomes the extension's parent and owner; stanzas are offered to
    // the extensions in list order. Adding an extension twice, or removing one that was never
    // added, changes nothing, warns and returns false.
    bool addExtension(KorviClientExtension *extension);
    // Inserts at `index`, from 0 (first) to the number of extensions (last); an index outside
    // that range is taken as the nearest end.
    bool insertExtension(int index, KorviClientExtension *extension);
    // Takes the extension out of the list, unregisters and deletes it.
    bool removeExtension(KorviClientExtension *extension);
    QList<KorviClientExtension *> extensions() const;
    // The first extension in list order that is a T, or null.
    template<typename T> T *findExtension() const
    {
        const auto list = extensions();
        for (auto *extension : list) {
            if (auto *found = qobject_cast<T *>(extension)) {
                return found;
            }
        }
        return nullptr;
    }
    // The first roster manager, or null.
    KorviRosterManager *rosterManager() const;
    // The first vCard manager, or null.
    KorviVCardManager *vCardManager() const;
    // The first software version manager, or null.
    KorviVersionManager *versionManager() const;

    // The end-to-end encryption extension through which the sensitive paths encrypt. Not owned:
    // an extension that is also registered is deleted with the others, and an application that
    // removes or destroys it must first set null here.
    KorviE2eeExtension *encryptionExtension() const;
    void setEncryptionExtension(KorviE2eeExtension *extension);

    // The session stands (false during the negotiation).
    bool isConnected() const;
    bool isAuthenticated() const;
    State state() const;
    StreamManagementStatus streamManagementState() const;

    // The presence sent when a new session starts.
    KorviPresence clientPresence() const;
    // Sends it when connected; an unavailable presence disconnects as disconnectFromServer()
    // does; an available one connects with the current configuration when disconnected.
    void setClientPresence(const KorviPresence &presence);

    // The settings of the connection, the stream's own object; extensions read the account from
    // it.
    KorviConfiguration &configuration();
    const KorviConfiguration &configuration() const;
    KorviOutgoingClient *stream() const;

    // Client state indication: inactive while the user does not look at the client. The server
    // hears of changes only.
    bool isActive() const;
    void setActive(bool active);

    KorviLogger *logger() const;
    // Connects the client's log signals (those of the stream and the extensions included) to
    // `logger`; null logs nowhere.
    void setLogger(KorviLogger *logger);

    // Errors. The socket's own error and text, whatever the kind of the last error.
    QAbstractSocket::SocketError socketError();
    QString socketErrorString() const;
    // The stanza error condition of the last stream, authentication or binding error; -1 when
    // there was none or the last error was a socket error or a keep-alive timeout.
    int xmppStreamError();
    // Stream errors that emit no error signal and schedule no reconnection.
    void setIgnoredStreamErrors(const QList<Korvi::StreamError> &errors);

    // Sending. The stanza is moved from. `params` serve the encryption extension only.
    //
    // In the clear, through the stream-management queue: finishes when written (stream
    // management off) or acknowledged by the server (on). With stream management on, a stanza
    // still unacknowledged when the connection is lost is sent again on the resumed session, or
    // on the next session when the server refuses the resumption (unless the server reports it
    // handled already), and fails with Korvi::SendError::Disconnected when that session has no
    // stream management. A message sharing a file with an encrypted source (which carries the
    // file's key) is refused with Korvi::SendError::EncryptionError: it goes with sendSensitive().
    //
    // Before a session stands (while connecting or reconnecting) nothing but the negotiation is
    // written: a stanza sent then waits for the session when that session can be resumed, and
    // fails at once with Korvi::SendError::Disconnected ("Not connected") otherwise. The same
    // holds for every sending operation below.
    KorviTask<Korvi::SendResult> send(KorviStanza &&stanza,
                                      const std::optional<KorviSendStanzaParams> &params = {});
    // Messages and IQs encrypted through the encryption extension; fails with
    // Korvi::SendError::EncryptionError when no extension is set, and nothing is sent. Other
    // stanzas (presences) go out as with send().
    KorviTask<Korvi::SendResult>
    sendSensitive(KorviStanza &&stanza, const std::optional<KorviSendStanzaParams> &params = {});
    // The answer to a received stanza in the form it came in: sendSensitive() when it came
    // encrypted (`e2eeMetadata` given), send() otherwise.
    KorviTask<Korvi::SendResult> reply(KorviStanza &&stanza,
                                       const std::optional<KorviE2eeMetadata> &e2eeMetadata,
                                       const std::optional<KorviSendStanzaParams> &params = {});
    // An IQ request; finishes with the whole response element of a result, or an error (an
    // error response, a failed send, cancellation when the stream ends without resumption, or
    // the deadline). The response must come from the IQ's "to" (the own bare JID when it has
    // none). A request that the next session sends again (the server refused the resumption but
    // enables stream management) is answered there; one that it does not send again fails with
    // "IQ has been cancelled.".
    //
    // A request that has no answer after KorviConfiguration::iqRequestTimeout() (60 s by
    // default), or after the params' iqTimeout() when set, fails with "IQ request timed out."
    // and a Korvi::TimeoutError detail; an answer that comes later is dropped. The deadline runs
    // on while the stream is resumed. A deadline of 0 waits without limit. The same holds for
    // sendSensitiveIq() and sendGenericIq().
    KorviTask<Korvi::IqResult> sendIq(KorviIq &&iq,
                                      const std::optional<KorviSendStanzaParams> &params = {});
    // An IQ request encrypted through the encryption extension, whose response must come back
    // encrypted and is decrypted; fails with Korvi::SendError::EncryptionError without an
    // encryption extension.
    KorviTask<Korvi::IqResult>
    sendSensitiveIq(KorviIq &&iq, const std::optional<KorviSendStanzaParams> &params = {});
    // An IQ request whose result carries nothing of interest.
    KorviTask<Korvi::EmptyResult>
    sendGenericIq(KorviIq &&iq, const std::optional<KorviSendStanzaParams> &params = {});

    // Feeding stanzas back, typically decrypted ones (KorviClientExtension forwards here).
    //
    // Offers an "iq" element to the extensions; a get or set nobody takes is answered with
    // feature-not-implemented (encrypted when `e2eeMetadata` is given).
    void injectIq(const QDomElement &element, const std::optional<KorviE2eeMetadata> &e2eeMetadata);
    // Offers a message to the message handlers; emits messageReceived when none takes it. True
    // when a handler took it.
    bool injectMessage(KorviMessage &&message);

Q_SIGNALS:
    // A session has been established (new or resumed).
    void connected();
    // A connection attempt has ended, whether a session stood or not (a refused connection, an
    // unknown host, a failed login, a logout): exactly once for every attempt that emitted
    // stateChanged(ConnectingState), before stateChanged(DisconnectedState).
    void disconnected();
    // A connection error that is not ignored; errorOccurred() follows with its details.
    void error(KorviClient::Error error);
    // The text of the error, and its detail: a QAbstractSocket::SocketError (SocketTimeoutError
    // for an attempt without a session within KorviConfiguration::connectionTimeout()), a
    // Korvi::TimeoutError (the keep-alive), a Korvi::StreamError, a Korvi::AuthenticationError or
    // a Korvi::BindError.
    void errorOccurred(const KorviError &error);
    void loggerChanged(KorviLogger *logger);
    // Stanzas no extension took.
    void messageReceived(const KorviMessage &message);
    void presenceReceived(const KorviPresence &presence);
    // An IQ result or error that answered no pending request.
    void iqReceived(const KorviIq &iq);
    // TLS errors of a handshake; the connection goes on only with ignoreSslErrors configured.
    void sslErrors(const QList<QSslError> &errors);
    // The state changed (see State); never twice with the same value in a row.
    void stateChanged(KorviClient::State state);
    // A session began with a new FAST token stored in the configuration's credentials.
    void credentialsChanged();

public Q_SLOTS:
    // Connects with the configuration (copied into the stream's) and announces the presence
    // once the session stands. Stanzas still waiting for acknowledgement fail with
    // "Disconnected" when the configuration names another account. Failures arrive through
    // error() and errorOccurred(), also for an attempt that has no session within the
    // configuration's connectionTimeout(). Called while an attempt is still going (from an
    // error slot, say, while the old connection closes), it ends that attempt first and starts
    // once disconnected() has been emitted for it.
    void connectToServer(const KorviConfiguration &configuration,
                         const KorviPresence &initialPresence = KorviPresence());
    void connectToServer(const QString &jid, const QString &password);
    // Announces the unavailable presence "Logged out" and closes the stream: the server's own
    // closing tag is awaited (stanzas that arrive meanwhile are ignored) for up to five seconds,
    // then disconnected() follows. A pending reconnection is cancelled. The session ends for good:
    // stanzas still waiting for acknowledgement fail with "Disconnected" and pending requests with
    // "IQ has been cancelled.", and nothing of it is sent again on the next session.
    void disconnectFromServer();
    // Writes a nonza or stanza; true when the data was written (never before the session
    // stands). No acknowledgement is seen.
    bool sendPacket(const KorviNonza &packet);
    // A chat message with the text to each resource of the contact that the roster manager
    // holds a presence of, or to the bare JID when there is none (or no roster manager).
    void sendMessage(const QString &bareJid, const QString &message);

private:
    std::unique_ptr<KorviClientPrivate> d;

    friend class KorviClientPrivate;
};
