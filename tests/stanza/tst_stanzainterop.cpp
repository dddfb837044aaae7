// SPDX-License-Identifier: LGPL-2.1-or-later
// Interoperability with slixmpp: the fixtures in tests/data/stanza were written by slixmpp
// (make_fixtures.py) and must read to the values slixmpp was given; what Korvi writes must read
// back in slixmpp (read_with_slixmpp.py) to the values Korvi was given.
#include "korvibitsofbinaryiq.h"
#include "korvidataform.h"
#include "korvimessagereaction.h"
#include "korviresultset.h"
#include "korvitestsupport.h"

#include <QDomDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

using Field = KorviDataForm::Field;

namespace {

// Debian's interpreter, which holds python3-slixmpp.
constexpr auto python = "/usr/bin/python3";

// The caller supplies the document, so that the tree outlives this function and stays valid while
// the returned element is parsed. A missing or malformed file gives a null element without any
// message; the test then fails at its first comparison, because nothing was read.
QDomElement loadFixture(QDomDocument &document, const QString &name)
{
    QFile file(KorviTest::dataPath(u"stanza/"_s + name));
    // The open check comes first, so setContent only sees an open file. The true argument turns on
    // namespace processing; without it the elements would have no namespace URI, and code that
    // tells payloads apart by namespace could not match them.
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file, true)) {
        return {};
    }
    return document.documentElement();
}

// Takes any type with a toXml(QXmlStreamWriter *) method. The writer appends straight to the byte
// array, so the result is the bare element as UTF-8, with no XML declaration unless toXml writes
// one itself.
template<typename T> QByteArray serialize(const T &value)
{
    QByteArray output;
    QXmlStreamWriter writer(&output);
    value.toXml(&writer);
    return output;
}

} // namespace

class tst_StanzaInterop : public QObject
{
    Q_OBJECT

private:
    // Writes the XML into a file and returns what slixmpp read from it.
    QJsonObject readWithSlixmpp(const QString &kind, const QByteArray &xml);

    // Holds one input file per call of readWithSlixmpp. It is removed with the test object, so
    // nothing is left behind after a run.
    QTemporaryDir m_dir;

private Q_SLOTS:
    // Qt Test runs this slot before the others and skips them all if it fails, including those
    // that only read fixtures and start no process.
    void initTestCase();

    void readDataForm();
    void readSubmittedForm();
    void readResultSets();
    void readReactions();
    void readIqErrors();
    void readBitsOfBinary();

    void writeDataForm();
    void writeResultSets();
    void writeReactions();
    void writeIqErrors();
    void writeBitsOfBinary();
};

// The kind is handed to the script as its first argument and the path as its second; the script
// answers with one JSON object on standard output. Each failure gives a warning and an empty
// object, so the caller fails on its comparisons. A missing key reads as an empty string, false or
// an empty array, so a check for an empty value proves nothing unless toString gets a distinct
// default.
QJsonObject tst_StanzaInterop::readWithSlixmpp(const QString &kind, const QByteArray &xml)
{
    // Static, so the number keeps rising across all test functions: korvi-1.xml, korvi-2.xml and
    // so on. No call overwrites the input of an earlier one.
    static int counter = 0;
    const auto path = m_dir.filePath(u"korvi-%1.xml"_s.arg(++counter));
    QFile file(path);
    // write returns -1 on an error and may return less than the full size, so comparing with the
    // size catches both.
    if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size()) {
        qWarning() << "cannot write" << path;
        return {};
    }
    // Closing flushes the buffered bytes to disk. The reader is another process and could
    // otherwise find an empty or cut-off file.
    file.close();

    QProcess process;
    process.start(QString::fromLatin1(python),
                  {KorviTest::dataPath(u"stanza/read_with_slixmpp.py"_s), kind, path});
    // The three conditions cover different failures: the process did not start or ran longer than
    // 60 seconds, it crashed, or it ended by itself with a non-zero code, as Python does on an
    // uncaught exception.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        // Stops a reader that ran into the time limit; for a process that has already ended this
        // does nothing.
        process.kill();
        qWarning() << "slixmpp reader failed:" << process.readAllStandardError();
        return {};
    }
    QJsonParseError error;
    // On a parse error fromJson returns a null document, whose object() is empty. That is why the
    // branch below only warns and needs no return of its own.
    const auto document = QJsonDocument::fromJson(process.readAllStandardOutput(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "slixmpp reader gave no JSON:" << error.errorString();
    }
    return document.object();
}

