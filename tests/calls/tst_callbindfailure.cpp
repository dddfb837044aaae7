// SPDX-License-Identifier: LGPL-2.1-or-later
// Calls that cannot bind their sockets because every media port of the host is taken, in a
// network of the test's own with a single host address: calls placed and received through the
// scripted server, which plays the peer as well, and streams added to a running call.
#include "korvicall.h"
#include "korvicallmanager.h"
#include "korvicallstream.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviicecomponent.h"
#include "korvilogrecorder.h"
#include "korviprivatenetwork.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QHash>
#include <QPointer>
#include <QTest>

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 10'000;
const auto HostAddress = u"10.20.0.1"_s;
const auto Peer = u"romeo@montague.example/orchard"_s;

// Holds UDP ports of an address as another program would, without address reuse, so that no
// socket of this process binds them meanwhile.
class PortBlocker
{
public:
    PortBlocker() = default;
    ~PortBlocker()
    {
        for (const int descriptor : std::as_const(m_descriptors)) {
            ::close(descriptor);
        }
    }
    Q_DISABLE_COPY_MOVE(PortBlocker)

    // Takes every even media port (a stream needs an even port and the next one), so that no
    // pair is left; ports in use already stay with their owners.
    bool takeMediaPorts(const QHostAddress &address)
    {
        for (int port = 49152; port <= 65534; port += 2) {
            const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (descriptor < 0) {
                return false;
            }
            sockaddr_in socketAddress {};
            socketAddress.sin_family = AF_INET;
            socketAddress.sin_port = htons(quint16(port));
            socketAddress.sin_addr.s_addr = htonl(address.toIPv4Address());
            if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&socketAddress),
                       sizeof(socketAddress))
                != 0) {
                const int error = errno;
                ::close(descriptor);
                if (error != EADDRINUSE) {
                    return false;
                }
                continue;
            }
            m_descriptors.insert(quint16(port), descriptor);
        }
        return true;
    }

    // Frees the lowest port held, the first that the search for a pair comes to; returns it.
    quint16 releaseLowest()
    {
        const auto ports = m_descriptors.keys();
        if (ports.isEmpty()) {
            return 0;
        }
        const auto port = *std::min_element(ports.cbegin(), ports.cend());
        ::close(m_descriptors.take(port));
        return port;
    }

private:
    QHash<quint16, int> m_descriptors;
};

// An audio or video content of the peer with one candidate that nothing answers.
QString peerContent(const QString &creator, const QString &name, bool video)
{
    const auto description = video
        ? u"<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='video'>"
          "<payload-type id='96' name='VP8' clockrate='90000'/></description>"_s
        : u"<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
          "<payload-type id='111' name='opus' clockrate='48000' channels='2'/></description>"_s;
    return u"<content creator='%1' name='%2' senders='both'>%3"
           "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='abcd' "
           "pwd='abcdefghijklmnopqrstuv'><candidate component='1' foundation='1' generation='0' "
           "id='c1' ip='10.20.0.2' port='9' priority='1' protocol='udp' type='host'/>"
           "</transport></content>"_s
        .arg(creator, name, description);
}

// Every content of a Jingle element offers an ICE transport that the peer can check against:
// credentials and a candidate on `port` of the host address.
bool offersTransport(const QDomElement &jingle, quint16 port)
{
    const auto ice = u"urn:xmpp:jingle:transports:ice-udp:1"_s;
    int contents = 0;
    for (auto content = jingle.firstChildElement(u"content"_s); !content.isNull();
         content = content.nextSiblingElement(u"content"_s)) {
        ++contents;
        const auto transport = content.firstChildElement(u"transport"_s);
        if (transport.namespaceURI() != ice || transport.attribute(u"ufrag"_s).isEmpty()
            || transport.attribute(u"pwd"_s).isEmpty()) {
            return false;
        }
        bool found = false;
        for (auto candidate = transport.firstChildElement(u"candidate"_s); !candidate.isNull();
             candidate = candidate.nextSiblingElement(u"candidate"_s)) {
            found = found
                || (candidate.attribute(u"ip"_s) == HostAddress
                    && candidate.attribute(u"port"_s) == QString::number(port));
        }
        if (!found) {
            return false;
        }
    }
    return contents > 0;
}

