// SPDX-License-Identifier: LGPL-2.1-or-later
// The parts of the client stream that need no server: the IQ tracker, the classification of
// connection errors, the merge of address lookups, the bound JID and the resumption address.
#include "korvibindmanager_p.h"
#include "korvic2sstreammanager_p.h"
#include "korviiq.h"
#include "korvioutgoingclient.h"
#include "korvioutgoingclient_p.h"
#include "korvioutgoingiqmanager_p.h"
#include "korviserveraddresslookup_p.h"
#include "korvistreammanagement_p.h"
#include "korvistreamfeatures.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using KorviTest::xmlToDom;

// `QTest::addColumn()` and `QFETCH` need these enums as metatypes. The macro has to stand outside
// all namespaces and take the fully qualified names.
Q_DECLARE_METATYPE(KorviConfiguration::StreamSecurityMode)
Q_DECLARE_METATYPE(Korvi::Private::StarttlsDecision)

namespace {

const auto OwnJid = u"alice@example.org/desk"_s;

// A socket stand-in that records what is written, or refuses everything.
class RecordingSocket : public SendDataInterface
{
public:
    // Records the data before it reports the outcome, so a refused write shows up in `written` as
    // well.
    bool sendData(const QByteArray &data) override
    {
        written.append(data);
        return accept;
    }

    QList<QByteArray> written;
    bool accept = true;
};

// Wires an `OutgoingIqManager` to a fake socket and collects what comes out of it. Members are
// constructed in the order of their declaration, so `socket` has to stay before `acks`, and both,
// with `logger` and `context`, before `manager`, which receives their addresses. The timeout is
// passed as a function, so a test can change it between two requests.
class Tracker
{
public:
    Tracker()
        : acks(&socket)
        , manager(&logger, &acks, &context, [] { return OwnJid; }, [this] { return timeout; })
    {
        // Takes in messages of every type, not just warnings, so a test that counts entries also
        // notices unexpected log output.
        QObject::connect(&logger, &KorviLoggable::logMessage, &context,
                         [this](KorviLogger::MessageType, const QString &text) {
                             warnings.append(text);
                         });
    }

    // Sends an IQ to `to` and keeps its result.
    QString send(const QString &to, const QString &id = {}, const IqRequestOptions &options = {})
    {
        KorviIq iq;
        iq.setTo(to);
        // Null and empty differ here. The default argument is null and keeps the ID that the IQ
        // already has, while `u""_s` is empty but not null and forces an empty ID, as `idRepair()`
        // needs.
        if (!id.isNull()) {
            iq.setId(id);
        }
        // The manager refuses to track a request without an expected sender, so one without "to"
        // is registered for the own bare address.
        auto task = manager.sendIq(iq, to.isEmpty() ? u"alice@example.org"_s : to, options);
        // The ID is read only after sending, because `sendIq()` replaces an empty or used one in
        // the IQ it was given. Reading it earlier would file the result under an ID that was not
        // sent.
        collect(std::move(task), iq.id());
        return iq.id();
    }

    // Takes the task and the ID by value, so they live in the coroutine and outlast the caller. If
    // the task has already finished, the result is stored before this call returns, which
    // `refusedRegistration()` and `sendFailure()` rely on.
    KorviTask<void> collect(KorviTask<Korvi::IqResult> task, QString id)
    {
        auto result = co_await task;
        results.insert(id, std::move(result));
    }

    RecordingSocket socket;
    // The default deadline of requests.
    std::chrono::milliseconds timeout {0};
    StreamAckManager acks;
    KorviLoggable logger;
    QObject context;
    OutgoingIqManager manager;
    // Results by the ID that was sent. An ID that is not in here belongs to a request that is
    // still open, or to one whose task was not passed to `collect()`.
    QHash<QString, Korvi::IqResult> results;
    QStringList warnings;
};

// Builds an answer as it would arrive from the stream. A null `from` leaves the attribute out
// altogether, which the manager has to treat differently from a foreign sender.
QDomElement response(const QString &id, const QString &from, const QString &type = u"result"_s,
                     const QString &children = {})
{
    const auto fromAttribute = from.isNull() ? QString() : u" from='%1'"_s.arg(from);
    // The values go into a single `arg()` call, which fills the places in one pass, so a "%1"
    // inside a value would not be replaced in turn.
    return xmlToDom(u"<iq xmlns='jabber:client' type='%1' id='%2'%3>%4</iq>"_s.arg(
        type, id, fromAttribute, children));
}

} // namespace

