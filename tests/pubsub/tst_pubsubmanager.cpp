// SPDX-License-Identifier: LGPL-2.1-or-later
// The PubSub manager inside a client that is not connected: the requests it writes (read from
// what the client tries to send, which its socket logs), what it makes of the answers fed to the
// client's IQ tracker, the discovery-based lists, and the dispatch of event notifications to the
// handlers among the client's extensions.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoverymanager.h"
#include "korvimessage.h"
#include "korvimessagehandler.h"
#include "korvioutgoingclient.h"
#include "korvipubsubeventhandler.h"
#include "korvipubsubfixtures.h"
#include "korvipubsubmanager.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"

#include <QTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using KorviTest::canonicalXml;
using KorviTest::NoteItem;
using KorviTest::xmlToDom;

namespace {

// The bare JID has to remain the full JID without its resource. Operations on the own account are
// expected to go to the bare form, and answers are addressed to the full one.
const QString OwnJid = u"alice@example.org/desk"_s;
const QString OwnBareJid = u"alice@example.org"_s;
const QString Service = u"pubsub.example.org"_s;

// Outcomes as text, so that one table can hold the results of every operation.
QString describe(const KorviError &error)
{
    // The prefix keeps an error apart from a string result, which is put in quotes. The wording
    // matters beyond display: answers() compares the expected text with "error: Gone" to decide
    // which type of IQ to feed in.
    return u"error: "_s + error.description;
}
QString describe(const Korvi::Success &)
{
    return u"success"_s;
}
QString describe(const KorviPubSubManager::InvalidServiceType &)
{
    return u"invalid service type"_s;
}
QString describe(const QString &text)
{
    // Null and empty strings stay distinguishable: null gives the bare word null, an empty string
    // gives two quotes. The row "published, empty result" relies on this to show that no id was
    // returned.
    return text.isNull() ? u"null"_s : u"'%1'"_s.arg(text);
}
QString describe(const QList<QString> &list)
{
    QStringList quoted;
    for (const auto &text : list) {
        // Quoting each entry makes an empty one visible, as in ['1', '', '3'], where the middle
        // item came without an id.
        quoted.append(u"'%1'"_s.arg(text));
    }
    return u"["_s + quoted.join(u", "_s) + u"]"_s;
}
QString describe(const NoteItem &item)
{
    // An item without text still gets the separator, so an item "a" with no payload reads "a: ",
    // as expected in finishesWithoutManager().
    return u"%1: %2"_s.arg(item.id(), item.text);
}
// Needed for the "one item" request, which asks for plain base items. started() instantiates
// describe() for the result type of a task, even in tests where no answer arrives.
QString describe(const KorviPubSubBaseItem &item)
{
    return item.id();
}
template<typename T> QString describe(const KorviPubSubManager::Items<T> &items)
{
    QStringList parts;
    for (const auto &item : items.items) {
        // Picks the overload for the item type, so a list of NoteItem shows ids and texts.
        parts.append(describe(item));
    }
    auto text = u"items ["_s + parts.join(u", "_s) + u"]"_s;
    if (items.continuation) {
        // The first arg() call fills %1 and %2 together, and the second puts the number into %3,
        // the lowest marker left. With first "a", last "b" and count 7 this gives "continuation
        // a..b of 7".
        text += u" continuation %1..%2 of %3"_s
                    .arg(items.continuation->first(), items.continuation->last())
                    .arg(items.continuation->count());
    }
    return text;
}
QString describe(const QList<KorviPubSubSubscription> &subscriptions)
{
    QStringList parts;
    for (const auto &subscription : subscriptions) {
        // The state is printed as the number of its enumerator, so the expected texts depend on
        // the order of the enum: a subscribed entry ends in 3 and a pending one in 2.
        parts.append(u"%1 %2 %3"_s.arg(subscription.jid(), subscription.node())
                         .arg(int(subscription.state())));
    }
    return u"subscriptions ["_s + parts.join(u", "_s) + u"]"_s;
}
QString describe(const QList<KorviPubSubAffiliation> &affiliations)
{
    QStringList parts;
    for (const auto &affiliation : affiliations) {
        parts.append(
            u"%1%2 %3"_s.arg(affiliation.node(), affiliation.jid()).arg(int(affiliation.type())));
    }
    return u"affiliations ["_s + parts.join(u", "_s) + u"]"_s;
}
QString describe(const KorviPubSubSubscribeOptions &options)
{
    // The flag is printed as 1 or 0. An option that was never set also reads as 0, so only a 1
    // proves that the value came out of the form.
    return u"options, body included: %1"_s.arg(options.bodyIncluded().value_or(false));
}
QString describe(const KorviPubSubNodeConfig &config)
{
    return u"configuration, title '%1'"_s.arg(config.title());
}
// Unwraps a result variant and describes whichever alternative it holds. Each alternative needs an
// overload, or the code does not compile. Those overloads must stand above this template, because
// argument-dependent lookup does not reach into the unnamed namespace for types declared
// elsewhere.
template<typename... Ts> QString describe(const std::variant<Ts...> &result)
{
    return std::visit([](const auto &value) { return describe(value); }, result);
}

// An operation started on the manager; `outcome` describes its result once it has arrived.
struct Started
{
    // Hides the result type of the task, which differs from operation to operation, so that one
    // table column can hold them all. The optional is empty while the task is still running.
    std::function<std::optional<QString>()> outcome;
};
using Operation = std::function<Started(KorviPubSubManager &)>;

template<typename T> Started started(KorviTask<T> task)
{
    auto result = KorviTest::resultOf(std::move(task));
    // The lambda keeps its own copy of the result holder and looks at it anew on each call. The
    // same Started object can thus report "pending" before an answer is fed in and the described
    // value afterwards. Tasks that finish at once, as in withoutClient(), work the same way.
    return {[result]() -> std::optional<QString> {
        if (!result.finished()) {
            return std::nullopt;
        }
        return describe(*result);
    }};
}

// A configuration with one option set, and the form it is sent as.
KorviPubSubNodeConfig titledConfig()
{
    KorviPubSubNodeConfig config;
    // Has to match the value in TitleField, as the request rows compare the form written for this
    // configuration with one built around that field. Options left unset must not appear in the
    // form.
    config.setTitle(u"Notes"_s);
    return config;
}
QString submittedForm(const QString &formType, const QString &fields,
                      const QString &type = u"submit"_s)
{
    // The last parameter fills the first marker, so the arguments are in marker order here and not
    // in parameter order. Filling the three in one call also means that a percent sign inside the
    // inserted fields is not taken for another marker. Answers from a service pass "form" as the
    // type.
    return u"<x xmlns='jabber:x:data' type='%1'><field type='hidden' var='FORM_TYPE'>"
           "<value>%2</value></field>%3</x>"_s.arg(type, formType, fields);
}
// Payloads in the two namespaces.
QString plain(const QString &content)
{
    return u"<pubsub xmlns='http://jabber.org/protocol/pubsub'>%1</pubsub>"_s.arg(content);
}
// The tables expect this namespace for deleting, purging and configuring a node and for listing
// the affiliations of a node. Creating a node, items, subscriptions and the own affiliations use
// the plain one.
QString owner(const QString &content)
{
    return u"<pubsub xmlns='http://jabber.org/protocol/pubsub#owner'>%1</pubsub>"_s.arg(content);
}

// Serves in both directions: as the field a request must contain, and as the field a service sends
// back in the "configuration" row.
const QString TitleField
    = u"<field type='text-single' var='pubsub#title'><value>Notes</value></field>"_s;

// A client of alice@example.org whose requests stay pending, so that answers can be fed to its
// tracker, with a PubSub manager and, when asked for, a discovery manager.
struct Fixture
{
    // Begins without the client's usual managers, so that the extensions present are just those a
    // test knows about. The log connection is made before the managers are added, so nothing they
    // might write goes unseen.
    explicit Fixture(bool withDiscovery = false)
        : client(KorviClient::NoManagers)
    {
        client.configuration().setJid(OwnJid);
        client.configuration().setPassword(u"secret"_s);
        client.setLogger(nullptr);
        KorviTest::writeWithoutSession(client);
        QObject::connect(&client, &KorviLoggable::logMessage, &client,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             // The socket logs whatever it sends, so the filter on the start of
                             // the text keeps anything other than IQs out of the count that
                             // takeSent() checks.
                             if (type == KorviLogger::SentMessage && text.startsWith(u"<iq")) {
                                 sent.append(text);
                             }
                         });
        // Discovery is optional because withoutClient() needs a registered manager that has none,
        // to see how the discovery-based lists fail then.
        if (withDiscovery) {
            disco = new KorviDiscoveryManager;
            client.addExtension(disco);
        }
        // The pointers in this struct are for access and are never deleted here. A test that
        // removes the manager from the client has to stop using the pointer, as
        // finishesWithoutManager() does.
        manager = new KorviPubSubManager;
        client.addExtension(manager);
        client.stream()->enableStreamManagement(true);
    }

