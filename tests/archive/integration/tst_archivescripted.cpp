// SPDX-License-Identifier: LGPL-2.1-or-later
// The archive managers against the scripted server of tests/support, which plays the archive:
// the test writes result messages, forged ones and final answers at will while a query is
// pending. Archive management: which results count (the queried archive only, a sent query id
// only), failures, empty pages, and decryption through a fake encryption extension that decrypts,
// fails, finds nothing encrypted and finishes out of order; an archive that sends far more than
// the page asked for, or never finishes. The older archiving: requests on the
// wire, answers believed only from the own server and only as results of requests sent, errors
// echoing the payload, and preference pushes.

#include "korviarchivemanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvifakeencryption.h"
#include "korvimammanager.h"
#include "korviscriptedserver.h"
#include "korvisignaldeleter.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the heap in use.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::waitUntil;

namespace {

// Upper bound in milliseconds for the waits in these tests. The waits end as soon as their
// condition holds, so a slow machine may use more of it without slowing down a fast one.
constexpr int TimeoutMs = 10'000;

// The account the client logs in with, without a resource. A query to the own archive accepts
// answers with this sender as well as answers with no sender at all.
const QString OwnBareJid = u"alice@example.org"_s;
// An archive that is not the account's own. For queries sent here, answers without a sender or
// from the own bare JID count as forged.
const QString Room = u"room@muc.example.org"_s;

// One archive request as the server saw it. All fields are empty when nextQuery() ran out of time,
// so callers check the id before they build answers from it.
struct Query
{
    QString id;
    QString to;
    QDomElement element;
};

// An XML attribute with its leading space, ready to be put straight after an element name or
// another attribute: "from" and "a@b" give " from='a@b'". The value is not escaped, so it must not
// contain quotes, "&" or "<".
QString attribute(const QString &name, const QString &value)
{
    // Tests for null, not for empty: a null value leaves the attribute out, while an empty string
    // that is not null would be written as from=''.
    return value.isNull() ? QString() : u" %1='%2'"_s.arg(name, value);
}

// A result message of the archive; `from` null leaves the attribute out.
QByteArray resultMessage(const QString &from, const QString &queryId, const QString &inner,
                         const QString &stamp = {})
{
    // Without a stamp there is no delay element at all, so the message arrives with no archived
    // time.
    const auto delay
        = stamp.isEmpty() ? QString() : u"<delay xmlns='urn:xmpp:delay' stamp='%1'/>"_s.arg(stamp);
    // The arguments go into one arg() call, which replaces the markers in a single pass: a "%1"
    // inside `inner` stays as it is. The archive id is derived from the content, so two results
    // with equal inner stanzas carry the same id. `inner` goes in as raw XML.
    return (u"<message xmlns='jabber:client'%1 to='alice@example.org/laptop'>"
            "<result xmlns='urn:xmpp:mam:2' queryid='%2' id='archived-%3'>"
            "<forwarded xmlns='urn:xmpp:forward:0'>%4%5</forwarded></result></message>"_s.arg(
                attribute(u"from"_s, from), queryId, QString::number(qHash(inner)), delay, inner))
        .toUtf8();
}

// A plain chat message to be forwarded by resultMessage(). The body is inserted unescaped. Tests
// that look at ids pass their own; the others share "m1".
QString chat(const QString &body, const QString &id = u"m1"_s)
{
    return u"<message xmlns='jabber:client' from='juliet@capulet.lit/balcony' "
           "to='alice@example.org' type='chat' id='%1'><body>%2</body></message>"_s.arg(id, body);
}

// A message sealed by the fake encryption; `marked` adds the marker by which the fake knows its
// own messages, `payload` is what the seal holds (Base64).
QString sealed(const QString &id, const QString &payload, bool marked = true)
{
    // The visible body "[encrypted]" is what a reader gets when decryption fails or does not
    // apply; decryption() tells decrypted messages from undecrypted ones by it.
    return u"<message xmlns='jabber:client' from='juliet@capulet.lit/balcony' "
           "to='alice@example.org' type='chat' id='%1'><body>[encrypted]</body>%2"
           "<sealed xmlns='urn:korvi:test:fake-e2ee'>%3</sealed></message>"_s.arg(
               id,
               marked
                   ? u"<encryption xmlns='urn:xmpp:eme:0' namespace='urn:korvi:test:fake-e2ee'/>"_s
                   : QString(),
               payload);
}

// The payload for sealed(): a whole message element holding only the body, as UTF-8 in Base64.
// Sender, id and stamp are not in the seal, so after decryption they have to come from the outer
// message.
QString sealedBody(const QString &body)
{
    return QString::fromLatin1(
        u"<message xmlns='jabber:client'><body>%1</body></message>"_s.arg(body)
            .toUtf8()
            .toBase64());
}

// The final answer to an archive query. Its result set is fixed (first "a1", last "a9", count 9)
// whatever was sent before, so that tests can check that these values come from the answer and not
// from counting messages. An incomplete page has no `complete` attribute rather than
// complete='false'.
QByteArray fin(const QString &from, const QString &id, bool complete = true,
               const QString &type = u"result"_s)
{
    return (u"<iq xmlns='jabber:client' type='%1' id='%2'%3><fin xmlns='urn:xmpp:mam:2'%4>"
            "<set xmlns='http://jabber.org/protocol/rsm'><first>a1</first><last>a9</last>"
            "<count>9</count></set></fin></iq>"_s.arg(type, id, attribute(u"from"_s, from),
                                                      complete ? u" complete='true'"_s : QString()))
        .toUtf8();
}

// An error answer to any request. `payload` is placed before the error element, so an error can
// also carry what looks like a proper result; archivingAnswers() uses this. The text "No such
// archive" is what tests expect as the error's description.
QByteArray iqError(const QString &from, const QString &id, const QString &payload = {})
{
    return (u"<iq xmlns='jabber:client' type='error' id='%1'%2>%3<error type='cancel'>"
            "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
            "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>No such archive</text>"
            "</error></iq>"_s.arg(id, attribute(u"from"_s, from), payload))
        .toUtf8();
}

// A message that the managers do not take, written after the stanzas under test: once it has
// arrived, so have they.
QByteArray sentinel()
{
    // The body must stay equal to the text that init() counts, and no test stanza may use it as
    // its own body, or deliver() would return early.
    return "<message xmlns='jabber:client' from='juliet@capulet.lit/balcony' type='chat'>"
           "<body>sentinel</body></message>";
}

} // namespace

