// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviencryption_p.h"

#include <QFileDevice>
#include <QSaveFile>

#include <algorithm>
#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private::Encryption {

namespace {

constexpr qsizetype AesBlockSize = 16;
// A read with less room than this encrypts a step of this size aside and keeps what does not fit.
constexpr qint64 MinimumInPlaceStep = 64;
// Cipher text is decrypted in slices of this size into one reused buffer.
constexpr qint64 DecryptionSlice = 64 * 1024;

// Every cipher but Aes256CbcPkcs7 counts as GCM here. Initialization vector length, reported size
// and block handling all follow from this answer, so a new cipher of another mode must be told
// apart here first.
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
        // A null array is the same failure signal the Crypto functions give, so callers need a
        // single isNull() check.
        return {};
    }
    if (isGcm(cipher)) {
        return direction == Direction::Encrypt ? Crypto::aesGcmEncrypt(data, key, iv)
                                               : Crypto::aesGcmDecrypt(data, key, iv);
    }
    return direction == Direction::Encrypt ? Crypto::aesCbcEncrypt(data, key, iv)
                                           : Crypto::aesCbcDecrypt(data, key, iv);
}

// The result is empty when the generator fails, so check it before use.
QByteArray generateKey(Korvi::Cipher cipher)
{
    return Crypto::randomBytes(Crypto::CipherContext::keyLength(cipher));
}

QByteArray generateInitializationVector(Korvi::Cipher cipher)
{
    // GCM works most directly with a 12-byte vector, while CBC needs one full block of 16 bytes.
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
    // An input that is already open makes this device readable at once, without a call to open().
    if (m_input && (m_input->openMode() & QIODevice::ReadOnly)) {
        setOpenMode(QIODevice::ReadOnly);
    }
}

EncryptionDevice::~EncryptionDevice() = default;

// The stream cannot seek, yet it must not claim to be sequential: QIODevice does not advance pos()
// for sequential devices, and atEnd() relies on pos().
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
    // Once a step has run, the cipher state has moved past the start, and reopening would continue
    // mid-stream instead of producing the cipher text from its first byte.
    if (m_started) {
        setErrorString(u"An encryption stream cannot be restarted."_s);
        return false;
    }
    if (!m_input->open(mode)) {
        setErrorString(m_input->errorString());
        return false;
    }
    // Of the caller's flags only Unbuffered is kept. Text in particular must not reach QIODevice,
    // which would drop carriage returns from the binary cipher text on reading.
    return QIODevice::open(QIODevice::ReadOnly | (mode & QIODevice::Unbuffered));
}

void EncryptionDevice::close()
{
    if (m_input) {
        m_input->close();
    }
    QIODevice::close();
}

// The length of the cipher text, computed without encrypting. CBC padding adds 1 to 16 bytes, so
// an input of 0 or 15 bytes gives 16 and one of 16 bytes gives 32.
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

qint64 EncryptionDevice::takeBuffered(char *data, qint64 maxSize)
{
    const qint64 count = std::min<qint64>(maxSize, m_outputBuffer.size());
    if (count > 0) {
        std::memcpy(data, m_outputBuffer.constData(), size_t(count));
        m_outputBuffer.remove(0, count);
    }
    return count;
}

// Runs one read-and-encrypt step and returns the cipher bytes now at the front of buffer, or -1.
// The capacity must exceed the carried bytes; both calls pass at least 64 against a carry of at
// most 15. The closing bytes do not go into buffer but into m_outputBuffer.
qint64 EncryptionDevice::encryptInPlace(char *buffer, qint64 capacity, bool &inputStalled)
{
    // The plain text is read straight into the reader's buffer and encrypted where it lies.
    // Only whole blocks go to a CBC cipher, so that it never holds a partial block (which would
    // shift its output against its input); the rest is carried to the next step.
    const qint64 carried = m_carrySize;
    std::memcpy(buffer, m_carry.data(), size_t(carried));
    m_carrySize = 0;
    m_started = true;
    const qint64 read = m_input->read(buffer + carried, capacity - carried);
    if (read < 0) {
        setErrorString(u"Could not read the data to encrypt: %1"_s.arg(m_input->errorString()));
        return -1;
    }
    // Zero bytes can also mean the end of the input, so the caller looks at m_finished as well.
    inputStalled = read == 0;
    const qint64 total = carried + read;
    // For CBC with 5 carried bytes and 95 read, total is 100, whole is 96 and 4 bytes are carried
    // on.
    const qint64 whole = isGcm(m_cipher) ? total : total / AesBlockSize * AesBlockSize;
    m_carrySize = total - whole;
    // The remainder has to leave the reader's buffer, because the next cipher text is written to
    // that very place.
    std::memcpy(m_carry.data(), buffer + whole, size_t(m_carrySize));

    qsizetype produced = m_cipherContext->update(buffer, whole, buffer);
    // An empty input gets here with nothing to encrypt and still yields its closing bytes: a full
    // padding block for CBC, the tag for GCM.
    if (produced >= 0 && m_input->atEnd()) {
        m_finished = true;
        // The carried bytes and the padding, or the tag, are the last at most 32 bytes.
        QByteArray last(AesBlockSize * 2, Qt::Uninitialized);
        const qsizetype tail = m_cipherContext->update(m_carry.data(), m_carrySize, last.data());
        const QByteArray closing = m_cipherContext->finalize();
        if (tail < 0 || closing.isNull()) {
            produced = -1;
        } else {
            last.resize(tail);
            // These bytes follow the output of this step, so the caller must hand out the step's
            // own bytes first.
            m_outputBuffer.append(last).append(closing);
        }
        m_carrySize = 0;
    }
    if (produced < 0) {
        setErrorString(u"Encryption failed."_s);
    }
    return produced;
}

