// SPDX-License-Identifier: LGPL-2.1-or-later
// The Jingle Message Initiation and call invitation managers inside a client that is not
// connected: which incoming messages they take and what they report, the answers they try to
// write (which the socket logs), their bounds against any sender, and sends that fail.
#include "korvicallinvitemanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvijinglemessageinitiationmanager.h"
#include "korvimessage.h"
#include "korvisentlog.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <chrono>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;
using Jmi = KorviJingleMessageInitiation;
using JmiPointer = std::shared_ptr<KorviJingleMessageInitiation>;
using InvitePointer = std::shared_ptr<KorviCallInvite>;

namespace {

// Feeds hand-written stanzas to a client that has no connection and watches what its two managers
// do with them. The helpers below build the XML, injectMessage runs it through the managers, and
// signal spies and the session lists show the outcome. A true result means a manager took the
// message; otherwise it goes on to messageReceived. Answers cannot be delivered, but SentLog still
// catches what the client tried to write. init and cleanup make a new client for each test, so ids
// such as p1 can be used again.
const auto Own = u"juliet@capulet.example/balcony"_s;
const auto Romeo = u"romeo@montague.example/orchard"_s;
constexpr auto JmiNs = "urn:xmpp:jingle-message:0";

// The carbon flag is set by hand, as it does not come from the parsed XML. It stands for a message
// that was unwrapped from a copy.
KorviMessage message(const QString &xml, bool carbon = false)
{
    KorviMessage message;
    message.parse(xmlToDom(xml));
    message.setCarbonForwarded(carbon);
    return message;
}

// An empty type leaves the attribute out altogether, which XMPP reads as type normal. An empty
// body leaves out the body element, and that difference decides whether a message is consumed or
// also delivered. The element may be of either protocol.
QString jmiMessage(const QString &from, const QString &element, const QString &type = u"chat"_s,
                   const QString &body = {})
{
    return u"<message xmlns='jabber:client' from='%1' to='%2' %3>%4%5</message>"_s.arg(
        from, Own, type.isEmpty() ? QString() : u"type='%1'"_s.arg(type),
        body.isEmpty() ? QString() : u"<body>%1</body>"_s.arg(body), element);
}

// One description for each entry in the list, in the same order, so {"audio", "video"} gives two
// and the default gives a single audio one.
QString propose(const QString &id, const QStringList &media = {u"audio"_s})
{
    QString descriptions;
    for (const auto &medium : media) {
        descriptions +=
            u"<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='%1'/>"_s.arg(medium);
    }
    return u"<propose xmlns='%1' id='%2'>%3</propose>"_s.arg(QString::fromLatin1(JmiNs), id,
                                                           descriptions);
}

// %1 appears twice and fills both the start and the end tag. Children without an xmlns of their
// own fall into the message initiation namespace, so a reason has to bring its namespace along.
QString jmiElement(const QString &tag, const QString &id, const QString &children = {})
{
    return u"<%1 xmlns='%2' id='%3'>%4</%1>"_s.arg(tag, QString::fromLatin1(JmiNs), id, children);
}

// The counterpart for call invitations, likewise for each of their tags: invite, retract, left.
// jmiMessage wraps the result.
QString invite(const QString &tag, const QString &id, const QString &children = {})
{
    return u"<%1 xmlns='urn:xmpp:call-invites:0' id='%2'>%3</%1>"_s.arg(tag, id, children);
}

} // namespace

class tst_CallManagers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void features();
    void jmiIncoming_data();
    void jmiIncoming();
    void jmiExistingSession();
    void jmiFinishFromRemote();
    void jmiClosing_data();
    void jmiClosing();
    void jmiFailedProposal();
    void jmiBounds();
    void unansweredExpire_data();
    void unansweredExpire();
    void jmiManagerGone();
    void carbonCopiesEndButAreNotAnswered();

    void inviteIncoming_data();
    void inviteIncoming();
    void inviteAnswers();
    void inviteLeftIsAnsweredOnce();
    void inviteBounds();

private:
    std::unique_ptr<KorviClient> m_client;
    // Built on a reference to the client, so it has to be created after the client and released
    // before it.
    std::unique_ptr<KorviTest::SentLog> m_sent;
    // Plain pointers to the extensions added in init. They are of use only while the client has
    // them, and jmiManagerGone takes one away in the middle of a test.
    KorviJingleMessageInitiationManager *m_jmi = nullptr;
    KorviCallInviteManager *m_invites = nullptr;
    QStringList m_log;
};

