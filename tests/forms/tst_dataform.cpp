// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidataform.h"
#include "korvidataform_p.h"
#include "korvidataformbase.h"
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QMimeDatabase>
#include <QTest>
#include <QTimeZone>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using KorviTest::xmlToDom;

using Field = KorviDataForm::Field;

namespace {

template<typename T> QString serialize(const T &value)
{
    QString output;
    QXmlStreamWriter writer(&output);
    value.toXml(&writer);
    return output;
}

Field parseField(const QString &fieldXml)
{
    return *Field::fromDom(
        xmlToDom(u"<x xmlns='jabber:x:data' type='form'>"_s + fieldXml + u"</x>"_s)
            .firstChildElement());
}

KorviDataForm parseForm(const QString &xml)
{
    KorviDataForm form;
    form.parse(xmlToDom(xml));
    return form;
}

// A typed form that knows no field at all.
class PlainForm : public KorviExtensibleDataFormBase
{
public:
    QString formType() const override { return u"urn:example:plain"_s; }
};

// A typed form with one known key, "known", and the FORM_TYPE that a test gives it.
class TestForm : public KorviExtensibleDataFormBase
{
public:
    QString type;
    QString known;
    bool takeFormType = false;

    QString formType() const override { return type; }

    bool parseField(const KorviDataForm::Field &field) override
    {
        if (field.key() == u"known") {
            known = field.value().toString();
            return true;
        }
        return takeFormType && field.type() == Field::Hidden && field.key() == u"FORM_TYPE";
    }

    void serializeForm(KorviDataForm &form) const override
    {
        serializeIfNotNull(form, Field::TextSingle, u"known", known);
        KorviExtensibleDataFormBase::serializeForm(form);
    }
};

} // namespace

Q_DECLARE_METATYPE(Field::Type)
Q_DECLARE_METATYPE(KorviDataForm::Type)

class tst_DataForm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fieldTypes_data();
    void fieldTypes();
    void formTypes_data();
    void formTypes();
    void unknownFormTypeKeepsForm();
    void formWithoutType();
    void booleanValue_data();
    void booleanValue();
    void valueNamespaces();
    void valueTexts();
    void missingSingleValue_data();
    void missingSingleValue();
    void emptyTypedOptionsSurviveAHop();
    void carriageReturnsSurviveAHop();
    void writeField_data();
    void writeField();
    void fieldChildOrder();
    void options();
    void media();
    void mediaCompatibility();
    void description();
    void formType();
    void fieldLookup();
    void parseAppends();
    void writeForm();
    void copyOnWrite();
    void privateParseHelpers();
    void largeForm();

    void toDataForm();
    void fromDataForm();
    void unknownFields();
    void parseBool_data();
    void parseBool();
    void parseUInt_data();
    void parseUInt();
    void serializeNumbers_data();
    void serializeNumbers();
    void serializeHelpers();
    void serializeDatetime();
};

void tst_DataForm::fieldTypes_data()
{
    QTest::addColumn<QString>("typeText");
    QTest::addColumn<Field::Type>("type");
    QTest::addColumn<QString>("written");

    QTest::newRow("boolean") << u"boolean"_s << Field::Boolean << u"boolean"_s;
    QTest::newRow("fixed") << u"fixed"_s << Field::Fixed << u"fixed"_s;
    QTest::newRow("hidden") << u"hidden"_s << Field::Hidden << u"hidden"_s;
    QTest::newRow("jid-multi") << u"jid-multi"_s << Field::JidMulti << u"jid-multi"_s;
    QTest::newRow("jid-single") << u"jid-single"_s << Field::JidSingle << u"jid-single"_s;
    QTest::newRow("list-multi") << u"list-multi"_s << Field::ListMulti << u"list-multi"_s;
    QTest::newRow("list-single") << u"list-single"_s << Field::ListSingle << u"list-single"_s;
    QTest::newRow("text-multi") << u"text-multi"_s << Field::TextMulti << u"text-multi"_s;
    QTest::newRow("text-private") << u"text-private"_s << Field::TextPrivate << u"text-private"_s;
    QTest::newRow("text-single") << u"text-single"_s << Field::TextSingle << u"text-single"_s;
    QTest::newRow("unknown type") << u"date"_s << Field::TextSingle << u"text-single"_s;
    QTest::newRow("wrong case") << u"Boolean"_s << Field::TextSingle << u"text-single"_s;
    QTest::newRow("no type") << QString() << Field::TextSingle << u"text-single"_s;
}

void tst_DataForm::fieldTypes()
{
    QFETCH(QString, typeText);
    QFETCH(Field::Type, type);
    QFETCH(QString, written);

    const auto typeAttribute = typeText.isNull() ? QString() : u" type='%1'"_s.arg(typeText);
    const auto field = parseField(u"<field var='f'%1/>"_s.arg(typeAttribute));
    QCOMPARE(field.type(), type);
    QCOMPARE(field.key(), u"f"_s);

    // The type attribute is always written, also for TextSingle.
    const auto dom = xmlToDom(serialize(field));
    QCOMPARE(dom.attribute(u"type"_s), written);
}

void tst_DataForm::formTypes_data()
{
    QTest::addColumn<QString>("typeText");
    QTest::addColumn<KorviDataForm::Type>("type");

    QTest::newRow("form") << u"form"_s << KorviDataForm::Form;
    QTest::newRow("submit") << u"submit"_s << KorviDataForm::Submit;
    QTest::newRow("cancel") << u"cancel"_s << KorviDataForm::Cancel;
    QTest::newRow("result") << u"result"_s << KorviDataForm::Result;
}

