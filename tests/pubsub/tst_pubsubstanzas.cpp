// SPDX-License-Identifier: LGPL-2.1-or-later
// The publish-subscribe IQ with its items, affiliations and subscriptions.
#include "korvipubsubiqbase.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QElapsedTimer>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::PubSubIq;
using Korvi::Private::PubSubIqBase;
using KorviTest::xmlToDom;
using QueryType = PubSubIqBase::QueryType;
using Affiliation = KorviPubSubAffiliation::Affiliation;
using State = KorviPubSubSubscription::State;
using Support = KorviPubSubSubscription::ConfigurationSupport;

namespace {

// The namespace is half of a query's identity here: "affiliations", "default" and "subscriptions"
// stand for different query types under Plain and Owner, and the recogniser asks for different
// attributes in the two.
const auto Plain = u"http://jabber.org/protocol/pubsub"_s;
const auto Owner = u"http://jabber.org/protocol/pubsub#owner"_s;

// Works for whatever serializeXml takes, here IQs, items, affiliations and subscriptions. The
// result is the exact text, so a test that compares it with a literal also fixes the order of the
// attributes.
template<typename T> QString write(const T &element)
{
    return QString::fromUtf8(Korvi::Private::serializeXml(element));
}

// The payload of a written IQ, parsed.
QDomElement payloadOf(const PubSubIqBase &iq)
{
    // Writes the IQ and parses the text again, then takes the first child element, which is
    // "pubsub". The attributes of the IQ itself thereby stay out of the comparison.
    return xmlToDom(write(iq)).firstChildElement();
}

// Starts from a new object, so nothing from an earlier parse is left in the result. Tests about
// kept, dropped or appended state call parse() on an existing object instead.
PubSubIq<> parsed(const QString &xml)
{
    PubSubIq<> iq;
    iq.parse(xmlToDom(xml));
    return iq;
}

// The content is pasted in unescaped, so it must be well-formed XML. It carries no prefix and so
// takes its namespace from "pubsub", unless it declares one itself. Both arguments go in with one
// arg() call, so a "%1" inside the content would not be replaced.
QString iqWith(const QString &ns, const QString &content)
{
    return u"<iq type='result' id='r1'><pubsub xmlns='%1'>%2</pubsub></iq>"_s.arg(ns, content);
}

// An item check that refuses items without an id.
bool hasId(const QDomElement &item)
{
    return item.hasAttribute(u"id"_s);
}

// An item with a text payload in its own namespace.
class NoteItem : public KorviPubSubBaseItem
{
public:
    QString text;
    // Starts as false, so true proves that the hook was called and that it was given a null
    // element.
    bool sawNullPayload = false;

protected:
    void parsePayload(const QDomElement &payload) override
    {
        // No check is needed before reading the text: text() of a null element is an empty string.
        sawNullPayload = payload.isNull();
        text = payload.text();
    }
    void serializePayload(QXmlStreamWriter *writer) const override
    {
        // The namespace is declared on "note", and the "text" child inherits it. The expected
        // string in items() relies on this form.
        Korvi::Private::XmlWriter(writer).write(Korvi::Private::Element {
            u"note", u"urn:example:note", Korvi::Private::TextElement {u"text", text}});
    }
};

} // namespace

// The two types travel through test data columns, which store values by their meta type. The
// optional is a type of its own and has its own declaration.
Q_DECLARE_METATYPE(QueryType)
Q_DECLARE_METATYPE(std::optional<QueryType>)

class tst_PubSubStanzas : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void queryTypes_data();
    void queryTypes();
    void ownerSet();
    void writer_data();
    void writer();
    void numbersAndFlags_data();
    void numbersAndFlags();
    void parsing();
    void itemCheck();
    void largeItemsResult();
    void items();
    void affiliations_data();
    void affiliations();
    void subscriptions_data();
    void subscriptions();
    void subscriptionWriting();
};

