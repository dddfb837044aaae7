// SPDX-License-Identifier: LGPL-2.1-or-later
// Taking part in MIX channels, in a client that is not connected, scripted with answers: the join,
// nickname, subscription, invitation and leave requests and what is read from the answers, the
// participant list, the access lists, and the channels' share of account exports and imports.
#include "korviaccountmigrationmanager.h"
#include "korvidiscoverymanager.h"
#include "korviexportdata.h"
#include "korvimixaccountdata_p.h"
#include "korvimixmanager.h"
#include "korvipubsubmanager.h"
#include "korvirostermanager.h"
#include "korvitestpepclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"

#include <QSignalSpy>
#include <QTest>
#include <QTextStream>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using KorviTest::PepTestClient;
using Korvi::Private::MixData;
using Node = KorviMixConfigItem::Node;
using Nodes = KorviMixConfigItem::Nodes;
using Participation = KorviMixManager::Participation;

namespace {

// Namespace of the wrapper that itemsAnswer() puts around item lists. The expected requests in
// accessLists_data() spell their namespaces out instead, so that table does not depend on this
// constant.
const auto PubSubNs = u"http://jabber.org/protocol/pubsub"_s;
const auto PubSubOwnerNs = u"http://jabber.org/protocol/pubsub#owner"_s;
// The one channel that most tests talk to. Expected payloads repeat this address as literal text,
// so changing it here means changing those strings too.
const auto Channel = u"coven@mix.example.org"_s;
const auto ParticipantsNode = u"urn:xmpp:mix:nodes:participants"_s;

// Builds just the payload of an error answer. The stanza type is a separate argument of answer(),
// so callers pass "error" there as well. The error type stays "cancel"; tests vary the condition
// and read it back from the resulting KorviError.
QString errorAnswer(const QString &condition = u"service-unavailable"_s)
{
    return u"<error type='cancel'><%1 xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s.arg(
        condition);
}

// Returns an empty string for a success, but also for an error without a description. A check that
// the text is not empty therefore demands both a failure and a description for it.
template<typename T> QString errorOf(const std::variant<T, KorviError> &result)
{
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

// Passes an expected payload through the same canonicalXml() as payloadOf() uses for the sent one,
// so that both sides of a comparison have the same form.
QString canonical(const QString &xml)
{
    return KorviTest::canonicalXml(KorviTest::xmlToDom(xml));
}

// Takes the first child element of the stanza and nothing else. The attributes of the stanza
// itself are not part of the text, which is why the tests compare "to" and "type" separately.
QString payloadOf(const QDomElement &iq)
{
    return KorviTest::canonicalXml(iq.firstChildElement());
}

// Flattens a participation into one string for the data tables, with the subscriptions as the
// integer of their flags. A participation without any values gives two spaces and a zero, "  0",
// because the separators stay.
QString describe(const Participation &participation)
{
    return u"%1 %2 %3"_s.arg(participation.participantId, participation.nickname)
        .arg(participation.subscriptions.toInt());
}

// The extra XML lands beside the items element, inside the pubsub element, which is where a result
// set belongs. Empty items give an empty node, which is a valid answer and not an error.
QString itemsAnswer(const QString &node, const QString &items, const QString &extra = {})
{
    return u"<pubsub xmlns='%1'><items node='%2'>%3</items>%4</pubsub>"_s.arg(PubSubNs, node, items,
                                                                             extra);
}

QString participantItem(const QString &id, const QString &nick)
{
    return u"<item id='%1'><participant xmlns='urn:xmpp:mix:core:1'><nick>%2</nick>"
           "<jid>%2@example.org</jid></participant></item>"_s.arg(id, nick);
}

// A client with the account migration, roster, PubSub, discovery and MIX managers, in the order
// the MIX manager needs them.
struct ParticipationFixture
{
    // The MIX manager comes last. Added before an account migration manager it would take no part
    // in exports, as migrationFollowsRegistration() shows, and without a roster manager the export
    // fails, as exportWithoutRosterManager() shows.
    ParticipationFixture()
    {
        migration = new KorviAccountMigrationManager;
        pep.client.insertExtension(0, migration);
        roster = new KorviRosterManager(&pep.client);
        pep.client.addExtension(roster);
        pep.client.addExtension(new KorviDiscoveryManager);
        manager = new KorviMixManager;
        pep.client.addExtension(manager);
        // Problems with single entries arrive through this signal and not through the task's
        // result, so they are collected here. The lambda captures this, so a fixture has to stay
        // where it was constructed.
        QObject::connect(migration, &KorviAccountMigrationManager::errorOccurred, migration,
                         [this](const KorviError &error) { reported.append(error.description); });
    }

    // Holds the client that the managers below are added to. The fixture deletes none of them
    // itself, and removeExtension() destroys the manager it is given, so the pointer to a removed
    // one must not be used again.
    PepTestClient pep;
    KorviAccountMigrationManager *migration = nullptr;
    KorviRosterManager *roster = nullptr;
    KorviMixManager *manager = nullptr;
    // Descriptions in the order in which they were reported. Tests rely on this order when they
    // look at the last entry, and clear the list to count the reports of a later phase alone.
    QStringList reported;
};

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name and the suffix _data. The
// class has no data members: each test builds its own client or managers, so the tests can run
// alone and in any order.
class tst_MixParticipation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void joinRequest_data();
    void joinRequest();
    void joinAnswer_data();
    void joinAnswer();
    void nicknameSubscriptionsInvitation();
    void leave();
    void participants();
    void accessLists_data();
    void accessLists();
    void accessListReads();
    void accountDataElement_data();
    void accountDataElement();
    void exportChannels();
    void exportWithoutRosterManager();
    void importChannels();
    void importWithEveryJoinFailing();
    void importNothing();
    void importWhenTheManagerGoes();
    void migrationFollowsRegistration();
};

