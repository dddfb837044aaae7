// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicrypto_p.h"
#include "korviencryption_p.h"
#include "korvitestsupport.h"

#include <QBuffer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using Crypto::SecureByteArray;
using Korvi::Cipher;

// Checks the crypto functions, the streaming cipher context and the encrypting and decrypting
// devices against published vectors, against each other, and against the openssl and node
// programs. Most tests take fixed bytes from pattern(), run them through one path and compare with
// a second path, so a mismatch points at one of the two. The one-shot result of
// Encryption::process is the reference for the device tests, and the known answers and outside
// tools anchor the one-shot functions. The helpers hold no shared state, and each test builds its
// own contexts and devices, because these are spent once finished.
Q_DECLARE_METATYPE(Korvi::Cipher)

namespace {

// Kept as qsizetype for use with container sizes. The data rows have int columns, so they cast it
// with int(OneMiB).
constexpr qsizetype OneMiB = 1024 * 1024;

// Builds repeatable test bytes, so a failing row fails the same way on each run. The seed shifts
// the start: byte 0 is 3 for seed 0, 16 for seed 1 and 29 for seed 2. The i / 251 term stops the
// bytes from repeating every 256: byte 256 is 4 where byte 0 is 3, so a chunk that is dropped or
// swapped shows up in a comparison.
QByteArray pattern(qsizetype size, int seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        data[i] = char((i * 7 + 3 + seed * 13 + i / 251) & 0xff);
    }
    return data;
}

// Takes the length from the cipher itself, 16 or 32 bytes, and uses seed 1. Tests that build a key
// by hand with pattern(size, 1) therefore get the same bytes when the size is right.
QByteArray keyFor(Cipher cipher)
{
    return pattern(Crypto::CipherContext::keyLength(cipher), 1);
}

// CBC needs a vector of one full AES block, 16 bytes, while GCM gets its usual 12. Seed 2 keeps
// the vector different from the key of keyFor().
QByteArray ivFor(Cipher cipher)
{
    return pattern(cipher == Cipher::Aes256CbcPkcs7 ? 16 : 12, 2);
}

// Gives the reference stream for the device and context tests. Key and vector are fixed per
// cipher, so two calls with the same data return the same bytes and can be compared directly. With
// GCM the result ends in the 16-byte tag, so 50 bytes become 66.
QByteArray oneShotEncrypt(Cipher cipher, const QByteArray &data)
{
    return Encryption::process(data, cipher, Crypto::Direction::Encrypt, keyFor(cipher),
                               ivFor(cipher));
}

// A device that fails every read and write, as a broken disk or a closed pipe does.
class BrokenDevice : public QIODevice
{
public:
    // Sets the open mode directly instead of calling open(), so the device counts as open from
    // construction and the wrapping device gets as far as its first read or write.
    explicit BrokenDevice(OpenMode mode) { setOpenMode(mode); }
    qint64 size() const override { return 64; }

protected:
    // Sets the error text before returning -1, since the tests look for this text in the error
    // string of the device wrapped around this one.
    qint64 readData(char *, qint64) override
    {
        setErrorString(u"disk on fire"_s);
        return -1;
    }
    qint64 writeData(const char *, qint64) override
    {
        setErrorString(u"disk on fire"_s);
        return -1;
    }
};

// A buffer that gives at most `piece` bytes a read, as a pipe or a socket does.
class TrickleBuffer : public QBuffer
{
public:
    explicit TrickleBuffer(qint64 piece)
        : m_piece(piece)
    { }
    // Counts the calls that reach readData(), which lets a test prove that the input really
    // arrived in small pieces.
    int reads = 0;

protected:
    // A short read is not the end of the data: the caller has to come back for the rest. With a
    // piece of 5, a request for 65536 bytes returns 5.
    qint64 readData(char *data, qint64 maxSize) override
    {
        ++reads;
        return QBuffer::readData(data, std::min(maxSize, m_piece));
    }

private:
    qint64 m_piece;
};

// The data is set before opening because QBuffer refuses setData() while it is open. The buffer is
// returned as a unique_ptr since the devices under test take ownership of their input or output.
std::unique_ptr<QBuffer> openBuffer(const QByteArray &data, QIODevice::OpenMode mode)
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(data);
    buffer->open(mode);
    return buffer;
}

// The outcome of a streamed decryption. The plain text is whatever reached the output, also when
// the end check failed, so it only counts as genuine when finished is true.
struct DecryptionResult
{
    // Turns false at the first short or refused write and stays false, even if later writes
    // succeed.
    bool writesAccepted = true;
    bool finished = false;
    QByteArray plainText;
};

// Writes the cipher text into a decryption device in slices of the given size and finishes it.
DecryptionResult decryptThroughDevice(Cipher cipher, const QByteArray &cipherText, qsizetype slice,
                                      const QByteArray &key, const QByteArray &iv)
{
    // The slice must be greater than zero, or the loop below would not advance. The last slice may
    // be shorter: 112 bytes in slices of 13 make eight full writes and one of 8 bytes.
    auto output = std::make_unique<QBuffer>();
    output->open(QIODevice::WriteOnly);
    // Taken before the move, because the unique_ptr is empty afterwards. The buffer lives as long
    // as the device that now owns it, so the plain text has to be fetched before this function
    // returns.
    QBuffer *outputBuffer = output.get();
    Encryption::DecryptionDevice device(std::move(output), cipher, key, iv);
    DecryptionResult result;
    for (qsizetype offset = 0; offset < cipherText.size(); offset += slice) {
        const QByteArray part = cipherText.mid(offset, slice);
        if (device.write(part) != part.size()) {
            result.writesAccepted = false;
        }
    }
    // Called even after a refused write, so that a test can see both results. finish() releases
    // the last CBC block or checks the GCM tag, which is why the output is read only after it.
    result.finished = device.finish();
    result.plainText = outputBuffer->data();
    return result;
}

// The exit code and output mean something only when ran is true. It stays false when the program
// could not be started, timed out or crashed, and errors then holds whatever explanation there is.
struct ToolResult
{
    bool ran = false;
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Runs a program to its end with the given standard input and collects both output channels. It
// blocks the caller, for up to a minute once the program has started.
ToolResult runTool(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    ToolResult result;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10'000)) {
        result.errors = process.errorString().toUtf8();
        return result;
    }
    process.write(input);
    // Signals end of input once the written bytes are through. A tool that reads standard input to
    // its end would otherwise wait for more until the timeout below.
    process.closeWriteChannel();
    // Waiting also moves the data: QProcess feeds the pending input and buffers the output
    // meanwhile, so 1 MiB in each direction does not block on a full pipe.
    if (!process.waitForFinished(60'000)) {
        process.kill();
        // Gives the killed process time to go away, so that the QProcess is not destroyed while
        // its child still runs.
        process.waitForFinished(5'000);
        result.errors = "timed out";
        return result;
    }
    // A crash is not a normal exit, so it leaves ran false. An ordinary exit with an error code
    // leaves it true, which lets a test expect a refusal by exit code.
    result.ran = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

// Returns an empty path when the program is not found. The callers verify the path, so a missing
// tool fails the test instead of skipping it silently.
QString requireTool(const QString &name)
{
    const QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty()) {
        qCritical("%s is missing; install the packages of tools/debian-packages.txt",
                  qPrintable(name));
    }
    return path;
}

} // namespace

// Qt Test calls the private slots in the order they are declared. For a slot with a partner ending
// in _data, the partner runs first and fills a table, and the slot then runs once per row. The
// class has no fields, so the tests do not depend on each other's order.
class tst_Crypto : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hkdfKnownAnswers_data();
    void hkdfKnownAnswers();
    void hkdfRefusesBadLengths_data();
    void hkdfRefusesBadLengths();
    void hmacKnownAnswers_data();
    void hmacKnownAnswers();
    void gcmKnownAnswers_data();
    void gcmKnownAnswers();
    void oneShotRoundTrip_data();
    void oneShotRoundTrip();
    void oneShotRefusals_data();
    void oneShotRefusals();
    void gcmDetectsTampering_data();
    void gcmDetectsTampering();
    void constTimeEqual_data();
    void constTimeEqual();
    void randomBytes();

    void secureByteArrayWipesOnlyItsOwnBytes();
    void secureByteArrayResizeAndAppend();

    void cipherContextCbcBlocks();
    void cipherContextGcmHoldsBackTag();
    void cipherContextFinalizesOnce();
    void cipherContextRefusesBadParameters_data();
    void cipherContextRefusesBadParameters();

    void processChecksKeyAgainstCipher_data();
    void processChecksKeyAgainstCipher();
    void generatedKeyAndIvLengths_data();
    void generatedKeyAndIvLengths();