// NoManagers leaves the client with the two extensions added here, so a message reported as
// consumed was taken by one of them and by nothing else.
void tst_CallManagers::init()
{
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->configuration().setJid(Own);
    m_jmi = new KorviJingleMessageInitiationManager;
    m_invites = new KorviCallInviteManager;
    QVERIFY(m_client->addExtension(m_jmi));
    QVERIFY(m_client->addExtension(m_invites));
    m_sent = std::make_unique<KorviTest::SentLog>(*m_client);
    m_log.clear();
    connect(m_client.get(), &KorviLoggable::logMessage, this,
            [this](KorviLogger::MessageType type, const QString &text) {
                // Sent stanzas are left out, because m_sent collects those. What remains can be
                // searched for warnings.
                if (type != KorviLogger::SentMessage) {
                    m_log.append(text);
                }
            });
}

void tst_CallManagers::cleanup()
{
    // The log refers to the client, so it goes first.
    m_sent.reset();
    m_client.reset();
}

void tst_CallManagers::features()
{
    QCOMPARE(m_jmi->discoveryFeatures(), QList<QString> {u"urn:xmpp:jingle-message:0"_s});
    QCOMPARE(m_invites->discoveryFeatures(), QList<QString> {u"urn:xmpp:call-invites:0"_s});
}

// consumed and sessions are separate expectations: a proposal with a body opens a session and is
// still delivered, because the text is meant for the user. Copies, group chat, headlines and an
// empty id open nothing and pass through untouched.
void tst_CallManagers::jmiIncoming_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("carbon");
    QTest::addColumn<bool>("consumed");
    QTest::addColumn<int>("sessions");

    QTest::newRow("chat") << jmiMessage(Romeo, propose(u"p1"_s)) << false << true << 1;
    QTest::newRow("normal, as slixmpp sends it")
        << jmiMessage(Romeo, propose(u"p1"_s), {}) << false << true << 1;
    QTest::newRow("groupchat") << jmiMessage(Romeo, propose(u"p1"_s), u"groupchat"_s) << false
                               << false << 0;
    QTest::newRow("headline") << jmiMessage(Romeo, propose(u"p1"_s), u"headline"_s) << false
                              << false << 0;
    QTest::newRow("empty id") << jmiMessage(Romeo, propose({})) << false << false << 0;
    QTest::newRow("with a body") << jmiMessage(Romeo, propose(u"p1"_s), u"chat"_s, u"Call me"_s)
                                 << false << false << 1;
    QTest::newRow("received carbon copy")
        << jmiMessage(Romeo, propose(u"p1"_s)) << true << false << 0;
    QTest::newRow("sent carbon copy of another own device")
        << jmiMessage(u"juliet@capulet.example/phone"_s, propose(u"p1"_s)) << true << false << 0;
    // A proceed can only refer to a session that exists. With none open it is left to the
    // application.
    QTest::newRow("another element without a session")
        << jmiMessage(Romeo, jmiElement(u"proceed"_s, u"p1"_s)) << false << false << 0;
}

void tst_CallManagers::jmiIncoming()
{
    QFETCH(QString, xml);
    QFETCH(bool, carbon);
    QFETCH(bool, consumed);
    QFETCH(int, sessions);

    QSignalSpy received(m_client.get(), &KorviClient::messageReceived);
    QSignalSpy proposed(m_jmi, &KorviJingleMessageInitiationManager::proposed);
    // The return value and messageReceived are two views of one decision, so a consumed message
    // must not show up in the spy as well.
    QCOMPARE(m_client->injectMessage(message(xml, carbon)), consumed);
    QCOMPARE(received.size(), consumed ? 0 : 1);
    QCOMPARE(m_jmi->jmis().size(), sessions);
    QCOMPARE(proposed.size(), sessions);
    // Merely receiving a proposal sends nothing. Whether to ring is left to the application, and
    // the sender learns nothing by itself.
    QVERIFY(m_sent->sent.isEmpty());
}

