// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviscriptedserver.h"

#include "korvistreamelements_p.h"
#include "korvistreamfeatures.h"
#include "korvistreammanagement_p.h"
#include "korvixmlwriter_p.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QSslSocket>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Plays the server side of an XMPP login and session for tests. An accepted socket becomes a
// Connection, where onStream() answers the stream header and onElement() hands elements to
// authenticate() until succeed() sets m_authenticated, then to session(). Tokens, resumable
// sessions, counters and recorded traffic belong to the ScriptedServer, so they outlast a
// connection and a later one can resume or log in with a token. Most options are read when they
// are needed, so a test may change them between steps, but listen() copies the certificates, so
// those must be set before it.
constexpr auto Hash = QCryptographicHash::Sha1;
constexpr int Iterations = 4096;

// Takes the key first, as the SCRAM formulas do, while Qt's function takes the message first.
QByteArray hmac(const QByteArray &key, const QByteArray &message,
                QCryptographicHash::Algorithm algorithm = Hash)
{
    return QMessageAuthenticationCode::hash(message, key, algorithm);
}

// Splits at commas and cuts off only the two bytes of "name=", so '=' padding in a base64 value
// survives: 's' in "r=abc,s=QQ==,i=4096" gives "QQ==". A missing attribute and an empty value both
// come back empty.
QByteArray attribute(const QByteArray &message, char name)
{
    for (const auto &part : message.split(',')) {
        if (part.size() >= 2 && part.at(0) == name && part.at(1) == '=') {
            return part.mid(2);
        }
    }
    return {};
}

} // namespace

// One client connection: SCRAM-SHA-1 or a FAST token, then the session.
class ScriptedServer::Connection : public QObject
{
public:
    Connection(ScriptedServer *server, QSslSocket *socket)
        : QObject(server)
        , m_server(server)
        , m_socket(socket, this)
    {
        connect(&m_socket, &XmppSocket::streamReceived, this, &Connection::onStream);
        connect(&m_socket, &XmppSocket::stanzaReceived, this, &Connection::onElement);
        // The signal comes from a member of this object, so deletion has to wait for the event
        // loop. The server's QPointer to the connection turns null then.
        connect(&m_socket, &XmppSocket::disconnected, this, &QObject::deleteLater);
        connect(&m_socket, &XmppSocket::streamClosed, this, [this] {
            if (m_server->options.answerClose) {
                m_socket.disconnectFromHost();
            }
        });
    }

    // abort() closes at once and discards unwritten data, so the client sees a lost connection and
    // no closing tag.
    void drop() { m_socket.internalSocket()->abort(); }
    // Without Bind 2 the login is enough: data can go out before the client has bound a resource.
    void sendInSession(const QByteArray &data)
    {
        if (m_authenticated) {
            send(data);
        }
    }

private:
    void send(const QByteArray &data) { m_socket.sendData(data); }

