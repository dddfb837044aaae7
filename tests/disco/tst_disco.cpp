// SPDX-License-Identifier: LGPL-2.1-or-later
// Service discovery values: disco#info and disco#items answers read and written, the entity
// capabilities verification value against fixed vectors and against slixmpp as an independent
// implementation, its verification of peers' answers, and the older all-in-one discovery IQ.

#include "korvidiscoidentity_p.h"
#include "korvidiscoinfo.h"
#include "korvidiscoitems.h"
#include "korvidiscoveryiq.h"
#include "korvielement.h"
#include "korviiq_p.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QCryptographicHash>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::serializeXml;
using KorviTest::xmlToDom;

namespace {

const QString InfoNs = u"http://jabber.org/protocol/disco#info"_s;
const QString ItemsNs = u"http://jabber.org/protocol/disco#items"_s;

// Both arguments are pasted in as raw XML, so a caller escapes special characters itself and
// writes attributes as they stand in a tag, for example node='n#1'. Children without a prefix or
// xmlns take the disco#info namespace from the query. The three texts are filled in by one arg()
// call, so a "%1" inside the children would not be replaced.
QDomElement infoQuery(const QString &children, const QString &attributes = {})
{
    return xmlToDom(u"<query xmlns='%1' %2>%3</query>"_s.arg(InfoNs, attributes, children));
}

// The optional is dereferenced unchecked. That holds as long as fromDom() gives a value for
// whatever element it is handed, which readInfo() checks even for a null one.
KorviDiscoInfo infoOf(const QString &children)
{
    return *KorviDiscoInfo::fromDom(infoQuery(children));
}

// Reads back what a value wrote.
template<typename T> QDomElement written(const T &value)
{
    // Only a value that declares its own namespace comes back complete this way. An identity or a
    // feature written alone has none, so it has to be written inside a query to be read again.
    return xmlToDom(QString::fromUtf8(serializeXml(value)));
}

// Gives the 20 raw bytes, the same form calculateEntityCapabilitiesHash() returns; callers turn
// them into hex only to get readable failure messages.
QByteArray sha1(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1);
}

// Puts the hidden FORM_TYPE field first and the given fields after it, all unescaped. With empty
// fields the form holds its type alone, and a caller can pass a second FORM_TYPE among the fields,
// as one row of verification_data() does.
QString form(const QString &formType, const QString &fields, const QString &type = u"result"_s)
{
    return u"<x xmlns='jabber:x:data' type='%1'><field var='FORM_TYPE' type='hidden'>"
           "<value>%2</value></field>%3</x>"_s.arg(type, formType, fields);
}

// The disco#info answers of tests/data/disco/caps-answers.xml by name.
QMap<QString, KorviDiscoInfo> capsAnswers()
{
    // A missing file ends the program through qFatal(), because QVERIFY returns without a value
    // and so cannot be used in a function that returns one.
    QFile file(KorviTest::dataPath(u"disco/caps-answers.xml"_s));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Cannot read the capabilities answers");
    }
    const auto root = xmlToDom(QString::fromUtf8(file.readAll()));
    QMap<QString, KorviDiscoInfo> answers;
    for (auto answer = root.firstChildElement(u"answer"_s); !answer.isNull();
         answer = answer.nextSiblingElement(u"answer"_s)) {
        // The name is the key, so a second answer of the same name would replace the first. Every
        // answer needs a query child of its own.
        answers.insert(answer.attribute(u"name"_s),
                       *KorviDiscoInfo::fromDom(answer.firstChildElement(u"query"_s)));
    }
    return answers;
}

// The name is relative to the disco directory of the test data. A file that cannot be opened ends
// the whole run rather than failing one test.
QString recorded(const QString &name)
{
    QFile file(KorviTest::dataPath(u"disco/"_s + name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Missing fixture %s", qPrintable(name));
    }
    return QString::fromUtf8(file.readAll());
}

// The field has to be of type Hidden: a FORM_TYPE of another type does not give the form its type,
// as the row "FORM_TYPE that is not hidden" in hashText_data() shows.
KorviDataForm::Field hiddenFormType(const QString &formType)
{
    return KorviDataForm::Field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s, formType);
}

} // namespace

// The data tables store these types in columns and QFETCH takes them out again, which needs them
// known to the meta type system. The declarations stand outside any namespace and before their
// first use.
Q_DECLARE_METATYPE(KorviDiscoInfo)
Q_DECLARE_METATYPE(std::optional<Korvi::Disco::CapabilitiesError>)

class tst_Disco : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs each slot ending in _data with the slot of the same name without it: the first
    // fills a table, the second runs once for each row.
    void readIdentity_data();
    void readIdentity();
    void writeIdentity();
    void readAndWriteItems();
    void readInfo();
    void writeInfoOnce();
    void dataFormLookup();
    void categoryAndTypeWords();

    void hashText_data();
    void hashText();
    void fixedVectors_data();
    void fixedVectors();
    void sameAsSlixmpp();
    void hashOfWrittenAnswer();
    void receivedAnswerKeepsItsHash_data();
    void receivedAnswerKeepsItsHash();
    void verification_data();
    void verification();
    void hostileAnswers();

    void typedPayloads();

    void discoveryIqWrite_data();
    void discoveryIqWrite();
    void discoveryIqRead_data();
    void discoveryIqRead();
    void discoveryIqForm();
    void discoveryIqRecognisers();
};

void tst_Disco::readIdentity_data()
{
    // In rows where valid is false, the language and name columns are only placeholders, as the
    // test compares them only when an identity was read.
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("name");

    // The xml prefix is bound by the XML standard itself, so xml:lang needs no declaration in the
    // query around it.
    QTest::newRow("full")
        << u"<identity xml:lang='de' category='client' type='pc' name='Rechner'/>"_s << true
        << u"de"_s << u"Rechner"_s;
    QTest::newRow("category and type only")
        << u"<identity category='client' type='pc'/>"_s << true << QString() << QString();
    QTest::newRow("no category") << u"<identity type='pc' name='x'/>"_s << false << QString()
                                 << QString();
    QTest::newRow("empty type") << u"<identity category='client' type='' name='x'/>"_s << false
                                << QString() << QString();
    // "lang" in no namespace is not the language.
    QTest::newRow("lang without the xml prefix")
        << u"<identity lang='de' category='client' type='pc'/>"_s << true << QString() << QString();
}

