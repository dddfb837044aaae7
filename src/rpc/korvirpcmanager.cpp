// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvirpcmanager.h"

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvidiscoidentity.h"
#include "korviinvokable_p.h"
#include "korvilifeguard_p.h"
#include "korviremotemethod_p.h"
#include "korvirpciq.h"
#include "korvirpciq_p.h"
#include "korviutils_p.h"

#include <QDomElement>
#include <QMap>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::LifeGuard;

namespace {

// The fault codes of the XML-RPC interoperability conventions.
constexpr int InvalidParametersFault = -32602;
// Sent when the call passed all checks but invoking the method gave no result.
constexpr int InternalErrorFault = -32603;

// Formats type names for a fault text: "int" and an empty name become "(int, nil)", and an empty
// list becomes "()".
QString typeList(const QList<QByteArray> &types)
{
    QStringList names;
    for (const auto &type : types) {
        names.append(type.isEmpty() ? u"nil"_s : QString::fromUtf8(type));
    }
    return u'(' + names.join(u", "_s) + u')';
}

} // namespace

class KorviRpcManagerPrivate
{
public:
    // Keyed by class name. A QPointer turns null when its interface is destroyed, so the stale
    // entry then looks the same as an unknown name.
    QMap<QString, QPointer<KorviInvokable>> interfaces;
};

KorviRpcManager::KorviRpcManager()
    : d(std::make_unique<KorviRpcManagerPrivate>())
{ }

KorviRpcManager::~KorviRpcManager() = default;

void KorviRpcManager::addInvokableInterface(KorviInvokable *interface)
{
    if (!interface) {
        return;
    }
    // metaObject() is virtual, so the key is the name of the object's own class, not of the
    // pointer's type; a class without Q_OBJECT goes by its nearest base that has it.
    d->interfaces.insert(QString::fromUtf8(interface->metaObject()->className()), interface);
}

// Runs a chain of checks, each of which sends one answer and returns: form of the name, readable
// arguments, interface, permission, method, argument types. Only then is the method invoked.
// Permission comes before the method lookup, so a refused caller gets forbidden whether or not the
// method exists.
void KorviRpcManager::invokeInterfaceMethod(const KorviRpcInvokeIq &iq)
{
    // The invoked method is the application's: it may delete this manager or its client.
    const LifeGuard alive(this);
    // `alive` has to be tested before client(), which would already touch a deleted manager. The
    // id and the address come from the call, so that the caller can match the answer to it.
    const auto sendAnswer = [this, &iq, &alive](KorviIq &&answer) {
        if (!alive || !client()) {
            return;
        }
        answer.setId(iq.id());
        answer.setTo(iq.from());
        // The answer is not tracked; its send result is of no interest.
        client()->send(std::move(answer));
    };
    // A refusal is an IQ of type error that echoes the call, whereas `fault` below sends an
    // ordinary result IQ with a fault in it.
    const auto refuse
        = [&iq, &sendAnswer](KorviStanza::Error::Type type, KorviStanza::Error::Condition condition,
                             const QString &text = {}) {
              KorviRpcErrorIq answer;
              answer.setQuery(iq);
              answer.setError(KorviStanza::Error(type, condition, text));
              sendAnswer(std::move(answer));
          };
    const auto fault = [&sendAnswer](int code, const QString &text) {
        KorviRpcResponseIq answer;
        answer.setFaultCode(code);
        answer.setFaultString(text);
        sendAnswer(std::move(answer));
    };

    // "Calculator.add" gives two parts, "add" one and "a.b.c" three. ".add" also gives two and
    // passes here, but its empty interface name is not found below.
    const auto parts = iq.method().split(u'.');
    if (parts.size() != 2) {
        refuse(KorviStanza::Error::Modify, KorviStanza::Error::BadRequest,
               u"The method name must be an interface name and a method name joined by one dot."_s);
        return;
    }
    if (const auto errors = Korvi::Private::RpcIqAccess::readErrors(iq); !errors.isEmpty()) {
        refuse(KorviStanza::Error::Modify, KorviStanza::Error::BadRequest, errors.first());
        return;
    }
    const auto &interfaceName = parts[0];
    const auto &methodName = parts[1];
    // Held as a QPointer because application code runs between this lookup and the last use.
    QPointer<KorviInvokable> interface = d->interfaces.value(interfaceName);
    if (!interface) {
        refuse(KorviStanza::Error::Cancel, KorviStanza::Error::ItemNotFound);
        return;
    }

    // A stanza without sender comes from the own account. The caller in its comparable form, so
    // that permission checks need not know how servers spell addresses.
    const auto caller = Korvi::Private::comparableJid(
        iq.from().isEmpty() && client() ? client()->configuration().jidBare() : iq.from());
    // This call may destroy the interface or the manager. The result is stored so that the
    // interface can be tested before anything else uses it; from here on the manager is reached
    // only through sendAnswer, which checks that it still exists.
    const bool permitted = interface->isCallerPermitted(caller);
    if (!interface) {
        refuse(KorviStanza::Error::Cancel, KorviStanza::Error::ItemNotFound);
        return;
    }
    if (!permitted) {
        refuse(KorviStanza::Error::Auth, KorviStanza::Error::Forbidden);
        return;
    }
    if (!interface->interfaces().contains(methodName)) {
        refuse(KorviStanza::Error::Cancel, KorviStanza::Error::ItemNotFound);
        return;
    }

    const auto method = methodName.toUtf8();
    const auto parameterTypes = KorviInvokablePrivate::parameterTypes(*interface, method);
    const auto argumentTypes = KorviInvokable::paramTypes(iq.arguments());
    // Number, order and type names must all agree; nothing is converted. With {"int", "int"}
    // expected and {"int"} given, the text reads "Calculator.add takes (int, int), not (int)".
    // When no parameter types are found the check is skipped and invoke() decides.
    if (parameterTypes && *parameterTypes != argumentTypes) {
        fault(InvalidParametersFault,
              u"%1.%2 takes %3, not %4"_s.arg(interfaceName, methodName, typeList(*parameterTypes),
                                              typeList(argumentTypes)));
        return;
    }
    const auto value = KorviInvokablePrivate::invoke(*interface, method, iq.arguments());
    if (!value) {
        fault(InternalErrorFault, u"%1.%2 could not be called"_s.arg(interfaceName, methodName));
        return;
    }
    KorviRpcResponseIq answer;
    // The returned value is wrapped in a list of one, so a method that returns a list still
    // answers with a single value.
    answer.setValues({*value});
    sendAnswer(std::move(answer));
}