// The tests are independent of each other: those that send IQs build a `Tracker` of their own, and
// the others call a single function or use a fresh client. Methods ending in `_data` supply the
// rows for the test of the same name.
class tst_OutgoingClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void responseSender_data();
    void responseSender();
    void idRepair();
    void refusedRegistration();
    void errorResponses();
    void requestsAreNotResponses();
    void sendFailure();
    void cancelAllIsReentrant();
    void deadlines();
    void classifyErrors_data();
    void classifyErrors();
    void mergeLookups_data();
    void mergeLookups();
    void boundJid_data();
    void boundJid();
    void resumeAddress_data();
    void resumeAddress();
    void stageNames();
    void starttlsDecision_data();
    void starttlsDecision();
};

// An empty `to` or `from` stands for a missing attribute. The rows start from an exact match and
// then vary one thing at a time, so a failing row names the rule that broke.
void tst_OutgoingClient::responseSender_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("same full JID") << u"bob@example.net/phone"_s << u"bob@example.net/phone"_s
                                   << true;
    QTest::newRow("domain and user in other case")
        << u"bob@example.net/phone"_s << u"BOB@Example.NET/phone"_s << true;
    // User and domain ignore case, but the resource is compared exactly: "phone" and "Phone" are
    // two different clients.
    QTest::newRow("resource in other case")
        << u"bob@example.net/phone"_s << u"bob@example.net/Phone"_s << false;
    // A bare and a full address of the same contact do not stand in for each other, in either
    // direction.
    QTest::newRow("bare JID answers for a full one")
        << u"bob@example.net/phone"_s << u"bob@example.net"_s << false;
    QTest::newRow("full JID answers for a bare one")
        << u"bob@example.net"_s << u"bob@example.net/phone"_s << false;
    QTest::newRow("other account") << u"bob@example.net"_s << u"eve@example.net"_s << false;
    QTest::newRow("server for a contact") << u"bob@example.net"_s << u"example.net"_s << false;
    // Without "from" the answer comes from the own account.
    QTest::newRow("no from, own bare JID") << u"alice@example.org"_s << QString() << true;
    QTest::newRow("no from, own full JID") << OwnJid << QString() << true;
    // A missing "from" thus fits three targets: the own bare address, the own full address and the
    // own server.
    QTest::newRow("no from, own server") << u"example.org"_s << QString() << true;
    QTest::newRow("no from, another resource of the own account")
        << u"alice@example.org/phone"_s << QString() << false;
    QTest::newRow("no from, a contact") << u"bob@example.net"_s << QString() << false;
    QTest::newRow("no from, another server") << u"example.net"_s << QString() << false;
    // A request without "to" goes to the own account, for which its server answers too (before
    // the login there is no other address to answer from).
    QTest::newRow("without to, no from") << QString() << QString() << true;
    QTest::newRow("without to, own bare JID") << QString() << u"alice@example.org"_s << true;
    QTest::newRow("without to, own server") << QString() << u"example.org"_s << true;
    QTest::newRow("without to, own server in other case") << QString() << u"Example.ORG"_s << true;
    QTest::newRow("without to, another server") << QString() << u"example.net"_s << false;
    QTest::newRow("without to, a contact") << QString() << u"bob@example.org"_s << false;
    // The wider rule covers the bare address and the plain server name. The own full address is
    // refused, as is the server name with a resource attached.
    QTest::newRow("without to, own full JID") << QString() << OwnJid << false;
    QTest::newRow("without to, own server with a resource")
        << QString() << u"example.org/admin"_s << false;
    // Only a request without "to": one to the own bare JID does not widen.
    QTest::newRow("own server for the own bare JID")
        << u"alice@example.org"_s << u"example.org"_s << false;
}

void tst_OutgoingClient::responseSender()
{
    QFETCH(QString, to);
    QFETCH(QString, from);
    QFETCH(bool, accepted);

    const bool withoutTo = to.isEmpty();
    QCOMPARE(isIqResponseSender(from, withoutTo ? u"alice@example.org"_s : to, OwnJid, withoutTo),
             accepted);

    // The same row again through the manager, to show that it applies the rule to real requests
    // and acts on the outcome.
    Tracker tracker;
    const auto id = tracker.send(to);
    QCOMPARE(tracker.manager.handleStanza(response(id, from)), accepted);
    // Checked without running the event loop: the waiting coroutine is resumed from within
    // `handleStanza()`.
    QCOMPARE(tracker.results.contains(id), accepted);
    // A refused answer leaves the request pending and says why.
    QCOMPARE(tracker.manager.hasId(id), !accepted);
    QCOMPARE(tracker.warnings.join(u' ').contains(u"wrong sender"), !accepted);
}

