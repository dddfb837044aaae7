// SPDX-License-Identifier: LGPL-2.1-or-later
// Stream management: its nonzas, outgoing packets and the acknowledgement queue.
#include "korviiq.h"
#include "korviloggable.h"
#include "korvinonza.h"
#include "korvipacket.h"
#include "korvistreammanagement_p.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QDomDocument>
#include <QTest>
#include <QXmlStreamWriter>

#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Records what is written; writes can be made to fail.
class FakeSocket : public SendDataInterface
{
public:
    // The data is recorded even when the write is reported as failed. A test that makes writes
    // fail has to empty the record before it checks later output.
    bool sendData(const QByteArray &data) override
    {
        written.append(QString::fromUtf8(data));
        return writable;
    }
    // Returns the record and empties it in one step, so each check sees only what was written
    // since the previous one.
    QStringList takeWritten() { return std::exchange(written, {}); }

    // Holds one entry per sendData call, which lets a test tell a request that shares a stanza's
    // write from one written alone.
    QStringList written;
    bool writable = true;
};

QDomElement parseElement(const QString &xml)
{
    // No wrapper is needed here, as the elements carry their own namespace. The returned root
    // element is reference counted and outlives the document.
    QDomDocument document;
    document.setContent(xml, true);
    return document.documentElement();
}

// Serves both as an answer fed to the manager and as the answer expected from it, with h filled in
// by arg().
const QString Ack = u"<a xmlns=\"urn:xmpp:sm:3\" h=\"%1\"/>"_s;
const QString Request = u"<r xmlns=\"urn:xmpp:sm:3\"/>"_s;

QString message(int n)
{
    // One arg() call replaces both places, so message(1) has the id "m1" and the body "1". Each
    // number gives distinct text, which makes order and repeats visible in the record.
    return u"<message xmlns=\"jabber:client\" id=\"m%1\"><body>%1</body></message>"_s.arg(n);
}

KorviPacket stanzaPacket(int n)
{
    // The flag marks the bytes as a stanza, which decides whether the manager numbers and queues
    // them. The promise is finished later through the task that send() returns.
    return KorviPacket(message(n).toUtf8(), true, KorviPromise<Korvi::SendResult>());
}

// A task's outcome: "pending", "acked", "written" or the error description.
QString outcome(KorviTask<Korvi::SendResult> &task)
{
    // A task that is not ready has no result to fetch yet, so this is checked before
    // await_resume().
    if (!task.await_ready()) {
        return u"pending"_s;
    }
    const auto result = task.await_resume();
    // Success comes in two strengths: the peer confirmed the stanza, or it was merely handed to
    // the socket.
    if (const auto *success = std::get_if<Korvi::SendSuccess>(&result)) {
        return success->acknowledged ? u"acked"_s : u"written"_s;
    }
    return std::get<KorviError>(result).description;
}

// Gives an empty optional both for a pending task and for a successful one, so a comparison with
// an error code fails in either case.
std::optional<Korvi::SendError> sendError(KorviTask<Korvi::SendResult> &task)
{
    if (!task.await_ready()) {
        return {};
    }
    const auto result = task.await_resume();
    if (const auto *error = std::get_if<KorviError>(&result)) {
        return error->value<Korvi::SendError>();
    }
    return {};
}

// A stream-management request as a nonza.
class TestNonza : public KorviNonza
{
public:
    // The tests only write this nonza, so there is nothing to read.
    void parse(const QDomElement &) override { }
    // Writes the same bytes as Request, which the packet test compares literally.
    void toXml(QXmlStreamWriter *writer) const override
    {
        writer->writeStartElement(u"r"_s);
        writer->writeDefaultNamespace(u"urn:xmpp:sm:3"_s);
        writer->writeEndElement();
    }
};

} // namespace

// The first tests cover the text form of each nonza, the later ones the manager. Each manager test
// declares its FakeSocket first, so the socket outlives the manager that holds its pointer. A lost
// connection is played by disabling and then enabling again: true begins a new session with
// numbers from 1, false continues the old numbering. In both cases whatever is still queued is
// sent again.
class tst_StreamManagement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readNonzas_data();
    void readNonzas();
    void readFailed_data();
    void readFailed();
    void writeNonzas_data();
    void writeNonzas();
    void packet();
    void sendWhileDisabled();
    void sendWhileEnabled();
    void requestsInBursts_data();
    void requestsInBursts();
    void requestAfterAnswer();
    void nonzasAreNotCounted();
    void acknowledgementWhileDisabled();
    void lateAndRepeatedAcknowledgements();
    void acknowledgementAboveSentCount();
    void answerRequests();
    void requestsAndAnswersCounted();
    void newSessionSendsQueueAgain();
    void withoutSender_data();
    void withoutSender();
    void newSessionTakesOverQueue();
    void resumedSessionSendsRestAgain();
    void failedWriteStaysQueued();
    void resetCacheFailsPending();
    void countersWrapAround_data();
    void countersWrapAround();
};

