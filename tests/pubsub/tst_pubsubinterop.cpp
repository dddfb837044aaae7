// SPDX-License-Identifier: LGPL-2.1-or-later
// Publish-subscribe against slixmpp as an independent implementation: the library reads the
// stanzas recorded from Prosody to the values slixmpp read from them, and slixmpp reads the
// library's requests and notifications to the values they were built with.
#include "korvipubsubevent.h"
#include "korvipubsubfixtures.h"
#include "korvipubsubiqbase.h"
#include "korvipubsubnodeconfig.h"
#include "korvipubsubsubscribeoptions.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::PubSubIq;
using QueryType = Korvi::Private::PubSubIqBase::QueryType;
using EventType = KorviPubSubEventBase::EventType;

namespace {

// Namespaces expected on the query element. Create, items, publish, retract, subscribe, options
// and unsubscribe are checked against this one, while configure, affiliations, subscriptions,
// delete and purge need the owner one below.
const auto Plain = u"http://jabber.org/protocol/pubsub"_s;
const auto Owner = u"http://jabber.org/protocol/pubsub#owner"_s;

// Smallest item with a payload of its own: one element holding text. The test uses it to follow a
// value from a C++ field through the XML to the reader's JSON.
class EntryItem : public KorviPubSubBaseItem
{
public:
    using KorviPubSubBaseItem::KorviPubSubBaseItem;
    QString text;

protected:
    // Takes the text of whatever payload element it is given, without checking its name or
    // namespace.
    void parsePayload(const QDomElement &payload) override { text = payload.text(); }
    void serializePayload(QXmlStreamWriter *writer) const override
    {
        // The name and namespace here come back from the reader as "{urn:example:entry}entry",
        // which the publish check compares literally, so change both places together.
        Korvi::Private::XmlWriter(writer).writeTextOrEmptyElement(u"entry", u"urn:example:entry",
                                                                  text);
    }
};

EntryItem entry(const QString &id, const QString &text)
{
    EntryItem item(id);
    item.text = text;
    return item;
}

// Builds the part every request shares, leaving callers to add what is special to their query
// type. The node is fixed because checkQuery expects "node1" for each of them. Set is the default
// type, and only the items query passes Get.
PubSubIq<EntryItem> request(QueryType type, KorviIq::Type iqType = KorviIq::Set)
{
    PubSubIq<EntryItem> iq;
    iq.setType(iqType);
    iq.setTo(u"pubsub.example.org"_s);
    iq.setQueryType(type);
    iq.setQueryNode(u"node1"_s);
    return iq;
}

// What slixmpp reads from the stanzas, one JSON object each.
QJsonArray readWithSlixmpp(const QList<QByteArray> &stanzas)
{
    // Removed with its contents when the function returns, so the reader has to be done with the
    // file by then.
    QTemporaryDir directory;
    QFile file(directory.filePath(u"stanzas.xml"_s));
    // Each failure in this function gives an empty array, which the caller's size comparison turns
    // into a test failure.
    if (!file.open(QIODevice::WriteOnly)) {
        return {};
    }
    // A document may have only one root element, so the stanzas are wrapped in one. Its default
    // namespace also applies to any stanza written without a namespace of its own.
    file.write("<fixtures xmlns='jabber:client'>");
    for (const auto &stanza : stanzas) {
        file.write(stanza + '\n');
    }
    file.write("</fixtures>");
    // Closing flushes the buffered bytes to disk. Without it the other process could read a
    // truncated document.
    file.close();

    QProcess python;
    python.start(u"/usr/bin/python3"_s,
                 {KorviTest::dataPath(u"pubsub/read_with_slixmpp.py"_s), file.fileName()});
    // The wait is false both when the process cannot start and when it runs past 60 seconds. The
    // exit code means something only after a normal exit, so the exit status is tested first.
    if (!python.waitForFinished(60'000) || python.exitStatus() != QProcess::NormalExit
        || python.exitCode() != 0) {
        qWarning("slixmpp reader failed: %s", python.readAllStandardError().constData());
        return {};
    }
    // Output that is not valid JSON, or whose top level is not an array, also ends up as an empty
    // array.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

// Finds a form field by its var and returns the first match. With no match, or no form at all, the
// result is an empty object whose "value" reads as an empty string, so comparing it with a
// non-empty text fails.
QJsonObject field(const QJsonValue &form, const QString &var)
{
    for (const auto &entry : form[u"fields"].toArray()) {
        if (entry[u"var"].toString() == var) {
            return entry.toObject();
        }
    }
    return {};
}

} // namespace

// Because Q_OBJECT is used in a source file, the generated moc file has to be included at the end
// of this one.
class tst_PubSubInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsRecordedFixtures_data();
    void readsRecordedFixtures();
    void slixmppReadsKorvi();
};

// Makes one row per fixture name, so a failure is reported under the fixture it belongs to.
void tst_PubSubInterop::readsRecordedFixtures_data()
{
    QTest::addColumn<QString>("name");
    for (const auto &name : KorviTest::pubSubFixtureNames()) {
        QTest::newRow(qPrintable(name)) << name;
    }
}

void tst_PubSubInterop::readsRecordedFixtures()
{
    QFETCH(QString, name);
    const auto directory = KorviTest::dataPath(u"pubsub"_s);
    // The slot runs once per row, but the readings are loaded only on the first run and shared by
    // later ones.
    static const auto readings = KorviTest::pubSubFixtureReadings(directory);
    // Catches a fixture list and a set of readings that differ in number, for example a fixture
    // added without its reading.
    QCOMPARE(readings.size(), KorviTest::pubSubFixtureNames().size());
    KorviTest::checkPubSubFixture(directory, name, readings[name].toObject());
}

// Works in two halves tied together by position: stanzas are appended in a fixed order, then
// read[0] to read[16] are checked in the same order. A stanza inserted in the middle shifts every
// index after it.
void tst_PubSubInterop::slixmppReadsKorvi()
{
    // Used three times: in the create form, in the configure form and, as a result form, in the
    // configuration event.
    KorviPubSubNodeConfig config;
    config.setTitle(u"Korvi's node"_s);
    // Max is a distinct value rather than a number, and is expected in the form as the word "max".
    config.setMaxItems(KorviPubSubNodeConfig::Max {});
    // The enumerator and the wire value differ: Allowlist has to be read back as "whitelist".
    config.setAccessModel(KorviPubSubNodeConfig::AccessModel::Allowlist);
    config.setPersistItems(true);

    QList<QByteArray> stanzas;
    auto create = request(QueryType::Create);
    create.setDataForm(config.toDataForm());
    stanzas.append(Korvi::Private::serializeXml(create));

    auto configure = request(QueryType::Configure);
    configure.setDataForm(config.toDataForm());
    stanzas.append(Korvi::Private::serializeXml(configure));

    auto items = request(QueryType::Items, KorviIq::Get);
    items.setMaxItems(5);
    items.setSubscriptionId(u"sub1"_s);
    // An item with only an id, since the request names the item it wants and has no payload to
    // send.
    items.setItems({EntryItem(u"wanted"_s)});
    KorviResultSetReply page;
    page.setFirst(u"first-id"_s);
    // Continues from a result page whose first id is "first-id"; the reader has to report that id
    // as rsm_first.
    items.setItemsContinuation(page);
    stanzas.append(Korvi::Private::serializeXml(items));

    KorviPubSubPublishOptions publishOptions;
    publishOptions.setAccessModel(KorviPubSubNodeConfig::AccessModel::Presence);
    auto publish = request(QueryType::Publish);
    // The text contains markup characters on purpose. It reads back unchanged only if the writer
    // escapes them, as in "&lt;entry&gt; &amp;".
    publish.setItems({entry(u"one"_s, u"First <entry> & more"_s)});
    publish.setDataForm(publishOptions.toDataForm());
    stanzas.append(Korvi::Private::serializeXml(publish));

    auto retract = request(QueryType::Retract);
    retract.setRetractNotify(true);
    retract.setItems({EntryItem(u"one"_s)});
    stanzas.append(Korvi::Private::serializeXml(retract));

    KorviPubSubSubscribeOptions subscribeOptions;
    subscribeOptions.setBodyIncluded(true);
    // A single state is set, so the show-values field must come back as an array holding just
    // "chat".
    subscribeOptions.setNotificationRules(KorviPubSubSubscribeOptions::PresenceState::Chat);
    auto subscribe = request(QueryType::Subscribe);
    subscribe.setQueryJid(u"me@example.org"_s);
    subscribe.setDataForm(subscribeOptions.toDataForm());
    stanzas.append(Korvi::Private::serializeXml(subscribe));

    auto options = request(QueryType::Options);
    options.setQueryJid(u"me@example.org"_s);
    options.setSubscriptionId(u"sub1"_s);
    options.setDataForm(subscribeOptions.toDataForm());
    stanzas.append(Korvi::Private::serializeXml(options));

    auto affiliations = request(QueryType::OwnerAffiliations);
    // The node argument is left empty here, as the request already names the node.
    affiliations.setAffiliations({KorviPubSubAffiliation(
        KorviPubSubAffiliation::Affiliation::Publisher, {}, u"friend@example.org"_s)});
    stanzas.append(Korvi::Private::serializeXml(affiliations));

    auto subscriptions = request(QueryType::OwnerSubscriptions);
    subscriptions.setSubscriptions({KorviPubSubSubscription(u"friend@example.org"_s, {}, {},
                                                            KorviPubSubSubscription::State::None)});
    stanzas.append(Korvi::Private::serializeXml(subscriptions));

    // The order of this list fixes the indexes: delete is 9, purge 10 and unsubscribe 11. All
    // three get the JID, but it is checked only for unsubscribe.
    for (const auto type : {QueryType::Delete, QueryType::Purge, QueryType::Unsubscribe}) {
        auto iq = request(type);
        iq.setQueryJid(u"me@example.org"_s);
        stanzas.append(Korvi::Private::serializeXml(iq));
    }

    // Notifications start at index 12. This one is typed with EntryItem because it carries a
    // payload, while the later ones use the default item type.
    KorviPubSubEvent<EntryItem> itemsEvent(EventType::Items, u"node1"_s);
    itemsEvent.setFrom(u"pubsub.example.org"_s);
    itemsEvent.setItems({entry(u"one"_s, u"First"_s)});
    stanzas.append(Korvi::Private::serializeXml(itemsEvent));
    KorviPubSubEvent<> retractEvent(EventType::Retract, u"node1"_s);
    retractEvent.setRetractIds({u"one"_s, u"two"_s});
    stanzas.append(Korvi::Private::serializeXml(retractEvent));
    KorviPubSubEvent<> deleteEvent(EventType::Delete, u"node1"_s);
    deleteEvent.setRedirectUri(u"xmpp:pubsub.example.org?;node=node2"_s);
    stanzas.append(Korvi::Private::serializeXml(deleteEvent));
    KorviPubSubEvent<> configurationEvent(EventType::Configuration, u"node1"_s);
    auto result = config.toDataForm();
    // The requests expect a "submit" form, but a notification reports settings already in force,
    // so the copy is changed to a result form before it is attached.
    result.setType(KorviDataForm::Result);
    configurationEvent.setConfigurationForm(result);
    stanzas.append(Korvi::Private::serializeXml(configurationEvent));
    // Uses node "n" instead of "node1", and the last check expects that.
    stanzas.append(Korvi::Private::serializeXml(KorviPubSubEvent<>(EventType::Purge, u"n"_s)));

    // All stanzas go through a single run of the reader, so the Python process starts only once.
    const auto read = readWithSlixmpp(stanzas);
    // Must come before any indexing: the positions below match the stanzas only if the reader
    // returned one object for each.
    QCOMPARE(read.size(), stanzas.size());

    // Checks what the twelve requests have in common. The notifications are not passed to it,
    // since their objects name the child under "element" instead of "query".
    const auto checkQuery = [&](qsizetype index, const QString &ns, const QString &query) {
        QCOMPARE(read[index][u"ns"].toString(), ns);
        QCOMPARE(read[index][u"query"].toString(), query);
        QCOMPARE(read[index][u"node"].toString(), u"node1"_s);
    };
    checkQuery(0, Plain, u"create"_s);
    QCOMPARE(read[0][u"form"][u"type"].toString(), u"submit"_s);
    QCOMPARE(field(read[0][u"form"], u"pubsub#title"_s)[u"value"].toString(), u"Korvi's node"_s);
    QCOMPARE(field(read[0][u"form"], u"pubsub#max_items"_s)[u"value"].toString(), u"max"_s);
    QCOMPARE(field(read[0][u"form"], u"pubsub#access_model"_s)[u"value"].toString(),
             u"whitelist"_s);
    QCOMPARE(field(read[0][u"form"], u"pubsub#persist_items"_s)[u"value"].toString(), u"true"_s);
    // The reader gives FORM_TYPE as an array, unlike the plain string of the title, hence the step
    // through first().
    QCOMPARE(field(read[0][u"form"], u"FORM_TYPE"_s)[u"value"].toArray().first().toString(),
             u"http://jabber.org/protocol/pubsub#node_config"_s);

    checkQuery(1, Owner, u"configure"_s);
    QCOMPARE(read[1][u"form"][u"type"].toString(), u"submit"_s);
    QCOMPARE(field(read[1][u"form"], u"pubsub#title"_s)[u"value"].toString(), u"Korvi's node"_s);

    checkQuery(2, Plain, u"items"_s);
    QCOMPARE(read[2][u"max_items"].toString(), u"5"_s);
    QCOMPARE(read[2][u"subid"].toString(), u"sub1"_s);
    QCOMPARE(read[2][u"items"][0][u"id"].toString(), u"wanted"_s);
    QCOMPARE(read[2][u"rsm_first"].toString(), u"first-id"_s);

    checkQuery(3, Plain, u"publish"_s);
    QCOMPARE(read[3][u"items"][0][u"id"].toString(), u"one"_s);
    QCOMPARE(read[3][u"items"][0][u"payload"][0].toString(), u"{urn:example:entry}entry"_s);
    QCOMPARE(read[3][u"items"][0][u"payload"][1].toString(), u"First <entry> & more"_s);
    QCOMPARE(read[3][u"form"][u"type"].toString(), u"submit"_s);
    QCOMPARE(field(read[3][u"form"], u"FORM_TYPE"_s)[u"value"].toArray().first().toString(),
             u"http://jabber.org/protocol/pubsub#publish-options"_s);
    QCOMPARE(field(read[3][u"form"], u"pubsub#access_model"_s)[u"value"].toString(), u"presence"_s);

    checkQuery(4, Plain, u"retract"_s);
    QCOMPARE(read[4][u"notify"].toBool(), true);
    // For a retract, the items are plain id strings, not objects with an id and payload as in the
    // items and publish queries.
    QCOMPARE(read[4][u"items"][0].toString(), u"one"_s);

    checkQuery(5, Plain, u"subscribe"_s);
    QCOMPARE(read[5][u"jid"].toString(), u"me@example.org"_s);
    QCOMPARE(read[5][u"form"][u"type"].toString(), u"submit"_s);
    QCOMPARE(field(read[5][u"form"], u"pubsub#include_body"_s)[u"value"].toString(), u"true"_s);
    QCOMPARE(field(read[5][u"form"], u"pubsub#show-values"_s)[u"value"].toArray(),
             QJsonArray {u"chat"_s});

    checkQuery(6, Plain, u"options"_s);
    QCOMPARE(read[6][u"subid"].toString(), u"sub1"_s);
    QCOMPARE(field(read[6][u"form"], u"pubsub#include_body"_s)[u"value"].toString(), u"true"_s);

    checkQuery(7, Owner, u"affiliations"_s);
    // Comparing the whole array also fails on an extra entry or a changed order, not just on a
    // wrong value.
    QCOMPARE(read[7][u"entries"],
             QJsonValue(QJsonArray {QJsonArray {u"friend@example.org"_s, u"publisher"_s, u""_s}}));
    checkQuery(8, Owner, u"subscriptions"_s);
    QCOMPARE(read[8][u"entries"],
             QJsonValue(QJsonArray {QJsonArray {u"friend@example.org"_s, u"none"_s}}));
    checkQuery(9, Owner, u"delete"_s);
    checkQuery(10, Owner, u"purge"_s);
    checkQuery(11, Plain, u"unsubscribe"_s);
    QCOMPARE(read[11][u"jid"].toString(), u"me@example.org"_s);

    QCOMPARE(read[12][u"element"].toString(), u"items"_s);
    QCOMPARE(read[12][u"node"].toString(), u"node1"_s);
    QCOMPARE(read[12][u"from"].toString(), u"pubsub.example.org"_s);
    QCOMPARE(read[12][u"items"][0][u"payload"][1].toString(), u"First"_s);
    // Both ids must arrive, in the order they were set.
    QCOMPARE(read[13][u"retracts"], QJsonValue(QJsonArray {u"one"_s, u"two"_s}));
    QCOMPARE(read[14][u"element"].toString(), u"delete"_s);
    QCOMPARE(read[14][u"redirect"].toString(), u"xmpp:pubsub.example.org?;node=node2"_s);
    QCOMPARE(read[15][u"element"].toString(), u"configuration"_s);
    QCOMPARE(read[15][u"form"][u"type"].toString(), u"result"_s);
    QCOMPARE(field(read[15][u"form"], u"pubsub#title"_s)[u"value"].toString(), u"Korvi's node"_s);
    QCOMPARE(read[16][u"element"].toString(), u"purge"_s);
    QCOMPARE(read[16][u"node"].toString(), u"n"_s);
}

// Creates a QCoreApplication rather than a GUI application, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_PubSubInterop)
#include "tst_pubsubinterop.moc"