void tst_OutgoingClient::idRepair()
{
    Tracker tracker;
    const auto first = tracker.send(u"bob@example.net"_s, u"same"_s);
    const auto second = tracker.send(u"bob@example.net"_s, u"same"_s);
    const auto third = tracker.send(u"bob@example.net"_s, u""_s);
    QCOMPARE(first, u"same"_s);
    QVERIFY(second != first && !second.isEmpty());
    QVERIFY(!third.isEmpty());
    // Three requests but two messages: the first use of "same" is fine, the second use and the
    // empty ID are each reported.
    QCOMPARE(tracker.warnings.size(), 2);
    QCOMPARE(tracker.warnings.at(0),
             u"Korvi: sendIq() error:The IQ's ID (\"same\") is already in use. Using random ID."_s);
    QCOMPARE(tracker.warnings.at(1), u"Korvi: sendIq() error: ID is empty. Using random ID."_s);
    // A bad ID is repaired and does not stop the request, so each of the three goes out.
    QCOMPARE(tracker.socket.written.size(), 3);

    // Each answer reaches its own request.
    for (const auto &id : {third, first, second}) {
        QVERIFY(tracker.manager.handleStanza(response(id, u"bob@example.net"_s)));
        // The answers come in an order other than that of sending, so a match by position instead
        // of by ID would hand out the wrong element.
        QVERIFY(std::holds_alternative<QDomElement>(tracker.results.value(id)));
        QCOMPARE(std::get<QDomElement>(tracker.results.value(id)).attribute(u"id"_s), id);
    }
}

void tst_OutgoingClient::refusedRegistration()
{
    // Calls `start()` directly, because `sendIq()` would replace the empty ID before it got there.
    // The first case lacks the ID, the second the sender.
    Tracker tracker;
    for (const auto &[id, sender, text] :
         {std::tuple {QString(), u"bob@example.net"_s, u"Invalid IQ id: empty or in use."_s},
          std::tuple {u"x1"_s, QString(),
                      u"The 'to' address must be set so the stream can match the response."_s}}) {
        auto task = tracker.manager.start(id, sender);
        // The refusal is known at once, so the task is finished before anyone waits for it.
        QVERIFY(task.await_ready());
        // Filed under a fixed name, since the first case has no ID to use as a key.
        tracker.collect(std::move(task), u"refused"_s);
        // `take()` also removes the entry, so the second round cannot pass with the result of the
        // first.
        const auto result = tracker.results.take(u"refused"_s);
        const auto *error = std::get_if<KorviError>(&result);
        QVERIFY(error);
        QCOMPARE(error->description, text);
        QCOMPARE(error->value<Korvi::SendError>(), Korvi::SendError::Disconnected);
    }
    // A refused request must leave no entry behind, as nothing would ever answer it.
    QCOMPARE(tracker.manager.pendingCount(), 0);
    QVERIFY(tracker.socket.written.isEmpty());
}

void tst_OutgoingClient::errorResponses()
{
    // An answer of type "error" settles its request like any other, but with a `KorviError`. One
    // request gets a complete error element, the other an answer with nothing in it.
    Tracker tracker;
    const auto withError = tracker.send(u"bob@example.net"_s);
    const auto withoutError = tracker.send(u"bob@example.net"_s);
    QVERIFY(tracker.manager.handleStanza(response(
        withError, u"bob@example.net"_s, u"error"_s,
        u"<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>No such item</text></error>"_s)));
    QVERIFY(tracker.manager.handleStanza(response(withoutError, u"bob@example.net"_s, u"error"_s)));

    auto error = std::get<KorviError>(tracker.results.value(withError));
    QCOMPARE(error.description, u"No such item"_s);
    // The parsed stanza error travels inside the `KorviError`, so callers can act on the condition
    // and need not compare texts.
    QCOMPARE(error.value<KorviStanza::Error>()->condition(), KorviStanza::Error::ItemNotFound);
    error = std::get<KorviError>(tracker.results.value(withoutError));
    // Without an error element the gaps are filled with the text "IQ error", the type `Cancel` and
    // the condition `UndefinedCondition`, so callers find a stanza error in this case too.
    QCOMPARE(error.description, u"IQ error"_s);
    QCOMPARE(error.value<KorviStanza::Error>()->type(), KorviStanza::Error::Cancel);
    QCOMPARE(error.value<KorviStanza::Error>()->condition(), KorviStanza::Error::UndefinedCondition);
}

