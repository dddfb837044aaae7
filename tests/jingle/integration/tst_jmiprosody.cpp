// SPDX-License-Identifier: LGPL-2.1-or-later
// Jingle Message Initiation through Prosody: proposals of slixmpp's XEP-0353 plugin (sent without
// a message type) and what it makes of Korvi's answers; ringing, finish, tie-breaks and migration
// sent as raw stanzas from slixmpp; two Korvi clients whose proposals cross; the carbon copy of a
// proposal that another own device sent; and a flood of proposals from a stranger.

#include "korvicarbonmanagerv2.h"
#include "korvijinglemessageinitiationmanager.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirecordingclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QUuid>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::waitUntil;
using Jmi = KorviJingleMessageInitiation;
using JmiPointer = std::shared_ptr<KorviJingleMessageInitiation>;

namespace {

// Runs one Korvi client and one slixmpp peer against a real Prosody server and checks both ends of
// each call negotiation. The server is started once, while init and cleanup give each test a fresh
// Alice and Bob. Client records incoming proposals, and watch records what a single session
// reports afterwards, so it has to be called before the event that a test waits for. Peers are
// driven by JSON commands, and received searches the XML they report back. Where nothing should
// happen, a plain message sent afterwards marks the point up to which the stream was handled.
constexpr int TimeoutMs = 20'000;
const auto Rtp = u"urn:xmpp:jingle:apps:rtp:1"_s;

// Ordered pairs of session ids: QUuid compares the first field first.
const auto LowId = u"11111111-1111-4111-8111-111111111111"_s;
// The leading digits 1, 5 and 9 sort the same way as text and as QUuid, so the tests may compare
// these strings with < and std::min to tell which side wins a tie-break.
const auto HighId = u"99999999-9999-4999-8999-999999999999"_s;
const auto ThirdId = u"55555555-5555-4555-8555-555555555555"_s;

KorviJingleRtpDescription audio()
{
    KorviJinglePayloadType opus;
    opus.setId(111);
    opus.setName(u"opus"_s);
    opus.setClockrate(48000);
    opus.setChannels(2);
    return KorviJingleRtpDescription(u"audio"_s, 0, {opus});
}

struct Client : KorviTest::RecordingClient
{
    // Logged out properly: a session left for resumption would get later messages and hand them
    // to offline storage, from where the next test's client would receive them.
    ~Client()
    {
        if (client.isConnected()) {
            // Read before the disconnect is requested, so that an end counted during the call
            // itself is still recognised as new.
            const int before = ends;
            client.disconnectFromServer();
            (void)waitUntil([&] { return ends > before; }, TimeoutMs);
        }
    }

    Client(const KorviTest::ProsodyServer &server, const QString &user, const QString &resource,
           bool carbons = false)
        : RecordingClient(server, user, resource)
        , jmi(new KorviJingleMessageInitiationManager)
    {
        // Without this extension the client never asks for copies of what the account's other
        // devices send. The one test about copies passes true.
        if (carbons) {
            client.addExtension(new KorviCarbonManagerV2);
        }
        client.addExtension(jmi);
        // Connected before the client logs in, so no proposal can arrive unrecorded. Each entry
        // keeps the shared pointer, which holds the session alive even after the manager has
        // dropped it from its list.
        QObject::connect(jmi, &KorviJingleMessageInitiationManager::proposeReceived, &client,
                         [this](const JmiPointer &session, const QString &id,
                                const QList<KorviJingleRtpDescription> &descriptions) {
                             proposals.append({session, id, descriptions});
                         });
    }

    // Everything one session reports.
    struct Events
    {
        int ringing = 0;
        QStringList proceeded;
        // A list and not a single value, because a session can report an end more than once: a
        // migrated session closes for its old id and later again for the new one.
        QList<Jmi::Result> closed;
    };
    // The lambdas share ownership of the returned record, so it stays valid for as long as either
    // the test or a connection needs it. Signals emitted before this call are not in it.
    std::shared_ptr<Events> watch(const JmiPointer &session)
    {
        auto events = std::make_shared<Events>();
        QObject::connect(session.get(), &Jmi::ringing, &client, [events] { ++events->ringing; });
        QObject::connect(session.get(), &Jmi::proceeded, &client,
                         [events](const QString &id, const QString &resource) {
                             // The id is the one passed with the signal, which can differ from the
                             // id the session was proposed with. A proceed from Bob for LowId is
                             // stored as LowId followed by "/home".
                             events->proceeded.append(id + u'/' + resource);
                         });
        QObject::connect(session.get(), &Jmi::closed, &client,
                         [events](const Jmi::Result &result) { events->closed.append(result); });
        return events;
    }