    // The one IQ written since the last call.
    QDomElement takeSent()
    {
        // A request that writes nothing, or writes twice, is caught here. The null element
        // returned in that case has no attributes and no children, so the caller's comparisons
        // fail too. The list ends up empty either way, which means a test must take each request
        // before it starts the next.
        if (sent.size() != 1) {
            qWarning() << "Expected one IQ, got" << sent;
            sent.clear();
            return {};
        }
        return xmlToDom(sent.takeFirst());
    }

    // Answers the request with a result from `from` holding `payload`; true when the tracker
    // took the answer.
    bool answer(const QDomElement &request, const QString &payload, const QString &from,
                const QString &type = u"result"_s)
    {
        // The id is copied from the request while the sender is the caller's choice, which lets
        // answerFromAnotherEntity() send a fitting id from the wrong address. An empty payload
        // gives a bare result, the shape many services use for "done".
        const auto xml
            = u"<iq xmlns='jabber:client' type='%1' id='%2' from='%3' to='%4'>%5</iq>"_s.arg(
                type, request.attribute(u"id"_s), from, OwnJid, payload);
        // Goes straight to the stream's IQ handling, so no socket or session is involved and the
        // task has its result by the time this returns.
        return client.stream()->handleIqResponse(xmlToDom(xml));
    }

    // Feeds a stanza in as if it had just arrived. The signal carries the flag by reference, so
    // what the receivers decided can be read as soon as the emit returns.
    bool offer(const QString &xml)
    {
        bool handled = false;
        Q_EMIT client.stream()->elementReceived(xmlToDom(xml), handled);
        return handled;
    }

    KorviClient client;
    KorviDiscoveryManager *disco = nullptr;
    KorviPubSubManager *manager = nullptr;
    // IQs written and not yet taken, oldest first.
    QStringList sent;
};

// An event handler that records what it is offered.
class RecordingHandler : public KorviClientExtension, public KorviPubSubEventHandler
{
public:
    // The list belongs to the test and is shared by its handlers, so it also records the order in
    // which they were asked. It has to stay alive for as long as events are offered. The last
    // argument is the answer given to each event: true ends the dispatch, false passes the event
    // on.
    RecordingHandler(QString name, QStringList &calls, bool takes)
        : m_name(std::move(name))
        , m_calls(calls)
        , m_takes(takes)
    { }

    bool handlePubSubEvent(const QDomElement &element, const QString &pubSubService,
                           const QString &nodeName) override
    {
        // The tag name shows which element was handed over: the whole stanza, hence <message>, and
        // not the event inside it. An entry reads: first <message> 'pubsub.example.org' 'n'.
        m_calls.append(
            u"%1 <%2> '%3' '%4'"_s.arg(m_name, element.tagName(), pubSubService, nodeName));
        return m_takes;
    }

private:
    QString m_name;
    QStringList &m_calls;
    bool m_takes;
};

// A handler that declines every event after doing something to the client's extensions.
class MeddlingHandler : public KorviClientExtension, public KorviPubSubEventHandler
{
public:
    explicit MeddlingHandler(std::function<void()> action)
        : m_action(std::move(action))
    { }

    bool handlePubSubEvent(const QDomElement &, const QString &, const QString &) override
    {
        // Copied: the action may delete this handler's neighbours, never the handler itself.
        const auto action = m_action;
        action();
        return false;
    }

private:
    std::function<void()> m_action;
};

// Offers an items event of "pubsub.example.org" to the client's extensions; true when one took it.
bool offerItemsEvent(KorviClient &client)
{
    // Stays false when no extension touches it. This does the same as Fixture::offer() for tests
    // that build their own client because the order of registration matters to them.
    bool taken = false;
    Q_EMIT client.stream()->elementReceived(
        xmlToDom(u"<message xmlns='jabber:client' from='pubsub.example.org'><event "
                 "xmlns='http://jabber.org/protocol/pubsub#event'><items node='n'/></event>"
                 "</message>"_s),
        taken);
    return taken;
}

// A message handler that sees the messages no extension took, and leaves them.
class MessageRecorder : public KorviClientExtension, public KorviMessageHandler
{
public:
    bool handleMessage(const KorviMessage &) override
    {
        ++count;
        return false;
    }
    // Zero after an event means it was taken before it reached the message handlers, one means it
    // went on to them.
    int count = 0;
};

} // namespace

// Lets an operation be stored as a column of a test table. The macro has to stand at global scope,
// which is why it comes after the unnamed namespace, and before the tables that use the type.
Q_DECLARE_METATYPE(Operation)

class tst_PubSubManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void basics();
    void requests_data();
    void requests();
    void answers_data();
    void answers();
    void answerFromAnotherEntity();
    void finishesWithoutManager();
    void withoutClient();
    void features_data();
    void features();
    void nodesAndItemIds();
    void dispatch_data();
    void dispatch();
    void dispatchOrder_data();
    void dispatchOrder();
    void dispatchWhileHandlersGo_data();
    void dispatchWhileHandlersGo();
};

