// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvihashing_p.h"

#include "korvidigest_p.h"
#include "korvienums_p.h"
#include "korvihash_p.h"

#include <QFutureInterface>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using Algorithm = QCryptographicHash::Algorithm;

namespace Korvi::Private {

namespace {

// Inputs of at most this many bytes per algorithm are hashed on the calling thread.
constexpr quint64 InlineLimit = 32768;
// Inputs up to this size are read in one piece; larger ones in chunks of ChunkSize.
constexpr quint64 WholeReadLimit = 1024 * 1024;
// Size of each of the two buffers for large inputs. A device of 1300000 bytes is read as 524288,
// 524288 and 251424 bytes.
constexpr std::size_t ChunkSize = 512 * 1024;

struct AlgorithmRow
{
    Korvi::HashAlgorithm algorithm;
    Algorithm qt;
};

// The only link between the library's algorithms and Qt's, searched in both directions. Md2,
// Shake128, Shake256 and Unknown have no row, which is what makes a calculation with them fail.
// The RealSha3 values select standard SHA-3 even where Qt is set up to let its plain Sha3 names
// mean Keccak.
constexpr AlgorithmRow AlgorithmRows[] = {
    {Korvi::HashAlgorithm::Md5, Algorithm::Md5},
    {Korvi::HashAlgorithm::Sha1, Algorithm::Sha1},
    {Korvi::HashAlgorithm::Sha224, Algorithm::Sha224},
    {Korvi::HashAlgorithm::Sha256, Algorithm::Sha256},
    {Korvi::HashAlgorithm::Sha384, Algorithm::Sha384},
    {Korvi::HashAlgorithm::Sha512, Algorithm::Sha512},
    {Korvi::HashAlgorithm::Sha3_256, Algorithm::RealSha3_256},
    {Korvi::HashAlgorithm::Sha3_512, Algorithm::RealSha3_512},
    {Korvi::HashAlgorithm::Blake2b_256, Algorithm::Blake2b_256},
    {Korvi::HashAlgorithm::Blake2b_512, Algorithm::Blake2b_512},
};

std::optional<Algorithm> toQt(Korvi::HashAlgorithm algorithm)
{
    for (const auto &row : AlgorithmRows) {
        if (row.algorithm == algorithm) {
            return row.qt;
        }
    }
    return std::nullopt;
}

// Inverse of toQt(), used to label finished digests; each Qt value must therefore stay in one row
// only.
Korvi::HashAlgorithm fromQt(Algorithm algorithm)
{
    for (const auto &row : AlgorithmRows) {
        if (row.qt == algorithm) {
            return row.algorithm;
        }
    }
    return Korvi::HashAlgorithm::Unknown;
}

KorviHash hashOf(Algorithm algorithm, QByteArray value)
{
    KorviHash hash;
    hash.setAlgorithm(fromQt(algorithm));
    hash.setHash(std::move(value));
    return hash;
}

class HashGenerator;

class BufferReader : public QRunnable
{
public:
    explicit BufferReader(HashGenerator *generator)
        : m_generator(generator)
    {
        // The reader is a member of the generator and is started again for each chunk, so the pool
        // must not delete it after a run.
        setAutoDelete(false);
    }
    void run() override;

private:
    HashGenerator *m_generator;
};

// Digests one algorithm across all chunks. The state in m_digest carries over from run to run, so
// chunks must arrive in order and one at a time, which the cycles of HashGenerator ensure.
class HashProcessor : public QRunnable
{
public:
    HashProcessor(HashGenerator *generator, Algorithm algorithm)
        : m_generator(generator)
        , m_digest(std::make_unique<Digest>(algorithm))
    { }
    void run() override;
    // Called only from the last finishCycle(), when no task is left that could still add data.
    KorviHash take() { return hashOf(m_digest->algorithm(), m_digest->result()); }

private:
    HashGenerator *m_generator;
    std::unique_ptr<Digest> m_digest;
};

// The background calculation: the reader fills one buffer while the processors digest the other.
// It deletes itself, on the thread that made it, once it has reported.
class HashGenerator : public QObject
{
    Q_OBJECT

public:
    HashGenerator(std::unique_ptr<QIODevice> data, const std::vector<Algorithm> &algorithms,
                  std::function<void(HashingResult)> reportResult, std::function<bool()> isCancelled)
        : m_data(std::move(data))
        , m_reader(this)
        , m_reportResult(std::move(reportResult))
        , m_isCancelled(std::move(isCancelled))
    {
        m_processors.reserve(algorithms.size());
        for (const auto algorithm : algorithms) {
            m_processors.push_back(std::make_unique<HashProcessor>(this, algorithm));
        }
        // Inputs of up to 1 MiB get one buffer of their full size; larger ones, or those of
        // unknown size, get two buffers of ChunkSize to alternate between.
        const auto size = m_data->size();
        if (m_data->isSequential() || size < 0 || quint64(size) > WholeReadLimit) {
            m_readBuffer.reserve(ChunkSize);
            m_hashBuffer.reserve(ChunkSize);
        } else {
            m_readBuffer.reserve(std::size_t(size));
        }
        // Starting the reader comes last, because a pool thread may enter read() before this
        // constructor returns. The first cycle consists of the reader alone, as there is nothing
        // to digest yet.
        m_pending = 1;
        QThreadPool::globalInstance()->start(&m_reader, 0);
    }