    // Returns a null pointer both when the send does not complete in time and when it completes
    // with an error, so callers can check the two with one QVERIFY.
    JmiPointer propose(const QString &id, const QString &to)
    {
        const auto result = KorviTest::resultOf(jmi->propose(id, to, {audio()}));
        if (!result.wait(TimeoutMs)) {
            return {};
        }
        const auto *session = std::get_if<JmiPointer>(&*result);
        return session ? *session : JmiPointer();
    }

    // The messages this client wrote that carry an element of the given name.
    QStringList sentElements(const QString &tag) const
    {
        // A plain text match: the tag name must be followed directly by xmlns in double quotes,
        // the way the client's writer puts it. Elements written in another attribute order or with
        // single quotes are not counted.
        return log.filter(u"<message"_s).filter(u"<"_s + tag + u" xmlns=\"urn:xmpp:jingle-message:0\""_s);
    }

    struct Proposal
    {
        JmiPointer session;
        QString id;
        QList<KorviJingleRtpDescription> descriptions;
    };
    KorviJingleMessageInitiationManager *jmi;
    QList<Proposal> proposals;
};

// Both arguments go in with one call to arg, so a percent sequence inside the element is not
// replaced a second time. There is no from attribute; the server adds the sender's full JID when
// it routes the stanza.
QString rawJmi(const QString &to, const QString &element)
{
    return u"<message xmlns='jabber:client' to='%1' type='chat'>%2</message>"_s.arg(to, element);
}

} // namespace

class tst_JmiProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void slixmppProposal();
    void ownProposalRejectedBySlixmpp();
    void rawElements();
    void tieBreakWithRawProposal_data();
    void tieBreakWithRawProposal();
    void migration();
    void crossingProposals_data();
    void crossingProposals();
    void carbonOfOwnDevice();
    void strangerFlood();
    void strangerAnswersHerOwnProposal();

private:
    // The default plugin list lets Bob's peer build and parse these elements through slixmpp.
    // Tests that send raw stanzas from a stranger pass an empty list.
    std::unique_ptr<KorviTest::PythonPeer> startPeer(const QString &jid,
                                                     const QStringList &extra = {u"xep_0353"_s});
    // The next message without a body slixmpp received whose XML contains `text`.
    static QJsonObject received(KorviTest::PythonPeer &peer, const QString &text);
    // Bob's slixmpp sends a Jingle Message Initiation element to Alice as it is.
    void raw(const QString &element);
    // Alice proposes with the id to Bob's bare JID; Bob has seen the proposal.
    JmiPointer proposeToBob(const QString &id);

    // Declared before the clients, and therefore destroyed after them, so that they can still log
    // out from a running server if they are left over at the end.
    KorviTest::ProsodyServer m_server;
    // Alice (Korvi, resource "desk") and Bob (slixmpp, "bob@localhost/home"), for every test.
    std::unique_ptr<Client> m_alice;
    std::unique_ptr<KorviTest::PythonPeer> m_bob;
};

