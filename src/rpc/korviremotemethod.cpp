// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviremotemethod.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvilifeguard_p.h"
#include "korviremotemethod_p.h"
#include "korvirpciq_p.h"
#include "korvirpcmanager.h"
#include "korvistanza_p.h"
#include "korvitask.h"
#include "korviutils_p.h"

#include <QEventLoop>
#include <QTimer>

#include <chrono>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Sends one Jabber-RPC call and turns whatever ends it into a single KorviRemoteCallResult. call()
// sets up the timeout and the handlers for a vanishing client or manager, passes the tracked
// request to deliverAnswer() and waits in a nested event loop. deliverAnswer() brings the answer
// to gotResult() or gotError(), directly or through the manager's signals. These two and fail()
// end in finish(), which stores the first outcome and emits callDone() to quit the loop.
constexpr auto CallTimeout = 30s;

// Builds the result from nothing but constants, because the members of a deleted call can no
// longer be read.
KorviRemoteCallResult destroyedWhileWaiting()
{
    KorviRemoteCallResult gone;
    gone.failed = true;
    gone.failure = KorviRemoteCallResult::NoAnswer;
    gone.errorText = u"The call was destroyed while it waited."_s;
    return gone;
}

} // namespace

using Korvi::Private::LifeGuard;

// The parameters are taken by value because the coroutine can outlive its caller. The QPointers
// turn null when their object dies during the wait, so they are tested after it.
KorviTask<void> KorviRemoteMethodPrivate::deliverAnswer(KorviTask<Korvi::IqResult> answer,
                                                        QPointer<KorviRemoteMethod> method,
                                                        QPointer<KorviRpcManager> manager,
                                                        KorviRpcInvokeIq call)
{
    auto result = co_await answer;

    if (auto *element = std::get_if<QDomElement>(&result)) {
        if (!KorviRpcResponseIq::isRpcResponseIq(*element)) {
            if (method) {
                method->d->fail(method, KorviRemoteCallResult::InvalidResponse,
                                u"The answer is no Jabber-RPC response."_s);
            }
            co_return;
        }
        KorviRpcResponseIq response;
        response.parse(*element);
        // Only one path is taken: with a manager the call hears of the answer through the signal,
        // and calling gotResult() as well would deliver it twice.
        if (manager) {
            Q_EMIT manager->rpcCallResponse(response);
        } else if (method) {
            method->gotResult(response);
        }
        co_return;
    }

    const auto &error = std::get<KorviError>(result);
    // Without a stanza error nobody answered, so there is no error IQ to report and only the call
    // itself is told.
    if (const auto stanzaError = error.value<KorviStanza::Error>()) {
        // The tracker has checked the sender; the answer need not echo the call to count.
        KorviRpcErrorIq iq;
        iq.setId(call.id());
        iq.setFrom(call.to());
        iq.setQuery(call);
        iq.setError(*stanzaError);
        if (manager) {
            Q_EMIT manager->rpcCallError(iq);
        } else if (method) {
            method->gotError(iq);
        }
    } else if (method) {
        method->d->fail(method, KorviRemoteCallResult::NoAnswer, error.description);
    }
}

bool KorviRemoteMethodPrivate::isAnswer(const KorviIq &iq) const
{
    // The manager's signals can carry answers to other calls too, so both id and sender must fit
    // before an outcome is accepted.
    return iq.id() == call.id()
        && (iq.from().isEmpty() || Korvi::Private::isSameJid(iq.from(), call.to()));
}

void KorviRemoteMethodPrivate::finish(KorviRemoteMethod *q, KorviRemoteCallResult &&outcome)
{
    if (done) {
        return;
    }
    // The flag and the result are set before the signal, so a slot that causes another outcome
    // changes nothing. The signal comes last because a slot may delete the call and this object
    // with it.
    done = true;
    result = std::move(outcome);
    Q_EMIT q->callDone();
}

void KorviRemoteMethodPrivate::fail(KorviRemoteMethod *q, KorviRemoteCallResult::Failure failure,
                                    const QString &text)
{
    KorviRemoteCallResult outcome;
    outcome.failed = true;
    outcome.failure = failure;
    outcome.errorText = text;
    finish(q, std::move(outcome));
}

