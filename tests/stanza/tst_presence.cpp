// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipresence.h"
#include "korvistrictxml.h"
#include "korvitestsupport.h"
#include "korviutils.h"
#include "korvixmlelement.h"
#include "korvixmlregistry.h"

#include <QDomDocument>
#include <QFile>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

using KorviTest::xmlToDom;

// Writes the bare element without an XML declaration, so the expected strings in the tests can
// hold the complete output.
QString serialize(const KorviPresence &presence)
{
    QString output;
    QXmlStreamWriter writer(&output);
    presence.toXml(&writer);
    return output;
}

// Starts from a new presence on each call. That matters because parse keeps earlier values for
// parts the XML does not mention, as parseKeepsEarlierValues shows.
KorviPresence parsed(const QString &xml)
{
    KorviPresence presence;
    presence.parse(xmlToDom(xml));
    return presence;
}

// The "content" element of the Jingle fixture, inside a Muji element.
QString mujiWithFixtureContent(bool preparing)
{
    // An unreadable or malformed fixture gives an empty string, which muji() tests for before it
    // goes on.
    QFile file(KorviTest::dataPath(u"jingle/content-audio.xml"_s));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QDomDocument document;
    if (!document.setContent(&file, true)) {
        return {};
    }
    QString content;
    QTextStream stream(&content);
    // An indent of -1 adds no white space, so the content goes into the presence as it stands. If
    // the fixture had no content element, nothing would be saved here and the count of contents in
    // muji() would fail.
    document.documentElement().firstChildElement(u"content"_s).save(stream, -1);
    // Both values are passed in one arg call, so a percent sign with a digit inside the content is
    // not taken for a placeholder.
    return u"<presence><muji xmlns='urn:xmpp:jingle:muji:0'>%1%2</muji></presence>"_s.arg(
        preparing ? u"<preparing/>"_s : QString(), content);
}

// An application payload registered for presences.
struct Mood
{
    // Read from and written to the "value" attribute by the functions that registeredExtension
    // registers.
    QString value;
};

} // namespace

class tst_Presence : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest runs this slot before all others, including the _data slots, and cleanupTestCase after
    // all others.
    void initTestCase();
    void cleanupTestCase();
    void types_data();
    void types();
    void show_data();
    void show();
    void priority_data();
    void priority();
    void roundTrip_data();
    void roundTrip();
    void parseFields();
    void mucItemViews();
    void muji();
    void parseKeepsEarlierValues();
    void lastOccurrenceWins();
    void writeOptionalParts_data();
    void writeOptionalParts();
    void registeredExtension();
    void valueSemantics();
    void hostileInput_data();
    void hostileInput();
};

void tst_Presence::initTestCase()
{
    // In this notation the sign is reversed: -2 means two hours east of UTC. A fixed zone makes
    // the local time row in writeOptionalParts_data give the same text on each machine.
    KorviTest::useLocalTimeZone("EET-2");
}

void tst_Presence::cleanupTestCase()
{
    // The registration lasts beyond the test function that made it. Removing it here also covers
    // the case where registeredExtension stopped early at a failed check.
    Korvi::Xml::Registry::unregisterType<Mood>();
}

// The third column is what gets written, which differs from the input where the type is empty,
// unknown or in the wrong case. Those become Available, and Available is written without a type
// attribute.
void tst_Presence::types_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<KorviPresence::Type>("type");
    QTest::addColumn<QString>("written");

    QTest::newRow("no type") << u"<presence/>"_s << KorviPresence::Available << u"<presence/>"_s;
    QTest::newRow("empty type") << u"<presence type=''/>"_s << KorviPresence::Available
                                << u"<presence/>"_s;
    QTest::newRow("unknown type") << u"<presence type='online'/>"_s << KorviPresence::Available
                                  << u"<presence/>"_s;
    // Type words are matched with regard to case, so this is not read as unavailable.
    QTest::newRow("type in capitals")
        << u"<presence type='Unavailable'/>"_s << KorviPresence::Available << u"<presence/>"_s;
    // These words are the same in both directions, so the loop below builds the input and the
    // expected output from one string.
    const QList<std::pair<QString, KorviPresence::Type>> words {
        {u"error"_s, KorviPresence::Error},
        {u"unavailable"_s, KorviPresence::Unavailable},
        {u"subscribe"_s, KorviPresence::Subscribe},
        {u"subscribed"_s, KorviPresence::Subscribed},
        {u"unsubscribe"_s, KorviPresence::Unsubscribe},
        {u"unsubscribed"_s, KorviPresence::Unsubscribed},
        {u"probe"_s, KorviPresence::Probe},
    };
    for (const auto &[word, type] : words) {
        QTest::newRow(qPrintable(word)) << u"<presence type='%1'/>"_s.arg(word) << type
                                        << u"<presence type=\"%1\"/>"_s.arg(word);
    }
}

void tst_Presence::types()
{
    QFETCH(QString, xml);
    QFETCH(KorviPresence::Type, type);
    QFETCH(QString, written);

    const auto presence = parsed(xml);
    QCOMPARE(presence.type(), type);
    QCOMPARE(serialize(presence), written);
    // A presence built from the type alone must write the same text as one that was parsed, so no
    // trace of the original word is kept.
    QCOMPARE(serialize(KorviPresence(type)), written);
}

// Only the exact words count. Other case, a leading space, an empty element and an unknown word
// all read as NoShow.
void tst_Presence::show_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<KorviPresence::AvailableStatusType>("show");

    QTest::newRow("away") << u"away"_s << KorviPresence::Away;
    QTest::newRow("xa") << u"xa"_s << KorviPresence::Xa;
    QTest::newRow("dnd") << u"dnd"_s << KorviPresence::Dnd;
    QTest::newRow("chat") << u"chat"_s << KorviPresence::Chat;
    QTest::newRow("invisible") << u"invisible"_s << KorviPresence::Invisible;
    QTest::newRow("capitals") << u"CHAT"_s << KorviPresence::NoShow;
    QTest::newRow("surrounding space") << u" away"_s << KorviPresence::NoShow;
    QTest::newRow("empty") << QString() << KorviPresence::NoShow;
    QTest::newRow("unknown") << u"busy"_s << KorviPresence::NoShow;
}

