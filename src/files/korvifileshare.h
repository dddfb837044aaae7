// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviencryptedfilesource.h"
#include "korvifilemetadata.h"
#include "korvihttpfilesource.h"
#include "korvixmltag.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <any>
#include <functional>
#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviFileSharePrivate;

// A shared file announced in a message (XEP-0447 "file-sharing" element of "urn:xmpp:sfs:0"): its
// metadata and the sources from which it can be fetched.
class KORVICORE_EXPORT KorviFileShare
{
public:
    static constexpr KorviXmlTag XmlTag = {u"file-sharing", u"urn:xmpp:sfs:0"};

    // How the sender wants the file to be shown.
    enum class Disposition {
        Inline,
        Attachment,
    };

    KorviFileShare();
    KorviFileShare(const KorviFileShare &);
    KorviFileShare(KorviFileShare &&) noexcept;
    ~KorviFileShare();
    KorviFileShare &operator=(const KorviFileShare &);
    KorviFileShare &operator=(KorviFileShare &&) noexcept;

    // The disposition, Inline when none is given.
    Disposition disposition() const;
    std::optional<Disposition> dispositionOpt() const;
    void setDisposition(std::optional<Disposition> disposition);

    // Id by which later "sources" elements refer to this announcement; empty when none.
    const QString &id() const;
    void setId(const QString &id);

    const KorviFileMetadata &metadata() const;
    void setMetadata(const KorviFileMetadata &metadata);

    const QList<KorviHttpFileSource> &httpSources() const;
    void setHttpSources(const QList<KorviHttpFileSource> &httpSources);

    const QList<KorviEncryptedFileSource> &encryptedSources() const;
    void setEncryptedSources(const QList<KorviEncryptedFileSource> &encryptedSources);
    // The same as setEncryptedSources(), under the name that callers of earlier versions use.
    void setEncryptedSourecs(const QList<KorviEncryptedFileSource> &encryptedSources)
    {
        setEncryptedSources(encryptedSources);
    }

    // Offers each source to the visitor, HTTP sources first, as a std::any holding a
    // KorviHttpFileSource or a KorviEncryptedFileSource; stops at the first call that returns
    // true.
    void visitSources(std::function<bool(const std::any &)> &&visitor) const;
    // Appends a source given as a std::any holding a KorviHttpFileSource or a
    // KorviEncryptedFileSource; anything else is ignored.
    void addSource(const std::any &source);

    // Reads a "file-sharing" element. Returns false for any other element and when the "file"
    // child is missing.
    bool parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviFileSharePrivate> d;
};
