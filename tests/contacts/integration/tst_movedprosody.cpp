// SPDX-License-Identifier: LGPL-2.1-or-later
// Account moving end to end against a real Prosody (PEP, roster, presence subscriptions) with
// three Korvi clients: the old account publishes its statement, the new one asks a contact for a
// subscription, and the contact's roster manager has the request verified by the account-moving
// manager before it reports it; a test module announces the feature on the server.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimovedmanager.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvipubsubmanager.h"
#include "korvirostermanager.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korviutils.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Item = KorviRosterIq::Item;

namespace {

constexpr int TimeoutMs = 20'000;
const auto MovedNs = u"urn:xmpp:moved:1"_s;

// A client with the default managers, PubSub and account moving.
struct Account
{
    Account(const KorviTest::ProsodyServer &server, const QString &user)
        : pubSub(new KorviPubSubManager)
        , moved(new KorviMovedManager)
    {
        client.addExtension(pubSub);
        client.addExtension(moved);
        roster = client.rosterManager();
        config = server.clientConfiguration(user, u"secret-"_s + user);
        QObject::connect(moved, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
        QObject::connect(roster, &KorviRosterManager::subscriptionRequestReceived, &client,
                         [this](const QString &, const KorviPresence &presence) {
                             requests.append(presence);
                         });
    }
    ~Account()
    {
        if (client.isConnected()) {
            bool ended = false;
            QObject::connect(&client, &KorviClient::disconnected, &client, [&] { ended = true; });
            client.disconnectFromServer();
            (void)KorviTest::waitUntil([&] { return ended; }, TimeoutMs);
        }
    }

    bool connect()
    {
        QSignalSpy received(roster, &KorviRosterManager::rosterReceived);
        QStringList errors;
        if (!KorviTest::connectClient(client, config, TimeoutMs, &errors)) {
            qWarning() << "Not connected:" << errors;
            return false;
        }
        return KorviTest::waitUntil([&] { return !received.isEmpty(); }, TimeoutMs);
    }
    QString jid() const { return config.jidBare(); }
    Item::SubscriptionType subscriptionOf(const QString &bareJid) const
    {
        const auto entry = roster->getRosterEntry(bareJid);
        return entry.bareJid().isEmpty() ? Item::NotSet : entry.subscriptionType();
    }
    // The next subscription request reported to the application.
    std::optional<KorviPresence> nextRequest()
    {
        if (!KorviTest::waitUntil([&] { return !requests.isEmpty(); }, TimeoutMs)) {
            return std::nullopt;
        }
        return requests.takeFirst();
    }

    KorviClient client;
    KorviPubSubManager *pubSub;
    KorviMovedManager *moved;
    KorviRosterManager *roster = nullptr;
    KorviConfiguration config;
    QList<KorviPresence> requests;
    QStringList warnings;
};

template<typename T> std::optional<T> await(KorviTask<T> task)
{
    const auto result = KorviTest::resultOf(std::move(task));
    if (!result.wait(TimeoutMs)) {
        return std::nullopt;
    }
    return *result;
}

QString errorText(const KorviMovedManager::Result &result)
{
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

} // namespace

class tst_MovedProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void serverSupport();
    void moveEndToEnd();
    void statementChecks();
    void statementAnswers_data();
    void statementAnswers();

private:
    // Has `from` subscribe to the presence of `to`, which approves: `to` then holds `from` with
    // subscription "from" (or "both").
    static bool subscribe(Account &from, Account &to);

    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviTest::PythonPeer> m_peer;
    QString m_peerJid;
    std::unique_ptr<Account> m_checker;
};

void tst_MovedProsody::initTestCase()
{
    m_server.addPluginPath(KorviTest::dataPath(u"contacts/prosody"_s));
    m_server.enableModule(u"korvi_moved"_s);
    m_server.setLogLevel(u"info"_s);
    for (const auto &user : {u"oldie"_s, u"peer"_s, u"newbie"_s, u"carla"_s, u"dora"_s, u"intruder"_s,
                             u"gone"_s, u"stranger"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_MovedProsody::cleanupTestCase()
{
    m_checker.reset();
    if (m_peer) {
        m_peer->send({{u"do"_s, u"quit"_s}});
        QVERIFY2(m_peer->waitForFinished(), qPrintable(m_peer->output()));
    }
    m_server.stop();
}

bool tst_MovedProsody::subscribe(Account &from, Account &to)
{
    if (!from.roster->subscribe(to.jid())) {
        return false;
    }
    const auto request = to.nextRequest();
    if (!request || !to.roster->acceptSubscription(from.jid())) {
        return false;
    }
    return KorviTest::waitUntil(
        [&] {
            const auto type = to.subscriptionOf(from.jid());
            return type == Item::From || type == Item::Both;
        },
        TimeoutMs);
}

void tst_MovedProsody::serverSupport()
{
    Account account(m_server, u"stranger"_s);
    QSignalSpy changed(account.moved, &KorviMovedManager::supportedByServerChanged);
    QVERIFY(!account.moved->supportedByServer());
    QVERIFY(account.connect());
    QVERIFY(KorviTest::waitUntil([&] { return account.moved->supportedByServer(); }, TimeoutMs));
    QCOMPARE(changed.size(), 1);
    QVERIFY(account.warnings.isEmpty());
    // Removed from the client, it forgets.
    QVERIFY(account.client.removeExtension(account.moved));
    QCOMPARE(changed.size(), 2);
}

void tst_MovedProsody::moveEndToEnd()
{
    Account oldie(m_server, u"oldie"_s);
    Account newbie(m_server, u"newbie"_s);
    Account carla(m_server, u"carla"_s);
    Account dora(m_server, u"dora"_s);
    QVERIFY(oldie.connect() && newbie.connect() && carla.connect() && dora.connect());

    // Carla knows the old account with subscription "from" only: she cannot see its presence,
    // so only an open statement is readable for her. Dora knows it with "both".
    QVERIFY(subscribe(oldie, carla));
    QVERIFY(subscribe(oldie, dora));
    QVERIFY(subscribe(dora, oldie));
    QVERIFY(KorviTest::waitUntil([&] { return dora.subscriptionOf(oldie.jid()) == Item::Both; },
                                 TimeoutMs));
    QCOMPARE(carla.subscriptionOf(oldie.jid()), Item::From);

    const auto published = await(oldie.moved->publishStatement(newbie.jid()));
    QVERIFY(published);
    QVERIFY2(std::holds_alternative<Korvi::Success>(*published), qPrintable(errorText(*published)));

    for (auto *contact : {&carla, &dora}) {
        // A full JID of the contact is reduced to the bare one.
        const auto sent = await(newbie.moved->notifyContact(contact->jid() + u"/anywhere"_s,
                                                           oldie.jid(), false, u"I moved"_s));
        QVERIFY(sent && std::holds_alternative<Korvi::SendSuccess>(*sent));
        const auto request = contact->nextRequest();
        QVERIFY(request);
        QCOMPARE(KorviUtils::jidToBareJid(request->from()), newbie.jid());
        QCOMPARE(request->statusText(), u"I moved"_s);
        // Verified: the old JID reaches the application.
        QVERIFY2(contact->warnings.isEmpty(), qPrintable(contact->warnings.join(u'\n')));
        QCOMPARE(request->oldJid(), oldie.jid());
    }

    // Somebody else claiming the old account is not believed, and the attempt is logged.
    Account intruder(m_server, u"intruder"_s);
    QVERIFY(intruder.connect());
    QVERIFY(await(intruder.moved->notifyContact(carla.jid(), oldie.jid(), false)));
    const auto forged = carla.nextRequest();
    QVERIFY(forged);
    QVERIFY(forged->oldJid().isEmpty());
    // The server gives subscription requests the sender's bare JID.
    QCOMPARE(carla.warnings,
             QStringList {intruder.jid()
                          + u" sent a presence subscription request with the invalid old JID "_s
                          + oldie.jid()});

    // An old JID that is no contact of the own presence is dropped without asking anybody.
    QVERIFY(await(newbie.moved->notifyContact(intruder.jid(), oldie.jid(), false)));
    const auto unknown = intruder.nextRequest();
    QVERIFY(unknown);
    QVERIFY(unknown->oldJid().isEmpty());
    QVERIFY(intruder.warnings.isEmpty());
}

void tst_MovedProsody::statementChecks()
{
    Account gone(m_server, u"gone"_s);
    Account checker(m_server, u"stranger"_s);
    QVERIFY(gone.connect() && checker.connect());

    // No statement at all: the item request fails.
    auto result = await(checker.moved->verifyStatement(gone.jid(), u"newbie@localhost"_s));
    QVERIFY(result && std::holds_alternative<KorviError>(*result));

    // A statement for another JID does not verify; one differing in the letter case of the local
    // part and the domain names the same account.
    const auto published = await(gone.moved->publishStatement(u"newbie@localhost"_s));
    QVERIFY(published && std::holds_alternative<Korvi::Success>(*published));
    for (const auto &same : {u"newbie@localhost"_s, u"Newbie@LocalHost"_s}) {
        result = await(checker.moved->verifyStatement(gone.jid(), same));
        QVERIFY(result && std::holds_alternative<Korvi::Success>(*result));
    }
    for (const auto &other : {u"someone@localhost"_s, u"newbie@localhost/phone"_s}) {
        result = await(checker.moved->verifyStatement(gone.jid(), other));
        QVERIFY(result);
        QCOMPARE(errorText(*result), u"The JID does not match the user's statement."_s);
    }

    // A node that exists but holds no item.
    const auto retracted =
        await(gone.pubSub->retractItem(gone.jid(), MovedNs, KorviPubSubManager::Current));
    QVERIFY(retracted && std::holds_alternative<Korvi::Success>(*retracted));
    result = await(checker.moved->verifyStatement(gone.jid(), u"newbie@localhost"_s));
    QVERIFY(result);
    QCOMPARE(errorText(*result), u"No such item has been found."_s);
}

void tst_MovedProsody::statementAnswers_data()
{
    // Answers of an old account other than Prosody's (slixmpp stands in for it) to the item
    // request, and the verification for "newbie@localhost".
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("error");

    const auto gone = u"<error type='cancel'><gone xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>%1"
                      "</gone></error>"_s;
    const auto items = u"<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                       "<items node='urn:xmpp:moved:1'>%1</items></pubsub>"_s;
    const auto mismatch = u"The JID does not match the user's statement."_s;
    QTest::newRow("gone to the sender")
        << u"error"_s << gone.arg(u"xmpp:newbie@localhost"_s) << QString();
    QTest::newRow("gone to somebody else")
        << u"error"_s << gone.arg(u"xmpp:other@localhost"_s) << mismatch;
    QTest::newRow("gone without address") << u"error"_s << gone.arg(QString()) << u"gone"_s;
    QTest::newRow("gone to something else")
        << u"error"_s << gone.arg(u"https://example.org/"_s) << u"gone"_s;
    QTest::newRow("another item id")
        << u"result"_s
        << items.arg(u"<item id='other'><moved xmlns='urn:xmpp:moved:1'><new-jid>"
                     "newbie@localhost</new-jid></moved></item>"_s)
        << QString();
    QTest::newRow("no item") << u"result"_s << items.arg(QString())
                             << u"No such item has been found."_s;
}

void tst_MovedProsody::statementAnswers()
{
    QFETCH(QString, type);
    QFETCH(QString, payload);
    QFETCH(QString, error);

    if (!m_peer) {
        m_peer = std::make_unique<KorviTest::PythonPeer>();
        QVERIFY2(m_server.startSlixmppPeer(*m_peer, u"peer@localhost/old"_s, u"secret-peer"_s),
                 qPrintable(m_peer->output()));
        m_peerJid = m_peer->take(u"ready"_s)[u"jid"_s].toString();
        QVERIFY2(!m_peerJid.isEmpty(), qPrintable(m_peer->output()));
        m_checker = std::make_unique<Account>(m_server, u"stranger"_s);
        QVERIFY(m_checker->connect());
    }
    m_peer->send({{u"do"_s, u"script"_s},
                  {u"tag"_s, u"pubsub"_s},
                  {u"ns"_s, u"http://jabber.org/protocol/pubsub"_s},
                  {u"type"_s, type},
                  {u"payload"_s, payload}});
    QVERIFY(!m_peer->take(u"scripted"_s).isEmpty());
    // The old JID as given: here a full JID, so that the request reaches slixmpp.
    const auto result = await(m_checker->moved->verifyStatement(m_peerJid, u"newbie@localhost"_s));
    QVERIFY(result);
    const auto request = m_peer->take(u"iq"_s);
    QVERIFY(request[u"xml"_s].toString().contains(u"current"_s));
    if (error.isEmpty()) {
        QVERIFY2(std::holds_alternative<Korvi::Success>(*result), qPrintable(errorText(*result)));
    } else if (error == u"gone") {
        const auto stanzaError = std::get<KorviError>(*result).value<KorviStanza::Error>();
        QVERIFY(stanzaError);
        QCOMPARE(stanzaError->condition(), KorviStanza::Error::Gone);
    } else {
        QCOMPARE(errorText(*result), error);
    }
}

QTEST_MAIN(tst_MovedProsody)
#include "tst_movedprosody.moc"
