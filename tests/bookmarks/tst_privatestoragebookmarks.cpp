// SPDX-License-Identifier: LGPL-2.1-or-later
// The bookmark document of the private XML storage and the IQ that carries it: what is read from
// stored documents, what is written, and that what the classes do not know survives.

#include "korvibookmarkset.h"
#include "korviprivatestorageiq.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Works for any type with a toXml() that takes a stream writer, so the set and the IQ share it.
// The output is parsed back into a DOM, so the tests compare elements, attributes and namespaces
// and do not depend on quoting or on how prefixes are written.
QDomElement written(const auto &value)
{
    return KorviTest::xmlToDom(QString::fromUtf8(Korvi::Private::serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *w) { value.toXml(w); }))));
}

// The children are pasted in as they are, so one without an xmlns of its own inherits
// "storage:bookmarks", while one with an xmlns tests how foreign elements are treated.
KorviBookmarkSet readSet(const QString &children)
{
    KorviBookmarkSet set;
    set.parse(KorviTest::xmlToDom(u"<storage xmlns='storage:bookmarks'>%1</storage>"_s.arg(children)));
    return set;
}

} // namespace

class tst_PrivateStorageBookmarks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void conferenceRoundTrip();
    void emptyEntries();
    // Qt Test pairs this slot with autoJoin() by the "_data" suffix and runs autoJoin() once for
    // each row.
    void autoJoin_data();
    void autoJoin();
    void namespacesRead();
    void urlsEncoded();
    void unknownPartsSurvive();
    void recogniser();
    void iq();
};

void tst_PrivateStorageBookmarks::conferenceRoundTrip()
{
    KorviBookmarkConference conference;
    conference.setAutoJoin(true);
    conference.setJid(u"council@conference.shakespeare.lit"_s);
    // The ampersand and angle brackets make the round trip cover escaping too: the name must come
    // back unchanged after being written and parsed.
    conference.setName(u"The Council & <friends>"_s);
    conference.setNickName(u"Puck"_s);
    KorviBookmarkSet set;
    set.setConferences({conference});

    const auto storage = written(set);
    QVERIFY(KorviBookmarkSet::isBookmarkSet(storage));
    const auto element = storage.firstChildElement();
    QCOMPARE(element.tagName(), u"conference"_s);
    QCOMPARE(element.namespaceURI(), u"storage:bookmarks"_s);
    // Written as the word "true", although "1" is accepted when reading, as autoJoin() checks.
    QCOMPARE(element.attribute(u"autojoin"_s), u"true"_s);
    QCOMPARE(element.firstChildElement(u"nick"_s).text(), u"Puck"_s);
    QCOMPARE(element.firstChildElement(u"nick"_s).namespaceURI(), u"storage:bookmarks"_s);

    // A new set, so the values compared below can only have come from the XML.
    KorviBookmarkSet read;
    read.parse(storage);
    // The size is checked first because first() must not be called on an empty list; a failed
    // QCOMPARE leaves the function.
    QCOMPARE(read.conferences().size(), 1);
    const auto back = read.conferences().first();
    QVERIFY(back.autoJoin());
    QCOMPARE(back.jid(), conference.jid());
    QCOMPARE(back.name(), conference.name());
    QCOMPARE(back.nickName(), conference.nickName());
    QVERIFY(read.urls().isEmpty());
}

void tst_PrivateStorageBookmarks::emptyEntries()
{
    KorviBookmarkSet set;
    // A set without entries still writes its storage element, with no attributes and no children.
    QCOMPARE(KorviTest::canonicalXml(written(set)), u"{storage:bookmarks}storage[]()"_s);
    // Default-constructed entries are not dropped when written. Each becomes an element of its
    // own, which the loop below requires to be bare: no empty name or address attribute and no
    // empty nick.
    set.setConferences({KorviBookmarkConference()});
    set.setUrls({KorviBookmarkUrl()});
    const auto storage = written(set);
    // Rooms first, then pages, nothing set written.
    QCOMPARE(KorviTest::childTagNames(storage), (QStringList {u"conference"_s, u"url"_s}));
    for (auto child = storage.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        QCOMPARE(child.attributes().count(), 0);
        QVERIFY(!child.hasChildNodes());
    }
}

