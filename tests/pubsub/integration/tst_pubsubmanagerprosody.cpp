// SPDX-License-Identifier: LGPL-2.1-or-later
// The PubSub manager of a real client against Prosody's pubsub component and mod_pep: feature
// discovery, nodes and items, publishing and retracting, subscriptions, affiliations, subscribe
// options and node configuration, and notifications of items that slixmpp publishes, offered to
// an event handler of the client.
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korviprosodyserver.h"
#include "korvipubsubevent.h"
#include "korvipubsubeventhandler.h"
#include "korvipubsubfixtures.h"
#include "korvipubsubmanager.h"
#include "korvipythonpeer.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvitestwait.h"

#include <QJsonObject>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::NoteItem;
using KorviTest::resultOf;

namespace {

// The limit applies to each single wait, not to a whole test, so a test with several requests may
// take longer.
constexpr int TimeoutMs = 20'000;
// This address has to match the component that initTestCase() adds under the name "pubsub".
const auto Service = u"pubsub.localhost"_s;
// Namespace of the payload that slixmpp is told to publish. NoteItem has to recognise it, or the
// text could not be read back from the notification.
const auto PayloadNs = u"urn:example:note"_s;

// Notifications as the handler was offered them.
struct Offered
{
    // The whole element is kept, not just the item, so that a test can parse it after the wait is
    // over.
    QDomElement element;
    QString service;
    QString node;
};

// The first base allows registration with addExtension(), the second supplies the callback for
// PubSub events. Both are needed for the client to offer anything to this object.
class EventRecorder : public KorviClientExtension, public KorviPubSubEventHandler
{
public:
    bool handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                           const QString &nodeName) override
    {
        events.append({element, pubSubService, nodeName});
        // Returning true claims the event as handled, whatever its node is.
        return true;
    }
    QList<Offered> events;
};

// Works for any result variant that has KorviError among its alternatives. The string is empty for
// every other alternative, including InvalidServiceType, so a failed AWAIT_VALUE may print no
// reason.
template<typename Variant> QString errorText(const Variant &result)
{
    if (const auto *error = std::get_if<KorviError>(&result)) {
        return error->description;
    }
    return {};
}

// Waits for the task and checks that it finished with a value of type V.
#define AWAIT_VALUE(V, result)                                                                     \
    QVERIFY2((result).wait(TimeoutMs), "no answer");                                               \
    QVERIFY2(std::holds_alternative<V>(*(result)), qPrintable(errorText(*(result))))

} // namespace

// One server and one connection serve all tests, which run in the order of their declaration.
// Tests that create nodes use names of their own and delete the nodes at the end, so that a later
// test does not find leftovers.
class tst_PubSubManagerProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void features();
    void nodesAndItems();
    void subscriptionsAndConfiguration();
    void notificationsFromSlixmpp();
    void ownPepService();

private:
    // Members are destroyed in reverse order, so declaring the server first makes it outlive the
    // client that is connected to it.
    KorviTest::ProsodyServer m_server;
    std::unique_ptr<KorviClient> m_client;
    // Both pointers refer to extensions registered with the client. They are of use between
    // initTestCase() and cleanupTestCase(), which destroys the client.
    KorviPubSubManager *m_manager = nullptr;
    EventRecorder *m_events = nullptr;
};

void tst_PubSubManagerProsody::initTestCase()
{
    // Node creation on the component is for its admins.
    m_server.addGlobalConfig(u"admins = { \"alice@localhost\" }"_s);
    // The component and the accounts are set up before the server starts.
    m_server.addComponent(u"pubsub"_s, u"pubsub"_s);
    // The password is derived from the name, for example "secret-alice". The logins of the client
    // and of the slixmpp peer repeat these strings and must be changed along with them.
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));

    m_client = std::make_unique<KorviClient>();
    m_manager = new KorviPubSubManager;
    m_events = new EventRecorder;
    // The extensions are added before the connection is made, so that they are in place from the
    // first stanza on.
    QVERIFY(m_client->addExtension(m_manager));
    QVERIFY(m_client->addExtension(m_events));
    QStringList errors;
    QVERIFY2(KorviTest::connectClient(*m_client,
                                      m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s),
                                      TimeoutMs, &errors),
             qPrintable(errors.join(u'\n')));
}