    // Fills the read buffer on a pool thread while processors may be digesting the other one. Only
    // this task touches the device during a cycle.
    void read()
    {
        // The vector is grown to its capacity to give read() room, then cut to the bytes received,
        // so a short last chunk is digested at its true length.
        m_readBuffer.resize(m_readBuffer.capacity());
        const auto count = m_data->read(m_readBuffer.data(), qint64(m_readBuffer.size()));
        if (count < 0) {
            m_readBuffer.clear();
            m_failed = true;
            // Reported at once, although processors may still be running. m_failed then makes
            // finishCycle() only delete the object, so there is no second report, and the count
            // held by this task keeps the object alive until taskDone().
            m_reportResult(HashingResult {KorviError::fromIoDevice(*m_data), std::move(m_data)});
        } else {
            m_readBuffer.resize(std::size_t(count));
        }
        taskDone();
    }
    // All processors read m_hashBuffer at the same time; that works because it changes only in
    // finishCycle(), when none of them runs.
    void hashWith(Digest &digest) const
    {
        digest.addData(QByteArrayView(m_hashBuffer.data(), qsizetype(m_hashBuffer.size())));
    }

    // Each task calls this as its last step. The one that brings the count to zero runs
    // finishCycle() on its own thread, so no lock is needed there; the caller must not touch the
    // generator afterwards, as it may be gone.
    void taskDone()
    {
        if (--m_pending == 0) {
            finishCycle();
        }
    }

private:
    // Runs between cycles, with no task active. For three chunks: the first call starts reading 2
    // and digesting 1, the second reading 3 and digesting 2, the third finds the end and only
    // digests 3, and the fourth reports.
    void finishCycle()
    {
        if (m_failed) {
            deleteLater();
            return;
        }
        // The flag was set in the previous cycle, so by now the last chunk has been digested too.
        // It is tested before cancellation, so a calculation that is already complete still
        // reports its digests.
        if (m_readingFinished) {
            std::vector<KorviHash> hashes;
            hashes.reserve(m_processors.size());
            for (auto &processor : m_processors) {
                hashes.push_back(processor->take());
            }
            m_reportResult(HashingResult {std::move(hashes), std::move(m_data)});
            deleteLater();
            return;
        }
        if (m_isCancelled()) {
            m_reportResult(HashingResult {Korvi::Cancelled(), std::move(m_data)});
            deleteLater();
            return;
        }
        // Asked after the read and before the swap: the chunk just read is the last one if the
        // device is at its end.
        m_readingFinished = m_data->atEnd();
        std::swap(m_readBuffer, m_hashBuffer);
        // After a whole read, the swapped-in buffer has no capacity. Without this, a device that
        // is not yet at its end would be read with a size of zero and make no progress.
        if (m_readBuffer.capacity() < m_hashBuffer.capacity()) {
            m_readBuffer.reserve(m_hashBuffer.capacity());
        }
        // Without processors, the last (empty) cycle still has to end: the reader ends it.
        const bool readAgain = !m_readingFinished || m_processors.empty();
        // The full count must be set before any task starts; a quick task could otherwise bring it
        // to zero while others are still to be started.
        m_pending = int(m_processors.size()) + (readAgain ? 1 : 0);
        if (readAgain) {
            QThreadPool::globalInstance()->start(&m_reader, 0);
        }
        for (auto &processor : m_processors) {
            // The processors belong to m_processors and run once per chunk, so the pool must not
            // delete them.
            processor->setAutoDelete(false);
            QThreadPool::globalInstance()->start(processor.get(), 0);
        }
    }

