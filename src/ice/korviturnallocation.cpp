// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviturnallocation.h"

#include "korviice_p.h"
#include "korvilifeguard_p.h"
#include "korvistunmessage.h"
#include "korvistuntransaction.h"
#include "korviutils.h"

#include <QCryptographicHash>
#include <QMap>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <limits>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Obtains a relay address from a TURN server over one UDP socket, keeps it alive and moves peers'
// datagrams through it. Requests normally go through sendStunMessage() as transactions, whose
// sends come back to writeStun() and whose end reaches handleTransactionFinished(), where the
// answer decides the next state. Incoming datagrams pass from readyRead() to handleDatagram(),
// which emits them as peer data or hands them to the pending transaction they answer. One timer
// renews the allocation, another the channels. Releases that cannot wait for the event loop bypass
// the transactions and are written directly.
constexpr quint16 FirstChannel = 0x4000;
constexpr quint16 LastChannel = 0x7FFF;
// What a permission lives on the server (RFC 8656, 9): a ChannelBind refreshes its channel (600 s)
// and its peer's permission, so channels are bound again well before the permission ends.
constexpr std::chrono::milliseconds PermissionLifetime = std::chrono::seconds(300);
// In seconds, as in the LIFETIME attribute. It is what the Allocate asks for and what stays in
// force when an answer names no lifetime.
constexpr quint32 DefaultLifetime = 600;
constexpr quint8 UdpProtocol = 17;
constexpr int Unauthorized = 401;
constexpr int StaleNonce = 438;
// Datagrams held for a peer whose channel the server has not confirmed yet.
constexpr int MaxHeldDatagrams = 16;

} // namespace

// One pending request, with what its answer needs.
struct TurnRequest
{
    KorviStunTransaction *transaction;
    // It went out with MESSAGE-INTEGRITY, so only a signed answer counts.
    bool authenticated;
    // It repeats a request that the server refused for its nonce: no second repetition.
    bool retried;
};

class KorviTurnAllocationPrivate
{
public:
    QUdpSocket *socket = nullptr;
    QTimer *refreshTimer = nullptr;
    QTimer *channelTimer = nullptr;
    std::chrono::milliseconds permissionLifetime = PermissionLifetime;
    QString password;
    QString username;
    QHostAddress relayedHost;
    quint16 relayedPort = 0;
    QHostAddress turnHost;
    quint16 turnPort = 0;
    quint16 nextChannel = FirstChannel;
    // Bound channel number → peer; at most LastChannel - FirstChannel + 1 entries, since channel
    // numbers are never reused within one allocation.
    QMap<quint16, std::pair<QHostAddress, quint16>> channels;
    // Frames for channels whose first ChannelBind is not answered yet: the server drops
    // ChannelData on a channel it does not know, so they wait. An entry exists exactly while the
    // bind is pending; at most MaxHeldDatagrams frames each, later ones are dropped.
    QMap<quint16, QList<QByteArray>> held;
    quint32 lifetime = DefaultLifetime;
    // Empty until a refusal supplies the nonce and realm to derive it from. Elsewhere a non-empty
    // key is read as "requests are signed", and therefore as "the server may hold an allocation".
    QByteArray key;
    QString realm;
    QByteArray nonce;
    KorviTurnAllocation::AllocationState state = KorviTurnAllocation::Unconnected;
    // The transactions not yet finished. They are children of the allocation, but whoever takes
    // one off this list also has to delete it.
    QList<TurnRequest> transactions;
    // The request being sent is a repetition after a nonce refusal.
    bool sendingRetry = false;
    // The release of disconnectFromHost() and whether it went out at least once.
    QByteArray releaseId;
    bool releaseSent = false;

    void addCredentials(KorviStunMessage &message) const
    {
        message.setNonce(nonce);
        message.setRealm(realm);
        message.setUsername(username);
    }

    // A Refresh with lifetime 0 asks the server to drop the allocation. Each call makes a new id,
    // so a caller that wants to recognise the request later must keep that id.
    KorviStunMessage releaseRequest() const
    {
        KorviStunMessage request;
        request.setType(KorviStunMessage::Refresh);
        request.setId(KorviUtils::generateRandomBytes(12));
        request.setLifetime(0);
        addCredentials(request);
        return request;
    }

    // Four fifths of a permission's life: a refresh that is lost once is repeated in time.
    std::chrono::milliseconds channelRefreshInterval() const { return permissionLifetime * 4 / 5; }

