// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What the small request-response managers share: answering the get requests of one payload, and
// sending requests whose answers are reported later through a signal.

#include "korviclientextension_p.h"
#include "korvierror.h"
#include "korviglobal.h"
#include "korviiq.h"
#include "korviiq_p.h"
#include "korvistanza.h"

#include <QDomElement>
#include <QString>

#include <functional>
#include <variant>

class KorviClient;
class QObject;

namespace Korvi::Private {

// The answer to a set request of a payload that only gets can ask for: cancel, bad-request,
// "Only IQ requests of type 'get' allowed.".
KORVICORE_EXPORT KorviStanza::Error onlyGetAllowedError();

// The error of a request made through a manager that is not registered with a client.
KORVICORE_EXPORT KorviError notRegisteredError();

// Answers an unencrypted get or set request whose payload Request::checkIqType() accepts: the
// request is parsed into a Request, given to `handler`, and its answer (a Request of any type, or
// a stanza error sent in an error IQ) goes back to the requester. False for anything else.
template<typename Request, typename Handler>
bool answerIqRequest(KorviClient *client, const QDomElement &element, Handler &&handler)
{
    const auto [isRequest, tagName, xmlns] = checkIsIqRequest(element);
    if (!isRequest || !Request::checkIqType(tagName, xmlns)) {
        return false;
    }
    Request request;
    request.parse(element);
    request.setE2eeMetadata(std::nullopt);
    auto sendReply = [client](KorviIq &&reply, const QString &id, const QString &from) {
        sendIqReply(client, id, from, std::nullopt, std::move(reply));
    };
    Detail::sendIqAnswer(std::invoke(handler, std::move(request)),
                         element.attribute(QStringLiteral("id")),
                         element.attribute(QStringLiteral("from")), sendReply);
    return true;
}

// Sends `request` through the client's IQ tracking, so that only the answer to it is taken;
// `onResult` gets the element of a "result" answer when it arrives, unless `context` is gone by
// then. Error answers and failures are dropped. Returns the request's id, or an empty string when
// the request could not be written (no client, not connected).
KORVICORE_EXPORT QString sendTrackedRequest(KorviClient *client, const QObject *context,
                                            KorviIq &&request,
                                            std::function<void(const QDomElement &)> onResult);

} // namespace Korvi::Private