void tst_OutgoingClient::requestsAreNotResponses()
{
    Tracker tracker;
    const auto id = tracker.send(u"bob@example.net"_s);
    // ID and sender match the open request in each case, so only the type can make the difference.
    // Both sides choose their IDs on their own, so a request from the contact may happen to carry
    // the same one.
    for (const auto &type : {u"get"_s, u"set"_s, u"unknown"_s}) {
        QVERIFY(!tracker.manager.handleStanza(response(id, u"bob@example.net"_s, type)));
    }
    QVERIFY(!tracker.manager.handleStanza(
        xmlToDom(u"<message xmlns='jabber:client' id='%1' from='bob@example.net'/>"_s.arg(id))));
    // None of the four stanzas may have used up the request, or the real answer would find nothing
    // to match.
    QVERIFY(tracker.manager.hasId(id));
}

void tst_OutgoingClient::sendFailure()
{
    Tracker tracker;
    // Has to be set before sending, because the outcome of the write is taken into account during
    // `send()`.
    tracker.socket.accept = false;
    const auto id = tracker.send(u"bob@example.net"_s);
    // Without stream management nothing keeps the request: it fails at once and a late answer
    // is no longer matched.
    QVERIFY(tracker.results.contains(id));
    QVERIFY(std::holds_alternative<KorviError>(tracker.results.value(id)));
    QVERIFY(!tracker.manager.handleStanza(response(id, u"bob@example.net"_s)));
}

void tst_OutgoingClient::cancelAllIsReentrant()
{
    Tracker tracker;
    QString lateId;
    std::optional<Korvi::IqResult> lateResult;
    // A continuation of a cancelled request sends a new one.
    KorviIq first;
    // This request is not sent through `Tracker::send()`, because its continuation has to do more
    // than store the result.
    first.setTo(u"bob@example.net"_s);
    // The lambda captures nothing and gets everything as parameters. Captures would vanish with
    // the lambda object at the end of this statement, while parameters are kept in the coroutine,
    // which goes on much later. The references point to locals of the test, which are still alive
    // when it resumes.
    [](Tracker &tracker, KorviTask<Korvi::IqResult> task, QString &lateId,
       std::optional<Korvi::IqResult> &lateResult) -> KorviTask<void> {
        // Resumes inside `cancelAll()`, so the `sendIq()` below adds an entry to the manager while
        // the cancellation is still at work.
        co_await task;
        KorviIq next;
        next.setTo(u"bob@example.net"_s);
        lateId = next.id();
        lateResult = co_await tracker.manager.sendIq(next, u"bob@example.net"_s);
    }(tracker, tracker.manager.sendIq(first, u"bob@example.net"_s), lateId, lateResult);
    tracker.send(u"carol@example.net"_s);

    tracker.manager.cancelAll();
    // Holds only the request to carol. The result of the first one was awaited and dropped in the
    // coroutine.
    QCOMPARE(tracker.results.size(), 1);
    const auto error = std::get<KorviError>(tracker.results.constBegin().value());
    QCOMPARE(error.description, u"IQ has been cancelled."_s);
    QCOMPARE(error.value<Korvi::SendError>(), Korvi::SendError::Disconnected);
    // The request sent from inside the cancellation survives it.
    QVERIFY(!lateId.isEmpty());
    QVERIFY(tracker.manager.hasId(lateId));
    // The new request must be neither cancelled nor answered at this point; the matching answer
    // below then completes it as usual.
    QVERIFY(!lateResult);
    QVERIFY(tracker.manager.handleStanza(response(lateId, u"bob@example.net"_s)));
    QVERIFY(lateResult && std::holds_alternative<QDomElement>(*lateResult));
}

