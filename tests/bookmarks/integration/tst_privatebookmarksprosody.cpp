// SPDX-License-Identifier: LGPL-2.1-or-later
// Bookmarks in private XML storage against Prosody: fetched and stored with mod_private, and with
// mod_bookmarks, which keeps them in PEP as well, a room stored by another client with its
// password edited here and found in PEP with the password still there, and never in the log.

#include "korvibookmarkmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvielement.h"
#include "korvilogger.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 20'000;

// One simulated device of the test account: a client, its bookmark manager, a spy that counts
// fetched or stored sets, and a copy of the stream log. Members are initialised in declaration
// order, so bookmarks has to stay above received, whose constructor dereferences it.
struct Client
{
    // The spy is attached during construction, before connect() can run, so the signal of the
    // first fetch is counted too.
    Client(const KorviTest::ProsodyServer &server, const QString &resource)
        : client(KorviClient::NoManagers)
        , bookmarks(new KorviBookmarkManager)
        , received(bookmarks, &KorviBookmarkManager::bookmarksReceived)
    {
        client.addExtension(bookmarks);
        configuration = server.clientConfiguration(u"alice"_s, u"secret-alice"_s);
        configuration.setResource(resource);
        // The lambda holds this, so a Client has to stay where it was built. Other message types
        // are dropped, which leaves the XML traffic for the password check.
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::SentMessage
                                 || type == KorviLogger::ReceivedMessage) {
                                 stream.append(text);
                             }
                         });
    }

    bool connect() { return KorviTest::connectClient(client, configuration, TimeoutMs); }
    // The count runs from construction and is not reset: 1 stands for the fetch after connecting,
    // 2 for the store that follows. Comparing with >= keeps an additional signal from turning into
    // a timeout.
    bool waitForSignals(int count)
    {
        return KorviTest::waitUntil([&] { return received.size() >= count; }, TimeoutMs);
    }

    KorviClient client;
    KorviBookmarkManager *bookmarks;
    QSignalSpy received;
    KorviConfiguration configuration;
    // The data sent and received as the log shows it.
    QStringList stream;
};

// Builds one room and one web link, so a round trip covers both kinds of entry that a set holds.
KorviBookmarkSet setWith(const QString &jid, const QString &name)
{
    KorviBookmarkConference conference;
    conference.setJid(jid);
    conference.setName(name);
    conference.setNickName(u"Alice"_s);
    conference.setAutoJoin(true);
    KorviBookmarkUrl url;
    url.setName(u"Notes"_s);
    url.setUrl(QUrl(u"https://notes.example/alice"_s));
    KorviBookmarkSet set;
    set.setConferences({conference});
    set.setUrls({url});
    return set;
}

} // namespace

class tst_PrivateBookmarksProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void fetchAndStore();
    void passwordSurvivesIntoPep();

private:
    // Each test has a server of its own, so the empty storage that fetchAndStore() expects does
    // not depend on what the other test has stored.
    KorviTest::ProsodyServer m_private;
    KorviTest::ProsodyServer m_withPep;
};

void tst_PrivateBookmarksProsody::initTestCase()
{
    // Neither server gets mod_private enabled explicitly, so both tests rest on it being among the
    // default modules.
    QVERIFY(KorviTest::ProsodyServer::defaultModules().contains(u"private"_s));
    m_withPep.enableModule(u"bookmarks"_s);
    // Both servers get the same account, which lets Client use one set of credentials with either.
    // A failure here makes Qt Test skip the test functions.
    for (auto *server : {&m_private, &m_withPep}) {
        QVERIFY2(server->registerUser(u"alice"_s, u"secret-alice"_s),
                 qPrintable(server->errorString()));
        QVERIFY2(server->start(), qPrintable(server->errorString()));
    }
}

void tst_PrivateBookmarksProsody::cleanupTestCase()
{
    m_private.stop();
    m_withPep.stop();
}

void tst_PrivateBookmarksProsody::fetchAndStore()
{
    Client alice(m_private, u"desk"_s);
    QVERIFY(alice.connect());
    // Nothing stored yet.
    QVERIFY(alice.waitForSignals(1));
    QVERIFY(alice.bookmarks->areBookmarksReceived());
    QVERIFY(alice.bookmarks->bookmarks().conferences().isEmpty());

    QVERIFY(alice.bookmarks->setBookmarks(setWith(u"council@conference.localhost"_s, u"Council"_s)));
    // The first signal belonged to the empty fetch, so the store is awaited as the second one.
    QVERIFY(alice.waitForSignals(2));
    QCOMPARE(alice.bookmarks->bookmarks().conferences().first().name(), u"Council"_s);

    // Another session of the account reads what was stored.
    Client laptop(m_private, u"laptop"_s);
    // This client has a manager and a spy of its own, so its count starts at zero and its set has
    // to come from the server.
    QVERIFY(laptop.connect());
    QVERIFY(laptop.waitForSignals(1));
    const auto set = laptop.bookmarks->bookmarks();
    // The size is compared before first() is used, because first() on an empty list is undefined
    // and a failed QCOMPARE returns from the test.
    QCOMPARE(set.conferences().size(), 1);
    const auto room = set.conferences().first();
    QCOMPARE(room.jid(), u"council@conference.localhost"_s);
    QCOMPARE(room.nickName(), u"Alice"_s);
    QVERIFY(room.autoJoin());
    QCOMPARE(set.urls().size(), 1);
    QCOMPARE(set.urls().first().url(), QUrl(u"https://notes.example/alice"_s));
    alice.client.disconnectFromServer();
    laptop.client.disconnectFromServer();
}