void tst_Disco::readIdentity()
{
    QFETCH(QString, xml);
    QFETCH(bool, valid);
    QFETCH(QString, language);
    QFETCH(QString, name);

    // The identity is parsed as a child of a disco#info query so that it gets that namespace, then
    // picked out as the first child element.
    const auto identity = KorviDiscoIdentity::fromDom(infoQuery(xml).firstChildElement());
    QCOMPARE(identity.has_value(), valid);
    // Category and type are compared with fixed texts, so each valid row has to use client and pc.
    if (identity) {
        QCOMPARE(identity->category(), u"client"_s);
        QCOMPARE(identity->type(), u"pc"_s);
        QCOMPARE(identity->language(), language);
        QCOMPARE(identity->name(), name);
    }
}

void tst_Disco::writeIdentity()
{
    // Only category and type when name and language are empty; the language comes first.
    QCOMPARE(serializeXml(KorviDiscoIdentity(u"client"_s, u"pc"_s)),
             QByteArray("<identity category=\"client\" type=\"pc\"/>"));
    // The constructor takes category, type, name, language, while the attributes are written as
    // xml:lang, category, name, type. Swapping the last two arguments would still compile, since
    // all four are strings.
    const KorviDiscoIdentity full(u"client"_s, u"pc"_s, u"Psi"_s, u"en"_s);
    QCOMPARE(
        serializeXml(full),
        QByteArray("<identity xml:lang=\"en\" category=\"client\" name=\"Psi\" type=\"pc\"/>"));

    // An empty category is still written; read back inside a query, the language returns.
    QCOMPARE(serializeXml(KorviDiscoIdentity({}, u"pc"_s)),
             QByteArray("<identity category=\"\" type=\"pc\"/>"));
    KorviDiscoInfo info;
    // The identity goes through a whole query because its element alone declares no namespace.
    // Comparing the lists then covers all four parts, the language included.
    info.setIdentities({full});
    QCOMPARE(KorviDiscoInfo::fromDom(written(info))->identities(), QList {full});
}

void tst_Disco::readAndWriteItems()
{
    // Of the six children two are kept. Dropped are the item without a jid, the one with an empty
    // jid, the one in a foreign namespace and the element that is not an item. The kept ones stay
    // in document order.
    const auto items = KorviDiscoItems::fromDom(
        xmlToDom(u"<query xmlns='%1' node='rooms'>"
                 "<item jid='a@rooms.example' name='A' node='n1'/>"
                 "<item name='no jid'/>"
                 "<item jid=''/>"
                 "<item xmlns='urn:example:other' jid='foreign@example'/>"
                 "<other jid='x@example'/>"
                 "<item jid='b@rooms.example'/>"
                 "</query>"_s.arg(ItemsNs)));
    QVERIFY(items);
    QCOMPARE(items->node(), u"rooms"_s);
    QCOMPARE(items->items(),
             QList({KorviDiscoItem(u"a@rooms.example"_s, u"A"_s, u"n1"_s),
                    KorviDiscoItem(u"b@rooms.example"_s)}));
    // The round trip gives an equal value because the node and both items have all they need to be
    // read again. An item without JID would be written but dropped on reading.
    QCOMPARE(*KorviDiscoItems::fromDom(written(*items)), *items);

    // An item without JID still carries "jid" when written; the rest only when set.
    QCOMPARE(serializeXml(KorviDiscoItem()), QByteArray("<item jid=\"\"/>"));
    // An empty node is left out, not written as an empty attribute.
    QCOMPARE(serializeXml(KorviDiscoItems()),
             QByteArray("<query xmlns=\"http://jabber.org/protocol/disco#items\"/>"));
}

void tst_Disco::readInfo()
{
    // Each kind of child is given once in a foreign namespace, and those are skipped. The second
    // identity lacks a type and is skipped too, which leaves one identity, four features and one
    // form.
    const auto info = *KorviDiscoInfo::fromDom(
        infoQuery(u"<identity category='client' type='pc' name='A'/>"
                  "<identity category='client'/>"
                  "<identity xmlns='urn:example:other' category='client' type='web'/>"
                  "<feature var='b'/><feature/><feature var='a'/><feature var='b'/>"
                  "<feature xmlns='urn:example:other' var='foreign'/>"
                  "<x xmlns='jabber:x:data' type='result'/>"
                  "<x xmlns='urn:example:other' type='result'/>"_s,
                  u"node='n#1'"_s));

    QCOMPARE(info.node(), u"n#1"_s);
    QCOMPARE(info.identities(), QList {KorviDiscoIdentity(u"client"_s, u"pc"_s, u"A"_s)});
    // Features stay as read, the empty one of the element without "var" and the duplicate too.
    QCOMPARE(info.features(), QList({u"b"_s, QString(), u"a"_s, u"b"_s}));
    // The form without any field still counts: its namespace decides that it is read, not its
    // content.
    QCOMPARE(info.dataForms().size(), 1);
    QCOMPARE(info.dataForms().front().type(), KorviDataForm::Result);

    // A null element is read as well and gives a value, so success here says nothing about what
    // the element was. Code that must tell the two disco queries apart has to look at the
    // namespace first.
    QVERIFY(KorviDiscoInfo::fromDom(QDomElement()));
}

