// SPDX-License-Identifier: LGPL-2.1-or-later
// The vCard manager in a client that is not connected: which IQs it takes and what it stores and
// reports, the own vCard set locally, its element of the account export document, and when it
// joins the account migration.

#include "korviaccountmigrationmanager.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviexportdata.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korvivcardmanager.h"
#include "korvivcardmanager_p.h"

#include <QSignalSpy>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

// A full JID with a resource, so the tests can tell the account's bare address from a full one.
const auto Own = u"juliet@capulet.lit/balcony"_s;

// The elements passed in inherit the export namespace unless they declare their own, so a plain
// vcard element belongs to the export format while the vCard inside it must name vcard-temp.
QDomElement document(const QString &children)
{
    return KorviTest::xmlToDom(
        u"<account-data xmlns='org.korvi.export' jid='juliet@capulet.lit'>%1</account-data>"_s.arg(
            children));
}

} // namespace

// Qt Test calls init before and cleanup after each test function and each data row, so every run
// starts with a new client and manager, and no card or flag carries over from the row before.
class tst_VCardManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void defaults();
    void handleStanza_data();
    void handleStanza();
    void clientVCardSetLocally();
    void exportElement();
    void exportElementRefused_data();
    void exportElementRefused();
    void migrationOnlyWhenManagerCameFirst();

private:
    std::unique_ptr<KorviClient> m_client;
    // Points to the manager that init added to the current client. It is not cleared in cleanup,
    // so it may only be used between the two.
    KorviVCardManager *m_manager = nullptr;
    // Filled by the log connection made in init: the tests see what was sent through the client's
    // log, as there is no server to receive it.
    QStringList m_sent;
};

void tst_VCardManager::init()
{
    // Without the default managers, the one added below is the only vCard manager in this client.
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->setLogger(nullptr);
    m_client->configuration().setJid(Own);
    m_manager = new KorviVCardManager;
    QVERIFY(m_client->addExtension(m_manager));
    KorviTest::writeWithoutSession(*m_client);
    connect(m_client.get(), &KorviLoggable::logMessage, this,
            [this](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::SentMessage) {
                    m_sent.append(text);
                }
            });
}

void tst_VCardManager::cleanup()
{
    // The client goes first, so anything it still logs while being destroyed is cleared with the
    // list and cannot reach the next run.
    m_client.reset();
    m_sent.clear();
}

void tst_VCardManager::defaults()
{
    // This client is built with its default managers, unlike the one from init, and must already
    // contain a vCard manager.
    KorviClient client;
    QVERIFY(client.vCardManager());
    QCOMPARE(client.vCardManager()->discoveryFeatures(), QList<QString> {u"vcard-temp"_s});
    QVERIFY(!client.vCardManager()->isClientVCardReceived());
    QVERIFY(client.vCardManager()->clientVCard().to().isEmpty());
    QCOMPARE(client.vCardManager()->clientVCard().type(), KorviIq::Get);
}

void tst_VCardManager::handleStanza_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("own");

    const auto card = u"<vCard xmlns='vcard-temp'><FN>Juliet</FN></vCard>"_s;
    // A result without a sender counts as the account's own card.
    QTest::newRow("own without from") << u"<iq type='result' id='v1'>%1</iq>"_s.arg(card) << true
                                      << true;
    QTest::newRow("own bare JID")
        << u"<iq type='result' id='v1' from='juliet@capulet.lit'>%1</iq>"_s.arg(card) << true
        << true;
    // The stanza is taken and reported, but a full JID, even of the same account, does not replace
    // the stored own card.
    QTest::newRow("own full JID is another entity")
        << u"<iq type='result' id='v1' from='juliet@capulet.lit/phone'>%1</iq>"_s.arg(card)
        << true << false;
    QTest::newRow("own bare JID in other case")
        << u"<iq type='result' id='v1' from='Juliet@Capulet.lit'>%1</iq>"_s.arg(card) << true
        << true;
    QTest::newRow("contact") << u"<iq type='result' id='v1' from='romeo@montague.lit'>%1</iq>"_s.arg(card)
                             << true << false;
    // Error answers are taken as well, so a receiver of vCardReceived can get a card without
    // contents.
    QTest::newRow("error answer")
        << u"<iq type='error' id='v1' from='romeo@montague.lit'><vCard xmlns='vcard-temp'/>"
           "<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
           "</error></iq>"_s
        << true << false;
    // Requests are the client's to refuse.
    QTest::newRow("get request") << u"<iq type='get' id='v1' from='romeo@montague.lit/orchard'>"
                                    "<vCard xmlns='vcard-temp'/></iq>"_s
                                 << false << false;
    QTest::newRow("set request") << u"<iq type='set' id='v1'>%1</iq>"_s.arg(card) << false << false;
    // Only the first child element decides whether an iq is taken.
    QTest::newRow("vCard as second child")
        << u"<iq type='result' id='v1'><query xmlns='urn:other'/>%1</iq>"_s.arg(card) << false
        << false;
    QTest::newRow("other namespace")
        << u"<iq type='result' id='v1'><vCard xmlns='urn:other'/></iq>"_s << false << false;
    QTest::newRow("message") << u"<message>%1</message>"_s.arg(card) << false << false;
}