void tst_StreamManagement::readNonzas_data()
{
    // The record column names the one type that must accept the element, and is empty if none may.
    // The text column stands for the id or previd, depending on that type. Columns that do not
    // apply to a row hold fillers.
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("resume");
    QTest::addColumn<quint64>("max");
    QTest::addColumn<quint32>("h");
    QTest::addColumn<QString>("text");

    QTest::newRow("enable") << u"<enable xmlns='urn:xmpp:sm:3' resume='true' max='300'/>"_s
                            << u"enable"_s << true << quint64(300) << 0u << QString();
    QTest::newRow("enable with 1") << u"<enable xmlns='urn:xmpp:sm:3' resume='1'/>"_s << u"enable"_s
                                   << true << quint64(0) << 0u << QString();
    // Unreadable values fall back to false and 0, and the element is still accepted.
    QTest::newRow("enable with bad values")
        << u"<enable xmlns='urn:xmpp:sm:3' resume='yes' max='soon'/>"_s << u"enable"_s << false
        << quint64(0) << 0u << QString();
    // This is the largest 64-bit value, so max must not be read through a 32-bit type.
    QTest::newRow("enable with 64-bit max")
        << u"<enable xmlns='urn:xmpp:sm:3' max='18446744073709551615'/>"_s << u"enable"_s << false
        << quint64(18446744073709551615ull) << 0u << QString();
    QTest::newRow("enabled") << u"<enabled xmlns='urn:xmpp:sm:3' id='abc' resume='true' max='60' "
                                "location='[::1]:5222'/>"_s
                             << u"enabled"_s << true << quint64(60) << 0u << u"abc"_s;
    QTest::newRow("resume") << u"<resume xmlns='urn:xmpp:sm:3' h='42' previd='abc'/>"_s
                            << u"resume"_s << false << quint64(0) << 42u << u"abc"_s;
    // The largest 32-bit value is still a valid count. One more, as in the "h too large" row,
    // reads as 0.
    QTest::newRow("resumed") << u"<resumed xmlns='urn:xmpp:sm:3' h='4294967295' previd='x'/>"_s
                             << u"resumed"_s << false << quint64(0) << 4294967295u << u"x"_s;
    QTest::newRow("ack") << u"<a xmlns='urn:xmpp:sm:3' h='7'/>"_s << u"a"_s << false << quint64(0)
                         << 7u << QString();
    QTest::newRow("ack with h too large") << u"<a xmlns='urn:xmpp:sm:3' h='4294967296'/>"_s
                                          << u"a"_s << false << quint64(0) << 0u << QString();
    // A number followed by other characters is rejected as a whole, giving 0 and not 12.
    QTest::newRow("ack with h not a number") << u"<a xmlns='urn:xmpp:sm:3' h='12a'/>"_s << u"a"_s
                                             << false << quint64(0) << 0u << QString();
    QTest::newRow("ack with negative h") << u"<a xmlns='urn:xmpp:sm:3' h='-1'/>"_s << u"a"_s
                                         << false << quint64(0) << 0u << QString();
    QTest::newRow("request") << u"<r xmlns='urn:xmpp:sm:3'/>"_s << u"r"_s << false << quint64(0)
                             << 0u << QString();
    // The namespace has to match exactly, so the same tag from another version is not an
    // acknowledgement.
    QTest::newRow("ack of another namespace") << u"<a xmlns='urn:xmpp:sm:2' h='7'/>"_s << QString()
                                              << false << quint64(0) << 0u << QString();
}

void tst_StreamManagement::readNonzas()
{
    QFETCH(QString, xml);
    QFETCH(QString, record);
    QFETCH(bool, resume);
    QFETCH(quint64, max);
    QFETCH(quint32, h);
    QFETCH(QString, text);

    const auto element = parseElement(xml);
    // Each row goes through all six readers, so it also shows that the other five reject the
    // element.
    const auto enable = SmEnable::fromDom(element);
    const auto enabled = SmEnabled::fromDom(element);
    const auto resumeRecord = SmResume::fromDom(element);
    const auto resumed = SmResumed::fromDom(element);
    const auto ack = SmAck::fromDom(element);
    const auto request = SmRequest::fromDom(element);
    QCOMPARE(enable.has_value(), record == u"enable");
    QCOMPARE(enabled.has_value(), record == u"enabled");
    QCOMPARE(resumeRecord.has_value(), record == u"resume");
    QCOMPARE(resumed.has_value(), record == u"resumed");
    QCOMPARE(ack.has_value(), record == u"a");
    QCOMPARE(request.has_value(), record == u"r");

    // At most one reader accepts a row, and only the fields of that type are compared.
    if (enable) {
        QCOMPARE(enable->resume, resume);
        QCOMPARE(enable->max, max);
    } else if (enabled) {
        QCOMPARE(enabled->resume, resume);
        QCOMPARE(enabled->max, max);
        QCOMPARE(enabled->id, text);
        // The location is fixed because a single row holds an "enabled" element.
        QCOMPARE(enabled->location, u"[::1]:5222"_s);
    } else if (resumeRecord) {
        QCOMPARE(resumeRecord->h, h);
        QCOMPARE(resumeRecord->previd, text);
    } else if (resumed) {
        QCOMPARE(resumed->h, h);
        QCOMPARE(resumed->previd, text);
    } else if (ack) {
        QCOMPARE(ack->h, h);
    }
}

void tst_StreamManagement::readFailed_data()
{
    QTest::addColumn<QString>("xml");
    // Three outcomes are kept apart: NoCondition when there is no condition child, an enumerator
    // when it is known, and an empty optional when a condition is present but unknown.
    QTest::addColumn<std::optional<KorviStanza::Error::Condition>>("error");

    QTest::addColumn<std::optional<quint32>>("h");

    QTest::newRow("no child") << u"<failed xmlns='urn:xmpp:sm:3'/>"_s
                              << std::optional(KorviStanza::Error::NoCondition)
                              << std::optional<quint32>();
    QTest::newRow("item-not-found with h") << u"<failed xmlns='urn:xmpp:sm:3' h='3'><item-not-found "
                                              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></failed>"_s
                                           << std::optional(KorviStanza::Error::ItemNotFound)
                                           << std::optional<quint32>(3);
    // A child from another namespace is passed over, so the condition need not come first.
    QTest::newRow("condition after another child")
        << u"<failed xmlns='urn:xmpp:sm:3'><text xmlns='urn:other'/><unexpected-request "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></failed>"_s
        << std::optional(KorviStanza::Error::UnexpectedRequest) << std::optional<quint32>();
    // An unknown condition does not make reading fail, and h is still kept.
    QTest::newRow("unknown condition, h at the limit")
        << u"<failed xmlns='urn:xmpp:sm:3' h='4294967295'><no-such-thing "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></failed>"_s
        << std::optional<KorviStanza::Error::Condition>() << std::optional<quint32>(4294967295u);
    // A bad h gives an empty optional here, whereas an acknowledgement with the same value reads
    // as 0.
    QTest::newRow("h not a number") << u"<failed xmlns='urn:xmpp:sm:3' h='-1'/>"_s
                                    << std::optional(KorviStanza::Error::NoCondition)
                                    << std::optional<quint32>();
    QTest::newRow("h too large") << u"<failed xmlns='urn:xmpp:sm:3' h='4294967296'/>"_s
                                 << std::optional(KorviStanza::Error::NoCondition)
                                 << std::optional<quint32>();
}

