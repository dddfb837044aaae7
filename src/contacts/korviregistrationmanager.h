// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvidataform.h"
#include "korviregisteriq.h"
#include "korvistanza.h"

#include <memory>

class KorviRegistrationManagerPrivate;

// In-band registration (XEP-0077): registers a new account while the connection is set up, in
// place of authentication; asks the server or another service for its registration form and
// submits it; changes the account's password; deletes the account. Every outcome is reported
// through a signal.
//
// Only the entity a request went to can answer it. Nothing that carries a password goes over a
// stream without TLS unless the configuration says KorviConfiguration::NoTls.
//
// Registering on connect: enable it, optionally cache the filled-in request, and connect. The
// stream's features bring the form (registrationFormReceived()) or send the cached request; fill
// the form in, cache it with setRegistrationFormToSend() and call sendCachedRegistrationForm().
// After registrationSucceeded() disconnect, disable registering on connect and connect again
// with the new account.
class KORVICORE_EXPORT KorviRegistrationManager : public KorviClientExtension
{
    Q_OBJECT
    Q_PROPERTY(bool supportedByServer READ supportedByServer NOTIFY supportedByServerChanged)

public:
    KorviRegistrationManager();
    ~KorviRegistrationManager() override;

    // "jabber:iq:register"
    QList<QString> discoveryFeatures() const override;

    // Whether the own server announces in-band registration; learnt on each connection when the
    // client has a discovery manager, false while disconnected.
    bool supportedByServer() const;
    void setSupportedByServer(bool supportedByServer);

    // Register instead of authenticating when the next stream's features arrive. Changes the
    // client's ignored stream errors (connection-timeout while enabled) when registered.
    bool registerOnConnectEnabled() const;
    void setRegisterOnConnectEnabled(bool enabled);

    // The request sendCachedRegistrationForm() sends: a copy of `iq` (user name, password,
    // e-mail, form, as filled in), or a request holding only `form`.
    void setRegistrationFormToSend(const KorviRegisterIq &iq);
    void setRegistrationFormToSend(const KorviDataForm &form);

    // The operations below need the manager to be registered with a client; without one they
    // only log a warning.
    //
    // Sends the cached request as a "set" (its form as a "submit" form) and empties the cache;
    // answered through registrationSucceeded() or registrationFailed().
    void sendCachedRegistrationForm();
    // Asks `service` (the own server for an empty JID) for its registration form; answered
    // through registrationFormReceived() or registrationFailed().
    void requestRegistrationForm(const QString &service = {});
    // Asks the server to change the account's password; answered through passwordChanged() (the
    // configuration holds the new password then) or passwordChangeFailed(). A change still
    // waiting for its answer is forgotten.
    void changePassword(const QString &newPassword);
    // Asks the server to remove the account; answered through accountDeleted() or
    // accountDeletionFailed().
    void deleteAccount();

    // Takes the stream features while registering on connect.
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

Q_SIGNALS:
    void supportedByServerChanged();
    void passwordChanged(const QString &newPassword);
    void passwordChangeFailed(KorviStanza::Error error);
    // The form answering requestRegistrationForm().
    void registrationFormReceived(const KorviRegisterIq &iq);
    // The server confirmed the removal, or closed the stream as it does after one. Once per
    // removal.
    void accountDeleted();
    // The server refused the removal, or the connection ended without its confirmation (the
    // account may or may not be gone then).
    void accountDeletionFailed(KorviStanza::Error error);
    void registrationSucceeded();
    // The service refused the registration or the form request, the request could not be
    // completed, the server offers no registration on connect, or the stream is not encrypted.
    void registrationFailed(const KorviStanza::Error &error);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    std::unique_ptr<KorviRegistrationManagerPrivate> d;

    friend class KorviRegistrationManagerPrivate;
};