// A client with a call manager in a session with the scripted server, which plays the peer as
// well: it tells what the peer supports, lists no STUN or TURN service and acknowledges every
// Jingle request.
struct PeerSession
{
    PeerSession()
        : server(ScriptedServer::Options())
        , client(KorviClient::NoManagers)
    {
        server.options.answer = [this](const QDomElement &stanza) { return answer(stanza); };
        client.addExtension(new KorviDiscoveryManager);
        manager = new KorviCallManager;
        client.addExtension(manager);
    }

    bool connect()
    {
        return server.listen()
            && KorviTest::connectClient(client, server.clientConfiguration(), TimeoutMs);
    }

    // A request of the peer, as the server routes it to the client.
    void request(const QString &action, const QString &sid, const QString &children,
                 const QString &initiator = Peer)
    {
        server.sendToSessions(
            u"<iq xmlns='jabber:client' type='set' id='p%1' from='%2' to='%3'>"
            "<jingle xmlns='urn:xmpp:jingle:1' action='%4' sid='%5' initiator='%6'>%7</jingle></iq>"_s
                .arg(QString::number(++requests), Peer, client.configuration().jid(), action, sid,
                     initiator, children)
                .toUtf8());
    }

    // The Jingle elements of the requests that the client sent to the peer in the session.
    QList<QDomElement> sentJingle(const QString &sid) const
    {
        QList<QDomElement> found;
        for (const auto &xml : server.stanzas) {
            const auto stanza = KorviTest::xmlToDom(xml);
            const auto jingle = stanza.firstChildElement(u"jingle"_s);
            if (stanza.attribute(u"type"_s) == u"set" && jingle.namespaceURI() == u"urn:xmpp:jingle:1"
                && jingle.attribute(u"sid"_s) == sid) {
                found.append(jingle);
            }
        }
        return found;
    }
    QStringList sentActions(const QString &sid) const
    {
        QStringList actions;
        for (const auto &jingle : sentJingle(sid)) {
            actions.append(jingle.attribute(u"action"_s));
        }
        return actions;
    }
    // An audio call "s1" that the peer accepted; null when it did not become active.
    std::unique_ptr<KorviCall> activeCall()
    {
        auto call = manager->call(Peer, KorviCallManager::Audio, u"s1"_s);
        if (!KorviTest::waitUntil([&] { return !sentActions(u"s1"_s).isEmpty(); }, TimeoutMs)) {
            return {};
        }
        request(u"session-accept"_s, u"s1"_s, peerContent(u"initiator"_s, u"microphone"_s, false),
                client.configuration().jid());
        if (!KorviTest::waitUntil([&] { return call->state() == KorviCall::ActiveState; }, TimeoutMs)) {
            return {};
        }
        return call;
    }

    QDomElement lastSent(const QString &sid) const
    {
        const auto all = sentJingle(sid);
        return all.isEmpty() ? QDomElement() : all.last();
    }

    ScriptedServer server;
    KorviClient client;
    QPointer<KorviCallManager> manager;

private:
    QByteArray answer(const QDomElement &stanza)
    {
        const auto type = stanza.attribute(u"type"_s);
        const auto payload = stanza.firstChildElement();
        if (stanza.tagName() != u"iq" || type == u"result" || type == u"error") {
            return {};
        }
        const auto id = stanza.attribute(u"id"_s);
        if (payload.namespaceURI() == u"urn:xmpp:extdisco:2") {
            return u"<iq xmlns='jabber:client' type='result' id='%1' from='%2'>"
                   "<services xmlns='urn:xmpp:extdisco:2'/></iq>"_s
                .arg(id, ScriptedServer::domain())
                .toUtf8();
        }
        if (stanza.attribute(u"to"_s) != Peer) {
            return {};
        }
        QString child;
        if (payload.namespaceURI() == u"http://jabber.org/protocol/disco#info") {
            child = u"<query xmlns='http://jabber.org/protocol/disco#info'>"
                    "<identity category='client' type='pc'/>"_s;
            for (const auto *feature :
                 {"urn:xmpp:jingle:1", "urn:xmpp:jingle:apps:rtp:1", "urn:xmpp:jingle:apps:rtp:audio",
                  "urn:xmpp:jingle:apps:rtp:video", "urn:xmpp:jingle:transports:ice-udp:1"}) {
                child += u"<feature var='%1'/>"_s.arg(QLatin1StringView(feature));
            }
            child += u"</query>"_s;
        } else if (payload.namespaceURI() != u"urn:xmpp:jingle:1") {
            return {};
        }
        return u"<iq xmlns='jabber:client' type='result' id='%1' from='%2'>%3</iq>"_s
            .arg(id, Peer, child)
            .toUtf8();
    }

