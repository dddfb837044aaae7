// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidownloadtarget_p.h"

#include <QDir>
#include <QSaveFile>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Passes a download on to the caller's device and keeps account of it. Bytes go through
// writeData() to the output, and close() ends the output through closeTarget(). Both report
// trouble to fail(), which stores it in the shared record; whoever else holds the record can still
// read the count and the failure after the device is destroyed.
KorviError writeError(const QFileDevice &file)
{
    return KorviError {
        u"Could not write to %1: %2"_s.arg(QDir::toNativeSeparators(file.fileName()), file.errorString()),
        file.error()};
}

} // namespace

std::optional<KorviError> closeTarget(QIODevice &target)
{
    // Tested before QFileDevice, which QSaveFile derives from: a save file must not be closed
    // directly, it ends with commit().
    if (auto *saveFile = qobject_cast<QSaveFile *>(&target)) {
        if (!saveFile->flush()) {
            return writeError(*saveFile);
        }
        return std::nullopt;
    }
    if (auto *file = qobject_cast<QFileDevice *>(&target)) {
        // The outcome of the flush is kept because close() returns nothing; the error check
        // afterwards catches a failure of the closing itself.
        const bool flushed = file->flush();
        file->close();
        if (!flushed || file->error() != QFileDevice::NoError) {
            return writeError(*file);
        }
        return std::nullopt;
    }
    // A plain QIODevice gives no result for closing, so no error can be reported for it.
    target.close();
    return std::nullopt;
}

DownloadTarget::DownloadTarget(QIODevice *output, std::shared_ptr<DownloadRecord> record,
                               std::optional<quint64> limit)
    : m_output(output)
    , m_record(std::move(record))
    , m_limit(limit)
{
    // Writable as the output is.
    if (output && output->isWritable()) {
        QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    } else {
        // The device stays closed, so QIODevice turns writes away before writeData() and close()
        // does not touch the output.
        setErrorString(u"The output device is not open for writing."_s);
    }
}

DownloadTarget::~DownloadTarget()
{
    // Virtual calls in a destructor stop at this class, and the members are still alive here, so
    // the outcome of closing is recorded in time.
    close();
}

void DownloadTarget::close()
{
    // Makes a second call harmless: after an explicit close() the destructor does not close the
    // output again.
    if (!isOpen()) {
        return;
    }
    QIODevice::close();
    if (m_output && m_output->isOpen()) {
        if (auto error = closeTarget(*m_output)) {
            fail(std::move(*error));
        }
    }
}

qint64 DownloadTarget::writeData(const char *data, qint64 length)
{
    if (!m_output || !m_output->isWritable()) {
        fail(KorviError {u"The output device was closed before the end of the download."_s, {}});
        return -1;
    }
    // Checked for the whole block before any of it is written. With a limit of 100 and 90 bytes
    // written, a block of 10 passes, while one of 11 is refused and the output stays at 90.
    if (m_limit && m_record->written + quint64(length) > *m_limit) {
        fail(KorviError {u"The file is larger than announced."_s, {}});
        return -1;
    }
    qint64 done = 0;
    while (done < length) {
        const auto written = m_output->write(data + done, length - done);
        // Zero counts as a failure too; a device that takes nothing would otherwise keep this loop
        // running forever.
        if (written <= 0) {
            if (const auto *file = qobject_cast<const QFileDevice *>(m_output.data())) {
                fail(writeError(*file));
            } else {
                fail(KorviError::fromIoDevice(*m_output));
            }
            return -1;
        }
        done += written;
    }
    // Added only once the whole block is out, so the count moves in full blocks.
    m_record->written += quint64(length);
    return length;
}

void DownloadTarget::fail(KorviError error)
{
    setErrorString(error.description);
    // The first failure wins, since later ones, such as an error on closing, are often its
    // consequence. The error string above is set each time, before the error is moved from.
    if (!m_record->failure) {
        m_record->failure = std::move(error);
    }
}

} // namespace Korvi::Private
