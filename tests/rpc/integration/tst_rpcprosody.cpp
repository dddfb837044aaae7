// SPDX-License-Identifier: LGPL-2.1-or-later
// Jabber-RPC through a real Prosody: slixmpp's xep_0009 plugin calls Korvi's interfaces with every
// value type and gets hostile calls refused (deep nesting, deleteLater, bad names, wrong
// arguments, refused callers); Korvi calls slixmpp (result, fault, stanza error, timeout) and
// another Korvi client; the nested loop of a call serves a call that comes in meanwhile and ends
// cleanly when the client disconnects or is destroyed.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviinvokable.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirpciq.h"
#include "korvirpcmanager.h"
#include "korvistanza.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTextStream>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

// The limit in milliseconds for connecting and for conditions waited on. It does not bound the
// remote calls, whose own time limit the last test measures.
constexpr int TimeoutMs = 20'000;

// Echoes what it is given; counts who calls.
class Echo : public KorviInvokable
{
    Q_OBJECT

public:
    // Notes the JID before it agrees, so the list shows who was checked and how often. A new Echo
    // is made for each test, which starts the list empty.
    bool isCallerPermitted(const QString &jid) override
    {
        callers.append(jid);
        return true;
    }

    QStringList callers;
    QList<QVariant> received;

public Q_SLOTS:
    // The parameters cover eight value types. Incoming values must fit these types, and the
    // returned list goes back to the caller as one array.
    QVariantList all(int number, bool flag, const QString &text, double real,
                     const QByteArray &bytes, const QDateTime &when, const QVariantMap &map,
                     const QVariantList &list)
    {
        // Keeps the arguments as the slot received them, so a test can tell a wrong conversion on
        // the way in from one on the way out.
        received = {number, flag, text, real, bytes, when, map, list};
        return received;
    }
    // The 64-bit parameter matters: the test passes 5000000000, which does not fit into 32 bits,
    // and expects twice that back.
    qlonglong doubled(qlonglong value) { return value * 2; }
    // An invalid variant stands for "no value" and reaches the caller as nil.
    QVariant nothing() { return {}; }
};

class Calculator : public KorviInvokable
{
    Q_OBJECT

public:
    bool isCallerPermitted(const QString &) override { return true; }

public Q_SLOTS:
    // Two ints and nothing else: a call with a double is answered with a fault that quotes this
    // signature, not rounded to fit.
    int add(int a, int b) { return a + b; }
};

// Permits nobody.
class Vault : public KorviInvokable
{
    Q_OBJECT

public:
    bool isCallerPermitted(const QString &) override { return false; }

public Q_SLOTS:
    // Gives the slot a result worth noticing, though the tests expect a "forbidden" error in its
    // place.
    QString open() { return u"treasure"_s; }
};

// A Korvi client with the RPC manager as the one extension added here. It holds what is needed to
// connect, and collects errors for the failure messages of the tests.
struct Client
{
    Client(const KorviTest::ProsodyServer &server, const QString &user)
        : client(KorviClient::NoManagers)
        , rpc(new KorviRpcManager)
    {
        // The password follows the same "secret-" plus user name pattern that initTestCase()
        // registers; change both together.
        config = server.clientConfiguration(user, u"secret-"_s + user);
        config.setResource(u"rpc"_s);
        client.addExtension(rpc);
    }

    bool connect() { return KorviTest::connectClient(client, config, TimeoutMs, &errors); }

    // Asks the client and not the config member, so the address is the one the client itself
    // holds.
    QString jid() const { return client.configuration().jid(); }

    KorviClient client;
    KorviRpcManager *rpc;
    KorviConfiguration config;
    QStringList errors;
};

