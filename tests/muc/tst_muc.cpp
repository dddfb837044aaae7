// SPDX-License-Identifier: LGPL-2.1-or-later
// Multi-user chat value types: the element structs and IQ payloads, the older item, the room
// information and voice request forms, and interoperability with slixmpp.
#include "korvidataform.h"
#include "korvimuc.h"
#include "korvimuc_p.h"
#include "korvimuciq.h"
#include "korvimucitem.h"
#include "korvimucitem_p.h"
#include "korvimucroominfo.h"
#include "korvimucvoicerequest.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QXmlStreamWriter>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using Korvi::Muc::Affiliation;
using Korvi::Muc::Role;

// Tests the reading and writing of the chat room value types, with no client or connection. A
// typical test parses XML text, reads it with fromDom() or parse(), compares the members, and
// writes the value back to compare the text or read it again. The small helpers below supply
// elements, forms and written text, and parsed documents are kept in one list for the whole run.
// The last group uses stanzas stored as fixture files, and its final test sends Korvi's own output
// to a Python process that reads it with slixmpp. The declarations here let the listed types be
// used as columns of test data.
Q_DECLARE_METATYPE(std::optional<Korvi::Muc::Affiliation>)
Q_DECLARE_METATYPE(std::optional<Korvi::Muc::Role>)
Q_DECLARE_METATYPE(std::optional<int32_t>)
Q_DECLARE_METATYPE(std::optional<uint32_t>)
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(KorviMucItem::Affiliation)
Q_DECLARE_METATYPE(KorviMucItem::Role)
Q_DECLARE_METATYPE(QList<uint32_t>)
Q_DECLARE_METATYPE(KorviMucItem)

namespace {

// The namespace writtenChild() gives its wrapper by default, and the one slixmppStatusCodes()
// looks for among several x elements.
constexpr QStringView MucUser = u"http://jabber.org/protocol/muc#user";

// Documents stay alive for the whole run, so returned elements never dangle.
QList<QDomDocument> &documents()
{
    static QList<QDomDocument> list;
    return list;
}

// Parses with namespace processing on. Without it namespaceURI() would be empty and the types that
// check their element would refuse all input. XML that does not parse ends the run, since it is a
// mistake in the test and not a result.
QDomElement parseXml(const QString &xml)
{
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("test XML does not parse: %s", qPrintable(xml));
    }
    documents().append(document);
    return document.documentElement();
}

QDomElement parseXml(const QByteArray &xml)
{
    return parseXml(QString::fromUtf8(xml));
}

// Returns the root element, which is the whole stanza, so callers step down to the payload
// themselves. A missing file ends the run instead of letting a test continue with a null element.
QDomElement readFixture(const QString &name)
{
    QFile file(KorviTest::dataPath(u"muc/"_s + name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing fixture %s", qPrintable(name));
    }
    return parseXml(file.readAll());
}

// What a writer function produced, as UTF-8 text.
QString writtenBy(const std::function<void(QXmlStreamWriter *)> &write)
{
    return QString::fromUtf8(Korvi::Private::serializeXmlWith(write));
}

// Works for any type with a toXml() that takes a stream writer. The value is written without a
// parent, so an element that takes its namespace from its parent, such as an item, comes out with
// no xmlns.
template<typename T> QString written(const T &value)
{
    return writtenBy([&value](QXmlStreamWriter *w) { value.toXml(w); });
}

// The element written by `write` inside a wrapper of the given namespace, for elements that take
// the namespace of their parent.
QDomElement writtenChild(const std::function<void(QXmlStreamWriter *)> &write,
                         const QString &xmlns = MucUser.toString())
{
    // The wrapper declares the namespace and the child inherits it when the text is parsed again.
    // This is how an item gets the namespace it would have inside a real stanza.
    const auto xml = writtenBy([&](QXmlStreamWriter *w) {
        w->writeStartElement(u"x"_s);
        w->writeDefaultNamespace(xmlns);
        write(w);
        w->writeEndElement();
    });
    return parseXml(xml).firstChildElement();
}

KorviDataForm::Field field(KorviDataForm::Field::Type type, const QString &key,
                           const QVariant &value)
{
    return KorviDataForm::Field(type, key, value);
}

KorviDataForm formWith(const QList<KorviDataForm::Field> &fields)
{
    return KorviDataForm(KorviDataForm::Result, fields);
}

// Keeps order and duplicates, so comparing with a list also checks the order in which a form's
// fields were written.
QList<QString> keys(const QList<KorviDataForm::Field> &fields)
{
    QList<QString> result;
    for (const auto &f : fields) {
        result.append(f.key());
    }
    return result;
}

// Looks at the first x child only: if that one has another namespace the result is a null element,
// even when a data form follows it.
QDomElement firstDataForm(const QDomElement &parent)
{
    return parent.firstChildElement(u"x"_s).namespaceURI() == u"jabber:x:data"
        ? parent.firstChildElement(u"x"_s)
        : QDomElement();
}

} // namespace

// The tests are independent of each other; the only thing that outlives one is the list of parsed
// documents. Slots ending in _data supply the rows of the slot with the same name before it.
class tst_Muc : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Element structs
    void itemAffiliationAndRole_data();
    void itemAffiliationAndRole();
    void enumerationsRoundTrip();
    void itemWritesAttributesInOrder();
    void userQueryStatusCodes_data();
    void userQueryStatusCodes();
    void userQueryRoundTrip();
    void historyOptions_data();
    void historyOptions();
    void destroy_data();
    void destroy();
    void directInvitation_data();
    void directInvitation();
    void directInvitationElementCheck_data();
    void directInvitationElementCheck();
    void payloadQueriesCheckTheirElement_data();
    void payloadQueriesCheckTheirElement();
    void adminQuery();
    void ownerQuery();
    void registerAndUniqueQueries();
    void hostileInput();

    // Older item
    void legacyItemParse_data();
    void legacyItemParse();
    void legacyItemWrite_data();
    void legacyItemWrite();
    void legacyAffiliationMapsByName_data();
    void legacyAffiliationMapsByName();
    void legacyRoleMapsByName_data();
    void legacyRoleMapsByName();
    void legacyItemConversion();

    // Older IQs
    void iqRecognition_data();
    void iqRecognition();
    void adminIq();
    void ownerIqWrite_data();
    void ownerIqWrite();
    void ownerIqParse();

    // Forms
    void roomInfoNumbers_data();
    void roomInfoNumbers();
    void roomInfoSubjectChangeable_data();
    void roomInfoSubjectChangeable();
    void roomInfoHiddenAndUnknownFields();
    void roomInfoSerialisation();
    void roomInfoMessageActivity_data();
    void roomInfoMessageActivity();
    void roomInfoEquality();
    void voiceRequestDefault();
    void voiceRequestRoundTrip();

    // Interoperability
    void slixmppInvitations();
    void slixmppStatusCodes();
    void slixmppVoiceRequests();
    void slixmppDestroy();
    void slixmppAdminQueries();
    void slixmppSelfPresence();
    void slixmppJoinHistory();
    void slixmppOwnerConfiguration();
    void slixmppRoomInfo();
    void slixmppReadsKorviOutput();
};

void tst_Muc::itemAffiliationAndRole_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<std::optional<Affiliation>>("affiliation");
    QTest::addColumn<std::optional<Role>>("role");

    QTest::newRow("lower case words")
        << u"<item affiliation='owner' role='moderator'/>"_s << std::optional(Affiliation::Owner)
        << std::optional(Role::Moderator);
    // Words are matched with their case here. KorviMucItem is more lenient and lowers them first,
    // as legacyItemParse_data() shows, so the two readers give different results for this input.
    QTest::newRow("capital letters are not the word")
        << u"<item affiliation='Owner' role='Moderator'/>"_s << std::optional<Affiliation>()
        << std::optional<Role>();
    // An empty attribute gives no role, while the word "none" is a value of its own: affiliation
    // is set to None here and role is not set at all.
    QTest::newRow("empty role") << u"<item affiliation='none' role=''/>"_s
                                << std::optional(Affiliation::None) << std::optional<Role>();
    QTest::newRow("missing attributes")
        << u"<item/>"_s << std::optional<Affiliation>() << std::optional<Role>();
    QTest::newRow("unknown words") << u"<item affiliation='superuser' role='king'/>"_s
                                   << std::optional<Affiliation>() << std::optional<Role>();
    QTest::newRow("padded word") << u"<item affiliation=' member' role='visitor '/>"_s
                                 << std::optional<Affiliation>() << std::optional<Role>();
}

// An unknown word never makes the item unreadable. It leaves only its own member unset, so the
// item itself is required in all rows.
void tst_Muc::itemAffiliationAndRole()
{
    QFETCH(QString, xml);
    QFETCH(std::optional<Affiliation>, affiliation);
    QFETCH(std::optional<Role>, role);

    const auto item = Korvi::Muc::Item::fromDom(parseXml(xml));
    QVERIFY(item);
    QCOMPARE(item->affiliation, affiliation);
    QCOMPARE(item->role, role);
}

// Goes through the enumerators with their words spelled out, so a writer and a reader that agree
// on a wrong word still fail.
void tst_Muc::enumerationsRoundTrip()
{
    // Every enumerator is written with its word and read back as itself.
    const std::pair<Affiliation, QString> affiliations[] = {
        {Affiliation::Outcast, u"outcast"_s}, {Affiliation::None, u"none"_s},
        {Affiliation::Member, u"member"_s},   {Affiliation::Admin, u"admin"_s},
        {Affiliation::Owner, u"owner"_s},
    };
    for (const auto &[value, word] : affiliations) {
        Korvi::Muc::Item item;
        item.affiliation = value;
        const auto element = writtenChild([&](QXmlStreamWriter *w) { item.toXml(w); });
        QCOMPARE(element.attribute(u"affiliation"_s), word);
        QCOMPARE(Korvi::Muc::Item::fromDom(element)->affiliation, std::optional(value));
    }
    const std::pair<Role, QString> roles[] = {
        {Role::None, u"none"_s},
        {Role::Visitor, u"visitor"_s},
        {Role::Participant, u"participant"_s},
        {Role::Moderator, u"moderator"_s},
    };
    for (const auto &[value, word] : roles) {
        Korvi::Muc::Item item;
        item.role = value;
        const auto element = writtenChild([&](QXmlStreamWriter *w) { item.toXml(w); });
        QCOMPARE(element.attribute(u"role"_s), word);
        QCOMPARE(Korvi::Muc::Item::fromDom(element)->role, std::optional(value));
    }
}

// Fixes the exact text, because a round trip alone would not notice a change in order. The members
// are given as jid, nick, affiliation, role, reason and actor, but written with affiliation first
// and the actor before the reason.
void tst_Muc::itemWritesAttributesInOrder()
{
    Korvi::Muc::Item item {
        u"hag66@shakespeare.example/pda"_s,
        u"thirdwitch"_s,
        Affiliation::Member,
        Role::Participant,
        u"A worthy witch"_s,
        u"crone1@shakespeare.example"_s,
    };
    QCOMPARE(written(item),
             u"<item affiliation=\"member\" jid=\"hag66@shakespeare.example/pda\" "
             "nick=\"thirdwitch\" role=\"participant\"><actor "
             "jid=\"crone1@shakespeare.example\"/><reason>A worthy witch</reason></item>"_s);
    QCOMPARE(Korvi::Muc::Item::fromDom(writtenChild([&](auto *w) { item.toXml(w); })), item);

    // Nothing set: a bare element, no empty attributes or children.
    QCOMPARE(written(Korvi::Muc::Item {}), u"<item/>"_s);
}

