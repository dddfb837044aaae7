// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviattentionmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korvirostermanager.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

// Limits how many attention requests per sender are reported, and sends such requests. An incoming
// message is first filtered, then admit() either records it or refuses it, which decides the
// signal emitted. Admitted requests sit in one time-ordered list with a per-sender count beside
// it, and both must change together. A single timer follows the oldest entry, and expire() drops
// it and rearms the timer for the next.
struct RecentAttentionRequest
{
    QString jid;
    QDateTime receivedAt;
};

} // namespace

class KorviAttentionManagerPrivate
{
public:
    // The default QTime(0, 15, 0) gives 900000. A QTime stays below 24 hours, so the result fits
    // the int interval that QTimer takes.
    qint64 windowMs() const
    {
        return allowedAttemptsTimeInterval.isValid()
            ? allowedAttemptsTimeInterval.msecsSinceStartOfDay()
            : 0;
    }

    bool admit(const QString &bareJid);
    void expire();
    void forgetOldest();

    quint8 allowedAttempts = 3;
    QTime allowedAttemptsTimeInterval;
    // The admitted requests still inside the window, oldest first, of all senders; and how many
    // of them each sender has.
    QList<RecentAttentionRequest> recentRequests;
    QHash<QString, int> recentCounts;
    // Runs while recentRequests has entries. Owned by the manager as its QObject parent.
    QTimer *expiryTimer = nullptr;
};

bool KorviAttentionManagerPrivate::admit(const QString &bareJid)
{
    // Creates a zero entry for an unknown sender. The reference is valid only until recentCounts
    // changes.
    auto &count = recentCounts[bareJid];
    // With a limit of 3, counts 0, 1 and 2 are admitted and the fourth request is refused. The
    // count can exceed a limit that was lowered meanwhile, hence >=.
    if (count >= allowedAttempts) {
        // Rate-limited requests are not remembered: a flood does not extend the window.
        if (count == 0) {
            recentCounts.remove(bareJid);
        }
        return false;
    }
    ++count;
    recentRequests.append({bareJid, QDateTime::currentDateTimeUtc()});
    // A running timer is already set for an older request and must not be pushed back.
    if (!expiryTimer->isActive()) {
        expiryTimer->start(windowMs());
    }
    return true;
}

void KorviAttentionManagerPrivate::forgetOldest()
{
    // Needs a non-empty list.
    const auto oldest = recentRequests.takeFirst();
    const auto it = recentCounts.find(oldest.jid);
    // Erasing at zero keeps the hash limited to senders that still have a request in the list.
    if (it != recentCounts.end() && --*it <= 0) {
        recentCounts.erase(it);
    }
}

void KorviAttentionManagerPrivate::expire()
{
    // The timer firing means the oldest entry is due, so it goes without a check of its age. With
    // a 900000 ms window and requests at 0 s and 60 s, the first goes at 900 s; the second is then
    // 840000 ms old, so the timer is set to 60000.
    while (!recentRequests.isEmpty()) {
        forgetOldest();
        if (recentRequests.isEmpty()) {
            break;
        }
        const auto age
            = recentRequests.constFirst().receivedAt.msecsTo(QDateTime::currentDateTimeUtc());
        if (const auto remaining = windowMs() - age; remaining >= 1) {
            expiryTimer->start(remaining);
            return;
        }
    }
    expiryTimer->stop();
}

KorviAttentionManager::KorviAttentionManager(quint8 allowedAttempts, QTime timeFrame)
    : d(std::make_unique<KorviAttentionManagerPrivate>())
{
    d->allowedAttempts = allowedAttempts;
    d->allowedAttemptsTimeInterval = timeFrame;
    d->expiryTimer = new QTimer(this);
    connect(d->expiryTimer, &QTimer::timeout, this, [this] { d->expire(); });
}

KorviAttentionManager::~KorviAttentionManager() = default;

quint8 KorviAttentionManager::allowedAttempts() const
{
    return d->allowedAttempts;
}

void KorviAttentionManager::setAllowedAttempts(quint8 allowedAttempts)
{
    d->allowedAttempts = allowedAttempts;
}

QTime KorviAttentionManager::allowedAttemptsTimeInterval() const
{
    return d->allowedAttemptsTimeInterval;
}

void KorviAttentionManager::setAllowedAttemptsTimeInterval(QTime interval)
{
    d->allowedAttemptsTimeInterval = interval;
}

QList<QString> KorviAttentionManager::discoveryFeatures() const
{
    return {u"urn:xmpp:attention:0"_s};
}

QString KorviAttentionManager::requestAttention(const QString &jid, const QString &message)
{
    if (!client()) {
        return {};
    }
    KorviMessage request;
    request.setType(KorviMessage::Chat);
    // The same id serves as stanza id and origin id, and is what the caller gets back.
    const auto id = KorviUtils::generateStanzaUuid();
    request.setId(id);
    request.setOriginId(id);
    request.setTo(jid);
    request.setBody(message);
    request.setAttentionRequested(true);
    return client()->sendPacket(request) ? id : QString();
}

void KorviAttentionManager::handleMessageReceived(const KorviMessage &message)
{
    // These checks come before admit(), so ignored messages use up none of the sender's allowance.
    if (!message.isAttentionRequested() || !message.stamp().isNull() || !client()) {
        return;
    }
    const auto bareJid = KorviUtils::jidToBareJid(message.from());
    if (Korvi::Private::isSameJid(bareJid, client()->configuration().jidBare())) {
        return;
    }
    // Counted per account, however its address is spelt.
    if (!d->admit(Korvi::Private::comparableJid(bareJid))) {
        Q_EMIT attentionRequestRateLimited(message);
        return;
    }
    // The roster is looked up for each request, so a roster manager added or removed later is
    // respected. An entry with an empty bare JID means the sender is not in it.
    const auto *roster = client()->findExtension<KorviRosterManager>();
    Q_EMIT attentionRequested(message,
                              roster && !roster->getRosterEntry(bareJid).bareJid().isEmpty());
}

void KorviAttentionManager::onRegistered(KorviClient *client)
{
    connect(client, &KorviClient::messageReceived, this,
            &KorviAttentionManager::handleMessageReceived);
}

void KorviAttentionManager::onUnregistered(KorviClient *client)
{
    disconnect(client, &KorviClient::messageReceived, this,
               &KorviAttentionManager::handleMessageReceived);
}