void tst_StreamManagement::readFailed()
{
    QFETCH(QString, xml);
    QFETCH(std::optional<KorviStanza::Error::Condition>, error);
    QFETCH(std::optional<quint32>, h);

    const auto failed = SmFailed::fromDom(parseElement(xml));
    QVERIFY(failed);
    QCOMPARE(failed->error, error);
    QCOMPARE(failed->h, h);
    // Does not depend on the row: the right tag in a wrong namespace must be refused.
    QVERIFY(!SmFailed::fromDom(parseElement(u"<failed xmlns='urn:other'/>"_s)));
}

void tst_StreamManagement::writeNonzas_data()
{
    // The records are serialized while the table is built, so the test itself only compares bytes.
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("expected");

    // A false resume and a max of 0 are the defaults and are not written.
    QTest::newRow("enable, all defaults")
        << serializeXml(SmEnable {}) << QByteArray("<enable xmlns=\"urn:xmpp:sm:3\"/>");
    QTest::newRow("enable") << serializeXml(SmEnable {
        true, 600}) << QByteArray("<enable xmlns=\"urn:xmpp:sm:3\" resume=\"true\" max=\"600\"/>");
    QTest::newRow("enabled")
        << serializeXml(SmEnabled {true, u"id1"_s, 60, u"host:5222"_s})
        << QByteArray("<enabled xmlns=\"urn:xmpp:sm:3\" resume=\"true\" id=\"id1\" max=\"60\" "
                      "location=\"host:5222\"/>");
    QTest::newRow("enabled, all defaults")
        << serializeXml(SmEnabled {}) << QByteArray("<enabled xmlns=\"urn:xmpp:sm:3\"/>");
    QTest::newRow("resume")
        << serializeXml(SmResume {4294967295u, u"abc"_s})
        << QByteArray("<resume xmlns=\"urn:xmpp:sm:3\" h=\"4294967295\" previd=\"abc\"/>");
    // The previd is written even when empty, while the empty id of a default "enabled" element is
    // left out.
    QTest::newRow("resumed with empty previd")
        << serializeXml(SmResumed {3, {}})
        << QByteArray("<resumed xmlns=\"urn:xmpp:sm:3\" h=\"3\" previd=\"\"/>");
    // An empty h leaves out the attribute altogether. It does not become 0.
    QTest::newRow("failed with condition")
        << serializeXml(SmFailed {KorviStanza::Error::ItemNotFound, {}})
        << QByteArray("<failed xmlns=\"urn:xmpp:sm:3\"><item-not-found "
                      "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></failed>");
    QTest::newRow("failed with h")
        << serializeXml(SmFailed {KorviStanza::Error::ItemNotFound, 7})
        << QByteArray("<failed xmlns=\"urn:xmpp:sm:3\" h=\"7\"><item-not-found "
                      "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></failed>");
    // NoCondition is a value in memory only and writes no child. Reading this text back gives
    // NoCondition again, as the "no child" row of readFailed shows.
    QTest::newRow("failed without condition")
        << serializeXml(SmFailed {KorviStanza::Error::NoCondition, {}})
        << QByteArray("<failed xmlns=\"urn:xmpp:sm:3\"/>");
    QTest::newRow("failed with unknown condition")
        << serializeXml(SmFailed {}) << QByteArray("<failed xmlns=\"urn:xmpp:sm:3\"/>");
    QTest::newRow("ack") << serializeXml(SmAck {12})
                         << QByteArray("<a xmlns=\"urn:xmpp:sm:3\" h=\"12\"/>");
    QTest::newRow("request") << serializeXml(SmRequest {})
                             << QByteArray("<r xmlns=\"urn:xmpp:sm:3\"/>");
}

void tst_StreamManagement::writeNonzas()
{
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, expected);
    QCOMPARE(written, expected);
}

void tst_StreamManagement::packet()
{
    KorviIq iq(KorviIq::Get);
    iq.setTo(u"example.org"_s);
    KorviPacket fromStanza(iq, KorviPromise<Korvi::SendResult>());
    QVERIFY(fromStanza.isXmppStanza());
    // A packet made from a stanza must hold exactly the bytes serializeXml gives for it.
    QCOMPARE(fromStanza.data(), serializeXml(iq));
    QVERIFY(fromStanza.data().startsWith("<iq "));
    // The same bytes every time they are asked for.
    QCOMPARE(fromStanza.data(), fromStanza.data());

    KorviPacket fromNonza(TestNonza {}, KorviPromise<Korvi::SendResult> {});
    // The packet takes its kind from the object it was built from, here a nonza, so no flag is
    // passed.
    QVERIFY(!fromNonza.isXmppStanza());
    QCOMPARE(fromNonza.data(), QByteArray("<r xmlns=\"urn:xmpp:sm:3\"/>"));

    // The result reaches the task, also after the packet was moved.
    auto task = fromNonza.task();
    // The task was taken before the move. It has to stay tied to the promise, which now belongs to
    // the new packet.
    KorviPacket moved = std::move(fromNonza);
    QVERIFY(!task.await_ready());
    moved.reportFinished(Korvi::SendSuccess {true});
    QCOMPARE(outcome(task), u"acked"_s);
}