void tst_PubSubManager::basics()
{
    KorviPubSubManager manager;
    QCOMPARE(manager.discoveryFeatures(),
             QList<QString> {u"http://jabber.org/protocol/pubsub#rsm"_s});
    QCOMPARE(KorviPubSubManager::standardItemIdToString(KorviPubSubManager::Current), u"current"_s);
    // 3 is not a known standard id. The result is a null string and not a guess, which is also why
    // the row "retract unknown standard id" ends up with an item that has no id attribute.
    QVERIFY(
        KorviPubSubManager::standardItemIdToString(KorviPubSubManager::StandardItemId(3)).isNull());

    // The items request is built, not sent: ids in order, each an "item" with only its id.
    const auto request = KorviPubSubManager::requestItemsIq(Service, u"n"_s, {u"x"_s, u"y"_s});
    QCOMPARE(request.type(), KorviIq::Get);
    QCOMPARE(request.to(), Service);
    QCOMPARE(request.queryType(), Korvi::Private::PubSubIqBase::QueryType::Items);
    QCOMPARE(request.items().size(), 2);
    QCOMPARE(request.items().at(0).id(), u"x"_s);
    QCOMPARE(request.items().at(1).id(), u"y"_s);
    // Asking by id sets no limit on the number of items.
    QVERIFY(!request.maxItems());
    // An empty id list puts no item children into the request, and that form asks for the items of
    // the node in general, as in the "all items" row.
    QVERIFY(KorviPubSubManager::requestItemsIq(Service, u"n"_s, {}).items().isEmpty());
}

void tst_PubSubManager::requests_data()
{
    // Each row holds an operation, the address it must go to, the IQ type and the child of the IQ.
    // The operation is a function and not a started task because the manager exists only once the
    // row runs.
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("payload");

    using M = KorviPubSubManager;
    // Shared by the rows that create or configure a node with titledConfig(), so a change in how
    // the form is written shows up in all of them together.
    const auto nodeConfigForm
        = submittedForm(u"http://jabber.org/protocol/pubsub#node_config"_s, TitleField);

    // Nodes
    QTest::newRow("create node") << Operation([](M &m) {
        return started(m.createNode(Service, u"n"_s));
    }) << Service << u"set"_s << plain(u"<create node='n'/>"_s);
    // The configuration is a sibling of the create element inside the same pubsub element, not a
    // child of it.
    QTest::newRow("create node with configuration")
        << Operation([](M &m) { return started(m.createNode(Service, u"n"_s, titledConfig())); })
        << Service << u"set"_s
        << plain(u"<create node='n'/><configure>%1</configure>"_s.arg(nodeConfigForm));
    // Leaving out the node attribute is what asks the service to pick a name. The name then has to
    // come back in the answer; answers_data() covers the cases where it does not.
    QTest::newRow("create instant node")
        << Operation([](M &m) { return started(m.createInstantNode(Service)); }) << Service
        << u"set"_s << plain(u"<create/>"_s);
    QTest::newRow("create instant node with configuration") << Operation([](M &m) {
        return started(m.createInstantNode(Service, titledConfig()));
    }) << Service << u"set"_s << plain(u"<create/><configure>%1</configure>"_s.arg(nodeConfigForm));
    // The account variants write the same payload as the service variants. The difference is the
    // address, which is the own bare JID although the client is configured with a full one.
    QTest::newRow("create account node")
        << Operation([](M &m) { return started(m.createAccountNode(u"n"_s)); }) << OwnBareJid
        << u"set"_s << plain(u"<create node='n'/>"_s);
    QTest::newRow("delete node") << Operation([](M &m) {
        return started(m.deleteNode(Service, u"n"_s));
    }) << Service << u"set"_s << owner(u"<delete node='n'/>"_s);
    QTest::newRow("delete account node")
        << Operation([](M &m) { return started(m.deleteAccountNode(u"n"_s)); }) << OwnBareJid
        << u"set"_s << owner(u"<delete node='n'/>"_s);

    // Items
    QTest::newRow("all items") << Operation([](M &m) {
        return started(m.requestItems<NoteItem>(Service, u"n"_s));
    }) << Service << u"get"_s << plain(u"<items node='n'/>"_s);
    QTest::newRow("items by id") << Operation([](M &m) {
        return started(m.requestItems<NoteItem>(Service, u"n"_s, {u"x"_s, u"y"_s}));
    }) << Service << u"get"_s << plain(u"<items node='n'><item id='x'/><item id='y'/></items>"_s);
    // There is no separate query for a single item: it is an items request with one id, and the
    // manager picks the item out of the answer.
    QTest::newRow("one item") << Operation([](M &m) {
        return started(m.requestItem<KorviPubSubBaseItem>(Service, u"n"_s, u"x"_s));
    }) << Service << u"get"_s << plain(u"<items node='n'><item id='x'/></items>"_s);
    QTest::newRow("current account item") << Operation([](M &m) {
        return started(m.requestAccountItem<NoteItem>(u"n"_s, M::Current));
    }) << OwnBareJid << u"get"_s << plain(u"<items node='n'><item id='current'/></items>"_s);
    QTest::newRow("publish item")
        << Operation([](M &m) {
               return started(m.publishItem(Service, u"n"_s, NoteItem(u"a"_s, u"hello"_s)));
           })
        << Service << u"set"_s
        << plain(u"<publish node='n'><item id='a'><note xmlns='urn:example:note'>hello</note>"
                 "</item></publish>"_s);
    // The options travel next to the publish element as a form with its own form type. The empty
    // id leaves the id attribute out, so the service chooses one, and the Allowlist model is
    // spelled "whitelist" in the protocol.
    QTest::newRow("publish item with options")
        << Operation([](M &m) {
               KorviPubSubPublishOptions options;
               options.setAccessModel(KorviPubSubNodeConfig::AccessModel::Allowlist);
               return started(m.publishItem(Service, u"n"_s, NoteItem({}, u"x"_s), options));
           })
        << Service << u"set"_s
        << plain(u"<publish node='n'><item><note xmlns='urn:example:note'>x</note></item>"
                 "</publish><publish-options>%1</publish-options>"_s.arg(
                     submittedForm(u"http://jabber.org/protocol/pubsub#publish-options"_s,
                                   u"<field type='list-single' var='pubsub#access_model'>"
                                   "<value>whitelist</value></field>"_s)));
    QTest::newRow("publish account item")
        << Operation(
               [](M &m) { return started(m.publishAccountItem(u"n"_s, NoteItem(u"a"_s, u"b"_s))); })
        << OwnBareJid << u"set"_s
        << plain(u"<publish node='n'><item id='a'><note xmlns='urn:example:note'>b</note>"
                 "</item></publish>"_s);
    QTest::newRow("publish prepared items request")
        << Operation([](M &m) {
               // Type and query are the manager's to set.
               Korvi::Private::PubSubIq<NoteItem> request;
               request.setTo(Service);
               // Deliberately wrong, and the IQ type is not set at all. The expected request is
               // still a publish in an IQ of type "set", so a prepared request contributes its
               // address, node and items but not its kind.
               request.setQueryType(Korvi::Private::PubSubIqBase::QueryType::Retract);
               request.setQueryNode(u"n"_s);
               request.setItems({NoteItem(u"1"_s, u"a"_s), NoteItem(u"2"_s, u"b"_s)});
               return started(m.publishItems(std::move(request)));
           })
        << Service << u"set"_s
        << plain(u"<publish node='n'><item id='1'><note xmlns='urn:example:note'>a</note></item>"
                 "<item id='2'><note xmlns='urn:example:note'>b</note></item></publish>"_s);
    // The attribute is written when notification is asked for. The next row leaves the argument
    // out and expects no notify attribute, not one with the value false.
    QTest::newRow("retract with notify")
        << Operation([](M &m) { return started(m.retractItem(Service, u"n"_s, u"i"_s, true)); })
        << Service << u"set"_s
        << plain(u"<retract node='n' notify='true'><item id='i'/></retract>"_s);
    QTest::newRow("retract current")
        << Operation([](M &m) { return started(m.retractItem(Service, u"n"_s, M::Current)); })
        << Service << u"set"_s << plain(u"<retract node='n'><item id='current'/></retract>"_s);
    // 5 has no text form, so the item is written without an id and the request goes out
    // regardless. The manager does not reject the value.
    QTest::newRow("retract unknown standard id") << Operation([](M &m) {
        return started(m.retractItem(Service, u"n"_s, M::StandardItemId(5)));
    }) << Service << u"set"_s << plain(u"<retract node='n'><item/></retract>"_s);
    QTest::newRow("retract account item")
        << Operation([](M &m) { return started(m.retractAccountItem(u"n"_s, u"i"_s)); })
        << OwnBareJid << u"set"_s << plain(u"<retract node='n'><item id='i'/></retract>"_s);
    QTest::newRow("purge") << Operation([](M &m) { return started(m.purgeItems(Service, u"n"_s)); })
                           << Service << u"set"_s << owner(u"<purge node='n'/>"_s);

    // Subscriptions and affiliations
    QTest::newRow("all subscriptions")
        << Operation([](M &m) { return started(m.requestSubscriptions(Service)); }) << Service
        << u"get"_s << plain(u"<subscriptions/>"_s);
    // The query element is the same as for all subscriptions; the node attribute alone narrows it.
    QTest::newRow("subscriptions of a node")
        << Operation([](M &m) { return started(m.requestSubscriptions(Service, u"n"_s)); })
        << Service << u"get"_s << plain(u"<subscriptions node='n'/>"_s);
    // Same element name as in the two rows that follow, but another question: in the owner
    // namespace it lists who is affiliated with the node, in the plain one it lists the nodes the
    // asking account is affiliated with.
    QTest::newRow("node affiliations")
        << Operation([](M &m) { return started(m.requestNodeAffiliations(Service, u"n"_s)); })
        << Service << u"get"_s << owner(u"<affiliations node='n'/>"_s);
    QTest::newRow("own affiliations")
        << Operation([](M &m) { return started(m.requestAffiliations(Service)); }) << Service
        << u"get"_s << plain(u"<affiliations/>"_s);
    QTest::newRow("own affiliations with a node")
        << Operation([](M &m) { return started(m.requestAffiliations(Service, u"n"_s)); })
        << Service << u"get"_s << plain(u"<affiliations node='n'/>"_s);
    // The subscriber's JID is written exactly as passed. It is bare here and full in the next row,
    // and neither is converted, so the caller must unsubscribe with the same form it subscribed
    // with.
    QTest::newRow("subscribe") << Operation([](M &m) {
        return started(m.subscribeToNode(Service, u"n"_s, OwnBareJid));
    }) << Service << u"set"_s << plain(u"<subscribe node='n' jid='alice@example.org'/>"_s);
    QTest::newRow("unsubscribe full JID")
        << Operation([](M &m) { return started(m.unsubscribeFromNode(Service, u"n"_s, OwnJid)); })
        << Service << u"set"_s << plain(u"<unsubscribe node='n' jid='alice@example.org/desk'/>"_s);

    // Subscribe options
    QTest::newRow("own subscribe options use the bare JID")
        << Operation([](M &m) { return started(m.requestSubscribeOptions(Service, u"n"_s)); })
        << Service << u"get"_s << plain(u"<options node='n' jid='alice@example.org'/>"_s);
    QTest::newRow("subscribe options of another subscriber") << Operation([](M &m) {
        return started(m.requestSubscribeOptions(Service, u"n"_s, u"bob@example.org"_s));
    }) << Service << u"get"_s << plain(u"<options node='n' jid='bob@example.org'/>"_s);
    QTest::newRow("set own subscribe options")
        << Operation([](M &m) {
               KorviPubSubSubscribeOptions options;
               // Written as "true" in the request. The "options" row in answers_data() sends "1"
               // for the same field, so both spellings of a boolean are covered, one per
               // direction.
               options.setBodyIncluded(true);
               return started(m.setSubscribeOptions(Service, u"n"_s, options));
           })
        << Service << u"set"_s
        << plain(u"<options node='n' jid='alice@example.org'>%1</options>"_s.arg(submittedForm(
               u"http://jabber.org/protocol/pubsub#subscribe_options"_s,
               u"<field type='boolean' var='pubsub#include_body'><value>true</value></field>"_s)));

    // Node configuration
    QTest::newRow("request configuration")
        << Operation([](M &m) { return started(m.requestNodeConfiguration(Service, u"n"_s)); })
        << Service << u"get"_s << owner(u"<configure node='n'/>"_s);
    QTest::newRow("configure") << Operation([](M &m) {
        return started(m.configureNode(Service, u"n"_s, titledConfig()));
    }) << Service << u"set"_s << owner(u"<configure node='n'>%1</configure>"_s.arg(nodeConfigForm));
    QTest::newRow("configure account node")
        << Operation([](M &m) { return started(m.configureAccountNode(u"n"_s, titledConfig())); })
        << OwnBareJid << u"set"_s
        << owner(u"<configure node='n'>%1</configure>"_s.arg(nodeConfigForm));
    // A cancel form carries nothing but its type: no form type field and no values. That is why
    // the payload is spelled out here and not built with submittedForm().
    QTest::newRow("cancel configuration")
        << Operation([](M &m) { return started(m.cancelNodeConfiguration(Service, u"n"_s)); })
        << Service << u"set"_s
        << owner(u"<configure node='n'><x xmlns='jabber:x:data' type='cancel'/></configure>"_s);
}

