// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"

#include <QIODevice>
#include <QPointer>

#include <memory>
#include <optional>

namespace Korvi::Private {

// Ends the writing to a download's target: a file is flushed and closed (a QSaveFile only
// flushed, its commit is its owner's), another device closed. The error when the bytes did not
// all reach it, as a full disk reports it at the flush; nothing when they did.
std::optional<KorviError> closeTarget(QIODevice &target);

// What went through a DownloadTarget: the bytes its output took, and the first failure.
struct DownloadRecord
{
    quint64 written = 0;
    std::optional<KorviError> failure;
};

// The device a provider writes a download into: it passes every byte on to the application's
// output, which stays the caller's, counts them, refuses more than `limit`, and records a write
// that fails and the outcome of closing the output. It may outlive the output; writes fail then.
class DownloadTarget : public QIODevice
{
    Q_OBJECT

public:
    DownloadTarget(QIODevice *output, std::shared_ptr<DownloadRecord> record,
                   std::optional<quint64> limit);
    ~DownloadTarget() override;

    bool isSequential() const override { return true; }
    // Closes the output (closeTarget()), recording a failure.
    void close() override;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override;

private:
    void fail(KorviError error);

    QPointer<QIODevice> m_output;
    std::shared_ptr<DownloadRecord> m_record;
    std::optional<quint64> m_limit;
};

} // namespace Korvi::Private
