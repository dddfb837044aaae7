// SPDX-License-Identifier: LGPL-2.1-or-later
// The elements of the small entity services: entity time, software version, push enablement,
// external services and contact addresses, read from wire examples wrapped in real IQs and
// written back.

#include "korvicontactaddresses.h"
#include "korvientitytimeiq.h"
#include "korviexternalservicediscoveryiq.h"
#include "korvipushenableiq.h"
#include "korvitestsupport.h"
#include "korviversioniq.h"
#include "korvixmlwriter_p.h"

#include <QTest>
#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;

// Makes these optionals usable as column types of a test table. A row's value has to have exactly
// the declared type, and QFETCH reads it back by that type.
Q_DECLARE_METATYPE(std::optional<quint16>)
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(std::optional<KorviExternalService::Action>)
Q_DECLARE_METATYPE(std::optional<KorviExternalService::Transport>)

namespace {

// Returns the root of the serialised IQ after parsing it again. The tests thus see resolved
// namespaces and real attributes, as a receiver would, instead of comparing strings that depend on
// quoting and order.
QDomElement written(const KorviIq &iq)
{
    return xmlToDom(QString::fromUtf8(Korvi::Private::serializeXml(iq)));
}

// A service is written inside an IQ, so it is taken out again in two steps: from the IQ to
// "services", and from there to the first "service".
QDomElement writtenService(const KorviExternalService &service)
{
    KorviExternalServiceDiscoveryIq iq;
    iq.addExternalService(service);
    return written(iq).firstChildElement().firstChildElement();
}

// Reads into a fresh object, so members that parse() leaves alone show their defaults. Tests about
// keeping or replacing earlier values call parse() on an existing object instead.
template<typename Iq> Iq parsed(const QString &xml)
{
    Iq iq;
    iq.parse(xmlToDom(xml));
    return iq;
}

QStringList attributeNames(const QDomElement &element)
{
    QStringList names;
    const auto attributes = element.attributes();
    for (int i = 0; i < attributes.size(); ++i) {
        names.append(attributes.item(i).nodeName());
    }
    // A DOM attribute map has no dependable order, so the names are sorted and the expected lists
    // are in alphabetical order.
    names.sort();
    return names;
}

// With the defaults this is a form that the contact address reader accepts. The last two
// parameters each spoil one condition, the field type or the value of FORM_TYPE, so that a
// rejection has a single cause.
KorviDataForm serverInfoForm(const QList<KorviDataForm::Field> &fields, bool hiddenType = true,
                             const QString &formType = u"http://jabber.org/network/serverinfo"_s)
{
    KorviDataForm form(KorviDataForm::Result);
    form.appendField(KorviDataForm::Field(hiddenType ? KorviDataForm::Field::Hidden
                                                     : KorviDataForm::Field::TextSingle,
                                          u"FORM_TYPE"_s, formType));
    for (const auto &field : fields) {
        form.appendField(KorviDataForm::Field(field));
    }
    return form;
}

} // namespace

// Each test builds its own objects and needs no network, so they don't depend on one another or on
// order. A slot ending in _data fills the table for the slot of the same name, which then runs
// once per row.
class tst_EntityElements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entityTimeRead_data();
    void entityTimeRead();
    void entityTimeWritten_data();
    void entityTimeWritten();
    void entityTimeRecognised();

    void versionReadAndWritten();
    void versionRecognised();

    void pushWritten();
    void pushRead_data();
    void pushRead();
    void pushRecognised_data();
    void pushRecognised();

    void externalServiceAttributes_data();
    void externalServiceAttributes();
    void externalServiceWritten();
    void externalServicesPayload();
    void externalServiceRecognised_data();
    void externalServiceRecognised();

    void contactAddressesRead();
    void contactAddressesWrongFields();
    void contactAddressesOtherForms_data();
    void contactAddressesOtherForms();
    void contactAddressesWritten();
};

void tst_EntityElements::entityTimeRead_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("tzo");
    QTest::addColumn<QDateTime>("utc");

    // The moment most rows share, so that they differ only in how it is written. The offset row,
    // for example, has 23:28:35 at +05:30, and five and a half hours less is 17:58:35 UTC.
    const QDateTime utc(QDate(2006, 12, 19), QTime(17, 58, 35), Qt::UTC);
    QTest::newRow("XEP example")
        << u"<time xmlns='urn:xmpp:time'><tzo>-06:00</tzo><utc>2006-12-19T17:58:35Z</utc></time>"_s
        << -6 * 3600 << utc;
    QTest::newRow("Z and milliseconds")
        << u"<time xmlns='urn:xmpp:time'><tzo>Z</tzo><utc>2006-12-19T17:58:35.250Z</utc></time>"_s
        << 0 << utc.addMSecs(250);
    QTest::newRow("offset in the time is converted to UTC")
        << u"<time xmlns='urn:xmpp:time'><tzo>+05:30</tzo>"
           "<utc>2006-12-19T23:28:35+05:30</utc></time>"_s
        << 5 * 3600 + 30 * 60 << utc;
    QTest::newRow("no tzo")
        << u"<time xmlns='urn:xmpp:time'><utc>2006-12-19T17:58:35Z</utc></time>"_s << 0 << utc;
    // Unreadable text is no failure: the offset falls back to 0 and the time is invalid. A caller
    // can't tell a bad offset from UTC by the number alone.
    QTest::newRow("malformed") << u"<time xmlns='urn:xmpp:time'><tzo>east</tzo>"
                                  "<utc>yesterday</utc></time>"_s
                               << 0 << QDateTime();
    QTest::newRow("empty request") << u"<time xmlns='urn:xmpp:time'/>"_s << 0 << QDateTime();
    // parse() goes by the element here and doesn't check the namespace. That check belongs to
    // isEntityTimeIq(), which rejects this same namespace in entityTimeRecognised().
    QTest::newRow("other namespace is read too")
        << u"<time xmlns='urn:other'><tzo>-05:00</tzo></time>"_s << -5 * 3600 << QDateTime();
    QTest::newRow("no payload") << QString() << 0 << QDateTime();
}