void tst_DataForm::formTypes()
{
    QFETCH(QString, typeText);
    QFETCH(KorviDataForm::Type, type);

    const auto form = parseForm(
        u"<x xmlns='jabber:x:data' type='%1'><field var='a'><value>1</value></field></x>"_s.arg(
            typeText));
    QCOMPARE(form.type(), type);
    QVERIFY(!form.isNull());
    QCOMPARE(form.constFields().size(), 1);

    const auto written = xmlToDom(serialize(form));
    QCOMPARE(written.tagName(), u"x"_s);
    QCOMPARE(written.namespaceURI(), u"jabber:x:data"_s);
    QCOMPARE(written.attribute(u"type"_s), typeText);
}

void tst_DataForm::unknownFormTypeKeepsForm()
{
    KorviDataForm form(KorviDataForm::Result, {Field(Field::Fixed, u"kept"_s)}, u"Title"_s,
                       u"Instructions"_s);

    QTest::ignoreMessage(QtWarningMsg, "Unknown form type \"Form\"");
    form.parse(xmlToDom(
        u"<x xmlns='jabber:x:data' type='Form'><title>Other</title><field var='b'/></x>"_s));

    QCOMPARE(form.type(), KorviDataForm::Result);
    QCOMPARE(form.title(), u"Title"_s);
    QCOMPARE(form.instructions(), u"Instructions"_s);
    QCOMPARE(form.constFields().size(), 1);
    QCOMPARE(form.constFields().first().key(), u"kept"_s);

    KorviDataForm fresh;
    QTest::ignoreMessage(QtWarningMsg, "Unknown form type \"bogus\"");
    fresh.parse(xmlToDom(u"<x xmlns='jabber:x:data' type='bogus'><field var='b'/></x>"_s));
    QVERIFY(fresh.isNull());
    QVERIFY(fresh.constFields().isEmpty());
}

void tst_DataForm::formWithoutType()
{
    const auto form = parseForm(u"<x xmlns='jabber:x:data'><title>T</title>"
                                "<instructions>I</instructions><field var='a'/></x>"_s);
    QCOMPARE(form.type(), KorviDataForm::None);
    QVERIFY(form.isNull());
    QCOMPARE(form.title(), u"T"_s);
    QCOMPARE(form.instructions(), u"I"_s);
    QCOMPARE(form.constFields().size(), 1);
    QVERIFY(serialize(form).isEmpty());
}

void tst_DataForm::booleanValue_data()
{
    QTest::addColumn<QString>("valueXml");
    QTest::addColumn<bool>("expected");

    QTest::newRow("1") << u"<value>1</value>"_s << true;
    QTest::newRow("true") << u"<value>true</value>"_s << true;
    QTest::newRow("TRUE") << u"<value>TRUE</value>"_s << false;
    QTest::newRow("yes") << u"<value>yes</value>"_s << false;
    QTest::newRow("0") << u"<value>0</value>"_s << false;
    QTest::newRow("false") << u"<value>false</value>"_s << false;
    QTest::newRow("no value") << QString() << false;
    QTest::newRow("first value counts") << u"<value>true</value><value>0</value>"_s << true;
}

void tst_DataForm::booleanValue()
{
    QFETCH(QString, valueXml);
    QFETCH(bool, expected);

    const auto form = parseForm(u"<x xmlns='jabber:x:data' type='submit'>"
                                "<field var='a' type='boolean'>%1</field></x>"_s.arg(valueXml));
    QCOMPARE(form.constFields().size(), 1);
    const auto field = form.constFields().first();
    QCOMPARE(field.type(), Field::Boolean);
    QCOMPARE(field.value().typeId(), QMetaType::Bool);
    QCOMPARE(field.value().toBool(), expected);

    // Written back as received, so that the form leaves as it came; once set, as "true" or
    // "false".
    const auto written = xmlToDom(serialize(field));
    const auto received = xmlToDom(u"<field>%1</field>"_s.arg(valueXml));
    QCOMPARE(written.firstChildElement(u"value"_s).text(),
             received.firstChildElement(u"value"_s).text());
    QCOMPARE(Field::fromDom(written)->value().toBool(), expected);
    auto changed = field;
    changed.setValue(expected);
    QCOMPARE(xmlToDom(serialize(changed)).firstChildElement(u"value"_s).text(),
             expected ? u"true"_s : u"false"_s);
}

void tst_DataForm::valueNamespaces()
{
    // Multi-valued fields read only values in the data forms namespace, single-valued ones take
    // the first value element of any namespace.
    const auto multi = parseField(
        u"<field var='m' type='text-multi'><value xmlns='urn:other'>a</value></field>"_s);
    QCOMPARE(multi.value().typeId(), QMetaType::QStringList);
    QVERIFY(multi.value().toStringList().isEmpty());

    const auto single = parseField(
        u"<field var='s' type='text-single'><value xmlns='urn:other'>a</value></field>"_s);
    QCOMPARE(single.value(), QVariant(u"a"_s));

    const auto jids = parseField(u"<field var='j' type='jid-multi'><value>a@b</value>"
                                 "<value/><value>c@d</value></field>"_s);
    QCOMPARE(jids.value().toStringList(), (QStringList {u"a@b"_s, QString(), u"c@d"_s}));

    const auto empty = parseField(u"<field var='e' type='list-multi'/>"_s);
    QCOMPARE(empty.value().typeId(), QMetaType::QStringList);
    QVERIFY(empty.value().toStringList().isEmpty());

    const auto emptySingle = parseField(u"<field var='e' type='jid-single'/>"_s);
    QCOMPARE(emptySingle.value().typeId(), QMetaType::QString);
    QVERIFY(emptySingle.value().toString().isEmpty());
}

