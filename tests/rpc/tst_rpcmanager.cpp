// SPDX-License-Identifier: LGPL-2.1-or-later
// The RPC manager without a server: what it announces, which stanzas it takes, the caller address
// its interfaces are asked about, the interface a class name reaches, and calls that cannot be
// sent. Serving and calling over a real server are in integration/tst_rpcprosody.cpp.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoidentity.h"
#include "korviinvokable.h"
#include "korvirpciq.h"
#include "korvirpcmanager.h"
#include "korvitestsupport.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;

namespace {

// Records whom it is asked about and refuses everybody.
class Guard : public KorviInvokable
{
    Q_OBJECT

public:
    // The name tells instances apart in a test; both remain of class Guard, which is what a call
    // addresses.
    explicit Guard(QString name = {})
        : name(std::move(name))
    { }

    // Recording comes before refusing, so the length of asked shows how many calls got as far as
    // an interface, even though none is allowed to run.
    bool isCallerPermitted(const QString &jid) override
    {
        asked.append(jid);
        return false;
    }

    QString name;
    QStringList asked;

public Q_SLOTS:
    // Gives the default method of callFrom() a real slot to name. Since permission is refused, its
    // value is not expected anywhere.
    int secret() { return 42; }
};

// Builds a call as if it had been received. The sender is passed on unchanged, so any normalising
// seen later was done by the manager.
KorviRpcInvokeIq callFrom(const QString &from, const QString &method = u"Guard.secret"_s)
{
    KorviRpcInvokeIq call;
    call.setFrom(from);
    call.setMethod(method);
    return call;
}

} // namespace

// Drives a KorviRpcManager directly, with stanzas and call objects built in the test. Guard
// reveals which calls reach an interface and under what address; the last tests take the outgoing
// side, where a call must fail without waiting.
class tst_RpcManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void discovery();
    void handledStanzas_data();
    void handledStanzas();
    void callerIsNormalised_data();
    void callerIsNormalised();
    void senderlessCallComesFromOwnAccount();
    void interfaceByClassName();
    void callsThatCannotBeSent();
    void callDeletedWhenItFailsAtOnce_data();
    void callDeletedWhenItFailsAtOnce();
};

void tst_RpcManager::initTestCase()
{
    // QSignalSpy stores signal arguments as QVariants, so the types carried by the two spied
    // signals are registered before any test runs.
    qRegisterMetaType<KorviRpcResponseIq>();
    qRegisterMetaType<KorviRpcErrorIq>();
}

void tst_RpcManager::discovery()
{
    KorviRpcManager manager;
    QCOMPARE(manager.discoveryFeatures(), QList<QString> {u"jabber:iq:rpc"_s});
    QCOMPARE(manager.discoveryIdentities(),
             QList<KorviDiscoIdentity> {KorviDiscoIdentity(u"automation"_s, u"rpc"_s)});
}

void tst_RpcManager::handledStanzas_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("handled");
    QTest::addColumn<int>("responses");
    QTest::addColumn<int>("errors");

    // Shared by several rows, so that these differ in the stanza around the payload and not in the
    // payload itself.
    const auto query = u"<query xmlns='jabber:iq:rpc'><methodResponse><params><param><value>"
                       "<i4>1</i4></value></param></params></methodResponse></query>"_s;
    const auto error = u"<error type='cancel'><item-not-found "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s;
    // Handled means that the manager took the stanza, not that the call succeeded: Guard refuses
    // this caller and the row still expects true, with neither signal emitted.
    QTest::newRow("call") << u"<iq type='set' id='1' from='a@b/c'><query xmlns='jabber:iq:rpc'>"
                             "<methodCall><methodName>Guard.secret</methodName></methodCall>"
                             "</query></iq>"_s
                          << true << 0 << 0;
    QTest::newRow("response") << u"<iq type='result' id='2'>"_s + query + u"</iq>"_s << true << 1
                              << 0;
    QTest::newRow("error") << u"<iq type='error' id='3'>"_s + query + error + u"</iq>"_s << true
                           << 0 << 1;
    // Differs from the row above by the missing query element. Without it nothing marks the error
    // as belonging to RPC, so it is left for others.
    QTest::newRow("error without the call")
        << u"<iq type='error' id='3'>"_s + error + u"</iq>"_s << false << 0 << 0;
    // The payload is a valid RPC one here and in the next row; the iq type and then the element
    // name are what rule the stanza out.
    QTest::newRow("get") << u"<iq type='get' id='4'>"_s + query + u"</iq>"_s << false << 0 << 0;
    QTest::newRow("message") << u"<message type='set'>"_s + query + u"</message>"_s << false << 0
                             << 0;
    QTest::newRow("other payload") << u"<iq type='set' id='5'><query xmlns='jabber:iq:version'/>"
                                      "</iq>"_s
                                   << false << 0 << 0;
}

