// SPDX-License-Identifier: LGPL-2.1-or-later
// The permission lists of a signal-based MUC room on a session with the scripted server, which
// plays the room: the series completes only with its fourth answer, a JID in two answers keeps
// the item of the first, answers from elsewhere or to no request are left alone, and lists that
// the room refuses or leaves unanswered until the deadline are reported, the others delivered.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimucmanager.h"
#include "korvimucroom.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr int TimeoutMs = 15'000;
const auto Room = u"lab@conference.example.org"_s;

} // namespace

class tst_MucRoomScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void permissionSeries();
    void refusedAndUnansweredLists_data();
    void refusedAndUnansweredLists();

private:
    // Sends the room's answer to the held request for the affiliation.
    void answer(const QString &affiliation, const QString &items, const QString &type = u"result"_s,
                const QString &from = Room);
    bool waitForRequests(qsizetype count);

    // The client connects to this server, so init() starts the server first and cleanup() takes
    // the client down before it.
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<KorviClient> m_client;
    KorviMucManager *m_manager = nullptr;
    KorviMucRoom *m_room = nullptr;
    // Request ids by affiliation, as the room received them.
    QHash<QString, QString> m_requests;
};

void tst_MucRoomScripted::init()
{
    // Ids left from the last test function or data row would let waitForRequests(4) succeed before
    // the new requests arrive.
    m_requests.clear();
    ScriptedServer::Options options;
    // The handler notes who asked for what and returns nothing, so each request stays open until
    // the test calls answer(). That lets a test choose the order of the answers, or leave one out.
    options.answer = [this](const QDomElement &stanza) -> QByteArray {
        const auto query = stanza.firstChildElement(u"query"_s);
        if (stanza.tagName() == u"iq" && stanza.attribute(u"to"_s) == Room
            && query.namespaceURI() == u"http://jabber.org/protocol/muc#admin") {
            // The key is the affiliation of the query's first child: a request holding an item
            // with affiliation='owner' stores its id under "owner". A later request for the same
            // affiliation replaces the id, so answer() addresses the newest one.
            m_requests.insert(query.firstChildElement().attribute(u"affiliation"_s),
                              stanza.attribute(u"id"_s));
        }
        return {};
    };
    m_server = std::make_unique<ScriptedServer>(options);
    QVERIFY(m_server->listen());
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_manager = new KorviMucManager;
    QVERIFY(m_client->addExtension(m_manager));
    m_room = m_manager->addRoom(Room);
    QVERIFY(KorviTest::connectClient(*m_client, m_server->clientConfiguration(), TimeoutMs));
}

void tst_MucRoomScripted::cleanup()
{
    m_client.reset();
    m_server.reset();
}

void tst_MucRoomScripted::answer(const QString &affiliation, const QString &items,
                                 const QString &type, const QString &from)
{
    // The arguments go in with one multi-argument arg() call, which replaces the markers in a
    // single pass, so a percent sign inside the items is not taken for a marker. An affiliation
    // without a stored id gives an empty id attribute.
    m_server->sendToSessions(
        u"<iq from='%1' to='%2' type='%3' id='%4'><query "
        "xmlns='http://jabber.org/protocol/muc#admin'>%5</query>%6</iq>"_s
            .arg(from, m_client->configuration().jid(), type, m_requests.value(affiliation), items,
                 type == u"error" ? u"<error type='auth'><forbidden "
                                    "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s
                                  : QString())
            .toUtf8());
}

bool tst_MucRoomScripted::waitForRequests(qsizetype count)
{
    // The size counts different affiliations, not stanzas: the same list requested twice still
    // counts once. The comparison is exact, so a count above the expected one also ends in the
    // timeout.
    return KorviTest::waitUntil([&] { return m_requests.size() == count; }, TimeoutMs);
}

void tst_MucRoomScripted::permissionSeries()
{
    QSignalSpy received(m_room, &KorviMucRoom::permissionsReceived);
    // In this test, iqReceived stands for answers that the room object did not claim. Waiting for
    // it shows that a stray answer has reached the client, which the silence of the room alone
    // could not show.
    QSignalSpy unclaimed(m_client.get(), &KorviClient::iqReceived);
    QVERIFY(m_room->requestPermissions());
    QVERIFY(waitForRequests(4));

    // b@x comes here as a member and in the next answer as an owner. The member item arrives first
    // and has to win.
    answer(u"member"_s, u"<item affiliation='member' jid='b@x'/><item affiliation='member' "
                        "jid='m@x'/>"_s);
    answer(u"owner"_s, u"<item affiliation='owner' jid='b@x'/>"_s);
    // From another room, or answering nothing: not the room's.
    answer(u"admin"_s, u"<item affiliation='admin' jid='z@x'/>"_s, u"result"_s,
           u"other@conference.example.org"_s);
    // An invented id makes answer() send a result for a request that nobody made. The fifth entry
    // does no harm, as the wait for four requests is already over.
    m_requests.insert(u"none"_s, u"never-asked"_s);
    answer(u"none"_s, u"<item affiliation='admin' jid='z@x'/>"_s);
    answer(u"outcast"_s, {});
    // The stream keeps its order, so once both stray answers are reported, the member and owner
    // answers sent before them have been handled as well.
    QVERIFY(KorviTest::waitUntil([&] { return unclaimed.size() == 2; }, TimeoutMs));
    // Three of four: nothing yet.
    QVERIFY(received.isEmpty());

    answer(u"admin"_s, u"<item affiliation='admin' jid='c@x'/>"_s);
    QVERIFY(KorviTest::waitUntil([&] { return !received.isEmpty(); }, TimeoutMs));
    QStringList lists;
    for (const auto &item : received[0][0].value<QList<KorviMucItem>>()) {
        lists.append(u"%1 %2"_s.arg(item.jid()).arg(int(item.affiliation())));
    }
    // The result is ordered by JID, not by arrival: m@x came before c@x but stands last. The
    // number is the affiliation's enum value; b@x shows 3 like the plain member m@x, so the later
    // owner item did not replace it.
    QCOMPARE(lists, (QStringList {u"b@x 3"_s, u"c@x 4"_s, u"m@x 3"_s}));
    // A repeated answer is nobody's.
    answer(u"admin"_s, {});
    QVERIFY(KorviTest::waitUntil([&] { return unclaimed.size() == 3; }, TimeoutMs));
    QCOMPARE(received.size(), 1);
}

