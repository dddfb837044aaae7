// SPDX-License-Identifier: LGPL-2.1-or-later
// The discovery manager deleted from the observers of its service watches, whose properties it
// writes for one watch after the other at every step of a refresh, and from the slots of its
// signals; the manager removed from its client, or the client deleted. The scripted server plays
// a domain with two conference services.

#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korviscriptedserver.h"
#include "korvisignaldeleter.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QPointer>
#include <QPropertyNotifier>
#include <QTest>

#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 15'000;
const QStringList Services {u"rooms.example.org"_s, u"chat.example.org"_s};

// Plays the server's part for one stanza and returns an empty array where it has no reply. Items
// are given only for the domain, while a disco#info request to any address gets the conference
// identity, so the domain itself answers just as rooms.example.org does.
QByteArray answer(const QDomElement &stanza)
{
    const auto id = stanza.attribute(u"id"_s);
    const auto to = stanza.attribute(u"to"_s);
    const auto ns = stanza.firstChildElement().namespaceURI();
    if (stanza.tagName() != u"iq" || stanza.attribute(u"type"_s) != u"get") {
        return {};
    }
    if (ns == u"http://jabber.org/protocol/disco#items" && to == ScriptedServer::domain()) {
        QString items;
        for (const auto &service : Services) {
            items += u"<item jid='%1'/>"_s.arg(service);
        }
        return u"<iq type='result' id='%1' from='%2'><query "
               "xmlns='http://jabber.org/protocol/disco#items'>%3</query></iq>"_s
            .arg(id, to, items)
            .toUtf8();
    }
    if (ns == u"http://jabber.org/protocol/disco#info") {
        return u"<iq type='result' id='%1' from='%2'><query "
               "xmlns='http://jabber.org/protocol/disco#info'><identity category='conference' "
               "type='text'/><feature var='http://jabber.org/protocol/muc'/></query></iq>"_s
            .arg(id, to)
            .toUtf8();
    }
    return {};
}

// A client with a discovery manager, for the scripted server that plays the domain.
struct DiscoClient
{
    DiscoClient()
    {
        QVERIFY(server.listen());
        client->setLogger(nullptr);
        QVERIFY(client->addExtension(manager));
    }
    // A test may have deleted the client already; the QPointer is null then and the delete does
    // nothing. The manager goes with its client, as the checks after a client deletion show.
    ~DiscoClient() { delete client.data(); }

    // The server's items are held back (their request's id kept) while set.
    bool holdItems = false;
    // Stays empty until an items request has been held back, which is what the test waits for.
    QString heldItems;
    // Both members for held items are declared before the server because its answer callback uses
    // them through this. The options are built once, while the server is being initialized, but
    // the callback reads holdItems anew for each request.
    ScriptedServer server {options()};
    QPointer<KorviClient> client = new KorviClient(KorviClient::NoManagers);
    QPointer<KorviDiscoveryManager> manager = new KorviDiscoveryManager;

private:
    ScriptedServer::Options options()
    {
        ScriptedServer::Options options;
        options.answer = [this](const QDomElement &stanza) {
            if (holdItems && stanza.firstChildElement().namespaceURI()
                    == u"http://jabber.org/protocol/disco#items") {
                heldItems = stanza.attribute(u"id"_s);
                return QByteArray();
            }
            return answer(stanza);
        };
        return options;
    }
};

} // namespace

class tst_DiscoDeletion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deletedFromWatchObservers_data();
    void deletedFromWatchObservers();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
};

void tst_DiscoDeletion::deletedFromWatchObservers_data()
{
    QTest::addColumn<QString>("property");
    // The value written when the observer deletes.
    QTest::addColumn<bool>("loaded");
    // Size of the first watch's list at which the observer deletes; 0 also makes the test run a
    // first session before the observed one.
    QTest::addColumn<int>("services");
    QTest::addColumn<bool>("deleteClient");
    // The first service's information is in the cache when the server's items come.
    QTest::addColumn<bool>("cached");

    // Six cases for each victim, twelve rows. In the services rows the size is checked together
    // with loaded, so 1 with loaded false is the moment when one of the two services has been
    // written and the refresh is not finished.
    for (const bool deleteClient : {false, true}) {
        const char *victim = deleteClient ? "client" : "manager";
        QTest::addRow("services, first service found, %s deleted", victim)
            << u"services"_s << false << 1 << deleteClient << false;
        QTest::addRow("services, first service found in the cache, %s deleted", victim)
            << u"services"_s << false << 1 << deleteClient << true;
        QTest::addRow("services, second service found, %s deleted", victim)
            << u"services"_s << false << 2 << deleteClient << false;
        QTest::addRow("loaded at the end, %s deleted", victim)
            << u"loaded"_s << true << 2 << deleteClient << false;
        QTest::addRow("not loaded at a new session's refresh, %s deleted", victim)
            << u"loaded"_s << false << 0 << deleteClient << false;
        QTest::addRow("emptied at a new session's refresh, %s deleted", victim)
            << u"services"_s << false << 0 << deleteClient << false;
    }
}

