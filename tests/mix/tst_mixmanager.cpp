// SPDX-License-Identifier: LGPL-2.1-or-later
// The MIX manager in a client that is not connected, scripted with answers: support detection,
// the services list, the channel administration requests and the channel notifications, and what
// happens without the managers it needs or when it goes away.
#include "korvidiscoverymanager.h"
#include "korvimixiq.h"
#include "korvimixmanager.h"
#include "korvipubsubmanager.h"
#include "korvirostermanager.h"
#include "korvitestclient.h"
#include "korvitestmixrecorder.h"
#include "korvitestpepclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::PepTestClient;
using Node = KorviMixConfigItem::Node;
using Nodes = KorviMixConfigItem::Nodes;
using Support = KorviMixManager::Support;

namespace {

// The tests drive a KorviMixManager inside a client that has no server. A call, or an emitted
// connected(), makes the managers send requests; the test takes these from PepTestClient, answers
// them with hand-built XML, and then checks the finished task or the signals that the recorder
// wrote down. Taking requests or signals also empties their list, so a check sees only what came
// since the last taking, and a forgotten taking shows up in the next comparison. MixFixture holds
// client, managers and recorder, and the tests that use it build their own, so no state passes
// from one test to the next.
const auto DiscoInfoNs = u"http://jabber.org/protocol/disco#info"_s;
const auto DiscoItemsNs = u"http://jabber.org/protocol/disco#items"_s;
const auto PubSubNs = u"http://jabber.org/protocol/pubsub"_s;
const auto Channel = u"coven@mix.example.org"_s;

// Feature strings are inserted as they stand, so they must be valid in a single-quoted attribute.
// `identity` is a ready-made element or empty; without one the answer describes an entity that has
// features but no identity.
QString infoAnswer(const QStringList &features, const QString &identity = {})
{
    // Both arguments go into one arg() call, which fills the places in a single pass: a percent
    // sign inside `identity` is not taken for another place.
    QString payload = u"<query xmlns='%1'>%2"_s.arg(DiscoInfoNs, identity);
    for (const auto &feature : features) {
        payload += u"<feature var='%1'/>"_s.arg(feature);
    }
    return payload + u"</query>"_s;
}

// The smallest answer that passes for a MIX service: the core feature and the conference/mix
// identity come first, the caller's features are added to them. With an empty list the service is
// still listed, but without any of the optional abilities.
QString mixServiceInfo(const QStringList &features)
{
    return infoAnswer(QStringList {u"urn:xmpp:mix:core:1"_s} + features,
                      u"<identity category='conference' type='mix'/>"_s);
}

// Takes finished item elements and joins them without a separator. An empty list gives a query
// without children, which is how a server says that it has no items.
QString itemsAnswer(const QStringList &items)
{
    return u"<query xmlns='%1'>%2</query>"_s.arg(DiscoItemsNs, items.join(QString()));
}

// The payload alone does not make an answer an error: callers also pass "error" as the type to
// answer(). A text, where given, is what the tests later find as the error's description; the
// default carries the condition only.
QString errorAnswer(const QString &condition = u"service-unavailable"_s, const QString &text = {})
{
    const auto textElement = text.isEmpty()
        ? QString()
        : u"<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>%1</text>"_s.arg(text);
    return u"<error type='cancel'><%1 xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>%2</error>"_s
        .arg(condition, textElement);
}

// An empty string means that the result holds a value, but an error without description looks the
// same. Tests that expect a failure therefore compare with a text or check that the string is not
// empty.
template<typename T> QString errorOf(const std::variant<T, KorviError> &result)
{
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

// The manager in a client with a PubSub and a discovery manager, with every signal it emits.
struct MixFixture
{
    // The discovery manager is added first, so it is already there when the MIX manager is
    // registered. The recorder is attached before that registration as well and so also catches
    // what the manager would emit while it is being added.
    MixFixture()
    {
        discovery = new KorviDiscoveryManager;
        pep.client.addExtension(discovery);
        manager = new KorviMixManager;
        recorder = std::make_unique<KorviTest::MixSignalRecorder>(manager);
        pep.client.addExtension(manager);
    }

    // Begins a session as the client would and returns what the managers sent for it.
    QList<QDomElement> startSession(bool streamManagement = true, bool resumed = false)
    {
        // The stream management state has to be in place before the signal, since the slots of
        // connected() decide during the emission whether the session is new.
        KorviTest::setStreamManagement(pep.client, streamManagement, resumed);
        Q_EMIT pep.client.connected();
        return pep.takeSent();
    }

    // The request of the list to `to`, in the namespace of its first child.
    static QDomElement requestTo(const QList<QDomElement> &sent, const QString &to,
                                 const QString &xmlns)
    {
        for (const auto &iq : sent) {
            if (iq.attribute(u"to"_s) == to && iq.firstChildElement().namespaceURI() == xmlns) {
                return iq;
            }
        }
        return {};
    }

    // A session whose support question is answered with `features`.
    bool detect(const QStringList &features)
    {
        const auto sent = startSession();
        const auto question = requestTo(sent, PepTestClient::OwnBareJid, DiscoInfoNs);
        return !question.isNull() && pep.answer(question, infoAnswer(features));
    }

    QStringList takeSignals() { return recorder->take(); }
    const QStringList &warnings() const { return recorder->warnings; }

    // Declared first and therefore destroyed last: the recorder goes before the client and the
    // managers in it.
    PepTestClient pep;
    KorviDiscoveryManager *discovery = nullptr;
    // A QPointer, because several tests delete the manager by removing it from the client; it then
    // reads as null, which those tests check, instead of dangling.
    QPointer<KorviMixManager> manager;
    std::unique_ptr<KorviTest::MixSignalRecorder> recorder;
};

} // namespace

// Qt Test calls the private slots in the order of their declaration and runs a slot once for each
// row that the slot of the same name with `_data` adds. The class has no members, so a test can be
// run alone or moved without regard to the others.
class tst_MixManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void discoveryFeatures();
    void supportDetection_data();
    void supportDetection();
    void sessionStarts_data();
    void sessionStarts();
    void detectionAfterTheManagerIsGone();
    void services();
    void servicesKnownBeforeRegistration();
    void unregistration();
    void createChannel_data();
    void createChannel();
    void channelLists();
    void channelForms_data();
    void channelForms();
    void channelUpdates();
    void deleteChannel();
    void missingManagers();
    void operationsOutliveTheManager();
    void notifications_data();
    void notifications();
    void notificationSenders_data();
    void notificationSenders();
    void deletedFromSignals_data();
    void deletedFromSignals();
};

// Uses a manager that was never added to a client: its feature list and its starting values must
// not depend on a registration.
void tst_MixManager::discoveryFeatures()
{
    KorviMixManager manager;
    QCOMPARE(manager.discoveryFeatures(), QList<QString> {u"urn:xmpp:mix:core:1"_s});
    QCOMPARE(manager.participantSupport(), Support::Unknown);
    QCOMPARE(manager.messageArchivingSupport(), Support::Unknown);
    QVERIFY(manager.services().isEmpty());
    // The property system knows the services' type by name.
    QVERIFY(QMetaType::fromName("QList<KorviMixManager::Service>").isValid());
}

