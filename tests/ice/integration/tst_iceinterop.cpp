// SPDX-License-Identifier: LGPL-2.1-or-later
// STUN, TURN and ICE against real peers: coturn on loopback (allocations, channels, refreshes,
// nonces, server-reflexive candidates), aioice as the other agent on this host, and the network of
// namespaces where only the relay joins the two agents (Korvi against aioice and against Korvi).
#include "korviice_p.h"
#include "korviicecomponent.h"
#include "korviiceconnection.h"
#include "korvipythonpeer.h"
#include "korvirelaynetwork.h"
#include "korvitestsupport.h"
#include "korvilogrecorder.h"
#include "korvitestwait.h"
#include "korviturnallocation.h"
#include "korviturnserver.h"
#include "korviudptransport.h"
#include "korviutils.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

using namespace Qt::Literals::StringLiterals;

namespace {

// 127.0.0.1. The tests that use the shared coturn send from here, and the peer addresses they
// expect are compared with it.
const QHostAddress Loopback(QHostAddress::LocalHost);

// Read in both directions: value() turns a name from aioice's JSON into a type, and key() turns a
// type back into a name. The names therefore have to stay unique, and so do the types.
const QMap<QString, KorviJingleCandidate::Type> CandidateTypes {
    {u"host"_s, KorviJingleCandidate::Host},
    {u"prflx"_s, KorviJingleCandidate::PeerReflexive},
    {u"srflx"_s, KorviJingleCandidate::ServerReflexive},
    {u"relay"_s, KorviJingleCandidate::Relayed},
};

// Inverse of toJson() for the fields carried in the JSON. Missing or malformed fields don't fail
// here: a missing number becomes 0, an unparsable host a null QHostAddress, and an unknown type
// name the enum's zero value.
KorviJingleCandidate fromJson(const QJsonObject &object)
{
    KorviJingleCandidate candidate;
    candidate.setComponent(object[u"component"].toInt());
    candidate.setFoundation(object[u"foundation"].toString());
    candidate.setHost(QHostAddress(object[u"host"].toString()));
    candidate.setPort(quint16(object[u"port"].toInt()));
    // Read as a 64-bit integer because JSON numbers may exceed int, then narrowed to the int that
    // the candidate stores. A usual host priority such as 0x7EFFFFFF still fits; a value of
    // 0x80000000 or more would turn negative.
    candidate.setPriority(int(object[u"priority"].toInteger()));
    candidate.setProtocol(object[u"protocol"].toString());
    candidate.setType(CandidateTypes.value(object[u"type"].toString()));
    // The JSON has no id, so each candidate gets a fresh random one. Converting the same object
    // twice gives two candidates that differ in their id.
    candidate.setId(KorviUtils::generateStanzaHash(10));
    return candidate;
}

// Writes the fields that fromJson() reads. The candidate's id is left out.
QJsonObject toJson(const KorviJingleCandidate &candidate)
{
    // The priority goes through quint32 first so that a value with the top bit set is written as a
    // positive number: an int of -1 becomes 4294967295 and not -1. The step to qint64 gives
    // QJsonValue an integer type it can hold without loss.
    return {
        {u"component"_s, candidate.component()},
        {u"foundation"_s, candidate.foundation()},
        {u"host"_s, candidate.host().toString()},
        {u"port"_s, candidate.port()},
        {u"priority"_s, qint64(quint32(candidate.priority()))},
        {u"protocol"_s, candidate.protocol()},
        {u"type"_s, CandidateTypes.key(candidate.type())},
    };
}

// Counts what arrives on each component of a connection.
struct Received
{
    // Needs components 1 and 2 to exist already, so makeAgent() has to come first. Counting starts
    // at construction: datagrams that arrived earlier are not included.
    explicit Received(KorviIceConnection &connection)
    {
        for (int component = 1; component <= 2; ++component) {
            QObject::connect(connection.component(component),
                             &KorviIceComponent::datagramReceived, &connection,
                             [this, component](const QByteArray &) { ++counts[component]; });
        }
    }
    // Indexed by the component number itself, which starts at 1; slot 0 stays unused.
    int counts[3] = {0, 0, 0};
};

// The tests call this before bind(), so that there are components to gather for. With two
// components, each bound address takes two sockets, and a relay takes two allocations. Exactly one
// of two connected agents should be controlling, so callers give the other side the opposite
// value.
void makeAgent(KorviIceConnection &connection, bool controlling)
{
    connection.addComponent(1);
    connection.addComponent(2);
    connection.setIceControlling(controlling);
}

// Called before bind() by the tests, because gathering starts there and the relayed candidates are
// part of it. The port and the credentials come from the running server, so a server with other
// options works too.
void useRelay(KorviIceConnection &connection, const KorviTest::TurnServer &server)
{
    connection.setTurnServer({server.address(), server.port(), server.options().user,
                              server.options().password});
}

// Starts aioice, hands it the connection's candidates once gathering is complete and takes its
// own; false when the script did not come up.
bool startAioice(KorviTest::PythonPeer &aioice, KorviIceConnection &connection,
                 const QStringList &arguments)
{
    if (!aioice.start(KorviTest::dataPath(u"ice/aioice_agent.py"_s), arguments)) {
        return false;
    }
    // aioice reports its user name, password and candidates in a single event once it is up. An
    // empty object means that the event did not come within 30 s.
    const auto local = aioice.waitFor(u"local"_s, 30000);
    if (local.isEmpty()) {
        return false;
    }
    // These have to be in place before the caller starts the checks: ICE builds the user name of a
    // check from both sides' names and signs it with the remote password.
    connection.setRemoteUser(local[u"username"].toString());
    connection.setRemotePassword(local[u"password"].toString());
    for (const auto &value : local[u"candidates"].toArray()) {
        connection.addRemoteCandidate(fromJson(value.toObject()));
    }
    // The candidates go to aioice in one command with nothing sent later, so a relayed candidate
    // still being allocated would be lost to it. The caller must have called bind() already, or
    // gathering would not complete. Running out of time here also returns false.
    if (!KorviTest::waitUntil(
            [&] {
                return connection.gatheringState() == KorviIceConnection::CompleteGatheringState;
            },
            20000)) {
        return false;
    }
    QJsonArray candidates;
    for (const auto &candidate : connection.localCandidates()) {
        candidates.append(toJson(candidate));
    }
    // aioice has what it needs from here on. The caller still has to call connectToHost() for this
    // side.
    aioice.send({{u"command"_s, u"remote"_s},
                 {u"username"_s, connection.localUser()},
                 {u"password"_s, connection.localPassword()},
                 {u"candidates"_s, candidates}});
    return true;
}

// Both sides send 20 datagrams on each component; aioice echoes Korvi's. None may be lost.
void exchangeWithAioice(KorviTest::PythonPeer &aioice, KorviIceConnection &connection)
{
    // Created before the send command, so that aioice's first datagrams are counted.
    Received received(connection);
    aioice.send({{u"command"_s, u"send"_s}, {u"count"_s, 20}});
    for (int i = 0; i < 20; ++i) {
        for (int component = 1; component <= 2; ++component) {
            // A positive result means that the datagram was handed over, not that it arrived.
            // Arrival is shown by the echoes counted below.
            QVERIFY(connection.component(component)->sendDatagram("from korvi "
                                                                  + QByteArray::number(i))
                    > 0);
        }
    }
    // 40 for each component: 20 that aioice sends by itself and 20 echoes of ours. The wait uses
    // >= so that a surplus ends it at once and shows in the exact comparison below, instead of
    // running into the timeout.
    QVERIFY2(KorviTest::waitUntil(
                 [&] { return received.counts[1] >= 40 && received.counts[2] >= 40; }, 10000),
             qPrintable(u"%1 and %2 datagrams"_s.arg(received.counts[1]).arg(received.counts[2])));
    // The echoes prove the path in both directions; this checks aioice's own count as well. The
    // predicate picks the event by component, so the two reports may come in either order.
    for (int component = 1; component <= 2; ++component) {
        QVERIFY(!aioice
                     .take(u"received"_s, 5000,
                           [component](const QJsonObject &event) {
                               return event[u"component"].toInt() == component
                                   && event[u"count"].toInt() == 20;
                           })
                     .isEmpty());
    }
    // Compared again after waiting for aioice's reports, which gives duplicates time to show up:
    // 41 would fail here although the wait above accepted it.
    QCOMPARE(received.counts[1], 40);
    QCOMPARE(received.counts[2], 40);
}

// Both connections live in this process, so both ends are counted directly. Nothing is echoed,
// hence 20 and not 40 for each component.
void exchangeBetween(KorviIceConnection &first, KorviIceConnection &second)
{
    Received atFirst(first);
    Received atSecond(second);
    for (int i = 0; i < 20; ++i) {
        for (int component = 1; component <= 2; ++component) {
            QVERIFY(first.component(component)->sendDatagram("a" + QByteArray::number(i)) > 0);
            QVERIFY(second.component(component)->sendDatagram("b" + QByteArray::number(i)) > 0);
        }
    }
    // Tested with ==, so a duplicate fails as well: once a count has gone from 20 to 21 before a
    // poll sees all four at 20, the condition can't become true and the wait runs out.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return atFirst.counts[1] == 20 && atFirst.counts[2] == 20 && atSecond.counts[1] == 20
                && atSecond.counts[2] == 20;
        },
        10000));
}

} // namespace

