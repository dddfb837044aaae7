// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// What the server asks a password checker about: an account, and the password a client offered
// (empty when the server asks for a digest).
class KORVICORE_EXPORT KorviPasswordRequest
{
public:
    // The domain the account belongs to (the server's domain).
    QString domain() const;
    void setDomain(const QString &domain);

    // The password the client offered; empty for a digest request.
    QString password() const;
    void setPassword(const QString &password);

    // The local part of the account's JID.
    QString username() const;
    void setUsername(const QString &username);

private:
    QString m_domain;
    QString m_password;
    QString m_username;
};

// The answer of a password checker. It finishes asynchronously, so that a checker can consult a
// slow store without blocking the server's thread; the receiver of a reply owns and deletes it.
class KORVICORE_EXPORT KorviPasswordReply : public QObject
{
    Q_OBJECT
public:
    enum Error : qint32 {
        // The check succeeded.
        NoError,
        // Wrong password or unknown account.
        NotAuthorized,
        // The checker cannot decide now (for example its store is unreachable).
        TemporaryAuthFailure,
    };
    Q_ENUM(Error)

    explicit KorviPasswordReply(QObject *parent = nullptr);
    ~KorviPasswordReply() override;

    // The credential digest, the answer to a digest request.
    QByteArray digest() const;
    void setDigest(const QByteArray &digest);

    // A password the checker chose to report back.
    QString password() const;
    void setPassword(const QString &password);

    Error error() const;
    void setError(Error error);

    bool isFinished() const;

public Q_SLOTS:
    // Marks the reply finished and emits finished() at once.
    void finish();
    // Does what finish() does from the event loop of the reply's thread. Nothing is emitted when
    // the reply is deleted before that.
    void finishLater();

Q_SIGNALS:
    void finished();

private:
    QByteArray m_digest;
    QString m_password;
    Error m_error = NoError;
    bool m_finished = false;
};

// The application's account check, which the server hands to its client streams. Derive from it
// and override getPassword() to give both PLAIN and DIGEST-MD5 logins a store of passwords, or
// checkPassword() (and keep hasGetPassword() false) to verify passwords elsewhere.
//
// The application owns the checker and keeps it alive as long as the server and its streams;
// the library never deletes it. A reply must not emit finished() before the call that created it
// has returned: an answer known at once is finished with finishLater().
class KORVICORE_EXPORT KorviPasswordChecker
{
public:
    // Checks the request's password against getPassword() (in constant time; an empty password
    // never matches); a new reply without a parent.
    virtual KorviPasswordReply *checkPassword(const KorviPasswordRequest &request);
    // The DIGEST-MD5 credential digest of the account: the binary MD5 of the text
    // "username:domain:password" with the password from getPassword(), user name and password in
    // ISO 8859-1 when it can hold them and in UTF-8 otherwise; a new reply without a parent,
    // carrying getPassword()'s error when it fails and NotAuthorized for an empty password.
    virtual KorviPasswordReply *getDigest(const KorviPasswordRequest &request);
    // Whether getPassword() is implemented, so that the server may offer DIGEST-MD5.
    virtual bool hasGetPassword() const;

protected:
    // The stored password of the requested account. The default answers TemporaryAuthFailure.
    virtual KorviPasswordReply::Error getPassword(const KorviPasswordRequest &request,
                                                  QString &password);
};
