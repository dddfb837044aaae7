// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicipher.h"
#include "korvicrypto_p.h"
#include "korviglobal.h"

#include <QByteArray>
#include <QIODevice>

#include <array>
#include <memory>

// Encryption of whole buffers and of streams, for encrypted file sharing.
namespace Korvi::Private::Encryption {

using Direction = Crypto::Direction;

// Encrypts or decrypts a whole buffer with the given cipher; the key must have the cipher's key
// length. GCM output carries the 16-byte tag at its end. Null on any failure (see Crypto).
KORVICORE_EXPORT QByteArray process(const QByteArray &data, Korvi::Cipher cipher,
                                    Direction direction, const QByteArray &key,
                                    const QByteArray &iv);
// A random key of the cipher's length: 16 bytes for AES-128-GCM, 32 otherwise.
KORVICORE_EXPORT QByteArray generateKey(Korvi::Cipher cipher);
// A random initialisation vector: 12 bytes for GCM, 16 for CBC.
KORVICORE_EXPORT QByteArray generateInitializationVector(Korvi::Cipher cipher);

// A read-only device that reads as the encryption of a plain-text device.
//
// It reads ahead from the input only as much as a read needs, so a file of any size is encrypted
// in constant memory. It is open for reading exactly when the input is; with a key or vector the
// cipher cannot use it does not open at all. A read error of the input is a read error of this
// device. It can be rewound only to where it stands (reset() at the start works).
class KORVICORE_EXPORT EncryptionDevice : public QIODevice
{
    Q_OBJECT
public:
    // Takes ownership of the input.
    EncryptionDevice(std::unique_ptr<QIODevice> input, Korvi::Cipher cipher, const QByteArray &key,
                     const QByteArray &iv);
    ~EncryptionDevice() override;

    bool isSequential() const override;
    // Opens the input with the given mode, which must include reading, and then this device. Opened
    // Unbuffered, the device cannot peek(), which needs to seek back.
    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    // The exact length of the cipher text: the padded length for CBC, the input's length plus the
    // tag for GCM.
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    qint64 takeBuffered(char *data, qint64 maxSize);
    qint64 encryptInPlace(char *buffer, qint64 capacity, bool &inputStalled);

    Korvi::Cipher m_cipher;
    bool m_started = false;
    bool m_finished = false;
    // Bytes handed to QIODevice so far.
    qint64 m_produced = 0;
    // Cipher text made but not handed out yet: the last bytes, or a step that did not fit.
    QByteArray m_outputBuffer;
    // CBC: plain text after the last whole block read so far.
    std::array<char, 16> m_carry {};
    qint64 m_carrySize = 0;
    std::unique_ptr<QIODevice> m_input;
    std::unique_ptr<Crypto::CipherContext> m_cipherContext;
};

// A write-only device that writes the decryption of what is written to it into an output device.
//
// Call finish() (or close()) when the whole cipher text has been written: only then are the last
// plain bytes written and, for GCM, the tag checked. Plain text reaches the output before it is
// authenticated, so a caller must discard the output when finish() fails. A write fails (-1, with
// errorString()) when the cipher could not be set up or the output device fails.
class KORVICORE_EXPORT DecryptionDevice : public QIODevice
{
    Q_OBJECT
public:
    // Takes ownership of the output.
    DecryptionDevice(std::unique_ptr<QIODevice> output, Korvi::Cipher cipher, const QByteArray &key,
                     const QByteArray &iv);
    // Finishes the stream when it was not finished, so that no plain text is lost.
    ~DecryptionDevice() override;

    // Ends the cipher stream and writes the last plain bytes. False, with errorString(), when the
    // GCM tag does not verify, the CBC padding is wrong, the stream is shorter than the tag, or the
    // output fails; a second call gives the result of the first.
    bool finish();

    bool isSequential() const override;
    // Opens the output with the given mode, which must include writing, and then this device.
    bool open(QIODevice::OpenMode mode) override;
    // Finishes the stream, then closes the output (a QSaveFile is only flushed). When a file
    // output does not take the last bytes (its flush fails, as on a full disk), finish() gives
    // false from then on, with the file's error.
    void close() override;
    qint64 size() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    bool writeToOutput(const char *data, qint64 size);

    Korvi::Cipher m_cipher;
    bool m_finished = false;
    bool m_finishResult = false;
    // Reused for the plain text of each slice written.
    QByteArray m_plainBuffer;
    std::unique_ptr<QIODevice> m_output;
    std::unique_ptr<Crypto::CipherContext> m_cipherContext;
};

} // namespace Korvi::Private::Encryption
