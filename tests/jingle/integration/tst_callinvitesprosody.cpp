// SPDX-License-Identifier: LGPL-2.1-or-later
// Call invitations between two Korvi clients through Prosody (no other implementation is packaged
// in Debian): invite, accept, reject, retract and leave; a "left" that must not echo; a raw
// invitation from slixmpp whose Jingle target is another account; an invitation with a body.

#include "korvicallinvitemanager.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirecordingclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::waitUntil;
using Invite = KorviCallInvite;
using InvitePointer = std::shared_ptr<KorviCallInvite>;

namespace {

// Runs two recording clients, Alice and Bob, against a Prosody server and checks call invitations
// from both ends. The server and its accounts serve the whole run, while init() and cleanup()
// create and destroy the two clients around each test, so a test starts with empty records. Client
// collects the invitations its manager announces, and watch() then records the signals of one of
// them. answers() drives both ends through the manager's own calls; the other tests let a Python
// peer logged in as carol write the stanzas and look at Bob's side alone.
constexpr int TimeoutMs = 20'000;

// The list of invitations holds shared pointers, so an invitation can still be queried after the
// manager has closed and dropped it. The checks made after a closed() signal rely on that.
struct Client : KorviTest::RecordingClient
{
    // Logged out properly: a session left for resumption would get later messages and hand them
    // to offline storage, from where the next test's client would receive them.
    ~Client()
    {
        if (client.isConnected()) {
            // The count is read before the disconnect, so an end reported during the call itself
            // also satisfies the wait, while an end from earlier in the test does not. A client
            // that is not connected is skipped, since its wait would run for the whole timeout.
            const int before = ends;
            client.disconnectFromServer();
            (void)waitUntil([&] { return ends > before; }, TimeoutMs);
        }
    }

    Client(const KorviTest::ProsodyServer &server, const QString &user, const QString &resource)
        : RecordingClient(server, user, resource)
        , invites(new KorviCallInviteManager)
    {
        // The manager belongs to the client from here on and is deleted with it, so the raw
        // pointer is valid for as long as the client is.
        client.addExtension(invites);
        QObject::connect(invites, &KorviCallInviteManager::invited, &client,
                         [this](const InvitePointer &invite, const QString &) {
                             invitations.append(invite);
                         });
    }

    struct Events
    {
        QStringList accepted;
        QList<Invite::Result> closed;
    };
    // Call this before the step that should raise a signal, as earlier signals are not recorded.
    // Both lambdas hold a copy of the shared pointer, so a signal that comes after the test
    // function has returned, for instance while cleanup() logs the client out, still has a valid
    // object to write to.
    std::shared_ptr<Events> watch(const InvitePointer &invite)
    {
        auto events = std::make_shared<Events>();
        QObject::connect(invite.get(), &Invite::accepted, &client,
                         [events](const QString &id, const QString &resource) {
                             events->accepted.append(id + u'/' + resource);
                         });
        QObject::connect(invite.get(), &Invite::closed, &client,
                         [events](const Invite::Result &result) { events->closed.append(result); });
        return events;
    }

    // The filters compare plain text, so the count depends on how the client writes XML: the
    // namespace has to be the first attribute and stand in double quotes. An element with its id
    // in front would not be counted.
    qsizetype sentCount(const QString &tag) const
    {
        return log.filter(u"<message"_s)
            .filter(u"<"_s + tag + u" xmlns=\"urn:xmpp:call-invites:0\""_s)
            .size();
    }

    KorviCallInviteManager *invites;
    QList<InvitePointer> invitations;
};

// A timeout and an error both give false. The wait has to come first, because the result may be
// read only once the task has finished.
bool sent(KorviTask<Korvi::SendResult> task)
{
    const auto result = KorviTest::resultOf(std::move(task));
    return result.wait(TimeoutMs) && std::holds_alternative<Korvi::SendSuccess>(*result);
}

} // namespace

class tst_CallInvitesProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void answers_data();
    void answers();
    void targetOfAnotherAccount();
    void invitationWithBody();
    void strangerAcceptsHerOwnInvitation();

private:
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<Client> m_alice;
    std::unique_ptr<Client> m_bob;
};

