// SPDX-License-Identifier: LGPL-2.1-or-later
// The roster's share of the account data: its element of the export document read and written,
// and the roster sets an import sends (read from what a client that is not connected tries to
// write, which its socket logs).

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviexportdata.h"
#include "korvirosteraccountdata_p.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"

#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::RosterData;
using Item = KorviRosterIq::Item;

namespace {

// The parameter ask defaults to a null string, which means no pending subscription request. Groups
// and approval are left for the caller to set.
Item item(const QString &jid, const QString &name, Item::SubscriptionType subscription,
          const QString &ask = {})
{
    Item result;
    result.setBareJid(jid);
    result.setName(name);
    result.setSubscriptionType(subscription);
    result.setSubscriptionStatus(ask);
    return result;
}

} // namespace

class tst_RosterAccountData : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void writeAndRead();
    void invalidElement_data();
    void invalidElement();
    void importSendsNamesOnly();
};

// Runs once before the test functions, so the roster element is registered by the time
// writeAndRead() passes a RosterData through KorviExportData.
void tst_RosterAccountData::initTestCase()
{
    Korvi::Private::registerRosterExportElement();
}

// Takes two items through the whole document and back, first by the roster parser alone and then
// by the parser of the complete export.
void tst_RosterAccountData::writeAndRead()
{
    auto romeo = item(u"romeo@montague.lit"_s, u"Romeo"_s, Item::Both);
    romeo.setGroups({u"Friends"_s, u"Montague"_s});
    // The second item has no name and no subscription type but is approved, so unset values must
    // survive the trip without turning into a default such as "none".
    auto nurse = item(u"nurse@capulet.lit"_s, {}, Item::NotSet);
    nurse.setIsApproved(true);
    KorviExportData data;
    data.setAccountJid(u"juliet@capulet.lit"_s);
    // The outer braces initialise RosterData, the inner ones its list of items.
    data.setExtension(RosterData {{romeo, nurse}});
    QByteArray xml;
    {
        // The writer has its own block, so it is finished and destroyed before its buffer is read.
        QXmlStreamWriter writer(&xml);
        data.toXml(&writer);
    }
    const auto root = KorviTest::xmlToDom(QString::fromUtf8(xml));
    const auto roster = root.firstChildElement(u"roster"_s);
    // Two namespaces are nested here: the container belongs to the export format, while the items
    // inside it are ordinary roster items.
    QCOMPARE(roster.namespaceURI(), u"org.korvi.export"_s);
    QCOMPARE(KorviTest::childTagNames(roster), QStringList({u"item"_s, u"item"_s}));
    for (auto child = roster.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        QCOMPARE(child.namespaceURI(), u"jabber:iq:roster"_s);
    }
    // The DOM shows only the resolved namespace. This looks at the text to make sure that the
    // declaration stands on the item itself.
    QVERIFY2(xml.contains("<item xmlns=\"jabber:iq:roster\""), xml.constData());

    const auto read = Korvi::Private::parseRosterData(roster);
    // The alternative is checked before std::get, which would throw on the wrong one. A failed
    // QVERIFY leaves the function first.
    QVERIFY(std::holds_alternative<RosterData>(read));
    const auto &items = std::get<RosterData>(read).items;
    QCOMPARE(items.size(), 2);
    QCOMPARE(items[0].bareJid(), romeo.bareJid());
    QCOMPARE(items[0].name(), u"Romeo"_s);
    QCOMPARE(items[0].groups(), romeo.groups());
    QCOMPARE(items[0].subscriptionType(), Item::Both);
    QCOMPARE(items[1].bareJid(), nurse.bareJid());
    QCOMPARE(items[1].subscriptionType(), Item::NotSet);
    QVERIFY(items[1].isApproved());

    const auto document = KorviExportData::fromDom(root);
    QVERIFY(std::holds_alternative<KorviExportData>(document));
    // The roster is the only extension that was set, so exactly one must be found. The size_t is
    // there because QCOMPARE wants the same type on both sides.
    QCOMPARE(std::get<KorviExportData>(document).extensions().size(), size_t(1));
}

