// SPDX-License-Identifier: LGPL-2.1-or-later
// The UDP transport, candidate rules, port reservation, ICE components and connections on
// loopback: two agents connecting in every role, and a table of hostile peers.
#include "korviice_p.h"
#include "korviicecomponent.h"
#include "korviiceconnection.h"
#include "korvistunmessage.h"
#include "korvistuntransaction.h"
#include "korviudptransport.h"
#include "korvilogrecorder.h"
#include "korvitestwait.h"
#include "korviutils.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <atomic>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace {

// Drives an ICE stack over real UDP sockets on loopback, from one transport up to two complete
// agents talking to each other. Tests of rules and priorities call the private classes directly
// and look at their pair and candidate lists. Tests of whole connections go through the public
// path: add components, set the peer's credentials, bind, pass candidates across, then connect.
// Sockets and timers need the event loop, so waits spin it with waitUntil(), qWait() or a signal
// spy instead of blocking. A first group of tests covers agents that cooperate, and later ones
// cover forged datagrams, floods of candidates and owners that delete a connection from its own
// signal.
const QHostAddress Loopback(QHostAddress::LocalHost);

// Two agents on loopback with each other's credentials.
struct AgentPair
{
    // Credentials go crosswise, because each agent checks the other with the other's user and
    // password. Different counts give one agent a component that the other lacks, and that
    // component can then never connect. Roles are left alone here, so a test that depends on one
    // sets it.
    AgentPair(int components = 2, int peerComponents = 2)
    {
        for (int i = 1; i <= components; ++i) {
            first.addComponent(i);
        }
        for (int i = 1; i <= peerComponents; ++i) {
            second.addComponent(i);
        }
        first.setRemoteUser(second.localUser());
        first.setRemotePassword(second.localPassword());
        second.setRemoteUser(first.localUser());
        second.setRemotePassword(first.localPassword());
    }
    // The second agent is not bound when the first one fails, so after false the pair is unusable
    // and the test should stop.
    bool bind()
    {
        return first.bind({Loopback}) && second.bind({Loopback});
    }
    // Call this after bind(), since local candidates exist from then on. A candidate for a
    // component the receiver does not have is dropped with a warning, which is how a 2 and 1 pair
    // gets through here.
    void exchangeCandidates()
    {
        for (const auto &candidate : second.localCandidates()) {
            first.addRemoteCandidate(candidate);
        }
        for (const auto &candidate : first.localCandidates()) {
            second.addRemoteCandidate(candidate);
        }
    }
    KorviIceConnection first;
    KorviIceConnection second;
};

// Builds a candidate that passes the acceptance rules as long as host and port do, so a test can
// spoil one property at a time. The priority is that of a host candidate on component 1 and stays
// the same for other components.
KorviJingleCandidate candidateAt(const QHostAddress &host, quint16 port, int component = 1)
{
    KorviJingleCandidate candidate;
    candidate.setComponent(component);
    candidate.setHost(host);
    candidate.setPort(port);
    candidate.setProtocol(u"udp"_s);
    candidate.setType(KorviJingleCandidate::Host);
    candidate.setPriority(2130706431);
    candidate.setFoundation(u"1"_s);
    candidate.setId(KorviUtils::generateStanzaHash(10));
    return candidate;
}

// Returns an empty array on timeout. Callers hand the result to decode(), which then fails, so a
// missing datagram shows up as a failed check there.
QByteArray receiveOne(QUdpSocket &socket, int timeoutMs = 3000)
{
    // The agent sends from the event loop: keep it running while waiting.
    if (!KorviTest::waitUntil([&] { return socket.hasPendingDatagrams(); }, timeoutMs)) {
        return {};
    }
    // The buffer takes the size of the waiting datagram, because reading into a smaller one would
    // cut off the rest.
    QByteArray buffer(int(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(buffer.data(), buffer.size());
    return buffer;
}

} // namespace

// QtTest runs each private slot as a test and pairs it with the slot of the same name plus
// "_data", which supplies its rows. Renaming one without the other loses the rows.
class tst_Ice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void udpTransport();
    void candidatePriorities_data();
    void candidatePriorities();
    void pairPriority();
    void reservePorts();
    void connectionBasics();
    void remoteCandidateRules_data();
    void remoteCandidateRules();
    void agentsConnect_data();
    void agentsConnect();
    void sendingFromAnyThread_data();
    void sendingFromAnyThread();
    void lateCandidates();
    void checksBeforeThePeerIsKnown();
    void noCheckBeforeConnecting();
    void negotiationTimesOut();
    void hostilePeers_data();
    void hostilePeers();
    void candidateFlood();
    void discoverAddressesSkipsLoopback();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
};

void tst_Ice::udpTransport()
{
    auto *socket = new QUdpSocket;
    QVERIFY(socket->bind(Loopback, 0));
    KorviUdpTransport transport(socket);
    // Makes the transport the owner: the heap socket is deleted along with the stack object, so
    // the test has no delete of its own.
    socket->setParent(&transport);

    // The same component is asked for twice to separate what identifies one candidate, the id,
    // from what two candidates of the same base share, the foundation.
    const auto first = transport.localCandidate(1);
    const auto second = transport.localCandidate(1);
    QCOMPARE(first.host(), Loopback);
    QCOMPARE(first.port(), socket->localPort());
    QCOMPARE(first.type(), KorviJingleCandidate::Host);
    QCOMPARE(first.protocol(), u"udp"_s);
    // This is 126 * 2^24 + 65535 * 2^8 + 255, or 0x7EFFFFFF: type preference, local preference,
    // and 256 minus the component.
    QCOMPARE(first.priority(), 2130706431);
    // The hashed text holds protocol and address but neither port nor component, so candidates
    // from the same address get the same foundation.
    QCOMPARE(first.foundation(),
             QString::fromLatin1(
                 QCryptographicHash::hash("0udp127.0.0.1", QCryptographicHash::Md5).toHex()));
    QVERIFY(first.id() != second.id());
    QCOMPARE(first.foundation(), second.foundation());
    // Component 2 ends in 256 - 2 = 254, one below component 1, so the first component ranks
    // higher.
    QCOMPARE(transport.localCandidate(2).priority(), 0x7EFFFFFE);

    // Queued datagrams arrive one signal each, in order.
    QList<QByteArray> received;
    connect(&transport, &KorviIceTransport::datagramReceived, this,
            [&](const QByteArray &data, const QHostAddress &host, quint16) {
                // A failed QCOMPARE returns from the lambda alone, before the append. The test
                // then fails at the wait for the full count.
                QCOMPARE(host, Loopback);
                received.append(data);
            });
    QUdpSocket sender;
    // The largest that IPv4 carries and the empty one are whole too.
    const QList<QByteArray> sent = {"0", "1", QByteArray(65507, 'l'), "3", QByteArray(), "5"};
    for (const auto &datagram : sent) {
        QCOMPARE(sender.writeDatagram(datagram, Loopback, socket->localPort()),
                 qint64(datagram.size()));
    }
    QVERIFY(KorviTest::waitUntil([&] { return received.size() == sent.size(); }, 3000));
    QCOMPARE(received, sent);
    // The sender was never bound explicitly. Its first write bound it, which is why localPort() is
    // a usable target by now.
    QCOMPARE(transport.writeDatagram("x", Loopback, sender.localPort()), 1);
    // Once disconnected, the transport reports -1 for a write instead of a byte count.
    transport.disconnectFromHost();
    QCOMPARE(transport.writeDatagram("x", Loopback, sender.localPort()), -1);
}

