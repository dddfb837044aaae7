// SPDX-License-Identifier: LGPL-2.1-or-later
// The user location and user tune managers in a client that is not connected: the requests they
// write, what they make of the answers, and which notifications they take.
#include "korvidiscoverymanager.h"
#include "korvipubsubmanager.h"
#include "korvitestpepclient.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korviuserlocationmanager.h"
#include "korviusertunemanager.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::PepTestClient;

namespace {

// The namespace serves twice: as the name of the node and as the xmlns of the payload. The rows
// below put this constant in both places.
const auto GeolocNs = u"http://jabber.org/protocol/geoloc"_s;
const auto TuneNs = u"http://jabber.org/protocol/tune"_s;

QString geolocItem(const QString &id, const QString &lat)
{
    // The three values go into one arg() call, so a "%1" inside a value would not be replaced
    // again. geolocItem("a", "1") gives an item with the id "a" whose geoloc holds a single lat of
    // 1.
    return u"<item id='%1'><geoloc xmlns='%2'><lat>%3</lat></geoloc></item>"_s.arg(id, GeolocNs,
                                                                                   lat);
}

// A null string means that the result holds an item. It compares equal to the empty "error" column
// of the successful row, so request() needs one comparison for both outcomes.
QString errorOf(const std::variant<KorviGeolocItem, KorviError> &result)
{
    const auto *error = std::get_if<KorviError>(&result);
    return error ? error->description : QString();
}

} // namespace

// The functions ending in _data fill the table for the function of the same name, which then runs
// once per row. Each test builds its own client and managers, so nothing carries over from one row
// to the next.
class tst_PepManagers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void discoveryFeatures();
    void request_data();
    void request();
    void publish();
    void notifications_data();
    void notifications();
    void tuneNotifications();
};

// The "+notify" features reach the client's own disco#info, over which the capabilities hash is
// computed, so that the server sends the contacts' notifications.
void tst_PepManagers::discoveryFeatures()
{
    PepTestClient pep;
    auto *disco = new KorviDiscoveryManager;
    pep.client.addExtension(disco);
    auto *location = new KorviUserLocationManager;
    auto *tune = new KorviUserTuneManager;
    pep.client.addExtension(location);
    pep.client.addExtension(tune);
    // Comparing whole lists fixes the order as well: the bare namespace first, then the same
    // string with "+notify".
    QCOMPARE(location->discoveryFeatures(), QList<QString>({GeolocNs, GeolocNs + u"+notify"_s}));
    QCOMPARE(tune->discoveryFeatures(), QList<QString>({TuneNs, TuneNs + u"+notify"_s}));
    // The info is built after the managers have been added, as their features are expected in it.
    const auto features = disco->buildClientInfo().features();
    for (const auto &feature : {GeolocNs, GeolocNs + u"+notify"_s, TuneNs, TuneNs + u"+notify"_s}) {
        QVERIFY2(features.contains(feature), qPrintable(feature));
    }
}

void tst_PepManagers::request_data()
{
    // "answer" is the content of the IQ answer and "type" its type attribute. "error" is the
    // expected description, empty for success, and "itemId" is compared for success alone.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("itemId");

    // Ids and latitudes differ between the items, so the id "a" together with the latitude 1 can
    // only come from the first one.
    QTest::newRow("three items: the first")
        << u"<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='%1'>%2%3%4</items>"
           "</pubsub>"_s.arg(GeolocNs, geolocItem(u"a"_s, u"1"_s), geolocItem(u"b"_s, u"2"_s),
                             geolocItem(u"c"_s, u"3"_s))
        << u"result"_s << QString() << u"a"_s;
    // The answer is a valid result, yet the task has to end with an error, because there is no
    // item to hand out.
    QTest::newRow("no items")
        << u"<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='%1'/></pubsub>"_s.arg(
               GeolocNs)
        << u"result"_s << u"User has no published items."_s << QString();
    // The expected description is the content of the text element, not the name of the condition.
    QTest::newRow("error passes through")
        << u"<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
           "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>No node</text></error>"_s
        << u"error"_s << u"No node"_s << QString();
}

void tst_PepManagers::request()
{
    QFETCH(QString, answer);
    QFETCH(QString, type);
    QFETCH(QString, error);
    QFETCH(QString, itemId);

    PepTestClient pep;
    auto *location = new KorviUserLocationManager;
    pep.client.addExtension(location);
    // The task is still pending here. It finishes once the answer is fed in below, so the request
    // can be inspected in between.
    const auto result = KorviTest::resultOf(location->request(u"bob@example.org"_s));
    const auto sent = pep.takeOneSent();
    QCOMPARE(sent.attribute(u"to"_s), u"bob@example.org"_s);
    QCOMPARE(sent.attribute(u"type"_s), u"get"_s);
    const auto items = sent.firstChildElement(u"pubsub"_s).firstChildElement(u"items"_s);
    QCOMPARE(items.attribute(u"node"_s), GeolocNs);
    // An items element without children asks for the node as a whole, not for certain item ids.
    // The choice of the first item is therefore made on the client's side.
    QVERIFY(!items.hasChildNodes());

    // The sent request is passed along because an IQ answer has to carry the id of its request.
    QVERIFY(pep.answer(sent, answer, type));
    QVERIFY(result.finished());
    QCOMPARE(errorOf(*result), error);
    if (error.isEmpty()) {
        const auto &item = std::get<KorviGeolocItem>(*result);
        QCOMPARE(item.id(), itemId);
        QCOMPARE(item.latitude(), std::optional(1.0));
    }
}