// The channel column holds either a JID or the marker "invited", which makes joinRequest() use the
// overload that takes an invitation. The payload column is already canonical, ready to be compared
// with payloadOf().
void tst_MixParticipation::joinRequest_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("token");
    QTest::addColumn<Nodes>("nodes");
    QTest::addColumn<QString>("payload");

    // The flags are given as presence and messages, but messages is expected first: the order of
    // the subscribe elements is fixed by the request and does not follow the caller.
    QTest::newRow("by JID, messages and presence")
        << Channel << QString() << (Node::Presence | Node::Messages)
        << canonical(u"<client-join xmlns='urn:xmpp:mix:pam:2' channel='coven@mix.example.org'>"
                     "<join xmlns='urn:xmpp:mix:core:1'>"
                     "<subscribe node='urn:xmpp:mix:nodes:messages'/>"
                     "<subscribe node='urn:xmpp:mix:nodes:presence'/>"
                     "<nick>thirdwitch</nick></join></client-join>"_s);
    // Without flags there is no subscribe element at all. Joining without subscribing is a valid
    // request.
    QTest::newRow("no nodes")
        << Channel << QString() << Nodes()
        << canonical(u"<client-join xmlns='urn:xmpp:mix:pam:2' channel='coven@mix.example.org'>"
                     "<join xmlns='urn:xmpp:mix:core:1'><nick>thirdwitch</nick></join>"
                     "</client-join>"_s);
    // An invitation without a token leaves no trace in the request beyond its channel JID, so the
    // payload is that of an ordinary join.
    QTest::newRow("invitation without token")
        << u"invited"_s << QString() << Nodes(Node::Messages)
        << canonical(u"<client-join xmlns='urn:xmpp:mix:pam:2' channel='coven@mix.example.org'>"
                     "<join xmlns='urn:xmpp:mix:core:1'>"
                     "<subscribe node='urn:xmpp:mix:nodes:messages'/><nick>thirdwitch</nick>"
                     "</join></client-join>"_s);
    // With a token the whole invitation is repeated after the nickname, inviter and invitee
    // included, so that the channel can check it.
    QTest::newRow("invitation with token")
        << u"invited"_s << u"ABCDEF"_s << Nodes(Node::Messages)
        << canonical(u"<client-join xmlns='urn:xmpp:mix:pam:2' channel='coven@mix.example.org'>"
                     "<join xmlns='urn:xmpp:mix:core:1'>"
                     "<subscribe node='urn:xmpp:mix:nodes:messages'/><nick>thirdwitch</nick>"
                     "<invitation xmlns='urn:xmpp:mix:misc:0'><inviter>hag66@example.org"
                     "</inviter><invitee>alice@example.org</invitee><channel>"
                     "coven@mix.example.org</channel><token>ABCDEF</token></invitation>"
                     "</join></client-join>"_s);
}

void tst_MixParticipation::joinRequest()
{
    QFETCH(QString, channel);
    QFETCH(QString, token);
    QFETCH(Nodes, nodes);
    QFETCH(QString, payload);

    ParticipationFixture mix;
    // The optional lets both overloads fill the same variable, since the choice between them is
    // made at run time by the table.
    std::optional<KorviTest::TaskResult<KorviMixManager::Result<Participation>>> task;
    if (channel == u"invited") {
        KorviMixInvitation invitation;
        invitation.setInviterJid(u"hag66@example.org"_s);
        invitation.setInviteeJid(u"alice@example.org"_s);
        invitation.setChannelJid(Channel);
        invitation.setToken(token);
        task = KorviTest::resultOf(mix.manager->joinChannel(invitation, u"thirdwitch"_s, nodes));
    } else {
        task = KorviTest::resultOf(mix.manager->joinChannel(channel, u"thirdwitch"_s, nodes));
    }
    const auto request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"type"_s), u"set"_s);
    // A join goes to the user's own account, which passes it on. The channel is named by an
    // attribute of the payload and not by the address of the stanza.
    QCOMPARE(request.attribute(u"to"_s), PepTestClient::OwnBareJid);
    QCOMPARE(payloadOf(request), payload);
    // Sending is not success: the task has to stay open until the answer is there.
    QVERIFY(!task->finished());
}

void tst_MixParticipation::joinAnswer_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("result");

    // The answer holds one node that the client has no flag for, "urn:xmpp:mix:nodes:x". It is
    // skipped without spoiling the rest, so the flags of messages and presence remain.
    QTest::newRow("through the own server")
        << u"<client-join xmlns='urn:xmpp:mix:pam:2'><join xmlns='urn:xmpp:mix:core:1' id='123456'>"
           "<subscribe node='urn:xmpp:mix:nodes:messages'/><subscribe node='urn:xmpp:mix:nodes:x'/>"
           "<subscribe node='urn:xmpp:mix:nodes:presence'/><nick>third</nick></join>"
           "</client-join>"_s
        << u"result"_s << u"123456 third %1"_s.arg(int(Node::Messages | Node::Presence));
    {
        // ejabberd's answer, as recorded.
        const auto recorded = KorviTest::xmlToDom(
            QString::fromUtf8(KorviTest::readData(u"mix/join-answer.xml"_s)));
        // answer() takes the payload as text, so the payload is cut out of the recorded stanza and
        // written out again. The indent of -1 keeps the writer from adding line breaks or spaces.
        QString payload;
        QTextStream stream(&payload);
        recorded.firstChildElement().save(stream, -1);
        QTest::newRow("ejabberd's answer")
            << payload << u"result"_s
            << u"8c3fdda25ae954d0af4c firstwitch %1"_s.arg(
                   int(Node::Messages | Node::Participants));
    }
    // An answer without payload still counts as a successful join. The participant ID and the
    // nickname are empty and the flags are zero, which describe() prints as "  0".
    QTest::newRow("no payload") << QString() << u"result"_s << u"  0"_s;
    // The last column is the marker "error" here and not a description. The condition itself is
    // compared in joinAnswer().
    QTest::newRow("refused") << errorAnswer(u"forbidden"_s) << u"error"_s << u"error"_s;
}

