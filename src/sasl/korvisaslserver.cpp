// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisaslserver_p.h"

#include "korvisasldigestmd5_p.h"

using namespace Qt::Literals::StringLiterals;

// Carries out the server half of a SASL login for PLAIN, DIGEST-MD5 and ANONYMOUS. create() picks
// the object by mechanism name; the caller then passes client messages to respond() and acts on
// the result of each step. User name, password, digest and realm lie in this private class behind
// the base class accessors, where mechanism and caller exchange them: PLAIN stores what the client
// sent, DIGEST-MD5 reads what the caller supplied. The realm must be set before the first
// DIGEST-MD5 step, which offers it to the client. An object that has completed its exchange
// rejects further messages.
class KorviSaslServerPrivate
{
public:
    QString username;
    QString password;
    // DIGEST-MD5 uses it only while the password is empty.
    QByteArray passwordDigest;
    // When empty, DIGEST-MD5 offers no realm and expects the client to name none.
    QString realm;
};

KorviSaslServer::KorviSaslServer(QObject *parent)
    : KorviLoggable(parent)
    , d(std::make_unique<KorviSaslServerPrivate>())
{ }

// Defined here because the unique_ptr can delete KorviSaslServerPrivate only where that class is
// complete.
KorviSaslServer::~KorviSaslServer() = default;

// The comparison is case-sensitive, so "plain" yields null and the caller must check for it.
std::unique_ptr<KorviSaslServer> KorviSaslServer::create(const QString &mechanism, QObject *parent)
{
    if (mechanism == u"PLAIN") {
        return std::make_unique<KorviSaslServerPlain>(parent);
    }
    if (mechanism == u"DIGEST-MD5") {
        return std::make_unique<KorviSaslServerDigestMd5>(parent);
    }
    if (mechanism == u"ANONYMOUS") {
        return std::make_unique<KorviSaslServerAnonymous>(parent);
    }
    return nullptr;
}

QString KorviSaslServer::username() const
{
    return d->username;
}

void KorviSaslServer::setUsername(const QString &username)
{
    d->username = username;
}

QString KorviSaslServer::password() const
{
    return d->password;
}

void KorviSaslServer::setPassword(const QString &password)
{
    d->password = password;
}

QByteArray KorviSaslServer::passwordDigest() const
{
    return d->passwordDigest;
}

void KorviSaslServer::setPasswordDigest(const QByteArray &digest)
{
    d->passwordDigest = digest;
}

QString KorviSaslServer::realm() const
{
    return d->realm;
}

void KorviSaslServer::setRealm(const QString &realm)
{
    d->realm = realm;
}

void KorviSaslServer::warning(const QString &text)
{
    Q_EMIT logMessage(KorviLogger::WarningMessage, text);
}

KorviSaslServerPlain::KorviSaslServerPlain(QObject *parent)
    : KorviSaslServer(parent)
{ }

KorviSaslServerPlain::~KorviSaslServerPlain() = default;

QString KorviSaslServerPlain::mechanism() const
{
    return u"PLAIN"_s;
}

// Success is never reported from here: well-formed credentials give NeedsCredentials, and the
// verdict is the caller's.
KorviSaslServer::StepResult KorviSaslServerPlain::respond(const QByteArray &request,
                                                          QByteArray &response)
{
    if (m_done) {
        warning(u"KorviSaslServerPlain : Invalid step"_s);
        return Rejected;
    }
    // m_done stays false, so the next call can still bring the credentials.
    if (request.isEmpty()) {
        // An empty challenge asks a client that sent no initial response for its credentials.
        response.clear();
        return SendChallenge;
    }

    // Authorisation identity (ignored), user name, password.
    const auto parts = request.split('\0');
    // Exactly two zero bytes make three parts. An empty authorisation identity still counts as
    // one: zero byte, "ann", zero byte, "pw" gives "", "ann" and "pw".
    if (parts.size() != 3) {
        warning(u"KorviSaslServerPlain : Invalid input"_s);
        return Rejected;
    }
    setUsername(QString::fromUtf8(parts.at(1)));
    setPassword(QString::fromUtf8(parts.at(2)));
    m_done = true;
    response.clear();
    return NeedsCredentials;
}

// The nonce is drawn once per object, so a response made for another attempt does not match.
KorviSaslServerDigestMd5::KorviSaslServerDigestMd5(QObject *parent)
    : KorviSaslServer(parent)
    , m_nonce(KorviSaslDigestMd5::generateNonce())
{ }

KorviSaslServerDigestMd5::~KorviSaslServerDigestMd5() = default;

QString KorviSaslServerDigestMd5::mechanism() const
{
    return u"DIGEST-MD5"_s;
}

