// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirpciq.h"

#include "korvidom_p.h"
#include "korvirpciq_p.h"
#include "korvirpcmarshaller.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::firstChildElement;
using Korvi::Private::nextSiblingElement;

namespace {

// Turns Jabber-RPC calls, responses and errors into IQ payloads and back. Calls and errors share
// MethodCall, because an error echoes the refused call, while a response handles its own values or
// fault. Reading goes from the IQ element through its "query" child to KorviRpcMarshaller, and
// problems met on the way are kept beside the values, where RpcIqAccess hands them out. The data
// is implicitly shared: setters and parsing detach it before changing it, and writing leaves it
// untouched.
constexpr QStringView RpcNamespace = KorviRpcInvokeIq::PayloadXmlTag.xmlns;

// The type must match exactly, and the three callers each ask for a different one, so an element
// passes for at most one kind of IQ. Without a "query" child the namespace is that of a null
// element, which does not match.
bool isRpcIqOfType(const QDomElement &element, QStringView type)
{
    return element.attribute(u"type"_s) == type
        && firstChildElement(element, u"query").namespaceURI() == RpcNamespace;
}

// Reads the values of the "param" children of `params` onto `values`, up to the first one that
// does not read; returns that one's problems.
QStringList readParams(const QDomElement &params, QList<QVariant> &values)
{
    for (auto param = firstChildElement(params, u"param"); !param.isNull();
         param = nextSiblingElement(param, u"param")) {
        // The list handed to the reader has to start empty, because its array and struct loops
        // stop as soon as it holds an entry.
        QStringList errors;
        // A "param" without a "value" passes on a null element, which the reader reports as an
        // error, so a gap cannot shift the later arguments forward.
        auto value = KorviRpcMarshaller::demarshall(firstChildElement(param, u"value"), errors);
        if (!errors.isEmpty()) {
            return errors;
        }
        values.append(std::move(value));
    }
    return {};
}

void writeParams(Korvi::Private::XmlWriter w, const QList<QVariant> &values)
{
    w.writeStartElement(u"params");
    for (const auto &value : values) {
        w.writeStartElement(u"param");
        // marshall() writes the enclosing "value" element itself, so only "param" is opened here.
        KorviRpcMarshaller::marshall(w.writer(), value);
        w.writeEndElement();
    }
    w.writeEndElement();
}

struct MethodCall
{
    QString method;
    QList<QVariant> arguments;
    QStringList readErrors;

    // The call in the "query" of an IQ element.
    void parse(const QDomElement &iq)
    {
        // Missing elements come back null and can be searched further, so an absent "methodCall"
        // ends as an empty method name with no arguments and no read errors; the RPC manager then
        // refuses it for its name.
        const auto methodCall = firstChildElement(firstChildElement(iq, u"query"), u"methodCall");
        method = firstChildElement(methodCall, u"methodName").text();
        // readParams() appends, so without this a second parse into the same object would keep the
        // old arguments.
        arguments.clear();
        readErrors = readParams(firstChildElement(methodCall, u"params"), arguments);
    }

    void toXml(QXmlStreamWriter *writer) const
    {
        Korvi::Private::XmlWriter w(writer);
        w.writeStartElement(u"query", RpcNamespace);
        w.writeStartElement(u"methodCall");
        w.writeTextOrEmptyElement(u"methodName", method);
        if (!arguments.isEmpty()) {
            writeParams(w, arguments);
        }
        w.writeEndElement();
        w.writeEndElement();
    }
};

} // namespace

class KorviRpcInvokeIqPrivate : public QSharedData
{
public:
    // Reached directly by KorviRpcErrorIq as well, which parses and writes its echoed call through
    // it.
    MethodCall call;
};

class KorviRpcResponseIqPrivate : public QSharedData
{
public:
    int faultCode = 0;
    QString faultString;
    QList<QVariant> values;
    QStringList readErrors;
    // Set when a parse meets a "fault" element. It is kept apart from faultCode because a fault
    // may carry code 0 or fail to read, and would then look like a plain response.
    bool faultRead = false;
};