void tst_DataForm::valueTexts()
{
    using Korvi::Private::dataFormFieldValueTexts;

    // A read field keeps the texts of its value elements as they stood, also where its value
    // reads them otherwise.
    auto boolean = parseField(u"<field var='b' type='boolean'><value>1</value></field>"_s);
    QCOMPARE(boolean.value(), QVariant(true));
    QCOMPARE(dataFormFieldValueTexts(boolean), QStringList {u"1"_s});
    const auto twice
        = parseField(u"<field var='s'><value>first</value><value>second</value></field>"_s);
    QCOMPARE(twice.value(), QVariant(u"first"_s));
    QCOMPARE(dataFormFieldValueTexts(twice), (QStringList {u"first"_s, u"second"_s}));
    QCOMPARE(dataFormFieldValueTexts(parseField(u"<field var='e'><value/></field>"_s)),
             QStringList {QString()});
    QVERIFY(dataFormFieldValueTexts(parseField(u"<field var='e'/>"_s)).isEmpty());
    // What is read is written back: the texts as they stood.
    QCOMPARE(serialize(boolean),
             u"<field type=\"boolean\" var=\"b\"><value>1</value></field>"_s);
    QCOMPARE(serialize(twice),
             u"<field type=\"text-single\" var=\"s\"><value>first</value><value>second</value>"
             "</field>"_s);
    // Unless they would read as another value: the first value in another namespace.
    const auto foreign = parseField(u"<field var='f'><value xmlns='urn:other'>a</value>"
                                    "<value>b</value></field>"_s);
    QCOMPARE(dataFormFieldValueTexts(foreign), QStringList {u"a"_s});
    QCOMPARE(Field::fromDom(xmlToDom(serialize(foreign)))->value(), QVariant(u"a"_s));

    // Once changed, the texts are those written.
    boolean.setValue(false);
    QCOMPARE(dataFormFieldValueTexts(boolean), QStringList {u"false"_s});
    auto retyped = parseField(u"<field var='r' type='boolean'><value>1</value></field>"_s);
    retyped.setType(Field::TextSingle);
    QCOMPARE(dataFormFieldValueTexts(retyped), QStringList {u"true"_s});

    // Fields built in code: as written.
    QCOMPARE(dataFormFieldValueTexts(Field(Field::Boolean, u"b"_s, true)), QStringList {u"true"_s});
    QCOMPARE(
        dataFormFieldValueTexts(Field(Field::ListMulti, u"l"_s, QStringList {u"b"_s, QString()})),
        (QStringList {u"b"_s, QString()}));
    QVERIFY(dataFormFieldValueTexts(Field(Field::TextSingle, u"t"_s, QString())).isEmpty());
}

void tst_DataForm::missingSingleValue_data()
{
    QTest::addColumn<QString>("type");
    for (const char *type :
         {"text-single", "text-private", "hidden", "fixed", "jid-single", "list-single"}) {
        QTest::newRow(type) << QString::fromLatin1(type);
    }
    QTest::newRow("no type") << QString();
}

void tst_DataForm::missingSingleValue()
{
    QFETCH(QString, type);
    const auto typeAttribute = type.isNull() ? QString() : u" type='%1'"_s.arg(type);
    // Without a value element, and with an empty one: an empty text, which is set.
    for (const auto &inside : {QString(), u"<value/>"_s, u"<value></value>"_s}) {
        const auto field = parseField(u"<field var='a'%1>%2</field>"_s.arg(typeAttribute, inside));
        QCOMPARE(field.value().typeId(), QMetaType::QString);
        QVERIFY2(!field.value().toString().isNull(), qPrintable(inside));
        QVERIFY(field.value().toString().isEmpty());
    }
}

void tst_DataForm::emptyTypedOptionsSurviveAHop()
{
    // A typed form's text option set to an empty text is written as a field without a value
    // element; the next reader must still see it set.
    TestForm sent;
    sent.known = u""_s;
    QVERIFY(!sent.known.isNull());
    const auto form = sent.toDataForm();
    const auto xml = serialize(form);
    QVERIFY2(xml.contains(u"var=\"known\""_s), qPrintable(xml));

    TestForm received;
    QVERIFY(KorviDataFormBase::fromDataForm(parseForm(xml), received));
    QVERIFY(!received.known.isNull());
    QCOMPARE(serialize(received.toDataForm()), xml);

    // Unset stays unset.
    TestForm unset;
    QVERIFY(!serialize(unset.toDataForm()).contains(u"known"_s));
}

void tst_DataForm::carriageReturnsSurviveAHop()
{
    KorviDataForm form(KorviDataForm::Form,
                       {Field(Field::TextSingle, u"s"_s, u"a\rb\r\nc"_s),
                        Field(Field::TextMulti, u"m"_s, QStringList {u"\rz"_s, u"x\ry"_s}),
                        Field(Field::ListSingle, u"l"_s, u"v\r"_s, false, u"label\r"_s,
                              u"description\r"_s, {{u"o\r"_s, u"v\r"_s}})},
                       u"title\r"_s, u"instructions\r"_s);
    const auto xml = serialize(form);
    QVERIFY2(!xml.contains(u'\r'), qPrintable(xml));
    const auto read = parseForm(xml);
    QCOMPARE(read.title(), form.title());
    QCOMPARE(read.instructions(), form.instructions());
    QCOMPARE(read.constFields(), form.constFields());
}