void tst_Muc::userQueryStatusCodes_data()
{
    QTest::addColumn<QString>("children");
    QTest::addColumn<QList<uint32_t>>("codes");

    // "word" is no number and is dropped without ending the list, and the second 110 stays: the
    // codes are a list in the order received, not a set.
    QTest::newRow("words skipped, duplicates kept")
        << u"<status code='110'/><status code='word'/><status code='201'/><status code='110'/>"_s
        << QList<uint32_t> {110, 201, 110};
    QTest::newRow("status in another namespace")
        << u"<status code='110'/><status xmlns='urn:example:other' code='201'/>"_s
        << QList<uint32_t> {110};
    // 4294967296 is one more than 32 bits can hold and -1 has no unsigned form. Both are dropped
    // rather than wrapped to 0 and 4294967295, while the true 4294967295 is kept.
    QTest::newRow("out of range and negative")
        << u"<status code='4294967296'/><status code='-1'/><status code='4294967295'/>"_s
        << QList<uint32_t> {4294967295u};
    QTest::newRow("missing and empty codes")
        << u"<status/><status code=''/><status code='303'/>"_s << QList<uint32_t> {303};
    QTest::newRow("no status") << QString() << QList<uint32_t> {};
}

// A query is returned even when none of its codes could be read, so callers see an empty list and
// not a failure.
void tst_Muc::userQueryStatusCodes()
{
    QFETCH(QString, children);
    QFETCH(QList<uint32_t>, codes);

    const auto query = Korvi::Muc::UserQuery::fromDom(
        parseXml(u"<x xmlns='http://jabber.org/protocol/muc#user'>%1</x>"_s.arg(children)));
    QVERIFY(query);
    QCOMPARE(query->statusCodes, codes);

    // Written back in the same order, and read back unchanged.
    const auto element = parseXml(written(*query));
    // Counts the elements as well as the parsed codes, so a status written twice or written empty
    // would show up.
    QCOMPARE(element.elementsByTagName(u"status"_s).size(), codes.size());
    QCOMPARE(Korvi::Muc::UserQuery::fromDom(element)->statusCodes, codes);
}

// Sets all members and compares the exact text, which fixes the order of status codes, invitation,
// password and decline. The decline has no sender, and no empty "from" attribute may appear for
// it.
void tst_Muc::userQueryRoundTrip()
{
    Korvi::Muc::UserQuery query;
    query.statusCodes = {110, 201, 110};
    query.invite = Korvi::Muc::Invite {u"hecate@shakespeare.example"_s,
                                       u"crone1@shakespeare.example/desktop"_s, u"Come!"_s};
    query.password = u"cauldronburn"_s;
    query.decline = Korvi::Muc::Decline {u"crone1@shakespeare.example"_s, {}, u"Busy"_s};

    QCOMPARE(written(query),
             u"<x xmlns=\"http://jabber.org/protocol/muc#user\"><status code=\"110\"/><status "
             "code=\"201\"/><status code=\"110\"/><invite to=\"hecate@shakespeare.example\" "
             "from=\"crone1@shakespeare.example/desktop\"><reason>Come!</reason></invite>"
             "<password>cauldronburn</password><decline "
             "to=\"crone1@shakespeare.example\"><reason>Busy</reason></decline></x>"_s);
    QCOMPARE(Korvi::Muc::UserQuery::fromDom(parseXml(written(query))), query);

    // An empty invitation is still an invitation; an empty password is left out.
    Korvi::Muc::UserQuery bare;
    // The invitation is an optional whose own members are empty. Being present is what counts: it
    // is written as a bare element and has to come back as present.
    bare.invite = Korvi::Muc::Invite {};
    QCOMPARE(written(bare), u"<x xmlns=\"http://jabber.org/protocol/muc#user\"><invite/></x>"_s);
    const auto readBack = Korvi::Muc::UserQuery::fromDom(parseXml(written(bare)));
    QVERIFY(readBack->invite);
    QVERIFY(!readBack->decline);
    QVERIFY(readBack->password.isEmpty());
}

void tst_Muc::historyOptions_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<std::optional<int32_t>>("maxChars");
    QTest::addColumn<std::optional<int32_t>>("maxStanzas");
    QTest::addColumn<std::optional<int32_t>>("seconds");
    QTest::addColumn<QString>("since");
    QTest::addColumn<QString>("writtenBack");

    const std::optional<int32_t> unset;
    QTest::newRow("all limits") << u"<history maxchars='65000' maxstanzas='20' seconds='180' "
                                   "since='1970-01-01T00:00:00Z'/>"_s
                                << std::optional(65000) << std::optional(20) << std::optional(180)
                                << u"1970-01-01T00:00:00Z"_s
                                << u"<history maxchars=\"65000\" maxstanzas=\"20\" seconds=\"180\" "
                                   "since=\"1970-01-01T00:00:00Z\"/>"_s;
    // An attribute that is there but unreadable becomes 0, while a missing one stays unset. The
    // difference survives writing: here the 0 is written out, and the two limits that were absent
    // stay absent.
    QTest::newRow("word reads as zero")
        << u"<history maxstanzas='twenty'/>"_s << unset << std::optional(0) << unset << QString()
        << u"<history maxstanzas=\"0\"/>"_s;
    // 2147483648 is one above the largest 32-bit signed number and falls back to 0, while
    // -2147483648 is the smallest and is kept. It is spelled -2147483647 - 1 because the literal
    // 2147483648 does not fit into a 32-bit int before the minus is applied.
    QTest::newRow("out of range reads as zero")
        << u"<history maxchars='2147483648' seconds='-2147483648'/>"_s << std::optional(0) << unset
        << std::optional(-2147483647 - 1) << QString()
        << u"<history maxchars=\"0\" seconds=\"-2147483648\"/>"_s;
    QTest::newRow("no attributes")
        << u"<history/>"_s << unset << unset << unset << QString() << u"<history/>"_s;
    // The time is converted to UTC, so 23:58:37.5 at two hours ahead becomes 21:58:37.5.
    // Milliseconds are written with three digits when there are any, and left out when there are
    // none, as in the first row.
    QTest::newRow("since in another offset")
        << u"<history since='2002-10-13T23:58:37.5+02:00'/>"_s << unset << unset << unset
        << u"2002-10-13T21:58:37.5Z"_s << u"<history since=\"2002-10-13T21:58:37.500Z\"/>"_s;
}

// Checks the parsed members and then the text written from them, which differs from the input
// wherever a value was replaced or a time converted.
void tst_Muc::historyOptions()
{
    QFETCH(QString, xml);
    QFETCH(std::optional<int32_t>, maxChars);
    QFETCH(std::optional<int32_t>, maxStanzas);
    QFETCH(std::optional<int32_t>, seconds);
    QFETCH(QString, since);
    QFETCH(QString, writtenBack);

    const auto history = Korvi::Muc::HistoryOptions::fromDom(parseXml(xml));
    QVERIFY(history);
    QCOMPARE(history->maxChars, maxChars);
    QCOMPARE(history->maxStanzas, maxStanzas);
    QCOMPARE(history->seconds, seconds);
    // A null string in the column means that no time is expected.
    QCOMPARE(history->since.has_value(), !since.isNull());
    if (history->since) {
        QCOMPARE(*history->since, QDateTime::fromString(since, Qt::ISODateWithMs));
    }
    QCOMPARE(written(*history), writtenBack);
}

void tst_Muc::destroy_data()
{
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("xml");

    QTest::newRow("venue and reason")
        << u"darkcave@chat.shakespeare.example"_s << u"Macbeth doth come."_s
        << u"<destroy jid=\"darkcave@chat.shakespeare.example\"><reason>Macbeth doth "
           "come.</reason></destroy>"_s;
    QTest::newRow("only a reason")
        << QString() << u"Gone"_s << u"<destroy><reason>Gone</reason></destroy>"_s;
    QTest::newRow("neither") << QString() << QString() << u"<destroy/>"_s;
}

// The same text is used both ways: as the expected output for the members and as the input that
// has to give them back. The element stands alone without a namespace, since Destroy does not
// check the one it is read from.
void tst_Muc::destroy()
{
    QFETCH(QString, jid);
    QFETCH(QString, reason);
    QFETCH(QString, xml);

    const Korvi::Muc::Destroy destroy {jid, reason};
    QCOMPARE(written(destroy), xml);
    const auto readBack = Korvi::Muc::Destroy::fromDom(parseXml(xml));
    QVERIFY(readBack);
    QCOMPARE(readBack->jid, jid);
    QCOMPARE(readBack->reason, reason);
}

void tst_Muc::directInvitation_data()
{
    QTest::addColumn<QString>("attributes");
    QTest::addColumn<bool>("isContinuation");
    QTest::addColumn<QString>("writtenBack");

    // "1" and "true" are the two ways XML spells a true Boolean. Both are read, and "true" is the
    // one written, so the text differs from the input while the value stays the same.
    QTest::newRow("continue as 1")
        << u"jid='darkcave@macbeth.shakespeare.lit' continue='1' thread='e0ffe42b28561960c6b1'"_s
        << true
        << u"<x xmlns=\"jabber:x:conference\" jid=\"darkcave@macbeth.shakespeare.lit\" "
           "continue=\"true\" thread=\"e0ffe42b28561960c6b1\"/>"_s;
    QTest::newRow("continue false is not written")
        << u"jid='room@muc.example' password='pw' reason='Join us' continue='false'"_s << false
        << u"<x xmlns=\"jabber:x:conference\" jid=\"room@muc.example\" password=\"pw\" "
           "reason=\"Join us\"/>"_s;
    // An unknown word counts as false and does not invalidate the invitation.
    QTest::newRow("unknown continue word") << u"jid='room@muc.example' continue='yes'"_s << false
                                           << u"<x xmlns=\"jabber:x:conference\" "
                                              "jid=\"room@muc.example\"/>"_s;
    // The room address is the one attribute that is written even when empty; the others are left
    // out.
    QTest::newRow("empty jid is still written")
        << QString() << false << u"<x xmlns=\"jabber:x:conference\" jid=\"\"/>"_s;
}

void tst_Muc::directInvitation()
{
    QFETCH(QString, attributes);
    QFETCH(bool, isContinuation);
    QFETCH(QString, writtenBack);

    const auto invitation = Korvi::Muc::DirectInvitation::fromDom(
        parseXml(u"<x xmlns='jabber:x:conference' %1/>"_s.arg(attributes)));
    QVERIFY(invitation);
    QCOMPARE(invitation->isContinuation, isContinuation);
    QCOMPARE(written(*invitation), writtenBack);
    // Compares the optionals themselves, so text that could no longer be read back would also
    // fail.
    QCOMPARE(Korvi::Muc::DirectInvitation::fromDom(parseXml(writtenBack)), invitation);
}

// Each row has one thing wrong, the namespace or the name, and is otherwise a complete invitation.
// Both have to match, unlike with Item and Destroy, which take any element.
void tst_Muc::directInvitationElementCheck_data()
{
    QTest::addColumn<QString>("xml");
    QTest::newRow("another namespace") << u"<x xmlns='jabber:x:data' jid='room@muc.example'/>"_s;
    QTest::newRow("another name")
        << u"<invite xmlns='jabber:x:conference' jid='room@muc.example'/>"_s;
    QTest::newRow("no namespace") << u"<x jid='room@muc.example'/>"_s;
}

void tst_Muc::directInvitationElementCheck()
{
    QFETCH(QString, xml);
    QVERIFY(!Korvi::Muc::DirectInvitation::fromDom(parseXml(xml)));
}

// Each element is offered to all four readers, so a row says which one accepts it and also that
// the other three refuse it.
void tst_Muc::payloadQueriesCheckTheirElement_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("admin");
    QTest::addColumn<bool>("owner");
    QTest::addColumn<bool>("registration");
    QTest::addColumn<bool>("unique");

    QTest::newRow("admin") << u"<query xmlns='http://jabber.org/protocol/muc#admin'/>"_s << true
                           << false << false << false;
    QTest::newRow("owner") << u"<query xmlns='http://jabber.org/protocol/muc#owner'/>"_s << false
                           << true << false << false;
    QTest::newRow("register") << u"<query xmlns='jabber:iq:register'/>"_s << false << false << true
                              << false;
    QTest::newRow("unique") << u"<unique xmlns='http://jabber.org/protocol/muc#unique'/>"_s << false
                            << false << false << true;
    // The right namespace is not enough for the unique-name request: its element is called
    // "unique", not "query".
    QTest::newRow("unique namespace on a query")
        << u"<query xmlns='http://jabber.org/protocol/muc#unique'/>"_s << false << false << false
        << false;
    QTest::newRow("admin namespace on another name")
        << u"<item xmlns='http://jabber.org/protocol/muc#admin'/>"_s << false << false << false
        << false;
    // A namespace that is only the beginning of the others must not match.
    QTest::newRow("plain muc namespace")
        << u"<query xmlns='http://jabber.org/protocol/muc'/>"_s << false << false << false << false;
}

