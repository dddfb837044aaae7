// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviOutOfBandUrlPrivate;

// An out-of-band URL of a message (XEP-0066 "x" element in "jabber:x:oob"): a link to data that
// is fetched elsewhere, typically an uploaded file, with an optional description.
class KORVICORE_EXPORT KorviOutOfBandUrl
{
public:
    static constexpr KorviXmlTag XmlTag = {u"x", u"jabber:x:oob"};

    KorviOutOfBandUrl();
    KorviOutOfBandUrl(const KorviOutOfBandUrl &);
    KorviOutOfBandUrl(KorviOutOfBandUrl &&) noexcept;
    ~KorviOutOfBandUrl();
    KorviOutOfBandUrl &operator=(const KorviOutOfBandUrl &);
    KorviOutOfBandUrl &operator=(KorviOutOfBandUrl &&) noexcept;

    const QString &url() const;
    void setUrl(const QString &url);

    // An empty optional means no description; an empty string is a description that is empty.
    const std::optional<QString> &description() const;
    void setDescription(const std::optional<QString> &description);

    // Reads the "url" and "desc" children; the caller checks the element's name. Always true.
    bool parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviOutOfBandUrlPrivate> d;
};
