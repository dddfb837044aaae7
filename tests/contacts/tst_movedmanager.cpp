// SPDX-License-Identifier: LGPL-2.1-or-later
// Account moving without a server: the moved statement item, the subscription request written by
// notifyContact, requests whose old JID is no contact of the own presence (cleared without any
// request), how the roster manager hands requests with an old JID over, and the support flag.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimoveditem.h"
#include "korvimovedmanager.h"
#include "korvipresence.h"
#include "korvipubsubmanager.h"
#include "korvirostermanager.h"
#include "korvisentlog.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvixmlwriter_p.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::SentLog;
using KorviTest::xmlToDom;

namespace {

// A subscription request from the new account that claims to have moved from oldJid. The claim is
// just a field in the presence, which is why the managers have to prove it before they pass it on.
KorviPresence request(const QString &oldJid)
{
    KorviPresence presence(KorviPresence::Subscribe);
    presence.setFrom(u"romeo@new.example"_s);
    presence.setOldJid(oldJid);
    return presence;
}

} // namespace

// Each test starts from a client that was never connected, with roster, PubSub and moved manager
// registered. Incoming traffic is simulated by calling handleStanza() or emitting the client's
// signals, and what the client tries to send is read from the log.
class tst_MovedManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void isItem_data();
    void isItem();
    void itemRoundTrip_data();
    void itemRoundTrip();
    void notifyContact();
    void unprovenOldJid_data();
    void unprovenOldJid();
    void oldJidInAnotherSpelling();
    void withoutNeighbours();
    void supportFlag_data();
    void supportFlag();

private:
    // The client is declared before the log, so that the log goes first also when members are
    // destroyed implicitly. The two manager pointers are not deleted here and must not be used
    // after cleanup().
    std::unique_ptr<KorviClient> m_client;
    KorviRosterManager *m_roster = nullptr;
    KorviMovedManager *m_moved = nullptr;
    std::unique_ptr<SentLog> m_log;
};

// Runs before each test function and each data row, so no roster entry or log line carries over
// from one to the next.
void tst_MovedManager::init()
{
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->setLogger(nullptr);
    // Gives the client an own address, although it never logs in.
    m_client->configuration().setJid(u"juliet@capulet.lit/balcony"_s);
    m_roster = new KorviRosterManager(m_client.get());
    m_moved = new KorviMovedManager;
    QVERIFY(m_client->addExtension(m_roster));
    QVERIFY(m_client->addExtension(new KorviPubSubManager));
    QVERIFY(m_client->addExtension(m_moved));
    m_log = std::make_unique<SentLog>(*m_client);
}

// The log was created on the client and so has to go before it.
void tst_MovedManager::cleanup()
{
    m_log.reset();
    m_client.reset();
}

void tst_MovedManager::isItem_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("accepted");

    // An item without any payload counts as a statement item; itemRoundTrip() relies on this for
    // the empty new JID.
    QTest::newRow("without payload") << u"<item id='current'/>"_s << true;
    QTest::newRow("statement") << u"<item id='current'><moved xmlns='urn:xmpp:moved:1'>"
                                  "<new-jid>a@b</new-jid></moved></item>"_s
                               << true;
    QTest::newRow("other namespace") << u"<item id='current'><moved xmlns='urn:xmpp:other'>"
                                        "<new-jid>a@b</new-jid></moved></item>"_s
                                     << false;
    // The first child decides: a new-jid in second place does not help.
    QTest::newRow("other first child") << u"<item id='current'><moved xmlns='urn:xmpp:moved:1'>"
                                          "<old-jid>a@b</old-jid><new-jid>a@b</new-jid></moved>"
                                          "</item>"_s
                                       << false;
    // The right namespace on an element of another name is not enough.
    QTest::newRow("other payload") << u"<item id='current'><geoloc xmlns='urn:xmpp:moved:1'/>"
                                      "</item>"_s
                                   << false;
    QTest::newRow("not an item") << u"<moved xmlns='urn:xmpp:moved:1'/>"_s << false;
}

void tst_MovedManager::isItem()
{
    QFETCH(QString, xml);
    QFETCH(bool, accepted);
    QCOMPARE(KorviMovedItem::isItem(xmlToDom(xml)), accepted);
}

void tst_MovedManager::itemRoundTrip_data()
{
    QTest::addColumn<QString>("newJid");
    QTest::newRow("new JID") << u"romeo@new.example"_s;
    // Characters reserved in XML must come back unchanged, which needs escaping on the way out.
    QTest::newRow("escaped") << u"a&b<c>@new.example"_s;
    QTest::newRow("no new JID") << QString();
}