// Follows one session through a repeated proposal, a foreign retract, a tie-break retract and the
// final retract. It shows that elements are matched by id and by the sender's account, not by the
// resource.
void tst_CallManagers::jmiExistingSession()
{
    QSignalSpy proposeReceived(m_jmi, &KorviJingleMessageInitiationManager::proposeReceived);
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, propose(u"p1"_s, {u"audio"_s, u"video"_s})))));
    QCOMPARE(proposeReceived.size(), 1);
    // Argument 0 of the signal is the session and argument 2 the list of descriptions.
    const auto session = proposeReceived[0][0].value<JmiPointer>();
    QCOMPARE(session->remoteJid(), Romeo);
    QCOMPARE(proposeReceived[0][2].value<QList<KorviJingleRtpDescription>>().size(), 2);

    // The same proposal again is not taken and changes nothing.
    QVERIFY(!m_client->injectMessage(message(jmiMessage(Romeo, propose(u"p1"_s)))));
    QCOMPARE(m_jmi->jmis().size(), 1);

    QSignalSpy closed(session.get(), &Jmi::closed);
    // Any resource of the proposer's account withdraws it; another account matches nothing.
    QVERIFY(!m_client->injectMessage(
        message(jmiMessage(u"tybalt@capulet.example/x"_s, jmiElement(u"retract"_s, u"p1"_s)))));
    // The id p1 was right but the account was not, so knowing or guessing an id is not enough to
    // end another person's call.
    QVERIFY(closed.isEmpty());

    // A tie-break retract keeps the session; a plain one ends it.
    QVERIFY(m_client->injectMessage(message(jmiMessage(
        u"romeo@montague.example/car"_s,
        jmiElement(u"retract"_s, u"p1"_s, u"<tie-break xmlns='urn:other'/>"_s)))));
    QCOMPARE(closed.size(), 1);
    // The tie-break element was given in a foreign namespace and is still recognised, so the tag
    // name is what counts here.
    QVERIFY(std::get<Jmi::Retracted>(closed[0][0].value<Jmi::Result>()).containsTieBreak);
    // closed has been emitted, yet the session stays listed. A receiver must look at
    // containsTieBreak before it forgets the session.
    QCOMPARE(m_jmi->jmis().size(), 1);
    QVERIFY(m_client->injectMessage(message(jmiMessage(
        u"romeo@montague.example"_s,
        jmiElement(u"retract"_s, u"p1"_s,
                   u"<reason xmlns='urn:xmpp:jingle:1'><cancel/></reason>"_s)))));
    // The retract from the bare JID matches as well, and this time without a tie-break, so the
    // session goes.
    QCOMPARE(closed.size(), 2);
    const auto retracted = std::get<Jmi::Retracted>(closed[1][0].value<Jmi::Result>());
    QCOMPARE(retracted.reason->type(), KorviJingleReason::Cancel);
    QVERIFY(!retracted.containsTieBreak);
    QVERIFY(m_jmi->jmis().isEmpty());

    // Late elements of the closed session are taken without a word.
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, jmiElement(u"finish"_s, u"p1"_s)))));
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, propose(u"p1"_s)))));
    // The repeated proposal with the id of a closed session was swallowed, so a late or duplicated
    // stanza cannot make the client ring again for a call that is over.
    QCOMPARE(closed.size(), 2);
    QVERIFY(m_jmi->jmis().isEmpty());
    QVERIFY(m_sent->sent.isEmpty());
}