// Keeps two answers apart: "type" is what the element's tag is mapped to, "recognised" is whether
// the whole IQ is accepted. They can differ: "configure" in the plain namespace is named Configure
// and still refused.
void tst_PubSubStanzas::queryTypes_data()
{
    QTest::addColumn<QString>("ns");
    QTest::addColumn<QString>("query");
    QTest::addColumn<std::optional<QueryType>>("type");
    QTest::addColumn<bool>("recognised");

    // Each query with a node and a JID, in both namespaces.
    const std::pair<const char *, QueryType> rows[] = {
        {"affiliations", QueryType::Affiliations},
        {"configure", QueryType::Configure},
        {"create", QueryType::Create},
        {"default", QueryType::Default},
        {"delete", QueryType::Delete},
        {"items", QueryType::Items},
        {"options", QueryType::Options},
        {"publish", QueryType::Publish},
        {"purge", QueryType::Purge},
        {"retract", QueryType::Retract},
        {"subscribe", QueryType::Subscribe},
        {"subscription", QueryType::Subscription},
        {"subscriptions", QueryType::Subscriptions},
        {"unsubscribe", QueryType::Unsubscribe},
    };
    // Queries the recogniser refuses in the plain namespace: they belong to the owner.
    const QList<QueryType> ownerOnly = {QueryType::Configure, QueryType::Delete, QueryType::Purge};
    // Fourteen names in two namespaces make 28 rows. Cases with missing or unusual attributes
    // follow below as single rows.
    for (const auto &[name, type] : rows) {
        // Node and JID are both present, so a refusal in these rows cannot come from one of them
        // being missing.
        const auto query = u"<%1 node='n' jid='j@example.org'/>"_s.arg(QLatin1StringView(name));
        // The plain "subscription" row has no "subscription" attribute and is accepted all the
        // same, unlike its owner twin.
        QTest::addRow("%s plain", name)
            << Plain << query << std::optional(type) << !ownerOnly.contains(type);
        // Three names have a separate owner type. The other eleven keep the same type in both
        // namespaces, so "items" under Owner is still expected as Items.
        auto ownerType = type;
        if (type == QueryType::Affiliations) {
            ownerType = QueryType::OwnerAffiliations;
        } else if (type == QueryType::Default) {
            ownerType = QueryType::OwnerDefault;
        } else if (type == QueryType::Subscriptions) {
            ownerType = QueryType::OwnerSubscriptions;
        }
        // An owner-namespace subscription needs its "subscription" attribute.
        QTest::addRow("%s owner", name)
            << Owner << query << std::optional(ownerType) << (type != QueryType::Subscription);
    }

    // A tag outside the known names gives an empty optional, not some default type.
    QTest::newRow("unknown query")
        << Plain << u"<collection node='n'/>"_s << std::optional<QueryType>() << false;
    // With an empty "pubsub" the lookup is handed a null element and has to answer with an empty
    // optional.
    QTest::newRow("no query") << Plain << QString() << std::optional<QueryType>() << false;
    // This row and the next differ in the namespace: listing affiliations as an owner needs a
    // node, while the plain request may leave it out.
    QTest::newRow("owner affiliations without node")
        << Owner << u"<affiliations/>"_s << std::optional(QueryType::OwnerAffiliations) << false;
    QTest::newRow("plain affiliations without node")
        << Plain << u"<affiliations/>"_s << std::optional(QueryType::Affiliations) << true;
    QTest::newRow("owner subscriptions without node")
        << Owner << u"<subscriptions/>"_s << std::optional(QueryType::OwnerSubscriptions) << false;
    QTest::newRow("owner delete without node")
        << Owner << u"<delete/>"_s << std::optional(QueryType::Delete) << false;
    // The tag alone settles the type, so Items is still found; the missing node makes the
    // recogniser refuse.
    QTest::newRow("items without node")
        << Plain << u"<items/>"_s << std::optional(QueryType::Items) << false;
    QTest::newRow("subscribe without jid")
        << Plain << u"<subscribe node='n'/>"_s << std::optional(QueryType::Subscribe) << false;
    // Unlike "delete" and the owner lists above, "configure" is accepted without a node.
    QTest::newRow("configure without node")
        << Owner << u"<configure/>"_s << std::optional(QueryType::Configure) << true;
    // The counterpart of the generated "subscription owner" row: with a known state the element
    // passes, and it needs no node.
    QTest::newRow("owner subscription with state")
        << Owner << u"<subscription jid='j' subscription='pending'/>"_s
        << std::optional(QueryType::Subscription) << true;
    // A missing state is tolerated in the plain namespace, but one that is present must be known.
    // The type does not depend on it.
    QTest::newRow("subscription with unknown state")
        << Plain << u"<subscription jid='j' subscription='maybe'/>"_s
        << std::optional(QueryType::Subscription) << false;
    // The lookup by tag ignores the namespace and still answers Items. A type on its own therefore
    // does not show that an IQ belongs to publish-subscribe; isPubSubIq() has to be asked.
    QTest::newRow("other namespace") << u"urn:example:other"_s << u"<items node='n'/>"_s
                                     << std::optional(QueryType::Items) << false;
}

// Runs a row through three entry points: the type lookup, the recogniser and parse(). The last is
// called for refused IQs too and is still expected to take over the type, so a caller that wants
// the check must make it first.
void tst_PubSubStanzas::queryTypes()
{
    QFETCH(QString, ns);
    QFETCH(QString, query);
    QFETCH(std::optional<QueryType>, type);
    QFETCH(bool, recognised);

    const auto iq = xmlToDom(iqWith(ns, query));
    // The first step down from the IQ reaches "pubsub", the second the query element.
    QCOMPARE(PubSubIqBase::queryTypeFromDomElement(iq.firstChildElement().firstChildElement()),
             type);
    QCOMPARE(PubSubIqBase::isPubSubIq(iq), recognised);

    // An unknown query leaves the object as it was.
    PubSubIq<> parsedIq;
    // Purge serves as the earlier value. For "collection" the row's type is empty, value_or()
    // yields Purge, and the comparison holds if parse() left the type alone.
    parsedIq.setQueryType(QueryType::Purge);
    parsedIq.parse(iq);
    QCOMPARE(parsedIq.queryType(), type.value_or(QueryType::Purge));
}

// Finds the owner types by asking for one value after another, so a type that wrongly joins the
// set is noticed as well as one that drops out.
void tst_PubSubStanzas::ownerSet()
{
    QList<QueryType> owners;
    // The values 0 to 16 cover the seventeen query types this test names. A type added with the
    // value 17 or higher would not be reached until the bound is raised.
    for (int value = 0; value < 17; ++value) {
        if (PubSubIqBase::queryTypeIsOwnerIq(QueryType(value))) {
            owners.append(QueryType(value));
        }
    }
    // Values are appended in ascending order, so the expected list has to follow the order of the
    // enumerators.
    QCOMPARE(owners,
             (QList<QueryType> {QueryType::OwnerAffiliations, QueryType::Configure,
                                QueryType::OwnerDefault, QueryType::Delete, QueryType::Purge,
                                QueryType::OwnerSubscriptions}));
    // Values outside the range, one just past the loop and one far beyond, must give a plain
    // false.
    QVERIFY(!PubSubIqBase::queryTypeIsOwnerIq(QueryType(17)));
    QVERIFY(!PubSubIqBase::queryTypeIsOwnerIq(QueryType(200)));
}

