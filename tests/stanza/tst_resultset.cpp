// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviresultset.h"
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;

namespace {

// Checks how result set queries and replies become XML text and are read back from a DOM tree, and
// which values count as unset. Write tests build an object with query() or reply(), pass it to
// serialize() and compare the text exactly, so the order of child elements matters. Parse tests go
// the other way through xmlToDom() and compare the getters. An unset number is -1 and an unset
// string is null, while an empty, non-null string stands for an element without text. Qt Test
// feeds the rows of a _data slot one by one to the slot it is named after.
template<typename T> QString serialize(const T &value)
{
    QString output;
    QXmlStreamWriter writer(&output);
    value.toXml(&writer);
    return output;
}

// Pass {} for a null string, which writes no element; u""_s is empty but not null and does write
// one.
KorviResultSetQuery query(int index, int max, const QString &after, const QString &before)
{
    KorviResultSetQuery query;
    query.setIndex(index);
    query.setMax(max);
    query.setAfter(after);
    query.setBefore(before);
    return query;
}

// Count comes before index here, while query() starts with index. Both are ints, so swapped
// arguments would compile.
KorviResultSetReply reply(int count, int index, const QString &first, const QString &last)
{
    KorviResultSetReply reply;
    reply.setCount(count);
    reply.setIndex(index);
    reply.setFirst(first);
    reply.setLast(last);
    return reply;
}

} // namespace

// Qt Test runs the private slots, and pairs a test with its data by name: the data slot must be
// the test's name plus _data, or QFETCH finds no columns.
class tst_ResultSet : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writeQuery_data();
    void writeQuery();
    void parseQuery_data();
    void parseQuery();
    void writeReply_data();
    void writeReply();
    void parseReply_data();
    void parseReply();
    void otherNamespaceChangesNothing();
};

void tst_ResultSet::writeQuery_data()
{
    QTest::addColumn<KorviResultSetQuery>("query");
    QTest::addColumn<QString>("xml");

    QTest::newRow("default") << KorviResultSetQuery() << QString();
    // Zero is a real value and must be written, so the code under test can't treat 0 as unset.
    QTest::newRow("max 0") << query(-1, 0, {}, {})
                           << u"<set xmlns=\"http://jabber.org/protocol/rsm\"><max>0</max></set>"_s;
    // -5 differs from the unset value -1, so the query is not null and the set element appears,
    // but the negative max is left out of it.
    QTest::newRow("negative max only")
        << query(-1, -5, {}, {}) << u"<set xmlns=\"http://jabber.org/protocol/rsm\"/>"_s;
    QTest::newRow("last page") << query(-1, 10, {}, u""_s)
                               << u"<set xmlns=\"http://jabber.org/protocol/rsm\"><max>10</max>"
                                  "<before/></set>"_s;
    // Fixes the child order max, after, before, index, and shows that the ampersand in a&b is
    // escaped.
    QTest::newRow("everything")
        << query(3, 10, u"a&b"_s, u"z"_s)
        << u"<set xmlns=\"http://jabber.org/protocol/rsm\"><max>10</max>"
           "<after>a&amp;b</after><before>z</before><index>3</index></set>"_s;
    QTest::newRow("empty after") << query(
        -1, -1, u""_s, {}) << u"<set xmlns=\"http://jabber.org/protocol/rsm\"><after/></set>"_s;
}

void tst_ResultSet::writeQuery()
{
    QFETCH(KorviResultSetQuery, query);
    QFETCH(QString, xml);
    QCOMPARE(serialize(query), xml);
    // A query must be null exactly when it writes nothing; code that skips null queries depends on
    // both sides agreeing.
    QCOMPARE(query.isNull(), xml.isEmpty());
}

void tst_ResultSet::parseQuery_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("before");

    QTest::newRow("set element")
        << u"<set xmlns='http://jabber.org/protocol/rsm'><max>10</max><after>a</after>"
           "<index>4</index></set>"_s
        << 4 << 10 << u"a"_s << QString();
    // The set element may also be a child of the parsed element, and the x element before it must
    // not stop the search. The empty before element has to give an empty, non-null string.
    QTest::newRow("inside a query")
        << u"<query xmlns='urn:xmpp:mam:2'><x xmlns='jabber:x:data'/>"
           "<set xmlns='http://jabber.org/protocol/rsm'><max>5</max><before/></set></query>"_s
        << -1 << 5 << QString() << u""_s;
    QTest::newRow("max not a number")
        << u"<set xmlns='http://jabber.org/protocol/rsm'><max>ten</max></set>"_s << -1 << -1
        << QString() << QString();
    // 2147483648 is one more than the largest 32-bit int, so the conversion fails and max is -1,
    // as for the text "ten".
    QTest::newRow("max out of range")
        << u"<set xmlns='http://jabber.org/protocol/rsm'><max>2147483648</max></set>"_s << -1 << -1
        << QString() << QString();
    QTest::newRow("empty set") << u"<set xmlns='http://jabber.org/protocol/rsm'/>"_s << -1 << -1
                               << QString() << QString();
}