void tst_Presence::show()
{
    QFETCH(QString, text);
    QFETCH(KorviPresence::AvailableStatusType, show);

    const auto presence = parsed(u"<presence><show>%1</show></presence>"_s.arg(text));
    QCOMPARE(presence.availableStatusType(), show);
    // An unreadable show is dropped on writing and not passed on, so " away" and "busy" both give
    // a bare presence.
    if (show == KorviPresence::NoShow) {
        QCOMPARE(serialize(presence), u"<presence/>"_s);
    } else {
        QCOMPARE(serialize(presence), u"<presence><show>%1</show></presence>"_s.arg(text));
    }
}

// The value is read as a 32-bit integer. Text that is not a whole number in that range reads as 0,
// the same as a missing priority.
void tst_Presence::priority_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("priority");

    QTest::newRow("positive") << u"5"_s << 5;
    QTest::newRow("negative") << u"-1"_s << -1;
    // The XMPP range of -128 to 127 is not enforced: 200 and -300 keep their values in both
    // reading and writing.
    QTest::newRow("above 127 kept") << u"200"_s << 200;
    QTest::newRow("below -128 kept") << u"-300"_s << -300;
    QTest::newRow("zero") << u"0"_s << 0;
    QTest::newRow("not a number") << u"high"_s << 0;
    QTest::newRow("empty") << QString() << 0;
    // This is one more than the largest 32-bit integer, so it falls back to 0 instead of wrapping
    // around to a negative number.
    QTest::newRow("beyond 32 bits") << u"2147483648"_s << 0;
    // The smallest 32-bit integer is still accepted. The LL suffix gives the digits a type that
    // can hold 2147483648 before the minus is applied.
    QTest::newRow("most negative") << u"-2147483648"_s << int(-2147483648LL);
    QTest::newRow("fraction") << u"1.5"_s << 0;
}

void tst_Presence::priority()
{
    QFETCH(QString, text);
    QFETCH(int, priority);

    const auto presence = parsed(u"<presence><priority>%1</priority></presence>"_s.arg(text));
    QCOMPARE(presence.priority(), priority);
    // Zero is the default and is left out, so a presence with "0" and one with "high" are written
    // alike.
    if (priority == 0) {
        QCOMPARE(serialize(presence), u"<presence/>"_s);
    } else {
        QCOMPARE(serialize(presence),
                 u"<presence><priority>%1</priority></presence>"_s.arg(priority));
    }
}