void tst_CallManagers::jmiFinishFromRemote()
{
    QSignalSpy proposed(m_jmi, &KorviJingleMessageInitiationManager::proposed);
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, propose(u"p1"_s)))));
    const auto session = proposed[0][0].value<JmiPointer>();
    QSignalSpy closed(session.get(), &Jmi::closed);
    // Accepted here (the send fails, not connected): the call's end is answered.
    (void)session->proceed();
    // Taking the proceed out of the log leaves it empty, so the next take below returns the answer
    // to the finish.
    QVERIFY(!m_sent->take().firstChildElement(u"proceed"_s).isNull());
    QVERIFY(m_client->injectMessage(message(jmiMessage(
        Romeo, jmiElement(u"finish"_s, u"p1"_s,
                          u"<reason xmlns='urn:xmpp:jingle:1'><gone/></reason>"
                          "<migrated to='p2'/>"_s)))));
    QCOMPARE(closed.size(), 1);
    const auto finished = std::get<Jmi::Finished>(closed[0][0].value<Jmi::Result>());
    QCOMPARE(finished.reason->type(), KorviJingleReason::Gone);
    QCOMPARE(finished.migratedTo, u"p2"_s);
    QVERIFY(m_jmi->jmis().isEmpty());

    // Answered with a finish of reason success and no text, to the partner.
    const auto reply = m_sent->take();
    // The answer goes to the full JID that the session was opened with.
    QCOMPARE(reply.attribute(u"to"_s), Romeo);
    const auto finish = reply.firstChildElement(u"finish"_s);
    QCOMPARE(finish.attribute(u"id"_s), u"p1"_s);
    const auto reason = finish.firstChildElement(u"reason"_s);
    // The comparison covers the whole list of children, so a text element beside success would
    // fail it.
    QCOMPARE(KorviTest::childTagNames(reason), QStringList {u"success"_s});
    // The answer does not repeat the partner's migration target; it just confirms the end.
    QVERIFY(finish.firstChildElement(u"migrated"_s).isNull());
    QVERIFY(!reply.firstChildElement(u"store"_s).isNull());

    // The same finish again is consumed but not answered. Otherwise two clients could go on
    // confirming each other's finish forever.
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, jmiElement(u"finish"_s, u"p1"_s)))));
    QVERIFY(m_sent->sent.isEmpty());
}

// Each row names the method to call, the element it must write, and the default reason and text
// that are used when the caller gives none.
void tst_CallManagers::jmiClosing_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("text");

    QTest::newRow("reject") << u"reject"_s << u"reject"_s << u"busy"_s << u"Busy"_s;
    QTest::newRow("retract") << u"retract"_s << u"retract"_s << u"cancel"_s << u"Retracted"_s;
    QTest::newRow("finish") << u"finish"_s << u"finish"_s << u"success"_s << u"Success"_s;
}

// An ending counts even if it cannot be sent: the session closes and leaves the list, and the
// caller gets the same error from the task as listeners get from closed. Otherwise a lost
// connection would leave a call ringing.
void tst_CallManagers::jmiClosing()
{
    QFETCH(QString, operation);
    QFETCH(QString, tag);
    QFETCH(QString, reason);
    QFETCH(QString, text);

    QSignalSpy proposed(m_jmi, &KorviJingleMessageInitiationManager::proposed);
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, propose(u"p1"_s)))));
    const auto session = proposed[0][0].value<JmiPointer>();
    QSignalSpy closed(session.get(), &Jmi::closed);

    // Not connected: the send fails, and the session closes with that error.
    auto task = operation == u"reject" ? session->reject()
        : operation == u"retract"      ? session->retract()
                                       : session->finish();
    const auto result = KorviTest::resultOf(std::move(task));
    QVERIFY(result.wait(5000));
    QVERIFY(std::holds_alternative<KorviError>(*result));
    QCOMPARE(closed.size(), 1);
    QCOMPARE(std::get<KorviError>(closed[0][0].value<Jmi::Result>()).description,
             std::get<KorviError>(*result).description);
    // Only finish marks the session as finished; rejecting or retracting ends it without that
    // mark.
    QCOMPARE(session->isFinished(), operation == u"finish");
    QVERIFY(m_jmi->jmis().isEmpty());

    // The stanza reached the log although the send failed, so its content can still be checked.
    const auto sent = m_sent->take().firstChildElement(tag);
    QCOMPARE(sent.attribute(u"id"_s), u"p1"_s);
    const auto reasonElement = sent.firstChildElement(u"reason"_s);
    // The condition has to be the first child of reason, with the text after it.
    QCOMPARE(reasonElement.firstChildElement().tagName(), reason);
    QCOMPARE(reasonElement.firstChildElement(u"text"_s).text(), text);
}

// A proposal that could not be sent must leave no session behind, as no answer to it can come. The
// failure appears both in the task's result and as one line in the log.
void tst_CallManagers::jmiFailedProposal()
{
    const auto result = KorviTest::resultOf(m_jmi->propose(u"romeo@montague.example"_s,
                                                           KorviJingleRtpDescription()));
    QVERIFY(result.wait(5000));
    QVERIFY(std::holds_alternative<KorviError>(*result));
    QVERIFY(m_jmi->jmis().isEmpty());
    QCOMPARE(m_log.filter(u"Error sending Jingle Message Initiation proposal: "_s).size(), 1);
    const auto sent = m_sent->take();
    QCOMPARE(sent.attribute(u"to"_s), u"romeo@montague.example"_s);
    // The overload without an id generated a UUID; any other string would parse as null here.
    QVERIFY(!QUuid(sent.firstChildElement(u"propose"_s).attribute(u"id"_s)).isNull());
}