void tst_RpcManager::handledStanzas()
{
    QFETCH(QString, xml);
    QFETCH(bool, handled);
    QFETCH(int, responses);
    QFETCH(int, errors);

    KorviRpcManager manager;
    Guard guard;
    manager.addInvokableInterface(&guard);
    // The spies must exist before handleStanza(), as their counts are compared right after it
    // returns.
    QSignalSpy responseSpy(&manager, &KorviRpcManager::rpcCallResponse);
    QSignalSpy errorSpy(&manager, &KorviRpcManager::rpcCallError);
    QCOMPARE(manager.handleStanza(xmlToDom(xml)), handled);
    QCOMPARE(responseSpy.size(), responses);
    QCOMPARE(errorSpy.size(), errors);
    // Skipped when no response is expected, because first() on an empty spy is not allowed. The i4
    // element with text 1 arrives as the int 1.
    if (responses) {
        QCOMPARE(responseSpy.first().first().value<KorviRpcResponseIq>().values(),
                 QList<QVariant> {1});
    }
}

void tst_RpcManager::callerIsNormalised_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("caller");

    QTest::newRow("full JID") << u"Alice@Example.ORG/Phone"_s << u"alice@example.org/Phone"_s;
    QTest::newRow("bare JID") << u"BOB@example.org"_s << u"bob@example.org"_s;
    QTest::newRow("domain") << u"Service.Example.org"_s << u"service.example.org"_s;
    // With no @ the part before the slash is a domain, so Example.org is lowered and Bot stays as
    // it is.
    QTest::newRow("domain with resource") << u"Example.org/Bot"_s << u"example.org/Bot"_s;
}

void tst_RpcManager::callerIsNormalised()
{
    QFETCH(QString, from);
    QFETCH(QString, caller);

    KorviRpcManager manager;
    Guard guard;
    manager.addInvokableInterface(&guard);
    manager.invokeInterfaceMethod(callFrom(from));
    // Comparing the whole list also checks that the interface is asked exactly once per call.
    QCOMPARE(guard.asked, QStringList {caller});
}

void tst_RpcManager::senderlessCallComesFromOwnAccount()
{
    KorviClient client(KorviClient::NoManagers);
    client.configuration().setJid(u"Carol@Localhost/desk"_s);
    auto *manager = new KorviRpcManager;
    client.addExtension(manager);
    Guard guard;
    manager->addInvokableInterface(&guard);
    manager->invokeInterfaceMethod(callFrom({}));
    // An empty sender is replaced by the account's own bare address: Carol@Localhost/desk loses
    // its resource and is lowered to carol@localhost.
    QCOMPARE(guard.asked, QStringList {u"carol@localhost"_s});

    // Names that do not split into exactly two parts never reach an interface.
    for (const auto &method : {u"Guard"_s, u"Guard.secret.x"_s, u".Guard"_s, QString()}) {
        manager->invokeInterfaceMethod(callFrom(u"dave@localhost/x"_s, method));
    }
    // The single entry is the one from the senderless call; any of the four malformed names
    // getting through would have added dave@localhost/x.
    QCOMPARE(guard.asked.size(), 1);
}

