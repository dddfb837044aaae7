// SPDX-License-Identifier: LGPL-2.1-or-later
// The server core over loopback: routing between bound client streams, the answers to what cannot
// be delivered, the conflict rule for a full JID bound twice, the registry when streams end, the
// extensions in priority order with their start and stop, the listeners with their TLS material,
// statistics, the logger, and the bytes of a passed-on stanza.

#include "korviincomingclient.h"
#include "korvimessage.h"
#include "korviserver.h"
#include "korviserverextension.h"
#include "korviserverstream_p.h"
#include "korvisignaldeleter.h"
#include "korvisslserver.h"
#include "korvitestcertificates.h"
#include "korvitestserver.h"
#include "korvitestwait.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::RawSession;
using KorviTest::TestServer;

namespace {

// The upper bound for waiting on something that must happen. The waits end as soon as it does, so
// only a failing run takes this long.
constexpr int TimeoutMs = 10'000;

const auto Alice = u"alice"_s;
const auto AlicePassword = u"secret"_s;
const auto Bob = u"bob"_s;
const auto BobPassword = u"hunter2"_s;

// An extension that writes what happens to it into a shared journal as "name:event".
class JournalExtension : public KorviServerExtension
{
    Q_OBJECT
    Q_CLASSINFO("ExtensionName", "journal")

public:
    // The journal is shared and not owned: several extensions append to one list, so its order is
    // the order of the calls across all of them. It must outlive each call into the extension.
    JournalExtension(QString name, int priority, QStringList *journal)
        : m_name(std::move(name))
        , m_priority(priority)
        , m_journal(journal)
    { }

    int extensionPriority() const override { return m_priority; }
    // Writes the entry before deciding, so a stanza that is taken shows up in the journal as well.
    // Stanzas given to this extension need an id, since an absent one compares equal to the null
    // default of m_takes.
    bool handleStanza(const QDomElement &stanza) override
    {
        m_journal->append(m_name + u":"_s + stanza.attribute(u"id"_s));
        return stanza.attribute(u"id"_s) == m_takes;
    }
    // The attempt is recorded even when the answer is false, which lets a test tell "not started"
    // from "could not start".
    bool start() override
    {
        m_journal->append(m_name + u":start"_s);
        return m_starts;
    }
    void stop() override { m_journal->append(m_name + u":stop"_s); }

    // Takes the stanzas with this id.
    QString m_takes;
    // Set to false to play an extension whose start fails.
    bool m_starts = true;

private:
    QString m_name;
    int m_priority;
    QStringList *m_journal;
};

// An extension of a class without "ExtensionName" of its own... and none in its bases.
class NamelessExtension : public KorviServerExtension
{
    Q_OBJECT
};

// A stanza of the client namespace as the stream reader delivers it.
QDomElement clientStanza(const QString &xml)
{
    // QDom nodes are reference counted, so the returned element stays usable after this local
    // document is gone.
    QDomDocument document;
    // The wrapper declares the default namespace, so a stanza written without xmlns lands in
    // jabber:client, as it would inside a real stream.
    const auto wrapped = u"<stream xmlns='jabber:client'>"_s + xml + u"</stream>"_s;
    // The second argument turns namespace processing on; without it namespaceURI() and localName()
    // of the elements would be null.
    document.setContent(wrapped, true);
    return document.documentElement().firstChildElement();
}

bool hasId(const QDomElement &element, const QString &id)
{
    return element.attribute(u"id"_s) == id;
}

} // namespace

class tst_Server : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase() before the first test and cleanupTestCase() after the last, and
    // runs a test once for each row that the slot of the same name with _data adds.
    void initTestCase();
    void cleanupTestCase();

    void routing_data();
    void routing();
    void payloadNamespacesSurvive();
    void noNamespaceSurvives_data();
    void noNamespaceSurvives();
    void conflictingBind();
    void endedStreams_data();
    void endedStreams();
    void bindingAgainOnOneStream();
    void accountsDifferingInCaseShareSessions();
    void sessionsPerAccount();
    void sessionsPerAccountWithInlineBind();
    void passwordChecksTakeTurns();
    void elementDeadline_data();
    void elementDeadline();

    void extensionOrder();
    void extensionLifecycle();
    void extensionsIgnoreNullAndRepeats();

    void listenerMaterial_data();
    void listenerMaterial();
    void listenFailures();
    void twoListeners();
    void caCertificateFiles();
    void unusableMaterialRefusesToListen_data();
    void unusableMaterialRefusesToListen();

    void statisticsAndLogger();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
    void routedBytes_data();
    void routedBytes();

private:
    // Waits until everything bob sent before has been handled: his message to himself comes back.
    bool fence(const QString &id);
    // Alice's account on the fixture with two sessions, desk and phone, as many as it allows.
    bool atSessionLimit(TestServer &fixture, std::unique_ptr<RawSession> &desk,
                        std::unique_ptr<RawSession> &phone);

    // Holds the certificates as well as the files that single tests write; QTemporaryDir removes
    // the directory with the test object.
    QTemporaryDir m_dir;
    KorviTest::TestCertificates m_certificates;
    // One server with three bound sessions, shared by the routing and namespace tests because they
    // leave the sessions as they found them. Tests that end, replace or limit sessions build a
    // fixture of their own.
    std::unique_ptr<TestServer> m_routing;
    std::unique_ptr<RawSession> m_desk;
    std::unique_ptr<RawSession> m_phone;
    std::unique_ptr<RawSession> m_bob;
    // Counts the rows of routing() to give each stanza its own id. The sessions live on from row
    // to row, so a repeated id could match a stanza of an earlier row.
    int m_row = 0;
};

// Sets up the shared server and logs in desk, phone and laptop one after the other. The
// certificates come first, as listen() takes them.
void tst_Server::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_certificates.create(m_dir.path()), qPrintable(m_certificates.errorString()));

    m_routing = std::make_unique<TestServer>();
    m_routing->checker.addAccount(Alice, AlicePassword);
    m_routing->checker.addAccount(Bob, BobPassword);
    QVERIFY(m_routing->listen(m_certificates));
    QString error;
    // Each login is checked before the next, so that the message printed belongs to the login that
    // failed.
    m_desk = m_routing->login(Alice, AlicePassword, u"desk"_s, &error);
    QVERIFY2(m_desk, qPrintable(error));
    m_phone = m_routing->login(Alice, AlicePassword, u"phone"_s, &error);
    QVERIFY2(m_phone, qPrintable(error));
    m_bob = m_routing->login(Bob, BobPassword, u"laptop"_s, &error);
    QVERIFY2(m_bob, qPrintable(error));
    // The whole list is compared: one connection report per login, in login order, each with the
    // full JID.
    QCOMPARE(m_routing->connectedJids,
             QStringList({u"alice@localhost/desk"_s, u"alice@localhost/phone"_s,
                          u"bob@localhost/laptop"_s}));
}

// The sessions go before the server, so that they close while their peer still exists. After a
// failed initTestCase() some pointers may be null, which reset() accepts.
void tst_Server::cleanupTestCase()
{
    m_desk.reset();
    m_phone.reset();
    m_bob.reset();
    m_routing.reset();
}

// A stream is handled in order, so once the two fence messages have come out at all three
// sessions, whatever the server made of bob's earlier stanza has arrived too. That lets routing()
// look for its results without waiting, and take their absence as a result.
bool tst_Server::fence(const QString &id)
{
    // The prefix keeps the fence apart from the stanza under test: for "row-3" the fence is
    // "fence-row-3", which a search for "row-3" does not match.
    const auto fenceId = u"fence-"_s + id;
    m_bob->send(u"<message to='bob@localhost/laptop' id='%1'/>"_s.arg(fenceId).toUtf8());
    // The same fence through alice's streams: a message to the bare JID reaches both.
    m_bob->send(u"<message to='alice@localhost' id='%1'/>"_s.arg(fenceId).toUtf8());
    const auto isFence = [&](const QDomElement &element) { return hasId(element, fenceId); };
    // The three waits run one after the other and stop at the first that fails, each with a
    // timeout of its own.
    return !m_bob->waitFor(isFence, TimeoutMs).isNull()
        && !m_desk->waitFor(isFence, TimeoutMs).isNull()
        && !m_phone->waitFor(isFence, TimeoutMs).isNull();
}

// Brings a fresh fixture to its limit, so that the next new resource of the account is one too
// many. Other accounts may be added before the call. Returns false, with the reason in the log for
// a failed login, if one of the steps does not succeed.
bool tst_Server::atSessionLimit(TestServer &fixture, std::unique_ptr<RawSession> &desk,
                               std::unique_ptr<RawSession> &phone)
{
    fixture.checker.addAccount(Alice, AlicePassword);
    // Two sessions are exactly desk and phone; a third resource would exceed the limit.
    fixture.server.setMaximumSessionsPerAccount(2);
    if (!fixture.listen(m_certificates)) {
        return false;
    }
    QString error;
    desk = fixture.login(Alice, AlicePassword, u"desk"_s, &error);
    if (desk) {
        // Tried only after desk succeeded. Otherwise phone stays null, which makes the function
        // return false, and error keeps the message of the first login.
        phone = fixture.login(Alice, AlicePassword, u"phone"_s, &error);
    }
    if (!phone) {
        qWarning().noquote() << error;
    }
    return bool(phone);
}

