// SPDX-License-Identifier: LGPL-2.1-or-later
// An account that the application configured in another spelling than its server's
// ("Alice@Example.ORG" where the server says "alice@example.org"), on a session with the scripted
// server, which stamps addresses in its own spelling as real servers do: what the account's
// server, its archive and its other devices send is recognised as the account's own by every
// manager that asks.

#include "korviarchivemanager.h"
#include "korviatmmanager.h"
#include "korviatmtrustmemorystorage.h"
#include "korviattentionmanager.h"
#include "korviblockingmanager.h"
#include "korvibookmarkmanager.h"
#include "korvibookmarkset.h"
#include "korvicallinvitemanager.h"
#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korvifakeencryption.h"
#include "korvijinglemessageinitiationmanager.h"
#include "korvijinglertpdescription.h"
#include "korvimammanager.h"
#include "korvimessage.h"
#include "korvipepbookmarkmanager.h"
#include "korvipubsubmanager.h"
#include "korvirostermanager.h"
#include "korviscriptedpep.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvivcardmanager.h"

#include <QRegularExpression>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 15'000;
// The account as its server spells it, and another device of it.
const auto Own = ScriptedServer::bareJid();
// Built from Own, so it has to stay below it: both are initialised in order of definition. The
// resource "phone" is what the accepted and proceeded signals are expected to report.
const auto OtherDevice = Own + u"/phone"_s;
// Has to equal the encryption attribute of the trust message row, since it is also the key under
// which changed trust levels are looked up.
const auto Omemo = u"urn:xmpp:omemo:2"_s;

// What the test asks of a manager once the session stands: the calls go to the account's other
// devices, named by the account's bare JID as the application spells it.
enum class Action {
    None,
    RequestOwnVCard,
    StoreBookmarks,
    RetrieveArchive,
    InviteOtherDevices,
    ProposeToOtherDevices,
};

// A carbon copy ("sent" or "received") of `inner`, from the account's server.
QString carbon(const QString &direction, const QString &inner)
{
    // The three-argument arg() substitutes in one pass, so a percent sequence inside the inner
    // message is not expanded again. The outer sender is the bare account address, while the inner
    // message keeps its own sender.
    return u"<message from='%1' to='%1/laptop.1' type='chat'><%2 xmlns='urn:xmpp:carbons:2'>"
           "<forwarded xmlns='urn:xmpp:forward:0'>%3</forwarded></%2></message>"_s.arg(
               Own, direction, inner);
}

// What the account's other device sent to Bob, carrying `payload`, as its carbon copy.
QString sentByOtherDevice(const QString &payload)
{
    // The inner sender is the other device's full address, and that is the address the expected
    // events name, not the bare address on the wrapper.
    return carbon(u"sent"_s,
                  u"<message xmlns='jabber:client' from='%1' to='bob@example.net' "
                  "type='chat'>%2</message>"_s.arg(OtherDevice, payload));
}

// `inner` end-to-end encrypted by the account's other device with the fake encryption.
QString sealedByOtherDevice(const QString &inner)
{
    // Base64 contains no markup characters, so a whole message element can sit as text inside the
    // sealed element without escaping.
    return u"<message from='%1' to='%2/laptop.1' type='chat'><sealed "
           "xmlns='urn:korvi:test:fake-e2ee'>%3</sealed></message>"_s.arg(
               OtherDevice, Own, QString::fromLatin1(inner.toUtf8().toBase64()));
}

