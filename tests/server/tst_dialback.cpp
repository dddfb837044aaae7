// SPDX-License-Identifier: LGPL-2.1-or-later
// The dialback element read and written, and the dialback keys derived from the server secret.

#include "korvidialback.h"
#include "korvidialbackkey_p.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Checks the dialback element in both directions and the key functions behind it. XML fragments
// are parsed inside a stream wrapper, compared field by field, written again and parsed a second
// time, so that reader and writer are tested against each other. The key tests start from one
// fixed secret and its known key, then change a single input per row to show that each one counts.
// The verify tests put such keys into requests and check the answer built for them. The tests
// share only constants, so they can run in any order.
Q_DECLARE_METATYPE(KorviDialback::Command)

namespace {

// The element inside a stream-like wrapper that binds the prefix db, as a server stream header
// does.
QDomElement parseElement(const QString &xml)
{
    // The wrapper's default namespace is jabber:server, so an element without the db prefix is no
    // dialback element; the isDialback rows rely on this. The first child of the wrapper is
    // returned, so a fragment should hold a single element.
    return KorviTest::xmlToDom(u"<stream xmlns='jabber:server' xmlns:db='jabber:server:dialback'>"_s
                               + xml + u"</stream>"_s)
        .firstChildElement();
}

KorviDialback parseDialback(const QString &xml)
{
    // Starts from a default object, whose command is Result, so a verify row also proves that
    // parse() sets the command.
    KorviDialback dialback;
    dialback.parse(parseElement(xml));
    return dialback;
}

QString written(const KorviDialback &dialback)
{
    return QString::fromUtf8(serializeXml(dialback));
}

// The request as the receiving server sends it: from is the receiving domain, to the originating
// one, in line with the argument order of the key functions. The default id belongs to ExampleKey,
// so only a changed key or id makes the request fail.
KorviDialback verifyRequest(const QString &key, const QString &id = u"D60000229F"_s)
{
    KorviDialback request;
    request.setCommand(KorviDialback::Verify);
    request.setId(id);
    request.setFrom(u"example.net"_s);
    request.setTo(u"example.com"_s);
    request.setKey(key);
    return request;
}

// The example of XEP-0185, with the key computed independently by Python's hmac and hashlib.
const auto Secret = "s3ut6oc5ee48wt2sn"_ba;
// 64 lower-case hexadecimal digits. The rows that cut, lengthen or capitalise the key depend on
// exactly this form.
const auto ExampleKey = u"008c689ff366b50c63d69a3e2d2c0e0e1f8404b0118eb688a0102c87cb691bdc"_s;

} // namespace

class tst_Dialback : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void isDialback_data();
    void isDialback();
    void emptyElement();
    void key();
    void keyChecks_data();
    void keyChecks();
    void verifyAnswer_data();
    void verifyAnswer();
    void secret();
};

