// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisasl2_p.h"

#include "korvidom_p.h"
#include "korvistreamelements_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Converts the SASL 2 elements, and the Bind 2, FAST and stream management elements nested in
// them, between DOM trees and typed records. The server offers StreamFeature, the client starts
// with Authenticate, Challenge and Response may alternate, and Success, Failure or Continue
// answers the attempt. Outer records read nested ones through childRecord, which hands the child
// to the nested type's own fromDom, and write them by passing the optional members to the writer.
// Every fromDom returns nothing when tag or namespace differ; how strictly the contents are
// checked varies by record.
constexpr QStringView carbonsNs = u"urn:xmpp:carbons:2";
constexpr QStringView smNs = ns_stream_management;
constexpr QStringView csiNs = ns_csi;

bool isElement(const QDomElement &el, QStringView tag, QStringView xmlns)
{
    return el.tagName() == tag && el.namespaceURI() == xmlns;
}

// The texts of the children with that tag and namespace, in document order.
template<typename Container>
Container childTexts(const QDomElement &parent, QStringView tag, QStringView xmlns)
{
    Container texts;
    // Siblings with another tag or namespace are skipped. A null parent has no children and gives
    // an empty container, which Continue::fromDom relies on.
    for (auto child = firstChildElement(parent, tag, xmlns); !child.isNull();
         child = nextSiblingElement(child, tag, xmlns)) {
        // A child without text still adds an empty string, so the size equals the number of
        // matching children.
        texts.push_back(child.text());
    }
    return texts;
}

QString childText(const QDomElement &parent, QStringView tag, QStringView xmlns)
{
    // A missing child and an empty one both give an empty string, since the text of a null element
    // is empty.
    return firstChildElement(parent, tag, xmlns).text();
}

// A record read from the first child with that tag and namespace; nothing without such a child.
template<typename T>
std::optional<T> childRecord(const QDomElement &parent, QStringView tag, QStringView xmlns)
{
    const auto child = firstChildElement(parent, tag, xmlns);
    // Absence is not an error, but a child that T::fromDom refuses also gives nothing, so the
    // caller cannot tell a malformed child from a missing one.
    if (child.isNull()) {
        return std::nullopt;
    }
    return T::fromDom(child);
}

} // namespace

std::optional<Bind2Feature> Bind2Feature::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"bind", ns_bind2)) {
        return std::nullopt;
    }
    Bind2Feature feature;
    const auto inlineElement = firstChildElement(el, u"inline", ns_bind2);
    // "inline" is optional: a bare "bind" is still an offer of Bind 2, only without features to
    // enable along with it.
    if (!inlineElement.isNull()) {
        const auto vars
            = parseSingleAttributeElements(inlineElement, u"feature", ns_bind2, u"var"_s);
        feature.features.assign(vars.begin(), vars.end());
    }
    return feature;
}

void Bind2Feature::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"bind", ns_bind2);
    // Written even when there are no features, which reads back as the same empty list.
    writer.writeStartElement(u"inline");
    for (const auto &feature : features) {
        writer.writeSingleAttributeElement(u"feature", u"var", feature);
    }
    writer.writeEndElement();
    writer.writeEndElement();
}

// Bind2Feature reads the same tag and namespace. The parent tells them apart: the offer stands in
// the "inline" of the stream feature, the request in "authenticate".
std::optional<Bind2Request> Bind2Request::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"bind", ns_bind2)) {
        return std::nullopt;
    }
    // The values must follow the member order of Bind2Request. Two children share the tag "enable"
    // and differ only in namespace: one switches on message carbons, the other stream management.
    return Bind2Request {
        childText(el, u"tag", ns_bind2),
        !firstChildElement(el, u"inactive", csiNs).isNull(),
        !firstChildElement(el, u"enable", carbonsNs).isNull(),
        childRecord<SmEnable>(el, u"enable", smNs),
    };
}

void Bind2Request::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"bind", ns_bind2);
    writeOptionalTextElement(writer, u"tag", tag);
    // The two flags are carried by the mere presence of an element, so false is expressed by
    // writing nothing.
    if (csiInactive) {
        writer.writeEmptyElement(u"inactive", csiNs);
    }
    if (carbonsEnable) {
        writer.writeEmptyElement(u"enable", carbonsNs);
    }
    writer.write(smEnable);
    writer.writeEndElement();
}

