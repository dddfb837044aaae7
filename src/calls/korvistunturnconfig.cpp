// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistunturnconfig_p.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviexternalservicediscoveryiq.h"
#include "korviiq_p.h"
#include "korviutils.h"
#include "korvixmltag.h"

#include <QDomElement>
#include <QHostInfo>
#include <QPointer>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Finds the STUN and TURN servers of the account's domain through XMPP external service discovery
// and turns them into addresses for ICE. fetchStunTurnConfig() drives the rest: it requests the
// service list, resolves the STUN hosts one after another, picks one TURN candidate, requests
// credentials if that candidate lacks them, and resolves its host last. A failed list request or a
// vanished context ends in an error, whereas trouble with TURN still returns the STUN servers
// found. The coroutines suspend at requests and lookups, so the context can disappear in between;
// the code binds its waits to it or checks a guard afterwards.
constexpr QStringView ExtDiscoNamespace = u"urn:xmpp:extdisco:2";

// The payload of a credentials request and its answer: one service.
struct ExtDiscoCredentials
{
    static constexpr KorviXmlTag XmlTag {u"credentials", u"urn:xmpp:extdisco:2"};

    // A value is returned even when the service child is absent or in another namespace; the
    // service then keeps its default state, so users of the answer must check the fields they
    // need.
    static std::optional<ExtDiscoCredentials> fromDom(const QDomElement &element)
    {
        ExtDiscoCredentials credentials;
        const auto service = element.firstChildElement(u"service"_s);
        if (!service.isNull() && service.namespaceURI() == ExtDiscoNamespace) {
            credentials.service.parse(service);
        }
        return credentials;
    }
    void toXml(QXmlStreamWriter *writer) const
    {
        writer->writeStartElement(u"credentials"_s);
        writer->writeDefaultNamespace(ExtDiscoNamespace.toString());
        service.toXml(writer);
        writer->writeEndElement();
    }

    KorviExternalService service;
};

// The address of a service's host: its IP literal, or its name resolved (the first IPv4 or IPv6
// address); a null address when the name does not resolve.
KorviTask<QHostAddress> resolve(const QString &host, QObject *context)
{
    // A host that is already an IP literal needs no lookup and gives a task that is finished from
    // the start.
    QHostAddress literal;
    if (literal.setAddress(host)) {
        return makeReadyTask(std::move(literal));
    }
    KorviPromise<QHostAddress> promise;
    auto task = promise.task();
    // The handler holds its own copy of the promise because this function returns the task before
    // the lookup has ended.
    QHostInfo::lookupHost(host, context, [promise](const QHostInfo &info) mutable {
        for (const auto &address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol
                || address.protocol() == QAbstractSocket::IPv6Protocol) {
                // Returning right after the first usable address keeps the promise from being
                // finished a second time below.
                promise.finish(address);
                return;
            }
        }
        // A failed lookup also ends here, since its address list is empty.
        promise.finish(QHostAddress());
    });
    return task;
}

} // namespace

KorviTask<std::variant<QList<KorviExternalService>, KorviError>>
requestExternalServices(KorviClient *client, const QString &jid)
{
    KorviExternalServiceDiscoveryIq request;
    request.setType(KorviIq::Get);
    request.setTo(jid);
    auto task = client->sendIq(std::move(request));
    task.withContext(client);
    auto result = co_await task;
    if (auto *error = std::get_if<KorviError>(&result)) {
        co_return std::move(*error);
    }
    KorviExternalServiceDiscoveryIq answer;
    // The error alternative was ruled out above, so the variant must hold the response element.
    answer.parse(std::get<QDomElement>(result));
    co_return answer.externalServices();
}

KorviTask<std::variant<KorviExternalService, KorviError>>
requestCredentials(KorviClient *client, const QString &jid, const QString &type,
                   const QString &host)
{
    ExtDiscoCredentials payload;
    // Host and type are the only fields filled in; they tell the server which of its services the
    // credentials are wanted for.
    payload.service.setHost(host);
    payload.service.setType(type);
    CompatIq<ExtDiscoCredentials> iq(Iq<IqType::Get, ExtDiscoCredentials> {
        Korvi::generateSequentialStanzaId(), {}, jid, {}, std::move(payload)});
    auto task = client->sendIq(std::move(iq));
    task.withContext(client);
    auto result = co_await task;
    auto response = readIqResponse<ExtDiscoCredentials>(std::move(result));
    // The response has three outcomes: the service, a stanza error converted to KorviError, or a
    // KorviError passed on as it is. The last std::get relies on the first two having been
    // excluded.
    if (auto *credentials = std::get_if<ExtDiscoCredentials>(&response)) {
        co_return credentials->service;
    }
    if (auto *error = std::get_if<KorviStanza::Error>(&response)) {
        co_return stanzaErrorToKorviError(*error);
    }
    co_return std::get<KorviError>(std::move(response));
}