// The expected texts carry the Support value as a number. In these tests 0 appears when the answer
// is out or failed, 1 when an answer lacks the feature and 2 when it has it. Participation is
// announced before archiving.
void tst_MixManager::supportDetection_data()
{
    QTest::addColumn<QStringList>("features");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("participation and archive")
        << QStringList {u"urn:xmpp:mix:pam:2"_s, u"urn:xmpp:mix:pam:2#archive"_s}
        << QStringList {u"participant support 2"_s, u"archiving support 2"_s};
    // The two features are looked up separately and as whole strings: the archive feature begins
    // with the participation feature but does not count as it, so this row gives 1 for
    // participation and 2 for archiving.
    QTest::newRow("archive alone") << QStringList {u"urn:xmpp:mix:pam:2#archive"_s}
                                   << QStringList {u"participant support 1"_s, u"archiving support 2"_s};
    // Another version of the feature beside the known one does no harm. Archiving is 1 here
    // because the feature with the #archive suffix is absent, whatever else the account supports.
    QTest::newRow("as ejabberd announces it")
        << QStringList {u"urn:xmpp:mix:pam:0"_s, u"urn:xmpp:mix:pam:2"_s}
        << QStringList {u"participant support 2"_s, u"archiving support 1"_s};
    // Features are compared with regard to letter case, so "PAM" is not "pam" and both supports
    // come out as 1.
    QTest::newRow("other letter case") << QStringList {u"urn:xmpp:mix:PAM:2"_s}
                                       << QStringList {u"participant support 1"_s, u"archiving support 1"_s};
}

void tst_MixManager::supportDetection()
{
    QFETCH(QStringList, features);
    QFETCH(QStringList, expected);

    MixFixture mix;
    QVERIFY(mix.detect(features));
    // Exactly two signals: both supports start as unknown, so the session start itself changes
    // nothing and only the answer is announced.
    QCOMPARE(mix.takeSignals(), expected);
    QVERIFY(mix.warnings().isEmpty());
}

// The rows come from a shared helper; the test fetches the columns smEnabled, smResumed and
// newSession from them.
void tst_MixManager::sessionStarts_data()
{
    KorviTest::addSessionStartRows();
}

void tst_MixManager::sessionStarts()
{
    QFETCH(bool, smEnabled);
    QFETCH(bool, smResumed);
    QFETCH(bool, newSession);

    MixFixture mix;
    // Both supports are brought to Supported first. Only then can the second session start show a
    // difference: a reset gives two signals, a resumption none.
    QVERIFY(mix.detect({u"urn:xmpp:mix:pam:2"_s, u"urn:xmpp:mix:pam:2#archive"_s}));
    mix.takeSignals();

    const auto sent = mix.startSession(smEnabled, smResumed);
    const auto question = MixFixture::requestTo(sent, PepTestClient::OwnBareJid, DiscoInfoNs);
    // A session that is not new keeps what was learned: no question, no signal, and the earlier
    // value still stands. Resetting here would make the client forget its supports although
    // nothing on the server side was asked again.
    if (!newSession) {
        QVERIFY(question.isNull());
        QVERIFY(mix.takeSignals().isEmpty());
        QCOMPARE(mix.manager->participantSupport(), Support::Supported);
        return;
    }
    // Unknown while the new session's answer is out, then known again.
    QCOMPARE(mix.takeSignals(), (QStringList {u"participant support 0"_s, u"archiving support 0"_s}));
    QVERIFY(!question.isNull());
    QVERIFY(mix.pep.answer(question, infoAnswer({u"urn:xmpp:mix:pam:2"_s})));
    // The second answer lacks the archive feature, so archiving goes from 0 to 1 although it was 2
    // in the first session: nothing is carried over from the earlier answer.
    QCOMPARE(mix.takeSignals(), (QStringList {u"participant support 2"_s, u"archiving support 1"_s}));

    // A failed question leaves both unknown and says why.
    const auto next = MixFixture::requestTo(mix.startSession(smEnabled), PepTestClient::OwnBareJid,
                                            DiscoInfoNs);
    QVERIFY(mix.pep.answer(next, errorAnswer(u"item-not-found"_s, u"No such account"_s),
                           u"error"_s));
    // Only the two resets appear. The failed answer leaves the supports at 0, which is no change
    // and so brings no further signal; the reason is found in the warning alone, with the error's
    // text at its end.
    QCOMPARE(mix.takeSignals(), (QStringList {u"participant support 0"_s, u"archiving support 0"_s}));
    QCOMPARE(mix.warnings(),
             QStringList {u"Could not retrieve discovery info for alice@example.org: No such account"_s});
}

// The question is still open when the manager is deleted. The client goes on waiting for the
// answer and delivers it, so whatever handles it must notice that the manager is gone and not
// write to it.
void tst_MixManager::detectionAfterTheManagerIsGone()
{
    MixFixture mix;
    const auto question = MixFixture::requestTo(mix.startSession(), PepTestClient::OwnBareJid,
                                                DiscoInfoNs);
    QVERIFY(!question.isNull());
    // Removing the extension deletes the manager at once, as the null pointer in the next check
    // shows.
    mix.pep.client.removeExtension(mix.manager);
    QVERIFY(mix.manager.isNull());
    // answer() still returns true, so the reply did reach the waiting request. Here the test ends
    // well if nothing touches the deleted manager.
    QVERIFY(mix.pep.answer(question, infoAnswer({u"urn:xmpp:mix:pam:2"_s})));
}

// Finding services takes two rounds: the server is asked for its items, then each item for its
// info. The answers arrive one by one, and the list grows with each that describes a MIX service.
void tst_MixManager::services()
{
    MixFixture mix;
    const auto sent = mix.startSession();
    const auto items = MixFixture::requestTo(sent, u"example.org"_s, DiscoItemsNs);
    QVERIFY(!items.isNull());
    QVERIFY(mix.pep.answer(
        items, itemsAnswer({u"<item jid='mix.example.org'/>"_s, u"<item jid='muc.example.org'/>"_s,
                            u"<item jid='plain.example.org'/>"_s})));
    QList<QDomElement> questions = mix.pep.takeSent();
    QCOMPARE(questions.size(), 3);
    // `questions` is captured by reference. When the second session assigns a new batch to it, the
    // same lambda looks for its request there; a captured copy would go on answering the requests
    // of the first session.
    const auto answer = [&](const QString &jid, const QString &payload) {
        return mix.pep.answer(MixFixture::requestTo(questions, jid, DiscoInfoNs), payload);
    };
    QVERIFY(answer(u"mix.example.org"_s,
                   mixServiceInfo({u"urn:xmpp:mix:core:1#searchable"_s,
                                   u"urn:xmpp:mix:core:1#create-channel"_s})));
    // An identity of the same category but of another type, without the MIX core feature: it must
    // not get into the list.
    QVERIFY(answer(u"muc.example.org"_s,
                   infoAnswer({u"http://jabber.org/protocol/muc"_s},
                              u"<identity category='conference' type='text'/>"_s)));
    // The capital S keeps the feature from being recognised, so the service is listed, but with
    // its abilities false.
    QVERIFY(answer(u"plain.example.org"_s, mixServiceInfo({u"urn:xmpp:mix:core:1#Searchable"_s})));
    // Three answers, two signals: the one for the text conference changes nothing in the list and
    // is not announced.
    QCOMPARE(mix.takeSignals(), (QStringList {u"services 1"_s, u"services 2"_s}));
    const auto services = mix.manager->services();
    QCOMPARE(services,
             (QList<KorviMixManager::Service> {{u"mix.example.org"_s, true, true},
                                               {u"plain.example.org"_s, false, false}}));
    // Reads the list by the property's name, as a user of the meta-object system would, and
    // expects the same value as from the getter.
    QCOMPARE(mix.manager->property("services").value<QList<KorviMixManager::Service>>(),
             services);

    // A new session empties the list and fills it again.
    const auto again = MixFixture::requestTo(mix.startSession(), u"example.org"_s, DiscoItemsNs);
    // The supports were not answered in the first session and so stay at unknown; the reset of the
    // list is the only change, which is why the comparison can be exact.
    QCOMPARE(mix.takeSignals(), QStringList {u"services 0"_s});
    QVERIFY(mix.pep.answer(again, itemsAnswer({u"<item jid='mix.example.org'/>"_s})));
    questions = mix.pep.takeSent();
    QVERIFY(answer(u"mix.example.org"_s, mixServiceInfo({u"urn:xmpp:mix:core:1#searchable"_s})));
    QCOMPARE(mix.takeSignals(), QStringList {u"services 1"_s});

    // A session whose server lists no service: the list stays empty, announced once.
    const auto empty = MixFixture::requestTo(mix.startSession(), u"example.org"_s, DiscoItemsNs);
    QVERIFY(mix.pep.answer(empty, itemsAnswer({})));
    mix.takeSignals();
    const auto emptyAgain = MixFixture::requestTo(mix.startSession(), u"example.org"_s,
                                                  DiscoItemsNs);
    QVERIFY(mix.pep.answer(emptyAgain, itemsAnswer({})));
    // Emptying a list that is already empty is no change. The check looks for this one signal and
    // leaves open whether others were emitted.
    QVERIFY(!mix.takeSignals().contains(u"services 0"_s));
}

