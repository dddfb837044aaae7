// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiceconnection.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <memory>

class QUdpSocket;
class KorviIcePrivate;
class KorviIceComponentPrivate;

// One component of an ICE connection: component 1 carries RTP, component 2 RTCP. It gathers
// its local candidates, pairs them with the peer's, checks the pairs, answers the peer's checks,
// selects a pair and then carries the stream's datagrams over it. Made by KorviIceConnection.
//
// No check goes out before connectToHost(): checks of the peer that arrive earlier are
// answered (also before the peer's user fragment is known) and our triggered checks follow at
// connectToHost(). Once a pair is selected the peer's consent is kept (RFC 7675): a check on the
// pair every 5 s ± 20 %; when none is answered for 30 s the component closes and emits
// consentLost().
//
// Its owner may delete it (or the connection) from any of its signals but the log signals of
// KorviLoggable, whose slots must not delete it.
class KORVICORE_EXPORT KorviIceComponent : public KorviLoggable
{
    Q_OBJECT

public:
    KorviIceComponent(int component, KorviIcePrivate *config, QObject *parent = nullptr);
    ~KorviIceComponent() override;

    int component() const;
    // True once a pair is selected.
    bool isConnected() const;
    QList<KorviJingleCandidate> localCandidates() const;
    KorviIceConnection::GatheringState gatheringState() const;

    // The host's addresses that peers elsewhere may reach: running interfaces other than
    // loopback, without 127.0.0.0/8 and IPv6 link-local addresses. May be empty.
    static QList<QHostAddress> discoverAddresses();
    // Binds addresses × count UDP sockets on `count` consecutive ports from an even port of at
    // least 49152, ordered by port and then by address; empty when no such range is free.
    static QList<QUdpSocket *> reservePorts(const QList<QHostAddress> &addresses, int count,
                                            QObject *parent = nullptr);

Q_SIGNALS:
    // The first pair was selected.
    void connected();
    // The peer answered no consent check for 30 s: the component has closed.
    void consentLost();
    // A media datagram (anything but STUN) from the peer.
    void datagramReceived(const QByteArray &datagram);
    void gatheringStateChanged();
    void localCandidatesChanged();

public Q_SLOTS:
    void close();
    // Starts the checks: one at once, then one every 500 ms.
    void connectToHost();
    // Sends over the selected pair, else over the pair the peer was last heard on; the bytes
    // written, or -1 when there is no such pair. With no pair, the last 4 DTLS records (first
    // byte 20 to 63) are held and sent when a pair is selected; their size is returned.
    qint64 sendDatagram(const QByteArray &datagram);

private Q_SLOTS:
    void checkCandidates();
    void handleDatagram(const QByteArray &datagram, const QHostAddress &host, quint16 port);
    void turnConnected();
    void updateGatheringState();

private:
    friend class KorviIceComponentPrivate;
    const std::unique_ptr<KorviIceComponentPrivate> d;
};
