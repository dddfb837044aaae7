// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Typed IQ requests and responses. A manager describes its payload as a type P and lets these
// templates read incoming requests (Iq::fromDom, dispatchIqRequest), wrap its own requests and
// answers into IQs (CompatIq) and read the responses (readIqResponse, convertIqResponse).
//
// A payload type P provides
//   - `static std::optional<P> fromDom(const QDomElement &)`, the payload read from its element;
//   - `toXml(Korvi::Private::XmlWriter &) const` or `toXml(QXmlStreamWriter *) const`;
//   - `static constexpr KorviXmlTag XmlTag`, the tag name and namespace of its element.
// An element whose tag name and namespace differ from XmlTag, and a null element, are never given
// to fromDom: they read as no payload, whatever fromDom itself would accept.

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvierror.h"
#include "korviiq.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QString>
#include <QXmlStreamWriter>

#include <concepts>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace Korvi::Private {

enum class IqType {
    Get,
    Set,
    Result,
    Error,
};

template<> struct EnumTable<IqType>
{
    static constexpr auto rows = enumRows<IqType>({
        {IqType::Get, u"get"},
        {IqType::Set, u"set"},
        {IqType::Result, u"result"},
        {IqType::Error, u"error"},
    });
};

constexpr KorviIq::Type toKorviIqType(IqType type)
{
    switch (type) {
    case IqType::Get:
        return KorviIq::Get;
    case IqType::Set:
        return KorviIq::Set;
    case IqType::Result:
        return KorviIq::Result;
    case IqType::Error:
        break;
    }
    return KorviIq::Error;
}

template<typename P>
concept IqPayload = requires(const QDomElement &element)
{
    {
        P::fromDom(element)
        } -> std::same_as<std::optional<P>>;
    {
        P::XmlTag
        } -> std::convertible_to<KorviXmlTag>;
};

// The payload read from `element`; nothing for a null element or one that is not P's element.
template<IqPayload P> std::optional<P> readIqPayload(const QDomElement &element)
{
    if (element.isNull() || !(P::XmlTag == elementXmlTag(element))) {
        return std::nullopt;
    }
    return P::fromDom(element);
}

// An IQ with a typed payload, as read from a request or filled in for one.
template<IqType Type, typename Payload> struct Iq
{
    static constexpr IqType iqType = Type;

    QString id;
    // Empty when not set.
    QString from;
    QString to;
    // The "xml:lang" attribute.
    QString lang;
    Payload payload;

    // Reads an "iq" element (in any namespace) with an "id" attribute (also an empty one), the
    // type of this struct exactly, and P's element as its first child element; nothing otherwise.
    static std::optional<Iq> fromDom(const QDomElement &element)
    {
        if (element.tagName() != u"iq" || !element.hasAttribute(QStringLiteral("id"))
            || element.attribute(QStringLiteral("type")) != enumToString(Type)) {
            return std::nullopt;
        }
        auto payload = readIqPayload<Payload>(element.firstChildElement());
        if (!payload) {
            return std::nullopt;
        }
        return Iq {element.attribute(QStringLiteral("id")),
                   element.attribute(QStringLiteral("from")),
                   element.attribute(QStringLiteral("to")), xmlLangAttribute(element),
                   std::move(*payload)};
    }
};

// A KorviIq carrying one typed payload, so that payload structs travel through the IQ sending
// functions of the client.
template<typename P> class CompatIq : public KorviIq
{
public:
    // A get IQ with a fresh id and no payload, to parse() into.
    CompatIq() = default;

    // The IQ of the struct's type with its payload, addresses and language; the struct's id when
    // it has one, otherwise the fresh id every IQ gets.
    template<IqType Type>
    explicit CompatIq(Iq<Type, P> &&iq)
        : KorviIq(toKorviIqType(Type))
        , payload(std::move(iq.payload))
    {
        if (!iq.id.isEmpty()) {
            setId(iq.id);
        }
        setFrom(iq.from);
        setTo(iq.to);
        setLang(iq.lang);
    }

    // Replaces the payload by the first child element read as P (nothing when it is not one).
    void parseElementFromChild(const QDomElement &element) override
    {
        payload = readIqPayload<P>(element.firstChildElement());
    }

    // The payload as the only child; nothing without payload.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override
    {
        if (payload) {
            XmlWriter(writer).write(*payload);
        }
    }

    std::optional<P> payload;
};

