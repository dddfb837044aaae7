// SPDX-License-Identifier: LGPL-2.1-or-later
// Publish-subscribe event notifications.
#include "korvipubsubevent.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QFile>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;
using EventType = KorviPubSubEventBase::EventType;

namespace {

// Children without an xmlns of their own inherit the namespace given to "event", so one argument
// moves the whole event to another namespace. Both placeholders are filled in one arg() call, so a
// percent sign in the event text is not expanded again.
QDomElement message(const QString &event,
                    const QString &ns = u"http://jabber.org/protocol/pubsub#event"_s)
{
    return xmlToDom(u"<message xmlns='jabber:client' from='pubsub.example.org' to='a@example.org' "
                    "id='e1'><event xmlns='%1'>%2</event></message>"_s.arg(ns, event));
}

// Starts from a default-constructed event, so a value that parsing does not touch shows up as the
// default: type Items and an empty node.
KorviPubSubEvent<> parsed(const QDomElement &element, Korvi::SceMode mode = Korvi::AllParts)
{
    KorviPubSubEvent<> event;
    event.parse(element, mode);
    return event;
}

// The written message.
QDomElement written(const KorviPubSubEventBase &event, Korvi::SceMode mode = Korvi::AllParts)
{
    // Goes through toXml() with an explicit mode, which the plain serializeXml() call used in
    // events() does not pass. That lets modes() write a chosen part of the message.
    const auto bytes = Korvi::Private::serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
        [&](QXmlStreamWriter *writer) { event.toXml(writer, mode); }));
    return xmlToDom(QString::fromUtf8(bytes));
}

// The first "event" element of the written message.
QDomElement writtenEvent(const KorviPubSubEventBase &event, Korvi::SceMode mode = Korvi::AllParts)
{
    // Null when no event was written, which modes() relies on for the public part. When an unknown
    // event was kept as well, this is the object's own event, because that one is written first.
    return written(event, mode).firstChildElement(u"event"_s);
}

// Stands in for the check of a typed item class. It asks for the presence of the attribute, so an
// empty id would pass while a missing one does not.
bool hasId(const QDomElement &item)
{
    return item.hasAttribute(u"id"_s);
}

} // namespace

// The data tables store these types in their columns through Qt's meta-type system. The macro
// specialises a template and has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(EventType)
Q_DECLARE_METATYPE(std::optional<EventType>)

class tst_PubSubEvent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A slot whose name ends in _data fills the table for the slot without the ending; that slot
    // then runs once per row.
    void events_data();
    void events();
    void writing_data();
    void writing();
    void modes();
    void notEvents();
};