    void encryptionDeviceMatchesOneShot_data();
    void encryptionDeviceMatchesOneShot();
    void encryptionDeviceOpenMode();
    void encryptionDeviceFailures();
    void encryptionDeviceSeeksOnlyInPlace();
    void decryptionDeviceRoundTrip_data();
    void decryptionDeviceRoundTrip();
    void decryptionDeviceCbcLastBlockWaitsForFinish();
    void decryptionDeviceCloseFlushes();
    void decryptionDeviceFailures_data();
    void decryptionDeviceFailures();
    void decryptionDeviceSetUpAndOutputFailures();

    void cbcAndCtrMatchOpenSsl_data();
    void cbcAndCtrMatchOpenSsl();
    void gcmMatchesNode_data();
    void gcmMatchesNode();
};

//
// Known answers
//

void tst_Crypto::hkdfKnownAnswers_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("expected");

    // Holds the bytes 0 to 255, so the consecutive runs in the RFC can be cut out with mid(). For
    // example mid(0xf0, 10) is f0 to f9, and mid(0xb0, 80) ends exactly at the last byte.
    QByteArray counting(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i) {
        counting[i] = char(i);
    }

    // RFC 5869, appendix A, the SHA-256 cases.
    QTest::newRow("basic") << QByteArray(22, '\x0b') << counting.mid(0, 13)
                           << counting.mid(0xf0, 10) << 42
                           << QByteArray::fromHex(
                                  "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                  "34007208d5b887185865");
    // 82 bytes need three SHA-256 outputs, 32 + 32 + 18, so this row covers chaining between
    // blocks and the cut in the last one. The 80-byte salt is also longer than the 64-byte HMAC
    // block and gets hashed first.
    QTest::newRow("longer inputs and outputs")
        << counting.mid(0, 80) << counting.mid(0x60, 80) << counting.mid(0xb0, 80) << 82
        << QByteArray::fromHex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
                               "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
                               "cc30c58179ec3e87c14c01d5c1f3434f1d87");
    // HKDF replaces a missing salt by 32 zero bytes. HMAC pads short keys with zeros, so an empty
    // key gives the same result.
    QTest::newRow("empty salt and info")
        << QByteArray(22, '\x0b') << QByteArray() << QByteArray() << 42
        << QByteArray::fromHex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                               "9d201395faa4b61a96c8");
}

void tst_Crypto::hkdfKnownAnswers()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, salt);
    QFETCH(QByteArray, info);
    QFETCH(int, length);
    QFETCH(QByteArray, expected);

    // The requested length does not enter the hashes of HKDF; it only decides how many blocks are
    // made and where the last one is cut. That is why the 7-byte request below must match the
    // start of the long one.
    const SecureByteArray derived = Crypto::hkdfSha256(key, salt, info, length);
    QCOMPARE(derived.byteArray().toHex(), expected.toHex());
    // A shorter output is a prefix of the longer one.
    QCOMPARE(Crypto::hkdfSha256(key, salt, info, 7).byteArray(), expected.left(7));
}

void tst_Crypto::hkdfRefusesBadLengths_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("expectedSize");

    QTest::newRow("zero") << 0 << 0;
    QTest::newRow("negative") << -5 << 0;
    // HKDF numbers its output blocks with a single byte, from 1 to 255, so SHA-256 can give at
    // most 255 * 32 = 8160 bytes. The next row asks for 8161 and must get nothing.
    QTest::newRow("largest allowed") << 255 * 32 << 255 * 32;
    QTest::newRow("beyond what HKDF can expand") << 255 * 32 + 1 << 0;
}

// A refused length shows up as an empty result, not as a shortened one, so comparing the size
// covers refusals and the longest valid request alike.
void tst_Crypto::hkdfRefusesBadLengths()
{
    QFETCH(int, length);
    QFETCH(int, expectedSize);
    QCOMPARE(Crypto::hkdfSha256("key"_ba, "salt"_ba, "info"_ba, length).size(), expectedSize);
}

void tst_Crypto::hmacKnownAnswers_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected");

    // The key of case 4 is the 25 bytes 01 to 19 in hexadecimal, hence the + 1.
    QByteArray counting(25, Qt::Uninitialized);
    for (int i = 0; i < 25; ++i) {
        counting[i] = char(i + 1);
    }

    // RFC 4231, section 4, the HMAC-SHA-256 column.
    QTest::newRow("case 1") << QByteArray(20, '\x0b') << "Hi There"_ba
                            << QByteArray::fromHex("b0344c61d8db38535ca8afceaf0bf12b881dc200c983"
                                                   "3da726e9376c2e32cff7");
    // A key shorter than the 64-byte block of SHA-256 is padded with zeros, here 4 bytes of key
    // and 60 of padding.
    QTest::newRow("case 2: short key") << "Jefe"_ba
                                       << "what do ya want for nothing?"_ba
                                       << QByteArray::fromHex("5bdcc146bf60754e6a042426089575c7"
                                                              "5a003f089d2739839dec58b964ec3843");
    QTest::newRow("case 3") << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
                            << QByteArray::fromHex("773ea91e36800e46854db8ebd09181a72959098b3ef8"
                                                   "c122d9635514ced565fe");
    QTest::newRow("case 4") << counting << QByteArray(50, '\xcd')
                            << QByteArray::fromHex("82558a389a443c0ea4cc819899f2083a85f0faa3e578"
                                                   "f8077a2e3ff46729665b");
    // Case 5 only gives the first 128 bits.
    QTest::newRow("case 5: truncated") << QByteArray(20, '\x0c') << "Test With Truncation"_ba
                                       << QByteArray::fromHex("a3b6167473100ee06e0c796c2955552b");
    // 131 bytes exceed the 64-byte block, so HMAC first replaces the key by its 32-byte hash. The
    // cases with shorter keys do not reach that step.
    QTest::newRow("case 6: key longer than a block")
        << QByteArray(131, '\xaa') << "Test Using Larger Than Block-Size Key - Hash Key First"_ba
        << QByteArray::fromHex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    QTest::newRow("case 7: key and data longer than a block")
        << QByteArray(131, '\xaa')
        << "This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm."_ba
        << QByteArray::fromHex("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

// The MAC must have its full 32 bytes in each row, but it is compared only as far as the expected
// value goes: 16 bytes for the truncated case and 32 for the others.
void tst_Crypto::hmacKnownAnswers()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);

    const QByteArray mac = Crypto::hmacSha256(key, data);
    QCOMPARE(mac.size(), 32);
    QCOMPARE(mac.left(expected.size()).toHex(), expected.toHex());
}

void tst_Crypto::gcmKnownAnswers_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("plainText");
    QTest::addColumn<QByteArray>("cipherText");
    QTest::addColumn<QByteArray>("tag");

    // 64 bytes, which is exactly four AES blocks, so these rows have no partial block at the end.
    const QByteArray plain
        = QByteArray::fromHex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                              "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    const QByteArray key = QByteArray::fromHex("feffe9928665731c6d6a8f9467308308");
    const QByteArray iv = QByteArray::fromHex("cafebabefacedbaddecaf888");

    // The test cases without additional data of the GCM specification, as NIST republished them.
    QTest::newRow("AES-128, empty")
        << QByteArray(16, 0) << QByteArray(12, 0) << QByteArray() << QByteArray()
        << QByteArray::fromHex("58e2fccefa7e3061367f1d57a4e7455a");
    QTest::newRow("AES-128, one zero block")
        << QByteArray(16, 0) << QByteArray(12, 0) << QByteArray(16, 0)
        << QByteArray::fromHex("0388dace60b6a392f328c2b971b2fe78")
        << QByteArray::fromHex("ab6e47d42cec13bdf53a67b21257bddf");
    QTest::newRow("AES-128, four blocks")
        << key << iv << plain
        << QByteArray::fromHex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                               "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985")
        << QByteArray::fromHex("4d5c2af327cd64a62cf35abd2ba6fab4");
    // With nothing to encrypt, the output is the 16-byte tag alone. The row shows that an empty
    // text is still authenticated.
    QTest::newRow("AES-256, empty")
        << QByteArray(32, 0) << QByteArray(12, 0) << QByteArray() << QByteArray()
        << QByteArray::fromHex("530f8afbc74536b9a963b4f1c4cb738b");
    QTest::newRow("AES-256, one zero block")
        << QByteArray(32, 0) << QByteArray(12, 0) << QByteArray(16, 0)
        << QByteArray::fromHex("cea7403d4d606b6e074ec5d3baf39d18")
        << QByteArray::fromHex("d0d1c8a799996bf0265b98b5d48ab919");
    // The 32-byte key is the 16-byte one written twice, so only the key length differs from the
    // AES-128 row with the same text and vector.
    QTest::newRow("AES-256, four blocks")
        << key + key << iv << plain
        << QByteArray::fromHex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                               "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad")
        << QByteArray::fromHex("b094dac5d93471bdec1a502270e3cc6c");
}

