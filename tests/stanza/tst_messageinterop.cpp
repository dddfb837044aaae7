// SPDX-License-Identifier: LGPL-2.1-or-later
// Messages against slixmpp as an independent implementation: Korvi reads what slixmpp's plugins
// write to the values slixmpp put in, and slixmpp reads what Korvi writes to the same values.

#include "korvimessage.h"
#include "korvitestsupport.h"
#include "korvixmlelement.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

using Check = std::function<void(const KorviMessage &)>;

// The lambda runs on the first call only, so the fixture file is parsed once and later calls
// return the same map. Messages are keyed by id. A repeated id would replace the earlier message,
// and the size comparison in slixmppReadsKorviRewrite would then fail. The reference is mutable,
// so a test that changed an entry would change it for the tests after it.
QMap<QString, KorviMessage> &fixtureMessages()
{
    static QMap<QString, KorviMessage> messages = [] {
        QMap<QString, KorviMessage> result;
        QFile file(KorviTest::dataPath(u"message/slixmpp-messages.xml"_s));
        // qFatal aborts the whole test program instead of failing one row, because no row can run
        // without the fixtures.
        if (!file.open(QIODevice::ReadOnly)) {
            qFatal("Cannot read the slixmpp fixtures");
        }
        QDomDocument document;
        // The second argument turns on namespace processing, so elements carry a namespace URI and
        // a local name instead of only the raw tag with its prefix.
        if (!document.setContent(&file, true)) {
            qFatal("The slixmpp fixtures do not parse");
        }
        // Stepping from element to element skips the white space between messages. The loop ends
        // at the first null element, so an empty root gives an empty map.
        for (auto element = document.documentElement().firstChildElement(); !element.isNull();
             element = element.nextSiblingElement()) {
            KorviMessage message;
            message.parse(element);
            result.insert(message.id(), message);
        }
        return result;
    }();
    return messages;
}

// What slixmpp reads from the messages in the file, one JSON object per message.
QJsonArray readWithSlixmpp(const QString &path)
{
    QProcess python;
    python.start(u"/usr/bin/python3"_s,
                 {KorviTest::dataPath(u"message/read_with_slixmpp.py"_s), path});
    // A reader that cannot start, runs longer than 60 seconds, crashes or exits with a non-zero
    // code ends here with an empty array. The callers notice it through their size comparisons,
    // and the warning puts the script's error output in the test log.
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit
        || python.exitCode() != 0) {
        qWarning("slixmpp reader failed: %s", python.readAllStandardError().constData());
        return {};
    }
    // Standard output must hold one JSON array and nothing else. Text that does not parse gives a
    // null document, whose array is empty, so a stray print in the script looks the same as a
    // failed run.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

// Writes the messages in list order, so a caller can match results by position. The file is
// flushed and closed when the local QFile goes out of scope, which is before the caller starts the
// reader. False means the file could not be opened.
bool writeFixtures(const QString &path, const QList<KorviMessage> &messages)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    // The root sets the default namespace that each message inherits, so the messages themselves
    // need no xmlns of their own.
    file.write("<fixtures xmlns='jabber:client'>");
    for (const auto &message : messages) {
        file.write(Korvi::Private::serializeXml(message));
        file.write("\n");
    }
    file.write("</fixtures>");
    return true;
}

} // namespace

// QTest stores column values by their meta type. This declares the one for the function type that
// addColumn and QFETCH use below.
Q_DECLARE_METATYPE(Check)

class tst_MessageInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest runs the _data slot first, then calls the slot of the same name once for each row it
    // added.
    void readsSlixmppMessages_data();
    void readsSlixmppMessages();
    void slixmppReadsKorviRewrite();
    void slixmppReadsKorviMessages();
};