void tst_Disco::writeInfoOnce()
{
    // Each identity and feature is written once, in list order; the empty feature stays.
    KorviDiscoInfo info;
    info.setNode(u"urn:example#ver"_s);
    const KorviDiscoIdentity pc(u"client"_s, u"pc"_s);
    info.setIdentities({pc, KorviDiscoIdentity(u"client"_s, u"phone"_s), pc});
    // Five entries become three: b, a and one empty feature. The first occurrence decides the
    // position, so b stays before a and nothing is sorted on writing.
    info.setFeatures({u"b"_s, u"a"_s, u"b"_s, QString(), QString()});
    // A form built without arguments has the type None and stays so when fields are added.
    KorviDataForm none;
    none.appendField(hiddenFormType(u"urn:example:none"_s));
    info.setDataForms({KorviDataForm(KorviDataForm::Result, {hiddenFormType(u"urn:x"_s)}), none});

    // The written query is read back instead of being compared as text, so the checks below do not
    // depend on the order of attributes.
    const auto query = written(info);
    QCOMPARE(query.tagName(), u"query"_s);
    QCOMPARE(query.namespaceURI(), InfoNs);
    const auto back = *KorviDiscoInfo::fromDom(query);
    QCOMPARE(back.node(), info.node());
    QCOMPARE(back.identities(), QList({pc, KorviDiscoIdentity(u"client"_s, u"phone"_s)}));
    QCOMPARE(back.features(), QList({u"b"_s, u"a"_s, QString()}));
    // The form of type None writes nothing.
    QCOMPARE(back.dataForms().size(), 1);
    QCOMPARE(back.dataForms().front().formType(), u"urn:x"_s);
    // The children take the query's namespace without declaring one.
    QVERIFY(!serializeXml(info).contains("<feature xmlns"));
}

void tst_Disco::dataFormLookup()
{
    // Two forms share the type urn:a and differ only in the value of n, so the value tells which
    // of them the lookup returned.
    const auto info = infoOf(form(u"urn:a"_s, u"<field var='n'><value>1</value></field>"_s)
                             + form(u"urn:b"_s, {})
                             + form(u"urn:a"_s, u"<field var='n'><value>2</value></field>"_s));
    const auto first = info.dataForm(u"urn:a");
    QVERIFY(first);
    // The first form in document order wins, hence 1 and not 2. The lookup also finds a form that
    // has nothing but its FORM_TYPE, and it compares the case of letters.
    QCOMPARE(first->fieldValue(u"n")->toString(), u"1"_s);
    QVERIFY(info.dataForm(u"urn:b"));
    QVERIFY(!info.dataForm(u"URN:A"));
    QVERIFY(!info.dataForm(u"urn:c"));
}

void tst_Disco::categoryAndTypeWords()
{
    using Korvi::Private::enumToString;
    // The position in the list is the value of the enumerator: client stands at index 3, so it is
    // the word for Category(3). The order here must follow the declaration of the enum.
    const QStringList categories {
        u"account"_s,   u"auth"_s,       u"automation"_s, u"client"_s,  u"collaboration"_s,
        u"component"_s, u"conference"_s, u"directory"_s,  u"gateway"_s, u"headline"_s,
        u"hierarchy"_s, u"proxy"_s,      u"pubsub"_s,     u"server"_s,  u"store"_s,
    };
    for (qsizetype i = 0; i < categories.size(); ++i) {
        QCOMPARE(enumToString(Korvi::Disco::Category(i)), categories[i]);
    }
    // The same rule holds here: bot is Type(0) and file, the last of the 17 words, is Type(16).
    const QStringList types {
        u"bot"_s,        u"console"_s, u"game"_s, u"handheld"_s, u"pc"_s,   u"phone"_s,
        u"sms"_s,        u"tablet"_s,  u"web"_s,  u"irc"_s,      u"mix"_s,  u"text"_s,
        u"collection"_s, u"leaf"_s,    u"pep"_s,  u"service"_s,  u"file"_s,
    };
    for (qsizetype i = 0; i < types.size(); ++i) {
        QCOMPARE(enumToString(Korvi::Disco::Type(i)), types[i]);
    }
    // The first value after the list has to be refused. This also catches a category appended to
    // the enum with a word of its own but without an entry in the list above, because its
    // conversion would then succeed.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range,
                             enumToString(Korvi::Disco::Category(categories.size())));
    // A value below the range is refused too, not used as an index.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, enumToString(Korvi::Disco::Type(-1)));
}

