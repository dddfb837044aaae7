// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviturnserver.h"

#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>

namespace KorviTest {

// A network namespace of the test process's own, held by a file descriptor: it has no name, so
// tests running at the same time never meet, and it ends when the object does (with the last
// process in it). Needs root.
//
// Sockets belong to the namespace of the thread that creates them, so run() makes sockets inside
// the namespace from the test's thread: a QUdpSocket bound in run() stays there when the thread
// comes back.
class NetworkNamespace
{
public:
    // A new namespace with loopback up; null, with `errorString` set, when it cannot be made.
    static std::unique_ptr<NetworkNamespace> create(QString &errorString);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;

    // A path that names the namespace for tools ("ip link set … netns PATH").
    QString path() const;
    // Runs `function` on the calling thread inside the namespace and returns its result.
    template<typename Function> auto run(Function function) const
    {
        Enter enter(m_fd);
        return function();
    }
    // Makes `process` start inside the namespace (and end with the test process).
    void startInside(QProcess &process) const;
    // Runs a command-line tool inside the namespace to its end.
    bool runTool(const QString &program, const QStringList &arguments, QString &errorString) const;
    // UDP datagrams that arrived in the namespace so far, for a socket or for none (the
    // kernel's InDatagrams, NoPorts and InErrors); -1 when they cannot be read.
    qint64 udpDatagramsReceived() const;

private:
    explicit NetworkNamespace(int fd);

    // Moves the calling thread into the namespace for its lifetime.
    class Enter
    {
    public:
        explicit Enter(int fd);
        ~Enter();

    private:
        int m_previous;
    };

    int m_fd;
};

// Three namespaces where only a TURN relay joins two hosts: t holds the relay and does not
// forward, a (198.51.100.2/25) and b (198.51.100.130/25) reach t at 198.51.100.1 and
// 198.51.100.129 over veth links, with their default routes through t, but not each other.
// coturn runs in t on 198.51.100.1:3478 with relay address 198.51.100.1. Needs root.
class RelayNetwork
{
public:
    static constexpr auto AddressA = "198.51.100.2";
    static constexpr auto AddressB = "198.51.100.130";
    static constexpr auto RelayAddress = "198.51.100.1";
    static constexpr quint16 RelayPort = 3478;

    RelayNetwork() = default;
    ~RelayNetwork();
    RelayNetwork(const RelayNetwork &) = delete;
    RelayNetwork &operator=(const RelayNetwork &) = delete;

    // Builds the namespaces and starts coturn with `options` (its listening and relay address
    // and port are those above). False, with errorString(), when that fails.
    bool start(TurnServer::Options options = {});
    QString errorString() const { return m_errorString; }
    static bool isPossible();

    const NetworkNamespace &t() const { return *m_t; }
    const NetworkNamespace &a() const { return *m_a; }
    const NetworkNamespace &b() const { return *m_b; }
    TurnServer &turnServer() { return m_turn; }
    // Takes the link of a or b (va, vb) down or up again: a host that vanishes without a word.
    bool setLinkUp(const NetworkNamespace &host, bool up);

private:
    bool setUp();

    std::unique_ptr<NetworkNamespace> m_t;
    std::unique_ptr<NetworkNamespace> m_a;
    std::unique_ptr<NetworkNamespace> m_b;
    TurnServer m_turn;
    QString m_errorString;
};

} // namespace KorviTest

// Starts `network`; skips the test function without root, fails it when the network cannot be
// set up as root.
#define KORVI_START_RELAY_NETWORK(network, ...)                                                    \
    do {                                                                                           \
        if (!KorviTest::RelayNetwork::isPossible()) {                                              \
            QSKIP("A network of namespaces needs root");                                           \
        }                                                                                          \
        if (!(network).start(__VA_ARGS__)) {                                                       \
            QFAIL(qPrintable((network).errorString()));                                            \
        }                                                                                          \
    } while (false)
