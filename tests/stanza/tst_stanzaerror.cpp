// SPDX-License-Identifier: LGPL-2.1-or-later
// Stanza errors: reading and writing the "error" element with its extension conditions.
#include "korvistanza.h"

#include <QDomDocument>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using Error = KorviStanza::Error;

// Checks that stanza errors are read from XML, written as exact text, and survive both steps
// together, along with the upload and Jingle conditions they can carry. parseError() turns a
// string into an Error and written() turns an Error into a string; the tests feed one or the
// other, and roundTrip() chains them. The remaining tests cover construction from strings, enum
// values out of range and the independence of copies. The metatype declarations let Qt Test hold
// such values in data columns.
Q_DECLARE_METATYPE(KorviStanza::Error)
Q_DECLARE_METATYPE(std::optional<Korvi::JingleErrorCondition>)

namespace {

// Expects the error element as the first child element of the fragment. The iq wrapper puts it in
// the jabber:client namespace, as in a real stream.
Error parseError(const QString &xml)
{
    QDomDocument document;
    // The true argument turns on namespace processing; without it the DOM elements would have no
    // namespace URI, and conditions could not be told apart by namespace. A typo in the test XML
    // aborts the run instead of looking like an error with default values.
    if (!document.setContent(u"<iq xmlns='jabber:client'>"_s + xml + u"</iq>"_s, true)) {
        qFatal("test XML does not parse");
    }
    Error error;
    error.parse(document.documentElement().firstChildElement());
    return error;
}

QString written(const Error &error)
{
    QByteArray data;
    QXmlStreamWriter writer(&data);
    error.toXml(&writer);
    // QXmlStreamWriter can leave a start tag open until the next write. Writing empty text closes
    // such a tag without adding anything to the output.
    writer.writeCharacters(QString());
    return QString::fromUtf8(data);
}

} // namespace

class tst_StanzaError : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsing_data();
    void parsing();
    void uploadAndJingleConditions();
    void writing_data();
    void writing();
    void roundTrip();
    void wireStringConstructor();
    void valuesOutsideTheEnums();
    void implicitSharing();
};

// Type and condition are stored as int, so the enums need no metatype or text form of their own in
// these columns. The order of values in a row must follow the order of the columns.
void tst_StanzaError::parsing_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("condition");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("by");
    QTest::addColumn<QString>("redirectionUri");

    // One arg() call replaces all occurrences of %1, so a row can use this declaration on several
    // elements.
    const auto ns = u"xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'"_s;
    QTest::newRow("full")
        << u"<error type='cancel' code='404' by='example.org'><item-not-found %1/>"
           "<text %1 xml:lang='de'>Weg</text></error>"_s.arg(ns)
        << int(Error::Cancel) << int(Error::ItemNotFound) << 404 << u"Weg"_s << u"example.org"_s
        << QString();
    QTest::newRow("empty") << u"<error/>"_s << int(Error::NoType) << int(Error::NoCondition) << 0
                           << QString() << QString() << QString();
    QTest::newRow("redirect with uri")
        << u"<error type='modify'><redirect %1>xmpp:room@chat.example.org</redirect></error>"_s.arg(
               ns)
        << int(Error::Modify) << int(Error::Redirect) << 0 << QString() << QString()
        << u"xmpp:room@chat.example.org"_s;
    QTest::newRow("gone without uri")
        << u"<error type='cancel'><gone %1/></error>"_s.arg(ns) << int(Error::Cancel)
        << int(Error::Gone) << 0 << QString() << QString() << QString();
    // The text inside forbidden looks like a URI but is dropped, because only gone and redirect
    // carry a new address.
    QTest::newRow("uri only with gone or redirect")
        << u"<error type='auth'><forbidden %1>xmpp:x@y</forbidden></error>"_s.arg(ns)
        << int(Error::Auth) << int(Error::Forbidden) << 0 << QString() << QString() << QString();
    QTest::newRow("text in another namespace ignored")
        << u"<error type='wait'><text xmlns='urn:other'>no</text><conflict %1/></error>"_s.arg(ns)
        << int(Error::Wait) << int(Error::Conflict) << 0 << QString() << QString() << QString();
    QTest::newRow("condition in another namespace ignored")
        << u"<error type='wait'><conflict xmlns='urn:other'/></error>"_s << int(Error::Wait)
        << int(Error::NoCondition) << 0 << QString() << QString() << QString();
    // Children are handled in document order and a later condition overwrites an earlier one:
    // conflict, then policy-violation, gives PolicyViolation.
    QTest::newRow("later condition decides")
        << u"<error type='cancel'><conflict %1/><policy-violation %1/></error>"_s.arg(ns)
        << int(Error::Cancel) << int(Error::PolicyViolation) << 0 << QString() << QString()
        << QString();
    // An unknown name in the stanza namespace overwrites too, so conflict followed by made-up ends
    // as NoCondition, not Conflict.
    QTest::newRow("unknown later condition resets")
        << u"<error type='cancel'><conflict %1/><made-up %1/></error>"_s.arg(ns)
        << int(Error::Cancel) << int(Error::NoCondition) << 0 << QString() << QString()
        << QString();
    // Type names are matched with their case, so CANCEL gives NoType. A code that is not a number
    // becomes 0, the same as a missing one.
    QTest::newRow("wrong-case type, junk code")
        << u"<error type='CANCEL' code='abc'><bad-request %1/></error>"_s.arg(ns)
        << int(Error::NoType) << int(Error::BadRequest) << 0 << QString() << QString() << QString();
    // 99999999999 does not fit in an int, so the conversion fails and the code is 0 rather than a
    // truncated number.
    QTest::newRow("code out of range")
        << u"<error code='99999999999'/>"_s << int(Error::NoType) << int(Error::NoCondition) << 0
        << QString() << QString() << QString();
}