void tst_OutgoingClient::deadlines()
{
    using namespace std::chrono_literals;
    // The deadlines are spread so that each wait separates two groups. Requests with the default
    // end after 100 ms, `later` after 400 ms, and the one sent by the continuation after about
    // 1100 ms. The checks take place at roughly 150 and 550 ms, and then once the last one has
    // ended.
    Tracker tracker;
    tracker.timeout = 100ms;
    const auto answered = tracker.send(u"bob@example.net"_s);
    const auto unanswered = tracker.send(u"carol@example.net"_s);
    IqRequestOptions unlimitedOptions;
    // An explicit zero means no deadline and overrides the default of 100 ms; it does not mean
    // expiring at once.
    unlimitedOptions.timeout = 0ms;
    const auto unlimited = tracker.send(u"dave@example.net"_s, {}, unlimitedOptions);
    IqRequestOptions laterOptions;
    laterOptions.timeout = 400ms;
    const auto later = tracker.send(u"erin@example.net"_s, {}, laterOptions);
    const auto cancelled = tracker.send(u"frank@example.net"_s);
    // Beyond what a timer can count, and beyond what a clock can add.
    IqRequestOptions hugeOptions;
    // Adding this to the current time would overflow, and a deadline that wrapped around would lie
    // in the past. The request has to be still open at the end of the test.
    hugeOptions.timeout = std::chrono::milliseconds::max();
    const auto huge = tracker.send(u"heidi@example.net"_s, {}, hugeOptions);
    // A cancellation that keeps the others keeps their deadlines too.
    tracker.manager.cancelAll([&](const QString &id) { return id != cancelled; });
    // The answer comes before its deadline, so the request must not be reported as timed out when
    // the 100 ms have passed.
    QVERIFY(tracker.manager.handleStanza(response(answered, u"bob@example.net"_s)));

    // A continuation of a request that timed out sends a new one, with a deadline of its own.
    QString nextId;
    std::optional<Korvi::IqResult> nextResult;
    KorviIq first;
    first.setTo(u"grace@example.net"_s);
    // Passes its state as parameters for the same reason as in `cancelAllIsReentrant()`: the
    // coroutine outlives the lambda object. Its request is already sent when the arguments are
    // evaluated, and so still gets the 100 ms.
    [](Tracker &tracker, KorviTask<Korvi::IqResult> task, QString &nextId,
       std::optional<Korvi::IqResult> &nextResult) -> KorviTask<void> {
        // Resumes at about 100 ms, from within the handling of expired requests, so the new
        // request is added while the manager is working through its deadlines.
        co_await task;
        KorviIq next;
        next.setTo(u"grace@example.net"_s);
        nextId = next.id();
        nextResult = co_await tracker.manager.sendIq(next, u"grace@example.net"_s);
    }(tracker, tracker.manager.sendIq(first, u"grace@example.net"_s), nextId, nextResult);
    // Read when a request starts: the one from the continuation waits longer.
    tracker.timeout = 1000ms;

    // Past the default deadline of 100 ms and well before the 400 ms of `later`.
    QTest::qWait(150);
    // Checks the text and the attached `TimeoutError`, so a cancelled request, which is an error
    // as well, does not pass for one that timed out.
    const auto timedOut = [&](const Korvi::IqResult &result) {
        const auto *error = std::get_if<KorviError>(&result);
        return error && error->description == u"IQ request timed out."
            && error->value<Korvi::TimeoutError>();
    };
    QVERIFY(std::holds_alternative<QDomElement>(tracker.results.value(answered)));
    QVERIFY(timedOut(tracker.results.value(unanswered)));
    QCOMPARE(std::get<KorviError>(tracker.results.value(cancelled)).description,
             u"IQ has been cancelled."_s);
    QVERIFY(!tracker.results.contains(unlimited) && !tracker.results.contains(later));
    // The continuation has run and its request is open. With the old default it would end at about
    // 200 ms; the 1000 ms set above keep it alive through the next check.
    QVERIFY(tracker.manager.hasId(nextId) && !nextResult);

    // The late answer is taken and dropped; one from another sender is left alone.
    QVERIFY(!tracker.manager.handleStanza(response(unanswered, u"mallory@example.net"_s)));
    // An expired request is therefore remembered together with its expected sender, so that a late
    // answer is recognised and not passed on as a foreign stanza.
    QVERIFY(tracker.manager.handleStanza(response(unanswered, u"carol@example.net"_s)));
    // The late answer must not replace the outcome that was already delivered.
    QVERIFY(timedOut(tracker.results.value(unanswered)));
    // Only once: a second copy is not an answer to anything.
    QVERIFY(!tracker.manager.handleStanza(response(unanswered, u"carol@example.net"_s)));

    // Brings the total to about 550 ms: after the 400 ms of `later` and before the roughly 1100 ms
    // of the continuation's request.
    QTest::qWait(400);
    QVERIFY(timedOut(tracker.results.value(later)));
    QVERIFY(!nextResult);
    // The 5000 ms are only an upper limit for slow machines; the wait should end once the deadline
    // of about 1100 ms has passed.
    QVERIFY(KorviTest::waitUntil([&] { return nextResult.has_value(); }, 5000));
    QVERIFY(timedOut(*nextResult));
    QVERIFY(!tracker.results.contains(unlimited) && !tracker.results.contains(huge));
    // These are `unlimited` and `huge`. Answered, cancelled and expired requests no longer count
    // as pending.
    QCOMPARE(tracker.manager.pendingCount(), 2);
}

