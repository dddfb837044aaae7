// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvixmltag.h"

#include <QMap>
#include <QMimeType>
#include <QSharedDataPointer>
#include <QString>
#include <QUrl>

class KorviHttpUploadRequestIqPrivate;
class KorviHttpUploadSlotIqPrivate;

// The request for an HTTP upload slot (XEP-0363): the name, size and type of the file to store.
// The upload errors of XEP-0363 (file too large, retry later) travel in the stanza error.
class KORVICORE_EXPORT KorviHttpUploadRequestIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag = {u"request", u"urn:xmpp:http:upload:0"};

    // A get request with a fresh id, an empty name, size 0 and no content type.
    KorviHttpUploadRequestIq();
    KorviHttpUploadRequestIq(const KorviHttpUploadRequestIq &);
    KorviHttpUploadRequestIq(KorviHttpUploadRequestIq &&) noexcept;
    ~KorviHttpUploadRequestIq() override;
    KorviHttpUploadRequestIq &operator=(const KorviHttpUploadRequestIq &);
    KorviHttpUploadRequestIq &operator=(KorviHttpUploadRequestIq &&) noexcept;

    // The name under which the file is to be stored.
    QString fileName() const;
    void setFileName(const QString &fileName);

    // The file size in bytes.
    qint64 size() const;
    void setSize(qint64 size);

    // The file's type; an invalid type is not sent.
    QMimeType contentType() const;
    void setContentType(const QMimeType &type);

    // True when the first child element is "request" in "urn:xmpp:http:upload:0".
    static bool isHttpUploadRequestIq(const QDomElement &element);

    // A size that is not a number reads as 0; application/octet-stream and types unknown to the
    // MIME database are not kept.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviHttpUploadRequestIqPrivate> d;
};

// An HTTP upload slot (XEP-0363): where to PUT the file, with the request headers to send, and
// where it can be fetched with GET afterwards.
class KORVICORE_EXPORT KorviHttpUploadSlotIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag = {u"slot", u"urn:xmpp:http:upload:0"};

    // A get IQ with empty URLs and no headers.
    KorviHttpUploadSlotIq();
    KorviHttpUploadSlotIq(const KorviHttpUploadSlotIq &);
    KorviHttpUploadSlotIq(KorviHttpUploadSlotIq &&) noexcept;
    ~KorviHttpUploadSlotIq() override;
    KorviHttpUploadSlotIq &operator=(const KorviHttpUploadSlotIq &);
    KorviHttpUploadSlotIq &operator=(KorviHttpUploadSlotIq &&) noexcept;

    QUrl putUrl() const;
    void setPutUrl(const QUrl &url);

    QUrl getUrl() const;
    void setGetUrl(const QUrl &url);

    // The headers to send with the PUT, by name.
    QMap<QString, QString> putHeaders() const;
    // Keeps only the headers XEP-0363 allows, "Authorization", "Cookie" and "Expires" (exact
    // names), with line breaks removed from their values; a header whose value still holds
    // another control character is dropped, so that no value can add a header of its own.
    void setPutHeaders(const QMap<QString, QString> &headers);

    // True when the first child element is "slot" in "urn:xmpp:http:upload:0".
    static bool isHttpUploadSlotIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviHttpUploadSlotIqPrivate> d;
};