void tst_PubSubManagerProsody::cleanupTestCase()
{
    // Qt Test also calls this function when initTestCase() has failed, possibly before the client
    // was created, hence the check.
    if (m_client) {
        m_client->disconnectFromServer();
    }
    // The client goes first, while the server is still running to take the end of the stream.
    m_client.reset();
    m_server.stop();
}

void tst_PubSubManagerProsody::features()
{
    using Features = QList<QString>;
    const auto pubsub = u"http://jabber.org/protocol/pubsub"_s;

    auto service = resultOf(m_manager->requestFeatures(Service, KorviPubSubManager::PlainService));
    // AWAIT_VALUE contains QVERIFY2, which returns from the calling function on failure. The
    // std::get below it is therefore reached only with the right alternative and cannot throw. For
    // the same reason the macro belongs directly in a test function, not in a lambda or a helper
    // that returns a value.
    AWAIT_VALUE(Features, service);
    // Looking for one feature keeps the test independent of what else the server announces.
    QVERIFY(std::get<Features>(*service).contains(pubsub));

    auto pep = resultOf(m_manager->requestAccountFeatures());
    AWAIT_VALUE(Features, pep);
    QVERIFY(std::get<Features>(*pep).contains(pubsub));

    // The own account is a PEP service, not a plain one; the component is no PEP service.
    auto notPlain = resultOf(m_manager->requestFeatures(m_client->configuration().jidBare(),
                                                        KorviPubSubManager::PlainService));
    // A service of the wrong type is reported by an alternative of its own, not as a KorviError. A
    // caller can thus tell it from a failed request.
    AWAIT_VALUE(KorviPubSubManager::InvalidServiceType, notPlain);
    auto notPep = resultOf(m_manager->requestFeatures(Service, KorviPubSubManager::PepService));
    AWAIT_VALUE(KorviPubSubManager::InvalidServiceType, notPep);
}

