// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviencryption_p.h"

#include <algorithm>
#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private::Encryption {

namespace {

constexpr qsizetype AesBlockSize = 16;
// Upper bound of what one read-ahead step takes from the input, so that a huge read request does
// not make the device buffer the whole file.
constexpr qint64 MaxReadAhead = 256 * 1024;

bool isGcm(Korvi::Cipher cipher)
{
    return cipher != Korvi::Cipher::Aes256CbcPkcs7;
}

QString cipherSetUpError()
{
    return u"Could not set up the cipher: the key or initialization vector does not fit it."_s;
}

} // namespace

QByteArray process(const QByteArray &data, Korvi::Cipher cipher, Direction direction,
                   const QByteArray &key, const QByteArray &iv)
{
    // The one-shot functions pick the AES variant by key length; the cipher named here decides.
    if (key.size() != Crypto::CipherContext::keyLength(cipher)) {
        return {};
    }
    if (isGcm(cipher)) {
        return direction == Direction::Encrypt ? Crypto::aesGcmEncrypt(data, key, iv)
                                               : Crypto::aesGcmDecrypt(data, key, iv);
    }
    return direction == Direction::Encrypt ? Crypto::aesCbcEncrypt(data, key, iv)
                                           : Crypto::aesCbcDecrypt(data, key, iv);
}

QByteArray generateKey(Korvi::Cipher cipher)
{
    return Crypto::randomBytes(Crypto::CipherContext::keyLength(cipher));
}

QByteArray generateInitializationVector(Korvi::Cipher cipher)
{
    return Crypto::randomBytes(isGcm(cipher) ? 12 : int(AesBlockSize));
}

//
// EncryptionDevice
//

EncryptionDevice::EncryptionDevice(std::unique_ptr<QIODevice> input, Korvi::Cipher cipher,
                                   const QByteArray &key, const QByteArray &iv)
    : m_cipher(cipher)
    , m_input(std::move(input))
    , m_cipherContext(std::make_unique<Crypto::CipherContext>(cipher, Direction::Encrypt, key, iv))
{
    if (!m_cipherContext->isValid()) {
        setErrorString(cipherSetUpError());
        return;
    }
    if (m_input && (m_input->openMode() & QIODevice::ReadOnly)) {
        setOpenMode(QIODevice::ReadOnly);
    }
}

EncryptionDevice::~EncryptionDevice() = default;

bool EncryptionDevice::isSequential() const
{
    return false;
}

bool EncryptionDevice::open(QIODevice::OpenMode mode)
{
    if (!m_cipherContext->isValid()) {
        setErrorString(cipherSetUpError());
        return false;
    }
    if (!m_input || !(mode & QIODevice::ReadOnly)) {
        setErrorString(u"An encryption device can only be opened for reading."_s);
        return false;
    }
    if (m_started) {
        setErrorString(u"An encryption stream cannot be restarted."_s);
        return false;
    }
    if (!m_input->open(mode)) {
        setErrorString(m_input->errorString());
        return false;
    }
    return QIODevice::open(QIODevice::ReadOnly | (mode & QIODevice::Unbuffered));
}

void EncryptionDevice::close()
{
    if (m_input) {
        m_input->close();
    }
    QIODevice::close();
}

qint64 EncryptionDevice::size() const
{
    const qint64 inputSize = m_input ? m_input->size() : 0;
    if (isGcm(m_cipher)) {
        return inputSize + Crypto::GcmTagSize;
    }
    return inputSize / AesBlockSize * AesBlockSize + AesBlockSize;
}

bool EncryptionDevice::seek(qint64 position)
{
    // The cipher stream only runs forwards.
    if (position != pos()) {
        setErrorString(u"An encryption device cannot seek."_s);
        return false;
    }
    return true;
}

bool EncryptionDevice::atEnd() const
{
    // What QIODevice has buffered but not handed out yet lies between pos() and m_produced.
    return !isOpen() || (m_finished && m_outputBuffer.isEmpty() && pos() >= m_produced);
}