// The "formType" column is the type given to the form before writing, and the payload shows the
// type it is written with. The two often differ, because the type of the IQ and the query have a
// say in it.
void tst_PubSubStanzas::writer_data()
{
    QTest::addColumn<QueryType>("type");
    QTest::addColumn<KorviIq::Type>("iqType");
    QTest::addColumn<KorviDataForm::Type>("formType");
    QTest::addColumn<QString>("payload");

    // The form has no fields, so these rows are about its type and its place in the payload.
    const auto form = u"<x xmlns='jabber:x:data' type='%1'/>"_s;
    // The affiliation's JID is "o" while the query's is "j", so a mix-up of the two would show in
    // the output.
    QTest::newRow("affiliations")
        << QueryType::Affiliations << KorviIq::Result << KorviDataForm::Form
        << u"<pubsub xmlns='%1'><affiliations jid='j' node='n'>"
           "<affiliation affiliation='owner' node='n' jid='o'/></affiliations>"
           "</pubsub>"_s.arg(Plain);
    QTest::newRow("owner affiliations")
        << QueryType::OwnerAffiliations << KorviIq::Get << KorviDataForm::Form
        << u"<pubsub xmlns='%1'><affiliations jid='j' node='n'>"
           "<affiliation affiliation='owner' node='n' jid='o'/></affiliations></pubsub>"_s.arg(
               Owner);
    // In a set, "configure" lets a cancel through. Together with the next row this shows the
    // effect of the IQ type: the same Cancel form is written as "result" once the IQ is a Result.
    QTest::newRow("configure cancel kept")
        << QueryType::Configure << KorviIq::Set << KorviDataForm::Cancel
        << u"<pubsub xmlns='%1'><configure jid='j' node='n'>%2</configure></pubsub>"_s.arg(
               Owner, form.arg(u"cancel"));
    QTest::newRow("configure result")
        << QueryType::Configure << KorviIq::Result << KorviDataForm::Cancel
        << u"<pubsub xmlns='%1'><configure jid='j' node='n'>%2</configure></pubsub>"_s.arg(
               Owner, form.arg(u"result"));
    // The form of "create" goes into a "configure" element beside it, not inside it. Here Cancel
    // is not kept but written as "submit".
    QTest::newRow("create submit")
        << QueryType::Create << KorviIq::Set << KorviDataForm::Cancel
        << u"<pubsub xmlns='%1'><create jid='j' node='n'/><configure>%2</configure></pubsub>"_s.arg(
               Plain, form.arg(u"submit"));
    // A form of type Form in a Get is written as "submit"; in the Result of the next row the same
    // form becomes "result".
    QTest::newRow("default") << QueryType::Default << KorviIq::Get << KorviDataForm::Form
                             << u"<pubsub xmlns='%1'><default jid='j' node='n'>%2</default>"
                                "</pubsub>"_s.arg(Plain, form.arg(u"submit"));
    QTest::newRow("owner default")
        << QueryType::OwnerDefault << KorviIq::Result << KorviDataForm::Form
        << u"<pubsub xmlns='%1'><default jid='j' node='n'>%2</default></pubsub>"_s.arg(
               Owner, form.arg(u"result"));
    // Items, a form and a subscription id are set on this IQ as well, yet the element stays empty
    // except for JID and node.
    QTest::newRow("delete") << QueryType::Delete << KorviIq::Set << KorviDataForm::Form
                            << u"<pubsub xmlns='%1'><delete jid='j' node='n'/></pubsub>"_s.arg(
                                   Owner);
    // The result set follows "items" as a sibling inside "pubsub". Limit and subscription id are
    // attributes of the query.
    QTest::newRow("items") << QueryType::Items << KorviIq::Get << KorviDataForm::Form
                           << u"<pubsub xmlns='%1'><items jid='j' node='n' subid='s' "
                              "max_items='5'><item id='a'/></items>"
                              "<set xmlns='http://jabber.org/protocol/rsm'><first>f</first>"
                              "</set></pubsub>"_s.arg(Plain);
    // Keeps a cancel as "configure" does, and carries the form inside the query element itself.
    QTest::newRow("options") << QueryType::Options << KorviIq::Set << KorviDataForm::Cancel
                             << u"<pubsub xmlns='%1'><options jid='j' node='n' subid='s'>%2"
                                "</options></pubsub>"_s.arg(Plain, form.arg(u"cancel"));
    // The form moves to "publish-options" beside the query, and a type of Form becomes "submit".
    QTest::newRow("publish") << QueryType::Publish << KorviIq::Set << KorviDataForm::Form
                             << u"<pubsub xmlns='%1'><publish jid='j' node='n'><item id='a'/>"
                                "</publish><publish-options>%2</publish-options></pubsub>"_s.arg(
                                    Plain, form.arg(u"submit"));
    QTest::newRow("purge") << QueryType::Purge << KorviIq::Set << KorviDataForm::Form
                           << u"<pubsub xmlns='%1'><purge jid='j' node='n'/></pubsub>"_s.arg(Owner);
    // The items are written as for "publish", but "notify" is added and the form is left out.
    QTest::newRow("retract") << QueryType::Retract << KorviIq::Set << KorviDataForm::Form
                             << u"<pubsub xmlns='%1'><retract jid='j' node='n' notify='true'>"
                                "<item id='a'/></retract></pubsub>"_s.arg(Plain);
    // Cancel becomes "submit" here too, in an "options" element beside the query. The subscription
    // id is not written, whereas "unsubscribe" below does write it.
    QTest::newRow("subscribe") << QueryType::Subscribe << KorviIq::Set << KorviDataForm::Cancel
                               << u"<pubsub xmlns='%1'><subscribe jid='j' node='n'/>"
                                  "<options>%2</options></pubsub>"_s.arg(Plain,
                                                                         form.arg(u"submit"));
    // The stored subscription takes the place of the query element, so the query's own JID "j" and
    // node "n" do not appear.
    QTest::newRow("subscription")
        << QueryType::Subscription << KorviIq::Result << KorviDataForm::Form
        << u"<pubsub xmlns='%1'><subscription jid='s@example.org' subscription='subscribed'/>"
           "</pubsub>"_s.arg(Plain);
    QTest::newRow("subscriptions")
        << QueryType::Subscriptions << KorviIq::Result << KorviDataForm::Form
        << u"<pubsub xmlns='%1'><subscriptions jid='j' node='n'><subscription "
           "jid='s@example.org' subscription='subscribed'/></subscriptions></pubsub>"_s.arg(Plain);
    QTest::newRow("owner subscriptions")
        << QueryType::OwnerSubscriptions << KorviIq::Result << KorviDataForm::Form
        << u"<pubsub xmlns='%1'><subscriptions jid='j' node='n'><subscription "
           "jid='s@example.org' subscription='subscribed'/></subscriptions></pubsub>"_s.arg(Owner);
    QTest::newRow("unsubscribe")
        << QueryType::Unsubscribe << KorviIq::Set << KorviDataForm::Form
        << u"<pubsub xmlns='%1'><unsubscribe jid='j' node='n' subid='s'/></pubsub>"_s.arg(Plain);
}

