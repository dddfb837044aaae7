// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviicetransport.h"

#include <memory>

class KorviStunMessage;
class KorviStunTransaction;
class KorviTurnAllocationPrivate;

// A relayed transport address on a TURN server (RFC 5766) over UDP, with the long-term
// credential mechanism: the Allocate request goes out without credentials and again with them
// after the server's 401. Datagrams to peers travel in channels (ChannelData); those for a new
// peer wait until the server has confirmed its channel.
//
// The allocation is refreshed before its lifetime ends and its channels are bound again every
// 240 s, which keeps each peer's permission (300 s on the server) as well as its channel. Only
// datagrams from the TURN server's own address are read; the answers to requests that carried
// credentials count only with a MESSAGE-INTEGRITY of the server that verifies.
// Credentials are never logged. The owner may delete the allocation from any of its signals but
// the log signals of KorviLoggable, whose slots must not delete it.
class KORVICORE_EXPORT KorviTurnAllocation : public KorviIceTransport
{
    Q_OBJECT

public:
    enum AllocationState {
        Unconnected,
        Connecting,
        Connected,
        Closing,
    };
    Q_ENUM(AllocationState)

    explicit KorviTurnAllocation(QObject *parent = nullptr);
    // Releases the allocation (a Refresh with LIFETIME 0, sent once) unless it was released or
    // never requested with credentials.
    ~KorviTurnAllocation() override;

    // The settings take effect for the next requests.
    void setServer(const QHostAddress &host, quint16 port);
    void setUser(const QString &user);
    void setPassword(const QString &password);

    AllocationState state() const;
    QHostAddress relayedHost() const;
    quint16 relayedPort() const;

    // The relayed candidate; its host is null until the allocation is Connected.
    KorviJingleCandidate localCandidate(int component) const override;
    // Relays one datagram through the peer's channel, binding a new channel (0x4000 to 0x7FFF)
    // for a new peer. Until the server confirms a new channel its datagrams are held (at most
    // 16) and sent once it does; they are dropped when it refuses. The size of `data`, or -1
    // when not Connected, when the frame was not written whole, when the hold is full or when
    // no channel number is left.
    qint64 writeDatagram(const QByteArray &data, const QHostAddress &host, quint16 port) override;

    // Processes one datagram read from the socket (readyRead passes each one here).
    void handleDatagram(const QByteArray &datagram, const QHostAddress &host, quint16 port);

Q_SIGNALS:
    void connected();
    void disconnected();

public Q_SLOTS:
    // Starts an allocation when Unconnected.
    void connectToHost();
    // When Connected, releases the allocation and goes to Closing until the server answers
    // (deleting the allocation right after still sends the release); otherwise ends at once,
    // releasing an allocation that a signed Allocate may have made. A signed Allocate that is
    // not answered in time is released the same way. Pending requests and held datagrams are
    // dropped.
    void disconnectFromHost() override;
    void readyRead();
    void refresh();
    void refreshChannels();

private:
    void sendStunMessage(KorviStunMessage &&message);
    void writeStun(const KorviStunMessage &message);
    bool writeFrame(quint16 channel, const QByteArray &data);
    void handleTransactionFinished(KorviStunTransaction *transaction);
    void setState(AllocationState state);

    friend class KorviTurnAllocationPrivate;
    const std::unique_ptr<KorviTurnAllocationPrivate> d;
};