void tst_Muc::payloadQueriesCheckTheirElement()
{
    QFETCH(QString, xml);
    QFETCH(bool, admin);
    QFETCH(bool, owner);
    QFETCH(bool, registration);
    QFETCH(bool, unique);

    const auto element = parseXml(xml);
    QCOMPARE(Korvi::Private::MucAdminQuery::fromDom(element).has_value(), admin);
    QCOMPARE(Korvi::Private::MucOwnerQuery::fromDom(element).has_value(), owner);
    QCOMPARE(Korvi::Private::MucRegisterQuery::fromDom(element).has_value(), registration);
    QCOMPARE(Korvi::Private::MucUniqueQuery::fromDom(element).has_value(), unique);
}

// Three of the four items are read. The one in another namespace is skipped, although its name
// fits, and the others keep their order, so the index 1 below is the item with the nickname.
void tst_Muc::adminQuery()
{
    const auto query = Korvi::Private::MucAdminQuery::fromDom(
        parseXml(u"<query xmlns='http://jabber.org/protocol/muc#admin'>"
                 "<item affiliation='member' jid='hag66@shakespeare.example'/>"
                 "<item xmlns='urn:example:other' affiliation='owner' jid='intruder@example.org'/>"
                 "<item role='none' nick='pistol'><reason>Avaunt</reason></item>"
                 "<item affiliation='outcast' jid='earlofcambridge@shakespeare.example'/>"
                 "</query>"_s));
    QVERIFY(query);
    QCOMPARE(query->items.size(), 3);
    QCOMPARE(query->items[0].jid, u"hag66@shakespeare.example"_s);
    QCOMPARE(query->items[1].nick, u"pistol"_s);
    QCOMPARE(query->items[1].reason, u"Avaunt"_s);
    QCOMPARE(query->items[2].affiliation, std::optional(Affiliation::Outcast));

    // The items are written without a namespace of their own. Reading them back succeeds only
    // because the query declares it and they inherit it.
    const auto element = parseXml(written(*query));
    QCOMPARE(element.namespaceURI(), u"http://jabber.org/protocol/muc#admin"_s);
    QCOMPARE(Korvi::Private::MucAdminQuery::fromDom(element)->items, query->items);
}

// Form and destruction are independent optionals in MucOwnerQuery, and both are written when both
// are set. KorviMucOwnerIq differs: there a destruction replaces the form, as ownerIqWrite_data()
// shows.
void tst_Muc::ownerQuery()
{
    KorviDataForm form(KorviDataForm::Submit,
                       {field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
                              u"http://jabber.org/protocol/muc#roomconfig"_s)});

    // Form and destruction together: the form comes first.
    Korvi::Private::MucOwnerQuery both {form, Korvi::Muc::Destroy {u"alt@muc.example"_s, {}}};
    const auto element = parseXml(written(both));
    QCOMPARE(element.firstChildElement().tagName(), u"x"_s);
    QCOMPARE(element.firstChildElement().namespaceURI(), u"jabber:x:data"_s);
    QCOMPARE(element.lastChildElement().tagName(), u"destroy"_s);
    // The destroy element has to be in the namespace of the query around it, while the form in
    // front of it declares its own.
    QCOMPARE(element.lastChildElement().namespaceURI(), u"http://jabber.org/protocol/muc#owner"_s);
    const auto readBoth = Korvi::Private::MucOwnerQuery::fromDom(element);
    QVERIFY(readBoth->form);
    QCOMPARE(readBoth->form->formType(), u"http://jabber.org/protocol/muc#roomconfig"_s);
    QCOMPARE(readBoth->destroy, both.destroy);

    // An empty destruction request is an empty element, and reads back as a request.
    Korvi::Private::MucOwnerQuery destroyOnly {std::nullopt, Korvi::Muc::Destroy {}};
    QCOMPARE(written(destroyOnly),
             u"<query xmlns=\"http://jabber.org/protocol/muc#owner\"><destroy/></query>"_s);
    const auto readDestroy = Korvi::Private::MucOwnerQuery::fromDom(parseXml(written(destroyOnly)));
    // Being present matters and not the content: a destruction without address and reason is still
    // a request to destroy.
    QVERIFY(readDestroy->destroy);
    QVERIFY(!readDestroy->form);

    // A form in another namespace is not a data form.
    const auto foreign = Korvi::Private::MucOwnerQuery::fromDom(
        parseXml(u"<query xmlns='http://jabber.org/protocol/muc#owner'><x "
                 "xmlns='urn:example:other' type='submit'/></query>"_s));
    // The form is looked up by name and namespace together, so this query reads as holding neither
    // a form nor a destruction.
    QVERIFY(!foreign->form);
    QVERIFY(!foreign->destroy);
}

void tst_Muc::registerAndUniqueQueries()
{
    // The marker and the form can come together. The field has no type attribute and is still read
    // as a field.
    const auto registered = Korvi::Private::MucRegisterQuery::fromDom(
        parseXml(u"<query xmlns='jabber:iq:register'><registered/><x xmlns='jabber:x:data' "
                 "type='form'><field var='muc#register_roomnick'/></x></query>"_s));
    QVERIFY(registered);
    QVERIFY(registered->registered);
    QVERIFY(registered->form);
    QCOMPARE(registered->form->fields().size(), 1);
    // "registered" is never written.
    const auto element = parseXml(written(*registered));
    QVERIFY(element.firstChildElement(u"registered"_s).isNull());
    QCOMPARE(element.firstChildElement().tagName(), u"x"_s);
    // The marker is something the service says and not something to send, so reading back what was
    // written gives false.
    QVERIFY(!Korvi::Private::MucRegisterQuery::fromDom(element)->registered);

    // Without a name the element is written empty, which is the form of the request; the answer is
    // the same element with the name as its text.
    QCOMPARE(written(Korvi::Private::MucUniqueQuery {}),
             u"<unique xmlns=\"http://jabber.org/protocol/muc#unique\"/>"_s);
    const Korvi::Private::MucUniqueQuery unique {u"6d9423a55f499b29ad20bf7b2bdea4f4b885ead1"_s};
    QCOMPARE(Korvi::Private::MucUniqueQuery::fromDom(parseXml(written(unique)))->name, unique.name);
}

void tst_Muc::hostileInput()
{
    // Null elements and deeply nested or oversized content give empty values, never a crash.
    const QDomElement null;
    // These four types do not look at the element they are given, so a null one yields a value
    // with everything unset. The three after them check name and namespace and give no value. A
    // caller can therefore not use the first group to find out whether an element was there.
    QVERIFY(Korvi::Muc::HistoryOptions::fromDom(null));
    QVERIFY(Korvi::Muc::Destroy::fromDom(null));
    QVERIFY(Korvi::Muc::Item::fromDom(null));
    QVERIFY(Korvi::Muc::UserQuery::fromDom(null)->statusCodes.isEmpty());
    QVERIFY(!Korvi::Muc::DirectInvitation::fromDom(null));
    QVERIFY(!Korvi::Private::MucAdminQuery::fromDom(null));
    QVERIFY(!Korvi::Private::MucOwnerQuery::fromDom(null));
    KorviMucItem item;
    item.parse(null);
    QVERIFY(item.isNull());

    // Reasons nested deep inside other elements are not the reason.
    QString nested;
    // Builds 2000 nested elements with a reason in the innermost one. Only a direct child may be
    // taken as the reason, and the parser, the document and the reader all have to cope with the
    // depth.
    for (int i = 0; i < 2000; ++i) {
        nested += u"<a>"_s;
    }
    nested += u"<reason>deep</reason>"_s;
    for (int i = 0; i < 2000; ++i) {
        nested += u"</a>"_s;
    }
    const auto deep = Korvi::Muc::Item::fromDom(
        parseXml(u"<item affiliation='member'>%1</item>"_s.arg(nested)));
    QCOMPARE(deep->affiliation, std::optional(Affiliation::Member));
    QVERIFY(deep->reason.isEmpty());

    // Many status codes and a huge one.
    QString statuses;
    // The codes run from 0 to 4999, and then comes one of 400 digits that fits no number. It is
    // dropped, so the size stays 5000 and the last entry is still 4999.
    for (int i = 0; i < 5000; ++i) {
        statuses += u"<status code='%1'/>"_s.arg(i);
    }
    statuses += u"<status code='%1'/>"_s.arg(QString(400, u'9'));
    const auto query = Korvi::Muc::UserQuery::fromDom(
        parseXml(u"<x xmlns='http://jabber.org/protocol/muc#user'>%1</x>"_s.arg(statuses)));
    QCOMPARE(query->statusCodes.size(), 5000);
    QCOMPARE(query->statusCodes.last(), 4999u);

    // Characters that need escaping survive a round trip instead of changing the structure.
    const Korvi::Muc::Destroy tricky {u"a\"b@muc.example"_s, u"</reason><evil/>&amp;"_s};
    // The reason contains an end tag, an element and text that looks like an entity. It survives
    // only if the writer escapes all of it, the ampersand of "&amp;" included.
    const auto readBack = Korvi::Muc::Destroy::fromDom(parseXml(written(tricky)));
    QCOMPARE(readBack, tricky);
}

void tst_Muc::legacyItemParse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<KorviMucItem::Affiliation>("affiliation");
    QTest::addColumn<KorviMucItem::Role>("role");

    // KorviMucItem lowers the words before comparing them. Item refuses the same spelling, so
    // replacing one reader by the other changes what is accepted.
    QTest::newRow("capital letters are lowered")
        << u"<item affiliation='OWNER' role='Moderator'/>"_s << KorviMucItem::Affiliation::Owner
        << KorviMucItem::Role::Moderator;
    QTest::newRow("lower case") << u"<item affiliation='outcast' role='visitor'/>"_s
                                << KorviMucItem::Affiliation::Outcast
                                << KorviMucItem::Role::Visitor;
    // This type has no optionals: an unknown word and a missing attribute both end as Unspecified,
    // and cannot be told apart afterwards.
    QTest::newRow("unknown words")
        << u"<item affiliation='superuser' role='king'/>"_s
        << KorviMucItem::Affiliation::Unspecified << KorviMucItem::Role::Unspecified;
    QTest::newRow("missing attributes") << u"<item/>"_s << KorviMucItem::Affiliation::Unspecified
                                        << KorviMucItem::Role::Unspecified;
}

// The item is filled with stale values first, because parse() works on an existing object. Members
// the XML does not mention have to be emptied and must not keep what they held.
void tst_Muc::legacyItemParse()
{
    QFETCH(QString, xml);
    QFETCH(KorviMucItem::Affiliation, affiliation);
    QFETCH(KorviMucItem::Role, role);

    KorviMucItem item;
    item.setJid(u"stale@example.org"_s);
    item.setReason(u"stale"_s);
    item.parse(parseXml(xml));
    QCOMPARE(item.affiliation(), affiliation);
    QCOMPARE(item.role(), role);
    // Every member is overwritten.
    QVERIFY(item.jid().isEmpty());
    QVERIFY(item.reason().isEmpty());
    QVERIFY(item.actor().isNull());
}

