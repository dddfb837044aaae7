// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirosteriq.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;
using Item = KorviRosterIq::Item;

// Makes the enum usable as a test column. The macro has to stand outside any namespace and before
// the first use of the type in addColumn or QFETCH.
Q_DECLARE_METATYPE(Item::SubscriptionType)

namespace {

// Takes the complete iq element, unlike a helper for the query alone, because several rows are
// about a missing or foreign query.
KorviRosterIq parseIq(const QString &xml)
{
    KorviRosterIq iq;
    iq.parse(xmlToDom(xml));
    return iq;
}

// Includes the iq element itself, so tests that compare the text must set a fixed id.
QString write(const KorviRosterIq &iq)
{
    return QString::fromUtf8(Korvi::Private::serializeXml(iq));
}

// Writes one item on its own. With declareNamespace the item states the roster namespace itself,
// which it needs outside a roster query. The test slot of the same name hides this function inside
// the class, hence the :: at the calls.
QString writeItem(const Item &item, bool declareNamespace)
{
    return QString::fromUtf8(Korvi::Private::serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *w) {
            item.toXml(w, declareNamespace);
        })));
}

} // namespace

// Most tests come in pairs, with a _data function that fills the table and a function that runs
// once per row. Each pair fixes one direction, reading or writing, and itemRoundTrip joins the
// two.
class tst_RosterIq : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parseQuery_data();
    void parseQuery();
    void parseItem_data();
    void parseItem();
    void writeQuery_data();
    void writeQuery();
    void writeItem_data();
    void writeItem();
    void itemRoundTrip_data();
    void itemRoundTrip();
    void groupsInStableOrder();
    void invalidSubscriptionType();
    void recogniser_data();
    void recogniser();
};

// The version is an optional string because a missing ver attribute and an empty one mean
// different things and must stay apart.
void tst_RosterIq::parseQuery_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("hasQuery");
    QTest::addColumn<std::optional<QString>>("version");
    QTest::addColumn<bool>("mixAnnotate");
    QTest::addColumn<QStringList>("jids");

    // An answer without a query is legal, so hasQuery must report it separately from a query that
    // has no items.
    QTest::newRow("result without query")
        << u"<iq xmlns='jabber:client' type='result' id='r1'/>"_s << false
        << std::optional<QString>() << false << QStringList();
    QTest::newRow("empty query")
        << u"<iq xmlns='jabber:client' type='result' id='r1'><query xmlns='jabber:iq:roster'/></iq>"_s
        << true << std::optional<QString>() << false << QStringList();
    // The empty attribute gives an optional that holds an empty string, not an unset one.
    QTest::newRow("empty version is set")
        << u"<iq xmlns='jabber:client' type='result'><query xmlns='jabber:iq:roster' ver=''/></iq>"_s
        << true << std::optional<QString>(u""_s) << false << QStringList();
    // The items must be returned in document order, since the lists are compared element by
    // element.
    QTest::newRow("versioned result with items")
        << u"<iq xmlns='jabber:client' type='result'><query xmlns='jabber:iq:roster' ver='ver11'>"
           "<item jid='romeo@example.net'/><item jid='mercutio@example.com'/>"
           "</query></iq>"_s
        << true << std::optional<QString>(u"ver11"_s) << false
        << QStringList {u"romeo@example.net"_s, u"mercutio@example.com"_s};
    // The query is found whatever its namespace, its items only in the roster namespace.
    QTest::newRow("query in another namespace")
        << u"<iq xmlns='jabber:client' type='result'><query xmlns='urn:other' ver='7'>"
           "<item jid='a@example.org'/><item xmlns='jabber:iq:roster' jid='b@example.org'/>"
           "</query></iq>"_s
        << true << std::optional<QString>(u"7"_s) << false << QStringList {u"b@example.org"_s};
    QTest::newRow("MIX annotation")
        << u"<iq xmlns='jabber:client' type='get'><query xmlns='jabber:iq:roster'>"
           "<annotate xmlns='urn:xmpp:mix:roster:0'/></query></iq>"_s
        << true << std::optional<QString>() << true << QStringList();
    // Same tag name as in the row before, but it inherits the roster namespace, so it must not
    // switch the annotation on.
    QTest::newRow("annotate in the roster namespace is not MIX")
        << u"<iq xmlns='jabber:client' type='get'><query xmlns='jabber:iq:roster'>"
           "<annotate/></query></iq>"_s
        << true << std::optional<QString>() << false << QStringList();
}

