// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimessagereaction.h"

#include <QDomDocument>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

// Namespace processing is on because recognition depends on the namespace as well as the tag. XML
// that does not parse is a mistake in the test itself, so it aborts the program.
QDomElement xmlToDom(const QString &xml)
{
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("Test XML does not parse: %s", qPrintable(xml));
    }
    return document.documentElement();
}

// No document start is written, so the result is the bare element without an XML declaration and
// can be compared as a whole.
QString serialize(const KorviMessageReaction &reaction)
{
    QString output;
    QXmlStreamWriter writer(&output);
    reaction.toXml(&writer);
    return output;
}

} // namespace

class tst_MessageReaction : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void recogniser_data();
    void recogniser();
    void write();
};

void tst_MessageReaction::parse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("messageId");
    QTest::addColumn<QList<QString>>("emojis");

    // Both emojis start with the surrogate 0xD83D, so the second unit decides: 0xDC22 for the
    // turtle is below 0xDC4B for the hand. Three reactions become two.
    QTest::newRow("duplicates sorted away")
        << u"<reactions xmlns='urn:xmpp:reactions:0' id='m1'><reaction>🐢</reaction>"
           "<reaction>👋</reaction><reaction>🐢</reaction></reactions>"_s
        << u"m1"_s << QList<QString> {u"🐢"_s, u"👋"_s};
    // The order is by code unit and not by alphabet: B is 0x42, a is 0x61 and b is 0x62.
    QTest::newRow("sorted by code units")
        << u"<reactions xmlns='urn:xmpp:reactions:0' id='m1'><reaction>b</reaction>"
           "<reaction>B</reaction><reaction>a</reaction></reactions>"_s
        << u"m1"_s << QList<QString> {u"B"_s, u"a"_s, u"b"_s};
    QTest::newRow("no id") << u"<reactions xmlns='urn:xmpp:reactions:0'><reaction>👍</reaction>"
                              "</reactions>"_s
                           << QString() << QList<QString> {u"👍"_s};
    // The first child has the right name in a foreign namespace, the second has the right
    // namespace but another name. Both must match for a child to count.
    QTest::newRow("other children ignored")
        << u"<reactions xmlns='urn:xmpp:reactions:0' id='x'><reaction xmlns='urn:other'>❌"
           "</reaction><other>❌</other><reaction>✅</reaction></reactions>"_s
        << u"x"_s << QList<QString> {u"✅"_s};
    // An empty child still counts as one reaction with empty text, so the list has one entry and
    // is not empty.
    QTest::newRow("empty reaction kept")
        << u"<reactions xmlns='urn:xmpp:reactions:0' id='x'><reaction/></reactions>"_s << u"x"_s
        << QList<QString> {QString()};
    QTest::newRow("no reactions") << u"<reactions xmlns='urn:xmpp:reactions:0' id='x'/>"_s << u"x"_s
                                  << QList<QString>();
}

void tst_MessageReaction::parse()
{
    QFETCH(QString, xml);
    QFETCH(QString, messageId);
    QFETCH(QList<QString>, emojis);

    KorviMessageReaction reaction;
    // The preset value proves that parse replaces the list instead of adding to it, above all in
    // the row without reactions.
    reaction.setEmojis({u"stale"_s});
    reaction.parse(xmlToDom(xml));
    QCOMPARE(reaction.messageId(), messageId);
    QCOMPARE(reaction.emojis(), emojis);

    // What was written reads back the same.
    KorviMessageReaction again;
    // This holds for each row because the parsed list is already sorted and free of duplicates, so
    // a second parse has nothing to change.
    again.parse(xmlToDom(serialize(reaction)));
    QCOMPARE(again.messageId(), messageId);
    QCOMPARE(again.emojis(), emojis);
}

void tst_MessageReaction::recogniser_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("reactions") << u"<reactions xmlns='urn:xmpp:reactions:0'/>"_s << true;
    QTest::newRow("other namespace") << u"<reactions xmlns='urn:xmpp:reactions:1'/>"_s << false;
    // The singular name belongs to the child element and is refused as a root.
    QTest::newRow("other tag") << u"<reaction xmlns='urn:xmpp:reactions:0'/>"_s << false;
}

void tst_MessageReaction::recogniser()
{
    QFETCH(QString, xml);
    QFETCH(bool, accepted);
    QCOMPARE(KorviMessageReaction::isMessageReaction(xmlToDom(xml)), accepted);
}

void tst_MessageReaction::write()
{
    KorviMessageReaction reaction;
    // The id attribute is written even when it is empty.
    QCOMPARE(serialize(reaction), u"<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"\"/>"_s);

    // Set emojis are written as given, duplicates and order included.
    reaction.setMessageId(u"744f6e18"_s);
    // Sorting and removing duplicates happen in parse only, so the setter keeps both hands. The
    // null string is written as an empty element.
    reaction.setEmojis({u"👋"_s, u"🐢"_s, u"👋"_s, QString()});
    QCOMPARE(serialize(reaction),
             u"<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"744f6e18\"><reaction>👋</reaction>"
             "<reaction>🐢</reaction><reaction>👋</reaction><reaction/></reactions>"_s);

    // Copies are independent.
    auto copy = reaction;
    copy.setMessageId(u"other"_s);
    QCOMPARE(reaction.messageId(), u"744f6e18"_s);
}

QTEST_GUILESS_MAIN(tst_MessageReaction)
#include "tst_messagereaction.moc"