    void onStream(const StreamOpen &)
    {
        if (m_server->options.reply) {
            // `connections` counts all accepted sockets, so it is this connection's own number as
            // long as clients connect one after another. An empty result falls through to the
            // normal header.
            if (const auto bytes = m_server->options.reply(m_server->connections); !bytes.isEmpty()) {
                send(bytes);
                return;
            }
        }
        send(serializeXml(StreamOpen {{},
                                      domain(),
                                      QUuid::createUuid().toString(QUuid::WithoutBraces),
                                      u"1.0"_s,
                                      u"jabber:client"_s,
                                      {}}));
        KorviStreamFeatures features;
        if (!m_authenticated) {
            Sasl2::StreamFeature sasl2;
            sasl2.mechanisms = m_server->options.mechanisms;
            if (m_server->options.bind2) {
                std::vector<QString> inlineFeatures {u"urn:xmpp:csi:0"_s, u"urn:xmpp:sm:3"_s};
                if (m_server->options.carbonsInline) {
                    inlineFeatures.insert(inlineFeatures.begin(), u"urn:xmpp:carbons:2"_s);
                }
                sasl2.bind2Feature = Bind2Feature {inlineFeatures};
            }
            // With an empty mechanism list FAST is not announced at all, rather than announced
            // with nothing in it.
            if (!m_server->options.fastMechanisms.isEmpty()) {
                sasl2.fast = FastFeature {{m_server->options.fastMechanisms.begin(),
                                           m_server->options.fastMechanisms.end()},
                                          false};
            }
            sasl2.streamResumptionAvailable = m_server->options.resumption;
            features.setSasl2Feature(sasl2);
        }
        send(serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
            [&features](QXmlStreamWriter *w) { features.toXml(w); })));
    }

    // The `unanswered` check comes before everything else, so an element it claims leaves no
    // trace: it is neither recorded in `requests` or `stanzas` nor counted for stream management.
    void onElement(const QDomElement &element)
    {
        if (element.isNull()
            || (m_server->options.unanswered && m_server->options.unanswered(element))) {
            return;
        }
        // An empty reply leaves the element unanswered; it does not fall back to SASL 2. Nothing
        // on this path sets m_authenticated, so elements keep coming here while the option is set.
        if (!m_authenticated && m_server->options.beforeAuthentication) {
            if (const auto reply = m_server->options.beforeAuthentication(element); !reply.isEmpty()) {
                send(reply);
            }
        } else if (!m_authenticated) {
            authenticate(element);
        } else {
            session(element);
        }
    }

    // Leaves the connection open and unauthenticated, so the client can try again on the same
    // stream, for example with SCRAM after a refused token.
    void fail(Sasl::ErrorCondition condition, const QString &text = {})
    {
        send(serializeXml(Sasl2::Failure {condition, text}));
    }

    void authenticate(const QDomElement &element)
    {
        if (auto request = Sasl2::Authenticate::fromDom(element)) {
            // The copy for the test has to be taken before the next line moves the request away.
            m_server->requests.append(*request);
            m_request = std::move(*request);
            // `requests` spans all connections, so only the first authenticate the server sees
            // gets the continue; later ones are checked normally.
            if (m_server->options.demandTasks && m_server->requests.size() == 1) {
                send(serializeXml(Sasl2::Continue {{}, {u"HOTP-EXAMPLE"_s}, u"Second factor"_s}));
                return;
            }
            // A mechanism counts only if the options list it. HT names with channel binding end in
            // InvalidMechanism even when announced, as the default HT-SHA-256-ENDP is.
            if (m_request.mechanism == u"SCRAM-SHA-1"
                && m_server->options.mechanisms.contains(m_request.mechanism)) {
                send(serializeXml(Sasl2::Challenge {serverFirst(m_request.initialResponse)}));
            } else if (const auto ht = SaslHtMechanism::fromString(m_request.mechanism); ht
                       && ht->channelBinding == SaslHtMechanism::ChannelBinding::None
                       && m_server->options.fastMechanisms.contains(m_request.mechanism)) {
                if (const auto secret = checkToken(*ht, m_request.initialResponse)) {
                    succeed(tokenProof(*ht, *secret));
                } else {
                    fail(Sasl::ErrorCondition::NotAuthorized, u"Invalid token"_s);
                }
            } else {
                fail(Sasl::ErrorCondition::InvalidMechanism);
            }
        } else if (auto response = Sasl2::Response::fromDom(element)) {
            if (const auto serverFinal = checkClientFinal(response->value)) {
                succeed(*serverFinal);
            } else {
                fail(Sasl::ErrorCondition::NotAuthorized);
            }
        } else if (Sasl2::Abort::fromDom(element)) {
            fail(Sasl::ErrorCondition::Aborted, u"Aborted by the client"_s);
        }
    }

    QByteArray serverFirst(const QByteArray &clientFirst)
    {
        // Drops the GS2 header: "n,,n=alice,r=abc" becomes "n=alice,r=abc". The bytes are kept
        // exactly as sent, because the client's proof covers them.
        m_clientFirstBare = clientFirst.mid(clientFirst.indexOf("n="));
        // Extends the client's nonce with "srv" and the connection count: for "r=abc" on the first
        // connection the message starts with "r=abcsrv1" and ends with ",i=4096".
        m_serverFirst = "r=" + attribute(m_clientFirstBare, 'r') + "srv"
            + QByteArray::number(m_server->connections) + ",s=" + m_salt.toBase64()
            + ",i=" + QByteArray::number(Iterations);
        return m_serverFirst;
    }

    // Verifies the client's proof; the server-final message when it holds.
    std::optional<QByteArray> checkClientFinal(const QByteArray &clientFinal)
    {
        // Without a challenge sent before, there is nothing the response could prove.
        if (m_serverFirst.isEmpty()) {
            return std::nullopt;
        }
        // The proof covers everything before ",p=", so the message is split there. The nonce must
        // be the full one from the challenge, including the server's part.
        const auto proofAt = clientFinal.indexOf(",p=");
        if (proofAt < 0 || attribute(clientFinal, 'r') != attribute(m_serverFirst, 'r')) {
            return std::nullopt;
        }
        const auto proof = QByteArray::fromBase64(clientFinal.mid(proofAt + 3));
        // Joins the three messages as both sides saw them, for example "n=alice,r=abc" + "," +
        // "r=abcsrv1,s=...,i=4096" + "," + "c=biws,r=abcsrv1". One differing byte changes the
        // signature and the login fails.
        const auto authMessage
            = m_clientFirstBare + ',' + m_serverFirst + ',' + clientFinal.left(proofAt);
        const auto salted = QPasswordDigestor::deriveKeyPbkdf2(
            Hash, password().toUtf8(), m_salt, Iterations, QCryptographicHash::hashLength(Hash));
        const auto clientKey = hmac(salted, "Client Key");
        const auto storedKey = QCryptographicHash::hash(clientKey, Hash);
        const auto signature = hmac(storedKey, authMessage);
        // The loop below indexes the signature by the proof's length, so both must have the 20
        // bytes of SHA-1.
        if (proof.size() != signature.size()) {
            return std::nullopt;
        }
        // The client sent its key XOR the signature, so a second XOR recovers the key: 0x5a ^ 0x0f
        // = 0x55, and 0x55 ^ 0x0f = 0x5a. Its hash must equal the stored key.
        QByteArray recovered = proof;
        for (qsizetype i = 0; i < recovered.size(); ++i) {
            recovered[i] = char(recovered.at(i) ^ signature.at(i));
        }
        if (QCryptographicHash::hash(recovered, Hash) != storedKey) {
            return std::nullopt;
        }
        // The server's own proof over the same messages, by which the client can tell that the
        // server knows the password.
        return "v=" + hmac(hmac(salted, "Server Key"), authMessage).toBase64();
    }

    // The secret of the token whose proof the client sent.
    std::optional<QString> checkToken(SaslHtMechanism mechanism, const QByteArray &initialResponse)
    {
        // The response is the user name, a zero byte and the raw proof: for "alice" the zero is at
        // 5 and the proof starts at 6. Only the first zero separates, as the proof may contain
        // more.
        const auto zero = initialResponse.indexOf('\0');
        if (zero < 0 || initialResponse.left(zero) != user().toUtf8()) {
            return std::nullopt;
        }
        const auto proof = initialResponse.mid(zero + 1);
        // The response does not name its token, so the proof is computed for each token issued for
        // this mechanism until one matches. The token stays in the hash and can be used again.
        for (auto it = m_server->tokens.cbegin(); it != m_server->tokens.cend(); ++it) {
            if (it.value() == m_request.mechanism
                && hmac(it.key().toUtf8(), "Initiator", hashAlgorithm(mechanism.hashAlgorithm))
                    == proof) {
                return it.key();
            }
        }
        return std::nullopt;
    }

    // The server's answer to a token proof, as the success's additional data.
    QByteArray tokenProof(SaslHtMechanism mechanism, const QString &secret) const
    {
        using TokenProof = Options::TokenProof;
        const auto right
            = hmac(secret.toUtf8(), "Responder", hashAlgorithm(mechanism.hashAlgorithm));
        switch (m_server->options.tokenProof) {
        case TokenProof::Right:
            return right;
        case TokenProof::Wrong:
            // What a server that does not know the token can offer: the client's own proof.
            return hmac(secret.toUtf8(), "Initiator", hashAlgorithm(mechanism.hashAlgorithm));
        // The empty result makes succeed() leave the additional data out of the success.
        case TokenProof::Missing:
            break;
        }
        return {};
    }

    // Answers everything m_request asked for in one success. Resumption and binding come before
    // the identifier, because both can set the resource it contains.
    void succeed(const QByteArray &additionalData)
    {
        Sasl2::Success success;
        if (!additionalData.isEmpty()) {
            success.additionalData = additionalData;
        }
        if (const auto &request = m_request.tokenRequest) {
            const auto secret = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // Stored under the mechanism the client asked for, not the one it logged in with:
            // after a SCRAM login the token works with the requested HT mechanism.
            m_server->tokens.insert(secret, request->mechanism);
            success.token = FastToken {QDateTime::currentDateTimeUtc().addDays(14), secret};
        }

        bool resumed = false;
        if (const auto &resume = m_request.smResume) {
            // Only smSessions decides here; the `resumption` option just changes what is
            // announced. A test can remove an entry to make resumption fail. The check also keeps
            // operator[] below from inserting an empty session.
            if (m_server->smSessions.contains(resume->previd)) {
                const auto &session = m_server->smSessions[resume->previd];
                // Tells the client how many of its stanzas arrived: with 3 counted of 5 sent, the
                // last two are still to be resent. Taking over the id lets the count go on from
                // there.
                success.smResumed = SmResumed {session.inbound, resume->previd};
                m_smId = resume->previd;
                m_resource = session.resource;
                resumed = true;
            } else {
                success.smFailed = SmFailed {KorviStanza::Error::ItemNotFound, {}};
            }
        }

        // A resumed session keeps its resource, so a bind request is ignored then. After a failed
        // resumption it is carried out in the same success.
        if (!resumed && m_request.bindRequest) {
            const auto &bind = *m_request.bindRequest;
            // The counter is shared by all connections, so resources differ even with the same
            // tag: "laptop.1", then "laptop.2".
            m_resource = bind.tag + u'.' + QString::number(++m_server->m_resourceCounter);
            Bind2Bound bound;
            if (bind.smEnable) {
                m_smId = u"sm-"_s + QString::number(++m_server->m_sessionCounter);
                m_server->smSessions.insert(m_smId, {0, m_resource});
                bound.smEnabled =
                    SmEnabled {bind.smEnable->resume, m_smId, 0, m_server->options.smLocation};
            }
            if (bind.carbonsEnable) {
                m_server->carbonsEnabled.append(m_resource);
            }
            success.bound = bound;
        }

        success.authorizationIdentifier
            = user() + u'@' + domain() + (m_resource.isEmpty() ? QString() : u'/' + m_resource);
        if (const auto &rewrite = m_server->options.authorizationIdentifier) {
            success.authorizationIdentifier = rewrite(success.authorizationIdentifier);
        }
        m_authenticated = true;
        send(serializeXml(success));
        if (!resumed && !m_request.bindRequest) {
            // No Bind 2: the session is negotiated with the features that follow.
            KorviStreamFeatures features;
            features.setBindMode(KorviStreamFeatures::Enabled);
            features.setStreamManagementMode(KorviStreamFeatures::Enabled);
            send(serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
                [&features](QXmlStreamWriter *w) { features.toXml(w); })));
        }
    }

    // The answer to a bind request, or nothing for other stanzas.
    bool bind(const QDomElement &element)
    {
        // firstChildElement() matches the name alone, so the namespace is checked as well. Without
        // such a child the namespace is empty and the stanza is left to session().
        const auto request = element.firstChildElement(u"bind"_s);
        if (element.tagName() != u"iq" || element.attribute(u"type"_s) != u"set"
            || request.namespaceURI() != u"urn:ietf:params:xml:ns:xmpp-bind") {
            return false;
        }
        const auto wanted = request.firstChildElement(u"resource"_s).text();
        m_resource = wanted.isEmpty() ? u"bound."_s + QString::number(++m_server->m_resourceCounter)
                                      : wanted;
        auto jid = user() + u'@' + domain() + u'/' + m_resource;
        // Changes only the JID in the answer; m_resource keeps the resource that was really bound.
        if (const auto &rewrite = m_server->options.boundJid) {
            jid = rewrite(jid);
        }
        // The two-argument arg() fills both places in one pass, so a "%2" inside the id stays
        // text.
        send(u"<iq xmlns='jabber:client' type='result' id='%1'><bind "
             "xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>%2</jid></bind></iq>"_s
                 .arg(element.attribute(u"id"_s), jid.toHtmlEscaped())
                 .toUtf8());
        return true;
    }

    // Bind requests are handled first and so are neither recorded nor counted. Only iq, message
    // and presence count for stream management, as the client counts them too.
    void session(const QDomElement &element)
    {
        const auto tag = element.tagName();
        if (bind(element)) {
            return;
        }
        if (tag == u"iq" || tag == u"message" || tag == u"presence") {
            QString xml;
            QTextStream stream(&xml);
            element.save(stream, -1);
            m_server->stanzas.append(xml);
            // Counted before the answer goes out, so a later acknowledgement or resumption
            // includes this stanza.
            if (!m_smId.isEmpty()) {
                ++m_server->smSessions[m_smId].inbound;
            }
            const auto &answer = m_server->options.answer;
            if (const auto reply = answer ? answer(element) : QByteArray(); !reply.isEmpty()) {
                send(reply);
                // The closing tag must be the very end of the reply; even a newline after it keeps
                // the connection open. Unlike abort(), disconnectFromHost() writes pending data
                // first.
                if (reply.endsWith("</stream:stream>")) {
                    m_socket.internalSocket()->disconnectFromHost();
                }
            }
        } else if (SmRequest::fromDom(element) && !m_smId.isEmpty() && m_server->acknowledge) {
            send(serializeXml(SmAck {m_server->smSessions[m_smId].inbound}));
        } else if (auto enable = SmEnable::fromDom(element)) {
            // Uses the same counter as the inline way in succeed(), so ids stay unique. The
            // resource is stored for a resumption on another connection.
            m_smId = u"sm-"_s + QString::number(++m_server->m_sessionCounter);
            m_server->smSessions.insert(m_smId, {0, m_resource});
            send(serializeXml(SmEnabled {enable->resume, m_smId, 0, m_server->options.smLocation}));
        }
    }

    ScriptedServer *m_server;
    XmppSocket m_socket;
    bool m_authenticated = false;
    // Kept from the authenticate to the success, since SCRAM needs another round trip in between
    // and succeed() reads the token, resumption and bind requests from it.
    Sasl2::Authenticate m_request;
    QByteArray m_salt = "saltine-crackers";
    QByteArray m_clientFirstBare;
    QByteArray m_serverFirst;
    QString m_resource;
    // Key into smSessions; empty while stream management is off, and then nothing is counted or
    // acknowledged.
    QString m_smId;
};