void tst_MixParticipation::joinAnswer()
{
    QFETCH(QString, answer);
    QFETCH(QString, type);
    QFETCH(QString, result);

    ParticipationFixture mix;
    // Asks with the nickname "n" and no nodes. None of the table's results contains these values,
    // so what is read must come from the answer and cannot be an echo of the request.
    const auto task = KorviTest::resultOf(mix.manager->joinChannel(Channel, u"n"_s, {}));
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent(), answer, type));
    QVERIFY(task.finished());
    // Both outcomes are checked against the same column. A join that succeeds when it should be
    // refused fails the first comparison, because describe() does not give "error"; an unexpected
    // refusal fails in the other branch.
    if (const auto *participation = std::get_if<Participation>(&*task)) {
        QCOMPARE(describe(*participation), result);
    } else {
        QCOMPARE(u"error"_s, result);
        // The error keeps the stanza error it came from, so callers can tell the condition without
        // parsing the description.
        QCOMPARE(std::get<KorviError>(*task).value<KorviStanza::Error>()->condition(),
                 KorviStanza::Error::Forbidden);
    }
}

void tst_MixParticipation::nicknameSubscriptionsInvitation()
{
    ParticipationFixture mix;

    // The channel may assign another nickname than the one asked for.
    auto nick = KorviTest::resultOf(mix.manager->updateNickname(Channel, u"third"_s));
    auto request = mix.pep.takeOneSent();
    // Unlike a join or a leave, this request is addressed to the channel itself.
    QCOMPARE(request.attribute(u"to"_s), Channel);
    QCOMPARE(request.attribute(u"type"_s), u"set"_s);
    QCOMPARE(payloadOf(request),
             canonical(u"<setnick xmlns='urn:xmpp:mix:core:1'><nick>third</nick></setnick>"_s));
    QVERIFY(mix.pep.answer(request,
                           u"<setnick xmlns='urn:xmpp:mix:core:1'><nick>third2</nick></setnick>"_s));
    QCOMPARE(std::get<QString>(*nick), u"third2"_s);
    nick = KorviTest::resultOf(mix.manager->updateNickname(Channel, u"third"_s));
    // A bare result is a success with an empty nickname. The requested "third" is not filled in,
    // so a caller must be ready for an empty string here.
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent()));
    QVERIFY(std::get<QString>(*nick).isEmpty());

    // Straight to the channel; the answer says what was done.
    auto subscriptions = KorviTest::resultOf(
        mix.manager->updateSubscriptions(Channel, Node::Messages | Node::Presence, Node::Information));
    request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"to"_s), Channel);
    QCOMPARE(request.attribute(u"type"_s), u"set"_s);
    QCOMPARE(payloadOf(request),
             canonical(u"<update-subscription xmlns='urn:xmpp:mix:core:1'>"
                       "<subscribe node='urn:xmpp:mix:nodes:messages'/>"
                       "<subscribe node='urn:xmpp:mix:nodes:presence'/>"
                       "<unsubscribe node='urn:xmpp:mix:nodes:info'/></update-subscription>"_s));
    QVERIFY(mix.pep.answer(request, u"<update-subscription xmlns='urn:xmpp:mix:core:1'>"
                                    "<subscribe node='urn:xmpp:mix:nodes:messages'/>"
                                    "</update-subscription>"_s));
    const auto subscription = std::get<KorviMixManager::Subscription>(*subscriptions);
    // Two additions and one removal were asked for, but the answer confirms messages alone. The
    // result therefore has one addition and no removals: it is read from the answer, and what was
    // asked for is not assumed to be done.
    QCOMPARE(subscription.additions, Nodes(Node::Messages));
    QCOMPARE(subscription.removals, Nodes());

    auto invitation = KorviTest::resultOf(mix.manager->requestInvitation(Channel, u"cat@example.org"_s));
    request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"to"_s), Channel);
    // Asking for an invitation is a "get", while changing the nickname or the subscriptions is a
    // "set".
    QCOMPARE(request.attribute(u"type"_s), u"get"_s);
    QCOMPARE(payloadOf(request),
             canonical(u"<invite xmlns='urn:xmpp:mix:misc:0'><invitee>cat@example.org</invitee>"
                       "</invite>"_s));
    QVERIFY(mix.pep.answer(request, u"<invite xmlns='urn:xmpp:mix:misc:0'><invitation>"
                                    "<inviter>alice@example.org</inviter><invitee>cat@example.org"
                                    "</invitee><channel>coven@mix.example.org</channel><token>T1"
                                    "</token></invitation></invite>"_s));
    // The invitation sits one level down, inside the invite element of the answer. Token and
    // invitee are both checked to show that its children are read.
    QCOMPARE(std::get<KorviMixInvitation>(*invitation).token(), u"T1"_s);
    QCOMPARE(std::get<KorviMixInvitation>(*invitation).inviteeJid(), u"cat@example.org"_s);

    invitation = KorviTest::resultOf(mix.manager->requestInvitation(Channel, u"cat@example.org"_s));
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent(), errorAnswer(), u"error"_s));
    // The refusal is handed on as a stanza error, which sets it apart from the errors that the
    // client raises by itself before sending.
    QVERIFY(std::get<KorviError>(*invitation).isStanzaError());
}