void tst_StreamManagement::sendWhileDisabled()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);

    // Without stream management nothing will confirm the stanza, so the task finishes as soon as
    // the socket accepts it.
    auto written = manager.send(stanzaPacket(1));
    QCOMPARE(outcome(written), u"written"_s);
    QCOMPARE(socket.takeWritten(), QStringList {message(1)});

    socket.writable = false;
    // A refused write ends the task with an error at once, as there is no queue from which to send
    // it again.
    auto failed = manager.send(stanzaPacket(2));
    QCOMPARE(sendError(failed), Korvi::SendError::SocketWriteError);
    // This variant returns the result of the write directly instead of a task.
    QVERIFY(!manager.sendPacketCompat(stanzaPacket(3)));
    socket.writable = true;
    QVERIFY(manager.sendPacketCompat(stanzaPacket(4)));

    // Nothing was queued: enabling later sends nothing again.
    socket.takeWritten();
    // Enabling sends the queue again, so any stanza kept from the disabled period would appear
    // here. With an empty queue no request is written either.
    manager.enableStreamManagement(true);
    QVERIFY(socket.written.isEmpty());
}

void tst_StreamManagement::sendWhileEnabled()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    // With a window of 3 the third unacknowledged stanza triggers a request. The test never
    // returns to the event loop, so a delayed request cannot interfere.
    manager.setRequestWindow(3);
    manager.enableStreamManagement(true);

    auto first = manager.send(stanzaPacket(1));
    auto second = manager.send(stanzaPacket(2));
    auto third = manager.send(stanzaPacket(3));
    // The request goes in the same write as the stanza that fills the window.
    QCOMPARE(socket.takeWritten(), (QStringList {message(1), message(2), message(3) + Request}));
    QCOMPARE(manager.requestsSent(), 1u);
    QCOMPARE(outcome(first), u"pending"_s);

    // The count is cumulative: h = 2 confirms stanzas 1 and 2 together and leaves 3 waiting.
    QVERIFY(manager.handleElement(parseElement(Ack.arg(2))));
    QCOMPARE(outcome(first), u"acked"_s);
    QCOMPARE(outcome(second), u"acked"_s);
    QCOMPARE(outcome(third), u"pending"_s);
    // One stanza remains, below the window of 3, so the answer is followed by a single space and
    // not by another request.
    QCOMPARE(socket.takeWritten(), QStringList {u" "_s});
}

void tst_StreamManagement::requestsInBursts_data()
{
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("stanzas");
    // What is written as the stanzas go, and after the delay: "m" a stanza alone, "m+r" a stanza
    // with the request in the same write, "r" a request alone.
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QStringList>("afterDelay");

    QTest::newRow("one stanza waits for the delay")
        << 5 << 1 << QStringList {u"m"_s} << QStringList {u"r"_s};
    // Four stanzas stay below the window of 5, so they share one request after the delay.
    QTest::newRow("a burst below the window asks once")
        << 5 << 4 << QStringList {u"m"_s, u"m"_s, u"m"_s, u"m"_s} << QStringList {u"r"_s};
    QTest::newRow("the window asks at once, the rest after the delay")
        << 5 << 7
        << QStringList {u"m"_s, u"m"_s, u"m"_s, u"m"_s, u"m+r"_s, u"m"_s, u"m"_s}
        // A request is outstanding: nothing until it is answered.
        << QStringList {};
    // The first stanza fills the window and asks. The next two fill it as well, but stay silent
    // while that request is unanswered.
    QTest::newRow("window 1 asks after every stanza, one request outstanding")
        << 1 << 3 << QStringList {u"m+r"_s, u"m"_s, u"m"_s} << QStringList {};
}

void tst_StreamManagement::requestsInBursts()
{
    QFETCH(int, window);
    QFETCH(int, stanzas);
    QFETCH(QStringList, writes);
    QFETCH(QStringList, afterDelay);

    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.setRequestWindow(window);
    // A short delay keeps the test quick. The waits below are longer multiples of it.
    manager.setRequestDelay(std::chrono::milliseconds(50));
    manager.enableStreamManagement(true);
    // Turns each write into its short name. For a stanza with a request, the request is cut off
    // and text remains, giving "m+r". If cutting it leaves nothing, the write was a request alone,
    // "r".
    const auto describe = [](const QStringList &written) {
        QStringList described;
        for (auto text : written) {
            const bool request = text.endsWith(Request);
            text.chop(request ? Request.size() : 0);
            described.append(text.isEmpty() ? u"r"_s : request ? u"m+r"_s : u"m"_s);
        }
        return described;
    };

    // The loop does not return to the event loop, so all stanzas are sent before a delayed request
    // can go out.
    for (int i = 1; i <= stanzas; ++i) {
        manager.send(stanzaPacket(i));
    }
    QCOMPARE(describe(socket.takeWritten()), writes);
    // That nothing is written can only be shown by waiting, here four times the delay. An expected
    // request is polled for instead, with a limit that leaves room on a slow machine.
    if (afterDelay.isEmpty()) {
        QTest::qWait(200);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!socket.written.isEmpty(), 2000);
    }
    QCOMPARE(describe(socket.takeWritten()), afterDelay);
    // However the stanzas are grouped, each row ends with exactly one request.
    QCOMPARE(manager.requestsSent(), 1u);
}