// Each row is one stanza sent by bob. The %1 in it is replaced by the row's id in routing(); the
// recipients must be listed as desk before phone, the order in which routing() looks at them.
void tst_Server::routing_data()
{
    QTest::addColumn<QString>("stanza");
    QTest::addColumn<QStringList>("recipients");
    // The condition of the error bob gets back, and its sender; empty when nothing comes back.
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("errorFrom");

    // Stands for no answer: routing() takes an empty condition to mean that bob must get nothing
    // back.
    const QString none;
    QTest::newRow("message to a bare JID reaches every resource")
        << u"<message id='%1' to='alice@localhost' type='chat'><body>hi</body></message>"_s
        << QStringList({u"desk"_s, u"phone"_s}) << none << none;
    QTest::newRow("message to a full JID reaches that resource")
        << u"<message id='%1' to='alice@localhost/phone' type='chat'><body>hi</body></message>"_s
        << QStringList({u"phone"_s}) << none << none;
    // Undeliverable messages vanish without an error to the sender, unlike the iq requests further
    // down.
    QTest::newRow("message to an unbound full JID is dropped")
        << u"<message id='%1' to='alice@localhost/tablet'><body>hi</body></message>"_s << QStringList()
        << none << none;
    QTest::newRow("message to an account without streams is dropped")
        << u"<message id='%1' to='carol@localhost'><body>hi</body></message>"_s << QStringList() << none
        << none;
    // The server only passes the request on; it must not add an answer of its own, so bob gets
    // nothing.
    QTest::newRow("iq get to a bound full JID is delivered")
        << u"<iq id='%1' to='alice@localhost/desk' type='get'><ping xmlns='urn:xmpp:ping'/></iq>"_s
        << QStringList({u"desk"_s}) << none << none;
    // A request must have an answer, so the server gives one in place of the missing resource, and
    // the error comes from the address that bob wrote to.
    QTest::newRow("iq get to an unbound full JID")
        << u"<iq id='%1' to='alice@localhost/tablet' type='get'><ping xmlns='urn:xmpp:ping'/></iq>"_s
        << QStringList() << u"service-unavailable"_s << u"alice@localhost/tablet"_s;
    QTest::newRow("iq without type counts as get")
        << u"<iq id='%1' to='alice@localhost/tablet'><ping xmlns='urn:xmpp:ping'/></iq>"_s
        << QStringList() << u"service-unavailable"_s << u"alice@localhost/tablet"_s;
    // A result or an error is itself an answer. Replying to it with another error could send
    // errors back and forth, so it is dropped.
    QTest::newRow("iq result to an unbound full JID gets no answer")
        << u"<iq id='%1' to='alice@localhost/tablet' type='result'/>"_s << QStringList() << none << none;
    QTest::newRow("iq error to an unbound full JID gets no answer")
        << u"<iq id='%1' to='alice@localhost/tablet' type='error'><error type='cancel'>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s
        << QStringList() << none << none;
    // Neither desk nor phone sees the request. Copies to both could give bob two answers to one
    // id.
    QTest::newRow("iq get to a bare JID is answered for the account, not copied")
        << u"<iq id='%1' to='alice@localhost' type='get'><query xmlns='jabber:iq:version'/></iq>"_s
        << QStringList() << u"service-unavailable"_s << u"alice@localhost"_s;
    // The condition is the same as for the existing account above, so the answer does not tell
    // whether the account exists.
    QTest::newRow("iq set to an account that does not exist")
        << u"<iq id='%1' to='nobody@localhost' type='set'><query xmlns='jabber:iq:private'/></iq>"_s
        << QStringList() << u"service-unavailable"_s << u"nobody@localhost"_s;
    QTest::newRow("iq set to a resource of an account that does not exist")
        << u"<iq id='%1' to='nobody@localhost/x' type='set'><query xmlns='urn:test:q'/></iq>"_s
        << QStringList() << u"service-unavailable"_s << u"nobody@localhost/x"_s;
    // The sender gave only its bare JID, but routing() still expects the error at
    // bob@localhost/laptop, the stream that sent the request.
    QTest::newRow("iq set from the sender's bare JID to an account that does not exist")
        << u"<iq id='%1' from='bob@localhost' to='nobody@localhost' type='set'>"
           "<query xmlns='jabber:iq:private'/></iq>"_s
        << QStringList() << u"service-unavailable"_s << u"nobody@localhost"_s;
    QTest::newRow("iq result to a bare JID is dropped")
        << u"<iq id='%1' to='alice@localhost' type='result'/>"_s << QStringList() << none << none;
    // For the server's own domain the condition differs: the address is served, but no handler
    // knows the payload.
    QTest::newRow("iq set to the domain")
        << u"<iq id='%1' to='localhost' type='set'><query xmlns='urn:test:unknown'/></iq>"_s
        << QStringList() << u"feature-not-implemented"_s << u"localhost"_s;
    QTest::newRow("message to the domain is dropped")
        << u"<message id='%1' to='localhost'><body>hi</body></message>"_s << QStringList() << none
        << none;
    QTest::newRow("presence broadcast is dropped") << u"<presence id='%1'/>"_s << QStringList() << none
                                                   << none;
    // A subdomain does not count as the server's own domain: the condition is service-unavailable,
    // not the feature-not-implemented of the domain itself.
    QTest::newRow("iq to a subdomain")
        << u"<iq id='%1' to='rooms.localhost' type='get'><query xmlns='urn:test:unknown'/></iq>"_s
        << QStringList() << u"service-unavailable"_s << u"rooms.localhost"_s;
    // The address is nobody's on this server and there is no way out to the other domain, so the
    // sender is told at once.
    QTest::newRow("iq to a remote domain without server listener")
        << u"<iq id='%1' to='carol@remote.example' type='get'><ping xmlns='urn:xmpp:ping'/></iq>"_s
        << QStringList() << u"service-unavailable"_s << u"carol@remote.example"_s;
    QTest::newRow("message to a remote domain without server listener is dropped")
        << u"<message id='%1' to='carol@remote.example'><body>hi</body></message>"_s << QStringList()
        << none << none;
    // Local parts and domains are compared without regard to case, resources exactly.
    QTest::newRow("domain in capitals reaches the resource")
        << u"<message id='%1' to='alice@LOCALHOST/desk'><body>hi</body></message>"_s
        << QStringList({u"desk"_s}) << none << none;
    QTest::newRow("local part and domain in mixed case reach the resource")
        << u"<message id='%1' to='Alice@LocalHost/desk'><body>hi</body></message>"_s
        << QStringList({u"desk"_s}) << none << none;
    QTest::newRow("bare JID in capitals reaches every resource")
        << u"<message id='%1' to='ALICE@LOCALHOST'><body>hi</body></message>"_s
        << QStringList({u"desk"_s, u"phone"_s}) << none << none;
    // Only the resource differs, "Desk" against the bound "desk", and the message is dropped just
    // like one to an unbound resource.
    QTest::newRow("resource in another case is another resource")
        << u"<message id='%1' to='alice@localhost/Desk'><body>hi</body></message>"_s
        << QStringList() << none << none;
    // The error repeats the address as bob spelled it, capitals included, so that he can match it
    // to his request.
    QTest::newRow("iq to a resource in another case is not delivered")
        << u"<iq id='%1' to='Alice@localhost/PHONE' type='get'><ping xmlns='urn:xmpp:ping'/></iq>"_s
        << QStringList() << u"service-unavailable"_s << u"Alice@localhost/PHONE"_s;
    // Here the answer comes from the domain as configured, "localhost", and not from the
    // "LocalHost" of the request.
    QTest::newRow("iq to the domain in capitals")
        << u"<iq id='%1' to='LocalHost' type='get'><query xmlns='urn:test:unknown'/></iq>"_s
        << QStringList() << u"feature-not-implemented"_s << u"localhost"_s;
}

// Sends the row's stanza, lets the fence pass, and then compares who received it and what bob got
// back. The checks after the fence use a timeout of 0, since all results have arrived by then.
void tst_Server::routing()
{
    QFETCH(QString, stanza);
    QFETCH(QStringList, recipients);
    QFETCH(QString, condition);
    QFETCH(QString, errorFrom);

    // Every row's stanza has an id of its own.
    const auto id = u"row-%1"_s.arg(++m_row);
    // The first row gets "row-1", the next "row-2"; the same id then finds the delivered stanza at
    // alice and the error at bob.
    m_bob->send(stanza.arg(id).toUtf8());
    // Must come before the lookups below, which do not wait: without it a missing delivery could
    // just be a late one.
    QVERIFY(fence(id));

    QStringList reached;
    const auto isRow = [&](const QDomElement &element) { return hasId(element, id); };
    // The fixed order of this list decides the order of the names in reached, which the recipients
    // column has to follow.
    for (const auto &[resource, session] :
         {std::pair {u"desk"_s, m_desk.get()}, std::pair {u"phone"_s, m_phone.get()}}) {
        // The fence arrived after the stanza and has been waited for already, so this relies on
        // waitFor() keeping the elements it passed over.
        const auto delivered = session->waitFor(isRow, 0);
        if (!delivered.isNull()) {
            reached.append(resource);
            // The rows give no sender or only the bare JID, so the full JID seen here was put in
            // by the server.
            QCOMPARE(delivered.attribute(u"from"_s), u"bob@localhost/laptop"_s);
        }
    }
    QCOMPARE(reached, recipients);

    // An iq error carries the id of the request, so the same predicate finds it among bob's
    // elements.
    const auto answer = m_bob->waitFor(isRow, 0);
    if (condition.isEmpty()) {
        QVERIFY2(answer.isNull(), qPrintable(m_bob->errorString()));
        return;
    }
    QVERIFY2(!answer.isNull(), qPrintable(m_bob->errorString()));
    QCOMPARE(answer.tagName(), u"iq"_s);
    QCOMPARE(answer.attribute(u"type"_s), u"error"_s);
    QCOMPARE(answer.attribute(u"from"_s), errorFrom);
    // The answer goes to the full JID of the sending stream, whatever sender the request named.
    QCOMPARE(answer.attribute(u"to"_s), u"bob@localhost/laptop"_s);
    const auto error = answer.firstChildElement(u"error"_s);
    QCOMPARE(error.attribute(u"type"_s), u"cancel"_s);
    // The condition is the name of the first child of the error element, and it counts only in the
    // stanza error namespace checked next.
    QCOMPARE(error.firstChildElement().localName(), condition);
    QCOMPARE(error.firstChildElement().namespaceURI(), u"urn:ietf:params:xml:ns:xmpp-stanzas"_s);
}