void tst_PubSubEvent::events_data()
{
    QTest::addColumn<QString>("event");
    // Nothing: the event is refused by the recogniser and by the parser.
    QTest::addColumn<std::optional<EventType>>("type");
    // The recogniser's verdict with hasId() as the item check, kept apart from the type because
    // the parser is more lenient: several rows below are refused by the one and still read by the
    // other.
    QTest::addColumn<bool>("recognised");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QStringList>("itemIds");
    QTest::addColumn<QStringList>("retractIds");
    QTest::addColumn<QString>("redirect");

    const QStringList none;
    QTest::newRow("items")
        << u"<items node='n'><item id='1' publisher='p'/><item id='2'/></items>"_s
        << std::optional(EventType::Items) << true << u"n"_s << QStringList {u"1"_s, u"2"_s} << none
        << QString();
    // One failing item is enough for the recogniser to refuse the event, while the parser keeps
    // both items and gives the second an empty id.
    QTest::newRow("items, one without id")
        << u"<items node='n'><item id='1'/><item/></items>"_s << std::optional(EventType::Items)
        << false << u"n"_s << QStringList {u"1"_s, QString()} << none << QString();
    QTest::newRow("items without node")
        << u"<items><item id='1'/></items>"_s << std::optional(EventType::Items) << false
        << QString() << QStringList {u"1"_s} << none << QString();
    // Without a child there is nothing to mark a retraction, so the type is Items with an empty
    // list.
    QTest::newRow("empty items") << u"<items node='n'/>"_s << std::optional(EventType::Items)
                                 << true << u"n"_s << none << none << QString();
    QTest::newRow("retract") << u"<items node='n'><retract id='1'/><retract id='2'/></items>"_s
                             << std::optional(EventType::Retract) << true << u"n"_s << none
                             << QStringList {u"1"_s, u"2"_s} << QString();
    // hasId() is not applied to "retract" elements. The missing id still takes a place in the
    // list, as an empty string.
    QTest::newRow("retract without id")
        << u"<items node='n'><retract/></items>"_s << std::optional(EventType::Retract) << true
        << u"n"_s << none << QStringList {QString()} << QString();
    // The first child decides between Items and Retract, and children of the other kind are
    // dropped: here "2" appears nowhere, and in the reversed row below it is "1" that is lost.
    QTest::newRow("item first, then retract")
        << u"<items node='n'><item id='1'/><retract id='2'/></items>"_s
        << std::optional(EventType::Items) << true << u"n"_s << QStringList {u"1"_s} << none
        << QString();
    QTest::newRow("retract first, then item")
        << u"<items node='n'><retract id='2'/><item id='1'/></items>"_s
        << std::optional(EventType::Retract) << true << u"n"_s << none << QStringList {u"2"_s}
        << QString();
    // Only "item" children meet the item check.
    QTest::newRow("retract first, then item without id")
        << u"<items node='n'><retract id='2'/><item/></items>"_s
        << std::optional(EventType::Retract) << false << u"n"_s << none << QStringList {u"2"_s}
        << QString();
    QTest::newRow("purge") << u"<purge node='n'/>"_s << std::optional(EventType::Purge) << true
                           << u"n"_s << none << none << QString();
    QTest::newRow("purge without node") << u"<purge/>"_s << std::optional(EventType::Purge) << false
                                        << QString() << none << none << QString();
    // Unlike purge, delete and items, a configuration event is recognised without a node.
    QTest::newRow("configuration without node")
        << u"<configuration/>"_s << std::optional(EventType::Configuration) << true << QString()
        << none << none << QString();
    QTest::newRow("delete") << u"<delete node='n'/>"_s << std::optional(EventType::Delete) << true
                            << u"n"_s << none << none << QString();
    QTest::newRow("delete with redirect")
        << u"<delete node='n'><redirect uri='xmpp:ps.example.org?;node=m'/></delete>"_s
        << std::optional(EventType::Delete) << true << u"n"_s << none << none
        << u"xmpp:ps.example.org?;node=m"_s;
    // The recogniser demands the uri once a redirect is there; the parser reads the event all the
    // same and leaves the redirect empty.
    QTest::newRow("delete with redirect without uri")
        << u"<delete node='n'><redirect/></delete>"_s << std::optional(EventType::Delete) << false
        << u"n"_s << none << none << QString();
    QTest::newRow("delete without node") << u"<delete/>"_s << std::optional(EventType::Delete)
                                         << false << QString() << none << none << QString();
    // The node attribute belongs to the subscription object, not to the event. The event's own
    // node is not touched, so it keeps the "before" that events() constructs it with.
    QTest::newRow("subscription") << u"<subscription node='n' jid='j' subscription='subscribed'/>"_s
                                  << std::optional(EventType::Subscription) << true << u"before"_s
                                  << none << none << QString();
    QTest::newRow("subscription without jid")
        << u"<subscription node='n' subscription='subscribed'/>"_s
        << std::optional(EventType::Subscription) << false << u"before"_s << none << none
        << QString();
    // For the rows without a type events() returns early, so their remaining columns are
    // placeholders that are not compared.
    QTest::newRow("collection") << u"<collection node='n'/>"_s << std::optional<EventType>()
                                << false << QString() << none << none << QString();
    QTest::newRow("no child") << QString() << std::optional<EventType>() << false << QString()
                              << none << none << QString();
    QTest::newRow("text only") << u"hello"_s << std::optional<EventType>() << false << QString()
                               << none << none << QString();
}

