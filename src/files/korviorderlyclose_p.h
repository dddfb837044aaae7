// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QObject>
#include <QPointer>

class QSocketNotifier;
class QTcpSocket;

namespace Korvi::Private {

// The end of a one-way TCP stream whose sender has written everything: the sending side is shut
// down, so that the receiver reads the end of the data, and the receiver's close is awaited. Only
// an orderly close (the receiver read to the end and closed) with every byte acknowledged means
// that every byte reached it; a reset means that bytes still in the network's buffers were thrown
// away, and a close while bytes are still unacknowledged that the receiver stopped early. What
// the receiver writes meanwhile is dropped. Qt reports these ends alike, so the connection is
// read here on its own descriptor.
class OrderlyClose : public QObject
{
    Q_OBJECT

public:
    // Takes over the connected socket, whose write buffer must be empty; the socket object is
    // released (deleted later) and its connection lives on here.
    OrderlyClose(QTcpSocket *socket, QObject *parent);
    // Closes the connection, if it still stands.
    ~OrderlyClose() override;

    // Shuts the sending side down; ended() follows, from the event loop.
    void start();

Q_SIGNALS:
    // The receiver closed: `inOrder` when it had read to the end, else `reason` says what
    // happened. The last signal; the object may be deleted in its slot.
    void ended(bool inOrder, const QString &reason);

private:
    void readEnd();
    // What the connection sent that the receiver has not acknowledged, its end included; 0
    // where the system does not tell.
    qint64 unacknowledgedBytes() const;
    void end(bool inOrder, const QString &reason);

    QPointer<QTcpSocket> m_socket;
    int m_descriptor = -1;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace Korvi::Private