// Sends a payload with nested default namespaces from bob to desk and checks the namespace of each
// element as desk parses it.
void tst_Server::payloadNamespacesSurvive()
{
    // The item has no declaration and inherits the one of data, while other replaces it with its
    // own.
    m_bob->send("<message to='alice@localhost/desk' id='ns'><body>x</body>"
                "<data xmlns='urn:test:payload' xml:lang='de'><item>1</item>"
                "<other xmlns='urn:test:other'/></data></message>");
    const auto message = m_desk->waitFor([](const QDomElement &e) { return hasId(e, u"ns"_s); });
    QVERIFY2(!message.isNull(), qPrintable(m_desk->errorString()));
    // The message itself was sent without xmlns and takes the namespace of the stream, at bob's
    // end and again at desk's.
    QCOMPARE(message.namespaceURI(), u"jabber:client"_s);
    QCOMPARE(message.firstChildElement(u"body"_s).namespaceURI(), u"jabber:client"_s);
    const auto data = message.firstChildElement(u"data"_s);
    QCOMPARE(data.namespaceURI(), u"urn:test:payload"_s);
    // Would fail if the payload's declaration were lost or placed on the wrong element, since item
    // depends on its parent for it.
    QCOMPARE(data.firstChildElement(u"item"_s).namespaceURI(), u"urn:test:payload"_s);
    QCOMPARE(data.firstChildElement(u"other"_s).namespaceURI(), u"urn:test:other"_s);
}

// Runs the same test over both ways in which a stanza can leave the server.
void tst_Server::noNamespaceSurvives_data()
{
    // What makes the server write the stanza from its DOM rather than pass on its text.
    QTest::addColumn<QByteArray>("extra");

    QTest::newRow("passed on as received") << QByteArray();
    // The child repeats the namespace that already applies, so the meaning of the stanza is the
    // same as in the first row.
    QTest::newRow("written from the DOM") << "<thread xmlns='jabber:client'>t</thread>"_ba;
}

// A child in no namespace stays in none, under the stream's namespace and under a payload's.
void tst_Server::noNamespaceSurvives()
{
    QFETCH(QByteArray, extra);

    // Two places need xmlns='' to survive: body directly in the message, and y inside the payload
    // x. The z has no declaration and inherits "no namespace" from y.
    m_bob->send("<message to='alice@localhost/desk' id='none'><body xmlns=''>x</body>"
                "<x xmlns='urn:x'><y xmlns=''><z/></y></x>"
                + extra + "</message>");
    const auto message
        = m_desk->waitFor([](const QDomElement &e) { return hasId(e, u"none"_s); });
    QVERIFY2(!message.isNull(), qPrintable(m_desk->errorString()));
    const auto body = message.firstChildElement(u"body"_s);
    // Checked before the namespace, because a missing element would also report an empty one and
    // the comparison below would pass for nothing.
    QVERIFY(!body.isNull());
    QCOMPARE(body.namespaceURI(), QString());
    QCOMPARE(body.text(), u"x"_s);
    const auto x = message.firstChildElement(u"x"_s);
    QCOMPARE(x.namespaceURI(), u"urn:x"_s);
    const auto y = x.firstChildElement(u"y"_s);
    // For the same reason as with body, y must be shown to exist before its empty namespace means
    // something.
    QVERIFY(!y.isNull());
    QCOMPARE(y.namespaceURI(), QString());
    QCOMPARE(y.firstChildElement(u"z"_s).namespaceURI(), QString());
}

// Logs in twice with the same full JID and follows both streams: what the older one is told, what
// the server reports, and who gets a message to that JID afterwards.
void tst_Server::conflictingBind()
{
    TestServer fixture;
    fixture.checker.addAccount(Alice, AlicePassword);
    fixture.checker.addAccount(Bob, BobPassword);
    QVERIFY(fixture.listen(m_certificates));
    QString error;
    auto first = fixture.login(Alice, AlicePassword, u"desk"_s, &error);
    QVERIFY2(first, qPrintable(error));
    // The same account and resource as the first login, so both streams claim
    // alice@localhost/desk.
    auto second = fixture.login(Alice, AlicePassword, u"desk"_s, &error);
    QVERIFY2(second, qPrintable(error));

    // The older stream is told why and closed; the newer one owns the JID.
    const auto streamError = first->waitFor(KorviTest::isStreamError);
    QVERIFY2(!streamError.isNull(), qPrintable(first->errorString()));
    QCOMPARE(KorviTest::streamErrorCondition(streamError), u"conflict"_s);
    QCOMPARE(streamError.firstChildElement(u"text"_s).text(), u"Replaced by new connection"_s);
    QVERIFY(first->waitForDisconnected());
    // The JID is reported as connected twice, once for each binding, though only one stream holds
    // it at a time.
    QCOMPARE(fixture.connectedJids,
             QStringList({u"alice@localhost/desk"_s, u"alice@localhost/desk"_s}));
    // The end of the older stream is reported on the server's side in its own time, so the test
    // waits for it before it looks at the list.
    QVERIFY(KorviTest::waitUntil([&] { return !fixture.disconnectedJids.isEmpty(); }, TimeoutMs));
    QCOMPARE(fixture.disconnectedJids, QStringList({u"alice@localhost/desk"_s}));

    // The late disconnection of the older stream left the newer one's entry alone.
    auto bob = fixture.login(Bob, BobPassword, u"laptop"_s, &error);
    QVERIFY2(bob, qPrintable(error));
    // Sent after that report: had the older stream removed the entry by JID alone, this message
    // would find nobody.
    bob->send("<message to='alice@localhost/desk' id='after'><body>hi</body></message>");
    QVERIFY(!second->waitFor([](const QDomElement &e) { return hasId(e, u"after"_s); }).isNull());
    // Two streams are left, alice's second and bob's; the replaced one is no longer counted.
    QCOMPARE(fixture.server.statistics().value(u"incoming-clients"_s).toLongLong(), 2);
}

// The two stages at which a stream can end before it has a resource, and the JIDs that the server
// must report for them.
void tst_Server::endedStreams_data()
{
    QTest::addColumn<bool>("authenticate");
    QTest::addColumn<QStringList>("disconnected");

    // Without authentication there is no JID to report, so the list stays empty.
    QTest::newRow("before authentication, silently") << false << QStringList();
    QTest::newRow("authenticated but never bound, with the bare JID")
        << true << QStringList({u"alice@localhost"_s});
}

// Opens a second stream beside a bound one, ends it before it binds, and checks the report, the
// gauge and that the bound session is not affected.
void tst_Server::endedStreams()
{
    QFETCH(bool, authenticate);
    QFETCH(QStringList, disconnected);

    TestServer fixture;
    fixture.checker.addAccount(Alice, AlicePassword);
    QVERIFY(fixture.listen(m_certificates));
    QString error;
    auto phone = fixture.login(Alice, AlicePassword, u"phone"_s, &error);
    QVERIFY2(phone, qPrintable(error));

    // Built by hand, since login() would go on to bind a resource.
    RawSession session(fixture.target());
    QVERIFY2(session.connectToServer() && session.startTls(), qPrintable(session.errorString()));
    if (authenticate) {
        QVERIFY2(session.authenticate(Alice, AlicePassword), qPrintable(session.errorString()));
    }
    // The phone and the new stream. A stream counts from its connection on, so the value is the
    // same whether or not the row authenticates.
    QCOMPARE(fixture.gauges.value(u"incoming-client.count"_s), 2.0);
    session.disconnectFromServer();
    // The gauge falling back to 1 shows that the server has dealt with the end of the stream; only
    // then does an empty list of reports mean anything.
    QVERIFY(KorviTest::waitUntil(
        [&] { return fixture.gauges.value(u"incoming-client.count"_s) == 1.0; }, TimeoutMs));
    QCOMPARE(fixture.disconnectedJids, disconnected);

    // The other resource of the account is still reachable.
    fixture.server.sendPacket(KorviMessage(u"localhost"_s, u"alice@localhost"_s, u"still"_s));
    // This is the only message sent in the test, so its name is enough to recognise it.
    QVERIFY(!phone->waitFor([](const QDomElement &e) { return e.localName() == u"message"; })
                 .isNull());
}

// Binds a second resource on a stream that already has one. The server must move the stream to the
// new JID and, when the stream ends, leave neither JID behind.
void tst_Server::bindingAgainOnOneStream()
{
    TestServer fixture;
    fixture.checker.addAccount(Alice, AlicePassword);
    QVERIFY(fixture.listen(m_certificates));
    QString error;
    auto session = fixture.login(Alice, AlicePassword, u"one"_s, &error);
    QVERIFY2(session, qPrintable(error));
    QVERIFY2(session->bind(u"two"_s), qPrintable(session->errorString()));
    // Each binding is reported, so the count reaches 2 although there is just one stream.
    QVERIFY(KorviTest::waitUntil([&] { return fixture.connectedJids.size() == 2; }, TimeoutMs));

    // The earlier JID no longer leads to the stream.
    KorviMessage toOld(u"localhost"_s, u"alice@localhost/one"_s, u"old"_s);
    toOld.setId(u"old"_s);
    // sendPacket() answers false when the message reached no stream, which the test uses to read
    // the registry from outside.
    QVERIFY(!fixture.server.sendPacket(toOld));
    QVERIFY(fixture.server.sendPacket(KorviMessage(u"localhost"_s, u"alice@localhost/two"_s, {})));
    session->disconnectFromServer();
    QVERIFY(KorviTest::waitUntil([&] { return !fixture.disconnectedJids.isEmpty(); }, TimeoutMs));
    // The end of the stream removes the second JID.
    QVERIFY(!fixture.server.sendPacket(KorviMessage(u"localhost"_s, u"alice@localhost/two"_s, {})));
    // The bare JID would still find the stream if an entry under the first resource had been left
    // behind.
    QVERIFY(!fixture.server.sendPacket(KorviMessage(u"localhost"_s, u"alice@localhost"_s, {})));
}