// Fills one IQ with all the fields below whatever its query type is, so a field written for the
// wrong query shows up as an extra attribute or element.
void tst_PubSubStanzas::writer()
{
    QFETCH(QueryType, type);
    QFETCH(KorviIq::Type, iqType);
    QFETCH(KorviDataForm::Type, formType);
    QFETCH(QString, payload);

    // Every field is set; each query writes only what belongs to it.
    PubSubIq<> iq;
    iq.setType(iqType);
    iq.setQueryType(type);
    iq.setQueryJid(u"j"_s);
    iq.setQueryNode(u"n"_s);
    iq.setSubscriptionId(u"s"_s);
    iq.setMaxItems(5);
    iq.setRetractNotify(true);
    // The one item is expected under "items", "publish" and "retract", and absent from the other
    // payloads.
    iq.setItems({KorviPubSubBaseItem(u"a"_s)});
    iq.setAffiliations({KorviPubSubAffiliation(Affiliation::Owner, u"n"_s, u"o"_s)});
    iq.setSubscriptions({KorviPubSubSubscription(u"s@example.org"_s, {}, {}, State::Subscribed)});
    iq.setDataForm(KorviDataForm(formType));
    KorviResultSetReply continuation;
    // With just the first id set, the result set is expected to hold a single "first" element and
    // no count or last id.
    continuation.setFirst(u"f"_s);
    iq.setItemsContinuation(continuation);

    QCOMPARE(KorviTest::canonicalXml(payloadOf(iq)), KorviTest::canonicalXml(xmlToDom(payload)));

    // Read back, the payload is written the same way.
    PubSubIq<> reread;
    // Compared with the table again and not merely with the first output. A field that is written
    // but not read back, such as max_items='5', would be missing from the second text.
    reread.parse(xmlToDom(write(iq)));
    QCOMPARE(reread.queryType(), type);
    QCOMPARE(KorviTest::canonicalXml(payloadOf(reread)),
             KorviTest::canonicalXml(xmlToDom(payload)));
}

// An empty "maxItems" means that no limit is held. Zero, negative, unreadable and too large
// numbers all end up there, just like a missing attribute.
void tst_PubSubStanzas::numbersAndFlags_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<std::optional<quint32>>("maxItems");
    QTest::addColumn<bool>("notify");

    using Max = std::optional<quint32>;
    QTest::newRow("max 10") << u"<items node='n' max_items='10'/>"_s << Max(10) << false;
    // A limit of zero is not kept as a number; it counts as no limit at all.
    QTest::newRow("max 0") << u"<items node='n' max_items='0'/>"_s << Max() << false;
    QTest::newRow("max -1") << u"<items node='n' max_items='-1'/>"_s << Max() << false;
    QTest::newRow("max abc") << u"<items node='n' max_items='abc'/>"_s << Max() << false;
    QTest::newRow("max empty") << u"<items node='n' max_items=''/>"_s << Max() << false;
    // The largest value a quint32 can hold is still accepted. The next row is one higher and has
    // to be dropped, not cut down to the lower 32 bits.
    QTest::newRow("max 2^32 - 1") << u"<items node='n' max_items='4294967295'/>"_s
                                  << Max(4294967295u) << false;
    QTest::newRow("max 2^32") << u"<items node='n' max_items='4294967296'/>"_s << Max() << false;
    // The attribute is read from "items"; on another query it is ignored even when its number is
    // valid. The last row shows the same for "notify", which belongs to "retract".
    QTest::newRow("max on retract") << u"<retract node='n' max_items='10'/>"_s << Max() << false;
    // Both "1" and "true" switch the flag on. The match is exact, so "TRUE" and "yes" further down
    // leave it off.
    QTest::newRow("notify 1") << u"<retract node='n' notify='1'/>"_s << Max() << true;
    QTest::newRow("notify true") << u"<retract node='n' notify='true'/>"_s << Max() << true;
    QTest::newRow("notify 0") << u"<retract node='n' notify='0'/>"_s << Max() << false;
    QTest::newRow("notify false") << u"<retract node='n' notify='false'/>"_s << Max() << false;
    QTest::newRow("notify TRUE") << u"<retract node='n' notify='TRUE'/>"_s << Max() << false;
    QTest::newRow("notify yes") << u"<retract node='n' notify='yes'/>"_s << Max() << false;
    QTest::newRow("notify on items") << u"<items node='n' notify='true'/>"_s << Max() << false;
}