// The second column is the normal form Korvi writes. It has its own order of attributes and
// children, so it differs from the input in many rows. The roundTrip test also reads it back, so
// each expected string must itself be stable when parsed and written again.
void tst_Presence::roundTrip_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("written");

    // The attributes are written as xml:lang, id, to, from, type, whatever order they came in.
    QTest::newRow("attributes in order")
        << u"<presence from='a@b/c' to='d@e' id='p1' xml:lang='en' type='unavailable'/>"_s
        << u"<presence xml:lang=\"en\" id=\"p1\" to=\"d@e\" from=\"a@b/c\" type=\"unavailable\"/>"_s;
    QTest::newRow("unavailable with status")
        << u"<presence type='unavailable'><status>Gone</status></presence>"_s
        << u"<presence type=\"unavailable\"><status>Gone</status></presence>"_s;
    QTest::newRow("show, status, priority in order")
        << u"<presence><priority>3</priority><status>In a meeting</status><show>dnd</show></presence>"_s
        << u"<presence><show>dnd</show><status>In a meeting</status><priority>3</priority></presence>"_s;
    // The input puts the error before the priority and the output turns them round. The
    // jabber:client namespace is accepted on reading but not written.
    QTest::newRow("error after priority")
        << u"<presence type='error' xmlns='jabber:client'><error type='cancel'>"
           "<remote-server-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
           "<priority>1</priority></presence>"_s
        << u"<presence type=\"error\"><priority>1</priority><error type=\"cancel\">"
           "<remote-server-not-found xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error>"
           "</presence>"_s;

    QTest::newRow("capabilities")
        << u"<presence><c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
           "node='https://example.org/client' ver='QgayPKawpkPSDYmwT/WM94uAlu0='/></presence>"_s
        << u"<presence><c xmlns=\"http://jabber.org/protocol/caps\" hash=\"sha-1\" "
           "node=\"https://example.org/client\" ver=\"QgayPKawpkPSDYmwT/WM94uAlu0=\"/></presence>"_s;
    // The ext list is readable through capabilityExt, as parseFields shows, but it is left out on
    // writing.
    QTest::newRow("capabilities ext not written")
        << u"<presence><c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='n' "
           "ver='AQI=' ext='voice  video'/></presence>"_s
        << u"<presence><c xmlns=\"http://jabber.org/protocol/caps\" hash=\"sha-1\" node=\"n\" "
           "ver=\"AQI=\"/></presence>"_s;
    // An incomplete capabilities element is left out as a whole and not written with the missing
    // attribute. The row without ver in writeOptionalParts_data covers the other half.
    QTest::newRow("capabilities without hash not written")
        << u"<presence><c xmlns='http://jabber.org/protocol/caps' node='n' ver='AQI='/></presence>"_s
        << u"<presence/>"_s;

    // The hash is held as bytes, so the case of the hex digits is lost and it is written in lower
    // case.
    QTest::newRow("avatar hash in mixed case")
        << u"<presence><x xmlns='vcard-temp:x:update'><photo>0A0b</photo></x></presence>"_s
        << u"<presence><x xmlns=\"vcard-temp:x:update\"><photo>0a0b</photo></x></presence>"_s;
    // Three states have to stay distinct: a photo with a hash, an empty photo element, and no
    // photo element at all. This row and the next cover the last two.
    QTest::newRow("avatar removed")
        << u"<presence><x xmlns='vcard-temp:x:update'><photo/></x></presence>"_s
        << u"<presence><x xmlns=\"vcard-temp:x:update\"><photo/></x></presence>"_s;
    QTest::newRow("avatar not ready")
        << u"<presence><x xmlns='vcard-temp:x:update'/></presence>"_s
        << u"<presence><x xmlns=\"vcard-temp:x:update\"/></presence>"_s;
    // Only the namespace is looked at, so the element is recognised under any name and written
    // back as x.
    QTest::newRow("avatar element of another name")
        << u"<presence><update xmlns='vcard-temp:x:update'><photo>ff</photo></update></presence>"_s
        << u"<presence><x xmlns=\"vcard-temp:x:update\"><photo>ff</photo></x></presence>"_s;

    QTest::newRow("MUC join with password")
        << u"<presence><x xmlns='http://jabber.org/protocol/muc'><password>cauldron</password></x>"
           "</presence>"_s
        << u"<presence><x xmlns=\"http://jabber.org/protocol/muc\"><password>cauldron</password>"
           "</x></presence>"_s;
    QTest::newRow("MUC join with history")
        << u"<presence><x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='20'/></x>"
           "</presence>"_s
        << u"<presence><x xmlns=\"http://jabber.org/protocol/muc\"><history maxstanzas=\"20\"/>"
           "</x></presence>"_s;
    // The foreign history is dropped altogether. It does not reappear as an unknown payload,
    // because only direct children of the presence are kept that way.
    QTest::newRow("MUC join, history in another namespace ignored")
        << u"<presence><x xmlns='http://jabber.org/protocol/muc'><history xmlns='urn:other' "
           "maxstanzas='20'/></x></presence>"_s
        << u"<presence><x xmlns=\"http://jabber.org/protocol/muc\"/></presence>"_s;
    // The item attributes are written as affiliation, jid, role, and the two status codes keep
    // their order.
    QTest::newRow("MUC self-presence")
        << u"<presence from='room@muc/thirdwitch'><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<item affiliation='member' role='participant' jid='hag66@shakespeare.lit/pda'/>"
           "<status code='110'/><status code='210'/></x></presence>"_s
        << u"<presence from=\"room@muc/thirdwitch\"><x "
           u"xmlns=\"http://jabber.org/protocol/muc#user\">"
           "<item affiliation=\"member\" jid=\"hag66@shakespeare.lit/pda\" role=\"participant\"/>"
           "<status code=\"110\"/><status code=\"210\"/></x></presence>"_s;
    // The word "none" is a value of its own and is written out, unlike an affiliation or role that
    // was not given.
    QTest::newRow("MUC destroy notice")
        << u"<presence type='unavailable'><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<item affiliation='none' role='none'/><destroy jid='other@muc'><reason>Moved</reason>"
           "</destroy></x></presence>"_s
        << u"<presence type=\"unavailable\"><x xmlns=\"http://jabber.org/protocol/muc#user\">"
           "<item affiliation=\"none\" role=\"none\"/><destroy jid=\"other@muc\"><reason>Moved"
           "</reason></destroy></x></presence>"_s;
    // An item without any value counts as no item, and with nothing else to hold, the surrounding
    // x element is left out too.
    QTest::newRow("MUC user with only an empty item")
        << u"<presence><x xmlns='http://jabber.org/protocol/muc#user'><item/></x></presence>"_s
        << u"<presence/>"_s;
    // The code keeps the x element alive while the empty item inside it is still dropped.
    QTest::newRow("MUC user with an empty item and a code")
        << u"<presence><x xmlns='http://jabber.org/protocol/muc#user'><item/><status code='110'/>"
           "</x></presence>"_s
        << u"<presence><x xmlns=\"http://jabber.org/protocol/muc#user\"><status code=\"110\"/></x>"
           "</presence>"_s;

    QTest::newRow("moved")
        << u"<presence type='subscribe'><moved xmlns='urn:xmpp:moved:1'><old-jid>old@example.com"
           "</old-jid></moved></presence>"_s
        << u"<presence type=\"subscribe\"><moved xmlns=\"urn:xmpp:moved:1\"><old-jid>"
           "old@example.com</old-jid></moved></presence>"_s;
    // The time lies before 1970, so the row also covers an instant with a negative distance from
    // the epoch. Whole seconds are written without a fraction.
    QTest::newRow("idle")
        << u"<presence><idle xmlns='urn:xmpp:idle:1' since='1969-07-21T02:56:15Z'/></presence>"_s
        << u"<presence><idle xmlns=\"urn:xmpp:idle:1\" since=\"1969-07-21T02:56:15Z\"/></presence>"_s;
    // Times are written in UTC: 03:04:05.250 at +02:00 becomes 01:04:05.250Z. The fraction is kept
    // because it is not zero.
    QTest::newRow("idle with milliseconds and offset")
        << u"<presence><idle xmlns='urn:xmpp:idle:1' since='2024-01-02T03:04:05.250+02:00'/>"
           "</presence>"_s
        << u"<presence><idle xmlns=\"urn:xmpp:idle:1\" since=\"2024-01-02T01:04:05.250Z\"/>"
           "</presence>"_s;
    // Without a time the element has nothing to say, so it is not kept as an unknown payload
    // either.
    QTest::newRow("idle without since dropped")
        << u"<presence><idle xmlns='urn:xmpp:idle:1'/></presence>"_s << u"<presence/>"_s;
    QTest::newRow("MIX presence")
        << u"<presence><mix xmlns='urn:xmpp:presence:0'><jid>a@b</jid><nick>thirdwitch</nick>"
           "</mix></presence>"_s
        << u"<presence><mix xmlns=\"urn:xmpp:presence:0\"><jid>a@b</jid><nick>thirdwitch</nick>"
           "</mix></presence>"_s;
    // The nick is enough to write the element, and no empty jid is added.
    QTest::newRow("MIX presence with nick only")
        << u"<presence><mix xmlns='urn:xmpp:presence:0'><nick>n</nick></mix></presence>"_s
        << u"<presence><mix xmlns=\"urn:xmpp:presence:0\"><nick>n</nick></mix></presence>"_s;
    QTest::newRow("occupant id")
        << u"<presence><occupant-id xmlns='urn:xmpp:occupant-id:0' id='dd72603d'/></presence>"_s
        << u"<presence><occupant-id xmlns=\"urn:xmpp:occupant-id:0\" id=\"dd72603d\"/></presence>"_s;
    QTest::newRow("extended addresses")
        << u"<presence><addresses xmlns='http://jabber.org/protocol/address'><address type='to' "
           "jid='a@b'/></addresses></presence>"_s
        << u"<presence><addresses xmlns=\"http://jabber.org/protocol/address\"><address "
           "jid=\"a@b\" type=\"to\"/></addresses></presence>"_s;

    // The unknown element comes first in the input and last in the output, with its attribute and
    // child intact. Its position relative to known payloads is not remembered.
    QTest::newRow("unknown payloads kept after known ones")
        << u"<presence><unknown xmlns='urn:example:a' x='1'><inner>t</inner></unknown>"
           "<show>away</show><occupant-id xmlns='urn:xmpp:occupant-id:0' id='o'/></presence>"_s
        << u"<presence><show>away</show><occupant-id xmlns=\"urn:xmpp:occupant-id:0\" id=\"o\"/>"
           "<unknown xmlns=\"urn:example:a\" x=\"1\"><inner>t</inner>"
           "</unknown></presence>"_s;
    // The input lists the payloads in exactly the reverse of the written order, so a writer that
    // followed the input order could not pass.
    QTest::newRow("payloads in the fixed order")
        << u"<presence><occupant-id xmlns='urn:xmpp:occupant-id:0' id='o'/>"
           "<mix xmlns='urn:xmpp:presence:0'><jid>m@b</jid></mix>"
           "<idle xmlns='urn:xmpp:idle:1' since='2020-01-01T00:00:00Z'/>"
           "<moved xmlns='urn:xmpp:moved:1'><old-jid>o@b</old-jid></moved>"
           "<x xmlns='vcard-temp:x:update'><photo>01</photo></x>"
           "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='n' ver='AQI='/>"
           "<x xmlns='http://jabber.org/protocol/muc#user'><status code='110'/></x>"
           "<x xmlns='http://jabber.org/protocol/muc'/></presence>"_s
        << u"<presence><x xmlns=\"http://jabber.org/protocol/muc\"/>"
           "<x xmlns=\"http://jabber.org/protocol/muc#user\"><status code=\"110\"/></x>"
           "<c xmlns=\"http://jabber.org/protocol/caps\" hash=\"sha-1\" node=\"n\" ver=\"AQI=\"/>"
           "<x xmlns=\"vcard-temp:x:update\"><photo>01</photo></x>"
           "<moved xmlns=\"urn:xmpp:moved:1\"><old-jid>o@b</old-jid></moved>"
           "<idle xmlns=\"urn:xmpp:idle:1\" since=\"2020-01-01T00:00:00Z\"/>"
           "<mix xmlns=\"urn:xmpp:presence:0\"><jid>m@b</jid></mix>"
           "<occupant-id xmlns=\"urn:xmpp:occupant-id:0\" id=\"o\"/></presence>"_s;
}