void tst_StanzaInterop::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The test set-up installs python3-slixmpp; without it this test fails instead of passing
    // quietly.
    QVERIFY2(QFile::exists(QString::fromLatin1(python)),
             "/usr/bin/python3 is missing: install the packages of tools/debian-packages.txt");
    // Importing in the same interpreter that readWithSlixmpp uses shows up front whether the write
    // tests can work, with one clear message instead of a failure in each of them.
    QProcess probe;
    probe.start(QString::fromLatin1(python), {u"-c"_s, u"import slixmpp"_s});
    // The exit code has a meaning only once the process has finished, so this wait must stay ahead
    // of the check below.
    QVERIFY(probe.waitForFinished(60000));
    QVERIFY2(probe.exitCode() == 0,
             "slixmpp cannot be imported: install python3-slixmpp (tools/debian-packages.txt)");
}

void tst_StanzaInterop::readDataForm()
{
    QDomDocument document;
    KorviDataForm form;
    form.parse(loadFixture(document, u"dataform.xml"_s));

    QCOMPARE(form.type(), KorviDataForm::Form);
    QCOMPARE(form.title(), u"Bot configuration"_s);
    QCOMPARE(form.instructions(), u"Fill out this form"_s);
    QCOMPARE(form.formType(), u"urn:example:bot"_s);
    // Guards against fields lost or added in parsing. Nine of the ten are looked up by name below;
    // the form type is checked through formType().
    QCOMPARE(form.constFields().size(), 10);

    const auto publicField = *form.field(u"public");
    QCOMPARE(publicField.type(), Field::Boolean);
    QCOMPARE(publicField.label(), u"Public bot?"_s);
    // A field with a declared boolean type reads as a real bool. In readSubmittedForm the same
    // field has no type and its value stays text.
    QCOMPARE(publicField.value(), QVariant(true));
    QVERIFY(publicField.isRequired());

    QCOMPARE(form.field(u"fixed")->type(), Field::Fixed);
    QCOMPARE(form.fieldValue(u"fixed"), QVariant(u"Section 1"_s));

    const auto invite = *form.field(u"invitelist");
    QCOMPARE(invite.type(), Field::JidMulti);
    // Multi-value types give a string list in document order, so this comparison checks the order
    // as well as the contents.
    QCOMPARE(invite.value().toStringList(),
             (QStringList {u"juliet@example.org"_s, u"romeo@example.net"_s}));

    QCOMPARE(form.field(u"owner")->type(), Field::JidSingle);
    QCOMPARE(form.fieldValue(u"owner"), QVariant(u"nurse@example.org"_s));

    const auto features = *form.field(u"features");
    QCOMPARE(features.type(), Field::ListMulti);
    QCOMPARE(features.value().toStringList(), (QStringList {u"news"_s, u"search"_s}));
    // Each pair is label first, value second. The third option has no label and must read with an
    // empty one, not with its value copied into that place.
    const QList<std::pair<QString, QString>> featureOptions {
        {u"News"_s, u"news"_s}, {u"Search"_s, u"search"_s}, {QString(), u"games"_s}};
    QCOMPARE(features.options(), featureOptions);

    const auto maxsubs = *form.field(u"maxsubs");
    QCOMPARE(maxsubs.type(), Field::ListSingle);
    // A single choice gives one plain string, unlike the list of the list-multi field above, even
    // though both kinds have options.
    QCOMPARE(maxsubs.value(), QVariant(u"20"_s));
    QCOMPARE(maxsubs.options().size(), 2);

    QCOMPARE(form.field(u"description")->type(), Field::TextMulti);
    QCOMPARE(form.fieldValue(u"description")->toStringList(),
             (QStringList {u"line one"_s, u"line two"_s}));

    QCOMPARE(form.field(u"password")->type(), Field::TextPrivate);
    // The ampersand and the angle bracket are escaped in XML, so this shows that the value is
    // unescaped exactly once.
    QCOMPARE(form.fieldValue(u"password"), QVariant(u"s3cr&t<"_s));

    const auto captcha = *form.field(u"captcha");
    QCOMPARE(captcha.type(), Field::TextSingle);
    QCOMPARE(captcha.description(), u"The text in the picture"_s);
    QCOMPARE(captcha.mediaSize(), QSize(290, 80));
    QCOMPARE(captcha.mediaSources().size(), 2);
    QCOMPARE(captcha.mediaSources().at(0).uri(), QUrl(u"http://www.example.com/challenge.png"_s));
    QCOMPARE(captcha.mediaSources().at(0).contentType().name(), u"image/png"_s);
    // The second source is a cid URI, which points to data sent within XMPP instead of a web
    // address. Only its scheme is compared, while the first source is compared in full.
    QCOMPARE(captcha.mediaSources().at(1).uri().scheme(), u"cid"_s);
    QCOMPARE(captcha.mediaSources().at(1).contentType().name(), u"image/jpeg"_s);
}

