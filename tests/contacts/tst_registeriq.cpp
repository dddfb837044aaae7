// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviregisteriq.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QMimeDatabase>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;

namespace {

// The query text goes into the wrapper unescaped, so it must be well-formed XML and carry its own
// xmlns. Without one it would inherit jabber:client from the iq element.
KorviRegisterIq parseIq(const QString &queryXml)
{
    KorviRegisterIq iq;
    iq.parse(xmlToDom(u"<iq xmlns='jabber:client' type='result' id='reg1'>%1</iq>"_s.arg(queryXml)));
    return iq;
}

// Writes only what the IQ puts inside its iq element, so the expected strings do not depend on id,
// type or recipient.
QString writeQuery(const KorviRegisterIq &iq)
{
    return QString::fromUtf8(Korvi::Private::serializeXmlWith(
        std::function<void(QXmlStreamWriter *)>([&](QXmlStreamWriter *w) {
            iq.toXmlElementFromChild(w);
        })));
}

} // namespace

class tst_RegisterIq : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void write_data();
    void write();
    void requests();
    void nullAndEmpty_data();
    void nullAndEmpty();
    void parseFull();
    void recogniser();
};

// Each row streams its values in the order of the columns. write() compares the whole text, so the
// order of elements and attributes and the quoting are all part of the expectation.
void tst_RegisterIq::write_data()
{
    QTest::addColumn<KorviRegisterIq>("iq");
    QTest::addColumn<QString>("xml");

    // A field that was never set must leave no trace: a default IQ is a bare query element.
    QTest::newRow("default") << KorviRegisterIq() << u"<query xmlns=\"jabber:iq:register\"/>"_s;

    // The setters are called in another order than the elements appear below: the out-of-band URL
    // is set before the binary data and the form but is written last. The order therefore comes
    // from the writer, not from the caller.
    KorviRegisterIq all;
    all.setInstructions(u"Choose a name"_s);
    all.setIsRegistered(true);
    all.setIsRemove(true);
    all.setUsername(u"bill"_s);
    all.setPassword(u"Calliope"_s);
    all.setEmail(u"bard@shakespeare.lit"_s);
    all.setOutOfBandUrl(u"https://example.org/register"_s);
    KorviBitsOfBinaryData data;
    // The content ID is taken apart here and must come out as the same text in the cid attribute.
    data.setCid(KorviBitsOfBinaryContentId::fromContentId(
        u"sha1+8f35fef110ffc5df08d579a50083ff9308fb6242@bob.xmpp.org"_s));
    // The name is looked up in Qt's MIME database, and an unknown name would give an invalid type
    // with an empty name. The row therefore needs a type that the database knows.
    data.setContentType(QMimeDatabase().mimeTypeForName(u"image/png"_s));
    // The payload is written as Base64: the three bytes of "png" (0x70 0x6e 0x67) become the four
    // characters cG5n, without padding.
    data.setData("png");
    all.setBitsOfBinaryData({data});
    all.setForm(KorviDataForm(KorviDataForm::Form, {KorviDataForm::Field(
                                                       KorviDataForm::Field::TextSingle,
                                                       u"username"_s)}));
    QTest::newRow("everything in order")
        << all
        << u"<query xmlns=\"jabber:iq:register\"><instructions>Choose a name</instructions>"
           "<registered/><remove/><username>bill</username><password>Calliope</password>"
           "<email>bard@shakespeare.lit</email>"
           "<x xmlns=\"jabber:x:data\" type=\"form\"><field type=\"text-single\" var=\"username\"/></x>"
           "<data xmlns=\"urn:xmpp:bob\" cid=\"sha1+8f35fef110ffc5df08d579a50083ff9308fb6242@bob.xmpp.org\" "
           "type=\"image/png\">cG5n</data>"
           "<x xmlns=\"jabber:x:oob\"><url>https://example.org/register</url></x></query>"_s;
}

void tst_RegisterIq::write()
{
    QFETCH(KorviRegisterIq, iq);
    QFETCH(QString, xml);
    QCOMPARE(writeQuery(iq), xml);
}

// Checks the ready-made requests. Type and recipient are read through the accessors because
// writeQuery leaves the iq element out.
void tst_RegisterIq::requests()
{
    const auto change = KorviRegisterIq::createChangePasswordRequest(u"bill"_s, u"newpass"_s,
                                                                     u"shakespeare.lit"_s);
    QCOMPARE(change.type(), KorviIq::Set);
    QCOMPARE(change.to(), u"shakespeare.lit"_s);
    QCOMPARE(writeQuery(change),
             u"<query xmlns=\"jabber:iq:register\"><username>bill</username>"
             "<password>newpass</password></query>"_s);

    const auto remove = KorviRegisterIq::createUnregistrationRequest(u"shakespeare.lit"_s);
    QCOMPARE(remove.type(), KorviIq::Set);
    QCOMPARE(remove.to(), u"shakespeare.lit"_s);
    // The removal carries nothing but the remove element. No username is sent with it.
    QCOMPARE(writeQuery(remove), u"<query xmlns=\"jabber:iq:register\"><remove/></query>"_s);
}

