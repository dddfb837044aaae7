// SPDX-License-Identifier: LGPL-2.1-or-later
// The Jingle Message Initiation and call invitation managers in a client connected to the scripted
// server, which routes what the test writes as if other accounts had sent it: which elements each
// party of a call may send, a stranger who answers her own call, sends the server never
// acknowledges, and the application deleting a session, the manager or the client from every
// signal.
#include "korvicallinvitemanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvijinglemessageinitiationmanager.h"
#include "korvimessage.h"
#include "korviscriptedserver.h"
#include "korviutils.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

#include <chrono>
#include <functional>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using KorviTest::waitUntil;
using Jmi = KorviJingleMessageInitiation;
using JmiPointer = std::shared_ptr<KorviJingleMessageInitiation>;
using InvitePointer = std::shared_ptr<KorviCallInvite>;

namespace {

// Drives both call managers in one client against a scripted server, so that a test decides what
// arrives, from whom and in which order. Four helpers open a call as caller or callee, deliver()
// injects the partner's next element, and takeSent() returns the call messages the client wrote in
// reply. settle() is the barrier between them: a check that nothing happened means something only
// after it. init() builds a new server, client and pair of managers for each test or data row, and
// the shared members hold the call under test.
constexpr int TimeoutMs = 15'000;
const auto JmiNs = u"urn:xmpp:jingle-message:0"_s;
const auto InviteNs = u"urn:xmpp:call-invites:0"_s;
// The callee of own calls, and a stranger who calls this account.
const auto Bob = u"bob@example.net"_s;
const auto BobPhone = u"bob@example.net/phone"_s;
const auto Mallory = u"mallory@evil.example/x"_s;
// Ordered session ids: QUuid compares the first field first.
const auto LowId = u"11111111-1111-4111-8111-111111111111"_s;
const auto HighId = u"99999999-9999-4999-8999-999999999999"_s;
const auto ThirdId = u"55555555-5555-4555-8555-555555555555"_s;

// For "propose" the children argument is ignored and an audio description is put in its place;
// other tags get the children as given. All placeholders are filled by one arg() call, so a
// percent sign inside an argument is not taken for a placeholder.
QString element(const QString &ns, const QString &tag, const QString &id,
                const QString &children = {})
{
    const auto media = tag == u"propose"
        ? u"<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'/>"_s
        : children;
    return u"<%1 xmlns='%2' id='%3'>%4</%1>"_s.arg(tag, ns, id, media);
}

} // namespace

// Qt Test runs the private slots as tests. The helpers and the state below are ordinary public
// members, which the steps built in deletedFromItsSignals_data() reach through a reference to the
// running test object.
class tst_CallManagersScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void ownProposalAnswered();
    void ownInvitationAnswered();
    void elementsOfEachParty_data();
    void elementsOfEachParty();
    void strangerAnswersHerOwnCall_data();
    void strangerAnswersHerOwnCall();
    void unacknowledgedSends_data();
    void unacknowledgedSends();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();

public:
    // `element` from `from` as the server routes it to the client.
    void deliver(const QString &from, const QString &payload);
    // Waits until everything delivered so far was handled (a chat message after it arrived) and
    // the server has read what the client wrote meanwhile (the client's message after it).
    bool settle();
    // The messages with a call element that the client wrote since the last call, as XML.
    QStringList takeSent();
    JmiPointer ownProposal(const QString &id);
    JmiPointer receivedProposal(const QString &from, const QString &id);
    InvitePointer ownInvitation();
    InvitePointer receivedInvitation(const QString &from, const QString &id);

    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<KorviClient> m_client;
    // The client owns both managers once they are added. The pointers are not cleared when a test
    // removes an extension or deletes the client, so they must not be used after that until init()
    // sets them again.
    KorviJingleMessageInitiationManager *m_jmi = nullptr;
    KorviCallInviteManager *m_invites = nullptr;
    QList<KorviMessage> m_messages;
    // Index of the first server stanza that takeSent() has not looked at yet. It goes back to zero
    // together with the new server, whose list starts empty.
    qsizetype m_seen = 0;
    // Numbers the marks of settle(), so that a mark left from an earlier call cannot end the wait
    // of a later one.
    int m_marks = 0;
    // What the last proposals and invitations opened; held only where a test holds them.
    JmiPointer m_session;
    InvitePointer m_invite;
};

void tst_CallManagersScripted::init()
{
    m_messages.clear();
    m_seen = 0;
    m_marks = 0;
    m_server = std::make_unique<ScriptedServer>(ScriptedServer::Options {});
    QVERIFY(m_server->listen());
    // The client starts without its usual extensions. What the two managers added below do not
    // consume therefore ends up in m_messages, where the tests can see it.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_jmi = new KorviJingleMessageInitiationManager;
    m_invites = new KorviCallInviteManager;
    m_client->addExtension(m_jmi);
    m_client->addExtension(m_invites);
    connect(m_client.get(), &KorviClient::messageReceived, this,
            [this](const KorviMessage &message) { m_messages.append(message); });
    QVERIFY(KorviTest::connectClient(*m_client, m_server->clientConfiguration(), TimeoutMs));
}

void tst_CallManagersScripted::cleanup()
{
    // The sessions go while their managers still exist, and the client goes while its server does.
    // After a test that deleted the client itself, the reset of the empty pointer does nothing.
    m_session.reset();
    m_invite.reset();
    m_client.reset();
    m_server.reset();
}

// Returns without waiting for the client to handle the message; follow it with settle() or a wait
// for the expected effect. The recipient is read from the client's configuration, so the client
// must still exist.
void tst_CallManagersScripted::deliver(const QString &from, const QString &payload)
{
    m_server->sendToSessions(u"<message xmlns='jabber:client' from='%1' to='%2' type='chat'>%3"
                             "</message>"_s.arg(from, m_client->configuration().jid(), payload)
                                 .toUtf8());
}