void tst_PubSubEvent::events()
{
    QFETCH(QString, event);
    QFETCH(std::optional<EventType>, type);
    QFETCH(bool, recognised);
    QFETCH(QString, node);
    QFETCH(QStringList, itemIds);
    QFETCH(QStringList, retractIds);
    QFETCH(QString, redirect);

    const auto element = message(event);
    QCOMPARE(KorviPubSubEvent<>::isPubSubEvent(element, hasId), recognised);

    // The parser looks at the event table only: an unknown event stays among the unknown
    // payloads and the event type is what it was, never guessed.
    KorviPubSubEvent<> parsedEvent(EventType::Purge, u"before"_s);
    parsedEvent.parse(element);
    QCOMPARE(parsedEvent.from(), u"pubsub.example.org"_s);
    // Rows without a type expect Purge, the type the object was constructed with, since the parser
    // leaves it alone.
    QCOMPARE(parsedEvent.eventType(), type.value_or(EventType::Purge));
    QVERIFY(parsedEvent.extensions().isEmpty());
    // The cast reaches the base class's extensions(), a different list from the one read in the
    // line above: an unknown event is found in this one while the event's own list stays empty.
    const auto unknown = static_cast<const KorviStanza &>(parsedEvent).extensions();
    QCOMPARE(unknown.isEmpty(), type.has_value());
    if (!type) {
        QCOMPARE(parsedEvent.node(), u"before"_s);
        // Kept, it is written back as it came, after the object's own event.
        const auto rewritten = written(parsedEvent);
        // The first "event" is the object's own, a purge of "before"; the one after it is the
        // element that was kept and is compared with the input.
        const auto kept = rewritten.firstChildElement(u"event"_s).nextSiblingElement(u"event"_s);
        QCOMPARE(KorviTest::canonicalXml(kept),
                 KorviTest::canonicalXml(element.firstChildElement()));
        return;
    }
    QCOMPARE(parsedEvent.node(), node);
    QStringList ids;
    for (const auto &item : parsedEvent.items()) {
        ids.append(item.id());
    }
    // A null and an empty QString compare equal, so for an item without an id it makes no
    // difference which of the two the parser stored.
    QCOMPARE(ids, itemIds);
    QCOMPARE(parsedEvent.retractIds(), retractIds);
    QCOMPARE(parsedEvent.redirectUri(), redirect);
    QCOMPARE(parsedEvent.subscription().has_value(), *type == EventType::Subscription);

    // Written back and read again, the event keeps its values.
    KorviPubSubEvent<> reread;
    reread.parse(xmlToDom(QString::fromUtf8(Korvi::Private::serializeXml(parsedEvent))));
    QCOMPARE(reread.eventType(), *type);
    // The node of a subscription event is not written. The object read back starts out with an
    // empty node, so the "before" of the first object is gone.
    QCOMPARE(reread.node(), *type == EventType::Subscription ? QString() : node);
    QCOMPARE(reread.items().size(), itemIds.size());
    QCOMPARE(reread.retractIds(), retractIds);
    QCOMPARE(reread.redirectUri(), redirect);
    QVERIFY(reread.extensions().isEmpty());
}

void tst_PubSubEvent::writing_data()
{
    QTest::addColumn<EventType>("type");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("expected");

    const auto ns = u"http://jabber.org/protocol/pubsub#event"_s;
    // The node attribute is written for a purge even when it is empty. The configuration row below
    // shows the opposite: there an empty node leaves the attribute out.
    QTest::newRow("purge with empty node")
        << EventType::Purge << QString() << u"<event xmlns='%1'><purge node=''/></event>"_s.arg(ns);
    QTest::newRow("configuration with empty node")
        << EventType::Configuration << QString()
        << u"<event xmlns='%1'><configuration><x xmlns='jabber:x:data' type='result'/>"
           "</configuration></event>"_s.arg(ns);
    QTest::newRow("configuration with node")
        << EventType::Configuration << u"n"_s
        << u"<event xmlns='%1'><configuration node='n'><x xmlns='jabber:x:data' "
           "type='result'/></configuration></event>"_s.arg(ns);
    // A deletion writes the items after the redirect, so the item set by writing() turns up here
    // too; the retract ids, the subscription and the form do not.
    QTest::newRow("delete with redirect")
        << EventType::Delete << u"n"_s
        << u"<event xmlns='%1'><delete node='n'><redirect uri='xmpp:r'/><item id='a'/>"
           "</delete></event>"_s.arg(ns);
    QTest::newRow("items")
        << EventType::Items << u"n"_s
        << u"<event xmlns='%1'><items node='n'><item id='a'/></items></event>"_s.arg(ns);
    QTest::newRow("retract")
        << EventType::Retract << u"n"_s
        << u"<event xmlns='%1'><items node='n'><retract id='1'/><retract id='2'/></items>"
           "</event>"_s.arg(ns);
    // The event's node "n" is missing on purpose: the element is written from the subscription
    // object, whose own node and subscription id are empty here and leave no attributes.
    QTest::newRow("subscription")
        << EventType::Subscription << u"n"_s
        << u"<event xmlns='%1'><subscription jid='j' subscription='pending'/></event>"_s.arg(ns);
}

void tst_PubSubEvent::writing()
{
    QFETCH(EventType, type);
    QFETCH(QString, node);
    QFETCH(QString, expected);

    // Every field is set; each type writes only what belongs to it, the form as it is.
    KorviPubSubEvent<> event(type, node);
    QCOMPARE(event.type(), KorviMessage::Normal);
    event.setItems({KorviPubSubBaseItem(u"a"_s)});
    event.setRetractIds({u"1"_s, u"2"_s});
    event.setRedirectUri(u"xmpp:r"_s);
    event.setSubscription(
        KorviPubSubSubscription(u"j"_s, {}, {}, KorviPubSubSubscription::State::Pending));
    // A form without fields is still written, as an empty "x" element of type "result". The two
    // configuration rows expect exactly that.
    event.setConfigurationForm(KorviDataForm(KorviDataForm::Result));
    QCOMPARE(KorviTest::canonicalXml(writtenEvent(event)),
             KorviTest::canonicalXml(xmlToDom(expected)));

    // A subscription event without a subscription is an empty event element.
    if (type == EventType::Subscription) {
        event.setSubscription(std::nullopt);
        QVERIFY(writtenEvent(event).firstChildElement().isNull());
    }
}