// Qt Test runs the slots in the order of their declaration, and a slot ending in _data supplies
// the rows for the slot of the same name. The tests don't build on each other's results; what they
// share is the coturn in m_turn.
class tst_IceInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void allocationRelaysThroughChannels();
    void allocationWithWrongPassword();
    void allocationReleased();
    void allocationsReleasedWithTheConnection_data();
    void allocationsReleasedWithTheConnection();
    void staleNonceIsRenewed();
    void noSecretInLogs();
    void serverReflexiveCandidate();
    void aioiceOnThisHost_data();
    void aioiceOnThisHost();
    void relayOnly_data();
    void relayOnly();
    void relayOnlyBetweenKorviAgents();
    void consentWithAioice();
    void noConnectionWithoutRelay();

private:
    // Started once in initTestCase() and kept for the whole run. Tests that count allocations or
    // need other server options start a server of their own.
    KorviTest::TurnServer m_turn;
};

void tst_IceInterop::initTestCase()
{
    // A failure here keeps Qt Test from running the other test functions, so they can rely on
    // m_turn being up.
    QVERIFY2(m_turn.start(), qPrintable(m_turn.errorString()));
}

void tst_IceInterop::allocationRelaysThroughChannels()
{
    const auto echo = m_turn.startEchoPeer();
    const auto secondEcho = m_turn.startEchoPeer();
    // The results are the peers' ports, and 0 stands for a peer that did not start. Two peers are
    // needed so that two channels are in use on one allocation.
    QVERIFY(echo && secondEcho);

    KorviTurnAllocation allocation;
    allocation.setServer(m_turn.address(), m_turn.port());
    allocation.setUser(m_turn.options().user);
    allocation.setPassword(m_turn.options().password);
    QSignalSpy connected(&allocation, &KorviTurnAllocation::connected);
    allocation.connectToHost();
    // connectToHost() only starts the exchange. The answers are handled in the event loop, which
    // runs in the wait below.
    QCOMPARE(allocation.state(), KorviTurnAllocation::Connecting);
    QVERIFY2(connected.wait(10000), qPrintable(m_turn.log()));
    QCOMPARE(allocation.state(), KorviTurnAllocation::Connected);
    QCOMPARE(allocation.relayedHost(), Loopback);
    QVERIFY(allocation.relayedPort() != 0);
    const auto candidate = allocation.localCandidate(1);
    QCOMPARE(candidate.type(), KorviJingleCandidate::Relayed);
    // The ICE formula is (type preference << 24) + (local preference << 8) + (256 - component).
    // For a relayed candidate of component 1 that is 0 + 65535 * 256 + 255 = 0x00FFFFFF.
    QCOMPARE(candidate.priority(), 0x00FFFFFF);

    QList<std::pair<QByteArray, quint16>> received;
    connect(&allocation, &KorviIceTransport::datagramReceived, this,
            [&](const QByteArray &data, const QHostAddress &host, quint16 port) {
                // On a mismatch QCOMPARE leaves just this lambda, so the datagram is not appended
                // and the wait for two datagrams fails too.
                QCOMPARE(host, Loopback);
                received.append({data, port});
            });
    // The first datagram to each peer arrives: it waits for its channel to be bound.
    QCOMPARE(allocation.writeDatagram("hello", Loopback, echo), 5);
    // The result counts the caller's payload without any TURN framing: 5 for five characters.
    QCOMPARE(allocation.writeDatagram("world", Loopback, secondEcho), 5);
    QVERIFY2(KorviTest::waitUntil([&] { return received.size() == 2; }, 5000),
             qPrintable(m_turn.log()));
    // Each datagram is matched by the port it came from, because the two channels are bound
    // independently and the echoes may arrive in either order. A mix-up of the channels would show
    // as the wrong text for a port.
    for (const auto &[data, port] : std::as_const(received)) {
        QCOMPARE(data, port == echo ? QByteArray("hello") : QByteArray("world"));
    }
    // A larger payload on a channel that is already bound. Just the return value is checked; the
    // test ends without waiting for the echo.
    QCOMPARE(allocation.writeDatagram(QByteArray(1200, 'x'), Loopback, echo), 1200);
}