void tst_MixParticipation::leave()
{
    ParticipationFixture mix;
    auto left = KorviTest::resultOf(mix.manager->leaveChannel(Channel));
    auto request = mix.pep.takeOneSent();
    // Leaving takes the same way as joining: to the own account, with the channel as an attribute
    // of the wrapper element.
    QCOMPARE(request.attribute(u"to"_s), PepTestClient::OwnBareJid);
    QCOMPARE(request.attribute(u"type"_s), u"set"_s);
    QCOMPARE(payloadOf(request),
             canonical(u"<client-leave xmlns='urn:xmpp:mix:pam:2' channel='coven@mix.example.org'>"
                       "<leave xmlns='urn:xmpp:mix:core:1'/></client-leave>"_s));
    // Any result, also ejabberd's in the older namespaces.
    QVERIFY(mix.pep.answer(request, u"<client-leave xmlns='urn:xmpp:mix:pam:0'><leave "
                                    "xmlns='urn:xmpp:mix:core:0'/></client-leave>"_s));
    QVERIFY(std::holds_alternative<Korvi::Success>(*left));

    // The condition item-not-found is not taken as having left already. The caller gets the error
    // and has to decide what it means.
    left = KorviTest::resultOf(mix.manager->leaveChannel(Channel));
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent(), errorAnswer(u"item-not-found"_s), u"error"_s));
    QVERIFY(std::get<KorviError>(*left).isStanzaError());
}

void tst_MixParticipation::participants()
{
    ParticipationFixture mix;
    auto list = KorviTest::resultOf(mix.manager->requestParticipants(Channel));
    auto request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"to"_s), Channel);
    QCOMPARE(request.attribute(u"type"_s), u"get"_s);
    // Steps from the stanza over the pubsub element to the items element. No item child below it
    // means that the whole node is asked for, in contrast to the export, which names a single
    // item.
    const auto items = request.firstChildElement().firstChildElement();
    QCOMPARE(items.attribute(u"node"_s), ParticipantsNode);
    QVERIFY(items.firstChildElement().isNull());
    // One page only, also when the answer says there are more.
    QVERIFY(mix.pep.answer(
        request, itemsAnswer(ParticipantsNode,
                             participantItem(u"p1"_s, u"a"_s) + u"<item id='p2'/>"_s
                                 + participantItem(u"p3"_s, u"c"_s),
                             u"<set xmlns='http://jabber.org/protocol/rsm'><first>p1</first>"
                             "<last>p3</last><count>10</count></set>"_s)));
    QStringList read;
    for (const auto &item : std::get<QList<KorviMixParticipantItem>>(*list)) {
        read.append(u"%1 %2 %3"_s.arg(item.id(), item.nick(), item.jid()));
    }
    // The item p2 had no payload. It stays in the list with its ID and an empty nickname and JID,
    // printed as "p2" and two spaces, so the list has as many entries as the answer had items.
    QCOMPARE(read, (QStringList {u"p1 a a@example.org"_s, u"p2  "_s, u"p3 c c@example.org"_s}));
    // The answer claimed ten participants and delivered three. That no request follows proves that
    // the manager does not fetch further pages.
    QVERIFY(mix.pep.takeSent().isEmpty());

    list = KorviTest::resultOf(mix.manager->requestParticipants(Channel));
    // An empty node gives an empty list, which a caller can tell apart from the refusal tested
    // next.
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent(), itemsAnswer(ParticipantsNode, {})));
    QVERIFY(std::get<QList<KorviMixParticipantItem>>(*list).isEmpty());

    list = KorviTest::resultOf(mix.manager->requestParticipants(Channel));
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent(), errorAnswer(u"forbidden"_s), u"error"_s));
    QCOMPARE(std::get<KorviError>(*list).value<KorviStanza::Error>()->condition(),
             KorviStanza::Error::Forbidden);
    QVERIFY(mix.pep.takeSent().isEmpty());
}

