// SPDX-License-Identifier: LGPL-2.1-or-later
// The crypto provider that libomemo-c runs on: each callback against known answers and the
// openssl tool, its error returns, and an OMEMO 2 session between two managers' contexts.
#include "korviomemocryptoprovider_p.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korviomemotestdevice.h"

#include <protocol.h>

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Omemo::Private;

namespace {

// The pointer borrows the array's storage, so the array has to live until the callback returns. A
// temporary such as bytes("a"_ba) meets this when it stands inside the call expression itself.
const uint8_t *bytes(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

// Takes over the buffer: its bytes are copied out and the buffer is freed, so a caller may pass
// each output only once and must not read its old pointer afterwards. A null buffer gives an empty
// array, the same as a buffer of length zero.
QByteArray take(signal_buffer *buffer)
{
    if (!buffer) {
        return {};
    }
    QByteArray data(reinterpret_cast<const char *>(signal_buffer_data(buffer)),
                    qsizetype(signal_buffer_len(buffer)));
    signal_buffer_free(buffer);
    return data;
}

// HMAC through the provider, the data given in pieces of `chunk` bytes.
QByteArray providerHmac(KorviOmemoManagerPrivate *d, const QByteArray &key, const QByteArray &data,
                        qsizetype chunk)
{
    void *context = nullptr;
    if (hmacSha256InitFunc(&context, bytes(key), size_t(key.size()), d) != 0) {
        return {};
    }
    // mid() clips the last piece, so 8 bytes in chunks of 7 become updates of 7 and 1. The chunk
    // has to be positive for non-empty data, or the offset would never advance.
    for (qsizetype offset = 0; offset < data.size(); offset += chunk) {
        const auto piece = data.mid(offset, chunk);
        if (hmacSha256UpdateFunc(context, bytes(piece), size_t(piece.size()), d) != 0) {
            return {};
        }
    }
    signal_buffer *output = nullptr;
    // The result is held back until the context is cleaned up, so a failing final call releases it
    // too. The empty array returned then matches no expected MAC.
    const int result = hmacSha256FinalFunc(context, &output, d);
    hmacSha256CleanupFunc(context, d);
    return result == 0 ? take(output) : QByteArray();
}

// The openssl tool's answer, as an oracle independent of the library.
QByteArray opensslEnc(const QString &cipher, const QByteArray &key, const QByteArray &iv,
                      const QByteArray &input, bool decrypt)
{
    QProcess openssl;
    // With -K and -iv the tool uses the hex key and IV directly. It derives nothing from a
    // password and writes no salt header, so its output is the bare cipher text that the
    // provider's output can be compared with.
    QStringList arguments {u"enc"_s, u"-"_s + cipher,
                           u"-K"_s,  QString::fromLatin1(key.toHex()),
                           u"-iv"_s, QString::fromLatin1(iv.toHex())};
    if (decrypt) {
        arguments.append(u"-d"_s);
    }
    openssl.start(u"openssl"_s, arguments);
    openssl.write(input);
    // The tool reads its input up to end of file. Were the channel left open, it would keep
    // waiting and waitForFinished() would run into its 30 seconds.
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(30'000) || openssl.exitCode() != 0) {
        return {};
    }
    return openssl.readAllStandardOutput();
}

// The member order matters: the storage is built before the manager that gets its address and
// destroyed after it, and d is read from a manager that already exists.
struct Manager
{
    KorviOmemoMemoryStorage storage;
    KorviOmemoManager manager {&storage};
    KorviOmemoManagerPrivate *d = KorviOmemoManagerPrivate::get(&manager);
};

} // namespace

class tst_OmemoCryptoProvider : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void hmac_data();
    void hmac();
    void sha512();
    void aes_data();
    void aes();
    void failures();
    void random();
    void session();

private:
    // One manager serves all test functions, and its private object is the user data handed to
    // every callback. QtTest runs no test function when initTestCase() fails, so the others use m
    // without checking it.
    std::unique_ptr<Manager> m;
};

void tst_OmemoCryptoProvider::initTestCase()
{
    m = std::make_unique<Manager>();
    QVERIFY(m->d->isInitialized);
    QVERIFY(m->d->globalContext);
}