// Cuts the "params" element out of a stored call, so that the peer can send it inside a call of
// its own with a new id and a valid method name.
QString paramsOf(const QString &fixture)
{
    QFile file(KorviTest::dataPath(u"rpc/"_s + fixture));
    if (!file.open(QIODevice::ReadOnly)) {
        // Ends the program instead of failing a test, because a helper that returns a string has
        // no other way to stop its caller.
        qFatal("Cannot read %s", qPrintable(fixture));
    }
    const auto iq = KorviTest::xmlToDom(QString::fromUtf8(file.readAll()));
    const auto params = iq.firstChildElement(u"query"_s)
                            .firstChildElement(u"methodCall"_s)
                            .firstChildElement(u"params"_s);
    QString xml;
    QTextStream stream(&xml);
    // An indent of -1 makes Qt add no whitespace, so the values are passed on without extra text
    // between the elements.
    params.save(stream, -1);
    return xml;
}

// Gives the expected values in the notation of the peer, a pair of type name and value. Text that
// is not a JSON array yields an empty array.
QJsonArray json(const char *text)
{
    return QJsonDocument::fromJson(text).array();
}

} // namespace

class tst_RpcProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void slixmppCallsEveryType();
    void slixmppCallsRefused_data();
    void slixmppCallsRefused();
    void callsToSlixmpp();
    void callsBetweenKorviClients();
    void answerFromAnotherSender();
    void incomingCallDuringCall();
    void disconnectDuringCall();
    void clientDestroyedDuringCall();
    void timeout();

private:
    QJsonObject slixmppCall(const QJsonObject &command);

    // One server serves the whole run, while Alice and Carol are made anew for each test. Declared
    // first, it is destroyed last and outlives both of them.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviTest::PythonPeer> m_carol;
    QString m_carolJid;
    std::unique_ptr<Client> m_alice;
    // Not owned through these pointers: init() makes the three interfaces children of Alice's
    // client, which deletes them. They are valid from init() until cleanup() resets Alice.
    Echo *m_echo = nullptr;
    Calculator *m_calculator = nullptr;
    Vault *m_vault = nullptr;
};

