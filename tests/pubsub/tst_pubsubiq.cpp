// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvielement.h"
#include "korvipubsubiq.h"
#include "korvitestsupport.h"

#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

using KorviTest::xmlToDom;

// Works for anything with a toXml(QXmlStreamWriter *) method, so the tests use it for whole IQs
// and for a bare item alike. The result is compared as exact text, which makes attribute order and
// the choice between a missing and an empty attribute part of what is tested.
template<typename T> QString serialize(const T &element)
{
    QString output;
    QXmlStreamWriter writer(&output);
    element.toXml(&writer);
    return output;
}

// Starts from a default-constructed IQ, so the query type is ItemsQuery before parsing. That shows
// in documents that name no known query. Tests that need another starting type, or a second parse
// into the same object, call parse() themselves.
KorviPubSubIq parsed(const QString &xml)
{
    KorviPubSubIq iq;
    iq.parse(xmlToDom(xml));
    return iq;
}

} // namespace

// Qt Test runs each private slot as a test function. A slot named like another one plus "_data"
// fills the table for it, and the other one then runs once per row, reading the columns with
// QFETCH by the names given in addColumn.
class tst_PubSubIq : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaults();
    void queryTypes_data();
    void queryTypes();
    void roundTrip_data();
    void roundTrip();
    void publish();
    void unknownQueryKeepsType();
    void parseTwiceAppendsItems();
    void item();
    void recogniser_data();
    void recogniser();
};

void tst_PubSubIq::defaults()
{
    KorviPubSubIq iq;
    QCOMPARE(iq.type(), KorviIq::Get);
    QCOMPARE(iq.queryType(), KorviPubSubIq::ItemsQuery);
    QVERIFY(iq.queryJid().isEmpty());
    QVERIFY(iq.queryNode().isEmpty());
    QVERIFY(iq.items().isEmpty());
    QVERIFY(iq.subscriptionId().isEmpty());

    // The expected text pins what an otherwise untouched IQ writes: the query element is present
    // even with nothing in it, while the unset jid and node attributes are left out instead of
    // being written empty.
    iq.setId(u"p1"_s);
    QCOMPARE(serialize(iq),
             u"<iq id=\"p1\" type=\"get\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
             "<items/></pubsub></iq>"_s);
}

void tst_PubSubIq::queryTypes_data()
{
    QTest::addColumn<KorviPubSubIq::QueryType>("type");
    QTest::addColumn<QString>("name");

    // The name serves twice in queryTypes(): as the element that is parsed and as the element
    // expected in the output. One row therefore checks the mapping in both directions, and a new
    // query type needs just one more row.
    QTest::newRow("affiliations") << KorviPubSubIq::AffiliationsQuery << u"affiliations"_s;
    QTest::newRow("default") << KorviPubSubIq::DefaultQuery << u"default"_s;
    QTest::newRow("items") << KorviPubSubIq::ItemsQuery << u"items"_s;
    QTest::newRow("publish") << KorviPubSubIq::PublishQuery << u"publish"_s;
    QTest::newRow("retract") << KorviPubSubIq::RetractQuery << u"retract"_s;
    QTest::newRow("subscribe") << KorviPubSubIq::SubscribeQuery << u"subscribe"_s;
    QTest::newRow("subscription") << KorviPubSubIq::SubscriptionQuery << u"subscription"_s;
    QTest::newRow("subscriptions") << KorviPubSubIq::SubscriptionsQuery << u"subscriptions"_s;
    QTest::newRow("unsubscribe") << KorviPubSubIq::UnsubscribeQuery << u"unsubscribe"_s;
}