// Runs the two archive managers in a real client against a server in the same process. Qt Test
// calls init() and cleanup() around each test function and each data row, so every row starts with
// a new server, a new session and zeroed counters. A test usually starts a request, takes it from
// the server's side with nextQuery(), and then writes answers with deliver() or directly with
// sendToSessions(). The managers belong to the client once added, and the raw pointers to them are
// valid only as long as it is.
class tst_ArchiveScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void retrieveMessagesBelievesOnlyTheArchive_data();
    void retrieveMessagesBelievesOnlyTheArchive();
    void retrieveMessagesFails();
    void emptyPage_data();
    void emptyPage();
    void retrieveArchivedMessagesSignals();
    void retrieveArchivedMessagesFails();
    void requestsWithoutConnection();
    void decryption_data();
    void decryption();
    void decryptionWhileQueriesStart();
    void floodKeepsThePageSize_data();
    void floodKeepsThePageSize();
    void queriesEndInTime();

    void archivingRequests();
    void archivingAnswers_data();
    void archivingAnswers();
    void archivingPreferencePush();
    void requestsEndUnanswered_data();
    void requestsEndUnanswered();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();

private:
    // Waits for the next archive query the client sends.
    Query nextQuery();
    // Writes `data` and then the sentinel, and waits for the sentinel.
    bool deliver(const QByteArray &data);

    // Declared before the client, so that the client is destroyed first even when cleanup() is not
    // what destroys them.
    std::unique_ptr<ScriptedServer> m_server;
    // Empty after a row of deletedFromItsSignals() that deletes the client from a slot.
    std::unique_ptr<KorviClient> m_client;
    // Owned by the client after addExtension(); it dangles once the client or the extension has
    // been deleted.
    KorviMamManager *m_mam = nullptr;
    KorviArchiveManager *m_archive = nullptr;
    // Stanzas the server got from the client and no test has looked at yet, oldest first.
    // nextQuery() removes entries; archivingPreferencePush() searches the list without removing
    // any.
    QList<QDomElement> m_received;
    // Sentinel messages the client has reported in this test; deliver() waits for this number to
    // rise.
    int m_sentinels = 0;
};

// Builds the session the test works with. A check that fails here makes Qt Test skip the test
// function, so tests may rely on a connected client.
void tst_ArchiveScripted::init()
{
    m_server = std::make_unique<ScriptedServer>(ScriptedServer::Options {});
    // Has to come before the configuration is filled in: the port is read from the listening
    // server.
    QVERIFY(m_server->listen());
    m_received.clear();
    // Records what the client sends and supplies no answer, so that requests stay pending until
    // the test itself writes one.
    m_server->options.answer = [this](const QDomElement &stanza) {
        m_received.append(stanza);
        return QByteArray();
    };
    // No default managers: with only the two under test added, nothing else takes stanzas or
    // answers them on the client's side.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    // Created with plain new because the client takes ownership in addExtension(); do not delete
    // them in cleanup().
    m_mam = new KorviMamManager;
    m_archive = new KorviArchiveManager;
    m_client->addExtension(m_mam);
    m_client->addExtension(m_archive);
    m_sentinels = 0;
    // Only messages that no manager has claimed get here, so an archive result does not count as a
    // sentinel even if its forwarded body had the same text.
    connect(m_client.get(), &KorviClient::messageReceived, this, [this](const KorviMessage &m) {
        if (m.body() == u"sentinel") {
            ++m_sentinels;
        }
    });

    KorviConfiguration config;
    config.setUser(ScriptedServer::user());
    config.setDomain(ScriptedServer::domain());
    config.setPassword(ScriptedServer::password());
    config.setHost(u"127.0.0.1"_s);
    config.setPort(m_server->port());
    // The connection stays on the loopback interface, and the scripted server is spoken to in
    // plain text.
    config.setStreamSecurityMode(KorviConfiguration::NoTls);
    config.setResourcePrefix(u"laptop"_s);
    config.setKeepAliveInterval(0);
    QStringList errors;
    // The collected connection errors become the failure message, one per line.
    QVERIFY2(KorviTest::connectClient(*m_client, config, TimeoutMs, &errors),
             qPrintable(errors.join(u'\n')));
}

// The client goes first, while the server it is connected to still exists. When a test has already
// deleted the client, the pointer is empty and the first reset does nothing.
void tst_ArchiveScripted::cleanup()
{
    m_client.reset();
    m_server.reset();
}

// Takes stanzas from the front of the list until one is an archive request. Whatever came before
// it (presence, other requests) is dropped for good. Later stanzas stay, so two queries sent in a
// row are returned by two calls in the order they were sent. On timeout the result is an empty
// Query, not a failure.
Query tst_ArchiveScripted::nextQuery()
{
    Query query;
    (void)waitUntil(
        [&] {
            while (!m_received.isEmpty()) {
                const auto stanza = m_received.takeFirst();
                const auto payload = stanza.firstChildElement();
                // Only the first child decides. The two namespaces are those of archive management
                // and of the older archiving, so both managers' requests are found by the same
                // function.
                if (stanza.tagName() == u"iq"
                    && (payload.namespaceURI() == u"urn:xmpp:mam:2"
                        || payload.namespaceURI() == u"urn:xmpp:archive")) {
                    query = {stanza.attribute(u"id"_s), stanza.attribute(u"to"_s), stanza};
                    return true;
                }
            }
            return false;
        },
        TimeoutMs);
    return query;
}

// Because a stream keeps its order, the sentinel's arrival proves that the client has read all of
// `data`. It proves nothing about work that finishes later, such as decryption, or about replies
// on their way to the server; tests wait for those separately. Returns false when time runs out,
// as it would with a deleted client.
bool tst_ArchiveScripted::deliver(const QByteArray &data)
{
    // Computed before sending, so that sentinels of earlier deliveries do not satisfy the wait.
    const int expected = m_sentinels + 1;
    m_server->sendToSessions(data + sentinel());
    return waitUntil([&] { return m_sentinels >= expected; }, TimeoutMs);
}

void tst_ArchiveScripted::retrieveMessagesBelievesOnlyTheArchive_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("believed");
    QTest::addColumn<QStringList>("forged");

    // A null sender writes no "from".
    QTest::newRow("own archive") << QString() << QStringList {QString(), OwnBareJid}
                                 << QStringList {u"mallory@evil.example"_s,
                                                 u"alice@example.org/other"_s, Room};
    QTest::newRow("own archive addressed") << OwnBareJid << QStringList {QString(), OwnBareJid}
                                           << QStringList {u"mallory@evil.example"_s};
    // Here the two senders that are believed for the own archive change sides. The occupant
    // address "/nick" shows that the full sender address is compared and not only its bare part.
    QTest::newRow("room archive") << Room << QStringList {Room}
                                  << QStringList {QString(), OwnBareJid, Room + u"/nick"_s};
}