void tst_CallManagers::jmiBounds()
{
    // At most eight open sessions per account, and 256 in all; the rest is dropped unanswered.
    for (int i = 0; i < 20; ++i) {
        // i % 3 spreads the 20 proposals over three resources of one account. The limit still
        // holds at eight, so changing the resource gains the sender nothing. The 12 surplus ones
        // are consumed all the same.
        QVERIFY(m_client->injectMessage(message(jmiMessage(
            u"mallory@evil.example/%1"_s.arg(i % 3), propose(u"m%1"_s.arg(i))))));
    }
    QCOMPARE(m_jmi->jmis().size(), 8);
    // Each caller is an account of its own, so the limit per account does not apply. Eight slots
    // are taken already, 248 callers fill the rest up to 256, and the last 52 are dropped.
    for (int i = 0; i < 300; ++i) {
        QVERIFY(m_client->injectMessage(
            message(jmiMessage(u"caller%1@example.org/x"_s.arg(i), propose(u"c%1"_s.arg(i))))));
    }
    QCOMPARE(m_jmi->jmis().size(), 256);
    QVERIFY(m_sent->sent.isEmpty());
}

// Both managers follow the same rules for expiry, so one test body runs for each and the flag
// selects which one is addressed.
void tst_CallManagers::unansweredExpire_data()
{
    QTest::addColumn<bool>("jmi");
    QTest::newRow("Jingle Message Initiation proposals") << true;
    QTest::newRow("call invitations") << false;
}