void tst_DataForm::writeField_data()
{
    QTest::addColumn<Field>("field");
    QTest::addColumn<QString>("xml");

    QTest::newRow("empty text-single")
        << Field(Field::TextSingle, u"a"_s, u""_s) << u"<field type=\"text-single\" var=\"a\"/>"_s;
    QTest::newRow("text-single") << Field(Field::TextSingle, u"a"_s, u"x&y"_s)
                                 << u"<field type=\"text-single\" var=\"a\"><value>x&amp;y</value>"
                                    "</field>"_s;
    QTest::newRow("text-multi with empty entry")
        << Field(Field::TextMulti, u"m"_s, QStringList {u"a"_s, u""_s})
        << u"<field type=\"text-multi\" var=\"m\"><value>a</value><value/></field>"_s;
    QTest::newRow("boolean from text")
        << Field(Field::Boolean, u"b"_s, u"true"_s)
        << u"<field type=\"boolean\" var=\"b\"><value>true</value></field>"_s;
    QTest::newRow("boolean without value")
        << Field(Field::Boolean, u"b"_s)
        << u"<field type=\"boolean\" var=\"b\"><value>false</value></field>"_s;
    QTest::newRow("hidden FORM_TYPE")
        << Field(Field::Hidden, u"FORM_TYPE"_s, u"http://jabber.org/network/serverinfo"_s)
        << u"<field type=\"hidden\" var=\"FORM_TYPE\"><value>http://jabber.org/network/serverinfo"
           "</value></field>"_s;
    QTest::newRow("no key, label")
        << Field(Field::Fixed, QString(), u"Section"_s, false, u"L"_s)
        << u"<field type=\"fixed\" label=\"L\"><value>Section</value></field>"_s;
    QTest::newRow("required with description")
        << Field(Field::TextPrivate, u"p"_s, {}, true, {}, u"Your password"_s)
        << u"<field type=\"text-private\" var=\"p\"><desc>Your password</desc><required/>"
           "</field>"_s;
    QTest::newRow("options of text-single are not written")
        << Field(Field::TextSingle, u"t"_s, {}, false, {}, {}, {{u"A"_s, u"a"_s}})
        << u"<field type=\"text-single\" var=\"t\"/>"_s;
    QTest::newRow("list-single options")
        << Field(Field::ListSingle, u"l"_s, u"a"_s, false, {}, {},
                 {{u"A"_s, u"a"_s}, {QString(), u"b"_s}, {u"C"_s, QString()}})
        << u"<field type=\"list-single\" var=\"l\"><value>a</value>"
           "<option label=\"A\"><value>a</value></option><option><value>b</value></option>"
           "<option label=\"C\"><value/></option></field>"_s;
}

void tst_DataForm::writeField()
{
    QFETCH(Field, field);
    QFETCH(QString, xml);

    QCOMPARE(serialize(field), xml);

    // Reading the output gives the same field back.
    QCOMPARE(parseField(xml).key(), field.key());
    QCOMPARE(parseField(xml).label(), field.label());
    QCOMPARE(parseField(xml).isRequired(), field.isRequired());
    QCOMPARE(parseField(xml).description(), field.description());
}

void tst_DataForm::fieldChildOrder()
{
    // Whatever the order read, children are written as values, media, options, description,
    // required.
    const auto field
        = parseField(u"<field var='l' type='list-multi' label='Pick'><required/><desc>D</desc>"
                     "<option label='One'><value>1</value></option>"
                     "<media xmlns='urn:xmpp:media-element' width='10' height='20'>"
                     "<uri type='image/png'>http://example.org/a.png</uri></media>"
                     "<value>1</value></field>"_s);

    QCOMPARE(serialize(field),
             u"<field type=\"list-multi\" label=\"Pick\" var=\"l\"><value>1</value>"
             "<media xmlns=\"urn:xmpp:media-element\" width=\"10\" height=\"20\">"
             "<uri type=\"image/png\">http://example.org/a.png</uri></media>"
             "<option label=\"One\"><value>1</value></option><desc>D</desc><required/>"
             "</field>"_s);
}

void tst_DataForm::options()
{
    const auto single = parseField(u"<field var='l' type='list-single'>"
                                   "<option><value>a</value></option>"
                                   "<option label='B' xmlns='urn:other'><value>b</value></option>"
                                   "<option label='C'/></field>"_s);
    const QList<std::pair<QString, QString>> expected {
        {QString(), u"a"_s},
        {u"B"_s, u"b"_s},
        {u"C"_s, QString()},
    };
    QCOMPARE(single.options(), expected);

    const auto text = parseField(
        u"<field var='t' type='text-single'><option label='A'><value>a</value></option></field>"_s);
    QVERIFY(text.options().isEmpty());
}