void tst_PubSubManager::requests()
{
    QFETCH(Operation, operation);
    QFETCH(QString, to);
    QFETCH(QString, type);
    QFETCH(QString, payload);

    Fixture f;
    const auto pending = operation(*f.manager);
    const auto sent = f.takeSent();
    QCOMPARE(sent.attribute(u"to"_s), to);
    QCOMPARE(sent.attribute(u"type"_s), type);
    // The id is generated, so the test checks just that there is one. Without it no answer could
    // be matched to the request.
    QVERIFY(!sent.attribute(u"id"_s).isEmpty());
    // Both sides go through the same canonical form, so attribute order, which has no meaning in
    // XML, cannot fail a row. The payload strings may list node before jid freely.
    QCOMPARE(canonicalXml(sent.firstChildElement()), canonicalXml(xmlToDom(payload)));
    // The pubsub element must be the sole child of the IQ. Extras such as configure or
    // publish-options belong inside it and were compared above.
    QVERIFY(sent.firstChildElement().nextSiblingElement().isNull());
    // No answer has been fed in yet, so an outcome at this point would mean that the operation
    // failed early instead of waiting.
    QVERIFY(!pending.outcome());
}

void tst_PubSubManager::answers_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("outcome");

    using M = KorviPubSubManager;
    // These operations have names because they are used twice: with good or odd answers in the
    // rows below, and again in the list of failing ones at the end.
    const Operation createInstant = [](M &m) { return started(m.createInstantNode(Service)); };
    const Operation publish
        = [](M &m) { return started(m.publishItem(Service, u"n"_s, NoteItem({}, u"x"_s))); };
    const Operation item
        = [](M &m) { return started(m.requestItem<NoteItem>(Service, u"n"_s, u"a"_s)); };
    const Operation items = [](M &m) { return started(m.requestItems<NoteItem>(Service, u"n"_s)); };
    const Operation options
        = [](M &m) { return started(m.requestSubscribeOptions(Service, u"n"_s)); };
    const Operation configuration
        = [](M &m) { return started(m.requestNodeConfiguration(Service, u"n"_s)); };
    // Two items, so that the rows can tell apart taking the first one and taking the whole list.
    const auto notes = u"<items node='n'><item id='a'><note xmlns='urn:example:note'>one</note>"
                       "</item><item id='b'><note xmlns='urn:example:note'>two</note></item>"
                       "</items>"_s;
    // The text child becomes the description of the error, so each failing row expects "error:
    // Gone".
    const auto error = u"<error type='cancel'><item-not-found "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Gone</text></error>"_s;

    QTest::newRow("instant node named")
        << createInstant << plain(u"<create node='n-1'/>"_s) << u"'n-1'"_s;
    // A null payload stands for a result without any child. For an instant node that is a failure,
    // since the caller would otherwise never learn the name of what was created.
    QTest::newRow("instant node, empty result")
        << createInstant << QString() << u"error: The service did not name the created node."_s;
    QTest::newRow("instant node, create without node")
        << createInstant << plain(u"<create/>"_s)
        << u"error: The service did not name the created node."_s;
    QTest::newRow("published, id chosen by the service")
        << publish << plain(u"<publish node='n'><item id='abc'/></publish>"_s) << u"'abc'"_s;
    // Unlike the instant node above, a missing id is no failure here: the item is published, and
    // the null string says that the service did not report an id.
    QTest::newRow("published, empty result") << publish << QString() << u"null"_s;
    QTest::newRow("publish items, empty result") << Operation([](M &m) {
        Korvi::Private::PubSubIq<NoteItem> request;
        request.setTo(Service);
        // The published item has an id, yet the expected list is empty. The ids come from the
        // answer and are not filled in from the request.
        request.setItems({NoteItem(u"1"_s)});
        return started(m.publishItems(std::move(request)));
    }) << QString() << u"[]"_s;
    // The mirror image of the row before: the request has no items and the answer has three. An
    // item without an id stays in the list as an empty string, so positions still correspond to
    // the answer.
    QTest::newRow("publish items, ids") << Operation([](M &m) {
        Korvi::Private::PubSubIq<NoteItem> request;
        request.setTo(Service);
        return started(m.publishItems(std::move(request)));
    }) << plain(u"<publish node='n'><item id='1'/><item/><item id='3'/></publish>"_s)
                                        << u"['1', '', '3']"_s;
    // The answer holds two items although one was requested. The first is returned and the rest is
    // ignored, without comparing ids.
    QTest::newRow("item, first of two") << item << plain(notes) << u"a: one"_s;
    QTest::newRow("item, none") << item << plain(u"<items node='n'/>"_s)
                                << u"error: No such item has been found."_s;
    // For one item, an empty list is an error; the row "items, empty result" shows that the same
    // lack is a valid empty list when several were asked for.
    QTest::newRow("item, empty result")
        << item << QString() << u"error: No such item has been found."_s;
    QTest::newRow("items") << items << plain(notes) << u"items [a: one, b: two]"_s;
    // The paging data is a sibling of the items element inside the pubsub payload. It is optional:
    // the plain "items" row gets the same list without a continuation.
    QTest::newRow("items with continuation")
        << items
        << plain(notes
                 + u"<set xmlns='http://jabber.org/protocol/rsm'><first>a</first><last>b</last>"
                   "<count>7</count></set>"_s)
        << u"items [a: one, b: two] continuation a..b of 7"_s;
    QTest::newRow("items, empty result") << items << QString() << u"items []"_s;
    QTest::newRow("subscriptions")
        << Operation([](M &m) { return started(m.requestSubscriptions(Service)); })
        << plain(u"<subscriptions><subscription node='n' jid='alice@example.org' "
                 "subscription='subscribed'/><subscription node='m' jid='alice@example.org' "
                 "subscription='pending'/></subscriptions>"_s)
        << u"subscriptions [alice@example.org n 3, alice@example.org m 2]"_s;
    QTest::newRow("subscriptions, empty result")
        << Operation([](M &m) { return started(m.requestSubscriptions(Service)); }) << QString()
        << u"subscriptions []"_s;
    QTest::newRow("node affiliations")
        << Operation([](M &m) { return started(m.requestNodeAffiliations(Service, u"n"_s)); })
        << owner(u"<affiliations node='n'><affiliation jid='alice@example.org' "
                 "affiliation='owner'/><affiliation jid='bob@example.org' "
                 "affiliation='publisher'/></affiliations>"_s)
        << u"affiliations [alice@example.org 3, bob@example.org 4]"_s;
    QTest::newRow("own affiliations")
        << Operation([](M &m) { return started(m.requestAffiliations(Service)); })
        << plain(u"<affiliations><affiliation node='n' affiliation='publish-only'/>"
                 "</affiliations>"_s)
        << u"affiliations [n 5]"_s;
    // The outcome does not tell a pending subscription from an active one. A caller that needs to
    // know has to ask for the subscriptions, where the state is listed.
    QTest::newRow("pending subscription is a success")
        << Operation([](M &m) { return started(m.subscribeToNode(Service, u"n"_s, OwnBareJid)); })
        << plain(u"<subscription node='n' jid='alice@example.org' subscription='pending'/>"_s)
        << u"success"_s;
    QTest::newRow("options")
        << options
        << plain(u"<options node='n' jid='alice@example.org'>%1</options>"_s.arg(submittedForm(
               u"http://jabber.org/protocol/pubsub#subscribe_options"_s,
               u"<field var='pubsub#include_body' type='boolean'><value>1</value></field>"_s,
               u"form"_s)))
        << u"options, body included: 1"_s;
    // Subscribe options report a missing form and a form of another type with the same message.
    // The node configuration rows below tell the two apart.
    QTest::newRow("options without form")
        << options << plain(u"<options node='n' jid='alice@example.org'/>"_s)
        << u"error: Server returned invalid data form."_s;
    // A form is accepted by its FORM_TYPE and not merely by being a form, so options are never
    // read from a node configuration form, nor the other way round.
    QTest::newRow("options, form of another type")
        << options
        << plain(u"<options node='n'>%1</options>"_s.arg(
               submittedForm(u"http://jabber.org/protocol/pubsub#node_config"_s, {}, u"form"_s)))
        << u"error: Server returned invalid data form."_s;
    QTest::newRow("configuration")
        << configuration
        << owner(u"<configure node='n'>%1</configure>"_s.arg(submittedForm(
               u"http://jabber.org/protocol/pubsub#node_config"_s, TitleField, u"form"_s)))
        << u"configuration, title 'Notes'"_s;
    QTest::newRow("configuration without form")
        << configuration << owner(u"<configure node='n'/>"_s)
        << u"error: Server returned no data form."_s;
    QTest::newRow("configuration, empty result")
        << configuration << QString() << u"error: Server returned no data form."_s;
    QTest::newRow("configuration, form of another type")
        << configuration
        << owner(u"<configure node='n'>%1</configure>"_s.arg(submittedForm(
               u"http://jabber.org/protocol/pubsub#subscribe_options"_s, {}, u"form"_s)))
        << u"error: Server returned invalid data form."_s;
    // For operations without a value the content of a result is not looked at: an element nobody
    // asked for still means success.
    QTest::newRow("generic, any answer")
        << Operation([](M &m) { return started(m.deleteNode(Service, u"n"_s)); })
        << plain(u"<unexpected/>"_s) << u"success"_s;

    // An error answer is never read as a value, whatever it carries.
    const QList<std::pair<const char *, Operation>> failing {
        {"error: create instant", createInstant},
        {"error: publish", publish},
        {"error: item", item},
        {"error: items", items},
        {"error: options", options},
        {"error: configuration", configuration},
        {"error: retract", [](M &m) { return started(m.retractItem(Service, u"n"_s, u"a"_s)); }},
        {"error: subscriptions", [](M &m) { return started(m.requestSubscriptions(Service)); }},
    };
    // The error IQ carries well-formed items along with the error, so code that read the payload
    // before looking at the IQ type would return "a: one" or a list instead of failing.
    for (const auto &[name, operation] : failing) {
        QTest::newRow(name) << operation << plain(notes) + error << u"error: Gone"_s;
    }
}

