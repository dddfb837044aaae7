// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korvihash.h"

#include <QCryptographicHash>
#include <QFuture>
#include <QIODevice>

#include <functional>
#include <memory>
#include <variant>
#include <vector>

// Digests of whole devices (XEP-0300) for file sharing, and the check of a download against the
// digests that came with it. Small inputs are hashed at once on the calling thread; larger ones
// on Qt's global thread pool, one reader and one task per algorithm overlapping, so that the
// digests of one file are computed in parallel. Every outcome hands the device back.
namespace Korvi::Private {

struct HashingResult
{
    // One digest per requested algorithm, in the order of the request.
    std::variant<std::vector<KorviHash>, Korvi::Cancelled, KorviError> result;
    std::unique_ptr<QIODevice> data;
};

struct HashVerificationResult
{
    // The expected digests hold no strong one: nothing was checked.
    struct NoStrongHashes
    { };
    struct NotMatching
    { };
    struct Verified
    { };

    std::variant<NoStrongHashes, NotMatching, Verified, Korvi::Cancelled, KorviError> result;
    std::unique_ptr<QIODevice> data;
};

// The digests of the whole device, which must be open for reading and random-access (a sequential
// device fails with "Hashing needs a random-access device."). Algorithms without a digest of
// their own here (Unknown, Md2, Shake128, Shake256) fail the calculation. Cancelling the future
// stops a background calculation at the end of its current chunk.
KORVICORE_EXPORT QFuture<std::shared_ptr<HashingResult>>
calculateHashes(std::unique_ptr<QIODevice> data, std::vector<Korvi::HashAlgorithm> algorithms);

// Checks the device against the most preferred strong digest of `hashes` alone; without a strong
// digest the device is not read.
KORVICORE_EXPORT QFuture<std::shared_ptr<HashVerificationResult>>
verifyHashes(std::unique_ptr<QIODevice> data, std::vector<KorviHash> hashes);

// Starts a calculation and reports it exactly once, before returning or later from a pool thread.
void runHashCalculation(std::unique_ptr<QIODevice> data,
                        const std::vector<Korvi::HashAlgorithm> &algorithms,
                        std::function<void(HashingResult)> reportResult,
                        std::function<bool()> isCancelled);

// The inline path: each algorithm over the whole device from its start.
HashingResult calculateHashesSync(std::unique_ptr<QIODevice> data,
                                  const std::vector<QCryptographicHash::Algorithm> &algorithms);

} // namespace Korvi::Private
