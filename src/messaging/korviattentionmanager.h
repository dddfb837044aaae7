// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvimessage.h"

#include <QString>
#include <QTime>

#include <memory>

class KorviAttentionManagerPrivate;

// Attention (XEP-0224, "urn:xmpp:attention:0"): asks a contact's client to get the contact's
// attention, and reports such requests from others.
//
// Each sender (by bare JID) gets at most allowedAttempts() requests reported within
// allowedAttemptsTimeInterval(); further ones are reported as rate-limited and do not count.
// Requests that arrive late (with a delay stamp, such as from offline storage) and requests from
// the own account are ignored.
class KORVICORE_EXPORT KorviAttentionManager : public KorviClientExtension
{
    Q_OBJECT

public:
    // By default three requests per sender within 15 minutes.
    explicit KorviAttentionManager(quint8 allowedAttempts = 3, QTime timeFrame = QTime(0, 15, 0));
    ~KorviAttentionManager() override;

    // Requests per sender reported within the window; 0 rate-limits every request.
    quint8 allowedAttempts() const;
    void setAllowedAttempts(quint8 allowedAttempts);

    // The window, as the time since midnight (an invalid time counts as zero). A change applies
    // from the next request or expiry on.
    QTime allowedAttemptsTimeInterval() const;
    void setAllowedAttemptsTimeInterval(QTime interval);

    // "urn:xmpp:attention:0".
    QList<QString> discoveryFeatures() const override;

    // Sends a chat message to `jid` that requests attention, with `message` as its body. Returns
    // the message's id, or an empty string when it could not be written.
    Q_INVOKABLE QString requestAttention(const QString &jid, const QString &message = {});

public Q_SLOTS:
    // Looks at every message the client reports as received.
    void handleMessageReceived(const KorviMessage &message);

Q_SIGNALS:
    // A request to be reported; `isTrusted` when the sender's bare JID is in the roster of the
    // client's roster manager (false without one).
    void attentionRequested(const KorviMessage &message, bool isTrusted);
    // A request beyond the sender's allowance.
    void attentionRequestRateLimited(const KorviMessage &message);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    std::unique_ptr<KorviAttentionManagerPrivate> d;
};