void tst_PubSubManager::answers()
{
    QFETCH(Operation, operation);
    QFETCH(QString, answer);
    QFETCH(QString, outcome);

    Fixture f;
    const auto pending = operation(*f.manager);
    const auto request = f.takeSent();
    // This exact outcome marks the rows that need an IQ of type "error". The other texts starting
    // with "error: " come from answers of type "result" whose content the manager turns down, so
    // they must be sent as results.
    const bool isError = outcome == u"error: Gone";
    // The sender is fixed, which means operations in this table have to be addressed to Service.
    // One sent to the own account would not have its answer taken.
    QVERIFY(f.answer(request, answer, Service, isError ? u"error"_s : u"result"_s));
    QCOMPARE(pending.outcome().value_or(u"unfinished"_s), outcome);
}

void tst_PubSubManager::answerFromAnotherEntity()
{
    // Only the entity a request went to answers it: a result from elsewhere is not taken, and
    // the real answer still is.
    Fixture f;
    const auto own
        = started(f.manager->requestAccountItem<NoteItem>(u"n"_s, KorviPubSubManager::Current));
    const auto ownRequest = f.takeSent();
    // Two requests wait at the same time, one to the own account and one to a service, because the
    // expected sender differs. Each is taken right after it was written, as takeSent() allows for
    // one at a time.
    const auto service = started(f.manager->createInstantNode(Service));
    const auto serviceRequest = f.takeSent();
    const auto forged = u"<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'>"
                        "<item id='current'><note xmlns='urn:example:note'>forged</note></item>"
                        "</items></pubsub>"_s;
    // The ids are right in these three answers and the sender is wrong: a stranger, another
    // resource of the own account, and another service. The second matters most, since it shares
    // the bare JID the request was sent to and must still be turned down.
    QVERIFY(!f.answer(ownRequest, forged, u"mallory@example.org"_s));
    QVERIFY(!f.answer(ownRequest, forged, u"alice@example.org/other"_s));
    QVERIFY(!f.answer(serviceRequest,
                      u"<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                      "<create node='x'/></pubsub>"_s,
                      u"other.example.org"_s));
    // Being refused is not enough: the tasks must not have been finished by the wrong answers
    // either, neither with a value nor with an error.
    QVERIFY(!own.outcome() && !service.outcome());

    // The refused answers left the request in the tracker, so the one from the right address is
    // still matched and its content is what the caller gets.
    QVERIFY(f.answer(ownRequest,
                     u"<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                     "<items node='n'><item id='current'><note "
                     "xmlns='urn:example:note'>real</note></item></items></pubsub>"_s,
                     OwnBareJid));
    QCOMPARE(own.outcome().value_or(QString()), u"current: real"_s);
}