void tst_StreamManagement::requestAfterAnswer()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.setRequestWindow(2);
    manager.setRequestDelay(std::chrono::milliseconds(50));
    manager.enableStreamManagement(true);

    for (int i = 1; i <= 5; ++i) {
        manager.send(stanzaPacket(i));
    }
    // 2 asked; 3, 4 and 5 wait for the answer, which finds the window full and asks at once.
    QCOMPARE(socket.takeWritten(),
             (QStringList {message(1), message(2) + Request, message(3), message(4), message(5)}));
    // h = 2 leaves 3, 4 and 5, which is more than the window of 2. The request goes out at once,
    // and no space is written besides it.
    QVERIFY(manager.handleElement(parseElement(Ack.arg(2))));
    QCOMPARE(socket.takeWritten(), QStringList {Request});
    // An answer that asks for nothing is followed by a whitespace at once: the TCP acknowledgement
    // of the peer's answer goes with it instead of waiting for the delayed ACK, which a peer with
    // Nagle's algorithm on waits for before its next write.
    QVERIFY(manager.handleElement(parseElement(Ack.arg(5))));
    QCOMPARE(socket.takeWritten(), QStringList {u" "_s});
    // Twice the delay passes without output, since the queue is empty and there is nothing to ask
    // about.
    QTest::qWait(100);
    QVERIFY(socket.written.isEmpty());

    // Below the window the answer leaves the rest to the delay.
    manager.send(stanzaPacket(6));
    manager.send(stanzaPacket(7));
    // Stanza 7 filled the window and asked, so 8 goes out alone. The next line drops these writes
    // from the record.
    manager.send(stanzaPacket(8));
    socket.takeWritten();
    // h = 7 leaves only stanza 8, which is below the window. The space comes first and the request
    // follows after the delay.
    QVERIFY(manager.handleElement(parseElement(Ack.arg(7))));
    QCOMPARE(socket.takeWritten(), QStringList {u" "_s});
    QTRY_VERIFY_WITH_TIMEOUT(!socket.written.isEmpty(), 2000);
    QCOMPARE(socket.takeWritten(), QStringList {Request});

    // The keep-alive's explicit request goes out at once, whatever is outstanding.
    manager.sendAcknowledgementRequest();
    // The request for stanza 8 is still unanswered here, yet this one is written.
    QCOMPARE(socket.takeWritten(), QStringList {Request});
}

void tst_StreamManagement::nonzasAreNotCounted()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.enableStreamManagement(true);

    // The false flag marks the bytes as no stanza. The task finishes on writing, even with stream
    // management on, because the peer does not count it.
    auto nonza = manager.send(KorviPacket(QByteArray("<inactive xmlns=\"urn:xmpp:csi:0\"/>"), false,
                                          KorviPromise<Korvi::SendResult>()));
    QCOMPARE(outcome(nonza), u"written"_s);
    QCOMPARE(socket.takeWritten().size(), 1);

    auto stanza = manager.send(stanzaPacket(1));
    // The stanza is the second thing sent but has number 1. Had the nonza taken a number, a count
    // of 1 would leave this task pending.
    manager.handleAcknowledgement(1);
    QCOMPARE(outcome(stanza), u"acked"_s);
}

void tst_StreamManagement::acknowledgementWhileDisabled()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.enableStreamManagement(true);
    auto task = manager.send(stanzaPacket(1));
    // Disabling keeps the queue, so the task is neither finished nor failed.
    manager.disableStreamManagement();

    // The element is consumed, but its count is ignored while disabled. A direct call to
    // handleAcknowledgement() does take effect in that state, which resumedSessionSendsRestAgain
    // depends on.
    QVERIFY(manager.handleElement(parseElement(Ack.arg(1))));
    QCOMPARE(outcome(task), u"pending"_s);
    // Requests are consumed but not answered.
    socket.takeWritten();
    QVERIFY(manager.handleElement(parseElement(Request)));
    QVERIFY(socket.written.isEmpty());
}

void tst_StreamManagement::lateAndRepeatedAcknowledgements()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.enableStreamManagement(true);
    auto first = manager.send(stanzaPacket(1));
    auto second = manager.send(stanzaPacket(2));
    auto third = manager.send(stanzaPacket(3));

    // The count is repeated and then goes backwards, and neither may touch the third stanza.
    manager.handleAcknowledgement(2);
    manager.handleAcknowledgement(2);
    manager.handleAcknowledgement(1);
    // A malformed h reads as 0 and acknowledges nothing.
    manager.handleElement(parseElement(u"<a xmlns='urn:xmpp:sm:3' h='x'/>"_s));
    QCOMPARE(outcome(first), u"acked"_s);
    QCOMPARE(outcome(second), u"acked"_s);
    QCOMPARE(outcome(third), u"pending"_s);
    // The earlier calls must not have upset the numbering, so the right count still confirms the
    // last stanza.
    manager.handleAcknowledgement(3);
    QCOMPARE(outcome(third), u"acked"_s);
}

void tst_StreamManagement::acknowledgementAboveSentCount()
{
    FakeSocket socket;
    KorviLoggable logger;
    QStringList warnings;
    // Only warnings are collected, so other log output does not affect the counts below.
    connect(&logger, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::WarningMessage) {
                    warnings.append(text);
                }
            });
    // The logger is declared before the manager for the same reason as the socket: it has to
    // outlive its user.
    StreamAckManager manager(&socket, &logger);
    manager.enableStreamManagement(true);
    auto first = manager.send(stanzaPacket(1));
    auto second = manager.send(stanzaPacket(2));

    // Only two stanzas were sent. A count of 5 confirms both and logs a single warning.
    manager.handleAcknowledgement(5);
    QCOMPARE(outcome(first), u"acked"_s);
    QCOMPARE(outcome(second), u"acked"_s);
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains(u"handled-count-too-high"_s));

    // What is sent afterwards is not covered by the earlier, too high count.
    auto third = manager.send(stanzaPacket(3));
    // The third stanza has number 3, so a count of 2 does not cover it. If the earlier 5 had been
    // stored, the stanza would pass for confirmed.
    manager.handleAcknowledgement(2);
    QCOMPARE(outcome(third), u"pending"_s);
    manager.handleAcknowledgement(3);
    QCOMPARE(outcome(third), u"acked"_s);
    // Counts that match what was sent add no further warning.
    QCOMPARE(warnings.size(), 1);
}