void tst_VCardManager::handleStanza()
{
    QFETCH(QString, xml);
    QFETCH(bool, taken);
    QFETCH(bool, own);

    // The spies must exist before the call, because they record only signals emitted after their
    // construction.
    QSignalSpy received(m_manager, &KorviVCardManager::vCardReceived);
    QSignalSpy ownReceived(m_manager, &KorviVCardManager::clientVCardReceived);
    QCOMPARE(m_manager->handleStanza(KorviTest::xmlToDom(xml)), taken);
    QCOMPARE(received.size(), taken ? 1 : 0);
    // The general signal fires for each stanza taken, the own one only for the account's card, in
    // addition to the first.
    QCOMPARE(ownReceived.size(), own ? 1 : 0);
    QCOMPARE(m_manager->isClientVCardReceived(), own);
    if (own) {
        QCOMPARE(m_manager->clientVCard().fullName(), u"Juliet"_s);
    } else {
        // A contact's card must not end up in the stored own card.
        QVERIFY(m_manager->clientVCard().fullName().isEmpty());
    }
    // The manager writes nothing in any row, not even for the get and set requests it leaves to
    // the client.
    QCOMPARE(m_sent, QStringList());
}

void tst_VCardManager::clientVCardSetLocally()
{
    // Recipient and sender are filled in on purpose: the checks below show that setClientVCard
    // drops both and turns the type into a set.
    KorviVCardIq vCard(u"romeo@montague.lit"_s);
    vCard.setFrom(u"someone@else.lit"_s);
    vCard.setNickName(u"Jul"_s);
    m_manager->setClientVCard(vCard);
    QCOMPARE(m_manager->clientVCard().nickName(), u"Jul"_s);
    QCOMPARE(m_manager->clientVCard().type(), KorviIq::Set);
    QVERIFY(m_manager->clientVCard().to().isEmpty());
    QVERIFY(m_manager->clientVCard().from().isEmpty());
    // Storing a card locally does not count as having received one from the server.
    QVERIFY(!m_manager->isClientVCardReceived());
    // Published without an address, as a set of the own vCard.
    QCOMPARE(m_sent.size(), 1);
    // The sent text is parsed again, so the checks do not depend on the order of attributes.
    const auto sent = KorviTest::xmlToDom(m_sent.first());
    QCOMPARE(sent.attribute(u"type"_s), u"set"_s);
    QVERIFY(!sent.hasAttribute(u"to"_s));

    // Without a connection the older requests cannot be written.
    QVERIFY(m_manager->requestClientVCard().isNull());
    // The task-based ones fail.
    const auto fetched = KorviTest::resultOf(m_manager->fetchVCard(u"romeo@montague.lit"_s));
    // The wait must succeed before the result is dereferenced, as there is no value until the task
    // has finished.
    QVERIFY(fetched.wait(1000));
    QVERIFY(std::holds_alternative<KorviError>(*fetched));
    QVERIFY(!m_manager->isClientVCardReceived());
}