void tst_Presence::roundTrip()
{
    QFETCH(QString, xml);
    QFETCH(QString, written);

    const auto presence = parsed(xml);
    QCOMPARE(serialize(presence), written);
    // What was written reads back to the same form.
    QCOMPARE(serialize(parsed(written)), written);

    // Read from a stream, the presence is written the same, and a strict parser takes it.
    KorviPresence received;
    received.parse(KorviTest::streamDom(xml));
    QCOMPARE(serialize(received), written);
    // The strict parser checks the text as part of a client stream. It must be well formed and
    // leave exactly one element at depth 1, the presence.
    const auto strict = KorviTest::parseStrictly(KorviTest::inClientStream(written.toUtf8()));
    QVERIFY2(strict.isWellFormed(), qPrintable(strict.error));
    QCOMPARE(strict.atDepth(1).size(), 1);
}

// One presence carries each payload that has its own fields, so the test also shows that they do
// not disturb one another. The three x elements differ only by namespace.
void tst_Presence::parseFields()
{
    const auto presence = parsed(
        u"<presence xmlns='jabber:client' from='juliet@example.com/balcony' to='romeo@example.net' "
        "id='p7' xml:lang='en'>"
        "<show>chat</show><status>Wherefore</status><priority>-1</priority>"
        "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
        "node='http://code.google.com/p/exodus' "
        "ver='QgayPKawpkPSDYmwT/WM94uAlu0=' ext='a  b'/>"
        "<x xmlns='vcard-temp:x:update'><photo>01b87fcd030b72895ff8e88db57ec525450f000d</photo></x>"
        "<x xmlns='http://jabber.org/protocol/muc'><password>pw</password>"
        "<history maxchars='65000' since='1970-01-01T00:00:00Z'/></x>"
        "<x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='OWNER' role='moderator' "
        "nick='nurse'><actor jid='admin@example.com'/><reason>Promoted</reason></item>"
        "<status code='110'/><status/><status code='x'/><destroy jid='new@muc'/></x>"
        "<moved xmlns='urn:xmpp:moved:1'><old-jid>juliet@old.example</old-jid></moved>"
        "<idle xmlns='urn:xmpp:idle:1' since='1969-07-21T02:56:15Z'/>"
        "<mix xmlns='urn:xmpp:presence:0'><jid>j@mix</jid><nick>jules</nick></mix>"
        "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='occ'/>"
        "</presence>"_s);

    QCOMPARE(presence.from(), u"juliet@example.com/balcony"_s);
    QCOMPARE(presence.to(), u"romeo@example.net"_s);
    QCOMPARE(presence.id(), u"p7"_s);
    QCOMPARE(presence.lang(), u"en"_s);
    QCOMPARE(presence.type(), KorviPresence::Available);
    QCOMPARE(presence.availableStatusType(), KorviPresence::Chat);
    QCOMPARE(presence.statusText(), u"Wherefore"_s);
    QCOMPARE(presence.priority(), -1);

    QCOMPARE(presence.capabilityHash(), u"sha-1"_s);
    QCOMPARE(presence.capabilityNode(), u"http://code.google.com/p/exodus"_s);
    // The version is returned decoded. The 28 Base64 characters with one padding sign stand for 20
    // bytes, the length of a SHA-1 hash.
    QCOMPARE(presence.capabilityVer(), QByteArray::fromBase64("QgayPKawpkPSDYmwT/WM94uAlu0="));
    QCOMPARE(presence.capabilityVer().size(), 20);
    // The input has two spaces between a and b. The split yields no empty entry for the gap.
    QCOMPARE(presence.capabilityExt(), (QStringList {u"a"_s, u"b"_s}));

    QCOMPARE(presence.vCardUpdateType(), KorviPresence::VCardUpdatePhoto);
    // The accessor gives raw bytes, so the 40 hex digits are decoded before comparing.
    QCOMPARE(presence.photoHash(), QByteArray::fromHex("01b87fcd030b72895ff8e88db57ec525450f000d"));

    QVERIFY(presence.isMucSupported());
    QCOMPARE(presence.mucPassword(), u"pw"_s);
    QVERIFY(presence.mucHistory());
    QCOMPARE(presence.mucHistory()->maxChars, 65000);
    // An attribute that is absent leaves its optional empty, so it can be told apart from a limit
    // of 0.
    QVERIFY(!presence.mucHistory()->maxStanzas);
    // The start of the epoch is a valid time here and must not be mistaken for an unset one.
    QCOMPARE(presence.mucHistory()->since, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));

    const auto item = presence.mucItem();
    // The input has OWNER in capitals. Affiliations are matched without regard to case, unlike the
    // type and show words.
    QCOMPARE(item.affiliation(), KorviMucItem::Affiliation::Owner);
    QCOMPARE(item.role(), KorviMucItem::Role::Moderator);
    QCOMPARE(item.nick(), u"nurse"_s);
    QCOMPARE(item.actor(), u"admin@example.com"_s);
    QCOMPARE(item.reason(), u"Promoted"_s);
    // A status without a readable code counts as 0.
    QCOMPARE(presence.mucStatusCodes(), (QList<int> {110, 0, 0}));
    QVERIFY(presence.mucDestroy());
    QCOMPARE(presence.mucDestroy()->jid, u"new@muc"_s);

    QCOMPARE(presence.oldJid(), u"juliet@old.example"_s);
    QCOMPARE(presence.lastUserInteraction(),
             QDateTime(QDate(1969, 7, 21), QTime(2, 56, 15), Qt::UTC));
    QCOMPARE(presence.mixUserJid(), u"j@mix"_s);
    QCOMPARE(presence.mixUserNick(), u"jules"_s);
    QCOMPARE(presence.mucOccupantId(), u"occ"_s);

    QVERIFY(presence.extensions().isEmpty());
    // The presence's own extensions() hides the function of the same name in the base class, so
    // the second list needs the qualified call. Both must be empty, since each payload above has a
    // field.
    QVERIFY(presence.KorviStanza::extensions().isEmpty());
}