// Sends genuine and forged results mixed, all with the right query id, so that only the sender
// tells them apart, and then checks that the page holds the genuine ones in order of arrival.
void tst_ArchiveScripted::retrieveMessagesBelievesOnlyTheArchive()
{
    QFETCH(QString, to);
    QFETCH(QStringList, believed);
    QFETCH(QStringList, forged);

    // These two signals belong to retrieveArchivedMessages(). They are watched to show that a
    // request made through the task does not also report by signal.
    QSignalSpy archived(m_mam, &KorviMamManager::archivedMessageReceived);
    QSignalSpy results(m_mam, &KorviMamManager::resultsRecieved);
    QSignalSpy unclaimed(m_client.get(), &KorviClient::messageReceived);
    const auto result = KorviTest::resultOf(
        m_mam->retrieveMessages(to, {}, u"juliet@capulet.lit"_s,
                                QDateTime::fromString(u"2024-03-01T10:00:00Z"_s, Qt::ISODate)));
    const auto query = nextQuery();
    QVERIFY(!query.id.isEmpty());
    // For the own archive `to` is null, which compares equal to the empty string that attribute()
    // returns when the stanza has no such attribute.
    QCOMPARE(query.to, to);
    const auto payload = query.element.firstChildElement(u"query"_s);
    // The query id inside the payload equals the id of the IQ, which is why the tests use one id
    // both for results and for the final answer.
    QCOMPARE(payload.attribute(u"queryid"_s), query.id);
    const auto form = payload.firstChildElement(u"x"_s);
    QStringList vars;
    for (auto field = form.firstChildElement(u"field"_s); !field.isNull();
         field = field.nextSiblingElement(u"field"_s)) {
        vars.append(field.attribute(u"var"_s) + u'=' + field.text());
    }
    // Compares the whole list, so a field for the end time, which was not given, would make this
    // fail just as a missing or reordered field would.
    QCOMPARE(vars,
             (QStringList {u"FORM_TYPE=urn:xmpp:mam:2"_s, u"with=juliet@capulet.lit"_s,
                           u"start=2024-03-01T10:00:00Z"_s}));

    QByteArray stanzas;
    int n = 0;
    for (const auto &sender : believed) {
        // Body, id and stamp are all numbered with n. For the own archive this gives "believed 0"
        // at 10:00:00Z and "believed 1" at 10:00:01Z. The digit is pasted after "10:00:0", so the
        // stamp is valid for at most ten senders.
        stanzas += resultMessage(sender, query.id, chat(u"believed %1"_s.arg(n), u"b%1"_s.arg(n)),
                                 u"2024-03-01T10:00:0%1Z"_s.arg(n));
        for (const auto &forger : forged) {
            stanzas += resultMessage(forger, query.id, chat(u"forged"_s));
        }
        ++n;
    }
    // Unknown query ids are dropped; a forwarded message outside "jabber:client" is no result.
    stanzas += resultMessage(to, u"never-sent"_s, chat(u"unknown query"_s));
    stanzas += resultMessage(
        to, query.id, u"<message xmlns='urn:other'><body>other namespace</body></message>"_s);
    QVERIFY(deliver(stanzas));
    // Results alone do not finish the task; it stays pending until the final answer.
    QVERIFY(!result.finished());
    // Forged results and the one with an unknown query id must not turn up as ordinary messages
    // either, or this count would be higher.
    QCOMPARE(unclaimed.size(), 2); // the message of the other namespace, and the sentinel

    // A forged final answer does not end the request either.
    if (!forged.isEmpty()) {
        m_server->sendToSessions(fin(forged.first(), query.id));
    }
    m_server->sendToSessions(fin(to.isEmpty() ? QString() : to, query.id));
    QVERIFY(result.wait(TimeoutMs));
    // The outcome is a variant of a page and an error; get_if gives null when it is an error. The
    // result may be dereferenced only after wait() has succeeded.
    const auto *page = std::get_if<KorviMamManager::RetrievedMessages>(&*result);
    QVERIFY(page);
    QVERIFY(page->result.complete());
    // "a9" and 9 are the fixed values written by fin(). The count differs from the number of
    // messages sent, so it must have been read from the answer.
    QCOMPARE(page->result.resultSetReply().last(), u"a9"_s);
    QCOMPARE(page->result.resultSetReply().count(), 9);
    QCOMPARE(page->messages.size(), believed.size());
    for (int i = 0; i < believed.size(); ++i) {
        QCOMPARE(page->messages.at(i).body(), u"believed %1"_s.arg(i));
        QCOMPARE(page->messages.at(i).stamp(),
                 QDateTime::fromString(u"2024-03-01T10:00:0%1Z"_s.arg(i), Qt::ISODate));
    }
    QCOMPARE(archived.size(), 0);
    QCOMPARE(results.size(), 0);
}

// An error after part of the page has arrived: the task ends with the error alone, and the message
// collected before is not handed out.
void tst_ArchiveScripted::retrieveMessagesFails()
{
    const auto result = KorviTest::resultOf(m_mam->retrieveMessages());
    const auto query = nextQuery();
    QVERIFY(deliver(resultMessage({}, query.id, chat(u"collected"_s))));
    m_server->sendToSessions(iqError({}, query.id));
    QVERIFY(result.wait(TimeoutMs));
    const auto *error = std::get_if<KorviError>(&*result);
    QVERIFY(error);
    QCOMPARE(error->description, u"No such archive"_s);
    // The error carries the stanza error it was made from, so the condition can be checked as well
    // as the text.
    QCOMPARE(error->value<KorviStanza::Error>()->condition(), KorviStanza::Error::ItemNotFound);

    // The request is gone: its query id is unknown now.
    QSignalSpy archived(m_mam, &KorviMamManager::archivedMessageReceived);
    QVERIFY(deliver(resultMessage({}, query.id, chat(u"late"_s))));
    QCOMPARE(archived.size(), 0);
}

void tst_ArchiveScripted::emptyPage_data()
{
    QTest::addColumn<bool>("encryption");
    QTest::newRow("without encryption") << false;
    QTest::newRow("with encryption") << true;
}

// A page without messages has no decryption to wait for. The row with an extension checks that the
// request still finishes in that case.
void tst_ArchiveScripted::emptyPage()
{
    QFETCH(bool, encryption);
    KorviTest::FakeEncryption fake;
    if (encryption) {
        m_client->setEncryptionExtension(&fake);
    }
    const auto result = KorviTest::resultOf(m_mam->retrieveMessages(Room));
    const auto query = nextQuery();
    // Sent as incomplete, so that the flag is seen to be independent of the page being empty: an
    // empty page may still have more behind it.
    m_server->sendToSessions(fin(Room, query.id, false));
    QVERIFY(result.wait(TimeoutMs));
    const auto *page = std::get_if<KorviMamManager::RetrievedMessages>(&*result);
    QVERIFY(page);
    QVERIFY(page->messages.isEmpty());
    QVERIFY(!page->result.complete());
    QCOMPARE(page->result.resultSetReply().first(), u"a1"_s);
    // The fake lives on this function's stack, while the client lives until cleanup(); the client
    // has to let go of it first.
    m_client->setEncryptionExtension(nullptr);
}