void tst_EntityElements::entityTimeRead()
{
    QFETCH(QString, payload);
    QFETCH(int, tzo);
    QFETCH(QDateTime, utc);

    auto iq = parsed<KorviEntityTimeIq>(
        u"<iq xmlns='jabber:client' type='result' id='t1' from='juliet@capulet.com/balcony'>"_s
        + payload + u"</iq>"_s);
    QCOMPARE(iq.type(), KorviIq::Result);
    QCOMPARE(iq.id(), u"t1"_s);
    QCOMPARE(iq.tzo(), tzo);
    // Rows without a readable time expect a default QDateTime; two invalid ones compare equal, so
    // this line serves both cases.
    QCOMPARE(iq.utc(), utc);
    // An invalid QDateTime isn't in UTC, so the time spec means something only when there is a
    // time.
    if (utc.isValid()) {
        QCOMPARE(iq.utc().timeSpec(), Qt::UTC);
    }

    // Parsing again overwrites both members.
    iq.parse(xmlToDom(u"<iq type='result' id='t2'/>"_s));
    QCOMPARE(iq.tzo(), 0);
    QVERIFY(!iq.utc().isValid());
}

void tst_EntityElements::entityTimeWritten_data()
{
    QTest::addColumn<int>("tzo");
    QTest::addColumn<QDateTime>("utc");
    QTest::addColumn<QString>("tzoText");
    QTest::addColumn<QString>("utcText");

    const QDateTime utc(QDate(2024, 3, 1), QTime(8, 5, 9), Qt::UTC);
    QTest::newRow("two hours east") << 7200 << utc << u"+02:00"_s << u"2024-03-01T08:05:09Z"_s;
    QTest::newRow("UTC") << 0 << utc << u"Z"_s << u"2024-03-01T08:05:09Z"_s;
    // Minus 12600 seconds. The minutes have to be taken from the absolute value, as a plain
    // division and remainder would give them a minus sign of their own.
    QTest::newRow("minus three and a half hours")
        << -(3 * 3600 + 30 * 60) << utc << u"-03:30"_s << u"2024-03-01T08:05:09Z"_s;
    // Seven milliseconds need leading zeros: ".007", not ".7", which would read as 700.
    QTest::newRow("milliseconds") << 0 << utc.addMSecs(7) << u"Z"_s
                                  << u"2024-03-01T08:05:09.007Z"_s;
    // The offset is 3659 seconds. The text has only hours and minutes, so the last 59 seconds are
    // cut off, not rounded up to +01:01.
    QTest::newRow("seconds of the offset dropped")
        << 3600 + 59 << utc << u"+01:00"_s << u"2024-03-01T08:05:09Z"_s;
}

void tst_EntityElements::entityTimeWritten()
{
    QFETCH(int, tzo);
    QFETCH(QDateTime, utc);
    QFETCH(QString, tzoText);
    QFETCH(QString, utcText);

    KorviEntityTimeIq iq;
    // The type decides what is written: only as an answer does the IQ carry its two children, as
    // entityTimeRecognised() shows for a request.
    iq.setType(KorviIq::Result);
    iq.setTo(u"romeo@montague.net/orchard"_s);
    iq.setTzo(tzo);
    iq.setUtc(utc);
    const auto time = written(iq).firstChildElement();
    QCOMPARE(time.tagName(), u"time"_s);
    QCOMPARE(time.namespaceURI(), u"urn:xmpp:time"_s);
    QCOMPARE(KorviTest::childTagNames(time), QStringList({u"tzo"_s, u"utc"_s}));
    QCOMPARE(time.firstChildElement(u"tzo"_s).namespaceURI(), u"urn:xmpp:time"_s);
    QCOMPARE(time.firstChildElement(u"tzo"_s).text(), tzoText);
    QCOMPARE(time.firstChildElement(u"utc"_s).text(), utcText);

    // What is written reads back.
    const auto reread
        = parsed<KorviEntityTimeIq>(QString::fromUtf8(Korvi::Private::serializeXml(iq)));
    QCOMPARE(reread.utc(), utc);
    // Takes off what the text can't hold: 3659 - 59 = 3600. The remainder has the sign of the
    // offset, so negative values are cut towards zero as well; -12600 is a whole number of minutes
    // and stays as it is.
    QCOMPARE(reread.tzo(), tzo - tzo % 60);
}