bool tst_CallManagersScripted::settle()
{
    const auto mark = u"mark %1"_s.arg(++m_marks);
    deliver(u"carol@example.com/x"_s, u"<body>%1</body>"_s.arg(mark));
    // The stream keeps its order, so once this chat message has been reported, the elements
    // delivered before it have been handled. It is enough to look at the last message, because the
    // mark is the last thing delivered.
    const bool arrived = waitUntil(
        [&] { return !m_messages.isEmpty() && m_messages.last().body() == mark; }, TimeoutMs);
    // The marks are taken out again, so that a test can demand an empty m_messages or count just
    // the messages it delivered itself.
    m_messages.removeIf([](const KorviMessage &message) {
        return message.body().startsWith(u"mark ");
    });
    // A slot may have deleted the client during the wait; then there is nothing to flush and the
    // first half decides the result.
    if (!arrived || !m_client) {
        return arrived;
    }
    // And the server has read everything the client wrote meanwhile.
    KorviMessage flush(m_client->configuration().jid(), u"carol@example.com"_s, mark);
    // The same ordering argument, the other way round: what the client wrote before this message
    // is on the server once the message is. The task is not awaited, because a server told not to
    // acknowledge would leave it pending; the server's stanza list shows the arrival instead.
    m_client->send(std::move(flush));
    return waitUntil(
        [&] {
            return std::any_of(m_server->stanzas.cbegin(), m_server->stanzas.cend(),
                               [&](const QString &xml) { return xml.contains(mark); });
        },
        TimeoutMs);
}

QStringList tst_CallManagersScripted::takeSent()
{
    QStringList sent;
    // The index also moves past stanzas that do not qualify, such as the flush messages of
    // settle(). A second call directly afterwards therefore returns nothing, and a caller may use
    // this just to discard what has been written so far.
    for (; m_seen < m_server->stanzas.size(); ++m_seen) {
        const auto &xml = m_server->stanzas.at(m_seen);
        if (xml.startsWith(u"<message") && (xml.contains(JmiNs) || xml.contains(InviteNs))) {
            sent.append(xml);
        }
    }
    return sent;
}

JmiPointer tst_CallManagersScripted::ownProposal(const QString &id)
{
    const auto result = KorviTest::resultOf(m_jmi->propose(id, Bob, {KorviJingleRtpDescription()}));
    if (!result.wait(TimeoutMs) || !std::holds_alternative<JmiPointer>(*result)) {
        return {};
    }
    // The proposal itself is discarded, so a later takeSent() shows just what the client wrote in
    // response to the partner. A send that fails or times out gives a null pointer, which callers
    // have to check.
    takeSent();
    return std::get<JmiPointer>(*result);
}

JmiPointer tst_CallManagersScripted::receivedProposal(const QString &from, const QString &id)
{
    JmiPointer session;
    const auto connection = connect(m_jmi, &KorviJingleMessageInitiationManager::proposed, this,
                                    [&](const JmiPointer &proposed) { session = proposed; });
    deliver(from, element(JmiNs, u"propose"_s, id));
    (void)waitUntil([&] { return session != nullptr; }, TimeoutMs);
    // The lambda writes to a local variable by reference, so the connection must be gone before
    // this function returns, also when the wait timed out and the result is null. Otherwise the
    // next proposal would write to a dead stack frame.
    disconnect(connection);
    return session;
}

InvitePointer tst_CallManagersScripted::ownInvitation()
{
    // Unlike ownProposal(), this takes no id: the manager chooses it, and the tests read it from
    // the returned invitation.
    const auto result = KorviTest::resultOf(m_invites->invite(Bob, true, false));
    if (!result.wait(TimeoutMs) || !std::holds_alternative<InvitePointer>(*result)) {
        return {};
    }
    takeSent();
    return std::get<InvitePointer>(*result);
}

InvitePointer tst_CallManagersScripted::receivedInvitation(const QString &from, const QString &id)
{
    InvitePointer invite;
    const auto connection = connect(m_invites, &KorviCallInviteManager::invited, this,
                                    [&](const InvitePointer &invited) { invite = invited; });
    // The payload has no children, since element() adds a description to a "propose" but not to an
    // "invite". The received invitation thus names neither a session nor another way to join.
    deliver(from, element(InviteNs, u"invite"_s, id));
    (void)waitUntil([&] { return invite != nullptr; }, TimeoutMs);
    disconnect(connection);
    return invite;
}

