// SPDX-License-Identifier: LGPL-2.1-or-later
// Publish-subscribe against a real Prosody, its pubsub component and mod_pep: slixmpp's XEP-0060
// plugin records answers and notifications (tests/data/pubsub/make_fixtures.py), which the
// library reads to what slixmpp read; and the library's own requests, one per kind, are answered
// by the service as they should be.
//
// With KORVI_RECORD_PUBSUB_FIXTURES=1 the recording replaces the fixtures in tests/data/pubsub.
#include "korviprosodyserver.h"
#include "korvipubsubevent.h"
#include "korvipubsubfixtures.h"
#include "korvipubsubiqbase.h"
#include "korvipubsubnodeconfig.h"
#include "korvipubsubsubscribeoptions.h"
#include "korvirawsession.h"
#include "korvitestsupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::PubSubIq;
using QueryType = Korvi::Private::PubSubIqBase::QueryType;

namespace {

// Upper bound for one wait in exchange() and for the wait for the retraction notice. The recording
// script has its own, longer limit of 120 seconds, because it does a whole session's work in one
// run.
constexpr int TimeoutMs = 20'000;
const auto Service = u"pubsub.localhost"_s;
const auto Node = u"korvi-live"_s;
constexpr QStringView PayloadNs = u"urn:xmpp:korvi:live:0";

// An item with one text payload, as a feature's item class would be written.
class NoteItem : public KorviPubSubBaseItem
{
public:
    QString text;

    // Hides the base class's check instead of overriding it, since a static function can't be
    // virtual; it therefore counts only where it is passed by name, as korviRequests() does. An
    // item without a child element fails, because a null element has no namespace to match.
    static bool isItem(const QDomElement &element)
    {
        return KorviPubSubBaseItem::isItem(element)
            && element.firstChildElement().namespaceURI() == PayloadNs;
    }

protected:
    // QDomElement::text() joins the text of the payload and its descendants, so the name of the
    // payload element is not looked at here.
    void parsePayload(const QDomElement &payload) override { text = payload.text(); }
    void serializePayload(QXmlStreamWriter *writer) const override
    {
        writer->writeStartElement(u"note"_s);
        // Must come after the start element and before the text: the writer then puts the xmlns on
        // the still open "note" tag. isItem() looks for this namespace when the item is read back.
        writer->writeDefaultNamespace(PayloadNs.toString());
        writer->writeCharacters(text);
        writer->writeEndElement();
    }
};

// Fills in what the requests below have in common. The item class matters only for queries that
// carry items, so the others take the base class. Passing {} as the node replaces the default with
// a null string, which is how korviRequests() asks for a node without naming one.
template<typename T = KorviPubSubBaseItem>
PubSubIq<T> request(QueryType type, KorviIq::Type iqType, const QString &node = Node)
{
    PubSubIq<T> iq;
    iq.setType(iqType);
    iq.setTo(Service);
    iq.setQueryType(type);
    iq.setQueryNode(node);
    return iq;
}

} // namespace

// The two tests share one server, which initTestCase() starts before either runs; if that fails,
// Qt Test skips them. Within korviRequests() the steps build on each other: a failed check leaves
// the function, so nothing later runs against a node in an unexpected state.
class tst_PubSubProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void recordedFixtures();
    void korviRequests();

private:
    // Sends the request and reads the answer, which must be a result.
    template<typename T> std::optional<PubSubIq<T>> exchange(const PubSubIq<T> &iq);

    // Declared before the session, which is constructed from it, so that the session is destroyed
    // first and the server outlives it.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviTest::RawSession> m_session;
};

