// SPDX-License-Identifier: LGPL-2.1-or-later
// Throughput of the streaming encryption and decryption devices against the one-shot functions,
// and the extra memory each needs at its peak. The devices must stay flat as the file grows; the
// one-shot functions grow with it.
//
// Counters: "MB" (10^6 bytes of plain text per second) and "peak_extra_MiB", the growth of the
// process's peak resident set over the run (Linux: /proc/self/clear_refs and VmHWM).
//
// HMAC-SHA-256 runs beside OpenSSL's EVP MAC interface over the same bytes in memory, rounds
// interleaved, so that the ratio is of the computation alone and holds on a busy machine.

#include "korvibenchmemory.h"
#include "korvibenchtiming.h"
#include "korvicrypto_p.h"
#include "korviencryption_p.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QMessageAuthenticationCode>
#include <QTemporaryFile>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace Korvi::Private;
using KorviBench::PeakMemory;
using Korvi::Cipher;

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 SliceSize = 64 * 1024;

// A read-only device of the given size whose bytes are made on the fly, so that the input itself
// takes no memory.
class PatternDevice : public QIODevice
{
public:
    explicit PatternDevice(qint64 size)
        : m_size(size)
        , m_block(SliceSize, Qt::Uninitialized)
    {
        for (qint64 i = 0; i < SliceSize; ++i) {
            m_block[i] = char((i * 31 + 7) & 0xff);
        }
        open(QIODevice::ReadOnly);
    }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, m_size - m_produced);
        for (qint64 done = 0; done < count;) {
            const qint64 offset = (m_produced + done) % SliceSize;
            const qint64 piece = std::min(count - done, SliceSize - offset);
            std::memcpy(data + done, m_block.constData() + offset, size_t(piece));
            done += piece;
        }
        m_produced += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_size;
    qint64 m_produced = 0;
    QByteArray m_block;
};

// A write-only device that counts and drops what it is given.
class NullDevice : public QIODevice
{
public:
    NullDevice() { open(QIODevice::WriteOnly); }
    qint64 written = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 len) override
    {
        written += len;
        return len;
    }
};

QByteArray keyFor(Cipher cipher)
{
    return QByteArray(Crypto::CipherContext::keyLength(cipher), '\x42');
}

QByteArray ivFor(Cipher cipher)
{
    return QByteArray(cipher == Cipher::Aes256CbcPkcs7 ? 16 : 12, '\x24');
}

QByteArray plainText(qint64 size)
{
    PatternDevice device(size);
    return device.readAll();
}

void report(benchmark::State &state, qint64 bytesPerIteration, const PeakMemory &peak)
{
    const double bytes = double(bytesPerIteration) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["peak_extra_MiB"] = peak.extraMiB();
}

Cipher cipherArgument(const benchmark::State &state)
{
    return Cipher(state.range(0));
}

// Reads a whole encryption device over `size` pattern bytes in slices; the cipher text's length,
// or -1 when the device stopped early.
qint64 encryptThroughDevice(Cipher cipher, qint64 size, QByteArray &slice)
{
    Encryption::EncryptionDevice device(std::make_unique<PatternDevice>(size), cipher,
                                        keyFor(cipher), ivFor(cipher));
    qint64 total = 0;
    while (!device.atEnd()) {
        const qint64 read = device.read(slice.data(), SliceSize);
        if (read <= 0) {
            return -1;
        }
        total += read;
    }
    return total;
}

// Writes the cipher text to a decryption device in slices; the plain text's length, or -1 when a
// write or finish() failed.
qint64 decryptThroughDevice(Cipher cipher, const QByteArray &cipherText)
{
    auto sink = std::make_unique<NullDevice>();
    NullDevice *counter = sink.get();
    Encryption::DecryptionDevice device(std::move(sink), cipher, keyFor(cipher), ivFor(cipher));
    for (qint64 offset = 0; offset < cipherText.size(); offset += SliceSize) {
        const qint64 length = std::min(SliceSize, qint64(cipherText.size()) - offset);
        if (device.write(cipherText.constData() + offset, length) != length) {
            return -1;
        }
    }
    return device.finish() ? counter->written : -1;
}

void encryptionDevice(benchmark::State &state)
{
    const Cipher cipher = cipherArgument(state);
    const qint64 size = state.range(1) * MiB;
    QByteArray slice(SliceSize, Qt::Uninitialized);

    const qint64 expected = Encryption::EncryptionDevice(std::make_unique<PatternDevice>(size),
                                                         cipher, keyFor(cipher), ivFor(cipher))
                                .size();
    const PeakMemory peak;
    for (auto _ : state) {
        if (encryptThroughDevice(cipher, size, slice) != expected) {
            state.SkipWithError("encryption device gave the wrong length");
            return;
        }
    }
    report(state, size, peak);
}

void decryptionDevice(benchmark::State &state)
{
    const Cipher cipher = cipherArgument(state);
    const qint64 size = state.range(1) * MiB;
    const QByteArray cipherText = Encryption::process(
        plainText(size), cipher, Crypto::Direction::Encrypt, keyFor(cipher), ivFor(cipher));

    const PeakMemory peak;
    for (auto _ : state) {
        if (decryptThroughDevice(cipher, cipherText) != size) {
            state.SkipWithError("decryption device failed");
            return;
        }
    }
    report(state, size, peak);
}