void tst_StreamManagement::answerRequests()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);

    // Counted also while disabled; a fresh enable starts from 0.
    QVERIFY(!manager.handleElement(parseElement(u"<message xmlns='jabber:client'/>"_s)));
    // The false result above means the stanza is left for others to handle. It is counted all the
    // same.
    QCOMPARE(manager.lastIncomingSequenceNumber(), 1u);
    manager.enableStreamManagement(true);
    QCOMPARE(manager.lastIncomingSequenceNumber(), 0u);

    // Four of these six elements count: the message, the presence and both iq elements, including
    // the one in another namespace. The features and enabled elements do not, so the answer below
    // carries h = 4.
    for (const auto &xml :
         {u"<message xmlns='jabber:client'/>"_s, u"<presence xmlns='jabber:client'/>"_s,
          u"<iq xmlns='jabber:client' type='get'/>"_s, u"<iq xmlns='other'/>"_s,
          u"<features xmlns='http://etherx.jabber.org/streams'/>"_s,
          u"<enabled xmlns='urn:xmpp:sm:3'/>"_s}) {
        QVERIFY(!manager.handleElement(parseElement(xml)));
    }
    QVERIFY(manager.handleElement(parseElement(Request)));
    QCOMPARE(socket.takeWritten(), QStringList {Ack.arg(4)});
    manager.sendAcknowledgementRequest();
    QCOMPARE(socket.takeWritten(), QStringList {Request});
}

void tst_StreamManagement::requestsAndAnswersCounted()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    // Answers go in as parsed elements, taking the same path as those from a connection.
    const auto ack = [&](quint32 h) {
        return manager.handleElement(parseElement(u"<a xmlns='urn:xmpp:sm:3' h='%1'/>"_s.arg(h)));
    };
    // With a window of 1 the first stanza asks by itself. The explicit request then brings the
    // number sent to 2.
    manager.setRequestWindow(1);
    manager.enableStreamManagement(true);
    manager.send(stanzaPacket(1));
    manager.sendAcknowledgementRequest();
    QCOMPARE(manager.requestsSent(), 2u);
    // Two requests are open, and each answer settles one of them.
    QVERIFY(ack(1));
    QCOMPARE(manager.acknowledgementsReceived(), 1u);
    // An answer nobody asked for does not answer a later request.
    QVERIFY(ack(1));
    QVERIFY(ack(1));
    // Three answers came for two requests, so the last is not counted.
    QCOMPARE(manager.acknowledgementsReceived(), 2u);

    // The requests of a lost connection stay unanswered: a resumption starts counting anew,
    // with the request after the stanzas it sends again.
    manager.sendAcknowledgementRequest();
    manager.send(stanzaPacket(2));
    manager.disableStreamManagement();
    // Stanza 2 is still queued and goes out again with one request. The counts are therefore 1 and
    // 0, not continued from the old connection.
    manager.enableStreamManagement(false);
    QCOMPARE(manager.requestsSent(), 1u);
    QCOMPARE(manager.acknowledgementsReceived(), 0u);
}

void tst_StreamManagement::newSessionSendsQueueAgain()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.enableStreamManagement(true);
    // These five fill the queue ahead of the two stanzas whose tasks are kept.
    for (int i = 1; i <= 5; ++i) {
        manager.send(stanzaPacket(i));
    }
    // The two tasks belong to messages 6 and 7, which have the outgoing numbers 6 and 7 in this
    // first session.
    auto fourth = manager.send(stanzaPacket(6));
    auto fifth = manager.send(stanzaPacket(7));
    // Confirms the first five, so only messages 6 and 7 are left to carry over.
    manager.handleAcknowledgement(5);
    manager.disableStreamManagement();
    socket.takeWritten();

    // A new session (the old one could not be resumed): renumbered from 1 and sent again.
    manager.enableStreamManagement(true);
    // Both stanzas go out in their old order, followed by one request in a write of its own.
    QCOMPARE(socket.takeWritten(), (QStringList {message(6), message(7), Request}));
    QCOMPARE(outcome(fourth), u"pending"_s);
    QCOMPARE(manager.lastOutgoingSequenceNumber(), 2u);
    // A count of 1 now means message 6, which had number 6 before.
    manager.handleAcknowledgement(1);
    QCOMPARE(outcome(fourth), u"acked"_s);
    QCOMPARE(outcome(fifth), u"pending"_s);
}