// Uses PepTestClient directly, because MixFixture would register the MIX manager before the
// discovery manager had found anything.
void tst_MixManager::servicesKnownBeforeRegistration()
{
    // Another watch of the same services makes the discovery manager know them.
    PepTestClient pep;
    auto *discovery = new KorviDiscoveryManager;
    pep.client.addExtension(discovery);
    // The watch is held to the end of the test. It covers the whole conference category, of which
    // the MIX services are a part.
    const auto watch = discovery->discoverServices(Korvi::Disco::Category::Conference);
    Q_EMIT pep.client.connected();
    const auto items = MixFixture::requestTo(pep.takeSent(), u"example.org"_s, DiscoItemsNs);
    QVERIFY(pep.answer(items, itemsAnswer({u"<item jid='mix.example.org'/>"_s})));
    // One item was listed, so one info request follows. Its answer completes the watch, which
    // loaded() confirms before the manager comes in.
    QVERIFY(pep.answer(pep.takeOneSent(), mixServiceInfo({})));
    QVERIFY(watch.loaded().value());

    auto *manager = new KorviMixManager;
    // The spy has to be in place before the registration, or a signal emitted during
    // addExtension() would go unseen and the count of 0 below would prove nothing.
    QSignalSpy changes(manager, &KorviMixManager::servicesChanged);
    pep.client.addExtension(manager);
    // The list is filled by the registration itself, without a session start or a request by this
    // manager. Code that reacts only to servicesChanged() therefore has to read services() once
    // after adding the manager.
    QCOMPARE(manager->services(),
             (QList<KorviMixManager::Service> {{u"mix.example.org"_s, false, false}}));
    QCOMPARE(changes.size(), 0);
}

// Both supports and the list are first given content, since removing a manager that knows nothing
// would show no difference.
void tst_MixManager::unregistration()
{
    MixFixture mix;
    const auto sent = mix.startSession();
    QVERIFY(mix.pep.answer(MixFixture::requestTo(sent, PepTestClient::OwnBareJid, DiscoInfoNs),
                           infoAnswer({u"urn:xmpp:mix:pam:2"_s})));
    QVERIFY(mix.pep.answer(MixFixture::requestTo(sent, u"example.org"_s, DiscoItemsNs),
                           itemsAnswer({u"<item jid='mix.example.org'/>"_s})));
    // Taking the session's requests has emptied the list, so the single request left is the info
    // question to the service just found.
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent(), mixServiceInfo({})));
    QCOMPARE(mix.manager->services().size(), 1);
    mix.takeSignals();

    // Services go without notice, the supports with one; the next session asks nothing more.
    mix.pep.client.removeExtension(mix.manager);
    // The recorder is still connected during the removal, so it hears what the manager emits
    // before it is deleted. No "services 0" is among it: who shows the list has to drop it on
    // removal without being told.
    QCOMPARE(mix.takeSignals(), (QStringList {u"participant support 0"_s, u"archiving support 0"_s}));
    // The client and its discovery manager are still at work and may send something; what must be
    // missing is the question to the own account.
    const auto later = mix.startSession();
    QVERIFY(MixFixture::requestTo(later, PepTestClient::OwnBareJid, DiscoInfoNs).isNull());
}

// An empty `error` marks a row that ends with a channel JID. In the last two rows `result` is
// empty and not compared.
void tst_MixManager::createChannel_data()
{
    QTest::addColumn<QString>("channelId");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("error");

    QTest::newRow("with an id")
        << u"coven"_s << u"<create xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s
        << u"<create xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s << u"result"_s
        << u"coven@mix.example.org"_s << QString();
    QTest::newRow("id chosen by the service")
        << QString() << u"<create xmlns='urn:xmpp:mix:core:1'/>"_s
        << u"<create xmlns='urn:xmpp:mix:core:1' channel='a1b2'/>"_s << u"result"_s
        << u"a1b2@mix.example.org"_s << QString();
    QTest::newRow("answer naming the JID")
        << u"coven"_s << u"<create xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s
        << u"<create xmlns='urn:xmpp:mix:core:1' channel='coven' jid='elsewhere@mix.example'/>"_s
        << u"result"_s << u"elsewhere@mix.example"_s << QString();
    // The answer is a success in form but says nothing of the channel. The id that was asked for
    // is not used in its place; the task ends with an error of the manager's own.
    QTest::newRow("answer naming nothing")
        << u"coven"_s << u"<create xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s << QString()
        << u"result"_s << QString() << u"The service named no channel."_s;
    QTest::newRow("refused") << u"coven"_s
                             << u"<create xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s
                             << errorAnswer(u"conflict"_s, u"Taken"_s) << u"error"_s
                             << QString() << u"Taken"_s;
}

void tst_MixManager::createChannel()
{
    QFETCH(QString, channelId);
    QFETCH(QString, request);
    QFETCH(QString, answer);
    QFETCH(QString, type);
    QFETCH(QString, result);
    QFETCH(QString, error);

    MixFixture mix;
    // The task is pending at this point. resultOf() gives a handle that can be asked whether the
    // task has finished and, after that, for its result.
    const auto task = KorviTest::resultOf(mix.manager->createChannel(u"mix.example.org"_s, channelId));
    const auto sent = mix.pep.takeOneSent();
    QCOMPARE(sent.attribute(u"type"_s), u"set"_s);
    QCOMPARE(sent.attribute(u"to"_s), u"mix.example.org"_s);
    // Compares the whole payload, so an attribute too many fails as well as a missing one.
    QCOMPARE(KorviTest::canonicalXml(sent.firstChildElement()),
             KorviTest::canonicalXml(KorviTest::xmlToDom(request)));
    QVERIFY(mix.pep.answer(sent, answer, type));
    QVERIFY(task.finished());
    if (error.isEmpty()) {
        // std::get throws when the variant holds the error instead, so a wrong outcome cannot pass
        // as an empty string.
        QCOMPARE(std::get<QString>(*task), result);
    } else {
        QCOMPARE(errorOf(*task), error);
    }
    // Only an answer of type error brings a stanza error with a condition. The row in which the
    // service names no channel also fails, but with an error made by the manager, so the check
    // goes by the type and not by `error`.
    if (type == u"error") {
        QCOMPARE(std::get<KorviError>(*task).value<KorviStanza::Error>()->condition(),
                 KorviStanza::Error::Conflict);
    }
}