void tst_Disco::hashText_data()
{
    // The text column is the exact string that goes into SHA-1. Each part ends with "<"; an
    // identity is category/type/language/name, and its slashes stay when language or name is
    // empty.
    QTest::addColumn<KorviDiscoInfo>("info");
    QTest::addColumn<QString>("text");

    QTest::newRow("nothing") << infoOf({}) << QString();
    // Three features give two entries, and "http" sorts before "urn" although it was sent second.
    // The identity comes before all features.
    QTest::newRow("features sorted, duplicates once")
        << infoOf(u"<identity category='client' type='pc' name='Example'/>"
                  "<feature var='urn:xmpp:time'/>"
                  "<feature var='http://jabber.org/protocol/disco#info'/>"
                  "<feature var='urn:xmpp:time'/>"_s)
        << u"client/pc//Example<http://jabber.org/protocol/disco#info<urn:xmpp:time<"_s;
    QTest::newRow("b, a, b") << infoOf(u"<feature var='b'/><feature var='a'/><feature var='b'/>"_s)
                             << u"a<b<"_s;
    QTest::newRow("equal identities once")
        << infoOf(u"<identity category='client' type='pc'/><identity category='client' "
                  "type='pc'/>"_s)
        << u"client/pc//<"_s;
    // account comes before client whatever the rest says. Among the three client/pc identities the
    // empty language sorts before de, so A and B without a language come before the A in German.
    QTest::newRow("identities by category, type, language, name")
        << infoOf(u"<identity category='client' type='pc' xml:lang='de' name='A'/>"
                  "<identity category='client' type='pc' name='B'/>"
                  "<identity category='client' type='pc' name='A'/>"
                  "<identity category='account' type='registered'/>"_s)
        << u"account/registered//<client/pc//A<client/pc//B<client/pc/de/A<"_s;
    // A form gives its FORM_TYPE value, then each field name followed by its values. Fields are
    // sorted by name and values within their field, so ip_version moves before os and ipv4 before
    // ipv6.
    QTest::newRow("form block") << infoOf(
        form(u"urn:example:info"_s,
             u"<field var='os' type='text-single'><value>Linux</value></field>"
             "<field var='ip_version' type='list-multi'><value>ipv6</value>"
             "<value>ipv4</value></field>"_s))
                                << u"urn:example:info<ip_version<ipv4<ipv6<os<Linux<"_s;
    // The fields come out as e, v, w. A field without a value counts as one with an empty value,
    // so e gives "e<" and then a bare "<".
    QTest::newRow("values sorted; no value is one empty value")
        << infoOf(form(u"urn:x"_s,
                       u"<field var='v' type='text-multi'><value>b</value><value>a</value></field>"
                       "<field var='w' type='text-multi'/><field var='e'/>"_s))
        << u"urn:x<e<<v<a<b<w<<"_s;
    // The received 1 must not be turned into true before hashing, or the result would differ from
    // that of the peer who sent 1.
    QTest::newRow("boolean as the text sent")
        << infoOf(form(u"urn:x"_s, u"<field var='b' type='boolean'><value>1</value></field>"_s))
        << u"urn:x<b<1<"_s;
    // Whole blocks change places: each field stays with its form, so the value 1 of urn:a comes
    // before the value 2 of urn:b.
    QTest::newRow("forms by form type")
        << infoOf(form(u"urn:b"_s, u"<field var='f'><value>2</value></field>"_s)
                  + form(u"urn:a"_s, u"<field var='f'><value>1</value></field>"_s))
        << u"urn:a<f<1<urn:b<f<2<"_s;
    // The form counts as having an empty type, so its block starts with a bare "<". The FORM_TYPE
    // field itself leaves no entry among the fields. Such a form can be hashed but is refused on
    // verification.
    QTest::newRow("FORM_TYPE that is not hidden")
        << infoOf(u"<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE'>"
                  "<value>urn:x</value></field><field var='a'><value>1</value></field></x>"_s)
        << u"<a<1<"_s;
    // The emoji is U+1F600, in UTF-16 the surrogate pair D83D DE00, and the fullwidth mark is
    // U+FF01. Comparing UTF-16 units would put D83D before FF01; by code point FF01 comes first.
    // That is also the order of the UTF-8 bytes, EF before F0.
    QTest::newRow("by code point, not UTF-16 unit")
        << infoOf(u"<feature var='urn:😀'/><feature var='urn:！'/><feature var='urn:a'/>"_s)
        << u"urn:a<urn:！<urn:😀<"_s;
    // The parser has already decoded the entities, and the decoded characters go into the text as
    // they are, even where they look like the separators "/" and "<".
    QTest::newRow("no escaping") << infoOf(u"<identity category='c' type='t' name='a/b&lt;c'/>"
                                           "<feature var='x&lt;y'/>"_s)
                                 << u"c/t//a/b<c<x<y<"_s;

    // This row is built through setters because a parsed form would carry a value as text. The
    // Boolean field set to true is hashed as the word it is written with, "true", not as 1.
    KorviDiscoInfo built;
    built.setIdentities({KorviDiscoIdentity(u"client"_s, u"bot"_s)});
    KorviDataForm none;
    none.appendField(hiddenFormType(u"urn:none"_s));
    built.setDataForms(
        {none,
         KorviDataForm(KorviDataForm::Result,
                       {hiddenFormType(u"urn:x"_s),
                        KorviDataForm::Field(KorviDataForm::Field::Boolean, u"b"_s, true)})});
    QTest::newRow("built in code: a form of type None is not written, so not hashed; a boolean "
                  "as written")
        << built << u"client/bot//<urn:x<b<true<"_s;
}

void tst_Disco::hashText()
{
    QFETCH(KorviDiscoInfo, info);
    QFETCH(QString, text);

    // Both sides are compared as hex so that a failure prints readable text. A mismatch shows only
    // that the texts differ, not where.
    QCOMPARE(info.calculateEntityCapabilitiesHash().toHex(), sha1(text).toHex());
}

void tst_Disco::fixedVectors_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("ver");

    // The worked examples of XEP-0115.
    QTest::newRow("simple") << u"simple client"_s << QByteArray("QgayPKawpkPSDYmwT/WM94uAlu0=");
    QTest::newRow("complex") << u"identities in two languages and a software form"_s
                             << QByteArray("q07IKJEyjvHSyhy//CH0CxmKi8w=");
}

void tst_Disco::fixedVectors()
{
    QFETCH(QString, answer);
    QFETCH(QByteArray, ver);

    // An unknown name gives an empty answer and not an error, so a misspelt row shows up as a
    // wrong hash in the next comparison.
    const auto info = capsAnswers().value(answer);
    QCOMPARE(info.calculateEntityCapabilitiesHash().toBase64(), ver);
    // Verification takes the raw bytes, so the Base64 text, the form in which the value is
    // announced, has to be decoded first.
    QVERIFY(std::holds_alternative<Korvi::Success>(
        info.verifyEntityCapabilities(QByteArray::fromBase64(ver))));
}

void tst_Disco::sameAsSlixmpp()
{
    QProcess python;
    // The script gets the same file that capsAnswers() reads, so both implementations hash the
    // same answers. It prints one JSON object that maps each name to the value in Base64.
    python.start(u"/usr/bin/python3"_s,
                 {KorviTest::dataPath(u"disco/caps_with_slixmpp.py"_s),
                  KorviTest::dataPath(u"disco/caps-answers.xml"_s)});
    // This also fails when the interpreter cannot be started, not only after 60 seconds.
    QVERIFY(python.waitForFinished(60000));
    // A script that fails, for example on an import, is reported with its own error output instead
    // of as a wrong hash.
    QVERIFY2(python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0,
             python.readAllStandardError().constData());
    const auto slixmpp = QJsonDocument::fromJson(python.readAllStandardOutput()).object();

    const auto answers = capsAnswers();
    // The lower bound keeps the test from passing on an empty or shortened file, where the loop
    // would have little or nothing to compare.
    QVERIFY(answers.size() >= 10);
    QCOMPARE(slixmpp.size(), answers.size());
    for (auto it = answers.begin(); it != answers.end(); ++it) {
        // Equal sizes together with each name being found mean that both sides hold the same set
        // of names, so no answer is left out on either side.
        QVERIFY2(slixmpp.contains(it.key()), qPrintable(it.key()));
        QCOMPARE(QString::fromLatin1(it.value().calculateEntityCapabilitiesHash().toBase64()),
                 slixmpp.value(it.key()).toString());
    }
}