// The same rules of belief for the interface that reports by signals: each message as it arrives,
// then one signal for the end of the page.
void tst_ArchiveScripted::retrieveArchivedMessagesSignals()
{
    QSignalSpy archived(m_mam, &KorviMamManager::archivedMessageReceived);
    QSignalSpy results(m_mam, &KorviMamManager::resultsRecieved);
    QSignalSpy failed(m_mam, &KorviMamManager::retrievalFailed);
    KorviResultSetQuery rsm;
    rsm.setMax(2);
    const auto queryId = m_mam->retrieveArchivedMessages(Room, {}, {}, {}, {}, rsm);
    const auto query = nextQuery();
    // The id returned to the caller is the one on the wire; it is also the first argument of the
    // signals, by which callers match them to their request.
    QCOMPARE(query.id, queryId);
    // text() joins the text of all descendants, so "2" also means that the set element holds no
    // other value besides the maximum.
    QCOMPARE(query.element.firstChildElement().firstChildElement(u"set"_s).text(), u"2"_s);

    QVERIFY(deliver(resultMessage(Room, queryId, chat(u"one"_s), u"2024-03-01T10:00:00Z"_s)
                    + resultMessage(u"mallory@evil.example"_s, queryId, chat(u"forged"_s))
                    + resultMessage({}, queryId, chat(u"forged"_s))
                    + resultMessage(Room, queryId, chat(u"two"_s))
                    // A final answer from another address is not believed, nor taken.
                    + fin(u"mallory@evil.example"_s, queryId) + fin({}, queryId)));
    // The sentinel has arrived, so every stanza of the batch has been handled: two of four results
    // counted, and neither of the forged final answers ended the query.
    QCOMPARE(archived.size(), 2);
    QCOMPARE(archived.at(0).at(0).toString(), queryId);
    QCOMPARE(archived.at(0).at(1).value<KorviMessage>().body(), u"one"_s);
    QCOMPARE(archived.at(0).at(1).value<KorviMessage>().stamp(),
             QDateTime::fromString(u"2024-03-01T10:00:00Z"_s, Qt::ISODate));
    QCOMPARE(archived.at(1).at(1).value<KorviMessage>().body(), u"two"_s);
    QCOMPARE(results.size(), 0);

    // Two final answers that differ in the `complete` flag. Exactly one signal with the flag false
    // shows that the first ended the query and the second was ignored, as was the result after it.
    QVERIFY(deliver(fin(Room, queryId, false) + fin(Room, queryId)
                    + resultMessage(Room, queryId, chat(u"after the end"_s))));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0).at(0).toString(), queryId);
    QCOMPARE(results.at(0).at(1).value<KorviResultSetReply>().last(), u"a9"_s);
    QCOMPARE(results.at(0).at(2).toBool(), false);
    QCOMPARE(archived.size(), 2);
    QCOMPARE(failed.size(), 0);
}

// The failing counterpart: the error must come from the queried archive, and it ends the query
// once.
void tst_ArchiveScripted::retrieveArchivedMessagesFails()
{
    QSignalSpy results(m_mam, &KorviMamManager::resultsRecieved);
    QSignalSpy failed(m_mam, &KorviMamManager::retrievalFailed);
    const auto queryId = m_mam->retrieveArchivedMessages();
    (void)nextQuery();
    // An error from someone else is not the archive's.
    QVERIFY(deliver(iqError(u"mallory@evil.example"_s, queryId)));
    QCOMPARE(failed.size(), 0);
    // The query was sent without an address, so an error from the own bare JID is accepted. The
    // final answer behind it carries the same id but finds the query already gone, hence no result
    // signal below.
    QVERIFY(deliver(iqError(OwnBareJid, queryId) + fin({}, queryId)));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), queryId);
    QCOMPARE(failed.at(0).at(1).value<KorviError>().description, u"No such archive"_s);
    QCOMPARE(results.size(), 0);
}

// Requests made while disconnected must still end, with a failure that carries the id returned to
// the caller.
void tst_ArchiveScripted::requestsWithoutConnection()
{
    m_client->disconnectFromServer();
    QVERIFY(
        waitUntil([&] { return m_client->state() == KorviClient::DisconnectedState; }, TimeoutMs));
    // The spies exist before the requests are made, so a failure is caught whether it is signalled
    // during the call or afterwards.
    QSignalSpy failed(m_mam, &KorviMamManager::retrievalFailed);
    QSignalSpy listFailed(m_archive, &KorviArchiveManager::requestFailed);
    const auto queryId = m_mam->retrieveArchivedMessages();
    const auto id = m_archive->listCollections({}, {}, {}, 10);
    QVERIFY(waitUntil([&] { return failed.size() == 1 && listFailed.size() == 1; }, TimeoutMs));
    QCOMPARE(failed.at(0).at(0).toString(), queryId);
    QCOMPARE(listFailed.at(0).at(0).toString(), id);

    // The task interface reports the same situation as an error value instead of a signal.
    const auto result = KorviTest::resultOf(m_mam->retrieveMessages());
    QVERIFY(result.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviError>(*result));
}

void tst_ArchiveScripted::decryption_data()
{
    QTest::addColumn<bool>("hold");
    QTest::newRow("finishing at once") << false;
    QTest::newRow("finishing in reverse order") << true;
}

// One page with each outcome a decryption can have. The messages must come back in the archive's
// order, whatever order the decryptions finish in.
void tst_ArchiveScripted::decryption()
{
    QFETCH(bool, hold);
    KorviTest::FakeEncryption fake;
    // When set, the fake keeps its decryptions open until releaseDecryption() is called with their
    // index.
    fake.holdMessageDecryptions = hold;
    m_client->setEncryptionExtension(&fake);
    QStringList warnings;
    connect(m_mam, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::WarningMessage) {
                    warnings.append(text);
                }
            });

    const auto result = KorviTest::resultOf(m_mam->retrieveMessages());
    const auto query = nextQuery();
    const auto stamp = u"2024-03-01T10:00:00Z"_s;
    // Five cases: "p1" is plain, "s1" and "s4" decrypt, "s2" has a payload that cannot be decoded,
    // and "s3" is sealed but lacks the marker, so the fake finds nothing encrypted in it.
    QVERIFY(deliver(
        resultMessage({}, query.id, chat(u"plain"_s, u"p1"_s), stamp)
        + resultMessage({}, query.id, sealed(u"s1"_s, sealedBody(u"secret one"_s)), stamp)
        + resultMessage({}, query.id, sealed(u"s2"_s, u"!!not base64!!"_s), stamp)
        + resultMessage({}, query.id, sealed(u"s3"_s, sealedBody(u"x"_s), false), stamp)
        + resultMessage({}, query.id, sealed(u"s4"_s, sealedBody(u"secret two"_s)), stamp)));
    m_server->sendToSessions(fin({}, query.id));

    // The plain message never reaches the extension; all others do, with their stamps.
    QVERIFY(waitUntil([&] { return fake.decryptionRequests.size() == 4 || result.finished(); },
                      TimeoutMs));
    // Four of the five: "s3" is handed to the extension as well, which is the one to decide that
    // it is not encrypted.
    QCOMPARE(fake.decryptionRequests.size(), 4);
    for (const auto &request : std::as_const(fake.decryptionRequests)) {
        QCOMPARE(request.stamp(), QDateTime::fromString(stamp, Qt::ISODate));
    }
    if (hold) {
        // Releases 3, 2 and 1, checking each time that the page is still held back, and then 0.
        // Only the last outstanding decryption may finish the task.
        for (qsizetype i = 3; i >= 1; --i) {
            fake.releaseDecryption(i);
            QVERIFY(!result.finished());
        }
        fake.releaseDecryption(0);
    }
    QVERIFY(result.wait(TimeoutMs));
    const auto *page = std::get_if<KorviMamManager::RetrievedMessages>(&*result);
    QVERIFY(page);
    QStringList ids;
    QStringList bodies;
    for (const auto &message : page->messages) {
        ids.append(message.id());
        bodies.append(message.body());
    }
    // The order sent, not the order of completion: in the reversed row the decryption with index 0
    // finished last.
    QCOMPARE(ids, (QStringList {u"p1"_s, u"s1"_s, u"s2"_s, u"s3"_s, u"s4"_s}));
    QCOMPARE(bodies,
             (QStringList {u"plain"_s, u"secret one"_s, u"[encrypted]"_s, u"[encrypted]"_s,
                           u"secret two"_s}));
    // Delivered as archived after failing, in full and with the stamp.
    QCOMPARE(page->messages.at(2).stamp(), QDateTime::fromString(stamp, Qt::ISODate));
    QCOMPARE(page->messages.at(3).stamp(), QDateTime::fromString(stamp, Qt::ISODate));
    // Only the real failure is reported; the message without the marker was not encrypted.
    QCOMPARE(warnings, QStringList {u"Error decrypting message."_s});
    m_client->setEncryptionExtension(nullptr);
}