void tst_CallInvitesProsody::initTestCase()
{
    // Carol gets an account but no Client; the Python peer logs in as her. Her password follows
    // from the rule used here and is repeated literally in the tests, so both places must change
    // together.
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    // A stanza that a client had not acknowledged through stream management when it logged out
    // is delivered again, or stored offline, and would reach the next test's client of that
    // account.
    m_server.disableModule(u"smacks"_s);
    m_server.disableModule(u"offline"_s);
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_CallInvitesProsody::cleanupTestCase()
{
    m_server.stop();
}

void tst_CallInvitesProsody::init()
{
    m_alice = std::make_unique<Client>(m_server, u"alice"_s, u"desk"_s);
    m_bob = std::make_unique<Client>(m_server, u"bob"_s, u"laptop"_s);
    QVERIFY2(m_alice->connect() && m_alice->settle(), qPrintable(m_alice->describe()));
    QVERIFY2(m_bob->connect() && m_bob->settle(), qPrintable(m_bob->describe()));
}

void tst_CallInvitesProsody::cleanup()
{
    m_alice.reset();
    m_bob.reset();
}

void tst_CallInvitesProsody::answers_data()
{
    QTest::addColumn<QString>("answer");

    QTest::newRow("accept") << u"accept"_s;
    QTest::newRow("reject") << u"reject"_s;
    QTest::newRow("retract") << u"retract"_s;
    QTest::newRow("leave") << u"leave"_s;
}

void tst_CallInvitesProsody::answers()
{
    QFETCH(QString, answer);
    auto &alice = *m_alice;
    auto &bob = *m_bob;

    // The session names Alice's own JID. With the JID of another account Bob's manager would
    // refuse the invitation, as targetOfAnotherAccount() shows.
    const KorviCallInviteElement::Jingle jingle {u"sid-1"_s, alice.jid()};
    const auto invited = KorviTest::resultOf(
        alice.invites->invite(u"bob@localhost"_s, true, true, jingle, std::nullopt));
    QVERIFY(invited.wait(TimeoutMs));
    const auto own = std::get<InvitePointer>(*invited);
    QCOMPARE(own->callPartnerJid(), u"bob@localhost"_s);
    QVERIFY(!own->isAccepted());
    QCOMPARE(alice.invites->callInvites(), QList<InvitePointer> {own});
    QVERIFY(alice.invitations.isEmpty());
    const auto ownEvents = alice.watch(own);

    QVERIFY2(waitUntil([&] { return bob.invitations.size() == 1; }, TimeoutMs),
             qPrintable(bob.describe()));
    const auto theirs = bob.invitations[0];
    QCOMPARE(theirs->id(), own->id());
    QCOMPARE(theirs->callPartnerJid(), u"alice@localhost"_s);
    QVERIFY(theirs->video());
    QCOMPARE(theirs->jingle()->sid, u"sid-1"_s);
    QCOMPARE(*theirs->jingle()->jid, alice.jid());
    const auto theirEvents = bob.watch(theirs);
    // An invitation without a body is consumed by the manager and must not reach the application
    // as a chat message too.
    QVERIFY2(bob.messages.isEmpty(), qPrintable(bob.received.filter(u"<message"_s).join(u"\n"_s)));

    if (answer == u"reject") {
        QVERIFY(sent(theirs->reject()));
        QVERIFY(waitUntil([&] { return ownEvents->closed.size() == 1; }, TimeoutMs));
        QVERIFY(std::holds_alternative<Invite::Rejected>(ownEvents->closed[0]));
        QVERIFY(alice.invites->callInvites().isEmpty());
        QVERIFY(bob.invites->callInvites().isEmpty());
        return;
    }
    if (answer == u"retract") {
        QVERIFY(sent(own->retract()));
        QVERIFY(waitUntil([&] { return theirEvents->closed.size() == 1; }, TimeoutMs));
        QVERIFY(std::holds_alternative<Invite::Retracted>(theirEvents->closed[0]));
        QVERIFY(alice.invites->callInvites().isEmpty());
        QVERIFY(bob.invites->callInvites().isEmpty());
        return;
    }

    QVERIFY(sent(theirs->accept()));
    QVERIFY(waitUntil([&] { return !ownEvents->accepted.isEmpty(); }, TimeoutMs));
    // Bob's client logged in with the resource "laptop", so the single entry is the invitation's
    // id, a slash and "laptop".
    QCOMPARE(ownEvents->accepted, QStringList {own->id() + u"/laptop"_s});
    QVERIFY(own->isAccepted());
    if (answer == u"accept") {
        return;
    }

    // Leaving: Bob hears of it and answers once; nothing more goes back and forth.
    QVERIFY(sent(own->leave()));
    QVERIFY(waitUntil([&] { return theirEvents->closed.size() == 1; }, TimeoutMs));
    QVERIFY(std::holds_alternative<Invite::Left>(theirEvents->closed[0]));
    // That nothing more is sent cannot be waited for as a condition, hence the fixed pause.
    // Alice's "left" and Bob's answer make two; a third is tolerated, while two clients answering
    // each other without end would pass that bound.
    QTest::qWait(2000);
    const auto lefts = alice.sentCount(u"left"_s) + bob.sentCount(u"left"_s);
    QVERIFY2(lefts >= 2 && lefts <= 3, qPrintable(QString::number(lefts)));
    QVERIFY(ownEvents->closed.size() <= 1);
    QVERIFY(alice.invites->callInvites().isEmpty());
    QVERIFY(bob.invites->callInvites().isEmpty());
    QVERIFY2(alice.messages.isEmpty(), qPrintable(alice.received.join(u'\n')));
    QVERIFY2(bob.messages.isEmpty(), qPrintable(bob.received.join(u'\n')));
}

void tst_CallInvitesProsody::targetOfAnotherAccount()
{
    KorviTest::PythonPeer carol;
    QVERIFY(m_server.startSlixmppPeer(carol, u"carol@localhost/x"_s, u"secret-carol"_s));
    QVERIFY(!carol.take(u"ready"_s).isEmpty());

    const auto invite = [&](const QString &id, const QString &target) {
        carol.send({{u"do"_s, u"raw"_s},
                    {u"xml"_s,
                     u"<message xmlns='jabber:client' to='%1' type='chat'><invite "
                     "xmlns='urn:xmpp:call-invites:0' id='%2'><jingle sid='s' jid='%3'/>"
                     "</invite></message>"_s.arg(m_bob->jid(), id, target)}});
    };
    // Naming another account: dropped. Naming one of carol's own devices: carol's invitation.
    invite(u"forged"_s, u"alice@localhost/desk"_s);
    // Both stanzas travel over the same stream in order. Once this second one has arrived, the
    // first has been handled as well, so a list of one invitation proves that "forged" was dropped
    // and is not merely late.
    invite(u"genuine"_s, u"carol@localhost/other"_s);
    QVERIFY(waitUntil([&] { return m_bob->invitations.size() == 1; }, TimeoutMs));
    QCOMPARE(m_bob->invitations[0]->id(), u"genuine"_s);
    QCOMPARE(m_bob->invitations[0]->callPartnerJid(), u"carol@localhost"_s);
    QCOMPARE(m_bob->invites->callInvites().size(), 1);
    QVERIFY(m_bob->messages.isEmpty());
    QCOMPARE(m_bob->log.filter(u"Refused a call invitation from carol@localhost/x whose Jingle "
                               "session names alice@localhost/desk."_s)
                 .size(),
             1);

    carol.send({{u"do"_s, u"quit"_s}});
    QVERIFY(carol.waitForFinished());
}

void tst_CallInvitesProsody::invitationWithBody()
{
    KorviTest::PythonPeer carol;
    QVERIFY(m_server.startSlixmppPeer(carol, u"carol@localhost/x"_s, u"secret-carol"_s));
    QVERIFY(!carol.take(u"ready"_s).isEmpty());
    carol.send({{u"do"_s, u"message"_s},
                {u"to"_s, m_bob->jid()},
                {u"body"_s, u"Carol is calling you"_s},
                {u"payload"_s, u"<invite xmlns='urn:xmpp:call-invites:0' id='with-body'>"
                               "<external uri='https://meet.example/room'/></invite>"_s}});
    QVERIFY(waitUntil([&] { return !m_bob->messages.isEmpty(); }, TimeoutMs));
    QCOMPARE(m_bob->messages[0].body(), u"Carol is calling you"_s);
    // This is checked without a wait: by the time the message with the body is reported, the
    // manager must have announced the invitation it carries.
    QCOMPARE(m_bob->invitations.size(), 1);
    QCOMPARE(m_bob->invitations[0]->external()->constFirst().uri, u"https://meet.example/room"_s);

    carol.send({{u"do"_s, u"quit"_s}});
    QVERIFY(carol.waitForFinished());
}

// Carol, who is no contact of Bob's, invites him and accepts her own invitation: it is not
// accepted, it rings until the limit, and Bob's client sends her nothing.
void tst_CallInvitesProsody::strangerAcceptsHerOwnInvitation()
{
    m_bob->invites->setRingingTimeout(std::chrono::milliseconds(1500));
    KorviTest::PythonPeer carol;
    QVERIFY(m_server.startSlixmppPeer(carol, u"carol@localhost/x"_s, u"secret-carol"_s));
    QVERIFY(!carol.take(u"ready"_s).isEmpty());
    for (const auto &tag : {u"invite"_s, u"accept"_s}) {
        carol.send({{u"do"_s, u"raw"_s},
                    {u"xml"_s,
                     u"<message xmlns='jabber:client' to='%1' type='chat'><%2 "
                     "xmlns='urn:xmpp:call-invites:0' id='own-call'><jingle sid='s' "
                     "jid='carol@localhost/x'/></%2></message>"_s.arg(m_bob->jid(), tag)}});
    }
    QVERIFY(waitUntil([&] { return m_bob->invitations.size() == 1; }, TimeoutMs));
    const auto events = m_bob->watch(m_bob->invitations[0]);
    QVERIFY(waitUntil([&] { return events->closed.size() == 1; }, TimeoutMs));
    QVERIFY(std::holds_alternative<KorviError>(events->closed[0]));
    QVERIFY(events->accepted.isEmpty());
    // The accept may be handled before watch() connects, and its signal would then go unrecorded.
    // The flag on the invitation covers that case.
    QVERIFY(!m_bob->invitations[0]->isAccepted());
    QVERIFY(m_bob->invites->callInvites().isEmpty());
    QVERIFY(m_bob->messages.isEmpty());
    QCOMPARE(m_bob->log.filter(u"<message"_s).filter(u"urn:xmpp:call-invites:0"_s).size(), 0);

    carol.send({{u"do"_s, u"quit"_s}});
    QVERIFY(carol.waitForFinished());
}

QTEST_GUILESS_MAIN(tst_CallInvitesProsody)
#include "tst_callinvitesprosody.moc"