void tst_RpcProsody::initTestCase()
{
    // The two types are arguments of the manager's signals. A signal spy stores such arguments in
    // variants and needs the types to be known for that.
    qRegisterMetaType<KorviRpcResponseIq>();
    qRegisterMetaType<KorviRpcErrorIq>();
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

// The order counts: the interfaces are added before Alice connects, so no call can reach her
// without them, and Carol comes last because her calls go to Alice.
void tst_RpcProsody::init()
{
    m_alice = std::make_unique<Client>(m_server, u"alice"_s);
    m_echo = new Echo;
    m_calculator = new Calculator;
    m_vault = new Vault;
    for (auto *interface :
         std::initializer_list<KorviInvokable *> {m_echo, m_calculator, m_vault}) {
        // Parenting hands the object to the client. Deleting one earlier is still fine, since a
        // QObject leaves its parent's list when it is destroyed.
        interface->setParent(&m_alice->client);
        m_alice->rpc->addInvokableInterface(interface);
    }
    QVERIFY2(m_alice->connect(), qPrintable(m_alice->errors.join(u'\n')));

    m_carol = std::make_unique<KorviTest::PythonPeer>();
    QVERIFY(m_carol->start(KorviTest::dataPath(u"rpc/slixmpp_rpc_peer.py"_s),
                           {m_server.host(), QString::number(m_server.c2sPort()),
                            u"carol@localhost/slix"_s, u"secret-carol"_s,
                            m_server.caCertificatePath()}));
    // The peer reports its full JID once it is ready. An empty one means that the report did not
    // come, and its output then explains the failure.
    m_carolJid = m_carol->take(u"ready"_s)[u"jid"].toString();
    QVERIFY2(!m_carolJid.isEmpty(), qPrintable(m_carol->output()));
}

void tst_RpcProsody::cleanup()
{
    // init() can fail before it creates Carol, and cleanup() runs even then.
    if (m_carol) {
        m_carol->send({{u"do"_s, u"quit"_s}});
        QVERIFY2(m_carol->waitForFinished(), qPrintable(m_carol->output()));
        m_carol.reset();
    }
    m_alice.reset();
}

void tst_RpcProsody::cleanupTestCase()
{
    m_server.stop();
}

// Sends one command to the peer and returns its report on the answer. Alice lives in this same
// thread, so her events have to be handled during take() for the call to be served. An empty
// object means no report, which callers check first.
QJsonObject tst_RpcProsody::slixmppCall(const QJsonObject &command)
{
    auto full = command;
    full[u"do"_s] = u"rpc"_s;
    // Fills in Alice as the default receiver, so a command may name another one.
    if (!full.contains(u"to"_s)) {
        full[u"to"_s] = m_alice->jid();
    }
    m_carol->send(full);
    return m_carol->take(u"rpc-reply"_s);
}

void tst_RpcProsody::slixmppCallsEveryType()
{
    const auto reply = slixmppCall({{u"method"_s, u"Echo.all"_s}, {u"args"_s, u"every-type"_s}});
    QVERIFY2(!reply.isEmpty(), qPrintable(m_carol->output()));
    QCOMPARE(reply[u"kind"].toString(), u"response"_s);

    // What Korvi's slot was given, typed as its parameters.
    QCOMPARE(m_echo->received.size(), 8);
    QCOMPARE(m_echo->received[0], QVariant(7));
    QCOMPARE(m_echo->received[1], QVariant(true));
    QCOMPARE(m_echo->received[2], QVariant(u"text & <markup>"_s));
    QCOMPARE(m_echo->received[3], QVariant(2.5));
    // The literal is split because "b" is a hex digit and would otherwise become part of the \xff
    // escape. The length of 6 is given because the data starts with a zero byte, which would end a
    // C string at once.
    QCOMPARE(m_echo->received[4],
             QVariant(QByteArray("\x00\x01\xff"
                                 "bin",
                                 6)));
    QCOMPARE(m_echo->received[5], QVariant(QDateTime(QDate(2024, 1, 2), QTime(13, 45), Qt::UTC)));
    QCOMPARE(m_echo->received[6],
             QVariant(QVariantMap {
                 {u"name"_s, u"x"_s},
                 {u"count"_s, 3},
                 {u"nested"_s, QVariantMap {{u"list"_s, QVariantList {1, u"two"_s}}}}}));
    QCOMPARE(m_echo->received[7], QVariant(QVariantList {1, u"two"_s, false}));
    // The caller as the permission check saw it: the normalised full JID.
    QCOMPARE(m_echo->callers, QStringList {m_carolJid});

    // What slixmpp read back: one array of the same values.
    const auto values = reply[u"values"].toArray();
    // The slot's list of eight is a single return value, so the peer sees one array and not eight
    // separate values.
    QCOMPARE(values.size(), 1);
    const auto returned = values[0].toArray();
    QVERIFY2(returned[0].toString() == u"array"_s, qPrintable(reply[u"xml"].toString()));
    // These are the same values in wire form: the six bytes appear as "AAH/Ymlu", and the date and
    // time have no zone. Pairs are nested wherever a struct or an array holds further values.
    const auto expected = json(R"([["int", 7], ["bool", true], ["str", "text & <markup>"],
        ["float", 2.5], ["base64", "AAH/Ymlu"], ["dateTime", "20240102T13:45:00"],
        ["struct", {"count": ["int", 3], "name": ["str", "x"],
                    "nested": ["struct", {"list": ["array", [["int", 1], ["str", "two"]]]}]}],
        ["array", [["int", 1], ["str", "two"], ["bool", false]]]])");
    QCOMPARE(returned[1].toArray(), expected);

    // nil comes back as nil; a 64-bit integer goes out and back as i8, which slixmpp cannot read.
    const auto nothing = slixmppCall({{u"method"_s, u"Echo.nothing"_s}, {u"args"_s, u"none"_s}});
    QCOMPARE(nothing[u"values"].toArray(), json(R"([["nil", null]])"));
    // The parameters go in as raw XML here, because the i8 type is not one the peer's library
    // handles. For the same reason the answer is looked up in the XML text and not in the values.
    const auto doubled
        = slixmppCall({{u"method"_s, u"Echo.doubled"_s},
                       {u"params"_s,
                        u"<params xmlns='jabber:iq:rpc'><param><value><i8>5000000000</i8></value>"
                        "</param></params>"_s}});
    QCOMPARE(doubled[u"kind"].toString(), u"response"_s);
    QVERIFY2(doubled[u"xml"].toString().contains(u"<i8>10000000000</i8>"_s),
             qPrintable(doubled[u"xml"].toString()));
}