void tst_Crypto::gcmKnownAnswers()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, plainText);
    QFETCH(QByteArray, cipherText);
    QFETCH(QByteArray, tag);

    // Fixes the stream layout used throughout: the cipher text followed directly by the 16-byte
    // tag, with the vector not included.
    QCOMPARE(Crypto::aesGcmEncrypt(plainText, key, iv).toHex(), (cipherText + tag).toHex());
    const QByteArray decrypted = Crypto::aesGcmDecrypt(cipherText + tag, key, iv);
    // Needed besides the comparison below, because a null QByteArray equals an empty one. In the
    // rows with an empty text a refused decryption would otherwise pass.
    QVERIFY(!decrypted.isNull());
    QCOMPARE(decrypted, plainText);

    // The streaming context and the encryption device produce the same stream.
    const Cipher cipher = key.size() == 16 ? Cipher::Aes128GcmNoPad : Cipher::Aes256GcmNoPad;
    Crypto::CipherContext context(cipher, Crypto::Direction::Encrypt, key, iv);
    // Stored before finalize() is called. In a single expression the two operands of + could be
    // evaluated in either order, and the context accepts no data once it is finalized.
    const QByteArray streamed = context.update(plainText);
    QCOMPARE(streamed + context.finalize(), cipherText + tag);
}

//
// One-shot functions
//

void tst_Crypto::oneShotRoundTrip_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("expectedSize");

    // The sizes lie around the 16-byte block edge, where padding and partial blocks go wrong
    // first: empty, one byte, one below, exact, one above and several blocks.
    for (int size : {0, 1, 15, 16, 17, 100}) {
        QTest::addRow("gcm-128, %d bytes", size) << u"gcm"_s << 16 << 12 << size << size + 16;
        QTest::addRow("gcm-256, %d bytes", size) << u"gcm"_s << 32 << 12 << size << size + 16;
        // PKCS#7 adds at least one byte, so a text that fills its blocks grows by a whole one. 15
        // bytes give 16 * (0 + 1) = 16, 16 bytes give 32, and 100 bytes give 112.
        QTest::addRow("cbc-256, %d bytes", size)
            << u"cbc"_s << 32 << 16 << size << 16 * (size / 16 + 1);
        // Counter mode works as a stream cipher and adds neither padding nor a tag, so the size
        // stays the same.
        QTest::addRow("ctr-256, %d bytes", size) << u"ctr"_s << 32 << 16 << size << size;
    }
    QTest::newRow("cbc-128") << u"cbc"_s << 16 << 16 << 33 << 48;
    QTest::newRow("cbc-192") << u"cbc"_s << 24 << 16 << 33 << 48;
    QTest::newRow("ctr-128") << u"ctr"_s << 16 << 16 << 33 << 33;
    QTest::newRow("ctr-192") << u"ctr"_s << 24 << 16 << 33 << 33;
    QTest::newRow("cbc with a 32-byte vector") << u"cbc"_s << 32 << 32 << 20 << 32;
    // GCM accepts vectors of other lengths than 12 bytes and hashes them to get its starting
    // counter, a separate path from the usual one. The result is 20 bytes of text plus 16 of tag.
    QTest::newRow("gcm with a 1-byte vector") << u"gcm"_s << 16 << 1 << 20 << 36;
    QTest::newRow("gcm with a 64-byte vector") << u"gcm"_s << 32 << 64 << 20 << 36;
}

void tst_Crypto::oneShotRoundTrip()
{
    QFETCH(QString, mode);
    QFETCH(int, keySize);
    QFETCH(int, ivSize);
    QFETCH(int, size);
    QFETCH(int, expectedSize);

    const QByteArray data = pattern(size);
    const QByteArray key = pattern(keySize, 1);
    const QByteArray iv = pattern(ivSize, 2);

    QByteArray encrypted;
    QByteArray decrypted;
    if (mode == u"gcm") {
        encrypted = Crypto::aesGcmEncrypt(data, key, iv);
        decrypted = Crypto::aesGcmDecrypt(encrypted, key, iv);
    } else if (mode == u"cbc") {
        encrypted = Crypto::aesCbcEncrypt(data, key, iv);
        decrypted = Crypto::aesCbcDecrypt(encrypted, key, iv);
        // Only the first 16 bytes of the vector count.
        QCOMPARE(Crypto::aesCbcEncrypt(data, key, iv.left(16)), encrypted);
    } else {
        // Counter mode combines the data with a key stream by XOR, so running the same function
        // again with the same key and vector undoes it. This branch takes any mode other than gcm
        // and cbc.
        encrypted = Crypto::aesCtrProcess(data, key, iv);
        decrypted = Crypto::aesCtrProcess(encrypted, key, iv);
    }
    QCOMPARE(encrypted.size(), expectedSize);
    // An empty text is left out because every array starts with an empty one, and the check would
    // fail. Keys and data are fixed, so even the one-byte rows give the same outcome on each run.
    if (size > 0) {
        QVERIFY(!encrypted.startsWith(data.left(4)));
    }
    // Success is never null, even for an empty plain text.
    QVERIFY(!decrypted.isNull());
    QCOMPARE(decrypted, data);
}

void tst_Crypto::oneShotRefusals_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");

    const QByteArray key32 = pattern(32, 1);
    const QByteArray iv16 = pattern(16, 2);
    // 40 bytes are padded to 48. The rows below start from this valid text and break one thing
    // each: the key, or the length.
    const QByteArray cbcCipherText = Crypto::aesCbcEncrypt(pattern(40), key32, iv16);

    QTest::newRow("cbc encrypt, 20-byte key")
        << u"cbcEncrypt"_s << pattern(10) << pattern(20) << iv16;
    QTest::newRow("cbc encrypt, empty key")
        << u"cbcEncrypt"_s << pattern(10) << QByteArray() << iv16;
    QTest::newRow("cbc encrypt, 15-byte vector")
        << u"cbcEncrypt"_s << pattern(10) << key32 << pattern(15);
    // Unauthenticated CBC notices a wrong key only through broken padding, and about one wrong key
    // in 256 leaves padding that looks valid. The key here is fixed, so the row stays stable;
    // another seed or text might decrypt to garbage without an error.
    QTest::newRow("cbc decrypt, wrong key fails the padding")
        << u"cbcDecrypt"_s << cbcCipherText << pattern(32, 9) << iv16;
    // The remaining 47 bytes are not a multiple of the 16-byte block.
    QTest::newRow("cbc decrypt, cut cipher text")
        << u"cbcDecrypt"_s << cbcCipherText.left(cbcCipherText.size() - 1) << key32 << iv16;
    // Even an empty text encrypts to one full padding block, so no bytes at all cannot be a valid
    // cipher text.
    QTest::newRow("cbc decrypt, empty input") << u"cbcDecrypt"_s << QByteArray() << key32 << iv16;
    QTest::newRow("ctr, 33-byte key") << u"ctr"_s << pattern(10) << pattern(33) << iv16;
    QTest::newRow("ctr, empty vector") << u"ctr"_s << pattern(10) << key32 << QByteArray();
    // 24 bytes is a valid AES key size, and the CBC and CTR functions take it, but the GCM
    // functions accept only 16 and 32.
    QTest::newRow("gcm encrypt, 24-byte key")
        << u"gcmEncrypt"_s << pattern(10) << pattern(24) << pattern(12);
    QTest::newRow("gcm encrypt, empty vector")
        << u"gcmEncrypt"_s << pattern(10) << key32 << QByteArray();
    // 15 bytes cannot even hold the 16-byte tag, so the input is refused before there is any
    // cipher text to look at.
    QTest::newRow("gcm decrypt, shorter than the tag")
        << u"gcmDecrypt"_s << pattern(15) << key32 << pattern(12);
    QTest::newRow("gcm decrypt, 17-byte key")
        << u"gcmDecrypt"_s << pattern(40) << pattern(17) << pattern(12);
}

void tst_Crypto::oneShotRefusals()
{
    QFETCH(QString, function);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);

    QByteArray result;
    if (function == u"cbcEncrypt") {
        result = Crypto::aesCbcEncrypt(data, key, iv);
    } else if (function == u"cbcDecrypt") {
        result = Crypto::aesCbcDecrypt(data, key, iv);
    } else if (function == u"ctr") {
        result = Crypto::aesCtrProcess(data, key, iv);
    } else if (function == u"gcmEncrypt") {
        result = Crypto::aesGcmEncrypt(data, key, iv);
    } else {
        result = Crypto::aesGcmDecrypt(data, key, iv);
    }
    // Refusal is a null array, while a successful empty result is empty but not null. Checking
    // isEmpty() here would blur the two.
    QVERIFY(result.isNull());
}