// Checks the value read and then the attribute written from it, so "notify" given as "1" has to
// come out as "true".
void tst_PubSubStanzas::numbersAndFlags()
{
    QFETCH(QString, query);
    QFETCH(std::optional<quint32>, maxItems);
    QFETCH(bool, notify);

    const auto iq = parsed(iqWith(Plain, query));
    QCOMPARE(iq.maxItems(), maxItems);
    QCOMPARE(iq.retractNotify(), notify);

    // Written back, "max_items" and "notify" appear only when set, "notify" only as "true".
    const auto written = payloadOf(iq).firstChildElement();
    // attribute() returns an empty string for a missing attribute, which is why QString() is
    // expected when there is no limit.
    QCOMPARE(written.attribute(u"max_items"_s), maxItems ? QString::number(*maxItems) : QString());
    QCOMPARE(written.attribute(u"notify"_s), notify ? u"true"_s : QString());
}

// One IQ object is taken through several steps, and later steps build on what earlier ones left in
// it. Assigning the result of parsed() is what starts afresh.
void tst_PubSubStanzas::parsing()
{
    // A subscription followed by options: both the subscription and the form are read; the
    // query's node and JID are not.
    auto iq = parsed(iqWith(Plain,
                            u"<subscription node='n' jid='s@example.org' subid='i' "
                            "subscription='unconfigured'><subscribe-options><required/>"
                            "</subscribe-options></subscription><options>"
                            "<x xmlns='jabber:x:data' type='form'/></options>"_s));
    QCOMPARE(iq.queryType(), QueryType::Subscription);
    // The node "n" in the XML belongs to the subscription and is found there, not on the query.
    QVERIFY(iq.queryNode().isEmpty());
    QVERIFY(iq.subscription());
    QCOMPARE(iq.subscription()->node(), u"n"_s);
    QCOMPARE(iq.subscription()->subId(), u"i"_s);
    // The nested "required" element makes the difference: "subscribe-options" without it would
    // read as Available.
    QCOMPARE(iq.subscription()->configurationSupport(), Support::Required);
    QVERIFY(iq.dataForm());
    QCOMPARE(iq.dataForm()->type(), KorviDataForm::Form);

    // A subscription query without a stored subscription writes an empty "jid" and no form.
    iq.setSubscription(std::nullopt);
    // The single subscription and the list are two views of the same data, so clearing the one
    // empties the other.
    QVERIFY(iq.subscriptions().isEmpty());
    QCOMPARE(KorviTest::canonicalXml(payloadOf(iq)),
             KorviTest::canonicalXml(
                 xmlToDom(u"<pubsub xmlns='%1'><subscription jid=''/></pubsub>"_s.arg(Plain))));

    // A list of three: the single subscription is the first; lists are appended to.
    const auto list = iqWith(Plain,
                             u"<subscriptions><subscription jid='a' subscription='none'/>"
                             "<subscription jid='b' subscription='pending'/><other jid='x'/>"
                             "<subscription jid='c' subscription='subscribed'/></subscriptions>"_s);
    iq = parsed(list);
    // The list has four children, and "other" is skipped, which leaves three.
    QCOMPARE(iq.subscriptions().size(), 3);
    QCOMPARE(iq.subscription()->jid(), u"a"_s);
    iq.parse(xmlToDom(list));
    // The second parse adds its three to the three already there. To replace a list, parse into a
    // new object.
    QCOMPARE(iq.subscriptions().size(), 6);

    // Items without a result set drop a continuation held before; one with a set reads it.
    KorviResultSetReply held;
    held.setCount(3);
    iq.setItemsContinuation(held);
    iq.parse(xmlToDom(iqWith(Plain, u"<items node='n'/>"_s)));
    // For the continuation parse() replaces instead of adding: an items result without a set says
    // that there is none.
    QVERIFY(!iq.itemsContinuation());
    iq.parse(xmlToDom(iqWith(Plain,
                             u"<items node='n'/><set xmlns='http://jabber.org/protocol/rsm'>"
                             "<first index='0'>a</first><last>b</last><count>9</count></set>"_s)));
    QVERIFY(iq.itemsContinuation());
    QCOMPARE(iq.itemsContinuation()->count(), 9);
    QCOMPARE(iq.itemsContinuation()->last(), u"b"_s);

    // The "pubsub" element is found in any namespace; unknown children of the IQ are dropped.
    iq = parsed(u"<iq type='result'><x xmlns='urn:other'/><pubsub xmlns='urn:elsewhere'>"
                "<purge node='p'/></pubsub></iq>"_s);
    // isPubSubIq() refuses a foreign namespace, but parse() goes by the element name and reads the
    // query anyway.
    QCOMPARE(iq.queryType(), QueryType::Purge);
    QCOMPARE(iq.queryNode(), u"p"_s);
    QVERIFY(!write(iq).contains(u"urn:other"));

    // Affiliations the recogniser refuses are skipped.
    iq = parsed(
        iqWith(Owner,
               u"<affiliations node='n'><affiliation jid='a' affiliation='owner'/>"
               "<affiliation jid='b' affiliation='admin'/><affiliation affiliation='member'/>"
               "<affiliation jid='c' affiliation='publish-only'/></affiliations>"_s));
    // Of the four, "admin" is no known affiliation and "member" lacks the JID the owner namespace
    // demands, so the entries for "a" and "c" remain.
    QCOMPARE(iq.affiliations().size(), 2);
    QCOMPARE(iq.affiliations().constLast().type(), Affiliation::PublishOnly);

    // A copy is independent once written to.
    auto copy = iq;
    copy.setQueryNode(u"other"_s);
    QCOMPARE(iq.queryNode(), u"n"_s);
}