// Both lists are asked for by a disco#items request; the node makes the difference. Without one a
// service lists its channels, with the node "mix" a channel lists its nodes.
void tst_MixManager::channelLists()
{
    MixFixture mix;
    auto jids = KorviTest::resultOf(mix.manager->requestChannelJids(u"mix.example.org"_s));
    auto request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"to"_s), u"mix.example.org"_s);
    QVERIFY(!request.firstChildElement().hasAttribute(u"node"_s));
    QVERIFY(mix.pep.answer(request, itemsAnswer({u"<item jid='b@mix.example.org'/>"_s,
                                                 u"<item jid='a@mix.example.org'/>"_s,
                                                 u"<item jid='b@mix.example.org'/>"_s})));
    // The order and the duplicate of the answer are kept: b, a, b comes back as it was sent,
    // neither sorted nor reduced.
    QCOMPARE(std::get<QList<QString>>(*jids),
             (QList<QString> {u"b@mix.example.org"_s, u"a@mix.example.org"_s,
                              u"b@mix.example.org"_s}));
    // Answered from the discovery manager's cache.
    jids = KorviTest::resultOf(mix.manager->requestChannelJids(u"mix.example.org"_s));
    // Finished without an answer from the test, so the result was at hand. After changes to the
    // channels, a repeated call can thus give the earlier list.
    QVERIFY(jids.finished());
    QVERIFY(mix.pep.takeSent().isEmpty());

    auto nodes = KorviTest::resultOf(mix.manager->requestChannelNodes(Channel));
    request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"to"_s), Channel);
    QCOMPARE(request.firstChildElement().attribute(u"node"_s), u"mix"_s);
    QVERIFY(mix.pep.answer(
        request,
        itemsAnswer({u"<item jid='%1' node='urn:xmpp:mix:nodes:info'/>"_s.arg(Channel),
                     u"<item jid='%1' node='urn:xmpp:mix:nodes:participants'/>"_s.arg(Channel),
                     u"<item jid='%1' node='urn:xmpp:mix:nodes:info'/>"_s.arg(Channel),
                     u"<item jid='%1' node='urn:xmpp:mix:nodes:unknown'/>"_s.arg(Channel),
                     u"<item jid='%1'/>"_s.arg(Channel)})));
    // The nodes become flags joined by OR: "info" counts once although it is listed twice, and the
    // unknown node and the item without a node are passed over without an error.
    QCOMPARE(std::get<Nodes>(*nodes), Node::Information | Node::Participants);

    // Another address than before, because the list of "mix.example.org" would come from the cache
    // and no request would go out. An empty list is a valid result and not an error.
    auto empty = KorviTest::resultOf(mix.manager->requestChannelJids(u"other.example.org"_s));
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent(), itemsAnswer({})));
    QVERIFY(std::get<QList<QString>>(*empty).isEmpty());

    // Again an address not yet asked, this time answered with a stanza error, which reaches the
    // caller as such.
    auto failing = KorviTest::resultOf(mix.manager->requestChannelNodes(u"x@mix.example.org"_s));
    QVERIFY(mix.pep.answer(mix.pep.takeOneSent(), errorAnswer(), u"error"_s));
    QVERIFY(std::get<KorviError>(*failing).isStanzaError());
}

// `result` is the text that the test builds from the item: its id, a space and then the owners or
// the name. Failures start with "error".
void tst_MixManager::channelForms_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("items");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("result");

    const auto configItem = [](const QString &id) {
        return u"<item id='%1'><x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' "
               "type='hidden'><value>urn:xmpp:mix:admin:0</value></field><field var='Owner'>"
               "<value>%1@example.org</value></field></x></item>"_s.arg(id);
    };
    // The same shape with another FORM_TYPE, the one that goes with channel information; the id is
    // repeated as the name, so item "a" reads as "a a".
    const auto infoItem = [](const QString &id) {
        return u"<item id='%1'><x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' "
               "type='hidden'><value>urn:xmpp:mix:core:1</value></field><field var='Name'>"
               "<value>%1</value></field></x></item>"_s.arg(id);
    };
    QTest::newRow("configuration: the first item")
        << u"urn:xmpp:mix:nodes:config"_s << configItem(u"first"_s) + configItem(u"second"_s)
        << u"result"_s << u"first first@example.org"_s;
    // A reply that succeeds but holds no item is turned into an error, so a caller who gets an
    // item can rely on it having come from the channel.
    QTest::newRow("configuration: no item") << u"urn:xmpp:mix:nodes:config"_s << QString()
                                            << u"result"_s
                                            << u"error The channel returned no item."_s;
    QTest::newRow("information: the first item")
        << u"urn:xmpp:mix:nodes:info"_s << infoItem(u"a"_s) + infoItem(u"b"_s) << u"result"_s
        << u"a a"_s;
    QTest::newRow("information: no item") << u"urn:xmpp:mix:nodes:info"_s << QString()
                                          << u"result"_s
                                          << u"error The channel returned no item."_s;
    QTest::newRow("information: refused") << u"urn:xmpp:mix:nodes:info"_s << errorAnswer()
                                          << u"error"_s << u"error stanza"_s;
}

void tst_MixManager::channelForms()
{
    QFETCH(QString, node);
    QFETCH(QString, items);
    QFETCH(QString, type);
    QFETCH(QString, result);

    MixFixture mix;
    QString text;
    // A stanza error is reduced to one word, so that the row does not depend on its wording; for
    // errors of the manager's own, the description is what is to be checked.
    const auto describeError = [](const KorviError &error) {
        return u"error "_s + (error.isStanzaError() ? u"stanza"_s : error.description);
    };
    // The two requests give results of different types. Each branch therefore packs its task into
    // a function with the same signature, and the steps in between are written once for both.
    std::function<void()> check;
    if (node == u"urn:xmpp:mix:nodes:config") {
        auto task = KorviTest::resultOf(mix.manager->requestChannelConfiguration(Channel));
        // The task handle is copied into the lambda before the answer exists and read after it, so
        // the copy has to share the result with the original. `text` is captured by reference and
        // outlives `check`.
        check = [task, &text, describeError] {
            if (const auto *item = std::get_if<KorviMixConfigItem>(&*task)) {
                text = item->id() + u' ' + item->ownerJids().join(u',');
            } else {
                text = describeError(std::get<KorviError>(*task));
            }
        };
    } else {
        auto task = KorviTest::resultOf(mix.manager->requestChannelInformation(Channel));
        check = [task, &text, describeError] {
            if (const auto *item = std::get_if<KorviMixInfoItem>(&*task)) {
                text = item->id() + u' ' + item->name();
            } else {
                text = describeError(std::get<KorviError>(*task));
            }
        };
    }
    const auto request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"type"_s), u"get"_s);
    QCOMPARE(request.attribute(u"to"_s), Channel);
    // The first child is the pubsub element, the child of that the actual request.
    const auto query = request.firstChildElement().firstChildElement();
    QCOMPARE(query.tagName(), u"items"_s);
    QCOMPARE(query.attribute(u"node"_s), node);
    // An error element stands directly in the reply, so it is passed on unwrapped; items are put
    // into the pubsub and items elements that a real reply would have.
    const auto payload = type == u"error"
        ? items
        : u"<pubsub xmlns='%1'><items node='%2'>%3</items></pubsub>"_s.arg(PubSubNs, node, items);
    QVERIFY(mix.pep.answer(request, payload, type));
    // Must come after answer(): before that the task has no result to look at.
    check();
    QCOMPARE(text, result);
}

