// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixaccountdata_p.h"

#include "korvidom_p.h"
#include "korviexportdata_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Reads and writes the list of joined MIX channels for an account export. registerMixExportElement
// hands parser and serializer to the export registry as one pair, under the same tag and namespace
// that the parser checks again itself.
constexpr QStringView ExportNs = u"org.korvi.export";
constexpr QStringView ExportTag = u"mix";

} // namespace

std::variant<MixData, KorviError> parseMixData(const QDomElement &element)
{
    if (element.tagName() != ExportTag || element.namespaceURI() != ExportNs) {
        return KorviError {u"Invalid element."_s, {}};
    }
    MixData data;
    for (auto item = firstChildElement(element, u"item", ExportNs); !item.isNull();
         item = nextSiblingElement(item, u"item", ExportNs)) {
        data.items.append({item.attribute(u"jid"_s), item.attribute(u"nick"_s)});
    }
    return data;
}

void serializeMixData(const MixData &data, QXmlStreamWriter &writer)
{
    XmlWriter w(&writer);
    // Writes the tag without a namespace, while parseMixData insists on ExportNs. The element
    // therefore reads back only where the surrounding document makes that namespace the default.
    w.writeStartElement(ExportTag);
    for (const auto &item : data.items) {
        w.writeStartElement(u"item");
        writeOptionalAttribute(w, u"jid", item.jid);
        writeOptionalAttribute(w, u"nick", item.nick);
        w.writeEndElement();
    }
    w.writeEndElement();
}

void registerMixExportElement()
{
    registerExportElement<MixData, parseMixData, serializeMixData>(ExportTag, ExportNs);
}

} // namespace Korvi::Private