// Strangers fill every slot; what nobody answers expires, is reported, and leaves room for the
// next caller, also before the timers ran.
void tst_CallManagers::unansweredExpire()
{
    QFETCH(bool, jmi);
    using namespace std::chrono_literals;
    QCOMPARE(m_jmi->ringingTimeout(), 60s);
    QCOMPARE(m_invites->ringingTimeout(), 60s);
    // Shortened before anything is offered, so that all entries of this test run on the short
    // timeout.
    m_jmi->setRingingTimeout(1500ms);
    m_invites->setRingingTimeout(1500ms);
    // Sends a proposal or an invitation depending on the row, and returns whether it was consumed,
    // which holds even for one that finds no room.
    const auto offer = [&](const QString &from, const QString &id) {
        const auto element = jmi ? propose(id) : invite(u"invite"_s, id);
        return m_client->injectMessage(message(jmiMessage(from, element)));
    };
    const auto listed = [&] { return jmi ? m_jmi->jmis().size() : m_invites->callInvites().size(); };
    QList<QString> ended;
    QList<JmiPointer> sessions;
    QList<InvitePointer> invites;
    connect(m_jmi, &KorviJingleMessageInitiationManager::proposed, this, [&](const JmiPointer &session) {
        sessions.append(session);
        // The id is copied into the lambda. Capturing the shared pointer instead would make the
        // session keep itself alive through its own connection.
        connect(session.get(), &Jmi::closed, this, [&, id = session->id()](const Jmi::Result &result) {
            // QVERIFY leaves just this lambda when it fails. The id is then not recorded, and the
            // count of ended ids falls short further down.
            QVERIFY(std::holds_alternative<KorviError>(result));
            ended.append(id);
        });
    });
    connect(m_invites, &KorviCallInviteManager::invited, this, [&](const InvitePointer &callInvite) {
        invites.append(callInvite);
        connect(callInvite.get(), &KorviCallInvite::closed, this,
                [&, id = callInvite->id()](const KorviCallInvite::Result &result) {
                    QVERIFY(std::holds_alternative<KorviError>(result));
                    ended.append(id);
                });
    });

    // 32 strangers with 8 each; the one this side answers stays.
    for (int sender = 0; sender < 32; ++sender) {
        for (int i = 0; i < 8; ++i) {
            // Ids run from s0-0 to s31-7. Every sender stays within its own limit of eight, and 32
            // * 8 fills the overall limit of 256 exactly.
            QVERIFY(offer(u"stranger%1@evil.example/x"_s.arg(sender), u"s%1-%2"_s.arg(sender).arg(i)));
        }
    }
    QCOMPARE(listed(), 256);
    // The first entry is s0-0. Answering it takes it out of the expiry although the send itself
    // fails without a connection, since it is the decision on this side that counts.
    if (jmi) {
        (void)sessions.first()->proceed();
    } else {
        (void)invites.first()->accept();
    }
    // All but the answered one, so 255. The wait runs the event loop, which lets the timers fire.
    QVERIFY(KorviTest::waitUntil([&] { return ended.size() == 255; }, 10'000));
    QCOMPARE(listed(), 1);
    QVERIFY(!ended.contains(u"s0-0"_s));
    QVERIFY(offer(u"friend@example.org/x"_s, u"f1"_s));
    // The answered s0-0 and the newly arrived f1.
    QCOMPARE(listed(), 2);

    // Expired ones that no timer has taken yet (the event loop has not run) make room as well.
    ended.clear();
    // With s0-0 and f1 listed, 254 more callers bring the total back to 256.
    for (int i = 0; i < 254; ++i) {
        QVERIFY(offer(u"caller%1@example.org/x"_s.arg(i), u"c%1"_s.arg(i)));
    }
    QCOMPARE(listed(), 256);
    // Sleeps longer than the timeout of 1500 ms and blocks the thread, so timers become due but
    // none can run.
    QThread::msleep(1600);
    QVERIFY(offer(u"friend@example.org/x"_s, u"f2"_s));
    // The offer itself had to clear out what was overdue, 254 callers and f1, before looking for a
    // free slot. As no event loop ran in between, these reports came from within the call.
    QCOMPARE(ended.size(), 255);
    QCOMPARE(listed(), 2);
    // Called on the spot, so that ids is a plain list for either manager.
    const auto ids = [&] {
        QStringList result;
        if (jmi) {
            for (const auto &session : m_jmi->jmis()) {
                result.append(session->id());
            }
        } else {
            for (const auto &callInvite : m_invites->callInvites()) {
                result.append(callInvite->id());
            }
        }
        return result;
    }();
    QCOMPARE(ids, (QStringList {u"s0-0"_s, u"f2"_s}));
}

// The application may hold a session longer than the manager exists. Its methods must then finish
// with an error, neither hanging nor reaching for the manager that was removed.
void tst_CallManagers::jmiManagerGone()
{
    QSignalSpy proposed(m_jmi, &KorviJingleMessageInitiationManager::proposed);
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, propose(u"p1"_s)))));
    const auto session = proposed[0][0].value<JmiPointer>();
    QVERIFY(m_client->removeExtension(m_jmi));
    const auto result = KorviTest::resultOf(session->proceed());
    QVERIFY(result.wait(1000));
    QCOMPARE(std::get<KorviError>(*result).description,
             u"The Jingle Message Initiation manager no longer exists."_s);
}

// With the carbon flag set, a finish and a left still match the open session and invitation and
// close them, although a proposal in a copy opens nothing. No confirmation is written, as that is
// up to the device that was in the call.
void tst_CallManagers::carbonCopiesEndButAreNotAnswered()
{
    // A call rings on every device; the partner ends it with the device that took it, and the
    // copy tells this one to stop ringing.
    QSignalSpy proposed(m_jmi, &KorviJingleMessageInitiationManager::proposed);
    QSignalSpy invited(m_invites, &KorviCallInviteManager::invited);
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, propose(u"p1"_s)))));
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"invite"_s, u"i1"_s)))));
    // The pointer obtained here is temporary, but the spy keeps the signal's arguments and with
    // them a share in the session, so the object outlives the statement.
    QSignalSpy sessionClosed(proposed[0][0].value<JmiPointer>().get(), &Jmi::closed);
    QSignalSpy inviteClosed(invited[0][0].value<InvitePointer>().get(), &KorviCallInvite::closed);

    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, jmiElement(u"finish"_s, u"p1"_s)), true)));
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"left"_s, u"i1"_s)), true)));
    QCOMPARE(sessionClosed.size(), 1);
    QCOMPARE(inviteClosed.size(), 1);
    QVERIFY(m_jmi->jmis().isEmpty());
    QVERIFY(m_invites->callInvites().isEmpty());
    QVERIFY(m_sent->sent.isEmpty());
}