void tst_PubSubProsody::initTestCase()
{
    // Node creation on the component is for its admins.
    m_server.addGlobalConfig(u"admins = { \"alice@localhost\", \"carol@localhost\" }"_s);
    m_server.addComponent(u"pubsub"_s, u"pubsub"_s, u"expose_publisher = true"_s);
    // The configuration, the component and the accounts are in place before start() is called. The
    // password is derived from the user name, and the login in korviRequests() has to follow the
    // same pattern.
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_PubSubProsody::recordedFixtures()
{
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    // An unset variable or one that is not a number reads as 0, so the stored fixtures are
    // overwritten for the value 1 and otherwise left alone; the recording then goes to a directory
    // that disappears with this function.
    const bool replace = qEnvironmentVariableIntValue("KORVI_RECORD_PUBSUB_FIXTURES") == 1;
    const auto directory = replace ? KorviTest::dataPath(u"pubsub"_s) : temporary.path();

    QProcess python;
    python.start(u"/usr/bin/python3"_s,
                 {KorviTest::dataPath(u"pubsub/make_fixtures.py"_s), m_server.host(),
                  QString::number(m_server.c2sPort()), m_server.directory() + u"/ca.crt"_s, Service,
                  directory});
    // Also false when the interpreter could not be started at all. The exit status is checked
    // before the exit code below, because the code means nothing after a crash.
    QVERIFY(python.waitForFinished(120'000));
    QVERIFY2(python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0,
             python.readAllStandardError().constData());

    const auto readings = KorviTest::pubSubFixtureReadings(directory);
    for (const auto &name : KorviTest::pubSubFixtureNames()) {
        KorviTest::checkPubSubFixture(directory, name, readings[name].toObject());
        // A failed comparison inside the helper returns from the helper alone, so the loop has to
        // ask for the failure itself. Stopping here keeps the warning next to the fixture that
        // caused it.
        if (QTest::currentTestFailed()) {
            qWarning("in %s", qPrintable(name));
            return;
        }
    }
    // The loop visits the known names and would pass over a reading recorded under another one;
    // comparing the counts brings that to light.
    QCOMPARE(readings.size(), KorviTest::pubSubFixtureNames().size());
}

template<typename T> std::optional<PubSubIq<T>> tst_PubSubProsody::exchange(const PubSubIq<T> &iq)
{
    const auto answer = m_session->request(Korvi::Private::serializeXml(iq), iq.id(), TimeoutMs);
    // An element without a type attribute fails here just as an error answer does. The caller gets
    // nullopt, which its QVERIFY turns into a failure, and the session's error text goes to the
    // log first.
    if (answer.attribute(u"type"_s) != u"result") {
        qWarning("%s", qPrintable(m_session->errorString()));
        return std::nullopt;
    }
    PubSubIq<T> result;
    result.parse(answer);
    return result;
}

void tst_PubSubProsody::korviRequests()
{
    m_session = std::make_unique<KorviTest::RawSession>(m_server);
    QVERIFY2(m_session->login(u"carol"_s, u"secret-carol"_s, u"korvi"_s),
             qPrintable(m_session->errorString()));
    // Cuts the resource off: a JID such as carol@localhost/korvi becomes carol@localhost, the form
    // compared below with the publisher, the subscriber and the owner.
    const auto carol = m_session->jid().section(u'/', 0, 0);
    // Notifications to the bare JID reach available resources only.
    m_session->send("<presence/>");

    // Creation with a configuration, read back through the owner's configure query.
    KorviPubSubNodeConfig config;
    config.setTitle(u"Korvi live"_s);
    config.setMaxItems(quint64(5));
    config.setAccessModel(KorviPubSubNodeConfig::AccessModel::Open);
    config.setRetractNotificationsEnabled(true);
    auto create = request(QueryType::Create, KorviIq::Set);
    create.setDataForm(config.toDataForm());
    QVERIFY(exchange(create));

    const auto configure = exchange(request(QueryType::Configure, KorviIq::Get));
    QVERIFY(configure && configure->dataForm());
    const auto read = KorviPubSubNodeConfig::fromDataForm(*configure->dataForm());
    QVERIFY(read);
    QCOMPARE(read->title(), u"Korvi live"_s);
    QCOMPARE(read->maxItems(), KorviPubSubNodeConfig::ItemLimit(quint64(5)));
    QCOMPARE(read->accessModel(), KorviPubSubNodeConfig::AccessModel::Open);
    QCOMPARE(read->retractNotificationsEnabled(), true);

    // A change of the configuration is submitted in the configure query.
    KorviPubSubNodeConfig change;
    // The other options stay unset and unset options are not written, so the submitted form holds
    // FORM_TYPE and the title alone.
    change.setTitle(u"Korvi live, renamed"_s);
    auto reconfigure = request(QueryType::Configure, KorviIq::Set);
    reconfigure.setDataForm(change.toDataForm());
    QVERIFY(exchange(reconfigure));

    // Publication with publish options the node meets, then the items with max_items.
    NoteItem note;
    note.setId(u"a"_s);
    note.text = u"Hello"_s;
    NoteItem second;
    second.setId(u"b"_s);
    second.text = u"World"_s;
    // One request per item, "a" before "b", which makes "b" the newest item. The limit of one item
    // in the query further down depends on this order.
    for (const auto &item : {note, second}) {
        KorviPubSubPublishOptions options;
        // Repeats the access model the node was created with. Publish options act as
        // preconditions, so another value here could make the service refuse the publication.
        options.setAccessModel(KorviPubSubNodeConfig::AccessModel::Open);
        auto publish = request<NoteItem>(QueryType::Publish, KorviIq::Set);
        publish.setItems({item});
        publish.setDataForm(options.toDataForm());
        const auto published = exchange(publish);
        QVERIFY(published);
        QCOMPARE(published->queryType(), QueryType::Publish);
        QCOMPARE(published->items().size(), 1);
        QCOMPARE(published->items().constFirst().id(), item.id());
    }
    auto itemsRequest = request<NoteItem>(QueryType::Items, KorviIq::Get);
    itemsRequest.setMaxItems(1);
    const auto items = exchange(itemsRequest);
    QVERIFY(items);
    // The answer is written out again and given to the recogniser with NoteItem's own check, so
    // the payload must survive both parsing and writing to pass.
    QVERIFY(Korvi::Private::PubSubIqBase::isPubSubIq(
        KorviTest::xmlToDom(QString::fromUtf8(Korvi::Private::serializeXml(*items))),
        NoteItem::isItem));
    QCOMPARE(items->items().size(), 1);
    QCOMPARE(items->items().constFirst().id(), u"b"_s);
    QCOMPARE(items->items().constFirst().text, u"World"_s);
    // The publisher is present because initTestCase() turned on expose_publisher for the
    // component.
    QCOMPARE(items->items().constFirst().publisher(), carol);

    // Subscription with its options, and the owner's lists.
    auto subscribe = request(QueryType::Subscribe, KorviIq::Set);
    subscribe.setQueryJid(carol);
    const auto subscribed = exchange(subscribe);
    QVERIFY(subscribed && subscribed->subscription());
    // The request went out as Subscribe, but the answer carries a "subscription" element and is
    // therefore read as another query type.
    QCOMPARE(subscribed->queryType(), QueryType::Subscription);
    QCOMPARE(subscribed->subscription()->state(), KorviPubSubSubscription::State::Subscribed);
    QCOMPARE(subscribed->subscription()->jid(), carol);

    auto optionsRequest = request(QueryType::Options, KorviIq::Get);
    optionsRequest.setQueryJid(carol);
    const auto options = exchange(optionsRequest);
    QVERIFY(options && options->dataForm());
    QVERIFY(KorviPubSubSubscribeOptions::fromDataForm(*options->dataForm()));
    KorviPubSubSubscribeOptions wanted;
    wanted.setBodyIncluded(true);
    auto setOptions = request(QueryType::Options, KorviIq::Set);
    setOptions.setQueryJid(carol);
    setOptions.setDataForm(wanted.toDataForm());
    QVERIFY(exchange(setOptions));
    // The same query as before, sent again after the change, so the value compared comes from the
    // service and not from the local object.
    const auto changed = exchange(optionsRequest);
    QVERIFY(changed && changed->dataForm());
    QCOMPARE(KorviPubSubSubscribeOptions::fromDataForm(*changed->dataForm())->bodyIncluded(), true);

    const auto affiliations = exchange(request(QueryType::OwnerAffiliations, KorviIq::Get));
    QVERIFY(affiliations);
    QCOMPARE(affiliations->affiliations().size(), 1);
    QCOMPARE(affiliations->affiliations().constFirst().jid(), carol);
    QCOMPARE(affiliations->affiliations().constFirst().type(),
             KorviPubSubAffiliation::Affiliation::Owner);
    const auto subscriptions = exchange(request(QueryType::OwnerSubscriptions, KorviIq::Get));
    QVERIFY(subscriptions);
    QCOMPARE(subscriptions->subscriptions().size(), 1);
    QCOMPARE(subscriptions->subscriptions().constFirst().jid(), carol);

    // Retraction with notification: Carol, the subscriber, is told.
    auto retract = request(QueryType::Retract, KorviIq::Set);
    retract.setRetractNotify(true);
    // An id is enough to retract an item. Item "b" stays on the node until the purge below.
    retract.setItems({KorviPubSubBaseItem(u"a"_s)});
    QVERIFY(exchange(retract));
    const auto notification = m_session->waitFor(
        [](const QDomElement &element) {
            return element.tagName() == u"message" && KorviPubSubEvent<>::isPubSubEvent(element);
        },
        TimeoutMs);
    QVERIFY2(!notification.isNull(), qPrintable(m_session->errorString()));
    KorviPubSubEvent<> event;
    event.parse(notification);
    QCOMPARE(event.eventType(), KorviPubSubEventBase::EventType::Retract);
    QCOMPARE(event.retractIds(), QList<QString> {u"a"_s});

    // The order matters: the subscription and the items can be removed only while the node exists,
    // so the deletion comes last.
    auto unsubscribe = request(QueryType::Unsubscribe, KorviIq::Set);
    unsubscribe.setQueryJid(carol);
    QVERIFY(exchange(unsubscribe));
    QVERIFY(exchange(request(QueryType::Purge, KorviIq::Set)));
    QVERIFY(exchange(request(QueryType::Delete, KorviIq::Set)));

    // An instant node: the answer names it.
    const auto instant = exchange(request(QueryType::Create, KorviIq::Set, {}));
    QVERIFY(instant);
    QCOMPARE(instant->queryType(), QueryType::Create);
    QVERIFY(!instant->queryNode().isEmpty());
}

// No GUI is needed, but a QCoreApplication is, for the process and the network traffic. The moc
// include after it is required because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_PubSubProsody)
#include "tst_pubsubprosody.moc"
