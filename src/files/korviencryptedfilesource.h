// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvicipher.h"
#include "korvihash.h"
#include "korvihttpfilesource.h"
#include "korvixmltag.h"

#include <QByteArray>
#include <QList>
#include <QSharedDataPointer>

class QDomElement;
class QXmlStreamWriter;
class KorviEncryptedFileSourcePrivate;

// An encrypted source of a shared file (XEP-0448 "encrypted" element of "urn:xmpp:esfs:0"): the
// cipher with its key and initialisation vector, digests of the encrypted file and where the
// encrypted file can be fetched.
class KORVICORE_EXPORT KorviEncryptedFileSource
{
public:
    static constexpr KorviXmlTag XmlTag = {u"encrypted", u"urn:xmpp:esfs:0"};

    KorviEncryptedFileSource();
    KorviEncryptedFileSource(const KorviEncryptedFileSource &);
    KorviEncryptedFileSource(KorviEncryptedFileSource &&) noexcept;
    ~KorviEncryptedFileSource();
    KorviEncryptedFileSource &operator=(const KorviEncryptedFileSource &);
    KorviEncryptedFileSource &operator=(KorviEncryptedFileSource &&) noexcept;

    Korvi::Cipher cipher() const;
    void setCipher(Korvi::Cipher cipher);

    // Raw key bytes.
    const QByteArray &key() const;
    void setKey(const QByteArray &key);

    // Raw initialisation vector bytes.
    const QByteArray &iv() const;
    void setIv(const QByteArray &iv);

    // Digests of the encrypted file.
    const QList<KorviHash> &hashes() const;
    void setHashes(const QList<KorviHash> &hashes);

    // Where the encrypted file can be fetched.
    const QList<KorviHttpFileSource> &httpSources() const;
    void setHttpSources(const QList<KorviHttpFileSource> &httpSources);

    // Reads an "encrypted" element (the caller checks its name). Returns false for an unknown
    // cipher and when "key", "iv" or "sources" is missing; fields read before stay set.
    bool parse(const QDomElement &element);
    // Throws std::out_of_range for a cipher outside the enumeration.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviEncryptedFileSourcePrivate> d;
};