// The "kind" column tells three outcomes apart: an error stanza with a condition, a fault with a
// code, and a normal response. An empty condition or a code of 0 means that the column does not
// apply.
void tst_RpcProsody::slixmppCallsRefused_data()
{
    QTest::addColumn<QJsonObject>("call");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<int>("faultCode");

    const auto call = [](const QString &method, const QString &args) {
        return QJsonObject {{u"method"_s, method}, {u"args"_s, args}};
    };
    // A slot inherited from QObject must look as if it did not exist. It gets the same condition
    // as the unknown interface further down.
    QTest::newRow("deleteLater") << call(u"Calculator.deleteLater"_s, u"none"_s) << u"error"_s
                                 << u"item-not-found"_s << 0;
    QTest::newRow("interfaces") << call(u"Calculator.interfaces"_s, u"none"_s) << u"error"_s
                                << u"item-not-found"_s << 0;
    QTest::newRow("unknown interface")
        << call(u"Abacus.add"_s, u"two-ints"_s) << u"error"_s << u"item-not-found"_s << 0;
    QTest::newRow("refused caller")
        << call(u"Vault.open"_s, u"none"_s) << u"error"_s << u"forbidden"_s << 0;
    // Vault has no such method, yet the answer is "forbidden" and not "item-not-found". The caller
    // is checked before the method is looked up, so a refused caller does not learn which methods
    // exist.
    QTest::newRow("refused caller, unlisted method")
        << call(u"Vault.steal"_s, u"none"_s) << u"error"_s << u"forbidden"_s << 0;
    // A name consists of an interface and a method joined by one dot. Too few or too many dots
    // make the request malformed, which differs from naming something unknown.
    QTest::newRow("no dot") << call(u"add"_s, u"two-ints"_s) << u"error"_s << u"bad-request"_s << 0;
    QTest::newRow("two dots") << call(u"Calculator.add.more"_s, u"two-ints"_s) << u"error"_s
                              << u"bad-request"_s << 0;
    // The method exists and Echo permits its callers, so the refusal comes from the parameters.
    // The same holds for the next row.
    QTest::newRow("deep nesting") << QJsonObject {{u"method"_s, u"Echo.nothing"_s},
                                                  {u"params"_s, paramsOf(u"call-deep.xml"_s)}}
                                  << u"error"_s << u"bad-request"_s << 0;
    QTest::newRow("bad base64") << QJsonObject {{u"method"_s, u"Echo.nothing"_s},
                                                {u"params"_s, paramsOf(u"call-bad-base64.xml"_s)}}
                                << u"error"_s << u"bad-request"_s << 0;
    // The method and the caller are fine but the argument types are not, and that is answered with
    // a fault inside a response, not with an error stanza.
    QTest::newRow("an int and a double")
        << call(u"Calculator.add"_s, u"int-and-double"_s) << u"fault"_s << QString() << -32602;
    QTest::newRow("nil argument") << call(u"Echo.doubled"_s, u"nil"_s) << u"fault"_s << QString()
                                  << -32602;
    // The control case: without it, a peer or server that failed every call could pass for correct
    // refusals.
    QTest::newRow("permitted and right")
        << call(u"Calculator.add"_s, u"two-ints"_s) << u"response"_s << QString() << 0;
}

