// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korviexportdata.h"
#include "korvitask.h"

#include <any>
#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>

class KorviAccountMigrationManagerPrivate;

namespace Korvi::Private {

// The result of a typed export, with its value in a std::any.
template<typename T>
KorviTask<std::variant<std::any, KorviError>>
exportResultToAny(KorviTask<std::variant<T, KorviError>> task)
{
    auto result = co_await task;
    if (auto *value = std::get_if<T>(&result)) {
        co_return std::variant<std::any, KorviError>(std::in_place_index<0>, std::move(*value));
    }
    co_return std::variant<std::any, KorviError>(std::in_place_index<1>,
                                                 std::get<KorviError>(std::move(result)));
}

} // namespace Korvi::Private

// Exports everything the library knows how to move about an account (the roster, the own vCard,
// joined channels, and whatever an application contributes) into one KorviExportData, and
// imports such data, for instance into another account.
//
// It knows no data of its own: a contributing manager registers its data type with KorviExportData
// from its constructor and its export and import functions here from its onRegistered(), when
// the client already holds this manager (so the migration manager is added first), and removes
// them in onUnregistered(). All contributors run at once; the first error ends the call.
class KORVICORE_EXPORT KorviAccountMigrationManager : public KorviClientExtension
{
    Q_OBJECT

public:
    using ImportFunction
        = std::function<KorviTask<std::variant<Korvi::Success, KorviError>>(std::any)>;
    using ExportFunction = std::function<KorviTask<std::variant<std::any, KorviError>>()>;

    KorviAccountMigrationManager();
    ~KorviAccountMigrationManager() override;

    // The data of every registered contributor, under the bare JID of the client's account: the
    // collected data when the last one has finished, or the first error that one reports (then
    // the others' results are dropped). Only while registered with a client.
    KorviTask<std::variant<KorviExportData, KorviError>> exportData();
    // Hands every value of `data` (a copy of it) to the import function of its type; values of
    // types nobody registered are passed over. Success when the last one has finished, or the
    // first error that one reports.
    KorviTask<std::variant<Korvi::Success, KorviError>> importData(const KorviExportData &data);

    // Registers the functions of a data type; a type already registered keeps its functions.
    void registerMigrationDataInternal(std::type_index type, ImportFunction importFunction,
                                       ExportFunction exportFunction);
    // Removes the functions of a data type, if there are any.
    void unregisterMigrationDataInternal(std::type_index type);

    // The typed form contributors use: `importFunction` takes a DataType and returns
    // KorviTask<std::variant<Korvi::Success, KorviError>>, `exportFunction` takes nothing and
    // returns KorviTask<std::variant<DataType, KorviError>>.
    template<typename DataType, typename Import, typename Export>
    void registerExportData(Import importFunction, Export exportFunction)
    {
        registerMigrationDataInternal(
            typeid(DataType),
            [importFunction = std::move(importFunction)](std::any value) {
                return importFunction(std::any_cast<DataType>(std::move(value)));
            },
            [exportFunction = std::move(exportFunction)]() {
                return Korvi::Private::exportResultToAny<DataType>(exportFunction());
            });
    }

Q_SIGNALS:
    // A failure that does not fail an import as a whole (one item of a contributor's data, for
    // instance); emitted by the contributors.
    void errorOccurred(const KorviError &error);

private:
    std::unique_ptr<KorviAccountMigrationManagerPrivate> d;
};