// An update is a PubSub publish to the node that belongs to the kind of item. The form goes out as
// a submission whatever type the caller's item has, and that type is changed on a copy.
void tst_MixManager::channelUpdates()
{
    MixFixture mix;
    KorviMixConfigItem configuration;
    // Set on purpose to a type other than the one that must be sent: the request has to say
    // "submit" while this item still says Form afterwards.
    configuration.setFormType(KorviDataForm::Form);
    configuration.setOwnerJids({u"hecate@example.org"_s});
    auto task = KorviTest::resultOf(mix.manager->updateChannelConfiguration(Channel, configuration));
    auto request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"type"_s), u"set"_s);
    QCOMPARE(request.attribute(u"to"_s), Channel);
    auto publish = request.firstChildElement().firstChildElement();
    QCOMPARE(publish.tagName(), u"publish"_s);
    QCOMPARE(publish.attribute(u"node"_s), u"urn:xmpp:mix:nodes:config"_s);
    auto item = publish.firstChildElement();
    // No id was set, so none is sent, and the choice is left to the service. The second half of
    // the test shows that an id that was set is passed on.
    QVERIFY(!item.hasAttribute(u"id"_s));
    QCOMPARE(item.firstChildElement().attribute(u"type"_s), u"submit"_s);
    // Publish options would be a sibling of `publish` within the pubsub element, hence the search
    // from the parent.
    QVERIFY(request.firstChildElement().firstChildElement(u"publish-options"_s).isNull());
    // The caller's item is its own.
    QCOMPARE(configuration.formType(), KorviDataForm::Form);
    // A plain result without payload is enough for success; the id of the published item is not
    // needed.
    QVERIFY(mix.pep.answer(request));
    QVERIFY(std::holds_alternative<Korvi::Success>(*task));

    KorviMixInfoItem information;
    information.setId(u"2030-01-01"_s);
    information.setName(u"Witches"_s);
    // Both updates end in a success or an error, so the same task variable can take the second
    // one. No form type is set on this item, and it goes out as "submit" too.
    task = KorviTest::resultOf(mix.manager->updateChannelInformation(Channel, information));
    request = mix.pep.takeOneSent();
    publish = request.firstChildElement().firstChildElement();
    QCOMPARE(publish.attribute(u"node"_s), u"urn:xmpp:mix:nodes:info"_s);
    item = publish.firstChildElement();
    QCOMPARE(item.attribute(u"id"_s), u"2030-01-01"_s);
    QCOMPARE(item.firstChildElement().attribute(u"type"_s), u"submit"_s);
    QVERIFY(mix.pep.answer(request, errorAnswer(u"forbidden"_s), u"error"_s));
    const auto error = std::get<KorviError>(*task);
    QCOMPARE(error.value<KorviStanza::Error>()->condition(), KorviStanza::Error::Forbidden);
}