void tst_StreamManagement::withoutSender_data()
{
    // Where both columns hold the same text, the stanza must come back unchanged.
    QTest::addColumn<QString>("stanza");
    QTest::addColumn<QString>("expected");

    const auto old = u"alice@example.org/old"_s;
    QTest::newRow("the old session's address goes")
        << u"<iq type=\"get\" from=\"%1\" id=\"r1\"><query xmlns=\"jabber:iq:roster\"/></iq>"_s.arg(old)
        << u"<iq type=\"get\" id=\"r1\"><query xmlns=\"jabber:iq:roster\"/></iq>"_s;
    QTest::newRow("single quotes, an empty element")
        << u"<presence from='%1'/>"_s.arg(old) << u"<presence/>"_s;
    // The white space in front of the attribute goes with it, line break included, while the space
    // before the next attribute stays.
    QTest::newRow("first attribute, white space around '='")
        << u"<message\n from = \"%1\" to=\"bob@example.net\"><body>hi</body></message>"_s.arg(old)
        << u"<message to=\"bob@example.net\"><body>hi</body></message>"_s;
    // The value is decoded before it is judged: "o&amp;ld" reaches the callback as "o&ld".
    QTest::newRow("entities in the value")
        << u"<message from=\"alice@example.org/o&amp;ld\"/>"_s << u"<message/>"_s;
    // Only the stanza's own attribute counts, and only one that names the old session.
    QTest::newRow("'from' inside another value")
        << u"<message id=\"x from='%1'\" to=\"bob@example.net\"/>"_s.arg(old)
        << u"<message id=\"x from='%1'\" to=\"bob@example.net\"/>"_s.arg(old);
    QTest::newRow("'from' of a child")
        << u"<message to=\"bob@example.net\"><forwarded from=\"%1\"/></message>"_s.arg(old)
        << u"<message to=\"bob@example.net\"><forwarded from=\"%1\"/></message>"_s.arg(old);
    // The callback decides by address, so a sender that is not the old session is kept.
    QTest::newRow("another sender stays")
        << u"<message from=\"bob@example.net/phone\"/>"_s << u"<message from=\"bob@example.net/phone\"/>"_s;
    QTest::newRow("prefixed attribute named like it")
        << u"<message x:from=\"%1\" xmlns:x=\"urn:x\"/>"_s.arg(old)
        << u"<message x:from=\"%1\" xmlns:x=\"urn:x\"/>"_s.arg(old);
    QTest::newRow("no attributes") << u"<message><body/></message>"_s << u"<message><body/></message>"_s;
    // Without a closing quote the value has no known end, so nothing is cut.
    QTest::newRow("unterminated value") << u"<message from=\"alice@example.org/old"_s
                                        << u"<message from=\"alice@example.org/old"_s;
}

void tst_StreamManagement::withoutSender()
{
    QFETCH(QString, stanza);
    QFETCH(QString, expected);
    // Takes the decoded address and accepts the two spellings used in the table.
    const auto isOld = [](const QString &from) {
        return from == u"alice@example.org/old" || from == u"alice@example.org/o&ld";
    };
    // The full name is needed because the test slot has the same name and hides the function
    // inside this class.
    QCOMPARE(QString::fromUtf8(Korvi::Private::withoutSender(stanza.toUtf8(), isOld)), expected);
}

void tst_StreamManagement::newSessionTakesOverQueue()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.enableStreamManagement(true);
    // Builds a request that carries the old session's address, which must be gone when it is sent
    // again.
    const auto iq = [](const QString &id) {
        return u"<iq xmlns=\"jabber:client\" type=\"get\" id=\"%1\" from=\"alice@example.org/old\"><query xmlns=\"jabber:iq:roster\"/></iq>"_s
            .arg(id);
    };
    const auto stamped = u"<message xmlns=\"jabber:client\" from=\"alice@example.org/old\" to=\"bob@example.net\" id=\"m1\"><body>hi</body></message>"_s;
    // The second argument files the packet under its request id. Later the queue can be asked
    // about that id.
    auto ended = manager.send(KorviPacket(iq(u"ended"_s).toUtf8(), true, {}), u"ended"_s);
    auto waiting = manager.send(KorviPacket(iq(u"waiting"_s).toUtf8(), true, {}), u"waiting"_s);
    // Messages are sent without a request id, so the first callback below is not asked about them.
    auto chat = manager.send(KorviPacket(stamped.toUtf8(), true, {}));
    auto plain = manager.send(stanzaPacket(2));
    manager.disableStreamManagement();
    socket.takeWritten();

    // The old session could not be resumed; the request "ended" was cancelled with it.
    QStringList asked;
    // This comes after disabling and before the new session is enabled, since enabling sends the
    // queue at once. The first callback tells whether a request is still awaited, the second
    // whether an address belongs to the old session.
    manager.prepareForNewSession(
        [&](const QString &id) {
            asked.append(id);
            return id == u"waiting";
        },
        [](const QString &from) { return from.startsWith(u"alice@example.org"); });
    // Only packets filed under an id are asked about, in queue order.
    QCOMPARE(asked, (QStringList {u"ended"_s, u"waiting"_s}));
    // A request nobody awaits is dropped from the queue and its task ends with an error, so it
    // does not stay pending for good.
    QCOMPARE(sendError(ended), Korvi::SendError::Disconnected);
    QVERIFY(!manager.isRequestQueued(u"ended"_s));
    QVERIFY(manager.isRequestQueued(u"waiting"_s));

    manager.enableStreamManagement(true);
    // The remaining three keep their order and lose the old address. Message 2 never had one and
    // is unchanged.
    QCOMPARE(socket.takeWritten(),
             (QStringList {QString(iq(u"waiting"_s)).remove(u" from=\"alice@example.org/old\""_s),
                           QString(stamped).remove(u" from=\"alice@example.org/old\""_s),
                           message(2), Request}));
    // Numbered from 1 as they now go: the third acknowledges all of them.
    manager.handleAcknowledgement(3);
    // If the dropped request still held a number, a count of 3 would leave the last of these
    // pending.
    for (auto *task : {&waiting, &chat, &plain}) {
        QCOMPARE(outcome(*task), u"acked"_s);
    }
}