void tst_IceInterop::allocationWithWrongPassword()
{
    KorviTurnAllocation allocation;
    KorviTest::LogRecorder log(&allocation);
    allocation.setServer(m_turn.address(), m_turn.port());
    allocation.setUser(m_turn.options().user);
    // The user name stays right, so the server's refusal is down to the password.
    allocation.setPassword(u"not the password"_s);
    QSignalSpy disconnected(&allocation, &KorviTurnAllocation::disconnected);
    allocation.connectToHost();
    QVERIFY(disconnected.wait(10000));
    QCOMPARE(allocation.state(), KorviTurnAllocation::Unconnected);
    // With long-term credentials, the server answers the first request, which carries none, with
    // 401 to hand out realm and nonce. One warning means that this routine answer was not reported
    // as a failure and that the client did not keep repeating the rejected credentials.
    QCOMPARE(log.warnings.size(), 1);
    QVERIFY2(log.warnings.first().startsWith(u"Allocation failed: 401 "_s),
             qPrintable(log.warnings.first()));
}

void tst_IceInterop::allocationReleased()
{
    KorviTurnAllocation allocation;
    allocation.setServer(m_turn.address(), m_turn.port());
    allocation.setUser(m_turn.options().user);
    allocation.setPassword(m_turn.options().password);
    QSignalSpy connected(&allocation, &KorviTurnAllocation::connected);
    QSignalSpy disconnected(&allocation, &KorviTurnAllocation::disconnected);
    allocation.connectToHost();
    QVERIFY(connected.wait(10000));
    // The release (Refresh with LIFETIME 0) is answered before disconnected() comes.
    allocation.disconnectFromHost();
    QCOMPARE(allocation.state(), KorviTurnAllocation::Closing);
    // The signal must not be emitted from within disconnectFromHost(); it has to wait for the
    // server's answer.
    QCOMPARE(disconnected.size(), 0);
    QVERIFY(disconnected.wait(10000));
    QCOMPARE(allocation.state(), KorviTurnAllocation::Unconnected);
    // An allocation that is gone refuses to send with -1. The port is arbitrary, since nothing
    // leaves the host.
    QCOMPARE(allocation.writeDatagram("late", Loopback, 9), -1);
}