// Failures and successes alternate, so after each failing message, whose warning starts new
// queries, the page's state is used again for the next one.
void tst_ArchiveScripted::decryptionWhileQueriesStart()
{
    // Slots of the manager's signals may start further queries while a page is being decrypted;
    // the page's state must survive the requests map growing under it.
    KorviTest::FakeEncryption fake;
    m_client->setEncryptionExtension(&fake);
    QList<KorviTest::TaskResult<KorviMamManager::RetrieveResult>> more;
    // The manager logs its warning in the middle of handling the page, so this slot runs nested
    // inside that work. 64 new requests at a time make it likely that the map has to move its
    // entries.
    connect(m_mam, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &) {
                if (type == KorviLogger::WarningMessage) {
                    for (int i = 0; i < 64; ++i) {
                        more.append(KorviTest::resultOf(m_mam->retrieveMessages(Room)));
                    }
                }
            });
    const auto result = KorviTest::resultOf(m_mam->retrieveMessages());
    const auto query = nextQuery();
    QByteArray page;
    for (int i = 0; i < 6; ++i) {
        page += resultMessage({}, query.id, sealed(u"f%1"_s.arg(i), u"broken"_s));
        page += resultMessage({}, query.id, sealed(u"s%1"_s.arg(i), sealedBody(u"ok"_s)));
    }
    QVERIFY(deliver(page));
    m_server->sendToSessions(fin({}, query.id));
    QVERIFY(result.wait(TimeoutMs));
    const auto *retrieved = std::get_if<KorviMamManager::RetrievedMessages>(&*result);
    QVERIFY(retrieved);
    // Six failing and six good messages; the failing ones are kept in the page. Index 11 is the
    // last good one, "s5".
    QCOMPARE(retrieved->messages.size(), 12);
    QCOMPARE(retrieved->messages.at(11).body(), u"ok"_s);
    // One warning for each of the six broken messages, each starting 64 queries: 384 in all. A
    // different number would mean missing or repeated warnings.
    QCOMPARE(more.size(), 6 * 64);
    m_client->setEncryptionExtension(nullptr);
}

namespace {

// The bytes of the heap in use by this process: allocated and not freed (what the address
// sanitizer keeps of freed memory for a while does not count).
qint64 liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    // Signed, so that the difference of two readings may be negative.
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    return qint64(mallinfo2().uordblks);
#endif
}

} // namespace

void tst_ArchiveScripted::floodKeepsThePageSize_data()
{
    QTest::addColumn<bool>("bySignals");
    QTest::newRow("task") << false;
    QTest::newRow("signals") << true;
}

// An archive that ignores the requested maximum must not make the client hold more than a page.
// Checked both on what is delivered and on the heap in use while the query is still open.
void tst_ArchiveScripted::floodKeepsThePageSize()
{
    QFETCH(bool, bySignals);
    constexpr int PageSize = 10;
    constexpr int Sent = 20'000;

    // A spy stores the arguments of every emission, so in the signals row a manager that passed on
    // all results would show up in the heap figure too.
    QSignalSpy archived(m_mam, &KorviMamManager::archivedMessageReceived);
    QSignalSpy results(m_mam, &KorviMamManager::resultsRecieved);
    QStringList warnings;
    connect(m_mam, &KorviLoggable::logMessage, this, [&](KorviLogger::MessageType type, const QString &text) {
        if (type == KorviLogger::WarningMessage) {
            warnings.append(text);
        }
    });
    KorviResultSetQuery rsm;
    rsm.setMax(PageSize);
    // Filled only in the task row. In the signals row it stays empty and must not be dereferenced.
    std::optional<KorviTest::TaskResult<KorviMamManager::RetrieveResult>> result;
    QString queryId;
    if (bySignals) {
        queryId = m_mam->retrieveArchivedMessages(Room, {}, {}, {}, {}, rsm);
    } else {
        result = KorviTest::resultOf(m_mam->retrieveMessages(Room, {}, {}, {}, {}, rsm));
    }
    const auto query = nextQuery();
    QVERIFY(!query.id.isEmpty());
    if (bySignals) {
        QCOMPARE(query.id, queryId);
    }

    // A room that answers a page of ten with twenty thousand results of 2 KB each.
    const auto before = liveHeapBytes();
    // 2000 characters take about 2 KB on the wire but 4000 bytes as a UTF-16 QString. Keeping all
    // 20,000 bodies would thus take about 80,000 kB.
    const auto padding = QString(2000, u'x');
    // `sent` is advanced by the inner loop only, 500 at a time, which makes 40 batches. Keep the
    // total a multiple of the batch size, or the last batch overshoots it.
    for (int sent = 0; sent < Sent;) {
        QByteArray batch;
        for (int i = 0; i < 500; ++i, ++sent) {
            batch += resultMessage(Room, query.id, chat(padding + QString::number(sent), u"f%1"_s.arg(sent)));
        }
        // Waits for each batch to be read. Server and client share this process's heap, so data
        // still queued between them would otherwise count as memory kept by the manager.
        QVERIFY(deliver(batch));
    }
    // While the query is still open: what it keeps now it would keep until the end.
    const auto after = liveHeapBytes();
    m_server->sendToSessions(fin(Room, query.id));
    if (bySignals) {
        QVERIFY(results.wait(TimeoutMs));
        QCOMPARE(archived.size(), PageSize);
    } else {
        QVERIFY(result->wait(TimeoutMs));
        const auto &page = std::get<KorviMamManager::RetrievedMessages>(**result);
        // The first ten results are kept and the later ones dropped: the bodies end in "0" to "9".
        QCOMPARE(page.messages.size(), PageSize);
        QCOMPARE(page.messages.first().body(), padding + u"0"_s);
        QCOMPARE(page.messages.last().body(), padding + QString::number(PageSize - 1));
    }
    // One warning for the whole flood.
    QCOMPARE(warnings.filter(u"more than the 10 results"_s).size(), 1);
    const auto grown = (after - before) / 1024;
    qInfo("Heap in use while %d results of 2 KB arrived for a page of %d: %lld kB more "
          "(kept they would take more than %d kB)",
          Sent, PageSize, qlonglong(grown), Sent * 4);
    // The limit of 16,384 kB is about a fifth of what keeping every body would take, which leaves
    // room for buffers and ordinary variation without hiding a real pile-up.
    QVERIFY2(grown < 16 * 1024, qPrintable(u"%1 kB"_s.arg(grown)));
}