KorviTask<std::variant<StunTurnConfig, KorviError>> fetchStunTurnConfig(KorviClient *client,
                                                                        QObject *context)
{
    // The pointer becomes null when the context is deleted, which can happen while this coroutine
    // is suspended in a host lookup.
    const QPointer<QObject> guard = context;
    const auto domain = client->configuration().domain();
    auto servicesTask = requestExternalServices(client, domain);
    servicesTask.withContext(context);
    auto services = co_await servicesTask;
    if (auto *error = std::get_if<KorviError>(&services)) {
        qWarning("Could not fetch STUN/TURN external services from server: %s",
                 qPrintable(error->description));
        co_return std::move(*error);
    }

    StunTurnConfig config;
    // Keeps the earliest expiry: services valid until 12:00 and 11:30 give 11:30. A service
    // without an expiry changes nothing.
    const auto noteExpiry = [&config](const KorviExternalService &service) {
        if (const auto expires = service.expires()) {
            if (!config.expires || *expires < *config.expires) {
                config.expires = *expires;
            }
        }
    };
    // The first candidate with both username and password is final; until then later ones replace
    // earlier ones. Of A without, B with and C without credentials, B is kept; if none has them,
    // the last one is.
    std::optional<KorviExternalService> turn;
    // The loop body suspends, but the list it walks is part of the coroutine's own state, so the
    // references stay valid across the wait.
    for (const auto &service : std::get<QList<KorviExternalService>>(services)) {
        if (service.type() == u"stun" && service.port()) {
            auto resolving = resolve(service.host(), context);
            const auto host = co_await resolving;
            // This has to come before the next iteration, which would pass the context to another
            // lookup.
            if (!guard) {
                co_return KorviError {u"The call manager no longer exists."_s, {}};
            }
            if (host.isNull()) {
                qWarning("Could not resolve STUN/TURN host %s", qPrintable(service.host()));
                continue;
            }
            config.stunServers.append({host, *service.port()});
            // Noted only once the server has been accepted, so a service skipped for an
            // unresolvable host does not shorten the validity of the configuration.
            noteExpiry(service);
        } else if (service.type() == u"turn" && service.port()
                   && !(turn && turn->username() && turn->password())) {
            // A later one replaces a candidate without credentials.
            turn = service;
        }
    }
    if (!turn) {
        co_return config;
    }
    if (!(turn->username() && turn->password())) {
        auto credentialsTask = requestCredentials(client, domain, u"turn"_s, turn->host());
        credentialsTask.withContext(context);
        auto credentials = co_await credentialsTask;
        if (auto *error = std::get_if<KorviError>(&credentials)) {
            qWarning("Could not fetch credentials for TURN server: %s",
                     qPrintable(error->description));
            // Giving up on TURN is not an error: the STUN servers collected so far are still
            // returned.
            co_return config;
        }
        const auto &answer = std::get<KorviExternalService>(credentials);
        if (!answer.username() || !answer.password() || !answer.port()) {
            qWarning("Server did not return credentials for TURN server upon explicit request");
            co_return config;
        }
        // The answer replaces the announced entry as a whole, so the host resolved below, the port
        // and the expiry come from it.
        turn = answer;
    }
    auto resolving = resolve(turn->host(), context);
    const auto host = co_await resolving;
    if (!guard) {
        co_return KorviError {u"The call manager no longer exists."_s, {}};
    }
    if (host.isNull()) {
        qWarning("Could not resolve STUN/TURN host %s", qPrintable(turn->host()));
        co_return config;
    }
    // Dereferencing the port is valid on both paths: the loop only accepts candidates with a port,
    // and an answer without one was turned away above.
    config.turnServer = Korvi::TurnServer {host, *turn->port(), turn->username().value_or(QString()),
                                           turn->password().value_or(QString())};
    noteExpiry(*turn);
    co_return config;
}

} // namespace Korvi::Private