void tst_StanzaError::parsing()
{
    QFETCH(QString, xml);
    QFETCH(int, type);
    QFETCH(int, condition);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QString, by);
    QFETCH(QString, redirectionUri);

    const auto error = parseError(xml);
    QCOMPARE(int(error.type()), type);
    QCOMPARE(int(error.condition()), condition);
    QCOMPARE(error.code(), code);
    QCOMPARE(error.text(), text);
    QCOMPARE(error.by(), by);
    QCOMPARE(error.redirectionUri(), redirectionUri);
    // No row contains an upload or Jingle element, so these two must stay unset whatever else the
    // row holds.
    QVERIFY(!error.fileTooLarge());
    QVERIFY(!error.jingleErrorCondition());
}

void tst_StanzaError::uploadAndJingleConditions()
{
    const auto upload = parseError(
        u"<error type='modify'><not-acceptable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "<file-too-large xmlns='urn:xmpp:http:upload:0'><max-file-size>20000</max-file-size>"
        "</file-too-large><retry xmlns='urn:xmpp:http:upload:0' stamp='2024-01-02T03:04:05+02:00'/>"
        "</error>"_s);
    QVERIFY(upload.fileTooLarge());
    QCOMPARE(upload.maxFileSize(), 20000);
    // The stamp 03:04:05 with offset +02:00 is 01:04:05 in UTC, so the offset must be applied and
    // not just dropped.
    QCOMPARE(upload.retryDate(), QDateTime(QDate(2024, 1, 2), QTime(1, 4, 5), Qt::UTC));

    const auto junk = parseError(
        u"<error type='modify'><file-too-large xmlns='urn:xmpp:http:upload:0'><max-file-size>"
        "lots</max-file-size></file-too-large><retry xmlns='urn:xmpp:http:upload:0'/>"
        "<retry xmlns='urn:other' stamp='2024-01-02T03:04:05Z'/></error>"_s);
    // The presence of the file-too-large element sets the flag even though its size "lots" can't
    // be read and gives 0. The retry element in the other namespace has a valid stamp, but must
    // not supply the date.
    QVERIFY(junk.fileTooLarge());
    QCOMPARE(junk.maxFileSize(), 0);
    QVERIFY(!junk.retryDate().isValid());

    const auto jingle = parseError(
        u"<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "<tie-break xmlns='urn:xmpp:jingle:errors:1'/><unknown-session "
        "xmlns='urn:xmpp:jingle:errors:1'/></error>"_s);
    // Here the first condition wins: tie-break stays although unknown-session follows, the
    // opposite of the stanza conditions, where the last one decides. The stanza condition is kept
    // beside it.
    QCOMPARE(jingle.jingleErrorCondition(), std::optional(Korvi::JingleErrorCondition::TieBreak));
    QCOMPARE(jingle.condition(), Error::ItemNotFound);

    const auto unknownJingle
        = parseError(u"<error type='cancel'><made-up xmlns='urn:xmpp:jingle:errors:1'/></error>"_s);
    // An unknown name in the Jingle namespace leaves the optional empty and does not fall back to
    // some enum value.
    QCOMPARE(unknownJingle.jingleErrorCondition(), std::nullopt);
}