void tst_EntityElements::entityTimeRecognised()
{
    // A request is an empty "time" element, even with an offset set.
    KorviEntityTimeIq request;
    // A value that would appear in an answer, set to show that a request leaves it out.
    request.setTzo(3600);
    const auto element = written(request);
    QCOMPARE(element.attribute(u"type"_s), u"get"_s);
    QCOMPARE(KorviTest::canonicalXml(element.firstChildElement()),
             KorviTest::canonicalXml(xmlToDom(u"<time xmlns='urn:xmpp:time'/>"_s)));
    QVERIFY(KorviEntityTimeIq::isEntityTimeIq(element));
    // Two IQs made one after the other get different ids, which answers need in order to be
    // matched to their requests.
    QVERIFY(KorviEntityTimeIq().id() != request.id());

    // Only the first child counts as the payload, so a "time" element behind another one is not
    // recognised.
    QVERIFY(!KorviEntityTimeIq::isEntityTimeIq(xmlToDom(
        u"<iq type='get'><ping xmlns='urn:xmpp:ping'/><time xmlns='urn:xmpp:time'/></iq>"_s)));
    QVERIFY(!KorviEntityTimeIq::isEntityTimeIq(
        xmlToDom(u"<iq type='get'><time xmlns='urn:other'/></iq>"_s)));
    QVERIFY(KorviEntityTimeIq::checkIqType(u"time"_s, u"urn:xmpp:time"_s));
    // Names and namespaces are compared exactly: neither another letter case nor a version suffix
    // matches.
    QVERIFY(!KorviEntityTimeIq::checkIqType(u"Time"_s, u"urn:xmpp:time"_s));
    QVERIFY(!KorviEntityTimeIq::checkIqType(u"time"_s, u"urn:xmpp:time:0"_s));
}

void tst_EntityElements::versionReadAndWritten()
{
    const auto iq = parsed<KorviVersionIq>(
        u"<iq xmlns='jabber:client' type='result' from='juliet@capulet.com/balcony' id='v1'>"
        "<query xmlns='jabber:iq:version'><name>Exodus</name><version>0.7.0.4</version>"
        "<os>Windows-XP 5.01.2600</os></query></iq>"_s);
    QCOMPARE(iq.type(), KorviIq::Result);
    QCOMPARE(iq.from(), u"juliet@capulet.com/balcony"_s);
    QCOMPARE(iq.name(), u"Exodus"_s);
    QCOMPARE(iq.version(), u"0.7.0.4"_s);
    QCOMPARE(iq.os(), u"Windows-XP 5.01.2600"_s);

    // Written back with os before version.
    const auto query = written(iq).firstChildElement();
    QCOMPARE(query.namespaceURI(), u"jabber:iq:version"_s);
    QCOMPARE(KorviTest::childTagNames(query), QStringList({u"name"_s, u"os"_s, u"version"_s}));
    QCOMPARE(query.firstChildElement(u"os"_s).namespaceURI(), u"jabber:iq:version"_s);

    // Empty strings are left out.
    auto withoutVersion = iq;
    withoutVersion.setVersion({});
    QCOMPARE(KorviTest::childTagNames(written(withoutVersion).firstChildElement()),
             QStringList({u"name"_s, u"os"_s}));
    QCOMPARE(iq.version(), u"0.7.0.4"_s);

    // Without a query every member reads empty.
    const auto empty = parsed<KorviVersionIq>(u"<iq type='result' id='v2'/>"_s);
    QVERIFY(empty.name().isEmpty() && empty.os().isEmpty() && empty.version().isEmpty());
}

void tst_EntityElements::versionRecognised()
{
    KorviVersionIq request;
    request.setTo(u"capulet.com"_s);
    const auto element = written(request);
    QCOMPARE(element.attribute(u"type"_s), u"get"_s);
    // A request has the "query" element but nothing in it, since name, system and version are all
    // unset.
    QVERIFY(element.firstChildElement().firstChildElement().isNull());
    QVERIFY(KorviVersionIq::isVersionIq(element));
    // Neither the element's name nor its type plays a part.
    QVERIFY(KorviVersionIq::isVersionIq(
        xmlToDom(u"<message type='error'><query xmlns='jabber:iq:version'/></message>"_s)));
    QVERIFY(!KorviVersionIq::isVersionIq(
        xmlToDom(u"<iq type='get'><x xmlns='urn:x'/><query xmlns='jabber:iq:version'/></iq>"_s)));
    QVERIFY(KorviVersionIq::checkIqType(u"query"_s, u"jabber:iq:version"_s));
    QVERIFY(!KorviVersionIq::checkIqType(u"query"_s, u"jabber:iq:roster"_s));
    // The static tag and checkIqType() name the same element; code that registers or looks up by
    // either must find the same one.
    QVERIFY(KorviVersionIq::PayloadXmlTag == std::pair(u"query"_s, u"jabber:iq:version"_s));
}