void tst_Disco::hashOfWrittenAnswer()
{
    // What is announced is what a peer computes from the written answer, also when the values
    // hold duplicates or characters XML cannot carry.
    KorviDiscoInfo info;
    info.setIdentities({KorviDiscoIdentity(u"client"_s, u"pc"_s, u"Desk\u0001top"_s),
                        KorviDiscoIdentity(u"client"_s, u"pc"_s, u"Desktop"_s)});
    // The same happens with the second feature: without U+0002 it is urn:a again, and three
    // features become two.
    info.setFeatures({u"urn:a"_s, u"urn:\u0002a"_s, u"urn:b"_s});
    info.setDataForms(
        {KorviDataForm(KorviDataForm::Result,
                       {hiddenFormType(u"urn:x"_s),
                        KorviDataForm::Field(KorviDataForm::Field::TextMulti, u"list"_s,
                                             QStringList({u"b"_s, u"a\u0003"_s})),
                        KorviDataForm::Field(KorviDataForm::Field::Boolean, u"flag"_s, false)})});

    const auto back = *KorviDiscoInfo::fromDom(written(info));
    QCOMPARE(back.identities().size(), 1);
    QCOMPARE(back.features(), QList({u"urn:a"_s, u"urn:b"_s}));
    // The hash is taken from the value as built, with its duplicates and control characters. It
    // can equal the peer's only if the calculation cleans and merges the parts just as writing
    // does.
    const auto ver = info.calculateEntityCapabilitiesHash();
    QCOMPARE(back.calculateEntityCapabilitiesHash().toHex(), ver.toHex());
    // The answer read back is the one verified, since it is what a peer has in hand: by now it
    // holds no duplicates.
    QVERIFY(std::holds_alternative<Korvi::Success>(back.verifyEntityCapabilities(ver)));
}

void tst_Disco::receivedAnswerKeepsItsHash_data()
{
    QTest::addColumn<QString>("fields");

    // The boolean rows send 1, 0, TRUE and nothing. Reading them as a bool and writing true or
    // false would change the hashed text, so the text received has to be kept.
    QTest::newRow("boolean 1") << u"<field var='b' type='boolean'><value>1</value></field>"_s;
    QTest::newRow("boolean 0") << u"<field var='b' type='boolean'><value>0</value></field>"_s;
    QTest::newRow("boolean TRUE") << u"<field var='b' type='boolean'><value>TRUE</value></field>"_s;
    QTest::newRow("boolean without value") << u"<field var='b' type='boolean'/>"_s;
    // The character reference puts a real carriage return into the value. A raw one in the source
    // would already have become a line feed while parsing.
    QTest::newRow("carriage return") << u"<field var='t'><value>a&#13;b&#13;&#10;c</value></field>"_s;
    // Without a type the field counts as a single-value one, yet both values take part in the
    // hash, so both have to survive reading and writing.
    QTest::newRow("two values of a single field")
        << u"<field var='t'><value>b</value><value>a</value></field>"_s;
    QTest::newRow("empty value") << u"<field var='t'><value/></field>"_s;
    QTest::newRow("no value") << u"<field var='t' type='text-single'/>"_s;
    QTest::newRow("multi with empty entry")
        << u"<field var='m' type='text-multi'><value>x</value><value/></field>"_s;
}

void tst_Disco::receivedAnswerKeepsItsHash()
{
    QFETCH(QString, fields);

    // A received answer that is cached or relayed and written again keeps the verification value
    // it was received with: the values are written back as they were received.
    const auto received = infoOf(u"<identity category='client' type='pc'/><feature var='urn:a'/>"_s
                                 + form(u"urn:x"_s, fields));
    // The value is taken before anything is written and serves as the reference for the relayed
    // copy below.
    const auto ver = received.calculateEntityCapabilitiesHash();
    QVERIFY(std::holds_alternative<Korvi::Success>(received.verifyEntityCapabilities(ver)));
    const auto bytes = serializeXml(received);
    // A raw carriage return in the output would be read as a line feed by the next parser and
    // change the hash.
    QVERIFY2(!bytes.contains('\r'), bytes.constData());
    const auto relayed = *KorviDiscoInfo::fromDom(written(received));
    QCOMPARE(relayed.calculateEntityCapabilitiesHash().toHex(), ver.toHex());
    QVERIFY(std::holds_alternative<Korvi::Success>(relayed.verifyEntityCapabilities(ver)));
    // Writing the copy gives the same bytes again, so an answer can pass through any number of
    // relays without drifting.
    QCOMPARE(serializeXml(relayed), bytes);
}