// The server's answers: for the account, always in its own spelling.
QByteArray answer(const QDomElement &stanza, KorviTest::ScriptedPep &pep)
{
    const auto type = stanza.attribute(u"type"_s);
    // Only iq requests are answered. Messages, presences and the client's own results and errors
    // give an empty array.
    if (stanza.tagName() != u"iq" || (type != u"get" && type != u"set")) {
        return {};
    }
    const auto id = stanza.attribute(u"id"_s);
    const auto query = stanza.firstChildElement();
    const auto ns = query.namespaceURI();
    // Echoes the request's id, by which the client matches the answer to its request, and stamps
    // the sender in the server's spelling. An empty payload gives an iq without a child element.
    const auto result = [&](const QString &payload) {
        return u"<iq type='result' id='%1' from='%2' to='%2/laptop.1'>%3</iq>"_s
            .arg(id, Own, payload)
            .toUtf8();
    };
    if (ns == u"vcard-temp" && type == u"get") {
        return result(u"<vCard xmlns='vcard-temp'><FN>Alice</FN></vCard>"_s);
    }
    // A set is acknowledged without content and a get finds an empty storage, so the server never
    // supplies a room itself.
    if (ns == u"jabber:iq:private") {
        return result(type == u"set"
                          ? QString()
                          : u"<query xmlns='jabber:iq:private'><storage xmlns='storage:bookmarks'/>"
                            "</query>"_s);
    }
    // Only the list request is handled here; another request in this namespace goes on to the PEP
    // fallback.
    if (ns == u"urn:xmpp:blocking" && query.tagName() == u"blocklist") {
        return result(u"<blocklist xmlns='urn:xmpp:blocking'/>"_s);
    }
    // The roster starts empty at version 1, which lets the pushed item with version 2 count as an
    // addition.
    if (ns == u"jabber:iq:roster") {
        return result(u"<query xmlns='jabber:iq:roster' ver='1'/>"_s);
    }
    // The archived message goes out ahead of the closing iq in the same byte array, because the iq
    // ends the query and a result after it would come too late. The query id is copied from the
    // request so that the client can assign the message to its query.
    if (ns == u"urn:xmpp:mam:2") {
        const auto message
            = u"<message from='%1' to='%1/laptop.1'><result xmlns='urn:xmpp:mam:2' queryid='%2' "
              "id='a1'><forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "
              "stamp='2026-12-01T10:00:00Z'/><message xmlns='jabber:client' "
              "from='bob@example.net/phone' to='%1' type='chat'><body>archived</body></message>"
              "</forwarded></result></message>"_s.arg(Own, query.attribute(u"queryid"_s));
        return message.toUtf8() + result(u"<fin xmlns='urn:xmpp:mam:2' complete='true'/>"_s);
    }
    return pep.answer(stanza);
}

} // namespace

// Needed to store Action in a test data column and fetch it again. It specialises a Qt template,
// so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Action)

class tst_OwnJidSpelling : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this with the test by the _data suffix and calls it first; the test function
    // then runs once for each row.
    void ownAccountInServerSpelling_data();
    void ownAccountInServerSpelling();
};