void tst_Muc::legacyItemWrite_data()
{
    QTest::addColumn<KorviMucItem>("item");
    QTest::addColumn<QString>("xml");

    // A null item writes nothing at all, while an empty Korvi::Muc::Item writes "<item/>".
    QTest::newRow("null item") << KorviMucItem() << QString();

    // Role None is a value that has been set, as needed for removing someone from a room, so the
    // item is not null and the word is written.
    KorviMucItem roleOnly;
    roleOnly.setRole(KorviMucItem::Role::None);
    QTest::newRow("only role none") << roleOnly << u"<item role=\"none\"/>"_s;

    // The setters are called in a different order from the one the attributes are written in,
    // which shows that the output does not depend on the calls.
    KorviMucItem full;
    full.setRole(KorviMucItem::Role::Participant);
    full.setReason(u"Welcome"_s);
    full.setNick(u"thirdwitch"_s);
    full.setJid(u"hag66@shakespeare.example/pda"_s);
    full.setActor(u"crone1@shakespeare.example"_s);
    full.setAffiliation(KorviMucItem::Affiliation::Member);
    QTest::newRow("all members")
        << full
        << u"<item affiliation=\"member\" jid=\"hag66@shakespeare.example/pda\" "
           "nick=\"thirdwitch\" role=\"participant\"><actor "
           "jid=\"crone1@shakespeare.example\"/><reason>Welcome</reason></item>"_s;

    // One member is enough to make the item non-null, even one that is written as a child and not
    // as an attribute.
    KorviMucItem actorOnly;
    actorOnly.setActor(u"crone1@shakespeare.example"_s);
    QTest::newRow("only an actor")
        << actorOnly << u"<item><actor jid=\"crone1@shakespeare.example\"/></item>"_s;
}

void tst_Muc::legacyItemWrite()
{
    QFETCH(KorviMucItem, item);
    QFETCH(QString, xml);

    QCOMPARE(written(item), xml);
    // A null item leaves no element, so there would be nothing to read back.
    if (!xml.isEmpty()) {
        KorviMucItem readBack;
        readBack.parse(writtenChild([&](auto *w) { item.toXml(w); }));
        QCOMPARE(readBack.affiliation(), item.affiliation());
        QCOMPARE(readBack.role(), item.role());
        QCOMPARE(readBack.jid(), item.jid());
        QCOMPARE(readBack.nick(), item.nick());
        QCOMPARE(readBack.actor(), item.actor());
        QCOMPARE(readBack.reason(), item.reason());
    }
}

// The pairs are listed by name, so the test does not depend on the numbers behind the two
// enumerations. Unspecified corresponds to an unset optional, and None to None.
void tst_Muc::legacyAffiliationMapsByName_data()
{
    QTest::addColumn<KorviMucItem::Affiliation>("legacy");
    QTest::addColumn<std::optional<Affiliation>>("current");

    QTest::newRow("unspecified") << KorviMucItem::Affiliation::Unspecified
                                 << std::optional<Affiliation>();
    QTest::newRow("outcast") << KorviMucItem::Affiliation::Outcast
                             << std::optional(Affiliation::Outcast);
    QTest::newRow("none") << KorviMucItem::Affiliation::None << std::optional(Affiliation::None);
    QTest::newRow("member") << KorviMucItem::Affiliation::Member
                            << std::optional(Affiliation::Member);
    QTest::newRow("admin") << KorviMucItem::Affiliation::Admin << std::optional(Affiliation::Admin);
    QTest::newRow("owner") << KorviMucItem::Affiliation::Owner << std::optional(Affiliation::Owner);
}

// Checks both directions with the same row: converting to the optional and back has to end at the
// enumerator it started from.
void tst_Muc::legacyAffiliationMapsByName()
{
    QFETCH(KorviMucItem::Affiliation, legacy);
    QFETCH(std::optional<Affiliation>, current);

    QCOMPARE(Korvi::Private::toMucAffiliation(legacy), current);
    QCOMPARE(Korvi::Private::toMucItemAffiliation(current), legacy);
}

void tst_Muc::legacyRoleMapsByName_data()
{
    QTest::addColumn<KorviMucItem::Role>("legacy");
    QTest::addColumn<std::optional<Role>>("current");

    // Unspecified and None are easily confused: the first means that nothing was said about the
    // role, the second that the person has no role in the room.
    QTest::newRow("unspecified") << KorviMucItem::Role::Unspecified << std::optional<Role>();
    QTest::newRow("none") << KorviMucItem::Role::None << std::optional(Role::None);
    QTest::newRow("visitor") << KorviMucItem::Role::Visitor << std::optional(Role::Visitor);
    QTest::newRow("participant") << KorviMucItem::Role::Participant
                                 << std::optional(Role::Participant);
    QTest::newRow("moderator") << KorviMucItem::Role::Moderator << std::optional(Role::Moderator);
}

// As with the affiliations, each row has to hold in both directions, so no two enumerators can end
// up on the same counterpart.
void tst_Muc::legacyRoleMapsByName()
{
    QFETCH(KorviMucItem::Role, legacy);
    QFETCH(std::optional<Role>, current);

    QCOMPARE(Korvi::Private::toMucRole(legacy), current);
    QCOMPARE(Korvi::Private::toMucItemRole(current), legacy);
}

// The role is left unspecified on purpose. It has to become an unset optional on the way to Item
// and Unspecified on the way back, and not None in either place.
void tst_Muc::legacyItemConversion()
{
    KorviMucItem legacy;
    legacy.setJid(u"hag66@shakespeare.example/pda"_s);
    legacy.setNick(u"thirdwitch"_s);
    legacy.setActor(u"crone1@shakespeare.example"_s);
    legacy.setReason(u"Welcome"_s);
    legacy.setAffiliation(KorviMucItem::Affiliation::Admin);

    const auto item = Korvi::Private::toMucItem(legacy);
    QCOMPARE(
        item,
        (Korvi::Muc::Item {u"hag66@shakespeare.example/pda"_s, u"thirdwitch"_s, Affiliation::Admin,
                           std::nullopt, u"Welcome"_s, u"crone1@shakespeare.example"_s}));

    const auto back = Korvi::Private::toKorviMucItem(item);
    // Compared member by member, so that a failure names the one that was lost in the conversion.
    QCOMPARE(back.jid(), legacy.jid());
    QCOMPARE(back.nick(), legacy.nick());
    QCOMPARE(back.actor(), legacy.actor());
    QCOMPARE(back.reason(), legacy.reason());
    QCOMPARE(back.affiliation(), KorviMucItem::Affiliation::Admin);
    QCOMPARE(back.role(), KorviMucItem::Role::Unspecified);
}

void tst_Muc::iqRecognition_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("admin");
    QTest::addColumn<bool>("owner");

    QTest::newRow("admin query") << u"<query xmlns='http://jabber.org/protocol/muc#admin'/>"_s
                                 << true << false;
    QTest::newRow("owner query") << u"<query xmlns='http://jabber.org/protocol/muc#owner'/>"_s
                                 << false << true;
    // The first child called "query" decides, whatever its namespace. The two queries after it
    // would match but are not looked at, so neither kind is recognised.
    QTest::newRow("only the first query counts")
        << u"<query xmlns='jabber:iq:version'/>"
           "<query xmlns='http://jabber.org/protocol/muc#admin'/>"
           "<query xmlns='http://jabber.org/protocol/muc#owner'/>"_s
        << false << false;
    // Children with other names are passed over, so a query does not have to be the first payload.
    QTest::newRow("query after another payload")
        << u"<ping xmlns='urn:xmpp:ping'/><query xmlns='http://jabber.org/protocol/muc#admin'/>"_s
        << true << false;
    QTest::newRow("admin namespace on another name")
        << u"<item xmlns='http://jabber.org/protocol/muc#admin'/>"_s << false << false;
    QTest::newRow("no payload") << QString() << false << false;
}

void tst_Muc::iqRecognition()
{
    QFETCH(QString, payload);
    QFETCH(bool, admin);
    QFETCH(bool, owner);

    // The payload is placed inside a whole IQ, because the recognition functions take the stanza
    // and search its children themselves.
    const auto iq = parseXml(u"<iq xmlns='jabber:client' type='get' id='1'>%1</iq>"_s.arg(payload));
    QCOMPARE(KorviMucAdminIq::isMucAdminIq(iq), admin);
    QCOMPARE(KorviMucOwnerIq::isMucOwnerIq(iq), owner);
}

// Follows one answer through reading, writing and reading again, and shows where items are lost:
// one in another namespace when reading, and a null one when writing.
void tst_Muc::adminIq()
{
    KorviMucAdminIq iq;
    iq.parse(parseXml(
        u"<iq xmlns='jabber:client' type='result' id='ban1' from='coven@chat.shakespeare.example'>"
        "<query xmlns='http://jabber.org/protocol/muc#admin'>"
        "<item affiliation='outcast' jid='earlofcambridge@shakespeare.example'>"
        "<actor jid='crone1@shakespeare.example'/><reason>Treason</reason></item>"
        "<item/>"
        "<item xmlns='urn:example:other' affiliation='owner'/>"
        "<item role='Visitor' nick='thirdwitch'/>"
        "</query></iq>"_s));
    QCOMPARE(iq.type(), KorviIq::Result);
    QCOMPARE(iq.id(), u"ban1"_s);
    const auto items = iq.items();
    // The empty item is kept; the one in another namespace is not.
    QCOMPARE(items.size(), 3);
    // The first item carries everything, the second is empty, and the third has its role written
    // as "Visitor", which is lowered before it is compared.
    QCOMPARE(items[0].affiliation(), KorviMucItem::Affiliation::Outcast);
    QCOMPARE(items[0].actor(), u"crone1@shakespeare.example"_s);
    QCOMPARE(items[0].reason(), u"Treason"_s);
    QVERIFY(items[1].isNull());
    QCOMPARE(items[2].role(), KorviMucItem::Role::Visitor);
    QCOMPARE(items[2].nick(), u"thirdwitch"_s);

    // Written back, the null item disappears and the rest survives.
    KorviMucAdminIq readBack;
    readBack.parse(parseXml(written(iq)));
    QCOMPARE(readBack.id(), u"ban1"_s);
    // Three items were held and two come back, so positions shift: what was index 2 before writing
    // is index 1 now. Code that writes and reads again must not rely on indexes.
    QCOMPARE(readBack.items().size(), 2);
    QCOMPARE(readBack.items()[0].jid(), u"earlofcambridge@shakespeare.example"_s);
    QCOMPARE(readBack.items()[1].role(), KorviMucItem::Role::Visitor);

    // Reading replaces the items.
    readBack.parse(parseXml(u"<iq type='result' id='2'/>"_s));
    QVERIFY(readBack.items().isEmpty());

    // Only null items: an empty query.
    KorviMucAdminIq empty;
    // A fixed id makes the expected text predictable. The type is left alone and comes out as
    // "get".
    empty.setId(u"e1"_s);
    empty.setItems({KorviMucItem(), KorviMucItem()});
    QCOMPARE(written(empty),
             u"<iq id=\"e1\" type=\"get\"><query "
             "xmlns=\"http://jabber.org/protocol/muc#admin\"/></iq>"_s);
}

void tst_Muc::ownerIqWrite_data()
{
    QTest::addColumn<QString>("destroyJid");
    QTest::addColumn<QString>("destroyReason");
    QTest::addColumn<bool>("withForm");
    QTest::addColumn<QString>("payload");

    // The form as it appears inside the query, with attributes in the writer's order, since the
    // whole text is compared.
    const auto form = u"<x xmlns=\"jabber:x:data\" type=\"submit\"><field type=\"hidden\" "
                      "var=\"FORM_TYPE\"><value>http://jabber.org/protocol/muc#roomconfig"
                      "</value></field></x>"_s;
    QTest::newRow("form") << QString() << QString() << true << form;
    // With neither a form nor a destruction the query has no children and is written as a
    // self-closing element, which ownerIqWrite() handles separately.
    QTest::newRow("no form, no destruction") << QString() << QString() << false << QString();
    // The reason is an empty string but not a null one, and that alone asks for destruction.
    // Although a form is set as well, only the destroy element is written. Null and empty strings
    // must therefore not be exchanged for these two members.
    QTest::newRow("empty reason makes a destruction request")
        << QString() << u""_s << true << u"<destroy/>"_s;
    QTest::newRow("venue and reason")
        << u"darkcave@chat.shakespeare.example"_s << u"Macbeth doth come."_s << true
        << u"<destroy jid=\"darkcave@chat.shakespeare.example\"><reason>Macbeth doth "
           "come.</reason></destroy>"_s;
    QTest::newRow("only a venue") << u"darkcave@chat.shakespeare.example"_s << QString() << false
                                  << u"<destroy jid=\"darkcave@chat.shakespeare.example\"/>"_s;
}

