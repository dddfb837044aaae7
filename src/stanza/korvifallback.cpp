// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvifallback.h"

#include "korvidom_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Describes which parts of a stanza's body or subject are fallback text for a given namespace, and
// converts this from and to XML. fromDom() builds a complete object or returns nothing when the
// element is a different one; toXml() writes the references in list order. The data is implicitly
// shared, so a setter detaches from other copies first.
class KorviFallbackPrivate : public QSharedData
{
public:
    QString forNamespace;
    QList<KorviFallback::Reference> references;
};

KorviFallback::KorviFallback(const QString &forNamespace, const QList<Reference> &references)
    : d(new KorviFallbackPrivate)
{
    d->forNamespace = forNamespace;
    d->references = references;
}

KorviFallback::KorviFallback(const KorviFallback &) = default;
KorviFallback::KorviFallback(KorviFallback &&) noexcept = default;
KorviFallback::~KorviFallback() = default;
KorviFallback &KorviFallback::operator=(const KorviFallback &) = default;
KorviFallback &KorviFallback::operator=(KorviFallback &&) noexcept = default;

// The reference points into the shared block, so it must not be used after this object is changed
// or destroyed.
const QString &KorviFallback::forNamespace() const
{
    return d->forNamespace;
}

void KorviFallback::setForNamespace(const QString &forNamespace)
{
    d->forNamespace = forNamespace;
}

const QList<KorviFallback::Reference> &KorviFallback::references() const
{
    return d->references;
}

void KorviFallback::setReferences(const QList<Reference> &references)
{
    d->references = references;
}

std::optional<KorviFallback> KorviFallback::fromDom(const QDomElement &element)
{
    using Korvi::Private::parseInt;

    if (element.tagName() != QStringView(XmlTag.tag) || element.namespaceURI() != XmlTag.xmlns) {
        return std::nullopt;
    }

    QList<Reference> references;
    // No tag name is given because both "body" and "subject" are wanted, and one loop keeps them
    // in document order.
    for (auto child = Korvi::Private::firstChildElement(element, {}, XmlTag.xmlns); !child.isNull();
         child = Korvi::Private::nextSiblingElement(child, {}, XmlTag.xmlns)) {
        Element which;
        if (const auto tag = child.tagName(); tag == u"body") {
            which = Body;
        } else if (tag == u"subject") {
            which = Subject;
        } else {
            // An unknown element is skipped and does not make the whole fallback fail.
            continue;
        }
        std::optional<Range> range;
        const auto start = parseInt<uint32_t>(child.attribute(u"start"_s));
        const auto end = parseInt<uint32_t>(child.attribute(u"end"_s));
        // A range needs both bounds: start="0" with end="12" gives {0, 12}, while start="0" alone
        // gives a reference without a range.
        if (start && end) {
            range = Range {*start, *end};
        }
        references.append(Reference {which, range});
    }
    return KorviFallback(element.attribute(u"for"_s), references);
}

void KorviFallback::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;

    XmlWriter w(writer);
    w.writeStartElement(XmlTag.tag, XmlTag.xmlns);
    writeOptionalAttribute(w, u"for", d->forNamespace);
    for (const auto &reference : std::as_const(d->references)) {
        // Whatever is not Body is written as "subject", so a further kind of element would need a
        // branch here and in fromDom().
        w.writeStartElement(reference.element == Body ? u"body" : u"subject");
        // A reference without a range gets neither attribute, and fromDom() reads it back without
        // one.
        if (reference.range) {
            w.write(Attribute {u"start", reference.range->start},
                    Attribute {u"end", reference.range->end});
        }
        w.writeEndElement();
    }
    w.writeEndElement();
}