void tst_PrivateStorageBookmarks::autoJoin_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("autoJoin");
    QTest::newRow("true") << u"true"_s << true;
    QTest::newRow("1") << u"1"_s << true;
    QTest::newRow("false") << u"false"_s << false;
    // The comparison is case-sensitive: of the values tried here, only "true" and "1" switch
    // auto-join on.
    QTest::newRow("TRUE") << u"TRUE"_s << false;
    QTest::newRow("yes") << u"yes"_s << false;
    // The attribute is present here but empty, since the null string is pasted between the quotes;
    // that must read as false, just as an unknown word does.
    QTest::newRow("empty") << QString() << false;
}

void tst_PrivateStorageBookmarks::autoJoin()
{
    QFETCH(QString, value);
    QFETCH(bool, autoJoin);
    const auto set = readSet(u"<conference jid='r@c' autojoin='%1'/>"_s.arg(value));
    QCOMPARE(set.conferences().first().autoJoin(), autoJoin);
    // "false" is never written.
    QVERIFY(!written(set).firstChildElement().hasAttribute(u"autojoin"_s) || autoJoin);
}

void tst_PrivateStorageBookmarks::namespacesRead()
{
    // The entries named "skipped" fail on one point each: the first and third have the right tag
    // in a foreign namespace, the fourth has the right namespace but an unknown tag. One
    // conference and one url must remain.
    const auto set = readSet(
        u"<conference xmlns='urn:other' jid='skipped@c'/>"
        "<conference jid='read@c'><nick xmlns='urn:any'>Nick</nick><nick>Second</nick></conference>"
        "<url xmlns='urn:other' url='https://skipped.example/'/>"
        "<other jid='skipped@c'/>"
        "<url name='Page'/>"_s);
    QCOMPARE(set.conferences().size(), 1);
    QCOMPARE(set.conferences().first().jid(), u"read@c"_s);
    // The first nick of any namespace.
    QCOMPARE(set.conferences().first().nickName(), u"Nick"_s);
    QCOMPARE(set.urls().size(), 1);
    QCOMPARE(set.urls().first().name(), u"Page"_s);
    // A url entry without an address is kept with an empty QUrl and not discarded, so its name is
    // still available.
    QVERIFY(set.urls().first().url().isEmpty());

    // Parsing replaces both lists, also with nothing.
    auto replaced = set;
    replaced.parse(KorviTest::xmlToDom(u"<storage xmlns='storage:bookmarks'/>"_s));
    QVERIFY(replaced.conferences().isEmpty());
    QVERIFY(replaced.urls().isEmpty());
}

void tst_PrivateStorageBookmarks::urlsEncoded()
{
    KorviBookmarkUrl url;
    url.setName(u"Wiki"_s);
    // Holds a space in the path, a space in the query and a non-ASCII letter. The written form
    // must be fully encoded: each space becomes %20 and the letter its two UTF-8 bytes, %C3%BC.
    url.setUrl(QUrl(u"https://example.org/a path/ü?q=a b"_s));
    KorviBookmarkSet set;
    set.setUrls({url});
    const auto element = written(set).firstChildElement(u"url"_s);
    QCOMPARE(element.attribute(u"url"_s), u"https://example.org/a%20path/%C3%BC?q=a%20b"_s);
    KorviBookmarkSet read;
    read.parse(written(set));
    // Compared as QUrl values: decoding the attribute must give back the address that was set,
    // with nothing encoded twice.
    QCOMPARE(read.urls().first().url(), url.url());
    QCOMPARE(read.urls().first().name(), u"Wiki"_s);
}

