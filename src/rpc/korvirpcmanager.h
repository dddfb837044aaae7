// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korviremotemethod.h"

#include <QVariant>

#include <memory>

class KorviInvokable;
class KorviRpcErrorIq;
class KorviRpcInvokeIq;
class KorviRpcManagerPrivate;
class KorviRpcResponseIq;

// Jabber-RPC (XEP-0009): serves the calls that other entities make to the application's
// registered interfaces, and calls remote methods. Announces the feature "jabber:iq:rpc" and the
// identity automation/rpc. The application adds it to its client.
//
// A call "Interface.method" reaches the slot `method` of the interface registered under the class
// name `Interface` when the interface permits the caller and its arguments match the slot's
// parameters. Refusals: a name without exactly one dot or arguments that do not read get
// bad-request, an unknown interface or method item-not-found, a refused caller forbidden, and
// arguments of the wrong types the XML-RPC fault -32602 (-32603 when the slot cannot be called).
class KORVICORE_EXPORT KorviRpcManager : public KorviClientExtension
{
    Q_OBJECT

public:
    KorviRpcManager();
    ~KorviRpcManager() override;

    // Registers `interface` under its class name (metaObject()->className()), replacing one of
    // the same class. Not owned: an interface that is destroyed is no longer called.
    void addInvokableInterface(KorviInvokable *interface);

    // Serves one call and sends its answer.
    void invokeInterfaceMethod(const KorviRpcInvokeIq &iq);

    // Calls `method` ("Interface.method") at `jid` with the arguments that hold a value, in order
    // (empty ones are skipped wherever they stand), and waits for the outcome, at most 30 seconds,
    // in a nested event loop (see KorviRemoteMethod). Needs the manager to be added to a client.
    KorviRemoteCallResult callRemoteMethod(const QString &jid, const QString &method,
                                           const QVariant &arg1 = {}, const QVariant &arg2 = {},
                                           const QVariant &arg3 = {}, const QVariant &arg4 = {},
                                           const QVariant &arg5 = {}, const QVariant &arg6 = {},
                                           const QVariant &arg7 = {}, const QVariant &arg8 = {},
                                           const QVariant &arg9 = {}, const QVariant &arg10 = {});

    // "jabber:iq:rpc".
    QList<QString> discoveryFeatures() const override;
    // Category "automation", type "rpc".
    QList<KorviDiscoIdentity> discoveryIdentities() const override;
    // Takes Jabber-RPC calls (and serves them), responses and errors.
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

Q_SIGNALS:
    // Every Jabber-RPC response received, also those answering the manager's own calls.
    void rpcCallResponse(const KorviRpcResponseIq &result);
    // Every Jabber-RPC error received, also those answering the manager's own calls.
    void rpcCallError(const KorviRpcErrorIq &err);

private:
    std::unique_ptr<KorviRpcManagerPrivate> d;
};