void tst_Presence::mucItemViews()
{
    // Both views share the one stored item; unspecified values map to empty optionals.
    KorviPresence presence;
    Korvi::Muc::Item item;
    item.jid = u"hag66@shakespeare.lit/pda"_s;
    item.nick = u"thirdwitch"_s;
    item.affiliation = Korvi::Muc::Affiliation::Admin;
    item.reason = u"r"_s;
    item.actor = u"a@b"_s;
    // The item is stored through the newer type and read below through the older one. The role was
    // left unset on purpose, so that one field covers the empty case.
    presence.setMucParticipantItem(item);

    const auto older = presence.mucItem();
    QCOMPARE(older.jid(), item.jid);
    QCOMPARE(older.nick(), item.nick);
    QCOMPARE(older.affiliation(), KorviMucItem::Affiliation::Admin);
    QCOMPARE(older.role(), KorviMucItem::Role::Unspecified);
    QCOMPARE(older.reason(), item.reason);
    QCOMPARE(older.actor(), item.actor);
    QCOMPARE(presence.mucParticipantItem(), item);

    // None and Unspecified are different: None maps to a value, while Unspecified maps to an empty
    // optional. Merging the two would change what is written, as an unset role leaves out the
    // attribute.
    const QList<std::pair<KorviMucItem::Role, std::optional<Korvi::Muc::Role>>> roles {
        {KorviMucItem::Role::Unspecified, std::nullopt},
        {KorviMucItem::Role::None, Korvi::Muc::Role::None},
        {KorviMucItem::Role::Visitor, Korvi::Muc::Role::Visitor},
        {KorviMucItem::Role::Participant, Korvi::Muc::Role::Participant},
        {KorviMucItem::Role::Moderator, Korvi::Muc::Role::Moderator},
    };
    for (const auto &[older, newer] : roles) {
        KorviMucItem mucItem;
        mucItem.setRole(older);
        // setMucItem replaces the stored item as a whole, so each pass sees only the role it set
        // and nothing from the pass before.
        presence.setMucItem(mucItem);
        QCOMPARE(presence.mucParticipantItem().role, newer);
    }
    const QList<std::pair<KorviMucItem::Affiliation, std::optional<Korvi::Muc::Affiliation>>>
        affiliations {
            {KorviMucItem::Affiliation::Unspecified, std::nullopt},
            {KorviMucItem::Affiliation::Outcast, Korvi::Muc::Affiliation::Outcast},
            {KorviMucItem::Affiliation::None, Korvi::Muc::Affiliation::None},
            {KorviMucItem::Affiliation::Member, Korvi::Muc::Affiliation::Member},
            {KorviMucItem::Affiliation::Admin, Korvi::Muc::Affiliation::Admin},
            {KorviMucItem::Affiliation::Owner, Korvi::Muc::Affiliation::Owner},
        };
    // Each affiliation is converted in both directions, first from the older type to the newer one
    // and then back from an item that holds nothing else.
    for (const auto &[older, newer] : affiliations) {
        KorviMucItem mucItem;
        mucItem.setAffiliation(older);
        presence.setMucItem(mucItem);
        QCOMPARE(presence.mucParticipantItem().affiliation, newer);
        Korvi::Muc::Item back;
        back.affiliation = newer;
        presence.setMucParticipantItem(back);
        QCOMPARE(presence.mucItem().affiliation(), older);
    }
}

