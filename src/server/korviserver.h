// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviloggable.h"

#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QVariantMap>

class QDomElement;
class QSslCertificate;
class QSslKey;
class QSslSocket;
class KorviDialback;
class KorviIncomingClient;
class KorviLogger;
class KorviPasswordChecker;
class KorviServerExtension;
class KorviServerPrivate;
class KorviStanza;

// A small XMPP server for one domain. It accepts client-to-server and server-to-server streams on
// its listeners, keeps the client streams by the JID each one bound, offers every stanza to its
// extensions (highest priority first) and routes what none of them took: to one or all bound
// resources of a local account, or to a remote domain over a server-to-server stream that it
// opens on demand and proves with server dialback. It has no account store (the password checker
// stands in for one), no roster, no presence handling and no offline storage: a stanza that no
// extension takes and that reaches no stream is dropped, and IQ requests are answered with an
// error.
//
//     KorviServer server;
//     server.setDomain(u"example.org"_s);
//     server.setPasswordChecker(&checker);
//     server.setLocalCertificate(u"/etc/xmpp/example.org.crt"_s);
//     server.setPrivateKey(u"/etc/xmpp/example.org.key"_s);
//     server.listenForClients(QHostAddress::LocalHost);
//
// Clients authenticate only over TLS (STARTTLS with the server's certificate and key); so do
// server-to-server streams unless setUnencryptedServerStreamsAllowed() says otherwise. IQ
// requests to a bare JID are answered by the server on the account's behalf (service-unavailable
// unless an extension takes them), never copied to the account's resources. Stanzas from other
// servers are accepted only for this domain, so the server relays nothing between other domains.
//
// Applications may delete the server from a slot of any of its signals, of its streams' and
// listeners' signals, and of a password reply's finished(); a stream or listener may be deleted
// there as well.
class KORVICORE_EXPORT KorviServer : public KorviLoggable
{
    Q_OBJECT
    Q_PROPERTY(KorviLogger *logger READ logger WRITE setLogger NOTIFY loggerChanged)

public:
    explicit KorviServer(QObject *parent = nullptr);
    // Closes the server first.
    ~KorviServer() override;

    // The served domain; set it before listening. Streams that exist keep the domain they had.
    QString domain() const;
    void setDomain(const QString &domain);

    // Receives the server's own messages and, through the loggable signals, those of its streams
    // and extensions; not owned, and forgotten when it is destroyed.
    KorviLogger *logger() const;
    void setLogger(KorviLogger *logger);

    // Given to every client stream when it is adopted; not owned, must outlive the server.
    KorviPasswordChecker *passwordChecker() const;
    void setPasswordChecker(KorviPasswordChecker *checker);

    // How the checks of all client streams share the checker, so that guesses cannot starve
    // honest logins: at most passwordCheckConcurrency() are with the checker at once (default:
    // the number of cores), and of those that wait the next comes from the peer address with the
    // fewest running, among equals from the one served least recently. A check beyond
    // maximumWaitingPasswordChecksPerAddress() waiting from its address (default 128) is
    // answered with "temporary-auth-failure" and its stream closed; when
    // maximumWaitingPasswordChecks() wait in all (default 1 024), a newcomer takes the place of
    // the latest check of the address with the most waiting, which is refused that way. A check whose exchange was abandoned, or
    // whose stream closed, is dropped while it waits; while it runs its reply is deleted, which
    // tells the checker it may drop it too.
    void setPasswordCheckConcurrency(int count);
    int passwordCheckConcurrency() const;
    void setMaximumWaitingPasswordChecksPerAddress(int count);
    int maximumWaitingPasswordChecksPerAddress() const;
    void setMaximumWaitingPasswordChecks(int count);
    int maximumWaitingPasswordChecks() const;

    // The extensions, highest priority first, after those of the static plug-ins were added.
    QList<KorviServerExtension *> extensions();
    // Makes the server the extension's parent and inserts it behind the extensions of its own or
    // a higher priority. Null, or an extension added before, is ignored.
    void addExtension(KorviServerExtension *extension);

    // The secret the dialback keys of this server's outgoing streams are derived from; random by
    // default. Servers of one domain behind one name share it.
    QByteArray dialbackSecret() const;
    void setDialbackSecret(const QByteArray &secret);