void tst_PubSubStanzas::itemCheck()
{
    // Wraps the items in a "publish" with a node, which the recogniser accepts by itself. The
    // outcome then depends on the items and the check passed along.
    const auto withItems = [](const QString &items) {
        return xmlToDom(iqWith(Plain, u"<publish node='n'>%1</publish>"_s.arg(items)));
    };
    // With no items there is nothing to refuse, so the check passes.
    QVERIFY(PubSubIqBase::isPubSubIq(withItems({}), hasId));
    QVERIFY(PubSubIqBase::isPubSubIq(withItems(u"<item id='a'/><item id='b'/>"_s), hasId));
    // A single item that fails is enough to refuse the whole IQ, even after a good one.
    QVERIFY(!PubSubIqBase::isPubSubIq(withItems(u"<item id='a'/><item/>"_s), hasId));
    // The same XML as above without a check: by default an item needs no id.
    QVERIFY(PubSubIqBase::isPubSubIq(withItems(u"<item id='a'/><item/>"_s)));
    // Only "item" children are checked.
    QVERIFY(PubSubIqBase::isPubSubIq(withItems(u"<other/>"_s), hasId));

    // Parsing applies no check.
    const auto iq = parsed(iqWith(Plain, u"<items node='n'><item/><item id='b'/></items>"_s));
    // The item without an id is kept, so a receiver that needs ids has to use the recogniser with
    // a check.
    QCOMPARE(iq.items().size(), 2);
}

void tst_PubSubStanzas::largeItemsResult()
{
    // Parsing time grows linearly with the number of items: ten times the items take far less
    // than a hundred times as long (a walk that rescans earlier items would).
    const auto build = [](int count) {
        // Builds the document before the clock starts, so text and DOM construction do not count
        // towards the measured time.
        QString xml
            = u"<iq type='result' id='big'><pubsub xmlns='%1'><items node='n'>"_s.arg(Plain);
        for (int i = 0; i < count; ++i) {
            // Both "%1" markers take the same number: item 7 gets the id "i7" and the entry text
            // "7".
            xml += u"<item id='i%1' publisher='p@example.org'><entry xmlns='urn:e'>%1</entry>"
                   "</item>"_s.arg(i);
        }
        return xmlToDom(xml + u"</items></pubsub></iq>"_s);
    };
    const auto time = [](const QDomElement &element, int expected) {
        // The shortest of three rounds is kept, because other load on the machine can lengthen a
        // round but not shorten it. Starting at the maximum lets the first round set the value.
        qint64 best = std::numeric_limits<qint64>::max();
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer timer;
            timer.start();
            // A new object per round is needed because parse() may add to lists already there, and
            // the size check expects exactly one document's worth of items.
            PubSubIq<> iq;
            iq.parse(element);
            best = std::min(best, timer.nsecsElapsed());
            // Runs after the time was taken, so it is not measured. The size is compared first,
            // which keeps constLast() away from an empty list, and a mismatch is reported as -1.
            if (iq.items().size() != expected
                || iq.items().constLast().id() != u"i%1"_s.arg(expected - 1)) {
                return qint64(-1);
            }
        }
        return best;
    };
    const auto small = time(build(1000), 1000);
    const auto large = time(build(10000), 10000);
    // Catches the -1 of a wrong result before the ratio is looked at; a negative time would make
    // the comparison below meaningless.
    QVERIFY(small > 0 && large > 0);
    qInfo("1000 items: %lld us, 10000 items: %lld us", small / 1000, large / 1000);
    // Linear growth gives a factor of about 10 and quadratic growth about 100, so 30 separates
    // them with room for noise. If the small run takes 2 ms, the large one must stay below 60 ms.
    QVERIFY2(
        large < 30 * small,
        qPrintable(u"1000 items: %1 us, 10000 items: %2 us"_s.arg(small / 1000).arg(large / 1000)));
}

// Compares written items as exact text, in which "id" comes before "publisher".
void tst_PubSubStanzas::items()
{
    // Empty fields write an empty element; a publisher alone writes only "publisher".
    QCOMPARE(write(KorviPubSubBaseItem()), u"<item/>"_s);
    QCOMPARE(write(KorviPubSubBaseItem({}, u"p@example.org"_s)),
             u"<item publisher=\"p@example.org\"/>"_s);

    // Any element is read for its id; the base item drops the payload.
    KorviPubSubBaseItem item;
    // Neither the tag "retract" nor its namespace keeps parse() from reading the attributes.
    // Writing then produces an "item" without a namespace, whatever was read.
    item.parse(xmlToDom(u"<retract xmlns='urn:x' id='r' publisher='p'><payload/></retract>"_s));
    QCOMPARE(item.id(), u"r"_s);
    QCOMPARE(item.publisher(), u"p"_s);
    QCOMPARE(write(item), u"<item id=\"r\" publisher=\"p\"/>"_s);

    // The tag name decides and the namespace does not matter, while "items" shows that the name
    // has to match in full.
    QVERIFY(KorviPubSubBaseItem::isItem(xmlToDom(u"<item xmlns='urn:any'/>"_s)));
    QVERIFY(!KorviPubSubBaseItem::isItem(xmlToDom(u"<items/>"_s)));

    // Copies share until written.
    auto copy = item;
    copy.setId(u"other"_s);
    QCOMPARE(item.id(), u"r"_s);

    // A subclass reads and writes its payload through the hooks; a missing payload arrives as a
    // null element.
    PubSubIq<NoteItem> iq;
    // The template argument makes the IQ create NoteItem objects, so the overridden hooks run
    // while it parses. With the base item the notes would be dropped.
    iq.parse(xmlToDom(iqWith(Plain,
                             u"<items node='n'><item id='a'><note xmlns='urn:example:note'>"
                             "<text>Hi &amp; bye</text></note></item><item id='b'/></items>"_s)));
    QCOMPARE(iq.items().size(), 2);
    // The entity is resolved on reading and escaped again on writing, as the comparison at the end
    // shows.
    QCOMPARE(iq.items()[0].text, u"Hi & bye"_s);
    QVERIFY(!iq.items()[0].sawNullPayload);
    QVERIFY(iq.items()[1].sawNullPayload);
    QCOMPARE(write(iq.items()[0]),
             u"<item id=\"a\"><note xmlns=\"urn:example:note\"><text>Hi "
             "&amp; bye</text></note></item>"_s);
}