// `legacyIndex` is the position in the older variant: 0 for a socket error, 1 for a timeout and 2
// for a stanza error condition. A `condition` of -1 marks the rows that have no such condition.
void tst_OutgoingClient::classifyErrors_data()
{
    QTest::addColumn<KorviOutgoingClient::ConnectionError>("details");
    QTest::addColumn<int>("legacyIndex");
    QTest::addColumn<int>("condition");
    QTest::addColumn<KorviClient::Error>("kind");

    using E = KorviStanza::Error;
    QTest::newRow("socket") << KorviOutgoingClient::ConnectionError(
        QAbstractSocket::RemoteHostClosedError) << 0 << -1 << KorviClient::SocketError;
    QTest::newRow("timeout") << KorviOutgoingClient::ConnectionError(Korvi::TimeoutError())
                             << 1 << -1 << KorviClient::KeepAliveError;
    QTest::newRow("conflict") << KorviOutgoingClient::ConnectionError(Korvi::StreamError::Conflict)
                              << 2 << int(E::Conflict) << KorviClient::XmppStreamError;
    QTest::newRow("not authorized")
        << KorviOutgoingClient::ConnectionError(Korvi::StreamError::NotAuthorized) << 2
        << int(E::NotAuthorized) << KorviClient::XmppStreamError;
    // Only some stream errors have a counterpart among the stanza conditions. `HostUnknown` stands
    // for the rest and ends up as `UndefinedCondition`.
    QTest::newRow("other stream error")
        << KorviOutgoingClient::ConnectionError(Korvi::StreamError::HostUnknown) << 2
        << int(E::UndefinedCondition) << KorviClient::XmppStreamError;
    // An authentication failure has no place of its own in the older form and is reported as a
    // stream error with `NotAuthorized`.
    QTest::newRow("authentication")
        << KorviOutgoingClient::ConnectionError(Korvi::AuthenticationError()) << 2
        << int(E::NotAuthorized) << KorviClient::XmppStreamError;
    // Here the condition is not fixed but taken from the stanza error inside the `BindError`:
    // `NotAllowed` goes in and `NotAllowed` comes out.
    QTest::newRow("binding") << KorviOutgoingClient::ConnectionError(
        Korvi::BindError {E(E::Cancel, E::NotAllowed)}) << 2 << int(E::NotAllowed)
                             << KorviClient::XmppStreamError;
}

void tst_OutgoingClient::classifyErrors()
{
    QFETCH(KorviOutgoingClient::ConnectionError, details);
    QFETCH(int, legacyIndex);
    QFETCH(int, condition);
    QFETCH(KorviClient::Error, kind);

    const auto [legacy, oldError] = classifyConnectionError(details);
    QCOMPARE(int(legacy.index()), legacyIndex);
    // The index was compared before, so the variant is known to hold a condition when `std::get`
    // asks for it.
    if (condition >= 0) {
        QCOMPARE(int(std::get<KorviStanza::Error::Condition>(legacy)), condition);
    }
    QCOMPARE(oldError, kind);
}

// `hosts` is the expected order: addresses for direct TLS before plain ones, with the order inside
// each list kept. One failed lookup is hidden as long as the other succeeds.
void tst_OutgoingClient::mergeLookups_data()
{
    QTest::addColumn<bool>("secureFails");
    QTest::addColumn<bool>("plainFails");
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<QString>("error");

    QTest::newRow("both") << false << false
                          << QStringList {u"tls1"_s, u"tls2"_s, u"tcp1"_s, u"tcp2"_s} << QString();
    QTest::newRow("direct TLS failed") << true << false << QStringList {u"tcp1"_s, u"tcp2"_s}
                                       << QString();
    QTest::newRow("plain failed") << false << true << QStringList {u"tls1"_s, u"tls2"_s}
                                  << QString();
    // With nothing to connect to, one of the two errors has to be chosen, and it is that of the
    // plain lookup.
    QTest::newRow("both failed") << true << true << QStringList() << u"plain error"_s;
}

