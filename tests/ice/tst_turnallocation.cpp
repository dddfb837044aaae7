// SPDX-License-Identifier: LGPL-2.1-or-later
// The TURN allocation against a scripted server on loopback, for what coturn never sends: answers
// that repeat a nonce, are not signed, name an IPv6 relay or refuse a channel, and frames that lie
// about their length or come from elsewhere.
#include "korviice_p.h"
#include "korvistunmessage.h"
#include "korvilogrecorder.h"
#include "korvitestwait.h"
#include "korviturnallocation.h"
#include "korviutils.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

using namespace Qt::Literals::StringLiterals;

namespace {

const QHostAddress Loopback(QHostAddress::LocalHost);
const QString User = u"korvi"_s;
const QString Password = u"secret"_s;
// The allocation is given the user and the password by init(), but not the realm: it has to take
// that from the 401 answer before it can sign anything.
const QString Realm = u"korvi.test"_s;

// The key of STUN's long-term credentials, here the 16 bytes of MD5 over
// "korvi:korvi.test:secret". Server and allocation derive it separately, so a request verifies
// only if the allocation joined the same three parts in the same order. The nonce is no part of
// it, so the key outlives a change of nonce.
QByteArray keyFor(const QString &realm)
{
    return QCryptographicHash::hash((User + u':' + realm + u':' + Password).toUtf8(),
                                    QCryptographicHash::Md5);
}

// The server side: reads the allocation's requests and answers them as the script says.
class ScriptedServer
{
public:
    // Port 0 lets the system choose a free port, which init() reads back and passes to the
    // allocation.
    ScriptedServer() { QVERIFY(socket.bind(Loopback, 0)); }

    // The next datagram from the allocation.
    QByteArray nextDatagram()
    {
        // After 3 s without a datagram the result is empty, so callers that index into it must
        // check for that first.
        if (!KorviTest::waitUntil([this] { return socket.hasPendingDatagrams(); }, 3000)) {
            return {};
        }
        QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
        // Reading also records where the datagram came from. send() has no destination until this
        // has happened once, so a test must read a request before it can answer or forge anything.
        socket.readDatagram(datagram.data(), datagram.size(), &client, &clientPort);
        return datagram;
    }
    // The key is left out for the first Allocate, which is unsigned. A message that does not
    // decode only gives a warning here; it is the caller's checks on type and attributes that make
    // the test fail.
    KorviStunMessage nextRequest(const QByteArray &key = {})
    {
        KorviStunMessage request;
        const auto datagram = nextDatagram();
        if (!request.decode(datagram, key)) {
            qWarning("the allocation sent something that does not decode");
        }
        return request;
    }
    // Waits the full time and then looks, without reading: a datagram that makes this false stays
    // queued for the next read, and one left unread earlier makes it false too. The default of 200
    // ms stays below the 500 ms retransmission timeout, so a request just read and still
    // unanswered does not break the silence by being repeated.
    bool quiet(int ms = 200)
    {
        QTest::qWait(ms);
        return !socket.hasPendingDatagrams();
    }
    void send(const QByteArray &datagram) { socket.writeDatagram(datagram, client, clientPort); }
    // Method and class occupy different bits of a STUN type, so OR joins them: Allocate 0x0003
    // with the success class 0x0100 gives 0x0103. The id is copied because an answer is matched to
    // its request by it. The callback runs before encoding, so that the integrity covers the
    // attributes it sets; an empty key leaves the answer unsigned.
    void answer(const KorviStunMessage &request, quint16 classBits, const QByteArray &key,
                const std::function<void(KorviStunMessage &)> &fill = {})
    {
        KorviStunMessage response;
        response.setType(request.messageMethod() | classBits);
        response.setId(request.id());
        if (fill) {
            fill(response);
        }
        send(response.encode(key, true));
    }
    // Sent without a signature, as the allocation may not know the realm yet and could not verify
    // one. The nonce decides what happens next: a new one makes the allocation repeat its request,
    // the one it has just used ends the attempt.
    void unauthorized(const KorviStunMessage &request, const QByteArray &nonce, int code = 401)
    {
        answer(request, KorviStunMessage::Error, {}, [&](KorviStunMessage &response) {
            response.errorCode = code;
            response.errorPhrase = code == 401 ? u"Unauthorized"_s : u"Stale Nonce"_s;
            response.setRealm(Realm);
            response.setNonce(nonce);
        });
    }