void tst_Crypto::gcmDetectsTampering_data()
{
    // The rows store the cipher itself, which Qt Test carries through the meta-type system; the
    // declaration at the top makes the enum known there.
    QTest::addColumn<Cipher>("cipher");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("flippedByte");

    // Negative positions count from the end, into the tag.
    QTest::newRow("aes-128, first cipher text byte") << Cipher::Aes128GcmNoPad << 40 << 0;
    QTest::newRow("aes-128, last tag byte") << Cipher::Aes128GcmNoPad << 40 << -1;
    QTest::newRow("aes-256, middle of 1 MiB")
        << Cipher::Aes256GcmNoPad << int(OneMiB) << int(OneMiB / 2);
    // The stream of an empty text is only the tag, so position -16 is byte 0.
    QTest::newRow("aes-256, first tag byte of an empty text") << Cipher::Aes256GcmNoPad << 0 << -16;
}

void tst_Crypto::gcmDetectsTampering()
{
    QFETCH(Cipher, cipher);
    QFETCH(int, size);
    QFETCH(int, flippedByte);

    const QByteArray plain = pattern(size);
    QByteArray tampered = oneShotEncrypt(cipher, plain);
    // Turns a negative position into an index from the end. 40 bytes of text make a stream of 56,
    // so -1 becomes 55, the last byte of the tag.
    const qsizetype position = flippedByte >= 0 ? flippedByte : tampered.size() + flippedByte;
    tampered[position] = char(tampered.at(position) ^ 0x01);

    QVERIFY(Crypto::aesGcmDecrypt(tampered, keyFor(cipher), ivFor(cipher)).isNull());
    QVERIFY(Encryption::process(tampered, cipher, Crypto::Direction::Decrypt, keyFor(cipher),
                                ivFor(cipher))
                .isNull());
    const auto streamed
        = decryptThroughDevice(cipher, tampered, 4096, keyFor(cipher), ivFor(cipher));
    // The tag can be checked only when the stream is complete, so the writes succeed although the
    // data is altered, and only finish() reports it. Users of the device must therefore treat the
    // plain text as unverified until finish() returns true.
    QVERIFY(streamed.writesAccepted);
    QVERIFY(!streamed.finished);

    // A wrong key is caught the same way.
    const QByteArray genuine = oneShotEncrypt(cipher, plain);
    QVERIFY(
        Crypto::aesGcmDecrypt(genuine, pattern(keyFor(cipher).size(), 7), ivFor(cipher)).isNull());
}

void tst_Crypto::constTimeEqual_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    // One side is null and the other empty. Both have no bytes and count as equal.
    QTest::newRow("both empty") << QByteArray() << ""_ba << true;
    QTest::newRow("same bytes") << pattern(33) << pattern(33) << true;
    QTest::newRow("last byte differs") << "abcd"_ba
                                       << "abce"_ba << false;
    QTest::newRow("first byte differs") << "xbcd"_ba
                                        << "abcd"_ba << false;
    QTest::newRow("prefix") << "abc"_ba
                            << "abcd"_ba << false;
    QTest::newRow("empty and not") << QByteArray() << "a"_ba << false;
}

// Compares in both orders, since arrays of different lengths could be handled differently
// depending on which comes first. Only the answer is tested here, not the time it takes.
void tst_Crypto::constTimeEqual()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);
    QCOMPARE(Crypto::constTimeEqual(a, b), equal);
    QCOMPARE(Crypto::constTimeEqual(b, a), equal);
}

void tst_Crypto::randomBytes()
{
    // Sizes of zero and below give an empty array.
    QVERIFY(Crypto::randomBytes(0).isEmpty());
    QVERIFY(Crypto::randomBytes(-3).isEmpty());
    const QByteArray first = Crypto::randomBytes(32);
    const QByteArray second = Crypto::randomBytes(32);
    QCOMPARE(first.size(), 32);
    QCOMPARE(second.size(), 32);
    // Two equal draws of 32 random bytes are so unlikely that this does not cause chance failures,
    // while a generator that repeats its output is caught.
    QVERIFY(first != second);
    QVERIFY(first != QByteArray(32, 0));
}

//
// SecureByteArray
//

void tst_Crypto::secureByteArrayWipesOnlyItsOwnBytes()
{
    const QByteArray secret = "correct horse battery staple"_ba;

    // Sharing, then wiping, leaves the other array alone and clears the own copy.
    {
        SecureByteArray shared(secret);
        QCOMPARE(shared.byteArray(), secret);
        QCOMPARE(shared.constData(), secret.constData());
        // Wiping keeps the size: the 28 bytes become 28 zeros rather than an empty array.
        shared.cleanse();
        QCOMPARE(shared.byteArray(), QByteArray(secret.size(), 0));
    }
    // Stands after the block on purpose, so that the destructor of the sharing object has run as
    // well and is covered by the check.
    QCOMPARE(secret, "correct horse battery staple"_ba);

    // An own buffer is overwritten in place.
    SecureByteArray own(secret.constData(), secret.size());
    // Compares addresses: building from a pointer and a length copies the bytes, so the wipe below
    // cannot touch the original.
    QVERIFY(own.constData() != secret.constData());
    const char *ownBytes = own.constData();
    own.cleanse();
    QCOMPARE(own.constData(), ownBytes);
    QCOMPARE(own.byteArray(), QByteArray(secret.size(), 0));

    // Move assignment leaves the source holding the target's wiped bytes.
    SecureByteArray target("old secret", 10);
    SecureByteArray source("new secret!", 11);
    // The source ends up with ten zeros, the length of "old secret", and not with its own eleven
    // bytes. The target's old buffer is wiped and handed over, so neither secret stays behind in
    // the source.
    target = std::move(source);
    QCOMPARE(target.byteArray(), "new secret!"_ba);
    QCOMPARE(source.byteArray(), QByteArray(10, 0));

    // Copy assignment over an own buffer: the old bytes are gone, the copy shares the new ones.
    SecureByteArray copy("old", 3);
    copy = target;
    QCOMPARE(copy.byteArray(), "new secret!"_ba);
    QCOMPARE(copy.constData(), target.constData());

    // The size constructor fills with zeros. A negative size, or a null pointer with a length,
    // gives an empty array instead of reading or allocating anything.
    QCOMPARE(SecureByteArray(4).byteArray(), QByteArray(4, 0));
    QVERIFY(SecureByteArray(-1).isEmpty());
    QVERIFY(SecureByteArray(nullptr, 5).isEmpty());
}

void tst_Crypto::secureByteArrayResizeAndAppend()
{
    SecureByteArray key("0123456789", 10);
    key.resize(4);
    QCOMPARE(key.byteArray(), "0123"_ba);
    // Growing again fills with zeros. The cut bytes "45" must not come back, which would show that
    // shrinking had left them in the buffer.
    key.resize(6);
    // The length is given because a plain string literal would end at the first zero byte.
    QCOMPARE(key.byteArray(), QByteArray("0123\0\0", 6));

    // Shrinking an array that shares its bytes leaves the other holder intact.
    const QByteArray source = "abcdef"_ba;
    SecureByteArray sharing(source);
    sharing.resize(2);
    QCOMPARE(sharing.byteArray(), "ab"_ba);
    QCOMPARE(source, "abcdef"_ba);

    SecureByteArray joined;
    joined.append(SecureByteArray("ab", 2));
    // Appending an empty array, here between two others, changes nothing.
    joined.append(SecureByteArray());
    joined.append(SecureByteArray("cde", 3));
    QCOMPARE(joined.byteArray(), "abcde"_ba);
    QCOMPARE(joined.size(), 5);

    // Slicing derived key material, as the OMEMO module does.
    const SecureByteArray derived = Crypto::hkdfSha256(pattern(32), {}, "info"_ba, 80);
    // Takes bytes 32 to 63 of the 80 derived ones, the second of two 32-byte parts, with 16 bytes
    // remaining after it.
    QCOMPARE(derived.byteArray().mid(32, 32).size(), 32);
}

//
// CipherContext
//

void tst_Crypto::cipherContextCbcBlocks()
{
    const Cipher cipher = Cipher::Aes256CbcPkcs7;
    const QByteArray plain = pattern(20);

    Crypto::CipherContext encryptor(cipher, Crypto::Direction::Encrypt, keyFor(cipher),
                                    ivFor(cipher));
    QVERIFY(encryptor.isValid());
    QVERIFY(encryptor.validKeyLength(32));
    QVERIFY(!encryptor.validKeyLength(16));
    // Of the 20 bytes, update() can encrypt only one full block and keeps 4 back. finalize() adds
    // 12 bytes of padding to those and returns the second block, hence 16 and 16.
    const QByteArray first = encryptor.update(plain);
    const QByteArray last = encryptor.finalize();
    QCOMPARE(first.size(), 16);
    QCOMPARE(last.size(), 16);
    QCOMPARE(first + last, oneShotEncrypt(cipher, plain));

    // Decryption keeps the last full block until the end, where the padding is removed.
    Crypto::CipherContext decryptor(cipher, Crypto::Direction::Decrypt, keyFor(cipher),
                                    ivFor(cipher));
    const QByteArray head = decryptor.update(first);
    // Empty but not null means that the block was accepted and no output is ready yet. Null would
    // mean failure, so callers must test isNull() and not isEmpty().
    QVERIFY(!head.isNull());
    QCOMPARE(head.size(), 0);
    // The second block proves that the first was not the last, so the first 16 bytes come out now.
    // finalize() then strips 12 bytes of padding and returns the remaining 4.
    const QByteArray rest = decryptor.update(last);
    QCOMPARE(rest, plain.left(16));
    QCOMPARE(decryptor.finalize(), plain.mid(16));
}

