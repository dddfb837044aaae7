// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvixmltag.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>
#include <QVariant>

class KorviRpcInvokeIqPrivate;
class KorviRpcResponseIqPrivate;
class KorviRpcErrorIqPrivate;

namespace Korvi::Private {
struct RpcIqAccess;
}

// The three IQs of a Jabber-RPC exchange (XEP-0009): a "query" in "jabber:iq:rpc" holding an
// XML-RPC method call, its response, or an error that echoes the call. Their values are written
// and read by KorviRpcMarshaller. Implicitly shared; each gets a fresh id when constructed.

// A method call: an IQ of type set.
class KORVICORE_EXPORT KorviRpcInvokeIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"query", u"jabber:iq:rpc"};

    KorviRpcInvokeIq();
    KorviRpcInvokeIq(const KorviRpcInvokeIq &);
    KorviRpcInvokeIq(KorviRpcInvokeIq &&) noexcept;
    ~KorviRpcInvokeIq() override;
    KorviRpcInvokeIq &operator=(const KorviRpcInvokeIq &);
    KorviRpcInvokeIq &operator=(KorviRpcInvokeIq &&) noexcept;

    // The arguments in order.
    QList<QVariant> arguments() const;
    void setArguments(const QList<QVariant> &arguments);

    // The method name; the RPC manager expects the interface name and the method name joined by
    // one dot ("Calculator.add").
    QString method() const;
    void setMethod(const QString &method);

    // The "type" is exactly "set" and the first child element named "query" is in
    // "jabber:iq:rpc".
    static bool isRpcInvokeIq(const QDomElement &element);

    // Reads the method name and the arguments; the reading of the arguments stops at the first
    // one that is not a readable value, keeping those before it.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes the call; "params" only when there are arguments.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    friend class KorviRpcErrorIq;
    friend struct Korvi::Private::RpcIqAccess;

    QSharedDataPointer<KorviRpcInvokeIqPrivate> d;
};

// The answer to a call: an IQ of type result holding the returned values or an XML-RPC fault.
class KORVICORE_EXPORT KorviRpcResponseIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"query", u"jabber:iq:rpc"};

    KorviRpcResponseIq();
    KorviRpcResponseIq(const KorviRpcResponseIq &);
    KorviRpcResponseIq(KorviRpcResponseIq &&) noexcept;
    ~KorviRpcResponseIq() override;
    KorviRpcResponseIq &operator=(const KorviRpcResponseIq &);
    KorviRpcResponseIq &operator=(KorviRpcResponseIq &&) noexcept;

    // A code other than 0 makes the response a fault; 0 by default.
    int faultCode() const;
    void setFaultCode(int faultCode);

    // The fault's text; written only with a fault code other than 0.
    QString faultString() const;
    void setFaultString(const QString &faultString);

    // The returned values in order; not written with a fault.
    QList<QVariant> values() const;
    void setValues(const QList<QVariant> &values);

    // The "type" is exactly "result" and the first child element named "query" is in
    // "jabber:iq:rpc".
    static bool isRpcResponseIq(const QDomElement &element);

    // Reads the values (appending them to those already held, and stopping at the first one that
    // does not read) or the fault's code and text.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes the fault when the code is not 0, else the values, else an empty "methodResponse".
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    friend struct Korvi::Private::RpcIqAccess;

    QSharedDataPointer<KorviRpcResponseIqPrivate> d;
};

// The refusal of a call: an IQ of type error whose payload echoes the call, with the stanza
// error (KorviStanza::error()).
class KORVICORE_EXPORT KorviRpcErrorIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"query", u"jabber:iq:rpc"};

    KorviRpcErrorIq();
    KorviRpcErrorIq(const KorviRpcErrorIq &);
    KorviRpcErrorIq(KorviRpcErrorIq &&) noexcept;
    ~KorviRpcErrorIq() override;
    KorviRpcErrorIq &operator=(const KorviRpcErrorIq &);
    KorviRpcErrorIq &operator=(KorviRpcErrorIq &&) noexcept;

    // The call that is refused, whole (its stanza part too); its method and arguments are
    // written as the payload. A parsed error fills only the method and arguments.
    KorviRpcInvokeIq query() const;
    void setQuery(const KorviRpcInvokeIq &query);

    // The "type" is exactly "error", there is an "error" child element, and the first child
    // element named "query" is in "jabber:iq:rpc": an error that does not echo the call is not
    // recognised.
    static bool isRpcErrorIq(const QDomElement &element);

    // Reads the echoed call into query(); the stanza error is read by KorviIq.
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviRpcErrorIqPrivate> d;
};