ScriptedServer::ScriptedServer(Options options, QObject *parent)
    : QObject(parent)
    , options(std::move(options))
{
    connect(&m_server, &ScriptedTcpServer::accepted, this, &ScriptedServer::onAccepted);
}

ScriptedServer::~ScriptedServer() = default;

bool ScriptedServer::listen()
{
    // Only the pointer is copied, so the certificates must outlive the server. Without a port
    // argument the system picks a free one, which port() reports.
    m_server.certificates = options.certificates;
    return m_server.listen(QHostAddress::LocalHost);
}

void ScriptedTcpServer::incomingConnection(qintptr descriptor)
{
    // The stream layer works on QSslSocket; TLS from the first byte when there is material.
    auto *socket = new QSslSocket;
    // On failure no connection is counted or announced.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (certificates) {
        socket->setLocalCertificate(certificates->certificate());
        socket->setPrivateKey(certificates->privateKey());
        // Only begins the handshake; accepted() is emitted before it completes, so the Connection
        // is in place when the first decrypted data arrives.
        socket->startServerEncryption();
    }
    Q_EMIT accepted(socket);
}

void ScriptedServer::onAccepted(QSslSocket *socket)
{
    // Raised before the Connection exists, so the first one already sees 1.
    ++connections;
    m_connections.append(new Connection(this, socket));
}

// Call it after listen(), because port() has no useful value before.
KorviConfiguration ScriptedServer::clientConfiguration() const
{
    KorviConfiguration config;
    config.setUser(user());
    config.setDomain(domain());
    config.setPassword(password());
    config.setHost(u"127.0.0.1"_s);
    config.setPort(port());
    if (options.certificates) {
        config.setStreamSecurityMode(KorviConfiguration::DirectTls);
        config.setCaCertificates(options.certificates->caCertificates());
    } else {
        config.setStreamSecurityMode(KorviConfiguration::NoTls);
    }
    config.setResourcePrefix(u"laptop"_s);
    config.setKeepAliveInterval(0);
    return config;
}

void ScriptedServer::dropConnections()
{
    // Entries of closed connections stay in the list as null pointers. One that disconnects during
    // the loop is deleted later, from the event loop, so `connection` stays valid here.
    for (const auto &connection : std::as_const(m_connections)) {
        if (connection) {
            connection->drop();
        }
    }
}

void ScriptedServer::sendToSessions(const QByteArray &data)
{
    for (const auto &connection : std::as_const(m_connections)) {
        if (connection) {
            connection->sendInSession(data);
        }
    }
}