// What a response said: its payload, the stanza error of an error response, or a local failure.
template<typename P> using IqResponse = std::variant<P, KorviStanza::Error, KorviError>;

// The stanza error of an error response: its last child element read as an error element.
KORVICORE_EXPORT KorviStanza::Error readIqError(const QDomElement &element);
// "Failed to parse IQ result payload", detail a stanza error cancel / undefined-condition.
KORVICORE_EXPORT KorviError iqPayloadError();
// "Received unexpected IQ type", no detail.
KORVICORE_EXPORT KorviError unexpectedIqTypeError();
// The error of an error response as a KorviError: its text as description, itself as detail.
KORVICORE_EXPORT KorviError stanzaErrorToKorviError(const KorviStanza::Error &error);
// The stanza error that a failed request stands for, for the older interfaces that report
// answers as IQs: the error response's own; for a request that had no answer in time wait /
// remote-server-timeout, for any other failure (not written, cancelled with the session) cancel /
// undefined-condition, both with the error's description as text.
KORVICORE_EXPORT KorviStanza::Error korviErrorToStanzaError(const KorviError &error);

// Reads the response to a request: "result" gives the payload of the first child element (or
// iqPayloadError() when it is not P's element), "error" the stanza error, any other type
// (compared exactly) unexpectedIqTypeError().
template<IqPayload P> IqResponse<P> readIqResponse(const QDomElement &element)
{
    const auto type = element.attribute(QStringLiteral("type"));
    if (type == u"error") {
        return IqResponse<P>(std::in_place_index<1>, readIqError(element));
    }
    if (type == u"result") {
        if (auto payload = readIqPayload<P>(element.firstChildElement())) {
            return IqResponse<P>(std::in_place_index<0>, std::move(*payload));
        }
        return IqResponse<P>(std::in_place_index<2>, iqPayloadError());
    }
    return IqResponse<P>(std::in_place_index<2>, unexpectedIqTypeError());
}

// The same for the result of KorviClient::sendIq; its error passes unchanged.
template<IqPayload P> IqResponse<P> readIqResponse(Korvi::IqResult &&result)
{
    if (auto *error = std::get_if<KorviError>(&result)) {
        return IqResponse<P>(std::in_place_index<2>, std::move(*error));
    }
    return readIqResponse<P>(std::get<QDomElement>(result));
}

// The result of KorviClient::sendIq as a manager's result: the payload through `convert`, a stanza
// error as stanzaErrorToKorviError(), every KorviError unchanged.
template<typename T, IqPayload P, typename Converter>
requires std::convertible_to<std::invoke_result_t<Converter, P &&>, T> std::variant<T, KorviError>
convertIqResponse(Korvi::IqResult &&result, Converter &&convert)
{
    auto response = readIqResponse<P>(std::move(result));
    if (auto *payload = std::get_if<0>(&response)) {
        return std::variant<T, KorviError>(std::in_place_index<0>,
                                           std::invoke(convert, std::move(*payload)));
    }
    if (auto *stanzaError = std::get_if<1>(&response)) {
        return std::variant<T, KorviError>(std::in_place_index<1>,
                                           stanzaErrorToKorviError(*stanzaError));
    }
    return std::variant<T, KorviError>(std::in_place_index<1>, std::get<2>(std::move(response)));
}

// (true, tag name, namespace of the first child element) when the element is an "iq" of type
// "get" or "set" (exactly), empty strings for a request without child element; (false, empty,
// empty) for anything else.
KORVICORE_EXPORT std::tuple<bool, QString, QString> checkIsIqRequest(const QDomElement &element);

// Addresses an answer to a request: a get or set IQ becomes a result (result and error IQs keep
// their type), with the request's id and its sender as recipient.
KORVICORE_EXPORT void addressIqReply(KorviIq &reply, const QString &requestId,
                                     const QString &requestFrom);

// The error answer to a request that names a payload of the handler but cannot be read as one of
// its requests: service-unavailable when the handler takes no request of that type for the
// payload (as for a payload nobody serves), else bad-request (no id, or a payload that does not
// read).
KORVICORE_EXPORT KorviIq unreadableIqRequestAnswer(bool typeHandled);