std::optional<Bind2Bound> Bind2Bound::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"bound", ns_bind2)) {
        return std::nullopt;
    }
    // Both members concern stream management enabled while binding. The outcome of a resumption is
    // read by Success::fromDom from its own direct children instead.
    return Bind2Bound {
        childRecord<SmFailed>(el, u"failed", smNs),
        childRecord<SmEnabled>(el, u"enabled", smNs),
    };
}

void Bind2Bound::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"bound", ns_bind2);
    writer.write(smFailed, smEnabled);
    writer.writeEndElement();
}

std::optional<FastFeature> FastFeature::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"fast", ns_fast)) {
        return std::nullopt;
    }
    // The mechanism names are kept as text, including unknown ones. A missing or unreadable
    // "tls-0rtt" counts as false.
    return FastFeature {
        childTexts<std::vector<QString>>(el, u"mechanism", ns_fast),
        parseBoolean(el.attribute(u"tls-0rtt"_s)).value_or(false),
    };
}

void FastFeature::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"fast", ns_fast);
    for (const auto &mechanism : mechanisms) {
        writer.writeTextOrEmptyElement(u"mechanism", mechanism);
    }
    writer.writeEndElement();
}

std::optional<FastTokenRequest> FastTokenRequest::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"request-token", ns_fast)) {
        return std::nullopt;
    }
    // The name is taken as it stands and is empty when the attribute is missing; nothing checks
    // here that it is an HT mechanism.
    return FastTokenRequest {el.attribute(u"mechanism"_s)};
}

void FastTokenRequest::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"request-token", ns_fast);
    writer.writeAttribute(u"mechanism", mechanism);
    writer.writeEndElement();
}

std::optional<FastToken> FastToken::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"token", ns_fast)) {
        return std::nullopt;
    }
    return FastToken {
        KorviUtils::datetimeFromString(el.attribute(u"expiry"_s)),
        el.attribute(u"token"_s),
    };
}

void FastToken::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"token", ns_fast);
    writeDateTimeAttribute(writer, u"expiry", expiry);
    writer.writeAttribute(u"token", token);
    writer.writeEndElement();
}

// FastFeature accepts the same tag and namespace, so the caller must pick the type by the parent:
// "authenticate" for a request, "inline" for the offer.
std::optional<FastRequest> FastRequest::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"fast", ns_fast)) {
        return std::nullopt;
    }
    return FastRequest {
        parseInt<quint64>(el.attribute(u"count"_s)),
        parseBoolean(el.attribute(u"invalidate"_s)).value_or(false),
    };
}

void FastRequest::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"fast", ns_fast);
    writeOptionalAttribute(writer, u"count", count);
    // False is left out, because fromDom takes a missing attribute for false.
    if (invalidate) {
        writer.writeAttribute(u"invalidate", u"true");
    }
    writer.writeEndElement();
}

namespace Sasl2 {

std::optional<StreamFeature> StreamFeature::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"authentication", ns_sasl2)) {
        return std::nullopt;
    }
    StreamFeature feature;
    // Every offered name is kept in document order, whether or not SaslMechanism knows it, so
    // choosing a usable one is up to the caller.
    feature.mechanisms = childTexts<QList<QString>>(el, u"mechanism", ns_sasl2);
    const auto inlineElement = firstChildElement(el, u"inline", ns_sasl2);
    if (!inlineElement.isNull()) {
        feature.bind2Feature = childRecord<Bind2Feature>(inlineElement, u"bind", ns_bind2);
        feature.fast = childRecord<FastFeature>(inlineElement, u"fast", ns_fast);
        // Only the presence of "sm" counts; its content is not looked at.
        feature.streamResumptionAvailable = !firstChildElement(inlineElement, u"sm", smNs).isNull();
    }
    return feature;
}