    // The channel timer has to follow the new value: 300 s gives an interval of 240 s, 1 s gives
    // 800 ms.
    static void setPermissionLifetime(KorviTurnAllocation *allocation,
                                      std::chrono::milliseconds lifetime)
    {
        auto *d = allocation->d.get();
        d->permissionLifetime = lifetime;
        d->channelTimer->setInterval(d->channelRefreshInterval());
    }

    void startRefreshTimer()
    {
        // Refresh a minute before the end, but never earlier than half-way.
        const qint64 lifetimeMs = qint64(lifetime) * 1000;
        // A lifetime of 600 s gives max(540, 300) = 540 s, one of 90 s gives max(30, 45) = 45 s;
        // the two rules meet at 120 s. The upper bound matters because the lifetime comes from the
        // server: a 32-bit number of seconds can exceed the milliseconds an int holds.
        refreshTimer->start(int(std::clamp<qint64>(std::max(lifetimeMs - 60000, lifetimeMs / 2), 0,
                                                   std::numeric_limits<int>::max())));
    }
};

KorviTurnAllocation::KorviTurnAllocation(QObject *parent)
    : KorviIceTransport(parent)
    , d(std::make_unique<KorviTurnAllocationPrivate>())
{
    d->socket = new QUdpSocket(this);
    d->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(d->socket, &QUdpSocket::readyRead, this, &KorviTurnAllocation::readyRead);

    d->refreshTimer = new QTimer(this);
    d->refreshTimer->setSingleShot(true);
    connect(d->refreshTimer, &QTimer::timeout, this, &KorviTurnAllocation::refresh);

    d->channelTimer = new QTimer(this);
    d->channelTimer->setInterval(d->channelRefreshInterval());
    connect(d->channelTimer, &QTimer::timeout, this, &KorviTurnAllocation::refreshChannels);
}

KorviTurnAllocation::~KorviTurnAllocation()
{
    // A transaction would die with this object before its first send: the release goes out
    // once, now, unless disconnectFromHost() sent it already.
    if (d->state == Connected || (d->state == Closing && !d->releaseSent)
        || (d->state == Connecting && !d->key.isEmpty())) {
        writeStun(d->releaseRequest());
    }
    // Left to the QObject base class, these children would be deleted only after `d` is gone.
    // Deleting a transaction does not emit finished(), so no callback runs here.
    for (const auto &pending : std::as_const(d->transactions)) {
        delete pending.transaction;
    }
    d->transactions.clear();
}

void KorviTurnAllocation::setServer(const QHostAddress &host, quint16 port)
{
    d->turnHost = host;
    d->turnPort = port;
}

void KorviTurnAllocation::setUser(const QString &user)
{
    d->username = user;
}

void KorviTurnAllocation::setPassword(const QString &password)
{
    d->password = password;
}

KorviTurnAllocation::AllocationState KorviTurnAllocation::state() const
{
    return d->state;
}

QHostAddress KorviTurnAllocation::relayedHost() const
{
    return d->relayedHost;
}

quint16 KorviTurnAllocation::relayedPort() const
{
    return d->relayedPort;
}

KorviJingleCandidate KorviTurnAllocation::localCandidate(int component) const
{
    KorviJingleCandidate candidate;
    candidate.setComponent(component);
    candidate.setHost(d->relayedHost);
    candidate.setId(KorviUtils::generateStanzaHash(10));
    candidate.setPort(d->relayedPort);
    candidate.setProtocol(u"udp"_s);
    candidate.setType(KorviJingleCandidate::Relayed);
    candidate.setPriority(candidatePriority(KorviJingleCandidate::Relayed, component));
    candidate.setFoundation(
        computeFoundation(KorviJingleCandidate::Relayed, u"udp"_s, d->relayedHost));
    return candidate;
}

