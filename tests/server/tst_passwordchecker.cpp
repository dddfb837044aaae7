// SPDX-License-Identifier: LGPL-2.1-or-later
// The default operations of the password checker: what a password check and a digest request
// answer for each answer of getPassword(), and when the replies finish.

#include "korvipasswordchecker.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// One stored account, or the given error for every request.
class OneAccountChecker : public KorviPasswordChecker
{
public:
    // Both values stay fixed for the life of the checker, so each test row builds a checker of its
    // own.
    OneAccountChecker(KorviPasswordReply::Error error, const QString &password)
        : m_error(error)
        , m_password(password)
    { }

    // True because getPassword() below supplies the stored password that the default operations
    // compare or hash.
    bool hasGetPassword() const override { return true; }

protected:
    // The request is ignored: user name and domain have no influence on the answer, only the
    // values given to the constructor do.
    KorviPasswordReply::Error getPassword(const KorviPasswordRequest &, QString &password) override
    {
        // The password is written only together with NoError; for each other error the caller's
        // string stays as it was handed in.
        if (m_error == KorviPasswordReply::NoError) {
            password = m_password;
        }
        return m_error;
    }

private:
    KorviPasswordReply::Error m_error;
    QString m_password;
};

// The user name is three Cyrillic letters, so the encoding matters: the digest test expects them
// as the UTF-8 bytes d0 b0, d0 bd and d1 8f.
KorviPasswordRequest request(const QString &password)
{
    KorviPasswordRequest request;
    request.setUsername(u"\u0430\u043d\u044f"_s);
    request.setDomain(u"example.org"_s);
    request.setPassword(password);
    return request;
}

} // namespace

// The macro specialises a Qt template, so it stands at global scope, outside the unnamed
// namespace, and ahead of the first addColumn() with this type.
Q_DECLARE_METATYPE(KorviPasswordReply::Error)

class tst_PasswordChecker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void checkPassword_data();
    void checkPassword();
    void digest_data();
    void digest();
    void finishedFromTheEventLoop();
};

void tst_PasswordChecker::checkPassword_data()
{
    QTest::addColumn<KorviPasswordReply::Error>("stored");
    QTest::addColumn<QString>("storedPassword");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<KorviPasswordReply::Error>("expected");

    const auto ok = KorviPasswordReply::NoError;
    const auto no = KorviPasswordReply::NotAuthorized;
    const auto later = KorviPasswordReply::TemporaryAuthFailure;

    QTest::newRow("equal") << ok << u"pencil"_s << u"pencil"_s << ok;
    QTest::newRow("equal, not ASCII") << ok << u"\u043f\u0430\u0440\u043e\u043b\u044c"_s
                                      << u"\u043f\u0430\u0440\u043e\u043b\u044c"_s << ok;
    // The comparison is exact: neither case nor a common beginning in either direction is enough.
    QTest::newRow("letter case differs") << ok << u"pencil"_s << u"Pencil"_s << no;
    QTest::newRow("prefix of the stored one") << ok << u"pencil"_s << u"pen"_s << no;
    QTest::newRow("stored one is a prefix") << ok << u"pen"_s << u"pencil"_s << no;
    QTest::newRow("empty offered") << ok << u"pencil"_s << QString() << no;
    // An empty password never matches, not even an empty stored one.
    QTest::newRow("both empty") << ok << QString() << QString() << no;
    QTest::newRow("unknown account") << no << QString() << u"pencil"_s << no;
    QTest::newRow("store down") << later << QString() << u"pencil"_s << later;
    // An error value without a name must come through unchanged: 7 goes in and 7 comes out, not
    // mapped to one of the named errors.
    QTest::newRow("value outside the enumeration")
        << KorviPasswordReply::Error(7) << QString() << u"pencil"_s << KorviPasswordReply::Error(7);
}

void tst_PasswordChecker::checkPassword()
{
    QFETCH(KorviPasswordReply::Error, stored);
    QFETCH(QString, storedPassword);
    QFETCH(QString, offered);
    QFETCH(KorviPasswordReply::Error, expected);

    OneAccountChecker checker(stored, storedPassword);
    // The caller owns the reply. It must have no parent, or the parent and the unique_ptr would
    // both delete it.
    std::unique_ptr<KorviPasswordReply> reply(checker.checkPassword(request(offered)));
    QCOMPARE(reply->parent(), nullptr);
    // The event loop has not run yet, so the result is already set when the reply is returned,
    // ahead of its finished() signal.
    QCOMPARE(reply->error(), expected);
    QVERIFY(reply->digest().isEmpty());
}

void tst_PasswordChecker::digest_data()
{
    QTest::addColumn<KorviPasswordReply::Error>("stored");
    QTest::addColumn<QString>("storedPassword");
    QTest::addColumn<KorviPasswordReply::Error>("expected");
    // The MD5 input; empty for no digest.
    QTest::addColumn<QByteArray>("hashed");

    // The expected MD5 input is user name, domain and password joined by colons, with the text in
    // UTF-8.
    QTest::newRow("stored password")
        << KorviPasswordReply::NoError << u"\u043f\u0430\u0440\u043e\u043b\u044c"_s
        << KorviPasswordReply::NoError
        << "\xd0\xb0\xd0\xbd\xd1\x8f:example.org:"
           "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"_ba;
    // The store answers NoError here, yet an empty password gives NotAuthorized and no digest.
    QTest::newRow("empty stored password") << KorviPasswordReply::NoError << QString()
                                           << KorviPasswordReply::NotAuthorized << QByteArray();
    QTest::newRow("store down") << KorviPasswordReply::TemporaryAuthFailure << QString()
                                << KorviPasswordReply::TemporaryAuthFailure << QByteArray();
}

void tst_PasswordChecker::digest()
{
    QFETCH(KorviPasswordReply::Error, stored);
    QFETCH(QString, storedPassword);
    QFETCH(KorviPasswordReply::Error, expected);
    QFETCH(QByteArray, hashed);

    OneAccountChecker checker(stored, storedPassword);
    // A digest request offers no password; the digest comes from the stored one alone.
    std::unique_ptr<KorviPasswordReply> reply(checker.getDigest(request({})));
    QCOMPARE(reply->error(), expected);
    QCOMPARE(reply->digest(),
             hashed.isEmpty() ? QByteArray()
                              : QCryptographicHash::hash(hashed, QCryptographicHash::Md5));
}

void tst_PasswordChecker::finishedFromTheEventLoop()
{
    OneAccountChecker checker(KorviPasswordReply::NoError, u"pencil"_s);
    std::unique_ptr<KorviPasswordReply> reply(checker.checkPassword(request(u"pencil"_s)));
    // The result is known but not announced: a caller still has time to connect to finished()
    // after the call returns.
    QVERIFY(!reply->isFinished());
    bool finishedInHandler = false;
    // Reads isFinished() inside the handler, which shows that the state changes before the signal
    // is emitted and not after it.
    connect(reply.get(), &KorviPasswordReply::finished, this,
            [&] { finishedInHandler = reply->isFinished(); });
    QSignalSpy finished(reply.get(), &KorviPasswordReply::finished);
    QVERIFY(finished.wait(1000));
    QVERIFY(finishedInHandler);

    // Nothing guards against finishing twice: each run emits once more.
    reply->finishLater();
    QVERIFY(finished.wait(1000));
    // One emission from checkPassword() and one from the explicit finishLater().
    QCOMPARE(finished.size(), 2);
}

// The guiless main gives the tests a QCoreApplication, whose event loop finished() depends on,
// without needing a display.
QTEST_GUILESS_MAIN(tst_PasswordChecker)
#include "tst_passwordchecker.moc"