// What the callee of an own proposal says, from whichever of its devices.
void tst_CallManagersScripted::ownProposalAnswered()
{
    m_session = ownProposal(LowId);
    QVERIFY(m_session);
    QCOMPARE(m_session->remoteJid(), Bob);
    int ringing = 0;
    QStringList proceeded;
    QList<Jmi::Result> closed;
    // Goes first: no slot outlives what it writes to.
    QObject context;
    connect(m_session.get(), &Jmi::ringing, &context, [&] { ++ringing; });
    connect(m_session.get(), &Jmi::proceeded, &context, [&](const QString &id, const QString &resource) {
        // The flag is set when the application hears of it.
        QVERIFY(m_session->isProceeded());
        proceeded.append(id + u'/' + resource);
    });
    connect(m_session.get(), &Jmi::closed, &context, [&](const Jmi::Result &result) { closed.append(result); });

    // The proposal went to Bob's bare JID, while the answers come from his car, from the bare JID
    // and from his phone. All of them must find the same session, so the resource plays no part in
    // the match.
    deliver(u"bob@example.net/car"_s, element(JmiNs, u"ringing"_s, LowId));
    // Another account matches nothing: the message goes on to the application.
    deliver(u"tybalt@example.net/x"_s, element(JmiNs, u"proceed"_s, LowId));
    deliver(Bob, element(JmiNs, u"proceed"_s, LowId));
    QVERIFY(settle());
    QCOMPARE(ringing, 1);
    // The "proceed" came from the bare JID, so the resource is empty and the entry ends with the
    // slash. The one from the other account, delivered before it, left no entry.
    QCOMPARE(proceeded, QStringList {LowId + u'/'});
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages[0].from(), u"tybalt@example.net/x"_s);
    m_messages.clear();

    // A tie-break reject keeps the session; a plain one ends it.
    deliver(BobPhone, element(JmiNs, u"reject"_s, LowId, u"<tie-break/>"_s));
    QVERIFY(settle());
    // closed() is emitted for a tie-break reject although the manager keeps the session. A
    // receiver has to look at containsTieBreak before it treats the call as over; the plain reject
    // below then brings a second closed() on the same object.
    QCOMPARE(closed.size(), 1);
    QVERIFY(std::get<Jmi::Rejected>(closed[0]).containsTieBreak);
    QCOMPARE(m_jmi->jmis(), QList<JmiPointer> {m_session});
    deliver(BobPhone, element(JmiNs, u"reject"_s, LowId,
                              u"<reason xmlns='urn:xmpp:jingle:1'><decline/></reason>"_s));
    QVERIFY(settle());
    QCOMPARE(closed.size(), 2);
    QCOMPARE(std::get<Jmi::Rejected>(closed[1]).reason->type(), KorviJingleReason::Decline);
    QVERIFY(m_jmi->jmis().isEmpty());

    // Late elements of the closed session are taken without a word.
    deliver(BobPhone, element(JmiNs, u"proceed"_s, LowId));
    deliver(BobPhone, element(JmiNs, u"finish"_s, LowId));
    QVERIFY(settle());
    QCOMPARE(proceeded.size(), 1);
    QCOMPARE(closed.size(), 2);
    QVERIFY(m_messages.isEmpty());
    // The last takeSent() was the one in ownProposal(), so this covers the whole test: the client
    // answered neither the ringing, the proceed and the rejects nor the late elements.
    QVERIFY(takeSent().isEmpty());
}

// What the invitee of an own invitation says, from whichever of its devices.
void tst_CallManagersScripted::ownInvitationAnswered()
{
    m_invite = ownInvitation();
    QVERIFY(m_invite);
    QStringList accepted;
    QList<KorviCallInvite::Result> closed;
    QObject context;
    connect(m_invite.get(), &KorviCallInvite::accepted, &context, [&](const QString &id, const QString &resource) {
        QVERIFY(m_invite->isAccepted());
        accepted.append(id + u'/' + resource);
    });
    connect(m_invite.get(), &KorviCallInvite::closed, &context,
            [&](const KorviCallInvite::Result &result) { closed.append(result); });
    const auto id = m_invite->id();

    deliver(u"bob@example.net/car"_s,
            element(InviteNs, u"accept"_s, id, u"<jingle sid='s2' jid='bob@example.net/car'/>"_s));
    QVERIFY(settle());
    QCOMPARE(accepted, QStringList {id + u"/car"_s});
    // The invitation was sent without a session. The accept brings one, and the invitation takes
    // it over, so the caller learns from it where to connect.
    QCOMPARE(m_invite->jingle()->sid, u"s2"_s);

    // This comes from another device than the one that accepted. It still closes the invitation,
    // and the result is Rejected even though the call had been accepted before.
    deliver(BobPhone, element(InviteNs, u"reject"_s, id));
    QVERIFY(settle());
    QCOMPARE(closed.size(), 1);
    QVERIFY(std::holds_alternative<KorviCallInvite::Rejected>(closed[0]));
    QVERIFY(m_invites->callInvites().isEmpty());
    // Elements of a closed invitation are taken without a word.
    deliver(BobPhone, element(InviteNs, u"accept"_s, id));
    QVERIFY(settle());
    QCOMPARE(accepted.size(), 1);
    QVERIFY(m_messages.isEmpty());
    QVERIFY(takeSent().isEmpty());
}