qint64 KorviTurnAllocation::writeDatagram(const QByteArray &data, const QHostAddress &host,
                                          quint16 port)
{
    // The frame's length field has 16 bits, which sets the upper limit on the size.
    if (d->state != Connected || data.isEmpty() || data.size() > 0xFFFF) {
        return -1;
    }
    std::optional<quint16> channel;
    // The map is keyed by channel number for the incoming direction, so finding the channel of a
    // peer takes a walk over the entries.
    for (auto it = d->channels.cbegin(); it != d->channels.cend(); ++it) {
        if (it.value().first == host && it.value().second == port) {
            channel = it.key();
            break;
        }
    }
    if (!channel) {
        if (d->nextChannel > LastChannel) {
            return -1;
        }
        // The number is spent even if the server refuses the bind: the peer's next datagram then
        // takes a new one. After 0x7FFF the counter stands at 0x8000, which still fits and
        // triggers the check above.
        channel = d->nextChannel++;
        d->channels.insert(*channel, {host, port});
        // The empty list marks the bind as pending. It must be there before the lookup below, so
        // that the datagram that caused the bind is held as well.
        d->held.insert(*channel, {});

        KorviStunMessage request;
        request.setType(KorviStunMessage::ChannelBind);
        request.setId(KorviUtils::generateRandomBytes(12));
        d->addCredentials(request);
        request.setChannelNumber(*channel);
        request.xorPeerHost = host;
        request.xorPeerPort = port;
        sendStunMessage(std::move(request));
        // One period serves all channels. A running timer is left alone, since restarting it for
        // each new peer would push back the renewal of older channels; a channel added midway is
        // merely renewed early.
        if (!d->channelTimer->isActive()) {
            d->channelTimer->start();
        }
    }

    // A held datagram counts as accepted: the caller gets its full size although nothing has been
    // sent yet.
    const auto held = d->held.find(*channel);
    if (held != d->held.end()) {
        if (held->size() >= MaxHeldDatagrams) {
            return -1;
        }
        held->append(data);
        return data.size();
    }
    return writeFrame(*channel, data) ? data.size() : -1;
}

// Puts the four-byte ChannelData header, channel number and payload length in network byte order,
// before the payload. Three bytes on channel 0x4000 become 40 00 00 03 and the data, 7 bytes in
// all, without padding. A partial write counts as failure.
bool KorviTurnAllocation::writeFrame(quint16 channel, const QByteArray &data)
{
    QByteArray frame(4 + data.size(), Qt::Uninitialized);
    qToBigEndian<quint16>(channel, frame.data());
    qToBigEndian<quint16>(quint16(data.size()), frame.data() + 2);
    std::copy(data.cbegin(), data.cend(), frame.begin() + 4);
    return d->socket->writeDatagram(frame, d->turnHost, d->turnPort) == frame.size();
}

void KorviTurnAllocation::handleDatagram(const QByteArray &datagram, const QHostAddress &host,
                                         quint16 port)
{
    if (host != d->turnHost || port != d->turnPort) {
        return;
    }

    // The two top bits tell the formats apart: channel numbers 0x4000 to 0x7FFF start with 01,
    // STUN messages with 00. A first byte of 0x40 passes the mask, the 0x01 of an Allocate success
    // does not.
    if (datagram.size() >= 4 && (quint8(datagram.at(0)) & 0xC0) == 0x40) {
        const auto channel = qFromBigEndian<quint16>(datagram.constData());
        const auto length = qFromBigEndian<quint16>(datagram.constData() + 2);
        const auto peer = d->channels.constFind(channel);
        // Bytes beyond the stated length, such as padding, are cut off; a frame that states more
        // than it carries is dropped, as is one for an unknown channel.
        if (d->state == Connected && peer != d->channels.cend() && datagram.size() - 4 >= length) {
            Q_EMIT datagramReceived(datagram.mid(4, length), peer->first, peer->second);
        }
        return;
    }

    KorviStunMessage message;
    QList<QString> errors;
    // Decoded without a key at first, since the id and the error code are needed to tell whether
    // the answer has to be signed at all.
    if (!message.decode(datagram, {}, &errors)) {
        for (const auto &error : std::as_const(errors)) {
            Q_EMIT logMessage(KorviLogger::WarningMessage, error);
        }
        return;
    }

    const auto pending = std::find_if(
        d->transactions.cbegin(), d->transactions.cend(), [&](const TurnRequest &request) {
            const auto sent = request.transaction->request();
            return sent.id() == message.id() && sent.messageMethod() == message.messageMethod();
        });
    if (pending != d->transactions.cend()) {
        // A request or indication that happens to carry a pending id must not end the transaction.
        if (!(message.messageClass() & KorviStunMessage::Response)) {
            return;
        }
        // A refusal for the credentials cannot be signed; anything else that answers a signed
        // request must be signed by the server.
        const bool credentialRefusal = message.messageClass() == KorviStunMessage::Error
            && (message.errorCode == Unauthorized || message.errorCode == StaleNonce);
        if (pending->authenticated && !credentialRefusal) {
            KorviStunMessage signedMessage;
            if (!signedMessage.decode(datagram, d->key) || !signedMessage.isIntegrityVerified()) {
                Q_EMIT logMessage(KorviLogger::DebugMessage,
                                  u"Dropping a TURN answer without valid message integrity"_s);
                return;
            }
            message = signedMessage;
        }
        // This can run the whole completion path at once: the entry behind `pending` is then
        // erased and the allocation may be deleted, so nothing may be touched afterwards.
        pending->transaction->readStun(message);
        return;
    }

    // An indication answers no request, so it is looked at only once no pending transaction
    // matched. It names the peer itself instead of using a channel.
    if ((message.type() & 0x3FFF) == (quint16(KorviStunMessage::Data) | KorviStunMessage::Indication)) {
        Q_EMIT logMessage(KorviLogger::DebugMessage,
                          u"TURN relayed data via Data Indication received"_s);
        Q_EMIT datagramReceived(message.data(), message.xorPeerHost, message.xorPeerPort);
        return;
    }
    Q_EMIT logMessage(KorviLogger::WarningMessage, u"Unexpected TURN packet received."_s);
}