void tst_Presence::muji()
{
    const auto xml = mujiWithFixtureContent(true);
    // The helper returns an empty string when the fixture cannot be read. This check reports it
    // here, before the comparisons below can mislead.
    QVERIFY(!xml.isEmpty());

    const auto presence = parsed(xml);
    QVERIFY(presence.isPreparingMujiSession());
    QCOMPARE(presence.mujiContents().size(), 1);
    const auto content = presence.mujiContents().constFirst();
    // The name, the three payload types and the two candidates further down come from the Jingle
    // fixture, so a change to that file has to be repeated here.
    QCOMPARE(content.name(), u"voice"_s);
    QCOMPARE(content.payloadTypes().size(), 3);
    // Once read, the Muji element must not be stored a second time as an unknown payload.
    QVERIFY(presence.extensions().isEmpty());

    // Written back, the preparing marker comes first and the content survives.
    const auto written = serialize(presence);
    // Only the beginning is compared as text, because the content element is long. The rest is
    // checked by parsing the output again.
    QVERIFY2(written.startsWith(u"<presence><muji xmlns=\"urn:xmpp:jingle:muji:0\"><preparing/>"
                                "<content "_s),
             qPrintable(written));
    const auto reread = parsed(written);
    QVERIFY(reread.isPreparingMujiSession());
    QCOMPARE(reread.mujiContents().size(), 1);
    QCOMPARE(reread.mujiContents().constFirst().name(), u"voice"_s);
    QCOMPARE(reread.mujiContents().constFirst().transportCandidates().size(), 2);

    // A later Muji element replaces the contents but does not end the preparation.
    auto updated = presence;
    // parse runs on an object that already holds a session. The contents are assigned anew from
    // each Muji element, here to an empty list, while the preparing flag is only ever set by
    // parsing, not cleared.
    updated.parse(xmlToDom(u"<presence><muji xmlns='urn:xmpp:jingle:muji:0'/></presence>"_s));
    QVERIFY(updated.isPreparingMujiSession());
    QVERIFY(updated.mujiContents().isEmpty());
    // The update was made on a copy, so the original still has its one content.
    QCOMPARE(presence.mujiContents().size(), 1);

    KorviPresence plain;
    // The flag alone is enough for the element to be written, without any content.
    plain.setIsPreparingMujiSession(true);
    QCOMPARE(serialize(plain),
             u"<presence><muji xmlns=\"urn:xmpp:jingle:muji:0\"><preparing/></muji></presence>"_s);
}

void tst_Presence::parseKeepsEarlierValues()
{
    auto presence = parsed(u"<presence><status>first</status><priority>4</priority>"
                           "<unknown xmlns='urn:example:a'/></presence>"_s);
    // The second parse brings a type and a show but no status or priority. Fields whose elements
    // are missing keep the values of the first parse, so an object should be new when old values
    // are not wanted.
    presence.parse(xmlToDom(u"<presence type='unavailable'><show>away</show></presence>"_s));

    QCOMPARE(presence.type(), KorviPresence::Unavailable);
    QCOMPARE(presence.availableStatusType(), KorviPresence::Away);
    QCOMPARE(presence.statusText(), u"first"_s);
    QCOMPARE(presence.priority(), 4);
    // The unknown payload of the first parse is still there. The extension list is not emptied
    // when parsing starts.
    QCOMPARE(presence.extensions().size(), size_t(1));
}

void tst_Presence::lastOccurrenceWins()
{
    const auto presence
        = parsed(u"<presence><status>one</status><status>two</status>"
                 "<x xmlns='http://jabber.org/protocol/muc#user'><status code='100'/></x>"
                 "<x xmlns='http://jabber.org/protocol/muc#user'><status code='110'/><status "
                 "code='201'/></x>"
                 "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='a'/>"
                 "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='b'/></presence>"_s);
    QCOMPARE(presence.statusText(), u"two"_s);
    // The codes are collected within one x element and replaced by the next one: 100 from the
    // first element is gone, while 110 and 201 from the second are both kept.
    QCOMPARE(presence.mucStatusCodes(), (QList<int> {110, 201}));
    QCOMPARE(presence.mucOccupantId(), u"b"_s);
}