class KorviRpcErrorIqPrivate : public QSharedData
{
public:
    KorviRpcInvokeIq query;
};

// KorviRpcInvokeIq

KorviRpcInvokeIq::KorviRpcInvokeIq()
    : KorviIq(KorviIq::Set)
    , d(new KorviRpcInvokeIqPrivate)
{ }

// Defaulted here rather than in the header because QSharedDataPointer needs the complete private
// class to copy or delete it. Copies share one private object until one of them is changed.
KorviRpcInvokeIq::KorviRpcInvokeIq(const KorviRpcInvokeIq &) = default;
KorviRpcInvokeIq::KorviRpcInvokeIq(KorviRpcInvokeIq &&) noexcept = default;
KorviRpcInvokeIq::~KorviRpcInvokeIq() = default;
KorviRpcInvokeIq &KorviRpcInvokeIq::operator=(const KorviRpcInvokeIq &) = default;
KorviRpcInvokeIq &KorviRpcInvokeIq::operator=(KorviRpcInvokeIq &&) noexcept = default;

QList<QVariant> KorviRpcInvokeIq::arguments() const
{
    return d->call.arguments;
}

void KorviRpcInvokeIq::setArguments(const QList<QVariant> &arguments)
{
    // Non-const access through `d` detaches first, so other copies of this IQ keep their
    // arguments.
    d->call.arguments = arguments;
}

QString KorviRpcInvokeIq::method() const
{
    return d->call.method;
}

void KorviRpcInvokeIq::setMethod(const QString &method)
{
    d->call.method = method;
}

bool KorviRpcInvokeIq::isRpcInvokeIq(const QDomElement &element)
{
    return isRpcIqOfType(element, u"set");
}

void KorviRpcInvokeIq::parseElementFromChild(const QDomElement &element)
{
    d->call.parse(element);
}

void KorviRpcInvokeIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    d->call.toXml(writer);
}

// KorviRpcResponseIq

KorviRpcResponseIq::KorviRpcResponseIq()
    : KorviIq(KorviIq::Result)
    , d(new KorviRpcResponseIqPrivate)
{ }

KorviRpcResponseIq::KorviRpcResponseIq(const KorviRpcResponseIq &) = default;
KorviRpcResponseIq::KorviRpcResponseIq(KorviRpcResponseIq &&) noexcept = default;
KorviRpcResponseIq::~KorviRpcResponseIq() = default;
KorviRpcResponseIq &KorviRpcResponseIq::operator=(const KorviRpcResponseIq &) = default;
KorviRpcResponseIq &KorviRpcResponseIq::operator=(KorviRpcResponseIq &&) noexcept = default;

int KorviRpcResponseIq::faultCode() const
{
    return d->faultCode;
}

void KorviRpcResponseIq::setFaultCode(int faultCode)
{
    d->faultCode = faultCode;
}

QString KorviRpcResponseIq::faultString() const
{
    return d->faultString;
}

void KorviRpcResponseIq::setFaultString(const QString &faultString)
{
    d->faultString = faultString;
}

QList<QVariant> KorviRpcResponseIq::values() const
{
    return d->values;
}

void KorviRpcResponseIq::setValues(const QList<QVariant> &values)
{
    d->values = values;
}

bool KorviRpcResponseIq::isRpcResponseIq(const QDomElement &element)
{
    return isRpcIqOfType(element, u"result");
}