// An application's checker may take account names in any case: the registry holds one entry per
// JID whatever the case of its local part.
void tst_Server::accountsDifferingInCaseShareSessions()
{
    // Two accounts of the checker, "carol" and "Carol", whose logins lead to the same bare JID for
    // the server.
    TestServer fixture;
    fixture.checker.addAccount(u"carol"_s, AlicePassword);
    fixture.checker.addAccount(u"Carol"_s, AlicePassword);
    QVERIFY(fixture.listen(m_certificates));
    QString error;
    // The three logins are Carol/desk, carol/Desk and carol/desk. The second has another resource,
    // as resources are compared exactly; the third has the full JID of the first and replaces it.
    auto first = fixture.login(u"Carol"_s, AlicePassword, u"desk"_s, &error);
    QVERIFY2(first, qPrintable(error));
    auto other = fixture.login(u"carol"_s, AlicePassword, u"Desk"_s, &error);
    QVERIFY2(other, qPrintable(error));
    auto second = fixture.login(u"carol"_s, AlicePassword, u"desk"_s, &error);
    QVERIFY2(second, qPrintable(error));

    const auto streamError = first->waitFor(KorviTest::isStreamError);
    QVERIFY2(!streamError.isNull(), qPrintable(first->errorString()));
    QCOMPARE(KorviTest::streamErrorCondition(streamError), u"conflict"_s);
    QVERIFY(first->waitForDisconnected());
    // The first stream has to be gone from the registry before the deliveries below are counted.
    QVERIFY(KorviTest::waitUntil([&] { return !fixture.disconnectedJids.isEmpty(); }, TimeoutMs));

    // The bare JID in either case reaches the two sessions left, once each.
    KorviMessage message(u"localhost"_s, u"CAROL@localhost"_s, u"both"_s);
    message.setId(u"both"_s);
    QVERIFY(fixture.server.sendPacket(message));
    const auto isBoth = [](const QDomElement &e) { return hasId(e, u"both"_s); };
    QVERIFY(!second->waitFor(isBoth).isNull());
    QVERIFY(!other->waitFor(isBoth).isNull());
    // Now only the domain is in capitals and the resource is exact, so just the session called
    // desk may get it.
    message.setTo(u"carol@LOCALHOST/desk"_s);
    message.setId(u"one"_s);
    QVERIFY(fixture.server.sendPacket(message));
    QVERIFY(!second->waitFor([](const QDomElement &e) { return hasId(e, u"one"_s); }).isNull());
    // The wait above took the first copy. Had the session been registered twice, a second copy
    // would have arrived ahead of "one" on this stream, so no further wait is needed.
    QVERIFY(second->waitFor(isBoth, 0).isNull());
    QVERIFY(other->waitFor([](const QDomElement &e) { return hasId(e, u"one"_s); }, 0).isNull());
}

// An account binds no more resources at once than the server allows; a session that replaces
// one of the same full JID, and a resource freed by a session that ended, are let in.
void tst_Server::sessionsPerAccount()
{
    TestServer fixture;
    fixture.checker.addAccount(Bob, BobPassword);
    // The default limit is read here because atSessionLimit() lowers it to 2 next.
    QCOMPARE(fixture.server.maximumSessionsPerAccount(), 10);
    std::unique_ptr<RawSession> desk;
    std::unique_ptr<RawSession> phone;
    QVERIFY(atSessionLimit(fixture, desk, phone));
    QString error;

    // Connecting and authenticating are not limited: the stream gets this far with the account at
    // its limit, and only binding is refused.
    RawSession third(fixture.target());
    QVERIFY(third.connectToServer() && third.startTls() && third.authenticate(Alice, AlicePassword));
    // The request is written out rather than made with bind(), so that the error stanza can be
    // examined.
    const auto refused = third.request(
        "<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
        "<resource>laptop</resource></bind></iq>",
        u"b1"_s, TimeoutMs);
    QCOMPARE(refused.attribute(u"type"_s), u"error"_s);
    const auto stanzaError = refused.firstChildElement(u"error"_s);
    // The type "wait" tells the client that the same request may succeed later, unlike a "cancel".
    QCOMPARE(stanzaError.attribute(u"type"_s), u"wait"_s);
    QCOMPARE(stanzaError.firstChildElement().localName(), u"resource-constraint"_s);
    // The refusal costs the stream only the binding; it stays open and binds on a second try
    // below.
    QVERIFY(third.isConnected());
    // Other accounts are not affected.
    auto bob = fixture.login(Bob, BobPassword, u"laptop"_s, &error);
    QVERIFY2(bob, qPrintable(error));

    // The same full JID again replaces its session.
    QVERIFY(third.bind(u"desk"_s, TimeoutMs));
    QVERIFY(desk->waitForDisconnected(TimeoutMs));
    // Once for the login in atSessionLimit() and once for the third stream that took the JID over.
    QCOMPARE(fixture.connectedJids.count(u"alice@localhost/desk"_s), 2);

    phone->disconnectFromServer();
    // The place is free only when the server has registered the end of phone; a login before that
    // could still meet the limit.
    QVERIFY(KorviTest::waitUntil(
        [&] { return fixture.disconnectedJids.contains(u"alice@localhost/phone"_s); }, TimeoutMs));
    // The sessions are now desk, held by the third stream, and laptop: two again, so the login
    // succeeds.
    auto laptop = fixture.login(Alice, AlicePassword, u"laptop"_s, &error);
    QVERIFY2(laptop, qPrintable(error));
}

// A SASL 2 login whose Bind 2 request would exceed the sessions of its account succeeds without
// a session: the stream stays authenticated and unbound, the account's sessions stay as they were.
void tst_Server::sessionsPerAccountWithInlineBind()
{
    TestServer fixture;
    std::unique_ptr<RawSession> desk;
    std::unique_ptr<RawSession> phone;
    QVERIFY(atSessionLimit(fixture, desk, phone));

    RawSession third(fixture.target());
    QVERIFY(third.connectToServer() && third.startTls());
    // The server must offer SASL 2 on the encrypted stream before the hand-written request below
    // makes sense.
    QVERIFY(!third.features().firstChildElement(u"authentication"_s).isNull());
    // The PLAIN response is an empty authorization identity, the user name and the password,
    // separated by NUL: NUL alice NUL secret. The first NUL is built with a count, because a
    // string literal that starts with one would end there.
    const auto initial = (QByteArray(1, '\0') + Alice.toUtf8() + '\0' + AlicePassword.toUtf8());
    // Authentication and binding in one request. The tag is only a hint for the resource, which
    // the server completes itself.
    third.send("<authenticate xmlns='urn:xmpp:sasl:2' mechanism='PLAIN'><initial-response>"
               + initial.toBase64()
               + "</initial-response><bind xmlns='urn:xmpp:bind:0'><tag>laptop</tag></bind>"
                 "</authenticate>");
    // Accepts whatever SASL 2 element comes first, so that a failure shows up in the comparison
    // below and not as a timeout.
    const auto success = third.waitFor(
        [](const QDomElement &element) {
            return element.namespaceURI() == u"urn:xmpp:sasl:2";
        },
        TimeoutMs);
    QCOMPARE(success.localName(), u"success"_s);
    // With a session the success would hold a bound element; its absence is how the client learns
    // that it has none.
    QVERIFY(success.firstChildElement(u"bound"_s).isNull());
    // The bare JID, since there is no resource to name.
    QCOMPARE(success.firstChildElement(u"authorization-identifier"_s).text(), u"alice@localhost"_s);
    // The features that follow offer binding: the stream may bind once a session has ended.
    const auto features = third.waitFor(
        [](const QDomElement &element) { return element.localName() == u"features"; }, TimeoutMs);
    QVERIFY2(!features.firstChildElement(u"bind"_s).isNull(), qPrintable(third.errorString()));
    // The resource in the log begins with the tag and a dot. What the server appends after it is
    // left open, so the test looks for the beginning and for the reason as two separate pieces.
    QVERIFY(std::any_of(fixture.log.cbegin(), fixture.log.cend(), [](const QString &line) {
        return line.contains(u"Refused to bind 'alice@localhost/laptop."_s)
            && line.contains(u"the account has too many sessions"_s);
    }));

    // Nothing of the account changed: both sessions stay and are reached, the third is not.
    QCOMPARE(fixture.connectedJids,
             QStringList({u"alice@localhost/desk"_s, u"alice@localhost/phone"_s}));
    QVERIFY(fixture.disconnectedJids.isEmpty());
    QVERIFY(third.isConnected());
    // A message from desk to its own bare JID reaches each bound session of the account, including
    // the sender.
    desk->send("<message to='alice@localhost' id='after'><body>hi</body></message>");
    const auto isAfter = [](const QDomElement &element) { return hasId(element, u"after"_s); };
    QVERIFY(!desk->waitFor(isAfter, TimeoutMs).isNull());
    QVERIFY(!phone->waitFor(isAfter, TimeoutMs).isNull());
    // That nothing comes can only be shown by waiting, so the time is short. Desk and phone
    // already have their copies at this point.
    QVERIFY(third.waitFor(isAfter, 300).isNull());

    // Once a session has ended, the same stream binds.
    phone->disconnectFromServer();
    // As long as the server still counts phone, the binding that follows would be refused again.
    QVERIFY(KorviTest::waitUntil(
        [&] { return fixture.disconnectedJids.contains(u"alice@localhost/phone"_s); }, TimeoutMs));
    QVERIFY2(third.bind(u"laptop"_s, TimeoutMs), qPrintable(third.errorString()));
    // An ordinary bind gives exactly the requested resource, without the dot and the addition of
    // the inline one.
    QCOMPARE(fixture.connectedJids.constLast(), u"alice@localhost/laptop"_s);
}