// These rows set fields by hand, including combinations that are incomplete or contradict each
// other. They show which field decides whether an element is written at all.
void tst_Presence::writeOptionalParts_data()
{
    QTest::addColumn<KorviPresence>("presence");
    QTest::addColumn<QString>("written");

    KorviPresence empty;
    QTest::newRow("default") << empty << u"<presence/>"_s;

    KorviPresence passwordWithoutMuc;
    // The password and the history belong inside the join element, which is written only when MUC
    // support is set. On their own they have no effect on the output.
    passwordWithoutMuc.setMucPassword(u"secret"_s);
    passwordWithoutMuc.setMucHistory(Korvi::Muc::HistoryOptions {{}, 10, {}, {}});
    QTest::newRow("password without MUC support") << passwordWithoutMuc << u"<presence/>"_s;

    KorviPresence join;
    join.setMucSupported(true);
    QTest::newRow("bare MUC join")
        << join << u"<presence><x xmlns=\"http://jabber.org/protocol/muc\"/></presence>"_s;

    KorviPresence destroyOnly;
    // An empty destroy notice still counts as present, so it brings the surrounding x element with
    // it, although there is no item and no code.
    destroyOnly.setMucDestroy(Korvi::Muc::Destroy {});
    QTest::newRow("destroy alone")
        << destroyOnly
        << u"<presence><x xmlns=\"http://jabber.org/protocol/muc#user\"><destroy/></x></presence>"_s;

    KorviPresence capsWithoutVer;
    capsWithoutVer.setCapabilityHash(u"sha-1"_s);
    capsWithoutVer.setCapabilityNode(u"n"_s);
    QTest::newRow("capabilities without ver") << capsWithoutVer << u"<presence/>"_s;

    KorviPresence photoWithoutHash;
    // With the photo type but no hash, an empty photo element is written, the same text as for the
    // empty photo type in the next row.
    photoWithoutHash.setVCardUpdateType(KorviPresence::VCardUpdatePhoto);
    QTest::newRow("photo type without hash")
        << photoWithoutHash
        << u"<presence><x xmlns=\"vcard-temp:x:update\"><photo/></x></presence>"_s;

    KorviPresence emptyPhotoWithHash;
    // The update type decides, not the hash: abcd is set but does not appear in the output.
    emptyPhotoWithHash.setVCardUpdateType(KorviPresence::VCardUpdateEmptyPhoto);
    emptyPhotoWithHash.setPhotoHash(QByteArray::fromHex("abcd"));
    QTest::newRow("empty photo type ignores the hash")
        << emptyPhotoWithHash
        << u"<presence><x xmlns=\"vcard-temp:x:update\"><photo/></x></presence>"_s;

    KorviPresence hashWithoutType;
    // The update type is left at its default here, and the hash by itself does not cause an
    // element.
    hashWithoutType.setPhotoHash(QByteArray::fromHex("abcd"));
    QTest::newRow("hash without update type") << hashWithoutType << u"<presence/>"_s;

    KorviPresence idleMillis;
    // The fraction is padded to three digits, so 89 milliseconds are written as .089 and not as
    // .89.
    idleMillis.setLastUserInteraction(QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7, 89), Qt::UTC));
    QTest::newRow("idle with milliseconds")
        << idleMillis
        << u"<presence><idle xmlns=\"urn:xmpp:idle:1\" since=\"2021-03-04T05:06:07.089Z\"/>"
           "</presence>"_s;

    // Local time is two hours east here (initTestCase): the instant is written in UTC.
    KorviPresence idleLocal;
    idleLocal.setLastUserInteraction(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::LocalTime));
    QTest::newRow("idle in local time")
        << idleLocal
        << u"<presence><idle xmlns=\"urn:xmpp:idle:1\" since=\"2024-01-02T01:04:05Z\"/>"
           "</presence>"_s;

    KorviPresence text;
    // The quotes are escaped in element text too, although XML requires that only in attribute
    // values.
    text.setStatusText(u"a < b & \"c\""_s);
    text.setPriority(-128);
    QTest::newRow("escaped status")
        << text
        << u"<presence><status>a &lt; b &amp; &quot;c&quot;</status><priority>-128</priority></presence>"_s;
}

void tst_Presence::writeOptionalParts()
{
    QFETCH(KorviPresence, presence);
    QFETCH(QString, written);

    // Only writing is checked. Several rows lose what was set, so reading the text back could not
    // restore the same object.
    QCOMPARE(serialize(presence), written);
}