void tst_ResultSet::parseQuery()
{
    QFETCH(QString, xml);
    QFETCH(int, index);
    QFETCH(int, max);
    QFETCH(QString, after);
    QFETCH(QString, before);

    KorviResultSetQuery query;
    query.parse(xmlToDom(xml));
    QCOMPARE(query.index(), index);
    QCOMPARE(query.max(), max);
    QCOMPARE(query.after(), after);
    // QString's == treats null and empty as equal, so only this separate check tells a missing
    // element from an empty one.
    QCOMPARE(query.after().isNull(), after.isNull());
    QCOMPARE(query.before(), before);
    QCOMPARE(query.before().isNull(), before.isNull());
}

void tst_ResultSet::writeReply_data()
{
    QTest::addColumn<KorviResultSetReply>("reply");
    QTest::addColumn<QString>("xml");

    QTest::newRow("default") << KorviResultSetReply() << QString();
    // The index is an attribute of first, so an index of 3 with a null first still needs an empty
    // first element to carry it.
    QTest::newRow("index without first")
        << reply(-1, 3, {}, {})
        << u"<set xmlns=\"http://jabber.org/protocol/rsm\"><first index=\"3\"/></set>"_s;
    QTest::newRow("everything")
        << reply(800, 20, u"item-10"_s, u"item-19"_s)
        << u"<set xmlns=\"http://jabber.org/protocol/rsm\"><first index=\"20\">item-10</first>"
           "<last>item-19</last><count>800</count></set>"_s;
    // A count of 0 describes an empty result and is written; only -1 leaves the element out.
    QTest::newRow("count only") << reply(0, -1, {}, {})
                                << u"<set xmlns=\"http://jabber.org/protocol/rsm\"><count>0</count>"
                                   "</set>"_s;
    QTest::newRow("empty last") << reply(-1, -1, {}, u""_s)
                                << u"<set xmlns=\"http://jabber.org/protocol/rsm\"><last/></set>"_s;
}

void tst_ResultSet::writeReply()
{
    QFETCH(KorviResultSetReply, reply);
    QFETCH(QString, xml);
    QCOMPARE(serialize(reply), xml);
    QCOMPARE(reply.isNull(), xml.isEmpty());
}

void tst_ResultSet::parseReply_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");

    QTest::newRow("full") << u"<set xmlns='http://jabber.org/protocol/rsm'><first index='0'>a"
                             "</first><last>b</last><count>2</count></set>"_s
                          << 2 << 0 << u"a"_s << u"b"_s;
    // A bad index must not cost the rest of the element: index falls to -1 while the text "a" is
    // still read.
    QTest::newRow("bad index") << u"<set xmlns='http://jabber.org/protocol/rsm'>"
                                  "<first index='x'>a</first></set>"_s
                               << -1 << -1 << u"a"_s << QString();
    QTest::newRow("count only in a pubsub element")
        << u"<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
           "<set xmlns='http://jabber.org/protocol/rsm'><count>7</count></set></pubsub>"_s
        << 7 << -1 << QString() << QString();
}

void tst_ResultSet::parseReply()
{
    QFETCH(QString, xml);
    QFETCH(int, count);
    QFETCH(int, index);
    QFETCH(QString, first);
    QFETCH(QString, last);

    KorviResultSetReply reply;
    reply.parse(xmlToDom(xml));
    QCOMPARE(reply.count(), count);
    QCOMPARE(reply.index(), index);
    QCOMPARE(reply.first(), first);
    QCOMPARE(reply.first().isNull(), first.isNull());
    QCOMPARE(reply.last(), last);
    QCOMPARE(reply.last().isNull(), last.isNull());

    // Writing and reading again gives the same values.
    KorviResultSetReply again;
    // serialize() writes a bare set element, so for the pubsub row the first reading finds the set
    // as a child and this one finds it at the root.
    again.parse(xmlToDom(serialize(reply)));
    QCOMPARE(again.count(), count);
    QCOMPARE(again.index(), index);
    QCOMPARE(again.first(), first);
    QCOMPARE(again.last(), last);
}

void tst_ResultSet::otherNamespaceChangesNothing()
{
    // Starts from values that differ from the defaults and from the 9 in the XML, so both a wrong
    // read and a reset to -1 or null would show.
    auto q = query(1, 2, u"a"_s, u"b"_s);
    q.parse(xmlToDom(u"<set xmlns='urn:other'><max>9</max></set>"_s));
    q.parse(xmlToDom(u"<query xmlns='urn:q'><set xmlns='urn:other'><max>9</max></set></query>"_s));
    // With no set element at all, parsing must leave the earlier values alone rather than clear
    // them.
    q.parse(xmlToDom(u"<query xmlns='urn:q'/>"_s));
    QCOMPARE(q.index(), 1);
    QCOMPARE(q.max(), 2);
    QCOMPARE(q.after(), u"a"_s);
    QCOMPARE(q.before(), u"b"_s);

    auto r = reply(1, 2, u"a"_s, u"b"_s);
    r.parse(xmlToDom(u"<set xmlns='urn:other'><count>9</count></set>"_s));
    QCOMPARE(r.count(), 1);
    QCOMPARE(r.index(), 2);
    QCOMPARE(r.first(), u"a"_s);
    QCOMPARE(r.last(), u"b"_s);
}

// The Q_OBJECT class is defined in this source file, so its moc file has to be included after the
// class. No GUI is needed to run the test.
QTEST_GUILESS_MAIN(tst_ResultSet)
#include "tst_resultset.moc"
