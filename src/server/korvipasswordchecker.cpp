// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipasswordchecker.h"

#include "korvicrypto_p.h"
#include "korvisasldigestmd5_p.h"

#include <QMetaObject>

// Holds the plain data of password requests and replies, and the default checks built on a stored
// password. checkPassword() and getDigest() both ask getPassword() for the stored text, put either
// an error or a result into a new reply, and return it unfinished. finishLater() then queues
// finish(), which sets the finished flag and emits the signal from the event loop.
QString KorviPasswordRequest::domain() const
{
    return m_domain;
}

void KorviPasswordRequest::setDomain(const QString &domain)
{
    m_domain = domain;
}

QString KorviPasswordRequest::password() const
{
    return m_password;
}

void KorviPasswordRequest::setPassword(const QString &password)
{
    m_password = password;
}

QString KorviPasswordRequest::username() const
{
    return m_username;
}

void KorviPasswordRequest::setUsername(const QString &username)
{
    m_username = username;
}

KorviPasswordReply::KorviPasswordReply(QObject *parent)
    : QObject(parent)
{ }

KorviPasswordReply::~KorviPasswordReply() = default;

QByteArray KorviPasswordReply::digest() const
{
    return m_digest;
}

void KorviPasswordReply::setDigest(const QByteArray &digest)
{
    m_digest = digest;
}

QString KorviPasswordReply::password() const
{
    return m_password;
}

void KorviPasswordReply::setPassword(const QString &password)
{
    m_password = password;
}

KorviPasswordReply::Error KorviPasswordReply::error() const
{
    return m_error;
}

void KorviPasswordReply::setError(Error error)
{
    m_error = error;
}

bool KorviPasswordReply::isFinished() const
{
    return m_finished;
}

void KorviPasswordReply::finish()
{
    // Set before the signal, so that a slot asking isFinished() already sees true.
    m_finished = true;
    Q_EMIT finished();
}

void KorviPasswordReply::finishLater()
{
    QMetaObject::invokeMethod(this, &KorviPasswordReply::finish, Qt::QueuedConnection);
}

KorviPasswordReply *KorviPasswordChecker::checkPassword(const KorviPasswordRequest &request)
{
    auto *reply = new KorviPasswordReply;
    QString stored;
    const auto result = getPassword(request, stored);
    // An error of the store is passed on unchanged, so an unreachable store is not reported as a
    // wrong password.
    if (result != KorviPasswordReply::NoError) {
        reply->setError(result);
    } else if (request.password().isEmpty()
               // In constant time, so that the time of an answer tells nothing of the password.
               || !Korvi::Private::Crypto::constTimeEqual(request.password().toUtf8(),
                                                          stored.toUtf8())) {
        reply->setError(KorviPasswordReply::NotAuthorized);
    }
    // Queued rather than direct: the caller gets the reply only on return and could not have
    // connected to finished() before.
    reply->finishLater();
    return reply;
}

KorviPasswordReply *KorviPasswordChecker::getDigest(const KorviPasswordRequest &request)
{
    auto *reply = new KorviPasswordReply;
    QString stored;
    const auto result = getPassword(request, stored);
    if (result != KorviPasswordReply::NoError) {
        reply->setError(result);
    } else if (stored.isEmpty()) {
        // An empty password never matches.
        reply->setError(KorviPasswordReply::NotAuthorized);
    } else {
        // The password in the request plays no part here; only user name, domain and stored
        // password enter the digest.
        reply->setDigest(KorviSaslDigestMd5::calculateSecret(request.username(),
                                                             request.domain().toUtf8(), stored));
    }
    reply->finishLater();
    return reply;
}

bool KorviPasswordChecker::hasGetPassword() const
{
    // Has to change together with getPassword(): a subclass that overrides only one of them
    // announces something it does not do.
    return false;
}

KorviPasswordReply::Error KorviPasswordChecker::getPassword(const KorviPasswordRequest &, QString &)
{
    return KorviPasswordReply::TemporaryAuthFailure;
}