    QUdpSocket socket;
    QHostAddress client;
    quint16 clientPort = 0;
};

} // namespace

// QtTest calls init() and cleanup() around each test function and each row of its _data function,
// so every row starts with a new server on a new port and an unconnected allocation. Server and
// allocation share one thread: the allocation reacts only while a wait runs the event loop.
class tst_TurnAllocation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void authentication();
    void repeatedNonceFails();
    void unsignedAnswersAreIgnored_data();
    void unsignedAnswersAreIgnored();
    void channels();
    void releasedWhateverTheState_data();
    void releasedWhateverTheState();
    void framesThatAreDropped();
    void staleNonceAndRelease();
    void unansweredAllocate_data();
    void unansweredAllocate();
    void permissionsRefreshed();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();

private:
    // Runs the allocation up to Connected.
    void connectAllocation(quint32 lifetime = 600);

    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<KorviTurnAllocation> m_allocation;
    // Holds the allocation's warnings. The tests compare the whole list, so an additional warning
    // fails them just as a missing one does.
    std::unique_ptr<KorviTest::LogRecorder> m_log;
};

void tst_TurnAllocation::init()
{
    m_server = std::make_unique<ScriptedServer>();
    m_allocation = std::make_unique<KorviTurnAllocation>();
    m_log = std::make_unique<KorviTest::LogRecorder>(m_allocation.get());
    // The server has to be bound before this, or there would be no port to hand over.
    m_allocation->setServer(Loopback, m_server->socket.localPort());
    m_allocation->setUser(User);
    m_allocation->setPassword(Password);
}

void tst_TurnAllocation::cleanup()
{
    // The allocation goes first: its destructor may still send a release, and the server's socket
    // is then still there to receive it.
    m_allocation.reset();
    m_server.reset();
    // This timeout is global, not a property of the allocation. Without the reset, the 10 ms of
    // unansweredAllocate() would carry over into the tests that follow and their silent periods
    // would fill with retransmissions.
    Korvi::Private::setStunRetransmissionTimeout(std::chrono::milliseconds(500));
}

// Plays the usual exchange: an unsigned Allocate, a 401 with realm and nonce "N", a signed
// Allocate, a signed success. Afterwards no request is left unread, so the next datagram a test
// reads is one it provoked itself.
void tst_TurnAllocation::connectAllocation(quint32 lifetime)
{
    QSignalSpy connected(m_allocation.get(), &KorviTurnAllocation::connected);
    m_allocation->connectToHost();
    m_server->unauthorized(m_server->nextRequest(), "N");
    const auto request = m_server->nextRequest(keyFor(Realm));
    m_server->answer(request, KorviStunMessage::Response, keyFor(Realm), [&](auto &response) {
        response.xorRelayedHost = QHostAddress(u"192.0.2.7"_s);
        response.xorRelayedPort = 50001;
        response.setLifetime(lifetime);
    });
    QVERIFY(connected.wait(3000));
}

void tst_TurnAllocation::authentication()
{
    m_allocation->connectToHost();
    QCOMPARE(m_allocation->state(), KorviTurnAllocation::Connecting);
    const auto first = m_server->nextRequest();
    // 0x0003 is an Allocate request, and 17 below is the protocol number of UDP.
    QCOMPARE(first.type(), quint16(0x0003));
    QCOMPARE(first.lifetime(), 600U);
    QCOMPARE(first.requestedTransport(), quint8(17));
    QVERIFY(first.username().isEmpty());
    QVERIFY(first.realm().isEmpty());
    QVERIFY(first.nonce().isEmpty());
    // An empty username() does not tell a missing attribute from an empty one, so the printed form
    // is searched as well.
    QVERIFY(!first.toString().contains(u"USERNAME"_s));
    QVERIFY(first.hasFingerprint());

    m_server->unauthorized(first, "N");
    // The repetition has a new id, the credentials and an integrity under MD5(user:realm:pass).
    const auto second = m_server->nextRequest(keyFor(Realm));
    QVERIFY(second.isIntegrityVerified());
    // A request with other contents is a new transaction; the old id would make it look like a
    // retransmission of the first.
    QVERIFY(second.id() != first.id());
    QCOMPARE(second.username(), User);
    QCOMPARE(second.realm(), Realm);
    QCOMPARE(second.nonce(), QByteArray("N"));
    QCOMPARE(second.lifetime(), 600U);

    QSignalSpy connected(m_allocation.get(), &KorviTurnAllocation::connected);
    m_server->answer(second, KorviStunMessage::Response, keyFor(Realm), [](auto &response) {
        response.xorRelayedHost = QHostAddress(u"192.0.2.7"_s);
        response.xorRelayedPort = 50001;
        response.setLifetime(600);
    });
    QVERIFY(connected.wait(3000));
    QCOMPARE(m_allocation->relayedHost(), QHostAddress(u"192.0.2.7"_s));
    QCOMPARE(m_allocation->relayedPort(), quint16(50001));
    // The candidate for a component, here 2, must carry the relay's address, not that of the local
    // socket.
    QCOMPARE(m_allocation->localCandidate(2).host(), QHostAddress(u"192.0.2.7"_s));
    // The 401 is a regular step of the exchange and must not be logged as a warning.
    QVERIFY(m_log->warnings.isEmpty());
}