// A query whose final answer does not come ends with a timeout in both interfaces, even though the
// archive has sent a result.
void tst_ArchiveScripted::queriesEndInTime()
{
    QCOMPARE(m_mam->queryTimeout(), std::chrono::milliseconds(60'000));
    // Set before the queries are started; the default of one minute, checked above, would exceed
    // the waits here.
    m_mam->setQueryTimeout(std::chrono::milliseconds(300));
    QSignalSpy failed(m_mam, &KorviMamManager::retrievalFailed);
    QSignalSpy results(m_mam, &KorviMamManager::resultsRecieved);
    const auto result = KorviTest::resultOf(m_mam->retrieveMessages(Room));
    // Taken before the second query is sent, so that each id is known to belong to its own
    // request.
    const auto query = nextQuery();
    const auto queryId = m_mam->retrieveArchivedMessages(Room);
    const auto second = nextQuery();
    // The archive sends a result and then nothing more.
    QVERIFY(deliver(resultMessage(Room, query.id, chat(u"one"_s))
                    + resultMessage(Room, second.id, chat(u"one"_s))));

    QVERIFY(result.wait(TimeoutMs));
    const auto *error = std::get_if<KorviError>(&*result);
    QVERIFY(error);
    QVERIFY(error->value<Korvi::TimeoutError>().has_value());
    // QSignalSpy::wait() only notices an emission that is still to come. The second condition
    // covers a signal that already arrived during the wait for the task.
    QVERIFY(failed.wait(TimeoutMs) || failed.size() == 1);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), queryId);
    QVERIFY(failed.at(0).at(1).value<KorviError>().value<Korvi::TimeoutError>().has_value());

    // What comes later belongs to no query.
    QSignalSpy archived(m_mam, &KorviMamManager::archivedMessageReceived);
    QVERIFY(deliver(resultMessage(Room, second.id, chat(u"late"_s)) + fin(Room, second.id)));
    QCOMPARE(archived.size(), 0);
    QCOMPARE(results.size(), 0);

    // A query answered in time is not ended by its timer later.
    const auto answered = KorviTest::resultOf(m_mam->retrieveMessages(Room));
    const auto third = nextQuery();
    m_server->sendToSessions(fin(Room, third.id));
    QVERIFY(answered.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviMamManager::RetrievedMessages>(*answered));
    // Longer than the timeout of 300 ms, so a timer left over from the answered query would fire
    // within this wait.
    QTest::qWait(500);
    QCOMPARE(failed.size(), 1);
}

// Looks only at the requests as they reach the server. None of them is answered, and they are
// dropped with the session.
void tst_ArchiveScripted::archivingRequests()
{
    const auto start = QDateTime::fromString(u"2024-03-01T10:00:00Z"_s, Qt::ISODate);
    const auto end = QDateTime::fromString(u"2024-03-02T10:00:00Z"_s, Qt::ISODate);
    m_archive->listCollections(u"juliet@capulet.lit"_s, start, end, 30);
    auto request = nextQuery().element;
    QCOMPARE(request.attribute(u"type"_s), u"get"_s);
    auto payload = request.firstChildElement();
    QCOMPARE(payload.tagName(), u"list"_s);
    QCOMPARE(payload.attribute(u"with"_s), u"juliet@capulet.lit"_s);
    QCOMPARE(payload.attribute(u"start"_s), u"2024-03-01T10:00:00Z"_s);
    QCOMPARE(payload.attribute(u"end"_s), u"2024-03-02T10:00:00Z"_s);
    // A first page asks for a maximum and nothing else: no position to continue from.
    QCOMPARE(KorviTest::childTagNames(payload.firstChildElement(u"set"_s)), QStringList {u"max"_s});

    m_archive->retrieveCollection(u"juliet@capulet.lit"_s, start, 5);
    request = nextQuery().element;
    QCOMPARE(request.attribute(u"type"_s), u"get"_s);
    payload = request.firstChildElement();
    QCOMPARE(payload.tagName(), u"retrieve"_s);
    QCOMPARE(payload.attribute(u"start"_s), u"2024-03-01T10:00:00Z"_s);
    QCOMPARE(payload.firstChildElement(u"set"_s).text(), u"5"_s);

    m_archive->removeCollections(u"juliet@capulet.lit"_s, start, end);
    request = nextQuery().element;
    // Removing changes the archive, so the request is a "set", where listing and retrieving are a
    // "get".
    QCOMPARE(request.attribute(u"type"_s), u"set"_s);
    QCOMPARE(request.firstChildElement().tagName(), u"remove"_s);
}

// The last column names the one signal expected: "list" or "chat" for a believed result, "failure"
// for an error, and empty when the answer must be ignored. Seven rows for each of the two
// requests.
void tst_ArchiveScripted::archivingAnswers_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("matchingId");
    QTest::addColumn<QString>("expected");

    const auto chatPayload = u"chat"_s;
    for (const auto &request : {u"list"_s, chatPayload}) {
        QTest::addRow("%s result", qPrintable(request))
            << request << QString() << u"result"_s << true << request;
        QTest::addRow("%s result from the own bare JID", qPrintable(request))
            << request << OwnBareJid << u"result"_s << true << request;
        QTest::addRow("%s result from another entity", qPrintable(request))
            << request << u"mallory@evil.example"_s << u"result"_s << true << QString();
        QTest::addRow("%s result from an own resource", qPrintable(request))
            << request << u"alice@example.org/phone"_s << u"result"_s << true << QString();
        QTest::addRow("%s result to no request", qPrintable(request))
            << request << QString() << u"result"_s << false << QString();
        // The error carries the complete payload of a successful answer. The type of the IQ must
        // decide, so a failure is expected and not a list or chat.
        QTest::addRow("%s error echoing the payload", qPrintable(request))
            << request << QString() << u"error"_s << true << u"failure"_s;
        // A request from the server that happens to have the right id and payload is not an
        // answer.
        QTest::addRow("%s of type set", qPrintable(request))
            << request << QString() << u"set"_s << true << QString();
    }
}