void tst_Ice::candidatePriorities_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("component");
    QTest::addColumn<quint32>("priority");
    // Each value is type preference * 2^24 + 65535 * 2^8 + (256 - component). For "srflx 2" that
    // is 100, or 0x64, on top and 254, or 0xFE, at the bottom. The relayed type has preference 0
    // and so ranks below the rest.
    QTest::newRow("host 1") << int(KorviJingleCandidate::Host) << 1 << 2130706431U;
    QTest::newRow("host 2") << int(KorviJingleCandidate::Host) << 2 << 0x7EFFFFFEU;
    QTest::newRow("prflx 1") << int(KorviJingleCandidate::PeerReflexive) << 1 << 0x6EFFFFFFU;
    QTest::newRow("srflx 2") << int(KorviJingleCandidate::ServerReflexive) << 2 << 0x64FFFFFEU;
    QTest::newRow("relay 1") << int(KorviJingleCandidate::Relayed) << 1 << 0x00FFFFFFU;
}

void tst_Ice::candidatePriorities()
{
    QFETCH(int, type);
    QFETCH(int, component);
    QTEST(Korvi::Private::candidatePriority(KorviJingleCandidate::Type(type), component),
          "priority");
}

void tst_Ice::pairPriority()
{
    // The transport may be null here because computing a priority needs just the two candidates
    // and the role.
    CandidatePair pair(1, true, nullptr);
    pair.local.setPriority(100);
    pair.remote.setPriority(200);
    // G = 100 (ours, controlling), D = 200.
    QCOMPARE(pair.priority(), (quint64(100) << 32) + 400);
    // Swapping roles makes G = 200 and D = 100. Minimum and maximum stay the same, but G is now
    // the larger, which adds the final 1. Both agents get the same number for a pair because each
    // works out G from the controlling side.
    pair.controlling = false;
    QCOMPARE(pair.priority(), (quint64(100) << 32) + 400 + 1);
    // Priorities are compared unsigned.
    pair.local.setPriority(int(0x80000000U));
    // Still controlled, so G = 200 and D = 2^31. As a signed int the local priority would be
    // negative and become the minimum. Unsigned it is the maximum, and as G is not larger nothing
    // is added.
    QCOMPARE(pair.priority(), (quint64(200) << 32) + 2 * quint64(0x80000000U));
}

void tst_Ice::reservePorts()
{
    const QList<QHostAddress> addresses {Loopback, QHostAddress(u"127.0.0.2"_s)};
    // Sockets come grouped by component and, within a component, in the order of the addresses:
    // with two addresses, indexes 0 and 1 hold port P and indexes 2 and 3 hold P + 1. The caller
    // owns them.
    auto sockets = KorviIceComponent::reservePorts(addresses, 2);
    QCOMPARE(sockets.size(), 4);
    const auto port = sockets[0]->localPort();
    // The dynamic port range starts at 49152. An even first port puts component 1 on the even
    // number and component 2 on the odd one after it.
    QVERIFY(port >= 49152);
    QCOMPARE(port % 2, 0);
    QCOMPARE(sockets[0]->localAddress(), addresses[0]);
    QCOMPARE(sockets[1]->localAddress(), addresses[1]);
    QCOMPARE(sockets[1]->localPort(), port);
    QCOMPARE(sockets[2]->localPort(), port + 1);
    QCOMPARE(sockets[3]->localAddress(), addresses[1]);
    QCOMPARE(sockets[3]->localPort(), port + 1);
    // Frees all four ports, so that the blocker below can take P + 1 and the next search finds P
    // itself free again.
    qDeleteAll(sockets);

    // P + 1 taken on one address: the search goes on from P + 2.
    QUdpSocket blocker;
    // Blocks just one of the four places. The block must still be given up as a whole, since a
    // component uses the same port on all addresses.
    QVERIFY(blocker.bind(addresses[1], port + 1));
    sockets = KorviIceComponent::reservePorts(addresses, 2);
    QCOMPARE(sockets.size(), 4);
    QVERIFY(sockets[0]->localPort() >= port + 2);
    QCOMPARE(sockets[0]->localPort() % 2, 0);
    qDeleteAll(sockets);

    // No components or no addresses give an empty list, the same result as a failed search.
    QVERIFY(KorviIceComponent::reservePorts(addresses, 0).isEmpty());
    QVERIFY(KorviIceComponent::reservePorts({}, 2).isEmpty());
    // An address of no interface here cannot be bound at all.
    QVERIFY(KorviIceComponent::reservePorts({QHostAddress(u"192.0.2.55"_s)}, 2).isEmpty());
}