qint64 EncryptionDevice::readData(char *data, qint64 maxSize)
{
    if (maxSize <= 0) {
        return 0;
    }
    qint64 copied = std::min<qint64>(maxSize, m_outputBuffer.size());
    std::memcpy(data, m_outputBuffer.constData(), size_t(copied));
    m_outputBuffer.remove(0, copied);

    // AES-128-GCM reads ahead in 16-byte steps, the AES-256 ciphers in 32-byte steps.
    const qint64 chunk = m_cipher == Korvi::Cipher::Aes128GcmNoPad ? 16 : 32;
    while (copied < maxSize && !m_finished) {
        const qint64 want = maxSize - copied;
        const qint64 toRead = std::min(want / chunk * chunk + chunk, MaxReadAhead);
        QByteArray plain(toRead, Qt::Uninitialized);
        m_started = true;
        const qint64 read = m_input->read(plain.data(), toRead);
        if (read < 0) {
            setErrorString(u"Could not read the data to encrypt: %1"_s.arg(m_input->errorString()));
            if (copied == 0) {
                return -1;
            }
            break;
        }
        QByteArray encrypted = m_cipherContext->update(plain.constData(), read);
        if (m_input->atEnd()) {
            m_finished = true;
            const QByteArray last = m_cipherContext->finalize();
            if (encrypted.isNull() || last.isNull()) {
                setErrorString(u"Encryption failed."_s);
                return -1;
            }
            encrypted.append(last);
        } else if (encrypted.isNull()) {
            setErrorString(u"Encryption failed."_s);
            return -1;
        }

        const qint64 take = std::min<qint64>(want, encrypted.size());
        std::memcpy(data + copied, encrypted.constData(), size_t(take));
        copied += take;
        m_outputBuffer.append(encrypted.constData() + take, encrypted.size() - take);

        if (read == 0 && !m_finished) {
            // Nothing more to read just now.
            break;
        }
    }
    m_produced += copied;
    return copied;
}

qint64 EncryptionDevice::writeData(const char *, qint64)
{
    return -1;
}

//
// DecryptionDevice
//

DecryptionDevice::DecryptionDevice(std::unique_ptr<QIODevice> output, Korvi::Cipher cipher,
                                   const QByteArray &key, const QByteArray &iv)
    : m_cipher(cipher)
    , m_output(std::move(output))
    , m_cipherContext(std::make_unique<Crypto::CipherContext>(cipher, Direction::Decrypt, key, iv))
{
    if (!m_cipherContext->isValid()) {
        setErrorString(cipherSetUpError());
    }
    if (m_output && (m_output->openMode() & QIODevice::WriteOnly)) {
        setOpenMode(QIODevice::WriteOnly);
    }
}

DecryptionDevice::~DecryptionDevice()
{
    close();
}

bool DecryptionDevice::finish()
{
    if (m_finished) {
        return m_finishResult;
    }
    m_finished = true;
    if (!m_cipherContext->isValid()) {
        setErrorString(cipherSetUpError());
        return false;
    }
    const QByteArray last = m_cipherContext->finalize();
    if (last.isNull()) {
        setErrorString(isGcm(m_cipher)
                           ? u"Decryption failed: the authentication tag does not match; the data "
                             u"was altered or the key is wrong."_s
                           : u"Decryption failed: the padding is wrong; the data was altered or "
                             u"the key is wrong."_s);
        return false;
    }
    if (!writeToOutput(last)) {
        return false;
    }
    m_finishResult = true;
    return true;
}

bool DecryptionDevice::isSequential() const
{
    return true;
}

bool DecryptionDevice::open(QIODevice::OpenMode mode)
{
    if (!m_output || !(mode & QIODevice::WriteOnly)) {
        setErrorString(u"A decryption device can only be opened for writing."_s);
        return false;
    }
    if (m_finished) {
        setErrorString(u"A decryption stream cannot be restarted."_s);
        return false;
    }
    if (!m_output->open(mode)) {
        setErrorString(m_output->errorString());
        return false;
    }
    return QIODevice::open(QIODevice::WriteOnly);
}

void DecryptionDevice::close()
{
    if (isOpen()) {
        finish();
    }
    if (m_output) {
        m_output->close();
    }
    QIODevice::close();
}

qint64 DecryptionDevice::size() const
{
    return 0;
}

qint64 DecryptionDevice::readData(char *, qint64)
{
    return -1;
}

qint64 DecryptionDevice::writeData(const char *data, qint64 len)
{
    if (m_finished) {
        setErrorString(u"The decryption stream has already been finished."_s);
        return -1;
    }
    if (!m_cipherContext->isValid()) {
        setErrorString(cipherSetUpError());
        return -1;
    }
    const QByteArray plain = m_cipherContext->update(data, len);
    if (plain.isNull()) {
        setErrorString(u"Decryption failed."_s);
        return -1;
    }
    if (!writeToOutput(plain)) {
        return -1;
    }
    return len;
}

bool DecryptionDevice::writeToOutput(const QByteArray &data)
{
    if (!m_output) {
        return data.isEmpty();
    }
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 result = m_output->write(data.constData() + written, data.size() - written);
        if (result <= 0) {
            setErrorString(
                u"Could not write the decrypted data: %1"_s.arg(m_output->errorString()));
            return false;
        }
        written += result;
    }
    return true;
}

} // namespace Korvi::Private::Encryption