void tst_PubSubEvent::modes()
{
    const auto element = message(u"<items node='n'><item id='1'/></items>"_s);

    // The public part neither reads nor writes the event.
    auto event = parsed(element, Korvi::PublicPart);
    QCOMPARE(event.node(), QString());
    QVERIFY(event.items().isEmpty());
    // Writing needs its own object: the one parsed above has an empty node, whereas this purge
    // would certainly have something to show if the public part included events.
    KorviPubSubEvent<> built(EventType::Purge, u"n"_s);
    QVERIFY(writtenEvent(built, Korvi::PublicPart).isNull());

    for (const auto mode : {Korvi::AllParts, Korvi::SensitivePart}) {
        // AllParts and SensitivePart must behave alike here, which places the event in the
        // sensitive part of the message.
        event = parsed(element, mode);
        QCOMPARE(event.node(), u"n"_s);
        QCOMPARE(event.items().size(), 1);
        QVERIFY(!writtenEvent(event, mode).isNull());
    }

    // The rest of the message is read as usual.
    const auto withBody = xmlToDom(
        u"<message xmlns='jabber:client' type='headline'><body>Hi</body><event "
        "xmlns='http://jabber.org/protocol/pubsub#event'><purge node='p'/></event></message>"_s);
    event = parsed(withBody);
    QCOMPARE(event.body(), u"Hi"_s);
    QCOMPARE(event.type(), KorviMessage::Headline);
    QCOMPARE(event.eventType(), EventType::Purge);

    // Copies are independent once written to.
    auto copy = event;
    // Changing the copy must leave the source alone, which would fail if the two shared their data
    // without detaching.
    copy.setNode(u"other"_s);
    QCOMPARE(event.node(), u"p"_s);
}

void tst_PubSubEvent::notEvents()
{
    // A subscription change from the seed inputs.
    QFile seed(KorviTest::dataPath(u"pubsub/seed-event-subscription.xml"_s));
    QVERIFY(seed.open(QIODevice::ReadOnly));
    const auto change = xmlToDom(QString::fromUtf8(seed.readAll()));
    QVERIFY(KorviPubSubEvent<>::isPubSubEvent(change));
    const auto subscription = parsed(change);
    QCOMPARE(subscription.eventType(), EventType::Subscription);
    // The node is given on the subscription element, so it is found in the subscription object,
    // and the event's node stays empty.
    QVERIFY(subscription.node().isEmpty());
    QCOMPARE(subscription.subscription()->node(), u"korvi-fixtures"_s);
    // The half second has to survive parsing. QDateTime compares points in time, so this line does
    // not say in which offset the value is held.
    QCOMPARE(subscription.subscription()->expiry(),
             QDateTime(QDate(2006, 2, 28), QTime(21, 59, 59, 500), Qt::UTC));

    // An "event" in another namespace is an ordinary payload.
    const auto plain = message(u"<items node='n'/>"_s, u"http://jabber.org/protocol/pubsub"_s);
    QVERIFY(!KorviPubSubEvent<>::isPubSubEvent(plain));
    const auto event = parsed(plain);
    // Items is the default type of a fresh object and not something read from the element, whose
    // namespace is the wrong one; the empty node shows the same.
    QCOMPARE(event.eventType(), EventType::Items);
    QVERIFY(event.node().isEmpty());
    // An element in a foreign namespace lands in the event's own extensions, unlike an unknown
    // event in the right namespace, which events() finds in the base class's list.
    QCOMPARE(event.extensions().size(), 1);

    // Only messages are events.
    QVERIFY(!KorviPubSubEvent<>::isPubSubEvent(
        xmlToDom(u"<iq><event xmlns='http://jabber.org/protocol/pubsub#event'><purge "
                 "node='n'/></event></iq>"_s)));
    // The typed recogniser uses the item class's check.
    QVERIFY(KorviPubSubEvent<>::isPubSubEvent(message(u"<items node='n'><item/></items>"_s)));
    // The negation and the comparison with false cancel out, so the event must be recognised:
    // hasId() is asked about "item" children, and "entry" is not one, although it has no id.
    QVERIFY(
        !KorviPubSubEvent<>::isPubSubEvent(message(u"<items node='n'><entry/></items>"_s), hasId)
        == false);
}

QTEST_GUILESS_MAIN(tst_PubSubEvent)
#include "tst_pubsubevent.moc"
