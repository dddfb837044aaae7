// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace KorviTest {

// A network of the test process's own, for tests that need names and fixed ports: new network
// and mount namespaces with nothing but loopback, further loopback addresses, and names for them
// in a hosts file and a DNS server (dnsmasq, which also serves SRV records) that are mounted over
// /etc/hosts and /etc/resolv.conf for this process and its children alone. The namespaces end
// with the process; nothing outside them is reached or changed. Needs root.
//
//     KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(tst_Foo)  // instead of QTEST_GUILESS_MAIN
//     ...
//     KorviTest::PrivateNetwork network;
//     KORVI_START_PRIVATE_NETWORK(network, {{u"a.test"_s, u"127.0.0.2"_s}}, {});
class PrivateNetwork
{
public:
    struct Host
    {
        QString name;
        QString address;
    };
    // An SRV record: "_xmpp-server._tcp.example.test" pointing to a host and port.
    struct Service
    {
        QString name;
        QString target;
        quint16 port = 0;
        quint16 priority = 0;
    };

    // Moves the process into new network and mount namespaces. Call it first in main(), while the
    // process has a single thread: namespaces belong to threads, and only threads started later
    // inherit them.
    static void enter();
    // Whether this process may make namespaces at all (it runs as root). Without root the tests
    // that need them skip; as root a network that cannot be set up is a failure.
    static bool isPossible();
    // A mount namespace alone, with private mounts and the host's network: for tests that mount
    // a file system of their own (a small tmpfs) and talk to peers on the host's loopback. Call
    // it first in main(), as enter().
    static void enterMounts();
    // Mounts a tmpfs of `bytes` (whole pages) at the existing folder, seen by this process and its
    // children alone. False, with `error` saying why, without the mount namespace (no root).
    static bool mountTmpfs(const QString &folder, qint64 bytes, QString &error);
    static void unmount(const QString &folder);

    PrivateNetwork() = default;
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork &) = delete;
    PrivateNetwork &operator=(const PrivateNetwork &) = delete;

    // Brings loopback up with the hosts' addresses and starts naming them. False, with
    // errorString() saying why (also when enter() failed), when the network cannot be set up.
    bool start(const QList<Host> &hosts, const QList<Service> &services);
    // Adds a link that is not loopback, with `address` (IPv4, "/24"), once it is up and running:
    // the host address that calls and transfers find. Call it after start().
    bool addLink(const QString &address);
    QString errorString() const { return m_errorString; }

private:
    bool writeFile(const QString &name, const QByteArray &content);
    bool bindMount(const QString &name, const char *target);
    bool startDns(const QList<Host> &hosts, const QList<Service> &services);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_dns;
    QList<QByteArray> m_mounts;
    QString m_errorString;
    int m_links = 0;
};

} // namespace KorviTest

// Starts `network` with the hosts and services that follow; skips the test function without
// root, fails it when the network cannot be set up as root.
#define KORVI_START_PRIVATE_NETWORK(network, ...)                                                  \
    do {                                                                                           \
        if (!(network).start(__VA_ARGS__)) {                                                       \
            if (!KorviTest::PrivateNetwork::isPossible()) {                                        \
                QSKIP(qPrintable((network).errorString()));                                        \
            }                                                                                      \
            QFAIL(qPrintable((network).errorString()));                                            \
        }                                                                                          \
    } while (false)

// QTEST_GUILESS_MAIN that first moves the process into namespaces of its own with `enter`.
#define KORVI_TEST_MAIN_AFTER(enter, TestObject)                                                   \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        enter();                                                                                   \
        QCoreApplication app(argc, argv);                                                          \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

// QTEST_GUILESS_MAIN for tests that mount file systems of their own (PrivateNetwork::mountTmpfs()).
#define KORVI_TEST_MAIN_WITH_PRIVATE_MOUNTS(TestObject)                                            \
    KORVI_TEST_MAIN_AFTER(KorviTest::PrivateNetwork::enterMounts, TestObject)

// QTEST_GUILESS_MAIN for tests that run in a PrivateNetwork.
#define KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(TestObject)                                             \
    KORVI_TEST_MAIN_AFTER(KorviTest::PrivateNetwork::enter, TestObject)