void StreamFeature::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"authentication", ns_sasl2);
    for (const auto &mechanism : mechanisms) {
        writer.writeTextOrEmptyElement(u"mechanism", mechanism);
    }
    // Avoids an empty "inline". A further inline feature must be added to this condition too, or
    // it would be lost whenever it is the only one.
    if (bind2Feature || fast || streamResumptionAvailable) {
        writer.writeStartElement(u"inline");
        writer.write(bind2Feature, fast);
        if (streamResumptionAvailable) {
            writer.writeEmptyElement(u"sm", smNs);
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

std::optional<UserAgent> UserAgent::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"user-agent", ns_sasl2)) {
        return std::nullopt;
    }
    // A missing or malformed id gives a null QUuid, which toXml leaves out again.
    return UserAgent {
        QUuid::fromString(el.attribute(u"id"_s)),
        childText(el, u"software", ns_sasl2),
        childText(el, u"device", ns_sasl2),
    };
}

void UserAgent::toXml(XmlWriter &writer) const
{
    // No namespace is declared here although fromDom demands the SASL 2 one, so this must be
    // written inside an element that sets it, as Authenticate::toXml does.
    writer.writeStartElement(u"user-agent");
    if (!id.isNull()) {
        // QUuid's default text form has braces around it, which the attribute must not carry.
        writer.writeAttribute(u"id", id.toString(QUuid::WithoutBraces));
    }
    writeOptionalTextElements(writer, {{u"software", software}, {u"device", device}});
    writer.writeEndElement();
}

std::optional<Authenticate> Authenticate::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"authenticate", ns_sasl2)) {
        return std::nullopt;
    }
    Authenticate authenticate;
    authenticate.mechanism = el.attribute(u"mechanism"_s);
    const auto initialResponse = firstChildElement(el, u"initial-response", ns_sasl2);
    if (!initialResponse.isNull()) {
        // Text that is not valid Base64 is treated like an empty initial response, whereas
        // Challenge and Response refuse the whole element.
        authenticate.initialResponse = parseBase64(initialResponse.text()).value_or(QByteArray());
    }
    // Each of these extensions is optional and read independently, so a missing or refused one
    // leaves its member empty without affecting the others.
    authenticate.userAgent = childRecord<UserAgent>(el, u"user-agent", ns_sasl2);
    authenticate.bindRequest = childRecord<Bind2Request>(el, u"bind", ns_bind2);
    authenticate.smResume = childRecord<SmResume>(el, u"resume", smNs);
    authenticate.tokenRequest = childRecord<FastTokenRequest>(el, u"request-token", ns_fast);
    authenticate.fast = childRecord<FastRequest>(el, u"fast", ns_fast);
    return authenticate;
}

void Authenticate::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"authenticate", ns_sasl2);
    writer.writeAttribute(u"mechanism", mechanism);
    // The member cannot tell "none" from "empty", so an empty initial response is not written at
    // all.
    if (!initialResponse.isEmpty()) {
        writeBase64Element(writer, u"initial-response", initialResponse);
    }
    writer.write(userAgent, bindRequest, smResume, tokenRequest, fast);
    writer.writeEndElement();
}

std::optional<Challenge> Challenge::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"challenge", ns_sasl2)) {
        return std::nullopt;
    }
    // The decoded bytes are moved out of the optional; undecodable text refuses the element, so no
    // caller sees a partly read challenge.
    if (auto value = parseBase64(el.text())) {
        return Challenge {std::move(*value)};
    }
    return std::nullopt;
}

void Challenge::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"challenge", ns_sasl2);
    writeBase64Text(writer, value);
    writer.writeEndElement();
}

std::optional<Response> Response::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"response", ns_sasl2)) {
        return std::nullopt;
    }
    if (auto value = parseBase64(el.text())) {
        return Response {std::move(*value)};
    }
    return std::nullopt;
}

void Response::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"response", ns_sasl2);
    writeBase64Text(writer, value);
    writer.writeEndElement();
}