void tst_PubSubManager::finishesWithoutManager()
{
    // A pending request does not depend on the manager.
    Fixture f;
    // The request has to be written before the manager is removed; only what happens to its answer
    // afterwards is under test. Code that handles a result must therefore not reach back into the
    // manager.
    const auto pending = started(f.manager->requestItems<NoteItem>(Service, u"n"_s));
    const auto request = f.takeSent();
    QVERIFY(f.client.removeExtension(f.manager));
    // The object is gone after its removal, so the pointer is cleared to keep it from being used
    // by accident.
    f.manager = nullptr;
    QVERIFY(f.answer(request,
                     u"<pubsub xmlns='http://jabber.org/protocol/pubsub'>"
                     "<items node='n'><item id='a'/></items></pubsub>"_s,
                     Service));
    // The text after the colon is empty because the item in the answer has no note inside.
    QCOMPARE(pending.outcome().value_or(QString()), u"items [a: ]"_s);
}

void tst_PubSubManager::withoutClient()
{
    KorviPubSubManager manager;
    const auto notRegistered = u"error: The manager is not registered with a client."_s;
    // The outcome is read at once: without a client the task is already finished when it is
    // returned, so a caller is never left waiting for it.
    QCOMPARE(started(manager.requestItems<NoteItem>(Service, u"n"_s)).outcome(), notRegistered);
    QCOMPARE(started(manager.publishAccountItem(u"n"_s, NoteItem())).outcome(), notRegistered);
    QCOMPARE(started(manager.deleteNode(Service, u"n"_s)).outcome(), notRegistered);
    // This operation also needs service discovery, but the missing client is reported first. The
    // second half of the test shows the other message once the manager is registered.
    QCOMPARE(started(manager.requestFeatures(Service)).outcome(), notRegistered);
    // The event would otherwise qualify, but with no client there are no extensions to offer it
    // to, so it is left unhandled.
    QVERIFY(!manager.handleStanza(xmlToDom(
        u"<message xmlns='jabber:client'><event xmlns='http://jabber.org/protocol/pubsub#event'/>"
        "</message>"_s)));

    // Registered, but without a discovery manager for the lists.
    Fixture f;
    const auto noDisco = u"error: The client has no service discovery manager."_s;
    QCOMPARE(started(f.manager->requestFeatures(Service)).outcome(), noDisco);
    QCOMPARE(started(f.manager->requestNodes(Service)).outcome(), noDisco);
    QCOMPARE(started(f.manager->requestAccountItemIds(u"n"_s)).outcome(), noDisco);
    // The missing discovery manager is noticed before anything is written; no request goes out
    // that could not be answered usefully.
    QVERIFY(f.sent.isEmpty());
}