// Calls the setters with the column values as they are, null strings included: passing a null one
// has to leave the request without a destruction.
void tst_Muc::ownerIqWrite()
{
    QFETCH(QString, destroyJid);
    QFETCH(QString, destroyReason);
    QFETCH(bool, withForm);
    QFETCH(QString, payload);

    KorviMucOwnerIq iq;
    iq.setId(u"o1"_s);
    iq.setType(KorviIq::Set);
    if (withForm) {
        iq.setForm(KorviDataForm(KorviDataForm::Submit,
                                 {field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
                                        u"http://jabber.org/protocol/muc#roomconfig"_s)}));
    }
    iq.setDestroyJid(destroyJid);
    iq.setDestroyReason(destroyReason);

    // Ends in front of the closing bracket, because the query closes with "/>" when it is empty
    // and with ">" and an end tag when it has a payload.
    const auto open
        = u"<iq id=\"o1\" type=\"set\"><query xmlns=\"http://jabber.org/protocol/muc#owner\""_s;
    QCOMPARE(written(iq),
             payload.isEmpty() ? open + u"/></iq>"_s
                               : open + u">"_s + payload + u"</query></iq>"_s);
}

void tst_Muc::ownerIqParse()
{
    // A form in another namespace is still the form; no destruction keeps the texts null.
    KorviMucOwnerIq iq;
    // MucOwnerQuery ignores a form in another namespace, as ownerQuery() shows. This class takes
    // the x child by its name alone and reads its type.
    iq.parse(parseXml(u"<iq type='result' id='o2'><query "
                      "xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='urn:example:other' "
                      "type='form'/></query></iq>"_s));
    QCOMPARE(iq.form().type(), KorviDataForm::Form);
    QVERIFY(iq.destroyJid().isNull());
    QVERIFY(iq.destroyReason().isNull());

    // Reading a second form replaces the first instead of adding its fields to it.
    const auto configuration
        = u"<iq type='result' id='o3'><query xmlns='http://jabber.org/protocol/muc#owner'><x "
          "xmlns='jabber:x:data' type='form'><field var='muc#roomconfig_roomname'/></x></query>"
          "</iq>"_s;
    // The same object reads the same answer twice. Were the fields added up there would be two of
    // them, so the count of one shows that the form was replaced.
    iq.parse(parseXml(configuration));
    iq.parse(parseXml(configuration));
    QCOMPARE(iq.form().fields().size(), 1);

    // A query without a form leaves the form as it was.
    iq.parse(parseXml(u"<iq type='result' id='o4'><query "
                      "xmlns='http://jabber.org/protocol/muc#owner'/></iq>"_s));
    // The one field is still there from the previous reading. Code that reuses an object has to
    // reset the form itself if it wants to notice that an answer had none.
    QCOMPARE(iq.form().fields().size(), 1);

    // An empty destruction request stays one when written back.
    KorviMucOwnerIq destroy;
    destroy.parse(parseXml(u"<iq type='set' id='o5'><query "
                           "xmlns='http://jabber.org/protocol/muc#owner'><destroy/></query>"
                           "</iq>"_s));
    // Present but empty is stored as an empty string that is not null, and this is what makes
    // writing produce the destroy element again.
    QVERIFY(!destroy.destroyJid().isNull());
    QVERIFY(destroy.destroyJid().isEmpty());
    // Steps from the IQ to its query and from there to the destroy element, which only has to
    // exist.
    QVERIFY(
        parseXml(written(destroy)).firstChildElement().firstChildElement(u"destroy"_s).isElement());
}

void tst_Muc::roomInfoNumbers_data()
{
    QTest::addColumn<QList<QString>>("values");
    QTest::addColumn<std::optional<uint32_t>>("occupants");

    QTest::newRow("number") << QList<QString> {u"12"_s} << std::optional<uint32_t>(12);
    // The largest number that fits into 32 bits without a sign; the next one, in the row "too
    // large", gives no value.
    QTest::newRow("largest") << QList<QString> {u"4294967295"_s}
                             << std::optional<uint32_t>(4294967295u);
    QTest::newRow("word") << QList<QString> {u"twelve"_s} << std::optional<uint32_t>();
    QTest::newRow("negative") << QList<QString> {u"-1"_s} << std::optional<uint32_t>();
    QTest::newRow("too large") << QList<QString> {u"4294967296"_s} << std::optional<uint32_t>();
    QTest::newRow("empty") << QList<QString> {QString()} << std::optional<uint32_t>();
    // The same field can occur twice in a form. The values are taken in order, so 12 is replaced
    // by 7.
    QTest::newRow("later field wins")
        << QList<QString> {u"12"_s, u"7"_s} << std::optional<uint32_t>(7);
    // A later field that cannot be read does not leave the earlier number standing: "many" clears
    // the 12.
    QTest::newRow("later unusable field clears")
        << QList<QString> {u"12"_s, u"many"_s} << std::optional<uint32_t>();
}

// Each value goes into both numeric fields, the occupants and the history limit, so both are held
// to the same rules. Neither may end among the unknown fields, even when its value could not be
// used.
void tst_Muc::roomInfoNumbers()
{
    QFETCH(QList<QString>, values);
    QFETCH(std::optional<uint32_t>, occupants);

    QList<KorviDataForm::Field> fields;
    for (const auto &value : values) {
        fields.append(field(KorviDataForm::Field::TextSingle, u"muc#roominfo_occupants"_s, value));
        fields.append(field(KorviDataForm::Field::TextSingle, u"muc#maxhistoryfetch"_s, value));
    }
    const auto info = KorviMucRoomInfo::fromDataForm(formWith(fields));
    QVERIFY(info);
    QCOMPARE(info->occupants(), occupants);
    QCOMPARE(info->maxHistoryFetch(), occupants);
    QVERIFY(info->unknownFields().isEmpty());
}

void tst_Muc::roomInfoSubjectChangeable_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<std::optional<bool>>("expected");

    // Booleans can come as text from XML or as true Booleans from a form built in code, so both
    // kinds are covered. Only the lower-case words and the two digits count as text.
    QTest::newRow("true") << QVariant(u"true"_s) << std::optional(true);
    QTest::newRow("1") << QVariant(u"1"_s) << std::optional(true);
    QTest::newRow("boolean true") << QVariant(true) << std::optional(true);
    QTest::newRow("false") << QVariant(u"false"_s) << std::optional(false);
    QTest::newRow("0") << QVariant(u"0"_s) << std::optional(false);
    QTest::newRow("boolean false") << QVariant(false) << std::optional(false);
    QTest::newRow("capitals") << QVariant(u"TRUE"_s) << std::optional<bool>();
    QTest::newRow("other word") << QVariant(u"yes"_s) << std::optional<bool>();
    QTest::newRow("empty") << QVariant() << std::optional<bool>();
    // A list is not converted, even though its only entry would be valid alone.
    QTest::newRow("list") << QVariant(QStringList {u"1"_s}) << std::optional<bool>();
}

// Starts from the opposite of the expected value: expecting true it begins with false, and
// expecting no value it begins with true. A reader that left the member alone would therefore fail
// in all rows.
void tst_Muc::roomInfoSubjectChangeable()
{
    QFETCH(QVariant, value);
    QFETCH(std::optional<bool>, expected);

    // A value set before is replaced, also by "no value".
    KorviMucRoomInfo info;
    info.setSubjectChangeable(!expected.value_or(false));
    // Calls the reading function of the base class, which fills an existing object; fromDataForm()
    // of the class itself returns a new one and could not show that old values are replaced.
    KorviDataFormBase::fromDataForm(
        formWith({field(KorviDataForm::Field::Boolean, u"muc#roominfo_subjectmod"_s, value)}),
        info);
    QCOMPARE(info.subjectChangeable(), expected);
}

void tst_Muc::roomInfoHiddenAndUnknownFields()
{
    // A form made from an empty object holds nothing but its type. That field is used up by the
    // reading and must not turn up as unknown.
    const auto onlyType = KorviMucRoomInfo::fromDataForm(KorviMucRoomInfo().toDataForm());
    QVERIFY(onlyType);
    QCOMPARE(*onlyType, KorviMucRoomInfo());
    QVERIFY(onlyType->unknownFields().isEmpty());

    const auto info = KorviMucRoomInfo::fromDataForm(formWith({
        field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
              u"http://jabber.org/protocol/muc#roominfo"_s),
        // Hidden fields are never members, even with a known var.
        field(KorviDataForm::Field::Hidden, u"muc#roominfo_subject"_s, u"secret"_s),
        field(KorviDataForm::Field::TextSingle, u"MUC#roominfo_subject"_s, u"Shouting"_s),
        field(KorviDataForm::Field::TextSingle, u"muc#roominfo_subject"_s, u"Spells"_s),
        field(KorviDataForm::Field::TextSingle, u"muc#roominfo_pubsub"_s, u"xmpp:x"_s),
    }));
    // The hidden field and the one with capital letters carry other texts, so this value shows
    // which of the three was read. Both rejected ones end among the unknown fields, in front of
    // the one nobody knows.
    QCOMPARE(info->subject(), u"Spells"_s);
    QCOMPARE(keys(info->unknownFields()),
             (QList<QString> {u"muc#roominfo_subject"_s, u"MUC#roominfo_subject"_s,
                              u"muc#roominfo_pubsub"_s}));

    // Unknown fields are never written back.
    QCOMPARE(keys(info->toDataForm().fields()),
             (QList<QString> {u"FORM_TYPE"_s, u"muc#roominfo_subject"_s}));
}

void tst_Muc::roomInfoSerialisation()
{
    using Type = KorviDataForm::Field::Type;
    KorviMucRoomInfo info;
    info.setMaxHistoryFetch(50);
    info.setContactJids({u"crone1@shakespeare.example"_s});
    info.setDescription(u"The place for all good witches!"_s);
    info.setLanguage(u"en"_s);
    // Zero and, below, false are values and have to be written. Only unset members are left out of
    // the form.
    info.setOccupants(0);
    info.setSubject(u"Spells"_s);
    info.setSubjectChangeable(false);
    info.setAvatarHashes({u"a31c4bd04de69663cfd7f424a8453f4674da37ff"_s});
    info.setMessageActivity(4.5);

    const auto form = info.toDataForm();
    QCOMPARE(form.type(), KorviDataForm::Form);
    QCOMPARE(form.formType(), u"http://jabber.org/protocol/muc#roominfo"_s);
    // Lists the keys in the order they are written, together with their types. The order of the
    // setter calls above plays no part in it.
    const QList<std::pair<QString, Type>> expected {
        {u"FORM_TYPE"_s, Type::Hidden},
        {u"muc#maxhistoryfetch"_s, Type::TextSingle},
        {u"muc#roominfo_contactjid"_s, Type::JidMulti},
        {u"muc#roominfo_description"_s, Type::TextSingle},
        {u"muc#roominfo_lang"_s, Type::TextSingle},
        {u"muc#roominfo_occupants"_s, Type::TextSingle},
        {u"muc#roominfo_subject"_s, Type::TextSingle},
        {u"muc#roominfo_subjectmod"_s, Type::Boolean},
        {u"muc#roominfo_avatarhash"_s, Type::TextMulti},
        {u"{urn:xmpp:muc-activity}message-activity"_s, Type::TextSingle},
    };
    QList<std::pair<QString, Type>> actual;
    for (const auto &f : form.fields()) {
        actual.append({f.key(), f.type()});
    }
    QCOMPARE(actual, expected);

    // Through XML and back, every member survives.
    QString xml = written(form);
    // Through XML the numbers and Booleans become text and the lists become several values, so
    // this also tests that the reader accepts what the writer makes of them.
    KorviDataForm parsed;
    parsed.parse(parseXml(xml));
    QCOMPARE(*KorviMucRoomInfo::fromDataForm(parsed), info);

    // Nothing set: only the form type.
    QCOMPARE(keys(KorviMucRoomInfo().toDataForm().fields()), QList<QString> {u"FORM_TYPE"_s});
}