void tst_JmiProsody::initTestCase()
{
    // The password is "secret-" followed by the user name. startPeer builds the same string from
    // the JID, so the two places must be changed together.
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s, u"mallory"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    // A stanza that a client had not acknowledged through stream management when it logged out
    // is delivered again, or stored offline, and would reach the next test's client of that
    // account.
    m_server.disableModule(u"smacks"_s);
    m_server.disableModule(u"offline"_s);
    // Accounts and disabled modules are set up before this, as the server has to come up with them
    // in place.
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_JmiProsody::cleanupTestCase()
{
    m_server.stop();
}

// A new login for each test, so sessions, logs and recorded proposals of an earlier test cannot
// influence the counts checked in the next one.
void tst_JmiProsody::init()
{
    m_alice = std::make_unique<Client>(m_server, u"alice"_s, u"desk"_s);
    // connect alone is not enough: settle has to succeed too before Bob is started and stanzas are
    // sent to Alice.
    QVERIFY2(m_alice->connect() && m_alice->settle(), qPrintable(m_alice->describe()));
    m_bob = startPeer(u"bob@localhost/home"_s);
    QVERIFY(m_bob);
}

void tst_JmiProsody::cleanup()
{
    // Null when startPeer gave no peer, in which case there is no process to ask to quit.
    if (m_bob) {
        m_bob->send({{u"do"_s, u"quit"_s}});
        QVERIFY(m_bob->waitForFinished());
    }
    m_bob.reset();
    // Runs the destructor of Client, which waits for the logout, so the resource "desk" is free
    // again before the next init logs in under the same name.
    m_alice.reset();
}

// Addressed to Alice's full JID, so the stanza goes to this one session even while another
// resource of her account is online.
void tst_JmiProsody::raw(const QString &element)
{
    m_bob->send({{u"do"_s, u"raw"_s}, {u"xml"_s, rawJmi(m_alice->jid(), element)}});
}

// Waiting for Bob to see the proposal fixes the order of events: whatever he sends next is an
// answer to it or arrives after it. A null result means that either the sending or the delivery
// failed.
JmiPointer tst_JmiProsody::proposeToBob(const QString &id)
{
    auto session = m_alice->propose(id, u"bob@localhost"_s);
    if (session && received(*m_bob, id).isEmpty()) {
        return {};
    }
    return session;
}

std::unique_ptr<KorviTest::PythonPeer> tst_JmiProsody::startPeer(const QString &jid,
                                                                 const QStringList &extra)
{
    auto peer = std::make_unique<KorviTest::PythonPeer>();
    // For "alice@localhost/phone" the part before the at sign is "alice", which gives
    // "secret-alice".
    const auto password = u"secret-"_s + jid.section(u'@', 0, 0);
    // The peer counts as started only once it has reported "ready". Commands sent before that
    // could reach a script that is not logged in yet. Its output is printed on failure, because
    // the process goes away with the returned null pointer.
    if (!m_server.startSlixmppPeer(*peer, jid, password, extra)
        || peer->take(u"ready"_s).isEmpty()) {
        qWarning() << peer->output();
        return {};
    }
    return peer;
}

QJsonObject tst_JmiProsody::received(KorviTest::PythonPeer &peer, const QString &text)
{
    // The predicate lets the caller pick a stanza by any piece of its XML, such as a session id or
    // the start of a tag, while unrelated payload events are passed over.
    return peer.take(u"payload"_s, TimeoutMs, [&](const QJsonObject &event) {
        return event[u"xml"_s].toString().contains(text);
    });
}

// Covers both directions with slixmpp's own plugin: two proposals arrive from Bob, the first is
// accepted and the second rejected, and each answer is looked up in the XML that Bob received.
void tst_JmiProsody::slixmppProposal()
{
    auto &alice = *m_alice;
    auto &bob = m_bob;

    QSignalSpy proposed(alice.jmi, &KorviJingleMessageInitiationManager::proposed);
    bob->send({{u"do"_s, u"jmi"_s}, {u"action"_s, u"propose"_s}, {u"to"_s, alice.jid()},
               {u"id"_s, u"call-1"_s}, {u"media"_s, QJsonArray {u"audio"_s, u"video"_s}}});
    QVERIFY2(waitUntil([&] { return alice.proposals.size() == 1; }, TimeoutMs),
             qPrintable(alice.describe()));
    QCOMPARE(proposed.size(), 1);
    // Taking the entry out empties the list, so the wait for size 1 further down means the second
    // proposal and not this one.
    const auto first = alice.proposals.takeFirst();
    QCOMPARE(first.id, u"call-1"_s);
    // An incoming session is bound to the full JID that proposed it, in contrast to a proposal of
    // our own, which starts with the bare JID it was sent to.
    QCOMPARE(first.session->remoteJid(), u"bob@localhost/home"_s);
    QCOMPARE(first.descriptions.size(), 2);
    QCOMPARE(first.descriptions[0].media(), u"audio"_s);
    QCOMPARE(first.descriptions[1].media(), u"video"_s);
    // This signal carries a single optional description, and of audio and video it gives the audio
    // one that came first. The full list travels with proposeReceived.
    QCOMPARE(proposed[0][2].value<std::optional<KorviJingleRtpDescription>>()->media(),
             u"audio"_s);
    // The proposal was consumed by the manager and not also delivered as an ordinary message.
    QVERIFY(alice.messages.isEmpty());

    // Our proceed and reject, as slixmpp's plugin reads them.
    const auto sent = KorviTest::resultOf(first.session->proceed());
    QVERIFY(sent.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<Korvi::SendSuccess>(*sent));
    const auto proceed = received(*bob, u"call-1"_s);
    QVERIFY2(proceed[u"xml"_s].toString().contains(u"<proceed xmlns=\"urn:xmpp:jingle-message:0\""_s),
             qPrintable(bob->output()));

    bob->send({{u"do"_s, u"jmi"_s}, {u"action"_s, u"propose"_s}, {u"to"_s, alice.jid()},
               {u"id"_s, u"call-2"_s}});
    QVERIFY(waitUntil([&] { return alice.proposals.size() == 1; }, TimeoutMs));
    const auto second = alice.proposals.takeFirst();
    // Watching has to start before reject is called, since closing is reported as a consequence of
    // that call.
    const auto events = alice.watch(second.session);
    KorviTest::resultOf(second.session->reject());
    const auto reject = received(*bob, u"call-2"_s);
    // reject was called without a reason, so the element carries the default, busy.
    QVERIFY2(reject[u"xml"_s].toString().contains(u"<busy"_s), qPrintable(bob->output()));
    QVERIFY(waitUntil([&] { return events->closed.size() == 1; }, TimeoutMs));
    QVERIFY(std::holds_alternative<Jmi::Rejected>(events->closed[0]));
    // The test still holds the session through its shared pointer; being closed means that the
    // manager no longer lists it.
    QVERIFY(!alice.jmi->jmis().contains(second.session));
}

void tst_JmiProsody::ownProposalRejectedBySlixmpp()
{
    auto &alice = *m_alice;
    auto &bob = m_bob;

    QSignalSpy proposed(alice.jmi, &KorviJingleMessageInitiationManager::proposed);
    // This overload takes no id and makes one up. The check below parses it as a UUID, which would
    // be null for any other text.
    const auto result = KorviTest::resultOf(alice.jmi->propose(u"bob@localhost"_s, audio()));
    QVERIFY(result.wait(TimeoutMs));
    const auto session = std::get<JmiPointer>(*result);
    // Still the bare JID, because no particular device of Bob has answered yet.
    QCOMPARE(session->remoteJid(), u"bob@localhost"_s);
    QVERIFY(!QUuid(session->id()).isNull());
    QVERIFY(!session->isProceeded());
    QCOMPARE(alice.jmi->jmis(), QList<JmiPointer> {session});
    // The signal stands for proposals from others. One that this client makes itself is returned
    // through the task and not announced.
    QCOMPARE(proposed.size(), 0);
    const auto events = alice.watch(session);

    const auto propose = received(*bob, session->id());
    // The hint asks servers to keep the proposal for devices that are offline, although the
    // message has no body.
    QVERIFY(propose[u"xml"_s].toString().contains(u"<store xmlns=\"urn:xmpp:hints\""_s));
    bob->send({{u"do"_s, u"jmi"_s}, {u"action"_s, u"reject"_s}, {u"to"_s, alice.jid()},
               {u"id"_s, session->id()}});
    QVERIFY2(waitUntil([&] { return events->closed.size() == 1; }, TimeoutMs),
             qPrintable(alice.describe()));
    // std::get throws if the session closed for another reason than a rejection, so the variant
    // needs no separate check first.
    const auto rejected = std::get<Jmi::Rejected>(events->closed[0]);
    QVERIFY(!rejected.containsTieBreak);
    QVERIFY(alice.jmi->jmis().isEmpty());
}

// Walks one session through its whole life with elements Bob sends as raw XML: ringing, proceed,
// finish, and the same finish once more.
void tst_JmiProsody::rawElements()
{
    auto &alice = *m_alice;
    auto &bob = m_bob;
    const auto session = proposeToBob(LowId);
    QVERIFY(session);
    const auto events = alice.watch(session);

    raw(u"<ringing xmlns='urn:xmpp:jingle-message:0' id='%1'/>"_s.arg(LowId));
    QVERIFY(waitUntil([&] { return events->ringing == 1; }, TimeoutMs));
    raw(u"<proceed xmlns='urn:xmpp:jingle-message:0' id='%1'/>"_s.arg(LowId));
    QVERIFY(waitUntil([&] { return events->proceeded.size() == 1; }, TimeoutMs));
    // The resource comes from the sender of the proceed, "bob@localhost/home", which tells the
    // application which device took the call.
    QCOMPARE(events->proceeded, QStringList {LowId + u"/home"_s});
    QVERIFY(session->isProceeded());

    // The other side ends the call: closed, answered with "success", a repeat dropped quietly.
    const auto finish = u"<finish xmlns='urn:xmpp:jingle-message:0' id='%1'><reason "
                        "xmlns='urn:xmpp:jingle:1'><decline/><text>Bye</text></reason></finish>"_s
                            .arg(LowId);
    raw(finish);
    QVERIFY(waitUntil([&] { return events->closed.size() == 1; }, TimeoutMs));
    const auto finished = std::get<Jmi::Finished>(events->closed[0]);
    QCOMPARE(finished.reason->type(), KorviJingleReason::Decline);
    QCOMPARE(finished.reason->text(), u"Bye"_s);
    QVERIFY(alice.jmi->jmis().isEmpty());
    const auto reply = received(*bob, u"<finish"_s);
    // Both spellings of an empty element are accepted, since the XML was serialized again by the
    // peer.
    QVERIFY2(reply[u"xml"_s].toString().contains(u"<success />"_s)
                 || reply[u"xml"_s].toString().contains(u"<success/>"_s),
             qPrintable(reply[u"xml"_s].toString()));
    raw(finish);
    // Stanzas between the same two sessions arrive in order. Once this body is there, the repeated
    // finish before it has been handled, and the counts below show that it caused neither a second
    // report nor a second answer.
    bob->send({{u"do"_s, u"message"_s}, {u"to"_s, alice.jid()}, {u"body"_s, u"after"_s}});
    QVERIFY(waitUntil([&] { return !alice.messages.isEmpty(); }, TimeoutMs));
    QCOMPARE(alice.messages.size(), 1);
    QCOMPARE(alice.messages[0].body(), u"after"_s);
    QCOMPARE(events->closed.size(), 1);
    QCOMPARE(alice.sentElements(u"finish"_s).size(), 1);
}

// The two rows swap the same pair of ids, so each side of the rule is exercised: the proposal with
// the lower id survives.
void tst_JmiProsody::tieBreakWithRawProposal_data()
{
    QTest::addColumn<QString>("ownId");
    QTest::addColumn<QString>("theirId");

    QTest::newRow("own id lower") << LowId << HighId;
    QTest::newRow("own id higher") << HighId << LowId;
}

// With own id 1111… and Bob's 9999…, Alice keeps her session and rejects his. With the ids swapped
// she retracts hers, accepts his, and the same session object continues under his id. Either way
// one session is left and the application is not told of a second call.
void tst_JmiProsody::tieBreakWithRawProposal()
{
    QFETCH(QString, ownId);
    QFETCH(QString, theirId);

    auto &alice = *m_alice;
    auto &bob = m_bob;
    const auto session = proposeToBob(ownId);
    QVERIFY(session);
    const auto events = alice.watch(session);

    // Bob's proposal crosses ours; it opens no session of its own.
    raw(u"<propose xmlns='urn:xmpp:jingle-message:0' id='%1'><description xmlns='%2' "
        "media='audio'/></propose>"_s.arg(theirId, Rtp));
    if (ownId < theirId) {
        // Ours goes on; Bob's is rejected with a tie-break.
        const auto reject = received(*bob, u"<reject"_s);
        const auto xml = reject[u"xml"_s].toString();
        QVERIFY2(xml.contains(theirId) && xml.contains(u"<tie-break"_s), qPrintable(xml));
        // The rejection comes from Alice's full JID, so Bob's client can tell which device
        // decided.
        QCOMPARE(reject[u"from"_s].toString(), alice.jid());
        QCOMPARE(session->id(), ownId);
        // Winning the tie-break does not accept the call: the session still waits for an answer
        // from Bob.
        QVERIFY(!session->isProceeded());
        // Bob's side of the tie-break is dropped quietly.
        raw(u"<retract xmlns='urn:xmpp:jingle-message:0' id='%1'><tie-break/></retract>"_s.arg(
            theirId));
    } else {
        // Ours is retracted with a tie-break, Bob's proceeded.
        const auto retract = received(*bob, u"<retract"_s);
        QVERIFY2(retract[u"xml"_s].toString().contains(ownId)
                     && retract[u"xml"_s].toString().contains(u"<tie-break"_s),
                 qPrintable(retract[u"xml"_s].toString()));
        const auto proceed = received(*bob, u"<proceed"_s);
        QVERIFY(proceed[u"xml"_s].toString().contains(theirId));
        QVERIFY(waitUntil([&] { return events->proceeded.size() == 1; }, TimeoutMs));
        QCOMPARE(events->proceeded, QStringList {theirId + u"/home"_s});
        // The object that was proposed under ownId now answers to theirId. Code that keys sessions
        // by id has to read it again after proceeded.
        QCOMPARE(session->id(), theirId);
        QVERIFY(session->isProceeded());
        raw(u"<reject xmlns='urn:xmpp:jingle-message:0' id='%1'><tie-break/></reject>"_s.arg(
            ownId));
    }
    // Marks the end of Bob's stanzas. When it arrives, his tie-break element has been handled, and
    // a message count of one shows that it was not passed on to the application.
    bob->send({{u"do"_s, u"message"_s}, {u"to"_s, alice.jid()}, {u"body"_s, u"after"_s}});
    QVERIFY(waitUntil([&] { return !alice.messages.isEmpty(); }, TimeoutMs));
    QCOMPARE(alice.messages.size(), 1);
    QVERIFY(alice.proposals.isEmpty());
    // Losing the own proposal is not an end for the application. A closed signal here would make
    // it hang up a call that is in fact going on.
    QVERIFY(events->closed.isEmpty());
    QCOMPARE(alice.jmi->jmis(), QList<JmiPointer> {session});
}

// Once Bob has accepted, a fresh proposal from him is no new call but moves the existing one. The
// old id is finished with a pointer to the new one, the new id is accepted at once, and the
// session object carries on.
void tst_JmiProsody::migration()
{
    auto &alice = *m_alice;
    auto &bob = m_bob;
    const auto session = proposeToBob(LowId);
    QVERIFY(session);
    const auto events = alice.watch(session);
    raw(u"<proceed xmlns='urn:xmpp:jingle-message:0' id='%1'/>"_s.arg(LowId));
    // The session must be accepted before the next proposal arrives. While it is still pending,
    // the same stanza would be settled as a crossing proposal instead.
    QVERIFY(waitUntil([&] { return session->isProceeded(); }, TimeoutMs));

    // A new proposal of the accepted partner replaces the session.
    raw(u"<propose xmlns='urn:xmpp:jingle-message:0' id='%1'><description xmlns='%2' "
        "media='audio'/></propose>"_s.arg(ThirdId, Rtp));
    const auto finish = received(*bob, u"<finish"_s)[u"xml"_s].toString();
    QVERIFY2(finish.contains(LowId) && finish.contains(u"<migrated to=\"%1\""_s.arg(ThirdId))
                 && finish.contains(u"Session migrated"_s),
             qPrintable(finish));
    QVERIFY(received(*bob, u"<proceed"_s)[u"xml"_s].toString().contains(ThirdId));
    // The first entry is for LowId from the proceed above, the second for ThirdId from the
    // migration.
    QVERIFY(waitUntil([&] { return events->proceeded.size() == 2; }, TimeoutMs));
    QCOMPARE(events->proceeded.last(), ThirdId + u"/home"_s);
    QCOMPARE(events->closed.size(), 1);
    // The session reports the end of the old id with the new id attached, although it stays
    // listed. A receiver has to look at migratedTo before treating closed as the end of the call.
    QCOMPARE(std::get<Jmi::Finished>(events->closed[0]).migratedTo, ThirdId);
    QVERIFY(alice.proposals.isEmpty());
    QCOMPARE(session->id(), ThirdId);
    QCOMPARE(alice.jmi->jmis(), QList<JmiPointer> {session});

    // Later elements of the new id find it.
    raw(u"<finish xmlns='urn:xmpp:jingle-message:0' id='%1'><reason xmlns='urn:xmpp:jingle:1'>"
        "<success/></reason></finish>"_s.arg(ThirdId));
    // The second report: the first belonged to the migration, this one ends the call for good and
    // removes the session.
    QVERIFY(waitUntil([&] { return events->closed.size() == 2; }, TimeoutMs));
    QVERIFY(alice.jmi->jmis().isEmpty());
}

void tst_JmiProsody::crossingProposals_data()
{
    QTest::addColumn<QString>("aliceId");
    QTest::addColumn<QString>("carolId");

    QTest::newRow("Alice's id lower") << LowId << HighId;
    QTest::newRow("Carol's id lower") << HighId << LowId;
}

// Both ends are Korvi here, so each must reach the same decision on its own. With Alice on 1111…
// and Carol on 9999…, Alice's session keeps its id and Carol's takes over 1111…, and the second
// row reverses the roles.
void tst_JmiProsody::crossingProposals()
{
    QFETCH(QString, aliceId);
    QFETCH(QString, carolId);

    auto &alice = *m_alice;
    Client carol(m_server, u"carol"_s, u"laptop"_s);
    QVERIFY2(carol.connect() && carol.settle(), qPrintable(carol.describe()));

    // Both propose before either hears of the other.
    const auto fromAlice = KorviTest::resultOf(alice.jmi->propose(aliceId, u"carol@localhost"_s, {audio()}));
    const auto fromCarol = KorviTest::resultOf(carol.jmi->propose(carolId, u"alice@localhost"_s, {audio()}));
    QVERIFY(fromAlice.wait(TimeoutMs) && fromCarol.wait(TimeoutMs));
    // The tasks have finished, so reading the results is valid. std::get throws if a proposal
    // ended in an error.
    const auto aliceSession = std::get<JmiPointer>(*fromAlice);
    const auto carolSession = std::get<JmiPointer>(*fromCarol);
    const auto aliceEvents = alice.watch(aliceSession);
    const auto carolEvents = carol.watch(carolSession);

    const auto lower = std::min(aliceId, carolId);
    QVERIFY2(waitUntil([&] { return aliceSession->isProceeded() && carolSession->isProceeded(); },
                       TimeoutMs),
             qPrintable(alice.describe() + u'\n' + carol.describe()));
    // Let the last elements of the tie-break arrive.
    QTest::qWait(500);
    // The same checks for both clients: one session left, under the lower id and accepted, with
    // the other side's proposal neither announced as a call nor delivered as a message.
    for (const auto *side : {&alice, &carol}) {
        QCOMPARE(side->jmi->jmis().size(), 1);
        QCOMPARE(side->jmi->jmis().constFirst()->id(), lower);
        QVERIFY(side->jmi->jmis().constFirst()->isProceeded());
        QVERIFY(side->proposals.isEmpty());
        QVERIFY2(side->messages.isEmpty(), qPrintable(side->received.join(u'\n')));
    }
    // One report on each side, so neither the winner nor the loser hears of the acceptance twice.
    QCOMPARE(aliceEvents->proceeded.size(), 1);
    QCOMPARE(carolEvents->proceeded.size(), 1);
    QVERIFY(aliceEvents->closed.isEmpty());
    QVERIFY(carolEvents->closed.isEmpty());
}

void tst_JmiProsody::carbonOfOwnDevice()
{
    // A second login of Alice's account beside m_alice, with copies switched on. It stands for the
    // device that watches while the phone places the call.
    Client alice(m_server, u"alice"_s, u"laptop"_s, true);
    QVERIFY2(alice.connect() && alice.settle(), qPrintable(alice.describe()));
    // The server makes copies only for sessions that have asked for them, so the phone must not
    // send before this is confirmed.
    QVERIFY(waitUntil(
        [&] { return alice.client.findExtension<KorviCarbonManagerV2>()->enabled().value(); },
        TimeoutMs));
    auto phone = startPeer(u"alice@localhost/phone"_s);
    QVERIFY(phone);
    auto &bob = m_bob;

    phone->send({{u"do"_s, u"jmi"_s}, {u"action"_s, u"propose"_s}, {u"to"_s, u"bob@localhost/home"_s},
                 {u"id"_s, u"from-the-phone"_s}});
    // Bob has the proposal, so it was really routed, and a missing copy cannot be blamed on the
    // phone.
    QVERIFY(!received(*bob, u"from-the-phone"_s).isEmpty());
    // The copy reaches the application untouched and opens nothing.
    QVERIFY2(waitUntil([&] { return !alice.messages.isEmpty(); }, TimeoutMs),
             qPrintable(alice.describe()));
    QVERIFY(alice.messages[0].isCarbonForwarded());
    // The proposal is one that the own account made, so opening a session would let this device
    // ring for an outgoing call.
    QVERIFY(alice.jmi->jmis().isEmpty());
    QVERIFY(alice.proposals.isEmpty());

    phone->send({{u"do"_s, u"quit"_s}});
    QVERIFY(phone->waitForFinished());
}

void tst_JmiProsody::strangerFlood()
{
    auto &alice = *m_alice;
    // The stranger's peer gets by without the plugin, because its stanzas are written as raw XML.
    auto mallory = startPeer(u"mallory@localhost/x"_s, {});
    QVERIFY(mallory);

    // 10,000 proposals in batches of 500 make 20 rounds. The ids run on through all of them, from
    // flood-0 up to flood-9999 (19 * 500 + 499), so no two proposals share one.
    constexpr int Proposals = 10'000;
    constexpr int PerRound = 500;
    for (int round = 0; round < Proposals / PerRound; ++round) {
        QString xml;
        for (int i = 0; i < PerRound; ++i) {
            xml += rawJmi(alice.jid(),
                          u"<propose xmlns='urn:xmpp:jingle-message:0' id='flood-%1'>"
                          "<description xmlns='%2' media='audio'/></propose>"_s.arg(
                              QString::number(round * PerRound + i), Rtp));
        }
        mallory->send({{u"do"_s, u"raw"_s}, {u"xml"_s, xml}});
    }
    mallory->send({{u"do"_s, u"message"_s}, {u"to"_s, alice.jid()}, {u"body"_s, u"done"_s}});
    // The closing message is handled after the flood before it, so this wait covers all the
    // proposals and gets a longer limit than the others.
    QVERIFY2(waitUntil([&] { return !alice.messages.isEmpty(); }, 120'000),
             qPrintable(alice.describe()));
    QCOMPARE(alice.messages.size(), 1);
    // The manager keeps at most eight open sessions per account. The rest is swallowed: no signal,
    // no entry, and, as the message count of one shows, no delivery to the application either.
    QCOMPARE(alice.proposals.size(), 8);
    QCOMPARE(alice.jmi->jmis().size(), 8);
    // Nothing was answered.
    QVERIFY(alice.log.filter(u"<message"_s).filter(u"urn:xmpp:jingle-message:0"_s).isEmpty());

    mallory->send({{u"do"_s, u"quit"_s}});
    QVERIFY(mallory->waitForFinished());
}

// Mallory, who is no contact of Alice's, proposes, proceeds with her own proposal and proposes
// again: neither counts as accepted, both ring until the limit, and Alice's client sends her
// nothing.
void tst_JmiProsody::strangerAnswersHerOwnProposal()
{
    auto &alice = *m_alice;
    // Set before the first proposal arrives. It has to leave time for both proposals to come in
    // and for watch to be called below, and yet let the test finish quickly.
    alice.jmi->setRingingTimeout(std::chrono::milliseconds(1500));
    auto mallory = startPeer(u"mallory@localhost/x"_s, {});
    QVERIFY(mallory);
    const auto send = [&](const QString &element) {
        mallory->send({{u"do"_s, u"raw"_s}, {u"xml"_s, rawJmi(alice.jid(), element)}});
    };
    send(u"<propose xmlns='urn:xmpp:jingle-message:0' id='%1'><description xmlns='%2' "
         "media='audio'/></propose>"_s.arg(LowId, Rtp));
    // Names the proposal she made herself. Taking it for an acceptance would mark the session as
    // proceeded, and her next proposal would then be handled as a migration and answered without
    // the user.
    send(u"<proceed xmlns='urn:xmpp:jingle-message:0' id='%1'/>"_s.arg(LowId));
    send(u"<propose xmlns='urn:xmpp:jingle-message:0' id='%1'><description xmlns='%2' "
         "media='audio'/></propose>"_s.arg(HighId, Rtp));
    // Two entries mean that the second proposal was announced as a call of its own and did not
    // replace the first.
    QVERIFY2(waitUntil([&] { return alice.proposals.size() == 2; }, TimeoutMs),
             qPrintable(alice.describe()));
    const auto first = alice.watch(alice.proposals[0].session);
    const auto second = alice.watch(alice.proposals[1].session);
    QCOMPARE(alice.proposals[0].id, LowId);
    QCOMPARE(alice.proposals[1].id, HighId);
    QVERIFY(!alice.proposals[0].session->isProceeded());

    QVERIFY(waitUntil([&] { return first->closed.size() == 1 && second->closed.size() == 1; },
                      TimeoutMs));
    // A session nobody answered ends with an error in the result variant, not with Rejected or
    // Retracted, since neither side sent such an element.
    QVERIFY(std::holds_alternative<KorviError>(first->closed[0]));
    QVERIFY(std::holds_alternative<KorviError>(second->closed[0]));
    QVERIFY(first->proceeded.isEmpty());
    QVERIFY(alice.jmi->jmis().isEmpty());
    QVERIFY(alice.messages.isEmpty());
    // Expiry is silent too: no reject goes out, so she does not learn that the client is online.
    QVERIFY(alice.log.filter(u"<message"_s).filter(u"urn:xmpp:jingle-message:0"_s).isEmpty());

    mallory->send({{u"do"_s, u"quit"_s}});
    QVERIFY(mallory->waitForFinished());
}

QTEST_GUILESS_MAIN(tst_JmiProsody)
#include "tst_jmiprosody.moc"
