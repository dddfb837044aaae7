// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QUrl>

class QDomElement;
class QXmlStreamWriter;

// A plain HTTP(S) source of a shared file ("url-data" element of
// "http://jabber.org/protocol/url-data").
class KORVICORE_EXPORT KorviHttpFileSource
{
public:
    static constexpr KorviXmlTag XmlTag = {u"url-data", u"http://jabber.org/protocol/url-data"};

    KorviHttpFileSource() = default;
    explicit KorviHttpFileSource(const QUrl &url)
        : m_url(url)
    { }

    QUrl url() const { return m_url; }
    void setUrl(const QUrl &url) { m_url = url; }

    // Reads a "url-data" element; false for any other element. A missing "target" gives an
    // empty URL.
    bool parse(const QDomElement &element);
    // Writes the URL fully percent-encoded.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QUrl m_url;
};