void tst_PrivateBookmarksProsody::passwordSurvivesIntoPep()
{
    // Another client of the account stores a room with its password.
    KorviTest::PythonPeer phone;
    QVERIFY(m_withPep.startSlixmppPeer(phone, u"alice@localhost/phone"_s, u"secret-alice"_s));
    QVERIFY2(!phone.take(u"ready"_s).isEmpty(), qPrintable(phone.output()));
    phone.send({{u"do"_s, u"iq"_s},
                {u"to"_s, u"alice@localhost"_s},
                {u"type"_s, u"set"_s},
                {u"payload"_s,
                 u"<query xmlns='jabber:iq:private'><storage xmlns='storage:bookmarks'>"
                 "<conference jid='secret@conference.localhost' name='Secret' autojoin='true'>"
                 "<nick>Al</nick><password>open sesame</password></conference>"
                 "</storage></query>"_s}});
    // The server's answer is awaited before the second client connects, otherwise its fetch could
    // run before the room is stored.
    const auto stored = phone.take(u"reply"_s);
    QVERIFY2(stored[u"type"].toString() == u"result", qPrintable(phone.output()));

    // Read here, renamed, and stored back as a whole.
    Client alice(m_withPep, u"desk"_s);
    QVERIFY(alice.connect());
    QVERIFY(alice.waitForSignals(1));
    auto set = alice.bookmarks->bookmarks();
    QCOMPARE(set.conferences().size(), 1);
    // The list is copied out, changed and put back, since a change to the returned copy alone
    // would not reach the set. The password is not touched here, so it has to travel inside the
    // conference value.
    auto conferences = set.conferences();
    conferences.first().setName(u"Secret, renamed"_s);
    set.setConferences(conferences);
    QVERIFY(alice.bookmarks->setBookmarks(set));
    QVERIFY(alice.waitForSignals(2));

    // The PEP node mod_bookmarks keeps has the new name and the old password.
    KorviIq request(KorviIq::Get);
    // The node is queried with a plain IQ to the account's bare JID, so the check does not depend
    // on what the bookmark manager believes it stored.
    request.setTo(u"alice@localhost"_s);
    request.setExtensions({KorviElement(KorviTest::xmlToDom(
        u"<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
        "<items node='urn:xmpp:bookmarks:1'/></pubsub>"_s))});
    const auto result = KorviTest::resultOf(alice.client.sendIq(std::move(request)));
    QVERIFY(result.wait(TimeoutMs));
    // The pointer form of get_if gives null when the result holds another alternative, such as an
    // error, and the next check then fails instead of throwing.
    const auto *answer = std::get_if<QDomElement>(&*result);
    QVERIFY(answer);
    // A missing element yields a null QDomElement, whose attributes and text are empty, so a wrong
    // answer shows up in the comparisons below.
    const auto item = answer->firstChildElement(u"pubsub"_s)
                          .firstChildElement(u"items"_s)
                          .firstChildElement(u"item"_s);
    QCOMPARE(item.attribute(u"id"_s), u"secret@conference.localhost"_s);
    const auto conference = item.firstChildElement(u"conference"_s);
    QCOMPARE(conference.namespaceURI(), u"urn:xmpp:bookmarks:1"_s);
    QCOMPARE(conference.attribute(u"name"_s), u"Secret, renamed"_s);
    QCOMPARE(conference.firstChildElement(u"password"_s).text(), u"open sesame"_s);
    QCOMPARE(conference.firstChildElement(u"nick"_s).text(), u"Al"_s);
    // The password went both ways in private storage, and came back from PEP: the log never
    // shows it.
    const auto logged = alice.stream.join(u'\n');
    // These two checks come first because an empty log would also lack the password. They prove
    // that the storage traffic was recorded and that the password element was masked.
    QVERIFY(logged.contains(u"storage:bookmarks"_s));
    QVERIFY(logged.contains(u"<password>[hidden]</password>"_s));
    QVERIFY2(!logged.contains(u"open sesame"_s), qPrintable(logged.right(2000)));

    phone.send({{u"do"_s, u"quit"_s}});
    QVERIFY(phone.waitForFinished());
    alice.client.disconnectFromServer();
}

QTEST_GUILESS_MAIN(tst_PrivateBookmarksProsody)
#include "tst_privatebookmarksprosody.moc"