void tst_Crypto::cipherContextGcmHoldsBackTag()
{
    const Cipher cipher = Cipher::Aes128GcmNoPad;
    const QByteArray plain = pattern(50);
    const QByteArray stream = oneShotEncrypt(cipher, plain); // 50 bytes and the tag

    // The stream has 66 bytes, 50 of text and 16 of tag. The slices cover single bytes, sizes just
    // at and above the tag length, and the whole stream at once. With slices of 17, the first step
    // may release at most 17 - 16 = 1 byte.
    for (qsizetype slice : {1, 5, 16, 17, 66}) {
        Crypto::CipherContext decryptor(cipher, Crypto::Direction::Decrypt, keyFor(cipher),
                                        ivFor(cipher));
        QByteArray output;
        for (qsizetype offset = 0; offset < stream.size(); offset += slice) {
            const QByteArray produced = decryptor.update(stream.mid(offset, slice));
            QVERIFY(!produced.isNull());
            output += produced;
            // Never more than what lies before the last 16 bytes seen.
            QVERIFY(output.size() <= std::max<qsizetype>(0, offset + slice - 16));
        }
        // The whole text is out before finalize() runs, since by now the context has seen 66 bytes
        // and keeps only the last 16. What finalize() adds is the verdict on the tag: empty for a
        // match, null for a mismatch.
        QCOMPARE(output, plain);
        const QByteArray last = decryptor.finalize();
        // The loop is not a data table, so the slice is put into the message to show which one
        // failed.
        QVERIFY2(!last.isNull(), qPrintable(u"slice %1"_s.arg(slice)));
        QCOMPARE(last.size(), 0);
    }
}

void tst_Crypto::cipherContextFinalizesOnce()
{
    for (Cipher cipher : {Cipher::Aes256CbcPkcs7, Cipher::Aes256GcmNoPad}) {
        Crypto::CipherContext context(cipher, Crypto::Direction::Encrypt, keyFor(cipher),
                                      ivFor(cipher));
        // Both ciphers end with 16 bytes after these 5: CBC keeps all 5 and returns them in one
        // padded block, while GCM has already given out 5 and returns its tag.
        context.update(pattern(5));
        QCOMPARE(context.finalize().size(), 16);
        // No second padding block or tag, and nothing accepted after the end.
        QVERIFY(context.finalize().isNull());
        QVERIFY(context.update(pattern(5)).isNull());
    }
}

void tst_Crypto::cipherContextRefusesBadParameters_data()
{
    QTest::addColumn<Cipher>("cipher");
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");

    QTest::newRow("aes-128-gcm, 32-byte key") << Cipher::Aes128GcmNoPad << 32 << 12;
    QTest::newRow("aes-128-gcm, empty vector") << Cipher::Aes128GcmNoPad << 16 << 0;
    QTest::newRow("aes-256-gcm, 16-byte key") << Cipher::Aes256GcmNoPad << 16 << 12;
    QTest::newRow("aes-256-gcm, 31-byte key") << Cipher::Aes256GcmNoPad << 31 << 12;
    // A valid AES key size in general, but not for this cipher, whose name fixes it at 32 bytes.
    QTest::newRow("aes-256-cbc, 24-byte key") << Cipher::Aes256CbcPkcs7 << 24 << 16;
    QTest::newRow("aes-256-cbc, 12-byte vector") << Cipher::Aes256CbcPkcs7 << 32 << 12;
    QTest::newRow("aes-256-cbc, no key") << Cipher::Aes256CbcPkcs7 << 0 << 16;
}

void tst_Crypto::cipherContextRefusesBadParameters()
{
    QFETCH(Cipher, cipher);
    QFETCH(int, keySize);
    QFETCH(int, ivSize);

    for (auto direction : {Crypto::Direction::Encrypt, Crypto::Direction::Decrypt}) {
        Crypto::CipherContext context(cipher, direction, pattern(keySize), pattern(ivSize));
        QVERIFY(!context.isValid());
        QVERIFY(!context.validKeyLength(keySize));
        // An unusable context accepts no key length, not even the right one for its cipher. The
        // answer depends on the state of the object and not only on the cipher.
        QVERIFY(!context.validKeyLength(Crypto::CipherContext::keyLength(cipher)));
        QVERIFY(context.update(pattern(40)).isNull());
        QVERIFY(context.finalize().isNull());
    }
}

//
// Encryption helpers and devices
//

void tst_Crypto::processChecksKeyAgainstCipher_data()
{
    // The plain GCM functions pick the AES variant from the key size and take 16 or 32 bytes.
    // Encryption::process is told the cipher, so a 16-byte key for AES-256 has to be refused
    // rather than silently used as AES-128.
    QTest::addColumn<Cipher>("cipher");
    QTest::addColumn<int>("keySize");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("aes-128-gcm, 16-byte key") << Cipher::Aes128GcmNoPad << 16 << true;
    QTest::newRow("aes-128-gcm, 32-byte key") << Cipher::Aes128GcmNoPad << 32 << false;
    QTest::newRow("aes-256-gcm, 16-byte key") << Cipher::Aes256GcmNoPad << 16 << false;
    QTest::newRow("aes-256-cbc, 32-byte key") << Cipher::Aes256CbcPkcs7 << 32 << true;
    QTest::newRow("aes-256-cbc, 16-byte key") << Cipher::Aes256CbcPkcs7 << 16 << false;
}

void tst_Crypto::processChecksKeyAgainstCipher()
{
    QFETCH(Cipher, cipher);
    QFETCH(int, keySize);
    QFETCH(bool, accepted);

    const QByteArray key = pattern(keySize, 1);
    const QByteArray plain = pattern(21);
    const QByteArray encrypted
        = Encryption::process(plain, cipher, Crypto::Direction::Encrypt, key, ivFor(cipher));
    // Null stands for refusal, so this one line checks accepted and refused rows. Only the
    // accepted ones go on to the round trip.
    QCOMPARE(!encrypted.isNull(), accepted);
    if (accepted) {
        QCOMPARE(
            Encryption::process(encrypted, cipher, Crypto::Direction::Decrypt, key, ivFor(cipher)),
            plain);
    }
}

void tst_Crypto::generatedKeyAndIvLengths_data()
{
    QTest::addColumn<Cipher>("cipher");
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");

    QTest::newRow("aes-128-gcm") << Cipher::Aes128GcmNoPad << 16 << 12;
    QTest::newRow("aes-256-gcm") << Cipher::Aes256GcmNoPad << 32 << 12;
    QTest::newRow("aes-256-cbc") << Cipher::Aes256CbcPkcs7 << 32 << 16;
}

void tst_Crypto::generatedKeyAndIvLengths()
{
    QFETCH(Cipher, cipher);
    QFETCH(int, keySize);
    QFETCH(int, ivSize);

    const QByteArray key = Encryption::generateKey(cipher);
    const QByteArray iv = Encryption::generateInitializationVector(cipher);
    QCOMPARE(key.size(), keySize);
    QCOMPARE(iv.size(), ivSize);
    // A second key for the same cipher must differ, which catches a generator that returns a
    // constant of the right length.
    QVERIFY(key != Encryption::generateKey(cipher));
    // What is generated is what the cipher accepts.
    QVERIFY(Crypto::CipherContext(cipher, Crypto::Direction::Encrypt, key, iv).isValid());
}

