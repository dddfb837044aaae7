// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QString>
#include <QStringView>

#include <utility>

// The (tag name, namespace) pair of an XML element. Element classes carry one as their static
// `XmlTag` member (IQ classes as `PayloadXmlTag`, the pair of their payload child); recognisers
// compare it with the pair of a DOM element, for example
// `Korvi::Private::elementXmlTag(element) == KorviFoo::XmlTag`.
struct KorviXmlTag
{
    // Zero-terminated UTF-16 literal, e.g. u"query".
    const char16_t *tag;
    // Namespace URI, e.g. u"jabber:iq:version".
    QStringView xmlns;

    // True when both the tag name and the namespace are equal.
    friend bool operator==(const KorviXmlTag &xmlTag, const std::pair<QString, QString> &pair)
    {
        return QStringView(xmlTag.tag) == pair.first && xmlTag.xmlns == pair.second;
    }
    friend bool operator==(const KorviXmlTag &a, const KorviXmlTag &b)
    {
        return QStringView(a.tag) == QStringView(b.tag) && a.xmlns == b.xmlns;
    }
};