void tst_OmemoCryptoProvider::hmac_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("mac");

    // RFC 4231, test cases 1 to 4, 6 and 7.
    QTest::newRow("case 1") << QByteArray(20, '\x0b') << "Hi There"_ba
                            << QByteArray::fromHex(
                                   "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da7"
                                   "26e9376c2e32cff7");
    QTest::newRow("case 2") << "Jefe"_ba
                            << "what do ya want for nothing?"_ba
                            << QByteArray::fromHex("5bdcc146bf60754e6a042426089575c75a003f089d27398"
                                                   "39dec58b964ec3843");
    QTest::newRow("case 3") << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
                            << QByteArray::fromHex("773ea91e36800e46854db8ebd09181a72959098b3ef8c12"
                                                   "2d9635514ced565fe");
    QTest::newRow("case 4") << QByteArray::fromHex(
        "0102030405060708090a0b0c0d0e0f10111213141516171819")
                            << QByteArray(50, '\xcd')
                            << QByteArray::fromHex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f80"
                                                   "77a2e3ff46729665b");
    // A key of 131 bytes is longer than the 64-byte block of SHA-256, so HMAC hashes it first. The
    // shorter keys above are padded instead.
    QTest::newRow("case 6") << QByteArray(131, '\xaa')
                            << "Test Using Larger Than Block-Size Key - Hash Key First"_ba
                            << QByteArray::fromHex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c51"
                                                   "40546040f0ee37f54");
    QTest::newRow("case 7")
        << QByteArray(131, '\xaa')
        << "This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm."_ba
        << QByteArray::fromHex("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

void tst_OmemoCryptoProvider::hmac()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, mac);

    QCOMPARE(providerHmac(m->d, key, data, data.size()), mac);
    // The MAC must not depend on how the data is split. Pieces of 7 do not line up with 64-byte
    // blocks: in case 7 the tenth piece covers bytes 63 to 69 and so crosses the first block's
    // end.
    QCOMPARE(providerHmac(m->d, key, data, 7), mac);
}

void tst_OmemoCryptoProvider::sha512()
{
    const auto abc = QByteArray::fromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64"
                                         "b55d39a2192992a274fc1a836ba3c23a3f"
                                         "eebbd454d4423643ce80e2a9ac94fa54ca49f");
    void *context = nullptr;
    QCOMPARE(sha512DigestInitFunc(&context, m->d), 0);
    QCOMPARE(sha512DigestUpdateFunc(context, bytes("a"_ba), 1, m->d), 0);
    QCOMPARE(sha512DigestUpdateFunc(context, bytes("bc"_ba), 2, m->d), 0);
    signal_buffer *output = nullptr;
    QCOMPARE(sha512DigestFinalFunc(context, &output, m->d), 0);
    QCOMPARE(take(output), abc);
    // The context is ready for the next digest, as libomemo-c's rounds of hashing expect.
    QCOMPARE(sha512DigestUpdateFunc(context, bytes("abc"_ba), 3, m->d), 0);
    QCOMPARE(sha512DigestFinalFunc(context, &output, m->d), 0);
    QCOMPARE(take(output), abc);
    // One context served both digests, so it is cleaned up only after the second final call.
    sha512DigestCleanupFunc(context, m->d);
}

void tst_OmemoCryptoProvider::aes_data()
{
    QTest::addColumn<int>("cipher");
    QTest::addColumn<QString>("opensslCipher");
    // The key size in bytes has to agree with the openssl name in the row: 16, 24 and 32 bytes are
    // AES-128, AES-192 and AES-256.
    QTest::addColumn<int>("keySize");
    QTest::addColumn<QByteArray>("input");

    // The string is 47 bytes long, so in CBC mode the padding adds one byte and the cipher text
    // has 48.
    const auto text = "The 48 bytes of key material of one envelope..."_ba;
    QTest::newRow("cbc 128") << SG_CIPHER_AES_CBC_PKCS5 << u"aes-128-cbc"_s << 16 << text;
    QTest::newRow("cbc 192") << SG_CIPHER_AES_CBC_PKCS5 << u"aes-192-cbc"_s << 24 << text;
    QTest::newRow("cbc 256") << SG_CIPHER_AES_CBC_PKCS5 << u"aes-256-cbc"_s << 32 << text;
    // Input that already fills its block gets a whole block of padding, so 16 bytes become 32.
    QTest::newRow("cbc 256, one block")
        << SG_CIPHER_AES_CBC_PKCS5 << u"aes-256-cbc"_s << 32 << QByteArray(16, 'x');
    // Padding applies to empty input as well: the cipher text is one block of 16 bytes, which has
    // to decrypt to nothing again.
    QTest::newRow("cbc 256, empty")
        << SG_CIPHER_AES_CBC_PKCS5 << u"aes-256-cbc"_s << 32 << QByteArray();
    QTest::newRow("ctr 128") << SG_CIPHER_AES_CTR_NOPADDING << u"aes-128-ctr"_s << 16 << text;
    // CTR works as a stream and does not pad: two full blocks and 5 bytes stay 37 bytes.
    QTest::newRow("ctr 256, odd length")
        << SG_CIPHER_AES_CTR_NOPADDING << u"aes-256-ctr"_s << 32 << text.left(37);
}