void tst_TurnAllocation::repeatedNonceFails()
{
    QSignalSpy disconnected(m_allocation.get(), &KorviTurnAllocation::disconnected);
    m_allocation->connectToHost();
    m_server->unauthorized(m_server->nextRequest(), "N");
    // The same nonce again means the credentials are wrong: no third try.
    m_server->unauthorized(m_server->nextRequest(keyFor(Realm)), "N");
    QVERIFY(disconnected.wait(3000));
    QCOMPARE(m_log->warnings, QStringList {u"Allocation failed: 401 Unauthorized"_s});
    // Neither a third Allocate nor a release: the server refused both attempts, so it holds
    // nothing to free.
    QVERIFY(m_server->quiet());
    QCOMPARE(m_allocation->state(), KorviTurnAllocation::Unconnected);
}

void tst_TurnAllocation::unsignedAnswersAreIgnored_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("fromServer");
    QTest::newRow("no integrity") << QByteArray() << true;
    QTest::newRow("integrity of another key") << QByteArray("forged") << true;
    // Correct key and correct id, so only the sender's port can give this one away.
    QTest::newRow("signed, from another port") << keyFor(Realm) << false;
}

void tst_TurnAllocation::unsignedAnswersAreIgnored()
{
    QFETCH(QByteArray, key);
    QFETCH(bool, fromServer);
    m_allocation->connectToHost();
    m_server->unauthorized(m_server->nextRequest(), "N");
    const auto request = m_server->nextRequest(keyFor(Realm));

    KorviStunMessage forged;
    // A success answer to Allocate with the id of the pending request: apart from signature or
    // origin, it is what the allocation is waiting for.
    forged.setType(0x0103);
    forged.setId(request.id());
    forged.xorRelayedHost = QHostAddress(u"203.0.113.66"_s);
    forged.xorRelayedPort = 6666;
    if (fromServer) {
        m_server->send(forged.encode(key, true));
    } else {
        // This socket is not bound, so the system gives it a port of its own on the first write,
        // different from the server's.
        QUdpSocket other;
        other.writeDatagram(forged.encode(key, true), m_server->client, m_server->clientPort);
    }
    QTest::qWait(300);
    // The forged answer must neither complete nor fail the request. That the transaction is still
    // open shows below, where the real answer to the same id is accepted and acted on.
    QCOMPARE(m_allocation->state(), KorviTurnAllocation::Connecting);
    QVERIFY(m_allocation->relayedHost().isNull());

    // A signed answer with an IPv6 relay is refused as such.
    QSignalSpy disconnected(m_allocation.get(), &KorviTurnAllocation::disconnected);
    m_server->answer(request, KorviStunMessage::Response, keyFor(Realm), [](auto &response) {
        response.xorRelayedHost = QHostAddress(u"2001:db8::1"_s);
        response.xorRelayedPort = 50001;
    });
    QVERIFY(disconnected.wait(3000));
    QCOMPARE(m_log->warnings, QStringList {u"Allocation did not yield a valid relayed address"_s});
}