KorviRemoteMethod::KorviRemoteMethod(const QString &jid, const QString &method,
                                     const QList<QVariant> &args, KorviClient *client)
    : d(std::make_unique<KorviRemoteMethodPrivate>())
{
    d->client = client;
    d->call.setTo(jid);
    if (client) {
        d->call.setFrom(client->configuration().jid());
    }
    d->call.setMethod(method);
    d->call.setArguments(args);
}

KorviRemoteMethod::~KorviRemoteMethod() = default;

KorviRemoteCallResult KorviRemoteMethod::call()
{
    // A repeated call sends nothing and returns what is stored at that moment.
    if (d->started) {
        return d->result;
    }
    d->started = true;
    // A slot of callDone() may delete the call.
    const LifeGuard alive(this);
    if (!d->client) {
        // fail() emits callDone(), so the guard must be asked before d is used again.
        d->fail(this, KorviRemoteCallResult::NoAnswer, u"The call has no client."_s);
        if (!alive) {
            return destroyedWhileWaiting();
        }
        return d->result;
    }

    QEventLoop loop;
    connect(this, &KorviRemoteMethod::callDone, &loop, &QEventLoop::quit);
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may be off by up to 5 percent, here 1.5 seconds.
    timer.setTimerType(Qt::CoarseTimer);
    connect(&timer, &QTimer::timeout, this, [this] {
        // The text names the value of CallTimeout and has to change with it.
        d->fail(this, KorviRemoteCallResult::Timeout, u"No answer within 30 seconds."_s);
    });
    // Ends the wait at once instead of leaving it to the timeout.
    connect(d->client, &QObject::destroyed, this, [this] {
        d->fail(this, KorviRemoteCallResult::NoAnswer, u"The client was destroyed."_s);
    });
    if (d->manager) {
        connect(d->manager, &QObject::destroyed, this, [this] {
            d->fail(this, KorviRemoteCallResult::NoAnswer, u"The RPC manager was destroyed."_s);
        });
    }
    timer.start(CallTimeout);

    // The task is not awaited; the outcome comes back through finish(). The coroutine gets its own
    // copy of the call to build an error IQ from.
    KorviRemoteMethodPrivate::deliverAnswer(d->client->sendIq(KorviRpcInvokeIq(d->call)), this,
                                            d->manager, d->call);
    if (!alive) {
        return destroyedWhileWaiting();
    }
    // A call that fails at once has finished before the loop could run.
    if (!d->done) {
        // Quitting a loop that is not running has no effect and finish() emits only once, so
        // entering the loop after the outcome would wait for good. User input stays queued
        // meanwhile.
        loop.exec(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    }
    if (!alive) {
        return destroyedWhileWaiting();
    }
    return d->result;
}

void KorviRemoteMethod::gotError(const KorviRpcErrorIq &iq)
{
    if (!d->isAnswer(iq)) {
        return;
    }
    const auto error = iq.error();
    KorviRemoteCallResult outcome;
    outcome.failed = true;
    outcome.failure = KorviRemoteCallResult::StanzaError;
    outcome.errorType = error.type();
    outcome.errorText = error.text().isEmpty()
        ? Korvi::Private::enumToString(error.condition()).toString()
        : error.text();
    d->finish(this, std::move(outcome));
}

void KorviRemoteMethod::gotResult(const KorviRpcResponseIq &iq)
{
    if (!d->isAnswer(iq)) {
        return;
    }
    const auto readErrors = Korvi::Private::RpcIqAccess::readErrors(iq);
    KorviRemoteCallResult outcome;
    // A fault is tested first, so it stays a Fault even when parts of it could not be read; the
    // first read error then replaces the fault string in errorText only.
    if (Korvi::Private::RpcIqAccess::isFault(iq)) {
        outcome.failed = true;
        outcome.failure = KorviRemoteCallResult::Fault;
        outcome.faultCode = iq.faultCode();
        outcome.faultString = iq.faultString();
        outcome.errorText = readErrors.isEmpty() ? iq.faultString() : readErrors.first();
    } else if (!readErrors.isEmpty()) {
        // One unreadable value fails the whole response, even if the first value was read.
        outcome.failed = true;
        outcome.failure = KorviRemoteCallResult::InvalidResponse;
        outcome.errorText = readErrors.first();
    } else {
        // Values 5 and 6 give 5; a response without values still counts as success, with an empty
        // variant.
        const auto values = iq.values();
        outcome.value = values.isEmpty() ? QVariant() : values.first();
    }
    d->finish(this, std::move(outcome));
}