void tst_IceInterop::allocationsReleasedWithTheConnection_data()
{
    QTest::addColumn<bool>("closeFirst");
    QTest::newRow("deleted") << false;
    // What a call stream does when it goes.
    QTest::newRow("closed and deleted at once") << true;
}

void tst_IceInterop::allocationsReleasedWithTheConnection()
{
    QFETCH(bool, closeFirst);
    // A server of its own: the shared one deletes the allocations of earlier tests meanwhile.
    KorviTest::TurnServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    // The baseline: the counts of 2 and 0 below belong to this connection alone.
    QCOMPARE(server.allocationCount(), 0);
    // Held by pointer so that the connection can be destroyed in the middle of the test while the
    // server is still there to be asked.
    auto connection = std::make_unique<KorviIceConnection>();
    makeAgent(*connection, true);
    useRelay(*connection, server);
    QVERIFY(connection->bind({Loopback}));
    // One relay allocation for each of the two components on the single bound address.
    QVERIFY2(KorviTest::waitUntil([&] { return server.allocationCount() == 2; }, 10000),
             qPrintable(server.log()));
    // The server counts an allocation before its answer has been handled here. Waiting for
    // complete gathering makes sure that the client knows of both allocations and has something to
    // release.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            return connection->gatheringState() == KorviIceConnection::CompleteGatheringState;
        },
        10000));
    if (closeFirst) {
        // No event loop runs between this and reset(), so the release can't depend on a later
        // event or on the server's answer.
        connection->close();
    }
    connection.reset();
    // coturn deletes a released allocation a second later; a lost release would keep it for
    // its lifetime, 600 s.
    QVERIFY2(KorviTest::waitUntil([&] { return server.allocationCount() == 0; }, 5000),
             qPrintable(u"%1 allocations left"_s.arg(server.allocationCount())));
}

