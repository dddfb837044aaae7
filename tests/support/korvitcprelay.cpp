// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitcprelay.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

namespace KorviTest {

// One relayed connection: the socket accepted from the client and the one to the server. Both
// are children of `context`, which also carries every signal connection of the pair.
struct TcpRelay::Pair
{
    QObject *context = nullptr;
    QTcpSocket *client = nullptr;
    QTcpSocket *server = nullptr;
    // What the client sent before the server connection stood.
    QByteArray pending;
    bool serverReady = false;
};

TcpRelay::TcpRelay()
    : m_owner(std::make_unique<QObject>())
{ }

TcpRelay::~TcpRelay()
{
    cutAll();
    // Whatever is still open or waiting for deletion goes with the owner.
    m_owner.reset();
}

bool TcpRelay::listen(const QHostAddress &targetHost, quint16 targetPort)
{
    m_targetHost = targetHost;
    m_targetPort = targetPort;
    m_server = std::make_unique<QTcpServer>();
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        return false;
    }
    QObject::connect(m_server.get(), &QTcpServer::newConnection, m_server.get(), [this] { accept(); });
    return true;
}

quint16 TcpRelay::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

void TcpRelay::accept()
{
    while (auto *client = m_server->nextPendingConnection()) {
        ++m_accepted;
        auto pair = std::make_unique<Pair>();
        auto *p = pair.get();
        p->context = new QObject(m_owner.get());
        p->client = client;
        client->setParent(p->context);
        p->server = new QTcpSocket(p->context);
        m_pairs.push_back(std::move(pair));

        QObject::connect(client, &QTcpSocket::readyRead, p->context, [this, p] { forward(*p, ToServer); });
        QObject::connect(p->server, &QTcpSocket::readyRead, p->context, [this, p] { forward(*p, ToClient); });
        QObject::connect(p->server, &QTcpSocket::connected, p->context, [p] {
            p->serverReady = true;
            p->server->write(std::exchange(p->pending, {}));
        });
        // Either end closing or failing ends the pair; the other end is closed after what it
        // still has to write.
        for (auto *socket : {client, p->server}) {
            QObject::connect(socket, &QTcpSocket::disconnected, p->context, [this, p] { close(p); });
            QObject::connect(socket, &QTcpSocket::errorOccurred, p->context, [this, p] { close(p); });
        }
        p->server->connectToHost(m_targetHost, m_targetPort);
    }
}

void TcpRelay::cutAfter(Direction direction, qint64 bytes)
{
    (direction == ToServer ? m_cutToServer : m_cutToClient) = bytes;
}

void TcpRelay::forward(Pair &pair, Direction direction)
{
    auto *from = direction == ToServer ? pair.client : pair.server;
    auto data = from->readAll();
    if (m_blackHole & direction) {
        return;
    }
    auto &cut = direction == ToServer ? m_cutToServer : m_cutToClient;
    const bool cutting = cut >= 0 && data.size() >= cut;
    if (cutting) {
        data.truncate(cut);
        cut = -1;
    } else if (cut >= 0) {
        cut -= data.size();
    }
    if (direction == ToClient) {
        pair.client->write(data);
    } else if (pair.serverReady) {
        pair.server->write(data);
    } else {
        pair.pending += data;
    }
    if (cutting) {
        // Its disconnected() closes the pair, the other end after what it was given; the pair is
        // gone after this.
        from->abort();
    }
}

void TcpRelay::close(Pair *pair)
{
    const auto it = std::find_if(m_pairs.begin(), m_pairs.end(),
                                 [pair](const auto &entry) { return entry.get() == pair; });
    if (it == m_pairs.end()) {
        return;
    }
    auto owned = std::move(*it);
    m_pairs.erase(it);
    for (auto *socket : {pair->client, pair->server}) {
        QObject::disconnect(socket, nullptr, pair->context, nullptr);
    }
    // The end that is still open gets what the closing end sent last, then an orderly close; it
    // lives on until that close is done, the rest goes once the event loop is back.
    const bool clientOpen = pair->client->state() == QAbstractSocket::ConnectedState;
    const bool serverOpen = pair->server->state() == QAbstractSocket::ConnectedState;
    if (clientOpen != serverOpen) {
        auto *open = clientOpen ? pair->client : pair->server;
        auto *closed = clientOpen ? pair->server : pair->client;
        if (closed->isOpen() && !(m_blackHole & (clientOpen ? ToClient : ToServer))) {
            open->write(closed->readAll());
        }
        open->setParent(m_owner.get());
        QObject::connect(open, &QTcpSocket::disconnected, open, &QObject::deleteLater);
        open->disconnectFromHost();
    }
    pair->context->deleteLater();
}

void TcpRelay::cutAll()
{
    auto pairs = std::move(m_pairs);
    m_pairs.clear();
    for (auto &pair : pairs) {
        for (auto *socket : {pair->client, pair->server}) {
            QObject::disconnect(socket, nullptr, pair->context, nullptr);
            socket->abort();
        }
        pair->context->deleteLater();
    }
}

} // namespace KorviTest
