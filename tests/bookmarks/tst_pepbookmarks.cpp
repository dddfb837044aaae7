// SPDX-License-Identifier: LGPL-2.1-or-later
// PEP bookmarks: the conference item and the bookmark value.
#include "korvibookmarks2conferenceitem_p.h"
#include "korvimucbookmark.h"
#include "korvitestpubsubitem.h"
#include "korvitestsupport.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::Bookmarks2ConferenceItem;
using KorviTest::canonicalXml;
using KorviTest::childTagNames;
using KorviTest::xmlToDom;

namespace {

const auto BookmarksNs = u"urn:xmpp:bookmarks:1"_s;

Bookmarks2ConferenceItem parsedItem(const QString &payload)
{
    Bookmarks2ConferenceItem item;
    item.parse(KorviTest::pubSubItemElement(payload, u"room@muc.example"_s));
    return item;
}

QDomElement written(const Bookmarks2ConferenceItem &item)
{
    return KorviTest::writtenPubSubItem(item);
}

} // namespace

class tst_PepBookmarks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readConference_data();
    void readConference();
    void writeConference();
    void keepsWhatOthersStored();
    void bookmarkFromItem();
};

void tst_PepBookmarks::readConference_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("autojoin");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("nick");
    QTest::addColumn<QString>("password");

    QTest::newRow("full") << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='true' "
                             "name='The Play'><nick>JC</nick><password>secret</password>"
                             "</conference>"_s
                          << true << u"The Play"_s << u"JC"_s << u"secret"_s;
    QTest::newRow("autojoin 1") << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='1'/>"_s
                                << true << QString() << QString() << QString();
    QTest::newRow("autojoin false")
        << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='false'/>"_s << false << QString()
        << QString() << QString();
    QTest::newRow("autojoin yes") << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='yes'/>"_s
                                  << false << QString() << QString() << QString();
    QTest::newRow("autojoin True")
        << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='True'/>"_s << false << QString()
        << QString() << QString();
    QTest::newRow("nick in another namespace")
        << u"<conference xmlns='urn:xmpp:bookmarks:1'><nick xmlns='urn:other'>X</nick>"
           "<nick>Y</nick><nick>Z</nick></conference>"_s
        << false << QString() << u"Y"_s << QString();
    QTest::newRow("payload of another name and namespace")
        << u"<storage xmlns='urn:other' name='N' autojoin='true'>"
           "<password xmlns='urn:xmpp:bookmarks:1'>p</password></storage>"_s
        << true << u"N"_s << QString() << u"p"_s;
    QTest::newRow("no payload") << QString() << false << QString() << QString() << QString();
}

void tst_PepBookmarks::readConference()
{
    QFETCH(QString, payload);
    QFETCH(bool, autojoin);
    QFETCH(QString, name);
    QFETCH(QString, nick);
    QFETCH(QString, password);

    const auto item = parsedItem(payload);
    QCOMPARE(item.id(), u"room@muc.example"_s);
    QCOMPARE(item.conference.autojoin, autojoin);
    QCOMPARE(item.conference.name, name);
    QCOMPARE(item.conference.nick, nick);
    QCOMPARE(item.conference.password, password);
}