void tst_OutgoingClient::mergeLookups()
{
    QFETCH(bool, secureFails);
    QFETCH(bool, plainFails);
    QFETCH(QStringList, hosts);
    QFETCH(QString, error);

    // Makes the outcome of one lookup. The prefix selects the host names and also marks the error,
    // so "plain" gives tcp1 and tcp2, or "plain error".
    const auto result = [](bool fails, ServerAddress::ConnectionType type, const QString &prefix) {
        if (fails) {
            return ServerAddressesResult(KorviError {prefix + u" error"_s, {}});
        }
        return ServerAddressesResult(std::vector<ServerAddress> {
            {type, prefix == u"secure" ? u"tls1"_s : u"tcp1"_s, 1},
            {type, prefix == u"secure" ? u"tls2"_s : u"tcp2"_s, 2},
        });
    };
    // With promises the test decides when each lookup ends, and it needs neither DNS nor an event
    // loop.
    KorviPromise<ServerAddressesResult> secure;
    KorviPromise<ServerAddressesResult> plain;
    std::optional<ServerAddressesResult> merged;
    [](KorviTask<ServerAddressesResult> task,
       std::optional<ServerAddressesResult> &out) -> KorviTask<void> {
        out = co_await task;
    }(mergeLookupResults(secure.task(), plain.task()), merged);
    // The plain answer arriving first changes nothing in the order.
    plain.finish(result(plainFails, ServerAddress::Tcp, u"plain"_s));
    // One finished lookup is not enough, not even a successful one, since the addresses of the
    // other may belong in front.
    QVERIFY(!merged);
    secure.finish(result(secureFails, ServerAddress::Tls, u"secure"_s));
    QVERIFY(merged);
    // A row with an error has no addresses to compare, and `std::get` for the list would throw.
    if (!error.isEmpty()) {
        QCOMPARE(std::get<KorviError>(*merged).description, error);
        return;
    }
    QStringList mergedHosts;
    for (const auto &address : std::get<std::vector<ServerAddress>>(*merged)) {
        mergedHosts.append(address.host);
        // Each address has to keep the connection type of the lookup it came from, because the
        // merged list is the only place left to tell them apart.
        QCOMPARE(address.type, address.host.startsWith(u"tls") ? ServerAddress::Tls
                                                               : ServerAddress::Tcp);
    }
    QCOMPARE(mergedHosts, hosts);
}

// `parts` holds user, domain and resource in this order, and is empty for rows that expect an
// error.
void tst_OutgoingClient::boundJid_data()
{
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("error");

    QTest::newRow("full JID") << u"alice@example.org/desk"_s
                              << QStringList {u"alice"_s, u"example.org"_s, u"desk"_s} << QString();
    // Only the first slash separates the resource, so "desk/left" stays whole.
    QTest::newRow("slash in the resource")
        << u"alice@example.org/desk/left"_s
        << QStringList {u"alice"_s, u"example.org"_s, u"desk/left"_s} << QString();
    QTest::newRow("no user part") << u"example.org/desk"_s << QStringList()
                                  << u"Bind IQ received with invalid JID"_s;
    QTest::newRow("no resource") << u"alice@example.org"_s << QStringList()
                                 << u"Bind IQ received with invalid JID"_s;
    // An empty address gets a message of its own, apart from one that is present but incomplete.
    QTest::newRow("empty") << QString() << QStringList()
                           << u"Server did not return JID upon resource binding."_s;
}

void tst_OutgoingClient::boundJid()
{
    QFETCH(QString, jid);
    QFETCH(QStringList, parts);
    QFETCH(QString, error);

    const auto result = BindManager::parseBoundJid(jid);
    if (!error.isEmpty()) {
        QCOMPARE(std::get<ProtocolError>(result).text, error);
        return;
    }
    const auto &address = std::get<BoundAddress>(result);
    // The extra parentheses are needed because the preprocessor would otherwise take the commas
    // inside the braces as separators between the arguments of `QCOMPARE`.
    QCOMPARE((QStringList {address.user, address.domain, address.resource}), parts);
}

void tst_OutgoingClient::resumeAddress_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("host and port") << u"xmpp.example.org:5999"_s << u"xmpp.example.org"_s << 5999;
    // Without a port the usual XMPP client port 5222 is filled in, and a port of zero is treated
    // the same way.
    QTest::newRow("host only") << u"xmpp.example.org"_s << u"xmpp.example.org"_s << 5222;
    // The brackets only keep the colons of the address apart from the one before the port, and
    // they are not part of the stored host.
    QTest::newRow("IPv6 literal") << u"[2001:db8::1]:5223"_s << u"2001:db8::1"_s << 5223;
    QTest::newRow("port zero") << u"xmpp.example.org:0"_s << u"xmpp.example.org"_s << 5222;
    QTest::newRow("no host") << u":5222"_s << QString() << 0;
}