void tst_Crypto::encryptionDeviceMatchesOneShot_data()
{
    QTest::addColumn<Cipher>("cipher");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("slice");
    QTest::addColumn<int>("expectedSize");
    QTest::addColumn<bool>("unbuffered");
    // When positive, the input gives at most this many bytes a read.
    QTest::addColumn<int>("inputPiece");

    QTest::newRow("cbc, 100 bytes in slices of 7")
        << Cipher::Aes256CbcPkcs7 << 100 << 7 << 112 << false << 0;
    QTest::newRow("cbc, 100 bytes at once")
        << Cipher::Aes256CbcPkcs7 << 100 << 1000 << 112 << false << 0;
    // The text fills two blocks exactly, so the padding takes a third: 48 bytes. A device that
    // works out its size by rounding up would announce 32.
    QTest::newRow("cbc, 32 bytes: a full padding block")
        << Cipher::Aes256CbcPkcs7 << 32 << 5 << 48 << false << 0;
    QTest::newRow("cbc, empty") << Cipher::Aes256CbcPkcs7 << 0 << 3 << 16 << false << 0;
    QTest::newRow("cbc, one byte at a time")
        << Cipher::Aes256CbcPkcs7 << 77 << 1 << 80 << false << 0;
    // 1 MiB is a multiple of 16, so here too the padding is a full block, after many chunk-sized
    // reads.
    QTest::newRow("cbc, 1 MiB in 64 KiB reads")
        << Cipher::Aes256CbcPkcs7 << int(OneMiB) << 65536 << int(OneMiB + 16) << false << 0;
    QTest::newRow("gcm-128, 100 bytes in slices of 7")
        << Cipher::Aes128GcmNoPad << 100 << 7 << 116 << false << 0;
    QTest::newRow("gcm-128, one byte at a time")
        << Cipher::Aes128GcmNoPad << 33 << 1 << 49 << false << 0;
    QTest::newRow("gcm-128, empty") << Cipher::Aes128GcmNoPad << 0 << 4 << 16 << false << 0;
    QTest::newRow("gcm-256, 1 MiB in odd reads")
        << Cipher::Aes256GcmNoPad << int(OneMiB) << 40000 << int(OneMiB + 16) << false << 0;
    // Unbuffered, every read reaches the device itself, with the rest of a chunk kept back.
    QTest::newRow("cbc, unbuffered, one byte at a time")
        << Cipher::Aes256CbcPkcs7 << 77 << 1 << 80 << true << 0;
    // Each 16-byte block is handed out in pieces of 5, so the device has to carry the rest of a
    // block over from one read to the next.
    QTest::newRow("cbc, unbuffered, 32 bytes in slices of 5")
        << Cipher::Aes256CbcPkcs7 << 32 << 5 << 48 << true << 0;
    QTest::newRow("cbc, unbuffered, slices of 33")
        << Cipher::Aes256CbcPkcs7 << 100 << 33 << 112 << true << 0;
    QTest::newRow("gcm-128, unbuffered, one byte at a time")
        << Cipher::Aes128GcmNoPad << 33 << 1 << 49 << true << 0;
    QTest::newRow("gcm-256, unbuffered, slices of 10")
        << Cipher::Aes256GcmNoPad << 100 << 10 << 116 << true << 0;
    // Short reads of the input leave partial CBC blocks between steps.
    QTest::newRow("cbc, input in pieces of 5, 64 KiB reads")
        << Cipher::Aes256CbcPkcs7 << 1000 << 65536 << 1008 << false << 5;
    // 37 bytes are two blocks and 5 bytes over, so the position within a block shifts with each
    // piece. 5000 bytes fill 312 blocks and half of another, and padding brings the total to 313 *
    // 16 = 5008.
    QTest::newRow("cbc, input in pieces of 37, reads of 100")
        << Cipher::Aes256CbcPkcs7 << 5000 << 100 << 5008 << false << 37;
    QTest::newRow("cbc, input in pieces of 16, reads of 20")
        << Cipher::Aes256CbcPkcs7 << 64 << 20 << 80 << false << 16;
    QTest::newRow("gcm-128, input in pieces of 3, reads of 1000")
        << Cipher::Aes128GcmNoPad << 2000 << 1000 << 2016 << false << 3;
    QTest::newRow("gcm-256, unbuffered, input in pieces of 11, reads of 9")
        << Cipher::Aes256GcmNoPad << 300 << 9 << 316 << true << 11;
}