// The expected strings are compared character by character, so the rows also fix the order of
// attributes (by, type, code) and of child elements.
void tst_StanzaError::writing_data()
{
    QTest::addColumn<KorviStanza::Error>("error");
    QTest::addColumn<QString>("expected");

    // Uses double quotes, as QXmlStreamWriter does; the parsing rows can use single quotes because
    // they are only input.
    const auto stanzas = u"xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\""_s;

    QTest::newRow("default writes nothing") << Error() << QString();
    QTest::newRow("type only") << Error(Error::Cancel, Error::NoCondition)
                               << u"<error type=\"cancel\"/>"_s;
    QTest::newRow("condition only")
        << Error(Error::NoType, Error::Conflict) << u"<error><conflict %1/></error>"_s.arg(stanzas);

    // The text needs escaping on purpose: <away> has to come out as character data, not as an
    // element.
    Error withText(Error::Cancel, Error::ItemNotFound, u"Gone <away>"_s);
    withText.setBy(u"example.org"_s);
    QTest::newRow("text always in English")
        << withText
        << u"<error by=\"example.org\" type=\"cancel\"><item-not-found %1/><text %1 "
           "xml:lang=\"en\">Gone &lt;away&gt;</text></error>"_s.arg(stanzas);

    // 0 is what parsing gives for a missing code, so it is not written, and neither is a negative
    // one. The number goes into the row name to keep the two rows apart.
    for (const int code : {0, -5}) {
        Error error(Error::Wait, Error::NoCondition);
        error.setCode(code);
        QTest::addRow("code %d not written", code) << error << u"<error type=\"wait\"/>"_s;
    }
    Error withCode(Error::Wait, Error::NoCondition);
    withCode.setCode(503);
    QTest::newRow("positive code") << withCode << u"<error type=\"wait\" code=\"503\"/>"_s;

    Error redirect(Error::Modify, Error::Redirect);
    redirect.setRedirectionUri(u"xmpp:a@b"_s);
    QTest::newRow("redirect uri") << redirect
                                  << u"<error type=\"modify\"><redirect %1>xmpp:a@b</redirect>"
                                     "</error>"_s.arg(stanzas);
    // The object keeps the URI but the output does not: writing applies the same gone-or-redirect
    // rule as parsing.
    Error badRequest(Error::Modify, Error::BadRequest);
    badRequest.setRedirectionUri(u"xmpp:a@b"_s);
    QTest::newRow("uri not written for other conditions")
        << badRequest << u"<error type=\"modify\"><bad-request %1/></error>"_s.arg(stanzas);

    // Setting a size is enough to get the file-too-large element; setFileTooLarge() is not called
    // here.
    Error maxSize(Error::Modify, Error::NotAcceptable);
    maxSize.setMaxFileSize(1000);
    QTest::newRow("max file size")
        << maxSize
        << u"<error type=\"modify\"><not-acceptable %1/><file-too-large "
           "xmlns=\"urn:xmpp:http:upload:0\"><max-file-size>1000</max-file-size></file-too-large>"
           "</error>"_s.arg(stanzas);
    // The flag alone also writes the element, with a size of 0, which reads back as the flag set
    // and size 0.
    Error tooLarge(Error::Modify, Error::NoCondition);
    tooLarge.setFileTooLarge(true);
    QTest::newRow("too large without size")
        << tooLarge
        << u"<error type=\"modify\"><file-too-large xmlns=\"urn:xmpp:http:upload:0\">"
           "<max-file-size>0</max-file-size></file-too-large></error>"_s;

    Error retry(Error::Wait, Error::ResourceConstraint);
    // The 250 milliseconds must survive as .250 in the stamp. This row also fixes that the Jingle
    // condition comes before retry.
    retry.setRetryDate(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 250), Qt::UTC));
    retry.setJingleErrorCondition(Korvi::JingleErrorCondition::OutOfOrder);
    QTest::newRow("retry and jingle")
        << retry
        << u"<error type=\"wait\"><resource-constraint %1/><out-of-order "
           "xmlns=\"urn:xmpp:jingle:errors:1\"/><retry xmlns=\"urn:xmpp:http:upload:0\" "
           "stamp=\"2024-01-02T03:04:05.250Z\"/></error>"_s.arg(stanzas);
    // An invalid date means no retry element at all, not one with an empty stamp.
    Error invalidRetry(Error::Wait, Error::NoCondition);
    invalidRetry.setRetryDate(QDateTime());
    QTest::newRow("invalid retry date") << invalidRetry << u"<error type=\"wait\"/>"_s;
}