void tst_DiscoDeletion::deletedFromWatchObservers()
{
    QFETCH(QString, property);
    QFETCH(bool, loaded);
    QFETCH(int, services);
    QFETCH(bool, deleteClient);
    QFETCH(bool, cached);

    DiscoClient f;
    auto &server = f.server;
    auto &client = f.client;
    auto &manager = f.manager;
    // Three watches: the observer of the first one deletes, the others are written after it.
    QList<KorviDiscoServicesWatch> watches;
    for (int i = 0; i < 3; ++i) {
        watches.append(manager->discoverServices(Korvi::Disco::Category::Conference,
                                                 Korvi::Disco::Type::Text));
    }
    const bool newSession = services == 0;
    if (newSession) {
        // A first session fills the watches; the observer is for the next one.
        QVERIFY(KorviTest::connectClient(*client, server.clientConfiguration(), TimeoutMs));
        QVERIFY(KorviTest::waitUntil([&] { return watches.first().loaded().value(); }, TimeoutMs));
        client->disconnectFromServer();
        QVERIFY(KorviTest::waitUntil(
            [&] { return client->state() == KorviClient::DisconnectedState; }, TimeoutMs));
    }

    bool deleted = false;
    const auto observe = [&] {
        const auto watch = watches.first();
        // In the loaded rows the services column is not compared: the row with 2 services waits
        // only for loaded to turn true.
        const bool matches = property == u"loaded"
            ? watch.loaded().value() == loaded
            : watch.loaded().value() == loaded && watch.services().value().size() == services;
        // The flag is set before the deletion, so a notification that arrives while the deletion
        // runs does not delete a second time.
        if (!deleted && matches) {
            deleted = true;
            if (deleteClient) {
                delete client.data();
            } else {
                client->removeExtension(manager);
            }
        }
    };
    // The notifier is made after the first session, if there was one, and addNotifier() does not
    // call the observer at once, so only later changes can match. In a new-session row loaded is
    // still true here, and the match comes when the next refresh resets the watch.
    std::optional<QPropertyNotifier> notifier;
    if (property == u"loaded") {
        notifier = watches.first().loaded().addNotifier(observe);
    } else {
        notifier = watches.first().services().addNotifier(observe);
    }
    f.holdItems = cached;
    // The refresh of a new session runs from connected(): the client may go before anybody
    // else hears of the session.
    client->connectToServer(server.clientConfiguration());
    // This order fills the cache before the list of services is known: the items request is held,
    // an info query for rooms.example.org is completed, and only then are the items delivered.
    // That service is then found without another request.
    if (cached) {
        QVERIFY(KorviTest::waitUntil([&] { return !f.heldItems.isEmpty(); }, TimeoutMs));
        const auto info = KorviTest::collect(
            manager->info(Services.first(), {}, KorviDiscoveryManager::Fresh));
        QVERIFY(KorviTest::waitUntil([&] { return info->has_value(); }, TimeoutMs));
        // A made-up request with the held id goes through answer(), which gives the reply the held
        // request would have got. Calling it directly passes by the holdItems check.
        server.sendToSessions(answer(KorviTest::xmlToDom(
            u"<iq type='get' id='%1' to='%2'><query "
            "xmlns='http://jabber.org/protocol/disco#items'/></iq>"_s.arg(f.heldItems,
                                                                         ScriptedServer::domain()))));
    }
    QVERIFY2(KorviTest::waitUntil([&] { return deleted; }, TimeoutMs), QTest::currentDataTag());
    // Removing the manager destroys it just as deleting the client does; the client must survive
    // the first and not the second.
    QVERIFY(!manager);
    QCOMPARE(bool(client), !deleteClient);
    // The event loop runs on after the deletion, so that work still queued by the refresh gets its
    // turn within the test. The notifier is released only after that.
    QTest::qWait(300);
    notifier.reset();
}

void tst_DiscoDeletion::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<bool>("deleteClient");
    for (const bool deleteClient : {false, true}) {
        const char *victim = deleteClient ? "client" : "manager";
        QTest::addRow("infoReceived, %s deleted", victim) << u"infoReceived"_s << deleteClient;
        QTest::addRow("itemsReceived, %s deleted", victim) << u"itemsReceived"_s << deleteClient;
    }
}

void tst_DiscoDeletion::deletedFromItsSignals()
{
    QFETCH(QString, signal);
    QFETCH(bool, deleteClient);

    DiscoClient f;
    auto &server = f.server;
    auto &client = f.client;
    auto &manager = f.manager;
    KorviTest::SignalDeleter deleter;
    // Runs from the chosen signal, so the manager is destroyed while its own emission is still on
    // the stack.
    deleter.deletion = [&] {
        if (deleteClient) {
            delete client.data();
        } else {
            client->removeExtension(manager);
        }
    };
    QVERIFY(deleter.connectTo(manager, signal));
    QVERIFY(KorviTest::connectClient(*client, server.clientConfiguration(), TimeoutMs));
    // Items are asked of the domain because the scripted server has items for no other address;
    // info could be asked of any.
    const auto id = signal == u"infoReceived" ? manager->requestInfo(Services.first())
                                              : manager->requestItems(ScriptedServer::domain());
    QVERIFY(!id.isEmpty());
    QVERIFY(KorviTest::waitUntil([&] { return deleter.deleted; }, TimeoutMs));
    QVERIFY(!manager);
    QTest::qWait(300);
}

QTEST_GUILESS_MAIN(tst_DiscoDeletion)
#include "tst_discodeletion.moc"