void tst_IceInterop::staleNonceIsRenewed()
{
    KorviTest::TurnServer server;
    KorviTest::TurnServer::Options options;
    // The nonce expires after 5 s, short enough to outlive it in a test. It needs a server of its
    // own, as the shared one runs with the default options.
    options.staleNonce = 5;
    QVERIFY2(server.start(options), qPrintable(server.errorString()));
    const auto echo = server.startEchoPeer();
    QVERIFY(echo);

    KorviTurnAllocation allocation;
    KorviTest::LogRecorder log(&allocation);
    allocation.setServer(server.address(), server.port());
    allocation.setUser(options.user);
    allocation.setPassword(options.password);
    QSignalSpy connected(&allocation, &KorviTurnAllocation::connected);
    QSignalSpy disconnected(&allocation, &KorviTurnAllocation::disconnected);
    allocation.connectToHost();
    QVERIFY(connected.wait(10000));
    // One second more than the nonce lives, so the Refresh that follows goes out with an expired
    // one.
    QTest::qWait(6000);
    // Asked for by hand; waiting for the regular refresh of the allocation would take far longer.
    allocation.refresh();
    QVERIFY(KorviTest::waitUntil(
        [&] { return log.all.contains(u"Repeating Refresh with a new nonce"_s); }, 5000));
    // The log line appears when the request is repeated. This gives the server time to answer it,
    // so that a second rejection would show in the checks below.
    QTest::qWait(500);
    QCOMPARE(disconnected.size(), 0);
    QCOMPARE(allocation.state(), KorviTurnAllocation::Connected);
    QVERIFY(log.warnings.isEmpty());
    // A new channel after the nonce changed is bound with the new one as well.
    int echoed = 0;
    connect(&allocation, &KorviIceTransport::datagramReceived, this, [&] { ++echoed; });
    // Sends again in each round until an echo is back, so a single lost datagram doesn't fail the
    // test. The inner wait runs the event loop, which delivers both the channel binding and the
    // echo.
    QVERIFY(KorviTest::waitUntil(
        [&] {
            allocation.writeDatagram("again", Loopback, echo);
            QTest::qWait(50);
            return echoed > 0;
        },
        5000));
    QVERIFY(log.warnings.isEmpty());
}

void tst_IceInterop::noSecretInLogs()
{
    KorviIceConnection connection;
    QStringList messages;
    connect(&connection, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType, const QString &text) { messages.append(text); });
    makeAgent(connection, true);
    useRelay(connection, m_turn);
    connection.setRemoteUser(u"peer"_s);
    connection.setRemotePassword(u"the peer's ICE password"_s);
    QVERIFY(connection.bind({Loopback}));
    QVERIFY(KorviTest::waitUntil(
        [&] { return connection.gatheringState() == KorviIceConnection::CompleteGatheringState; },
        10000));
    // The connection gets its own candidate as the remote one. That is enough to have checks sent,
    // and logged, with the remote password in use; a working connection is not needed.
    connection.addRemoteCandidate(connection.localCandidates().first());
    connection.connectToHost();
    // Time for checks to run before closing; the wait after close() also catches what is logged
    // during the shutdown.
    QTest::qWait(600);
    connection.close();
    QTest::qWait(300);
    // Without any messages the loop below would pass without having tested anything.
    QVERIFY(!messages.isEmpty());
    // The key of TURN's long-term credentials is MD5 over user:realm:password. Whoever has it can
    // authenticate without the password, so its hex form must not be logged either. The realm has
    // to match the one coturn runs with.
    const auto key = QCryptographicHash::hash(
        (m_turn.options().user + u":korvi.test:"_s + m_turn.options().password).toUtf8(),
        QCryptographicHash::Md5);
    for (const auto &text : std::as_const(messages)) {
        QVERIFY(!text.contains(m_turn.options().password));
        QVERIFY(!text.contains(connection.localPassword()));
        QVERIFY(!text.contains(u"the peer's ICE password"_s));
        QVERIFY(!text.contains(QString::fromLatin1(key.toHex())));
    }
}