void tst_TurnAllocation::channels()
{
    connectAllocation();
    const QHostAddress peer(u"192.0.2.20"_s);
    // A write reports its full size even though the data is only queued until the channel is
    // bound.
    QCOMPARE(m_allocation->writeDatagram("one", peer, 1000), 3);
    // The data waits for the binding: the server drops ChannelData on a channel it does not
    // know yet.
    auto bind = m_server->nextRequest(keyFor(Realm));
    QCOMPARE(bind.type(), quint16(0x0009));
    // Channel numbers count up from 0x4000, the lowest that TURN allows.
    QCOMPARE(bind.channelNumber(), quint16(0x4000));
    QCOMPARE(bind.xorPeerHost, peer);
    QCOMPARE(bind.xorPeerPort, quint16(1000));
    QCOMPARE(m_allocation->writeDatagram("one more", peer, 1000), 8);
    // The second write to the same peer joins the queue and must not send a second ChannelBind.
    QVERIFY(m_server->quiet());
    m_server->answer(bind, KorviStunMessage::Response, keyFor(Realm));
    // Then it goes out in order, as ChannelData without padding.
    QCOMPARE(m_server->nextDatagram(), QByteArray::fromHex("40000003") + "one");
    QCOMPARE(m_server->nextDatagram(), QByteArray::fromHex("40000008") + "one more");

    QCOMPARE(m_allocation->writeDatagram("two", peer, 1001), 3);
    const auto secondBind = m_server->nextRequest(keyFor(Realm));
    // A peer is an address together with a port: 1001 on the same host needs its own channel.
    QCOMPARE(secondBind.channelNumber(), quint16(0x4001));
    // The first peer keeps its channel: no new binding, and nothing waits.
    QCOMPARE(m_allocation->writeDatagram("three", peer, 1000), 5);
    QCOMPARE(m_server->nextDatagram(), QByteArray::fromHex("40000005") + "three");
    QVERIFY(m_server->quiet());

    // Data from the peers comes back by channel.
    QList<std::pair<QByteArray, quint16>> received;
    connect(m_allocation.get(), &KorviIceTransport::datagramReceived, this,
            [&](const QByteArray &data, const QHostAddress &host, quint16 port) {
                QCOMPARE(host, peer);
                received.append({data, port});
            });
    // The length says 2, so the two zero bytes after "hi" are padding and must be cut off. The
    // binding of 0x4001 has not been answered yet, but data arriving on it is already attributed
    // to port 1001.
    m_server->send(QByteArray::fromHex("40010002") + "hi" + QByteArray(2, '\0'));
    QVERIFY(KorviTest::waitUntil([&] { return received.size() == 1; }, 2000));
    QCOMPARE(received.first(), std::make_pair(QByteArray("hi"), quint16(1001)));

    // A refused binding forgets the peer and what waited for it: the next write binds a new
    // channel.
    m_server->answer(secondBind, KorviStunMessage::Error, keyFor(Realm), [](auto &response) {
        response.errorCode = 400;
        response.errorPhrase = u"Bad Request"_s;
    });
    QVERIFY(m_server->quiet());
    QCOMPARE(m_log->warnings, QStringList {u"ChannelBind failed: 400 Bad Request"_s});
    QCOMPARE(m_allocation->writeDatagram("four", peer, 1001), 4);
    const auto thirdBind = m_server->nextRequest(keyFor(Realm));
    // The number of the refused channel, 0x4001, is not used again.
    QCOMPARE(thirdBind.channelNumber(), quint16(0x4002));
    // What waits is bounded.
    for (int i = 1; i < 16; ++i) {
        QCOMPARE(m_allocation->writeDatagram("more", peer, 1001), 4);
    }
    QCOMPARE(m_allocation->writeDatagram("too many", peer, 1001), -1);
    m_server->answer(thirdBind, KorviStunMessage::Response, keyFor(Realm));
    QCOMPARE(m_server->nextDatagram(), QByteArray::fromHex("40020004") + "four");
    for (int i = 1; i < 16; ++i) {
        QCOMPARE(m_server->nextDatagram(), QByteArray::fromHex("40020004") + "more");
    }
    // The rejected datagram must not turn up after the others.
    QVERIFY(m_server->quiet());
}

void tst_TurnAllocation::releasedWhateverTheState_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("released");
    QTest::newRow("deleted while connected") << u"connected"_s << true;
    QTest::newRow("closed and deleted at once") << u"closing"_s << true;
    QTest::newRow("deleted while the signed allocate is pending") << u"allocating"_s << true;
    QTest::newRow("closed while the signed allocate is pending") << u"allocating-closed"_s << true;
    // Without credentials the server cannot have granted anything, so there is nothing to release.
    QTest::newRow("deleted before any credentials") << u"unsigned"_s << false;
}