void tst_EntityElements::pushWritten()
{
    // A new IQ disables with empty, present attributes.
    KorviPushEnableIq iq;
    // Read with no setter called. Both attributes are present though empty, so a receiver can't
    // take their presence as a sign that a service was named.
    auto payload = written(iq).firstChildElement();
    QCOMPARE(payload.tagName(), u"disable"_s);
    QCOMPARE(payload.namespaceURI(), u"urn:xmpp:push:0"_s);
    QCOMPARE(attributeNames(payload), QStringList({u"jid"_s, u"node"_s}));
    QVERIFY(payload.firstChildElement().isNull());

    KorviDataForm options(KorviDataForm::Submit);
    options.appendField(
        KorviDataForm::Field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
                             u"http://jabber.org/protocol/pubsub#publish-options"_s));
    options.appendField(KorviDataForm::Field(KorviDataForm::Field::TextSingle, u"secret"_s,
                                             u"eruio234vzxc2kla-91"_s));
    iq.setType(KorviIq::Set);
    iq.setJid(u"push-5.client.example"_s);
    iq.setNode(u"yxs32uqsflafdk3iuqo"_s);
    // The form is set while the IQ still disables. It is stored but not written, and appears once
    // the mode changes further down without being set again.
    iq.setDataForm(options);

    // Disabling never writes the form.
    payload = written(iq).firstChildElement();
    QCOMPARE(payload.tagName(), u"disable"_s);
    QCOMPARE(payload.attribute(u"jid"_s), u"push-5.client.example"_s);
    QCOMPARE(payload.attribute(u"node"_s), u"yxs32uqsflafdk3iuqo"_s);
    QVERIFY(payload.firstChildElement().isNull());

    iq.setMode(KorviPushEnableIq::Enable);
    payload = written(iq).firstChildElement();
    QCOMPARE(payload.tagName(), u"enable"_s);
    const auto form = payload.firstChildElement(u"x"_s);
    QCOMPARE(form.namespaceURI(), u"jabber:x:data"_s);
    QCOMPARE(form.attribute(u"type"_s), u"submit"_s);

    // Read back, the form is the one written.
    const auto reread
        = parsed<KorviPushEnableIq>(QString::fromUtf8(Korvi::Private::serializeXml(iq)));
    QCOMPARE(reread.mode(), KorviPushEnableIq::Enable);
    QCOMPARE(reread.jid(), u"push-5.client.example"_s);
    QCOMPARE(reread.dataForm().formType(), u"http://jabber.org/protocol/pubsub#publish-options"_s);

    // A form of type None writes nothing.
    iq.setDataForm(KorviDataForm());
    QVERIFY(written(iq).firstChildElement().firstChildElement().isNull());
}

void tst_EntityElements::pushRead_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("node");
    // The expected value is true in each row, because the IQ starts with a form and none of these
    // payloads removes it. The case without a form is checked on a fresh IQ at the end of
    // pushRead().
    QTest::addColumn<bool>("form");

    // The IQ read into starts as an enable of "old" with a form.
    QTest::newRow("enable with form")
        << u"<enable xmlns='urn:xmpp:push:0' jid='push.example' node='n1'>"
           "<x xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE'>"
           "<value>http://jabber.org/protocol/pubsub#publish-options</value></field></x></enable>"_s
        << int(KorviPushEnableIq::Enable) << u"push.example"_s << u"n1"_s << true;
    QTest::newRow("enable keeps an earlier form")
        << u"<enable xmlns='urn:xmpp:push:0' jid='push.example' node='n1'/>"_s
        << int(KorviPushEnableIq::Enable) << u"push.example"_s << u"n1"_s << true;
    // A missing attribute still overwrites: the node becomes empty instead of staying "old". The
    // form behaves differently and is kept.
    QTest::newRow("disable without node")
        << u"<disable xmlns='urn:xmpp:push:0' jid='push.example'/>"_s
        << int(KorviPushEnableIq::Disable) << u"push.example"_s << QString() << true;
    // Within the namespace, a name other than "enable" reads as a disable. isPushEnableIq() is
    // stricter and rejects the same element, so it has to be asked before parsing.
    QTest::newRow("another name in the namespace disables")
        << u"<stop xmlns='urn:xmpp:push:0' jid='j' node='n'/>"_s << int(KorviPushEnableIq::Disable)
        << u"j"_s << u"n"_s << true;
    // Without an element in the right namespace parse() leaves mode, JID and node as they were. An
    // IQ object that is reused can thus still hold the values of an earlier stanza.
    QTest::newRow("enable in another namespace changes nothing")
        << u"<enable xmlns='urn:xmpp:push:1' jid='j' node='n'/>"_s << int(KorviPushEnableIq::Enable)
        << u"old.example"_s << u"old"_s << true;
    // The "x" element is looked up by namespace too. This one is ignored, and the true in the last
    // column stands for the earlier form.
    QTest::newRow("form in another namespace is no form")
        << u"<enable xmlns='urn:xmpp:push:0' jid='j' node='n'><x xmlns='urn:other' type='form'/>"
           "</enable>"_s
        << int(KorviPushEnableIq::Enable) << u"j"_s << u"n"_s << true;
}