// Each row streams its values in the order of the columns: action, stanzas, events. The events are
// compared exactly, so a row also asserts what must not be heard.
void tst_OwnJidSpelling::ownAccountInServerSpelling_data()
{
    QTest::addColumn<Action>("action");
    // What the server sends on its own, in order; "{id}" stands for the id of the call.
    QTest::addColumn<QStringList>("stanzas");
    // What the application hears of it, in order; "reply to <id>: <type>" is the client's answer
    // to a request of the server.
    QTest::addColumn<QStringList>("events");

    QTest::newRow("carbon copy")
        << Action::None
        << QStringList {carbon(u"received"_s,
                               u"<message xmlns='jabber:client' from='bob@example.net/pc' "
                               "to='%1' type='chat'><body>hi</body></message>"_s.arg(OtherDevice))}
        << QStringList {u"message from bob@example.net/pc: hi"_s};
    // The reply comes second because it is only noticed once it has reached the server, after the
    // client has handled the push.
    QTest::newRow("roster push")
        << Action::None
        << QStringList {u"<iq type='set' id='r1' from='%1'><query xmlns='jabber:iq:roster' "
                        "ver='2'><item jid='bob@example.net'/></query></iq>"_s.arg(Own)}
        << QStringList {u"roster item added: bob@example.net"_s, u"reply to r1: result"_s};
    QTest::newRow("blocking push")
        << Action::None
        << QStringList {u"<iq type='set' id='b1' from='%1'><block xmlns='urn:xmpp:blocking'><item "
                        "jid='mallory@evil.example'/></block></iq>"_s.arg(Own)}
        << QStringList {u"blocked: mallory@evil.example"_s, u"reply to b1: result"_s};
    // One answer raises two signals: the one for the account's own card, then the general one,
    // whose sender keeps the server's spelling.
    QTest::newRow("own vCard") << Action::RequestOwnVCard << QStringList()
                               << QStringList {u"own vCard: Alice"_s, u"vCard of "_s + Own};
    // The server's acknowledgement is empty, so the room in the event has to come from the set the
    // client sent.
    QTest::newRow("private bookmarks stored")
        << Action::StoreBookmarks << QStringList()
        << QStringList {u"bookmarks: room@conference.example.org"_s};
    // The conference element holds only a name; the room's address is taken from the item id.
    QTest::newRow("PEP bookmark published by another device")
        << Action::None
        << QStringList {u"<message from='%1' to='%1/laptop.1'><event "
                        "xmlns='http://jabber.org/protocol/pubsub#event'><items "
                        "node='urn:xmpp:bookmarks:1'><item id='room@conference.example.org'>"
                        "<conference xmlns='urn:xmpp:bookmarks:1' name='Room'/></item></items>"
                        "</event></message>"_s.arg(Own)}
        << QStringList {u"bookmark added: room@conference.example.org"_s};
    // The message is expected to arrive as an ordinary one, with no attention event: a request
    // from the account's own device is not signalled.
    QTest::newRow("attention from another device")
        << Action::None
        << QStringList {u"<message from='%1' to='%2/laptop.1' type='chat'><body>look</body>"
                        "<attention xmlns='urn:xmpp:attention:0'/></message>"_s.arg(OtherDevice,
                                                                                    Own)}
        << QStringList {u"message from %1: look"_s.arg(OtherDevice)};
    // The trust decision takes effect because the sending device's key is stored as authenticated
    // in the test body. The message has no body, so its event ends right after the colon and
    // space.
    QTest::newRow("trust message from another device")
        << Action::None
        << QStringList {sealedByOtherDevice(
               u"<message xmlns='jabber:client'><trust-message xmlns='urn:xmpp:tm:1' "
               "usage='urn:xmpp:atm:1' encryption='urn:xmpp:omemo:2'><key-owner "
               "jid='bob@example.net'><trust>YjE=</trust></key-owner></trust-message></message>"_s)}
        << QStringList {u"trust changed: bob@example.net b1"_s,
                        u"message from %1: "_s.arg(OtherDevice)};
    QTest::newRow("archive") << Action::RetrieveArchive << QStringList()
                             << QStringList {u"archive: archived"_s};
    // No signal is expected for this push, only that the client acknowledges it with a result
    // rather than an error.
    QTest::newRow("archiving preferences pushed")
        << Action::None
        << QStringList {u"<iq type='set' id='p1' from='%1'><pref xmlns='urn:xmpp:archive'/></iq>"_s
                            .arg(Own)}
        << QStringList {u"reply to p1: result"_s};
    // The call is made first, and its generated id then replaces "{id}", so the acceptance refers
    // to a call the manager knows.
    QTest::newRow("call invitation accepted by another device")
        << Action::InviteOtherDevices
        << QStringList {u"<message from='%1' to='%2/laptop.1' type='chat'><accept "
                        "xmlns='urn:xmpp:call-invites:0' id='{id}'/></message>"_s.arg(OtherDevice,
                                                                                      Own)}
        << QStringList {u"invitation accepted by phone"_s};
    QTest::newRow("call proposal accepted by another device")
        << Action::ProposeToOtherDevices
        << QStringList {u"<message from='%1' to='%2/laptop.1' type='chat'><proceed "
                        "xmlns='urn:xmpp:jingle-message:0' id='{id}'/></message>"_s.arg(OtherDevice,
                                                                                        Own)}
        << QStringList {u"proposal proceeded by phone"_s};
    // Another device's own calls are its business: the copies reach the application as messages.
    QTest::newRow("call invitation of another device")
        << Action::None
        << QStringList {sentByOtherDevice(
               u"<invite xmlns='urn:xmpp:call-invites:0' id='i1'><jingle sid='s1'/></invite>"_s)}
        << QStringList {u"message from %1: "_s.arg(OtherDevice)};
    // A "proposal from" event in front of the message would mean that the manager took the copy
    // for an incoming call, and would fail the row.
    QTest::newRow("call proposal of another device")
        << Action::None
        << QStringList {sentByOtherDevice(
               u"<propose xmlns='urn:xmpp:jingle-message:0' id='j1'><description "
               "xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'/></propose>"_s)}
        << QStringList {u"message from %1: "_s.arg(OtherDevice)};
}