void tst_RosterIq::parseQuery()
{
    QFETCH(QString, xml);
    QFETCH(bool, hasQuery);
    QFETCH(std::optional<QString>, version);
    QFETCH(bool, mixAnnotate);
    QFETCH(QStringList, jids);

    const auto iq = parseIq(xml);
    QCOMPARE(iq.hasQuery(), hasQuery);
    QCOMPARE(iq.versionOpt(), version);
    // The plain accessor folds a missing version into an empty string. Code that has to tell the
    // two apart needs versionOpt().
    QCOMPARE(iq.version(), version.value_or(QString()));
    QCOMPARE(iq.mixAnnotate(), mixAnnotate);
    QStringList parsedJids;
    for (const auto &item : iq.items()) {
        parsedJids.append(item.bareJid());
    }
    QCOMPARE(parsedJids, jids);
}

// Each row is a single item element without its own xmlns. parseItem() wraps it in a roster query,
// from which it takes the namespace.
void tst_RosterIq::parseItem_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<Item::SubscriptionType>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ask");
    QTest::addColumn<bool>("approved");
    QTest::addColumn<QSet<QString>>("groups");
    QTest::addColumn<bool>("mixChannel");
    QTest::addColumn<QString>("participantId");

    QTest::newRow("plain")
        << u"<item jid='j@e.org'/>"_s << Item::NotSet << QString() << QString() << false
        << QSet<QString>() << false << QString();
    QTest::newRow("full")
        << u"<item jid='j@e.org' name='Juliet' subscription='both' ask='subscribe' approved='true'>"
           "<group>Friends</group><group>Lovers</group></item>"_s
        << Item::Both << u"Juliet"_s << u"subscribe"_s << true
        << QSet<QString> {u"Friends"_s, u"Lovers"_s} << false << QString();
    QTest::newRow("remove") << u"<item jid='j@e.org' subscription='remove'/>"_s << Item::Remove
                            << QString() << QString() << false << QSet<QString>() << false
                            << QString();
    // Both spellings of a true XML boolean count, "1" and "true". The next row shows that the
    // comparison is case-sensitive: "True" is read as false.
    QTest::newRow("approved 1") << u"<item jid='j@e.org' approved='1'/>"_s << Item::NotSet
                                << QString() << QString() << true << QSet<QString>() << false
                                << QString();
    QTest::newRow("approved capitalised") << u"<item jid='j@e.org' approved='True'/>"_s
                                          << Item::NotSet << QString() << QString() << false
                                          << QSet<QString>() << false << QString();
    QTest::newRow("approved false") << u"<item jid='j@e.org' approved='false'/>"_s << Item::NotSet
                                    << QString() << QString() << false << QSet<QString>() << false
                                    << QString();
    // Four group elements give a set of two: the second A is a duplicate, the empty element counts
    // as a group with an empty name, and B is ignored for its foreign namespace.
    QTest::newRow("duplicate and empty groups")
        << u"<item jid='j@e.org'><group>A</group><group>A</group><group/>"
           "<group xmlns='urn:other'>B</group></item>"_s
        << Item::NotSet << QString() << QString() << false << QSet<QString> {u"A"_s, QString()}
        << false << QString();
    QTest::newRow("MIX channel")
        << u"<item jid='coven@mix.example.org' subscription='to'>"
           "<channel xmlns='urn:xmpp:mix:roster:0' participant-id='123456'/></item>"_s
        << Item::To << QString() << QString() << false << QSet<QString>() << true << u"123456"_s;
    // The channel element alone marks the contact as a MIX channel. The participant id may be
    // missing and is then empty.
    QTest::newRow("MIX channel without id")
        << u"<item jid='coven@mix.example.org'><channel xmlns='urn:xmpp:mix:roster:0'/></item>"_s
        << Item::NotSet << QString() << QString() << false << QSet<QString>() << true << QString();
}