void oneShotEncrypt(benchmark::State &state)
{
    const Cipher cipher = cipherArgument(state);
    const qint64 size = state.range(1) * MiB;
    const QByteArray plain = plainText(size);

    const PeakMemory peak;
    for (auto _ : state) {
        const QByteArray encrypted = Encryption::process(plain, cipher, Crypto::Direction::Encrypt,
                                                         keyFor(cipher), ivFor(cipher));
        benchmark::DoNotOptimize(encrypted.constData());
        if (encrypted.isEmpty()) {
            state.SkipWithError("encryption failed");
            return;
        }
    }
    report(state, size, peak);
}

void oneShotDecrypt(benchmark::State &state)
{
    const Cipher cipher = cipherArgument(state);
    const qint64 size = state.range(1) * MiB;
    const QByteArray cipherText = Encryption::process(
        plainText(size), cipher, Crypto::Direction::Encrypt, keyFor(cipher), ivFor(cipher));

    const PeakMemory peak;
    for (auto _ : state) {
        const QByteArray decrypted = Encryption::process(
            cipherText, cipher, Crypto::Direction::Decrypt, keyFor(cipher), ivFor(cipher));
        benchmark::DoNotOptimize(decrypted.constData());
        if (decrypted.size() != size) {
            state.SkipWithError("decryption failed");
            return;
        }
    }
    report(state, size, peak);
}

using KorviBench::cpuTimed;
using KorviBench::median;

// HMAC-SHA-256 through OpenSSL's EVP MAC interface, as `openssl speed -hmac sha256` computes it.
QByteArray opensslHmacSha256(const QByteArray &key, const QByteArray &data)
{
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
        mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    QByteArray result(32, Qt::Uninitialized);
    size_t length = 0;
    if (!context
        || !EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char *>(key.constData()),
                         size_t(key.size()), parameters)
        || !EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char *>(data.constData()),
                           size_t(data.size()))
        || !EVP_MAC_final(context.get(), reinterpret_cast<unsigned char *>(result.data()), &length,
                          size_t(result.size()))) {
        return {};
    }
    result.resize(qsizetype(length));
    return result;
}

// HMAC-SHA-256 of 256 MiB in memory, by Korvi and by OpenSSL's EVP MAC interface on the same
// bytes (the computation alone: no file to read, no process to start), and Qt's
// QMessageAuthenticationCode on 32 MiB of them for reference. Each iteration is one round of all
// of them, in processor time; the counters are the medians in MB/s and "korvi/openssl".
void hmacSha256AgainstOpenSsl(benchmark::State &state)
{
    const qint64 size = 256 * MiB;
    const QByteArray data = plainText(size);
    const QByteArray key = "a key of the kind a protocol derives";
    if (opensslHmacSha256(key, data) != Crypto::hmacSha256(key, data)) {
        state.SkipWithError("OpenSSL and Korvi disagree");
        return;
    }
    // Qt's input is cut outside the timed part: copying it is not the computation.
    const QByteArray qtData = data.left(32 * MiB);
    std::vector<double> korvi, qt, openssl;
    for (auto _ : state) {
        const auto timeKorvi = [&] {
            korvi.push_back(
                cpuTimed([&] { benchmark::DoNotOptimize(Crypto::hmacSha256(key, data)); }));
        };
        const auto timeOpenssl = [&] {
            openssl.push_back(
                cpuTimed([&] { benchmark::DoNotOptimize(opensslHmacSha256(key, data)); }));
        };
        // Each round starts with the other one.
        if (korvi.size() % 2 == 0) {
            timeKorvi();
            timeOpenssl();
        } else {
            timeOpenssl();
            timeKorvi();
        }
        qt.push_back(cpuTimed([&] {
            benchmark::DoNotOptimize(
                QMessageAuthenticationCode::hash(qtData, key, QCryptographicHash::Sha256));
        }));
    }
    const double megabytes = double(size) / 1e6;
    const double korviRate = megabytes / median(korvi);
    const double opensslRate = megabytes / median(openssl);
    state.counters["korvi MB/s"] = korviRate;
    state.counters["qt MB/s"] = megabytes / 8 / median(qt);
    state.counters["openssl MB/s"] = opensslRate;
    state.counters["korvi/openssl"] = korviRate / opensslRate;
    state.SetLabel("load " + KorviBench::loadAverage());
}

// HMAC-SHA-256 of a message-sized input, where the cost per call counts: argument 0 is Korvi's,
// 1 Qt's QMessageAuthenticationCode.
void hmacSha256Small(benchmark::State &state)
{
    const QByteArray key(32, '\x42');
    const QByteArray data(200, '\x24');
    for (auto _ : state) {
        benchmark::DoNotOptimize(state.range(0) == 0 ? Crypto::hmacSha256(key, data)
                                                     : QMessageAuthenticationCode::hash(
                                                         data, key, QCryptographicHash::Sha256));
    }
}