void tst_VCardManager::exportElement()
{
    // Address, id and type are given values that the export has to leave out.
    KorviVCardIq vCard(u"juliet@capulet.lit"_s);
    vCard.setId(u"not-stored"_s);
    vCard.setType(KorviIq::Result);
    vCard.setFullName(u"Juliet Capulet"_s);
    vCard.setEmail(u"juliet@capulet.example"_s);
    KorviExportData data;
    data.setAccountJid(u"juliet@capulet.lit"_s);
    data.setExtension(Korvi::Private::VCardData {vCard});
    QByteArray xml;
    {
        // The inner block destroys the writer, which writes into xml through a pointer, before the
        // bytes are read.
        QXmlStreamWriter writer(&xml);
        data.toXml(&writer);
    }
    const auto root = KorviTest::xmlToDom(QString::fromUtf8(xml));
    // Two elements differ only in case: the outer vcard belongs to the export format, the inner
    // vCard is the card itself in vcard-temp.
    const auto element = root.firstChildElement(u"vcard"_s);
    QCOMPARE(element.namespaceURI(), u"org.korvi.export"_s);
    QVERIFY(element.attributes().isEmpty());
    QCOMPARE(KorviTest::childTagNames(element), QStringList {u"vCard"_s});
    QCOMPARE(element.firstChildElement().namespaceURI(), u"vcard-temp"_s);
    QVERIFY(!xml.contains("not-stored"));

    const auto read = KorviExportData::fromDom(root);
    QVERIFY(std::holds_alternative<KorviExportData>(read));
    const auto &extensions = std::get<KorviExportData>(read).extensions();
    // Extensions are looked up by their C++ type, so the any_cast below has to name exactly the
    // type used for the lookup.
    const auto it = extensions.find(typeid(Korvi::Private::VCardData));
    QVERIFY(it != extensions.end());
    const auto back = std::any_cast<Korvi::Private::VCardData>(it->second).vCard;
    QCOMPARE(back, vCard);
    // This needs its own check, since equality of cards ignores the recipient and would hold even
    // if the address had been exported.
    QVERIFY(back.to().isEmpty());
}

void tst_VCardManager::exportElementRefused_data()
{
    QTest::addColumn<QString>("children");
    // The rows fail for different reasons: no child at all, the right name in the wrong namespace,
    // and the right namespace with the wrong name. All three must give the same error text.
    QTest::newRow("empty") << u"<vcard/>"_s;
    QTest::newRow("vCard in another namespace") << u"<vcard><vCard xmlns='urn:other'/></vcard>"_s;
    QTest::newRow("other element") << u"<vcard><FN xmlns='vcard-temp'>J</FN></vcard>"_s;
}

void tst_VCardManager::exportElementRefused()
{
    QFETCH(QString, children);
    const auto read = KorviExportData::fromDom(document(children));
    QVERIFY(std::holds_alternative<KorviError>(read));
    QCOMPARE(std::get<KorviError>(read).description, u"Missing required <vCard/> element."_s);
}

void tst_VCardManager::migrationOnlyWhenManagerCameFirst()
{
    // The migration manager after the vCard manager: nothing of the vCard is exported.
    auto *late = new KorviAccountMigrationManager;
    // init has already added the vCard manager, so here the migration manager comes second.
    QVERIFY(m_client->addExtension(late));
    const auto lateExport = KorviTest::resultOf(late->exportData());
    QVERIFY(lateExport.wait(1000));
    QVERIFY(std::holds_alternative<KorviExportData>(*lateExport));
    QVERIFY(std::get<KorviExportData>(*lateExport).extensions().empty());

    // The migration manager first: importing the element sends a set of the own vCard.
    KorviClient client(KorviClient::NoManagers);
    client.setLogger(nullptr);
    client.configuration().setJid(Own);
    auto *migration = new KorviAccountMigrationManager;
    QVERIFY(client.addExtension(migration));
    QVERIFY(client.addExtension(new KorviVCardManager));
    QStringList sent;
    KorviTest::writeWithoutSession(client);
    connect(&client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::SentMessage) {
                    sent.append(text);
                }
            });
    const auto read = KorviExportData::fromDom(
        document(u"<vcard><vCard xmlns='vcard-temp'><NICKNAME>Jul</NICKNAME></vCard></vcard>"_s));
    QVERIFY(std::holds_alternative<KorviExportData>(read));
    const auto imported = KorviTest::resultOf(migration->importData(std::get<KorviExportData>(read)));
    QVERIFY(imported.wait(1000));
    // Exactly one stanza may leave the client: the import publishes the card once.
    QCOMPARE(sent.size(), 1);
    const auto iq = KorviTest::xmlToDom(sent.first());
    QCOMPARE(iq.attribute(u"type"_s), u"set"_s);
    // Unlike setClientVCard, which sends without a recipient, the import addresses the set to the
    // account's bare JID, without the resource balcony.
    QCOMPARE(iq.attribute(u"to"_s), u"juliet@capulet.lit"_s);
    QVERIFY(!iq.hasAttribute(u"from"_s));
    QCOMPARE(iq.firstChildElement(u"vCard"_s).firstChildElement(u"NICKNAME"_s).text(), u"Jul"_s);
}

// The tasks waited for above need an application object with an event loop, which this main
// provides without a GUI.
QTEST_GUILESS_MAIN(tst_VCardManager)
#include "tst_vcardmanager.moc"