void tst_MovedManager::itemRoundTrip()
{
    QFETCH(QString, newJid);
    const KorviMovedItem item(newJid);
    // The id is set by the constructor, not by the caller: a statement is a single item that
    // replaces the former one under a fixed id.
    QCOMPARE(item.id(), u"current"_s);
    QVERIFY(item.publisher().isEmpty());
    const auto written = xmlToDom(QString::fromUtf8(Korvi::Private::serializeXml(item)));
    QCOMPARE(written.tagName(), u"item"_s);
    QCOMPARE(written.attribute(u"id"_s), u"current"_s);
    const auto payload = written.firstChildElement();
    // Without a new JID no moved element is written at all, rather than one with an empty new-jid.
    if (newJid.isEmpty()) {
        QVERIFY(payload.isNull());
    } else {
        QCOMPARE(payload.tagName(), u"moved"_s);
        QCOMPARE(payload.namespaceURI(), u"urn:xmpp:moved:1"_s);
        QCOMPARE(KorviTest::childTagNames(payload), QStringList {u"new-jid"_s});
    }
    // What the class writes must pass its own check, also in the form without payload.
    QVERIFY(KorviMovedItem::isItem(written));
    KorviMovedItem read;
    read.parse(written);
    QCOMPARE(read.newJid(), newJid);
    QCOMPARE(read.id(), u"current"_s);
}

void tst_MovedManager::notifyContact()
{
    QCOMPARE(m_moved->discoveryFeatures(), QList<QString> {u"urn:xmpp:moved:1"_s});
    // The socket is closed: the send fails, but it logs what it tried to write.
    const auto result = KorviTest::resultOf(m_moved->notifyContact(
        u"nurse@capulet.lit/kitchen"_s, u"juliet@old.example"_s, false, u"New address"_s));
    // Finished at once, because the failed send leaves no answer to wait for. Whether it succeeded
    // is not checked here.
    QVERIFY(result.finished());
    QCOMPARE(m_log->sent.size(), 1);
    KorviPresence sent;
    sent.parse(xmlToDom(m_log->sent.first()));
    QCOMPARE(sent.type(), KorviPresence::Subscribe);
    QCOMPARE(sent.to(), u"nurse@capulet.lit"_s);
    QCOMPARE(sent.statusText(), u"New address"_s);
    QCOMPARE(sent.oldJid(), u"juliet@old.example"_s);
}

// A claim is worth checking only when the old address is a contact that receives our presence,
// which means subscription from or both. Each row misses that in another way.
void tst_MovedManager::unprovenOldJid_data()
{
    QTest::addColumn<QString>("rosterItem");
    QTest::addColumn<QString>("oldJid");

    QTest::newRow("not in the roster") << QString() << u"romeo@old.example"_s;
    QTest::newRow("subscription none")
        << u"<item jid='romeo@old.example' subscription='none'/>"_s << u"romeo@old.example"_s;
    // With "to" we see the contact's presence but the contact does not see ours, so this is
    // treated like no subscription.
    QTest::newRow("subscription to")
        << u"<item jid='romeo@old.example' subscription='to'/>"_s << u"romeo@old.example"_s;
    // An old JID with a resource names no entry of the roster.
    QTest::newRow("with a resource")
        << u"<item jid='romeo@old.example' subscription='both'/>"_s << u"romeo@old.example/r"_s;
    // The other spelling does find the contact, but its subscription is still the wrong one.
    QTest::newRow("other letter case, subscription to")
        << u"<item jid='romeo@old.example' subscription='to'/>"_s << u"Romeo@Old.example"_s;
}

void tst_MovedManager::unprovenOldJid()
{
    QFETCH(QString, rosterItem);
    QFETCH(QString, oldJid);
    if (!rosterItem.isEmpty()) {
        // Fills the roster with a push, as no server is there to answer a roster request.
        QVERIFY(m_roster->handleStanza(xmlToDom(
            u"<iq xmlns='jabber:client' type='set' id='p'><query xmlns='jabber:iq:roster'>%1"
            "</query></iq>"_s.arg(rosterItem))));
        // Drops whatever handling the push sent, so that the check for an empty log at the end
        // concerns the subscription request alone.
        m_log->sent.clear();
    }
    QSignalSpy warnings(m_moved, &KorviLoggable::logMessage);

    // Asks the moved manager directly. The result must be there at once, since an unproven claim
    // is settled without contacting anybody.
    const auto processed = KorviTest::resultOf(m_moved->processSubscriptionRequest(request(oldJid)));
    QVERIFY(processed.finished());
    // The request itself survives with its sender; just the claim is removed, so the user still
    // sees a subscription request from the new address.
    QVERIFY((*processed).oldJid().isEmpty());
    QCOMPARE((*processed).from(), u"romeo@new.example"_s);

    // The same through the roster manager, which reports it at once.
    QList<KorviPresence> reported;
    connect(m_roster, &KorviRosterManager::subscriptionRequestReceived, this,
            [&](const QString &jid, const KorviPresence &presence) {
                QCOMPARE(jid, u"romeo@new.example"_s);
                reported.append(presence);
            });
    // Stands in for a presence from the server. The slots run during the emission, so the report
    // can be checked on the next line.
    Q_EMIT m_client->presenceReceived(request(oldJid));
    QCOMPARE(reported.size(), 1);
    QVERIFY(reported.first().oldJid().isEmpty());

    // Nothing was asked of anybody, nothing logged.
    QVERIFY(m_log->sent.isEmpty());
    QVERIFY(warnings.isEmpty());
}