    int requests = 0;
};

} // namespace

class tst_CallBindFailure : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void callEnds_data();
    void callEnds();
    void callGoesOn_data();
    void callGoesOn();
    void deletedAtTheFailure_data();
    void deletedAtTheFailure();

private:
    KorviTest::PrivateNetwork m_network;
};

void tst_CallBindFailure::initTestCase()
{
    KORVI_START_PRIVATE_NETWORK(m_network, {}, {});
    QVERIFY2(m_network.addLink(HostAddress), qPrintable(m_network.errorString()));
    QCOMPARE(KorviIceComponent::discoverAddresses(), QList {QHostAddress(HostAddress)});
    // Holding the media ports takes some eight thousand descriptors.
    rlimit limit {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    limit.rlim_cur = limit.rlim_max;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (limit.rlim_cur < 10'000) {
        QSKIP("The process may not open enough descriptors to hold every media port");
    }
}

void tst_CallBindFailure::callEnds_data()
{
    QTest::addColumn<bool>("incoming");
    // Whether a pair is left for the audio stream, so that only the video stream fails.
    QTest::addColumn<bool>("withVideo");
    QTest::newRow("outgoing call") << false << false;
    QTest::newRow("outgoing audio and video call, video cannot bind") << false << true;
    QTest::newRow("incoming call") << true << false;
}

// A call whose streams cannot bind ends with an error that says so and offers the peer no
// transport. The finished call, which the application may keep to show the error, holds no
// port; the manager goes on, and its next call binds a pair that came free.
void tst_CallBindFailure::callEnds()
{
    QFETCH(bool, incoming);
    QFETCH(bool, withVideo);
    PeerSession session;
    QVERIFY(session.connect());
    KorviTest::LogRecorder log(session.manager);
    std::unique_ptr<KorviCall> call;
    int received = 0;
    connect(session.manager, &KorviCallManager::callReceived, this,
            [&](std::unique_ptr<KorviCall> &offered) {
                ++received;
                call = std::move(offered);
            });
    const auto failure = u"Could not bind the sockets of the %1 stream: no free ports."_s.arg(
        withVideo ? u"video"_s : u"audio"_s);
    PortBlocker ports;
    QVERIFY(ports.takeMediaPorts(QHostAddress(HostAddress)));
    // The pair of the audio stream with video, else the one that comes free after the failure.
    const auto freed = withVideo ? ports.releaseLowest() : quint16(0);

    if (incoming) {
        session.request(u"session-initiate"_s, u"s1"_s, peerContent(u"initiator"_s, u"voice"_s, false));
        // Ended before the application learns of it, and the peer is told.
        QVERIFY(KorviTest::waitUntil([&] { return !session.sentActions(u"s1"_s).isEmpty(); }, TimeoutMs));
        QTest::qWait(100);
        QCOMPARE(received, 0);
        QCOMPARE(session.sentActions(u"s1"_s), QStringList {u"session-terminate"_s});
        const auto reason = session.lastSent(u"s1"_s).firstChildElement(u"reason"_s);
        QVERIFY(!reason.firstChildElement(u"failed-application"_s).isNull());
    } else {
        call = session.manager->call(
            Peer, withVideo ? KorviCallManager::AudioVideo : KorviCallManager::Audio, u"s1"_s);
        int created = 0;
        connect(call.get(), &KorviCall::streamCreated, this, [&] { ++created; });
        QVERIFY(KorviTest::waitUntil([&] { return call->state() == KorviCall::FinishedState; }, TimeoutMs));
        QVERIFY(call->error());
        QCOMPARE(call->error()->description, failure);
        QCOMPARE(created, withVideo ? 1 : 0);
        QVERIFY(!call->videoStream());
        QTest::qWait(100);
        // No session was offered, so there is none to end.
        QCOMPARE(session.sentActions(u"s1"_s), QStringList());
    }
    QVERIFY2(log.warnings.contains(failure), qPrintable(log.warnings.join(u'\n')));

    // The next call, with the same session id for an outgoing one, while the application still
    // has the failed one: nothing of it is in the way.
    const auto failed = std::move(call);
    const auto port = withVideo ? freed : ports.releaseLowest();
    if (incoming) {
        session.request(u"session-initiate"_s, u"s2"_s, peerContent(u"initiator"_s, u"voice"_s, false));
        QVERIFY(KorviTest::waitUntil([&] { return received == 1; }, TimeoutMs));
        QVERIFY(call && call->audioStream());
        QCOMPARE(call->state(), KorviCall::ConnectingState);
        call->accept();
        QVERIFY(KorviTest::waitUntil([&] { return session.sentActions(u"s2"_s).size() == 2; }, TimeoutMs));
        QCOMPARE(session.sentActions(u"s2"_s), (QStringList {u"session-info"_s, u"session-accept"_s}));
        QVERIFY(offersTransport(session.lastSent(u"s2"_s), port));
        QCOMPARE(call->state(), KorviCall::ActiveState);
    } else {
        call = session.manager->call(Peer, KorviCallManager::Audio, u"s1"_s);
        QVERIFY(KorviTest::waitUntil([&] { return !session.sentActions(u"s1"_s).isEmpty(); }, TimeoutMs));
        QCOMPARE(session.sentActions(u"s1"_s), QStringList {u"session-initiate"_s});
        QVERIFY(offersTransport(session.lastSent(u"s1"_s), port));
        QCOMPARE(call->state(), KorviCall::ConnectingState);
    }
    call->hangUp();
    QVERIFY(KorviTest::waitUntil([&] { return call->state() == KorviCall::FinishedState; }, TimeoutMs));
    QVERIFY(!call->error());
}

void tst_CallBindFailure::callGoesOn_data()
{
    QTest::addColumn<bool>("peerAdds");
    QTest::newRow("adding video") << false;
    QTest::newRow("video added by the peer") << true;
}

// A stream added to a running call that cannot bind is neither offered nor accepted: the call
// goes on with the stream it has, and a later try binds the port pair that came free.
void tst_CallBindFailure::callGoesOn()
{
    QFETCH(bool, peerAdds);
    PeerSession session;
    QVERIFY(session.connect());
    auto call = session.activeCall();
    QVERIFY(call);
    KorviTest::LogRecorder log(call.get());
    int created = 0;
    connect(call.get(), &KorviCall::streamCreated, this, [&] { ++created; });
    const auto add = [&] {
        const auto before = session.sentJingle(u"s1"_s).size();
        if (peerAdds) {
            session.request(u"content-add"_s, u"s1"_s, peerContent(u"responder"_s, u"webcam"_s, true),
                            session.client.configuration().jid());
            // The answer is a request of its own.
            return KorviTest::waitUntil(
                [&] { return session.sentJingle(u"s1"_s).size() > before; }, TimeoutMs);
        }
        call->addVideo();
        return KorviTest::waitUntil([&] { return session.sentJingle(u"s1"_s).size() > before; }, 200);
    };

    PortBlocker ports;
    QVERIFY(ports.takeMediaPorts(QHostAddress(HostAddress)));
    const bool answered = add();
    QCOMPARE(answered, peerAdds);
    if (peerAdds) {
        const auto reject = session.lastSent(u"s1"_s);
        QCOMPARE(reject.attribute(u"action"_s), u"content-reject"_s);
        QCOMPARE(reject.firstChildElement(u"content"_s).attribute(u"name"_s), u"webcam"_s);
        QVERIFY(reject.firstChildElement(u"content"_s).firstChildElement(u"transport"_s).isNull());
        QVERIFY(!reject.firstChildElement(u"reason"_s).firstChildElement(u"failed-application"_s).isNull());
    }
    const auto failure = u"Could not bind the sockets of the video stream: no free ports."_s;
    QVERIFY2(log.warnings.contains(failure), qPrintable(log.warnings.join(u'\n')));
    QCOMPARE(created, 0);
    QVERIFY(!call->videoStream());
    QVERIFY(call->audioStream());
    QCOMPARE(call->state(), KorviCall::ActiveState);

    const auto freed = ports.releaseLowest();
    QVERIFY(add());
    QCOMPARE(created, 1);
    QVERIFY(call->videoStream());
    const auto offer = session.lastSent(u"s1"_s);
    QCOMPARE(offer.attribute(u"action"_s), peerAdds ? u"content-accept"_s : u"content-add"_s);
    QVERIFY(offersTransport(offer, freed));
    QCOMPARE(call->state(), KorviCall::ActiveState);
}

void tst_CallBindFailure::deletedAtTheFailure_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("signal");
    QTest::newRow("outgoing call, in the stream's warning") << u"call"_s << u"first warning"_s;
    // A failed outgoing call warns once more with its error.
    QTest::newRow("outgoing call, in the call's warning") << u"call"_s << u"second warning"_s;
    QTest::newRow("outgoing call, in finished") << u"call"_s << u"finished"_s;
    QTest::newRow("adding video, in the warning") << u"add video"_s << u"first warning"_s;
    QTest::newRow("video added by the peer, in the warning") << u"content-add"_s << u"first warning"_s;
}