void tst_StanzaInterop::readSubmittedForm()
{
    // slixmpp leaves the types out of submitted fields, so they read as text-single.
    QDomDocument document;
    KorviDataForm form;
    form.parse(loadFixture(document, u"dataform-submit.xml"_s));
    QCOMPARE(form.type(), KorviDataForm::Submit);
    QCOMPARE(form.formType(), u"urn:example:bot"_s);
    // The form in readDataForm declares this field as boolean, but here the type is absent. The
    // value therefore stays the text "0" and is not turned into false.
    QCOMPARE(form.field(u"public")->type(), Field::TextSingle);
    QCOMPARE(form.fieldValue(u"public"), QVariant(u"0"_s));
    // With one value and no type, the field reads as a plain string, although the form offers it
    // as list-multi. Code that handles a submitted form must take the types from the form it sent
    // out.
    QCOMPARE(form.fieldValue(u"features"), QVariant(u"search"_s));
}

void tst_StanzaInterop::readResultSets()
{
    QDomDocument queryDocument;
    const auto queryIq = loadFixture(queryDocument, u"rsm-query.xml"_s);
    KorviResultSetQuery query;
    // parse gets the query element around the result set element, not the set element itself, so
    // it has to find that child on its own. This differs from the reactions below, where the
    // element itself is passed.
    query.parse(queryIq.firstChildElement(u"query"_s));
    QCOMPARE(query.max(), 10);
    QCOMPARE(query.after(), u"item-9"_s);
    // Null means that the element is absent. An empty string that is not null would be a request
    // for the last page, so the two must not be mixed up.
    QVERIFY(query.before().isNull());
    QCOMPARE(query.index(), 20);

    QDomDocument replyDocument;
    const auto replyIq = loadFixture(replyDocument, u"rsm-reply.xml"_s);
    KorviResultSetReply reply;
    reply.parse(replyIq.firstChildElement(u"query"_s));
    QCOMPARE(reply.first(), u"item-10"_s);
    // The index belongs to the first item and travels as an attribute of its element, which is why
    // slixmpp reports it as first_index in writeResultSets.
    QCOMPARE(reply.index(), 20);
    QCOMPARE(reply.last(), u"item-19"_s);
    QCOMPARE(reply.count(), 800);
}

void tst_StanzaInterop::readReactions()
{
    QDomDocument document;
    const auto message = loadFixture(document, u"reactions.xml"_s);
    const auto element = message.firstChildElement(u"reactions"_s);
    QVERIFY(KorviMessageReaction::isMessageReaction(element));

    KorviMessageReaction reaction;
    reaction.parse(element);
    QCOMPARE(reaction.messageId(), u"744f6e18-a57a-11e9-a656-4889e7820c76"_s);
    // The list comparison depends on order. The expected order is also code point order, U+1F422
    // before U+1F44B.
    QCOMPARE(reaction.emojis(), (QList<QString> {u"🐢"_s, u"👋"_s}));
}