void tst_PepBookmarks::writeConference()
{
    Bookmarks2ConferenceItem empty;
    empty.setId(u"room@muc.example"_s);
    const auto emptyItem = written(empty);
    QCOMPARE(emptyItem.attribute(u"id"_s), u"room@muc.example"_s);
    const auto emptyPayload = emptyItem.firstChildElement();
    QCOMPARE(emptyPayload.tagName(), u"conference"_s);
    QCOMPARE(emptyPayload.namespaceURI(), BookmarksNs);
    QVERIFY(emptyPayload.attributes().isEmpty());
    QVERIFY(!emptyPayload.hasChildNodes());

    Bookmarks2ConferenceItem full;
    full.setId(u"room@muc.example"_s);
    full.conference.autojoin = true;
    full.conference.name = u"Room"_s;
    full.conference.nick = u"me"_s;
    full.conference.password = u"pw"_s;
    const auto payload = written(full).firstChildElement();
    QCOMPARE(payload.attribute(u"autojoin"_s), u"true"_s);
    QCOMPARE(payload.attribute(u"name"_s), u"Room"_s);
    QCOMPARE(childTagNames(payload), QStringList({u"nick"_s, u"password"_s}));
    QCOMPARE(payload.firstChildElement(u"password"_s).namespaceURI(), BookmarksNs);

    Bookmarks2ConferenceItem readBack;
    readBack.parse(written(full));
    QCOMPARE(readBack.conference.autojoin, true);
    QCOMPARE(readBack.conference.name, u"Room"_s);
    QCOMPARE(readBack.conference.nick, u"me"_s);
    QCOMPARE(readBack.conference.password, u"pw"_s);
    QVERIFY(readBack.conference.extraElements.isEmpty());
}

// Republishing a bookmark writes back what other clients put into it.
void tst_PepBookmarks::keepsWhatOthersStored()
{
    const auto original = u"<conference xmlns='urn:xmpp:bookmarks:1' name='Room'>"
                          "<nick>me</nick>"
                          "<extensions><state xmlns='urn:example:state' seen='42'>"
                          "<deep><deeper>text</deeper></deep></state></extensions>"
                          "<password>pw</password>"
                          "<note xmlns='urn:example:note'>hello</note>"
                          "</conference>"_s;
    auto item = parsedItem(original);
    QCOMPARE(item.conference.extraElements.size(), 2);

    KorviMucBookmark bookmark(item.id(), std::move(item.conference));
    bookmark.setName(u"Renamed"_s);

    Bookmarks2ConferenceItem republished;
    republished.setId(bookmark.jid());
    republished.conference = {bookmark.autojoin(), bookmark.name(), bookmark.nick(),
                              bookmark.password(), bookmark.extraElements()};
    const auto payload = written(republished).firstChildElement();
    QCOMPARE(payload.attribute(u"name"_s), u"Renamed"_s);
    QCOMPARE(childTagNames(payload),
             QStringList({u"nick"_s, u"password"_s, u"extensions"_s, u"note"_s}));
    const auto expected = xmlToDom(original);
    QCOMPARE(canonicalXml(payload.firstChildElement(u"extensions"_s)),
             canonicalXml(expected.firstChildElement(u"extensions"_s)));
    QCOMPARE(canonicalXml(payload.firstChildElement(u"note"_s)),
             canonicalXml(expected.firstChildElement(u"note"_s)));
}

void tst_PepBookmarks::bookmarkFromItem()
{
    auto item = parsedItem(u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='1' name='N'>"
                           "<nick>n</nick><password>p</password></conference>"_s);
    const KorviMucBookmark bookmark(item.id(), std::move(item.conference));
    QCOMPARE(bookmark.jid(), u"room@muc.example"_s);
    QCOMPARE(bookmark.autojoin(), true);
    QCOMPARE(bookmark.name(), u"N"_s);
    QCOMPARE(bookmark.nick(), u"n"_s);
    QCOMPARE(bookmark.password(), u"p"_s);

    const KorviMucBookmark plain(u"a@b"_s, u"name"_s, true, u"nick"_s, u"pw"_s);
    auto copy = plain;
    copy.setPassword(u"other"_s);
    copy.setAutojoin(false);
    QCOMPARE(plain.password(), u"pw"_s);
    QCOMPARE(plain.autojoin(), true);
    QCOMPARE(copy.password(), u"other"_s);
    const KorviMucBookmark empty;
    QCOMPARE(empty.jid(), QString());
    QCOMPARE(empty.autojoin(), false);
}

QTEST_GUILESS_MAIN(tst_PepBookmarks)
#include "tst_pepbookmarks.moc"