// In the items column -1 means that parsing must fail. Zero or more is the number of items
// expected from a successful read.
void tst_RosterAccountData::invalidElement_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("items");
    QTest::newRow("other namespace") << u"<roster xmlns='jabber:iq:roster'/>"_s << -1;
    QTest::newRow("other name") << u"<contacts xmlns='org.korvi.export'/>"_s << -1;
    // Three item elements, one result: the first inherits the export namespace, the second is in
    // urn:other, and only e@f is in the roster namespace. Foreign items are passed over without an
    // error.
    QTest::newRow("items of other namespaces ignored")
        << u"<roster xmlns='org.korvi.export'><item jid='a@b'/>"
           "<item xmlns='urn:other' jid='c@d'/><item xmlns='jabber:iq:roster' jid='e@f'/></roster>"_s
        << 1;
    // A roster without items is valid and must not be confused with an invalid element.
    QTest::newRow("empty") << u"<roster xmlns='org.korvi.export'/>"_s << 0;
}

void tst_RosterAccountData::invalidElement()
{
    QFETCH(QString, xml);
    QFETCH(int, items);
    const auto read = Korvi::Private::parseRosterData(KorviTest::xmlToDom(xml));
    if (items < 0) {
        QVERIFY(std::holds_alternative<KorviError>(read));
        QCOMPARE(std::get<KorviError>(read).description, u"Invalid element."_s);
        // The input itself is at fault, so there is a description but no underlying error value.
        QVERIFY(!std::get<KorviError>(read).error.has_value());
    } else {
        QVERIFY(std::holds_alternative<RosterData>(read));
        QCOMPARE(std::get<RosterData>(read).items.size(), items);
    }
}

// A client can only set a contact's name and groups by a roster set. This checks that the
// remaining state of an exported item is held back.
void tst_RosterAccountData::importSendsNamesOnly()
{
    KorviClient client(KorviClient::NoManagers);
    client.setLogger(nullptr);
    client.configuration().setJid(u"mercutio@verona.lit/street"_s);
    QStringList sent;
    KorviTest::writeWithoutSession(client);
    connect(&client, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::SentMessage) {
                    sent.append(text);
                }
            });
    // Romeo carries each of the attributes that must not be sent: a subscription, a pending ask
    // and the approval.
    auto romeo = item(u"romeo@montague.lit"_s, u"Romeo"_s, Item::Both, u"subscribe"_s);
    romeo.setGroups({u"Friends"_s});
    romeo.setIsApproved(true);
    // Tybalt is marked for removal and must be skipped, since importing him would be pointless.
    // Three items go in and two sets are expected.
    RosterData data {{romeo, item(u"tybalt@capulet.lit"_s, {}, Item::Remove),
                      item(u"nurse@capulet.lit"_s, u"Nurse"_s, Item::From)}};

    // Every set goes out before any answer is looked at; without a connection each fails, and
    // the first failure is the result.
    const auto imported = KorviTest::resultOf(Korvi::Private::importRosterData(&client, data));
    QVERIFY(imported.wait(1000));
    QVERIFY(std::holds_alternative<KorviError>(*imported));
    QCOMPARE(sent.size(), 2);
    QStringList jids;
    // The const view keeps the range-based loop from detaching the list.
    for (const auto &xml : std::as_const(sent)) {
        const auto iq = KorviTest::xmlToDom(xml);
        QCOMPARE(iq.attribute(u"type"_s), u"set"_s);
        const auto element = iq.firstChildElement(u"query"_s).firstChildElement(u"item"_s);
        jids.append(element.attribute(u"jid"_s));
        // The raw stanza is printed on failure, which shows at once which contact and which
        // attribute slipped through.
        for (const auto &attribute : {u"subscription"_s, u"ask"_s, u"approved"_s}) {
            QVERIFY2(!element.hasAttribute(attribute), qPrintable(xml));
        }
    }
    // Also fixes the order: one set per contact, in the order of the data, with Tybalt missing in
    // between.
    QCOMPARE(jids, QStringList({u"romeo@montague.lit"_s, u"nurse@capulet.lit"_s}));
    QVERIFY(sent.first().contains(u"<group>Friends</group>"_s));
    QVERIFY(sent.first().contains(u"name=\"Romeo\""_s));

    // Nothing to import: success at once.
    const auto empty = KorviTest::resultOf(Korvi::Private::importRosterData(&client, {}));
    // Checked without waiting, so the result has to be there when the call returns. With no items
    // there is no answer to wait for.
    QVERIFY(empty.finished());
    QVERIFY(std::holds_alternative<Korvi::Success>(*empty));
}

QTEST_GUILESS_MAIN(tst_RosterAccountData)
#include "tst_rosteraccountdata.moc"