void tst_Presence::registeredExtension()
{
    // The registration has to come before the parsing below, or the mood element would be read as
    // a generic element. It ties the tag and namespace to a reading function, and the type Mood to
    // a writing function.
    Korvi::Xml::Registry::registerType<Mood>(
        Korvi::Xml::Scope::Presence, u"mood", u"urn:example:mood",
        [](const QDomElement &element) -> std::optional<Mood> {
            // A missing attribute gives an empty value and the element is still accepted.
            return Mood {element.attribute(u"value"_s)};
        },
        [](const Mood &mood, QXmlStreamWriter &writer) {
            // The writing function is responsible for the whole element, including its namespace
            // and its end tag.
            writer.writeStartElement(u"mood"_s);
            writer.writeDefaultNamespace(u"urn:example:mood"_s);
            writer.writeAttribute(u"value"_s, mood.value);
            writer.writeEndElement();
        });

    auto presence = parsed(u"<presence><mood xmlns='urn:example:mood' value='happy'/>"
                           "<other xmlns='urn:example:other'/></presence>"_s);
    // Registered and unknown payloads share one list in document order, so the mood is at the
    // front and the other element at the back.
    QCOMPARE(presence.extensions().size(), size_t(2));
    // The pointer form of any_cast returns null on a wrong type instead of throwing, so the next
    // line can report it as an ordinary failure.
    const auto *mood = std::any_cast<Mood>(&presence.extensions().items().front());
    QVERIFY(mood);
    QCOMPARE(mood->value, u"happy"_s);
    QVERIFY(std::any_cast<Korvi::Xml::Element>(&presence.extensions().items().back()));
    QCOMPARE(serialize(presence),
             u"<presence><mood xmlns=\"urn:example:mood\" value=\"happy\"/>"
             "<other xmlns=\"urn:example:other\"/></presence>"_s);

    // Application values can be added by hand as well.
    KorviPresence own;
    // A pushed value is written by the function registered for its type, without having been
    // parsed first.
    own.extensions().push(Mood {u"calm"_s});
    QCOMPARE(serialize(own),
             u"<presence><mood xmlns=\"urn:example:mood\" value=\"calm\"/></presence>"_s);

    // Generic stanza elements are written before the extension list.
    KorviElement element;
    element.setTagName(u"note"_s);
    element.setAttribute(u"xmlns"_s, u"urn:example:note"_s);
    // setExtensions fills the list of the base class and leaves the mood in the presence's own
    // list, so both elements are written.
    own.setExtensions({element});
    QCOMPARE(serialize(own),
             u"<presence><note xmlns=\"urn:example:note\"/>"
             "<mood xmlns=\"urn:example:mood\" value=\"calm\"/></presence>"_s);
}

void tst_Presence::valueSemantics()
{
    KorviPresence original(KorviPresence::Subscribe);
    original.setStatusText(u"hi"_s);
    // The extension list is changed through the reference that extensions() returns, so it must be
    // separated on copying just like the fields with setters.
    original.extensions().push(Korvi::Xml::Element(u"a"_s, u"urn:example:a"_s));

    auto copy = original;
    copy.setStatusText(u"changed"_s);
    // Clearing the copy's list must leave the original's item in place, which the size check below
    // confirms.
    copy.extensions().clear();
    copy.setType(KorviPresence::Subscribed);

    QCOMPARE(original.type(), KorviPresence::Subscribe);
    QCOMPARE(original.statusText(), u"hi"_s);
    QCOMPARE(original.extensions().size(), size_t(1));
    QCOMPARE(copy.statusText(), u"changed"_s);
    QVERIFY(copy.extensions().isEmpty());

    auto moved = std::move(copy);
    QCOMPARE(moved.type(), KorviPresence::Subscribed);
    // The moved-from object is not read until it has been given a new value here. Assigning to it
    // must make it fully usable again.
    copy = original;
    QCOMPARE(copy.statusText(), u"hi"_s);

    QVERIFY(KorviPresence().isXmppStanza());
    QVERIFY(KorviPresence().id().isEmpty());
}

// The rows hold values that cannot be decoded, numbers that are out of range, unknown words and
// very large or deep input. Only the XML itself is well formed, since xmlToDom needs that to
// produce an element.
void tst_Presence::hostileInput_data()
{
    QTest::addColumn<QString>("xml");

    QTest::newRow("bad Base64 ver") << u"<presence><c xmlns='http://jabber.org/protocol/caps' "
                                       "hash='sha-1' node='n' ver='!!!*'/></presence>"_s;
    QTest::newRow("bad hex photo")
        << u"<presence><x xmlns='vcard-temp:x:update'><photo>zz-not-hex</photo></x></presence>"_s;
    QTest::newRow("bad idle time")
        << u"<presence><idle xmlns='urn:xmpp:idle:1' since='yesterday'/></presence>"_s;
    // Each attribute fails in its own way: a lone sign, a number beyond 32 bits, a letter and a
    // word that is no date.
    QTest::newRow("bad history numbers")
        << u"<presence><x xmlns='http://jabber.org/protocol/muc'><history maxchars='-' "
           "maxstanzas='99999999999' seconds='x' since='never'/></x></presence>"_s;
    QTest::newRow("huge status code")
        << u"<presence><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<status code='999999999999999999999'/></x></presence>"_s;
    QTest::newRow("unknown MUC words")
        << u"<presence><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<item affiliation='king' role='jester'/></x></presence>"_s;

    QString deep;
    // The 2000 opening and 2000 closing tags nest one inside the other, which puts a load on any
    // step that calls itself once per level. The unknown element is kept, so writing has to cope
    // with the depth as well.
    for (int i = 0; i < 2000; ++i) {
        deep += u"<d>"_s;
    }
    for (int i = 0; i < 2000; ++i) {
        deep += u"</d>"_s;
    }
    QTest::newRow("deeply nested unknown payload")
        << u"<presence><wrap xmlns='urn:example:deep'>%1</wrap></presence>"_s.arg(deep);

    QString manyCodes;
    // The codes run from 0 to 4999 and stand side by side, so this row tests length where the one
    // before tests depth.
    for (int i = 0; i < 5000; ++i) {
        manyCodes += u"<status code='%1'/>"_s.arg(i);
    }
    QTest::newRow("many status codes")
        << u"<presence><x xmlns='http://jabber.org/protocol/muc#user'>%1</x></presence>"_s.arg(
               manyCodes);
}

void tst_Presence::hostileInput()
{
    QFETCH(QString, xml);

    // Parsing never fails, and what was read can be written and read again.
    const auto presence = parsed(xml);
    const auto written = serialize(presence);
    // No exact output is expected, since unreadable parts may be dropped. The text only has to
    // begin as a presence.
    QVERIFY(written.startsWith(u"<presence"_s));
    const auto reread = parsed(written);
    // The first writing may differ from the input, but the second must equal the first. A value
    // that changed on each pass would fail here.
    QCOMPARE(serialize(reread), written);
}

QTEST_GUILESS_MAIN(tst_Presence)
#include "tst_presence.moc"
