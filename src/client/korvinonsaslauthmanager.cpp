// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvinonsaslauthmanager_p.h"

#include "korvidom_p.h"
#include "korvinonsaslauthiq.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

using namespace Qt::StringLiterals;

namespace Korvi::Private {

namespace {

// Runs the older login as two IQ exchanges over the stream: the first asks which credential forms
// the server takes, the second sends the credentials. Each request parks a promise in m_state and
// returns its task, and handleElement() resolves that promise when the answer arrives. Just one
// request can be pending, and starting another replaces it. The stage stays in place between the
// two exchanges and finishes with the answer to the second, whether that is a success or a
// failure.
KorviError stanzaErrorOf(const QDomElement &element)
{
    KorviIq iq;
    iq.parse(element);
    // Without an error element a default stanza error is used, so the result still carries a
    // KorviStanza::Error. The client relies on this to tell a refusal from a broken exchange,
    // whose errors below carry none.
    const auto error = iq.errorOptional().value_or(KorviStanza::Error());
    return KorviError {error.text(), error};
}

} // namespace

NonSaslAuthManager::NonSaslAuthManager(SendDataInterface *socket)
    : m_socket(socket)
{ }

KorviTask<NonSaslAuthManager::OptionsResult>
NonSaslAuthManager::queryOptions(const QString &domain, const QString &username)
{
    // The pending state is in place before anything is sent, so the answer finds its promise.
    auto &pending = m_state.emplace<QueryPending>();
    auto task = pending.promise.task();
    KorviNonSASLAuthIq iq;
    iq.setType(KorviIq::Get);
    iq.setTo(domain);
    iq.setUsername(username);
    m_socket->sendData(serializeXml(iq));
    return task;
}

KorviTask<NonSaslAuthManager::AuthResult>
NonSaslAuthManager::authenticate(bool plainText, const QString &username, const QString &password,
                                 const QString &resource, const QString &streamId)
{
    KorviNonSASLAuthIq iq;
    iq.setType(KorviIq::Set);
    iq.setUsername(username);
    if (plainText) {
        iq.setPassword(password);
    } else {
        // The digest is bound to the stream ID, which must be the one of the current stream.
        iq.setDigest(streamId, password);
    }
    iq.setResource(resource);
    auto &pending = m_state.emplace<AuthPending>();
    pending.id = iq.id();
    auto task = pending.promise.task();
    m_socket->sendData(serializeXml(iq));
    return task;
}

HandleElementResult NonSaslAuthManager::handleElement(const QDomElement &element)
{
    if (element.tagName() != u"iq") {
        return HandleElementResult::Rejected;
    }
    if (auto *pending = std::get_if<QueryPending>(&m_state)) {
        // The promise is moved out and the state cleared before finishing: the continuation may
        // call authenticate(), and clearing afterwards would wipe the new pending login.
        auto promise = std::move(pending->promise);
        m_state = std::monostate();
        const auto query = firstChildElement(element);
        if (element.attribute(u"type"_s) == u"result" && query.tagName() == u"query"
            && query.namespaceURI() == KorviNonSASLAuthIq::PayloadXmlTag.xmlns) {
            // The presence of a child is the offer, even when it is empty: a query with only a
            // password child gives plainText true and digest false.
            promise.finish(OptionsResult(NonSaslAuthOptions {
                !firstChildElement(query, u"password").isNull(),
                !firstChildElement(query, u"digest").isNull(),
            }));
        } else {
            promise.finish(OptionsResult(stanzaErrorOf(element)));
        }
        // The login request follows on this stage: only its answer ends it.
        return HandleElementResult::Accepted;
    }
    if (auto *pending = std::get_if<AuthPending>(&m_state)) {
        auto promise = std::move(pending->promise);
        const auto id = std::move(pending->id);
        m_state = std::monostate();
        const auto type = element.attribute(u"type"_s);
        // The ID is checked before the type, so even a "result" with another ID fails the login.
        if (element.attribute(u"id"_s) != id) {
            promise.finish(AuthResult(KorviError {u"Received IQ response with wrong ID."_s, {}}));
        } else if (type == u"result") {
            promise.finish(AuthResult(Korvi::Success()));
        } else if (type == u"error") {
            promise.finish(AuthResult(stanzaErrorOf(element)));
        } else {
            promise.finish(AuthResult(KorviError {u"Received unexpected IQ response."_s, {}}));
        }
        return HandleElementResult::Finished;
    }
    return HandleElementResult::Rejected;
}

} // namespace Korvi::Private