void tst_PubSubIq::queryTypes()
{
    QFETCH(KorviPubSubIq::QueryType, type);
    QFETCH(QString, name);

    // Parsing into a different starting type shows that the name decides.
    KorviPubSubIq iq;
    // The start must differ from the expected type, or a parser that never touched the type would
    // pass. The "default" row starts from ItemsQuery, the other rows from DefaultQuery.
    iq.setQueryType(type == KorviPubSubIq::DefaultQuery ? KorviPubSubIq::ItemsQuery
                                                        : KorviPubSubIq::DefaultQuery);
    iq.parse(xmlToDom(u"<iq type='set' id='q'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                      "<%1 node='n' jid='a@b'/></pubsub></iq>"_s.arg(name)));
    QCOMPARE(iq.queryType(), type);
    QCOMPARE(iq.queryNode(), u"n"_s);
    QCOMPARE(iq.queryJid(), u"a@b"_s);
    // The input has node before jid and type before id; the output has them the other way round.
    // Attributes are written in a fixed order, not in the order they were read.
    QCOMPARE(serialize(iq),
             u"<iq id=\"q\" type=\"set\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
             "<%1 jid=\"a@b\" node=\"n\"/></pubsub></iq>"_s.arg(name));
}

void tst_PubSubIq::roundTrip_data()
{
    // "xml" is what gets parsed, "written" the exact text expected back. They differ in quotes and
    // attribute order at least, and in some rows also in content that the IQ does not keep.
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("written");

    QTest::newRow("subscription with all attributes")
        << u"<iq type='result' id='s1'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
           "<subscription subscription='subscribed' subid='ba49' jid='francisco@denmark.lit' "
           "node='princely_musings'/></pubsub></iq>"_s
        << u"<iq id=\"s1\" type=\"result\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
           "<subscription jid=\"francisco@denmark.lit\" node=\"princely_musings\" subid=\"ba49\" "
           "subscription=\"subscribed\"/></pubsub></iq>"_s;
    // The second item has neither id nor payload. It still counts as an item and comes back as an
    // empty element, while the payload of the first keeps its own namespace and text.
    QTest::newRow("items with payloads")
        << u"<iq type='result' id='i1'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
           "<items node='n'><item id='a'><entry xmlns='urn:example:entry'>one</entry></item>"
           "<item/></items></pubsub></iq>"_s
        << u"<iq id=\"i1\" type=\"result\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
           "<items node=\"n\"><item id=\"a\"><entry xmlns=\"urn:example:entry\">one</entry>"
           "</item><item/></items></pubsub></iq>"_s;
    QTest::newRow("retract")
        << u"<iq type='set' id='r1'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
           "<retract node='n'><item id='ae890ac52d0df67ed7cfdf51b644e901'/></retract></pubsub>"
           "</iq>"_s
        << u"<iq id=\"r1\" type=\"set\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
           "<retract node=\"n\"><item id=\"ae890ac52d0df67ed7cfdf51b644e901\"/></retract>"
           "</pubsub></iq>"_s;
    // Items and subscription data belong to their own query types only.
    QTest::newRow("items of a subscribe query dropped")
        << u"<iq type='set' id='x'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
           "<subscribe node='n' jid='a@b' subid='s'><item id='i'/></subscribe></pubsub></iq>"_s
        << u"<iq id=\"x\" type=\"set\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
           "<subscribe jid=\"a@b\" node=\"n\"/></pubsub></iq>"_s;
    // Without a pubsub element nothing changes the default query type, so writing the IQ adds a
    // pubsub element with an empty items query that the input never had.
    QTest::newRow("no pubsub element")
        << u"<iq type='result' id='e'/>"_s
        << u"<iq id=\"e\" type=\"result\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
           "<items/></pubsub></iq>"_s;
}

void tst_PubSubIq::roundTrip()
{
    QFETCH(QString, xml);
    QFETCH(QString, written);

    QCOMPARE(serialize(parsed(xml)), written);
}

void tst_PubSubIq::publish()
{
    KorviElement entry;
    entry.setTagName(u"entry"_s);
    // The namespace is set like an ordinary attribute of the element and comes out as the xmlns
    // declaration of the payload.
    entry.setAttribute(u"xmlns"_s, u"http://www.w3.org/2005/Atom"_s);
    entry.setValue(u"Soliloquy"_s);

    KorviPubSubItem item;
    item.setContents(entry);

    KorviPubSubIq iq;
    iq.setType(KorviIq::Set);
    iq.setId(u"pub1"_s);
    iq.setQueryType(KorviPubSubIq::PublishQuery);
    iq.setQueryNode(u"princely_musings"_s);
    iq.setItems({item});
    QCOMPARE(
        serialize(iq),
        u"<iq id=\"pub1\" type=\"set\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
        "<publish node=\"princely_musings\"><item><entry xmlns=\"http://www.w3.org/2005/Atom\">"
        "Soliloquy</entry></item></publish></pubsub></iq>"_s);

    // The subscription id is only written for subscription queries.
    iq.setSubscriptionId(u"sub"_s);
    // The query is still a publish here. The id is stored all the same, since it appears as soon
    // as the type is switched to SubscriptionQuery below.
    QVERIFY(!serialize(iq).contains(u"subid"_s));
    iq.setQueryType(KorviPubSubIq::SubscriptionQuery);
    QVERIFY(serialize(iq).contains(u"<subscription node=\"princely_musings\" subid=\"sub\"/>"_s));
    // The item set for the publish query must not leak into the subscription element either.
    QVERIFY(!serialize(iq).contains(u"<item"_s));
}

void tst_PubSubIq::unknownQueryKeepsType()
{
    // The default type (items) stays, so the item children are still read.
    const auto iq
        = parsed(u"<iq type='get' id='u'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                 "<configure node='n' jid='a@b'><item id='i1'/></configure></pubsub></iq>"_s);
    // "configure" is not among the names in queryTypes_data(), yet node and jid are still taken
    // from it. An unknown name affects the type alone, not the reading of the attributes.
    QCOMPARE(iq.queryType(), KorviPubSubIq::ItemsQuery);
    QCOMPARE(iq.queryNode(), u"n"_s);
    QCOMPARE(iq.queryJid(), u"a@b"_s);
    QCOMPARE(iq.items().size(), 1);
    QCOMPARE(iq.items().constFirst().id(), u"i1"_s);

    // Query names are matched with their case: "Items" is not "items". Starting from
    // SubscriptionsQuery makes the difference visible, as a match would have changed the type to
    // ItemsQuery.
    KorviPubSubIq subscriptions;
    subscriptions.setQueryType(KorviPubSubIq::SubscriptionsQuery);
    subscriptions.parse(
        xmlToDom(u"<iq type='get' id='u'><pubsub "
                 "xmlns='http://jabber.org/protocol/pubsub'><Items/></pubsub></iq>"_s));
    QCOMPARE(subscriptions.queryType(), KorviPubSubIq::SubscriptionsQuery);
}

void tst_PubSubIq::parseTwiceAppendsItems()
{
    const auto dom = xmlToDom(u"<iq type='result' id='t'><pubsub "
                              "xmlns='http://jabber.org/protocol/pubsub'><items node='n'>"
                              "<item id='1'/><item id='2'/></items></pubsub></iq>"_s);
    KorviPubSubIq iq;
    iq.parse(dom);
    iq.parse(dom);
    // Two items per pass give four, and index 2 is the first item of the second pass, with id "1"
    // again. Duplicates are not merged, so a caller that wants one answer's items alone must parse
    // into a fresh object.
    QCOMPARE(iq.items().size(), 4);
    QCOMPARE(iq.items().at(2).id(), u"1"_s);
}

void tst_PubSubIq::item()
{
    KorviPubSubItem item;
    // An item holds a single payload, its first child element. "first" is kept with its nested
    // child, and "second" is gone from the output below.
    item.parse(
        xmlToDom(u"<item id='x'><first xmlns='urn:a' k='v'><deep/></first><second/></item>"_s));
    QCOMPARE(item.id(), u"x"_s);
    QCOMPARE(item.contents().tagName(), u"first"_s);
    QCOMPARE(item.contents().attribute(u"k"_s), u"v"_s);
    QCOMPARE(serialize(item),
             u"<item id=\"x\"><first k=\"v\" xmlns=\"urn:a\"><deep/></first></item>"_s);

    // Text directly inside an item is not a payload: the contents stay null, and the text is lost
    // when the item is written again.
    KorviPubSubItem empty;
    empty.parse(xmlToDom(u"<item>text only</item>"_s));
    QVERIFY(empty.id().isEmpty());
    QVERIFY(empty.contents().isNull());
    QCOMPARE(serialize(empty), u"<item/>"_s);

    // Copies are independent.
    auto copy = item;
    copy.setId(u"y"_s);
    QCOMPARE(item.id(), u"x"_s);
}

void tst_PubSubIq::recogniser_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    QTest::newRow("pubsub") << u"<iq><pubsub xmlns='http://jabber.org/protocol/pubsub'/></iq>"_s
                            << true;
    // Children with other names are passed over until a pubsub element turns up.
    QTest::newRow("pubsub after other children")
        << u"<iq><x xmlns='urn:a'/><pubsub xmlns='http://jabber.org/protocol/pubsub'/></iq>"_s
        << true;
    QTest::newRow("owner namespace")
        << u"<iq><pubsub xmlns='http://jabber.org/protocol/pubsub#owner'/></iq>"_s << false;
    // The first child called pubsub decides. Its namespace is the owner one, so the answer is
    // false although a matching element follows.
    QTest::newRow("owner first, then pubsub")
        << u"<iq><pubsub xmlns='http://jabber.org/protocol/pubsub#owner'/>"
           "<pubsub xmlns='http://jabber.org/protocol/pubsub'/></iq>"_s
        << false;
    // The namespace alone is not enough; the element has to be called pubsub as well.
    QTest::newRow("no pubsub") << u"<iq><query xmlns='http://jabber.org/protocol/pubsub'/></iq>"_s
                               << false;
    QTest::newRow("empty") << u"<iq/>"_s << false;
}

void tst_PubSubIq::recogniser()
{
    QFETCH(QString, xml);
    QFETCH(bool, recognised);

    QCOMPARE(KorviPubSubIq::isPubSubIq(xmlToDom(xml)), recognised);
}

QTEST_GUILESS_MAIN(tst_PubSubIq)
#include "tst_pubsubiq.moc"