std::optional<Success> Success::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"success", ns_sasl2)) {
        return std::nullopt;
    }
    Success success;
    const auto additionalData = firstChildElement(el, u"additional-data", ns_sasl2);
    if (!additionalData.isNull()) {
        // The result goes straight into the optional member, so after this line an empty optional
        // means that decoding failed, not that the element was missing. That refuses the whole
        // success.
        success.additionalData = parseBase64(additionalData.text());
        if (!success.additionalData) {
            return std::nullopt;
        }
    }
    success.authorizationIdentifier = childText(el, u"authorization-identifier", ns_sasl2);
    success.bound = childRecord<Bind2Bound>(el, u"bound", ns_bind2);
    // At this level "resumed" and "failed" report on a requested stream resumption; a "failed"
    // inside "bound" belongs to Bind2Bound.
    success.smResumed = childRecord<SmResumed>(el, u"resumed", smNs);
    success.smFailed = childRecord<SmFailed>(el, u"failed", smNs);
    success.token = childRecord<FastToken>(el, u"token", ns_fast);
    return success;
}

void Success::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"success", ns_sasl2);
    // Tests the optional rather than the bytes, so additional data that is present but empty is
    // still written.
    if (additionalData) {
        writeBase64Element(writer, u"additional-data", *additionalData);
    }
    writer.writeTextOrEmptyElement(u"authorization-identifier", authorizationIdentifier);
    writer.write(bound, smResumed, smFailed, token);
    writer.writeEndElement();
}

std::optional<Failure> Failure::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"failure", ns_sasl2)) {
        return std::nullopt;
    }
    // The search goes by namespace with no tag given: the condition is a child in the older SASL
    // namespace, while "text" is in the SASL 2 one. Their order therefore does not matter.
    const auto conditionElement = firstChildElement(el, {}, Sasl::Namespace);
    if (conditionElement.isNull()) {
        return std::nullopt;
    }
    const auto condition = Sasl::errorConditionFromString(conditionElement.tagName());
    // Stricter than Sasl::Failure, which keeps an unknown condition as unset: here the member is
    // not optional, so the element is refused.
    if (!condition) {
        return std::nullopt;
    }
    return Failure {*condition, childText(el, u"text", ns_sasl2)};
}

void Failure::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"failure", ns_sasl2);
    // The condition needs its namespace declared explicitly, or it would inherit the SASL 2 one
    // from "failure" and fromDom would not find it.
    writer.writeEmptyElement(Sasl::errorConditionToString(condition), Sasl::Namespace);
    writeOptionalTextElement(writer, u"text", text);
    writer.writeEndElement();
}

std::optional<Continue> Continue::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"continue", ns_sasl2)) {
        return std::nullopt;
    }
    Continue result;
    const auto additionalData = firstChildElement(el, u"additional-data", ns_sasl2);
    if (!additionalData.isNull()) {
        // Unlike in Success, the member is plain bytes, so the decoded value goes through a local
        // optional to notice a failure before it is stored.
        auto decoded = parseBase64(additionalData.text());
        if (!decoded) {
            return std::nullopt;
        }
        result.additionalData = std::move(*decoded);
    }
    result.tasks = childTexts<std::vector<QString>>(firstChildElement(el, u"tasks", ns_sasl2),
                                                    u"task", ns_sasl2);
    // Covers both a missing "tasks" element and one without a "task" child: a continuation that
    // names nothing to do is refused.
    if (result.tasks.empty()) {
        return std::nullopt;
    }
    result.text = childText(el, u"text", ns_sasl2);
    return result;
}

void Continue::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"continue", ns_sasl2);
    // Missing and empty data look the same in this record, and neither is written.
    if (!additionalData.isEmpty()) {
        writeBase64Element(writer, u"additional-data", additionalData);
    }
    writer.writeStartElement(u"tasks");
    for (const auto &task : tasks) {
        writer.writeTextOrEmptyElement(u"task", task);
    }
    writer.writeEndElement();
    writeOptionalTextElement(writer, u"text", text);
    writer.writeEndElement();
}

std::optional<Abort> Abort::fromDom(const QDomElement &el)
{
    if (!isElement(el, u"abort", ns_sasl2)) {
        return std::nullopt;
    }
    // The text is optional, so an abort without one is accepted and has an empty text.
    return Abort {childText(el, u"text", ns_sasl2)};
}

void Abort::toXml(XmlWriter &writer) const
{
    writer.writeStartElement(u"abort", ns_sasl2);
    writeOptionalTextElement(writer, u"text", text);
    writer.writeEndElement();
}

} // namespace Sasl2

} // namespace Korvi::Private