void tst_PepManagers::publish()
{
    PepTestClient pep;
    auto *location = new KorviUserLocationManager;
    auto *tune = new KorviUserTuneManager;
    pep.client.addExtension(location);
    pep.client.addExtension(tune);

    KorviGeolocItem here;
    here.setLatitude(45.5);
    here.setLongitude(7.25);
    const auto published = KorviTest::resultOf(location->publish(here));
    const auto sent = pep.takeOneSent();
    QCOMPARE(sent.attribute(u"to"_s), PepTestClient::OwnBareJid);
    QCOMPARE(sent.attribute(u"type"_s), u"set"_s);
    const auto pubsub = sent.firstChildElement(u"pubsub"_s);
    // A missing child yields a null element instead of a failure, which is also why the lookups
    // here can be chained without checks in between.
    QVERIFY(pubsub.firstChildElement(u"publish-options"_s).isNull());
    const auto publish = pubsub.firstChildElement(u"publish"_s);
    QCOMPARE(publish.attribute(u"node"_s), GeolocNs);
    const auto item = publish.firstChildElement(u"item"_s);
    // Without an id attribute the service chooses the id. The answer below names it "given", and
    // the task must return that string.
    QVERIFY(item.attributes().isEmpty());
    // Only latitude and longitude were set, so fields without a value must leave no element
    // behind. The order counts too: lat before lon.
    QCOMPARE(KorviTest::childTagNames(item.firstChildElement(u"geoloc"_s)),
             QStringList({u"lat"_s, u"lon"_s}));
    QVERIFY(pep.answer(sent,
                       u"<pubsub xmlns='http://jabber.org/protocol/pubsub'><publish node='%1'>"
                       "<item id='given'/></publish></pubsub>"_s.arg(GeolocNs)));
    QVERIFY(published.finished());
    QCOMPARE(std::get<QString>(*published), u"given"_s);

    // The stopped tune is an empty "tune".
    const auto stopped = KorviTest::resultOf(tune->publish(KorviTuneItem()));
    const auto tuneSent = pep.takeOneSent();
    const auto tunePayload = tuneSent.firstChildElement(u"pubsub"_s)
                                 .firstChildElement(u"publish"_s)
                                 .firstChildElement(u"item"_s)
                                 .firstChildElement(u"tune"_s);
    // A null element has no child nodes either, so the check below would pass without any tune
    // element. The namespace comparison rules that out.
    QCOMPARE(tunePayload.namespaceURI(), TuneNs);
    QVERIFY(!tunePayload.hasChildNodes());
    // An error answer without any content must still finish the task with an error.
    QVERIFY(pep.answer(tuneSent, {}, u"error"_s));
    QVERIFY(std::holds_alternative<KorviError>(*stopped));
}

void tst_PepManagers::notifications_data()
{
    // "event" is the markup offered as the event and "taken" the expected return value. "service"
    // is the first argument of the signal. Rows that are not taken leave "latitude" and "service"
    // unused.
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("taken");
    // The latitude of the signalled item; NaN for an empty item.
    QTest::addColumn<double>("latitude");
    QTest::addColumn<QString>("service");

    const auto none = std::numeric_limits<double>::quiet_NaN();
    const auto bob = u"bob@example.org"_s;
    // One event gives one signal, here with the latitude 10. The second item with 20 is dropped.
    QTest::newRow("two items: only the first") << u"<items node='%1'>%2%3</items>"_s.arg(
        GeolocNs, geolocItem(u"1"_s, u"10"_s), geolocItem(u"2"_s, u"20"_s))
                                               << bob << true << 10.0 << bob;
    // The resource is kept: the signal names the full JID, not the bare one.
    QTest::newRow("from a full JID")
        << u"<items node='%1'>%2</items>"_s.arg(GeolocNs, geolocItem(u"1"_s, u"11"_s))
        << u"bob@example.org/phone"_s << true << 11.0 << u"bob@example.org/phone"_s;
    QTest::newRow("without sender: the own account")
        << u"<items node='%1'>%2</items>"_s.arg(GeolocNs, geolocItem(u"1"_s, u"12"_s)) << QString()
        << true << 12.0 << PepTestClient::OwnBareJid;
    // This row and the next two are taken although there is no location to read. They are
    // signalled as an item without values.
    QTest::newRow("no item") << u"<items node='%1'/>"_s.arg(GeolocNs) << bob << true << none << bob;
    QTest::newRow("retraction") << u"<items node='%1'><retract id='1'/></items>"_s.arg(GeolocNs)
                                << bob << true << none << bob;
    QTest::newRow("item without payload")
        << u"<items node='%1'><item id='x'/></items>"_s.arg(GeolocNs) << bob << true << none << bob;
    // The node is right but the payload is a tune. Unlike a missing payload, a wrong one makes the
    // manager refuse the event.
    QTest::newRow("foreign payload")
        << u"<items node='%1'><item id='x'><tune xmlns='%2'/></item></items>"_s.arg(GeolocNs,
                                                                                    TuneNs)
        << bob << false << none << QString();
    // The suffix belongs to the advertised feature. A node whose name carries it is a different
    // node.
    QTest::newRow("+notify node") << u"<items node='%1+notify'>%2</items>"_s.arg(
        GeolocNs, geolocItem(u"1"_s, u"1"_s))
                                  << bob << false << none << QString();
    // Only the scheme is in capitals, which is enough for a mismatch, since node names are
    // compared exactly.
    QTest::newRow("node in other letter case")
        << u"<items node='HTTP://jabber.org/protocol/geoloc'>%1</items>"_s.arg(
               geolocItem(u"1"_s, u"1"_s))
        << bob << false << none << QString();
    // Purging and deleting name the right node, but they are not taken, in contrast to the
    // retraction of an item.
    QTest::newRow("purge") << u"<purge node='%1'/>"_s.arg(GeolocNs) << bob << false << none
                           << QString();
    QTest::newRow("deletion") << u"<delete node='%1'/>"_s.arg(GeolocNs) << bob << false << none
                              << QString();
}