void tst_OutgoingClient::resumeAddress()
{
    QFETCH(QString, location);
    QFETCH(QString, host);
    QFETCH(int, port);

    KorviOutgoingClient client;
    auto &manager = client.c2sStreamManager();
    // Starts from values that no row expects, so a leftover is noticed. For ":5222" the call
    // returns false and must still clear both, leaving an empty host and port 0, not "old" and 1.
    manager.resumeHost = u"old"_s;
    manager.resumePort = 1;
    QCOMPARE(manager.setResumeAddress(location), !host.isEmpty());
    QCOMPARE(manager.resumeHost, host);
    QCOMPARE(int(manager.resumePort), port);
}

// Builds each kind of stage once and checks its readable name. The SASL 2 and binding managers are
// constructed in place inside the stage, while stream management is held as a pointer into
// `client`, which therefore has to outlive the stage.
void tst_OutgoingClient::stageNames()
{
    KorviOutgoingClient client;
    RecordingSocket socket;
    QCOMPARE(negotiationStageName(NegotiationStage(ClientSessionStage {&client})),
             u"client session"_s);
    QCOMPARE(negotiationStageName(NegotiationStage(std::in_place_type<Sasl2Manager>, &socket)),
             u"SASL 2 authentication"_s);
    QCOMPARE(negotiationStageName(NegotiationStage(std::in_place_type<BindManager>, &socket)),
             u"resource binding"_s);
    QCOMPARE(negotiationStageName(NegotiationStage(&client.c2sStreamManager())),
             u"stream management"_s);
}

// Combines the configured mode, the server's offer and local TLS support. Without local TLS the
// connection goes on only if the mode is `StartTlsWhenOffered` and the server merely offers it.
// With `NoTls` the stream continues even if the server requires TLS, as long as TLS is available
// locally.
void tst_OutgoingClient::starttlsDecision_data()
{
    QTest::addColumn<KorviConfiguration::StreamSecurityMode>("mode");
    QTest::addColumn<int>("offer");
    QTest::addColumn<bool>("tlsAvailable");
    QTest::addColumn<StarttlsDecision>("decision");

    using C = KorviConfiguration;
    using F = KorviStreamFeatures;
    using D = StarttlsDecision;
    // The typed fields let the compiler check each row, which a chain of `<<` would only do at run
    // time. The order of the fields after the name follows the columns above.
    const struct
    {
        const char *name;
        C::StreamSecurityMode mode;
        F::Mode offer;
        bool tlsAvailable;
        D decision;
    } rows[] = {
        {"required, offered", C::StartTlsRequired, F::Enabled, true, D::Upgrade},
        {"required, required", C::StartTlsRequired, F::Required, true, D::Upgrade},
        {"required, not offered", C::StartTlsRequired, F::Disabled, true, D::CloseNotOffered},
        {"required, no local TLS", C::StartTlsRequired, F::Enabled, false, D::CloseNotAvailable},
        {"when offered, offered", C::StartTlsWhenOffered, F::Enabled, true, D::Upgrade},
        {"when offered, not offered", C::StartTlsWhenOffered, F::Disabled, true, D::Continue},
        {"when offered, no local TLS", C::StartTlsWhenOffered, F::Enabled, false, D::Continue},
        {"when offered, server requires, no local TLS", C::StartTlsWhenOffered, F::Required,
         false, D::CloseNotAvailable},
        {"no TLS, server requires", C::NoTls, F::Required, true, D::Continue},
        {"no TLS, offered", C::NoTls, F::Enabled, true, D::Continue},
        {"no TLS, server requires, no local TLS", C::NoTls, F::Required, false,
         D::CloseNotAvailable},
    };
    for (const auto &row : rows) {
        // The offer is turned into an `int` because its column is declared as one; Qt Test stops
        // with an error if a value's type differs from that of its column.
        QTest::newRow(row.name) << row.mode << int(row.offer) << row.tlsAvailable << row.decision;
    }
}

void tst_OutgoingClient::starttlsDecision()
{
    QFETCH(KorviConfiguration::StreamSecurityMode, mode);
    QFETCH(int, offer);
    QFETCH(bool, tlsAvailable);
    QFETCH(StarttlsDecision, decision);
    QCOMPARE(decideStarttls(mode, offer, tlsAvailable), decision);
}

// No display is needed, but the `QCoreApplication` this creates is: the timers in `deadlines()`
// only fire while an event loop runs.
QTEST_GUILESS_MAIN(tst_OutgoingClient)
#include "tst_outgoingclient.moc"