void tst_StreamManagement::resumedSessionSendsRestAgain()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.enableStreamManagement(true);
    // These are confirmed first, so the numbering is already at 3 when the tasks of interest
    // begin.
    for (int i = 1; i <= 3; ++i) {
        manager.send(stanzaPacket(i));
    }
    manager.handleAcknowledgement(3);
    std::vector<KorviTask<Korvi::SendResult>> tasks;
    // The tasks for messages 4 to 7 sit at indexes 0 to 3.
    for (int i = 4; i <= 7; ++i) {
        tasks.push_back(manager.send(stanzaPacket(i)));
    }
    manager.disableStreamManagement();
    socket.takeWritten();

    // "resumed" with h = 5: 4 and 5 arrived, 6 and 7 go out again under their numbers.
    manager.handleAcknowledgement(5);
    // Enabling has to follow the acknowledgement. The other way round, 4 and 5 would be sent a
    // second time.
    manager.enableStreamManagement(false);
    QCOMPARE(socket.takeWritten(), (QStringList {message(6), message(7), Request}));
    QCOMPARE(outcome(tasks[0]), u"acked"_s);
    QCOMPARE(outcome(tasks[1]), u"acked"_s);
    QCOMPARE(outcome(tasks[2]), u"pending"_s);
    // The numbers continue, so 6 confirms message 6. After a renumbering it would have been number
    // 1.
    manager.handleAcknowledgement(6);
    QCOMPARE(outcome(tasks[2]), u"acked"_s);
    QCOMPARE(outcome(tasks[3]), u"pending"_s);
    manager.handleAcknowledgement(7);
    QCOMPARE(outcome(tasks[3]), u"acked"_s);
}

void tst_StreamManagement::failedWriteStaysQueued()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.enableStreamManagement(true);
    socket.writable = false;
    // With stream management on, a failed write does not fail the task, because the stanza can
    // still go out after a resumption.
    auto task = manager.send(stanzaPacket(1));
    // The result reports the failed write, yet the packet is queued and appears again below.
    QVERIFY(!manager.sendPacketCompat(stanzaPacket(2)));
    QCOMPARE(outcome(task), u"pending"_s);

    manager.disableStreamManagement();
    socket.writable = true;
    // The failed attempts were recorded too and are dropped, so that only the repeats are checked.
    socket.takeWritten();
    manager.enableStreamManagement(false);
    QCOMPARE(socket.takeWritten(), (QStringList {message(1), message(2), Request}));
    // Both stanzas kept the numbers from their failed writes, so a count of 2 covers them.
    manager.handleAcknowledgement(2);
    QCOMPARE(outcome(task), u"acked"_s);
}

void tst_StreamManagement::resetCacheFailsPending()
{
    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.enableStreamManagement(true);
    auto first = manager.send(stanzaPacket(1));
    auto second = manager.send(stanzaPacket(2));
    // Empties the queue and ends each waiting task with an error, so nobody waits for an answer
    // that cannot come.
    manager.resetCache();

    QCOMPARE(sendError(first), Korvi::SendError::Disconnected);
    QCOMPARE(outcome(second), u"Disconnected"_s);
    // Counters and state are untouched; the queue is empty.
    QVERIFY(manager.isEnabled());
    // Both stanzas still count as sent, although they can no longer be repeated.
    QCOMPARE(manager.lastOutgoingSequenceNumber(), 2u);
    socket.takeWritten();
    // With nothing queued, a resumption writes neither a stanza nor a request.
    manager.enableStreamManagement(false);
    QVERIFY(socket.written.isEmpty());
}

void tst_StreamManagement::countersWrapAround_data()
{
    QTest::addColumn<quint32>("start");
    // From 4294967294 the four stanzas get the numbers 4294967295, 0, 1 and 2, so the wrap falls
    // between the first and the second.
    QTest::newRow("last number before the wrap") << 4294967294u;
    QTest::newRow("wrapping on the first stanza") << 4294967295u;
    // The same steps without a wrap show that ordinary counting follows the same rules.
    QTest::newRow("far from the wrap") << 1000u;
}

void tst_StreamManagement::countersWrapAround()
{
    QFETCH(quint32, start);

    FakeSocket socket;
    StreamAckManager manager(&socket);
    manager.enableStreamManagement(false);
    // The outgoing and incoming counters start at the same value, so one column drives both wraps.
    manager.setSequenceNumbers(start, start);

    std::vector<KorviTask<Korvi::SendResult>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(manager.send(stanzaPacket(i)));
    }
    // Unsigned 32-bit arithmetic wraps as the counter does: 4294967294 + 4 gives 2.
    QCOMPARE(manager.lastOutgoingSequenceNumber(), quint32(start + 4));

    // An old count (from before the wrap) acknowledges nothing new.
    manager.handleAcknowledgement(start);
    QCOMPARE(outcome(tasks[0]), u"pending"_s);
    // In the first row this count is 0, which is smaller than the start but lies two steps past
    // it. It must confirm the first two stanzas and no more.
    manager.handleAcknowledgement(quint32(start + 2));
    QCOMPARE(outcome(tasks[0]), u"acked"_s);
    QCOMPARE(outcome(tasks[1]), u"acked"_s);
    QCOMPARE(outcome(tasks[2]), u"pending"_s);
    // The first row passes 2 here, the number of its last stanza, so the remaining two are
    // confirmed.
    manager.handleAcknowledgement(quint32(start + 4));
    QCOMPARE(outcome(tasks[2]), u"acked"_s);
    QCOMPARE(outcome(tasks[3]), u"acked"_s);

    // The inbound count wraps as well.
    for (int i = 0; i < 3; ++i) {
        manager.handleElement(parseElement(u"<message xmlns='jabber:client'/>"_s));
    }
    socket.takeWritten();
    // Sends the count unasked. In the first row three more stanzas take it from 4294967294 to 1.
    manager.sendAcknowledgement();
    QCOMPARE(socket.takeWritten(), QStringList {Ack.arg(quint32(start + 3))});
}

// The QCoreApplication behind this macro gives the tests the event loop that the delayed requests
// need.
QTEST_GUILESS_MAIN(tst_StreamManagement)
#include "tst_streammanagement.moc"