void tst_RosterIq::parseItem()
{
    QFETCH(QString, item);
    QFETCH(Item::SubscriptionType, type);
    QFETCH(QString, name);
    QFETCH(QString, ask);
    QFETCH(bool, approved);
    QFETCH(QSet<QString>, groups);
    QFETCH(bool, mixChannel);
    QFETCH(QString, participantId);

    const auto iq = parseIq(u"<iq xmlns='jabber:client' type='set'><query xmlns='jabber:iq:roster'>"
                            "%1</query></iq>"_s.arg(item));
    // Checked before constFirst(), which must not be called on an empty list.
    QCOMPARE(iq.items().size(), 1);
    // A copy, so it does not depend on the lifetime of the list that items() returns.
    const auto parsed = iq.items().constFirst();
    // The address differs between the rows and has no column, so only its presence is checked.
    QCOMPARE(parsed.bareJid().isEmpty(), false);
    QCOMPARE(parsed.subscriptionType(), type);
    QCOMPARE(parsed.name(), name);
    QCOMPARE(parsed.subscriptionStatus(), ask);
    QCOMPARE(parsed.isApproved(), approved);
    QCOMPARE(parsed.groups(), groups);
    QCOMPARE(parsed.isMixChannel(), mixChannel);
    QCOMPARE(parsed.mixParticipantId(), participantId);
}

void tst_RosterIq::writeQuery_data()
{
    QTest::addColumn<KorviRosterIq>("iq");
    QTest::addColumn<QString>("xml");

    KorviRosterIq empty;
    // A fixed id makes the text predictable. The type is left alone and shows that "get" is the
    // default.
    empty.setId(u"r1"_s);
    // Written whatever hasQuery says.
    QTest::newRow("default") << empty
                             << u"<iq id=\"r1\" type=\"get\"><query xmlns=\"jabber:iq:roster\"/></iq>"_s;

    // A copy of the first IQ, so it has the same id. An empty version must be written as ver="",
    // as it differs from having none.
    auto versioned = empty;
    versioned.setVersion(u""_s);
    versioned.setMixAnnotate(true);
    // An item without an address still gets its jid attribute, with an empty value. Unset optional
    // attributes are left out instead.
    Item item;
    versioned.addItem(item);
    QTest::newRow("empty version, annotation before items, empty jid")
        << versioned
        << u"<iq id=\"r1\" type=\"get\"><query xmlns=\"jabber:iq:roster\" ver=\"\">"
           "<annotate xmlns=\"urn:xmpp:mix:roster:0\"/><item jid=\"\"/></query></iq>"_s;

    // Undoes each change one by one. The result must equal the untouched IQ, so clearing a value
    // may leave nothing behind.
    auto unset = versioned;
    unset.setVersion(std::nullopt);
    unset.setMixAnnotate(false);
    unset.setItems({});
    QTest::newRow("version unset") << unset
                                   << u"<iq id=\"r1\" type=\"get\"><query xmlns=\"jabber:iq:roster\"/></iq>"_s;
}

void tst_RosterIq::writeQuery()
{
    QFETCH(KorviRosterIq, iq);
    QFETCH(QString, xml);
    QCOMPARE(write(iq), xml);
}

void tst_RosterIq::writeItem_data()
{
    QTest::addColumn<Item>("item");
    QTest::addColumn<bool>("declareNamespace");
    QTest::addColumn<QString>("xml");

    Item item;
    item.setBareJid(u"j@e.org"_s);
    // Only the jid appears: a missing name, type, ask or approval gives no attribute, and approval
    // is not written as "false".
    QTest::newRow("bare") << item << false << u"<item jid=\"j@e.org\"/>"_s;
    QTest::newRow("namespace declared") << item << true
                                        << u"<item xmlns=\"jabber:iq:roster\" jid=\"j@e.org\"/>"_s;

    // Holds every plain attribute at once, to fix their order in the text.
    auto full = item;
    full.setName(u"Juliet"_s);
    full.setSubscriptionType(Item::From);
    full.setSubscriptionStatus(u"subscribe"_s);
    full.setIsApproved(true);
    QTest::newRow("attributes in order")
        << full << false
        << u"<item jid=\"j@e.org\" name=\"Juliet\" subscription=\"from\" ask=\"subscribe\" "
           "approved=\"true\"/>"_s;

    auto channel = item;
    channel.setIsMixChannel(true);
    QTest::newRow("channel without participant id")
        << channel << false
        << u"<item jid=\"j@e.org\"><channel xmlns=\"urn:xmpp:mix:roster:0\"/></item>"_s;
    // The previous row already holds its own copy of the item, so changing channel here does not
    // affect it.
    channel.setMixParticipantId(u"p1"_s);
    QTest::newRow("channel with participant id")
        << channel << false
        << u"<item jid=\"j@e.org\"><channel xmlns=\"urn:xmpp:mix:roster:0\" participant-id=\"p1\"/>"
           "</item>"_s;

    auto group = item;
    // A set with one null string is not an empty set: the group is written as an empty element,
    // the counterpart of the empty group read in parseItem_data().
    group.setGroups({QString()});
    QTest::newRow("empty group") << group << false << u"<item jid=\"j@e.org\"><group/></item>"_s;
}