void tst_PrivateStorageBookmarks::unknownPartsSurvive()
{
    // A room stored by another client with a password and an extension of its own.
    const auto set = readSet(
        u"<conference jid='secret@c' name='Secret'><nick>N</nick><password>p&amp;ss</password>"
        "<minimize xmlns='urn:example:client'><on/></minimize></conference>"_s);
    // The entries move to a different set after one is edited, so the password and the extension
    // must travel inside the conference itself. Were they kept by the set that parsed them,
    // renaming a room would lose them.
    auto conferences = set.conferences();
    conferences.first().setName(u"Renamed"_s);
    KorviBookmarkSet changed;
    changed.setConferences(conferences);

    const auto conference = written(changed).firstChildElement();
    QCOMPARE(conference.attribute(u"name"_s), u"Renamed"_s);
    // The known nick comes first, then the unknown children in the order they were read.
    QCOMPARE(KorviTest::childTagNames(conference),
             (QStringList {u"nick"_s, u"password"_s, u"minimize"_s}));
    const auto password = conference.firstChildElement(u"password"_s);
    QCOMPARE(password.namespaceURI(), u"storage:bookmarks"_s);
    // Read as "p&ss", escaped again on writing and parsed once more here. Text that was escaped
    // twice would show up as "p&amp;ss".
    QCOMPARE(password.text(), u"p&ss"_s);
    const auto extension = conference.firstChildElement(u"minimize"_s);
    QCOMPARE(extension.namespaceURI(), u"urn:example:client"_s);
    QCOMPARE(extension.firstChildElement().tagName(), u"on"_s);
    // The inner element has no xmlns in the source and inherits its parent's, so a writer that
    // dropped the inherited namespace would move it into another one.
    QCOMPARE(extension.firstChildElement().namespaceURI(), u"urn:example:client"_s);
}

void tst_PrivateStorageBookmarks::recogniser()
{
    // Tag and namespace must both match: the second case has the right tag in another namespace,
    // the third the right namespace on another tag.
    QVERIFY(KorviBookmarkSet::isBookmarkSet(
        KorviTest::xmlToDom(u"<storage xmlns='storage:bookmarks'/>"_s)));
    QVERIFY(!KorviBookmarkSet::isBookmarkSet(
        KorviTest::xmlToDom(u"<storage xmlns='storage:rosternotes'/>"_s)));
    QVERIFY(!KorviBookmarkSet::isBookmarkSet(
        KorviTest::xmlToDom(u"<bookmarks xmlns='storage:bookmarks'/>"_s)));
    QVERIFY(KorviPrivateStorageIq::isPrivateStorageIq(KorviTest::xmlToDom(
        u"<iq xmlns='jabber:client' type='result' id='1'><query xmlns='jabber:iq:private'/></iq>"_s)));
    QVERIFY(!KorviPrivateStorageIq::isPrivateStorageIq(KorviTest::xmlToDom(
        u"<iq xmlns='jabber:client' type='result' id='1'><query xmlns='jabber:iq:roster'/></iq>"_s)));
}

void tst_PrivateStorageBookmarks::iq()
{
    // A default-constructed IQ is already the request: type get, with an empty storage element
    // that names what is wanted.
    KorviPrivateStorageIq fetch;
    QCOMPARE(fetch.type(), KorviIq::Get);
    const auto element = written(fetch);
    QVERIFY(!element.hasAttribute(u"to"_s));
    const auto query = element.firstChildElement();
    QCOMPARE(query.tagName(), u"query"_s);
    QCOMPARE(query.namespaceURI(), u"jabber:iq:private"_s);
    QCOMPARE(KorviTest::canonicalXml(query.firstChildElement()), u"{storage:bookmarks}storage[]()"_s);

    // The set is the first child of the first "query" of any namespace, whatever its name.
    KorviPrivateStorageIq answer;
    answer.parse(KorviTest::xmlToDom(
        u"<iq xmlns='jabber:client' type='result' id='1'><query xmlns='urn:other'>"
        "<other xmlns='storage:bookmarks'><conference jid='r@c'/></other></query></iq>"_s));
    QCOMPARE(answer.bookmarks().conferences().size(), 1);
    // The same object is parsed again on purpose: an answer without a query must clear the
    // bookmarks of the one before.
    answer.parse(KorviTest::xmlToDom(u"<iq xmlns='jabber:client' type='result' id='1'/>"_s));
    QVERIFY(answer.bookmarks().conferences().isEmpty());
}

QTEST_GUILESS_MAIN(tst_PrivateStorageBookmarks)
#include "tst_privatestoragebookmarks.moc"