// An empty payload marks a call that has to be refused locally. The rows that clear a whole list
// have an empty JID but a payload, so the test must decide by the payload and not by the JID.
void tst_MixParticipation::accessLists_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("payload");

    // The JID is the ID of the item, and the item has no content. Reading the lists back relies on
    // the same rule, as accessListReads() shows.
    const auto publish = [](const QString &node, const QString &jid) {
        return canonical(u"<pubsub xmlns='http://jabber.org/protocol/pubsub'><publish node='%1'>"
                         "<item id='%2'/></publish></pubsub>"_s.arg(node, jid));
    };
    // Removing one entry names the same item ID that adding it used, so the JID must be written in
    // the same way both times.
    const auto retract = [](const QString &node, const QString &jid) {
        return canonical(u"<pubsub xmlns='http://jabber.org/protocol/pubsub'><retract node='%1'>"
                         "<item id='%2'/></retract></pubsub>"_s.arg(node, jid));
    };
    // Clearing a node is an owner's operation in PubSub, hence the other namespace than for
    // publish and retract.
    const auto purge = [](const QString &node) {
        return canonical(u"<pubsub xmlns='http://jabber.org/protocol/pubsub#owner'><purge "
                         "node='%1'/></pubsub>"_s.arg(node));
    };
    const auto allowed = u"urn:xmpp:mix:nodes:allowed"_s;
    const auto banned = u"urn:xmpp:mix:nodes:banned"_s;
    // A full JID with a resource is accepted and sent unchanged; it is not cut down to the bare
    // JID.
    const auto jid = u"cat@example.org/desk"_s;

    QTest::newRow("allow") << u"allow"_s << jid << publish(allowed, jid);
    QTest::newRow("disallow") << u"disallow"_s << jid << retract(allowed, jid);
    QTest::newRow("disallow all") << u"disallow all"_s << QString() << purge(allowed);
    // A domain alone is a valid entry too, so the check on JIDs must not insist on a user part.
    QTest::newRow("ban a domain") << u"ban"_s << u"example.net"_s
                                  << publish(banned, u"example.net"_s);
    QTest::newRow("unban") << u"unban"_s << jid << retract(banned, jid);
    QTest::newRow("unban all") << u"unban all"_s << QString() << purge(banned);
    // Five malformed JIDs times four operations give twenty rows. This shows that the removing
    // calls check their argument just as the adding ones do.
    for (const auto &[name, value] : {std::pair {"empty", QString()},
                                      std::pair {"space", u"cat @example.org"_s},
                                      std::pair {"no domain", u"cat@"_s},
                                      std::pair {"two at signs", u"a@b@example.org"_s},
                                      std::pair {"empty resource", u"cat@example.org/"_s}}) {
        for (const auto &operation : {u"allow"_s, u"disallow"_s, u"ban"_s, u"unban"_s}) {
            // The operation is part of the row's name, because the name of the malformed value
            // alone would occur four times.
            QTest::newRow(qPrintable(operation + u": "_s + QString::fromLatin1(name)))
                << operation << value << QString();
        }
    }
}

void tst_MixParticipation::accessLists()
{
    QFETCH(QString, operation);
    QFETCH(QString, jid);
    QFETCH(QString, payload);

    ParticipationFixture mix;
    auto *m = mix.manager;
    // Maps the table's operation to a call. The lambdas capture local variables by reference,
    // which works because the chosen one is called within this function.
    const QHash<QString, std::function<KorviTask<KorviMixManager::Result<Korvi::Success>>()>> calls
        = {
              {u"allow"_s, [&] { return m->allowJid(Channel, jid); }},
              {u"disallow"_s, [&] { return m->disallowJid(Channel, jid); }},
              {u"disallow all"_s, [&] { return m->disallowAllJids(Channel); }},
              {u"ban"_s, [&] { return m->banJid(Channel, jid); }},
              {u"unban"_s, [&] { return m->unbanJid(Channel, jid); }},
              {u"unban all"_s, [&] { return m->unbanAllJids(Channel); }},
          };
    // An operation missing from the map would give an empty std::function, and calling that
    // throws. A new operation in the table therefore needs an entry in the map too.
    const auto task = KorviTest::resultOf(calls.value(operation)());
    if (payload.isEmpty()) {
        // Refused before anything is sent.
        QVERIFY(task.finished());
        QVERIFY(!errorOf(*task).isEmpty());
        QVERIFY(mix.pep.takeSent().isEmpty());
        return;
    }
    const auto request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"to"_s), Channel);
    QCOMPARE(request.attribute(u"type"_s), u"set"_s);
    QCOMPARE(payloadOf(request), payload);
    // An answer without payload is enough for success, since there is nothing to read from it.
    QVERIFY(mix.pep.answer(request));
    QVERIFY(std::holds_alternative<Korvi::Success>(*task));
}

void tst_MixParticipation::accessListReads()
{
    ParticipationFixture mix;
    auto allowed = KorviTest::resultOf(mix.manager->requestAllowedJids(Channel));
    auto request = mix.pep.takeOneSent();
    QCOMPARE(request.firstChildElement().firstChildElement().attribute(u"node"_s),
             u"urn:xmpp:mix:nodes:allowed"_s);
    QVERIFY(mix.pep.answer(request, itemsAnswer(u"urn:xmpp:mix:nodes:allowed"_s,
                                                u"<item id='a@example.org'/><item/>"
                                                "<item id='a@example.org'/>"_s)));
    // The IDs are returned as they came: in order, with an empty string for the item without an ID
    // and with the duplicate kept. Callers who need a set have to clean the list themselves.
    QCOMPARE(std::get<QList<QString>>(*allowed),
             (QList<QString> {u"a@example.org"_s, QString(), u"a@example.org"_s}));

    auto banned = KorviTest::resultOf(mix.manager->requestBannedJids(Channel));
    request = mix.pep.takeOneSent();
    QCOMPARE(request.firstChildElement().firstChildElement().attribute(u"node"_s),
             u"urn:xmpp:mix:nodes:banned"_s);
    QVERIFY(mix.pep.answer(request, itemsAnswer(u"urn:xmpp:mix:nodes:banned"_s, {})));
    // Nobody being banned is a success with an empty list; the refusal below gives an error
    // instead.
    QVERIFY(std::get<QList<QString>>(*banned).isEmpty());

    banned = KorviTest::resultOf(mix.manager->requestBannedJids(Channel));
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent(), errorAnswer(), u"error"_s));
    QVERIFY(std::get<KorviError>(*banned).isStanzaError());
}