// Each row pairs the id of a fixture message with a function that checks it, so a new fixture
// message needs only a new row here. The rows carry no XML; readsSlixmppMessages looks up the
// parsed message.
void tst_MessageInterop::readsSlixmppMessages_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<Check>("check");

    // The explicit Check conversion is needed because the stream operator takes the column type
    // from its argument, and a bare lambda has a type of its own that would not match the column.
    QTest::newRow("chat") << u"chat-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.type(), KorviMessage::Chat);
        QCOMPARE(m.from(), u"juliet@capulet.example/balcony"_s);
        QCOMPARE(m.to(), u"romeo@montague.example"_s);
        // The expected text has a plain < and &, so it also proves that the XML escapes were
        // resolved on reading.
        QCOMPARE(m.body(), u"Art thou not Romeo, and a Montague? <3 & more"_s);
        QCOMPARE(m.subject(), u"Balcony"_s);
        QCOMPARE(m.thread(), u"thread-1"_s);
        QCOMPARE(m.parentThread(), u"thread-0"_s);
        QCOMPARE(m.state(), KorviMessage::Active);
        QVERIFY(m.isReceiptRequested());
        QVERIFY(m.isMarkable());
        // slixmpp adds an origin id of its own before the one set; the last one counts.
        QCOMPARE(m.originId(), u"origin-1"_s);
        QCOMPARE(m.stanzaId(), u"archive-1"_s);
        QCOMPARE(m.stanzaIdBy(), u"romeo@montague.example"_s);
        QVERIFY(m.hasHint(KorviMessage::Store));
        QVERIFY(m.hasHint(KorviMessage::NoCopy));
        QVERIFY(!m.hasHint(KorviMessage::NoStore));
        // Unrecognised children end up in the extension list. An empty list therefore shows that
        // each payload of this message was read into a typed field.
        QVERIFY(m.extensions().isEmpty());
    });
    const std::pair<const char *, KorviMessage::State> states[] = {
        {"composing", KorviMessage::Composing},
        {"paused", KorviMessage::Paused},
        {"inactive", KorviMessage::Inactive},
        {"gone", KorviMessage::Gone},
    };
    // The row name and the fixture id both come from the state's word, for example "state
    // composing" and "state-composing".
    for (const auto &[name, state] : states) {
        // The lambda captures the state by value because it runs after this function has returned.
        // A reference to the loop variable would dangle by then.
        QTest::addRow("state %s", name)
            << u"state-"_s + QString::fromLatin1(name) << Check([state](const KorviMessage &m) {
                   QCOMPARE(m.state(), state);
                   QVERIFY(m.hasHint(KorviMessage::NoStore));
                   QVERIFY(m.hasHint(KorviMessage::NoPermanentStore));
                   QVERIFY(m.body().isEmpty());
               });
    }
    // A message that confirms a receipt must not also count as asking for one, so both sides are
    // checked.
    QTest::newRow("receipt") << u"receipt-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.receiptId(), u"chat-1"_s);
        QVERIFY(!m.isReceiptRequested());
    });
    QTest::newRow("correction") << u"correction-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.replaceId(), u"chat-1"_s);
        QCOMPARE(m.body(), u"Art thou not Romeo?"_s);
    });
    QTest::newRow("displayed") << u"marker-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.marker(), KorviMessage::Displayed);
        QCOMPARE(m.markedId(), u"chat-1"_s);
        // The chat marker "received" is not a delivery receipt.
        QVERIFY(m.receiptId().isEmpty());
    });
    QTest::newRow("marker received") << u"marker-2"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.marker(), KorviMessage::Received);
        QVERIFY(m.receiptId().isEmpty());
    });
    QTest::newRow("acknowledged") << u"marker-3"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.marker(), KorviMessage::Acknowledged);
    });
    QTest::newRow("encryption hint") << u"eme-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.encryptionMethod(), Korvi::LegacyOmemo);
        QCOMPARE(m.encryptionName(), u"OMEMO"_s);
        QVERIFY(m.isPrivate());
    });
    // The emojis come back sorted by UTF-16 code units, not in an order of choice: the heart
    // starts with 0x2764 and the thumb with the surrogate 0xD83D, so the heart is first.
    QTest::newRow("reactions") << u"reaction-1"_s << Check([](const KorviMessage &m) {
        // The reaction is tested for presence before it is dereferenced. A failed QVERIFY returns
        // from the lambda, so the next lines are not reached.
        QVERIFY(m.reaction());
        QCOMPARE(m.reaction()->messageId(), u"chat-1"_s);
        // The outer parentheses stop the preprocessor from splitting the braced list into separate
        // macro arguments at its comma.
        QCOMPARE(m.reaction()->emojis(), (QList {u"\u2764\ufe0f"_s, u"\U0001F44D"_s}));
    });
    QTest::newRow("out-of-band data") << u"oob-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.outOfBandUrls().size(), 1);
        QCOMPARE(m.outOfBandUrl(), u"https://upload.example/photo.jpg"_s);
        QCOMPARE(m.outOfBandUrls().constFirst().description(), u"A photo & more"_s);
    });
    QTest::newRow("delay") << u"delay-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.stamp(), QDateTime(QDate(2024, 5, 4), QTime(10, 11, 12), Qt::UTC));
    });
    QTest::newRow("legacy delay") << u"legacy-delay-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.stamp(), QDateTime(QDate(2002, 9, 10), QTime(23, 8, 25), Qt::UTC));
    });
    QTest::newRow("attention") << u"attention-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.type(), KorviMessage::Headline);
        QVERIFY(m.isAttentionRequested());
    });
    QTest::newRow("spoiler") << u"spoiler-1"_s << Check([](const KorviMessage &m) {
        QVERIFY(m.isSpoiler());
        QCOMPARE(m.spoilerHint(), u"Plot"_s);
    });
    QTest::newRow("reply") << u"reply-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.type(), KorviMessage::GroupChat);
        QCOMPARE(m.reply(), (Korvi::Reply {u"room@chat.capulet.example/romeo"_s, u"chat-1"_s}));
        QCOMPARE(m.mucOccupantId(), u"occupant-juliet"_s);
        // The body is split in two by the fallback range: the quote, with its line break, and the
        // text left once that range is removed.
        QCOMPARE(m.readReplyQuoteFromBody(), u"Art thou not Romeo?\n"_s);
        QCOMPARE(m.readFallbackRemovedText(KorviFallback::Body, {u"urn:xmpp:reply:0"_s}),
                 u"I am."_s);
        // slixmpp also writes the fallback of an older protocol version, kept as unknown.
        QCOMPARE(m.extensions().size(), size_t(1));
        // The size check above has to come first, since front() needs at least one item. The cast
        // by value throws if the item is not a generic element.
        QCOMPARE(std::any_cast<Korvi::Xml::Element>(m.extensions().items().front()).xmlns(),
                 u"urn:xmpp:feature-fallback:0"_s);
    });
    QTest::newRow("direct invitation") << u"invite-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.type(), KorviMessage::Normal);
        QCOMPARE(m.mucInvitationJid(), u"balcony@chat.capulet.example"_s);
        QCOMPARE(m.mucInvitationPassword(), u"secret"_s);
        QCOMPARE(m.mucInvitationReason(), u"Meet me & the nurse"_s);
    });
    // XHTML is kept as markup, so its ampersands stay escaped as &amp;amp; in the returned string,
    // unlike in body and subject, which are plain text.
    QTest::newRow("xhtml") << u"xhtml-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.xhtml(),
                 u"<p>Wherefore <em>art</em> thou &amp; <a "
                 "href=\"https://x.example/?a=1&amp;b=2\">why</a>?</p>"_s);
    });
    QTest::newRow("bits of binary") << u"bob-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.bitsOfBinaryData().size(), 1);
        const auto data = m.bitsOfBinaryData().constFirst();
        QCOMPARE(data.cid().toCidUrl(),
                 u"cid:sha1+8f35fef110ffc5df08d579a50083ff9308fb6242@bob.xmpp.org"_s);
        QCOMPARE(data.contentType().name(), u"image/png"_s);
        QCOMPARE(data.maxAge(), 86400);
        // The data is compared as decoded bytes. The literal has no zero byte, so the constructor
        // that stops at a terminator takes all eight.
        QCOMPARE(data.data(), QByteArray("\x89PNG\r\n\x1a\n"));
    });
    QTest::newRow("mix") << u"mix-1"_s << Check([](const KorviMessage &m) {
        QCOMPARE(m.mixUserJid(), u"hag66@shakespeare.example"_s);
        QCOMPARE(m.mixUserNick(), u"thirdwitch"_s);
        QCOMPARE(m.mixParticipantId(), u"123-abc"_s);
    });
    QTest::newRow("call proposal") << u"jmi-1"_s << Check([](const KorviMessage &m) {
        QVERIFY(m.jingleMessageInitiationElement());
        QCOMPARE(m.jingleMessageInitiationElement()->type(),
                 KorviJingleMessageInitiationElement::Type::Propose);
        QCOMPARE(m.jingleMessageInitiationElement()->id(), u"call-1"_s);
        QCOMPARE(m.jingleMessageInitiationElement()->descriptions().size(), 1);
        QCOMPARE(m.jingleMessageInitiationElement()->descriptions().constFirst().media(),
                 u"audio"_s);
        QVERIFY(m.hasHint(KorviMessage::Store));
    });
}

