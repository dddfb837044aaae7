// SPDX-License-Identifier: LGPL-2.1-or-later
// The managers of contacts deleted from the slots of their own signals, as applications do: the
// roster manager (pushes of several items, subscription requests, presences), the blocking
// manager (whose answer to a push goes out after its signal), the registration manager and the
// vCard manager, each removed from its client, or the client deleted, in every signal it
// declares. The scripted server answers the requests that lead to the signals; what the managers
// do after a deletion is for the address sanitizer to judge.

#include "korviblockingmanager.h"
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korviregisteriq.h"
#include "korviregistrationmanager.h"
#include "korvirostermanager.h"
#include "korviscriptedserver.h"
#include "korvisignaldeleter.h"
#include "korvitestclient.h"
#include "korvitestwait.h"
#include "korvivcardmanager.h"

#include <QPointer>
#include <QTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Far above the 300 ms request deadline set in the test, so a signal that follows an unanswered
// request still arrives in time.
constexpr int TimeoutMs = 15'000;

// Two contacts in the roster the server sends.
constexpr auto Roster = "<query xmlns='jabber:iq:roster' ver='v1'>"
                        "<item jid='anna@example.net' subscription='both'/>"
                        "<item jid='bert@example.net' subscription='both'/></query>";

// All items go into one push, so the manager still has items left when the slot for the first one
// deletes it. The id comes from a hash of the items, which gives different pushes different ids,
// and "v2" follows the "v1" of the roster above.
QByteArray push(const QString &items)
{
    return u"<iq type='set' id='push-%1'><query xmlns='jabber:iq:roster' ver='v2'>%2</query></iq>"_s
        .arg(QString::number(qHash(items)), items)
        .toUtf8();
}

} // namespace

// One test body serves every combination. A row names the manager, the signal, what provokes it
// and the victim. The test connects a client to the scripted server, lets a SignalDeleter delete
// the victim from within the signal, provokes the signal, and then lets the event loop run so that
// leftover work of the deleted object would show.
class tst_ContactsDeletion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
};

void tst_ContactsDeletion::deletedFromItsSignals_data()
{
    // What leads to each signal once the session stands: see the test.
    KorviTest::addDeletionRows({
        {"roster", "rosterReceived", "connect"},
        {"roster", "itemAdded", "two new contacts"},
        {"roster", "itemChanged", "two contacts changed"},
        {"roster", "itemRemoved", "two contacts removed"},
        {"roster", "presenceChanged", "two presences"},
        {"roster", "subscriptionReceived", "subscription request"},
        {"roster", "subscriptionRequestReceived", "subscription request"},
        {"blocking", "subscribedChanged", "fetch"},
        {"blocking", "blocked", "block push"},
        {"blocking", "unblocked", "unblock push"},
        {"registration", "supportedByServerChanged", "connect"},
        {"registration", "supportedByServerChanged", "disconnect"},
        {"registration", "accountDeleted", "delete account"},
        {"registration", "accountDeletionFailed", "delete account, refused"},
        {"registration", "registrationFormReceived", "request form"},
        {"registration", "registrationFailed", "request form, refused"},
        {"registration", "registrationSucceeded", "register"},
        {"registration", "passwordChanged", "change password"},
        {"registration", "passwordChangeFailed", "change password, refused"},
        {"vcard", "clientVCardReceived", "own vCard"},
        {"vcard", "vCardReceived", "own vCard"},
        {"vcard", "vCardReceived", "contact's vCard"},
        {"vcard", "vCardReceived", "contact's vCard, no answer"},
    });
}