void tst_PubSubManagerProsody::nodesAndItems()
{
    const auto node = u"korvi-notes"_s;
    KorviPubSubNodeConfig config;
    config.setTitle(u"Notes"_s);
    // Ten is more than the three items published below, so the service has no cause to drop any of
    // them.
    config.setMaxItems(quint64(10));
    auto created = resultOf(m_manager->createNode(Service, node, config));
    AWAIT_VALUE(Korvi::Success, created);
    auto createdConfig = resultOf(m_manager->requestNodeConfiguration(Service, node));
    AWAIT_VALUE(KorviPubSubNodeConfig, createdConfig);
    // The title was given at creation, so reading it back shows that the configuration went along
    // with the request.
    QCOMPARE(std::get<KorviPubSubNodeConfig>(*createdConfig).title(), u"Notes"_s);

    // The service invents the name of an instant node. The answer is the only source of it, and it
    // is needed later to find and delete the node.
    auto instant = resultOf(m_manager->createInstantNode(Service));
    AWAIT_VALUE(QString, instant);
    const auto instantName = std::get<QString>(*instant);
    QVERIFY(!instantName.isEmpty());

    // Fresh from the service: the discovery cache holds nothing for it yet.
    auto nodes = resultOf(m_manager->requestNodes(Service));
    AWAIT_VALUE(QList<QString>, nodes);
    QVERIFY(std::get<QList<QString>>(*nodes).contains(node));
    QVERIFY(std::get<QList<QString>>(*nodes).contains(instantName));

    // One item with its own id, one that the service names, then two at once.
    auto first = resultOf(m_manager->publishItem(Service, node, NoteItem(u"a"_s, u"one"_s)));
    AWAIT_VALUE(QString, first);
    QCOMPARE(std::get<QString>(*first), u"a"_s);
    // The id is left empty here. The one in the answer is kept, since the list of ids further down
    // has to contain it.
    auto named = resultOf(m_manager->publishItem(Service, node, NoteItem({}, u"two"_s)));
    AWAIT_VALUE(QString, named);
    const auto namedId = std::get<QString>(*named);
    QVERIFY(!namedId.isEmpty());
    // This call takes a complete request, so the recipient and the node must be set by hand. The
    // object is moved into the call and must not be used afterwards.
    Korvi::Private::PubSubIq<NoteItem> batch;
    batch.setTo(Service);
    batch.setQueryNode(node);
    batch.setItems({NoteItem(u"c"_s, u"three"_s)});
    auto batchIds = resultOf(m_manager->publishItems(std::move(batch)));
    AWAIT_VALUE(QList<QString>, batchIds);
    QCOMPARE(std::get<QList<QString>>(*batchIds), QList<QString> {u"c"_s});

    auto all = resultOf(m_manager->requestItems<NoteItem>(Service, node));
    AWAIT_VALUE(KorviPubSubManager::Items<NoteItem>, all);
    QStringList texts;
    for (const auto &item : std::get<KorviPubSubManager::Items<NoteItem>>(*all).items) {
        texts.append(item.text);
    }
    // The comparison should not depend on the order in which the service lists items. Sorted
    // alphabetically, "three" comes before "two".
    texts.sort();
    QCOMPARE(texts, (QStringList {u"one"_s, u"three"_s, u"two"_s}));

    auto one = resultOf(m_manager->requestItem<NoteItem>(Service, node, u"a"_s));
    AWAIT_VALUE(NoteItem, one);
    QCOMPARE(std::get<NoteItem>(*one).text, u"one"_s);
    QCOMPARE(std::get<NoteItem>(*one).id(), u"a"_s);

    auto ids = resultOf(m_manager->requestItemIds(Service, node));
    AWAIT_VALUE(QList<QString>, ids);
    auto idList = std::get<QList<QString>>(*ids);
    idList.sort();
    // The generated id is unknown beforehand, so its place among "a" and "c" is too. Sorting both
    // lists the same way settles that.
    auto expectedIds = QList<QString> {u"a"_s, u"c"_s, namedId};
    expectedIds.sort();
    QCOMPARE(idList, expectedIds);

    // Retracted with notification; then the service answers with no item.
    auto retracted = resultOf(m_manager->retractItem(Service, node, u"a"_s, true));
    AWAIT_VALUE(Korvi::Success, retracted);
    // An error is the expected outcome, so the wait is checked alone, without AWAIT_VALUE. The
    // answer itself is no failure: the manager turns the missing item into this description.
    auto gone = resultOf(m_manager->requestItem<NoteItem>(Service, node, u"a"_s));
    QVERIFY(gone.wait(TimeoutMs));
    QCOMPARE(errorText(*gone), u"No such item has been found."_s);

    auto purged = resultOf(m_manager->purgeItems(Service, node));
    AWAIT_VALUE(Korvi::Success, purged);
    // Item "c" was not retracted, so its absence can only be due to the purge.
    auto empty = resultOf(m_manager->requestItem<NoteItem>(Service, node, u"c"_s));
    QVERIFY(empty.wait(TimeoutMs));
    QCOMPARE(errorText(*empty), u"No such item has been found."_s);

    for (const auto &name : {node, instantName}) {
        auto deleted = resultOf(m_manager->deleteNode(Service, name));
        AWAIT_VALUE(Korvi::Success, deleted);
    }
    // An error answer is passed on with its stanza error.
    auto again = resultOf(m_manager->deleteNode(Service, node));
    QVERIFY(again.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviError>(*again));
    QCOMPARE(std::get<KorviError>(*again).value<KorviStanza::Error>()->condition(),
             KorviStanza::Error::ItemNotFound);
}