void KorviTurnAllocation::connectToHost()
{
    if (d->state != Unconnected) {
        return;
    }
    // The socket stays bound after a disconnect, so a later attempt uses the same local port.
    if (d->socket->state() != QAbstractSocket::BoundState) {
        const auto any = d->turnHost.protocol() == QAbstractSocket::IPv6Protocol
            ? QHostAddress::AnyIPv6
            : QHostAddress::AnyIPv4;
        if (!d->socket->bind(QHostAddress(any), 0)) {
            Q_EMIT logMessage(KorviLogger::WarningMessage, u"Could not start listening for TURN"_s);
            return;
        }
    }
    KorviStunMessage request;
    request.setType(KorviStunMessage::Allocate);
    request.setId(KorviUtils::generateRandomBytes(12));
    request.setLifetime(d->lifetime);
    request.setRequestedTransport(UdpProtocol);
    sendStunMessage(std::move(request));
    // Set directly because setState() has no signal for this state. Setting it after
    // sendStunMessage() is fine: the first send waits for the event loop, so no answer can be
    // handled before.
    d->state = Connecting;
}

void KorviTurnAllocation::disconnectFromHost()
{
    d->channelTimer->stop();
    d->refreshTimer->stop();
    d->channels.clear();
    d->held.clear();
    // Dropped without their callbacks, so no late time-out can change the state of what follows. A
    // transaction that is just reporting its end is no longer in the list and is not deleted here.
    const auto pending = std::exchange(d->transactions, {});
    for (const auto &request : pending) {
        delete request.transaction;
    }

    switch (d->state) {
    case Connected: {
        // Should the owner delete the allocation before the transaction's first send, the
        // destructor sends the release.
        auto request = d->releaseRequest();
        // writeStun() compares ids with this one to note that the release has gone out, which
        // tells the destructor whether it still has to send one.
        d->releaseId = request.id();
        d->releaseSent = false;
        sendStunMessage(std::move(request));
        d->state = Closing;
        break;
    }
    case Connecting:
        // The signed Allocate may have created the allocation already: release it blindly.
        if (!d->key.isEmpty()) {
            writeStun(d->releaseRequest());
        }
        setState(Unconnected);
        break;
    case Closing:
        setState(Unconnected);
        break;
    case Unconnected:
        break;
    }
}

void KorviTurnAllocation::readyRead()
{
    // The socket has to be drained: QUdpSocket does not signal readyRead() again while an earlier
    // datagram is left unread.
    while (d->socket->hasPendingDatagrams()) {
        const auto size = d->socket->pendingDatagramSize();
        if (size < 0) {
            break;
        }
        QByteArray buffer(size, Qt::Uninitialized);
        QHostAddress host;
        quint16 port = 0;
        const auto read = d->socket->readDatagram(buffer.data(), buffer.size(), &host, &port);
        if (read < 0) {
            break;
        }
        buffer.resize(read);
        // What a datagram leads to may delete the allocation.
        const LifeGuard alive(this);
        handleDatagram(buffer, host, port);
        if (!alive) {
            return;
        }
    }
}