void tst_Muc::roomInfoMessageActivity_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    // The number is written with six significant digits in the shorter of the plain and exponent
    // notations, as printf does for %g. 999999 just fits, and 1000000 needs a seventh digit, so it
    // becomes "1e+06".
    QTest::newRow("half") << 0.5 << u"0.5"_s;
    QTest::newRow("zero") << 0.0 << u"0"_s;
    QTest::newRow("just below a million") << 999999.0 << u"999999"_s;
    QTest::newRow("a million") << 1000000.0 << u"1e+06"_s;
    // Seven digits are one too many: the value is rounded to 1.23457e+06, which reads back as
    // 1234570 and not as 1234567.
    QTest::newRow("seven digits") << 1234567.0 << u"1.23457e+06"_s;
    // Plain notation goes down to an exponent of -4. The next row has -5 and switches to the
    // exponent form.
    QTest::newRow("one ten-thousandth") << 0.0001 << u"0.0001"_s;
    QTest::newRow("below one ten-thousandth") << 0.00001234 << u"1.234e-05"_s;
    QTest::newRow("negative") << -2.25 << u"-2.25"_s;
}

// Works on the single field of the form, whose key has the namespace in braces in front of the
// name.
void tst_Muc::roomInfoMessageActivity()
{
    QFETCH(double, value);
    QFETCH(QString, text);

    KorviMucRoomInfo info;
    info.setMessageActivity(value);
    const auto activity = info.toDataForm().field(u"{urn:xmpp:muc-activity}message-activity"_s);
    QVERIFY(activity);
    QCOMPARE(activity->value().toString(), text);

    const auto readBack = KorviMucRoomInfo::fromDataForm(formWith({*activity}));
    QVERIFY(readBack->messageActivity());
    // Compared with the number the text stands for and not with the original, because writing may
    // have rounded it: 1234567 comes back as 1234570.
    QCOMPARE(*readBack->messageActivity(), text.toDouble());

    const auto word = KorviMucRoomInfo::fromDataForm(
        formWith({field(KorviDataForm::Field::TextSingle, activity->key(), u"busy"_s)}));
    // Text that is not a number leaves the member unset instead of making it 0.
    QVERIFY(!word->messageActivity());
}

void tst_Muc::roomInfoEquality()
{
    KorviMucRoomInfo a;
    a.setSubject(u"Spells"_s);
    a.setOccupants(3);
    auto b = a;
    // Unknown fields take no part in the comparison, so two objects can be equal and still differ
    // in them.
    b.setUnknownFields({field(KorviDataForm::Field::TextSingle, u"x-unknown"_s, u"1"_s)});
    QVERIFY(a == b);

    // A copy is changed on its own.
    b.setOccupants(4);
    // Changing the copy must not reach the original, which still has its 3 occupants while the
    // copy has 4.
    QCOMPARE(a.occupants(), std::optional<uint32_t>(3));
    QVERIFY(!(a == b));

    // Unset and zero are different.
    KorviMucRoomInfo unset;
    KorviMucRoomInfo zero;
    zero.setOccupants(0);
    // A room with no occupants is a statement, a missing number is not, so the two must not
    // compare equal.
    QVERIFY(!(unset == zero));
    // A null and an empty description are alike: both are "not set" on the wire.
    KorviMucRoomInfo emptyDescription;
    emptyDescription.setDescription(u""_s);
    QVERIFY(unset == emptyDescription);
}

// An empty request already contains two fields, the form type and the fixed role "participant",
// since asking for the right to speak is its whole purpose.
void tst_Muc::voiceRequestDefault()
{
    const auto form = KorviMucVoiceRequest().toDataForm();
    QCOMPARE(form.type(), KorviDataForm::Submit);
    QCOMPARE(form.formType(), u"http://jabber.org/protocol/muc#request"_s);
    QCOMPARE(keys(form.fields()), (QList<QString> {u"FORM_TYPE"_s, u"muc#role"_s}));
    QCOMPARE(form.fields().at(1).type(), KorviDataForm::Field::ListSingle);
    QCOMPARE(form.fields().at(1).value().toString(), u"participant"_s);

    // The role is fixed, so reading it back keeps the field among the unknown ones.
    const auto request = KorviMucVoiceRequest::fromDataForm(form);
    QVERIFY(request);
    // The role has no member to be stored in, so it lands among the unknown fields. They are not
    // written back, and the role therefore appears once and not twice in the form made from the
    // object that was read.
    QCOMPARE(keys(request->unknownFields()), QList<QString> {u"muc#role"_s});
    QCOMPARE(keys(request->toDataForm().fields()),
             (QList<QString> {u"FORM_TYPE"_s, u"muc#role"_s}));
}

void tst_Muc::voiceRequestRoundTrip()
{
    KorviMucVoiceRequest request;
    request.setJid(u"hag66@shakespeare.example/pda"_s);
    request.setNick(u"thirdwitch"_s);
    // A refusal is an answer, so false has to be written and read back as false. Leaving it unset
    // would omit the field.
    request.setRequestAllow(false);

    KorviDataForm parsed;
    parsed.parse(parseXml(written(request.toDataForm())));
    QCOMPARE(parsed.type(), KorviDataForm::Submit);
    // The role keeps its place directly after the form type, and the members that were set follow
    // it.
    QCOMPARE(keys(parsed.fields()),
             (QList<QString> {u"FORM_TYPE"_s, u"muc#role"_s, u"muc#jid"_s, u"muc#roomnick"_s,
                              u"muc#request_allow"_s}));
    const auto readBack = KorviMucVoiceRequest::fromDataForm(parsed);
    QCOMPARE(readBack->jid(), request.jid());
    QCOMPARE(readBack->nick(), request.nick());
    QCOMPARE(readBack->requestAllow(), std::optional(false));

    // The form type is the caller's to check: any form is read.
    const auto other = KorviMucVoiceRequest::fromDataForm(
        KorviDataForm(KorviDataForm::Submit,
                      {field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s, u"urn:example:other"_s),
                       field(KorviDataForm::Field::TextSingle, u"muc#roomnick"_s, u"someone"_s)}));
    QVERIFY(other);
    // The form has a foreign type and no role and still gives a request. Whoever handles incoming
    // forms has to compare formType() first.
    QCOMPARE(other->nick(), u"someone"_s);
}

// Reads the three kinds of invitation stanza from fixtures. The mediated ones and the decline are
// inside the user query, while the direct one is an element of its own with its own type.
void tst_Muc::slixmppInvitations()
{
    const auto invite
        = Korvi::Muc::UserQuery::fromDom(readFixture(u"invite.xml"_s).firstChildElement(u"x"_s));
    QVERIFY(invite->invite);
    QCOMPARE(invite->invite->to, u"hecate@shakespeare.example"_s);
    // The sender is absent in this fixture and reads as an empty string, not as an error.
    QVERIFY(invite->invite->from.isEmpty());
    QCOMPARE(invite->invite->reason, u"Hey Hecate, this is the place for all good witches!"_s);
    QVERIFY(!invite->decline);
    QVERIFY(invite->statusCodes.isEmpty());

    const auto decline
        = Korvi::Muc::UserQuery::fromDom(readFixture(u"decline.xml"_s).firstChildElement(u"x"_s));
    QVERIFY(!decline->invite);
    QVERIFY(decline->decline);
    QCOMPARE(decline->decline->to, u"crone1@shakespeare.example"_s);
    QCOMPARE(decline->decline->reason, u"Sorry, I am too busy right now."_s);

    const auto direct = Korvi::Muc::DirectInvitation::fromDom(
        readFixture(u"direct-invitation.xml"_s).firstChildElement(u"x"_s));
    QVERIFY(direct);
    QCOMPARE(direct->jid, u"coven@chat.shakespeare.example"_s);
    QCOMPARE(direct->password, u"cauldronburn"_s);
    QCOMPARE(direct->reason, u"Hey Hecate"_s);
    QVERIFY(!direct->isContinuation);
    QVERIFY(direct->thread.isEmpty());
}

// The stanza can hold more than one x element, so the right one is found by its namespace and not
// by its position. If several match, the last one is used.
void tst_Muc::slixmppStatusCodes()
{
    const auto message = readFixture(u"status-codes.xml"_s);
    QDomElement x;
    for (auto child = message.firstChildElement(u"x"_s); !child.isNull();
         child = child.nextSiblingElement(u"x"_s)) {
        if (child.namespaceURI() == MucUser) {
            x = child;
        }
    }
    QCOMPARE(Korvi::Muc::UserQuery::fromDom(x)->statusCodes, (QList<uint32_t> {104, 170}));
}

void tst_Muc::slixmppVoiceRequests()
{
    // The visitor's request: only the role besides the form type.
    KorviDataForm requestForm;
    // Parses the form found directly under the message; firstDataForm() requires the data form to
    // be its first x element.
    requestForm.parse(firstDataForm(readFixture(u"voice-request.xml"_s)));
    QCOMPARE(requestForm.formType(), KorviMucVoiceRequest().formType());
    const auto request = KorviMucVoiceRequest::fromDataForm(requestForm);
    QVERIFY(request->jid().isEmpty());
    QVERIFY(request->nick().isEmpty());
    QVERIFY(!request->requestAllow());
    QCOMPARE(keys(request->unknownFields()), QList<QString> {u"muc#role"_s});

    // The moderator's approval: slixmpp leaves out field types in submitted forms and writes the
    // Boolean as "1".
    KorviDataForm approvalForm;
    approvalForm.parse(firstDataForm(readFixture(u"voice-approval.xml"_s)));
    const auto approval = KorviMucVoiceRequest::fromDataForm(approvalForm);
    // The fields are found by their keys, so the missing types do no harm, and "1" is read as
    // true.
    QCOMPARE(approval->jid(), u"hag66@shakespeare.example/pda"_s);
    QCOMPARE(approval->nick(), u"thirdwitch"_s);
    QCOMPARE(approval->requestAllow(), std::optional(true));
}

// Reads the same destruction in three ways: as the request of an owner, as the notice sent to the
// occupants, and through the IQ class. The texts have to agree in all of them.
void tst_Muc::slixmppDestroy()
{
    const auto request = Korvi::Private::MucOwnerQuery::fromDom(
        readFixture(u"destroy-request.xml"_s).firstChildElement(u"query"_s));
    QVERIFY(request);
    QVERIFY(!request->form);
    QCOMPARE(
        request->destroy,
        (Korvi::Muc::Destroy {u"darkcave@chat.shakespeare.example"_s, u"Macbeth doth come."_s}));

    const auto notice = readFixture(u"destroy-notice.xml"_s).firstChildElement(u"x"_s);
    // The notice has its destroy element inside the user query and not inside an owner query.
    // Destroy does not check the namespace, so the same reader serves both.
    QCOMPARE(Korvi::Muc::Destroy::fromDom(notice.firstChildElement(u"destroy"_s)),
             request->destroy);
    KorviMucItem item;
    item.parse(notice.firstChildElement(u"item"_s));
    // Both words are "none" in the stanza, so the values are None and not Unspecified: the
    // occupant has lost affiliation and role.
    QCOMPARE(item.affiliation(), KorviMucItem::Affiliation::None);
    QCOMPARE(item.role(), KorviMucItem::Role::None);

    KorviMucOwnerIq iq;
    const auto requestIq = readFixture(u"destroy-request.xml"_s);
    QVERIFY(KorviMucOwnerIq::isMucOwnerIq(requestIq));
    iq.parse(requestIq);
    QCOMPARE(iq.type(), KorviIq::Set);
    QCOMPARE(iq.destroyJid(), u"darkcave@chat.shakespeare.example"_s);
    QCOMPARE(iq.destroyReason(), u"Macbeth doth come."_s);
    // A destruction request contains no form, and the form of a new object stays null.
    QVERIFY(iq.form().isNull());
}

