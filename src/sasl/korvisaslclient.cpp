// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisaslclient_p.h"

#include "korvicrypto_p.h"
#include "korvisasldigestmd5_p.h"
#include "korvisaslscram_p.h"

#include <QMessageAuthenticationCode>
#include <QUrl>
#include <QUrlQuery>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Authorisation identity (empty), authentication identity and secret, as PLAIN sends them.
QByteArray plainMessage(const QString &username, const QString &secret)
{
    // Both separators are real NUL bytes, so the name and secret need no escaping: "bob" and "pw"
    // give NUL, bob, NUL, pw, 7 bytes in all.
    QByteArray message;
    message.append('\0');
    message.append(username.toUtf8());
    message.append('\0');
    message.append(secret.toUtf8());
    return message;
}

// QUrlQuery leaves out the "=" of a null value; every item of the answer carries one.
QString nonNull(const QString &value)
{
    // Null and empty strings compare equal in Qt, so the test must be isNull().
    return value.isNull() ? u""_s : value;
}

} // namespace

KorviSaslClient::KorviSaslClient(QObject *parent)
    : KorviLoggable(parent)
{ }

KorviSaslClient::~KorviSaslClient() = default;

// The result has two owners when a parent is given: the QObject parent deletes its children too,
// so the returned pointer must be released or destroyed before the parent goes.
std::unique_ptr<KorviSaslClient> KorviSaslClient::create(const SaslMechanism &mechanism,
                                                         QObject *parent)
{
    // Visitor with one overload per alternative of the mechanism variant. A new alternative
    // without an overload here fails to compile instead of being missed at run time.
    struct Factory
    {
        QObject *parent;

        std::unique_ptr<KorviSaslClient> operator()(SaslAnonymousMechanism) const
        {
            return std::make_unique<KorviSaslClientAnonymous>(parent);
        }
        std::unique_ptr<KorviSaslClient> operator()(SaslXOAuth2Mechanism) const
        {
            return std::make_unique<KorviSaslClientGoogle>(parent);
        }
        std::unique_ptr<KorviSaslClient> operator()(SaslXMessengerOAuth2Mechanism) const
        {
            return std::make_unique<KorviSaslClientWindowsLive>(parent);
        }
        std::unique_ptr<KorviSaslClient> operator()(SaslXFacebookPlatformMechanism) const
        {
            return std::make_unique<KorviSaslClientFacebook>(parent);
        }
        std::unique_ptr<KorviSaslClient> operator()(SaslPlainMechanism) const
        {
            return std::make_unique<KorviSaslClientPlain>(parent);
        }
        std::unique_ptr<KorviSaslClient> operator()(SaslDigestMd5Mechanism) const
        {
            return std::make_unique<KorviSaslClientDigestMd5>(parent);
        }
        std::unique_ptr<KorviSaslClient> operator()(SaslScramMechanism scram) const
        {
            return std::make_unique<KorviSaslClientScram>(scram.algorithm, parent);
        }
        std::unique_ptr<KorviSaslClient> operator()(SaslHtMechanism ht) const
        {
            return std::make_unique<KorviSaslClientHt>(ht, parent);
        }
    };
    return std::visit(Factory {parent}, mechanism.variant());
}

// The defaults here and in isServerVerified() suit mechanisms in which the server proves nothing.
// A class that checks a proof has to override both, or its result stays unseen.
bool KorviSaslClient::hasServerProof() const
{
    return false;
}

bool KorviSaslClient::isServerVerified() const
{
    return false;
}

void KorviSaslClient::warning(const QString &text)
{
    Q_EMIT logMessage(KorviLogger::WarningMessage, text);
}

// X-OAUTH2

KorviSaslClientGoogle::KorviSaslClientGoogle(QObject *parent)
    : KorviSaslClient(parent)
{ }

void KorviSaslClientGoogle::setCredentials(const CredentialData &credentials)
{
    m_accessToken = credentials.googleAccessToken;
}