void tst_Crypto::encryptionDeviceMatchesOneShot()
{
    QFETCH(Cipher, cipher);
    QFETCH(int, size);
    QFETCH(int, slice);
    QFETCH(int, expectedSize);
    QFETCH(bool, unbuffered);
    QFETCH(int, inputPiece);

    const QByteArray plain = pattern(size);
    // Without a piece size the limit is one more than the whole text, so nothing is cut short. The
    // + 1 also keeps the limit above zero for an empty text.
    auto input = std::make_unique<TrickleBuffer>(inputPiece > 0 ? inputPiece : size + 1);
    TrickleBuffer *trickle = input.get();
    input->setData(plain);
    // An input that is already open makes the device open on construction, without the Unbuffered
    // flag. For the unbuffered rows the input stays closed, so that the device can be opened with
    // that flag below.
    if (!unbuffered) {
        input->open(QIODevice::ReadOnly);
    }
    Encryption::EncryptionDevice device(std::move(input), cipher, keyFor(cipher), ivFor(cipher));
    if (unbuffered) {
        QVERIFY(device.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    }
    QVERIFY(device.isOpen());
    QVERIFY(!device.isSequential());
    // The size is known before anything has been read, as it follows from the input size and the
    // cipher: padding for CBC, 16 more bytes for GCM.
    QCOMPARE(device.size(), expectedSize);

    QByteArray streamed;
    QByteArray buffer(slice, Qt::Uninitialized);
    // Each read must give at least one byte, so expectedSize reads are enough. The limit keeps a
    // device that does not report its end from hanging the test; the atEnd() check after the loop
    // then fails.
    for (int reads = 0; reads < expectedSize + 2 && !device.atEnd(); ++reads) {
        const qint64 read = device.read(buffer.data(), slice);
        QVERIFY(read > 0);
        QVERIFY(read <= slice);
        streamed.append(buffer.constData(), read);
    }
    QVERIFY(device.atEnd());
    QCOMPARE(streamed.size(), expectedSize);
    QCOMPARE(streamed, oneShotEncrypt(cipher, plain));
    if (inputPiece > 0) {
        // Proves that the pieces were really used: 1000 bytes in pieces of 5 need at least 200
        // calls.
        QVERIFY(trickle->reads >= size / inputPiece);
    }

    // After the end nothing more comes, in particular no second padding block or tag.
    QCOMPARE(device.read(buffer.data(), slice), 0);
    QCOMPARE(device.readAll(), QByteArray());
}

void tst_Crypto::encryptionDeviceOpenMode()
{
    const Cipher cipher = Cipher::Aes256CbcPkcs7;

    // A read-write input gives a read-only device.
    Encryption::EncryptionDevice readWrite(openBuffer("data"_ba, QIODevice::ReadWrite), cipher,
                                           keyFor(cipher), ivFor(cipher));
    QVERIFY(readWrite.isReadable());
    QVERIFY(!readWrite.isWritable());
    // Has to be set before the write that triggers the warning. Qt Test also fails the test if the
    // announced message does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"ReadOnly device"_s));
    QCOMPARE(readWrite.write("x"), -1);

    // An input that is not open yet is opened through the device.
    auto closed = std::make_unique<QBuffer>();
    closed->setData(pattern(40));
    Encryption::EncryptionDevice device(std::move(closed), cipher, keyFor(cipher), ivFor(cipher));
    QVERIFY(!device.isOpen());
    // A refused mode must leave the device usable, since the very next call opens it properly.
    QVERIFY(!device.open(QIODevice::WriteOnly));
    QVERIFY(device.open(QIODevice::ReadOnly));
    QVERIFY(device.isReadable());
    QCOMPARE(device.readAll(), oneShotEncrypt(cipher, pattern(40)));
    device.close();
    QVERIFY(!device.isOpen());
    // A spent stream does not start again with a consumed cipher.
    QVERIFY(!device.open(QIODevice::ReadOnly));
}

void tst_Crypto::encryptionDeviceFailures()
{
    // A key the cipher cannot use: the device does not open rather than reading as empty.
    Encryption::EncryptionDevice badKey(openBuffer(pattern(40), QIODevice::ReadOnly),
                                        Cipher::Aes256GcmNoPad, pattern(16), pattern(12));
    QVERIFY(!badKey.isOpen());
    QVERIFY(!badKey.errorString().isEmpty());
    QVERIFY(!badKey.open(QIODevice::ReadOnly));
    // Looks at the text after the failed open(), so the reason must still be there or be set again
    // by the refused call.
    QVERIFY(badKey.errorString().contains(u"cipher"_s));

    Encryption::EncryptionDevice shortIv(openBuffer(pattern(40), QIODevice::ReadOnly),
                                         Cipher::Aes256CbcPkcs7, pattern(32), pattern(8));
    QVERIFY(!shortIv.isOpen());

    // A failing input is a failing read, not an endless stream of empty reads.
    Encryption::EncryptionDevice broken(std::make_unique<BrokenDevice>(QIODevice::ReadOnly),
                                        Cipher::Aes256CbcPkcs7, pattern(32), pattern(16));
    // Key and vector are valid here, so opening succeeds, and the fault of the input can show up
    // only when data is read.
    QVERIFY(broken.isOpen());
    char buffer[64];
    QCOMPARE(broken.read(buffer, sizeof buffer), -1);
    QVERIFY(broken.errorString().contains(u"disk on fire"_s));
}

void tst_Crypto::encryptionDeviceSeeksOnlyInPlace()
{
    const Cipher cipher = Cipher::Aes128GcmNoPad;
    Encryption::EncryptionDevice device(openBuffer(pattern(100), QIODevice::ReadOnly), cipher,
                                        keyFor(cipher), ivFor(cipher));
    // At the start, reset() is a seek to the current position 0, which is allowed.
    QVERIFY(device.reset());
    const QByteArray head = device.read(10);
    QCOMPARE(head.size(), 10);
    // Going back would need the cipher to start again, and going forward would need data to be
    // skipped, so only the current position is accepted. After ten bytes that is 10 and no longer
    // 0.
    QVERIFY(!device.seek(0));
    QVERIFY(!device.seek(50));
    QVERIFY(device.seek(10));
    // Peeking does not take bytes out of the stream.
    QCOMPARE(device.peek(5).size(), 5);
    QCOMPARE(head + device.readAll(), oneShotEncrypt(cipher, pattern(100)));
}

void tst_Crypto::decryptionDeviceRoundTrip_data()
{
    QTest::addColumn<Cipher>("cipher");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("slice");

    // One byte, a size that drifts across block edges, exactly one block, and more than the whole
    // stream.
    for (int slice : {1, 13, 16, 4096}) {
        QTest::addRow("cbc, 100 bytes, slices of %d", slice)
            << Cipher::Aes256CbcPkcs7 << 100 << slice;
        QTest::addRow("gcm-128, 100 bytes, slices of %d", slice)
            << Cipher::Aes128GcmNoPad << 100 << slice;
    }
    QTest::newRow("cbc, empty") << Cipher::Aes256CbcPkcs7 << 0 << 7;
    QTest::newRow("gcm-256, empty") << Cipher::Aes256GcmNoPad << 0 << 7;
    // Slices of 65537 bytes are one more than 64 KiB, so the slice edges shift by a byte against
    // the blocks with each write.
    QTest::newRow("gcm-256, 1 MiB") << Cipher::Aes256GcmNoPad << int(OneMiB) << 65537;
    QTest::newRow("cbc, 1 MiB") << Cipher::Aes256CbcPkcs7 << int(OneMiB) << 65537;
}

void tst_Crypto::decryptionDeviceRoundTrip()
{
    QFETCH(Cipher, cipher);
    QFETCH(int, size);
    QFETCH(int, slice);

    const QByteArray plain = pattern(size);
    const auto result = decryptThroughDevice(cipher, oneShotEncrypt(cipher, plain), slice,
                                             keyFor(cipher), ivFor(cipher));
    QVERIFY(result.writesAccepted);
    QVERIFY(result.finished);
    QCOMPARE(result.plainText.size(), plain.size());
    QCOMPARE(result.plainText, plain);
}

void tst_Crypto::decryptionDeviceCbcLastBlockWaitsForFinish()
{
    const Cipher cipher = Cipher::Aes256CbcPkcs7;
    const QByteArray plain = pattern(40);
    auto output = std::make_unique<QBuffer>();
    output->open(QIODevice::WriteOnly);
    QBuffer *outputBuffer = output.get();
    Encryption::DecryptionDevice device(std::move(output), cipher, keyFor(cipher), ivFor(cipher));
    QVERIFY(device.isWritable());
    QVERIFY(!device.isReadable());
    QVERIFY(device.isSequential());

    const QByteArray cipherText = oneShotEncrypt(cipher, plain);
    QCOMPARE(device.write(cipherText), cipherText.size());
    // The 40 bytes were padded to 48. After all three blocks are written only two are out, because
    // the third could be the last one and hold padding. finish() then delivers the final 8 bytes.
    QCOMPARE(outputBuffer->data(), plain.left(32));
    QVERIFY(device.finish());
    QCOMPARE(outputBuffer->data(), plain);
    // Finishing twice changes nothing; writing after the end is refused.
    QVERIFY(device.finish());
    QCOMPARE(outputBuffer->data(), plain);
    QCOMPARE(device.write("more"), -1);
    QVERIFY(!device.errorString().isEmpty());
}

void tst_Crypto::decryptionDeviceCloseFlushes()
{
    const Cipher cipher = Cipher::Aes256CbcPkcs7;
    const QByteArray plain = pattern(40);
    // Lives outside the device, so the plain text can still be read after the device and its
    // buffer are closed or destroyed.
    QByteArray target;
    auto output = std::make_unique<QBuffer>(&target);
    output->open(QIODevice::WriteOnly);
    QBuffer *outputBuffer = output.get();
    Encryption::DecryptionDevice device(std::move(output), cipher, keyFor(cipher), ivFor(cipher));
    device.write(oneShotEncrypt(cipher, plain));
    device.close();
    QVERIFY(!device.isOpen());
    // Closing the device also closes the output it owns. The pointer is still valid here because
    // the device object itself is still alive.
    QVERIFY(!outputBuffer->isOpen());
    QCOMPARE(target, plain);

    // Destroying an unfinished device does not lose the last block either.
    QByteArray secondTarget;
    {
        auto secondOutput = std::make_unique<QBuffer>(&secondTarget);
        secondOutput->open(QIODevice::WriteOnly);
        Encryption::DecryptionDevice second(std::move(secondOutput), cipher, keyFor(cipher),
                                            ivFor(cipher));
        // The destructor completes the decryption at the end of this block, but like close() it
        // returns nothing. A caller that must know whether the padding or tag was right has to
        // call finish().
        second.write(oneShotEncrypt(cipher, plain));
    }
    QCOMPARE(secondTarget, plain);

    // A device whose output is opened through it.
    QByteArray thirdTarget;
    auto closedOutput = std::make_unique<QBuffer>(&thirdTarget);
    Encryption::DecryptionDevice third(std::move(closedOutput), cipher, keyFor(cipher),
                                       ivFor(cipher));
    // The output was handed over closed, so the device is closed too until it is opened for
    // writing. Reading is refused, as plain text goes only to the output.
    QVERIFY(!third.isOpen());
    QVERIFY(!third.open(QIODevice::ReadOnly));
    QVERIFY(third.open(QIODevice::WriteOnly));
    QVERIFY(third.isWritable());
    third.write(oneShotEncrypt(cipher, plain));
    QVERIFY(third.finish());
    QCOMPARE(thirdTarget, plain);
}

void tst_Crypto::decryptionDeviceFailures_data()
{
    QTest::addColumn<Cipher>("cipher");
    QTest::addColumn<QByteArray>("cipherText");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("errorPart");

    const QByteArray plain = pattern(70);
    const Cipher cbc = Cipher::Aes256CbcPkcs7;
    const Cipher gcm = Cipher::Aes128GcmNoPad;
    QByteArray flippedTag = oneShotEncrypt(gcm, plain);
    // The stream has 70 + 16 = 86 bytes, so this changes byte 83, which lies in the tag. The
    // cipher text itself stays intact.
    flippedTag[flippedTag.size() - 3] = char(flippedTag.at(flippedTag.size() - 3) ^ 0x80);

    QTest::newRow("gcm, altered tag") << gcm << flippedTag << keyFor(gcm) << u"tag"_s;
    // Only the 70 bytes of cipher text remain. The device cannot know that the tag is missing: it
    // takes the last 16 bytes for the tag, and the check fails.
    QTest::newRow("gcm, tag cut off")
        << gcm << oneShotEncrypt(gcm, plain).left(70) << keyFor(gcm) << u"tag"_s;
    QTest::newRow("gcm, shorter than a tag") << gcm << pattern(9) << keyFor(gcm) << u"tag"_s;
    // Even an empty message has a tag, so finishing without any input is an error and not an empty
    // success.
    QTest::newRow("gcm, nothing written") << gcm << QByteArray() << keyFor(gcm) << u"tag"_s;
    QTest::newRow("gcm, wrong key")
        << gcm << oneShotEncrypt(gcm, plain) << pattern(16, 5) << u"tag"_s;
    // As with the one-shot function, this relies on a fixed wrong key whose result has invalid
    // padding.
    QTest::newRow("cbc, wrong key breaks the padding")
        << cbc << oneShotEncrypt(cbc, plain) << pattern(32, 5) << u"padding"_s;
    // 70 bytes are padded to 80, so the cut leaves four full blocks and 6 bytes of the fifth.
    QTest::newRow("cbc, cut in the middle of a block")
        << cbc << oneShotEncrypt(cbc, plain).left(70) << keyFor(cbc) << u"padding"_s;
}

void tst_Crypto::decryptionDeviceFailures()
{
    QFETCH(Cipher, cipher);
    QFETCH(QByteArray, cipherText);
    QFETCH(QByteArray, key);
    QFETCH(QString, errorPart);

    auto output = std::make_unique<QBuffer>();
    output->open(QIODevice::WriteOnly);
    Encryption::DecryptionDevice device(std::move(output), cipher, key, ivFor(cipher));
    // The damage does not show while writing: the full length is accepted in each row, and the
    // failure is reported by finish().
    QCOMPARE(device.write(cipherText), cipherText.size());
    QVERIFY(!device.finish());
    QVERIFY2(device.errorString().contains(errorPart), qPrintable(device.errorString()));
    // Failure sticks: a second finish() does not turn into success, just as a second call after
    // success stays true.
    QVERIFY(!device.finish());
}

void tst_Crypto::decryptionDeviceSetUpAndOutputFailures()
{
    const Cipher cipher = Cipher::Aes256CbcPkcs7;

    // A key the cipher cannot use fails the writes instead of swallowing them.
    Encryption::DecryptionDevice badKey(openBuffer({}, QIODevice::WriteOnly), cipher, pattern(31),
                                        ivFor(cipher));
    QCOMPARE(badKey.write(pattern(32)), -1);
    QVERIFY(badKey.errorString().contains(u"cipher"_s));
    QVERIFY(!badKey.finish());

    // A failing output fails the write that produced plain text for it.
    Encryption::DecryptionDevice broken(std::make_unique<BrokenDevice>(QIODevice::WriteOnly),
                                        cipher, keyFor(cipher), ivFor(cipher));
    const QByteArray cipherText = oneShotEncrypt(cipher, pattern(64));
    QCOMPARE(broken.write(cipherText.left(16)), 16); // held back by the cipher, nothing written
    // The first block was held back. The 64 bytes that follow let the cipher release plain text,
    // the broken output refuses it, and the error reaches the caller of this very write.
    QCOMPARE(broken.write(cipherText.mid(16)), -1);
    QVERIFY2(broken.errorString().contains(u"disk on fire"_s), qPrintable(broken.errorString()));

    // A failing output at the end fails finish().
    Encryption::DecryptionDevice brokenAtEnd(std::make_unique<BrokenDevice>(QIODevice::WriteOnly),
                                             cipher, keyFor(cipher), ivFor(cipher));
    // 10 bytes make a single block, which the cipher keeps until the end. The write therefore
    // succeeds without touching the output, and finish() is the first to use it.
    const QByteArray shortText = oneShotEncrypt(cipher, pattern(10));
    QCOMPARE(brokenAtEnd.write(shortText), shortText.size());
    QVERIFY(!brokenAtEnd.finish());
    QVERIFY(brokenAtEnd.errorString().contains(u"disk on fire"_s));
}

//
// Cross-checks against independent implementations
//

void tst_Crypto::cbcAndCtrMatchOpenSsl_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("size");

    for (const QString &mode : {u"cbc"_s, u"ctr"_s}) {
        for (int keySize : {16, 24, 32}) {
            // The same block-edge sizes as in the round trip, plus 1 MiB so that the tool's input
            // and output pass through the pipes in many pieces.
            for (int size : {0, 1, 15, 16, 17, int(OneMiB)}) {
                QTest::addRow("%s-%d, %d bytes", qPrintable(mode), keySize * 8, size)
                    << mode << keySize << size;
            }
        }
    }
}