void tst_EntityElements::pushRead()
{
    QFETCH(QString, payload);
    QFETCH(int, mode);
    QFETCH(QString, jid);
    QFETCH(QString, node);
    QFETCH(bool, form);

    // Each member starts with a value that the payloads don't contain, so the checks can tell a
    // value that was overwritten from one that was kept.
    KorviPushEnableIq iq;
    iq.setMode(KorviPushEnableIq::Enable);
    iq.setJid(u"old.example"_s);
    iq.setNode(u"old"_s);
    // Of type Form, so that it isn't None; the comparison at the end only asks whether any form is
    // there.
    KorviDataForm earlier(KorviDataForm::Form);
    earlier.appendField(KorviDataForm::Field(KorviDataForm::Field::TextSingle, u"kept"_s, u"1"_s));
    iq.setDataForm(earlier);

    iq.parse(xmlToDom(u"<iq xmlns='jabber:client' type='set' id='p1'>"_s + payload + u"</iq>"_s));
    // The mode is compared as int because the table stores it so, which avoids declaring the
    // enumeration as a column type.
    QCOMPARE(int(iq.mode()), mode);
    QCOMPARE(iq.jid(), jid);
    QCOMPARE(iq.node(), node);
    QCOMPARE(iq.dataForm().type() != KorviDataForm::None, form);

    // A fresh IQ reading an enable without form has a form of type None.
    const auto fresh = parsed<KorviPushEnableIq>(
        u"<iq type='set' id='p2'><enable xmlns='urn:xmpp:push:0' jid='j' node='n'/></iq>"_s);
    QCOMPARE(fresh.dataForm().type(), KorviDataForm::None);
}

void tst_EntityElements::pushRecognised_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    // Rows differ in IQ type, position, name and root element. The type plays no part, while the
    // other three each lead to a rejection when they are wrong.
    QTest::newRow("enable set") << u"<iq type='set'><enable xmlns='urn:xmpp:push:0'/></iq>"_s
                                << true;
    QTest::newRow("disable result")
        << u"<iq type='result'><disable xmlns='urn:xmpp:push:0'/></iq>"_s << true;
    QTest::newRow("not first child")
        << u"<iq type='set'><x xmlns='urn:x'/><enable xmlns='urn:xmpp:push:0'/></iq>"_s << false;
    QTest::newRow("other name in the namespace")
        << u"<iq type='set'><stop xmlns='urn:xmpp:push:0'/></iq>"_s << false;
    // The root must be an "iq" here, unlike in KorviVersionIq::isVersionIq(), which accepts a
    // message.
    QTest::newRow("not an iq") << u"<message><enable xmlns='urn:xmpp:push:0'/></message>"_s
                               << false;
}

void tst_EntityElements::pushRecognised()
{
    QFETCH(QString, xml);
    QFETCH(bool, recognised);
    QCOMPARE(KorviPushEnableIq::isPushEnableIq(xmlToDom(xml)), recognised);
}

void tst_EntityElements::externalServiceAttributes_data()
{
    QTest::addColumn<QString>("attributes");
    QTest::addColumn<std::optional<quint16>>("port");
    QTest::addColumn<std::optional<bool>>("restricted");
    QTest::addColumn<std::optional<KorviExternalService::Action>>("action");
    QTest::addColumn<std::optional<KorviExternalService::Transport>>("transport");

    using Action = KorviExternalService::Action;
    using Transport = KorviExternalService::Transport;
    // Named empty optionals, because a table cell needs the exact column type; std::nullopt has a
    // type of its own and wouldn't fit.
    const std::optional<quint16> noPort;
    const std::optional<bool> noRestricted;
    const std::optional<Action> noAction;
    const std::optional<Transport> noTransport;

    QTest::newRow("port 3478") << u"port='3478'"_s << std::optional<quint16>(3478) << noRestricted
                               << noAction << noTransport;
    QTest::newRow("highest port") << u"port='65535'"_s << std::optional<quint16>(65535)
                                  << noRestricted << noAction << noTransport;
    // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a port that looks valid but that
    // nobody sent.
    QTest::newRow("port beyond 16 bits is unset, not wrapped")
        << u"port='70000'"_s << noPort << noRestricted << noAction << noTransport;
    QTest::newRow("negative port is unset")
        << u"port='-1'"_s << noPort << noRestricted << noAction << noTransport;
    QTest::newRow("port beyond any integer is unset")
        << u"port='99999999999999999999999'"_s << noPort << noRestricted << noAction << noTransport;
    // Text that isn't a number gives a set port of 0, while numbers out of range leave it unset.
    // Code that checks only whether a port is present has to expect 0.
    QTest::newRow("port that is no number is 0")
        << u"port='stun'"_s << std::optional<quint16>(0) << noRestricted << noAction << noTransport;
    QTest::newRow("restricted 1") << u"restricted='1'"_s << noPort << std::optional<bool>(true)
                                  << noAction << noTransport;
    // The attribute is there, so the value is set, and what doesn't mean true is false. An
    // optional without a value is kept for a missing attribute.
    QTest::newRow("restricted yes")
        << u"restricted='yes'"_s << noPort << std::optional<bool>(false) << noAction << noTransport;
    QTest::newRow("actions and transports")
        << u"action='modify' transport='tcp'"_s << noPort << noRestricted
        << std::optional<Action>(Action::Modify) << std::optional<Transport>(Transport::Tcp);
    QTest::newRow("delete over udp")
        << u"action='delete' transport='udp'"_s << noPort << noRestricted
        << std::optional<Action>(Action::Delete) << std::optional<Transport>(Transport::Udp);
    // Unknown words leave the optional empty and don't fall back to a default, so "Add" is not
    // read as an add.
    QTest::newRow("letter case counts")
        << u"action='Add' transport='UDP'"_s << noPort << noRestricted << noAction << noTransport;
}