// The timer fires once per start. Only a successful answer starts it again, in
// handleTransactionFinished(), so the renewals go on from answer to answer.
void KorviTurnAllocation::refresh()
{
    KorviStunMessage request;
    request.setType(KorviStunMessage::Refresh);
    request.setId(KorviUtils::generateRandomBytes(12));
    d->addCredentials(request);
    sendStunMessage(std::move(request));
}

// Repeats each ChannelBind with the same number and peer, which renews the binding. Sending only
// queues transactions and leaves `channels` unchanged, so the iteration stays valid. A success
// finds nothing in `held` and has no further effect.
void KorviTurnAllocation::refreshChannels()
{
    for (auto it = d->channels.cbegin(); it != d->channels.cend(); ++it) {
        KorviStunMessage request;
        request.setType(KorviStunMessage::ChannelBind);
        request.setId(KorviUtils::generateRandomBytes(12));
        d->addCredentials(request);
        request.setChannelNumber(it.key());
        request.xorPeerHost = it.value().first;
        request.xorPeerPort = it.value().second;
        sendStunMessage(std::move(request));
    }
}

void KorviTurnAllocation::sendStunMessage(KorviStunMessage &&message)
{
    auto *transaction = new KorviStunTransaction(
        message, [this](const KorviStunMessage &request) { writeStun(request); },
        [this](KorviStunTransaction *finished) {
            const auto it = std::find_if(
                d->transactions.cbegin(), d->transactions.cend(),
                [finished](const TurnRequest &request) { return request.transaction == finished; });
            const bool retried = it != d->transactions.cend() && it->retried;
            if (it != d->transactions.cend()) {
                // The entry must go before the result is handled: signals emitted there may lead
                // to disconnectFromHost(), which deletes every listed transaction and would
                // destroy this one while it is still emitting. For the same reason it is released
                // with deleteLater().
                d->transactions.erase(it);
            }
            finished->deleteLater();
            // Tells handleTransactionFinished() that this request was already a repetition. It is
            // reset below only if the allocation survived the signals.
            d->sendingRetry = retried;
            const LifeGuard alive(this);
            handleTransactionFinished(finished);
            if (!alive) {
                return;
            }
            d->sendingRetry = false;
        },
        this);
    // Whether the answer must be signed is fixed here, by whether a key exists now. A key derived
    // later for another request does not change the entry.
    d->transactions.append({transaction, !d->key.isEmpty(), false});
}

void KorviTurnAllocation::writeStun(const KorviStunMessage &message)
{
    if (!d->releaseId.isEmpty() && message.id() == d->releaseId) {
        d->releaseSent = true;
    }
    // An empty encoding (a message too large for its length fields) is not sent.
    if (const auto datagram = message.encode(d->key, true); !datagram.isEmpty()) {
        d->socket->writeDatagram(datagram, d->turnHost, d->turnPort);
    }
}