void tst_ContactsDeletion::deletedFromItsSignals()
{
    QFETCH(QString, manager);
    QFETCH(QString, signal);
    QFETCH(QString, stimulus);
    QFETCH(QString, victim);

    // The suffix changes the server's answers only: "request form, refused" makes the same call on
    // the manager as "request form", and the startsWith() branches below rely on that.
    const bool refuse = stimulus.endsWith(u", refused");
    ScriptedServer::Options options;
    // The callback refers to locals of this function. They are declared before the server and so
    // outlive it.
    options.answer = [&](const QDomElement &stanza) -> QByteArray {
        const auto id = stanza.attribute(u"id"_s);
        const auto payload = stanza.firstChildElement();
        const auto ns = payload.namespaceURI();
        const auto type = stanza.attribute(u"type"_s);
        const auto error = [&](const QString &condition) {
            return u"<iq type='error' id='%1'><error type='cancel'><%2 "
                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s.arg(id, condition)
                .toUtf8();
        };
        // The client's replies to pushes are iq stanzas of type result or error. Only requests are
        // to be answered.
        if (stanza.tagName() != u"iq" || (type != u"get" && type != u"set")) {
            return {};
        }
        if (ns == u"jabber:iq:roster" && type == u"get") {
            return u"<iq type='result' id='%1'>%2</iq>"_s.arg(id, QString::fromLatin1(Roster))
                .toUtf8();
        }
        if (ns == u"urn:xmpp:blocking") {
            return u"<iq type='result' id='%1'><blocklist xmlns='urn:xmpp:blocking'>"
                   "<item jid='spam@example.net'/></blocklist></iq>"_s.arg(id)
                .toUtf8();
        }
        // The register feature in this answer is what lets the registration manager report support
        // by the server.
        if (ns == u"http://jabber.org/protocol/disco#info") {
            return u"<iq type='result' id='%1' from='%2'><query "
                   "xmlns='http://jabber.org/protocol/disco#info'><identity category='server' "
                   "type='im'/><feature var='jabber:iq:register'/></query></iq>"_s
                .arg(id, ScriptedServer::domain())
                .toUtf8();
        }
        if (ns == u"jabber:iq:register") {
            // Stands before the check of the type, so that a refusal covers the request for the
            // form as well as password changes and account deletion.
            if (refuse) {
                return error(u"not-allowed"_s);
            }
            if (type == u"get") {
                return u"<iq type='result' id='%1'><query xmlns='jabber:iq:register'>"
                       "<username/><password/></query></iq>"_s.arg(id)
                    .toUtf8();
            }
            // Registering, changing the password and deleting the account all succeed with an
            // empty result.
            return u"<iq type='result' id='%1'/>"_s.arg(id).toUtf8();
        }
        // For the row without an answer this falls through to the empty return, and the request
        // ends by its deadline.
        if (ns == u"vcard-temp" && stimulus != u"contact's vCard, no answer") {
            // A contact's card has to come from the address that was asked. A request for the own
            // card has no "to", so its answer gets no "from".
            const auto to = stanza.attribute(u"to"_s);
            return u"<iq type='result' id='%1'%2><vCard xmlns='vcard-temp'><FN>Someone</FN>"
                   "</vCard></iq>"_s.arg(id, to.isEmpty() ? QString() : u" from='%1'"_s.arg(to))
                .toUtf8();
        }
        return {};
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    auto config = server.clientConfiguration();
    // The request left unanswered ends by its deadline.
    config.setIqRequestTimeout(std::chrono::milliseconds(300));

    // Turns null when the client is deleted, which is how the end of the test knows whether there
    // is still something to delete.
    QPointer<KorviClient> client = new KorviClient(KorviClient::NoManagers);
    client->setLogger(nullptr);
    auto *roster = new KorviRosterManager(client);
    auto *blocking = new KorviBlockingManager;
    auto *registration = new KorviRegistrationManager;
    auto *vCards = new KorviVCardManager;
    for (auto *extension : std::initializer_list<KorviClientExtension *> {roster, blocking,
                                                                           registration, vCards}) {
        QVERIFY(client->addExtension(extension));
    }
    // The registration manager's support signal depends on service discovery, so the discovery
    // manager is added for the rows that test it.
    if (signal == u"supportedByServerChanged") {
        QVERIFY(client->addExtension(new KorviDiscoveryManager));
    }
    const QHash<QString, KorviClientExtension *> managers {
        {u"roster"_s, roster},
        {u"blocking"_s, blocking},
        {u"registration"_s, registration},
        {u"vcard"_s, vCards},
    };
    // A manager name missing from the table gives a null pointer, which the next check catches
    // before anything is connected.
    QPointer<KorviClientExtension> target = managers.value(manager);
    QVERIFY(target);

    // Once the deleter has fired, the raw pointers above may dangle: one of them if the manager
    // was the victim, all of them if it was the client. From then on only the deleter and the two
    // QPointers may be used, and conditions that also look at a manager must test deleter.deleted
    // first.
    KorviTest::SignalDeleter deleter;
    deleter.deleteVictim(victim, client, target);
    const bool deleteClient = victim == u"client";
    // Hooked on the signal under test at once, or for a disconnection once the session stands.
    const bool hookLater = stimulus == u"disconnect";
    // Signals such as rosterReceived are emitted while the session is being set up, so the slot
    // has to be in place before connecting. The disconnect row has to wait, because
    // supportedByServerChanged is also emitted on connecting and would trigger the deletion too
    // early.
    if (!hookLater) {
        QVERIFY2(deleter.connectTo(target, signal), qPrintable(signal));
    }

    QVERIFY(KorviTest::connectClient(*client, config, TimeoutMs));
    // The roster has arrived: pushes find it.
    QVERIFY(KorviTest::waitUntil(
        [&] { return deleter.deleted || roster->isRosterReceived(); }, TimeoutMs));

    if (hookLater) {
        // Support must have been seen as true first; the disconnection then changes it back and so
        // emits the signal.
        QVERIFY(KorviTest::waitUntil([&] { return registration->supportedByServer(); }, TimeoutMs));
        QVERIFY2(deleter.connectTo(target, signal), qPrintable(signal));
        client->disconnectFromServer();
    }
    const auto send = [&](const QByteArray &data) { server.sendToSessions(data); };
    // The "connect" and "disconnect" rows match none of these branches, as their signals were
    // provoked above.
    if (stimulus == u"two new contacts") {
        send(push(u"<item jid='cora@example.net'/><item jid='dora@example.net'/>"_s));
    } else if (stimulus == u"two contacts changed") {
        // Both contacts are in the roster already, so new names make this a change and not an
        // addition.
        send(push(u"<item jid='anna@example.net' name='Anna'/><item jid='bert@example.net' "
                  "name='Bert'/>"_s));
    } else if (stimulus == u"two contacts removed") {
        send(push(u"<item jid='anna@example.net' subscription='remove'/><item "
                  "jid='bert@example.net' subscription='remove'/>"_s));
    } else if (stimulus == u"two presences") {
        // Both stanzas go out in one write, so the second may already have been received when the
        // slot for the first deletes the manager.
        send("<presence from='anna@example.net/phone'/><presence from='bert@example.net/phone'/>");
    } else if (stimulus == u"subscription request") {
        send("<presence type='subscribe' from='cora@example.net'/>"
             "<presence type='subscribe' from='dora@example.net'/>");
    } else if (stimulus == u"fetch") {
        // The returned task is dropped; the signal comes when the answer arrives.
        blocking->fetchBlocklist();
    } else if (stimulus == u"block push" || stimulus == u"unblock push") {
        // Without a subscription the manager refuses pushes and emits nothing, so the list has to
        // be there first.
        const auto result = KorviTest::collect(blocking->fetchBlocklist());
        QVERIFY(KorviTest::waitUntil([&] { return result->has_value(); }, TimeoutMs));
        const auto action = stimulus == u"block push" ? u"block"_s : u"unblock"_s;
        // A single arg() fills all four places, since it replaces every occurrence of the marker.
        // The second push is there to be handled after the manager has gone.
        send(u"<iq type='set' id='push-block'><%1 xmlns='urn:xmpp:blocking'><item "
             "jid='spam@example.net'/></%1></iq><iq type='set' id='push-block2'><%1 "
             "xmlns='urn:xmpp:blocking'><item jid='ham@example.net'/></%1></iq>"_s.arg(action)
                 .toUtf8());
    } else if (stimulus.startsWith(u"delete account")) {
        registration->deleteAccount();
    } else if (stimulus.startsWith(u"request form")) {
        registration->requestRegistrationForm({});
    } else if (stimulus == u"register") {
        KorviRegisterIq iq;
        iq.setUsername(u"new"_s);
        iq.setPassword(u"secret"_s);
        // The form is stored first, because the next call sends whatever is stored.
        registration->setRegistrationFormToSend(iq);
        registration->sendCachedRegistrationForm();
    } else if (stimulus.startsWith(u"change password")) {
        registration->changePassword(u"new secret"_s);
    } else if (stimulus == u"own vCard") {
        QVERIFY(!vCards->requestClientVCard().isEmpty());
    } else if (stimulus.startsWith(u"contact's vCard")) {
        // Serves both the answered row and the one without an answer, where vCardReceived follows
        // the expired deadline. The id returned is empty if the request could not be sent.
        QVERIFY(!vCards->requestVCard(u"anna@example.net"_s).isEmpty());
    }
    QVERIFY2(KorviTest::waitUntil([&] { return deleter.deleted; }, TimeoutMs),
             QTest::currentDataTag());
    QCOMPARE(bool(client), !deleteClient);
    // Holds for both victims, since deleting the client takes its extensions along.
    QVERIFY(!target);
    // Whatever was still on its way finds nothing of the deleted object.
    QTest::qWait(300);
    // Does nothing if the client was the victim, as the pointer is null then. Otherwise the client
    // goes here, before the server, which is destroyed on leaving the function.
    delete client.data();
}

QTEST_GUILESS_MAIN(tst_ContactsDeletion)
#include "tst_contactsdeletion.moc"