void tst_MessageInterop::readsSlixmppMessages()
{
    QFETCH(QString, id);
    QFETCH(Check, check);

    // value() returns a default-constructed message for an unknown id, so without this test a
    // missing fixture would show up as puzzling field mismatches.
    QVERIFY2(fixtureMessages().contains(id), qPrintable(id));
    // A failing QCOMPARE in the check returns only from the lambda. The failure is still recorded,
    // but any statement added after this call would run regardless.
    check(fixtureMessages().value(id));
}

void tst_MessageInterop::slixmppReadsKorviRewrite()
{
    // slixmpp reads Korvi's rewrite of its messages to the same values as its own originals.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto path = dir.filePath(u"korvi.xml"_s);
    // values() gives the messages in ascending order of id, not in the order of the fixture file,
    // which is why the results are matched by id further down.
    QVERIFY(writeFixtures(path, fixtureMessages().values()));

    const auto original = readWithSlixmpp(KorviTest::dataPath(u"message/slixmpp-messages.xml"_s));
    const auto rewritten = readWithSlixmpp(path);
    // One result per fixture message is expected. This stops the test when the reader failed and
    // returned nothing, or when two fixtures share an id and the map holds fewer entries than the
    // file.
    QCOMPARE(original.size(), fixtureMessages().size());
    // A look at one message, so that an empty reading on both sides cannot pass.
    QCOMPARE(original.at(0).toObject().value(u"body"_s).toString(),
             u"Art thou not Romeo, and a Montague? <3 & more"_s);
    QCOMPARE(rewritten.size(), original.size());

    QMap<QString, QJsonObject> byId;
    for (const auto &value : original) {
        byId.insert(value.toObject().value(u"id"_s).toString(), value.toObject());
    }
    for (const auto &value : rewritten) {
        const auto object = value.toObject();
        const auto id = object.value(u"id"_s).toString();
        QVERIFY2(byId.contains(id), qPrintable(id));
        // Whole objects are compared, so a key that is present on one side only fails as well as a
        // value that differs.
        QCOMPARE(object, byId.value(id));
    }
}

