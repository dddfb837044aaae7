// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvientitytimemanager.h"

#include "korviclient.h"
#include "korvientityrequests_p.h"

namespace {

// Plays both sides of the entity time exchange and keeps no state of its own. Outgoing requests
// are all built by timeRequest(); requestEntityTime() hands the answer or the error to the
// awaiting caller, while requestTime() reports only results, through a signal. Incoming requests
// run from handleStanza() through answerIqRequest(), which parses them, to handleIq(), whose
// return value is sent back.
KorviEntityTimeIq timeRequest(const QString &jid)
{
    KorviEntityTimeIq request;
    request.setType(KorviIq::Get);
    request.setTo(jid);
    return request;
}

} // namespace

KorviEntityTimeManager::KorviEntityTimeManager() = default;
KorviEntityTimeManager::~KorviEntityTimeManager() = default;

KorviTask<std::variant<KorviEntityTimeIq, KorviError>>
KorviEntityTimeManager::requestEntityTime(const QString &jid)
{
    if (!client()) {
        co_return Korvi::Private::notRegisteredError();
    }
    // The reference jid is read only while the request is built, before this can suspend; it may
    // no longer be valid afterwards.
    auto result = co_await client()->sendIq(timeRequest(jid));
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviEntityTimeIq answer;
    // std::get throws when the variant holds something else, so the error has to be dealt with
    // first.
    answer.parse(std::get<QDomElement>(result));
    co_return answer;
}

QString KorviEntityTimeManager::requestTime(const QString &jid)
{
    // The manager is passed as the context because the callback captures it: an answer that
    // arrives after its destruction is not reported.
    return Korvi::Private::sendTrackedRequest(client(), this, timeRequest(jid),
                                              [this](const QDomElement &element) {
                                                  KorviEntityTimeIq time;
                                                  time.parse(element);
                                                  Q_EMIT timeReceived(time);
                                              });
}

QList<QString> KorviEntityTimeManager::discoveryFeatures() const
{
    return {QStringLiteral("urn:xmpp:time")};
}

bool KorviEntityTimeManager::handleStanza(const QDomElement &element)
{
    return Korvi::Private::answerIqRequest<KorviEntityTimeIq>(
        client(), element,
        [this](KorviEntityTimeIq &&request) { return handleIq(std::move(request)); });
}

std::variant<KorviEntityTimeIq, KorviStanza::Error>
KorviEntityTimeManager::handleIq(KorviEntityTimeIq request)
{
    // answerIqRequest() lets set requests through as well, so they are turned down here.
    if (request.type() != KorviIq::Get) {
        return Korvi::Private::onlyGetAllowedError();
    }
    // One reading of the clock gives both the time and the offset in force at that moment,
    // daylight saving time included.
    const auto now = QDateTime::currentDateTime();
    KorviEntityTimeIq answer;
    answer.setType(KorviIq::Result);
    answer.setUtc(now.toUTC());
    // Taken from the local reading, since the offset of the toUTC() value is 0. At 14:00 local
    // time, two hours east of UTC, the answer holds 12:00 and 7200.
    answer.setTzo(now.offsetFromUtc());
    return answer;
}