void tst_StanzaInterop::readIqErrors()
{
    QDomDocument document;
    // Starting as Get makes the next check meaningful: the type can be Error only if parse
    // replaced it.
    KorviIq iq(KorviIq::Get);
    iq.parse(loadFixture(document, u"iq-error.xml"_s));
    QCOMPARE(iq.type(), KorviIq::Error);
    QCOMPARE(iq.id(), u"err1"_s);
    QCOMPARE(iq.from(), u"pubsub.example.org"_s);
    QCOMPARE(iq.to(), u"tester@example.org/fixtures"_s);
    const auto error = iq.errorOptional();
    // Must come before the accesses below, which dereference the optional.
    QVERIFY(error);
    QCOMPARE(error->type(), KorviStanza::Error::Cancel);
    QCOMPARE(error->condition(), KorviStanza::Error::ItemNotFound);
    QCOMPARE(error->text(), u"No such node"_s);
    QCOMPARE(error->by(), u"pubsub.example.org"_s);

    QDomDocument redirectDocument;
    KorviIq redirect;
    redirect.parse(loadFixture(redirectDocument, u"iq-error-redirect.xml"_s));
    QCOMPARE(redirect.error().type(), KorviStanza::Error::Modify);
    QCOMPARE(redirect.error().condition(), KorviStanza::Error::Redirect);
    // The target is carried as text inside the redirect condition element, apart from the
    // human-readable error text.
    QCOMPARE(redirect.error().redirectionUri(), u"xmpp:other@conference.example.org"_s);
}

void tst_StanzaInterop::readBitsOfBinary()
{
    // Holds each byte value once, from 0 to 255. Decoding that stopped at a zero byte or treated
    // the data as text would change it.
    QByteArray bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.append(char(i));
    }

    QDomDocument document;
    KorviBitsOfBinaryIq iq;
    iq.parse(loadFixture(document, u"bob-response.xml"_s));
    QCOMPARE(iq.type(), KorviIq::Result);
    QCOMPARE(iq.id(), u"bob1"_s);
    QVERIFY(iq.cid().isValid());
    // The expected content id is computed here from the same bytes, so equality shows that Korvi
    // and slixmpp agree on both the hash algorithm and the digest.
    QCOMPARE(iq.cid(), KorviBitsOfBinaryData::fromByteArray(bytes).cid());
    QCOMPARE(iq.data(), bytes);
    QCOMPARE(iq.contentType().name(), u"image/png"_s);
    QCOMPARE(iq.maxAge(), 86400);
}

void tst_StanzaInterop::writeDataForm()
{
    // The markup characters in title and instructions check that toXml escapes them; slixmpp must
    // read back the plain text.
    KorviDataForm form(KorviDataForm::Form, {}, u"Room <configuration>"_s, u"Fill & send"_s);
    form.appendField(Field(Field::Hidden, u"FORM_TYPE"_s, u"urn:example:room"_s));
    form.appendField(Field(Field::Boolean, u"public"_s, true, true, u"Public?"_s));
    form.appendField(
        Field(Field::JidMulti, u"admins"_s, QStringList {u"a@example.org"_s, u"b@example.org"_s}));
    // The arguments are type, key, value, required flag, label, description and options. Options
    // are pairs of label and value, and the second one here has no label on purpose.
    form.appendField(Field(Field::ListSingle, u"maxusers"_s, u"20"_s, false, u"Max"_s, {},
                           {{u"Ten"_s, u"10"_s}, {QString(), u"20"_s}}));
    form.appendField(Field(Field::TextMulti, u"lines"_s, QStringList {u"one"_s, u"two"_s}));
    // The field has no value. Its media parts are set afterwards through setters, before the
    // finished field is moved into the form.
    Field captcha(Field::TextSingle, u"ocr"_s, {}, false, u"Text"_s, u"What the picture says"_s);
    captcha.setMediaSize(QSize(290, 80));
    captcha.setMediaSources({KorviDataForm::MediaSource(
        QUrl(u"http://example.org/c.png"_s), QMimeDatabase().mimeTypeForName(u"image/png"_s))});
    form.appendField(std::move(captcha));

    const auto read = readWithSlixmpp(u"dataform"_s, serialize(form));
    QCOMPARE(read.value(u"type"_s).toString(), u"form"_s);
    QCOMPARE(read.value(u"title"_s).toString(), u"Room <configuration>"_s);
    QCOMPARE(read.value(u"instructions"_s).toString(), u"Fill & send"_s);

    const auto fields = read.value(u"fields"_s).toArray();
    // Checked before the loop, so that each index used there also exists in the form's own list of
    // six fields.
    QCOMPARE(fields.size(), 6);
    for (int i = 0; i < fields.size(); ++i) {
        // Fields are matched by position, so the loop also checks that their order survives. A
        // label or description that was not set is compared as an empty string. The values follow
        // separately, because their JSON type depends on the field type.
        const auto &expected = form.constFields().at(i);
        const auto field = fields.at(i).toObject();
        QCOMPARE(field.value(u"var"_s).toString(), expected.key());
        QCOMPARE(field.value(u"label"_s).toString(), expected.label());
        QCOMPARE(field.value(u"desc"_s).toString(), expected.description());
        QCOMPARE(field.value(u"required"_s).toBool(), expected.isRequired());
    }
    QCOMPARE(fields.at(0).toObject().value(u"type"_s).toString(), u"hidden"_s);
    QCOMPARE(fields.at(0).toObject().value(u"value"_s).toString(), u"urn:example:room"_s);
    // slixmpp turns the boolean value into a JSON bool, so toBool is used here and not toString.
    QCOMPARE(fields.at(1).toObject().value(u"value"_s).toBool(), true);
    QCOMPARE(fields.at(2).toObject().value(u"value"_s).toArray(),
             QJsonArray({u"a@example.org"_s, u"b@example.org"_s}));
    QCOMPARE(fields.at(3).toObject().value(u"value"_s).toString(), u"20"_s);
    // The option without a label comes back with an empty string in the label's place, which keeps
    // each entry a pair.
    QCOMPARE(fields.at(3).toObject().value(u"options"_s).toArray(),
             QJsonArray({QJsonArray({u"Ten"_s, u"10"_s}), QJsonArray({u""_s, u"20"_s})}));
    QCOMPARE(fields.at(4).toObject().value(u"value"_s).toArray(), QJsonArray({u"one"_s, u"two"_s}));
    const auto media = fields.at(5).toObject().value(u"media"_s).toObject();
    // The sizes arrive as text because slixmpp passes on the attribute values unconverted.
    QCOMPARE(media.value(u"width"_s).toString(), u"290"_s);
    QCOMPARE(media.value(u"height"_s).toString(), u"80"_s);
    // Here the content type stands first and the URI second, the reverse of the MediaSource
    // constructor.
    QCOMPARE(media.value(u"uris"_s).toArray(),
             QJsonArray({QJsonArray({u"image/png"_s, u"http://example.org/c.png"_s})}));
}

