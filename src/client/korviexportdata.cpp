// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviexportdata.h"

#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QXmlStreamWriter>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// Converts an account export between its XML document and a set of values keyed by C++ type.
// Contributors first register an element name with its parse and serialize functions in a registry
// for the whole process. fromDom() then picks a parser by tag name and namespace, while toXml()
// goes the other way and finds the value for each registered type. A type must therefore be
// registered before a document containing it is read or written, or its data is left out without
// an error.
constexpr QStringView ExportNs = u"org.korvi.export";

using XmlName = std::pair<QString, QString>;

// The data types of every contributor. Contributors register from their constructors, which may
// run on any thread, and documents are read and written wherever the application likes, so the
// registry is one for the process, behind a lock. The functions are called outside the lock.
struct Registry
{
    QMutex mutex;
    std::unordered_map<std::type_index, XmlName> names;
    QHash<XmlName, KorviExportData::ParseFunction> parsers;
    std::unordered_map<std::type_index, KorviExportData::SerializeFunction> serializers;
};

Registry &registry()
{
    // Created on first use, so contributors can register even during static initialization; the
    // language makes this first call thread-safe.
    static Registry instance;
    return instance;
}

KorviExportData::ParseFunction parserFor(const QString &tagName, const QString &xmlns)
{
    auto &r = registry();
    const QMutexLocker locker(&r.mutex);
    // The null result for an unknown element is what makes fromDom() skip it.
    return r.parsers.value(XmlName {tagName, xmlns}, nullptr);
}

// A copy of one registry entry, so that toXml() can call the serializer after the lock has been
// released.
struct Writer
{
    XmlName name;
    std::type_index type;
    KorviExportData::SerializeFunction serialize;
};

// The registered types with a serializer, ordered by namespace, then tag name.
std::vector<Writer> sortedWriters()
{
    std::vector<Writer> writers;
    {
        auto &r = registry();
        const QMutexLocker locker(&r.mutex);
        writers.reserve(r.names.size());
        for (const auto &[type, name] : r.names) {
            // A type registered without a serializer has a name but no entry here, and is left out
            // of the document.
            if (const auto it = r.serializers.find(type); it != r.serializers.end()) {
                writers.push_back(Writer {name, type, it->second});
            }
        }
    }
    // The hash map has no dependable order, so sorting keeps the output order stable. The
    // namespace decides first: tag "b" in "urn:a" comes before tag "a" in "urn:b".
    std::stable_sort(writers.begin(), writers.end(), [](const Writer &a, const Writer &b) {
        return std::tie(a.name.second, a.name.first) < std::tie(b.name.second, b.name.first);
    });
    return writers;
}

} // namespace

class KorviExportDataPrivate : public QSharedData
{
public:
    QString accountJid;
    std::unordered_map<std::type_index, std::any> extensions;
};

KorviExportData::KorviExportData()
    : d(new KorviExportDataPrivate)
{ }

KorviExportData::KorviExportData(const KorviExportData &) = default;
KorviExportData::KorviExportData(KorviExportData &&) noexcept = default;
KorviExportData::~KorviExportData() = default;
KorviExportData &KorviExportData::operator=(const KorviExportData &) = default;
KorviExportData &KorviExportData::operator=(KorviExportData &&) noexcept = default;

const QString &KorviExportData::accountJid() const
{
    return d->accountJid;
}

void KorviExportData::setAccountJid(const QString &accountJid)
{
    d->accountJid = accountJid;
}

const std::unordered_map<std::type_index, std::any> &KorviExportData::extensions() const
{
    return d->extensions;
}

void KorviExportData::setExtension(std::any value)
{
    // The key is read before the value is handed over, because a moved-from std::any no longer
    // reliably tells its type.
    const std::type_index type(value.type());
    d->extensions.try_emplace(type, std::move(value));
}

std::variant<KorviExportData, KorviError> KorviExportData::fromDom(const QDomElement &element)
{
    if (element.tagName() != u"account-data" || element.namespaceURI() != ExportNs) {
        return KorviError {u"Invalid XML document provided."_s, {}};
    }
    KorviExportData data;
    data.setAccountJid(element.attribute(u"jid"_s));
    for (auto child = Korvi::Private::firstChildElement(element); !child.isNull();
         child = Korvi::Private::nextSiblingElement(child)) {
        const auto parse = parserFor(child.tagName(), child.namespaceURI());
        if (!parse) {
            continue;
        }
        auto result = parse(child);
        // One failing child ends the whole read, and the values collected so far are dropped with
        // `data`.
        if (auto *error = std::get_if<KorviError>(&result)) {
            return std::move(*error);
        }
        // The value is filed under the type it actually holds, not the one registered for the
        // element. The two must match, or toXml() will not find the value again.
        data.setExtension(std::get<std::any>(std::move(result)));
    }
    return data;
}

void KorviExportData::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    writer->writeStartDocument();
    w.writeStartElement(u"account-data", ExportNs);
    w.writeAttribute(u"jid", d->accountJid);
    for (const auto &entry : sortedWriters()) {
        // The loop runs over the registered types, not the stored values, so a value whose type
        // has no serializer is not written.
        if (const auto it = d->extensions.find(entry.type); it != d->extensions.end()) {
            entry.serialize(it->second, *writer);
        }
    }
    w.writeEndElement();
    writer->writeEndDocument();
}

void KorviExportData::registerExtensionInternal(std::type_index type, ParseFunction parse,
                                                SerializeFunction serialize, QStringView tagName,
                                                QStringView xmlns)
{
    auto &r = registry();
    const QMutexLocker locker(&r.mutex);
    XmlName name {tagName.toString(), xmlns.toString()};
    // The three tables are filled independently. A type registered first without a serializer and
    // later with one keeps its first name and gains the serializer.
    r.names.try_emplace(type, name);
    if (parse && !r.parsers.contains(name)) {
        r.parsers.insert(name, parse);
    }
    if (serialize) {
        r.serializers.try_emplace(type, serialize);
    }
}

bool KorviExportData::isExtensionRegistered(std::type_index type)
{
    auto &r = registry();
    const QMutexLocker locker(&r.mutex);
    // A type registered with only a parse function gives false, because such values can be read
    // but not written.
    return r.serializers.contains(type);
}