void tst_EntityElements::externalServiceAttributes()
{
    QFETCH(QString, attributes);
    QFETCH(std::optional<quint16>, port);
    QFETCH(std::optional<bool>, restricted);
    QFETCH(std::optional<KorviExternalService::Action>, action);
    QFETCH(std::optional<KorviExternalService::Transport>, transport);

    KorviExternalService service;
    // The row's attributes are put into an element with a fixed host and type, so each row shows
    // only what it is about.
    service.parse(
        xmlToDom(u"<service xmlns='urn:xmpp:extdisco:2' host='stun.example' type='stun' "_s
                 + attributes + u"/>"_s));
    QCOMPARE(service.host(), u"stun.example"_s);
    QCOMPARE(service.port(), port);
    QCOMPARE(service.restricted(), restricted);
    QCOMPARE(service.action(), action);
    QCOMPARE(service.transport(), transport);

    // Whatever was read writes back in the same terms.
    KorviExternalService reread;
    // Covers the odd rows too: a port of 0 is written because it is set, and "yes", read as false,
    // comes back as false. What was unset has to stay unset.
    reread.parse(writtenService(service));
    QCOMPARE(reread.port(), port);
    QCOMPARE(reread.restricted(), restricted);
    QCOMPARE(reread.action(), action);
    QCOMPARE(reread.transport(), transport);
}

void tst_EntityElements::externalServiceWritten()
{
    KorviExternalService service;
    service.setHost(u"turn.example"_s);
    service.setType(u"turn"_s);
    auto element = writtenService(service);
    QCOMPARE(element.tagName(), u"service"_s);
    QCOMPARE(element.namespaceURI(), u"urn:xmpp:extdisco:2"_s);
    QCOMPARE(attributeNames(element), QStringList({u"host"_s, u"type"_s}));

    // An empty name is written, an unset one is not.
    service.setName(u""_s);
    QCOMPARE(attributeNames(writtenService(service)),
             QStringList({u"host"_s, u"name"_s, u"type"_s}));
    // Unset again, so that the check near the end can show that a missing name stays missing after
    // reading.
    service.setName(std::nullopt);

    const QDateTime expires(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC);
    service.setAction(KorviExternalService::Action::Add);
    service.setExpires(expires);
    service.setPassword(u"pw"_s);
    service.setPort(3478);
    service.setRestricted(true);
    service.setTransport(KorviExternalService::Transport::Udp);
    // The number is the expiry above in seconds since 1970: 2030-01-02T00:00:00Z is 1893542400,
    // and 3 h 4 min 5 s add 11045.
    service.setUsername(u"1893553445:alice"_s);
    element = writtenService(service);
    QCOMPARE(element.attribute(u"action"_s), u"add"_s);
    QCOMPARE(element.attribute(u"expires"_s), u"2030-01-02T03:04:05Z"_s);
    QCOMPARE(element.attribute(u"port"_s), u"3478"_s);
    QCOMPARE(element.attribute(u"restricted"_s), u"true"_s);
    QCOMPARE(element.attribute(u"transport"_s), u"udp"_s);

    KorviExternalService reread;
    reread.parse(element);
    QCOMPARE(reread.expires(), std::optional(expires));
    QCOMPARE(reread.password(), std::optional(u"pw"_s));
    QCOMPARE(reread.username(), std::optional(u"1893553445:alice"_s));
    QVERIFY(!reread.name());

    // An unreadable expiry is set, but invalid.
    reread.parse(xmlToDom(u"<service host='h' type='t' expires='soon'/>"_s));
    // An expiry that is present can thus still be unusable, so both its presence and isValid()
    // have to be checked before it is compared with a time.
    QVERIFY(reread.expires() && !reread.expires()->isValid());
    // Copies are independent.
    auto copy = service;
    copy.setHost(u"other.example"_s);
    QCOMPARE(service.host(), u"turn.example"_s);
}

void tst_EntityElements::externalServicesPayload()
{
    // An empty list is the request.
    KorviExternalServiceDiscoveryIq request;
    request.setTo(u"example.com"_s);
    // No services were added, and that alone makes it a request for all of them; there is no
    // separate flag.
    const auto element = written(request);
    QCOMPARE(element.attribute(u"type"_s), u"get"_s);
    const auto services = element.firstChildElement();
    QCOMPARE(services.tagName(), u"services"_s);
    QCOMPARE(services.namespaceURI(), u"urn:xmpp:extdisco:2"_s);
    QVERIFY(attributeNames(services).isEmpty());
    QVERIFY(services.firstChildElement().isNull());
    QVERIFY(KorviExternalServiceDiscoveryIq::isExternalServiceDiscoveryIq(element));

    // Only "service" children in the namespace, in document order, empty hosts included.
    auto answer = parsed<KorviExternalServiceDiscoveryIq>(
        u"<iq type='result' id='e1'><services xmlns='urn:xmpp:extdisco:2'>"
        "<service host='stun.example' type='stun' port='3478'/>"
        "<service xmlns='urn:xmpp:extdisco:1' host='old.example' type='stun'/>"
        "<other host='x' type='y'/>"
        "<service host='' type='turn'/>"
        "<service host='turn.example' type='turn' username='u' password='p'/>"
        "</services></iq>"_s);
    const auto list = answer.externalServices();
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0].host(), u"stun.example"_s);
    // Kept although its host is empty, so the reader doesn't filter and a caller has to be ready
    // for entries it can't connect to.
    QCOMPARE(list[1].host(), QString());
    QCOMPARE(list[2].username(), std::optional(u"u"_s));

    // Parsing replaces the list; no payload gives an empty one.
    answer.parse(xmlToDom(u"<iq type='result' id='e2'/>"_s));
    QVERIFY(answer.externalServices().isEmpty());

    // Writing and reading give the same entries.
    KorviExternalServiceDiscoveryIq full;
    // The list from the first answer is written by another IQ. The last entry is checked for its
    // password, which shows that optional values go along and not only hosts.
    full.setExternalServices(list);
    const auto reread = parsed<KorviExternalServiceDiscoveryIq>(
        QString::fromUtf8(Korvi::Private::serializeXml(full)));
    QCOMPARE(reread.externalServices().size(), 3);
    QCOMPARE(reread.externalServices()[2].password(), std::optional(u"p"_s));

    QVERIFY(KorviExternalServiceDiscoveryIq::checkIqType(u"services"_s, u"urn:xmpp:extdisco:2"_s));
    QVERIFY(!KorviExternalServiceDiscoveryIq::checkIqType(u"services"_s, u"urn:xmpp:extdisco:1"_s));
}

