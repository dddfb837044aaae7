// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicredentials.h"

#include "korvicredentials_p.h"
#include "korvixmlwriter_p.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Stores account credentials as a small XML element and restores them from it. Reading fills a
// fresh object child by child, and writing uses the same element name and namespace, so fromXml()
// accepts what toXml() wrote. Comparison looks at the one field that is serialized.
constexpr QStringView CredentialsNamespace = u"org.korvi.credentials";

} // namespace

KorviCredentials::KorviCredentials()
    : d(new KorviCredentialsPrivate)
{ }

KorviCredentials::KorviCredentials(const KorviCredentials &) = default;
KorviCredentials::KorviCredentials(KorviCredentials &&) = default;
KorviCredentials::~KorviCredentials() = default;
KorviCredentials &KorviCredentials::operator=(const KorviCredentials &) = default;
KorviCredentials &KorviCredentials::operator=(KorviCredentials &&) = default;

std::optional<KorviCredentials> KorviCredentials::fromXml(QXmlStreamReader &reader)
{
    if (!reader.isStartElement() || reader.name() != u"credentials"
        || reader.namespaceUri() != CredentialsNamespace) {
        return std::nullopt;
    }

    KorviCredentials credentials;
    while (reader.readNextStartElement()) {
        if (reader.name() == u"ht-token") {
            // A token that cannot be read leaves the value found before it, and of two readable
            // ones the last wins. HtToken::fromXml() has to leave the reader inside the token
            // element, because the skip below runs for every child.
            if (auto token = HtToken::fromXml(reader)) {
                credentials.d->data.htToken = std::move(*token);
            }
        }
        // Step over the child, so that the reader ends after the credentials element.
        reader.skipCurrentElement();
    }
    return credentials;
}

void KorviCredentials::toXml(QXmlStreamWriter &writer) const
{
    XmlWriter w(&writer);
    w.writeStartElement(u"credentials", CredentialsNamespace);
    if (d->data.htToken) {
        d->data.htToken->toXml(w);
    }
    writer.writeEndElement();
}

bool KorviCredentials::operator==(const KorviCredentials &other) const
{
    // Two objects without a token are equal, whatever else their data holds.
    return d->data.htToken == other.d->data.htToken;
}