// Leftovers go out first, then steps run in place while at least 64 bytes of room remain, then one
// runs aside. With CBC, a long input and maxSize 100, the first step gives 96 bytes; the second
// encrypts 64 aside, hands out 4 and leaves 60 in m_outputBuffer for the next call.
qint64 EncryptionDevice::readData(char *data, qint64 maxSize)
{
    if (maxSize <= 0) {
        return 0;
    }
    qint64 copied = takeBuffered(data, maxSize);
    while (copied < maxSize && !m_finished) {
        const qint64 room = maxSize - copied;
        bool stalled = false;
        qint64 produced = 0;
        if (room >= MinimumInPlaceStep) {
            produced = encryptInPlace(data + copied, room, stalled);
        } else {
            // Too little room for whole blocks: a small step aside, handed out as far as it fits.
            QByteArray step(MinimumInPlaceStep, Qt::Uninitialized);
            produced = encryptInPlace(step.data(), step.size(), stalled);
            if (produced >= 0) {
                step.resize(produced);
                // If this step reached the end, m_outputBuffer already holds the closing bytes,
                // and the step's cipher text belongs before them.
                m_outputBuffer.prepend(step);
                produced = takeBuffered(data + copied, room);
            }
        }
        if (produced < 0) {
            if (copied == 0) {
                return -1;
            }
            break;
        }
        copied += produced;
        // Picks up closing bytes that the step has just queued, as far as they fit.
        copied += takeBuffered(data + copied, maxSize - copied);
        // Without this exit the loop would spin on an input that has no data at the moment.
        if (stalled && !m_finished) {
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
    // The device becomes writable even with an invalid cipher context; writeData() and finish()
    // then report the error.
    if (m_output && (m_output->openMode() & QIODevice::WriteOnly)) {
        setOpenMode(QIODevice::WriteOnly);
    }
}

DecryptionDevice::~DecryptionDevice()
{
    // Finishes a stream that is still open, so the last plain bytes are written. To learn the
    // result, call finish() before destroying the device.
    close();
}

// The first call settles the result and later calls repeat it. Plain text from earlier writes has
// already gone to the output by now, so after a false result the owner must discard what was
// written.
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
    // Test for null, not for empty: a verified GCM tag gives an empty array that is not null.
    if (last.isNull()) {
        setErrorString(isGcm(m_cipher)
                           ? u"Decryption failed: the authentication tag does not match; the data "
                             u"was altered or the key is wrong."_s
                           : u"Decryption failed: the padding is wrong; the data was altered or "
                             u"the key is wrong."_s);
        return false;
    }
    if (!writeToOutput(last.constData(), last.size())) {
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
    // This must come before the output is closed, since finishing may still write plain bytes to
    // it.
    if (isOpen()) {
        finish();
    }
    if (m_output) {
        // A file has taken the last plain bytes only once it is flushed: a full disk says so
        // there. A QSaveFile is committed by its owner, never closed.
        auto *file = qobject_cast<QFileDevice *>(m_output.get());
        bool stored = true;
        if (file && file->isOpen()) {
            stored = file->flush();
            if (!qobject_cast<QSaveFile *>(file)) {
                file->close();
                stored = stored && file->error() == QFileDevice::NoError;
            }
        } else if (!file) {
            m_output->close();
        }
        // A finish() called after closing then returns false too, although the decryption itself
        // succeeded.
        if (!stored && m_finishResult) {
            m_finishResult = false;
            setErrorString(file->errorString());
        }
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
    // The spare block covers bytes held back from an earlier call. For 200000 bytes the buffer is
    // 65552 bytes and the loop runs four times, the last time over 3392 bytes.
    const qint64 needed = std::min(len, DecryptionSlice) + AesBlockSize;
    if (m_plainBuffer.size() < needed) {
        m_plainBuffer.resize(needed);
    }
    for (qint64 offset = 0; offset < len; offset += DecryptionSlice) {
        const qint64 length = std::min(len - offset, DecryptionSlice);
        const qsizetype produced
            = m_cipherContext->update(data + offset, length, m_plainBuffer.data());
        if (produced < 0) {
            setErrorString(u"Decryption failed."_s);
            return -1;
        }
        if (!writeToOutput(m_plainBuffer.constData(), produced)) {
            return -1;
        }
    }
    // Counts the cipher bytes consumed, not the plain bytes written, which can be fewer while the
    // cipher keeps some back.
    return len;
}

bool DecryptionDevice::writeToOutput(const char *data, qint64 size)
{
    if (!m_output) {
        // Without an output, having nothing to write still counts as success.
        return size == 0;
    }
    qint64 written = 0;
    while (written < size) {
        const qint64 result = m_output->write(data + written, size - written);
        // A write that takes nothing is treated as a failure, as retrying it could loop forever; a
        // partial write just continues with the rest.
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