void tst_StanzaError::writing()
{
    QFETCH(KorviStanza::Error, error);
    QFETCH(QString, expected);
    QCOMPARE(written(error), expected);
}

// Sets the fields to values that differ from the defaults, so one lost in writing or reading shows
// up as a mismatch. Gone is used because the redirection URI would be dropped with a condition
// such as Conflict.
void tst_StanzaError::roundTrip()
{
    Error error(Error::Auth, Error::Gone, u"moved"_s);
    error.setCode(302);
    error.setBy(u"room@muc.example.org"_s);
    error.setRedirectionUri(u"xmpp:new@muc.example.org?join"_s);
    error.setJingleErrorCondition(Korvi::JingleErrorCondition::UnsupportedInfo);
    // Larger than any 32-bit integer, so a size narrowed to int on the way out or in would not
    // compare equal.
    error.setMaxFileSize(123456789012LL);
    error.setRetryDate(QDateTime(QDate(2030, 5, 6), QTime(7, 8, 9), Qt::UTC));

    const auto parsed = parseError(written(error));
    QCOMPARE(parsed.type(), error.type());
    QCOMPARE(parsed.condition(), error.condition());
    QCOMPARE(parsed.text(), error.text());
    QCOMPARE(parsed.code(), error.code());
    QCOMPARE(parsed.by(), error.by());
    QCOMPARE(parsed.redirectionUri(), error.redirectionUri());
    QCOMPARE(parsed.jingleErrorCondition(), error.jingleErrorCondition());
    // The flag was never set directly; it follows from the size and must come back from the
    // element.
    QVERIFY(parsed.fileTooLarge());
    QCOMPARE(parsed.maxFileSize(), error.maxFileSize());
    QCOMPARE(parsed.retryDate(), error.retryDate());
}

void tst_StanzaError::wireStringConstructor()
{
    const Error error(u"modify"_s, u"not-allowed"_s, u"t"_s);
    QCOMPARE(error.type(), Error::Modify);
    QCOMPARE(error.condition(), Error::NotAllowed);
    QCOMPARE(error.text(), u"t");

    // The strings are the names used in the XML, matched with their case, so "Modify" is not
    // Modify. A null condition string gives NoCondition.
    const Error unknown(u"Modify"_s, QString());
    QCOMPARE(unknown.type(), Error::NoType);
    QCOMPARE(unknown.condition(), Error::NoCondition);
}

// A value cast into an enum without a matching name must make writing throw std::out_of_range, not
// produce XML with a wrong or empty name. Type, condition and Jingle condition are tried in turn,
// with the other values valid.
void tst_StanzaError::valuesOutsideTheEnums()
{
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, written(Error(Error::Type(5), Error::Conflict)));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range,
                             written(Error(Error::Cancel, Error::Condition(23))));
    Error jingle(Error::Cancel, Error::Conflict);
    // The setter runs outside the checked expression, so it has to accept the value 4; the
    // exception is expected only once the error is written.
    jingle.setJingleErrorCondition(Korvi::JingleErrorCondition(4));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, written(jingle));
}

// Copies may share their data until one is changed. Both setters act on the copy, and the original
// must keep its text "a" and its unset flag; a setter that wrote to the shared data would change
// both objects.
void tst_StanzaError::implicitSharing()
{
    Error original(Error::Cancel, Error::Conflict, u"a"_s);
    Error copy = original;
    copy.setText(u"b"_s);
    copy.setMaxFileSize(5);
    QCOMPARE(original.text(), u"a");
    QVERIFY(!original.fileTooLarge());
    QCOMPARE(copy.text(), u"b");
}

// Runs the tests without a GUI application. The moc file follows because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(tst_StanzaError)
#include "tst_stanzaerror.moc"