void tst_CallManagersScripted::elementsOfEachParty_data()
{
    QTest::addColumn<bool>("jmi");
    // "own": this side proposed or invited; "accepted": and the other side accepted;
    // "received": the other side proposed or invited; "answered": and this side accepted.
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("tag");
    // The signal the element brings, empty when it is dropped.
    QTest::addColumn<QString>("reported");
    // Whether this side answers it.
    QTest::addColumn<bool>("answered");

    QTest::newRow("JMI, own: ringing") << true << u"own"_s << u"ringing"_s << u"ringing"_s << false;
    QTest::newRow("JMI, own: proceed") << true << u"own"_s << u"proceed"_s << u"proceeded"_s << false;
    QTest::newRow("JMI, own: reject") << true << u"own"_s << u"reject"_s << u"closed"_s << false;
    QTest::newRow("JMI, own: finish before it was accepted")
        << true << u"own"_s << u"finish"_s << u"closed"_s << false;
    // Withdrawing a call is the caller's right. From the callee the element changes nothing,
    // before and after acceptance alike.
    QTest::newRow("JMI, own: retract by the callee") << true << u"own"_s << u"retract"_s << QString() << false;
    // A "finish" is answered with a "finish" once the call has been accepted. Before that, in the
    // rows for an own and for a received proposal, it closes the session without an answer.
    QTest::newRow("JMI, accepted: finish") << true << u"accepted"_s << u"finish"_s << u"closed"_s << true;
    QTest::newRow("JMI, accepted: retract by the callee")
        << true << u"accepted"_s << u"retract"_s << QString() << false;
    QTest::newRow("JMI, received: retract") << true << u"received"_s << u"retract"_s << u"closed"_s << false;
    QTest::newRow("JMI, received: finish before it was accepted")
        << true << u"received"_s << u"finish"_s << u"closed"_s << false;
    // Ringing, proceeding and rejecting belong to the callee. If these rows were let through, a
    // caller could accept her own call on the user's behalf.
    QTest::newRow("JMI, received: ringing by the proposer")
        << true << u"received"_s << u"ringing"_s << QString() << false;
    QTest::newRow("JMI, received: proceed by the proposer")
        << true << u"received"_s << u"proceed"_s << QString() << false;
    QTest::newRow("JMI, received: reject by the proposer")
        << true << u"received"_s << u"reject"_s << QString() << false;
    QTest::newRow("JMI, answered: finish") << true << u"answered"_s << u"finish"_s << u"closed"_s << true;
    QTest::newRow("JMI, answered: proceed by the proposer")
        << true << u"answered"_s << u"proceed"_s << QString() << false;

    QTest::newRow("invitation, own: accept") << false << u"own"_s << u"accept"_s << u"accepted"_s << false;
    QTest::newRow("invitation, own: reject") << false << u"own"_s << u"reject"_s << u"closed"_s << false;
    // The two directions differ here: a "left" for an own invitation is answered even if nobody
    // accepted it, while one for a received invitation is answered only after this side accepted.
    QTest::newRow("invitation, own: left") << false << u"own"_s << u"left"_s << u"closed"_s << true;
    QTest::newRow("invitation, own: invite by the invitee")
        << false << u"own"_s << u"invite"_s << QString() << false;
    QTest::newRow("invitation, own: retract by the invitee")
        << false << u"own"_s << u"retract"_s << QString() << false;
    // A repeated invitation with the same id is reported by invited() on the invitation that
    // exists already, and not treated as a new call.
    QTest::newRow("invitation, received: invite again")
        << false << u"received"_s << u"invite"_s << u"invited"_s << false;
    QTest::newRow("invitation, received: retract")
        << false << u"received"_s << u"retract"_s << u"closed"_s << false;
    QTest::newRow("invitation, received: left before it was accepted")
        << false << u"received"_s << u"left"_s << u"closed"_s << false;
    QTest::newRow("invitation, received: accept by the inviter")
        << false << u"received"_s << u"accept"_s << QString() << false;
    QTest::newRow("invitation, received: reject by the inviter")
        << false << u"received"_s << u"reject"_s << QString() << false;
    QTest::newRow("invitation, answered: left") << false << u"answered"_s << u"left"_s << u"closed"_s << true;
    QTest::newRow("invitation, answered: accept by the inviter")
        << false << u"answered"_s << u"accept"_s << QString() << false;
}

void tst_CallManagersScripted::elementsOfEachParty()
{
    QFETCH(bool, jmi);
    QFETCH(QString, call);
    QFETCH(QString, tag);
    QFETCH(QString, reported);
    QFETCH(bool, answered);

    const bool own = call == u"own" || call == u"accepted";
    const auto partner = own ? BobPhone : Mallory;
    QString id;
    QStringList signalsSeen;
    QObject context;
    if (jmi) {
        m_session = own ? ownProposal(LowId) : receivedProposal(Mallory, LowId);
        QVERIFY(m_session);
        id = m_session->id();
        if (call == u"accepted") {
            deliver(BobPhone, element(JmiNs, u"proceed"_s, id));
            QVERIFY(waitUntil([&] { return m_session->isProceeded(); }, TimeoutMs));
        } else if (call == u"answered") {
            QVERIFY(KorviTest::resultOf(m_session->proceed()).wait(TimeoutMs));
        }
        // The recorders are connected after the call has been brought to its starting state, so
        // the "proceed" used to get there is not in the list.
        connect(m_session.get(), &Jmi::ringing, &context, [&] { signalsSeen.append(u"ringing"_s); });
        connect(m_session.get(), &Jmi::proceeded, &context, [&] { signalsSeen.append(u"proceeded"_s); });
        connect(m_session.get(), &Jmi::closed, &context, [&] { signalsSeen.append(u"closed"_s); });
    } else {
        m_invite = own ? ownInvitation() : receivedInvitation(Mallory, u"i1"_s);
        QVERIFY(m_invite);
        id = m_invite->id();
        if (call == u"answered") {
            QVERIFY(KorviTest::resultOf(m_invite->accept()).wait(TimeoutMs));
        }
        connect(m_invite.get(), &KorviCallInvite::invited, &context, [&] { signalsSeen.append(u"invited"_s); });
        connect(m_invite.get(), &KorviCallInvite::accepted, &context, [&] { signalsSeen.append(u"accepted"_s); });
        connect(m_invite.get(), &KorviCallInvite::closed, &context, [&] { signalsSeen.append(u"closed"_s); });
    }
    const bool wasProceeded = jmi && m_session->isProceeded();
    // Lets the set-up finish and discards what it wrote, such as this side's own "proceed" or
    // "accept". What takeSent() returns further down is then the reaction to the one element under
    // test.
    QVERIFY(settle());
    takeSent();

    deliver(partner, element(jmi ? JmiNs : InviteNs, tag, id));
    QVERIFY(settle());
    // The whole list is compared, so a signal emitted twice fails as well as a missing or an
    // additional one.
    QCOMPARE(signalsSeen, reported.isEmpty() ? QStringList() : QStringList {reported});
    // A dropped element is consumed all the same: it is no message for the application.
    QVERIFY(m_messages.isEmpty());
    const auto sent = takeSent();
    // Where the answer goes depends on the call. For an own call it is Bob's bare JID, although
    // his phone sent the element. For a received proposal it is Mallory's full JID with her
    // resource, and for a received invitation her bare JID.
    if (answered) {
        QCOMPARE(sent.size(), 1);
        const auto message = KorviTest::xmlToDom(sent[0]);
        const auto answer = message.firstChildElement(jmi ? u"finish"_s : u"left"_s);
        QCOMPARE(answer.namespaceURI(), jmi ? JmiNs : InviteNs);
        QCOMPARE(answer.attribute(u"id"_s), id);
        // To the JID this side sends the call's elements to.
        QCOMPARE(message.attribute(u"to"_s),
                 own ? Bob : jmi ? Mallory : KorviUtils::jidToBareJid(Mallory));
    } else {
        QVERIFY2(sent.isEmpty(), qPrintable(sent.join(u'\n')));
    }
    if (reported.isEmpty()) {
        // Nothing of the call changed.
        if (jmi) {
            QCOMPARE(m_jmi->jmis(), QList<JmiPointer> {m_session});
            QCOMPARE(m_session->isProceeded(), wasProceeded);
        } else {
            // The flag is expected to be false even in the row where this side accepted:
            // isAccepted() tells of the partner's acceptance, not of one's own.
            QCOMPARE(m_invites->callInvites(), QList<InvitePointer> {m_invite});
            QVERIFY(!m_invite->isAccepted());
        }
    }
}

