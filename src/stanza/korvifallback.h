// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <cstdint>
#include <optional>

class QDomElement;
class QXmlStreamWriter;

class KorviFallbackPrivate;

// A fallback marker (XEP-0428, "fallback" in "urn:xmpp:fallback:0"): which parts of a message's
// body or subject are only there for receivers that do not understand the payload of namespace
// forNamespace(), for example the quoted lines above a reply or the "this message is encrypted"
// body of an encrypted message.
class KORVICORE_EXPORT KorviFallback
{
public:
    static constexpr KorviXmlTag XmlTag = {u"fallback", u"urn:xmpp:fallback:0"};

    // The message text a reference points into.
    enum Element {
        Body,
        Subject,
    };

    // The half-open range [start, end) of the element's text, in UTF-16 code units.
    struct Range
    {
        uint32_t start = 0;
        uint32_t end = 0;

        bool operator==(const Range &) const = default;
    };

    // A part of the body or subject that is fallback text; without a range the whole element.
    struct Reference
    {
        Element element = Body;
        std::optional<Range> range;

        bool operator==(const Reference &) const = default;
    };

    KorviFallback(const QString &forNamespace = {}, const QList<Reference> &references = {});
    KorviFallback(const KorviFallback &);
    KorviFallback(KorviFallback &&) noexcept;
    ~KorviFallback();
    KorviFallback &operator=(const KorviFallback &);
    KorviFallback &operator=(KorviFallback &&) noexcept;

    // The namespace of the payload the text stands in for; empty when not given.
    const QString &forNamespace() const;
    void setForNamespace(const QString &forNamespace);

    // In document order.
    const QList<Reference> &references() const;
    void setReferences(const QList<Reference> &references);

    // Reads a "fallback" element; nothing for any other element. References of other elements
    // than "body" and "subject" are skipped; a reference has a range only when both "start" and
    // "end" are unsigned 32-bit numbers.
    static std::optional<KorviFallback> fromDom(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviFallbackPrivate> d;
};

Q_DECLARE_TYPEINFO(KorviFallback, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(KorviFallback::Reference, Q_RELOCATABLE_TYPE);