// Each entry is the JID, a space and the nickname, so a missing nickname shows as a trailing
// space. Where parsing has to fail, the single entry is the error's description.
void tst_MixParticipation::accountDataElement_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("two channels")
        << u"<mix xmlns='org.korvi.export'><item jid='a@mix.example' nick='first'/>"
           "<item jid='b@mix.example'/></mix>"_s
        << QStringList {u"a@mix.example first"_s, u"b@mix.example "_s};
    // The item from another namespace and the element with another name are skipped. The item
    // without attributes is kept as an entry with two empty strings, printed as one space; sorting
    // it out is left to the import.
    QTest::newRow("foreign and empty items")
        << u"<mix xmlns='org.korvi.export'><item xmlns='urn:other' jid='x@y'/><item/>"
           "<other jid='z@y'/></mix>"_s
        << QStringList {u" "_s};
    QTest::newRow("empty") << u"<mix xmlns='org.korvi.export'/>"_s << QStringList {};
    // Name and namespace of the outer element must both match. These two rows get one of them
    // wrong each and end in the same error.
    QTest::newRow("other namespace") << u"<mix xmlns='urn:other'/>"_s
                                     << QStringList {u"Invalid element."_s};
    QTest::newRow("other name") << u"<mixes xmlns='org.korvi.export'/>"_s
                                << QStringList {u"Invalid element."_s};
}

void tst_MixParticipation::accountDataElement()
{
    QFETCH(QString, xml);
    QFETCH(QStringList, entries);

    const auto parsed = Korvi::Private::parseMixData(KorviTest::xmlToDom(xml));
    QStringList read;
    if (const auto *error = std::get_if<KorviError>(&parsed)) {
        read.append(error->description);
        // The error carries a description and no underlying cause, as no stanza or other failure
        // lies behind it.
        QVERIFY(!error->error.has_value());
    } else {
        for (const auto &item : std::get<MixData>(parsed).items) {
            read.append(item.jid + u' ' + item.nick);
        }
    }
    QCOMPARE(read, entries);

    // Inside an export document: written in the document's namespace, read back alike.
    if (const auto *data = std::get_if<MixData>(&parsed)) {
        // Constructed for its effect on the export document code and not used again by name, so it
        // is not a leftover that can be dropped.
        KorviMixManager registersTheElement;
        KorviExportData document;
        document.setAccountJid(u"alice@example.org"_s);
        document.setExtension(*data);
        QByteArray bytes;
        QXmlStreamWriter writer(&bytes);
        document.toXml(&writer);
        const auto readBack = KorviExportData::fromDom(KorviTest::xmlToDom(QString::fromUtf8(bytes)));
        const auto &extensions = std::get<KorviExportData>(readBack).extensions();
        // The extensions are keyed by type. at() throws when the entry is missing, so data lost on
        // the way ends the test instead of being compared as empty.
        const auto again = std::any_cast<MixData>(extensions.at(typeid(MixData)));
        QCOMPARE(again.items.size(), data->items.size());
        for (qsizetype i = 0; i < again.items.size(); ++i) {
            QCOMPARE(again.items[i].jid, data->items[i].jid);
            QCOMPARE(again.items[i].nick, data->items[i].nick);
        }
        const auto dom = KorviTest::xmlToDom(QString::fromUtf8(bytes));
        const auto mix = dom.firstChildElement(u"mix"_s);
        QCOMPARE(mix.namespaceURI(), u"org.korvi.export"_s);
        for (auto item = mix.firstChildElement(); !item.isNull(); item = item.nextSiblingElement()) {
            // attribute() is empty both for a missing attribute and for an empty one. The
            // comparison thus fails in just one case: an attribute written with an empty value,
            // such as nick=''. Empty values have to be left out.
            QCOMPARE(item.hasAttribute(u"jid"_s), !item.attribute(u"jid"_s).isEmpty());
            QCOMPARE(item.hasAttribute(u"nick"_s), !item.attribute(u"nick"_s).isEmpty());
        }
    }
}