void tst_Ice::connectionBasics()
{
    KorviIceConnection connection;
    KorviTest::LogRecorder log(&connection);
    // With no components there is none left unconnected, so the connection counts as connected.
    // Adding the first component ends that, as checked further down.
    QVERIFY(connection.isConnected());
    QCOMPARE(connection.gatheringState(), KorviIceConnection::NewGatheringState);
    // Four and 22 characters are the shortest user fragment and password that ICE allows.
    QCOMPARE(connection.localUser().size(), 4);
    QCOMPARE(connection.localPassword().size(), 22);

    connection.addComponent(1);
    connection.addComponent(2);
    connection.addComponent(1);
    // The duplicate is refused with a warning and the first component 1 stays. Two candidates
    // after bind(), not three, confirm it.
    QCOMPARE(log.warnings, QStringList {u"Already have component 1"_s});
    QVERIFY(connection.component(1));
    QVERIFY(!connection.component(3));
    QVERIFY(!connection.isConnected());

    connection.addRemoteCandidate(candidateAt(Loopback, 4000, 3));
    QCOMPARE(log.warnings.last(), u"Not adding candidate for unknown component 3"_s);

    // A failed bind leaves the gathering state at new, so the same connection can be bound again
    // with other addresses, as happens next.
    QVERIFY(!connection.bind({QHostAddress(u"192.0.2.55"_s)}));
    QCOMPARE(connection.gatheringState(), KorviIceConnection::NewGatheringState);

    // Created after the failed attempt, so it counts the changes of the successful bind alone.
    QSignalSpy gathering(&connection, &KorviIceConnection::gatheringStateChanged);
    QVERIFY(connection.bind({Loopback}));
    const auto candidates = connection.localCandidates();
    QCOMPARE(candidates.size(), 2);
    QCOMPARE(candidates[0].component(), 1);
    QCOMPARE(candidates[1].component(), 2);
    QCOMPARE(candidates[0].port() % 2, 0);
    QVERIFY(candidates[0].port() >= 49152);
    QCOMPARE(candidates[1].port(), candidates[0].port() + 1);
    // No STUN or TURN server: gathering completes at once (through "gathering" while one
    // component is done and the other new), and each change is logged once.
    QCOMPARE(connection.gatheringState(), KorviIceConnection::CompleteGatheringState);
    QCOMPARE(gathering.size(), 2);
    QCOMPARE(log.all.filter(u"ICE gathering state changed"_s),
             (QStringList {u"ICE gathering state changed from 'new' to 'gathering'"_s,
                           u"ICE gathering state changed from 'gathering' to 'complete'"_s}));
    // With nothing to pair, sending has nowhere to go.
    QCOMPARE(connection.component(1)->sendDatagram("media"), -1);
}

void tst_Ice::remoteCandidateRules_data()
{
    QTest::addColumn<KorviJingleCandidate>("candidate");
    QTest::addColumn<bool>("accepted");

    // The component under test has number 1 and one IPv4 loopback socket. Each refused row differs
    // from this accepted one in the property it is named after.
    QTest::newRow("host") << candidateAt(Loopback, 4000) << true;
    auto candidate = candidateAt(Loopback, 4000);
    candidate.setType(KorviJingleCandidate::PeerReflexive);
    QTest::newRow("peer-reflexive") << candidate << false;
    candidate = candidateAt(Loopback, 4000);
    candidate.setProtocol(u"tcp"_s);
    QTest::newRow("tcp") << candidate << false;
    QTest::newRow("other component") << candidateAt(Loopback, 4000, 2) << false;
    QTest::newRow("no address") << candidateAt(QHostAddress(), 4000) << false;
    candidate = candidateAt(QHostAddress(u"192.0.2.1"_s), 4000);
    candidate.setType(KorviJingleCandidate::Relayed);
    // The address belongs to the relay and not to this host, so a relayed candidate is judged by
    // the same address rules as a host one.
    QTest::newRow("relayed") << candidate << true;
    // Checks would go to a group, a whole network or nowhere.
    QTest::newRow("port 0") << candidateAt(Loopback, 0) << false;
    QTest::newRow("IPv4 multicast") << candidateAt(QHostAddress(u"224.0.0.251"_s), 5353) << false;
    // An IPv4 group wrapped in an IPv6 address must be unwrapped before the test for multicast, or
    // it would pass as ordinary IPv6.
    QTest::newRow("IPv4 multicast, written as IPv6")
        << candidateAt(QHostAddress(u"::ffff:239.1.2.3"_s), 4000) << false;
    QTest::newRow("IPv6 multicast") << candidateAt(QHostAddress(u"ff02::1"_s), 4000) << false;
    QTest::newRow("limited broadcast") << candidateAt(QHostAddress(u"255.255.255.255"_s), 4000) << false;
    QTest::newRow("IPv4 unspecified") << candidateAt(QHostAddress(u"0.0.0.0"_s), 4000) << false;
    QTest::newRow("IPv4 this network") << candidateAt(QHostAddress(u"0.1.2.3"_s), 4000) << false;
    QTest::newRow("IPv6 unspecified") << candidateAt(QHostAddress(u"::"_s), 4000) << false;
    // Directed broadcast addresses depend on the machine, so these rows are made at run time. A
    // host without them simply has fewer rows.
    for (const auto &interface : QNetworkInterface::allInterfaces()) {
        for (const auto &entry : interface.addressEntries()) {
            if (!entry.broadcast().isNull()) {
                QTest::addRow("broadcast of %s", qPrintable(interface.name()))
                    << candidateAt(entry.broadcast(), 4000) << false;
                // One row per interface: a second address on the same interface would produce a
                // row of the same name.
                break;
            }
        }
    }
}

void tst_Ice::remoteCandidateRules()
{
    QFETCH(KorviJingleCandidate, candidate);
    QFETCH(bool, accepted);
    // Declared before the component because the component works on it through a pointer, so it has
    // to be destroyed later.
    KorviIcePrivate config;
    KorviIceComponent component(1, &config);
    auto *d = KorviIceComponentPrivate::get(&component);
    // A pair needs a local transport. Without a socket even an accepted candidate would leave the
    // pair list empty, and the checks below would prove nothing.
    d->setSockets(KorviIceComponent::reservePorts({Loopback}, 1));
    QCOMPARE(d->addRemoteCandidate(candidate), accepted);
    if (!accepted) {
        // A refused candidate must leave no trace, since a pair is what makes checks go out to an
        // address.
        QCOMPARE(d->pairs.size(), 0);
    }
    if (accepted) {
        // The same address again is refused.
        QVERIFY(!d->addRemoteCandidate(candidate));
        QCOMPARE(d->remoteCandidates.size(), 1);
        // Only an IPv4 local transport pairs with an IPv4 candidate.
        QCOMPARE(d->pairs.size(), 1);
    }
}