// Checks from one address wait behind those of others, a check over the bound of its address is
// refused, a full queue makes room at the address with the most waiting, and a check whose stream
// closed while it waited never reaches the checker.
void tst_Server::passwordChecksTakeTurns()
{
    TestServer fixture;
    fixture.checker.addAccount(Alice, AlicePassword);
    // The checker keeps its replies back until releaseReplies(), so a check runs exactly as long
    // as the test wants and the queue behind it can be arranged.
    fixture.checker.setHoldingReplies(true);
    // With one check at a time, each further one has to wait, and the order in which requests
    // reach the checker is the order of the queue.
    fixture.server.setPasswordCheckConcurrency(1);
    // The defaults are read before the small limits replace them.
    QCOMPARE(fixture.server.maximumWaitingPasswordChecksPerAddress(), 128);
    QCOMPARE(fixture.server.maximumWaitingPasswordChecks(), 1024);
    // Two places for each address and three in all, so that a few sessions are enough to reach
    // both limits.
    fixture.server.setMaximumWaitingPasswordChecksPerAddress(2);
    fixture.server.setMaximumWaitingPasswordChecks(3);
    QVERIFY(fixture.listen(m_certificates));
    // A SASL PLAIN request as one element: NUL, the user name, NUL and the password, in Base64.
    // Each attempt is for alice and differs only in its password, by which the checker's requests
    // are told apart.
    const auto plainAuth = [](const QString &password) {
        return "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
            + (QByteArray(1, '\0') + "alice" + '\0' + password.toUtf8()).toBase64() + "</auth>";
    };
    // Matches success and failure alike; the callers compare the name, so a wrong outcome is seen
    // at once.
    const auto isSaslAnswer = [](const QDomElement &element) {
        return element.namespaceURI() == u"urn:ietf:params:xml:ns:xmpp-sasl";
    };
    const auto open = [&](const QString &localAddress) {
        auto session = std::make_unique<RawSession>(fixture.target());
        // Binding the client's socket to a loopback address of its own makes the server see
        // different peers. It has to happen before the connection is made.
        session->socket().internalSocket()->bind(QHostAddress(localAddress));
        // Gives null when the connection or TLS fails, which the callers check.
        return session->connectToServer() && session->startTls() ? std::move(session) : nullptr;
    };

    // Four guesses from 127.0.0.1: one is checked, two wait, the fourth is refused.
    std::vector<std::unique_ptr<RawSession>> guessers;
    // guess0 goes to the checker, guess1 and guess2 fill the two places of the address, and guess3
    // finds none left.
    for (int i = 0; i < 4; ++i) {
        guessers.push_back(open(u"127.0.0.1"_s));
        QVERIFY(guessers.back());
        guessers.back()->send(plainAuth(u"guess%1"_s.arg(i)));
        // The first check must be running before the others are sent; otherwise it would not be
        // certain which guess is checked and which ones wait.
        if (i == 0) {
            QVERIFY(KorviTest::waitUntil([&] { return fixture.checker.requests().size() == 1; },
                                         TimeoutMs));
        }
    }
    const auto refused = guessers[3]->waitFor(isSaslAnswer, TimeoutMs);
    QCOMPARE(refused.localName(), u"failure"_s);
    // A refusal for lack of room is a temporary failure, not "not authorized": the password was
    // never looked at.
    QCOMPARE(refused.firstChildElement().localName(), u"temporary-auth-failure"_s);
    QVERIFY(guessers[3]->waitForDisconnected(TimeoutMs));

    // An honest login from elsewhere waits for the running check only.
    auto honest = open(u"127.0.0.2"_s);
    QVERIFY(honest);
    honest->send(plainAuth(AlicePassword));
    // All places taken: a newcomer from a third address takes the latest of the address with
    // the most waiting.
    auto third = open(u"127.0.0.3"_s);
    QVERIFY(third);
    third->send(plainAuth(u"from elsewhere"_s));
    const auto evicted = guessers[2]->waitFor(isSaslAnswer, TimeoutMs);
    QCOMPARE(evicted.firstChildElement().localName(), u"temporary-auth-failure"_s);
    // A check given up while it waits costs nothing.
    third->disconnectFromServer();
    // Gives the server time to notice the closed connection. The count stays at 1, because the
    // first check is still held.
    QTest::qWait(100);
    QCOMPARE(fixture.checker.requests().size(), 1);

    // Ends the check of guess0, which makes room for the next in the queue.
    fixture.checker.releaseReplies();
    QCOMPARE(guessers[0]->waitFor(isSaslAnswer, TimeoutMs).localName(), u"failure"_s);
    QVERIFY(
        KorviTest::waitUntil([&] { return fixture.checker.requests().size() == 2; }, TimeoutMs));
    QCOMPARE(fixture.checker.requests().at(1).password(), AlicePassword);
    fixture.checker.releaseReplies();
    QCOMPARE(honest->waitFor(isSaslAnswer, TimeoutMs).localName(), u"success"_s);

    QVERIFY(
        KorviTest::waitUntil([&] { return fixture.checker.requests().size() == 3; }, TimeoutMs));
    // guess1 comes last, as the request of the third address left the queue with its stream.
    QCOMPARE(fixture.checker.requests().at(2).password(), u"guess1"_s);
    fixture.checker.releaseReplies();
    QCOMPARE(guessers[1]->waitFor(isSaslAnswer, TimeoutMs).localName(), u"failure"_s);
    QTest::qWait(100);
    // guess0, the honest login and guess1. Neither guess2, guess3 nor the password of the third
    // address ever got to the checker.
    QCOMPARE(fixture.checker.requests().size(), 3);
}

// Three rows leave an element unfinished at different places, in a start tag or in its content,
// before and after binding. The last sends whole elements just as slowly and must be left alone.
void tst_Server::elementDeadline_data()
{
    QTest::addColumn<bool>("bound");
    // The start of what is sent, and what follows a byte at a time.
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("trickle");
    QTest::addColumn<bool>("cut");

    // The Base64 text of the response keeps growing and the end tag never comes.
    QTest::newRow("before authentication")
        << false << "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"_ba
        << QByteArray(40, 'A') << true;
    // Spaces between attributes are valid XML, so nothing but the time can tell that this tag is
    // not going to end.
    QTest::newRow("a start tag never closed")
        << true << "<message to='bob@localhost' id='m1'"_ba << QByteArray(40, ' ') << true;
    QTest::newRow("a message never finished")
        << true << "<message to='bob@localhost' id='m1'><body>"_ba << QByteArray(40, 'a') << true;
    // Each finishes in time, however long the stream runs.
    QTest::newRow("complete elements in pieces")
        << true << QByteArray()
        << QByteArray("<presence/>").repeated(10) << false;
}

// An element must be complete within the deadline of its start, however slowly its bytes keep
// coming: a byte now and then must not hold the server's memory for ever.
void tst_Server::elementDeadline()
{
    QFETCH(bool, bound);
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, trickle);
    QFETCH(bool, cut);

    TestServer fixture;
    fixture.checker.addAccount(Alice, AlicePassword);
    // The default is read before it is lowered to one second for the test.
    QCOMPARE(fixture.server.elementTimeout(), 60);
    fixture.server.setElementTimeout(1);
    QVERIFY(fixture.listen(m_certificates));
    std::unique_ptr<RawSession> session;
    if (bound) {
        QString error;
        session = fixture.login(Alice, AlicePassword, u"desk"_s, &error);
        QVERIFY2(session, qPrintable(error));
    } else {
        // A stream that has not authenticated; the deadline has to hold for it too.
        session = std::make_unique<RawSession>(fixture.target());
        QVERIFY(session->connectToServer() && session->startTls());
    }
    session->send(start);
    QDomElement streamError;
    // Twice the deadline, and more than the deadline for each of the complete elements.
    const int pauseMs = 2500 / int(trickle.size());
    for (qsizetype i = 0; i < trickle.size() && streamError.isNull(); ++i) {
        session->send(trickle.mid(i, 1));
        // The wait for a stream error serves as the pause between two bytes, and the loop ends as
        // soon as the error comes.
        streamError = session->waitFor(KorviTest::isStreamError, pauseMs);
    }
    if (!cut) {
        QVERIFY(streamError.isNull());
        // Still connected after a run longer than the deadline: the time is counted for each
        // element, not for the stream.
        QVERIFY(session->isConnected());
        return;
    }
    QVERIFY2(!streamError.isNull(), qPrintable(session->errorString()));
    QCOMPARE(KorviTest::streamErrorCondition(streamError), u"policy-violation"_s);
    QVERIFY(session->waitForDisconnected(TimeoutMs));
}