void tst_RpcManager::interfaceByClassName()
{
    KorviRpcManager manager;
    Guard first(u"first"_s);
    Guard second(u"second"_s);
    manager.addInvokableInterface(&first);
    manager.addInvokableInterface(&second);
    // Adding a null interface must leave the existing registration alone: the call below still
    // reaches second.
    manager.addInvokableInterface(nullptr);
    manager.invokeInterfaceMethod(callFrom(u"a@b/c"_s));
    // Both objects share the class name Guard, and the one added later takes the calls.
    QVERIFY(first.asked.isEmpty());
    QCOMPARE(second.asked.size(), 1);
    // Class names are matched with case, so guard finds nothing and the count stays at 1.
    manager.invokeInterfaceMethod(callFrom(u"a@b/c"_s, u"guard.secret"_s));
    QCOMPARE(second.asked.size(), 1);
}

void tst_RpcManager::callsThatCannotBeSent()
{
    // A manager that was not added to a client has nothing to send through, and reports this as
    // NoAnswer instead of blocking.
    KorviRpcManager alone;
    const auto withoutClient = alone.callRemoteMethod(u"bob@localhost/x"_s, u"A.b"_s, 1);
    QVERIFY(withoutClient.failed);
    QCOMPARE(withoutClient.failure, KorviRemoteCallResult::NoAnswer);

    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviRpcManager;
    client.addExtension(manager);
    QElapsedTimer timer;
    timer.start();
    const auto disconnected = manager->callRemoteMethod(u"bob@localhost/x"_s, u"A.b"_s, 1);
    QVERIFY(disconnected.failed);
    QCOMPARE(disconnected.failure, KorviRemoteCallResult::NoAnswer);
    QVERIFY2(!disconnected.errorText.isEmpty(), "a failure says what went wrong");
    // The bound of 5,000 ms shows that an unconnected client fails the call promptly, not after
    // waiting for a reply that cannot come.
    QVERIFY(timer.elapsed() < 5'000);

    const auto withoutAddress = manager->callRemoteMethod(QString(), u"A.b"_s);
    QCOMPARE(withoutAddress.failure, KorviRemoteCallResult::NoAnswer);
}

void tst_RpcManager::callDeletedWhenItFailsAtOnce_data()
{
    // Two ways to fail at once: a null client, and a client that exists but was never connected.
    QTest::addColumn<bool>("withClient");
    QTest::newRow("without client") << false;
    QTest::newRow("not connected") << true;
}

// A slot of callDone() deletes the call, which has failed before call() could wait: call() still
// returns a failure, and reads nothing of the call.
void tst_RpcManager::callDeletedWhenItFailsAtOnce()
{
    QFETCH(bool, withClient);
    KorviClient client(KorviClient::NoManagers);
    // The QPointer lets the test see that the slot really destroyed the call.
    QPointer<KorviRemoteMethod> method =
        new KorviRemoteMethod(u"bob@localhost/x"_s, u"A.b"_s, {}, withClient ? &client : nullptr);
    // Sender and receiver share a thread, so the lambda runs inside the emission, while call() is
    // still on the stack. That also keeps the captured reference to method valid.
    connect(method, &KorviRemoteMethod::callDone, this, [&] { delete method.data(); });
    // The result is returned by value and stays readable after the object that produced it is
    // gone.
    const auto result = method->call();
    QVERIFY(!method);
    QVERIFY(result.failed);
    QCOMPARE(result.failure, KorviRemoteCallResult::NoAnswer);
}

// Creates a QCoreApplication, which is enough here as nothing needs a GUI. The moc file included
// next is required because classes with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(tst_RpcManager)
#include "tst_rpcmanager.moc"