    bool m_failed = false;
    bool m_readingFinished = false;
    std::unique_ptr<QIODevice> m_data;
    std::vector<char> m_readBuffer;
    std::vector<char> m_hashBuffer;
    // Tasks of the current cycle that have not finished. Its atomic decrement also makes the
    // buffers and flags written by one task visible to the thread that runs finishCycle().
    std::atomic<int> m_pending {0};
    std::vector<std::unique_ptr<HashProcessor>> m_processors;
    BufferReader m_reader;
    std::function<void(HashingResult)> m_reportResult;
    std::function<bool()> m_isCancelled;
};

void BufferReader::run()
{
    m_generator->read();
}

void HashProcessor::run()
{
    m_generator->hashWith(*m_digest);
    m_generator->taskDone();
}

// Wraps a result that is known at once in a finished future. The shared pointer is needed because
// the results own their device and so cannot be copied.
template<typename T> QFuture<std::shared_ptr<T>> readyFuture(T &&value)
{
    QFutureInterface<std::shared_ptr<T>> interface;
    interface.reportStarted();
    interface.reportResult(std::make_shared<T>(std::move(value)));
    interface.reportFinished();
    return interface.future();
}

// How the futures are finished: the one result, then the end.
template<typename T> auto reporter(QFutureInterface<std::shared_ptr<T>> interface)
{
    // Copies of the interface share one state, so the callback can be copied into a std::function
    // and still finish the future handed to the caller.
    return [interface](T result) mutable {
        interface.reportResult(std::make_shared<T>(std::move(result)));
        interface.reportFinished();
    };
}

} // namespace

HashingResult calculateHashesSync(std::unique_ptr<QIODevice> data,
                                  const std::vector<Algorithm> &algorithms)
{
    std::vector<KorviHash> hashes;
    hashes.reserve(algorithms.size());
    for (const auto algorithm : algorithms) {
        QCryptographicHash hash(algorithm);
        // Each algorithm reads the device again, so it is rewound first. A failed seek or read
        // ends the whole calculation, and digests already made are dropped.
        if (!data->seek(0) || !hash.addData(data.get())) {
            return HashingResult {KorviError::fromIoDevice(*data), std::move(data)};
        }
        hashes.push_back(hashOf(algorithm, hash.result()));
    }
    return HashingResult {std::move(hashes), std::move(data)};
}

// Checks the request, then picks the inline or the background path. Each early exit reports an
// error and gives the device back through the result.
void runHashCalculation(std::unique_ptr<QIODevice> data,
                        const std::vector<Korvi::HashAlgorithm> &algorithms,
                        std::function<void(HashingResult)> reportResult,
                        std::function<bool()> isCancelled)
{
    std::vector<Algorithm> qtAlgorithms;
    qtAlgorithms.reserve(algorithms.size());
    for (const auto algorithm : algorithms) {
        const auto qt = toQt(algorithm);
        if (!qt) {
            const auto name = enumToString(algorithm);
            // Unknown has an empty name, so its number is shown instead: "Unsupported hash
            // algorithm: 0".
            reportResult(HashingResult {
                KorviError {u"Unsupported hash algorithm: %1"_s.arg(
                                name.isEmpty() ? QString::number(uint32_t(algorithm)) : name.toString()),
                            {}},
                std::move(data)});
            return;
        }
        qtAlgorithms.push_back(*qt);
    }
    if (!data || !data->isOpen() || !data->isReadable()) {
        reportResult(HashingResult {KorviError {u"Input data is not opened for reading."_s, {}},
                                    std::move(data)});
        return;
    }
    // A sequential device looks at its end whenever nothing is buffered: a digest of it would
    // cover only what had arrived.
    if (data->isSequential()) {
        reportResult(HashingResult {KorviError {u"Hashing needs a random-access device."_s, {}},
                                    std::move(data)});
        return;
    }
    // Pool threads read the device.
    data->setParent(nullptr);
    // An object with a parent cannot change threads, hence the order. With no thread of its own,
    // the device can be used by whichever pool thread runs the reader and be adopted later by the
    // receiver's thread.
    data->moveToThread(nullptr);
    const auto size = data->size();
    // The limit covers the total work, size times algorithms: 16384 bytes with two algorithms make
    // 32768 and stay inline, while one byte more goes to the pool.
    if (size >= 0 && quint64(size) * algorithms.size() <= InlineLimit) {
        reportResult(calculateHashesSync(std::move(data), qtAlgorithms));
        return;
    }
    // Not leaked: the generator owns itself and calls deleteLater() after its report, which needs
    // a running event loop on this thread.
    new HashGenerator(std::move(data), qtAlgorithms, std::move(reportResult),
                      std::move(isCancelled));
}

QFuture<std::shared_ptr<HashingResult>> calculateHashes(std::unique_ptr<QIODevice> data,
                                                        std::vector<Korvi::HashAlgorithm> algorithms)
{
    QFutureInterface<std::shared_ptr<HashingResult>> interface;
    auto future = interface.future();
    // The future was taken before this call, since the inline path and the error exits finish it
    // before returning.
    runHashCalculation(std::move(data), algorithms, reporter<HashingResult>(interface),
                       [interface] { return interface.isCanceled(); });
    return future;
}

QFuture<std::shared_ptr<HashVerificationResult>> verifyHashes(std::unique_ptr<QIODevice> data,
                                                              std::vector<KorviHash> hashes)
{
    // An empty digest could never match, and weak ones prove too little, so both are dropped
    // before the choice.
    std::erase_if(hashes, [](const KorviHash &hash) {
        return hash.hash().isEmpty() || !isStrongHashAlgorithm(hash.algorithm());
    });
    if (hashes.empty()) {
        return readyFuture(HashVerificationResult {HashVerificationResult::NoStrongHashes(),
                                                   std::move(data)});
    }
    // With SHA-256 (rank 7) and BLAKE2b-256 (rank 11), only BLAKE2b-256 is checked. Among equal
    // ranks the first in the list wins, so a second, differing digest of the same algorithm is
    // ignored.
    const auto strongest = *std::max_element(hashes.cbegin(), hashes.cend(),
                                             [](const KorviHash &a, const KorviHash &b) {
                                                 return hashPriority(a.algorithm())
                                                     < hashPriority(b.algorithm());
                                             });
    QFutureInterface<std::shared_ptr<HashVerificationResult>> interface;
    auto future = interface.future();
    auto report = reporter<HashVerificationResult>(interface);
    const auto expected = strongest.hash();
    runHashCalculation(
        std::move(data), {strongest.algorithm()},
        [report, expected](HashingResult result) mutable {
            HashVerificationResult verification;
            verification.data = std::move(result.data);
            if (auto *hashes = std::get_if<std::vector<KorviHash>>(&result.result)) {
                // front() exists because exactly one algorithm was requested and a success holds
                // one digest per algorithm.
                if (hashes->front().hash() == expected) {
                    verification.result = HashVerificationResult::Verified();
                } else {
                    verification.result = HashVerificationResult::NotMatching();
                }
            } else if (std::holds_alternative<Korvi::Cancelled>(result.result)) {
                verification.result = Korvi::Cancelled();
            } else {
                verification.result = std::get<KorviError>(std::move(result.result));
            }
            report(std::move(verification));
        },
        [interface] { return interface.isCanceled(); });
    return future;
}

} // namespace Korvi::Private

#include "korvihashing.moc"