// Adds five extensions out of order and checks their sorting, their ownership and the path of a
// stanza through them. The server never listens; stanzas are handed to it directly.
void tst_Server::extensionOrder()
{
    KorviServer server;
    server.setDomain(u"localhost"_s);
    QStringList journal;
    // Created without a parent: addExtension() makes the server the parent, which then deletes
    // them.
    auto *zero = new JournalExtension(u"zero"_s, 0, &journal);
    auto *ten = new JournalExtension(u"ten"_s, 10, &journal);
    auto *five = new JournalExtension(u"five"_s, 5, &journal);
    auto *laterFive = new JournalExtension(u"later-five"_s, 5, &journal);
    auto *negative = new JournalExtension(u"negative"_s, -3, &journal);
    // Negative comes before later-five here, so neither the order of adding nor that of creation
    // gives the expected list by chance.
    for (auto *extension : {zero, ten, five, negative, laterFive}) {
        server.addExtension(extension);
    }
    // Highest priority first. The two with priority 5 keep the order in which they were added.
    QCOMPARE(server.extensions(),
             (QList<KorviServerExtension *> {ten, five, laterFive, zero, negative}));
    QCOMPARE(zero->parent(), &server);
    QCOMPARE(zero->server(), &server);

    // The first that takes a stanza ends its road, before routing.
    five->m_takes = u"s1"_s;
    // Ten sees the stanza and lets it pass, five takes it, and the remaining three are not asked.
    server.handleElement(clientStanza(u"<message id='s1' to='nobody@localhost'/>"_s));
    QCOMPARE(journal, QStringList({u"ten:s1"_s, u"five:s1"_s}));
    journal.clear();
    // The same extension does not take "s2", so this one goes through all five in the order of the
    // list.
    server.handleElement(clientStanza(u"<message id='s2' to='nobody@localhost'/>"_s));
    QCOMPARE(journal, QStringList({u"ten:s2"_s, u"five:s2"_s, u"later-five:s2"_s, u"zero:s2"_s,
                                   u"negative:s2"_s}));
}

// Follows extensions through a listen that fails, one that succeeds, a close and a new start, with
// one extension whose start fails and one without a name.
void tst_Server::extensionLifecycle()
{
    QStringList journal;
    TestServer fixture;
    auto *high = new JournalExtension(u"high"_s, 2, &journal);
    auto *failing = new JournalExtension(u"failing"_s, 1, &journal);
    auto *nameless = new NamelessExtension;
    failing->m_starts = false;
    // Added before high although its priority is lower, so the start order below shows sorting and
    // not the order of adding.
    fixture.server.addExtension(failing);
    fixture.server.addExtension(high);
    fixture.server.addExtension(nameless);
    // The log uses the "ExtensionName" of the class, "journal" for both, while the entries in the
    // journal carry the names given to the constructor.
    QVERIFY(fixture.hasLog(KorviLogger::InformationMessage, u"Added extension journal"_s));
    QVERIFY(fixture.hasLog(KorviLogger::InformationMessage, u"Added extension "_s));
    QCOMPARE(nameless->extensionName(), QString());

    // Without a domain nothing listens and nothing starts.
    fixture.server.setDomain({});
    // Port 0 lets the system choose a free one, so the refusal can only come from the missing
    // domain.
    QVERIFY(!fixture.server.listenForClients(QHostAddress::LocalHost, 0));
    QVERIFY(fixture.hasLog(KorviLogger::WarningMessage, u"No domain was specified!"_s));
    QVERIFY(journal.isEmpty());

    fixture.server.setDomain(u"localhost"_s);
    QVERIFY(fixture.listen(m_certificates));
    // The second listener finds the extensions already started: the journal below has one start
    // for each and not two.
    QVERIFY(fixture.server.listenForServers(QHostAddress::LocalHost, 0));
    QCOMPARE(journal, QStringList({u"high:start"_s, u"failing:start"_s}));
    // A failed start gives a warning but does not keep the server from listening.
    QVERIFY(fixture.hasLog(KorviLogger::WarningMessage, u"Could not start extension journal"_s));

    // An extension that could not start still sees stanzas.
    journal.clear();
    fixture.server.handleElement(clientStanza(u"<message id='m' to='x@localhost'/>"_s));
    QCOMPARE(journal, QStringList({u"high:m"_s, u"failing:m"_s}));

    journal.clear();
    fixture.server.close();
    // Stopped in the reverse of the start order, so the one started last goes first. The extension
    // whose start failed is stopped too.
    QCOMPARE(journal, QStringList({u"failing:stop"_s, u"high:stop"_s}));
    QCOMPARE(fixture.clientPort(), quint16(0));
    // Closing again has nothing left to stop, so the journal stays at its two entries.
    fixture.server.close();
    QCOMPARE(journal.size(), 2);

    journal.clear();
    // After a close the extensions start anew with the next listener, again by priority.
    QVERIFY(fixture.listen(m_certificates));
    QCOMPARE(journal, QStringList({u"high:start"_s, u"failing:start"_s}));
}

void tst_Server::extensionsIgnoreNullAndRepeats()
{
    QStringList journal;
    TestServer fixture;
    auto *extension = new JournalExtension(u"one"_s, 0, &journal);
    fixture.server.addExtension(extension);
    // Taken after the first addExtension(), which writes a log line; the two calls below must add
    // none.
    const auto logged = fixture.log.size();
    fixture.server.addExtension(nullptr);
    fixture.server.addExtension(extension);
    // The extension is listed once. A second entry would hand it each stanza twice.
    QCOMPARE(fixture.server.extensions(), QList<KorviServerExtension *>({extension}));
    QCOMPARE(fixture.log.size(), logged);
}

// Combinations of certificate and key, the warning expected for them and whether clients are
// offered STARTTLS afterwards. Only the complete pair leads to an offer.
void tst_Server::listenerMaterial_data()
{
    QTest::addColumn<bool>("certificate");
    // "object" for the key as a QSslKey, else a file path (empty for none).
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("startTls");
    QTest::addColumn<QString>("warning");

    // The test key is an EC key: as a file it is not taken, as an object it is.
    const auto ecKeyFile = m_dir.path() + u"/certs/localhost.key"_s;
    const auto missing = m_dir.path() + u"/missing.key"_s;
    QTest::newRow("certificate and key object") << true << u"object"_s << true << QString();
    QTest::newRow("key file of another algorithm than RSA")
        << true << ecKeyFile << false
        << u"SSL key %1 holds no PEM RSA private key without pass phrase"_s.arg(ecKeyFile);
    // Half of the pair is no error in itself, so there is no warning, only no STARTTLS. The row
    // with the key alone is the same case from the other side.
    QTest::newRow("certificate without key") << true << QString() << false << QString();
    QTest::newRow("key without certificate") << false << u"object"_s << false << QString();
    QTest::newRow("unreadable key file")
        << true << missing << false << u"SSL key is not readable "_s + missing;
}

void tst_Server::listenerMaterial()
{
    QFETCH(bool, certificate);
    QFETCH(QString, key);
    QFETCH(bool, startTls);
    QFETCH(QString, warning);

    TestServer fixture;
    fixture.clientConfiguration = m_certificates.clientConfiguration();
    // Listens before any material is set, so the test shows that the setters reach a listener that
    // already runs.
    QVERIFY(fixture.server.listenForClients(QHostAddress::LocalHost, 0));
    // Material given after the listener exists reaches it.
    if (certificate) {
        fixture.server.setLocalCertificate(m_certificates.certificatePath());
    }
    if (key == u"object") {
        fixture.server.setPrivateKey(m_certificates.privateKey());
    } else {
        // The overload that takes a path, where an empty one stands for no key.
        fixture.server.setPrivateKey(key);
    }
    if (warning.isEmpty()) {
        QVERIFY2(!std::any_of(fixture.log.begin(), fixture.log.end(),
                              [](const QString &line) { return line.startsWith(u"4:"); }),
                 qPrintable(fixture.log.join(u'\n')));
    } else {
        QVERIFY(fixture.hasLog(KorviLogger::WarningMessage, warning));
    }
    // The listener was not opened through the fixture's listen(), so the address for target() is
    // set by hand.
    fixture.address = QHostAddress::LocalHost;
    RawSession session(fixture.target());
    QVERIFY2(session.connectToServer(), qPrintable(session.errorString()));
    // Read from the features of the unencrypted stream, where a client decides whether it can
    // switch to TLS.
    const bool offered = !session.features().firstChildElement(u"starttls"_s).isNull();
    QCOMPARE(offered, startTls);
    if (startTls) {
        // The offer alone would not show that certificate and key fit together; the handshake
        // does.
        QVERIFY2(session.startTls(), qPrintable(session.errorString()));
        QVERIFY(session.socket().internalSocket()->isEncrypted());
        QVERIFY(session.socket().internalSocket()->sessionProtocol() >= QSsl::TlsV1_2);
    }
}

// Occupies a port and tries both kinds of listener on it. A failed attempt must leave a warning
// that names address and port, no listener object and no started extension.
void tst_Server::listenFailures()
{
    // Stays open to the end of the test, so the port it got from the system remains taken for both
    // attempts.
    QTcpServer occupied;
    QVERIFY(occupied.listen(QHostAddress::LocalHost, 0));
    QStringList journal;
    TestServer fixture;
    fixture.server.addExtension(new JournalExtension(u"x"_s, 0, &journal));
    QVERIFY(!fixture.server.listenForClients(QHostAddress::LocalHost, occupied.serverPort()));
    QVERIFY(fixture.hasLog(KorviLogger::WarningMessage,
                           u"Could not start listening for C2S on 127.0.0.1 %1"_s.arg(
                               occupied.serverPort())));
    QVERIFY(!fixture.server.listenForServers(QHostAddress::LocalHost, occupied.serverPort()));
    QVERIFY(fixture.hasLog(KorviLogger::WarningMessage,
                           u"Could not start listening for S2S on 127.0.0.1 %1"_s.arg(
                               occupied.serverPort())));
    // Listeners are children of the server, so one left over from a failed attempt would be found
    // here.
    QVERIFY(fixture.server.findChildren<KorviSslServer *>().isEmpty());
    // Extensions start with a listener that works, not with the attempt.
    QVERIFY(journal.isEmpty());
}