// Compares whole items, so a member that should be unset is checked along with those that are set:
// a ban names an address and an affiliation, a kick a nickname and a role.
void tst_Muc::slixmppAdminQueries()
{
    const auto ban = Korvi::Private::MucAdminQuery::fromDom(
        readFixture(u"admin-ban.xml"_s).firstChildElement(u"query"_s));
    QCOMPARE(ban->items,
             (QList<Korvi::Muc::Item> {{u"earlofcambridge@shakespeare.example"_s,
                                        {},
                                        Affiliation::Outcast,
                                        std::nullopt,
                                        u"Treason"_s,
                                        {}}}));

    const auto kick = Korvi::Private::MucAdminQuery::fromDom(
        readFixture(u"admin-kick.xml"_s).firstChildElement(u"query"_s));
    QCOMPARE(kick->items,
             (QList<Korvi::Muc::Item> {
                 {{}, u"pistol"_s, std::nullopt, Role::None, u"Avaunt, you cullion!"_s, {}}}));

    const auto list = Korvi::Private::MucAdminQuery::fromDom(
        readFixture(u"admin-list.xml"_s).firstChildElement(u"query"_s));
    QCOMPARE(list->items.size(), 3);
    QCOMPARE(list->items[0].affiliation, std::optional(Affiliation::Member));
    QCOMPARE(list->items[1].affiliation, std::optional(Affiliation::Admin));
    QCOMPARE(list->items[2].affiliation, std::optional(Affiliation::Owner));
    QCOMPARE(list->items[2].jid, u"hecate@shakespeare.example"_s);

    // The same stanzas through the older IQ class.
    KorviMucAdminIq iq;
    const auto listIq = readFixture(u"admin-list.xml"_s);
    QVERIFY(KorviMucAdminIq::isMucAdminIq(listIq));
    QVERIFY(!KorviMucOwnerIq::isMucOwnerIq(listIq));
    iq.parse(listIq);
    QCOMPARE(iq.type(), KorviIq::Set);
    QCOMPARE(iq.id(), u"admin3"_s);
    QCOMPARE(iq.to(), u"coven@chat.shakespeare.example"_s);
    QCOMPARE(iq.items().size(), 3);
    // Ties the two readers together: converting each item of the IQ class has to give exactly what
    // the query type read from the same stanza.
    for (qsizetype i = 0; i < 3; ++i) {
        QCOMPARE(Korvi::Private::toMucItem(iq.items()[i]), list->items[i]);
    }
    // Reads into the object that still holds the three items of the list, so the size of one also
    // shows that they were replaced.
    iq.parse(readFixture(u"admin-kick.xml"_s));
    QCOMPARE(iq.items().size(), 1);
    QCOMPARE(iq.items()[0].role(), KorviMucItem::Role::None);
    QCOMPARE(iq.items()[0].nick(), u"pistol"_s);
    QCOMPARE(iq.items()[0].reason(), u"Avaunt, you cullion!"_s);
}

// Reads one item with both types and compares them through toMucItem(), in addition to checking
// the single members against the stanza.
void tst_Muc::slixmppSelfPresence()
{
    const auto x = readFixture(u"self-presence.xml"_s).firstChildElement(u"x"_s);
    KorviMucItem legacy;
    legacy.parse(x.firstChildElement(u"item"_s));
    QCOMPARE(legacy.affiliation(), KorviMucItem::Affiliation::Owner);
    QCOMPARE(legacy.role(), KorviMucItem::Role::Moderator);
    QCOMPARE(legacy.jid(), u"crone1@shakespeare.example/desktop"_s);
    QCOMPARE(legacy.actor(), u"wiccarocks@shakespeare.example"_s);
    QCOMPARE(legacy.reason(), u"Founder"_s);

    const auto item = Korvi::Muc::Item::fromDom(x.firstChildElement(u"item"_s));
    QCOMPARE(*item, Korvi::Private::toMucItem(legacy));
    QCOMPARE(Korvi::Muc::UserQuery::fromDom(x)->statusCodes, (QList<uint32_t> {110, 201}));
}

void tst_Muc::slixmppJoinHistory()
{
    const auto join = readFixture(u"join-history.xml"_s).firstChildElement(u"x"_s);
    const auto history = Korvi::Muc::HistoryOptions::fromDom(join.firstChildElement(u"history"_s));
    QCOMPARE(history->maxChars, std::optional(65000));
    QCOMPARE(history->maxStanzas, std::optional(20));
    QCOMPARE(history->seconds, std::optional(180));
    // Second 0 is 1970-01-01T00:00:00Z. The comparison is made on the moment in time, so it does
    // not depend on how the text was written.
    QCOMPARE(history->since, std::optional(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)));
}

// Reads the submitted configuration with the query type and with the IQ class. Only the form may
// be found; in the IQ class the two destruction texts have to stay null, because an empty one
// would already mean a destruction.
void tst_Muc::slixmppOwnerConfiguration()
{
    const auto query = Korvi::Private::MucOwnerQuery::fromDom(
        readFixture(u"owner-config.xml"_s).firstChildElement(u"query"_s));
    QVERIFY(query->form);
    QVERIFY(!query->destroy);
    QCOMPARE(query->form->type(), KorviDataForm::Submit);
    QCOMPARE(query->form->formType(), u"http://jabber.org/protocol/muc#roomconfig"_s);
    QCOMPARE(query->form->fieldValue(u"muc#roomconfig_roomname")->toString(), u"A Dark Cave"_s);

    KorviMucOwnerIq iq;
    iq.parse(readFixture(u"owner-config.xml"_s));
    QCOMPARE(iq.form().formType(), u"http://jabber.org/protocol/muc#roomconfig"_s);
    QCOMPARE(iq.form().fields().size(), 3);
    QVERIFY(iq.destroyJid().isNull());
    QVERIFY(iq.destroyReason().isNull());
}

// The form is inside the answer to an information request, so the search starts from the query and
// not from the stanza.
void tst_Muc::slixmppRoomInfo()
{
    const auto query = readFixture(u"roominfo.xml"_s).firstChildElement(u"query"_s);
    KorviDataForm form;
    form.parse(firstDataForm(query));
    QCOMPARE(form.formType(), KorviMucRoomInfo().formType());

    const auto info = KorviMucRoomInfo::fromDataForm(form);
    QCOMPARE(info->maxHistoryFetch(), std::optional<uint32_t>(50));
    QCOMPARE(
        info->contactJids(),
        (QList<QString> {u"crone1@shakespeare.example"_s, u"wiccarocks@shakespeare.example"_s}));
    QCOMPARE(info->description(), u"The place for all good witches!"_s);
    QCOMPARE(info->language(), u"en"_s);
    QCOMPARE(info->occupants(), std::optional<uint32_t>(3));
    QCOMPARE(info->subject(), u"Spells"_s);
    QCOMPARE(info->subjectChangeable(), std::optional(true));
    QCOMPARE(info->avatarHashes(), QList<QString> {u"a31c4bd04de69663cfd7f424a8453f4674da37ff"_s});
    QCOMPARE(info->messageActivity(), std::optional(4.5));
    // The one field without a member of its own is kept here, while the fields read above are not
    // listed again.
    QCOMPARE(keys(info->unknownFields()), QList<QString> {u"muc#roominfo_pubsub"_s});
}

