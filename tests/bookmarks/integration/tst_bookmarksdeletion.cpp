// SPDX-License-Identifier: LGPL-2.1-or-later
// The bookmark managers deleted from the slots of their own signals, as applications do: the PEP
// bookmark manager, which reports a notification of changed and added bookmarks with two signals
// in a row, and the private-storage manager; each removed from its client, or the client deleted,
// in every signal it declares, with the scripted server playing the PEP service and the storage.

#include "korvibookmarkmanager.h"
#include "korviclient.h"
#include "korvipepbookmarkmanager.h"
#include "korvipubsubmanager.h"
#include "korviscriptedpep.h"
#include "korviscriptedserver.h"
#include "korvisignaldeleter.h"
#include "korvitestclient.h"
#include "korvitestwait.h"

#include <QPointer>
#include <QTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 15'000;
const auto BookmarksNode = u"urn:xmpp:bookmarks:1"_s;

QString conference(const QString &jid, const QString &name)
{
    return u"<item id='%1'><conference xmlns='urn:xmpp:bookmarks:1' name='%2'/></item>"_s.arg(
        jid, name);
}

QByteArray notification(const QString &inner)
{
    return u"<message from='%1' type='headline'><event "
           "xmlns='http://jabber.org/protocol/pubsub#event'><items node='%2'>%3</items></event>"
           "</message>"_s.arg(ScriptedServer::bareJid(), BookmarksNode, inner)
        .toUtf8();
}

} // namespace

class tst_BookmarksDeletion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
};

void tst_BookmarksDeletion::deletedFromItsSignals_data()
{
    // What leads to each signal once the session stands: see the test.
    KorviTest::addDeletionRows({
        {"pep", "bookmarksReset", "fetch"},
        {"pep", "bookmarksChanged", "change and addition"},
        {"pep", "bookmarksAdded", "change and addition"},
        {"pep", "bookmarksChanged", "own change answered"},
        {"pep", "bookmarksRemoved", "retraction"},
        {"pep", "bookmarksReset", "purge"},
        {"private", "bookmarksReceived", "fetch"},
    });
}

void tst_BookmarksDeletion::deletedFromItsSignals()
{
    QFETCH(QString, manager);
    QFETCH(QString, signal);
    QFETCH(QString, stimulus);
    QFETCH(QString, victim);

    KorviTest::ScriptedPep pep(ScriptedServer::bareJid());
    pep.nodes.append(BookmarksNode);
    pep.items.insert(KorviTest::ScriptedPep::key(ScriptedServer::bareJid(), BookmarksNode),
                     {conference(u"a@muc.example"_s, u"A"_s), conference(u"b@muc.example"_s, u"B"_s)});
    ScriptedServer::Options options;
    options.answer = [&](const QDomElement &stanza) -> QByteArray {
        if (stanza.firstChildElement().namespaceURI() == u"jabber:iq:private") {
            return u"<iq type='result' id='%1'><query xmlns='jabber:iq:private'><storage "
                   "xmlns='storage:bookmarks'><conference jid='a@muc.example'/></storage></query>"
                   "</iq>"_s.arg(stanza.attribute(u"id"_s))
                .toUtf8();
        }
        return pep.answer(stanza);
    };
    ScriptedServer server(options);
    QVERIFY(server.listen());

    QPointer<KorviClient> client = new KorviClient(KorviClient::NoManagers);
    client->setLogger(nullptr);
    QVERIFY(client->addExtension(new KorviPubSubManager));
    auto *pepBookmarks = new KorviPepBookmarkManager;
    auto *privateBookmarks = new KorviBookmarkManager;
    QVERIFY(client->addExtension(pepBookmarks));
    QVERIFY(client->addExtension(privateBookmarks));
    QPointer<KorviClientExtension> target = manager == u"pep"
        ? static_cast<KorviClientExtension *>(pepBookmarks)
        : privateBookmarks;

    KorviTest::SignalDeleter deleter;
    deleter.deleteVictim(victim, client, target);
    // Hooked on the signal under test only once the fetch has come, unless it is the one.
    const auto hook = [&] { return deleter.connectTo(target, signal); };
    if (stimulus == u"fetch") {
        QVERIFY2(hook(), qPrintable(signal));
    }
    QVERIFY(KorviTest::connectClient(*client, server.clientConfiguration(), TimeoutMs));
    if (stimulus != u"fetch") {
        QVERIFY(KorviTest::waitUntil([&] { return pepBookmarks->bookmarks().has_value(); },
                                     TimeoutMs));
        QVERIFY2(hook(), qPrintable(signal));
    }

    if (stimulus == u"change and addition") {
        server.sendToSessions(notification(conference(u"b@muc.example"_s, u"B2"_s)
                                           + conference(u"c@muc.example"_s, u"C"_s)));
    } else if (stimulus == u"own change answered") {
        // The answer comes before the notification, which the server does not send here.
        pepBookmarks->setBookmark(KorviMucBookmark(u"a@muc.example"_s, u"A2"_s, false, {}, {}));
    } else if (stimulus == u"retraction") {
        server.sendToSessions(notification(u"<retract id='a@muc.example'/>"_s));
    } else if (stimulus == u"purge") {
        server.sendToSessions(u"<message from='%1'><event "
                              "xmlns='http://jabber.org/protocol/pubsub#event'><purge node='%2'/>"
                              "</event></message>"_s.arg(ScriptedServer::bareJid(), BookmarksNode)
                                  .toUtf8());
    }
    QVERIFY2(KorviTest::waitUntil([&] { return deleter.deleted; }, TimeoutMs),
             QTest::currentDataTag());
    QCOMPARE(bool(client), victim != u"client");
    QVERIFY(!target);
    // Whatever was still on its way finds nothing of the deleted object.
    QTest::qWait(300);
    delete client.data();
}

QTEST_GUILESS_MAIN(tst_BookmarksDeletion)
#include "tst_bookmarksdeletion.moc"
