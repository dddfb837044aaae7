// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviaccountmigrationmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"

#include <unordered_map>
#include <vector>

using namespace Qt::Literals::StringLiterals;

// Gathers an account's data from registered contributors for export and hands imported data back
// to them. Contributors are keyed by the type of their data, each with an import and an export
// function. exportData() and importData() start their contributors without waiting for one another
// and return one task; a shared Run counts them down and finishes its promise once, with the first
// error or after the last success. The run's fields have no lock, so contributors must finish on
// one thread.
class KorviAccountMigrationManagerPrivate
{
public:
    std::unordered_map<std::type_index,
                       std::pair<KorviAccountMigrationManager::ImportFunction,
                                 KorviAccountMigrationManager::ExportFunction>>
        registrations;
};

namespace {

// One export or import in progress, shared by every contributor still running: the first error
// ends it, else the last contributor to finish does.
template<typename T> struct Run
{
    KorviPromise<std::variant<T, KorviError>> promise;
    // Must hold the full number before the first contributor starts, since one with a ready result
    // may count down immediately. Starting from zero would never finish the promise, so callers
    // answer that case themselves.
    qint64 remaining = 0;
    bool finished = false;

    // Only the first error reaches the caller; later ones are dropped because the promise can be
    // finished only once.
    void fail(KorviError &&error)
    {
        if (!finished) {
            finished = true;
            promise.finish(std::move(error));
        }
    }
    void contributorDone(const T &result)
    {
        // With three contributors the count goes 3, 2, 1, 0 and the last step delivers the result.
        // If the second one fails, the run is already finished and the third no longer changes
        // anything.
        if (!finished && --remaining == 0) {
            finished = true;
            promise.finish(result);
        }
    }
};

// The partial export lives in the run, as contributors add to it after exportData() has returned.
struct ExportRun : Run<KorviExportData>
{
    KorviExportData data;
};
using ImportRun = Run<Korvi::Success>;

// Waits for one contributor, bound to the manager: when the manager is gone first, nothing runs.
template<typename Value, typename R, typename OnValue>
KorviTask<void> awaitContributor(KorviTask<std::variant<Value, KorviError>> task,
                                 const QObject *context, std::shared_ptr<R> run, OnValue onValue)
{
    task.withContext(context);
    auto result = co_await task;
    if (auto *error = std::get_if<KorviError>(&result)) {
        run->fail(std::move(*error));
        co_return;
    }
    // The coroutine owns its copy of the shared pointer, so the run stays alive for as long as a
    // contributor is still being waited for.
    onValue(*run, std::get<Value>(std::move(result)));
}

} // namespace

KorviAccountMigrationManager::KorviAccountMigrationManager()
    : d(std::make_unique<KorviAccountMigrationManagerPrivate>())
{ }

KorviAccountMigrationManager::~KorviAccountMigrationManager() = default;

KorviTask<std::variant<KorviExportData, KorviError>> KorviAccountMigrationManager::exportData()
{
    using Result = std::variant<KorviExportData, KorviError>;
    if (!client()) {
        return Korvi::Private::makeReadyTask(Result(
            KorviError {u"The account migration manager is not registered with a client."_s, {}}));
    }
    auto run = std::make_shared<ExportRun>();
    run->data.setAccountJid(client()->configuration().jidBare());
    run->remaining = qint64(d->registrations.size());
    // Without contributors nothing would ever finish the promise, so the export is answered here
    // with just the account JID.
    if (run->remaining == 0) {
        return Korvi::Private::makeReadyTask(Result(run->data));
    }

    auto task = run->promise.task();
    // A contributor may change the registrations while it runs.
    std::vector<ExportFunction> exporters;
    for (const auto &[type, functions] : d->registrations) {
        exporters.push_back(functions.second);
    }
    // The loop does not stop at an error: the remaining exporters are still called, but their
    // results are ignored.
    for (const auto &exporter : exporters) {
        awaitContributor(exporter(), this, run, [](ExportRun &state, std::any &&value) {
            if (!state.finished) {
                // The value has to be stored before it is counted, or the last contributor's part
                // would be missing from the delivered data.
                state.data.setExtension(std::move(value));
                state.contributorDone(state.data);
            }
        });
    }
    return task;
}

KorviTask<std::variant<Korvi::Success, KorviError>>
KorviAccountMigrationManager::importData(const KorviExportData &data)
{
    if (data.extensions().empty()) {
        return Korvi::Private::makeReadyTask(
            std::variant<Korvi::Success, KorviError>(Korvi::Success()));
    }
    auto run = std::make_shared<ImportRun>();
    // Counts values without an importer too; the loop below counts those off itself. With three
    // values and one unknown type, the loop accounts for one and the two importers bring the rest
    // to zero.
    run->remaining = qint64(data.extensions().size());
    auto task = run->promise.task();

    // The values are copied and their importers looked up before any importer runs, so that
    // neither an importer nor the caller changing them meanwhile matters.
    std::vector<std::pair<ImportFunction, std::any>> imports;
    for (const auto &[type, value] : data.extensions()) {
        const auto it = d->registrations.find(type);
        // An empty function marks a type nobody registered, so that the value still takes its
        // place in the count.
        imports.emplace_back(it == d->registrations.end() ? ImportFunction() : it->second.first,
                             value);
    }
    for (auto &[importer, value] : imports) {
        if (importer) {
            awaitContributor(importer(std::move(value)), this, run,
                             [](ImportRun &state, Korvi::Success) { state.contributorDone({}); });
        } else {
            // Nobody imports this kind: passed over as if imported.
            run->contributorDone({});
        }
    }
    return task;
}

void KorviAccountMigrationManager::registerMigrationDataInternal(std::type_index type,
                                                                 ImportFunction importFunction,
                                                                 ExportFunction exportFunction)
{
    // An existing registration wins: registering a type again leaves the earlier functions in
    // place, so replacing them requires unregistering first.
    d->registrations.try_emplace(type, std::move(importFunction), std::move(exportFunction));
}

void KorviAccountMigrationManager::unregisterMigrationDataInternal(std::type_index type)
{
    // An unknown type is ignored, and runs already started continue with the functions they
    // copied.
    d->registrations.erase(type);
}