void tst_MixParticipation::exportChannels()
{
    ParticipationFixture mix;
    const auto exported = KorviTest::resultOf(mix.migration->exportData());
    // The roster of this session is not there yet: it is asked for (by the roster's own
    // export too).
    const auto rosterRequests = mix.pep.takeSent();
    // One request comes from the roster's export and one from the MIX manager's. After the MIX
    // manager is removed a single one remains, see migrationFollowsRegistration().
    QCOMPARE(rosterRequests.size(), 2);
    // Five contacts, four of them with a channel element. The friend has none and must not be
    // asked for participants, which is why four requests follow.
    const auto roster = 
        u"<query xmlns='jabber:iq:roster' ver='v1'>"
        "<item jid='a@mix.example.org'><channel xmlns='urn:xmpp:mix:roster:0' participant-id='pa'/>"
        "</item><item jid='friend@example.org' subscription='both'/>"
        "<item jid='b@mix.example.org'><channel xmlns='urn:xmpp:mix:roster:0' participant-id='pb'/>"
        "</item><item jid='c@mix.example.org'><channel xmlns='urn:xmpp:mix:roster:0' "
        "participant-id='pc'/></item><item jid='d@mix.example.org'><channel "
        "xmlns='urn:xmpp:mix:roster:0' participant-id='pd'/></item></query>"_s;
    // Both requests get the same roster, so it does not matter which manager sent which.
    for (const auto &request : rosterRequests) {
        QCOMPARE(request.firstChildElement().namespaceURI(), u"jabber:iq:roster"_s);
        QVERIFY(mix.pep.answer(request, roster));
    }

    // All channels are asked at once, each for the own participant item only.
    const auto requests = mix.pep.takeSent();
    QCOMPARE(requests.size(), 4);
    QStringList asked;
    for (const auto &request : requests) {
        const auto items = request.firstChildElement().firstChildElement();
        asked.append(u"%1 %2 %3"_s.arg(request.attribute(u"to"_s), items.attribute(u"node"_s),
                                       items.firstChildElement().attribute(u"id"_s)));
    }
    // The item ID asked for is the participant ID from the roster entry. This saves fetching the
    // whole participant list of a channel to find one nickname.
    QCOMPARE(asked, (QStringList {u"a@mix.example.org %1 pa"_s.arg(ParticipantsNode),
                                  u"b@mix.example.org %1 pb"_s.arg(ParticipantsNode),
                                  u"c@mix.example.org %1 pc"_s.arg(ParticipantsNode),
                                  u"d@mix.example.org %1 pd"_s.arg(ParticipantsNode)}));
    // Answered in reverse order: d without the own item, c in another letter case, b refused.
    QVERIFY(mix.pep.answer(requests[3], itemsAnswer(ParticipantsNode, {})));
    // The ID "PC" does not match the participant ID "pc", as the comparison heeds letter case. The
    // channel is still exported, with an empty nickname.
    QVERIFY(mix.pep.answer(requests[2],
                           itemsAnswer(ParticipantsNode, participantItem(u"PC"_s, u"shouty"_s))));
    QVERIFY(mix.pep.answer(requests[1], errorAnswer(u"forbidden"_s), u"error"_s));
    // A foreign item comes first, so the test would fail if the first item were taken without
    // looking at its ID.
    QVERIFY(mix.pep.answer(requests[0],
                           itemsAnswer(ParticipantsNode, participantItem(u"px"_s, u"other"_s)
                                                             + participantItem(u"pa"_s, u"mine"_s))));
    QVERIFY(exported.finished());
    const auto &data = std::get<KorviExportData>(*exported);
    QCOMPARE(data.accountJid(), PepTestClient::OwnBareJid);
    const auto channels = std::any_cast<MixData>(data.extensions().at(typeid(MixData)));
    QStringList entries;
    for (const auto &item : channels.items) {
        entries.append(item.jid + u' ' + item.nick);
    }
    // The order is that of the roster although the answers came in reverse. The refused channel b
    // is missing; c and d had an answer without a matching item and are kept without a nickname.
    QCOMPARE(entries, (QStringList {u"a@mix.example.org mine"_s, u"c@mix.example.org "_s,
                                    u"d@mix.example.org "_s}));
    // The one report is for b. A refusal by a single channel is reported but does not fail the
    // export.
    QCOMPARE(mix.reported.size(), 1);

    // A failed roster request fails the export.
    const auto failed = KorviTest::resultOf(mix.migration->exportData());
    // Refuses whatever requests the second export sends, so the outcome does not depend on which
    // of the managers is answered first.
    for (const auto &request : mix.pep.takeSent()) {
        QVERIFY(mix.pep.answer(request, errorAnswer(u"internal-server-error"_s), u"error"_s));
    }
    QVERIFY(failed.finished());
    QCOMPARE(std::get<KorviError>(*failed).value<KorviStanza::Error>()->condition(),
             KorviStanza::Error::InternalServerError);
}

void tst_MixParticipation::exportWithoutRosterManager()
{
    // Set up by hand, because the fixture would add a roster manager.
    PepTestClient pep;
    auto *migration = new KorviAccountMigrationManager;
    pep.client.insertExtension(0, migration);
    pep.client.addExtension(new KorviMixManager);
    const auto exported = KorviTest::resultOf(migration->exportData());
    QVERIFY(exported.finished());
    // Missing the roster manager shows up when exporting and not when the MIX manager is added.
    // The export ends at once with this error and sends nothing.
    QCOMPARE(errorOf(*exported), u"The MIX manager needs a KorviRosterManager."_s);
    QVERIFY(pep.takeSent().isEmpty());
}