void tst_CallManagersScripted::strangerAnswersHerOwnCall_data()
{
    QTest::addColumn<bool>("jmi");
    QTest::newRow("Jingle Message Initiation") << true;
    QTest::newRow("call invitation") << false;
}

// A stranger proposes, accepts her own proposal and proposes again: the user did not answer, so
// both ring until the limit; nothing is answered on the user's behalf.
void tst_CallManagersScripted::strangerAnswersHerOwnCall()
{
    QFETCH(bool, jmi);
    m_jmi->setRingingTimeout(1500ms);
    m_invites->setRingingTimeout(1500ms);
    QStringList events;
    QList<JmiPointer> sessions;
    QList<InvitePointer> invites;
    QObject context;
    // The session's signals are connected inside this slot, so nothing that happens to the session
    // after its announcement can be missed. The list keeps the sessions alive for the checks
    // below.
    connect(m_jmi, &KorviJingleMessageInitiationManager::proposed, &context, [&](const JmiPointer &session) {
        sessions.append(session);
        events.append(u"proposed "_s + session->id());
        connect(session.get(), &Jmi::proceeded, &context, [&] { events.append(u"proceeded"_s); });
        // The id is captured by value, because the session parameter is gone when the signal fires
        // later. The lists captured by reference outlive the context object, which is declared
        // after them.
        connect(session.get(), &Jmi::closed, &context, [&, id = session->id()](const Jmi::Result &result) {
            events.append((std::holds_alternative<KorviError>(result) ? u"expired "_s : u"closed "_s) + id);
        });
    });
    connect(m_invites, &KorviCallInviteManager::invited, &context, [&](const InvitePointer &invite) {
        invites.append(invite);
        // Invitations are recorded in the same words as proposals, so both data rows can be
        // compared with the same expected lists.
        events.append(u"proposed "_s + invite->id());
        connect(invite.get(), &KorviCallInvite::accepted, &context, [&] { events.append(u"proceeded"_s); });
        connect(invite.get(), &KorviCallInvite::closed, &context,
                [&, id = invite->id()](const KorviCallInvite::Result &result) {
                    events.append((std::holds_alternative<KorviError>(result) ? u"expired "_s : u"closed "_s) + id);
                });
    });
    const auto ns = jmi ? JmiNs : InviteNs;
    QElapsedTimer clock;
    clock.start();
    deliver(Mallory, element(ns, jmi ? u"propose"_s : u"invite"_s, LowId));
    deliver(Mallory, element(ns, jmi ? u"proceed"_s : u"accept"_s, LowId));
    // A second call from the same account while the first is still ringing. It must be announced
    // on its own and neither replace the first nor be taken for an answer to it.
    deliver(Mallory, element(ns, jmi ? u"propose"_s : u"invite"_s, HighId));
    QVERIFY(settle());
    QCOMPARE(events, (QStringList {u"proposed "_s + LowId, u"proposed "_s + HighId}));
    if (jmi) {
        QCOMPARE(sessions.size(), 2);
        QVERIFY(!sessions[0]->isProceeded());
        QCOMPARE(m_jmi->jmis(), sessions);
    } else {
        QCOMPARE(invites.size(), 2);
        QVERIFY(!invites[0]->isAccepted());
        QCOMPARE(m_invites->callInvites(), invites);
    }

    // Four entries are two announcements and two expiries. The lower bound on the time shows that
    // the calls ran into the 1500 ms limit and were not ended by the stranger's "proceed"; 100 ms
    // are left for a timer that fires slightly early.
    QVERIFY2(waitUntil([&] { return events.size() == 4; }, TimeoutMs), qPrintable(events.join(u", ")));
    QVERIFY(clock.elapsed() >= 1400);
    QCOMPARE(events.mid(2), (QStringList {u"expired "_s + LowId, u"expired "_s + HighId}));
    QVERIFY(m_jmi->jmis().isEmpty());
    QVERIFY(m_invites->callInvites().isEmpty());
    QVERIFY(settle());
    QVERIFY(m_messages.isEmpty());
    const auto sent = takeSent();
    QVERIFY2(sent.isEmpty(), qPrintable(sent.join(u'\n')));
}

void tst_CallManagersScripted::unacknowledgedSends_data()
{
    QTest::addColumn<QString>("send");
    QTest::newRow("proposal") << u"proposal"_s;
    QTest::newRow("proposal, its manager removed meanwhile") << u"proposal, removed"_s;
    QTest::newRow("invitation") << u"invitation"_s;
    QTest::newRow("rejecting a received proposal") << u"reject"_s;
    QTest::newRow("leaving a received invitation") << u"leave"_s;
}

