// SPDX-License-Identifier: LGPL-2.1-or-later
// Transfers across a lost connection, against the scripted server with stream management: an
// in-band transfer goes on when the session is resumed, and ends when a new session replaces it.
#include "korviclient.h"
#include "korvioutgoingclient.h"
#include "korviscriptedserver.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvitransfermanager.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 30'000;
const auto PeerJid = u"peer@example.net/phone"_s;
const auto IbbNs = u"http://jabber.org/protocol/ibb"_s;

} // namespace

// QtTest runs sessionDrop once for each row of sessionDrop_data. The server, client and sink are
// locals of the test, so the two outcomes share no state.
class tst_TransferScripted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sessionDrop_data();
    void sessionDrop();
};

void tst_TransferScripted::sessionDrop_data()
{
    QTest::addColumn<bool>("resumed");
    QTest::newRow("resumed") << true;
    QTest::newRow("new session") << false;
}

void tst_TransferScripted::sessionDrop()
{
    QFETCH(bool, resumed);
    // The server's stream management sessions decide the outcome: left alone they let the client
    // resume, and cleared they force a new session.
    ScriptedServer server(ScriptedServer::Options {});
    QVERIFY(server.listen());
    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviTransferManager;
    QVERIFY(client.addExtension(manager));
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    KorviTransferJob *job = nullptr;
    // The handler must be connected before the offer is sent. It keeps the job for the later state
    // checks and accepts at once, which is what makes the client answer the offer.
    connect(manager, &KorviTransferManager::fileReceived, this, [&](KorviTransferJob *offered) {
        job = offered;
        job->accept(&sink);
    });
    QVERIFY(KorviTest::connectClient(client, server.clientConfiguration(), TimeoutMs));
    const auto ownJid = client.configuration().jid();
    // Wraps a payload in an IQ request from the peer. The id is what answered() later searches
    // for, so each request in the test needs its own.
    const auto send = [&](const QString &payload, const QString &id) {
        server.sendToSessions(u"<iq type='set' from='%1' to='%2' id='%3'>%4</iq>"_s
                                  .arg(PeerJid, ownJid, id, payload)
                                  .toUtf8());
    };
    // Searches the whole record of stanzas, not just the newest. An error reply carries the id but
    // not the result type, so it does not count and the wait runs into its timeout.
    const auto answered = [&](const QString &id) {
        return KorviTest::waitUntil(
            [&] {
                return std::any_of(server.stanzas.cbegin(), server.stanzas.cend(),
                                   [&](const QString &xml) {
                                       return xml.contains(u"id=\"%1\""_s.arg(id))
                                           && xml.contains(u"type=\"result\""_s);
                                   });
            },
            TimeoutMs);
    };

    // In-band bytestreams are the only stream method on offer, so accepting leaves no other
    // choice. The size of 6 is the length of "abcdef", sent below as two blocks of three bytes.
    send(u"<si xmlns='http://jabber.org/protocol/si' id='s1' "
         "profile='http://jabber.org/protocol/si/profile/file-transfer'>"
         "<file xmlns='http://jabber.org/protocol/si/profile/file-transfer' name='a' size='6'/>"
         "<feature xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' "
         "type='form'><field var='stream-method' type='list-single'><option><value>%1</value>"
         "</option></field></x></feature></si>"_s.arg(IbbNs),
         u"offer"_s);
    QVERIFY(answered(u"offer"_s));
    send(u"<open xmlns='%1' sid='s1' block-size='4096'/>"_s.arg(IbbNs), u"open"_s);
    QVERIFY(answered(u"open"_s));
    // "YWJj" is Base64 for "abc", so half of the file has arrived when the connection drops.
    send(u"<data xmlns='%1' sid='s1' seq='0'>YWJj</data>"_s.arg(IbbNs), u"d0"_s);
    QVERIFY(answered(u"d0"_s));
    QCOMPARE(job->state(), KorviTransferJob::TransferState);

    // The connection drops; the session can be resumed.
    QSignalSpy disconnected(&client, &KorviClient::disconnected);
    // The spy exists before the drop, so the signal cannot be missed.
    server.dropConnections();
    QVERIFY(KorviTest::waitUntil([&] { return disconnected.size() == 1; }, TimeoutMs));
    // Losing the connection alone must not end the job. Its fate is settled only once the next
    // session is known to be resumed or new.
    QCOMPARE(job->state(), KorviTransferJob::TransferState);
    if (!resumed) {
        server.smSessions.clear();
    }
    // Created after the first connection, so the count starts at 0 and a size of 1 means the
    // reconnection.
    QSignalSpy connected(&client, &KorviClient::connected);
    client.stream()->connectToHost();
    QVERIFY(KorviTest::waitUntil([&] { return connected.size() == 1; }, TimeoutMs));
    // Makes sure that the row really took the path it is named after, before the job is judged by
    // it.
    QCOMPARE(client.streamManagementState() == KorviClient::StreamManagementResumed, resumed);
    if (!resumed) {
        // The peer's stream went with the old session.
        QVERIFY(KorviTest::waitUntil(
            [&] { return job->state() == KorviTransferJob::FinishedState; }, TimeoutMs));
        QCOMPARE(job->error(), KorviTransferJob::ProtocolError);
        return;
    }
    // The block number continues at 1, so the resumed session must still know the stream and its
    // position. "ZGVm" is Base64 for "def".
    send(u"<data xmlns='%1' sid='s1' seq='1'>ZGVm</data>"_s.arg(IbbNs), u"d1"_s);
    QVERIFY(answered(u"d1"_s));
    send(u"<close xmlns='%1' sid='s1'/>"_s.arg(IbbNs), u"close"_s);
    QVERIFY(KorviTest::waitUntil([&] { return job->state() == KorviTransferJob::FinishedState; },
                                 TimeoutMs));
    QCOMPARE(job->error(), KorviTransferJob::NoError);
    // Both halves are there, once each and in order: nothing was lost or written twice across the
    // drop.
    QCOMPARE(sink.data(), "abcdef");
}

QTEST_GUILESS_MAIN(tst_TransferScripted)
#include "tst_transferscripted.moc"