void tst_EntityElements::externalServiceRecognised_data()
{
    // Tests the check on a single "service" element, which looks at the name, the host and the
    // type.
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    QTest::newRow("host and type") << u"<service host='h' type='stun'/>"_s << true;
    // The namespace is left open here. It is the reader of the whole payload that skips services
    // in a foreign one.
    QTest::newRow("any namespace") << u"<service xmlns='urn:x' host='h' type='stun'/>"_s << true;
    // An attribute that is present but empty doesn't count, so a type has to have text.
    QTest::newRow("empty type") << u"<service host='h' type=''/>"_s << false;
    QTest::newRow("no host") << u"<service type='stun'/>"_s << false;
    QTest::newRow("other name") << u"<server host='h' type='stun'/>"_s << false;
}

void tst_EntityElements::externalServiceRecognised()
{
    QFETCH(QString, xml);
    QFETCH(bool, recognised);
    QCOMPARE(KorviExternalService::isExternalService(xmlToDom(xml)), recognised);
}

void tst_EntityElements::contactAddressesRead()
{
    // Two kinds of address, one of them given twice. The second "support-addresses" field replaces
    // the first instead of adding to it, so one address is left, not two.
    const auto form = serverInfoForm({
        KorviDataForm::Field(
            KorviDataForm::Field::ListMulti, u"abuse-addresses"_s,
            QStringList({u"mailto:abuse@shakespeare.lit"_s, u"xmpp:abuse@shakespeare.lit"_s})),
        KorviDataForm::Field(KorviDataForm::Field::ListMulti, u"support-addresses"_s,
                             QStringList({u"https://shakespeare.lit/support"_s})),
        KorviDataForm::Field(KorviDataForm::Field::ListMulti, u"support-addresses"_s,
                             QStringList({u"xmpp:support@shakespeare.lit"_s})),
    });
    const auto addresses = KorviContactAddresses::fromDataForm(form);
    QVERIFY(addresses);
    QCOMPARE(addresses->abuseAddresses(),
             QStringList({u"mailto:abuse@shakespeare.lit"_s, u"xmpp:abuse@shakespeare.lit"_s}));
    // A later field of the same kind wins.
    QCOMPARE(addresses->supportAddresses(), QStringList({u"xmpp:support@shakespeare.lit"_s}));
    // Kinds that the form doesn't mention are empty lists, so callers needn't tell missing from
    // empty.
    QVERIFY(addresses->adminAddresses().isEmpty());
    QVERIFY(addresses->feedbackAddresses().isEmpty());
    QVERIFY(addresses->salesAddresses().isEmpty());
    QVERIFY(addresses->securityAddresses().isEmpty());
    QVERIFY(addresses->statusAddresses().isEmpty());
    QVERIFY(addresses->unknownFields().isEmpty());
}

void tst_EntityElements::contactAddressesWrongFields()
{
    // Each field is wrong in one way: three have a type other than ListMulti, and one has the
    // right type but capitals in its name. An address counts only when the name and the type both
    // match.
    const auto form = serverInfoForm({
        KorviDataForm::Field(KorviDataForm::Field::TextMulti, u"abuse-addresses"_s,
                             QStringList({u"mailto:abuse@shakespeare.lit"_s})),
        KorviDataForm::Field(KorviDataForm::Field::TextSingle, u"admin-addresses"_s,
                             u"mailto:admin@shakespeare.lit"_s),
        KorviDataForm::Field(KorviDataForm::Field::ListMulti, u"Admin-Addresses"_s,
                             QStringList({u"mailto:admin@shakespeare.lit"_s})),
        KorviDataForm::Field(KorviDataForm::Field::Hidden, u"status-addresses"_s,
                             u"https://status.shakespeare.lit"_s),
    });
    const auto addresses = KorviContactAddresses::fromDataForm(form);
    QVERIFY(addresses);
    QVERIFY(addresses->abuseAddresses().isEmpty());
    QVERIFY(addresses->adminAddresses().isEmpty());
    QVERIFY(addresses->statusAddresses().isEmpty());
    // All four are kept as unknown instead of being lost. FORM_TYPE isn't among them, or there
    // would be five.
    QCOMPARE(addresses->unknownFields().size(), 4);
    // Unknown fields are not written back.
    QCOMPARE(addresses->toDataForm().fields().size(), 1);
}