void tst_Ice::agentsConnect_data()
{
    QTest::addColumn<bool>("firstControls");
    QTest::addColumn<bool>("secondControls");
    // The first two rows agree on the roles from the start. In the other two both sides claim the
    // same role, and the agents have to settle the conflict during the checks.
    QTest::newRow("controlling and controlled") << true << false;
    QTest::newRow("controlled and controlling") << false << true;
    QTest::newRow("both controlling") << true << true;
    QTest::newRow("both controlled") << false << false;
}

void tst_Ice::agentsConnect()
{
    QFETCH(bool, firstControls);
    QFETCH(bool, secondControls);
    AgentPair agents;
    agents.first.setIceControlling(firstControls);
    agents.second.setIceControlling(secondControls);
    QVERIFY(agents.bind());
    agents.exchangeCandidates();

    // The spies must exist before connectToHost(), or a signal sent during the connect would be
    // missed.
    QSignalSpy firstConnected(&agents.first, &KorviIceConnection::connected);
    QSignalSpy secondConnected(&agents.second, &KorviIceConnection::connected);
    QElapsedTimer clock;
    clock.start();
    agents.first.connectToHost();
    agents.second.connectToHost();
    QVERIFY(KorviTest::waitUntil(
        [&] { return agents.first.isConnected() && agents.second.isConnected(); }, 10000));
    qInfo("connected after %lld ms", clock.elapsed());
    QCOMPARE(firstConnected.size(), 1);
    QVERIFY(KorviTest::waitUntil([&] { return secondConnected.size() == 1; }, 3000));
    // A conflict leaves exactly one agent in control.
    QVERIFY(agents.first.isIceControlling() != agents.second.isIceControlling());

    // Datagrams flow both ways on both components.
    for (int component = 1; component <= 2; ++component) {
        QList<QByteArray> atFirst;
        QList<QByteArray> atSecond;
        connect(agents.first.component(component), &KorviIceComponent::datagramReceived, this,
                [&](const QByteArray &data) { atFirst.append(data); });
        connect(agents.second.component(component), &KorviIceComponent::datagramReceived, this,
                [&](const QByteArray &data) { atSecond.append(data); });
        // All 40 datagrams are written before the event loop runs again, so the receivers find
        // them queued up rather than one at a time.
        for (int i = 0; i < 20; ++i) {
            const QByteArray datagram = "to second " + QByteArray::number(i);
            QCOMPARE(agents.first.component(component)->sendDatagram(datagram),
                     qint64(datagram.size()));
            agents.second.component(component)->sendDatagram("to first " + QByteArray::number(i));
        }
        QVERIFY(KorviTest::waitUntil([&] { return atFirst.size() == 20 && atSecond.size() == 20; },
                                     5000));
        QCOMPARE(atSecond.first(), QByteArray("to second 0"));
        QCOMPARE(atFirst.last(), QByteArray("to first 19"));
        // The lambdas hold references to the two lists of this pass. Left connected, a late
        // datagram in the next pass would append to lists that no longer exist.
        agents.first.component(component)->disconnect(this);
        agents.second.component(component)->disconnect(this);
    }
}

void tst_Ice::sendingFromAnyThread_data()
{
    QTest::addColumn<QHostAddress>("address");
    QTest::newRow("IPv4") << Loopback;
    QTest::newRow("IPv6") << QHostAddress(QHostAddress::LocalHostIPv6);
}