void tst_TurnAllocation::releasedWhateverTheState()
{
    QFETCH(QString, state);
    QFETCH(bool, released);
    if (state == u"connected" || state == u"closing") {
        connectAllocation();
        if (state == u"closing") {
            m_allocation->disconnectFromHost();
        }
    } else {
        m_allocation->connectToHost();
        const auto first = m_server->nextRequest();
        if (state != u"unsigned") {
            m_server->unauthorized(first, "N");
            // Reads the signed Allocate off the socket, so that the next datagram can only be the
            // release.
            QCOMPARE(m_server->nextRequest(keyFor(Realm)).type(), quint16(0x0003));
            if (state == u"allocating-closed") {
                m_allocation->disconnectFromHost();
                QCOMPARE(m_allocation->state(), KorviTurnAllocation::Unconnected);
            }
        }
    }
    // From here on there is no object to send or repeat anything, so the release must have been
    // written by the time the destructor returns.
    m_allocation.reset();
    if (!released) {
        QVERIFY(m_server->quiet());
        return;
    }
    // One signed Refresh with LIFETIME 0.
    const auto release = m_server->nextRequest(keyFor(Realm));
    QCOMPARE(release.type(), quint16(0x0004));
    QVERIFY(release.isIntegrityVerified());
    QCOMPARE(release.lifetime(), 0U);
    QCOMPARE(release.username(), User);
    // In the "closing" row disconnectFromHost() has already begun the release; the destructor must
    // not add a second one.
    QVERIFY(m_server->quiet());
}

void tst_TurnAllocation::framesThatAreDropped()
{
    connectAllocation();
    const QHostAddress peer(u"192.0.2.20"_s);
    m_allocation->writeDatagram("one", peer, 1000);
    m_server->answer(m_server->nextRequest(keyFor(Realm)), KorviStunMessage::Response,
                     keyFor(Realm));
    // Takes the queued "one" off the socket. Channel 0x4000 is now bound, so the frames below are
    // dropped for their own defects and not for want of a channel.
    m_server->nextDatagram();
    QSignalSpy received(m_allocation.get(), &KorviIceTransport::datagramReceived);

    // A length past the end, an unknown channel, a frame from elsewhere: nothing.
    m_server->send(QByteArray::fromHex("40000010") + "short");
    // Channel 0x4005 was not bound; only 0x4000 was.
    m_server->send(QByteArray::fromHex("40050002") + "hi");
    QUdpSocket other;
    // A valid frame on a bound channel, wrong only in the port it comes from.
    other.writeDatagram(QByteArray::fromHex("40000002") + "hi", m_server->client,
                        m_server->clientPort);
    // A first byte of 0x80 is not ChannelData: it is read as STUN.
    KorviStunMessage strange;
    // ChannelData begins with the bits 01, as in 0x40. 0x80 begins with 10, so the frame goes to
    // the STUN branch, which logs the single warning expected below; the three frames before it
    // are dropped silently.
    strange.setType(0x8001);
    m_server->send(strange.encode({}, true));
    QTest::qWait(300);
    QCOMPARE(received.size(), 0);
    QCOMPARE(m_log->warnings, QStringList {u"Unexpected TURN packet received."_s});
}

void tst_TurnAllocation::staleNonceAndRelease()
{
    connectAllocation(0);
    // A success without LIFETIME keeps the lifetime asked for; a refresh repeats on 438.
    m_allocation->refresh();
    const auto refresh = m_server->nextRequest(keyFor(Realm));
    QCOMPARE(refresh.type(), quint16(0x0004));
    // 438 means that the nonce has expired while the credentials still hold. The repetition takes
    // the new nonce under a new id, signed with the same key.
    m_server->unauthorized(refresh, "N2", 438);
    const auto again = m_server->nextRequest(keyFor(Realm));
    QCOMPARE(again.type(), quint16(0x0004));
    QCOMPARE(again.nonce(), QByteArray("N2"));
    QVERIFY(again.id() != refresh.id());
    m_server->answer(again, KorviStunMessage::Response, keyFor(Realm));
    // A successful refresh changes no state that could be waited for, so the answer is simply
    // given time to be processed.
    QTest::qWait(100);
    QCOMPARE(m_allocation->state(), KorviTurnAllocation::Connected);

    // The release: one Refresh with LIFETIME 0, and disconnected() only on its answer.
    QSignalSpy disconnected(m_allocation.get(), &KorviTurnAllocation::disconnected);
    m_allocation->disconnectFromHost();
    QCOMPARE(m_allocation->state(), KorviTurnAllocation::Closing);
    const auto release = m_server->nextRequest(keyFor(Realm));
    QCOMPARE(release.type(), quint16(0x0004));
    QCOMPARE(release.lifetime(), 0U);
    // Closing lasts until the server answers; the pause shows that disconnected() is not emitted
    // when the request is merely sent.
    QTest::qWait(100);
    QCOMPARE(disconnected.size(), 0);
    m_server->answer(release, KorviStunMessage::Response, keyFor(Realm));
    QVERIFY(disconnected.wait(3000));
    QCOMPARE(m_allocation->state(), KorviTurnAllocation::Unconnected);
    QVERIFY(m_log->warnings.isEmpty());
}

