// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviencryptedfilesource.h"
#include "korvihttpfilesource.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class KorviFileSourcesAttachmentPrivate;

namespace Korvi::Private {
class XmlWriter;
}

// Further sources for a file announced earlier (XEP-0447 "sources" element of "urn:xmpp:sfs:0"),
// naming the id of the announcement they complete.
class KORVICORE_EXPORT KorviFileSourcesAttachment
{
public:
    KorviFileSourcesAttachment();
    KorviFileSourcesAttachment(const KorviFileSourcesAttachment &);
    KorviFileSourcesAttachment(KorviFileSourcesAttachment &&) noexcept;
    ~KorviFileSourcesAttachment();
    KorviFileSourcesAttachment &operator=(const KorviFileSourcesAttachment &);
    KorviFileSourcesAttachment &operator=(KorviFileSourcesAttachment &&) noexcept;

    // Id of the "file-sharing" element that these sources belong to.
    const QString &id() const;
    void setId(const QString &id);

    const QList<KorviHttpFileSource> &httpSources() const;
    void setHttpSources(const QList<KorviHttpFileSource> &httpSources);

    const QList<KorviEncryptedFileSource> &encryptedSources() const;
    void setEncryptedSources(const QList<KorviEncryptedFileSource> &encryptedSources);

    // The attachment of a "sources" element of "urn:xmpp:sfs:0"; nothing for any other element.
    // Sources that do not parse are left out.
    static std::optional<KorviFileSourcesAttachment> fromDom(const QDomElement &element);
    void toXml(Korvi::Private::XmlWriter &writer) const;

private:
    QSharedDataPointer<KorviFileSourcesAttachmentPrivate> d;
};