KorviRemoteCallResult KorviRpcManager::callRemoteMethod(const QString &jid, const QString &method,
                                                        const QVariant &arg1, const QVariant &arg2,
                                                        const QVariant &arg3, const QVariant &arg4,
                                                        const QVariant &arg5, const QVariant &arg6,
                                                        const QVariant &arg7, const QVariant &arg8,
                                                        const QVariant &arg9, const QVariant &arg10)
{
    QList<QVariant> args;
    for (const auto *arg :
         {&arg1, &arg2, &arg3, &arg4, &arg5, &arg6, &arg7, &arg8, &arg9, &arg10}) {
        // Only invalid variants are dropped: 1, {}, 3 is sent as the two arguments 1 and 3, while
        // a variant holding an empty string is valid and is sent.
        if (arg->isValid()) {
            args.append(*arg);
        }
    }

    KorviRemoteMethod remoteMethod(jid, method, args, client());
    remoteMethod.d->manager = this;
    // Connected before call(), since the answer arrives while that waits. The signals carry all
    // answers the manager takes, not just this call's. The connections end when the local object
    // goes out of scope.
    connect(this, &KorviRpcManager::rpcCallResponse, &remoteMethod, &KorviRemoteMethod::gotResult);
    connect(this, &KorviRpcManager::rpcCallError, &remoteMethod, &KorviRemoteMethod::gotError);
    // The nested loop may destroy this manager: only the call is touched afterwards.
    return remoteMethod.call();
}

QList<QString> KorviRpcManager::discoveryFeatures() const
{
    return {KorviRpcInvokeIq::PayloadXmlTag.xmlns.toString()};
}

QList<KorviDiscoIdentity> KorviRpcManager::discoveryIdentities() const
{
    return {KorviDiscoIdentity(u"automation"_s, u"rpc"_s)};
}

bool KorviRpcManager::handleStanza(const QDomElement &element)
{
    if (element.tagName() != u"iq") {
        return false;
    }
    if (KorviRpcInvokeIq::isRpcInvokeIq(element)) {
        KorviRpcInvokeIq iq;
        iq.parse(element);
        // The invoked method may have deleted this manager, so nothing after this call may use a
        // member.
        invokeInterfaceMethod(iq);
        return true;
    }
    if (KorviRpcResponseIq::isRpcResponseIq(element)) {
        KorviRpcResponseIq iq;
        iq.parse(element);
        Q_EMIT rpcCallResponse(iq);
        return true;
    }
    // An error without the echoed call does not pass this test, so it falls through and is left
    // unhandled here.
    if (KorviRpcErrorIq::isRpcErrorIq(element)) {
        KorviRpcErrorIq iq;
        iq.parse(element);
        Q_EMIT rpcCallError(iq);
        return true;
    }
    return false;
}