void tst_ArchiveScripted::archivingAnswers()
{
    QFETCH(QString, request);
    QFETCH(QString, from);
    QFETCH(QString, type);
    QFETCH(bool, matchingId);
    QFETCH(QString, expected);

    QSignalSpy lists(m_archive, &KorviArchiveManager::archiveListReceived);
    QSignalSpy chats(m_archive, &KorviArchiveManager::archiveChatReceived);
    QSignalSpy failures(m_archive, &KorviArchiveManager::requestFailed);
    const auto start = QDateTime::fromString(u"2024-03-01T10:00:00Z"_s, Qt::ISODate);
    const auto id = request == u"list"
        ? m_archive->listCollections(u"juliet@capulet.lit"_s, start, {}, 10)
        : m_archive->retrieveCollection(u"juliet@capulet.lit"_s, start, 10);
    QCOMPARE(nextQuery().id, id);

    const auto payload = request == u"list"
        ? u"<list xmlns='urn:xmpp:archive'><chat with='juliet@capulet.lit' "
          "start='2024-03-01T10:00:00Z'/><set xmlns='http://jabber.org/protocol/rsm'>"
          "<last>c1</last><count>1</count></set></list>"_s
        : u"<chat xmlns='urn:xmpp:archive' with='juliet@capulet.lit' "
          "start='2024-03-01T10:00:00Z'><from secs='1'><body>hi</body></from>"
          "<set xmlns='http://jabber.org/protocol/rsm'><last>c1</last><count>1</count></set>"
          "</chat>"_s;
    // "other" is an id no request was sent with, so the payload alone must not be enough.
    const auto answerId = matchingId ? id : u"other"_s;
    QByteArray answer;
    if (type == u"error") {
        answer = iqError(from, answerId, payload);
    } else {
        answer = (u"<iq xmlns='jabber:client' type='%1' id='%2'%3>%4</iq>"_s.arg(
                      type, answerId, attribute(u"from"_s, from), payload))
                     .toUtf8();
    }
    QVERIFY(deliver(answer));

    // The three comparisons together check that the expected signal came exactly once and the
    // other two did not come; for an ignored answer all three counts are zero.
    QCOMPARE(lists.size(), expected == u"list" ? 1 : 0);
    QCOMPARE(chats.size(), expected == u"chat" ? 1 : 0);
    QCOMPARE(failures.size(), expected == u"failure" ? 1 : 0);
    if (expected == u"list") {
        const auto chatsListed = lists.at(0).at(0).value<QList<KorviArchiveChat>>();
        QCOMPARE(chatsListed.size(), 1);
        QCOMPARE(chatsListed.at(0).start(), start);
        QCOMPARE(lists.at(0).at(1).value<KorviResultSetReply>().count(), 1);
    } else if (expected == u"chat") {
        const auto chat = chats.at(0).at(0).value<KorviArchiveChat>();
        QCOMPARE(chat.messages().size(), 1);
        // Messages in a collection carry only an offset: the start 10:00:00Z plus secs='1' gives
        // 10:00:01Z.
        QCOMPARE(chat.messages().at(0).date(), start.addSecs(1));
        QCOMPARE(chats.at(0).at(1).value<KorviResultSetReply>().last(), u"c1"_s);
    } else if (expected == u"failure") {
        QCOMPARE(failures.at(0).at(0).toString(), id);
        QCOMPARE(failures.at(0).at(1).value<KorviError>().description, u"No such archive"_s);
        // Answered once: a repeated result is no longer believed.
        QVERIFY(
            deliver((u"<iq xmlns='jabber:client' type='result' id='%1'>%2</iq>"_s.arg(id, payload))
                        .toUtf8()));
        QCOMPARE(lists.size() + chats.size(), 0);
    }
}

// A preference push from the own server is acknowledged; the same request from someone else is not
// treated as one.
void tst_ArchiveScripted::archivingPreferencePush()
{
    QSignalSpy lists(m_archive, &KorviArchiveManager::archiveListReceived);
    QVERIFY(deliver("<iq xmlns='jabber:client' type='set' id='push1'>"
                    "<pref xmlns='urn:xmpp:archive'><default save='body'/></pref></iq>"
                    // Not from the own server: not answered here.
                    "<iq xmlns='jabber:client' type='set' id='push2' from='mallory@evil.example'>"
                    "<pref xmlns='urn:xmpp:archive'/></iq>"));
    // The sentinel only shows that the client has read the pushes; its replies still have to
    // travel back. m_received is searched directly because nextQuery() would drop these replies.
    QVERIFY(waitUntil(
        [&] {
            return std::any_of(m_received.cbegin(), m_received.cend(), [](const QDomElement &e) {
                return e.attribute(u"id"_s) == u"push1";
            });
        },
        TimeoutMs));
    // The wait above has found the element, so the search cannot end at cend() and may be
    // dereferenced at once.
    const auto reply
        = *std::find_if(m_received.cbegin(), m_received.cend(),
                        [](const QDomElement &e) { return e.attribute(u"id"_s) == u"push1"; });
    // The acknowledgement is an empty result.
    QCOMPARE(reply.attribute(u"type"_s), u"result"_s);
    QVERIFY(!reply.hasChildNodes());
    // The other one gets the client's error answer for unhandled requests, not a result.
    QVERIFY(waitUntil(
        [&] {
            return std::any_of(m_received.cbegin(), m_received.cend(), [](const QDomElement &e) {
                return e.attribute(u"id"_s) == u"push2";
            });
        },
        TimeoutMs));
    const auto other
        = *std::find_if(m_received.cbegin(), m_received.cend(),
                        [](const QDomElement &e) { return e.attribute(u"id"_s) == u"push2"; });
    QCOMPARE(other.attribute(u"type"_s), u"error"_s);
    QCOMPARE(lists.size(), 0);
}

void tst_ArchiveScripted::requestsEndUnanswered_data()
{
    QTest::addColumn<QString>("manager");
    // "deadline": the archive stays silent past the client's IQ deadline; "session": the session
    // ends (a logout) with the request unanswered.
    QTest::addColumn<QString>("end");

    QTest::newRow("archiving, deadline") << u"archiving"_s << u"deadline"_s;
    QTest::newRow("archiving, session ends") << u"archiving"_s << u"session"_s;
    // There is no deadline row for archive management: its queries have their own timeout, which
    // queriesEndInTime() covers.
    QTest::newRow("archive management, session ends") << u"management"_s << u"session"_s;
}