// partner is the bare JID expected from the new invitation. An empty one means that none may be
// opened, whether or not the message is consumed.
void tst_CallManagers::inviteIncoming_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("carbon");
    QTest::addColumn<bool>("consumed");
    QTest::addColumn<QString>("partner");

    const auto chat = [](const QString &from, const QString &element, const QString &type = u"chat"_s,
                         const QString &body = {}) { return jmiMessage(from, element, type, body); };
    QTest::newRow("invitation with its own target")
        << chat(Romeo, invite(u"invite"_s, u"i1"_s, u"<jingle sid='s' jid='romeo@montague.example/car'/>"_s))
        << false << true << u"romeo@montague.example"_s;
    QTest::newRow("invitation without Jingle target is the sender's")
        << chat(Romeo, invite(u"invite"_s, u"i1"_s, u"<external uri='https://x.example'/>"_s))
        << false << true << u"romeo@montague.example"_s;
    // The call target belongs to another account than the sender. The invitation is swallowed, so
    // that nobody can direct the user to a third party in their own name.
    QTest::newRow("target of another account refused")
        << chat(Romeo, invite(u"invite"_s, u"i1"_s, u"<jingle sid='s' jid='tybalt@capulet.example/x'/>"_s))
        << false << true << QString();
    QTest::newRow("target of another account refused, its body delivered")
        << chat(Romeo, invite(u"invite"_s, u"i1"_s, u"<jingle sid='s' jid='tybalt@capulet.example/x'/>"_s),
                u"chat"_s, u"Join us"_s)
        << false << false << QString();
    // Unlike a message initiation proposal, which is also taken from a message without a type, an
    // invitation is taken from chat messages only.
    QTest::newRow("normal message") << chat(Romeo, invite(u"invite"_s, u"i1"_s), {}) << false
                                    << false << QString();
    QTest::newRow("groupchat") << chat(Romeo, invite(u"invite"_s, u"i1"_s), u"groupchat"_s)
                               << false << false << QString();
    QTest::newRow("unknown retract") << chat(Romeo, invite(u"retract"_s, u"i1"_s)) << false
                                     << false << QString();
    QTest::newRow("with a body")
        << chat(Romeo, invite(u"invite"_s, u"i1"_s), u"chat"_s, u"Join us"_s) << false << false
        << u"romeo@montague.example"_s;
    QTest::newRow("received carbon copy") << chat(Romeo, invite(u"invite"_s, u"i1"_s)) << true
                                          << false << QString();
    QTest::newRow("sent carbon copy")
        << chat(u"juliet@capulet.example/phone"_s, invite(u"invite"_s, u"i1"_s)) << true << false
        << QString();
}

void tst_CallManagers::inviteIncoming()
{
    QFETCH(QString, xml);
    QFETCH(bool, carbon);
    QFETCH(bool, consumed);
    QFETCH(QString, partner);

    QSignalSpy invited(m_invites, &KorviCallInviteManager::invited);
    QCOMPARE(m_client->injectMessage(message(xml, carbon)), consumed);
    QCOMPARE(invited.size(), partner.isEmpty() ? 0 : 1);
    if (!partner.isEmpty()) {
        // The invitation came from a full JID, but the partner is kept as the bare one, so each of
        // the inviter's devices can follow up on it.
        QCOMPARE(invited[0][0].value<InvitePointer>()->callPartnerJid(), partner);
        QCOMPARE(invited[0][1].toString(), u"i1"_s);
    }
    QCOMPARE(m_invites->callInvites().size(), partner.isEmpty() ? 0 : 1);
    QVERIFY(m_sent->sent.isEmpty());
}