void tst_RpcProsody::slixmppCallsRefused()
{
    QFETCH(QJsonObject, call);
    QFETCH(QString, kind);
    QFETCH(QString, condition);
    QFETCH(int, faultCode);

    // Becomes null when the object is destroyed, which a plain pointer would not show.
    QPointer<Calculator> calculator = m_calculator;
    const auto reply = slixmppCall(call);
    QVERIFY2(!reply.isEmpty(), qPrintable(m_carol->output()));
    QCOMPARE(reply[u"kind"].toString(), kind);
    QCOMPARE(reply[u"condition"].toString(), condition);
    if (kind == u"fault") {
        const auto fault = reply[u"fault"].toObject();
        QCOMPARE(fault[u"code"].toInt(), faultCode);
        QVERIFY2(fault[u"string"].toString().contains(u"takes"_s),
                 qPrintable(fault[u"string"].toString()));
    }
    if (kind == u"error") {
        // The refusal echoes the call.
        QVERIFY2(reply[u"xml"].toString().contains(call[u"method"].toString()),
                 qPrintable(reply[u"xml"].toString()));
    }
    if (kind == u"response") {
        QCOMPARE(reply[u"values"].toArray(), json(R"([["int", 5]])"));
    }
    // deleteLater() merely posts an event. Delivering the pending ones now makes a deletion that
    // slipped through take effect before the pointer is tested.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(calculator);
}

void tst_RpcProsody::callsToSlixmpp()
{
    auto *rpc = m_alice->rpc;
    // The counts below add up over the test. A fault arrives as a response and raises the first
    // spy to 2, while an error stanza raises the second.
    QSignalSpy responses(rpc, &KorviRpcManager::rpcCallResponse);
    QSignalSpy errors(rpc, &KorviRpcManager::rpcCallError);

    const auto echoed = rpc->callRemoteMethod(m_carolJid, u"Slix.echo"_s,
                                              QVariantList {1, u"two"_s}, QVariant(), 3);
    QVERIFY2(!echoed.failed, qPrintable(echoed.errorText));
    // The peer returns its first argument, so the list comes back alone, without the 3.
    QCOMPARE(echoed.value, QVariant(QVariantList {1, u"two"_s}));
    // The empty second argument was left out.
    const auto call = m_carol->take(u"rpc-call"_s);
    QCOMPARE(call[u"method"].toString(), u"Slix.echo"_s);
    QCOMPARE(call[u"from"].toString(), m_alice->jid());
    // Two values arrive, although three were passed: the 3 moves up into the place of the empty
    // one.
    QCOMPARE(call[u"values"].toArray(),
             json(R"([["array", [["int", 1], ["str", "two"]]], ["int", 3]])"));
    QCOMPARE(responses.size(), 1);

    const auto fault = rpc->callRemoteMethod(m_carolJid, u"Slix.fault"_s);
    QVERIFY(fault.failed);
    QCOMPARE(fault.failure, KorviRemoteCallResult::Fault);
    QCOMPARE(fault.faultCode, 4);
    QCOMPARE(fault.faultString, u"Too many parameters"_s);
    QCOMPARE(responses.size(), 2);

    const auto refused = rpc->callRemoteMethod(m_carolJid, u"Slix.error"_s, true);
    QVERIFY(refused.failed);
    QCOMPARE(refused.failure, KorviRemoteCallResult::StanzaError);
    QCOMPARE(refused.errorType, int(KorviStanza::Error::Cancel));
    // For a stanza error the text holds the name of the condition, whereas a fault has its own
    // code and string.
    QCOMPARE(refused.errorText, u"item-not-found"_s);
    QCOMPARE(errors.size(), 1);

    // An address nobody is online at: the server's error answers the call.
    const auto offline = rpc->callRemoteMethod(u"bob@localhost/nowhere"_s, u"Slix.echo"_s, 1);
    QVERIFY(offline.failed);
    QCOMPARE(offline.failure, KorviRemoteCallResult::StanzaError);
    QCOMPARE(offline.errorText, u"service-unavailable"_s);
}