void tst_IceInterop::serverReflexiveCandidate()
{
    // Two host sockets and coturn as STUN server: gathering is busy until both answers came.
    KorviIceConnection connection;
    connection.addComponent(1);
    connection.setStunServer(m_turn.address(), m_turn.port());
    QVERIFY(connection.bind({Loopback, QHostAddress(u"127.0.0.2"_s)}));
    // Checked before the event loop runs again, so no STUN answer can have been handled yet.
    QCOMPARE(connection.gatheringState(), KorviIceConnection::BusyGatheringState);
    QVERIFY(KorviTest::waitUntil(
        [&] { return connection.gatheringState() == KorviIceConnection::CompleteGatheringState; },
        10000));
    const auto candidates = connection.localCandidates();
    // One component on two addresses: two host candidates first, then two server-reflexive ones.
    QCOMPARE(candidates.size(), 4);
    // The server saw the host addresses themselves: still one server-reflexive candidate each.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(candidates[i].type(), KorviJingleCandidate::Host);
        const auto &reflexive = candidates[2 + i];
        QCOMPARE(reflexive.type(), KorviJingleCandidate::ServerReflexive);
        // The same formula as for the relayed candidate, with type preference 100 (0x64): 100 <<
        // 24, plus 65535 * 256, plus 255 for component 1.
        QCOMPARE(reflexive.priority(), 0x64FFFFFF);
        // Either host will do, since the order of the two answers is not fixed.
        QVERIFY(reflexive.host() == candidates[0].host() || reflexive.host() == candidates[1].host());
    }
}

void tst_IceInterop::aioiceOnThisHost_data()
{
    QTest::addColumn<bool>("korviControls");
    QTest::newRow("Korvi controlling") << true;
    QTest::newRow("aioice controlling") << false;
}

void tst_IceInterop::aioiceOnThisHost()
{
    QFETCH(bool, korviControls);
    // aioice offers host candidates on every interface but loopback.
    const auto addresses = KorviIceComponent::discoverAddresses();
    // The first IPv4 address is enough; both agents are on this host and reach each other through
    // it.
    const auto ipv4 = std::find_if(addresses.cbegin(), addresses.cend(), [](const auto &address) {
        return address.protocol() == QAbstractSocket::IPv4Protocol;
    });
    if (ipv4 == addresses.cend()) {
        QSKIP("This host has no IPv4 address other than loopback");
    }
    KorviIceConnection connection;
    makeAgent(connection, korviControls);
    // Has to come before startAioice(), which waits for the gathering started here.
    QVERIFY(connection.bind({*ipv4}));
    KorviTest::PythonPeer aioice;
    // aioice takes the opposite role, so exactly one side nominates.
    QVERIFY2(startAioice(aioice, connection,
                         {u"--controlling"_s, korviControls ? u"0"_s : u"1"_s}),
             qPrintable(aioice.output()));
    QElapsedTimer clock;
    clock.start();
    connection.connectToHost();
    QVERIFY2(KorviTest::waitUntil([&] { return connection.isConnected(); }, 10000),
             qPrintable(aioice.output()));
    // Information for the test log; the limit that counts is the 10 s of the wait above.
    qInfo("Korvi connected after %lld ms", clock.elapsed());
    // Each side decides by itself when it is connected. Data is sent after both have said so,
    // because exchangeWithAioice() tolerates no loss.
    QVERIFY2(!aioice.waitFor(u"connected"_s, 10000).isEmpty(), qPrintable(aioice.output()));
    exchangeWithAioice(aioice, connection);
}

void tst_IceInterop::relayOnly_data()
{
    QTest::addColumn<bool>("korviControls");
    QTest::addColumn<bool>("aioiceRelayOnly");
    QTest::newRow("Korvi controlling, aioice relay only") << true << true;
    QTest::newRow("aioice controlling, relay only") << false << true;
    QTest::newRow("Korvi controlling, aioice with host candidates") << true << false;
    QTest::newRow("aioice controlling with host candidates") << false << false;
}