void tst_CallManagers::inviteAnswers()
{
    QSignalSpy invited(m_invites, &KorviCallInviteManager::invited);
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"invite"_s, u"i1"_s)))));
    const auto callInvite = invited[0][0].value<InvitePointer>();
    // The object has an invited signal of its own for repeats, while the manager's signal of that
    // name announces new invitations. The two counts below keep them apart.
    QSignalSpy repeated(callInvite.get(), &KorviCallInvite::invited);
    QSignalSpy accepted(callInvite.get(), &KorviCallInvite::accepted);
    QSignalSpy closed(callInvite.get(), &KorviCallInvite::closed);

    // Sent again, from any device of the inviter, with what it says of the call now.
    QVERIFY(m_client->injectMessage(message(jmiMessage(
        u"romeo@montague.example/car"_s,
        invite(u"invite"_s, u"i1"_s, u"<jingle sid='s2' jid='romeo@montague.example/car'/>"_s)))));
    QCOMPARE(repeated.size(), 1);
    QCOMPARE(invited.size(), 1);
    // The repeat replaced the stored call details, so the application should read jingle again
    // after the signal.
    QCOMPARE(callInvite->jingle()->sid, u"s2"_s);

    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"retract"_s, u"i1"_s)))));
    QCOMPARE(closed.size(), 1);
    QVERIFY(std::holds_alternative<KorviCallInvite::Retracted>(closed[0][0].value<KorviCallInvite::Result>()));
    QVERIFY(m_invites->callInvites().isEmpty());
    // Elements of a closed invitation are taken without a word.
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"invite"_s, u"i1"_s)))));
    // Still one repeat and one invitation: the element was consumed, but the closed invitation did
    // not come back to life.
    QCOMPARE(repeated.size(), 1);
    QCOMPARE(invited.size(), 1);
    QVERIFY(accepted.isEmpty());

    // After clear() an invitation is new again.
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"invite"_s, u"i2"_s)))));
    // The second recorded invitation is i2. Closing an id makes the manager remember it, while
    // clear lets go of it entirely.
    m_invites->clear(invited[1][0].value<InvitePointer>());
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"invite"_s, u"i2"_s)))));
    // i1 once and i2 twice, the second time because of clear.
    QCOMPARE(invited.size(), 3);
    QVERIFY(m_sent->sent.isEmpty());
}

void tst_CallManagers::inviteLeftIsAnsweredOnce()
{
    QSignalSpy invited(m_invites, &KorviCallInviteManager::invited);
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"invite"_s, u"i1"_s)))));
    const auto callInvite = invited[0][0].value<InvitePointer>();
    // Accepted here (the send fails, not connected): this side is in the call.
    (void)callInvite->accept();
    QVERIFY(!m_sent->take().firstChildElement(u"accept"_s).isNull());
    // Starts at -1, a value the handler can never store, so a signal that was not emitted fails
    // the comparison with 0 below.
    qsizetype listedWhenClosed = -1;
    int sentWhenClosed = -1;
    connect(callInvite.get(), &KorviCallInvite::closed, this, [&] {
        listedWhenClosed = m_invites->callInvites().size();
        sentWhenClosed = int(m_sent->sent.size());
    });
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"left"_s, u"i1"_s)))));
    // Forgotten first, answered, and only then reported: the signal is the last use.
    QCOMPARE(listedWhenClosed, 0);
    // The answer had already been written when the signal came, so a handler may drop the
    // invitation or start another call without getting in its way.
    QCOMPARE(sentWhenClosed, 1);
    const auto answer = m_sent->take();
    // Sent to the bare JID, the partner's address as the invitation keeps it.
    QCOMPARE(answer.attribute(u"to"_s), u"romeo@montague.example"_s);
    QCOMPARE(answer.firstChildElement(u"left"_s).attribute(u"id"_s), u"i1"_s);

    // A "left" coming back is not answered again.
    QVERIFY(m_client->injectMessage(message(jmiMessage(Romeo, invite(u"left"_s, u"i1"_s)))));
    // Two clients that answered each left with another one would never stop.
    QVERIFY(m_sent->sent.isEmpty());
}

// The same limits as for proposals: 20 invitations from one account leave eight, and 300 further
// accounts fill the remaining 248 slots. injectMessage still returns true for those that find no
// room, so they do not reach the application as messages.
void tst_CallManagers::inviteBounds()
{
    for (int i = 0; i < 20; ++i) {
        QVERIFY(m_client->injectMessage(message(
            jmiMessage(u"mallory@evil.example/x"_s, invite(u"invite"_s, u"m%1"_s.arg(i))))));
    }
    QCOMPARE(m_invites->callInvites().size(), 8);
    for (int i = 0; i < 300; ++i) {
        QVERIFY(m_client->injectMessage(message(
            jmiMessage(u"caller%1@example.org/x"_s.arg(i), invite(u"invite"_s, u"c%1"_s.arg(i))))));
    }
    QCOMPARE(m_invites->callInvites().size(), 256);
}

QTEST_GUILESS_MAIN(tst_CallManagers)
#include "tst_callmanagers.moc"