SaslMechanism KorviSaslClientGoogle::mechanism() const
{
    return SaslXOAuth2Mechanism {};
}

// The whole exchange is one message, so the challenge is ignored and a second call fails. User
// name and credentials must be set before the call, as they are read here.
std::optional<QByteArray> KorviSaslClientGoogle::respond(const QByteArray &)
{
    if (m_done) {
        warning(u"KorviSaslClientGoogle : Invalid step"_s);
        return std::nullopt;
    }
    m_done = true;
    return plainMessage(username(), m_accessToken);
}

// X-MESSENGER-OAUTH2

KorviSaslClientWindowsLive::KorviSaslClientWindowsLive(QObject *parent)
    : KorviSaslClient(parent)
{ }

void KorviSaslClientWindowsLive::setCredentials(const CredentialData &credentials)
{
    m_accessToken = credentials.windowsLiveAccessToken;
}

SaslMechanism KorviSaslClientWindowsLive::mechanism() const
{
    return SaslXMessengerOAuth2Mechanism {};
}

// Only the token is sent; the user name plays no part in this mechanism's answer.
std::optional<QByteArray> KorviSaslClientWindowsLive::respond(const QByteArray &)
{
    if (m_done) {
        warning(u"KorviSaslClientWindowsLive : Invalid step"_s);
        return std::nullopt;
    }
    m_done = true;
    // The token is held Base64-encoded; the raw bytes go out.
    return QByteArray::fromBase64(m_accessToken.toLatin1());
}

// X-FACEBOOK-PLATFORM

KorviSaslClientFacebook::KorviSaslClientFacebook(QObject *parent)
    : KorviSaslClient(parent)
{ }

void KorviSaslClientFacebook::setCredentials(const CredentialData &credentials)
{
    m_accessToken = credentials.facebookAccessToken;
    m_appId = credentials.facebookAppId;
}

SaslMechanism KorviSaslClientFacebook::mechanism() const
{
    return SaslXFacebookPlatformMechanism {};
}

// Needs two calls: the first gives the empty initial response, the second answers the server's
// challenge. Later calls fail.
std::optional<QByteArray> KorviSaslClientFacebook::respond(const QByteArray &challenge)
{
    if (m_step == 0) {
        m_step = 1;
        return QByteArray();
    }
    if (m_step == 1) {
        // The challenge has the form of a URL query, such as "method=m&nonce=7". If either item is
        // missing, the step stays at 1.
        const QUrlQuery request(QString::fromUtf8(challenge));
        if (!request.hasQueryItem(u"method"_s) || !request.hasQueryItem(u"nonce"_s)) {
            warning(u"KorviSaslClientFacebook : Invalid challenge, nonce or method missing"_s);
            return std::nullopt;
        }

        // Items are written in the order they are added. With token T, app id 5 and the challenge
        // "method=m&nonce=7" the answer is
        // "access_token=T&api_key=5&call_id=&method=m&nonce=7&v=1.0".
        QUrlQuery response;
        response.addQueryItem(u"access_token"_s, nonNull(m_accessToken));
        response.addQueryItem(u"api_key"_s, nonNull(m_appId));
        response.addQueryItem(u"call_id"_s, u""_s);
        response.addQueryItem(u"method"_s, nonNull(request.queryItemValue(u"method"_s)));
        response.addQueryItem(u"nonce"_s, nonNull(request.queryItemValue(u"nonce"_s)));
        response.addQueryItem(u"v"_s, u"1.0"_s);

        m_step = 2;
        return response.query(QUrl::PrettyDecoded).toUtf8();
    }
    warning(u"KorviSaslClientFacebook : Invalid step"_s);
    return std::nullopt;
}

// ANONYMOUS

KorviSaslClientAnonymous::KorviSaslClientAnonymous(QObject *parent)
    : KorviSaslClient(parent)
{ }

// This mechanism proves no identity, so there is nothing to copy.
void KorviSaslClientAnonymous::setCredentials(const CredentialData &) { }