// Opens a second client listener on the same server. Both must serve complete logins, and the
// extensions must start only once.
void tst_Server::twoListeners()
{
    QStringList journal;
    TestServer fixture;
    fixture.checker.addAccount(Alice, AlicePassword);
    fixture.server.addExtension(new JournalExtension(u"x"_s, 0, &journal));
    QVERIFY(fixture.listen(m_certificates));
    QVERIFY(fixture.server.listenForClients(QHostAddress::LocalHost, 0));
    QCOMPARE(journal, QStringList({u"x:start"_s}));

    const auto listeners = fixture.server.findChildren<KorviSslServer *>();
    QCOMPARE(listeners.size(), 2);
    // Each listener is tried up to authentication, which needs its TLS material as well as the
    // server's password checker.
    for (auto *listener : listeners) {
        auto target = fixture.target();
        // Everything else about the target is the same; only the port tells the two listeners
        // apart.
        target.port = listener->serverPort();
        RawSession session(target);
        QVERIFY2(session.connectToServer() && session.startTls()
                     && session.authenticate(Alice, AlicePassword),
                 qPrintable(session.errorString()));
    }
}

// Gives the server paths of missing files and of a file without PEM data, and checks that each
// warning names the path.
void tst_Server::caCertificateFiles()
{
    TestServer fixture;
    // A readable file goes first, without a check of its own; the missing one follows in a second
    // call.
    fixture.server.addCaCertificates(m_certificates.caCertificatePath());
    fixture.server.addCaCertificates(m_dir.path() + u"/none.pem"_s);
    QVERIFY(fixture.hasLog(KorviLogger::WarningMessage,
                           u"SSL CA certificates are not readable "_s + m_dir.path()
                               + u"/none.pem"_s));
    fixture.server.setLocalCertificate(m_dir.path() + u"/none.crt"_s);
    QVERIFY(fixture.hasLog(KorviLogger::WarningMessage,
                           u"SSL certificate is not readable "_s + m_dir.path() + u"/none.crt"_s));

    // A file without PEM data gives nothing, and says so naming the file.
    const auto junk = m_dir.path() + u"/junk.pem"_s;
    QFile file(junk);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a certificate");
    // Closing writes the buffered text to disk before the server opens the same path.
    file.close();
    fixture.server.addCaCertificates(junk);
    QVERIFY(fixture.hasLog(KorviLogger::WarningMessage,
                           u"SSL CA certificates file %1 holds no PEM certificate"_s.arg(junk)));
    // The same file goes through all three setters, and each has its own wording for what it did
    // not find.
    fixture.server.setLocalCertificate(junk);
    QVERIFY(fixture.hasLog(KorviLogger::WarningMessage,
                           u"SSL certificate %1 holds no PEM certificate"_s.arg(junk)));
    fixture.server.setPrivateKey(junk);
    QVERIFY(fixture.hasLog(
        KorviLogger::WarningMessage,
        u"SSL key %1 holds no PEM RSA private key without pass phrase"_s.arg(junk)));
}

// Each row spoils one of the two parts. An empty key stands for the valid key object, and the last
// column is the path that the refusal has to mention.
void tst_Server::unusableMaterialRefusesToListen_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("named");

    // Only the path is built here; the test writes the file itself before it uses it.
    const auto junk = m_dir.path() + u"/junk.pem"_s;
    const auto missing = m_dir.path() + u"/missing.pem"_s;
    const auto certificate = m_certificates.certificatePath();
    QTest::newRow("certificate file without PEM") << junk << QString() << junk;
    QTest::newRow("unreadable certificate file") << missing << QString() << missing;
    // The certificate is good in this row and the next, so the refusal must come from the key and
    // name its file.
    QTest::newRow("key file without PEM") << certificate << junk << junk;
    QTest::newRow("unreadable key file") << certificate << missing << missing;
}

// Clients of a listener started with material that could not be read would find STARTTLS gone
// without a word: no listener starts until the material is set again.
void tst_Server::unusableMaterialRefusesToListen()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, named);

    QFile junk(m_dir.path() + u"/junk.pem"_s);
    QVERIFY(junk.open(QIODevice::WriteOnly));
    // Has the frame of a PEM certificate around text that is not Base64, so looking for the
    // markers alone would not be enough to notice it. WriteOnly replaces what an earlier test left
    // in the file.
    junk.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    junk.close();

    TestServer fixture;
    fixture.server.setLocalCertificate(certificate);
    if (key.isEmpty()) {
        // A usable key, so that only the certificate can be the reason for the refusal.
        fixture.server.setPrivateKey(m_certificates.privateKey());
    } else {
        fixture.server.setPrivateKey(key);
    }
    // The rule holds for client and server listeners alike, and each logs its own refusal.
    for (const bool clients : {true, false}) {
        const bool listening = clients
            ? fixture.server.listenForClients(QHostAddress::LocalHost, 0)
            : fixture.server.listenForServers(QHostAddress::LocalHost, 0);
        QVERIFY(!listening);
        // The line must name both the kind of listener and the file, which leads an administrator
        // from the failed start to its cause.
        const auto refusal = std::find_if(fixture.log.cbegin(), fixture.log.cend(),
                                          [&](const QString &line) {
                                              return line.contains(clients ? u"for C2S"_s
                                                                           : u"for S2S"_s)
                                                  && line.contains(named);
                                          });
        QVERIFY2(refusal != fixture.log.cend(), qPrintable(fixture.log.join(u'\n')));
    }
    QVERIFY(fixture.server.findChildren<KorviSslServer *>().isEmpty());

    // Usable material given afterwards lets it listen.
    fixture.server.setLocalCertificate(m_certificates.certificate());
    fixture.server.setPrivateKey(m_certificates.privateKey());
    QVERIFY(fixture.server.listenForClients(QHostAddress::LocalHost, 0));
}

// Checks the statistics of an idle server, then the logger: a signal only for real changes, and no
// use of one that has been destroyed.
void tst_Server::statisticsAndLogger()
{
    // The version in the statistics is that of the application, so it is set before they are read.
    QCoreApplication::setApplicationVersion(u"1.2.3"_s);
    KorviServer server;
    const auto statistics = server.statistics();
    QCOMPARE(statistics.value(u"version"_s).toString(), u"1.2.3"_s);
    for (const auto &key : {u"incoming-clients"_s, u"incoming-servers"_s, u"outgoing-servers"_s}) {
        // The type is fixed as well as the value: a reader can rely on 64-bit integers even while
        // the counts are zero.
        QCOMPARE(statistics.value(key).typeId(), QMetaType::LongLong);
        QCOMPARE(statistics.value(key).toLongLong(), 0);
    }
    // The version and the three counts, nothing else.
    QCOMPARE(statistics.size(), 4);

    KorviLogger logger;
    QList<KorviLogger *> changes;
    connect(&server, &KorviServer::loggerChanged, this,
            [&](KorviLogger *changed) { changes.append(changed); });
    server.setLogger(&logger);
    // Setting the same logger again is not a change, so three calls to setLogger() give two
    // entries in changes.
    server.setLogger(&logger);
    QCOMPARE(server.logger(), &logger);
    server.setLogger(nullptr);
    QCOMPARE(changes, (QList<KorviLogger *> {&logger, nullptr}));

    // A logger the application destroys is forgotten, not written to.
    auto *gone = new KorviLogger;
    server.setLogger(gone);
    // Deleted while the server still uses it; the server must notice by itself, as nobody calls
    // setLogger().
    delete gone;
    QCOMPARE(server.logger(), nullptr);
    // Without a domain listening fails with a warning, so this makes the server log something
    // right after its logger is gone.
    server.setDomain({});
    QVERIFY(!server.listenForClients(QHostAddress::LocalHost, 0));

    // Closing a server that never listened changes nothing.
    server.close();
    QCOMPARE(server.statistics().value(u"incoming-clients"_s).toLongLong(), 0);
}

void tst_Server::deletedFromItsSignals_data()
{
    // The object deleted in the slot ("server", "stream", the client stream, or "listener"), the
    // signal, and what leads to it where the signal alone does not say.
    QTest::addColumn<QString>("object");
    // The signal is given by name, since it decides both what the deletion is connected to and how
    // far the session has to go.
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("stimulus");

    QTest::newRow("server from clientConnected") << u"server"_s << u"clientConnected"_s << QString();
    QTest::newRow("server from clientDisconnected")
        << u"server"_s << u"clientDisconnected"_s << QString();
    // The disconnection comes while another stream's binding is being handled, so the server
    // disappears in the middle of that work too.
    QTest::newRow("server from clientDisconnected, replaced by a new binding")
        << u"server"_s << u"clientDisconnected"_s << u"replaced"_s;
    // Here the signal is emitted from within close(), which must not touch the server once the
    // slot has deleted it.
    QTest::newRow("server from clientDisconnected, while it closes")
        << u"server"_s << u"clientDisconnected"_s << u"close"_s;
    QTest::newRow("server from loggerChanged") << u"server"_s << u"loggerChanged"_s << QString();
    QTest::newRow("stream from connected") << u"stream"_s << u"connected"_s << QString();
    QTest::newRow("stream from elementReceived") << u"stream"_s << u"elementReceived"_s << QString();
    QTest::newRow("stream from disconnected") << u"stream"_s << u"disconnected"_s << QString();
    // The signal belongs to a child of the object that is deleted: the stream disappears along
    // with its server while it is still emitting.
    QTest::newRow("server from a stream's elementReceived")
        << u"server"_s << u"elementReceived"_s << QString();
    QTest::newRow("server from a stream's connected") << u"server"_s << u"connected"_s << QString();
    QTest::newRow("server from a stream's disconnected")
        << u"server"_s << u"disconnected"_s << QString();
    QTest::newRow("listener from newConnection") << u"listener"_s << u"newConnection"_s << QString();
    QTest::newRow("server from a listener's newConnection")
        << u"server"_s << u"newConnection"_s << QString();
    // The reply ends in the checker, so here the stream disappears while it waits for an answer
    // and not while it reads.
    QTest::newRow("stream from a password reply's finished")
        << u"stream"_s << u"finished"_s << QString();
    QTest::newRow("server from a password reply's finished")
        << u"server"_s << u"finished"_s << QString();
}