namespace Detail {

template<typename Handler, IqType Type, typename P>
concept AnswersIqRequest = requires(Handler &handler, Iq<Type, P> &&request)
{
    handler.answerRequest(std::move(request));
};

template<typename T> struct IsIqStruct : std::false_type
{ };
template<IqType Type, typename P> struct IsIqStruct<Iq<Type, P>> : std::true_type
{
    using Payload = P;
};

template<typename Answer, typename SendReply>
void sendIqAnswer(Answer &&answer, const QString &id, const QString &from, SendReply &sendReply)
{
    using Reply = std::remove_cvref_t<std::variant_alternative_t<0, std::remove_cvref_t<Answer>>>;
    if (auto *error = std::get_if<KorviStanza::Error>(&answer)) {
        KorviIq iq(KorviIq::Error);
        iq.setError(*error);
        sendReply(std::move(iq), id, from);
    } else if constexpr (IsIqStruct<Reply>::value) {
        static_assert(Reply::iqType == IqType::Result, "an answer struct is a result");
        CompatIq<typename IsIqStruct<Reply>::Payload> iq(std::move(std::get<0>(answer)));
        sendReply(std::move(iq), id, from);
    } else {
        static_assert(std::derived_from<Reply, KorviIq>, "an answer is a KorviIq or an Iq struct");
        KorviIq &iq = std::get<0>(answer);
        sendReply(std::move(iq), id, from);
    }
}

// Tries the requests of one IQ type for payload P; true when one was read and answered.
template<IqType Type, typename P, typename Handler, typename SendReply>
bool answerIqRequest(const QDomElement &element, Handler &handler, SendReply &sendReply)
{
    if constexpr (AnswersIqRequest<Handler, Type, P>) {
        if (auto request = Iq<Type, P>::fromDom(element)) {
            const auto id = element.attribute(QStringLiteral("id"));
            const auto from = element.attribute(QStringLiteral("from"));
            sendIqAnswer(handler.answerRequest(std::move(*request)), id, from, sendReply);
            return true;
        }
    }
    return false;
}

template<typename P, typename Handler> constexpr bool answersIqType(IqType type)
{
    return type == IqType::Get ? AnswersIqRequest<Handler, IqType::Get, P>
                               : AnswersIqRequest<Handler, IqType::Set, P>;
}

} // namespace Detail

// Offers an incoming element to a handler of IQ requests for the payload types given, in that
// order. The handler has one `answerRequest(Iq<Type, P> &&)` per payload type P and request type
// (Get, Set) it takes, returning std::variant<Answer, KorviStanza::Error>, where Answer is a
// KorviIq or an Iq struct of type Result. The answer, or the error inside an IQ of type error, is
// given to `sendReply(KorviIq &&reply, const QString &requestId, const QString &requestFrom)`.
//
// Returns false when the element is no get or set request for one of the payload types, so that
// the next extension may take it. A request for one of them that cannot be read (a type the
// handler does not take, no id, a payload that does not read) is answered with an error all the
// same and counts as handled: a request is never left without answer.
template<typename... Payloads, typename Handler, typename SendReply>
bool dispatchIqRequest(const QDomElement &element, Handler &handler, SendReply &&sendReply)
{
    const auto [isRequest, tagName, xmlns] = checkIsIqRequest(element);
    if (!isRequest) {
        return false;
    }
    const auto type
        = element.attribute(QStringLiteral("type")) == u"get" ? IqType::Get : IqType::Set;
    const std::pair<QString, QString> payloadTag {tagName, xmlns};

    bool named = false;
    bool typeHandled = false;
    const auto tryPayload = [&]<typename P>() {
        if (!(P::XmlTag == payloadTag)) {
            return false;
        }
        named = true;
        typeHandled = typeHandled || Detail::answersIqType<P, Handler>(type);
        return type == IqType::Get
            ? Detail::answerIqRequest<IqType::Get, P>(element, handler, sendReply)
            : Detail::answerIqRequest<IqType::Set, P>(element, handler, sendReply);
    };
    if ((tryPayload.template operator()<Payloads>() || ...)) {
        return true;
    }
    if (!named) {
        return false;
    }
    sendReply(unreadableIqRequestAnswer(typeHandled), element.attribute(QStringLiteral("id")),
              element.attribute(QStringLiteral("from")));
    return true;
}

} // namespace Korvi::Private
