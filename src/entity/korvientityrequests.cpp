// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvientityrequests_p.h"

#include "korviclient.h"

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Sends IQ requests whose results go to a callback, and builds two errors that the managers share.
// sendTrackedRequest() deals with a task that has already finished on the spot and gives a pending
// one to the coroutine reportResult(), which awaits it and calls back only for a result element.
KorviTask<void> reportResult(KorviTask<Korvi::IqResult> task, const QObject *context,
                             std::function<void(const QDomElement &)> onResult)
{
    task.withContext(context);
    auto result = co_await task;
    if (const auto *element = std::get_if<QDomElement>(&result)) {
        onResult(*element);
    }
}

} // namespace

KorviStanza::Error onlyGetAllowedError()
{
    return KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::BadRequest,
                              u"Only IQ requests of type 'get' allowed."_s);
}

KorviError notRegisteredError()
{
    return KorviError {u"The manager is not registered with a client."_s, {}};
}

QString sendTrackedRequest(KorviClient *client, const QObject *context, KorviIq &&request,
                           std::function<void(const QDomElement &)> onResult)
{
    if (!client) {
        return {};
    }
    // Read before the request is moved into sendIq(), after which it can no longer be relied on.
    auto id = request.id();
    auto task = client->sendIq(std::move(request));
    // A request that could not be written has failed before sendIq() returns; an answer never
    // comes that early.
    if (task.await_ready()) {
        auto result = task.await_resume();
        if (const auto *element = std::get_if<QDomElement>(&result)) {
            onResult(*element);
            return id;
        }
        return {};
    }
    // Task and callback are moved into by-value parameters, so they live in the coroutine's frame
    // after this function has returned.
    reportResult(std::move(task), context, std::move(onResult));
    return id;
}

} // namespace Korvi::Private