void tst_MucRoomScripted::refusedAndUnansweredLists_data()
{
    // Lists named in neither of the first two columns get one item, such as admin@x for "admin".
    // The delivered JIDs are given in sorted order, although the answers go out as owner, admin,
    // member, outcast.
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QStringList>("unanswered");
    QTest::addColumn<int>("condition");
    QTest::addColumn<QStringList>("delivered");

    const QStringList none;
    QTest::newRow("one list refused")
        << QStringList {u"outcast"_s} << none << int(KorviStanza::Error::Forbidden)
        << QStringList {u"admin@x"_s, u"member@x"_s, u"owner@x"_s};
    // As Prosody does for a member who is not an admin.
    QTest::newRow("all refused") << QStringList {u"owner"_s, u"admin"_s, u"member"_s, u"outcast"_s}
                                 << none << int(KorviStanza::Error::Forbidden) << none;
    QTest::newRow("one list unanswered")
        << none << QStringList {u"admin"_s} << int(KorviStanza::Error::RemoteServerTimeout)
        << QStringList {u"member@x"_s, u"outcast@x"_s, u"owner@x"_s};
}

void tst_MucRoomScripted::refusedAndUnansweredLists()
{
    QFETCH(QStringList, refused);
    QFETCH(QStringList, unanswered);
    QFETCH(int, condition);
    QFETCH(QStringList, delivered);

    // The short deadline has to be set before the requests go out. It lets the unanswered row end
    // after about a second, well inside TimeoutMs.
    m_client->configuration().setIqRequestTimeout(1s);
    // Both signals write into one list, so a single comparison checks their order and their
    // number: four refusals still have to give one "error", followed by one "permissions".
    QStringList order;
    QList<KorviStanza::Error> errors;
    QList<KorviMucItem> lists;
    connect(m_room, &KorviMucRoom::error, this, [&](const KorviStanza::Error &error) {
        order.append(u"error"_s);
        errors.append(error);
    });
    connect(m_room, &KorviMucRoom::permissionsReceived, this,
            [&](const QList<KorviMucItem> &items) {
                order.append(u"permissions"_s);
                lists = items;
            });
    QVERIFY(m_room->requestPermissions());
    QVERIFY(waitForRequests(4));
    for (const auto &affiliation : {u"owner"_s, u"admin"_s, u"member"_s, u"outcast"_s}) {
        if (refused.contains(affiliation)) {
            answer(affiliation, {}, u"error"_s);
        } else if (!unanswered.contains(affiliation)) {
            answer(affiliation, u"<item affiliation='%1' jid='%1@x'/>"_s.arg(affiliation));
        }
    }
    // Every request ends: the room's refusal, or the client's deadline.
    QVERIFY(KorviTest::waitUntil([&] { return order.contains(u"permissions"_s); }, TimeoutMs));
    // The wait above stops at the first "permissions". This pause keeps the event loop running a
    // little longer, so that a surplus signal would still get into the list.
    QTest::qWait(100);
    QCOMPARE(order, (QStringList {u"error"_s, u"permissions"_s}));
    QCOMPARE(int(errors.first().condition()), condition);
    QStringList jids;
    for (const auto &item : std::as_const(lists)) {
        jids.append(item.jid());
    }
    QCOMPARE(jids, delivered);

    // The next request starts anew; empty lists complete it with an empty list.
    m_requests.clear();
    // Both waits below depend on these two being empty. The list of items is not cleared: after a
    // row that delivered some, it gets empty only if the second signal brings an empty list.
    order.clear();
    QVERIFY(m_room->requestPermissions());
    QVERIFY(waitForRequests(4));
    for (const auto &affiliation : {u"owner"_s, u"admin"_s, u"member"_s, u"outcast"_s}) {
        answer(affiliation, {});
    }
    QVERIFY(KorviTest::waitUntil([&] { return !order.isEmpty(); }, TimeoutMs));
    QCOMPARE(order, QStringList {u"permissions"_s});
    QVERIFY(lists.isEmpty());
}

QTEST_GUILESS_MAIN(tst_MucRoomScripted)
#include "tst_mucroomscripted.moc"