void tst_Disco::verification_data()
{
    QTest::addColumn<KorviDiscoInfo>("info");
    QTest::addColumn<QByteArray>("ver");
    QTest::addColumn<std::optional<Korvi::Disco::CapabilitiesError>>("error");

    using Korvi::Disco::CapabilitiesError;
    const auto basic = u"<identity category='client' type='pc'/><feature var='urn:a'/>"_s;
    const auto good
        = infoOf(basic + form(u"urn:x"_s, u"<field var='f'><value>1</value></field>"_s));
    // This value comes from the code under test, so the row "matches" shows only that calculation
    // and verification agree. That the value itself is right rests on hashText() and
    // fixedVectors().
    const auto goodVer = good.calculateEntityCapabilitiesHash();

    QTest::newRow("matches") << good << goodVer << std::optional<CapabilitiesError>();
    // The text of the good answer is client/pc//<urn:a<urn:x<f<1<. The one used here stops before
    // the form, so it is a proper hash of another answer.
    QTest::newRow("another value")
        << good << sha1(u"client/pc//<urn:a<"_s) << std::optional(CapabilitiesError::Mismatch);
    // The comparison is made byte for byte with the raw value; 28 characters of Base64 never equal
    // 20 bytes.
    QTest::newRow("Base64 instead of raw bytes")
        << good << goodVer.toBase64() << std::optional(CapabilitiesError::Mismatch);
    // Repeating the same FORM_TYPE value is harmless because it names only one type. It counts
    // once in the hashed text, which ends in a single "urn:x<".
    QTest::newRow("FORM_TYPE twice with the same text")
        << infoOf(basic
                  + u"<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' "
                    "type='hidden'><value>urn:x</value><value>urn:x</value></field></x>"_s)
        << sha1(u"client/pc//<urn:a<urn:x<"_s) << std::optional<CapabilitiesError>();

    // Ill-formed answers never verify, not even against the value computed from them: otherwise
    // one answer could stand for everyone who announces that value.
    const auto illFormed = [](const QString &children) {
        // Each ill-formed answer is paired with the hash computed from it. The comparison of
        // hashes would therefore succeed, and only the check of the form can refuse it.
        const auto info = infoOf(children);
        return std::pair {info, info.calculateEntityCapabilitiesHash()};
    };
    // Each row adds one fault to an answer that is otherwise fine, so a refusal can be traced to
    // that fault.
    const std::pair<const char *, QString> rows[] = {
        {"identity twice", basic + u"<identity category='client' type='pc'/>"_s},
        {"feature twice", basic + u"<feature var='urn:a'/>"_s},
        {"two forms of one type", basic + form(u"urn:x"_s, {}) + form(u"urn:x"_s, {})},
        {"form without FORM_TYPE",
         basic + u"<x xmlns='jabber:x:data' type='result'><field var='f'/></x>"_s},
        {"FORM_TYPE not hidden",
         basic
             + u"<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE'>"
               "<value>urn:x</value></field></x>"_s},
        {"FORM_TYPE with two texts",
         basic
             + u"<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' type='hidden'>"
               "<value>urn:x</value><value>urn:y</value></field></x>"_s},
        {"FORM_TYPE without value",
         basic
             + u"<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' "
               "type='hidden'/></x>"_s},
        {"two FORM_TYPE fields",
         basic
             + form(u"urn:x"_s,
                    u"<field var='FORM_TYPE' type='hidden'><value>urn:y</value>"
                    "</field>"_s)},
        {"form without type",
         basic
             + u"<x xmlns='jabber:x:data'><field var='FORM_TYPE' "
               "type='hidden'><value>urn:x</value></field></x>"_s},
    };
    for (const auto &[name, children] : rows) {
        const auto [info, ver] = illFormed(children);
        QTest::newRow(name) << info << ver << std::optional(CapabilitiesError::IllFormed);
    }
}

void tst_Disco::verification()
{
    QFETCH(KorviDiscoInfo, info);
    QFETCH(QByteArray, ver);
    QFETCH(std::optional<Korvi::Disco::CapabilitiesError>, error);

    // The result holds either Success or a KorviError. An empty error column stands for the first,
    // and the test ends there.
    const auto result = info.verifyEntityCapabilities(ver);
    if (!error) {
        QVERIFY(std::holds_alternative<Korvi::Success>(result));
        return;
    }
    QVERIFY(std::holds_alternative<KorviError>(result));
    const auto failure = std::get<KorviError>(result);
    QVERIFY(!failure.description.isEmpty());
    // The error carries the reason as a typed value beside its description, so a caller can tell
    // Mismatch from IllFormed without reading the text.
    QCOMPARE(failure.value<Korvi::Disco::CapabilitiesError>(), error);
}

void tst_Disco::hostileAnswers()
{
    // Many features and identities, nearly all duplicates, and a deep foreign subtree: read,
    // written, hashed and refused in bounded time.
    QString children;
    // Each round adds two features and one identity, and the single arg() call fills both places
    // of %1. With i % 5000, each numbered feature and identity appears four times and urn:same
    // 20000 times.
    for (int i = 0; i < 20000; ++i) {
        children += u"<feature var='urn:f:%1'/><feature var='urn:same'/>"
                    "<identity category='client' type='t%1'/>"_s.arg(i % 5000);
    }
    auto document = KorviTest::deepDocument(2000);
    auto query = infoQuery(children);
    // A node belongs to its own document, so the foreign subtree is imported as a deep copy before
    // it is appended. It lies inside the query and so is part of what fromDom() walks through.
    query.appendChild(query.ownerDocument().importNode(document.documentElement(), true));

    QElapsedTimer timer;
    // The clock starts after the input has been built, so it covers only reading, writing, hashing
    // and verifying.
    timer.start();
    const auto info = *KorviDiscoInfo::fromDom(query);
    // Reading keeps duplicates: 20000 rounds with two features each give 40000.
    QCOMPARE(info.features().size(), 40000);
    const auto back = *KorviDiscoInfo::fromDom(written(info));
    // Writing merges them: 5000 numbered features and urn:same make 5001, and 20000 identities
    // shrink to 5000.
    QCOMPARE(back.features().size(), 5001);
    QCOMPARE(back.identities().size(), 5000);
    QCOMPARE(back.calculateEntityCapabilitiesHash(), info.calculateEntityCapabilitiesHash());
    // The hash is the answer's own, so the refusal comes from the duplicates and not from a
    // mismatch.
    const auto result = info.verifyEntityCapabilities(info.calculateEntityCapabilitiesHash());
    QCOMPARE(std::get<KorviError>(result).value<Korvi::Disco::CapabilitiesError>(),
             Korvi::Disco::CapabilitiesError::IllFormed);
    // Comparing 40000 features pair by pair would take about 800 million comparisons, repeated in
    // several steps. Work of that kind in a loop is what this limit guards against.
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
}