void tst_IceInterop::relayOnly()
{
    QFETCH(bool, korviControls);
    QFETCH(bool, aioiceRelayOnly);
    KorviTest::RelayNetwork network;
    KORVI_START_RELAY_NETWORK(network);
    auto &turn = network.turnServer();

    // The host addresses in a are the veth address alone.
    const auto addresses = network.a().run([] { return KorviIceComponent::discoverAddresses(); });
    QCOMPARE(addresses, QList<QHostAddress> {QHostAddress(u"198.51.100.2"_s)});

    KorviIceConnection connection;
    makeAgent(connection, korviControls);
    useRelay(connection, turn);
    // On Linux a socket stays in the network namespace in which it was created. That is why bind()
    // runs inside a, while connectToHost() and the sending below can be called from outside.
    QVERIFY(network.a().run([&] { return connection.bind(addresses); }));

    KorviTest::PythonPeer aioice;
    // Set before startAioice(), since the process is placed in its namespace when it starts.
    aioice.networkNamespace = &network.b();
    QStringList arguments {u"--controlling"_s, korviControls ? u"0"_s : u"1"_s, u"--turn"_s,
                           u"198.51.100.1:3478"_s, u"--user"_s, turn.options().user,
                           u"--password"_s, turn.options().password};
    // Without this option aioice also offers its host addresses in b, which can't be reached from
    // a. Those rows show that the dead pairs don't keep the relayed one from being found.
    if (aioiceRelayOnly) {
        arguments << u"--relay-only"_s;
    }
    QVERIFY2(startAioice(aioice, connection, arguments), qPrintable(aioice.output()));
    QElapsedTimer clock;
    clock.start();
    connection.connectToHost();
    QVERIFY2(KorviTest::waitUntil([&] { return connection.isConnected(); }, 20000),
             qPrintable(aioice.output() + turn.log()));
    qInfo("Korvi connected through the relay after %lld ms", clock.elapsed());
    QVERIFY2(!aioice.waitFor(u"connected"_s, 20000).isEmpty(), qPrintable(aioice.output()));
    exchangeWithAioice(aioice, connection);
}

// Two Korvi agents, the first in a and controlling, the second in b, bound to their host
// addresses, with the relay or without.
bool bindAgentsInNetwork(KorviTest::RelayNetwork &network, KorviIceConnection &first,
                         KorviIceConnection &second, bool relay)
{
    makeAgent(first, true);
    makeAgent(second, false);
    if (relay) {
        useRelay(first, network.turnServer());
        useRelay(second, network.turnServer());
    }
    // Each side gets the other's credentials before binding, so the local ones have to exist as
    // soon as a connection is constructed. Candidates are left to the caller, because they grow
    // while gathering goes on.
    first.setRemoteUser(second.localUser());
    first.setRemotePassword(second.localPassword());
    second.setRemoteUser(first.localUser());
    second.setRemotePassword(first.localPassword());
    // Addresses are discovered inside each namespace, so each agent binds its own. If the first
    // bind fails, the second is not tried.
    return network.a().run([&] { return first.bind(KorviIceComponent::discoverAddresses()); })
        && network.b().run([&] { return second.bind(KorviIceComponent::discoverAddresses()); });
}

void tst_IceInterop::relayOnlyBetweenKorviAgents()
{
    KorviTest::RelayNetwork network;
    KORVI_START_RELAY_NETWORK(network);
    KorviIceConnection first;
    KorviIceConnection second;
    QVERIFY(bindAgentsInNetwork(network, first, second, true));
    // The answerer takes the offer's candidates at once, before its relay is allocated.
    for (const auto &candidate : first.localCandidates()) {
        second.addRemoteCandidate(candidate);
    }
    const auto complete = [](KorviIceConnection &c) {
        return c.gatheringState() == KorviIceConnection::CompleteGatheringState;
    };
    QVERIFY(KorviTest::waitUntil([&] { return complete(first) && complete(second); }, 10000));
    // The full list, including what the second agent was given before; it has to cope with the
    // repeated candidates. The relayed ones are new here.
    for (const auto &candidate : first.localCandidates()) {
        second.addRemoteCandidate(candidate);
    }
    for (const auto &candidate : second.localCandidates()) {
        first.addRemoteCandidate(candidate);
    }
    QElapsedTimer clock;
    clock.start();
    first.connectToHost();
    second.connectToHost();
    QVERIFY(KorviTest::waitUntil([&] { return first.isConnected() && second.isConnected(); },
                                 20000));
    qInfo("Korvi agents connected through the relay after %lld ms", clock.elapsed());
    exchangeBetween(first, second);
}

