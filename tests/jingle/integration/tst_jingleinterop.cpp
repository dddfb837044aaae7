// SPDX-License-Identifier: LGPL-2.1-or-later
// Jingle Message Initiation elements written by Korvi, read back by slixmpp.
#include "korvijinglemessageinitiationelement.h"
#include "korvitestsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

// Builds five Jingle Message Initiation elements, writes each into a client message and passes
// them as one JSON array to a Python script, whose report is then compared with what went in.
// messageWith does the serialization through a QXmlStreamWriter, and element fills in type and id
// for elements that need little else. Results are matched with inputs by position, so the list and
// the checks must keep the same order.
QString messageWith(const KorviJingleMessageInitiationElement &element)
{
    QString xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartElement(u"message"_s);
    writer.writeDefaultNamespace(u"jabber:client"_s);
    writer.writeAttribute(u"to"_s, u"juliet@capulet.example"_s);
    writer.writeAttribute(u"type"_s, u"chat"_s);
    element.toXml(&writer);
    writer.writeEndElement();
    return xml;
}

KorviJingleMessageInitiationElement element(KorviJingleMessageInitiationElement::Type type,
                                            const QString &id)
{
    KorviJingleMessageInitiationElement element;
    element.setType(type);
    element.setId(id);
    return element;
}

} // namespace

class tst_JingleInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void slixmppReadsMessageInitiation();
};

void tst_JingleInterop::slixmppReadsMessageInitiation()
{
    using E = KorviJingleMessageInitiationElement;

    // An audio description with one payload type and a video description with none, so the report
    // has to list a description whether or not it has payload types.
    KorviJinglePayloadType opus;
    opus.setId(111);
    opus.setName(u"opus"_s);
    opus.setClockrate(48000);
    opus.setChannels(2);
    auto propose = element(E::Propose, u"p-1"_s);
    propose.setDescriptions({KorviJingleRtpDescription(u"audio"_s, 0, {opus}),
                             KorviJingleRtpDescription(u"video"_s, 0, {})});

    auto reject = element(E::Reject, u"p-2"_s);
    reject.setReason(KorviJingleReason(KorviJingleReason::Busy, u"In a call"_s, std::nullopt));
    reject.setContainsTieBreak(true);

    // The ampersand and angle brackets must be escaped by the writer and restored by the reader.
    // The check on the fourth result expects this very string again.
    auto retract = element(E::Retract, u"p-3 & <more>"_s);
    retract.setReason(KorviJingleReason(KorviJingleReason::Cancel, {}, std::nullopt));

    const QList<E> elements {propose, element(E::Proceed, u"p-1"_s), reject, retract,
                             element(E::Ringing, u"p-4"_s)};
    QJsonArray input;
    for (const auto &e : elements) {
        input.append(messageWith(e));
    }

    QProcess python;
    python.start(u"/usr/bin/python3"_s, {KorviTest::dataPath(u"jingle/read_with_slixmpp.py"_s)});
    // A missing interpreter fails the test here, with the reason from QProcess, instead of
    // skipping it.
    QVERIFY2(python.waitForStarted(10000), qPrintable(python.errorString()));
    python.write(QJsonDocument(input).toJson(QJsonDocument::Compact));
    // Closing the channel gives the script its end of input; a reader that waits for the end would
    // otherwise block until the timeout below.
    python.closeWriteChannel();
    QVERIFY(python.waitForFinished(30000));
    QCOMPARE(python.exitStatus(), QProcess::NormalExit);
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());

    const auto results = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    // Output that is not a JSON array yields an empty array, so this fails with 0 against 5 before
    // any index below is used.
    QCOMPARE(results.size(), elements.size());

    const auto rtp = u"urn:xmpp:jingle:apps:rtp:1"_s;
    QCOMPARE(results[0][u"kind"_s].toString(), u"propose"_s);
    QCOMPARE(results[0][u"id"_s].toString(), u"p-1"_s);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    QCOMPARE(results[0][u"descriptions"_s].toArray(),
             (QJsonArray {QJsonArray {rtp, u"audio"_s}, QJsonArray {rtp, u"video"_s}}));
    QCOMPARE(results[1][u"kind"_s].toString(), u"proceed"_s);
    QCOMPARE(results[1][u"id"_s].toString(), u"p-1"_s);
    QCOMPARE(results[2][u"kind"_s].toString(), u"reject"_s);
    QCOMPARE(results[2][u"id"_s].toString(), u"p-2"_s);
    QCOMPARE(results[3][u"kind"_s].toString(), u"retract"_s);
    QCOMPARE(results[3][u"id"_s].toString(), u"p-3 & <more>"_s);
    // slixmpp has no ringing element; it must at least not mistake it for another one.
    QVERIFY(results[4][u"kind"_s].isNull());
}

QTEST_GUILESS_MAIN(tst_JingleInterop)
#include "tst_jingleinterop.moc"