void tst_Disco::typedPayloads()
{
    using namespace Korvi::Private;
    // Both values travel as the payloads of typed IQs; a result carrying the other disco query
    // is not taken for one, although fromDom() itself reads any element.
    KorviDiscoInfo info;
    info.setNode(u"n"_s);
    info.setFeatures({u"urn:a"_s});
    CompatIq<KorviDiscoInfo> request(
        Iq<IqType::Get, KorviDiscoInfo> {u"q1"_s, {}, u"a@b"_s, {}, info});
    // The request is written through CompatIq but read back as the typed Iq, so the payload has to
    // come out the same from one class to the other.
    const auto parsed = Iq<IqType::Get, KorviDiscoInfo>::fromDom(written(request));
    QVERIFY(parsed);
    QCOMPARE(parsed->payload.node(), u"n"_s);
    QCOMPARE(parsed->payload.features(), info.features());

    // Requests as a peer sends them.
    using InfoRequest = Iq<IqType::Get, KorviDiscoInfo>;
    using ItemsRequest = Iq<IqType::Get, KorviDiscoItems>;
    const auto infoRequest = InfoRequest::fromDom(xmlToDom(recorded(u"request-info.xml"_s)));
    QVERIFY(infoRequest);
    QCOMPARE(infoRequest->id, u"q1"_s);
    QCOMPARE(infoRequest->from, u"juliet@capulet.example/balcony"_s);
    QCOMPARE(infoRequest->lang, u"en"_s);
    // The node joins a name and a verification value with "#". The part after it is the value of
    // the "complex" row in fixedVectors_data().
    QCOMPARE(infoRequest->payload.node(), u"org.korvi.caps#q07IKJEyjvHSyhy//CH0CxmKi8w="_s);
    const auto itemsRequest = xmlToDom(recorded(u"request-items.xml"_s));
    // Both requests are of type get with an element named query, so the namespace alone keeps an
    // items request from being read as an info request.
    QVERIFY(!InfoRequest::fromDom(itemsRequest));
    QCOMPARE(ItemsRequest::fromDom(itemsRequest)->payload.node(),
             u"http://jabber.org/protocol/commands"_s);

    const auto itemsResult = xmlToDom(
        u"<iq type='result' id='q1'><query xmlns='%1'><item jid='x@y'/></query></iq>"_s.arg(
            ItemsNs));
    QVERIFY(std::holds_alternative<KorviDiscoItems>(readIqResponse<KorviDiscoItems>(itemsResult)));
    // The same element that has just been read as items is now asked for as info. The reader must
    // report an error here and not return an empty KorviDiscoInfo.
    const auto asInfo = readIqResponse<KorviDiscoInfo>(itemsResult);
    QVERIFY(std::holds_alternative<KorviError>(asInfo));
    QCOMPARE(std::get<KorviError>(asInfo).description, u"Failed to parse IQ result payload"_s);
}

void tst_Disco::discoveryIqWrite_data()
{
    // The query type travels as int, which needs no meta type declaration, and is cast back in the
    // test.
    QTest::addColumn<int>("queryType");
    QTest::addColumn<QString>("node");
    QTest::addColumn<bool>("filled");
    QTest::addColumn<QString>("expected");

    QTest::newRow("default") << int(KorviDiscoveryIq::InfoQuery) << QString() << false
                             << u"<query xmlns='%1'/>"_s.arg(InfoNs);
    QTest::newRow("items with node") << int(KorviDiscoveryIq::ItemsQuery) << u"n"_s << false
                                     << u"<query xmlns='%1' node='n'/>"_s.arg(ItemsNs);
    // A filled row sets identities, features, an item and a form together, so the expected text
    // shows which of them the query type lets through. Forms are written for both types.
    QTest::newRow("info: identities, features, forms; no items")
        << int(KorviDiscoveryIq::InfoQuery) << QString() << true
        << u"<query xmlns='%1'><identity category='client' type='pc'/><feature var='urn:a'/>"
           "%2</query>"_s.arg(InfoNs, form(u"urn:x"_s, {}));
    QTest::newRow("items: items and forms; no identities or features")
        << int(KorviDiscoveryIq::ItemsQuery) << QString() << true
        << u"<query xmlns='%1'><item jid='a@b'/>%2</query>"_s.arg(ItemsNs, form(u"urn:x"_s, {}));
}

void tst_Disco::discoveryIqWrite()
{
    QFETCH(int, queryType);
    QFETCH(QString, node);
    QFETCH(bool, filled);
    QFETCH(QString, expected);

    KorviDiscoveryIq iq;
    iq.setQueryType(KorviDiscoveryIq::QueryType(queryType));
    iq.setQueryNode(node);
    if (filled) {
        iq.setIdentities({KorviDiscoIdentity(u"client"_s, u"pc"_s)});
        iq.setFeatures({u"urn:a"_s});
        iq.setItems({KorviDiscoItem(u"a@b"_s)});
        iq.setForm(KorviDataForm(KorviDataForm::Result, {hiddenFormType(u"urn:x"_s)}));
    }

    const auto element = written(iq);
    QCOMPARE(element.tagName(), u"iq"_s);
    // Neither type nor id is set above: a new discovery IQ is a get and already has an id of its
    // own.
    QCOMPARE(element.attribute(u"type"_s), u"get"_s);
    QCOMPARE(element.attribute(u"id"_s), iq.id());
    QVERIFY(!iq.id().isEmpty());
    const auto query = element.firstChildElement();
    // The query is the only child, so nothing from the filled lists ends up beside it.
    QVERIFY(query.nextSiblingElement().isNull());
    // Compare as canonical XML of the query alone.
    QCOMPARE(serializeXml(KorviElement(query)), serializeXml(KorviElement(xmlToDom(expected))));
}

void tst_Disco::discoveryIqRead_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("queryType");
    QTest::addColumn<QString>("node");
    QTest::addColumn<int>("identities");
    QTest::addColumn<int>("features");
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("forms");

    // Every child declares its own namespace, so the same text can stand under a query of any
    // namespace. The second item has no jid and is dropped, which is why the rows expect one item.
    const auto children
        = u"<identity xmlns='%1' category='c' type='t'/><feature xmlns='%1' var='f'/>"
          "<item xmlns='%2' jid='a@b'/><item xmlns='%2'/>%3"_s.arg(InfoNs, ItemsNs,
                                                                   form(u"urn:x"_s, {}));
    // Unlike writing, reading does not filter by query type: identities, features, items and forms
    // are all taken whichever namespace the query has.
    QTest::newRow("info answer with items too")
        << u"<iq type='result'><query xmlns='%1' node='n'>%2</query></iq>"_s.arg(InfoNs, children)
        << int(KorviDiscoveryIq::InfoQuery) << u"n"_s << 1 << 1 << 1 << 1;
    QTest::newRow("items answer") << u"<iq type='result'><query xmlns='%1'>%2</query></iq>"_s.arg(
        ItemsNs, children) << int(KorviDiscoveryIq::ItemsQuery)
                                  << QString() << 1 << 1 << 1 << 1;
    // Only the items namespace makes an items query; any other falls back to InfoQuery.
    QTest::newRow("query in another namespace reads as info")
        << u"<iq type='result'><query xmlns='urn:example:other'>%1</query></iq>"_s.arg(children)
        << int(KorviDiscoveryIq::InfoQuery) << QString() << 1 << 1 << 1 << 1;
    QTest::newRow("the first query, not the first child")
        << u"<iq type='result'><other/><query xmlns='%1'>%2</query></iq>"_s.arg(ItemsNs, children)
        << int(KorviDiscoveryIq::ItemsQuery) << QString() << 1 << 1 << 1 << 1;
    // The element in the items namespace is not named query, so it does not count, and the IQ
    // reads as an empty info query.
    QTest::newRow("no query") << u"<iq type='result'><other xmlns='%1'/></iq>"_s.arg(ItemsNs)
                              << int(KorviDiscoveryIq::InfoQuery) << QString() << 0 << 0 << 0 << 0;
}