void tst_OmemoCryptoProvider::aes()
{
    QFETCH(int, cipher);
    QFETCH(QString, opensslCipher);
    QFETCH(int, keySize);
    QFETCH(QByteArray, input);

    QByteArray key(keySize, Qt::Uninitialized);
    for (int i = 0; i < keySize; ++i) {
        // The bytes run 1, 8, 15 and so on up to 218 for the longest key. None repeats, so a key
        // read in the wrong order or cut short changes the cipher text.
        key[i] = char(i * 7 + 1);
    }
    const auto iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");

    signal_buffer *output = nullptr;
    QCOMPARE(encryptFunc(&output, cipher, bytes(key), size_t(key.size()), bytes(iv),
                         size_t(iv.size()), bytes(input), size_t(input.size()), m->d),
             0);
    const auto encrypted = take(output);
    const auto expected = opensslEnc(opensslCipher, key, iv, input, false);
    // An empty answer from the tool means that it failed, unless the input was empty too. This
    // tells a missing openssl apart from a wrong cipher text.
    QVERIFY(!expected.isEmpty() || input.isEmpty());
    QCOMPARE(encrypted, expected);

    // The pointer in output is stale after take(); the callback overwrites it with a new buffer.
    // What is decrypted here has already been matched against openssl.
    QCOMPARE(decryptFunc(&output, cipher, bytes(key), size_t(key.size()), bytes(iv),
                         size_t(iv.size()), bytes(encrypted), size_t(encrypted.size()), m->d),
             0);
    QCOMPARE(take(output), input);
}

void tst_OmemoCryptoProvider::failures()
{
    // The failures below are to be told by return codes alone; the spy shows that none of them
    // logs a message.
    QSignalSpy logged(&m->manager, &KorviOmemoManager::logMessage);
    const QByteArray key(32, 'k');
    const QByteArray iv(16, 'i');
    const auto data = "sixteen byte msg"_ba;
    signal_buffer *output = nullptr;

    // An unknown cipher.
    QCOMPARE(encryptFunc(&output, 3, bytes(key), 32, bytes(iv), 16, bytes(data), 16, m->d), -2);
    // Key, IV and data are all of valid size, so only the cipher number can cause the -2. Failures
    // with a known cipher give -3.
    QCOMPARE(decryptFunc(&output, 3, bytes(key), 32, bytes(iv), 16, bytes(data), 16, m->d), -2);
    // A key that is no AES key.
    for (int cipher : {SG_CIPHER_AES_CBC_PKCS5, SG_CIPHER_AES_CTR_NOPADDING}) {
        // Only the length is wrong: the buffer holds 32 bytes, so reading 20 stays inside it, but
        // AES takes 16, 24 or 32.
        QCOMPARE(encryptFunc(&output, cipher, bytes(key), 20, bytes(iv), 16, bytes(data), 16, m->d),
                 -3);
        QCOMPARE(decryptFunc(&output, cipher, bytes(key), 20, bytes(iv), 16, bytes(data), 16, m->d),
                 -3);
    }
    // A wrong padding: a block that decrypts to anything but PKCS#7 padding.
    const auto cipherText = opensslEnc(u"aes-256-cbc"_s, key, iv, data, false).left(16);
    // The 16 bytes of data encrypt to 32, and left(16) cuts off the padding block. The remaining
    // block decrypts to text ending in 'g', which is 103 and no possible padding length for
    // 16-byte blocks. The size check also catches a failed openssl run.
    QCOMPARE(cipherText.size(), 16);
    QCOMPARE(decryptFunc(&output, SG_CIPHER_AES_CBC_PKCS5, bytes(key), 32, bytes(iv), 16,
                         bytes(cipherText), 16, m->d),
             -3);
    // No failed call may leave a buffer behind, which the caller would have to free.
    QVERIFY(!output);
    QCOMPARE(logged.size(), 0);

    // Both cleanup callbacks have to accept a null context.
    hmacSha256CleanupFunc(nullptr, m->d);
    sha512DigestCleanupFunc(nullptr, m->d);
}