// Handles every ended transaction, answered or timed out, in two stages: a refusal that brings a
// usable nonce is turned into a second request and goes no further; anything else is settled
// according to the method. Branches that call setState() do so last, because its signals may
// delete the allocation.
void KorviTurnAllocation::handleTransactionFinished(KorviStunTransaction *transaction)
{
    const auto request = transaction->request();
    const auto response = transaction->response();
    const bool isError = response.messageClass() == KorviStunMessage::Error;

    // A new nonce (and realm) from the server: the request goes out once more with them.
    const bool newNonce = response.errorCode == Unauthorized && response.nonce() != d->nonce;
    // Example: the first Allocate has no nonce, so a 401 with nonce "n1" differs and is repeated.
    // A further 401 means that the credentials themselves were refused and is reported.
    // `sendingRetry` ends the exchange even if the server sends a new nonce with each refusal.
    if (isError && (newNonce || response.errorCode == StaleNonce) && !d->sendingRetry) {
        d->nonce = response.nonce();
        // A refusal may come without a realm; the known one then stays in use for the key.
        if (!response.realm().isEmpty()) {
            d->realm = response.realm();
        }
        // The long-term credential key of STUN: the MD5 hash of "username:realm:password". This is
        // the only place that derives it, so a changed password counts from the next refusal on.
        d->key = QCryptographicHash::hash((d->username + u':' + d->realm + u':' + d->password)
                                              .toUtf8(),
                                          QCryptographicHash::Md5);
        const auto method = request.messageMethod();
        Q_EMIT logMessage(KorviLogger::DebugMessage,
                          u"Repeating %1 with a new nonce"_s.arg(
                              method == KorviStunMessage::Allocate      ? u"Allocate"_s
                                  : method == KorviStunMessage::Refresh ? u"Refresh"_s
                                                                        : u"ChannelBind"_s));
        // The copy keeps the method and its attributes, such as channel number and peer. It needs
        // its own id because it is a new transaction, and late answers to the old one must not
        // match it.
        KorviStunMessage repeated = request;
        repeated.setId(KorviUtils::generateRandomBytes(12));
        d->addCredentials(repeated);
        // The repetition takes over the role of the release. It has not gone out yet, so the
        // destructor must again be ready to send one itself.
        if (request.id() == d->releaseId) {
            d->releaseId = repeated.id();
            d->releaseSent = false;
        }
        sendStunMessage(std::move(repeated));
        // sendStunMessage() appends at the end and sends nothing yet, so the last entry is the
        // repetition.
        d->transactions.last().retried = true;
        return;
    }

    const auto reportError = [&](const QString &what) {
        Q_EMIT logMessage(KorviLogger::WarningMessage,
                          u"%1 failed: %2 %3"_s.arg(what).arg(response.errorCode)
                              .arg(response.errorPhrase));
    };

    // The method is taken from the request, since a time-out result is made locally and carries
    // only the error class.
    switch (request.messageMethod()) {
    case KorviStunMessage::Allocate:
        if (isError) {
            reportError(u"Allocation"_s);
            // A signed Allocate whose answer was lost may have made the allocation all the
            // same: it is released as disconnectFromHost() would.
            if (response.errorCode == 0 && !d->key.isEmpty()) {
                writeStun(d->releaseRequest());
            }
            setState(Unconnected);
        } else if (response.xorRelayedHost.protocol() != QAbstractSocket::IPv4Protocol
                   || response.xorRelayedHost.isNull() || response.xorRelayedPort == 0) {
            Q_EMIT logMessage(KorviLogger::WarningMessage,
                              u"Allocation did not yield a valid relayed address"_s);
            // The server holds an allocation that is of no use here.
            writeStun(d->releaseRequest());
            setState(Unconnected);
        } else {
            // Address, lifetime and timer are in place before connected() is emitted, so its slots
            // can already use them.
            d->relayedHost = response.xorRelayedHost;
            d->relayedPort = response.xorRelayedPort;
            if (response.lifetime() != 0) {
                d->lifetime = response.lifetime();
            }
            d->startRefreshTimer();
            setState(Connected);
        }
        break;
    case KorviStunMessage::Refresh:
        // Any outcome ends the closing, an error or a time-out included, so a silent server cannot
        // keep the allocation in this state.
        if (d->state == Closing) {
            setState(Unconnected);
        } else if (isError) {
            reportError(u"Refresh"_s);
            setState(Unconnected);
        } else {
            if (response.lifetime() != 0) {
                d->lifetime = response.lifetime();
            }
            d->startRefreshTimer();
        }
        break;
    case KorviStunMessage::ChannelBind:
        if (isError) {
            reportError(u"ChannelBind"_s);
            // Forgetting the peer lets its next datagram try a fresh channel; the datagrams held
            // for this one are lost.
            d->channels.remove(request.channelNumber());
            d->held.remove(request.channelNumber());
            if (d->channels.isEmpty()) {
                d->channelTimer->stop();
            }
        } else if (const auto frames = d->held.take(request.channelNumber()); !frames.isEmpty()) {
            // take() has already ended the hold, so later datagrams are written directly. The held
            // ones go out first and in their order of arrival.
            for (const auto &frame : frames) {
                writeFrame(request.channelNumber(), frame);
            }
        }
        break;
    default:
        break;
    }
}

void KorviTurnAllocation::setState(AllocationState state)
{
    if (d->state == state) {
        return;
    }
    // The state is stored before the signal, so slots see the new value and may start a new
    // attempt. Emitting is the last step, as a slot may delete the allocation. Connecting and
    // Closing have no signal.
    d->state = state;
    if (state == Unconnected) {
        d->refreshTimer->stop();
        Q_EMIT disconnected();
    } else if (state == Connected) {
        Q_EMIT connected();
    }
}

void Korvi::Private::setTurnPermissionLifetime(KorviTurnAllocation *allocation,
                                               std::chrono::milliseconds lifetime)
{
    KorviTurnAllocationPrivate::setPermissionLifetime(allocation, lifetime);
}