void tst_RpcProsody::callsBetweenKorviClients()
{
    Client bob(m_server, u"bob"_s);
    QVERIFY2(bob.connect(), qPrintable(bob.errors.join(u'\n')));

    // Both clients share this thread. While Bob waits, the nested loop of his call also runs
    // Alice's side, and without it she could not answer.
    const auto sum = bob.rpc->callRemoteMethod(m_alice->jid(), u"Calculator.add"_s, 2, 3);
    QVERIFY2(!sum.failed, qPrintable(sum.errorText));
    QCOMPARE(sum.value, QVariant(5));

    const auto mismatch = bob.rpc->callRemoteMethod(m_alice->jid(), u"Calculator.add"_s, 2, 3.5);
    QCOMPARE(mismatch.failure, KorviRemoteCallResult::Fault);
    QCOMPARE(mismatch.faultCode, -32602);
    // The text lists the expected types first and the given ones second, with 3.5 counted as a
    // double.
    QCOMPARE(mismatch.faultString, u"Calculator.add takes (int, int), not (int, double)"_s);

    const auto forbidden = bob.rpc->callRemoteMethod(m_alice->jid(), u"Vault.open"_s);
    QCOMPARE(forbidden.failure, KorviRemoteCallResult::StanzaError);
    QCOMPARE(forbidden.errorType, int(KorviStanza::Error::Auth));
    QCOMPARE(forbidden.errorText, u"forbidden"_s);

    // The name has no dot. The error type Modify tells the caller to change the request, unlike
    // the Auth of the refusal above.
    const auto badName = bob.rpc->callRemoteMethod(m_alice->jid(), u"Calculator"_s);
    QCOMPARE(badName.failure, KorviRemoteCallResult::StanzaError);
    QCOMPARE(badName.errorType, int(KorviStanza::Error::Modify));

    // An interface that is gone is no longer called.
    delete m_calculator;
    // cleanup() does not touch this pointer, but it would otherwise keep the address of a deleted
    // object.
    m_calculator = nullptr;
    const auto gone = bob.rpc->callRemoteMethod(m_alice->jid(), u"Calculator.add"_s, 2, 3);
    QCOMPARE(gone.failure, KorviRemoteCallResult::StanzaError);
    QCOMPARE(gone.errorText, u"item-not-found"_s);
}

void tst_RpcProsody::answerFromAnotherSender()
{
    Client bob(m_server, u"bob"_s);
    QVERIFY2(bob.connect(), qPrintable(bob.errors.join(u'\n')));
    QSignalSpy responses(m_alice->rpc, &KorviRpcManager::rpcCallResponse);

    // While Alice waits: Bob answers her call in Carol's stead, then Carol answers.
    bool forged = false;
    // Runs once the call below has entered its nested loop. Capturing locals by reference works
    // because this function is still waiting in that call.
    QTimer::singleShot(0, this, [&] {
        const auto call = m_carol->take(u"rpc-call"_s);
        KorviRpcResponseIq answer;
        // Uses the id and receiver of the real call, so the sender is what sets this answer apart
        // from a valid one.
        answer.setId(call[u"id"].toString());
        answer.setTo(m_alice->jid());
        answer.setValues({666});
        bob.client.send(std::move(answer));
        // Waits until Alice has received the forged answer before Carol is told to reply. Without
        // this the real answer could come first and the test would prove nothing.
        forged = KorviTest::waitUntil([&] { return responses.size() == 1; }, TimeoutMs);
        m_carol->send({{u"do"_s, u"rpc-answer"_s}, {u"id"_s, call[u"id"]}, {u"value"_s, 42}});
    });
    const auto result = m_alice->rpc->callRemoteMethod(m_carolJid, u"Slix.hold"_s);
    QVERIFY(forged);
    QVERIFY2(!result.failed, qPrintable(result.errorText));
    // The value is Carol's 42 and not Bob's 666, so an answer has to match the address called as
    // well as the id.
    QCOMPARE(result.value, QVariant(42));
    // The signal reports both answers, including the one that did not end the call. A receiver of
    // the signal has to look at the sender itself.
    QCOMPARE(responses.size(), 2);
    QCOMPARE(responses.first().first().value<KorviRpcResponseIq>().from(), bob.jid());
}

