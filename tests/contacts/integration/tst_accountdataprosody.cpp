// SPDX-License-Identifier: LGPL-2.1-or-later
// The vCard manager and the account data of the roster and the vCard against a real Prosody
// (mod_vcard): fetching and publishing vCards, the own one without "to", requests of others left
// to the client's refusal, and an export from one account imported into another, compared with
// fresh fetches of the new account's roster and vCard.

#include "korviaccountmigrationmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviexportdata.h"
#include "korviprosodyserver.h"
#include "korvirawsession.h"
#include "korvirostermanager.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvivcardmanager.h"

#include <QSignalSpy>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using KorviTest::resultOf;
using Item = KorviRosterIq::Item;

namespace {

constexpr int TimeoutMs = 20'000;
// importSkipsRemovals() spells its addresses out as "romeo@localhost" and "nurse@localhost" but
// looks the entries up through jid(), so that test relies on this value being "localhost".
const auto Domain = KorviTest::ProsodyServer::defaultDomain();

QString jid(const QString &user)
{
    return user + u'@' + Domain;
}

// The auto parameter makes this a template that takes the different result variants of the
// managers, as long as KorviError is one of their alternatives. Any other alternative gives a null
// string, so the call can stand in a QVERIFY2 message whatever the outcome.
QString errorText(const auto &result)
{
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

// A client with the account migration manager first, so that the roster and vCard managers
// added after it contribute their data.
struct Account
{
    // Members are initialised in the order of their declaration, and the roster manager below is
    // built with client.get(), so the client has to stay first. The managers are raw pointers
    // which Account itself does not delete; the constructor hands them to the client.
    std::unique_ptr<KorviClient> client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    KorviAccountMigrationManager *migration = new KorviAccountMigrationManager;
    KorviRosterManager *roster = new KorviRosterManager(client.get());
    KorviVCardManager *vCard = new KorviVCardManager;

    Account()
    {
        client->setLogger(nullptr);
        client->addExtension(migration);
        client->addExtension(roster);
        client->addExtension(vCard);
    }
};

// Builds an equal card on each call, so a test can keep one as the expected value and compare it
// with what the server returns. The photo is set as decoded bytes, and its media type is a
// separate field.
KorviVCardIq sampleVCard()
{
    KorviVCardIq vCard;
    vCard.setFullName(u"Juliet Capulet"_s);
    vCard.setNickName(u"Jul"_s);
    vCard.setFirstName(u"Juliet"_s);
    vCard.setLastName(u"Capulet"_s);
    vCard.setEmail(u"juliet@capulet.example"_s);
    vCard.setDescription(u"Wherefore art thou?"_s);
    vCard.setBirthday(QDate(1999, 7, 16));
    vCard.setPhoto(QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="));
    vCard.setPhotoType(u"image/png"_s);
    return vCard;
}

// The writer appends straight to the byte array and encodes as UTF-8, which is why
// exportAndImport() turns the result back with QString::fromUtf8() before parsing it.
QByteArray documentXml(const KorviExportData &data)
{
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    data.toXml(&writer);
    return xml;
}

} // namespace

// Qt Test runs the slots in the order of their declaration against one server, so what a test
// stores in an account is still there for the next one. Each test builds its own Account objects,
// which keeps client-side state apart. exportAndImport() expects exactly two contacts for juliet
// and for mercutio, so an earlier test must not add others to their rosters.
class tst_AccountDataProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void vCardFetchAndSet();
    void requestsOfOthersRefused();
    void exportAndImport();
    void importSkipsRemovals();

private:
    bool connect(Account &account, const QString &user);

    KorviTest::ProsodyServer m_server;
};

// Modules, log level and users are all set up before the server starts. Each password is "secret-"
// plus the user name, for example "secret-romeo", and connect() builds it by the same rule. A
// failed check here makes Qt Test skip the test functions.
void tst_AccountDataProsody::initTestCase()
{
    // mod_vcard keeps the vcard-temp element as it is; the legacy module converts it.
    m_server.disableModule(u"vcard_legacy"_s);
    m_server.enableModule(u"vcard"_s);
    m_server.setLogLevel(u"info"_s);
    for (const auto &user : {u"juliet"_s, u"romeo"_s, u"nurse"_s, u"mercutio"_s, u"tybalt"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_AccountDataProsody::cleanupTestCase()
{
    m_server.stop();
}

// Reports failure as a bool because QVERIFY can only return from a void function; callers wrap the
// call in QVERIFY to stop the test. After a failed connection the wait for the roster is skipped.
// Within this class the name hides QObject::connect(), which would need its qualified name here.
bool tst_AccountDataProsody::connect(Account &account, const QString &user)
{
    QStringList errors;
    const bool connected = KorviTest::connectClient(
        *account.client, m_server.clientConfiguration(user, u"secret-"_s + user), TimeoutMs,
        &errors);
    if (!connected) {
        qWarning() << "Connecting" << user << "failed:" << errors;
    }
    // The first roster synchronisation of the session is over before the test goes on.
    return connected
        && KorviTest::waitUntil([&] { return account.roster->isRosterReceived(); }, TimeoutMs);
}

// Covers both ways of asking for a vCard: fetchVCard(), whose result is waited for, and the
// request methods, which answer through signals. The first half must leave the stored own vCard
// unset, so the request that fills it has to come after those checks.
void tst_AccountDataProsody::vCardFetchAndSet()
{
    Account juliet;
    QVERIFY(connect(juliet, u"juliet"_s));
    auto *manager = juliet.vCard;

    const auto card = sampleVCard();
    auto set = resultOf(manager->setVCard(card));
    // wait() has to succeed before the result is dereferenced, since after a timeout there is no
    // value to look at. The other results in this file follow the same order.
    QVERIFY(set.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<Korvi::Success>(*set), qPrintable(errorText(*set)));
    // Publishing does not change the stored own vCard.
    QVERIFY(!manager->isClientVCardReceived());

    // The own vCard, asked for without "to" and with the own bare JID.
    for (const auto &target : {QString(), jid(u"juliet"_s)}) {
        // Created before the fetch, so that a signal emitted during the wait would be counted, and
        // anew in each round, so that the count starts at zero.
        QSignalSpy received(manager, &KorviVCardManager::vCardReceived);
        auto fetched = resultOf(manager->fetchVCard(target));
        QVERIFY(fetched.wait(TimeoutMs));
        QVERIFY2(std::holds_alternative<KorviVCardIq>(*fetched), qPrintable(errorText(*fetched)));
        const auto &vCard = std::get<KorviVCardIq>(*fetched);
        QCOMPARE(vCard.type(), KorviIq::Result);
        QCOMPARE(vCard, card);
        // Compared on its own, so that the check of the image bytes does not depend on what the
        // equality of two vCards covers.
        QCOMPARE(vCard.photo(), card.photo());
        // A fetch goes through the client's request tracking only.
        QCOMPARE(received.size(), 0);
        QVERIFY(!manager->isClientVCardReceived());
    }

    // Romeo reads Juliet's vCard.
    Account romeo;
    QVERIFY(connect(romeo, u"romeo"_s));
    auto other = resultOf(romeo.vCard->fetchVCard(jid(u"juliet"_s)));
    QVERIFY(other.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<KorviVCardIq>(*other), qPrintable(errorText(*other)));
    QCOMPARE(std::get<KorviVCardIq>(*other), card);
    // sampleVCard() sets no sender, so the comparison above cannot vouch for it; the address is
    // checked separately.
    QCOMPARE(std::get<KorviVCardIq>(*other).from(), jid(u"juliet"_s));

    // The older requests answer through the signals; only the own one is stored.
    QSignalSpy own(manager, &KorviVCardManager::clientVCardReceived);
    QSignalSpy any(manager, &KorviVCardManager::vCardReceived);
    QVERIFY(!manager->requestClientVCard().isEmpty());
    // wait() runs the event loop until the signal comes. Both spies exist before the request is
    // sent, so neither can miss its signal.
    QVERIFY(own.wait(TimeoutMs));
    QCOMPARE(any.size(), 1);
    QVERIFY(manager->isClientVCardReceived());
    QCOMPARE(manager->clientVCard(), card);

    QSignalSpy romeoOwn(romeo.vCard, &KorviVCardManager::clientVCardReceived);
    QSignalSpy romeoAny(romeo.vCard, &KorviVCardManager::vCardReceived);
    QVERIFY(!romeo.vCard->requestVCard(jid(u"juliet"_s)).isEmpty());
    QVERIFY(romeoAny.wait(TimeoutMs));
    QCOMPARE(romeoAny.first().first().value<KorviVCardIq>(), card);
    // The same request method for somebody else's address must reach only the general signal. If
    // it also set the own vCard, Romeo's client would take Juliet's card for its own.
    QCOMPARE(romeoOwn.size(), 0);
    QVERIFY(!romeo.vCard->isClientVCardReceived());

    // An account that does not exist: the server's error is the result.
    auto missing = resultOf(manager->fetchVCard(u"nobody@"_s + Domain));
    QVERIFY(missing.wait(TimeoutMs));
    QVERIFY(std::holds_alternative<KorviError>(*missing));
    // A description alone is not enough: the error must carry a stanza error, which tells a
    // refusal in an answer from a failure without one.
    QVERIFY(std::get<KorviError>(*missing).value<KorviStanza::Error>());
}

// Tybalt uses a raw session because the test needs to send hand-written stanzas to another user's
// client and read the answers as XML.
void tst_AccountDataProsody::requestsOfOthersRefused()
{
    Account juliet;
    QVERIFY(connect(juliet, u"juliet"_s));
    QSignalSpy received(juliet.vCard, &KorviVCardManager::vCardReceived);
    KorviTest::RawSession tybalt(m_server);
    QVERIFY2(tybalt.login(u"tybalt"_s, u"secret-tybalt"_s, u"street"_s),
             qPrintable(tybalt.errorString()));
    // The address has to name Juliet's connected resource. Under the XMPP rules a request to a
    // bare JID is handled by the server for the account and would not test the client.
    const auto target = juliet.client->configuration().jid();
    // The first round sends type='get' with id='v1', the second type='set' with id='v2'. Both
    // carry a filled card, so even the "get" offers data which a careless client could store. The
    // separate ids tie each answer to its request.
    for (const auto &[id, type] : {std::pair {u"v1"_s, u"get"_s}, std::pair {u"v2"_s, u"set"_s}}) {
        const auto answer = tybalt.request(
            u"<iq type='%1' id='%2' to='%3'><vCard xmlns='vcard-temp'><FN>Forged</FN></vCard>"
            "</iq>"_s.arg(type, id, target)
                .toUtf8(),
            id);
        QCOMPARE(answer.attribute(u"type"_s), u"error"_s);
    }
    // An error answer alone would not show that the content was ignored, so the signal count and
    // the stored state are checked as well.
    QCOMPARE(received.size(), 0);
    QVERIFY(!juliet.vCard->isClientVCardReceived());
}

// Follows the data through the whole chain: Juliet's roster and vCard on the server, the export
// object, XML text, a parsed export object, the import into mercutio, and a new session of
// mercutio that reads everything back.
void tst_AccountDataProsody::exportAndImport()
{
    Account juliet;
    QVERIFY(connect(juliet, u"juliet"_s));
    auto added = resultOf(juliet.roster->addRosterItem(jid(u"romeo"_s), u"Romeo"_s,
                                                       {u"Friends"_s, u"Montague"_s}));
    QVERIFY(added.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<Korvi::Success>(*added), qPrintable(errorText(*added)));
    added = resultOf(juliet.roster->addRosterItem(jid(u"nurse"_s), u"Nurse"_s));
    QVERIFY(added.wait(TimeoutMs));
    // A pending subscription request: "ask" is not exported.
    QSignalSpy changed(juliet.roster, &KorviRosterManager::itemChanged);
    auto subscribed = resultOf(juliet.roster->subscribeTo(jid(u"nurse"_s), {}));
    QVERIFY(subscribed.wait(TimeoutMs));
    // The pending state shows up in the local roster on its own schedule, after or before the
    // result of subscribeTo(). Exporting without this wait could catch the entry before it has an
    // "ask", and the check for the missing attribute would then prove nothing.
    QVERIFY(KorviTest::waitUntil(
        [&] { return !juliet.roster->getRosterEntry(jid(u"nurse"_s)).subscriptionStatus().isEmpty(); },
        TimeoutMs));
    const auto card = sampleVCard();
    // Published here again, so that the test does not depend on vCardFetchAndSet() having run
    // before.
    auto set = resultOf(juliet.vCard->setVCard(card));
    QVERIFY(set.wait(TimeoutMs));

    auto exported = resultOf(juliet.migration->exportData());
    QVERIFY(exported.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<KorviExportData>(*exported), qPrintable(errorText(*exported)));

    // The document, written and read back.
    const auto xml = documentXml(std::get<KorviExportData>(*exported));
    const auto root = KorviTest::xmlToDom(QString::fromUtf8(xml));
    const auto rosterElement = root.firstChildElement(u"roster"_s);
    QCOMPARE(rosterElement.namespaceURI(), u"org.korvi.export"_s);
    // elementsByTagName() searches at any depth and matches the tag name without regard to the
    // namespace, so the loop below checks the namespace of each item. The two items are romeo and
    // nurse.
    const auto items = rosterElement.elementsByTagName(u"item"_s);
    QCOMPARE(items.size(), 2);
    for (int i = 0; i < items.size(); ++i) {
        QCOMPARE(items.at(i).toElement().namespaceURI(), u"jabber:iq:roster"_s);
        QVERIFY2(!items.at(i).toElement().hasAttribute(u"ask"_s), xml.constData());
    }
    // Two elements differ only in case: the lower-case "vcard" is the wrapper in the export
    // namespace, and "vCard" inside it is the card itself.
    const auto vCardElement = root.firstChildElement(u"vcard"_s);
    QCOMPARE(vCardElement.namespaceURI(), u"org.korvi.export"_s);
    QCOMPARE(KorviTest::childTagNames(vCardElement), QStringList {u"vCard"_s});
    auto read = KorviExportData::fromDom(root);
    QVERIFY(std::holds_alternative<KorviExportData>(read));

    // Into another account, then fetched afresh from the server.
    Account mercutio;
    QVERIFY(connect(mercutio, u"mercutio"_s));
    // The import takes the object parsed from the XML, not the one that exportData() returned, so
    // anything lost in writing or reading would show up in the new account.
    auto imported = resultOf(mercutio.migration->importData(std::get<KorviExportData>(read)));
    QVERIFY(imported.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<Korvi::Success>(*imported), qPrintable(errorText(*imported)));

    // A second client for the same account has none of the state that the import left in the
    // managers of the first, so what it reports has come from the server.
    Account fresh;
    QVERIFY(connect(fresh, u"mercutio"_s));
    auto roster = resultOf(fresh.roster->requestRoster());
    QVERIFY(roster.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<KorviRosterIq>(*roster), qPrintable(errorText(*roster)));
    QMap<QString, Item> byJid;
    const auto &answer = std::get<KorviRosterIq>(*roster);
    // With roster versioning a server may answer without a query when the client's copy is
    // current. That answer holds no items and does not mean an empty roster.
    const auto answerItems = answer.hasQuery() ? answer.items() : QList<Item>();
    for (const auto &item : answerItems) {
        byJid.insert(item.bareJid(), item);
    }
    // In that case the entries come from the roster manager, which connect() has already waited
    // for.
    if (byJid.isEmpty()) {
        for (const auto &bareJid : fresh.roster->getRosterBareJids()) {
            byJid.insert(bareJid, fresh.roster->getRosterEntry(bareJid));
        }
    }
    // QMap keeps its keys sorted, so nurse comes before romeo although romeo was added first.
    QCOMPARE(byJid.keys(), QStringList({jid(u"nurse"_s), jid(u"romeo"_s)}));
    QCOMPARE(byJid[jid(u"romeo"_s)].name(), u"Romeo"_s);
    QCOMPARE(byJid[jid(u"romeo"_s)].groups(), QSet<QString>({u"Friends"_s, u"Montague"_s}));
    QCOMPARE(byJid[jid(u"nurse"_s)].name(), u"Nurse"_s);
    // Subscriptions do not move: the new account has none yet.
    for (const auto &item : std::as_const(byJid)) {
        QCOMPARE(item.subscriptionType(), Item::None);
        QVERIFY(item.subscriptionStatus().isEmpty());
    }
    auto vCard = resultOf(fresh.vCard->fetchVCard({}));
    QVERIFY(vCard.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<KorviVCardIq>(*vCard), qPrintable(errorText(*vCard)));
    QCOMPARE(std::get<KorviVCardIq>(*vCard), card);
}

// Importing may add contacts but must not delete existing ones or take over subscription states
// from the document. Romeo is in the roster beforehand so that a removal would have something to
// act on.
void tst_AccountDataProsody::importSkipsRemovals()
{
    Account tybalt;
    QVERIFY(connect(tybalt, u"tybalt"_s));
    auto added = resultOf(tybalt.roster->addRosterItem(jid(u"romeo"_s), u"Enemy"_s));
    QVERIFY(added.wait(TimeoutMs));
    // A lookup with an empty bare JID is taken as "not in the roster yet". Romeo must have arrived
    // locally before the import, or the later checks on his entry and on itemRemoved would have no
    // solid starting point.
    QVERIFY(KorviTest::waitUntil(
        [&] { return !tybalt.roster->getRosterEntry(jid(u"romeo"_s)).bareJid().isEmpty(); },
        TimeoutMs));

    // A crafted document: it would remove Romeo and claim a subscription to the nurse.
    const auto document = KorviTest::xmlToDom(
        u"<account-data xmlns='org.korvi.export' jid='x@localhost'><roster>"
        "<item xmlns='jabber:iq:roster' jid='romeo@localhost' subscription='remove'/>"
        "<item xmlns='jabber:iq:roster' jid='nurse@localhost' name='Nurse' subscription='both' "
        "ask='subscribe' approved='true'><group>House</group></item>"
        "</roster></account-data>"_s);
    auto read = KorviExportData::fromDom(document);
    QVERIFY(std::holds_alternative<KorviExportData>(read));
    QSignalSpy removed(tybalt.roster, &KorviRosterManager::itemRemoved);
    auto imported = resultOf(tybalt.migration->importData(std::get<KorviExportData>(read)));
    QVERIFY(imported.wait(TimeoutMs));
    QVERIFY2(std::holds_alternative<Korvi::Success>(*imported), qPrintable(errorText(*imported)));
    // The result of the import may come before the roster change reaches this client, so the
    // nurse's entry is awaited before anything is compared.
    QVERIFY(KorviTest::waitUntil(
        [&] { return !tybalt.roster->getRosterEntry(jid(u"nurse"_s)).bareJid().isEmpty(); },
        TimeoutMs));
    const auto nurse = tybalt.roster->getRosterEntry(jid(u"nurse"_s));
    QCOMPARE(nurse.name(), u"Nurse"_s);
    QCOMPARE(nurse.groups(), QSet<QString> {u"House"_s});
    // The document claims "both" and a pending "ask", yet only the name and the group are carried
    // over.
    QCOMPARE(nurse.subscriptionType(), Item::None);
    QVERIFY(nurse.subscriptionStatus().isEmpty());
    // The name given at the start is still there, so the entry was neither removed nor replaced by
    // the nameless item of the document.
    QCOMPARE(tybalt.roster->getRosterEntry(jid(u"romeo"_s)).name(), u"Enemy"_s);
    QCOMPARE(removed.size(), 0);
}

// Runs the tests under a QCoreApplication, which supplies the event loop for the network without
// needing a display. The .moc include below is required because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_GUILESS_MAIN(tst_AccountDataProsody)
#include "tst_accountdataprosody.moc"