// Builds a list of stanzas, passes it to the Python reader as a JSON array and compares the JSON
// it returns entry by entry. Results are found by position, so the list of stanzas and the checks
// have to be changed together.
void tst_Muc::slixmppReadsKorviOutput()
{
    // Korvi writes stanzas around its payloads, slixmpp reads them, and what slixmpp makes of
    // them must be what Korvi meant.
    auto stanza = [](const QString &kind, const QString &type,
                     const std::function<void(QXmlStreamWriter *)> &payload) {
        // Adds the stanza around a payload: name, namespace, a type only if one is given, and the
        // room as the receiver. The payload function writes its children before the element is
        // closed.
        return writtenBy([&](QXmlStreamWriter *w) {
            w->writeStartElement(kind);
            w->writeDefaultNamespace(u"jabber:client"_s);
            if (!type.isEmpty()) {
                w->writeAttribute(u"type"_s, type);
            }
            w->writeAttribute(u"to"_s, u"coven@chat.shakespeare.example"_s);
            payload(w);
            w->writeEndElement();
        });
    };

    Korvi::Muc::UserQuery userQuery;
    userQuery.statusCodes = {110, 201, 110};
    userQuery.invite = Korvi::Muc::Invite {u"hecate@shakespeare.example"_s,
                                           u"crone1@shakespeare.example/desktop"_s, u"Come"_s};
    userQuery.password = u"cauldronburn"_s;

    Korvi::Muc::UserQuery declineQuery;
    declineQuery.decline = Korvi::Muc::Decline {u"crone1@shakespeare.example"_s, {}, u"Busy"_s};

    const Korvi::Muc::DirectInvitation direct {
        u"coven@chat.shakespeare.example"_s, {}, u"Hi"_s, true, u"e0ffe42b28561960c6b1"_s};

    KorviMucVoiceRequest voice;
    voice.setJid(u"hag66@shakespeare.example/pda"_s);
    voice.setNick(u"thirdwitch"_s);
    voice.setRequestAllow(true);

    KorviMucItem legacyItem;
    legacyItem.setAffiliation(KorviMucItem::Affiliation::Owner);
    legacyItem.setRole(KorviMucItem::Role::Moderator);
    legacyItem.setJid(u"crone1@shakespeare.example/desktop"_s);
    legacyItem.setActor(u"wiccarocks@shakespeare.example"_s);
    legacyItem.setReason(u"Founder"_s);
    const Korvi::Muc::Destroy destroy {u"darkcave@chat.shakespeare.example"_s, u"Macbeth"_s};

    Korvi::Muc::HistoryOptions history;
    history.maxStanzas = 20;
    history.since = QDateTime(QDate(2002, 10, 13), QTime(23, 58, 37), Qt::UTC);

    const Korvi::Private::MucAdminQuery admin {{
        {u"hag66@shakespeare.example"_s, {}, Affiliation::Member, {}, {}, {}},
        {{}, u"pistol"_s, {}, Role::None, u"Avaunt"_s, {}},
    }};
    const Korvi::Private::MucOwnerQuery owner {std::nullopt, destroy};

    KorviMucRoomInfo info;
    info.setOccupants(3);
    info.setSubjectChangeable(true);
    info.setContactJids({u"crone1@shakespeare.example"_s, u"wiccarocks@shakespeare.example"_s});
    info.setMessageActivity(0.5);

    KorviMucAdminIq adminIq;
    adminIq.setType(KorviIq::Set);
    adminIq.setTo(u"coven@chat.shakespeare.example"_s);
    // The null item is there to be dropped: slixmpp must see one item, not two.
    adminIq.setItems({legacyItem, KorviMucItem()});

    KorviMucOwnerIq destroyIq;
    destroyIq.setType(KorviIq::Set);
    destroyIq.setTo(u"coven@chat.shakespeare.example"_s);
    // The form is set on purpose next to a destruction reason. The reason wins, and slixmpp must
    // not find a form in this request.
    destroyIq.setForm(voice.toDataForm());
    destroyIq.setDestroyReason(u"Macbeth doth come."_s);

    KorviMucOwnerIq configIq;
    configIq.setType(KorviIq::Set);
    configIq.setTo(u"coven@chat.shakespeare.example"_s);
    configIq.setForm(KorviDataForm(
        KorviDataForm::Submit,
        {field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
               u"http://jabber.org/protocol/muc#roomconfig"_s),
         field(KorviDataForm::Field::TextSingle, u"muc#roomconfig_roomname"_s, u"A Dark Cave"_s)}));

    // The first three entries are complete IQs that write their own stanza element; the others are
    // payloads wrapped by the lambda above. The checks below rely on this order.
    const QStringList stanzas {
        written(adminIq),
        written(destroyIq),
        written(configIq),
        stanza(u"message"_s, {}, [&](auto *w) { userQuery.toXml(w); }),
        stanza(u"message"_s, {}, [&](auto *w) { declineQuery.toXml(w); }),
        stanza(u"message"_s, {}, [&](auto *w) { direct.toXml(w); }),
        stanza(u"message"_s, {}, [&](auto *w) { voice.toDataForm().toXml(w); }),
        stanza(u"presence"_s, {},
               [&](QXmlStreamWriter *w) {
                   // Puts an item, a status code and a destruction into one user query by hand,
                   // since UserQuery is not used for items or destructions. The two values write
                   // themselves and take the namespace of the element opened here.
                   Korvi::Private::XmlWriter xml(w);
                   xml.writeStartElement(u"x", MucUser);
                   legacyItem.toXml(w);
                   xml.write(Korvi::Private::Element {
                       u"status", {}, Korvi::Private::Attribute {u"code", 110}});
                   destroy.toXml(w);
                   xml.writeEndElement();
               }),
        stanza(u"presence"_s, {},
               [&](QXmlStreamWriter *w) {
                   // Builds the join element with its password and history limits, in the plain
                   // namespace and not the user one.
                   Korvi::Private::XmlWriter xml(w);
                   xml.writeStartElement(u"x", u"http://jabber.org/protocol/muc");
                   xml.writeTextOrEmptyElement(u"password", u"cauldronburn");
                   history.toXml(w);
                   xml.writeEndElement();
               }),
        stanza(u"iq"_s, u"set"_s, [&](auto *w) { admin.toXml(w); }),
        stanza(u"iq"_s, u"set"_s, [&](auto *w) { owner.toXml(w); }),
        stanza(u"iq"_s, u"result"_s,
               [&](QXmlStreamWriter *w) {
                   Korvi::Private::XmlWriter xml(w);
                   xml.writeStartElement(u"query", u"http://jabber.org/protocol/disco#info");
                   info.toDataForm().toXml(w);
                   xml.writeEndElement();
               }),
    };

    QProcess python;
    python.start(u"/usr/bin/python3"_s, {KorviTest::dataPath(u"muc/read_with_slixmpp.py"_s)});
    QVERIFY2(python.waitForStarted(10000), "cannot start /usr/bin/python3");
    python.write(QJsonDocument(QJsonArray::fromStringList(stanzas)).toJson());
    // Ends the input, so that a reader waiting for the end of the data can start its work.
    python.closeWriteChannel();
    QVERIFY2(python.waitForFinished(60000), "slixmpp reader did not finish");
    // A failure in the script shows its error output as the message of the test, which is
    // otherwise lost.
    QVERIFY2(python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0,
             python.readAllStandardError().constData());
    auto results = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    // Checked before any entry is used: with a missing result the positions below would point at
    // the wrong stanza.
    QCOMPARE(results.size(), stanzas.size());

    // The older IQs: the null item is not written, a destruction request carries no form.
    const auto adminIqItems = results[0].toObject()[u"admin_items"].toArray();
    QCOMPARE(adminIqItems.size(), 1);
    QCOMPARE(adminIqItems[0].toObject()[u"affiliation"].toString(), u"owner"_s);
    QCOMPARE(adminIqItems[0].toObject()[u"role"].toString(), u"moderator"_s);
    QCOMPARE(adminIqItems[0].toObject()[u"actor"].toString(), u"wiccarocks@shakespeare.example"_s);
    QCOMPARE(results[0].toObject()[u"type"].toString(), u"set"_s);
    const auto destroySeen = results[1].toObject()[u"owner"].toObject();
    QVERIFY(!destroySeen.contains(u"form"));
    QCOMPARE(destroySeen[u"destroy"].toObject()[u"reason"].toString(), u"Macbeth doth come."_s);
    // The address was never set, and a JSON value that is missing or null converts to a null
    // string, which equals the expected one.
    QCOMPARE(destroySeen[u"destroy"].toObject()[u"jid"].toString(), QString());
    const auto configSeen = results[2].toObject()[u"owner"].toObject();
    QVERIFY(!configSeen.contains(u"destroy"));
    // Entry 0 is the form type, so the room name is entry 1, given as key, type and value.
    QCOMPARE(configSeen[u"form"].toObject()[u"fields"].toArray()[1].toArray(),
             (QJsonArray {u"muc#roomconfig_roomname"_s, u"text-single"_s, u"A Dark Cave"_s}));
    // Drops the three IQs that were just checked. From here on index 0 is the invitation, and the
    // indexes 0 to 8 cover the nine wrapped stanzas.
    for (int i = 0; i < 3; ++i) {
        results.removeFirst();
    }

    // Mediated invitation with status codes and password.
    const auto user = results[0].toObject()[u"muc_user"].toObject();
    // Both views are compared because they differ: the list keeps the repeated 110 and the order,
    // while the set holds 110 and 201 once each.
    QCOMPARE(user[u"status_codes"].toArray(), (QJsonArray {110, 201, 110}));
    QCOMPARE(user[u"status_code_set"].toArray(), (QJsonArray {110, 201}));
    const auto invite = user[u"invite"].toObject();
    QCOMPARE(invite[u"to"].toString(), u"hecate@shakespeare.example"_s);
    QCOMPARE(invite[u"from"].toString(), u"crone1@shakespeare.example/desktop"_s);
    QCOMPARE(invite[u"reason"].toString(), u"Come"_s);
    QCOMPARE(user[u"password"].toString(), u"cauldronburn"_s);

    const auto decline = results[1].toObject()[u"muc_user"].toObject()[u"decline"].toObject();
    QCOMPARE(decline[u"to"].toString(), u"crone1@shakespeare.example"_s);
    QCOMPARE(decline[u"reason"].toString(), u"Busy"_s);

    const auto directSeen = results[2].toObject()[u"direct_invitation"].toObject();
    QCOMPARE(directSeen[u"jid"].toString(), u"coven@chat.shakespeare.example"_s);
    QCOMPARE(directSeen[u"reason"].toString(), u"Hi"_s);
    // No password was given, so the attribute must be absent and not appear as some text. The
    // continuation is seen as the word "true".
    QCOMPARE(directSeen[u"password"].toString(), QString());
    QCOMPARE(directSeen[u"continue"].toString(), u"true"_s);
    QCOMPARE(directSeen[u"thread"].toString(), u"e0ffe42b28561960c6b1"_s);

    // Voice request: the form's fields with their types and values.
    const auto voiceForm = results[3].toObject()[u"form"].toObject();
    QCOMPARE(voiceForm[u"type"].toString(), u"submit"_s);
    const auto voiceFields = voiceForm[u"fields"].toArray();
    // The form type, the fixed role and the three members that were set.
    QCOMPARE(voiceFields.size(), 5);
    QCOMPARE(voiceFields[0].toArray()[0].toString(), u"FORM_TYPE"_s);
    // Taken apart by index because this value arrives as a list with one entry, unlike the single
    // values of the fields after it.
    QCOMPARE(voiceFields[0].toArray()[2].toArray(),
             QJsonArray {u"http://jabber.org/protocol/muc#request"_s});
    QCOMPARE(voiceFields[1].toArray(),
             (QJsonArray {u"muc#role"_s, u"list-single"_s, u"participant"_s}));
    QCOMPARE(voiceFields[2].toArray(),
             (QJsonArray {u"muc#jid"_s, u"jid-single"_s, u"hag66@shakespeare.example/pda"_s}));
    QCOMPARE(voiceFields[3].toArray(),
             (QJsonArray {u"muc#roomnick"_s, u"text-single"_s, u"thirdwitch"_s}));
    QCOMPARE(voiceFields[4].toArray()[0].toString(), u"muc#request_allow"_s);
    QCOMPARE(voiceFields[4].toArray()[1].toString(), u"boolean"_s);
    QCOMPARE(voiceFields[4].toArray()[2].toBool(), true);

    // Occupant presence: the older item, a status code and the destruction notice.
    const auto presenceUser = results[4].toObject()[u"muc_user"].toObject();
    const auto item = presenceUser[u"item"].toObject();
    // The legacy item is written inside an element opened by other code, so these values also show
    // that it took on the namespace slixmpp expects there.
    QCOMPARE(item[u"affiliation"].toString(), u"owner"_s);
    QCOMPARE(item[u"role"].toString(), u"moderator"_s);
    QCOMPARE(item[u"jid"].toString(), u"crone1@shakespeare.example/desktop"_s);
    QCOMPARE(item[u"actor"].toString(), u"wiccarocks@shakespeare.example"_s);
    QCOMPARE(item[u"reason"].toString(), u"Founder"_s);
    QCOMPARE(presenceUser[u"status_codes"].toArray(), QJsonArray {110});
    QCOMPARE(presenceUser[u"destroy"].toObject()[u"jid"].toString(),
             u"darkcave@chat.shakespeare.example"_s);
    QCOMPARE(presenceUser[u"destroy"].toObject()[u"reason"].toString(), u"Macbeth"_s);

    // Join with history limits.
    const auto join = results[5].toObject()[u"join"].toObject();
    QCOMPARE(join[u"password"].toString(), u"cauldronburn"_s);
    const auto historySeen = join[u"history"].toObject();
    QCOMPARE(historySeen[u"maxstanzas"].toString(), u"20"_s);
    // The limits that were not set have to be missing from the stanza. Written as 0 they would be
    // limits of their own.
    QVERIFY(historySeen[u"maxchars"].isNull());
    QVERIFY(historySeen[u"seconds"].isNull());
    // The time is written in UTC and without milliseconds, because there are none.
    QCOMPARE(historySeen[u"since"].toString(), u"2002-10-13T23:58:37Z"_s);

    // Admin and owner queries.
    const auto adminItems = results[6].toObject()[u"admin_items"].toArray();
    // Each item has only what its action needs: an address with an affiliation, or a nickname with
    // a role and a reason.
    QCOMPARE(adminItems.size(), 2);
    QCOMPARE(adminItems[0].toObject()[u"affiliation"].toString(), u"member"_s);
    QCOMPARE(adminItems[0].toObject()[u"jid"].toString(), u"hag66@shakespeare.example"_s);
    QCOMPARE(adminItems[1].toObject()[u"role"].toString(), u"none"_s);
    QCOMPARE(adminItems[1].toObject()[u"nick"].toString(), u"pistol"_s);
    QCOMPARE(adminItems[1].toObject()[u"reason"].toString(), u"Avaunt"_s);
    const auto ownerSeen = results[7].toObject()[u"owner"].toObject();
    QCOMPARE(ownerSeen[u"destroy"].toObject()[u"jid"].toString(),
             u"darkcave@chat.shakespeare.example"_s);
    // The owner query was built with an unset form, so nothing but the destruction may arrive.
    QVERIFY(!ownerSeen.contains(u"form"));

    // Room information.
    const auto infoFields = results[8].toObject()[u"form"].toObject()[u"fields"].toArray();
    // The form type and the four members that were set. Their order is the one the class writes,
    // with the contacts before the occupants, although the occupants were set first.
    QCOMPARE(infoFields.size(), 5);
    QCOMPARE(infoFields[1].toArray(),
             (QJsonArray {u"muc#roominfo_contactjid"_s, u"jid-multi"_s,
                          QJsonArray {u"crone1@shakespeare.example"_s,
                                      u"wiccarocks@shakespeare.example"_s}}));
    QCOMPARE(infoFields[2].toArray(),
             (QJsonArray {u"muc#roominfo_occupants"_s, u"text-single"_s, u"3"_s}));
    QCOMPARE(infoFields[3].toArray()[0].toString(), u"muc#roominfo_subjectmod"_s);
    QCOMPARE(infoFields[3].toArray()[2].toBool(), true);
    QCOMPARE(
        infoFields[4].toArray(),
        (QJsonArray {u"{urn:xmpp:muc-activity}message-activity"_s, u"text-single"_s, u"0.5"_s}));
}

QTEST_GUILESS_MAIN(tst_Muc)
#include "tst_muc.moc"
