// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QString>

#include <memory>

class QFile;

namespace Korvi::Private {

// Where a received file is written until it is complete: a new file beside the target under a
// temporary name, moved into the target's place only by commit(), as QSaveFile does. Until then a
// file at the target stays as it was, and a transfer that fails leaves nothing behind. A target
// that exists and is no regular file (a device such as /dev/full, a pipe) has nothing to replace
// and is written directly. A symbolic link at the target is followed: the file it points to is
// replaced, the link stays.
class PartFile
{
public:
    explicit PartFile(const QString &target);
    // Removes the temporary file unless it was committed.
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    // The file to write, open for writing; null, with errorString(), when it cannot be created.
    std::unique_ptr<QFile> open();
    // Moves the written (and closed) file into place. False, with errorString(), when that fails;
    // the temporary file is removed then.
    bool commit();
    // Removes the temporary file; a target written directly stays.
    void discard();

    // The file that open() writes: the temporary one, or the target itself.
    QString path() const { return m_path; }
    QString errorString() const { return m_errorString; }

private:
    QString m_target;
    QString m_path;
    QString m_errorString;
    bool m_direct = false;
    bool m_done = false;
};

} // namespace Korvi::Private