void tst_Crypto::cbcAndCtrMatchOpenSsl()
{
    QFETCH(QString, mode);
    QFETCH(int, keySize);
    QFETCH(int, size);

    const QString openssl = requireTool(u"openssl"_s);
    QVERIFY(!openssl.isEmpty());

    const QByteArray plain = pattern(size, keySize);
    const QByteArray key = pattern(keySize, 3);
    // A longer vector, as some senders use: only its first block counts.
    const QByteArray iv = pattern(32, 4);
    // openssl names the cipher by key bits, as in -aes-256-cbc for 32 bytes, and takes key and
    // vector as hexadecimal. It expects exactly one block of vector, so the 32 bytes are cut to 16
    // here, while our functions get all of them.
    const QStringList arguments = {u"enc"_s, u"-aes-%1-%2"_s.arg(keySize * 8).arg(mode),
                                   u"-K"_s,  QString::fromLatin1(key.toHex()),
                                   u"-iv"_s, QString::fromLatin1(iv.left(16).toHex())};

    const bool cbc = mode == u"cbc";
    const QByteArray ours
        = cbc ? Crypto::aesCbcEncrypt(plain, key, iv) : Crypto::aesCtrProcess(plain, key, iv);
    const ToolResult theirs = runTool(openssl, arguments, plain);
    QVERIFY2(theirs.ran && theirs.exitCode == 0, theirs.errors.constData());
    // Compared before the contents, so that a padding error is reported with two lengths rather
    // than as a bare mismatch.
    QCOMPARE(ours.size(), theirs.output.size());
    QVERIFY(ours == theirs.output);

    // And what they encrypt, we decrypt, and the other way round.
    const QByteArray decrypted = cbc ? Crypto::aesCbcDecrypt(theirs.output, key, iv)
                                     : Crypto::aesCtrProcess(theirs.output, key, iv);
    QVERIFY(decrypted == plain);
    // The same arguments with -d added, so key, vector and mode cannot differ between the two
    // directions.
    const ToolResult back = runTool(openssl, arguments + QStringList {u"-d"_s}, ours);
    QVERIFY2(back.ran && back.exitCode == 0, back.errors.constData());
    QVERIFY(back.output == plain);
}

void tst_Crypto::gcmMatchesNode_data()
{
    QTest::addColumn<Cipher>("cipher");
    QTest::addColumn<int>("ivSize");
    QTest::addColumn<int>("size");

    for (Cipher cipher : {Cipher::Aes128GcmNoPad, Cipher::Aes256GcmNoPad}) {
        const int bits = cipher == Cipher::Aes128GcmNoPad ? 128 : 256;
        for (int size : {0, 1, 15, 16, 17, int(OneMiB)}) {
            QTest::addRow("aes-%d-gcm, %d bytes", bits, size) << cipher << 12 << size;
        }
        // Both lengths differ from 12 bytes, so the starting counter comes from hashing the
        // vector. Comparing with another implementation shows that this is done the standard way,
        // which a round trip alone could not.
        QTest::addRow("aes-%d-gcm, 16-byte vector", bits) << cipher << 16 << 33;
        QTest::addRow("aes-%d-gcm, 1-byte vector", bits) << cipher << 1 << 33;
    }
}

void tst_Crypto::gcmMatchesNode()
{
    QFETCH(Cipher, cipher);
    QFETCH(int, ivSize);
    QFETCH(int, size);

    const QString node = requireTool(u"node"_s);
    QVERIFY(!node.isEmpty());
    const QString script = KorviTest::dataPath(u"crypto/aes-gcm.js"_s);

    const QByteArray plain = pattern(size, 5);
    const QByteArray key = keyFor(cipher);
    const QByteArray iv = pattern(ivSize, 6);
    // Builds the command line for either direction from one key and vector. It captures by
    // reference, so it must not outlive this function.
    const auto arguments = [&](const QString &direction) {
        return QStringList {script, direction, QString::fromLatin1(key.toHex()),
                            QString::fromLatin1(iv.toHex())};
    };

    // Node's cipher text with the tag appended is ours, through the one-shot function and the
    // streaming device alike.
    const QByteArray ours = Crypto::aesGcmEncrypt(plain, key, iv);
    const ToolResult theirs = runTool(node, arguments(u"encrypt"_s), plain);
    QVERIFY2(theirs.ran && theirs.exitCode == 0, theirs.errors.constData());
    QCOMPARE(ours.size(), plain.size() + 16);
    QVERIFY(ours == theirs.output);

    Encryption::EncryptionDevice device(openBuffer(plain, QIODevice::ReadOnly), cipher, key, iv);
    // The device also gets the 1-byte and 16-byte vectors of the last rows, so it is checked
    // beyond the 12 bytes that ivFor() gives for GCM.
    QVERIFY(device.readAll() == theirs.output);
    const auto streamed = decryptThroughDevice(cipher, theirs.output, 65536, key, iv);
    QVERIFY(streamed.finished);
    QVERIFY(streamed.plainText == plain);
    QVERIFY(Crypto::aesGcmDecrypt(theirs.output, key, iv) == plain);

    // Node verifies our tag, and rejects it after one altered byte.
    const ToolResult back = runTool(node, arguments(u"decrypt"_s), ours);
    QVERIFY2(back.ran && back.exitCode == 0, back.errors.constData());
    QVERIFY(back.output == plain);

    QByteArray tampered = ours;
    // The middle byte lies in the tag for short texts and in the cipher text for longer ones. An
    // empty text has a 16-byte stream and changes tag byte 8, while 17 bytes make a stream of 33
    // and change byte 16, the last one of the cipher text.
    tampered[tampered.size() / 2] = char(tampered.at(tampered.size() / 2) ^ 0x04);
    const ToolResult rejected = runTool(node, arguments(u"decrypt"_s), tampered);
    // An exit code of 1 counts only if the script ended by itself. Without this check, a timeout
    // or a failed start would be reported as a wrong exit code.
    QVERIFY(rejected.ran);
    QCOMPARE(rejected.exitCode, 1);
    QVERIFY(Crypto::aesGcmDecrypt(tampered, key, iv).isNull());
}

// Provides main() with a QCoreApplication and no GUI, so the tests need no display. The include
// after it brings in the generated meta-object code, needed because the test class is declared in
// a source file.
QTEST_GUILESS_MAIN(tst_Crypto)
#include "tst_crypto.moc"
