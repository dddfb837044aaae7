// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipartfile_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <filesystem>
#include <system_error>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Room for the prefix and the random part within the 255 bytes a file name may have.
constexpr qsizetype MaximumKeptNameBytes = 180;
// Further attempts are made only when a random name is already taken.
constexpr int CreateAttempts = 8;

// Shortens by UTF-16 units but measures in UTF-8 bytes: 100 letters of two bytes each (200 bytes)
// are cut to 90 letters, which are 180 bytes.
QString keptName(QString name)
{
    while (name.toUtf8().size() > MaximumKeptNameBytes) {
        name.chop(1);
    }
    return name;
}

} // namespace

PartFile::PartFile(const QString &target)
    : m_target(QFileInfo(target).absoluteFilePath())
{
    const QFileInfo info(m_target);
    // The link is resolved first because a rename onto its own path would replace the link instead
    // of the file behind it.
    if (info.isSymLink()) {
        m_target = info.symLinkTarget();
    }
    const QFileInfo resolved(m_target);
    // A target that does not exist yet is not direct: it gets a temporary file like a regular one.
    m_direct = resolved.exists() && !resolved.isFile();
}

PartFile::~PartFile()
{
    discard();
}

std::unique_ptr<QFile> PartFile::open()
{
    if (m_direct) {
        auto file = std::make_unique<QFile>(m_target);
        if (!file->open(QIODevice::WriteOnly)) {
            m_errorString = file->errorString();
            return {};
        }
        m_path = m_target;
        return file;
    }
    const QFileInfo target(m_target);
    const auto name = keptName(target.fileName());
    for (int attempt = 0; attempt < CreateAttempts; ++attempt) {
        // For "a.txt" and the random number 255 the name is ".a.txt.ff.part". It lies in the
        // target's directory, so that commit() only has to rename.
        const auto path = target.dir().filePath(
            u".%1.%2.part"_s.arg(name, QString::number(QRandomGenerator::global()->generate(), 16)));
        auto file = std::make_unique<QFile>(path);
        // NewOnly makes the open fail if the name exists, so a file of another transfer is not
        // overwritten.
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            m_path = path;
            return file;
        }
        m_errorString = file->errorString();
        // Only a name collision is worth another try; a missing directory or lacking permission
        // would fail under a new name too.
        if (file->error() != QFileDevice::OpenError || !QFile::exists(path)) {
            break;
        }
    }
    return {};
}

bool PartFile::commit()
{
    if (m_done || m_path.isEmpty()) {
        return !m_path.isEmpty();
    }
    // Set before the move, so that the destructor's discard() does nothing afterwards; the error
    // path below therefore removes the temporary file itself.
    m_done = true;
    if (m_direct) {
        return true;
    }
    // The replaced file keeps its permissions.
    if (const QFileInfo existing(m_target); existing.isFile()) {
        QFile::setPermissions(m_path, existing.permissions());
    }
    std::error_code error;
    // Unlike QFile::rename(), which refuses an existing target, this one replaces it.
    std::filesystem::rename(QFile::encodeName(m_path).toStdString(),
                            QFile::encodeName(m_target).toStdString(), error);
    if (error) {
        m_errorString = u"Could not move the received file to %1: %2"_s.arg(
            QDir::toNativeSeparators(m_target), QString::fromStdString(error.message()));
        QFile::remove(m_path);
        return false;
    }
    return true;
}

void PartFile::discard()
{
    if (m_done) {
        return;
    }
    m_done = true;
    if (!m_direct && !m_path.isEmpty()) {
        QFile::remove(m_path);
    }
}

} // namespace Korvi::Private