void tst_EntityElements::contactAddressesOtherForms_data()
{
    // Each row spoils one of the conditions for a server information form and leaves the address
    // field good, so the form as a whole has to be refused.
    QTest::addColumn<bool>("hiddenType");
    QTest::addColumn<QString>("formType");

    QTest::newRow("FORM_TYPE not hidden") << false << u"http://jabber.org/network/serverinfo"_s;
    QTest::newRow("other FORM_TYPE") << true << u"http://jabber.org/protocol/muc#roominfo"_s;
    QTest::newRow("FORM_TYPE differs in case") << true << u"http://jabber.org/network/ServerInfo"_s;
}

void tst_EntityElements::contactAddressesOtherForms()
{
    QFETCH(bool, hiddenType);
    QFETCH(QString, formType);
    const auto form = serverInfoForm(
        {KorviDataForm::Field(KorviDataForm::Field::ListMulti, u"abuse-addresses"_s,
                              QStringList({u"mailto:a@b"_s}))},
        hiddenType, formType);
    // Empty means that this isn't such a form, which differs from an accepted form without
    // addresses: contactAddressesWrongFields() gets an object there.
    QVERIFY(!KorviContactAddresses::fromDataForm(form));
    // A default form has neither a type nor a FORM_TYPE, and asking for its contacts must give an
    // empty result.
    QVERIFY(!KorviContactAddresses::fromDataForm(KorviDataForm()));
}

void tst_EntityElements::contactAddressesWritten()
{
    KorviContactAddresses addresses;
    auto form = addresses.toDataForm();
    QCOMPARE(form.type(), KorviDataForm::Form);
    // Kinds without addresses are left out, so an object with nothing set writes FORM_TYPE alone.
    QCOMPARE(form.fields().size(), 1);
    QCOMPARE(form.formType(), u"http://jabber.org/network/serverinfo"_s);

    // The seventh kind; it isn't in the table of setters below, so its value from here is what
    // appears in the full form.
    addresses.setSupportAddresses({u"xmpp:support@example.org"_s});
    form = addresses.toDataForm();
    QCOMPARE(form.fields().size(), 2);
    // ListMulti is the type that the reader insists on, so another one here would make the form
    // unreadable for this same class.
    QCOMPARE(form.fields()[1].type(), KorviDataForm::Field::ListMulti);
    QCOMPARE(form.fields()[1].key(), u"support-addresses"_s);

    // All seven kinds, in their order, and back.
    const QList<std::pair<void (KorviContactAddresses::*)(const QList<QString> &), QString>> setters
        = {
            {&KorviContactAddresses::setStatusAddresses, u"status-addresses"_s},
            {&KorviContactAddresses::setAbuseAddresses, u"abuse-addresses"_s},
            {&KorviContactAddresses::setSecurityAddresses, u"security-addresses"_s},
            {&KorviContactAddresses::setAdminAddresses, u"admin-addresses"_s},
            {&KorviContactAddresses::setSalesAddresses, u"sales-addresses"_s},
            {&KorviContactAddresses::setFeedbackAddresses, u"feedback-addresses"_s},
        };
    // Each kind gets addresses that contain its own field name. A setter that stored into the
    // wrong member would show up when the values are compared at the end.
    for (const auto &[setter, var] : setters) {
        (addresses.*setter)({u"mailto:"_s + var + u"@example.org"_s, u"xmpp:"_s + var});
    }
    form = addresses.toDataForm();
    QStringList vars;
    for (const auto &field : form.fields()) {
        vars.append(field.key());
    }
    // The order is alphabetical after FORM_TYPE and doesn't follow the calls: support was set
    // first and comes last, status was set second and comes just before it.
    QCOMPARE(vars,
             QStringList({u"FORM_TYPE"_s, u"abuse-addresses"_s, u"admin-addresses"_s,
                          u"feedback-addresses"_s, u"sales-addresses"_s, u"security-addresses"_s,
                          u"status-addresses"_s, u"support-addresses"_s}));

    // Through the XML of a disco#info answer and back.
    QByteArray xml;
    // Writes straight into the byte array, with the form as the root element, which is why the
    // text can be parsed by itself afterwards.
    QXmlStreamWriter writer(&xml);
    form.toXml(&writer);
    KorviDataForm reread;
    reread.parse(xmlToDom(QString::fromUtf8(xml)));
    // The form has type Form here, while the forms in the reading tests have type Result, so the
    // reader accepts both.
    const auto back = KorviContactAddresses::fromDataForm(reread);
    QVERIFY(back);
    QCOMPARE(back->abuseAddresses(), addresses.abuseAddresses());
    QCOMPARE(back->adminAddresses(), addresses.adminAddresses());
    QCOMPARE(back->feedbackAddresses(), addresses.feedbackAddresses());
    QCOMPARE(back->salesAddresses(), addresses.salesAddresses());
    QCOMPARE(back->securityAddresses(), addresses.securityAddresses());
    QCOMPARE(back->statusAddresses(), addresses.statusAddresses());
    QCOMPARE(back->supportAddresses(), addresses.supportAddresses());
}

// The elements need no display, so a core application is enough.
QTEST_GUILESS_MAIN(tst_EntityElements)
#include "tst_entityelements.moc"