void tst_PubSubManagerProsody::subscriptionsAndConfiguration()
{
    const auto node = u"korvi-subscribed"_s;
    // The bare JID is the subscriber here, and further down also the JID expected as owner of the
    // node.
    const auto own = m_client->configuration().jidBare();
    auto created = resultOf(m_manager->createNode(Service, node));
    AWAIT_VALUE(Korvi::Success, created);

    auto subscribed = resultOf(m_manager->subscribeToNode(Service, node, own));
    AWAIT_VALUE(Korvi::Success, subscribed);
    auto subscriptions = resultOf(m_manager->requestSubscriptions(Service));
    AWAIT_VALUE(QList<KorviPubSubSubscription>, subscriptions);
    const auto list = std::get<QList<KorviPubSubSubscription>>(*subscriptions);
    // Without a node the request covers the whole service, so the list may hold other entries. One
    // entry has to match in node, JID and state together.
    QVERIFY(std::any_of(list.begin(), list.end(), [&](const auto &subscription) {
        return subscription.node() == node && subscription.jid() == own
            && subscription.state() == KorviPubSubSubscription::State::Subscribed;
    }));

    // Subscribe options of the own bare JID: read, changed, read back.
    auto options = resultOf(m_manager->requestSubscribeOptions(Service, node));
    AWAIT_VALUE(KorviPubSubSubscribeOptions, options);
    // The change starts from the options just read, so the other values go back as the service
    // sent them.
    auto changed = std::get<KorviPubSubSubscribeOptions>(*options);
    changed.setBodyIncluded(true);
    auto set = resultOf(m_manager->setSubscribeOptions(Service, node, changed));
    AWAIT_VALUE(Korvi::Success, set);
    auto reread = resultOf(m_manager->requestSubscribeOptions(Service, node));
    AWAIT_VALUE(KorviPubSubSubscribeOptions, reread);
    QCOMPARE(std::get<KorviPubSubSubscribeOptions>(*reread).bodyIncluded(), true);

    auto affiliations = resultOf(m_manager->requestNodeAffiliations(Service, node));
    AWAIT_VALUE(QList<KorviPubSubAffiliation>, affiliations);
    const auto owners = std::get<QList<KorviPubSubAffiliation>>(*affiliations);
    // The account became owner by creating the node. No affiliation was set explicitly.
    QVERIFY(std::any_of(owners.begin(), owners.end(), [&](const auto &affiliation) {
        return affiliation.jid() == own
            && affiliation.type() == KorviPubSubAffiliation::Affiliation::Owner;
    }));
    // Prosody has no handler for the own affiliations in the plain namespace.
    auto ownAffiliations = resultOf(m_manager->requestAffiliations(Service));
    QVERIFY(ownAffiliations.wait(TimeoutMs));
    // Checking for the stanza error shows that the refusal came as an answer from the server and
    // was not made up locally.
    QVERIFY(std::get<KorviError>(*ownAffiliations).value<KorviStanza::Error>());

    // Configuration: read, changed, read back; a cancelled configuration changes nothing.
    auto config = resultOf(m_manager->requestNodeConfiguration(Service, node));
    AWAIT_VALUE(KorviPubSubNodeConfig, config);
    // Unlike the subscribe options, this starts from an empty configuration with just the title
    // set. It shows that a partial form is enough to change one field.
    KorviPubSubNodeConfig change;
    change.setTitle(u"Subscribed"_s);
    auto configured = resultOf(m_manager->configureNode(Service, node, change));
    AWAIT_VALUE(Korvi::Success, configured);
    auto cancelled = resultOf(m_manager->cancelNodeConfiguration(Service, node));
    AWAIT_VALUE(Korvi::Success, cancelled);
    auto readBack = resultOf(m_manager->requestNodeConfiguration(Service, node));
    AWAIT_VALUE(KorviPubSubNodeConfig, readBack);
    // The title was changed before the cancellation, so it also shows that cancelling does not
    // undo a configuration already submitted.
    QCOMPARE(std::get<KorviPubSubNodeConfig>(*readBack).title(), u"Subscribed"_s);

    auto unsubscribed = resultOf(m_manager->unsubscribeFromNode(Service, node, own));
    AWAIT_VALUE(Korvi::Success, unsubscribed);
    // This time the node is given, so an empty list speaks for this node alone.
    auto none = resultOf(m_manager->requestSubscriptions(Service, node));
    AWAIT_VALUE(QList<KorviPubSubSubscription>, none);
    QVERIFY(std::get<QList<KorviPubSubSubscription>>(*none).isEmpty());
    auto deleted = resultOf(m_manager->deleteNode(Service, node));
    AWAIT_VALUE(Korvi::Success, deleted);
}