void tst_PubSubManager::features_data()
{
    QTest::addColumn<QString>("identities");
    QTest::addColumn<int>("serviceType");
    QTest::addColumn<QString>("outcome");

    // The pubsub identity comes second, so looking at the first identity alone would fail these
    // rows.
    const auto pep = u"<identity category='client' type='pc'/><identity category='pubsub' "
                     "type='pep'/>"_s;
    const auto features = u"['urn:example:a', 'http://jabber.org/protocol/pubsub']"_s;
    QTest::newRow("pep as pep") << pep << int(KorviPubSubManager::PepService) << features;
    QTest::newRow("pep as either") << pep << int(KorviPubSubManager::ServiceOrPep) << features;
    // The entity does offer PubSub, but of the wrong kind for what was asked. This is an outcome
    // of its own and not an error, so callers can tell it from a failed request.
    QTest::newRow("pep as plain service")
        << pep << int(KorviPubSubManager::PlainService) << u"invalid service type"_s;
    QTest::newRow("service as plain service") << u"<identity category='pubsub' type='service'/>"_s
                                              << int(KorviPubSubManager::PlainService) << features;
    // One match is enough; a second one neither changes the result nor repeats the features.
    QTest::newRow("two matching identities")
        << u"<identity category='pubsub' type='service'/><identity category='pubsub' "
           "type='pep'/>"_s
        << int(KorviPubSubManager::ServiceOrPep) << features;
    // Each identity has one value in the wrong case, once the category and once the type, so
    // neither comparison may ignore case.
    QTest::newRow("case matters")
        << u"<identity category='PubSub' type='pep'/><identity category='pubsub' type='PEP'/>"_s
        << int(KorviPubSubManager::ServiceOrPep) << u"invalid service type"_s;
    // 7 is not an enumerator. It matches no identity, so even an entity with a proper pubsub
    // identity is refused instead of being let through.
    QTest::newRow("unknown service type") << pep << 7 << u"invalid service type"_s;
}

void tst_PubSubManager::features()
{
    QFETCH(QString, identities);
    QFETCH(int, serviceType);
    QFETCH(QString, outcome);

    Fixture f(true);
    // The column holds a plain int because one row needs a value outside the enum; it is converted
    // back here.
    const auto pending = started(
        f.manager->requestFeatures(Service, KorviPubSubManager::ServiceType(serviceType)));
    const auto request = f.takeSent();
    QVERIFY(f.answer(request,
                     u"<query xmlns='http://jabber.org/protocol/disco#info'>%1<feature "
                     "var='urn:example:a'/><feature var='http://jabber.org/protocol/pubsub'/>"
                     "</query>"_s.arg(identities),
                     Service));
    // The feature list is expected in the order of the answer, not sorted, in contrast to the node
    // names in nodesAndItemIds().
    QCOMPARE(pending.outcome().value_or(u"unfinished"_s), outcome);
}

void tst_PubSubManager::nodesAndItemIds()
{
    Fixture f(true);
    const auto items = [](const QString &content) {
        return u"<query xmlns='http://jabber.org/protocol/disco#items'>%1</query>"_s.arg(content);
    };

    // Node names sorted, without duplicates and items without node.
    const auto nodes = started(f.manager->requestNodes(Service));
    QVERIFY(
        f.answer(f.takeSent(),
                 items(u"<item jid='pubsub.example.org' node='b'/><item jid='pubsub.example.org' "
                       "node='a'/><item jid='pubsub.example.org'/><item jid='pubsub.example.org' "
                       "node='b'/>"_s),
                 Service));
    // Four entries go in: b, a, one without a node, and b again. Dropping the nameless one,
    // removing the repeat and sorting leaves a and b.
    QCOMPARE(nodes.outcome().value_or(QString()), u"['a', 'b']"_s);

    // Item ids in answer order, empty names kept; the own account's PEP node.
    const auto ids = started(f.manager->requestAccountItemIds(u"n"_s));
    const auto request = f.takeSent();
    // The account variant asks the own bare JID and names the node in the query, which is what
    // makes the answer a list of items and not of nodes.
    QCOMPARE(request.attribute(u"to"_s), OwnBareJid);
    QCOMPARE(request.firstChildElement().attribute(u"node"_s), u"n"_s);
    QVERIFY(
        f.answer(request,
                 items(u"<item jid='alice@example.org' name='z'/><item jid='alice@example.org'/>"
                       "<item jid='alice@example.org' name='a'/>"_s),
                 OwnBareJid));
    // Item ids are taken from the name attribute and treated differently from node names: z stays
    // before a, and the entry without a name is kept as an empty string.
    QCOMPARE(ids.outcome().value_or(QString()), u"['z', '', 'a']"_s);

    // Asked again while the cache holds the node: the same ids, nothing sent.
    const auto cached = started(f.manager->requestItemIds(OwnBareJid, u"n"_s));
    QCOMPARE(cached.outcome().value_or(QString()), u"['z', '', 'a']"_s);
    QVERIFY(f.sent.isEmpty());

    // A discovery error is passed on, also by the feature request (not as an invalid type).
    const auto unavailable = u"<error type='cancel'><service-unavailable "
                             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
                             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Down</text></error>"_s;
    // A different address from the ones above, so nothing cached can stand in for the request and
    // one is really sent.
    const auto failed = started(f.manager->requestNodes(u"other.example.org"_s));
    QVERIFY(f.answer(f.takeSent(), unavailable, u"other.example.org"_s, u"error"_s));
    QCOMPARE(failed.outcome().value_or(QString()), u"error: Down"_s);
    // The features need another kind of discovery query than the node list, so this writes a
    // request of its own, which takeSent() then finds.
    const auto noFeatures = started(f.manager->requestFeatures(u"other.example.org"_s));
    QVERIFY(f.answer(f.takeSent(), unavailable, u"other.example.org"_s, u"error"_s));
    QCOMPARE(noFeatures.outcome().value_or(QString()), u"error: Down"_s);
}

void tst_PubSubManager::dispatch_data()
{
    QTest::addColumn<QString>("stanza");
    QTest::addColumn<QStringList>("calls");

    // Builds a message around the content of the event. The first argument goes into the start tag
    // as it is, so it can hold any attributes, or none when it is empty.
    const auto event = [](const QString &attributes, const QString &content) {
        return u"<message xmlns='jabber:client' %1><event "
               "xmlns='http://jabber.org/protocol/pubsub#event'>%2</event></message>"_s.arg(
                   attributes, content);
    };
    const auto items = u"<items node='urn:example:notes'><item id='1'/></items>"_s;

    QTest::newRow("from a service")
        << event(u"from='pubsub.example.org'"_s, items)
        << QStringList {u"first <message> 'pubsub.example.org' 'urn:example:notes'"_s};
    QTest::newRow("from a full JID, kept as it is")
        << event(u"from='bob@example.org/phone' type='headline'"_s, items)
        << QStringList {u"first <message> 'bob@example.org/phone' 'urn:example:notes'"_s};
    // A message without a sender counts as coming from the own account, so handlers never have to
    // deal with an empty service address in this case.
    QTest::newRow("without from: the own bare JID")
        << event({}, items)
        << QStringList {u"first <message> 'alice@example.org' 'urn:example:notes'"_s};
    QTest::newRow("chat message") << event(
        u"from='bob@example.org' type='chat'"_s,
        items) << QStringList {u"first <message> 'bob@example.org' 'urn:example:notes'"_s};
    // The node name is read from the first child of the event whatever that child is called, which
    // the next row takes further with an element from a foreign namespace.
    QTest::newRow("purge") << event(u"from='bob@example.org'"_s, u"<purge node='p'/>"_s)
                           << QStringList {u"first <message> 'bob@example.org' 'p'"_s};
    QTest::newRow("unknown child, any namespace")
        << event(u"from='bob@example.org'"_s, u"<collection xmlns='urn:x' node='c'/>"_s)
        << QStringList {u"first <message> 'bob@example.org' 'c'"_s};
    // An event without children is still offered. Handlers must therefore expect an empty node
    // name.
    QTest::newRow("empty event") << event(u"from='bob@example.org'"_s, {})
                                 << QStringList {u"first <message> 'bob@example.org' ''"_s};
    QTest::newRow("event after other payload")
        << u"<message xmlns='jabber:client' from='bob@example.org'><body>hi</body><event "
           "xmlns='http://jabber.org/protocol/pubsub#event'><delete node='d'/></event>"
           "</message>"_s
        << QStringList {u"first <message> 'bob@example.org' 'd'"_s};
    // The next four rows are near misses that must reach no handler: a wrong namespace, the wrong
    // kinds of stanza, and an event that is not a direct child of the message.
    QTest::newRow("pubsub namespace without #event")
        << u"<message xmlns='jabber:client' from='bob@example.org'><event "
           "xmlns='http://jabber.org/protocol/pubsub'><items node='n'/></event></message>"_s
        << QStringList();
    QTest::newRow("iq with an event")
        << u"<iq xmlns='jabber:client' type='set' id='e1' from='bob@example.org'><event "
           "xmlns='http://jabber.org/protocol/pubsub#event'><items node='n'/></event></iq>"_s
        << QStringList();
    QTest::newRow("presence with an event")
        << u"<presence xmlns='jabber:client' from='bob@example.org'><event "
           "xmlns='http://jabber.org/protocol/pubsub#event'><items node='n'/></event>"
           "</presence>"_s
        << QStringList();
    QTest::newRow("event deeper in the message")
        << u"<message xmlns='jabber:client' from='bob@example.org'><x xmlns='urn:x'><event "
           "xmlns='http://jabber.org/protocol/pubsub#event'><items node='n'/></event></x>"
           "</message>"_s
        << QStringList();
}