// A request that gets no answer must still fail exactly once, with an error that tells a timeout
// from a lost session.
void tst_ArchiveScripted::requestsEndUnanswered()
{
    QFETCH(QString, manager);
    QFETCH(QString, end);

    // Read when a request is sent.
    m_client->configuration().setIqRequestTimeout(std::chrono::milliseconds(300));
    QSignalSpy failed(m_archive, &KorviArchiveManager::requestFailed);
    QSignalSpy lists(m_archive, &KorviArchiveManager::archiveListReceived);
    QSignalSpy mamFailed(m_mam, &KorviMamManager::retrievalFailed);
    QSignalSpy results(m_mam, &KorviMamManager::resultsRecieved);
    const bool archiving = manager == u"archiving";
    const auto id = archiving ? m_archive->listCollections({}, {}, {}, 10)
                              : m_mam->retrieveArchivedMessages();
    const auto query = nextQuery();
    QCOMPARE(query.id, id);
    if (end == u"session") {
        m_client->disconnectFromServer();
    }
    // A reference, since spies cannot be copied; the rest of the test is then the same for both
    // managers.
    auto &signal = archiving ? failed : mamFailed;
    QVERIFY(waitUntil([&] { return signal.size() == 1; }, TimeoutMs));
    QCOMPARE(signal.at(0).at(0).toString(), id);
    const auto error = signal.at(0).at(1).value<KorviError>();
    if (end == u"deadline") {
        QVERIFY(error.value<Korvi::TimeoutError>().has_value());
    } else {
        QCOMPARE(error.description, u"IQ has been cancelled."_s);
        // Together with the description this tells callers that the session ended, as opposed to
        // an archive that was merely slow.
        QCOMPARE(error.value<Korvi::SendError>(), Korvi::SendError::Disconnected);
        // The remaining checks write more stanzas and need the session, which this row has just
        // closed.
        return;
    }

    // The answer that comes too late changes nothing.
    QVERIFY(deliver(u"<iq xmlns='jabber:client' type='result' id='%1'><list "
                    "xmlns='urn:xmpp:archive'><chat with='juliet@capulet.lit' "
                    "start='2024-03-01T10:00:00Z'/></list></iq>"_s.arg(id)
                        .toUtf8()));
    // The late list has a valid form and the right id, but its request has already been reported
    // as failed and must not be reported a second time.
    QCOMPARE(lists.size(), 0);
    QCOMPARE(failed.size(), 1);
    // Later requests are answered as ever.
    const auto next = m_archive->listCollections({}, {}, {}, 10);
    QCOMPARE(nextQuery().id, next);
    QVERIFY(deliver(u"<iq xmlns='jabber:client' type='result' id='%1'><list "
                    "xmlns='urn:xmpp:archive'/></iq>"_s.arg(next)
                        .toUtf8()));
    // A list without any chats is still an answer and is signalled.
    QCOMPARE(lists.size(), 1);
    QCOMPARE(failed.size(), 1);
}

void tst_ArchiveScripted::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("signal");
    // What the archive does with the query (see the test).
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("deleteClient");

    // Signals that can be emitted in more than one way have a row for each: an error answer and a
    // timeout reach "requestFailed" and "retrievalFailed" by different routes. With the inner loop
    // over manager and client this makes 16 rows.
    const QList<std::pair<const char *, const char *>> rows {
        {"archiveListReceived", "list"},
        {"archiveChatReceived", "chat"},
        {"requestFailed", "error"},
        {"requestFailed", "silence"},
        {"archivedMessageReceived", "two results"},
        {"resultsRecieved", "two results"},
        {"retrievalFailed", "error"},
        {"retrievalFailed", "silence"},
    };
    for (const auto &[signal, answer] : rows) {
        for (const bool deleteClient : {false, true}) {
            QTest::addRow("%s: %s, %s deleted", signal, answer, deleteClient ? "client" : "manager")
                << QString::fromLatin1(signal) << QString::fromLatin1(answer) << deleteClient;
        }
    }
}

// A slot connected to a manager's signal may delete the manager, or the whole client, while the
// signal is being emitted. The code that emitted it must then not touch the deleted object.
void tst_ArchiveScripted::deletedFromItsSignals()
{
    QFETCH(QString, signal);
    QFETCH(QString, answer);
    QFETCH(bool, deleteClient);

    m_client->configuration().setIqRequestTimeout(std::chrono::milliseconds(300));
    // Both deadlines are shortened so that the rows with "silence" end quickly, whichever manager
    // they concern.
    m_mam->setQueryTimeout(std::chrono::milliseconds(300));
    const bool archiving = signal == u"archiveListReceived" || signal == u"archiveChatReceived"
        || signal == u"requestFailed";
    // The cast gives both branches the common base type; pointers to the two manager classes do
    // not convert to each other.
    KorviClientExtension *manager = archiving ? static_cast<KorviClientExtension *>(m_archive)
                                              : m_mam;
    // Becomes null when the manager is destroyed, which is how the test sees that the deletion
    // really happened, also when it came with the client's.
    QPointer<KorviClientExtension> target = manager;
    KorviTest::SignalDeleter deleter;
    deleter.deletion = [&] {
        if (deleteClient) {
            // release() empties the unique_ptr before the destructor runs, so cleanup() does not
            // delete the client a second time.
            delete m_client.release();
        } else {
            // Removing the extension also destroys it, as the check of `target` below confirms.
            m_client->removeExtension(manager);
        }
    };
    QVERIFY(deleter.connectTo(manager, signal));

    QString id;
    if (archiving) {
        const auto start = QDateTime::fromString(u"2024-03-01T10:00:00Z"_s, Qt::ISODate);
        id = answer == u"chat" ? m_archive->retrieveCollection(u"juliet@capulet.lit"_s, start, 5)
                               : m_archive->listCollections({}, {}, {}, 10);
    } else {
        id = m_mam->retrieveArchivedMessages();
    }
    // Makes sure the request has reached the server before anything answers it.
    QCOMPARE(nextQuery().id, id);
    // Stays empty for "silence": only the sentinel is sent then, and the shortened deadline
    // triggers the signal.
    QByteArray data;
    if (answer == u"list") {
        data = u"<iq xmlns='jabber:client' type='result' id='%1'><list xmlns='urn:xmpp:archive'/>"
               "</iq>"_s.arg(id)
                   .toUtf8();
    } else if (answer == u"chat") {
        data = u"<iq xmlns='jabber:client' type='result' id='%1'><chat xmlns='urn:xmpp:archive' "
               "with='juliet@capulet.lit' start='2024-03-01T10:00:00Z'/></iq>"_s.arg(id)
                   .toUtf8();
    } else if (answer == u"error") {
        data = iqError({}, id);
    } else if (answer == u"two results") {
        // For "archivedMessageReceived" the deletion happens at the first result, with another
        // result and the final answer still to come. For "resultsRecieved" it happens at the final
        // answer.
        data = resultMessage({}, id, chat(u"one"_s)) + resultMessage({}, id, chat(u"two"_s))
            + fin({}, id);
    }
    // Followed by the sentinel, which a deleted client does not see.
    m_server->sendToSessions(data + sentinel());
    QVERIFY(waitUntil([&] { return deleter.deleted; }, TimeoutMs));
    QVERIFY(!target);
    // The client must survive the removal of one of its extensions and be gone only in the rows
    // that delete it.
    QCOMPARE(bool(m_client), !deleteClient);
    // Keeps the event loop running after the deletion, so that remaining stanzas, timers and
    // queued calls get the chance to run while the test is still watching.
    QTest::qWait(300);
}

// A main function with a QCoreApplication, which provides the event loop that sockets and timers
// need without requiring a display.
QTEST_GUILESS_MAIN(tst_ArchiveScripted)
#include "tst_archivescripted.moc"
