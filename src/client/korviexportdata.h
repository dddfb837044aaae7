// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvierror.h"
#include "korviglobal.h"

#include <QSharedDataPointer>
#include <QString>
#include <QStringView>

#include <any>
#include <typeindex>
#include <unordered_map>
#include <variant>

class KorviExportDataPrivate;
class QDomElement;
class QXmlStreamWriter;

// The in-memory form of an account export: the account's bare JID and one value per kind of
// contributed data (the roster, the own vCard, joined channels, an application's own data), each
// held in a std::any and keyed by its type. It reads and writes itself as the document
// "account-data" in "org.korvi.export", one child element per value.
//
// Which element belongs to which type is not known here: every contributor registers its type
// with a parse and a serialize function and its element's tag name and namespace
// (registerExtensionInternal()). The registry is shared by all threads of the process, so a
// document can be read or written on any thread. Implicitly shared.
class KORVICORE_EXPORT KorviExportData
{
public:
    // Reads one child element into a value, or fails.
    using ParseFunction = std::variant<std::any, KorviError> (*)(const QDomElement &);
    // Writes one value as one child element, with its namespace.
    using SerializeFunction = void (*)(const std::any &, QXmlStreamWriter &);

    // An empty account JID and no values.
    KorviExportData();
    KorviExportData(const KorviExportData &);
    // The source is left without data: only assigning to it and destroying it are valid.
    KorviExportData(KorviExportData &&) noexcept;
    ~KorviExportData();
    KorviExportData &operator=(const KorviExportData &);
    KorviExportData &operator=(KorviExportData &&) noexcept;

    // The bare JID of the exported account.
    const QString &accountJid() const;
    void setAccountJid(const QString &accountJid);

    // All values, keyed by the type they hold.
    const std::unordered_map<std::type_index, std::any> &extensions() const;
    // Stores the value under the type it holds unless a value of that type is already there (the
    // first one stays). An empty std::any is stored under void.
    void setExtension(std::any value);

    // Reads a document: the element must be "account-data" in "org.korvi.export" ("Invalid XML
    // document provided." otherwise). Children of unregistered kinds are skipped; of two children
    // of one kind the first wins; a child whose parse function fails makes its error the result.
    static std::variant<KorviExportData, KorviError> fromDom(const QDomElement &element);
    // Writes a complete document (declaration included) on a writer that is not inside another
    // document: the values of registered types, ordered by namespace, then tag name.
    void toXml(QXmlStreamWriter *writer) const;

    // Registers a data type. The first registration of a type, and of a (tag name, namespace)
    // pair, wins; registering again changes nothing. Thread-safe.
    static void registerExtensionInternal(std::type_index type, ParseFunction parse,
                                          SerializeFunction serialize, QStringView tagName,
                                          QStringView xmlns);
    // Whether a serialize function is registered for the type.
    static bool isExtensionRegistered(std::type_index type);

private:
    QSharedDataPointer<KorviExportDataPrivate> d;
};