// A channel is destroyed by its service, so the JID is split: the request goes to the domain, and
// the local part becomes the `channel` attribute. The resource "/res" is dropped.
void tst_MixManager::deleteChannel()
{
    MixFixture mix;
    auto task = KorviTest::resultOf(mix.manager->deleteChannel(u"coven@mix.example.org/res"_s));
    const auto request = mix.pep.takeOneSent();
    QCOMPARE(request.attribute(u"type"_s), u"set"_s);
    QCOMPARE(request.attribute(u"to"_s), u"mix.example.org"_s);
    QCOMPARE(KorviTest::canonicalXml(request.firstChildElement()),
             KorviTest::canonicalXml(
                 KorviTest::xmlToDom(u"<destroy xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s)));
    QVERIFY(mix.pep.answer(request, u"<destroy xmlns='urn:xmpp:mix:core:1'/>"_s));
    QVERIFY(std::holds_alternative<Korvi::Success>(*task));

    // A JID without local part names no channel: nothing is sent.
    task = KorviTest::resultOf(mix.manager->deleteChannel(u"mix.example.org"_s));
    QVERIFY(task.finished());
    QVERIFY(!errorOf(*task).isEmpty());
    QVERIFY(mix.pep.takeSent().isEmpty());
}

void tst_MixManager::missingManagers()
{
    // Calls the eight operations in a fixed order and gives one text for each. The expected lists
    // below depend on this order, so a new operation needs its place in both.
    const auto errorsOf = [](KorviMixManager &manager) {
        QStringList errors;
        // What the manager refused itself, else "sent" (the client could not send it here).
        const auto add = [&](const auto &task) {
            // An unfinished task must not be read, so it counts as having no error. A task may
            // also have finished because the client could not send; the comparison of the
            // beginning tells such an error from the manager's own refusals.
            const auto error = task.finished() ? errorOf(*task) : QString();
            errors.append(error.startsWith(u"The MIX manager"_s) ? error : u"sent"_s);
        };
        add(KorviTest::resultOf(manager.createChannel(u"mix.example.org"_s, u"c"_s)));
        add(KorviTest::resultOf(manager.requestChannelJids(u"mix.example.org"_s)));
        add(KorviTest::resultOf(manager.requestChannelNodes(Channel)));
        add(KorviTest::resultOf(manager.requestChannelConfiguration(Channel)));
        add(KorviTest::resultOf(manager.updateChannelConfiguration(Channel, {})));
        add(KorviTest::resultOf(manager.requestChannelInformation(Channel)));
        add(KorviTest::resultOf(manager.updateChannelInformation(Channel, {})));
        add(KorviTest::resultOf(manager.deleteChannel(Channel)));
        return errors;
    };
    const auto notRegistered = u"The MIX manager is not registered with a client."_s;
    const auto noPubSub = u"The MIX manager needs a KorviPubSubManager."_s;
    const auto noDiscovery = u"The MIX manager needs a KorviDiscoveryManager."_s;

    // On the stack, since no client takes it over. Every operation has to notice the missing
    // registration before it looks for the other managers: the text is the same all eight times.
    KorviMixManager alone;
    QCOMPARE(errorsOf(alone), QStringList(8, notRegistered));

    // Only the requests that need no other manager go out.
    KorviClient client(KorviClient::NoManagers);
    client.configuration().setJid(PepTestClient::OwnJid);
    auto *manager = new KorviMixManager;
    client.addExtension(manager);
    // In the order of the calls: creating and deleting a channel use plain requests and need
    // nothing else, the two lists need discovery, and the four calls on configuration and
    // information need PubSub.
    QCOMPARE(errorsOf(*manager),
             (QStringList {u"sent"_s, noDiscovery, noDiscovery, noPubSub, noPubSub, noPubSub,
                           noPubSub, u"sent"_s}));
    QVERIFY(manager->services().isEmpty());
    // A session start without a discovery manager: there is no one to ask, so the support stays
    // unknown, and the slot must cope with the missing manager.
    Q_EMIT client.connected();
    QCOMPARE(manager->participantSupport(), Support::Unknown);
}

// Callers may wait for a result longer than the manager exists. What is needed to turn the answer
// into a result has to be kept with the request and not in the manager.
void tst_MixManager::operationsOutliveTheManager()
{
    MixFixture mix;
    const auto configuration = KorviTest::resultOf(mix.manager->requestChannelConfiguration(Channel));
    const auto created = KorviTest::resultOf(mix.manager->createChannel(u"mix.example.org"_s, u"c"_s));
    // The requests are in the order of the calls: index 0 is the configuration, index 1 the
    // creation.
    const auto sent = mix.pep.takeSent();
    QCOMPARE(sent.size(), 2);
    mix.pep.client.removeExtension(mix.manager);
    QVERIFY(mix.pep.answer(sent[0], u"<pubsub xmlns='%1'><items node='urn:xmpp:mix:nodes:config'>"
                                    "<item id='x'/></items></pubsub>"_s.arg(PubSubNs)));
    QVERIFY(mix.pep.answer(sent[1], u"<create xmlns='urn:xmpp:mix:core:1' channel='c'/>"_s));
    // The item is still parsed from the reply after the removal, and does not end as an error or
    // stay pending.
    QCOMPARE(std::get<KorviMixConfigItem>(*configuration).id(), u"x"_s);
    // The answer holds only "c". The service's address must have been kept since the call, as it
    // is needed to build the JID.
    QCOMPARE(std::get<QString>(*created), u"c@mix.example.org"_s);
}

// `taken` says whether the manager claims the event, `expected` which signals it emits. The two
// are separate: many events are claimed without a signal, while an event that is not claimed is
// left to others and must not cause one.
void tst_MixManager::notifications_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QStringList>("expected");

    const auto items = [](const QString &node, const QString &content) {
        return u"<items node='%1'>%2</items>"_s.arg(node, content);
    };
    const auto allowed = u"urn:xmpp:mix:nodes:allowed"_s;
    const auto banned = u"urn:xmpp:mix:nodes:banned"_s;
    const auto config = u"urn:xmpp:mix:nodes:config"_s;
    const auto info = u"urn:xmpp:mix:nodes:info"_s;
    const auto participants = u"urn:xmpp:mix:nodes:participants"_s;
    const auto c = Channel;
    const auto participant = [](const QString &id, const QString &nick) {
        return u"<item id='%1'><participant xmlns='urn:xmpp:mix:core:1'><nick>%2</nick>"
               "<jid>%2@example.org</jid></participant></item>"_s.arg(id, nick);
    };
    // Retracted ids stand in an items element just as published ones do; only the children differ.
    const auto retract = [](const QString &node, const QStringList &ids) {
        QString content;
        for (const auto &id : ids) {
            content += u"<retract id='%1'/>"_s.arg(id);
        }
        return u"<items node='%1'>%2</items>"_s.arg(node, content);
    };

    QTest::newRow("allowed: items")
        << items(allowed, u"<item id='a@example.org'/><item id='b@example.org'/>"_s) << c << true
        << QStringList {u"allowed %1 a@example.org"_s.arg(c), u"allowed %1 b@example.org"_s.arg(c)};
    QTest::newRow("allowed: retract")
        << retract(allowed, {u"a@example.org"_s}) << c << true
        << QStringList {u"disallowed %1 a@example.org"_s.arg(c)};
    // Deleting the list of allowed JIDs lifts the restriction, so all are allowed. The purge in
    // the next row leaves the list in place but empty, and so nobody is allowed. Swapping the two
    // would turn the meaning round.
    QTest::newRow("allowed: delete") << u"<delete node='%1'/>"_s.arg(allowed) << c << true
                                     << QStringList {u"all allowed %1"_s.arg(c)};
    QTest::newRow("allowed: purge") << u"<purge node='%1'/>"_s.arg(allowed) << c << true
                                    << QStringList {u"all disallowed %1"_s.arg(c)};
    // The item without an id is not skipped: it is announced with an empty JID, which is why the
    // second text ends in a space.
    QTest::newRow("banned: items") << items(banned, u"<item id='x@example.org'/><item/>"_s) << c
                                   << true
                                   << QStringList {u"banned %1 x@example.org"_s.arg(c),
                                                   u"banned %1 "_s.arg(c)};
    QTest::newRow("banned: retract")
        << retract(banned, {u"a@example.org"_s, u"b@example.org"_s}) << c << true
        << QStringList {u"unbanned %1 a@example.org"_s.arg(c), u"unbanned %1 b@example.org"_s.arg(c)};
    // For the list of banned JIDs, purge and delete come to the same: whether it is empty or gone,
    // nobody is banned.
    QTest::newRow("banned: purge") << u"<purge node='%1'/>"_s.arg(banned) << c << true
                                   << QStringList {u"all unbanned %1"_s.arg(c)};
    QTest::newRow("banned: delete") << u"<delete node='%1'/>"_s.arg(banned) << c << true
                                    << QStringList {u"all unbanned %1"_s.arg(c)};
    // The node holds one current configuration, so only the first item is announced. The item has
    // no form and is accepted all the same; the last field of the text stays empty.
    QTest::newRow("config: the first of two items")
        << items(config, u"<item id='one'/><item id='two'/>"_s) << c << true
        << QStringList {u"configuration %1 one "_s.arg(c)};
    QTest::newRow("config: no item") << items(config, {}) << c << true << QStringList {};
    QTest::newRow("config: purge") << u"<purge node='%1'/>"_s.arg(config) << c << true
                                   << QStringList {};
    // A form is not required, but if there is one, its FORM_TYPE must fit the node. Here it is the
    // one of channel information, so the event is not claimed.
    QTest::newRow("config: item of another form")
        << items(config, u"<item id='one'><x xmlns='jabber:x:data' type='result'><field "
                         "var='FORM_TYPE'><value>urn:xmpp:mix:core:1</value></field></x></item>"_s)
        << c << false << QStringList {};
    QTest::newRow("info: items") << items(info, u"<item id='i'/>"_s) << c << true
                                 << QStringList {u"information %1 i "_s.arg(c)};
    QTest::newRow("info: retract") << retract(info, {u"i"_s}) << c << true << QStringList {};
    QTest::newRow("info: delete") << u"<delete node='%1'/>"_s.arg(info) << c << true
                                  << QStringList {};
    // Node names are compared with regard to letter case, unlike the channel's address in the
    // sender tests.
    QTest::newRow("info: other letter case")
        << items(u"urn:xmpp:mix:nodes:Info"_s, u"<item id='i'/>"_s) << c << false
        << QStringList {};
    // Both forms of a participant are read: nick and JID as child elements in the newer namespace,
    // as attributes in the older one. They may stand side by side in one event.
    QTest::newRow("participants: items")
        << items(participants, participant(u"p1"_s, u"thirdwitch"_s)
                                   + u"<item id='p2'><participant xmlns='urn:xmpp:mix:core:0' "
                                     "nick='hag' jid='hag@example.org'/></item>"_s)
        << c << true
        << QStringList {u"participant %1 p1 thirdwitch thirdwitch@example.org"_s.arg(c),
                        u"participant %1 p2 hag hag@example.org"_s.arg(c)};
    // A single unfit item makes the whole event unclaimed. No signal comes for the good item "p1"
    // either, so the items are checked before the first one is announced.
    QTest::newRow("participants: one item of another kind")
        << items(participants, participant(u"p1"_s, u"thirdwitch"_s)
                                   + u"<item id='p2'><x xmlns='urn:example'/></item>"_s)
        << c << false << QStringList {};
    QTest::newRow("participants: retract") << retract(participants, {u"p1"_s, u"p2"_s}) << c
                                           << true
                                           << QStringList {u"left %1 p1"_s.arg(c),
                                                           u"left %1 p2"_s.arg(c)};
    // Without the participants' node there is no channel for the user any more, so purge and
    // delete both announce the channel as deleted instead of each participant as gone.
    QTest::newRow("participants: purge") << u"<purge node='%1'/>"_s.arg(participants) << c << true
                                         << QStringList {u"deleted %1"_s.arg(c)};
    QTest::newRow("participants: delete") << u"<delete node='%1'/>"_s.arg(participants) << c
                                          << true << QStringList {u"deleted %1"_s.arg(c)};
    // Events on a node of the manager that concern the subscription or the node's settings are
    // claimed, so that nobody else handles them, but they have no signal.
    QTest::newRow("participants: subscription")
        << u"<subscription node='%1' jid='alice@example.org' subscription='subscribed'/>"_s.arg(
               participants)
        << c << true << QStringList {};
    QTest::newRow("participants: configuration")
        << u"<configuration node='%1'/>"_s.arg(participants) << c << true << QStringList {};
    // Channel notifications come from the bare JID. The same event with a resource in the address
    // is not claimed, although its channel is known.
    QTest::newRow("participants: from a full JID")
        << retract(participants, {u"p1"_s}) << c + u"/resource"_s << false << QStringList {};
    QTest::newRow("messages node") << items(u"urn:xmpp:mix:nodes:messages"_s, u"<item id='m'/>"_s)
                                   << c << false << QStringList {};
    QTest::newRow("presence node")
        << items(u"urn:xmpp:mix:nodes:presence"_s, u"<item id='m'/>"_s) << c << false
        << QStringList {};
    QTest::newRow("PEP node") << items(u"urn:xmpp:avatar:metadata"_s, u"<item id='m'/>"_s)
                              << PepTestClient::OwnBareJid << false << QStringList {};
}

void tst_MixManager::notifications()
{
    QFETCH(QString, event);
    QFETCH(QString, from);
    QFETCH(bool, taken);
    QFETCH(QStringList, expected);

    MixFixture mix;
    // A channel the manager was asked about.
    auto request = mix.manager->requestParticipants(Channel);
    mix.pep.takeSent();
    QCOMPARE(mix.pep.offerEvent(event, from), taken);
    QCOMPARE(mix.takeSignals(), expected);
}

// Channel notifications count only from channels the manager knows: a contact's PEP node named
// like a MIX node must not end a channel.
void tst_MixManager::notificationSenders_data()
{
    QTest::addColumn<QString>("known");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("taken");

    const auto contact = u"contact@example.org"_s;
    QTest::newRow("nothing known") << QString() << Channel << false;
    QTest::newRow("a contact, another channel known") << u"asked"_s << contact << false;
    QTest::newRow("the own account, another channel known")
        << u"asked"_s << PepTestClient::OwnBareJid << false;
    QTest::newRow("asked about") << u"asked"_s << Channel << true;
    QTest::newRow("asked about, in other letter case") << u"asked"_s
                                                       << u"Coven@MIX.example.org"_s << true;
    // The resource of the address that was asked is ignored: it is the bare channel JID that
    // becomes known.
    QTest::newRow("asked about as a full JID") << u"asked as full JID"_s << Channel << true;
    QTest::newRow("being joined") << u"joining"_s << Channel << true;
    QTest::newRow("joined in an earlier session: in the roster") << u"roster"_s << Channel << true;
    // Being in the roster is not enough: the entry must be marked as a MIX channel, which the one
    // of the contact is not.
    QTest::newRow("a contact in the roster") << u"roster"_s << contact << false;
}

void tst_MixManager::notificationSenders()
{
    QFETCH(QString, known);
    QFETCH(QString, from);
    QFETCH(bool, taken);

    MixFixture mix;
    // The tasks are declared outside the branches so that they still exist when the event arrives;
    // a task that ended with its branch would leave open what makes the channel known.
    std::optional<KorviTask<KorviMixManager::Result<QList<KorviMixParticipantItem>>>> asked;
    std::optional<KorviTask<KorviMixManager::Result<KorviMixManager::Participation>>> joining;
    if (known == u"asked") {
        asked = mix.manager->requestParticipants(Channel);
    } else if (known == u"asked as full JID") {
        asked = mix.manager->requestParticipants(Channel + u"/resource"_s);
    } else if (known == u"joining") {
        joining = mix.manager->joinChannel(Channel, u"third witch"_s, Node::Participants);
    } else if (known == u"roster") {
        // This manager is added after the MIX manager, so the MIX manager has to find it at a
        // later time than its own registration.
        auto *roster = new KorviRosterManager(&mix.pep.client);
        mix.pep.client.addExtension(roster);
        // One push brings both entries, the channel with its mark and the ordinary contact; the
        // two roster rows differ only in the sender.
        QVERIFY(mix.pep.offer(
            u"<iq xmlns='jabber:client' type='set' id='push1'><query xmlns='jabber:iq:roster'>"
            "<item jid='%1'><channel xmlns='urn:xmpp:mix:roster:0' participant-id='p1'/></item>"
            "<item jid='contact@example.org' subscription='both'/></query></iq>"_s.arg(Channel)));
        QVERIFY(roster->getRosterEntry(Channel).isMixChannel());
    }
    // Drops the requests of the branches above; they stay unanswered, so "being joined" really
    // means a join that is under way.
    mix.pep.takeSent();

    // The event with the gravest effect, the end of a channel, is the one that a stranger must not
    // be able to cause.
    const auto purge = u"<purge node='urn:xmpp:mix:nodes:participants'/>"_s;
    QCOMPARE(mix.pep.offerEvent(purge, from), taken);
    QCOMPARE(mix.takeSignals(),
             taken ? QStringList {u"deleted %1"_s.arg(from)} : QStringList());
}

void tst_MixManager::deletedFromSignals_data()
{
    // Connects `del` (which deletes the manager, or the client with it) to the row's signal;
    // `setUp` runs before the connection, `events` bring the emission.
    using Steps = std::function<void(MixFixture &)>;
    using Connect = std::function<void(MixFixture &, QObject *, const std::function<void()> &)>;
    // The steps travel in the table as std::function values. The test repeats the two aliases,
    // because QFETCH must name the very type that the column was declared with.
    QTest::addColumn<bool>("client");
    QTest::addColumn<Steps>("setUp");
    QTest::addColumn<Connect>("connectDeletion");
    QTest::addColumn<Steps>("events");

    // For rows in which the signal comes from the first answer: the supports must still be unknown
    // when the connection is made.
    const Steps nothing = [](MixFixture &) {};
    const Steps supported = [](MixFixture &mix) {
        QVERIFY(mix.detect({u"urn:xmpp:mix:pam:2"_s, u"urn:xmpp:mix:pam:2#archive"_s}));
    };
    // Both supports go back to unknown, and the question is asked anew.
    const Steps newSession = [](MixFixture &mix) {
        KorviTest::setStreamManagement(mix.pep.client, true, false);
        Q_EMIT mix.pep.client.connected();
    };
    // The same as `supported`, but run after the connection. The session start changes nothing
    // while the supports are unknown, so the signal comes with the answer, the last thing that
    // detect() does with the fixture.
    const Steps detected = [](MixFixture &mix) {
        QVERIFY(mix.detect({u"urn:xmpp:mix:pam:2"_s, u"urn:xmpp:mix:pam:2#archive"_s}));
    };
    // The signal comes with the last answer, after which the fixture is not used any more; the
    // steps before it do not change the list.
    const Steps servicesFound = [](MixFixture &mix) {
        const auto items
            = MixFixture::requestTo(mix.startSession(), u"example.org"_s, DiscoItemsNs);
        QVERIFY(mix.pep.answer(items, itemsAnswer({u"<item jid='mix.example.org'/>"_s})));
        const auto question
            = MixFixture::requestTo(mix.pep.takeSent(), u"mix.example.org"_s, DiscoInfoNs);
        QVERIFY(mix.pep.answer(question, mixServiceInfo({})));
    };
    // The task is dropped at once; that the channel was asked about is enough for its events to be
    // accepted.
    const Steps known = [](MixFixture &mix) {
        mix.manager->requestParticipants(Channel);
        mix.pep.takeSent();
    };
    const auto event = [](const QString &xml) {
        // The XML is captured by value, since the step runs long after this function has returned.
        return Steps([xml](MixFixture &mix) { QVERIFY(mix.pep.offerEvent(xml, Channel)); });
    };
    const auto items = [](const QString &node, const QString &content) {
        return u"<items node='%1'>%2</items>"_s.arg(node, content);
    };
    // Two entries in one event: the manager is deleted while the first is announced, so its loop
    // must end there and not go on to the second with a deleted object.
    const auto twoRetracts = [](const QString &node) {
        return u"<items node='%1'><retract id='a@example.org'/><retract id='b@example.org'/>"
               "</items>"_s.arg(node);
    };
    const auto allowed = u"urn:xmpp:mix:nodes:allowed"_s;
    const auto banned = u"urn:xmpp:mix:nodes:banned"_s;
    const auto participants = u"urn:xmpp:mix:nodes:participants"_s;
    const auto twoJids = u"<item id='a@example.org'/><item id='b@example.org'/>"_s;
    const auto twoParticipants
        = u"<item id='p1'><participant xmlns='urn:xmpp:mix:core:1'><nick>one</nick></participant>"
          "</item><item id='p2'><participant xmlns='urn:xmpp:mix:core:1'><nick>two</nick>"
          "</participant></item>"_s;

    const auto connection = [](auto signal) {
        // The signals have different parameters, but Qt lets a function object take fewer
        // arguments than the signal has, so one deletion function without parameters suits all of
        // them.
        return Connect(
            [signal](MixFixture &mix, QObject *context, const std::function<void()> &del) {
                QObject::connect(mix.manager, signal, context, del);
            });
    };
    // Adds two rows for each signal: one deletes the manager alone, the other the whole client and
    // with it the manager. The second is the harder one, as the caller of the manager disappears
    // too.
    const auto add = [&](const char *name, const Steps &setUp, auto signal, const Steps &events) {
        for (const bool client : {false, true}) {
            QTest::addRow("%s: %s", name, client ? "the client" : "the manager")
                << client << setUp << connection(signal) << events;
        }
    };
    const auto addManagerOnly = [&](const char *name, const Steps &setUp, auto signal,
                                    const Steps &events) {
        QTest::addRow("%s: the manager", name) << false << setUp << connection(signal) << events;
    };
    add("participantSupportChanged, a new session", supported,
        &KorviMixManager::participantSupportChanged, newSession);
    add("participantSupportChanged, the answer", nothing,
        &KorviMixManager::participantSupportChanged, detected);
    add("messageArchivingSupportChanged, a new session", supported,
        &KorviMixManager::messageArchivingSupportChanged, newSession);
    add("messageArchivingSupportChanged, the answer", nothing,
        &KorviMixManager::messageArchivingSupportChanged, detected);
    // The discovery manager writes the watch that the services follow: whether the client may
    // go in that slot is the discovery manager's to say.
    addManagerOnly("servicesChanged", nothing, &KorviMixManager::servicesChanged, servicesFound);
    // Two items, though only the first is announced: nothing of the second may be touched after
    // the signal.
    add("channelConfigurationUpdated", known, &KorviMixManager::channelConfigurationUpdated,
        event(items(u"urn:xmpp:mix:nodes:config"_s, u"<item id='one'/><item id='two'/>"_s)));
    add("channelInformationUpdated", known, &KorviMixManager::channelInformationUpdated,
        event(items(u"urn:xmpp:mix:nodes:info"_s, u"<item id='i'/>"_s)));
    add("jidAllowed, two items", known, &KorviMixManager::jidAllowed,
        event(items(allowed, twoJids)));
    add("jidDisallowed, two items", known, &KorviMixManager::jidDisallowed,
        event(twoRetracts(allowed)));
    add("allJidsAllowed", known, &KorviMixManager::allJidsAllowed,
        event(u"<delete node='%1'/>"_s.arg(allowed)));
    add("allJidsDisallowed", known, &KorviMixManager::allJidsDisallowed,
        event(u"<purge node='%1'/>"_s.arg(allowed)));
    add("jidBanned, two items", known, &KorviMixManager::jidBanned, event(items(banned, twoJids)));
    add("jidUnbanned, two items", known, &KorviMixManager::jidUnbanned, event(twoRetracts(banned)));
    add("allJidsUnbanned", known, &KorviMixManager::allJidsUnbanned,
        event(u"<purge node='%1'/>"_s.arg(banned)));
    add("participantReceived, two items", known, &KorviMixManager::participantReceived,
        event(items(participants, twoParticipants)));
    add("participantLeft, two items", known, &KorviMixManager::participantLeft,
        event(twoRetracts(participants)));
    add("channelDeleted", known, &KorviMixManager::channelDeleted,
        event(u"<delete node='%1'/>"_s.arg(participants)));
}

// Deleting the sender from a slot of its own signal is allowed here, so after each emission the
// manager must check that it still exists before it uses its members.
void tst_MixManager::deletedFromSignals()
{
    using Steps = std::function<void(MixFixture &)>;
    using Connect = std::function<void(MixFixture &, QObject *, const std::function<void()> &)>;
    QFETCH(bool, client);
    QFETCH(Steps, setUp);
    QFETCH(Connect, connectDeletion);
    QFETCH(Steps, events);

    // On the heap, so that the slot can destroy the fixture in the middle of `events`.
    auto mix = std::make_unique<MixFixture>();
    setUp(*mix);
    mix->takeSignals();
    // A pointer of the test's own, as the one in the fixture is gone once the client has been
    // deleted.
    const QPointer<KorviMixManager> manager = mix->manager;
    int deletions = 0;
    connectDeletion(*mix, this, [&] {
        // Unregistered, the manager tells its supports are unknown again.
        if (deletions++ > 0) {
            return;
        }
        if (client) {
            mix.reset();
        } else {
            mix->pep.client.removeExtension(mix->manager);
        }
    });
    events(*mix);
    // Without this check a row whose signal never came would pass without having tested anything.
    QVERIFY(deletions > 0);
    // Checked before the posted deletions are carried out below, so the manager has to be deleted
    // by the removal itself and not later.
    QVERIFY(!manager);
    // Null in the rows that delete the client; for these, it is enough that `events` came back.
    if (mix) {
        // The client goes on without the manager.
        QVERIFY(
            !mix->pep.offerEvent(u"<purge node='urn:xmpp:mix:nodes:participants'/>"_s, Channel));
        Q_EMIT mix->pep.client.connected();
    }
    // No event loop runs here, so deleteLater() calls would stay pending. Carrying them out now
    // lets a late deletion that goes wrong show up in the row that caused it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Creates a QCoreApplication, without any GUI. The generated moc file has to be included after it,
// because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(tst_MixManager)
#include "tst_mixmanager.moc"