void tst_Dialback::roundTrip_data()
{
    QTest::addColumn<QString>("xml");
    // The enumeration can be a column type because of the metatype declaration at the top.
    QTest::addColumn<KorviDialback::Command>("command");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("key");
    // What writing the parsed element gives; empty: not compared byte for byte.
    QTest::addColumn<QString>("expected");

    QTest::newRow("verify request")
        << u"<db:verify from='a.example' to='b.example' id='s1'>k3y</db:verify>"_s
        << KorviDialback::Verify << u"s1"_s << u"a.example"_s << u"b.example"_s << QString()
        << u"k3y"_s
        << u"<db:verify id=\"s1\" to=\"b.example\" from=\"a.example\">k3y</db:verify>"_s;
    QTest::newRow("result request")
        << u"<db:result from='a.example' to='b.example'>k3y</db:result>"_s << KorviDialback::Result
        << QString() << u"a.example"_s << u"b.example"_s << QString() << u"k3y"_s
        << u"<db:result to=\"b.example\" from=\"a.example\">k3y</db:result>"_s;
    QTest::newRow("invalid answer")
        << u"<db:result type='invalid' from='b.example' to='a.example'/>"_s << KorviDialback::Result
        << QString() << u"b.example"_s << u"a.example"_s << u"invalid"_s << QString()
        << u"<db:result to=\"a.example\" from=\"b.example\" type=\"invalid\"/>"_s;
    QTest::newRow("verify answer")
        << u"<db:verify type='valid' id='s1' from='b.example' to='a.example'/>"_s
        << KorviDialback::Verify << u"s1"_s << u"b.example"_s << u"a.example"_s << u"valid"_s
        << QString()
        << u"<db:verify id=\"s1\" to=\"a.example\" from=\"b.example\" type=\"valid\"/>"_s;
    // The text has to be unescaped on reading and escaped again on writing, or the second parse
    // would not give <k&y> back.
    QTest::newRow("key with markup characters")
        << u"<db:result from='a' to='b'>&lt;k&amp;y&gt;</db:result>"_s << KorviDialback::Result
        << QString() << u"a"_s << u"b"_s << QString() << u"<k&y>"_s << QString();
    // parse() does not reject a foreign name; isDialback() has to be asked first, and it refuses
    // db:check.
    QTest::newRow("other local name reads as verify")
        << u"<db:check from='a' to='b'>k</db:check>"_s << KorviDialback::Verify << QString()
        << u"a"_s << u"b"_s << QString() << u"k"_s
        << u"<db:verify to=\"b\" from=\"a\">k</db:verify>"_s;
}

void tst_Dialback::roundTrip()
{
    QFETCH(QString, xml);
    QFETCH(KorviDialback::Command, command);
    QFETCH(QString, id);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, type);
    QFETCH(QString, key);
    QFETCH(QString, expected);

    // QCOMPARE returns from the lambda only, so after a mismatch the row counts as failed but the
    // later steps still run.
    const auto check = [&](const KorviDialback &dialback) {
        QCOMPARE(dialback.command(), command);
        QCOMPARE(dialback.id(), id);
        QCOMPARE(dialback.from(), from);
        QCOMPARE(dialback.to(), to);
        QCOMPARE(dialback.type(), type);
        QCOMPARE(dialback.key(), key);
    };
    const auto dialback = parseDialback(xml);
    check(dialback);
    QVERIFY(!dialback.isXmppStanza());

    const auto output = written(dialback);
    if (!expected.isEmpty()) {
        // The prefix is the stream header's: the element declares no namespace of its own.
        QCOMPARE(output, expected);
    }
    // This second parse also covers the row that has no expected text.
    check(parseDialback(output));
}

void tst_Dialback::isDialback_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    QTest::newRow("result") << u"<db:result/>"_s << true;
    QTest::newRow("verify") << u"<db:verify/>"_s << true;
    QTest::newRow("result in the server namespace") << u"<result/>"_s << false;
    QTest::newRow("verify in another namespace")
        << u"<verify xmlns='urn:example:dialback'/>"_s << false;
    QTest::newRow("other name in the dialback namespace") << u"<db:check/>"_s << false;
    QTest::newRow("case differs") << u"<db:Result/>"_s << false;
}

void tst_Dialback::isDialback()
{
    QFETCH(QString, xml);
    QFETCH(bool, recognised);
    QCOMPARE(KorviDialback::isDialback(parseElement(xml)), recognised);
}

void tst_Dialback::emptyElement()
{
    // A default object names the result command, and attributes that are empty are left out rather
    // than written as empty ones.
    const KorviDialback dialback;
    QCOMPARE(dialback.command(), KorviDialback::Result);
    QVERIFY(dialback.id().isEmpty());
    QCOMPARE(written(dialback), u"<db:result/>"_s);
}