void tst_DataForm::media()
{
    const auto field
        = parseField(u"<field var='ocr' type='text-single'>"
                     "<media xmlns='urn:xmpp:media-element' width='abc'>"
                     "<uri type='image/png'>http://example.org/a b.png</uri>"
                     "<uri type='application/x-unknown-to-anyone'>cid:sha1+00@bob.xmpp.org</uri>"
                     "<uri>http://example.org/plain</uri>"
                     "<uri xmlns='urn:other'>http://example.org/ignored</uri>"
                     "</media></field>"_s);

    QCOMPARE(field.mediaSize(), QSize(0, -1));
    QCOMPARE(field.mediaSources().size(), 3);
    QCOMPARE(field.mediaSources().at(0).contentType().name(), u"image/png"_s);
    QCOMPARE(field.mediaSources().at(0).uri(), QUrl(u"http://example.org/a%20b.png"_s));
    QVERIFY(!field.mediaSources().at(1).contentType().isValid());
    QVERIFY(!field.mediaSources().at(2).contentType().isValid());

    // Non-positive sizes and unknown content types are not written; URIs are fully encoded.
    const auto written = xmlToDom(serialize(field));
    const auto media = written.firstChildElement(u"media"_s);
    QCOMPARE(media.namespaceURI(), u"urn:xmpp:media-element"_s);
    QVERIFY(!media.hasAttribute(u"width"_s));
    QVERIFY(!media.hasAttribute(u"height"_s));
    const auto firstUri = media.firstChildElement(u"uri"_s);
    QCOMPARE(firstUri.attribute(u"type"_s), u"image/png"_s);
    QCOMPARE(firstUri.text(), u"http://example.org/a%20b.png"_s);
    QVERIFY(!firstUri.nextSiblingElement(u"uri"_s).hasAttribute(u"type"_s));

    // Media is read for every field type.
    const auto boolean = parseField(
        u"<field var='b' type='boolean'><media xmlns='urn:xmpp:media-element' width='5' "
        "height='7'><uri type='image/png'>http://example.org/x</uri></media></field>"_s);
    QCOMPARE(boolean.mediaSize(), QSize(5, 7));
    QCOMPARE(boolean.mediaSources().size(), 1);

    // A field without media sources writes no media element, whatever its size.
    Field sized(Field::TextSingle, u"s"_s);
    sized.setMediaSize(QSize(10, 10));
    QVERIFY(!serialize(sized).contains(u"media"_s));
}

void tst_DataForm::mediaCompatibility()
{
    KorviDataForm::Media media;
    QVERIFY(media.isNull());
    QCOMPARE(media.width(), -1);
    QCOMPARE(media.height(), -1);

    media.setWidth(300);
    media.setHeight(200);
    media.setUris(
        {{u"image/png"_s, u"http://example.org/a%20b.png"_s}, {u"no/such-type"_s, u"cid:x"_s}});
    QVERIFY(!media.isNull());

    Field field;
    field.setMedia(media);
    QCOMPARE(field.mediaSize(), QSize(300, 200));
    QCOMPARE(field.mediaSources().size(), 2);
    QCOMPARE(field.mediaSources().at(0).contentType(),
             QMimeDatabase().mimeTypeForName(u"image/png"_s));
    QCOMPARE(field.mediaSources().at(0).uri(), QUrl(u"http://example.org/a b.png"_s));
    QVERIFY(!field.mediaSources().at(1).contentType().isValid());

    const auto back = field.media();
    QCOMPARE(back.width(), 300);
    QCOMPARE(back.height(), 200);
    // URIs come back pretty-decoded; unknown content types are not kept.
    const QList<std::pair<QString, QString>> expected {
        {u"image/png"_s, u"http://example.org/a b.png"_s},
        {QString(), u"cid:x"_s},
    };
    QCOMPARE(back.uris(), expected);
}

void tst_DataForm::description()
{
    QCOMPARE(parseField(u"<field var='a'><desc>Short</desc></field>"_s).description(), u"Short"_s);
    QCOMPARE(parseField(u"<field var='a'><description>Long</description></field>"_s).description(),
             u"Long"_s);
    QCOMPARE(
        parseField(u"<field var='a'><desc>Short</desc><description>Long</description></field>"_s)
            .description(),
        u"Short"_s);
}

void tst_DataForm::formType()
{
    KorviDataForm form(KorviDataForm::Result);
    QVERIFY(form.formType().isNull());

    form.appendField(Field(Field::TextSingle, u"FORM_TYPE"_s, u"urn:wrong"_s));
    QVERIFY(form.formType().isNull());

    form.appendField(Field(Field::Hidden, u"form_type"_s, u"urn:wrong-case"_s));
    form.appendField(
        Field(Field::Hidden, u"FORM_TYPE"_s, u"http://jabber.org/network/serverinfo"_s));
    form.appendField(Field(Field::Hidden, u"FORM_TYPE"_s, u"urn:second"_s));
    QCOMPARE(form.formType(), u"http://jabber.org/network/serverinfo"_s);
}

void tst_DataForm::fieldLookup()
{
    KorviDataForm form(KorviDataForm::Form,
                       {Field(Field::TextSingle, u"a"_s, u"first"_s),
                        Field(Field::TextSingle, u"A"_s, u"upper"_s),
                        Field(Field::TextSingle, u"a"_s, u"second"_s)});

    QCOMPARE(form.field(u"a")->value(), QVariant(u"first"_s));
    QCOMPARE(*form.fieldValue(u"a"), QVariant(u"first"_s));
    QCOMPARE(*form.fieldValue(u"A"), QVariant(u"upper"_s));
    QVERIFY(!form.field(u"b"));
    QVERIFY(!form.fieldValue(u"b"));
}

void tst_DataForm::parseAppends()
{
    KorviDataForm form;
    form.parse(xmlToDom(u"<x xmlns='jabber:x:data' type='form'><title>One</title>"
                        "<field var='a'/><field var='ignored' xmlns='urn:other'/></x>"_s));
    form.parse(xmlToDom(u"<x xmlns='jabber:x:data' type='result'><field var='b'/></x>"_s));

    QCOMPARE(form.type(), KorviDataForm::Result);
    // The second element has no title, so the title is now empty.
    QCOMPARE(form.title(), QString());
    QCOMPARE(form.constFields().size(), 2);
    QCOMPARE(form.constFields().at(0).key(), u"a"_s);
    QCOMPARE(form.constFields().at(1).key(), u"b"_s);

    // A null element changes nothing.
    form.parse(QDomElement());
    QCOMPARE(form.constFields().size(), 2);
}

