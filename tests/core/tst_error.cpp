// SPDX-License-Identifier: LGPL-2.1-or-later
// KorviError: its factories, type tests and extraction.
#include "korvierror.h"
#include "korvistanza.h"

#include <QBuffer>
#include <QFile>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// A network reply that failed in a known way, without any network.
class FailedReply : public QNetworkReply
{
public:
    // Opening the device puts it in the state of a reply that can be read. setError() then stores
    // both the error code and the error string, without emitting a signal, so both factories have
    // something to pick up.
    FailedReply()
    {
        open(QIODevice::ReadOnly);
        setError(QNetworkReply::ConnectionRefusedError, u"Connection refused"_s);
    }
    void abort() override { }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

class tst_Error : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultError();
    void fromPlainDevice();
    void fromFile();
    void fromNetworkReply();
    void stanzaErrorDetail();
};

void tst_Error::defaultError()
{
    const KorviError error;
    QVERIFY(error.description.isEmpty());
    QVERIFY(!error.error.has_value());
    QVERIFY(!error.isFileError());
    QVERIFY(!error.isNetworkError());
    QVERIFY(!error.isStanzaError());
    QCOMPARE(error.value<Korvi::SendError>(), std::nullopt);
}

void tst_Error::fromPlainDevice()
{
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    // ignoreMessage() must come before the write that triggers the warning; it also fails the test
    // if the warning never appears.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"ReadOnly device"_s));
    QCOMPARE(buffer.write("x"), -1);
    QVERIFY(!buffer.errorString().isEmpty());
    // A QBuffer is neither a file nor a network reply, so only the description is carried over and
    // the typed detail stays empty.
    const auto error = KorviError::fromIoDevice(buffer);
    QCOMPARE(error.description, buffer.errorString());
    QVERIFY(!error.error.has_value());
    QVERIFY(!error.isFileError());
    QVERIFY(!error.isNetworkError());
    QVERIFY(!error.isStanzaError());
}

void tst_Error::fromFile()
{
    QFile file(u"/nonexistent/korvi/file"_s);
    QVERIFY(!file.open(QIODevice::ReadOnly));
    // fromIoDevice() sees only a QIODevice, yet must give the same result as the factory for
    // files, so it has to find out the real type of the device at run time.
    for (const auto &error : {KorviError::fromIoDevice(file), KorviError::fromFileDevice(file)}) {
        QCOMPARE(error.description, file.errorString());
        QVERIFY(error.isFileError());
        QVERIFY(!error.isNetworkError());
        QCOMPARE(error.value<QFileDevice::FileError>(), std::optional(QFileDevice::OpenError));
        // Another type yields nothing, never an exception.
        QCOMPARE(error.value<QNetworkReply::NetworkError>(), std::nullopt);
    }
}

void tst_Error::fromNetworkReply()
{
    FailedReply reply;
    // Both ways must keep the reply's NetworkError; the generic one must not fall back to a bare
    // description as it does for the buffer.
    for (const auto &error :
         {KorviError::fromIoDevice(reply), KorviError::fromNetworkReply(reply)}) {
        QCOMPARE(error.description, u"Connection refused");
        QVERIFY(error.isNetworkError());
        QVERIFY(!error.isFileError());
        QCOMPARE(error.value<QNetworkReply::NetworkError>(),
                 std::optional(QNetworkReply::ConnectionRefusedError));
    }
}

void tst_Error::stanzaErrorDetail()
{
    const KorviError stanzaError {
        u"Not found"_s,
        KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::ItemNotFound)};
    QVERIFY(stanzaError.isStanzaError());
    QCOMPARE(stanzaError.value<KorviStanza::Error>()->condition(),
             KorviStanza::Error::ItemNotFound);

    // A send error carries a typed detail as well, but of another type, so the stanza test must
    // look at the type held and not merely at whether a detail is present.
    const KorviError sendError {u"IQ has been cancelled."_s, Korvi::SendError::Disconnected};
    QVERIFY(!sendError.isStanzaError());
    QVERIFY(!sendError.value<KorviStanza::Error>().has_value());
    QCOMPARE(sendError.value<Korvi::SendError>(), std::optional(Korvi::SendError::Disconnected));
}

QTEST_GUILESS_MAIN(tst_Error)
#include "tst_error.moc"