// The "type" column is what parse() yields, also for elements the recogniser refuses. The plain
// namespace requires a node, the owner namespace a JID, and both need a known affiliation.
void tst_PubSubStanzas::affiliations_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<Affiliation>("type");

    QTest::newRow("plain publish-only")
        << u"<affiliation xmlns='%1' node='n' affiliation='publish-only'/>"_s.arg(Plain) << true
        << Affiliation::PublishOnly;
    // An unknown affiliation reads as None, the same as a missing one, so after parse() the two
    // cannot be told apart.
    QTest::newRow("plain admin") << u"<affiliation xmlns='%1' node='n' affiliation='admin'/>"_s.arg(
        Plain) << false << Affiliation::None;
    QTest::newRow("plain without affiliation")
        << u"<affiliation xmlns='%1' node='n'/>"_s.arg(Plain) << false << Affiliation::None;
    QTest::newRow("owner with jid")
        << u"<affiliation xmlns='%1' jid='j' affiliation='outcast'/>"_s.arg(Owner) << true
        << Affiliation::Outcast;
    // The refusal comes from the missing node alone; the affiliation is still read as Member. The
    // next row mirrors this for the owner namespace.
    QTest::newRow("plain with jid, no node")
        << u"<affiliation xmlns='%1' jid='j' affiliation='member'/>"_s.arg(Plain) << false
        << Affiliation::Member;
    QTest::newRow("owner with node, no jid")
        << u"<affiliation xmlns='%1' node='n' affiliation='publisher'/>"_s.arg(Owner) << false
        << Affiliation::Publisher;
    // The element is complete, but affiliations are accepted in the plain and owner namespaces and
    // not in the event one.
    QTest::newRow("event namespace")
        << u"<affiliation xmlns='http://jabber.org/protocol/pubsub#event' node='n' "
           "affiliation='owner'/>"_s
        << false << Affiliation::Owner;
    QTest::newRow("other tag") << u"<affiliations xmlns='%1' node='n' affiliation='owner'/>"_s.arg(
        Plain) << false << Affiliation::Owner;
}

void tst_PubSubStanzas::affiliations()
{
    QFETCH(QString, xml);
    QFETCH(bool, accepted);
    QFETCH(Affiliation, type);

    const auto element = xmlToDom(xml);
    QCOMPARE(KorviPubSubAffiliation::isAffiliation(element), accepted);
    // Starts with values that differ from most rows, so a field missing from the XML has to be
    // cleared. A node left at "old" or a type left at Owner would fail below.
    KorviPubSubAffiliation affiliation(Affiliation::Owner, u"old"_s, u"old"_s);
    affiliation.parse(element);
    QCOMPARE(affiliation.type(), type);
    QCOMPARE(affiliation.node(), element.attribute(u"node"_s));
    QCOMPARE(affiliation.jid(), element.attribute(u"jid"_s));

    // Written back with the affiliation always and the rest when set.
    KorviPubSubAffiliation none;
    QCOMPARE(write(none), u"<affiliation affiliation=\"none\"/>"_s);
}