void tst_StanzaInterop::writeResultSets()
{
    KorviResultSetQuery query;
    query.setMax(25);
    // This string is empty but not null, so the element has to be written. The check below reads
    // it with the default "unset"; without that default a missing element would also give an empty
    // string and pass.
    query.setBefore(u""_s);
    const auto readQuery = readWithSlixmpp(u"rsm"_s, serialize(query));
    QCOMPARE(readQuery.value(u"max"_s).toString(), u"25"_s);
    // An empty "before" asks for the last page.
    QCOMPARE(readQuery.value(u"before"_s).toString(u"unset"_s), u""_s);

    KorviResultSetQuery paged;
    paged.setMax(10);
    paged.setAfter(u"item-9"_s);
    // Zero is a real position and must be written, not taken for an index that was never set.
    paged.setIndex(0);
    const auto readPaged = readWithSlixmpp(u"rsm"_s, serialize(paged));
    QCOMPARE(readPaged.value(u"after"_s).toString(), u"item-9"_s);
    QCOMPARE(readPaged.value(u"index"_s).toString(), u"0"_s);

    KorviResultSetReply reply;
    reply.setFirst(u"item-10"_s);
    reply.setIndex(20);
    reply.setLast(u"item-19"_s);
    reply.setCount(800);
    const auto readReply = readWithSlixmpp(u"rsm"_s, serialize(reply));
    QCOMPARE(readReply.value(u"first"_s).toString(), u"item-10"_s);
    QCOMPARE(readReply.value(u"first_index"_s).toString(), u"20"_s);
    QCOMPARE(readReply.value(u"last"_s).toString(), u"item-19"_s);
    QCOMPARE(readReply.value(u"count"_s).toString(), u"800"_s);
}

void tst_StanzaInterop::writeReactions()
{
    KorviMessageReaction reaction;
    reaction.setMessageId(u"msg-1"_s);
    reaction.setEmojis({u"👍"_s, u"🐢"_s});
    const auto read = readWithSlixmpp(u"reaction"_s, serialize(reaction));
    QCOMPARE(read.value(u"id"_s).toString(), u"msg-1"_s);
    // Korvi was given the thumb first, but the expected array is in code point order: U+1F422
    // before U+1F44D. The check is about which emojis arrive, not about the order they were set
    // in.
    QCOMPARE(read.value(u"values"_s).toArray(), QJsonArray({u"🐢"_s, u"👍"_s}));
}

