// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArray>
#include <QDateTime>
#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviTransferFileInfoPrivate;

// The description of a file offered by stream initiation (the "file" element of XEP-0096).
class KORVICORE_EXPORT KorviTransferFileInfo
{
public:
    KorviTransferFileInfo();
    KorviTransferFileInfo(const KorviTransferFileInfo &);
    KorviTransferFileInfo(KorviTransferFileInfo &&) noexcept;
    ~KorviTransferFileInfo();
    KorviTransferFileInfo &operator=(const KorviTransferFileInfo &);
    KorviTransferFileInfo &operator=(KorviTransferFileInfo &&) noexcept;

    // The file's last modification time.
    QDateTime date() const;
    void setDate(const QDateTime &date);

    // The raw MD5 digest of the file's content.
    QByteArray hash() const;
    void setHash(const QByteArray &hash);

    // The file name without directories.
    QString name() const;
    void setName(const QString &name);

    // Free text from the sender.
    QString description() const;
    void setDescription(const QString &description);

    // The size in bytes; 0 means unknown.
    qint64 size() const;
    void setSize(qint64 size);

    // No date, description, hash or name, and size 0.
    bool isNull() const;

    // Reads the attributes and "desc" child of a "file" element. A name from a peer is reduced
    // to one path component: directories are stripped, ":", control characters and controls of
    // text direction become "_", and "", "." and ".." leave no name.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    // Compares size, hash and name only.
    bool operator==(const KorviTransferFileInfo &other) const;
    bool operator!=(const KorviTransferFileInfo &other) const { return !(*this == other); }

private:
    QSharedDataPointer<KorviTransferFileInfoPrivate> d;
};