void tst_MixParticipation::importChannels()
{
    ParticipationFixture mix;
    // Shortens the wait for the channel that stays silent, so that the test ends soon.
    mix.manager->setImportJoinTimeout(200ms);
    MixData data;
    // Three entries cannot be joined: the one without a JID, the one without a user part and the
    // one with a resource. They stand between the usable ones to show that the import goes on
    // after them.
    data.items = {{u"a@mix.example.org"_s, u"first"_s},
                  {QString(), u"nobody"_s},
                  {u"mix.example.org"_s, QString()},
                  {u"b@mix.example.org"_s, QString()},
                  {u"c@mix.example.org"_s, u"silent"_s},
                  {u"d@mix.example.org/resource"_s, QString()}};
    KorviExportData document;
    document.setExtension(data);
    const auto imported = KorviTest::resultOf(mix.migration->importData(document));

    // The refused entries are reported at once, the joins all sent before any answer.
    QCOMPARE(mix.reported.size(), 3);
    const auto joins = mix.pep.takeSent();
    // Three usable entries, three requests: a silent channel does not hold up the others.
    QCOMPARE(joins.size(), 3);
    QStringList asked;
    for (const auto &join : joins) {
        const auto wrapper = join.firstChildElement();
        const auto inner = wrapper.firstChildElement();
        // Reads the channel from the wrapper, the nickname from the join inside it, and counts the
        // subscribe elements instead of listing the nodes.
        asked.append(u"%1 %2 %3"_s.arg(wrapper.attribute(u"channel"_s),
                                       inner.firstChildElement(u"nick"_s).text())
                         .arg(inner.elementsByTagName(u"subscribe"_s).size()));
    }
    // Every node that has a name; without a nickname the account's user name.
    QCOMPARE(asked, (QStringList {u"a@mix.example.org first 10"_s, u"b@mix.example.org alice 10"_s,
                                  u"c@mix.example.org silent 10"_s}));
    // Drops the three reports about unusable entries, so that the count at the end covers the
    // joins alone.
    mix.reported.clear();

    QVERIFY(mix.pep.answer(joins[1], errorAnswer(u"forbidden"_s), u"error"_s));
    QVERIFY(mix.pep.answer(joins[0], u"<client-join xmlns='urn:xmpp:mix:pam:2'><join "
                                     "xmlns='urn:xmpp:mix:core:1' id='p1'/></client-join>"_s));
    // c never answers.
    QVERIFY(imported.wait(5'000));
    // One joined channel is enough for the import to succeed, although b was refused and c timed
    // out.
    QVERIFY2(std::holds_alternative<Korvi::Success>(*imported), qPrintable(errorOf(*imported)));
    // One report for the refusal of b and one for c. The timeout is the last, as b was answered
    // before any waiting.
    QCOMPARE(mix.reported.size(), 2);
    QCOMPARE(mix.reported.last(), u"Joining the channel timed out."_s);
}

void tst_MixParticipation::importWithEveryJoinFailing()
{
    ParticipationFixture mix;
    MixData data;
    // Two entries that lead to a join and one that is refused before sending, so both kinds of
    // failure count towards the result.
    data.items = {{u"a@mix.example.org"_s, {}}, {u"b@mix.example.org"_s, {}}, {u"bad"_s, {}}};
    KorviExportData document;
    document.setExtension(data);
    const auto imported = KorviTest::resultOf(mix.migration->importData(document));
    const auto joins = mix.pep.takeSent();
    QCOMPARE(joins.size(), 2);
    QVERIFY(mix.pep.answer(joins[0], errorAnswer(u"item-not-found"_s), u"error"_s));
    QVERIFY(mix.pep.answer(joins[1], errorAnswer(u"forbidden"_s), u"error"_s));
    // The last answer finishes the import directly; no timeout has to pass once all joins are
    // decided.
    QVERIFY(imported.finished());
    // The import's own error sums the failures up. The single reasons are in the reports: one for
    // the unusable entry and two for the refused joins.
    QCOMPARE(errorOf(*imported), u"No channel could be joined."_s);
    QCOMPARE(mix.reported.size(), 3);
}

void tst_MixParticipation::importNothing()
{
    ParticipationFixture mix;
    KorviExportData document;
    // Present but without entries. Nothing was joined here either, yet this is a success: the
    // error for no joined channel needs entries that failed.
    document.setExtension(MixData());
    const auto imported = KorviTest::resultOf(mix.migration->importData(document));
    QVERIFY(imported.finished());
    QVERIFY(std::holds_alternative<Korvi::Success>(*imported));
    QVERIFY(mix.pep.takeSent().isEmpty());
    QVERIFY(mix.reported.isEmpty());
}

void tst_MixParticipation::importWhenTheManagerGoes()
{
    // The application removes the MIX manager when it hears of the first refused entry.
    ParticipationFixture mix;
    // A QPointer becomes null when the object is destroyed, so it shows below that the removal has
    // really deleted the manager.
    QPointer<KorviMixManager> manager = mix.manager;
    // The slot runs directly inside the signal, while importData() is still working through the
    // entries. The manager is thus destroyed in the middle of its own import and must not touch
    // its members afterwards.
    QObject::connect(mix.migration, &KorviAccountMigrationManager::errorOccurred, mix.migration,
                     [&] {
                         // Guards against a further report after the removal, when there is no
                         // manager left to remove.
                         if (manager) {
                             mix.pep.client.removeExtension(manager);
                         }
                     });
    MixData data;
    // The unusable entry comes first, so the manager is gone before the turn of the channel that
    // could be joined.
    data.items = {{u"bad"_s, {}}, {u"a@mix.example.org"_s, {}}};
    KorviExportData document;
    document.setExtension(data);
    const auto imported = KorviTest::resultOf(mix.migration->importData(document));
    QVERIFY(!manager);
    // Nothing was joined, and the import ended.
    QVERIFY(mix.pep.takeSent().isEmpty());
    QVERIFY(imported.finished());
    // The task must not stay open when its manager is destroyed: whoever waits for the import gets
    // an error.
    QVERIFY(std::holds_alternative<KorviError>(*imported));
}

void tst_MixParticipation::migrationFollowsRegistration()
{
    ParticipationFixture mix;
    // Removed from the client, the MIX manager takes no part in exports any more.
    mix.pep.client.removeExtension(mix.manager);
    const auto exported = KorviTest::resultOf(mix.migration->exportData());
    const auto sent = mix.pep.takeSent();
    // Just the roster's own export asks now, compared with two requests in exportChannels().
    QCOMPARE(sent.size(), 1);
    QVERIFY(mix.pep.answer(sent.first(), u"<query xmlns='jabber:iq:roster'/>"_s));
    QVERIFY(exported.finished());
    const auto &extensions = std::get<KorviExportData>(*exported).extensions();
    // The entry is missing altogether; it is not there with an empty channel list.
    QVERIFY(extensions.find(typeid(MixData)) == extensions.end());

    // Nor does one added to a client without an account migration manager.
    PepTestClient other;
    // The order is reversed here: the MIX manager is added first and does not notice the account
    // migration manager that follows.
    other.client.addExtension(new KorviMixManager);
    auto *late = new KorviAccountMigrationManager;
    other.client.addExtension(late);
    const auto alone = KorviTest::resultOf(late->exportData());
    // With no manager contributing there is nothing to wait for, so the export ends at once with
    // an empty document.
    QVERIFY(alone.finished());
    QVERIFY(std::get<KorviExportData>(*alone).extensions().empty());
}

// Runs the tests with a QCoreApplication, which gives the join timeout its event loop without
// needing a display. The moc output is included below because the class with Q_OBJECT is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_MixParticipation)
#include "tst_mixparticipation.moc"
