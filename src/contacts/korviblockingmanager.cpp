// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviblockingmanager.h"

#include "korviblocking_p.h"
#include "korviclient.h"
#include "korviclientextension_p.h"
#include "korviconfiguration.h"
#include "korviiq_p.h"
#include "korvilifeguard_p.h"
#include "korviutils.h"
#include "korviutils_p.h"

#include <algorithm>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

using BlockPush = Iq<IqType::Set, Blocking<BlockingAction::Block>>;
using UnblockPush = Iq<IqType::Set, Blocking<BlockingAction::Unblock>>;
using PushAnswer = std::variant<KorviIq, KorviStanza::Error>;

namespace {

// Keeps a copy of the account's blocklist in step with the server. The first fetch sends a
// request, and its result is stored and handed to every caller waiting by then. From there on,
// block and unblock pushes edit the stored copy, while block() and unblock() only send requests
// and leave it alone. A held list is what counts as being subscribed: without one pushes are
// refused, and a new session clears it.
KorviError notRegisteredError()
{
    return KorviError {u"The manager is not registered with a client."_s, {}};
}

} // namespace

class KorviBlockingManagerPrivate
{
public:
    explicit KorviBlockingManagerPrivate(KorviBlockingManager *q)
        : q(q)
    { }

    KorviTask<void> requestBlocklist();
    void onConnected();
    std::optional<KorviStanza::Error> refusePush(const QString &from) const;
    PushAnswer answerRequest(BlockPush &&push);
    PushAnswer answerRequest(UnblockPush &&push);

    KorviBlockingManager *q;
    // Has a value exactly while subscribed.
    std::optional<KorviBlocklist> blocklist;
    // The callers of the outstanding request in call order; the first entry starts the request and
    // later ones only join it.
    std::vector<KorviPromise<KorviBlockingManager::BlocklistResult>> pendingFetches;
};

// Sends one request on behalf of everyone in `pendingFetches`. On an error no list is stored, the
// waiting callers get that error, and the next fetch asks the server again.
KorviTask<void> KorviBlockingManagerPrivate::requestBlocklist()
{
    using Fetch = Blocking<BlockingAction::Fetch>;
    CompatIq<Fetch> iq(Iq<IqType::Get, Fetch> {Korvi::generateSequentialStanzaId(), {}, {}, {}, {}});
    auto task = q->client()->sendIq(std::move(iq));
    task.withContext(q);
    auto response = co_await task;
    auto result = convertIqResponse<KorviBlocklist, Fetch>(
        std::move(response), [](Fetch &&payload) { return KorviBlocklist(std::move(payload.items)); });

    // Out of the list before any caller runs: a continuation that fetches again starts a new
    // request instead of joining (or being lost with) this one.
    auto waiting = std::exchange(pendingFetches, {});
    // Evaluated before the list is stored, so that the signal below goes out only when the state
    // changes from unsubscribed to subscribed.
    const bool subscribed = !blocklist && std::holds_alternative<KorviBlocklist>(result);
    if (subscribed) {
        // Stored before the promises finish: a caller that resumes and fetches again is answered
        // from the held list.
        blocklist = std::get<KorviBlocklist>(result);
    }
    // The callers learn the result even when a slot deletes the manager: only the moved-out
    // promises are touched from here.
    const LifeGuard alive(q);
    for (auto &promise : waiting) {
        // Each caller gets its own copy of the result.
        promise.finish(KorviBlockingManager::BlocklistResult(result));
    }
    if (subscribed && alive) {
        Q_EMIT q->subscribedChanged();
    }
}

void KorviBlockingManagerPrivate::onConnected()
{
    // The list is dropped before the signal, so a slot that reads isSubscribed() gets false and
    // can fetch anew.
    if (blocklist && q->client()->streamManagementState() != KorviClient::StreamManagementResumed) {
        blocklist.reset();
        Q_EMIT q->subscribedChanged();
    }
}

std::optional<KorviStanza::Error> KorviBlockingManagerPrivate::refusePush(const QString &from) const
{
    // The sender is checked before the subscription, so a foreign address gets "forbidden" in
    // either state. A missing "from" stands for the own server.
    if (!from.isEmpty() && !isSameJid(from, q->client()->configuration().jidBare())) {
        return KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::Forbidden,
                                  u"Forbidden."_s);
    }
    if (!blocklist) {
        return KorviStanza::Error(KorviStanza::Error::Wait,
                                  KorviStanza::Error::UnexpectedRequest,
                                  u"Client is not subscribed to blocklist."_s);
    }
    return std::nullopt;
}