void tst_Disco::discoveryIqRead()
{
    QFETCH(QString, xml);
    QFETCH(int, queryType);
    QFETCH(QString, node);
    QFETCH(int, identities);
    QFETCH(int, features);
    QFETCH(int, items);
    QFETCH(int, forms);

    KorviDiscoveryIq iq;
    // The IQ is given another type and a feature before parsing. The rows that expect InfoQuery or
    // no features pass only if parse() replaces earlier values, even when the stanza has no query.
    iq.setQueryType(KorviDiscoveryIq::ItemsQuery);
    iq.setFeatures({u"stale"_s});
    iq.parse(xmlToDom(xml));
    QCOMPARE(int(iq.queryType()), queryType);
    QCOMPARE(iq.queryNode(), node);
    QCOMPARE(iq.identities().size(), identities);
    QCOMPARE(iq.features().size(), features);
    QCOMPARE(iq.items().size(), items);
    QCOMPARE(iq.dataForms().size(), forms);
    QCOMPARE(iq.type(), KorviIq::Result);
}

void tst_Disco::discoveryIqForm()
{
    // Without any forms, form() still returns a value: a form of type None with no fields.
    KorviDiscoveryIq iq;
    QCOMPARE(iq.form().type(), KorviDataForm::None);
    QVERIFY(iq.form().fields().isEmpty());

    const KorviDataForm::Field a1(KorviDataForm::Field::TextSingle, u"a1"_s, u"1"_s);
    const KorviDataForm::Field a2(KorviDataForm::Field::TextSingle, u"a2"_s, u"2"_s);
    const KorviDataForm::Field b1(KorviDataForm::Field::TextSingle, u"b1"_s, u"3"_s);
    iq.setDataForms({KorviDataForm(KorviDataForm::Form, {a1, a2}, u"A"_s, u"first"_s),
                     KorviDataForm(KorviDataForm::Result, {b1}, u"B"_s, u"second"_s)});
    // form() folds all forms into one. The fields are joined in order, while type, title and
    // instructions come from the last form.
    const auto merged = iq.form();
    QCOMPARE(merged.type(), KorviDataForm::Result);
    QCOMPARE(merged.title(), u"B"_s);
    QCOMPARE(merged.instructions(), u"second"_s);
    QCOMPARE(merged.fields(), QList({a1, a2, b1}));
    // Neither form has a FORM_TYPE field, so the lookup by an empty form type matches both and
    // returns the first. The merge above has not changed the stored forms.
    QCOMPARE(iq.dataForm(u"")->title(), u"A"_s);

    // setForm() replaces the whole list, so the two earlier forms are gone and form() returns the
    // new one alone.
    iq.setForm(KorviDataForm(KorviDataForm::Submit));
    QCOMPARE(iq.dataForms().size(), 1);
    QCOMPARE(iq.form().type(), KorviDataForm::Submit);

    // The same values give the same verification value in both classes; node and query type
    // take no part.
    const auto answer
        = capsAnswers().value(u"two forms with several fields and values, out of order"_s);
    iq.setIdentities(answer.identities());
    iq.setFeatures(answer.features());
    iq.setDataForms(answer.dataForms());
    iq.setQueryNode(u"elsewhere"_s);
    iq.setQueryType(KorviDiscoveryIq::ItemsQuery);
    // The items query type would keep identities and features out of the written query, yet they
    // still count in the verification value.
    QCOMPARE(iq.verificationString(), answer.calculateEntityCapabilitiesHash());

    // Copies share until written.
    auto copy = iq;
    // Emptying the features of the copy must leave the first object as it was, so the shared data
    // has to be split before the change.
    copy.setFeatures({});
    QCOMPARE(iq.features(), answer.features());
}

void tst_Disco::discoveryIqRecognisers()
{
    // Both the element name and the namespace must match, and the name is compared with its case:
    // "Query" is refused.
    QVERIFY(KorviDiscoveryIq::checkIqType(u"query"_s, InfoNs));
    QVERIFY(KorviDiscoveryIq::checkIqType(u"query"_s, ItemsNs));
    QVERIFY(!KorviDiscoveryIq::checkIqType(u"query"_s, u"jabber:iq:roster"_s));
    QVERIFY(!KorviDiscoveryIq::checkIqType(u"Query"_s, InfoNs));
    QVERIFY(!KorviDiscoveryIq::checkIqType(u"items"_s, ItemsNs));

    QVERIFY(KorviDiscoveryIq::isDiscoveryIq(
        xmlToDom(u"<iq type='get'><query xmlns='%1'/></iq>"_s.arg(ItemsNs))));
    // Only the first child element is looked at. parse() is more lenient and finds a query that
    // follows another element, so an IQ refused here could still be parsed.
    QVERIFY(!KorviDiscoveryIq::isDiscoveryIq(
        xmlToDom(u"<iq type='get'><other/><query xmlns='%1'/></iq>"_s.arg(InfoNs))));
}

// This main function creates a QCoreApplication, so the tests run without a display. The moc
// output is included below it because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(tst_Disco)
#include "tst_disco.moc"