void tst_OmemoCryptoProvider::random()
{
    QByteArray first(64, '\0');
    QByteArray second(64, '\0');
    QCOMPARE(randomFunc(reinterpret_cast<uint8_t *>(first.data()), 64, m->d), 0);
    QCOMPARE(randomFunc(reinterpret_cast<uint8_t *>(second.data()), 64, m->d), 0);
    // An untouched buffer would still be all zeros; 64 random bytes being zero, or equal in two
    // calls, is too unlikely to matter.
    QVERIFY(first != QByteArray(64, '\0'));
    QVERIFY(first != second);
    QCOMPARE(randomFunc(nullptr, 0, m->d), 0);
}

// libomemo-c's OMEMO 2 sessions run on the provider: a key exchange (type 3) and then ordinary
// messages (type 2) both ways, each device on its own manager's context.
void tst_OmemoCryptoProvider::session()
{
    // Declared before the devices, so that bob, who uses this manager's context, is destroyed
    // first.
    Manager other;
    KorviTest::OmemoTestDevice alice(m->d->globalContext, 1001);
    KorviTest::OmemoTestDevice bob(other.d->globalContext, 2002);
    QCOMPARE(alice.status(), 0);
    QCOMPARE(bob.status(), 0);
    const auto aliceJid = u"alice@example.org"_s;
    const auto bobJid = u"bob@example.org"_s;

    // The session is built from bob's bundle alone, with his pre key 3. Bob has no session yet;
    // decrypting the key exchange creates his side.
    QCOMPARE(alice.buildSession(bobJid, bob.deviceId(), bob.bundle(), 3), 0);
    const auto keyExchange = alice.encrypt(bobJid, bob.deviceId(), "first"_ba);
    QCOMPARE(keyExchange.result, 0);
    QVERIFY(keyExchange.isKeyExchange);

    int result = -1;
    QCOMPARE(bob.decrypt(aliceJid, alice.deviceId(), keyExchange, &result), "first"_ba);
    QCOMPARE(result, 0);
    // The pre key the key exchange used is consumed.
    QVERIFY(!bob.preKeys.contains(3));
    // The same key exchange again is refused.
    bob.decrypt(aliceJid, alice.deviceId(), keyExchange, &result);
    // Only the sign is checked here, while the replay at the end has to give one exact error code.
    QVERIFY(result < 0);

    const auto answer = bob.encrypt(aliceJid, alice.deviceId(), "second"_ba);
    QCOMPARE(answer.result, 0);
    // Bob got his session by decrypting, so his answer is an ordinary message. Once alice has
    // decrypted it she knows that he has the session, and her next message is no key exchange
    // either.
    QVERIFY(!answer.isKeyExchange);
    QCOMPARE(alice.decrypt(bobJid, bob.deviceId(), answer, &result), "second"_ba);
    QCOMPARE(result, 0);

    const auto third = alice.encrypt(bobJid, bob.deviceId(), "third"_ba);
    QVERIFY(!third.isKeyExchange);
    QCOMPARE(bob.decrypt(aliceJid, alice.deviceId(), third, &result), "third"_ba);
    QCOMPARE(result, 0);
    // A replayed message is refused.
    bob.decrypt(aliceJid, alice.deviceId(), third, &result);
    QCOMPARE(result, SG_ERR_DUPLICATE_MESSAGE);
}

QTEST_GUILESS_MAIN(tst_OmemoCryptoProvider)
#include "tst_omemocryptoprovider.moc"