// The order matters: managers and signal connections come before the login, the event list is
// cleared after it, and the action precedes the pushes because these may need the id of the call
// it starts.
void tst_OwnJidSpelling::ownAccountInServerSpelling()
{
    QFETCH(Action, action);
    QFETCH(QStringList, stanzas);
    QFETCH(QStringList, events);

    KorviTest::ScriptedPep pep(Own);
    ScriptedServer::Options options;
    // The handler holds the PEP service by reference, so the service is declared before the server
    // and outlives it.
    options.answer = [&pep](const QDomElement &stanza) { return answer(stanza, pep); };
    ScriptedServer server(options);
    QVERIFY(server.listen());
    auto config = server.clientConfiguration();
    // Only the user and domain are overridden; the rest of the configuration stays as the server
    // supplied it, so the client still reaches the scripted server.
    config.setUser(u"Alice"_s);
    config.setDomain(u"Example.ORG"_s);

    // Starts without the default managers, so that only those added below take part.
    KorviClient client(KorviClient::NoManagers);
    auto *encryption = new KorviTest::FakeEncryption;
    QVERIFY(client.addExtension(encryption));
    client.setEncryptionExtension(encryption);
    auto *pubSub = new KorviPubSubManager;
    auto *carbons = new KorviCarbonManagerV2;
    auto *roster = new KorviRosterManager(&client);
    auto *blocking = new KorviBlockingManager;
    auto *vCards = new KorviVCardManager;
    auto *bookmarks = new KorviBookmarkManager;
    auto *pepBookmarks = new KorviPepBookmarkManager;
    auto *attention = new KorviAttentionManager;
    KorviAtmTrustMemoryStorage trustStorage;
    // Stores the fake encryption's sender key as authenticated under the account in the server's
    // spelling. The trust message row depends on it, and await_ready() confirms that the storage
    // finished at once.
    QVERIFY(trustStorage
                .addKeys(Omemo, Own, {KorviTest::FakeEncryption::DefaultSenderKey.toByteArray()},
                         Korvi::TrustLevel::Authenticated)
                .await_ready());
    auto *trust = new KorviAtmManager(&trustStorage);
    auto *mam = new KorviMamManager;
    auto *archive = new KorviArchiveManager;
    auto *invites = new KorviCallInviteManager;
    auto *proposals = new KorviJingleMessageInitiationManager;
    // The list type is spelled out because the pointers have different types, from which no common
    // element type could be deduced.
    for (KorviClientExtension *extension : std::initializer_list<KorviClientExtension *> {
             pubSub, carbons, roster, blocking, vCards, bookmarks, pepBookmarks, attention, trust,
             mam, archive, invites, proposals}) {
        QVERIFY(client.addExtension(extension));
    }

    QStringList heard;
    // Records an event at its first occurrence only, which lets the replies be rescanned
    // repeatedly. Hearing A, B, A leaves A, B.
    const auto hear = [&heard](const QString &event) {
        if (!heard.contains(event)) {
            heard.append(event);
        }
    };
    connect(&client, &KorviClient::messageReceived, this, [&](const KorviMessage &message) {
        hear(u"message from %1: %2"_s.arg(message.from(), message.body()));
    });
    connect(roster, &KorviRosterManager::itemAdded, this,
            [&](const QString &jid) { hear(u"roster item added: "_s + jid); });
    connect(blocking, &KorviBlockingManager::blocked, this,
            [&](const QList<QString> &jids) { hear(u"blocked: "_s + jids.join(u' ')); });
    // The signal passes no card, so the name is read back from the manager.
    connect(vCards, &KorviVCardManager::clientVCardReceived, this,
            [&] { hear(u"own vCard: "_s + vCards->clientVCard().fullName()); });
    connect(vCards, &KorviVCardManager::vCardReceived, this,
            [&](const KorviVCardIq &vCard) { hear(u"vCard of "_s + vCard.from()); });
    connect(bookmarks, &KorviBookmarkManager::bookmarksReceived, this,
            [&](const KorviBookmarkSet &set) {
                QStringList jids;
                for (const auto &conference : set.conferences()) {
                    jids.append(conference.jid());
                }
                hear(u"bookmarks: "_s + jids.join(u' '));
            });
    connect(pepBookmarks, &KorviPepBookmarkManager::bookmarksAdded, this,
            [&](const QList<KorviMucBookmark> &added) {
                for (const auto &bookmark : added) {
                    hear(u"bookmark added: "_s + bookmark.jid());
                }
            });
    // No row expects this event. It is connected so that a request wrongly signalled for the
    // account's own device shows up in the comparison, as are the invited and proposed signals
    // below.
    connect(attention, &KorviAttentionManager::attentionRequested, this,
            [&](const KorviMessage &message) { hear(u"attention from "_s + message.from()); });
    connect(trust, &KorviTrustManager::trustLevelsChanged, this,
            [&](const KorviTrustStorage::ModifiedKeys &keys) {
                // The changes are grouped by encryption, then by key owner. If none concern this
                // encryption, the lookup gives an empty container and nothing is heard.
                const auto modified = keys.value(Omemo);
                for (auto it = modified.cbegin(); it != modified.cend(); ++it) {
                    hear(u"trust changed: %1 %2"_s.arg(it.key(), QString::fromUtf8(it.value())));
                }
            });
    connect(invites, &KorviCallInviteManager::invited, this,
            [&](const std::shared_ptr<KorviCallInvite> &invite) {
                hear(u"invited by "_s + invite->callPartnerJid());
            });
    connect(proposals, &KorviJingleMessageInitiationManager::proposed, this,
            [&](const std::shared_ptr<KorviJingleMessageInitiation> &jmi) {
                hear(u"proposal from "_s + jmi->remoteJid());
            });

    QVERIFY(KorviTest::connectClient(client, config, TimeoutMs));
    // Subscribed to the blocklist, and the PEP bookmarks fetched, before anything is pushed.
    auto subscription = blocking->fetchBlocklist();
    QVERIFY(KorviTest::waitUntil([&] { return subscription.await_ready(); }, TimeoutMs));
    // An engaged optional means the fetch is done, even if it brought no bookmarks.
    QVERIFY(KorviTest::waitUntil([&] { return pepBookmarks->bookmarks().has_value(); }, TimeoutMs));
    // Gives signals still under way from the login time to arrive, so that clearing the list
    // removes them too and the row starts from nothing.
    QTest::qWait(50);
    heard.clear();

    QString callId;
    switch (action) {
    case Action::None:
        break;
    case Action::RequestOwnVCard:
        // A non-empty return value is the id of the request that was sent; the card itself arrives
        // later, during the wait below.
        QVERIFY(!vCards->requestClientVCard().isEmpty());
        break;
    case Action::StoreBookmarks: {
        KorviBookmarkConference room;
        room.setJid(u"room@conference.example.org"_s);
        KorviBookmarkSet set;
        set.setConferences({room});
        QVERIFY(bookmarks->setBookmarks(set));
        break;
    }
    case Action::RetrieveArchive:
        // The lambda captures nothing and takes all it needs by value: the closure is gone after
        // this statement while the coroutine may still be suspended, but parameters live on in the
        // coroutine's own frame.
        [](KorviTask<KorviMamManager::RetrieveResult> task, QObject *context,
           std::function<void(QString)> report) -> KorviTask<void> {
            task.withContext(context);
            const auto result = co_await task;
            QStringList bodies;
            // If the result holds something other than messages, get_if() gives null and the
            // report is "archive: " with no bodies, which fails the comparison.
            if (const auto *page = std::get_if<KorviMamManager::RetrievedMessages>(&result)) {
                for (const auto &message : page->messages) {
                    bodies.append(message.body());
                }
            }
            report(u"archive: "_s + bodies.join(u' '));
        }(mam->retrieveMessages(), this, hear);
        break;
    case Action::InviteOtherDevices: {
        (void)invites->invite(config.jidBare(), true, false);
        // constFirst() needs a non-empty list, so the size is checked first. This also shows that
        // the invitation is registered as soon as invite() returns, without waiting for its task.
        QCOMPARE(invites->callInvites().size(), 1);
        const auto invite = invites->callInvites().constFirst();
        // Connected before the acceptance is sent, so the signal cannot be missed.
        connect(invite.get(), &KorviCallInvite::accepted, this,
                [&](const QString &, const QString &resource) {
                    hear(u"invitation accepted by "_s + resource);
                });
        callId = invite->id();
        break;
    }
    case Action::ProposeToOtherDevices: {
        KorviJingleRtpDescription audio;
        audio.setMedia(u"audio"_s);
        (void)proposals->propose(config.jidBare(), audio);
        // As with the invitation, the proposal has to be listed at once, since its id is needed
        // before the server's stanza can be sent.
        QCOMPARE(proposals->jmis().size(), 1);
        const auto jmi = proposals->jmis().constFirst();
        connect(jmi.get(), &KorviJingleMessageInitiation::proceeded, this,
                [&](const QString &, const QString &resource) {
                    hear(u"proposal proceeded by "_s + resource);
                });
        callId = jmi->id();
        break;
    }
    }
    QStringList requestIds;
    for (const auto &stanza : std::as_const(stanzas)) {
        // Collects the ids of the requests the server pushes, such as r1 from the roster row. The
        // pattern relies on type coming directly before id, in single quotes; messages do not
        // match and expect no reply.
        if (const auto match = QRegularExpression(u"^<iq type='set' id='([^']+)'"_s).match(stanza);
            match.hasMatch()) {
            requestIds.append(match.captured(1));
        }
        // The placeholder is replaced in a copy, leaving the row's data as it is. Stanzas without
        // the placeholder go out unchanged.
        server.sendToSessions(QString(stanza).replace(u"{id}"_s, callId).toUtf8());
    }
    // Goes through everything the server has received on each call; hear() drops the repeats. The
    // id and type checks leave out the client's own requests and its answers to anything else.
    const auto hearReplies = [&] {
        for (const auto &xml : std::as_const(server.stanzas)) {
            const auto reply = KorviTest::xmlToDom(xml);
            const auto type = reply.attribute(u"type"_s);
            if (reply.tagName() == u"iq" && requestIds.contains(reply.attribute(u"id"_s))
                && (type == u"result" || type == u"error")) {
                hear(u"reply to %1: %2"_s.arg(reply.attribute(u"id"_s), type));
            }
        }
    };
    (void)KorviTest::waitUntil(
        [&] {
            // Replies raise no signal in the test, so they have to be looked for on each poll.
            hearReplies();
            // Stops as soon as enough events are there, whatever they are. A timeout is not
            // checked here, because the final comparison shows which events are missing.
            return heard.size() >= events.size();
        },
        5000);
    // Nothing more follows.
    QTest::qWait(100);
    // Picks up replies that arrived during the last wait, so that a late one still counts in the
    // comparison.
    hearReplies();
    QCOMPARE(heard, events);
}

// Supplies main(). The moc output is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_MAIN(tst_OwnJidSpelling)
#include "tst_ownjidspelling.moc"