    // Limits of what a peer may cost, given to each stream the server accepts or opens from now
    // on (KorviIncomingClient, KorviIncomingServer and KorviOutgoingServer say what they do):
    // seconds within which a client must authenticate and bind and another server must be
    // verified (default 60); the largest element before the peer is known (a client has bound a
    // resource, a server's domain is verified) and after, in characters (defaults 8 000 and
    // 1 048 576); the seconds within which an element must be complete once begun (default 60);
    // what may wait for a client or server that does not read, in bytes and in seconds without
    // progress (defaults 1 MiB and 180); and the seconds an outgoing server stream may take to be
    // accepted by the remote server (default 90).
    void setAuthenticationTimeout(int secs);
    int authenticationTimeout() const;
    void setMaximumUnauthenticatedElementSize(qint64 size);
    qint64 maximumUnauthenticatedElementSize() const;
    void setMaximumElementSize(qint64 size);
    qint64 maximumElementSize() const;
    void setSendQueueLimit(qint64 bytes);
    qint64 sendQueueLimit() const;
    void setSendTimeout(int secs);
    int sendTimeout() const;
    void setElementTimeout(int secs);
    int elementTimeout() const;
    void setDialbackTimeout(int secs);
    int dialbackTimeout() const;

    static constexpr int DefaultMaximumSessionsPerAccount = 10;
    // The resources one account may have bound at once (default 10; 0: no limit). A bind that
    // would pass it is refused with "resource-constraint", unless it replaces a session of the
    // same full JID; a Bind 2 request then leaves the stream authenticated without a resource.
    void setMaximumSessionsPerAccount(int count);
    int maximumSessionsPerAccount() const;

    // Whether server-to-server streams may run dialback without TLS (off by default; for tests).
    // Applies to streams created from now on.
    bool isUnencryptedServerStreamsAllowed() const;
    void setUnencryptedServerStreamsAllowed(bool allowed);

    // TLS material. The file forms read PEM (the key: RSA without pass phrase); an unreadable
    // file is logged and leaves the material empty. Every change reaches the listeners at once;
    // accepted connections keep what they were given. The CA certificates are added to what
    // accepted sockets and outgoing server streams trust.
    void addCaCertificates(const QString &path);
    void setLocalCertificate(const QString &path);
    void setLocalCertificate(const QSslCertificate &certificate);
    void setPrivateKey(const QString &path);
    void setPrivateKey(const QSslKey &key);

    // Opens one more listener for clients or for other servers; false (and logged) without a
    // domain or when the address cannot be bound. The first success starts the extensions.
    // Other domains are reached only while the server listens for servers, since they verify it
    // by connecting back.
    bool listenForClients(const QHostAddress &address, quint16 port = 5222);
    bool listenForServers(const QHostAddress &address, quint16 port = 5269);

    // Closes and deletes the listeners, stops the extensions and disconnects every stream. The
    // server may listen again afterwards.
    void close();

    // "version" (the application's version), "incoming-clients", "incoming-servers" and
    // "outgoing-servers" (the numbers of streams).
    QVariantMap statistics() const;

    // Adopts a client stream that the application accepted itself; the server becomes its
    // parent.
    void addIncomingClient(KorviIncomingClient *stream);

    // Routes a stanza by its "to": true when it was handed to a stream. Stanzas to the domain
    // itself, to its subdomains and IQs to a bare JID are not routed.
    bool sendElement(const QDomElement &element);
    bool sendPacket(const KorviStanza &stanza);

public Q_SLOTS:
    // Processes one stanza as if a stream had delivered it: the extensions first, then routing,
    // with an error answer to IQ requests that cannot be delivered.
    void handleElement(const QDomElement &element);

Q_SIGNALS:
    // A client stream bound this full JID.
    void clientConnected(const QString &jid);
    // A client stream ended that had authenticated: its full JID, or its bare JID when it never
    // bound a resource.
    void clientDisconnected(const QString &jid);
    void loggerChanged(KorviLogger *logger);

private Q_SLOTS:
    void _q_clientConnection(QSslSocket *socket);
    void _q_serverConnection(QSslSocket *socket);
    void _q_clientConnected();
    void _q_clientDisconnected();
    void _q_serverDisconnected();
    void _q_outgoingServerDisconnected();
    void _q_dialbackRequestReceived(const KorviDialback &request);

private:
    friend class KorviServerPrivate;
    std::unique_ptr<KorviServerPrivate> d;
};