void tst_DataForm::writeForm()
{
    KorviDataForm form(KorviDataForm::Submit,
                       {Field(Field::Hidden, u"FORM_TYPE"_s, u"urn:example"_s),
                        Field(Field::Boolean, u"b"_s, true)});
    QCOMPARE(serialize(form),
             u"<x xmlns=\"jabber:x:data\" type=\"submit\"><field type=\"hidden\" var=\"FORM_TYPE\">"
             "<value>urn:example</value></field><field type=\"boolean\" var=\"b\"><value>true"
             "</value></field></x>"_s);

    form.setTitle(u"T"_s);
    form.setInstructions(u"I"_s);
    form.setType(KorviDataForm::Cancel);
    QCOMPARE(serialize(form),
             u"<x xmlns=\"jabber:x:data\" type=\"cancel\"><title>T</title><instructions>I"
             "</instructions><field type=\"hidden\" var=\"FORM_TYPE\"><value>urn:example</value>"
             "</field><field type=\"boolean\" var=\"b\"><value>true</value></field></x>"_s);

    // A round trip keeps everything.
    const auto back = parseForm(serialize(form));
    QCOMPARE(back.type(), KorviDataForm::Cancel);
    QCOMPARE(back.title(), u"T"_s);
    QCOMPARE(back.instructions(), u"I"_s);
    QCOMPARE(back.constFields(), form.constFields());
}

void tst_DataForm::copyOnWrite()
{
    KorviDataForm form(KorviDataForm::Form, {Field(Field::TextSingle, u"a"_s, u"1"_s)});
    KorviDataForm copy = form;
    copy.fields().first().setValue(u"2"_s);
    copy.appendField(Field(Field::Fixed, u"b"_s));
    copy.setTitle(u"changed"_s);

    QCOMPARE(form.constFields().size(), 1);
    QCOMPARE(form.constFields().first().value(), QVariant(u"1"_s));
    QVERIFY(form.title().isEmpty());

    Field field(Field::ListSingle, u"l"_s);
    Field fieldCopy = field;
    QCOMPARE(field, fieldCopy);
    fieldCopy.mediaSources().append(KorviDataForm::MediaSource(QUrl(u"http://a"_s), {}));
    fieldCopy.mediaSize() = QSize(1, 1);
    QVERIFY(field.mediaSources().isEmpty());
    QCOMPARE(field.mediaSize(), QSize(-1, -1));
    QVERIFY(field != fieldCopy);
}

void tst_DataForm::privateParseHelpers()
{
    const auto parent
        = xmlToDom(u"<query xmlns='jabber:iq:register'><x xmlns='urn:other'/>"
                   "<x xmlns='jabber:x:data' type='submit'><field var='a'/></x></query>"_s);
    const auto form = Korvi::Private::parseDataFormChild(parent);
    QVERIFY(form);
    QCOMPARE(form->type(), KorviDataForm::Submit);
    QCOMPARE(form->constFields().size(), 1);

    QVERIFY(!Korvi::Private::parseDataFormChild(xmlToDom(u"<query xmlns='urn:q'/>"_s)));
    QVERIFY(Korvi::Private::parseDataForm(xmlToDom(u"<x xmlns='jabber:x:data'/>"_s)));
}

void tst_DataForm::largeForm()
{
    // Thousands of fields, options, values and media URIs are read in linear time.
    constexpr int count = 20000;
    QString xml = u"<x xmlns='jabber:x:data' type='form'>"_s;
    xml.reserve(count * 200);
    for (int i = 0; i < count; ++i) {
        xml += u"<field var='f%1' type='text-single'><value>%1</value></field>"_s.arg(i);
    }
    xml += u"<field var='list' type='list-multi'>"_s;
    for (int i = 0; i < count; ++i) {
        xml += u"<value>v%1</value><option label='o%1'><value>v%1</value></option>"_s.arg(i);
    }
    xml += u"<media xmlns='urn:xmpp:media-element'>"_s;
    for (int i = 0; i < count; ++i) {
        xml += u"<uri type='image/png'>http://example.org/%1.png</uri>"_s.arg(i);
    }
    xml += u"</media></field></x>"_s;
    const auto element = xmlToDom(xml);

    QElapsedTimer timer;
    timer.start();
    KorviDataForm form;
    form.parse(element);
    const auto written = serialize(form);
    // Generous even under the sanitizers; a quadratic walk takes minutes here.
    QVERIFY2(timer.elapsed() < 20000, qPrintable(u"took %1 ms"_s.arg(timer.elapsed())));

    QCOMPARE(form.constFields().size(), count + 1);
    QCOMPARE(form.field(u"f19999")->value(), QVariant(u"19999"_s));
    const auto list = form.constFields().last();
    QCOMPARE(list.value().toStringList().size(), count);
    QCOMPARE(list.options().size(), count);
    QCOMPARE(list.mediaSources().size(), count);
    QVERIFY(written.size() > xml.size() / 2);
}