void tst_TurnAllocation::unansweredAllocate_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("released");
    // The server may have made the allocation and lost its answer.
    QTest::newRow("signed allocate not answered") << u"none"_s << true;
    QTest::newRow("signed allocate answered with an unusable relay") << u"ipv6 relay"_s << true;
    QTest::newRow("unsigned allocate not answered") << u"unsigned"_s << false;
}

// An allocation that does not come about is released when the server may hold it.
void tst_TurnAllocation::unansweredAllocate()
{
    QFETCH(QString, answer);
    QFETCH(bool, released);
    // 63.5 s of retransmissions shrink to about 1.3 s.
    Korvi::Private::setStunRetransmissionTimeout(std::chrono::milliseconds(10));
    QSignalSpy disconnected(m_allocation.get(), &KorviTurnAllocation::disconnected);
    m_allocation->connectToHost();
    const auto first = m_server->nextRequest();
    if (answer != u"unsigned") {
        m_server->unauthorized(first, "N");
        const auto allocate = m_server->nextRequest(keyFor(Realm));
        QCOMPARE(allocate.type(), quint16(0x0003));
        if (answer == u"ipv6 relay") {
            m_server->answer(allocate, KorviStunMessage::Response, keyFor(Realm), [](auto &response) {
                response.xorRelayedHost = QHostAddress(u"2001:db8::7"_s);
                response.xorRelayedPort = 50001;
            });
        }
    }
    QVERIFY(disconnected.wait(5000));
    QCOMPARE(m_allocation->state(), KorviTurnAllocation::Unconnected);
    // What came after: the retransmissions, then the release or nothing.
    QList<KorviStunMessage> later;
    // What is queued already is read without delay; only an empty socket costs a wait of 300 ms,
    // and the loop ends once such a wait brings nothing.
    while (m_server->socket.hasPendingDatagrams() || !m_server->quiet(300)) {
        later.append(m_server->nextRequest(keyFor(Realm)));
    }
    const auto release = std::find_if(later.cbegin(), later.cend(), [](const auto &message) {
        return message.type() == 0x0004;
    });
    QCOMPARE(release != later.cend(), released);
    if (released) {
        QVERIFY(release->isIntegrityVerified());
        QCOMPARE(release->lifetime(), 0U);
        // One release is enough, and it is not repeated although nobody answers it.
        QCOMPARE(std::count_if(later.cbegin(), later.cend(),
                               [](const auto &message) { return message.type() == 0x0004; }),
                 1);
    }
}