void KorviRpcResponseIq::parseElementFromChild(const QDomElement &element)
{
    // Both describe the last parse alone, so what an earlier one left must go first.
    d->readErrors.clear();
    d->faultRead = false;
    const auto methodResponse
        = firstChildElement(firstChildElement(element, u"query"), u"methodResponse");
    const auto content = firstChildElement(methodResponse);
    // The first child decides, whatever the case of its name. With no child the tag is empty and
    // neither branch runs, so an empty "methodResponse" is read without values and without errors.
    const auto contentTag = content.tagName().toLower();
    if (contentTag == u"params") {
        d->readErrors = readParams(content, d->values);
    } else if (contentTag == u"fault") {
        // Set before the value is read, so that a fault that cannot be read still counts as one in
        // RpcIqAccess::isFault().
        d->faultRead = true;
        QStringList errors;
        const auto fault
            = KorviRpcMarshaller::demarshall(firstChildElement(content, u"value"), errors);
        if (!errors.isEmpty()) {
            d->readErrors = errors;
            return;
        }
        // A value that is not a struct gives an empty map, hence code 0 and no text; faultRead
        // still marks the response as a fault.
        const auto members = fault.toMap();
        d->faultCode = members.value(u"faultCode"_s).toInt();
        d->faultString = members.value(u"faultString"_s).toString();
    }
}

void KorviRpcResponseIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(u"query", RpcNamespace);
    w.writeStartElement(u"methodResponse");
    // The fault takes precedence: values held at the same time are not written. The choice rests
    // on the code alone, so a fault that was read with code 0 is not written again as one.
    if (d->faultCode != 0) {
        w.writeStartElement(u"fault");
        // Writes to the same stream as `w`, so the struct lands inside the open "fault" element.
        KorviRpcMarshaller::marshall(
            writer,
            QVariantMap {{u"faultCode"_s, d->faultCode}, {u"faultString"_s, d->faultString}});
        w.writeEndElement();
    } else if (!d->values.isEmpty()) {
        writeParams(w, d->values);
    }
    w.writeEndElement();
    w.writeEndElement();
}

// KorviRpcErrorIq

KorviRpcErrorIq::KorviRpcErrorIq()
    : KorviIq(KorviIq::Error)
    , d(new KorviRpcErrorIqPrivate)
{ }

KorviRpcErrorIq::KorviRpcErrorIq(const KorviRpcErrorIq &) = default;
KorviRpcErrorIq::KorviRpcErrorIq(KorviRpcErrorIq &&) noexcept = default;
KorviRpcErrorIq::~KorviRpcErrorIq() = default;
KorviRpcErrorIq &KorviRpcErrorIq::operator=(const KorviRpcErrorIq &) = default;
KorviRpcErrorIq &KorviRpcErrorIq::operator=(KorviRpcErrorIq &&) noexcept = default;

KorviRpcInvokeIq KorviRpcErrorIq::query() const
{
    return d->query;
}

void KorviRpcErrorIq::setQuery(const KorviRpcInvokeIq &query)
{
    d->query = query;
}

bool KorviRpcErrorIq::isRpcErrorIq(const QDomElement &element)
{
    return isRpcIqOfType(element, u"error") && !firstChildElement(element, u"error").isNull();
}

void KorviRpcErrorIq::parseElementFromChild(const QDomElement &element)
{
    // Parses into the private data of the held call, so its id and addresses are not touched. Both
    // levels detach, which leaves an IQ that was passed to setQuery() unchanged.
    d->query.d->call.parse(element);
}

void KorviRpcErrorIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    d->query.d->call.toXml(writer);
}

// RpcIqAccess

namespace Korvi::Private {

QStringList RpcIqAccess::readErrors(const KorviRpcInvokeIq &iq)
{
    return iq.d->call.readErrors;
}

QStringList RpcIqAccess::readErrors(const KorviRpcResponseIq &iq)
{
    return iq.d->readErrors;
}

bool RpcIqAccess::isFault(const KorviRpcResponseIq &iq)
{
    // The code covers faults set by the application, the flag those that were parsed with code 0
    // or did not read.
    return iq.d->faultCode != 0 || iq.d->faultRead;
}

} // namespace Korvi::Private
