// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <utility>

namespace KorviTest {

class NetworkNamespace;

// A throw-away coturn (Debian's turnserver) for STUN and TURN over UDP, without TLS, with its
// user database, log and ports of its own, and UDP echo peers (turnutils_peer) to relay to.
class TurnServer
{
public:
    struct Options
    {
        QString listeningIp = QStringLiteral("127.0.0.1");
        QString relayIp = QStringLiteral("127.0.0.1");
        // 0: a free port.
        quint16 port = 0;
        QString realm = QStringLiteral("korvi.test");
        // The long-term credential of one user; with an auth secret the server takes the
        // time-limited credentials made from that secret instead.
        QString user = QStringLiteral("korvi");
        QString password = QStringLiteral("korvi-turn-password");
        QString authSecret;
        // Seconds a nonce lives; 0 for coturn's default.
        int staleNonce = 0;
        // Where the server runs; null: the test's own network.
        const NetworkNamespace *networkNamespace = nullptr;
    };

    TurnServer() = default;
    ~TurnServer();
    TurnServer(const TurnServer &) = delete;
    TurnServer &operator=(const TurnServer &) = delete;

    // Starts the server and waits until it answers a STUN Binding request.
    bool start();
    bool start(const Options &options);
    void stop();
    QString errorString() const { return m_errorString; }

    QHostAddress address() const { return QHostAddress(m_options.listeningIp); }
    quint16 port() const { return m_options.port; }
    const Options &options() const { return m_options; }
    // The server's log so far, for failure messages.
    QString log() const;
    // The allocations the server holds now, as its log tells (made minus deleted); -1 when
    // the log cannot be read. A released allocation is deleted about a second after its
    // release.
    int allocationCount() const;

    // Starts a UDP echo peer on the address (in the server's namespace) and returns its port,
    // 0 when it did not start.
    quint16 startEchoPeer(const QString &address = QStringLiteral("127.0.0.1"));
    // A user name and password the server takes: the long-term credential of the options, or
    // with an auth secret a time-limited one ("expiry:user", Base64 of HMAC-SHA1 of it with the
    // secret) valid for `seconds`, for clients that are not given theirs by an XMPP server.
    std::pair<QString, QString> credential(int seconds = 600) const;

private:
    bool startOnce(const Options &options);
    bool waitUntilAnswering();

    Options m_options;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    QList<QProcess *> m_peers;
    QString m_errorString;
};

// A UDP port that was free a moment ago on the address.
quint16 freeUdpPort(const QHostAddress &address = QHostAddress::LocalHost);

} // namespace KorviTest