// The server takes the messages and never acknowledges them: every send ends at the client's
// request deadline, and the acknowledgement that comes later changes nothing.
void tst_CallManagersScripted::unacknowledgedSends()
{
    QFETCH(QString, send);
    // The incoming call is set up while the server still acknowledges and the normal deadline
    // applies, so just the send under test meets the silent server.
    if (send == u"reject") {
        m_session = receivedProposal(Mallory, LowId);
        QVERIFY(m_session);
    } else if (send == u"leave") {
        m_invite = receivedInvitation(Mallory, u"i1"_s);
        QVERIFY(m_invite);
    }
    QList<Jmi::Result> closed;
    QObject context;
    if (m_session) {
        connect(m_session.get(), &Jmi::closed, &context,
                [&](const Jmi::Result &result) { closed.append(result); });
    }
    m_client->configuration().setIqRequestTimeout(1s);
    m_server->acknowledge = false;

    QElapsedTimer clock;
    clock.start();
    // The branches below produce results of different types, and these two functions hide the
    // difference. The lambdas hold copies of the result, which keeps it alive beyond the branch.
    // error() reads the result and so may be called only after finished() has returned true.
    std::function<bool()> finished;
    std::function<const KorviError *()> error;
    if (send.startsWith(u"proposal")) {
        const auto result = KorviTest::resultOf(m_jmi->propose(Bob, KorviJingleRtpDescription()));
        finished = [result] { return result.finished(); };
        error = [result] { return std::get_if<KorviError>(&*result); };
    } else if (send == u"invitation") {
        const auto result = KorviTest::resultOf(m_invites->invite(Bob, true, false));
        finished = [result] { return result.finished(); };
        error = [result] { return std::get_if<KorviError>(&*result); };
    } else {
        // The set-up filled just one of the two members: a session for "reject", an invitation for
        // "leave".
        const auto result = KorviTest::resultOf(m_session ? m_session->reject() : m_invite->leave());
        finished = [result] { return result.finished(); };
        error = [result] { return std::get_if<KorviError>(&*result); };
    }
    if (send == u"proposal, removed") {
        // The wait ends all the same, and tells why.
        m_client->removeExtension(m_jmi);
        QVERIFY(waitUntil(finished, 8'000));
        // Removing the manager does not cut the wait short: the send still runs to the deadline of
        // one second, checked here with 100 ms of slack. What changes is the error, which names
        // the missing manager and not the timeout.
        QVERIFY(clock.elapsed() >= 900);
        QCOMPARE(error()->description, u"The Jingle Message Initiation manager no longer exists."_s);
        return;
    }
    QVERIFY(waitUntil(finished, 8'000));
    QVERIFY(clock.elapsed() >= 900);
    QVERIFY(error());
    QVERIFY(error()->value<Korvi::TimeoutError>());
    if (send == u"reject") {
        // The session closes with the error and makes room.
        QCOMPARE(closed.size(), 1);
        // The session is closed with the same error that reject() returns, so an application that
        // watches just the signal learns the reason too.
        QCOMPARE(std::get<KorviError>(closed[0]).description, error()->description);
        QVERIFY(m_jmi->jmis().isEmpty());
    } else if (send == u"leave") {
        // Not left: the invitation is still there to be answered or to expire.
        QCOMPARE(m_invites->callInvites(), QList<InvitePointer> {m_invite});
    } else {
        QVERIFY(m_jmi->jmis().isEmpty());
        QVERIFY(m_invites->callInvites().isEmpty());
    }

    // The late acknowledgement of everything.
    const auto description = error()->description;
    // The acknowledgement carries the server's own count of stanzas received in the one session,
    // and so covers the sends that have already failed. They must not be completed a second time.
    const auto sessions = m_server->smSessions.values();
    QCOMPARE(sessions.size(), 1);
    m_server->sendToSessions(
        u"<a xmlns='urn:xmpp:sm:3' h='%1'/>"_s.arg(sessions[0].inbound).toUtf8());
    QVERIFY(settle());
    QCOMPARE(error()->description, description);
    // The numbers are the same as before the acknowledgement: one closed() for the rejected
    // proposal and none for the others, and just the invitation that could not be left is still
    // listed.
    QCOMPARE(closed.size(), send == u"reject" ? 1 : 0);
    QCOMPARE(m_jmi->jmis().size(), 0);
    QCOMPARE(m_invites->callInvites().size(), send == u"leave" ? 1 : 0);
}

// Rows carry their steps as functions, because the table is built before init() has created the
// client and managers they work on. Each step receives the test object when the row runs. In a
// row, setUp opens the call, connectDeletion attaches the deletion to one signal, and events
// provokes that signal.
void tst_CallManagersScripted::deletedFromItsSignals_data()
{
    using Steps = std::function<void(tst_CallManagersScripted &)>;
    // Connects the deletion to the row's signal; called after `setUp`.
    using Connect = std::function<void(tst_CallManagersScripted &, QObject *, const std::function<void()> &)>;
    QTest::addColumn<QString>("target");
    QTest::addColumn<Steps>("setUp");
    QTest::addColumn<Connect>("connectDeletion");
    QTest::addColumn<Steps>("events");

    // Takes a pointer to a signal and returns a function that connects it later. m_jmi is read
    // when that function runs, so it is the manager of the current row.
    const auto onJmi = [](auto signal) {
        return Connect([signal](tst_CallManagersScripted &t, QObject *context, const std::function<void()> &del) {
            QObject::connect(t.m_jmi, signal, context, del);
        });
    };
    const auto onInvites = [](auto signal) {
        return Connect([signal](tst_CallManagersScripted &t, QObject *context, const std::function<void()> &del) {
            QObject::connect(t.m_invites, signal, context, del);
        });
    };
    // The session is read from the member at connection time, so setUp has to have stored one
    // there before.
    const auto onSession = [](auto signal) {
        return Connect([signal](tst_CallManagersScripted &t, QObject *context, const std::function<void()> &del) {
            QObject::connect(t.m_session.get(), signal, context, del);
        });
    };
    const auto onInvite = [](auto signal) {
        return Connect([signal](tst_CallManagersScripted &t, QObject *context, const std::function<void()> &del) {
            QObject::connect(t.m_invite.get(), signal, context, del);
        });
    };
    // Has the name of the member function but delivers nothing itself: it returns a step that
    // will. The strings are copied into that step, since the arguments are gone by the time it
    // runs.
    const auto deliver = [](const QString &from, const QString &ns, const QString &tag, const QString &id) {
        return Steps([=](tst_CallManagersScripted &t) { t.deliver(from, element(ns, tag, id)); });
    };
    // For rows that need no preparation, and as the events of the expiry rows, where the ringing
    // timer raises the signal by itself.
    const Steps nothing = [](tst_CallManagersScripted &) { };
    const Steps ownProposal = [](tst_CallManagersScripted &t) {
        t.m_session = t.ownProposal(LowId);
        QVERIFY(t.m_session);
    };
    // The tie-break row needs this order of ids: the own proposal has HighId and Bob then proposes
    // LowId. The lower id prevails, and the own session reports proceeded() without Bob having
    // sent a "proceed".
    const Steps ownHigherProposal = [](tst_CallManagersScripted &t) {
        t.m_session = t.ownProposal(HighId);
        QVERIFY(t.m_session);
    };
    // Starting point of the two migration rows. Bob proposes ThirdId while the call with LowId is
    // already accepted, and the same event is expected to raise both proceeded() and closed().
    const Steps acceptedProposal = [](tst_CallManagersScripted &t) {
        t.m_session = t.ownProposal(LowId);
        QVERIFY(t.m_session);
        t.deliver(BobPhone, element(JmiNs, u"proceed"_s, LowId));
        QVERIFY(waitUntil([&] { return t.m_session->isProceeded(); }, TimeoutMs));
    };
    const Steps receivedProposal = [](tst_CallManagersScripted &t) {
        t.m_session = t.receivedProposal(Mallory, LowId);
        QVERIFY(t.m_session);
    };
    const Steps answeredProposal = [](tst_CallManagersScripted &t) {
        t.m_session = t.receivedProposal(Mallory, LowId);
        QVERIFY(t.m_session);
        QVERIFY(KorviTest::resultOf(t.m_session->proceed()).wait(TimeoutMs));
    };
    // Opens a proposal and an invitation together, so one step serves the expiry rows of both
    // managers. The limits are set first, as they have to be in force when the calls arrive.
    const Steps shortRinging = [](tst_CallManagersScripted &t) {
        t.m_jmi->setRingingTimeout(300ms);
        t.m_invites->setRingingTimeout(300ms);
        t.m_session = t.receivedProposal(Mallory, LowId);
        t.m_invite = t.receivedInvitation(Mallory, u"i1"_s);
        QVERIFY(t.m_session && t.m_invite);
    };
    const Steps ownInvitation = [](tst_CallManagersScripted &t) {
        t.m_invite = t.ownInvitation();
        QVERIFY(t.m_invite);
    };
    const Steps receivedInvitation = [](tst_CallManagersScripted &t) {
        t.m_invite = t.receivedInvitation(Mallory, u"i1"_s);
        QVERIFY(t.m_invite);
    };
    const Steps answeredInvitation = [](tst_CallManagersScripted &t) {
        t.m_invite = t.receivedInvitation(Mallory, u"i1"_s);
        QVERIFY(t.m_invite);
        QVERIFY(KorviTest::resultOf(t.m_invite->accept()).wait(TimeoutMs));
    };
    // The task is dropped and not awaited, because the closed() signal it leads to may delete the
    // session, the manager or the client while the rejection is still in progress.
    const Steps rejectHere = [](tst_CallManagersScripted &t) { (void)t.m_session->reject(); };
    // Despite the name, the elements come from Bob's phone and go to the client under test.
    const auto toBob = [](const QString &tag, const QString &id = LowId) {
        return Steps([=](tst_CallManagersScripted &t) { t.deliver(BobPhone, element(JmiNs, tag, id)); });
    };
    // The id of an own invitation is chosen by the manager, so it is read from the object when the
    // step runs and cannot be fixed in the table.
    const auto toOwnInvitation = [](const QString &tag) {
        return Steps([=](tst_CallManagersScripted &t) {
            t.deliver(BobPhone, element(InviteNs, tag, t.m_invite->id()));
        });
    };

    struct Row
    {
        // The name matters beyond the output: deletedFromItsSignals() takes a row whose tag starts
        // with "invit" as one about invitations and all others as Jingle Message Initiation.
        const char *name;
        Steps setUp;
        Connect connectDeletion;
        Steps events;
        // True if the signal belongs to a session or an invitation, which can then be deleted from
        // its own signal. In the manager-signal rows setUp opens no call, so there is no such
        // object to delete.
        bool sessionSignal;
    };
    const QList<Row> rows {
        {"proposed", nothing, onJmi(&KorviJingleMessageInitiationManager::proposed),
         deliver(Mallory, JmiNs, u"propose"_s, LowId), false},
        {"proposeReceived", nothing, onJmi(&KorviJingleMessageInitiationManager::proposeReceived),
         deliver(Mallory, JmiNs, u"propose"_s, LowId), false},
        {"ringing", ownProposal, onSession(&Jmi::ringing), toBob(u"ringing"_s), true},
        {"proceeded", ownProposal, onSession(&Jmi::proceeded), toBob(u"proceed"_s), true},
        {"proceeded: tie-break", ownHigherProposal, onSession(&Jmi::proceeded),
         toBob(u"propose"_s, LowId), true},
        {"proceeded: migration", acceptedProposal, onSession(&Jmi::proceeded),
         toBob(u"propose"_s, ThirdId), true},
        {"closed: migration", acceptedProposal, onSession(&Jmi::closed),
         toBob(u"propose"_s, ThirdId), true},
        {"closed: rejected", ownProposal, onSession(&Jmi::closed), toBob(u"reject"_s), true},
        {"closed: retracted", receivedProposal, onSession(&Jmi::closed),
         deliver(Mallory, JmiNs, u"retract"_s, LowId), true},
        {"closed: finished, answered", answeredProposal, onSession(&Jmi::closed),
         deliver(Mallory, JmiNs, u"finish"_s, LowId), true},
        {"closed: rejected here", receivedProposal, onSession(&Jmi::closed), rejectHere, true},
        {"closed: expired", shortRinging, onSession(&Jmi::closed), nothing, true},
        {"invited", nothing, onInvites(&KorviCallInviteManager::invited),
         deliver(Mallory, InviteNs, u"invite"_s, u"i1"_s), false},
        {"invitation invited", receivedInvitation, onInvite(&KorviCallInvite::invited),
         deliver(Mallory, InviteNs, u"invite"_s, u"i1"_s), true},
        {"invitation accepted", ownInvitation, onInvite(&KorviCallInvite::accepted),
         toOwnInvitation(u"accept"_s), true},
        {"invitation closed: rejected", ownInvitation, onInvite(&KorviCallInvite::closed),
         toOwnInvitation(u"reject"_s), true},
        {"invitation closed: retracted", receivedInvitation, onInvite(&KorviCallInvite::closed),
         deliver(Mallory, InviteNs, u"retract"_s, u"i1"_s), true},
        {"invitation closed: left, answered", answeredInvitation, onInvite(&KorviCallInvite::closed),
         deliver(Mallory, InviteNs, u"left"_s, u"i1"_s), true},
        {"invitation closed: expired", shortRinging, onInvite(&KorviCallInvite::closed), nothing, true},
    };
    for (const auto &row : rows) {
        QStringList targets {u"manager"_s, u"client"_s};
        if (row.sessionSignal) {
            targets.prepend(u"object"_s);
        }
        for (const auto &target : std::as_const(targets)) {
            // The row "ringing" becomes three tests with object, manager and client as targets,
            // while "proposed" becomes two, without object.
            QTest::addRow("%s, %s deleted", row.name, qPrintable(target))
                << target << row.setUp << row.connectDeletion << row.events;
        }
    }
}

void tst_CallManagersScripted::deletedFromItsSignals()
{
    using Steps = std::function<void(tst_CallManagersScripted &)>;
    using Connect = std::function<void(tst_CallManagersScripted &, QObject *, const std::function<void()> &)>;
    QFETCH(QString, target);
    QFETCH(Steps, setUp);
    QFETCH(Connect, connectDeletion);
    QFETCH(Steps, events);

    setUp(*this);
    // A failed QVERIFY inside a step leaves just that lambda, not this function. Without this
    // check the test would go on and connect to a session that does not exist.
    if (QTest::currentTestFailed()) {
        return;
    }
    // These observers do not keep anything alive: the guarded pointers become null when a manager
    // is deleted, and the weak pointers expire with the last shared reference.
    const QPointer<KorviJingleMessageInitiationManager> jmi = m_jmi;
    const QPointer<KorviCallInviteManager> invites = m_invites;
    const std::weak_ptr<Jmi> session = m_session;
    const std::weak_ptr<KorviCallInvite> invite = m_invite;
    // Which object the row's signal belongs to: the deletion drops that one's last reference.
    const bool isInvitation = QByteArray(QTest::currentDataTag()).startsWith("invit");
    bool deleted = false;
    QObject context;
    connectDeletion(*this, &context, [&] {
        // Guards against a signal that is raised again, or raised by the deletion itself. A second
        // pass would work on a manager or client that is already gone.
        if (deleted) {
            return;
        }
        deleted = true;
        if (target == u"client") {
            m_client.reset();
        } else if (target == u"manager") {
            // Removing the extension deletes the manager while its code, or that of one of its
            // calls, is still emitting the signal. The cast gives both branches of the conditional
            // a common type.
            m_client->removeExtension(isInvitation ? static_cast<KorviClientExtension *>(m_invites)
                                                   : m_jmi);
        } else if (isInvitation) {
            // The manager and this test each hold a reference. After both are dropped, the
            // invitation must survive its running signal just as long as the emitting code needs
            // it, and be gone by the check at the end.
            m_invites->clear(m_invite);
            m_invite.reset();
        } else {
            m_jmi->clear(m_session);
            m_session.reset();
        }
    });
    events(*this);
    QVERIFY2(waitUntil([&] { return deleted; }, TimeoutMs), QTest::currentDataTag());
    // Whatever was still on its way finds nothing of what is gone.
    QTest::qWait(300);
    if (target == u"client") {
        // The managers must have gone with the client. There is no client left to settle, so the
        // row ends here.
        QVERIFY(!jmi && !invites);
        return;
    }
    if (target == u"manager") {
        QVERIFY(isInvitation ? !invites : !jmi);
    } else if (isInvitation) {
        QVERIFY(invite.expired());
    } else {
        // Only the manager may still hold it: a migrated session goes on under its new id.
        const auto left = session.lock();
        QVERIFY(!left || m_jmi->jmis().contains(left));
    }
    // The client goes on.
    QVERIFY(settle());
    // Deleting a session or a manager from its signal must cost neither the connection nor the
    // handling of later messages, which settle() has just exercised in both directions.
    QVERIFY(m_client->isConnected());
}

QTEST_GUILESS_MAIN(tst_CallManagersScripted)
#include "tst_callmanagersscripted.moc"