void tst_PepManagers::notifications()
{
    QFETCH(QString, event);
    QFETCH(QString, from);
    QFETCH(bool, taken);
    QFETCH(double, latitude);
    QFETCH(QString, service);

    PepTestClient pep;
    // The tune manager is there to show that it leaves location events alone, even the one with a
    // tune as payload.
    auto *tune = new KorviUserTuneManager;
    auto *location = new KorviUserLocationManager;
    pep.client.addExtension(tune);
    pep.client.addExtension(location);
    QSignalSpy locations(location, &KorviUserLocationManager::itemReceived);
    QSignalSpy tunes(tune, &KorviUserTuneManager::itemReceived);

    QCOMPARE(pep.offerEvent(event, from), taken);
    QCOMPARE(tunes.size(), 0);
    // The signal has been emitted by the time offerEvent() returns, so the count is checked
    // without waiting. It also guards the first() below against an empty list.
    QCOMPARE(locations.size(), taken ? 1 : 0);
    if (taken) {
        QCOMPARE(locations.first().at(0).toString(), service);
        const auto item = locations.first().at(1).value<KorviGeolocItem>();
        // NaN is not equal to itself, so the rows without a location are recognised by isnan()
        // instead of a comparison.
        if (std::isnan(latitude)) {
            QCOMPARE(item.latitude(), std::nullopt);
            // An id on an item survives without a payload, as with "x". The id '1' of the
            // retraction is not passed on, so the signalled item has none.
            QCOMPARE(item.id(), event.contains(u"id='x'") ? u"x"_s : QString());
            QCOMPARE(item.publisher(), QString());
        } else {
            QCOMPARE(item.latitude(), std::optional(latitude));
        }
    }
}

void tst_PepManagers::tuneNotifications()
{
    PepTestClient pep;
    auto *tune = new KorviUserTuneManager;
    pep.client.addExtension(tune);
    QSignalSpy tunes(tune, &KorviUserTuneManager::itemReceived);

    QVERIFY(!pep.offerEvent(
        u"<items node='%1'>%2</items>"_s.arg(GeolocNs, geolocItem(u"1"_s, u"1"_s))));
    // arg() replaces each occurrence of %1, so the node and both payloads get the tune namespace
    // from one argument.
    QVERIFY(pep.offerEvent(
        u"<items node='%1'><item id='t1'><tune xmlns='%1'><title>One</title></tune></item>"
        "<item id='t2'><tune xmlns='%1'><title>Two</title></tune></item></items>"_s.arg(TuneNs)));
    QVERIFY(pep.offerEvent(u"<items node='%1'><retract id='t1'/></items>"_s.arg(TuneNs)));
    // Two signals from three events: none for the location, one for the pair of tunes, one for the
    // retraction.
    QCOMPARE(tunes.size(), 2);
    QCOMPARE(tunes.at(0).at(1).value<KorviTuneItem>().title(), u"One"_s);
    const auto retracted = tunes.at(1).at(1).value<KorviTuneItem>();
    QCOMPARE(retracted.title(), QString());
    // An absent number is nullopt, which stays distinct from a real length or rating of 0.
    QCOMPARE(retracted.length(), std::nullopt);
    QCOMPARE(retracted.rating(), std::nullopt);
}

QTEST_GUILESS_MAIN(tst_PepManagers)
#include "tst_pepmanagers.moc"