void tst_RosterIq::writeItem()
{
    QFETCH(Item, item);
    QFETCH(bool, declareNamespace);
    QFETCH(QString, xml);
    // Without the :: the name would find the test slot, which takes no arguments.
    QCOMPARE(::writeItem(item, declareNamespace), xml);
}

void tst_RosterIq::itemRoundTrip_data()
{
    QTest::addColumn<Item::SubscriptionType>("type");
    QTest::addColumn<QString>("wire");

    // None and NotSet are different: None is the explicit word "none" on the wire, while NotSet
    // has no text and no attribute.
    QTest::newRow("none") << Item::None << u"none"_s;
    QTest::newRow("from") << Item::From << u"from"_s;
    QTest::newRow("to") << Item::To << u"to"_s;
    QTest::newRow("both") << Item::Both << u"both"_s;
    QTest::newRow("remove") << Item::Remove << u"remove"_s;
    QTest::newRow("not set") << Item::NotSet << QString();
}

// Writes an item with nearly all its fields set, reads the text back and compares field by field.
// Only the subscription type varies between rows.
void tst_RosterIq::itemRoundTrip()
{
    QFETCH(Item::SubscriptionType, type);
    QFETCH(QString, wire);

    Item item;
    item.setBareJid(u"contact@example.org"_s);
    item.setName(u"Contact"_s);
    item.setSubscriptionType(type);
    item.setIsApproved(true);
    // Includes a name with non-ASCII letters, to cover the conversion to UTF-8 and back.
    item.setGroups({u"Work"_s, u"Friends"_s, u"Ünïcode"_s});
    item.setIsMixChannel(true);
    item.setMixParticipantId(u"xyz"_s);
    QCOMPARE(item.getSubscriptionTypeStr(), wire);

    KorviRosterIq iq;
    iq.setType(KorviIq::Set);
    iq.setVersion(u"v2"_s);
    iq.addItem(item);
    // The IQ goes through its text form, so a field that is written but not read, or the reverse,
    // shows up here.
    const auto back = parseIq(write(iq));
    QCOMPARE(back.versionOpt(), std::optional<QString>(u"v2"_s));
    QCOMPARE(back.items().size(), 1);
    const auto parsed = back.items().constFirst();
    QCOMPARE(parsed.bareJid(), item.bareJid());
    QCOMPARE(parsed.name(), item.name());
    QCOMPARE(parsed.subscriptionType(), type);
    QCOMPARE(parsed.isApproved(), true);
    // Groups are a set: compared as a set, never as text.
    QCOMPARE(parsed.groups(), item.groups());
    QCOMPARE(parsed.isMixChannel(), true);
    QCOMPARE(parsed.mixParticipantId(), u"xyz"_s);
}