void tst_DataForm::toDataForm()
{
    TestForm typed;
    typed.known = u"value"_s;

    // A null form type gives no FORM_TYPE field.
    auto form = typed.toDataForm();
    QCOMPARE(form.type(), KorviDataForm::Form);
    QCOMPARE(form.constFields().size(), 1);
    QCOMPARE(form.constFields().first().key(), u"known"_s);

    // An empty, non-null one gives an empty hidden FORM_TYPE field, always in front.
    typed.type = u""_s;
    form = KorviDataForm(typed);
    QCOMPARE(form.constFields().size(), 2);
    QCOMPARE(form.constFields().first(), Field(Field::Hidden, u"FORM_TYPE"_s, u""_s));

    typed.type = u"urn:example:typed"_s;
    form = typed.toDataForm();
    QCOMPARE(form.formType(), u"urn:example:typed"_s);
    QCOMPARE(form.constFields().first().type(), Field::Hidden);
    QCOMPARE(form.constFields().at(1).key(), u"known"_s);
}

void tst_DataForm::fromDataForm()
{
    TestForm typed;
    typed.type = u"urn:example:typed"_s;

    // The form's own FORM_TYPE is not compared.
    const KorviDataForm other(KorviDataForm::Submit,
                              {Field(Field::Hidden, u"FORM_TYPE"_s, u"urn:other"_s),
                               Field(Field::TextSingle, u"known"_s, u"1"_s)});
    QVERIFY(KorviDataFormBase::fromDataForm(other, typed));
    QCOMPARE(typed.known, u"1"_s);

    const KorviDataForm untyped(KorviDataForm::Submit,
                                {Field(Field::TextSingle, u"known"_s, u"2"_s)});
    QVERIFY(KorviDataFormBase::fromDataForm(untyped, typed));
    QCOMPARE(typed.known, u"2"_s);
    QVERIFY(typed.unknownFields().isEmpty());
}

void tst_DataForm::unknownFields()
{
    const KorviDataForm form(KorviDataForm::Result,
                             {Field(Field::Hidden, u"FORM_TYPE"_s, u"urn:example:typed"_s),
                              Field(Field::TextSingle, u"FORM_TYPE"_s, u"not hidden"_s),
                              Field(Field::TextSingle, u"known"_s, u"k"_s),
                              Field(Field::Boolean, u"extra"_s, true)});

    // With the default parseField() everything but the hidden FORM_TYPE stays unknown, also a
    // FORM_TYPE that is not hidden.
    PlainForm plain;
    QVERIFY(KorviDataFormBase::fromDataForm(form, plain));
    const QList<Field> allButFormType {form.constFields().at(1), form.constFields().at(2),
                                       form.constFields().at(3)};
    QCOMPARE(plain.unknownFields(), allButFormType);

    // Fields that parseField() takes are not listed; reading the same form again lists the
    // unknown fields twice.
    TestForm typed;
    KorviDataFormBase::fromDataForm(form, typed);
    const QList<Field> expected {form.constFields().at(1), form.constFields().at(3)};
    QCOMPARE(typed.unknownFields(), expected);
    QCOMPARE(typed.known, u"k"_s);
    KorviDataFormBase::fromDataForm(form, typed);
    QCOMPARE(typed.unknownFields(), expected + expected);

    // A hidden FORM_TYPE that parseField() accepts counts as taken.
    TestForm taking;
    taking.takeFormType = true;
    KorviDataFormBase::fromDataForm(form, taking);
    QCOMPARE(taking.unknownFields(), expected);
    QCOMPARE(taking.known, u"k"_s);

    // Unknown fields are written back after the typed ones.
    taking.type = u"urn:example:typed"_s;
    const auto written = taking.toDataForm();
    QCOMPARE(written.constFields().size(), 4);
    QCOMPARE(written.constFields().at(1).key(), u"known"_s);
    QCOMPARE(written.constFields().at(2), expected.at(0));
    QCOMPARE(written.constFields().at(3), expected.at(1));

    // Copies share the list until one of them changes it.
    TestForm copy = taking;
    copy.setUnknownFields({});
    QCOMPARE(taking.unknownFields(), expected);
}

void tst_DataForm::parseBool_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<std::optional<bool>>("expected");

    QTest::newRow("bool true") << QVariant(true) << std::optional(true);
    QTest::newRow("bool false") << QVariant(false) << std::optional(false);
    QTest::newRow("text 1") << QVariant(u"1"_s) << std::optional(true);
    QTest::newRow("text true") << QVariant(u"true"_s) << std::optional(true);
    QTest::newRow("text 0") << QVariant(u"0"_s) << std::optional(false);
    QTest::newRow("text false") << QVariant(u"false"_s) << std::optional(false);
    QTest::newRow("text yes") << QVariant(u"yes"_s) << std::optional<bool>();
    QTest::newRow("text TRUE") << QVariant(u"TRUE"_s) << std::optional<bool>();
    QTest::newRow("empty text") << QVariant(u""_s) << std::optional<bool>();
    QTest::newRow("integer 1") << QVariant(1) << std::optional<bool>();
    QTest::newRow("string list") << QVariant(QStringList {u"1"_s}) << std::optional<bool>();
    QTest::newRow("invalid") << QVariant() << std::optional<bool>();
}

void tst_DataForm::parseBool()
{
    QFETCH(QVariant, value);
    QFETCH(std::optional<bool>, expected);
    QCOMPARE(KorviDataFormBase::parseBool(value), expected);
}