SaslMechanism KorviSaslClientAnonymous::mechanism() const
{
    return SaslAnonymousMechanism {};
}

std::optional<QByteArray> KorviSaslClientAnonymous::respond(const QByteArray &)
{
    if (m_done) {
        warning(u"KorviSaslClientAnonymous : Invalid step"_s);
        return std::nullopt;
    }
    m_done = true;
    // An empty array inside the optional means "answered with nothing"; std::nullopt would tell
    // the caller that the exchange failed.
    return QByteArray();
}

// PLAIN

KorviSaslClientPlain::KorviSaslClientPlain(QObject *parent)
    : KorviSaslClient(parent)
{ }

void KorviSaslClientPlain::setCredentials(const CredentialData &credentials)
{
    m_password = credentials.password;
}

SaslMechanism KorviSaslClientPlain::mechanism() const
{
    return SaslPlainMechanism {};
}

std::optional<QByteArray> KorviSaslClientPlain::respond(const QByteArray &)
{
    if (m_done) {
        warning(u"KorviSaslClientPlain : Invalid step"_s);
        return std::nullopt;
    }
    m_done = true;
    return plainMessage(username(), m_password);
}

// HT-*

KorviSaslClientHt::KorviSaslClientHt(SaslHtMechanism mechanism, QObject *parent)
    : KorviSaslClient(parent)
    , m_mechanism(mechanism)
{ }

void KorviSaslClientHt::setCredentials(const CredentialData &credentials)
{
    m_token = credentials.htToken;
}

SaslMechanism KorviSaslClientHt::mechanism() const
{
    return m_mechanism;
}

// Describes the mechanism, not the progress of the exchange, so it is true from the start;
// isServerVerified() tells whether the proof has matched.
bool KorviSaslClientHt::hasServerProof() const
{
    return true;
}

bool KorviSaslClientHt::isServerVerified() const
{
    return m_verified;
}

// Without channel binding a proof covers the fixed text alone.
QByteArray KorviSaslClientHt::proof(const QByteArray &text) const
{
    // The token's secret is the HMAC key and the text is the message. m_token is dereferenced
    // unchecked, so callers must first make sure it is set, as respond() does.
    QMessageAuthenticationCode hmac(hashAlgorithm(m_mechanism.hashAlgorithm),
                                    m_token->secret.toUtf8());
    hmac.addData(text);
    return hmac.result();
}

// Called twice in a successful login: first with an empty challenge for the initial response, then
// with the server's proof. Failures are reported by the missing value alone, without a log
// message.
std::optional<QByteArray> KorviSaslClientHt::respond(const QByteArray &challenge)
{
    // A token is bound to the mechanism it was issued for, so one for another hash or channel
    // binding is refused before any proof is computed from it.
    if (!m_token || m_token->mechanism != m_mechanism) {
        return std::nullopt;
    }
    switch (m_step) {
    case 0: {
        // The client speaks first here. Data from the server at this point is refused, and the
        // step stays at 0.
        if (!challenge.isEmpty()) {
            return std::nullopt;
        }
        m_step = 1;
        // The answer is the user name, a NUL byte and the raw HMAC, not its hex form. For "bob"
        // with SHA-256 that is 3 + 1 + 32 = 36 bytes.
        QByteArray response = username().toUtf8();
        response.append('\0');
        response.append(proof("Initiator"));
        return response;
    }
    case 1:
        // One proof of the server is checked, whatever the outcome.
        m_step = 2;
        // The two sides prove the same secret over different texts, so the client's own proof sent
        // back does not match here. The comparison takes constant time so that its duration does
        // not show how many leading bytes were right.
        m_verified = Crypto::constTimeEqual(challenge, proof("Responder"));
        if (!m_verified) {
            return std::nullopt;
        }
        // Nothing is left to send. The empty answer signals a match, and isServerVerified() is
        // true from now on.
        return QByteArray();
    default:
        return std::nullopt;
    }
}