// The old JID names the roster's contact in another spelling: it is the same contact, so its
// account is asked for the statement.
void tst_MovedManager::oldJidInAnotherSpelling()
{
    // Subscription "from" makes the old address a contact that receives our presence, so this
    // claim is followed up, unlike those in the rows above.
    QVERIFY(m_roster->handleStanza(xmlToDom(
        u"<iq xmlns='jabber:client' type='set' id='p'><query xmlns='jabber:iq:roster'><item "
        "jid='romeo@old.example' subscription='from'/></query></iq>"_s)));
    // Leaves the log empty, so that the next stanza taken from it is the query for the statement.
    m_log->sent.clear();
    const auto processed
        = KorviTest::resultOf(m_moved->processSubscriptionRequest(request(u"Romeo@Old.example"_s)));
    const auto asked = m_log->take();
    // The query goes to the address as the request spells it, not as the roster does.
    QCOMPARE(asked.attribute(u"to"_s), u"Romeo@Old.example"_s);
    QCOMPARE(
        asked.firstChildElement(u"pubsub"_s).firstChildElement(u"items"_s).attribute(u"node"_s),
        u"urn:xmpp:moved:1"_s);
}

void tst_MovedManager::withoutNeighbours()
{
    // Reduces tasks of different result types to a string: "pending" when unfinished, the
    // description of an error, or a null string on success. The three cases therefore cannot be
    // confused in the comparisons below.
    const auto errorOf = [](auto task) {
        const auto result = KorviTest::resultOf(std::move(task));
        if (!result.finished()) {
            return u"pending"_s;
        }
        const auto *error = std::get_if<KorviError>(&*result);
        return error ? error->description : QString();
    };
    // Without a PubSub manager statements can be neither published nor read.
    KorviClient client(KorviClient::NoManagers);
    auto *moved = new KorviMovedManager;
    client.addExtension(moved);
    const auto needsPubSub =
        u"Account moving needs a KorviPubSubManager registered with the same client."_s;
    // Both tasks must end at once with this error instead of waiting for an answer that cannot
    // come.
    QCOMPARE(errorOf(moved->publishStatement(u"a@b"_s)), needsPubSub);
    QCOMPARE(errorOf(moved->verifyStatement(u"a@b"_s, u"c@d"_s)), needsPubSub);
    // Without a roster manager no old JID is proven.
    const auto processed =
        KorviTest::resultOf(moved->processSubscriptionRequest(request(u"romeo@old.example"_s)));
    // Here the lack of a neighbour is no error: the request is passed on without its claim.
    QVERIFY(processed.finished());
    QVERIFY((*processed).oldJid().isEmpty());

    // Not registered at all.
    KorviMovedManager alone;
    // A manager without a client reports this before it looks for a PubSub manager, so the message
    // differs from the one above although both are absent.
    const auto notRegistered = u"The account-moving manager is not registered with a client."_s;
    QCOMPARE(errorOf(alone.publishStatement(u"a@b"_s)), notRegistered);
    QCOMPARE(errorOf(alone.notifyContact(u"a@b"_s, u"c@d"_s, false)), notRegistered);
}

void tst_MovedManager::supportFlag_data()
{
    // Every session that is not resumed is checked, also one without stream management.
    KorviTest::addSessionStartRows();
}

void tst_MovedManager::supportFlag()
{
    QFETCH(bool, smEnabled);
    QFETCH(bool, smResumed);
    QFETCH(bool, newSession);
    // Puts the client into the row's stream management state before connected() is emitted, when
    // the manager decides whether the session is new.
    KorviTest::setStreamManagement(*m_client, smEnabled, smResumed);
    QVERIFY(!m_moved->supportedByServer());
    QSignalSpy changed(m_moved, &KorviMovedManager::supportedByServerChanged);
    // The flag is already false, so resetting it is no change and must not emit the signal.
    m_moved->resetCachedData();
    QVERIFY(changed.isEmpty());
    // Without a discovery manager a new session cannot be checked, which is logged.
    QSignalSpy log(m_moved, &KorviLoggable::logMessage);
    // Simulates the start of a session without a network.
    Q_EMIT m_client->connected();
    QCOMPARE(log.size(), newSession ? 1 : 0);
    if (newSession) {
        // The second argument of logMessage is the text. A resumed session keeps what was found
        // before, so nothing is checked and nothing logged.
        QCOMPARE(log.at(0).at(1).toString(),
                 u"MovedManager: Missing recommended KorviDiscoveryManager"_s);
    }
    // A check that could not be made leaves the flag at false, and again no change is reported.
    QVERIFY(!m_moved->supportedByServer());
    QVERIFY(changed.isEmpty());
}

QTEST_MAIN(tst_MovedManager)
#include "tst_movedmanager.moc"