void tst_DataForm::parseUInt_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<std::optional<quint32>>("expected");

    QTest::newRow("12") << QVariant(u"12"_s) << std::optional<quint32>(12);
    QTest::newRow("0") << QVariant(u"0"_s) << std::optional<quint32>(0);
    QTest::newRow("max") << QVariant(u"4294967295"_s) << std::optional<quint32>(4294967295u);
    QTest::newRow("above max") << QVariant(u"4294967296"_s) << std::optional<quint32>();
    QTest::newRow("empty") << QVariant(u""_s) << std::optional<quint32>();
    QTest::newRow("abc") << QVariant(u"abc"_s) << std::optional<quint32>();
    QTest::newRow("negative") << QVariant(u"-1"_s) << std::optional<quint32>();
    QTest::newRow("hex") << QVariant(u"0x10"_s) << std::optional<quint32>();
    QTest::newRow("integer variant") << QVariant(42) << std::optional<quint32>(42);
}

void tst_DataForm::parseUInt()
{
    QFETCH(QVariant, value);
    QFETCH(std::optional<quint32>, expected);
    QCOMPARE(KorviDataFormBase::parseUInt(value), expected);
}

void tst_DataForm::serializeNumbers_data()
{
    QTest::addColumn<std::optional<double>>("doubleValue");
    QTest::addColumn<std::optional<quint32>>("intValue");
    QTest::addColumn<QString>("expected");

    QTest::newRow("double 0.5") << std::optional(0.5) << std::optional<quint32>() << u"0.5"_s;
    // Six significant digits would give 1.23457e+06.
    QTest::newRow("double 1234567")
        << std::optional(1234567.0) << std::optional<quint32>() << u"1234567"_s;
    QTest::newRow("double 0.1") << std::optional(0.1) << std::optional<quint32>() << u"0.1"_s;
    QTest::newRow("double 1e300") << std::optional(1e300) << std::optional<quint32>()
                                  << u"1e+300"_s;
    QTest::newRow("integer 0") << std::optional<double>() << std::optional<quint32>(0) << u"0"_s;
    QTest::newRow("integer max") << std::optional<double>() << std::optional<quint32>(4294967295u)
                                 << u"4294967295"_s;
    QTest::newRow("unset") << std::optional<double>() << std::optional<quint32>() << QString();
}

void tst_DataForm::serializeNumbers()
{
    QFETCH(std::optional<double>, doubleValue);
    QFETCH(std::optional<quint32>, intValue);
    QFETCH(QString, expected);

    KorviDataForm form(KorviDataForm::Form);
    if (doubleValue || !intValue) {
        KorviDataFormBase::serializeOptionalNumber(form, Field::TextSingle, u"n", doubleValue);
    }
    if (intValue || !doubleValue) {
        KorviDataFormBase::serializeOptionalNumber(form, Field::TextSingle, u"n", intValue);
    }

    if (expected.isNull()) {
        QVERIFY(form.constFields().isEmpty());
        return;
    }
    QCOMPARE(form.constFields().size(), 1);
    QCOMPARE(form.constFields().first(), Field(Field::TextSingle, u"n"_s, expected));
    if (doubleValue) {
        QCOMPARE(expected.toDouble(), *doubleValue);
    }
}

void tst_DataForm::serializeHelpers()
{
    KorviDataForm form(KorviDataForm::Form);
    KorviDataFormBase::serializeIfNotNull(form, Field::TextSingle, u"null", QString());
    KorviDataFormBase::serializeIfNotNull(form, Field::TextSingle, u"empty", u""_s);
    KorviDataFormBase::serializeIfNotEmpty(form, Field::TextSingle, u"emptyText", u""_s);
    KorviDataFormBase::serializeIfNotEmpty(form, Field::TextSingle, u"text", u"t"_s);
    KorviDataFormBase::serializeIfNotEmpty(form, Field::JidMulti, u"emptyList", QStringList());
    KorviDataFormBase::serializeIfNotEmpty(form, Field::JidMulti, u"list", QStringList {u"a@b"_s});
    KorviDataFormBase::serializeValue(form, Field::Boolean, u"flag"_s, false);
    KorviDataFormBase::serializeValue(form, Field::TextMulti, u"lines"_s, QStringList());
    KorviDataFormBase::serializeValue(form, Field::Fixed, u"fixed"_s, QString());

    const QList<Field> expected {
        Field(Field::TextSingle, u"empty"_s, u""_s),
        Field(Field::TextSingle, u"text"_s, u"t"_s),
        Field(Field::JidMulti, u"list"_s, QStringList {u"a@b"_s}),
        Field(Field::Boolean, u"flag"_s, false),
        Field(Field::TextMulti, u"lines"_s, QStringList()),
        Field(Field::Fixed, u"fixed"_s, QString()),
    };
    QCOMPARE(form.constFields(), expected);
}

void tst_DataForm::serializeDatetime()
{
    KorviDataForm form(KorviDataForm::Form);
    KorviDataFormBase::serializeDatetime(form, u"invalid"_s, QDateTime());
    QVERIFY(form.constFields().isEmpty());

    const QDateTime local(QDate(2024, 1, 2), QTime(3, 4, 5, 250), QTimeZone(7200));
    KorviDataFormBase::serializeDatetime(form, u"created"_s, local);
    KorviDataFormBase::serializeDatetime(form, u"hidden"_s, local, Field::Hidden);
    QCOMPARE(form.constFields().size(), 2);
    QCOMPARE(form.constFields().at(0),
             Field(Field::TextSingle, u"created"_s, u"2024-01-02T01:04:05Z"_s));
    QCOMPARE(form.constFields().at(1).type(), Field::Hidden);
}

QTEST_GUILESS_MAIN(tst_DataForm)
#include "tst_dataform.moc"