// Pins the difference between a null string (element absent) and an empty one (element present
// without text), and what each becomes when written again.
void tst_RegisterIq::nullAndEmpty_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("usernameNull");
    QTest::addColumn<QString>("written");

    QTest::newRow("missing") << u"<query xmlns='jabber:iq:register'/>"_s << true
                             << u"<query xmlns=\"jabber:iq:register\"/>"_s;
    // The empty element is read as an empty but non-null username, which is why it is written back
    // instead of being dropped.
    QTest::newRow("empty element") << u"<query xmlns='jabber:iq:register'><username/></query>"_s
                                   << false
                                   << u"<query xmlns=\"jabber:iq:register\"><username/></query>"_s;
    // An out-of-band element without a url child leaves nothing to keep, so the whole x element is
    // gone from the output.
    QTest::newRow("oob without url")
        << u"<query xmlns='jabber:iq:register'><x xmlns='jabber:x:oob'/></query>"_s << true
        << u"<query xmlns=\"jabber:iq:register\"/>"_s;
    // Input order is not preserved: registered follows username here but precedes it when written.
    QTest::newRow("registered before the fields")
        << u"<query xmlns='jabber:iq:register'><username>u</username><registered/></query>"_s
        << false << u"<query xmlns=\"jabber:iq:register\"><registered/><username>u</username></query>"_s;
}

void tst_RegisterIq::nullAndEmpty()
{
    QFETCH(QString, query);
    QFETCH(bool, usernameNull);
    QFETCH(QString, written);

    const auto iq = parseIq(query);
    // Nullness is compared explicitly, since QString's equality treats a null and an empty string
    // as the same and would hide the difference.
    QCOMPARE(iq.username().isNull(), usernameNull);
    // No row contains a password element, so the password must stay null in each of them, even
    // when the username is empty.
    QVERIFY(iq.password().isNull());
    QCOMPARE(writeQuery(iq), written);
    // Writing what was read gives the same again.
    QCOMPARE(writeQuery(parseIq(writeQuery(iq))), written);
}

// The input puts registered and remove last and has two x elements that differ only in namespace,
// so reading must depend neither on element order nor on the tag name alone.
void tst_RegisterIq::parseFull()
{
    const auto iq = parseIq(
        u"<query xmlns='jabber:iq:register'><instructions>Use the form.</instructions>"
        "<x xmlns='jabber:x:data' type='form'><title>Registration</title>"
        "<field type='hidden' var='FORM_TYPE'><value>jabber:iq:register</value></field>"
        "<field type='text-single' var='username' label='Username'><required/></field>"
        "<field type='text-private' var='password' label='Password'><required/></field></x>"
        "<data xmlns='urn:xmpp:bob' cid='sha1+abc@bob.xmpp.org' type='image/png'>cG5n</data>"
        "<x xmlns='jabber:x:oob'><url>https://example.org/r</url></x>"
        "<registered/><remove/></query>"_s);
    QCOMPARE(iq.instructions(), u"Use the form."_s);
    QCOMPARE(iq.form().type(), KorviDataForm::Form);
    QCOMPARE(iq.form().title(), u"Registration"_s);
    // The hidden FORM_TYPE field counts like the others: with username and password that makes
    // three.
    QCOMPARE(iq.form().fields().size(), 3);
    QCOMPARE(iq.bitsOfBinaryData().size(), 1);
    QCOMPARE(iq.bitsOfBinaryData().constFirst().data(), QByteArray("png"));
    QCOMPARE(iq.outOfBandUrl(), u"https://example.org/r"_s);
    QVERIFY(iq.isRegistered());
    QVERIFY(iq.isRemove());

    // The modifiable list detaches from copies.
    auto copy = iq;
    // This needs a non-const copy, as the call must reach the accessor that returns a modifiable
    // list. If the two objects still shared their data, clearing it here would empty the list of
    // iq as well.
    copy.bitsOfBinaryData().clear();
    QCOMPARE(iq.bitsOfBinaryData().size(), 1);
    QVERIFY(copy.bitsOfBinaryData().isEmpty());
}

// The two inputs differ only in the namespace of the query, so that alone decides. The meta type
// must be valid for the IQ to be stored in the test columns above.
void tst_RegisterIq::recogniser()
{
    QVERIFY(KorviRegisterIq::isRegisterIq(xmlToDom(u"<iq><query xmlns='jabber:iq:register'/></iq>"_s)));
    QVERIFY(!KorviRegisterIq::isRegisterIq(xmlToDom(u"<iq><query xmlns='jabber:iq:roster'/></iq>"_s)));
    QVERIFY(QMetaType::fromType<KorviRegisterIq>().isValid());
}

// Runs with a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_RegisterIq)
#include "tst_registeriq.moc"