void tst_PubSubManagerProsody::notificationsFromSlixmpp()
{
    const auto node = u"korvi-open"_s;
    const auto own = m_client->configuration().jidBare();
    KorviPubSubNodeConfig config;
    // Bob has no affiliation with the node. The open model lets him publish to it nevertheless.
    config.setPublishModel(KorviPubSubNodeConfig::PublishModel::Open);
    auto created = resultOf(m_manager->createNode(Service, node, config));
    AWAIT_VALUE(Korvi::Success, created);
    // The subscription has to exist before Bob publishes, as it is what makes the service notify
    // this account.
    auto subscribed = resultOf(m_manager->subscribeToNode(Service, node, own));
    AWAIT_VALUE(Korvi::Success, subscribed);

    KorviTest::PythonPeer bob;
    QVERIFY(m_server.startSlixmppPeer(bob, u"bob@localhost/slix"_s, u"secret-bob"_s));
    // Commands are sent once the peer has reported that it is ready.
    QVERIFY2(!bob.waitFor(u"ready"_s).isEmpty(), qPrintable(bob.output()));
    // Cleared right before the publication, so that an event recorded earlier is not mistaken for
    // the one expected below.
    m_events->events.clear();
    bob.send({{u"do"_s, u"publish"_s},
              {u"service"_s, Service},
              {u"node"_s, node},
              {u"id"_s, u"from-bob"_s},
              {u"payload"_s, u"<note xmlns='%1'>Hello from slixmpp</note>"_s.arg(PayloadNs)}});
    const auto published = bob.take(u"published"_s);
    // The peer reports a refused publication by its error condition. An empty one means that the
    // service accepted the item.
    QVERIFY2(published[u"condition"].toString().isEmpty(), qPrintable(bob.output()));
    QCOMPARE(published[u"id"].toString(), u"from-bob"_s);

    // Bob's report and the notification travel over different connections, so the first does not
    // imply that the second has arrived. It needs a wait of its own.
    QVERIFY2(KorviTest::waitUntil([&] { return !m_events->events.isEmpty(); }, TimeoutMs),
             qPrintable(bob.output()));
    const auto event = m_events->events.first();
    QCOMPARE(event.service, Service);
    QCOMPARE(event.node, node);
    // The handler is given the whole message stanza, and this is also what the parser below takes.
    QCOMPARE(event.element.tagName(), u"message"_s);
    KorviPubSubEvent<NoteItem> parsed;
    parsed.parse(event.element);
    QCOMPARE(parsed.items().size(), 1);
    QCOMPARE(parsed.items().first().id(), u"from-bob"_s);
    QCOMPARE(parsed.items().first().text, u"Hello from slixmpp"_s);

    // The peer is told to quit and awaited, so that its process has ended before the object goes
    // out of scope.
    bob.send({{u"do"_s, u"quit"_s}});
    QVERIFY(bob.waitForFinished());
    auto deleted = resultOf(m_manager->deleteNode(Service, node));
    AWAIT_VALUE(Korvi::Success, deleted);
}

void tst_PubSubManagerProsody::ownPepService()
{
    const auto node = u"urn:example:korvi:pep"_s;

    // PEP creates the node at the first publication.
    auto published = resultOf(m_manager->publishAccountItem(
        node,
        NoteItem(KorviPubSubManager::standardItemIdToString(KorviPubSubManager::Current),
                 u"mine"_s)));
    AWAIT_VALUE(QString, published);
    QCOMPARE(std::get<QString>(*published), u"current"_s);

    // The item is requested by the enum value, not by a string. Getting the text back shows that
    // both ways lead to the same id.
    auto current
        = resultOf(m_manager->requestAccountItem<NoteItem>(node, KorviPubSubManager::Current));
    AWAIT_VALUE(NoteItem, current);
    QCOMPARE(std::get<NoteItem>(*current).text, u"mine"_s);

    auto nodes = resultOf(m_manager->requestAccountNodes());
    AWAIT_VALUE(QList<QString>, nodes);
    // The node is listed although createNode() was never called for it.
    QVERIFY(std::get<QList<QString>>(*nodes).contains(node));

    auto retracted = resultOf(m_manager->retractAccountItem(node, u"current"_s, true));
    AWAIT_VALUE(Korvi::Success, retracted);
    // The node still exists after the retraction. What is missing is the item, so the description
    // is the same as for the component.
    auto gone
        = resultOf(m_manager->requestAccountItem<NoteItem>(node, KorviPubSubManager::Current));
    QVERIFY(gone.wait(TimeoutMs));
    QCOMPARE(errorText(*gone), u"No such item has been found."_s);

    // Removes the node that the publication created, so that the account is left without it.
    auto deleted = resultOf(m_manager->deleteAccountNode(node));
    AWAIT_VALUE(Korvi::Success, deleted);
}

QTEST_GUILESS_MAIN(tst_PubSubManagerProsody)
#include "tst_pubsubmanagerprosody.moc"