// m_step runs from 0 (send the challenge) through 1 (check the response) and 2 (await the client's
// last answer) to 3 (finished). Only a matching digest leads from 1 to 2.
KorviSaslServer::StepResult KorviSaslServerDigestMd5::respond(const QByteArray &request,
                                                              QByteArray &response)
{
    switch (m_step) {
    case 0: {
        // What the client sent first (normally nothing) plays no part.
        KorviSaslDigestMd5::Message challenge;
        challenge[QByteArrayLiteral("nonce")] = m_nonce;
        if (!realm().isEmpty()) {
            challenge[QByteArrayLiteral("realm")] = realm().toUtf8();
        }
        // checkResponse() accepts no other value than this one.
        challenge[QByteArrayLiteral("qop")] = QByteArrayLiteral("auth");
        challenge[QByteArrayLiteral("charset")] = QByteArrayLiteral("utf-8");
        challenge[QByteArrayLiteral("algorithm")] = QByteArrayLiteral("md5-sess");
        m_step = 1;
        response = KorviSaslDigestMd5::serializeMessage(challenge);
        return SendChallenge;
    }
    case 1:
        return checkResponse(request, response);
    case 2:
        // The client's empty answer to rspauth.
        m_step = 3;
        // Success is reported only now, after the client has received rspauth; the content of its
        // answer is not examined.
        response.clear();
        return Authenticated;
    default:
        warning(u"KorviSaslServerDigestMd5 : Invalid step"_s);
        return Rejected;
    }
}

// Checks first what the response is for, then asks for credentials if there are none, and compares
// the digest last. After NeedsCredentials the caller passes the same request again and all checks
// run anew.
KorviSaslServer::StepResult KorviSaslServerDigestMd5::checkResponse(const QByteArray &request,
                                                                    QByteArray &response)
{
    const auto message = KorviSaslDigestMd5::parseMessage(request);
    const QByteArray clientRealm = message.value(QByteArrayLiteral("realm"));
    const QByteArray digestUri = message.value(QByteArrayLiteral("digest-uri"));

    // A missing key reads as an empty value, so a response without qop is rejected here, and one
    // without nonce or nc further down.
    if (message.value(QByteArrayLiteral("qop")) != "auth") {
        warning(u"KorviSaslServerDigestMd5 : Invalid quality of protection"_s);
        return Rejected;
    }

    // Set before NeedsCredentials can be returned, so that the caller can look up the account by
    // username().
    setUsername(QString::fromUtf8(message.value(QByteArrayLiteral("username"))));

    // The digest covers the realm and digest URI the client names, so on its digest alone a
    // response meant for another realm or another server would pass (a relayed login): the
    // response must be for exactly what this object offered.
    const QByteArray ownRealm = realm().toUtf8();
    if (message.value(QByteArrayLiteral("nonce")) != m_nonce) {
        warning(u"KorviSaslServerDigestMd5 : Invalid nonce"_s);
        return Rejected;
    }
    // Each nonce serves a single login, so the count can only be the first.
    if (message.value(QByteArrayLiteral("nc")) != "00000001") {
        warning(u"KorviSaslServerDigestMd5 : Invalid nonce count"_s);
        return Rejected;
    }
    if (clientRealm != ownRealm) {
        warning(u"KorviSaslServerDigestMd5 : Invalid realm"_s);
        return Rejected;
    }
    // With the realm "home" only "xmpp/home" passes.
    if (digestUri != "xmpp/" + ownRealm) {
        warning(u"KorviSaslServerDigestMd5 : Invalid digest URI"_s);
        return Rejected;
    }

    if (password().isEmpty() && passwordDigest().isEmpty()) {
        // m_step is still 1, which lets the repeated request come back to this method.
        return NeedsCredentials;
    }

    m_nc = message.value(QByteArrayLiteral("nc"));
    m_cnonce = message.value(QByteArrayLiteral("cnonce"));
    // A password takes precedence over a stored digest. The digest already contains user name and
    // realm, so it must have been made for this same pair.
    if (!password().isEmpty()) {
        m_secret = KorviSaslDigestMd5::calculateSecret(username(), clientRealm, password());
    } else {
        m_secret = passwordDigest();
    }

    const auto expected = KorviSaslDigestMd5::calculateDigest(
        QByteArrayLiteral("AUTHENTICATE"), digestUri, m_secret, m_nonce, m_cnonce, m_nc);
    // The expected value is recomputed from the secret, so a match shows that the client knows it
    // too.
    if (message.value(QByteArrayLiteral("response")) != expected) {
        return Rejected;
    }

    // The same inputs with an empty method give a different digest, by which the server proves to
    // the client that it knows the secret.
    KorviSaslDigestMd5::Message rspauth;
    rspauth[QByteArrayLiteral("rspauth")]
        = KorviSaslDigestMd5::calculateDigest({}, digestUri, m_secret, m_nonce, m_cnonce, m_nc);
    m_step = 2;
    response = KorviSaslDigestMd5::serializeMessage(rspauth);
    return SendChallenge;
}

KorviSaslServerAnonymous::KorviSaslServerAnonymous(QObject *parent)
    : KorviSaslServer(parent)
{ }

KorviSaslServerAnonymous::~KorviSaslServerAnonymous() = default;

QString KorviSaslServerAnonymous::mechanism() const
{
    return u"ANONYMOUS"_s;
}

// The request is ignored and no user name is set; a second call is rejected.
KorviSaslServer::StepResult KorviSaslServerAnonymous::respond(const QByteArray &,
                                                              QByteArray &response)
{
    if (m_done) {
        warning(u"KorviSaslServerAnonymous : Invalid step"_s);
        return Rejected;
    }
    m_done = true;
    response.clear();
    return Authenticated;
}