void tst_StanzaInterop::writeIqErrors()
{
    KorviIq iq(KorviIq::Error);
    iq.setTo(u"romeo@montague.example/orchard"_s);
    iq.setFrom(u"capulet.example"_s);
    KorviStanza::Error error(KorviStanza::Error::Modify, KorviStanza::Error::NotAcceptable,
                             u"Try <again>"_s);
    error.setBy(u"capulet.example"_s);
    iq.setError(error);

    const auto read = readWithSlixmpp(u"iq"_s, serialize(iq));
    QCOMPARE(read.value(u"type"_s).toString(), u"error"_s);
    // No id is set in this test, so the expected value is taken from the object, which got its own
    // on construction.
    QCOMPARE(read.value(u"id"_s).toString(), iq.id());
    QCOMPARE(read.value(u"to"_s).toString(), u"romeo@montague.example/orchard"_s);
    QCOMPARE(read.value(u"from"_s).toString(), u"capulet.example"_s);
    const auto readError = read.value(u"error"_s).toObject();
    QCOMPARE(readError.value(u"type"_s).toString(), u"modify"_s);
    // The enumerator NotAcceptable must go out in the hyphenated form that XMPP uses as the
    // element name.
    QCOMPARE(readError.value(u"condition"_s).toString(), u"not-acceptable"_s);
    QCOMPARE(readError.value(u"text"_s).toString(), u"Try <again>"_s);
    QCOMPARE(readError.value(u"by"_s).toString(), u"capulet.example"_s);

    KorviIq redirect(KorviIq::Error);
    KorviStanza::Error redirectError(KorviStanza::Error::Modify, KorviStanza::Error::Redirect);
    redirectError.setRedirectionUri(u"xmpp:room@conference.example.org"_s);
    redirect.setError(redirectError);
    const auto readRedirect = readWithSlixmpp(u"iq"_s, serialize(redirect));
    QCOMPARE(readRedirect.value(u"error"_s).toObject().value(u"condition"_s).toString(),
             u"redirect"_s);
    QCOMPARE(readRedirect.value(u"error"_s).toObject().value(u"redirect"_s).toString(),
             u"xmpp:room@conference.example.org"_s);
}

void tst_StanzaInterop::writeBitsOfBinary()
{
    // Runs from 255 down to 0, so again each byte value occurs once, but in a different order from
    // the fixture and with another content id.
    QByteArray bytes;
    for (int i = 255; i >= 0; --i) {
        bytes.append(char(i));
    }

    KorviBitsOfBinaryIq iq;
    // Assigning through the base reference replaces only the binary data part of the object and
    // leaves its IQ part alone. The setters follow it, so that their values are the ones that
    // stand.
    static_cast<KorviBitsOfBinaryData &>(iq) = KorviBitsOfBinaryData::fromByteArray(bytes);
    iq.setType(KorviIq::Result);
    iq.setMaxAge(3600);
    iq.setContentType(QMimeDatabase().mimeTypeForName(u"image/png"_s));

    const auto read = readWithSlixmpp(u"iq"_s, serialize(iq));
    QCOMPARE(read.value(u"type"_s).toString(), u"result"_s);
    // The name is in the form {namespace}tag. The single entry shows that the data element is the
    // only payload in the IQ.
    QCOMPARE(read.value(u"payload"_s).toArray(), QJsonArray({u"{urn:xmpp:bob}data"_s}));
    const auto bob = read.value(u"bob"_s).toObject();
    QCOMPARE(bob.value(u"cid"_s).toString(), iq.cid().toContentId());
    QCOMPARE(bob.value(u"type"_s).toString(), u"image/png"_s);
    QCOMPARE(bob.value(u"max_age"_s).toInt(), 3600);
    // The bytes cannot travel in JSON as they are, so the reader sends them as base64 and they are
    // decoded here before the comparison.
    QCOMPARE(QByteArray::fromBase64(bob.value(u"data"_s).toString().toLatin1()), bytes);
}

// Runs with a core application, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_StanzaInterop)
#include "tst_stanzainterop.moc"