void tst_PubSubManager::dispatch()
{
    QFETCH(QString, stanza);
    QFETCH(QStringList, calls);

    Fixture f;
    QStringList offered;
    // Takes whatever it is offered, so the stanza counts as handled exactly when this handler was
    // asked.
    f.client.addExtension(new RecordingHandler(u"first"_s, offered, true));
    // Sees what the event handlers left over. It counts one for the message with the wrong
    // namespace and for the one with the nested event, and none for IQ and presence stanzas, which
    // are not messages.
    auto *messages = new MessageRecorder;
    f.client.addExtension(messages);
    const bool handled = f.offer(stanza);
    QCOMPARE(offered, calls);
    QCOMPARE(handled, !calls.isEmpty());
    // What no handler took goes on to the message handlers.
    QCOMPARE(messages->count, calls.isEmpty() && stanza.startsWith(u"<message") ? 1 : 0);
}

void tst_PubSubManager::dispatchOrder_data()
{
    QTest::addColumn<bool>("firstTakes");
    QTest::addColumn<bool>("secondTakes");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("handled");

    // The full entries are compared, so both handlers must be given the same element, service and
    // node; the first one declining must not alter what the second receives.
    const auto first = u"first <message> 'pubsub.example.org' 'n'"_s;
    const auto second = u"second <message> 'pubsub.example.org' 'n'"_s;
    QTest::newRow("both take it: only the first is asked")
        << true << true << QStringList {first} << true;
    QTest::newRow("first declines") << false << true << QStringList {first, second} << true;
    QTest::newRow("nobody takes it") << false << false << QStringList {first, second} << false;
}

void tst_PubSubManager::dispatchOrder()
{
    QFETCH(bool, firstTakes);
    QFETCH(bool, secondTakes);
    QFETCH(QStringList, calls);
    QFETCH(bool, handled);

    // Handlers are asked in registration order, also when registered before the manager; plain
    // extensions in between are skipped.
    KorviClient client(KorviClient::NoManagers);
    client.configuration().setJid(OwnJid);
    QStringList offered;
    client.addExtension(new RecordingHandler(u"first"_s, offered, firstTakes));
    client.addExtension(new KorviDiscoveryManager);
    client.addExtension(new KorviPubSubManager);
    // Registered after the manager, in contrast to the first handler. Together they show that the
    // position of the manager does not limit who is asked.
    client.addExtension(new RecordingHandler(u"second"_s, offered, secondTakes));
    auto *messages = new MessageRecorder;
    client.addExtension(messages);
    const bool taken = offerItemsEvent(client);
    QCOMPARE(offered, calls);
    QCOMPARE(taken, handled);
    // A declined event is treated like an ordinary message afterwards, so it is seen here once, no
    // matter how many handlers turned it down.
    QCOMPARE(messages->count, handled ? 0 : 1);
}

void tst_PubSubManager::dispatchWhileHandlersGo_data()
{
    // Read as a text that may name several extensions: "manager and second" contains both words
    // and so removes both. The calls column lists names of handlers, not full entries.
    QTest::addColumn<QString>("removed");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("a later handler") << u"second"_s << QStringList {u"third"_s};
    // The second and third handlers are still registered in this row, yet neither is asked,
    // because the dispatch belongs to the manager that has just gone.
    QTest::newRow("the PubSub manager") << u"manager"_s << QStringList();
    QTest::newRow("the PubSub manager and a later handler") << u"manager and second"_s
                                                            << QStringList();
}

void tst_PubSubManager::dispatchWhileHandlersGo()
{
    QFETCH(QString, removed);
    QFETCH(QStringList, calls);

    KorviClient client(KorviClient::NoManagers);
    client.configuration().setJid(OwnJid);
    QStringList offered;
    KorviClientExtension *manager = new KorviPubSubManager;
    // Declared ahead of the handler that uses it and filled in further down. The lambda captures
    // by reference, so it sees the value at the time of the event and not the null from here.
    KorviClientExtension *second = nullptr;
    client.addExtension(new KorviDiscoveryManager);
    client.addExtension(manager);
    // A handler that removes extensions when it is offered an event: handlers after it that are
    // gone are not asked, and a removed manager ends its dispatch.
    client.addExtension(new MeddlingHandler([&] {
        if (removed.contains(u"manager")) {
            // The variable is set to null before the removal starts, so no dangling pointer is
            // left behind, and a second run of the action would not pass the old pointer again.
            client.removeExtension(std::exchange(manager, nullptr));
        }
        // Removing the manager first is on purpose part of the third row: the dispatch then loses
        // both itself and its next handler within a single call.
        if (removed.contains(u"second")) {
            client.removeExtension(std::exchange(second, nullptr));
        }
    }));
    // Both recorders decline. An empty list of calls can then only mean that the dispatch did not
    // get to them, and not that one of them ended it by taking the event.
    second = new RecordingHandler(u"second"_s, offered, false);
    client.addExtension(second);
    client.addExtension(new RecordingHandler(u"third"_s, offered, false));
    (void)offerItemsEvent(client);
    QStringList names;
    for (const auto &call : std::as_const(offered)) {
        // Cuts an entry down to its first word, so "third <message> 'pubsub.example.org' 'n'"
        // becomes "third". What handlers receive is covered by dispatch() and dispatchOrder().
        names.append(call.section(u' ', 0, 0));
    }
    QCOMPARE(names, calls);
}

// Runs the tests with an application object that needs no display. The generated moc file is
// included after it because the test class with its Q_OBJECT macro is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(tst_PubSubManager)
#include "tst_pubsubmanager.moc"