// Once a pair is selected another thread may write to it; never before, nor after close().
void tst_Ice::sendingFromAnyThread()
{
    QFETCH(QHostAddress, address);
    AgentPair agents(1, 1);
    agents.first.setIceControlling(true);
    if (!agents.first.bind({address}) || !agents.second.bind({address})) {
        // Some hosts have no IPv6 loopback. QSKIP ends this row without counting it as a failure.
        QSKIP("This host cannot bind that loopback address");
    }
    agents.exchangeCandidates();
    auto *sender = KorviIceComponentPrivate::get(agents.first.component(1));
    // No pair is selected yet, so the call returns false at once and does not queue the data for
    // later.
    QVERIFY(!sender->sendOnSelectedPair("early", 5));
    agents.first.connectToHost();
    agents.second.connectToHost();
    QVERIFY(KorviTest::waitUntil(
        [&] { return agents.first.isConnected() && agents.second.isConnected(); }, 10000));

    QList<QByteArray> received;
    connect(agents.second.component(1), &KorviIceComponent::datagramReceived, this,
            [&](const QByteArray &data) { received.append(data); });
    const auto datagram = [](int number) { return "from a thread " + QByteArray::number(number); };
    // Atomic because the thread writes it and the test reads it. QCOMPARE stays out of the thread,
    // where its early return would leave just the lambda.
    std::atomic_int taken = 0;
    std::thread thread([&] {
        for (int i = 0; i < 50; ++i) {
            const auto data = datagram(i);
            taken += sender->sendOnSelectedPair(data.constData(), data.size()) ? 1 : 0;
        }
    });
    // This thread is blocked in join() during the 50 sends, so a call cannot depend on this event
    // loop to return its verdict. The receiver sits on this thread too and reads once the wait
    // below begins.
    thread.join();
    QCOMPARE(taken.load(), 50);
    QVERIFY(KorviTest::waitUntil([&] { return received.size() == 50; }, 5000));
    // Order is checked as well as number: one thread writing to one pair must not have its
    // datagrams rearranged.
    for (int i = 0; i < 50; ++i) {
        QCOMPARE(received[i], datagram(i));
    }
    // An empty datagram is refused even while a pair is selected.
    QVERIFY(!sender->sendOnSelectedPair("", 0));
    // Stops collecting, so the "late" datagrams sent below are not added to the list.
    agents.second.component(1)->disconnect(this);

    // A thread that sends while the component closes: what comes after is refused, and nothing
    // writes to a socket that is gone.
    std::atomic_bool refused = false;
    std::thread racer([&] {
        QElapsedTimer clock;
        clock.start();
        // Ends at the first refusal. The time limit keeps join() from hanging if a refusal never
        // comes, and the check after it then fails.
        while (!refused && clock.elapsed() < 5000) {
            refused = !sender->sendOnSelectedPair("late", 4);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // Gives the racer time for a number of sends, so that close() lands among running calls and
    // not ahead of them.
    QTest::qWait(20);
    agents.first.close();
    racer.join();
    QVERIFY(refused);
    // The refusal is lasting and does not depend on the thread that asks.
    QVERIFY(!sender->sendOnSelectedPair("late", 4));
}

void tst_Ice::lateCandidates()
{
    // The answerer learns the offerer's candidates only after it started checking.
    AgentPair agents;
    agents.first.setIceControlling(true);
    QVERIFY(agents.bind());
    // One direction only: the offerer knows the answerer, while the answerer begins with an empty
    // list.
    for (const auto &candidate : agents.second.localCandidates()) {
        agents.first.addRemoteCandidate(candidate);
    }
    agents.first.connectToHost();
    agents.second.connectToHost();
    // In this time the offerer's checks may already have shown the answerer its addresses as
    // peer-reflexive. The candidates handed over next can therefore repeat known addresses, and
    // the agents must connect either way.
    QTest::qWait(300);
    for (const auto &candidate : agents.first.localCandidates()) {
        agents.second.addRemoteCandidate(candidate);
    }
    QVERIFY(KorviTest::waitUntil(
        [&] { return agents.first.isConnected() && agents.second.isConnected(); }, 10000));
}

void tst_Ice::checksBeforeThePeerIsKnown()
{
    // The callee accepted and checks; the caller has its check but not yet its credentials or
    // candidates (the session-accept is still on its way).
    KorviIceConnection caller;
    KorviIceConnection callee;
    for (int component = 1; component <= 2; ++component) {
        caller.addComponent(component);
        callee.addComponent(component);
    }
    caller.setIceControlling(true);
    // Only the callee gets credentials. It can send valid checks, while the caller can verify them
    // with its own password but cannot yet check back.
    callee.setRemoteUser(caller.localUser());
    callee.setRemotePassword(caller.localPassword());
    QVERIFY(caller.bind({Loopback}) && callee.bind({Loopback}));
    for (const auto &candidate : caller.localCandidates()) {
        callee.addRemoteCandidate(candidate);
    }
    callee.connectToHost();
    // Past the callee's retransmissions at 0.5, 1.5 and 3.5 s; the next would come at 7.5 s.
    QTest::qWait(4000);
    QVERIFY(!callee.isConnected());
    QVERIFY(!caller.isConnected());

    caller.setRemoteUser(callee.localUser());
    caller.setRemotePassword(callee.localPassword());
    for (const auto &candidate : callee.localCandidates()) {
        caller.addRemoteCandidate(candidate);
    }
    QElapsedTimer clock;
    clock.start();
    caller.connectToHost();
    // The callee's first check was answered: the caller's check nominates at once.
    QVERIFY(KorviTest::waitUntil([&] { return caller.isConnected() && callee.isConnected(); },
                                 10000));
    // The next retransmission is about 3.5 s away, so finishing within one second means the
    // connection did not wait for it. Raising this limit beyond that gap would empty the test of
    // meaning.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void tst_Ice::noCheckBeforeConnecting()
{
    // The callee knows the caller but has not connected yet: it answers the caller's checks and
    // sends none of its own, so it cannot select a pair.
    AgentPair agents;
    agents.first.setIceControlling(true);
    QVERIFY(agents.bind());
    agents.exchangeCandidates();
    agents.first.connectToHost();
    QVERIFY(KorviTest::waitUntil([&] { return agents.first.isConnected(); }, 5000));
    // The first agent is already connected, so this second would be ample for the other to follow
    // if it were going to do so without connectToHost().
    QTest::qWait(1000);
    QVERIFY(!agents.second.isConnected());
    QCOMPARE(agents.second.component(1)->sendDatagram("early"), qint64(-1));

    // Its triggered checks go out at connectToHost(), and the pairs nominated are selected.
    QElapsedTimer clock;
    clock.start();
    agents.second.connectToHost();
    QVERIFY(KorviTest::waitUntil([&] { return agents.second.isConnected(); }, 5000));
    // 300 ms is less than the 0.5 s before a first retransmission, so the first check of each
    // component has to be the one that succeeds.
    QVERIFY2(clock.elapsed() < 300, qPrintable(QString::number(clock.elapsed())));
}

void tst_Ice::negotiationTimesOut()
{
    // The peer has component 1 alone: component 2 never connects.
    AgentPair agents(2, 1);
    agents.first.setIceControlling(true);
    QVERIFY(agents.bind());
    agents.exchangeCandidates();
    QSignalSpy disconnected(&agents.first, &KorviIceConnection::disconnected);
    QSignalSpy connected(&agents.first, &KorviIceConnection::connected);
    KorviTest::LogRecorder log(&agents.first);
    // Set before connectToHost(), which starts the timer.
    agents.first.setConnectTimeout(std::chrono::seconds(3));
    QElapsedTimer clock;
    clock.start();
    agents.first.connectToHost();
    agents.second.connectToHost();
    // Waits until component 1 really has a pair. Otherwise the last check of the test would hold
    // even if the timeout closed nothing.
    QVERIFY(KorviTest::waitUntil([&] { return agents.first.component(1)->isConnected(); }, 5000));
    // A second call while the timer runs changes nothing.
    agents.first.connectToHost();
    QVERIFY(disconnected.wait(10000));
    // Not before the limit (a coarse timer may fire 5 % early).
    QVERIFY2(clock.elapsed() >= 2800, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(connected.size(), 0);
    QVERIFY(log.warnings.contains(u"ICE negotiation timed out"_s));
    // Both components are closed: the first no longer has a selected pair.
    QVERIFY(!agents.first.component(1)->isConnected());
}

void tst_Ice::hostilePeers_data()
{
    // The text picks the branch in the test: prefixes "request" and "response" share one branch
    // each and the rest are compared whole. Within a shared branch the last case is a plain else,
    // so a new name there needs a branch of its own.
    QTest::addColumn<QString>("attack");
    // Requests: none of them is answered.
    QTest::newRow("request without integrity") << u"request-no-integrity"_s;
    QTest::newRow("request with a wrong integrity") << u"request-wrong-key"_s;
    QTest::newRow("request with a wrong user") << u"request-wrong-user"_s;
    QTest::newRow("request without fingerprint") << u"request-no-fingerprint"_s;
    // Answers to our check: none selects a pair.
    QTest::newRow("success without integrity") << u"response-no-integrity"_s;
    QTest::newRow("success with a wrong key") << u"response-wrong-key"_s;
    QTest::newRow("success from another sender") << u"response-wrong-sender"_s;
    QTest::newRow("success for an unknown transaction") << u"response-unknown-id"_s;
    QTest::newRow("media from an address that never checked") << u"media"_s;
    QTest::newRow("STUN server answer from another port") << u"stun-other-port"_s;
    QTest::newRow("ICE-CONTROLLING while we control") << u"role-conflict"_s;
}

void tst_Ice::hostilePeers()
{
    QFETCH(QString, attack);

    // The component under attack controls, knows the peer's credentials and one candidate of
    // it: the "peer" socket. The attacker socket is somewhere else.
    KorviIcePrivate config;
    config.controlling = true;
    config.remoteUser = u"peer"_s;
    config.remotePassword = u"peer-password-of-22-ch"_s;
    QUdpSocket peer;
    QUdpSocket attacker;
    QUdpSocket stunServer;
    QVERIFY(peer.bind(Loopback, 0));
    QVERIFY(attacker.bind(Loopback, 0));
    QVERIFY(stunServer.bind(Loopback, 0));
    // Must be set before the sockets are handed over, because gathering starts without any further
    // call from this test.
    if (attack == u"stun-other-port") {
        config.stunServers = {{Loopback, stunServer.localPort()}};
    }
    KorviIceComponent component(1, &config);
    KorviTest::LogRecorder log(&component);
    auto *d = KorviIceComponentPrivate::get(&component);
    d->setSockets(KorviIceComponent::reservePorts({Loopback}, 1));
    const auto localPort = d->localCandidates.first().port();
    QVERIFY(d->addRemoteCandidate(candidateAt(Loopback, peer.localPort())));
    QSignalSpy connected(&component, &KorviIceComponent::connected);
    QSignalSpy media(&component, &KorviIceComponent::datagramReceived);

    // Two keys for two directions. Requests to the component, and its answers to them, use the
    // local password. The component's own checks, and the answers to those, use the remote one.
    const auto localKey = config.localPassword.toUtf8();
    const auto remoteKey = config.remotePassword.toUtf8();
    // The receiver's user comes first and the sender's second, so a request to this component
    // starts with the local user.
    const QString rightUser = config.localUser + u":peer"_s;
    // A request that is valid as it stands. Each case below spoils one thing in it, so a refusal
    // cannot have another cause.
    KorviStunMessage request;
    request.setType(KorviStunMessage::Binding);
    request.setId(KorviUtils::generateRandomBytes(12));
    request.setUsername(rightUser);
    request.setPriority(0x6EFFFFFF);
    // The component controls, so a peer that claims to be controlled fits and no role conflict
    // gets in the way. The value is eight bytes, the length of a tie-breaker.
    request.iceControlled = "tiebreak";

    if (attack.startsWith(u"request")) {
        QByteArray datagram;
        if (attack == u"request-no-integrity") {
            // An empty key leaves out the integrity attribute, and the second argument decides
            // whether a fingerprint is added.
            datagram = request.encode({}, true);
        } else if (attack == u"request-wrong-key") {
            datagram = request.encode("guessed", true);
        } else if (attack == u"request-wrong-user") {
            request.setUsername(config.localUser + u":someone"_s);
            datagram = request.encode(localKey, true);
        } else {
            datagram = request.encode(localKey, false);
        }
        attacker.writeDatagram(datagram, Loopback, localPort);
        // Proving silence takes a fixed wait. On loopback an answer would be there well within 300
        // ms.
        QTest::qWait(300);
        QVERIFY(!attacker.hasPendingDatagrams());
        // No peer-reflexive candidate, no pair.
        QCOMPARE(d->remoteCandidates.size(), 1);
        QCOMPARE(d->pairs.size(), 1);
    } else if (attack.startsWith(u"response")) {
        // The component must have a check under way first: a response counts only if its
        // transaction id belongs to a request that was sent.
        component.connectToHost();
        const auto check = receiveOne(peer);
        KorviStunMessage sent;
        QVERIFY(sent.decode(check, remoteKey));
        QVERIFY(sent.isIntegrityVerified());
        // The controlling side nominates with its very first check, so a single accepted answer is
        // enough to select the pair. That is what makes a forged one matter.
        QVERIFY(sent.useCandidate);
        KorviStunMessage response;
        // 0x0101 is the type of a Binding success response.
        response.setType(0x0101);
        response.setId(sent.id());
        // The mapped address is the component's own socket, as a true answer on loopback would
        // report, so nothing in the content speaks against the response.
        response.xorMappedHost = Loopback;
        response.xorMappedPort = localPort;
        if (attack == u"response-no-integrity") {
            peer.writeDatagram(response.encode({}, true), Loopback, localPort);
        } else if (attack == u"response-wrong-key") {
            peer.writeDatagram(response.encode("guessed", true), Loopback, localPort);
        } else if (attack == u"response-wrong-sender") {
            // Key and transaction id are right here, and the source address alone is wrong. An
            // answer has to come from the address that the check went to.
            attacker.writeDatagram(response.encode(remoteKey, true), Loopback, localPort);
        } else {
            response.setId(KorviUtils::generateRandomBytes(12));
            peer.writeDatagram(response.encode(remoteKey, true), Loopback, localPort);
        }
        QTest::qWait(300);
        QCOMPARE(d->pairs.first()->state() == CandidatePair::Succeeded, false);
        // The real answer still works afterwards, except where the check was failed by the
        // answer from another sender.
        if (attack != u"response-wrong-sender") {
            // Restores the id that the unknown transaction case replaced. For the other cases it
            // changes nothing.
            response.setId(sent.id());
            peer.writeDatagram(response.encode(remoteKey, true), Loopback, localPort);
            QVERIFY(connected.wait(2000));
        } else {
            QCOMPARE(d->pairs.first()->state(), CandidatePair::Failed);
        }
        QVERIFY(!attacker.hasPendingDatagrams());
    } else if (attack == u"media") {
        // The first byte, 0x80, has the top bits 10, while STUN messages start with 00, so these
        // count as media. The peer's copy is dropped too: being a known candidate is not enough
        // without an authenticated check.
        attacker.writeDatagram(QByteArray(172, '\x80'), Loopback, localPort);
        peer.writeDatagram(QByteArray(172, '\x80'), Loopback, localPort);
        QTest::qWait(300);
        QCOMPARE(media.size(), 0);
        QCOMPARE(d->fallbackPair, nullptr);
        QCOMPARE(component.sendDatagram("media"), -1);
    } else if (attack == u"stun-other-port") {
        // This request goes to a server and not to the peer, so it is decoded without a key.
        const auto binding = receiveOne(stunServer);
        KorviStunMessage sent;
        QVERIFY(sent.decode(binding));
        KorviStunMessage response;
        response.setType(0x0101);
        response.setId(sent.id());
        response.xorMappedHost = QHostAddress(u"203.0.113.9"_s);
        response.xorMappedPort = 9999;
        // The response carries the right id and comes from the right host, but from another port.
        // Accepting it would let a stranger choose the address that this side announces.
        attacker.writeDatagram(response.encode({}, true), Loopback, localPort);
        QTest::qWait(300);
        QCOMPARE(d->localCandidates.size(), 1);
        // Still busy: the stray answer must not end the transaction either, or the true answer
        // that follows would find nothing waiting for it.
        QCOMPARE(component.gatheringState(), KorviIceConnection::BusyGatheringState);
        // The server itself is heard.
        stunServer.writeDatagram(response.encode({}, true), Loopback, localPort);
        QVERIFY(KorviTest::waitUntil([&] { return d->localCandidates.size() == 2; }, 2000));
        QCOMPARE(d->localCandidates.last().type(), KorviJingleCandidate::ServerReflexive);
        QCOMPARE(component.gatheringState(), KorviIceConnection::CompleteGatheringState);
    } else if (attack == u"role-conflict") {
        // An authenticated peer that also claims control, with the smaller tie-breaker: it is
        // told so with 487 and we keep our role.
        config.tieBreaker = QByteArray::fromHex("ffffffffffffffff");
        // Cleared so that the request claims one role and not both.
        request.iceControlled.clear();
        request.iceControlling = QByteArray::fromHex("0000000000000001");
        peer.writeDatagram(request.encode(localKey, true), Loopback, localPort);
        KorviStunMessage answer;
        // The first datagram to reach the peer must be this answer. That holds because
        // connectToHost() was not called, so the component sends no checks of its own.
        QVERIFY(answer.decode(receiveOne(peer), localKey));
        QVERIFY(answer.isIntegrityVerified());
        QCOMPARE(answer.errorCode, 487);
        QVERIFY(config.controlling);
        QVERIFY(log.warnings.contains(u"Role conflict, expected to be controlling"_s));
        // With the larger tie-breaker it wins: we switch and answer.
        request.iceControlling = QByteArray::fromHex("ffffffffffffffff");
        // Now 1 against all ones: the component loses, gives up control, and answers with success
        // where it sent 487 before.
        config.tieBreaker = QByteArray::fromHex("0000000000000001");
        // A new id makes this a new transaction and not a repeat of the refused one.
        request.setId(KorviUtils::generateRandomBytes(12));
        peer.writeDatagram(request.encode(localKey, true), Loopback, localPort);
        QVERIFY(answer.decode(receiveOne(peer), localKey));
        QCOMPARE(answer.type(), quint16(0x0101));
        QVERIFY(!config.controlling);
    }
    // Holds for all rows: a connected signal may come just from the genuine answer sent after a
    // rejected response, and the wrong sender case gets no such answer.
    QCOMPARE(connected.size() > 0, attack.startsWith(u"response") && attack != u"response-wrong-sender");
}

void tst_Ice::candidateFlood()
{
    KorviIcePrivate config;
    config.remoteUser = u"peer"_s;
    config.remotePassword = u"peer-password"_s;
    KorviIceComponent component(1, &config);
    KorviTest::LogRecorder log(&component);
    auto *d = KorviIceComponentPrivate::get(&component);
    d->setSockets(KorviIceComponent::reservePorts({Loopback}, 1));
    int accepted = 0;
    for (int i = 0; i < 10000; ++i) {
        accepted += d->addRemoteCandidate(
            candidateAt(QHostAddress(quint32(0x0A000000 + i)), quint16(1000 + i % 50000)));
    }
    QCOMPARE(accepted, KorviIceComponentPrivate::MaxPairs);
    QCOMPARE(d->pairs.size(), KorviIceComponentPrivate::MaxPairs);
    // Thousands of refusals share one warning, so a flood of candidates does not turn into a flood
    // of log lines.
    QCOMPARE(log.warnings.size(), 1);

    // Peer-reflexive candidates from authenticated checks stop at the same bound.
    QList<std::shared_ptr<QUdpSocket>> sockets;
    KorviStunMessage request;
    request.setType(KorviStunMessage::Binding);
    request.setUsername(config.localUser + u":peer"_s);
    request.iceControlling = "tiebreak";
    const auto localPort = d->localCandidates.first().port();
    for (int i = 0; i < 5; ++i) {
        auto socket = std::make_shared<QUdpSocket>();
        QVERIFY(socket->bind(Loopback, 0));
        request.setId(KorviUtils::generateRandomBytes(12));
        socket->writeDatagram(request.encode(config.localPassword.toUtf8(), true), Loopback,
                              localPort);
        sockets.append(socket);
    }
    // The checks are validly signed, so the bound alone can keep these five addresses out of the
    // lists.
    QTest::qWait(300);
    QCOMPARE(d->remoteCandidates.size(), KorviIceComponentPrivate::MaxPairs);
    QCOMPARE(d->pairs.size(), KorviIceComponentPrivate::MaxPairs);
}

void tst_Ice::discoverAddressesSkipsLoopback()
{
    const auto addresses = KorviIceComponent::discoverAddresses();
    for (const auto &address : addresses) {
        QVERIFY(!address.isLoopback());
        // Link-local is ruled out for IPv6 alone, and an IPv4 link-local address may be listed. An
        // empty list passes, as on a host with no network.
        QVERIFY(address.protocol() == QAbstractSocket::IPv4Protocol || !address.isLinkLocal());
    }
}

void tst_Ice::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::newRow("connection in connected") << u"connected"_s;
    QTest::newRow("connection in disconnected, negotiation timed out") << u"disconnected"_s;
    QTest::newRow("connection in gatheringStateChanged, bind") << u"gatheringStateChanged"_s;
    QTest::newRow("connection in localCandidatesChanged, STUN answer") << u"localCandidatesChanged"_s;
    QTest::newRow("connection in a component's datagramReceived, two at once") << u"datagramReceived"_s;
}

// The owner deletes the connection from its slot; nothing of it, its components or their
// transports is touched afterwards (ASan reports any use).
void tst_Ice::deletedFromItsSignals()
{
    QFETCH(QString, signal);
    // Held by a smart pointer so that a slot can destroy it in the middle of a test. The second
    // agent lives on the stack and outlasts it.
    auto first = std::make_unique<KorviIceConnection>();
    KorviIceConnection second;
    for (auto *connection : {first.get(), &second}) {
        connection->addComponent(1);
        connection->addComponent(2);
    }
    first->setRemoteUser(second.localUser());
    first->setRemotePassword(second.localPassword());
    second.setRemoteUser(first->localUser());
    second.setRemotePassword(first->localPassword());
    first->setIceControlling(true);
    // Short, so that the "disconnected" row ends quickly. Rows that connect have to do so within
    // the same 300 ms.
    first->setConnectTimeout(std::chrono::milliseconds(300));

    QUdpSocket stunServer;
    QVERIFY(stunServer.bind(Loopback, 0));
    bool emitted = false;
    // Runs inside the emission and destroys the sender. The flag is set first, so the slot has
    // nothing left to do once the object is gone.
    const auto remove = [&] {
        emitted = true;
        first.reset();
    };
    // Dangles as soon as the slot has run. Each path below therefore stops using it once the
    // signal may have been sent.
    auto *connection = first.get();
    if (signal == u"connected") {
        connect(connection, &KorviIceConnection::connected, this, remove);
    } else if (signal == u"disconnected") {
        connect(connection, &KorviIceConnection::disconnected, this, remove);
    } else if (signal == u"gatheringStateChanged") {
        connect(connection, &KorviIceConnection::gatheringStateChanged, this, remove);
    } else if (signal == u"localCandidatesChanged") {
        connection->setStunServer(Loopback, stunServer.localPort());
        connect(connection, &KorviIceConnection::localCandidatesChanged, this, remove);
    }
    // In the "gatheringStateChanged" row the object is deleted during this very call, yet the call
    // must still return true without reading a member.
    QVERIFY(connection->bind({Loopback}));
    // With no server to ask, gathering finishes inside bind(), so the signal has come by now and
    // no wait is needed.
    if (signal == u"gatheringStateChanged") {
        QVERIFY(emitted);
        QVERIFY(!first);
        return;
    }
    if (signal == u"localCandidatesChanged") {
        // The answer below goes to the port of component 1, so the request read here has to be the
        // one from that component.
        const auto datagram = receiveOne(stunServer);
        KorviStunMessage request;
        QVERIFY(request.decode(datagram, {}));
        KorviStunMessage response;
        response.setType(quint16(KorviStunMessage::Binding) | KorviStunMessage::Response);
        response.setId(request.id());
        // An address other than the local one, so the answer yields a new server-reflexive
        // candidate and with it the signal under test.
        response.xorMappedHost = QHostAddress(u"192.0.2.8"_s);
        response.xorMappedPort = 40000;
        const auto local = connection->component(1)->localCandidates().first();
        stunServer.writeDatagram(response.encode({}, true), local.host(), local.port());
        QVERIFY(KorviTest::waitUntil([&] { return emitted; }, 3000));
        QVERIFY(!first);
        return;
    }
    QVERIFY(second.bind({Loopback}));
    // For "disconnected" neither side learns a candidate of component 2: it cannot connect.
    for (const auto &candidate : second.localCandidates()) {
        if (signal != u"disconnected" || candidate.component() == 1) {
            connection->addRemoteCandidate(candidate);
        }
    }
    for (const auto &candidate : connection->localCandidates()) {
        if (signal != u"disconnected" || candidate.component() == 1) {
            second.addRemoteCandidate(candidate);
        }
    }
    connection->connectToHost();
    second.connectToHost();
    if (signal == u"datagramReceived") {
        QVERIFY(KorviTest::waitUntil(
            [&] { return connection->isConnected() && second.isConnected(); }, 5000));
        // Connected only after the wait above, whose condition reads the raw pointer and would
        // otherwise touch a deleted object.
        connect(connection->component(1), &KorviIceComponent::datagramReceived, this, remove);
        // Both wait in the socket when its notifier fires: the second is read after the slot.
        QVERIFY(second.component(1)->sendDatagram("one") > 0);
        QVERIFY(second.component(1)->sendDatagram("two") > 0);
    }
    QVERIFY(KorviTest::waitUntil([&] { return emitted; }, 5000));
    QVERIFY(!first);
    // Runs the event loop a little longer, so that queued events or timers still aimed at the
    // deleted objects would fire while ASan is watching.
    QTest::qWait(50);
}

// The guiless main makes a QCoreApplication: sockets and timers get their event loop and no
// display is needed. The moc include must follow the class, because a Q_OBJECT class in a source
// file has no header from which its meta-object code could be built.
QTEST_GUILESS_MAIN(tst_Ice)
#include "tst_ice.moc"