// A server that keeps a permission for its own lifetime (not stretched to the channel's) still
// relays the peer's traffic: the channel, and with it the permission, is bound again before the
// permission ends, each time.
void tst_TurnAllocation::permissionsRefreshed()
{
    connectAllocation();
    constexpr int LifetimeMs = 500;
    // Unlike the retransmission timeout this belongs to one allocation, so cleanup() has nothing
    // to restore. It is set before the write that creates the binding.
    Korvi::Private::setTurnPermissionLifetime(m_allocation.get(), std::chrono::milliseconds(LifetimeMs));
    const QHostAddress peer(u"192.0.2.20"_s);
    QCOMPARE(m_allocation->writeDatagram("one", peer, 1000), 3);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> binds;
    quint16 channel = 0;
    // 2.5 s covers five lifetimes of 500 ms. Bindings less than one lifetime apart give at least
    // four in that time, the minimum checked below.
    while (clock.elapsed() < 2500) {
        const auto datagram = m_server->nextDatagram();
        // The emptiness check comes first because at(0) needs a byte to read. The mask keeps the
        // top two bits: 01 is ChannelData, such as the "one" released by the first answer, while
        // STUN requests have 00 and go on.
        if (datagram.isEmpty() || (quint8(datagram.at(0)) & 0xC0) == 0x40) {
            continue;
        }
        KorviStunMessage request;
        QVERIFY(request.decode(datagram, keyFor(Realm)));
        if (request.messageMethod() != KorviStunMessage::ChannelBind) {
            continue;
        }
        QVERIFY(request.isIntegrityVerified());
        QCOMPARE(request.xorPeerHost, peer);
        QCOMPARE(request.xorPeerPort, quint16(1000));
        // 0 can stand for "none seen yet", as channel numbers start at 0x4000.
        if (!channel) {
            channel = request.channelNumber();
        }
        // Renewal must name the same channel: TURN does not let a peer that is bound to one
        // channel be bound to another.
        QCOMPARE(request.channelNumber(), channel);
        binds.append(clock.elapsed());
        m_server->answer(request, KorviStunMessage::Response, keyFor(Realm));
    }
    QVERIFY2(binds.size() >= 4, qPrintable(QString::number(binds.size())));
    for (qsizetype i = 1; i < binds.size(); ++i) {
        QVERIFY2(binds[i] - binds[i - 1] < LifetimeMs,
                 qPrintable(u"%1 ms between refreshes"_s.arg(binds[i] - binds[i - 1])));
    }
}

void tst_TurnAllocation::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::newRow("allocation in connected") << u"connected"_s;
    QTest::newRow("allocation in disconnected, credentials refused") << u"disconnected"_s;
    QTest::newRow("allocation in datagramReceived, two frames at once") << u"datagramReceived"_s;
}

// The owner deletes the allocation from its slot; nothing of it is touched afterwards (ASan
// reports any use): not by the request that ended, not by the loop that reads the socket.
void tst_TurnAllocation::deletedFromItsSignals()
{
    QFETCH(QString, signal);
    bool emitted = false;
    // Deletes the sender while it is still emitting. The recorder was created for the allocation,
    // so it goes first.
    const auto remove = [&] {
        emitted = true;
        m_log.reset();
        m_allocation.reset();
    };
    auto *allocation = m_allocation.get();
    if (signal == u"connected") {
        connect(allocation, &KorviTurnAllocation::connected, this, remove);
        allocation->connectToHost();
        m_server->unauthorized(m_server->nextRequest(), "N");
        m_server->answer(m_server->nextRequest(keyFor(Realm)), KorviStunMessage::Response,
                         keyFor(Realm), [](auto &response) {
                             response.xorRelayedHost = QHostAddress(u"192.0.2.7"_s);
                             response.xorRelayedPort = 50001;
                         });
    } else if (signal == u"disconnected") {
        connect(allocation, &KorviTurnAllocation::disconnected, this, remove);
        allocation->connectToHost();
        m_server->unauthorized(m_server->nextRequest(), "N");
        // The repeated nonce makes the refusal final, so disconnected() comes from within the
        // handling of this answer.
        m_server->unauthorized(m_server->nextRequest(keyFor(Realm)), "N");
    } else {
        connectAllocation();
        const QHostAddress peer(u"192.0.2.20"_s);
        allocation->writeDatagram("one", peer, 1000);
        m_server->answer(m_server->nextRequest(keyFor(Realm)), KorviStunMessage::Response,
                         keyFor(Realm));
        m_server->nextDatagram();
        // Connected only now, after the setup that still needs the allocation.
        connect(allocation, &KorviIceTransport::datagramReceived, this, remove);
        // Both frames are sent before the event loop runs again, so they wait in the socket
        // together. The slot deletes the allocation on "hi" while "ho" is still unread, and the
        // reading loop must stop there instead of going back to its members.
        m_server->send(QByteArray::fromHex("40000002") + "hi");
        m_server->send(QByteArray::fromHex("40000002") + "ho");
    }
    QVERIFY(KorviTest::waitUntil([&] { return emitted; }, 3000));
    QVERIFY(!m_allocation);
    // Lets the event loop run a little longer, so that a timer or queued call that still refers to
    // the deleted allocation would fire within the test.
    QTest::qWait(50);
}

// The sockets and timers need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_TurnAllocation)
#include "tst_turnallocation.moc"