void tst_RosterIq::groupsInStableOrder()
{
    // The same groups give the same bytes, however the set was built (its order depends on its
    // history and on the process's hash seed): sorted.
    QStringList names;
    // Forty names make it very unlikely that two differently built sets happen to be iterated in
    // the same order.
    for (int i = 0; i < 40; ++i) {
        names.append(u"group %1"_s.arg(i));
    }
    QSet<QString> forwards(names.cbegin(), names.cend());
    QSet<QString> backwards;
    // The large reservation gives this set a bigger hash table than the other one. Together with
    // the reversed insertion this makes its iteration order differ, although both sets are equal.
    backwards.reserve(1000);
    for (auto it = names.crbegin(); it != names.crend(); ++it) {
        backwards.insert(*it);
    }
    QCOMPARE(forwards, backwards);

    // Id and address are the same on each call, so only the order of the groups could make two
    // results differ.
    const auto written = [](const QSet<QString> &groups) {
        Item item;
        item.setBareJid(u"contact@example.org"_s);
        item.setGroups(groups);
        KorviRosterIq iq;
        iq.setId(u"r1"_s);
        iq.addItem(item);
        return write(iq);
    };
    const auto xml = written(forwards);
    QCOMPARE(written(backwards), xml);
    QStringList order;
    // The first step goes from iq to query, the second from query to the item.
    const auto item = xmlToDom(xml).firstChildElement().firstChildElement();
    for (auto group = item.firstChildElement(u"group"_s); !group.isNull();
         group = group.nextSiblingElement(u"group"_s)) {
        order.append(group.text());
    }
    auto sorted = names;
    // QString's operator< compares code units and not by locale, so the order is the same on every
    // machine. It is not numeric: "group 10" comes before "group 2".
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(order, sorted);
    // Read back and written again: the same bytes.
    QCOMPARE(written(parseIq(xml).items().constFirst().groups()), xml);
}

// Covers values outside the known words and outside the enum. Each must lead to a warning and a
// defined result.
void tst_RosterIq::invalidSubscriptionType()
{
    Item item;
    item.setSubscriptionType(Item::To);
    // Unknown words and other letter case keep the previous type.
    for (const auto &text : {u"pending"_s, u"Both"_s}) {
        // Has to be announced before the call. Each announcement covers one message, and the test
        // fails if that message never comes, so the warning itself is part of the check.
        QTest::ignoreMessage(QtWarningMsg, "KorviRosterIq::Item::setTypeFromStr(): invalid type");
        item.setSubscriptionTypeFromStr(text);
        QCOMPARE(item.subscriptionType(), Item::To);
    }
    // A null string is not an unknown word: it resets the type and must do so without a warning,
    // so none is announced.
    item.setSubscriptionTypeFromStr(QString());
    QCOMPARE(item.subscriptionType(), Item::NotSet);

    // A value outside the enum is written without a subscription attribute.
    item.setBareJid(u"j@e.org"_s);
    item.setSubscriptionType(static_cast<Item::SubscriptionType>(5));
    QTest::ignoreMessage(QtWarningMsg, "KorviRosterIq::Item::getTypeStr(): invalid type");
    QCOMPARE(item.getSubscriptionTypeStr(), QString());
    // Announced a second time because writing the item asks for the text again. A single
    // announcement was used up by the direct call.
    QTest::ignoreMessage(QtWarningMsg, "KorviRosterIq::Item::getTypeStr(): invalid type");
    QCOMPARE(::writeItem(item, false), u"<item jid=\"j@e.org\"/>"_s);

    // A pushed item with an unknown subscription is still read, as NotSet.
    QTest::ignoreMessage(QtWarningMsg, "KorviRosterIq::Item::setTypeFromStr(): invalid type");
    // A new item starts as NotSet, and an unknown word keeps the previous type, so NotSet is what
    // remains. The contact itself must not be lost.
    const auto iq = parseIq(u"<iq xmlns='jabber:client' type='set'><query xmlns='jabber:iq:roster'>"
                            "<item jid='x@e.org' subscription='pending'/></query></iq>"_s);
    QCOMPARE(iq.items().size(), 1);
    QCOMPARE(iq.items().constFirst().subscriptionType(), Item::NotSet);
}

void tst_RosterIq::recogniser_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    QTest::newRow("roster") << u"<iq><query xmlns='jabber:iq:roster'/></iq>"_s << true;
    QTest::newRow("other namespace") << u"<iq><query xmlns='jabber:iq:version'/></iq>"_s << false;
    // Only the first child element is looked at, so a roster query in second place does not count.
    QTest::newRow("not first child")
        << u"<iq><x xmlns='urn:a'/><query xmlns='jabber:iq:roster'/></iq>"_s << false;
    // Without a child there is nothing to inspect, and the answer must simply be false.
    QTest::newRow("no child") << u"<iq/>"_s << false;
}

void tst_RosterIq::recogniser()
{
    QFETCH(QString, xml);
    QFETCH(bool, recognised);
    QCOMPARE(KorviRosterIq::isRosterIq(xmlToDom(xml)), recognised);
}

QTEST_GUILESS_MAIN(tst_RosterIq)
#include "tst_rosteriq.moc"