// The application deletes the call from its slot when the bind fails; nothing of it is touched
// afterwards (ASan reports any use), and nothing is offered for it.
void tst_CallBindFailure::deletedAtTheFailure()
{
    QFETCH(QString, trigger);
    QFETCH(QString, signal);
    PeerSession session;
    QVERIFY(session.connect());
    // An outgoing call fails once it makes its streams, after its first wait.
    auto call = trigger == u"call" ? session.manager->call(Peer, KorviCallManager::Audio, u"s1"_s)
                                   : session.activeCall();
    QVERIFY(call);
    const auto before = session.sentJingle(u"s1"_s).size();
    int warnings = 0;
    QPointer<KorviCall> alive(call.get());
    const auto remove = [&] { call.reset(); };
    if (signal == u"finished") {
        connect(call.get(), &KorviCall::finished, this, remove);
    } else {
        connect(call.get(), &KorviLoggable::logMessage, this,
                [&](KorviLogger::MessageType type, const QString &text) {
                    if (type == KorviLogger::WarningMessage && text.startsWith(u"Could not bind")
                        && ++warnings == (signal == u"first warning" ? 1 : 2)) {
                        remove();
                    }
                });
    }
    PortBlocker ports;
    QVERIFY(ports.takeMediaPorts(QHostAddress(HostAddress)));
    if (trigger == u"add video") {
        call->addVideo();
    } else if (trigger == u"content-add") {
        session.request(u"content-add"_s, u"s1"_s, peerContent(u"responder"_s, u"webcam"_s, true),
                        session.client.configuration().jid());
    }
    QVERIFY(KorviTest::waitUntil([&] { return !alive; }, TimeoutMs));
    QTest::qWait(100);
    // Nothing offered or accepted for a stream that never was.
    const auto sent = session.sentJingle(u"s1"_s).mid(before);
    for (const auto &jingle : sent) {
        QVERIFY2(jingle.attribute(u"action"_s) != u"content-add"
                     && jingle.attribute(u"action"_s) != u"content-accept"
                     && jingle.attribute(u"action"_s) != u"session-initiate",
                 qPrintable(jingle.attribute(u"action"_s)));
    }
    QVERIFY(session.manager);
}

KORVI_TEST_MAIN_IN_PRIVATE_NETWORK(tst_CallBindFailure)
#include "tst_callbindfailure.moc"