// Bytes per second of `openssl speed -evp` for the cipher on 64 KiB buffers, run for one second;
// 0 when it fails.
double opensslSpeed(Cipher cipher)
{
    const char *name = cipher == Cipher::Aes128GcmNoPad ? "aes-128-gcm"
        : cipher == Cipher::Aes256GcmNoPad              ? "aes-256-gcm"
                                                        : "aes-256-cbc";
    const QByteArray command
        = QByteArray("openssl speed -evp ") + name + " -bytes 65536 -seconds 1 -mr 2>/dev/null";
    FILE *pipe = popen(command.constData(), "r");
    if (!pipe) {
        return 0;
    }
    QByteArray output;
    char buffer[4096];
    while (const size_t read = fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, qsizetype(read));
    }
    pclose(pipe);
    // The result line: "+F:<n>:<cipher>:<bytes per second>".
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("+F:")) {
            return line.mid(line.lastIndexOf(':') + 1).toDouble();
        }
    }
    return 0;
}

// The devices beside the CipherContext under them (the same 64 KiB slices into a reused buffer,
// the plain text already in memory) and, for encryption, `openssl speed -evp`. Each iteration is
// one round of all five over 128 MiB, in processor time as openssl speed counts it; the counters
// are medians in MB/s and their ratios.
void devicesAgainstCipherContext(benchmark::State &state)
{
    const Cipher cipher = cipherArgument(state);
    const qint64 size = 128 * MiB;
    const QByteArray plain = plainText(size);
    const QByteArray cipherText = Encryption::process(plain, cipher, Crypto::Direction::Encrypt,
                                                      keyFor(cipher), ivFor(cipher));
    QByteArray slice(SliceSize + 16, Qt::Uninitialized);
    const auto contextPass = [&](Crypto::Direction direction, const QByteArray &input) {
        Crypto::CipherContext context(cipher, direction, keyFor(cipher), ivFor(cipher));
        qint64 total = 0;
        for (qint64 offset = 0; offset < input.size(); offset += SliceSize) {
            const qint64 length = std::min(SliceSize, qint64(input.size()) - offset);
            total += context.update(input.constData() + offset, length, slice.data());
        }
        total += context.finalize().size();
        return total;
    };

    std::vector<double> encryptDevice, encryptContext, decryptDevice, decryptContext, openssl;
    bool ok = true;
    for (auto _ : state) {
        encryptDevice.push_back(cpuTimed(
            [&] { ok = ok && encryptThroughDevice(cipher, size, slice) == cipherText.size(); }));
        encryptContext.push_back(cpuTimed([&] {
            ok = ok && contextPass(Crypto::Direction::Encrypt, plain) == cipherText.size();
        }));
        decryptDevice.push_back(
            cpuTimed([&] { ok = ok && decryptThroughDevice(cipher, cipherText) == size; }));
        decryptContext.push_back(cpuTimed(
            [&] { ok = ok && contextPass(Crypto::Direction::Decrypt, cipherText) == size; }));
        openssl.push_back(opensslSpeed(cipher) / 1e6);
    }
    if (!ok) {
        state.SkipWithError("a pass gave the wrong length");
        return;
    }
    const double megabytes = double(size) / 1e6;
    const double encrypt = megabytes / median(encryptDevice);
    const double decrypt = megabytes / median(decryptDevice);
    const double opensslRate = median(openssl);
    state.counters["encrypt device MB/s"] = encrypt;
    state.counters["decrypt device MB/s"] = decrypt;
    state.counters["openssl speed MB/s"] = opensslRate;
    state.counters["encrypt/context"] = encrypt / (megabytes / median(encryptContext));
    state.counters["decrypt/context"] = decrypt / (megabytes / median(decryptContext));
    state.counters["encrypt/openssl"] = opensslRate > 0 ? encrypt / opensslRate : 0;
}

// Arguments: the cipher, then the size in MiB.
void ciphersAndSizes(benchmark::internal::Benchmark *benchmark)
{
    benchmark->ArgNames({"cipher", "MiB"});
    for (Cipher cipher : {Cipher::Aes128GcmNoPad, Cipher::Aes256GcmNoPad, Cipher::Aes256CbcPkcs7}) {
        for (int size : {1, 10, 100}) {
            benchmark->Args({int(cipher), size});
        }
    }
    benchmark->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(encryptionDevice)->Apply(ciphersAndSizes);
BENCHMARK(decryptionDevice)->Apply(ciphersAndSizes);
BENCHMARK(oneShotEncrypt)->Apply(ciphersAndSizes);
BENCHMARK(oneShotDecrypt)->Apply(ciphersAndSizes);
BENCHMARK(devicesAgainstCipherContext)
    ->ArgName("cipher")
    ->Arg(int(Cipher::Aes128GcmNoPad))
    ->Arg(int(Cipher::Aes256GcmNoPad))
    ->Arg(int(Cipher::Aes256CbcPkcs7))
    ->Iterations(11)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(hmacSha256Small)->ArgName("qt")->Arg(0)->Arg(1);
BENCHMARK(hmacSha256AgainstOpenSsl)->Iterations(9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