void tst_RpcProsody::incomingCallDuringCall()
{
    // slixmpp calls Alice's Calculator.add back before it answers: Alice's nested loop serves it.
    const auto result = m_alice->rpc->callRemoteMethod(m_carolJid, u"Slix.callback"_s);
    QVERIFY2(!result.failed, qPrintable(result.errorText + m_carol->output()));
    // The 5 is the sum from Alice's own Calculator, passed through the peer and back. If her loop
    // did not serve calls while waiting, both sides would wait for each other.
    QCOMPARE(result.value, QVariant(5));
    const auto reply = m_carol->take(u"rpc-call"_s);
    QCOMPARE(reply[u"method"].toString(), u"Slix.callback"_s);
}

void tst_RpcProsody::disconnectDuringCall()
{
    // The delay lets the call get into its nested loop first, and the peer does not answer this
    // method, so the disconnect is what ends the wait.
    QTimer::singleShot(300, &m_alice->client, [this] { m_alice->client.disconnectFromServer(); });
    QElapsedTimer timer;
    timer.start();
    const auto result = m_alice->rpc->callRemoteMethod(m_carolJid, u"Slix.silent"_s);
    QVERIFY(result.failed);
    QCOMPARE(result.failure, KorviRemoteCallResult::NoAnswer);
    // Well below the 29 seconds the timeout test sees at least, so the wait ended with the
    // disconnect and did not simply run out.
    QVERIFY2(timer.elapsed() < 10'000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!result.errorText.isEmpty());

    // A call on the disconnected client fails at once.
    const auto offline = m_alice->rpc->callRemoteMethod(m_carolJid, u"Slix.echo"_s, 1);
    QCOMPARE(offline.failure, KorviRemoteCallResult::NoAnswer);
}

void tst_RpcProsody::clientDestroyedDuringCall()
{
    // Created on the heap and without the Client helper, because it has to be deleted in the
    // middle of the call.
    auto *client = new KorviClient(KorviClient::NoManagers);
    auto *rpc = new KorviRpcManager;
    client->addExtension(rpc);
    auto config = m_server.clientConfiguration(u"bob"_s, u"secret-bob"_s);
    client->connectToServer(config);
    QVERIFY(KorviTest::waitUntil([&] { return client->isConnected(); }, TimeoutMs));

    // The timer's context is the test object, not the client that its function deletes.
    QTimer::singleShot(300, this, [client] { delete client; });
    const auto result = rpc->callRemoteMethod(m_carolJid, u"Slix.silent"_s);
    // The result is a value of its own and can be read after the client is gone; client and rpc
    // are not used again from here on.
    QVERIFY(result.failed);
    QCOMPARE(result.failure, KorviRemoteCallResult::NoAnswer);
}

void tst_RpcProsody::timeout()
{
    QElapsedTimer timer;
    timer.start();
    const auto result = m_alice->rpc->callRemoteMethod(m_carolJid, u"Slix.silent"_s);
    QVERIFY(result.failed);
    QCOMPARE(result.failure, KorviRemoteCallResult::Timeout);
    // The lower bound shows that the call really waited and did not fail early for another reason,
    // which makes this test take about half a minute.
    QVERIFY(timer.elapsed() >= 29'000);
    // The client still works afterwards.
    const auto echoed = m_alice->rpc->callRemoteMethod(m_carolJid, u"Slix.echo"_s, 1);
    // A timeout ends the one call and not the connection, so the next call gets its own answer.
    QCOMPARE(echoed.value, QVariant(1));
}

// The clients need an event loop but no GUI, so the test also runs on machines without a display.
QTEST_GUILESS_MAIN(tst_RpcProsody)
#include "tst_rpcprosody.moc"