PushAnswer KorviBlockingManagerPrivate::answerRequest(BlockPush &&push)
{
    // Past this check the list has a value, which the dereference below relies on.
    if (auto error = refusePush(push.from)) {
        return *error;
    }
    auto entries = blocklist->entries() + push.payload.items;
    // std::unique() drops only adjacent duplicates, hence the sort: [b, a] with a push of [b, c]
    // becomes [a, b, b, c], then [a, b, c]. The server's order is lost with the first push.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    blocklist = KorviBlocklist(std::move(entries));
    // Emitted after the update, so slots see the new list. It carries the pushed addresses as they
    // came, including ones that were already listed.
    Q_EMIT q->blocked(push.payload.items);
    return KorviIq(KorviIq::Result);
}

PushAnswer KorviBlockingManagerPrivate::answerRequest(UnblockPush &&push)
{
    if (auto error = refusePush(push.from)) {
        return *error;
    }
    // Stays empty for a push without items, which clears the whole list. Otherwise the pushed
    // addresses are taken out of a copy: [a, b] without [a] leaves [b], and an address that is not
    // listed changes nothing.
    QList<QString> entries;
    if (!push.payload.items.isEmpty()) {
        entries = blocklist->entries();
        for (const auto &jid : std::as_const(push.payload.items)) {
            entries.removeOne(jid);
        }
    }
    blocklist = KorviBlocklist(std::move(entries));
    Q_EMIT q->unblocked(push.payload.items);
    return KorviIq(KorviIq::Result);
}

KorviBlockingManager::KorviBlockingManager()
    : d(std::make_unique<KorviBlockingManagerPrivate>(this))
{
}

KorviBlockingManager::~KorviBlockingManager() = default;

bool KorviBlockingManager::isSubscribed() const
{
    return d->blocklist.has_value();
}

KorviTask<KorviBlockingManager::BlocklistResult> KorviBlockingManager::fetchBlocklist()
{
    // Tested before the client, so a held list is returned without asking for one.
    if (d->blocklist) {
        return makeReadyTask(BlocklistResult(*d->blocklist));
    }
    if (!client()) {
        return makeReadyTask(BlocklistResult(notRegisteredError()));
    }
    // The task is taken before the request starts, because requestBlocklist() empties the vector
    // when it completes.
    auto task = d->pendingFetches.emplace_back().task();
    // A second call during the request finds a size of 2 and just waits.
    if (d->pendingFetches.size() == 1) {
        d->requestBlocklist();
    }
    return task;
}

namespace {

template<BlockingAction Action>
KorviTask<Korvi::EmptyResult> sendBlocking(KorviClient *client, QList<QString> &&jids)
{
    if (!client) {
        return makeReadyTask(Korvi::EmptyResult(notRegisteredError()));
    }
    return client->sendGenericIq(CompatIq<Blocking<Action>>(Iq<IqType::Set, Blocking<Action>> {
        Korvi::generateSequentialStanzaId(), {}, {}, {}, Blocking<Action> {std::move(jids)}}));
}

} // namespace

KorviTask<Korvi::EmptyResult> KorviBlockingManager::block(QList<QString> jids)
{
    return sendBlocking<BlockingAction::Block>(client(), std::move(jids));
}

KorviTask<Korvi::EmptyResult> KorviBlockingManager::unblock(QList<QString> jids)
{
    return sendBlocking<BlockingAction::Unblock>(client(), std::move(jids));
}

QList<QString> KorviBlockingManager::discoveryFeatures() const
{
    return {ns_blocking.toString()};
}

bool KorviBlockingManager::handleStanza(const QDomElement &element,
                                        const std::optional<KorviE2eeMetadata> &)
{
    // refusePush() reads the client's configuration, so no push may get that far without a client.
    if (!client()) {
        return false;
    }
    // Answers go out in the clear, as the pushes come from the own server.
    return dispatchIqRequest<Blocking<BlockingAction::Block>, Blocking<BlockingAction::Unblock>>(
        element, std::nullopt, client(), *d);
}

void KorviBlockingManager::onRegistered(KorviClient *client)
{
    connect(client, &KorviClient::connected, this, [this] { d->onConnected(); });
}

void KorviBlockingManager::onUnregistered(KorviClient *client)
{
    disconnect(client, &KorviClient::connected, this, nullptr);
}