void tst_IceInterop::consentWithAioice()
{
    // aioice checks its own consent and answers ours; once it closes, ours is lost.
    KorviTest::RelayNetwork network;
    KORVI_START_RELAY_NETWORK(network);
    auto &turn = network.turnServer();
    KorviIceConnection connection;
    makeAgent(connection, true);
    useRelay(connection, turn);
    QVERIFY(network.a().run([&] { return connection.bind(KorviIceComponent::discoverAddresses()); }));
    KorviTest::PythonPeer aioice;
    aioice.networkNamespace = &network.b();
    QVERIFY2(startAioice(aioice, connection,
                         {u"--controlling"_s, u"0"_s, u"--turn"_s, u"198.51.100.1:3478"_s,
                          u"--user"_s, turn.options().user, u"--password"_s,
                          turn.options().password}),
             qPrintable(aioice.output()));
    // Set up before connecting, so that a loss at any time after that is recorded.
    QSignalSpy lost(&connection, &KorviIceConnection::connectionLost);
    KorviTest::LogRecorder log(&connection);
    connection.connectToHost();
    QVERIFY2(KorviTest::waitUntil([&] { return connection.isConnected(); }, 20000),
             qPrintable(aioice.output()));
    QVERIFY2(!aioice.waitFor(u"connected"_s, 20000).isEmpty(), qPrintable(aioice.output()));

    // Past the 30 s of consent: each side answered the other's checks.
    QTest::qWait(35000);
    QVERIFY(connection.isConnected());
    QCOMPARE(lost.size(), 0);
    QVERIFY2(aioice.output().indexOf(u"failed"_s) < 0, qPrintable(aioice.output()));
    // Data still has to pass on both components after the consent period, not just the state flag
    // has to hold.
    exchangeWithAioice(aioice, connection);

    aioice.send({{u"command"_s, u"close"_s}});
    QElapsedTimer clock;
    clock.start();
    QVERIFY(lost.wait(35000));
    const auto elapsed = clock.elapsed();
    qInfo("consent lost %lld ms after the peer closed", elapsed);
    // 30 s after the last answer, which came at most 6 s before the peer closed.
    QVERIFY(elapsed >= 23000);
    QVERIFY(elapsed <= 31000);
    QVERIFY(!connection.isConnected());
    // The components stop sending once the connection is lost, so a caller sees -1 instead of data
    // vanishing silently.
    QCOMPARE(connection.component(1)->sendDatagram("late"), qint64(-1));
    QVERIFY(log.warnings.contains(u"ICE connection lost"_s));
}

// The counterpart of the relay tests: the same two namespaces and the same agents, but no relay.
// If this connected, the relay tests would not prove that their traffic went through coturn.
void tst_IceInterop::noConnectionWithoutRelay()
{
    KorviTest::RelayNetwork network;
    KORVI_START_RELAY_NETWORK(network);
    KorviIceConnection first;
    KorviIceConnection second;
    QVERIFY(bindAgentsInNetwork(network, first, second, false));
    // No wait for gathering is needed: without a STUN or TURN server there are just host
    // candidates, known once bind() returns.
    for (const auto &candidate : first.localCandidates()) {
        second.addRemoteCandidate(candidate);
    }
    for (const auto &candidate : second.localCandidates()) {
        first.addRemoteCandidate(candidate);
    }
    first.connectToHost();
    second.connectToHost();
    // The event loop runs for 4 s, so both agents can send their checks and handle any answer
    // before the states are looked at.
    QTest::qWait(4000);
    QVERIFY(!first.isConnected());
    QVERIFY(!second.isConnected());
}

// Runs the tests with a QCoreApplication: sockets and timers get their event loop, and no display
// is needed.
QTEST_GUILESS_MAIN(tst_IceInterop)
#include "tst_iceinterop.moc"
