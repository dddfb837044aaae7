// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviiq.h"

#include "korvidom_p.h"
#include "korvielement.h"
#include "korvienums_p.h"
#include "korviiq_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

// Moves an IQ stanza between DOM, object and XML output, and supplies the plain functions behind
// the typed request and response templates. Reading and writing each have two layers: parse() and
// toXml() handle the envelope and call a virtual payload method, so a subclass can replace just
// the inner part. The type is kept in shared private data, apart from what the stanza base class
// holds, and this table gives its wire words. The remaining functions convert errors between
// stanza and library form and shape replies.
template<> struct Korvi::Private::EnumTable<KorviIq::Type>
{
    static constexpr auto rows = enumRows<KorviIq::Type>({
        {KorviIq::Error, u"error"},
        {KorviIq::Get, u"get"},
        {KorviIq::Set, u"set"},
        {KorviIq::Result, u"result"},
    });
};

class KorviIqPrivate : public QSharedData
{
public:
    KorviIq::Type type = KorviIq::Get;
};

KorviIq::KorviIq(Type type)
    : d(new KorviIqPrivate)
{
    d->type = type;
    // Drawn even when the object is about to be parsed into or turned into a reply; the id set
    // later then replaces this one.
    generateAndSetNextId();
}

KorviIq::KorviIq(const KorviIq &) = default;
KorviIq::KorviIq(KorviIq &&) noexcept = default;
KorviIq::~KorviIq() = default;
KorviIq &KorviIq::operator=(const KorviIq &) = default;
KorviIq &KorviIq::operator=(KorviIq &&) noexcept = default;

KorviIq::Type KorviIq::type() const
{
    return d->type;
}

void KorviIq::setType(Type type)
{
    // Non-const access through the shared pointer detaches first, so copies of this IQ keep their
    // own type.
    d->type = type;
}

bool KorviIq::isXmppStanza() const
{
    return true;
}

void KorviIq::parse(const QDomElement &element)
{
    KorviStanza::parse(element);
    // Set before the payload is read, so that an override of parseElementFromChild() can already
    // rely on type(). With type="foo" the lookup finds no row and the IQ becomes a Get.
    d->type = Korvi::Private::enumFromString<Type>(element.attribute(u"type"_s)).value_or(Get);
    parseElementFromChild(element);
}

void KorviIq::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"iq");
    w.writeAttribute(u"id", id());
    if (const auto recipient = to(); !recipient.isEmpty()) {
        w.writeAttribute(u"to", recipient);
    }
    if (const auto sender = from(); !sender.isEmpty()) {
        w.writeAttribute(u"from", sender);
    }
    // QXmlStreamWriter takes attributes only directly after the start element, so the last of them
    // has to come before the payload.
    w.writeAttribute(u"type", Korvi::Private::enumToString(d->type));
    toXmlElementFromChild(writer);
    if (const auto stanzaError = errorOptional()) {
        stanzaError->toXml(writer);
    }
    w.writeEndElement();
}

void KorviIq::parseElementFromChild(const QDomElement &element)
{
    QList<KorviElement> payload;
    for (auto child = Korvi::Private::firstChildElement(element); !child.isNull();
         child = Korvi::Private::nextSiblingElement(child)) {
        payload.append(KorviElement(child));
    }
    // Replaces the old list even when there are no children, so parsing into a used object leaves
    // no earlier payload behind.
    setExtensions(payload);
}

void KorviIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    // A parsed error IQ keeps its "error" child among the payload elements as well as the stored
    // error, which toXml() writes after the payload; the kept copy is left out so that the error
    // is not written twice.
    const auto stanzaError = errorOptional();
    // One of the two is enough: an error with a condition but no type still counts. With neither,
    // the payload is written unfiltered.
    const bool writesError = stanzaError
        && (stanzaError->type() != KorviStanza::Error::NoType
            || stanzaError->condition() != KorviStanza::Error::NoCondition);

    const auto payload = extensions();
    for (const auto &element : payload) {
        // An "error" element that reports an xmlns belongs to some payload format and is kept.
        if (writesError && element.tagName() == u"error"
            && element.attribute(u"xmlns"_s).isEmpty()) {
            continue;
        }
        element.toXml(writer);
    }
}

namespace Korvi::Private {

KorviStanza::Error readIqError(const QDomElement &element)
{
    KorviStanza::Error error;
    // An error response may repeat the request's payload first, as in query followed by error, so
    // the first child would be the wrong one.
    error.parse(element.lastChildElement());
    return error;
}

KorviError iqPayloadError()
{
    return {u"Failed to parse IQ result payload"_s,
            KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::UndefinedCondition)};
}

KorviError unexpectedIqTypeError()
{
    return {u"Received unexpected IQ type"_s, {}};
}

KorviError stanzaErrorToKorviError(const KorviStanza::Error &error)
{
    return {error.text(), error};
}

KorviStanza::Error korviErrorToStanzaError(const KorviError &error)
{
    // Undoes stanzaErrorToKorviError(): the stored stanza error comes back whole, and the
    // description is not consulted.
    if (auto stanzaError = error.value<KorviStanza::Error>()) {
        return *stanzaError;
    }
    if (error.value<Korvi::TimeoutError>()) {
        return KorviStanza::Error(KorviStanza::Error::Wait, KorviStanza::Error::RemoteServerTimeout,
                                  error.description);
    }
    return KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::UndefinedCondition,
                              error.description);
}

std::tuple<bool, QString, QString> checkIsIqRequest(const QDomElement &element)
{
    if (element.tagName() != u"iq") {
        return {false, {}, {}};
    }
    if (const auto type = element.attribute(u"type"_s); type != u"get" && type != u"set") {
        return {false, {}, {}};
    }
    const auto payload = element.firstChildElement();
    return {true, payload.tagName(), payload.namespaceURI()};
}

void addressIqReply(KorviIq &reply, const QString &requestId, const QString &requestFrom)
{
    // A handler may fill in a default-constructed KorviIq, which is a Get; sent unchanged it would
    // be a new request instead of an answer.
    if (reply.type() == KorviIq::Get || reply.type() == KorviIq::Set) {
        reply.setType(KorviIq::Result);
    }
    reply.setTo(requestFrom);
    reply.setId(requestId);
}

KorviIq unreadableIqRequestAnswer(bool typeHandled)
{
    KorviIq answer(KorviIq::Error);
    // A get without an id, for a handler that takes gets, yields modify / bad-request; a set for a
    // handler that takes just gets yields cancel / service-unavailable. Recipient and request id
    // are not filled in here: dispatchIqRequest() hands them to sendReply separately.
    answer.setError(
        typeHandled ? KorviStanza::Error(KorviStanza::Error::Modify, KorviStanza::Error::BadRequest)
                    : KorviStanza::Error(KorviStanza::Error::Cancel,
                                         KorviStanza::Error::ServiceUnavailable));
    return answer;
}

} // namespace Korvi::Private