void tst_MessageInterop::slixmppReadsKorviMessages()
{
    // The body holds & and <, so it comes back unchanged only if Korvi escapes both when writing.
    KorviMessage chat(u"romeo@montague.example/orchard"_s, u"juliet@capulet.example"_s,
                      u"It is the east, & Juliet is the sun <3"_s);
    chat.setId(u"k-1"_s);
    chat.setOriginId(u"k-1"_s);
    chat.setState(KorviMessage::Composing);
    chat.setReceiptRequested(true);
    chat.setMarkable(true);
    chat.addHint(KorviMessage::NoPermanentStore);
    chat.setStanzaIds({{u"s-1"_s, u"montague.example"_s}});

    KorviMessage reply(u"romeo@montague.example/orchard"_s, u"juliet@capulet.example"_s,
                       u"> Wherefore?\nBecause."_s);
    reply.setId(u"k-2"_s);
    reply.setReply(Korvi::Reply {u"juliet@capulet.example/balcony"_s, u"chat-1"_s});
    // The range counts from 0 and excludes its end: "> Wherefore?" is 12 characters and the line
    // break is the 13th, so {0, 13} covers the quote and "Because." starts at index 13. Changing
    // the body above means changing this range.
    reply.setFallbackMarkers({KorviFallback(
        u"urn:xmpp:reply:0"_s, {{KorviFallback::Body, KorviFallback::Range {0, 13}}})});
    KorviMessageReaction reaction;
    reaction.setMessageId(u"chat-1"_s);
    reaction.setEmojis({u"\U0001F44D"_s});
    reply.setReaction(reaction);
    reply.setEncryptionMethod(Korvi::Omemo2);
    // The 120 milliseconds check that fractions survive. They come back below as .120000, in
    // microseconds.
    reply.setStamp(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 120), Qt::UTC));
    reply.setXhtml(u"<p>Because <strong>so</strong>.</p>"_s);
    reply.setSpoilerHint(u"Ending"_s);
    reply.setMucOccupantId(u"occ-1"_s);
    reply.setMarker(KorviMessage::Displayed);
    reply.setMarkerId(u"chat-0"_s);
    reply.setAttentionRequested(true);
    reply.setReplaceId(u"k-0"_s);
    reply.setMixUserJid(u"romeo@montague.example"_s);
    reply.setMixUserNick(u"romeo"_s);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto path = dir.filePath(u"korvi.xml"_s);
    // The order of this list fixes the positions used below: chat is result 0 and reply is result
    // 1.
    QVERIFY(writeFixtures(path, {chat, reply}));
    const auto result = readWithSlixmpp(path);
    // A failed reader run gives 0 here and ends the test before the values are looked at.
    QCOMPARE(result.size(), 2);

    const auto first = result.at(0).toObject();
    QCOMPARE(first.value(u"body"_s).toString(), chat.body());
    QCOMPARE(first.value(u"chat_state"_s).toString(), u"composing"_s);
    QCOMPARE(first.value(u"request_receipt"_s).toBool(), true);
    QCOMPARE(first.value(u"markable"_s).toBool(), true);
    QCOMPARE(first.value(u"hints"_s).toArray(), (QJsonArray {u"no-permanent-store"_s}));
    QCOMPARE(first.value(u"origin_id"_s).toString(), u"k-1"_s);
    QCOMPARE(first.value(u"stanza_id"_s).toArray(), (QJsonArray {u"s-1"_s, u"montague.example"_s}));

    const auto second = result.at(1).toObject();
    QCOMPARE(second.value(u"reply"_s).toArray(),
             (QJsonArray {u"juliet@capulet.example/balcony"_s, u"chat-1"_s}));
    // The reader reports the range ends as strings, so the 0 and 13 set above are expected as
    // text.
    QCOMPARE(second.value(u"fallback"_s).toArray(),
             (QJsonArray {u"urn:xmpp:reply:0"_s, QJsonArray {u"body"_s, u"0"_s, u"13"_s}}));
    QCOMPARE(second.value(u"reactions"_s).toArray(),
             (QJsonArray {u"chat-1"_s, QJsonArray {u"\U0001F44D"_s}}));
    // No encryption name was set, and slixmpp reads an empty one for this method.
    QCOMPARE(second.value(u"eme"_s).toArray(), (QJsonArray {u"urn:xmpp:omemo:2"_s, u""_s}));
    QCOMPARE(second.value(u"delay"_s).toString(), u"2024-02-29T23:59:58.120000+00:00"_s);
    QCOMPARE(second.value(u"xhtml"_s).toString(), u"<p>Because <strong>so</strong>.</p>"_s);
    QCOMPARE(second.value(u"spoiler"_s).toString(), u"Ending"_s);
    QCOMPARE(second.value(u"occupant_id"_s).toString(), u"occ-1"_s);
    QCOMPARE(second.value(u"marker"_s).toArray(), (QJsonArray {u"displayed"_s, u"chat-0"_s}));
    QCOMPARE(second.value(u"attention"_s).toBool(), true);
    QCOMPARE(second.value(u"replace"_s).toString(), u"k-0"_s);
    QCOMPARE(second.value(u"mix"_s).toArray(),
             (QJsonArray {u"romeo@montague.example"_s, u"romeo"_s}));
}

// Builds a main with QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(tst_MessageInterop)
#include "tst_messageinterop.moc"
