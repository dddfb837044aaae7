// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QSharedDataPointer>
#include <QString>

class KorviBitsOfBinaryContentIdPrivate;

// The content id of XEP-0231 bits of binary: the hash of the data with the name of its algorithm,
// written as "sha1+<hex>@bob.xmpp.org" (or, as a URL, with "cid:" in front).
class KORVICORE_EXPORT KorviBitsOfBinaryContentId
{
public:
    KorviBitsOfBinaryContentId();
    KorviBitsOfBinaryContentId(const KorviBitsOfBinaryContentId &);
    KorviBitsOfBinaryContentId(KorviBitsOfBinaryContentId &&) noexcept;
    ~KorviBitsOfBinaryContentId();
    KorviBitsOfBinaryContentId &operator=(const KorviBitsOfBinaryContentId &);
    KorviBitsOfBinaryContentId &operator=(KorviBitsOfBinaryContentId &&) noexcept;

    // Reads a bare content id; anything malformed gives an invalid default id.
    static KorviBitsOfBinaryContentId fromContentId(const QString &input);
    // Reads a content id in "cid:" URL form; anything else gives an invalid default id.
    static KorviBitsOfBinaryContentId fromCidUrl(const QString &input);

    // The bare content id; an empty string when the id is not valid.
    QString toContentId() const;
    // The content id in "cid:" URL form; an empty string when the id is not valid.
    QString toCidUrl() const;

    QCryptographicHash::Algorithm algorithm() const;
    void setAlgorithm(QCryptographicHash::Algorithm algorithm);

    QByteArray hash() const;
    void setHash(const QByteArray &hash);

    // The hash is not empty, its algorithm has a content-id name and the length fits it.
    bool isValid() const;

    // A quick check of the form only: the bits-of-binary suffix and a "+", and with checkIsCidUrl
    // also the "cid:" prefix.
    static bool isBitsOfBinaryContentId(const QString &input, bool checkIsCidUrl = false);

    bool operator==(const KorviBitsOfBinaryContentId &other) const;
    bool operator!=(const KorviBitsOfBinaryContentId &other) const { return !(*this == other); }

private:
    QSharedDataPointer<KorviBitsOfBinaryContentIdPrivate> d;
};