void tst_Dialback::key()
{
    QCOMPARE(dialbackKey(Secret, u"example.net"_s, u"example.com"_s, u"D60000229F"_s), ExampleKey);
    // Without a secret there is no key at all, instead of one that anybody could compute.
    QVERIFY(dialbackKey({}, u"example.net"_s, u"example.com"_s, u"D60000229F"_s).isEmpty());
}

void tst_Dialback::keyChecks_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("receiving");
    QTest::addColumn<QString>("originating");
    QTest::addColumn<QString>("streamId");
    QTest::addColumn<bool>("valid");

    const auto net = u"example.net"_s;
    const auto com = u"example.com"_s;
    const auto id = u"D60000229F"_s;
    QTest::newRow("the key of the stream") << Secret << ExampleKey << net << com << id << true;
    QTest::newRow("another stream")
        << Secret << ExampleKey << net << com << u"D60000229G"_s << false;
    // Both domains go into the key in a fixed order, so the same two names swapped give another
    // key.
    QTest::newRow("domains swapped") << Secret << ExampleKey << com << net << id << false;
    QTest::newRow("another receiving domain")
        << Secret << ExampleKey << u"example.org"_s << com << id << false;
    QTest::newRow("another secret") << "s3cr3t"_ba << ExampleKey << net << com << id << false;
    QTest::newRow("no secret") << QByteArray() << ExampleKey << net << com << id << false;
    QTest::newRow("empty key") << Secret << QString() << net << com << id << false;
    // Keys are compared as text, letter case included, although the capitals stand for the same
    // bytes.
    QTest::newRow("key in capitals") << Secret << ExampleKey.toUpper() << net << com << id << false;
    // 63 of the 64 digits: a matching beginning is not enough. The next row does the same for a
    // key that is one digit too long.
    QTest::newRow("key cut short") << Secret << ExampleKey.left(63) << net << com << id << false;
    QTest::newRow("key with a character more")
        << Secret << ExampleKey + u'0' << net << com << id << false;
}

void tst_Dialback::keyChecks()
{
    QFETCH(QByteArray, secret);
    QFETCH(QString, key);
    QFETCH(QString, receiving);
    QFETCH(QString, originating);
    QFETCH(QString, streamId);
    QFETCH(bool, valid);
    QCOMPARE(isValidDialbackKey(secret, key, receiving, originating, streamId), valid);
}

void tst_Dialback::verifyAnswer_data()
{
    QTest::addColumn<KorviDialback>("request");
    QTest::addColumn<QString>("type");

    QTest::newRow("right key") << verifyRequest(ExampleKey) << u"valid"_s;
    // Keeps the length of 64 and changes only the last four digits from 1bdc to 0000, so the
    // contents have to be compared to the end.
    QTest::newRow("wrong key") << verifyRequest(ExampleKey.left(60) + u"0000"_s) << u"invalid"_s;
    QTest::newRow("key of another stream") << verifyRequest(ExampleKey, u"other"_s) << u"invalid"_s;
    QTest::newRow("no key") << verifyRequest({}) << u"invalid"_s;
}

void tst_Dialback::verifyAnswer()
{
    QFETCH(KorviDialback, request);
    QFETCH(QString, type);

    const auto answer = answerDialbackVerify(request, Secret);
    QCOMPARE(answer.command(), KorviDialback::Verify);
    QCOMPARE(answer.type(), type);
    // The asking server matches the answer to its request by the id and by the addresses, which
    // come back swapped. The key is not repeated.
    QCOMPARE(answer.id(), request.id());
    QCOMPARE(answer.from(), request.to());
    QCOMPARE(answer.to(), request.from());
    QVERIFY(answer.key().isEmpty());
}

void tst_Dialback::secret()
{
    const auto first = generateDialbackSecret();
    // 32 bytes, drawn anew on each call: two equal results in a row would mean that the secret is
    // not random.
    QCOMPARE(first.size(), 32);
    QVERIFY(first != generateDialbackSecret());
}

QTEST_GUILESS_MAIN(tst_Dialback)
#include "tst_dialback.moc"