// What is read depends on the namespace: the node in plain and event, the options in plain, the
// expiry in event. The rows put such parts into the wrong namespace as well and expect them to be
// ignored.
void tst_PubSubStanzas::subscriptions_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<State>("state");
    QTest::addColumn<QString>("node");
    QTest::addColumn<Support>("support");
    QTest::addColumn<QDateTime>("expiry");

    const auto event = u"http://jabber.org/protocol/pubsub#event"_s;
    const QDateTime none;
    // A plain subscription may lack its state, which then reads as Invalid. The owner row below
    // has the same attributes and is refused.
    QTest::newRow("plain without state")
        << u"<subscription xmlns='%1' jid='j' node='n'/>"_s.arg(Plain) << true << State::Invalid
        << u"n"_s << Support::Unavailable << none;
    QTest::newRow("owner without state")
        << u"<subscription xmlns='%1' jid='j' node='n'/>"_s.arg(Owner) << false << State::Invalid
        << QString() << Support::Unavailable << none;
    QTest::newRow("owner with state")
        << u"<subscription xmlns='%1' jid='j' subscription='none'/>"_s.arg(Owner) << true
        << State::None << QString() << Support::Unavailable << none;
    QTest::newRow("unknown state")
        << u"<subscription xmlns='%1' jid='j' subscription='gone'/>"_s.arg(Plain) << false
        << State::Invalid << QString() << Support::Unavailable << none;
    // An empty state is not the same as a missing one: it counts as an unknown value and leads to
    // refusal.
    QTest::newRow("empty state") << u"<subscription xmlns='%1' jid='j' subscription=''/>"_s.arg(
        Plain) << false << State::Invalid
                                 << QString() << Support::Unavailable << none;
    QTest::newRow("without jid") << u"<subscription xmlns='%1' subscription='pending'/>"_s.arg(
        Plain) << false << State::Pending
                                 << QString() << Support::Unavailable << none;
    QTest::newRow("options available")
        << u"<subscription xmlns='%1' jid='j' subscription='subscribed'><subscribe-options/>"
           "</subscription>"_s.arg(Plain)
        << true << State::Subscribed << QString() << Support::Available << none;
    QTest::newRow("options required")
        << u"<subscription xmlns='%1' jid='j' subscription='unconfigured'><subscribe-options>"
           "<required/></subscribe-options></subscription>"_s.arg(Plain)
        << true << State::Unconfigured << QString() << Support::Required << none;
    QTest::newRow("expiry ignored in plain")
        << u"<subscription xmlns='%1' jid='j' expiry='2024-05-06T07:08:09Z'/>"_s.arg(Plain) << true
        << State::Invalid << QString() << Support::Unavailable << none;
    // The offset is converted: 09:08:09 at +02:00 is 07:08:09 in UTC. The options are present but
    // not read in this namespace, so support stays Unavailable.
    QTest::newRow("event with expiry")
        << u"<subscription xmlns='%1' jid='j' node='n' subscription='subscribed' "
           "expiry='2024-05-06T09:08:09+02:00'><subscribe-options/></subscription>"_s.arg(event)
        << true << State::Subscribed << u"n"_s << Support::Unavailable
        << QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    // An unreadable expiry does not refuse the subscription; it leaves the date and time invalid.
    QTest::newRow("event with bad expiry")
        << u"<subscription xmlns='%1' jid='j' expiry='soon'/>"_s.arg(event) << true
        << State::Invalid << QString() << Support::Unavailable << none;
    QTest::newRow("owner ignores node and options")
        << u"<subscription xmlns='%1' jid='j' node='n' subscription='pending'>"
           "<subscribe-options/></subscription>"_s.arg(Owner)
        << true << State::Pending << QString() << Support::Unavailable << none;
    // The state is still read from a foreign namespace even though the recogniser refuses the
    // element.
    QTest::newRow("other namespace")
        << u"<subscription xmlns='urn:x' jid='j' subscription='none'/>"_s << false << State::None
        << QString() << Support::Unavailable << none;
}

// Parses refused elements too, since the columns also say what parse() makes of them. The JID is
// expected as it stands in the XML, empty when missing.
void tst_PubSubStanzas::subscriptions()
{
    QFETCH(QString, xml);
    QFETCH(bool, accepted);
    QFETCH(State, state);
    QFETCH(QString, node);
    QFETCH(Support, support);
    QFETCH(QDateTime, expiry);

    const auto element = xmlToDom(xml);
    QCOMPARE(KorviPubSubSubscription::isSubscription(element), accepted);
    KorviPubSubSubscription subscription;
    subscription.parse(element);
    QCOMPARE(subscription.jid(), element.attribute(u"jid"_s));
    QCOMPARE(subscription.state(), state);
    QCOMPARE(subscription.node(), node);
    QCOMPARE(subscription.configurationSupport(), support);
    QCOMPARE(subscription.expiry(), expiry);
    // Required options count as supported too, so both Available and Required give true.
    QCOMPARE(subscription.isConfigurationSupported(), support != Support::Unavailable);
    // Two independent reasons lead to the same answer: options marked as required, or a state that
    // says configuration is still due.
    QCOMPARE(subscription.isConfigurationRequired(),
             support == Support::Required || state == State::Unconfigured);
}

void tst_PubSubStanzas::subscriptionWriting()
{
    // An empty subscription writes its empty "jid" and no state.
    QCOMPARE(write(KorviPubSubSubscription()), u"<subscription jid=\"\"/>"_s);

    // Unconfigured alone requires configuration without offering it.
    KorviPubSubSubscription unconfigured;
    unconfigured.setState(State::Unconfigured);
    QVERIFY(unconfigured.isConfigurationRequired());
    QVERIFY(!unconfigured.isConfigurationSupported());

    // Every field, in the fixed order; a UTC expiry with whole seconds has no milliseconds.
    KorviPubSubSubscription full(u"j@example.org"_s, u"n"_s, u"s1"_s, State::Subscribed,
                                 Support::Required,
                                 QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC));
    // The order of the text is not that of the constructor, which takes the subscription id before
    // the state. The required support turns into the nested "required" element.
    QCOMPARE(write(full),
             u"<subscription jid=\"j@example.org\" node=\"n\" subscription=\"subscribed\" "
             "subid=\"s1\" expiry=\"2024-05-06T07:08:09Z\"><subscribe-options><required/>"
             "</subscribe-options></subscription>"_s);

    // An event subscription's expiry reads back to the same text.
    const auto text = u"<subscription xmlns='http://jabber.org/protocol/pubsub#event' "
                      "jid='j' expiry='2024-05-06T07:08:09Z'/>"_s;
    KorviPubSubSubscription event;
    event.parse(xmlToDom(text));
    // Looks for the attribute alone, so the rest of the written element is left open here.
    QVERIFY(write(event).contains(u"expiry=\"2024-05-06T07:08:09Z\""));

    // Copies are independent once written to.
    auto copy = full;
    copy.setNode(u"other"_s);
    QCOMPARE(full.node(), u"n"_s);
}

// These tests need an application object but no GUI, so this main function runs them without a
// display.
QTEST_GUILESS_MAIN(tst_PubSubStanzas)
#include "tst_pubsubstanzas.moc"