// An application may delete the server, one of its client streams or listeners from their
// signals, and from those of the password checker's replies; the rest of the stream's input then
// finds nothing (run under ASan).
void tst_Server::deletedFromItsSignals()
{
    QFETCH(QString, object);
    QFETCH(QString, signal);
    QFETCH(QString, stimulus);

    KorviTest::SignalDeleter deleter;
    // Each reply of the checker is watched before the stream gets it.
    class WatchedChecker : public KorviTest::TablePasswordChecker
    {
    public:
        // Both kinds of request are wrapped, as which of them a login uses depends on the SASL
        // mechanism.
        KorviPasswordReply *checkPassword(const KorviPasswordRequest &request) override
        {
            return watched(TablePasswordChecker::checkPassword(request));
        }
        KorviPasswordReply *getDigest(const KorviPasswordRequest &request) override
        {
            return watched(TablePasswordChecker::getDigest(request));
        }
        KorviPasswordReply *watched(KorviPasswordReply *reply)
        {
            // Stays empty except in the rows for "finished", where it connects the deletion.
            if (watching) {
                watching(reply);
            }
            return reply;
        }
        std::function<void(KorviPasswordReply *)> watching;
    } checker;
    checker.addAccount(Alice, AlicePassword);
    // On the heap, so that a slot can delete it. The QPointer turns null when that happens, which
    // is how the test sees it.
    QPointer<KorviServer> server = new KorviServer;
    server->setDomain(u"localhost"_s);
    server->setPasswordChecker(&checker);
    server->setLocalCertificate(m_certificates.certificate());
    server->setPrivateKey(m_certificates.privateKey());
    QVERIFY(server->listenForClients(QHostAddress::LocalHost, 0));
    QPointer<KorviSslServer> listener = server->findChild<KorviSslServer *>();
    // Read now, because the listener may be gone by the time the port is needed.
    const auto port = listener->serverPort();
    QPointer<KorviIncomingClient> stream;
    QPointer<QObject> target;
    // The references are read only when the signal arrives, so target may be filled in later, once
    // the stream exists.
    deleter.deletion = [&] {
        delete (object == u"server" ? static_cast<QObject *>(server.data()) : target.data());
    };
    // Needs no connection: setting a logger emits the signal at once, so this row is finished
    // here.
    if (signal == u"loggerChanged") {
        QVERIFY(deleter.connectTo(server, signal));
        KorviLogger logger;
        server->setLogger(&logger);
        QVERIFY(deleter.deleted);
        QVERIFY(!server);
        return;
    }
    // The rows differ in when the emitter exists: the server and the listener are there already, a
    // reply appears during the login, and a stream is found by the timer below.
    if (signal.startsWith(u"client")) {
        QVERIFY(deleter.connectTo(server, signal));
    } else if (signal == u"newConnection") {
        target = listener.data();
        QVERIFY(deleter.connectTo(listener, signal));
    } else if (signal == u"finished") {
        // Connected before the stream receives the reply, so the deletion runs ahead of the
        // stream's own handler.
        checker.watching = [&](KorviPasswordReply *reply) { deleter.connectTo(reply, signal); };
    }
    // Each stream as the server adopts it: the server's own connections come first.
    QTimer watch;
    // Looks once a millisecond for the first client stream and then does nothing more, so the
    // stream of a second session is never watched. It also stops when the server is gone.
    connect(&watch, &QTimer::timeout, this, [&] {
        if (!server || stream) {
            return;
        }
        stream = server->findChild<KorviIncomingClient *>();
        if (object == u"stream") {
            target = stream.data();
        }
        if (stream && (signal == u"connected" || signal == u"elementReceived"
                       || signal == u"disconnected")) {
            deleter.connectTo(stream, signal);
        }
    });
    // The timer fires while the session below waits in the event loop, which lets it find the
    // stream before the login is complete.
    watch.start(1);

    const RawSession::Target to {u"127.0.0.1"_s, port, u"localhost"_s,
                                 m_certificates.clientConfiguration(), false, {}};
    RawSession session(to);
    // A step may fail only because the deletion has already taken the connection away; otherwise
    // the login must work.
    if (!session.connectToServer() || !session.startTls()
        || !session.authenticate(Alice, AlicePassword)) {
        QVERIFY2(deleter.deleted, qPrintable(session.errorString()));
    }
    if (!deleter.deleted) {
        // In these two rows the binding itself triggers the deletion, so its answer may never
        // come.
        const bool ends = signal == u"connected" || signal == u"clientConnected";
        // A missing answer is accepted there after two seconds; in the other rows the binding has
        // to succeed.
        QVERIFY(session.bind(u"desk"_s, ends ? 2000 : TimeoutMs) || ends);
        // Two stanzas in one read: the second finds the deleted object.
        session.send(
            "<message to='alice@localhost/desk' id='1'/><message to='bob@localhost' id='2'/>");
    }
    std::unique_ptr<RawSession> second;
    // A second login with the same resource pushes the first stream out, which makes the server
    // emit clientDisconnected.
    if (stimulus == u"replaced") {
        second = std::make_unique<RawSession>(to);
        QVERIFY(second->connectToServer() && second->startTls()
                && second->authenticate(Alice, AlicePassword));
        // The result is not checked, since the server may be deleted before it can answer.
        second->bind(u"desk"_s, 2000);
    } else if (stimulus == u"close") {
        QVERIFY(stream && server);
        server->close();
    } else if (signal.endsWith(u"isconnected")) {
        session.disconnectFromServer();
    }
    QVERIFY2(KorviTest::waitUntil([&] { return deleter.deleted; }, TimeoutMs), qPrintable(signal));
    // In the other rows target holds the stream or the listener, and its QPointer must have turned
    // null.
    QVERIFY(object == u"server" ? !server : !target);
    // Whatever the connection still reports finds nothing.
    QTest::qWait(200);
    // Removes the server in the rows that deleted only a stream or a listener. Otherwise the
    // pointer is null and the delete does nothing.
    delete server.data();
}

// Each row is a stanza as it is received and the exact bytes for the recipient. The stanzas are
// parsed inside a stream of the client namespace, so that is the surrounding namespace for all of
// them.
void tst_Server::routedBytes_data()
{
    QTest::addColumn<QString>("stanza");
    QTest::addColumn<QByteArray>("bytes");

    // The message and its body declare nothing, because the recipient's stream already does. The
    // text is escaped again and attributes get double quotes.
    QTest::newRow("client namespace left out, payload kept")
        << u"<message to='a@b'><body>x &amp; y</body><x xmlns='urn:p'><y/></x></message>"_s
        << QByteArray("<message to=\"a@b\"><body>x &amp; y</body>"
                      "<x xmlns=\"urn:p\"><y/></x></message>");
    // Inside the payload the surrounding namespace is urn:p, so leaving the declaration out would
    // move body into that one.
    QTest::newRow("child back in the client namespace declares it")
        << u"<message><x xmlns='urn:p'><body xmlns='jabber:client'/></x></message>"_s
        << QByteArray("<message><x xmlns=\"urn:p\"><body xmlns=\"jabber:client\"/></x></message>");
    // Text and elements alternate: a, the element b, then d. Writing elements and text separately
    // would change the meaning.
    QTest::newRow("mixed content keeps its order")
        << u"<message><html xmlns='urn:h'>a<b>c</b>d</html></message>"_s
        << QByteArray("<message><html xmlns=\"urn:h\">a<b>c</b>d</html></message>");
    QTest::newRow("comments and processing instructions left out")
        << u"<message><!-- c --><?pi x?><body>t</body></message>"_s
        << QByteArray("<message><body>t</body></message>");
    QTest::newRow("xml:lang kept")
        << u"<message xml:lang='de'><body>t</body></message>"_s
        << QByteArray("<message xml:lang=\"de\"><body>t</body></message>");
    // The empty declaration has to be written, or the recipient would read body as part of
    // jabber:client.
    QTest::newRow("child in no namespace under the stream's")
        << u"<message><body xmlns=''>t</body></message>"_s
        << QByteArray("<message><body xmlns=\"\">t</body></message>");
    // Only y declares the change to no namespace; z is in the same one as its parent and needs
    // nothing.
    QTest::newRow("child in no namespace under a payload's")
        << u"<message><x xmlns='urn:x'><y xmlns=''><z/></y></x></message>"_s
        << QByteArray("<message><x xmlns=\"urn:x\"><y xmlns=\"\"><z/></y></x></message>");
    // The way back: y leaves the empty namespace of its parent and has to declare its own.
    QTest::newRow("payload in no namespace back in one")
        << u"<message><x xmlns=''><y xmlns='urn:y'/></x></message>"_s
        << QByteArray("<message><x xmlns=\"\"><y xmlns=\"urn:y\"/></x></message>");
}

// Calls the serializer directly, without a server or a connection, so that the comparison covers
// its exact output and not what a parser makes of it.
void tst_Server::routedBytes()
{
    QFETCH(QString, stanza);
    QFETCH(QByteArray, bytes);

    QCOMPARE(Korvi::Private::serializeRoutedElement(clientStanza(stanza)), bytes);
}

// Runs the tests on a QCoreApplication, as sockets and timers need an event loop but no display.
// The moc file included next holds the meta objects of the Q_OBJECT classes defined in this source
// file.
QTEST_GUILESS_MAIN(tst_Server)
#include "tst_server.moc"
