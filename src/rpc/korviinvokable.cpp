// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviinvokable.h"

#include "korviinvokable_p.h"

#include <QMetaMethod>
#include <QWriteLocker>

#include <array>

namespace {

// Calls slots of a KorviInvokable by name through Qt's meta-object system. forEachCallableSlot()
// selects the slots on offer, from which buildMethodHash() fills a table of names and indexes and
// interfaces() makes its list. invoke() and parameterTypes() have that table built before they
// look a name up, and dispatch() wraps invoke(). The table is keyed by the bare name, so
// "add(int,int)" is found as "add".
QByteArray methodName(const QMetaMethod &method)
{
    const auto signature = method.methodSignature();
    const auto bracket = signature.indexOf('(');
    return bracket < 0 ? signature : signature.left(bracket);
}

// The slots declared below KorviInvokable: QObject's own (deleteLater, ...) and interfaces() are
// never reachable by remote callers.
template<typename Function> void forEachCallableSlot(const QMetaObject *metaObject, Function f)
{
    // methodCount() includes inherited methods, so it is also the index of the first method a
    // derived class adds.
    for (int index = KorviInvokable::staticMetaObject.methodCount();
         index < metaObject->methodCount(); ++index) {
        const auto method = metaObject->method(index);
        // Signals and invokable methods that are not slots are passed over.
        if (method.methodType() == QMetaMethod::Slot) {
            f(index, method);
        }
    }
}

} // namespace

std::optional<QVariant> KorviInvokablePrivate::invoke(KorviInvokable &object,
                                                      const QByteArray &method,
                                                      const QList<QVariant> &args)
{
    object.buildMethodHash();
    const auto index = object.d->methods.value(method, -1);
    if (index < 0) {
        return std::nullopt;
    }
    const auto metaMethod = object.metaObject()->method(index);
    // The lists must agree in length and in every name: int and double do not match add(int,int).
    // The arguments are passed on as untyped pointers, so a mismatch would make the slot misread
    // memory.
    if (KorviInvokable::paramTypes(args) != metaMethod.parameterTypes()) {
        return std::nullopt;
    }

    // Parameter types match exactly, and a slot has at most ten parameters to be called here.
    constexpr qsizetype MaximumArguments = 10;
    if (args.size() > MaximumArguments) {
        return std::nullopt;
    }
    // Entries beyond args.size() stay empty, which marks the end of the arguments. The filled ones
    // only point into args.
    std::array<QGenericArgument, MaximumArguments> arguments;
    for (qsizetype i = 0; i < args.size(); ++i) {
        arguments[i] = QGenericArgument(args[i].typeName(), args[i].constData());
    }
    // The slot writes its return value straight into this variant; for a void slot it stays
    // invalid and no return argument is passed.
    QVariant result(metaMethod.returnMetaType());
    const auto returnArgument = result.isValid()
        ? QGenericReturnArgument(metaMethod.typeName(), result.data())
        : QGenericReturnArgument();
    // If the object lives in another thread the call is queued: a void slot then counts as called
    // before it has run, and a slot with a return value fails.
    const bool called
        = metaMethod.invoke(&object, Qt::AutoConnection, returnArgument, arguments[0], arguments[1],
                            arguments[2], arguments[3], arguments[4], arguments[5], arguments[6],
                            arguments[7], arguments[8], arguments[9]);
    if (!called) {
        qDebug("No such method '%s'", method.constData());
        return std::nullopt;
    }
    // A slot that returns a QVariant gives that variant, not one wrapping it.
    if (result.metaType() == QMetaType::fromType<QVariant>()) {
        return result.value<QVariant>();
    }
    return result;
}

std::optional<QList<QByteArray>> KorviInvokablePrivate::parameterTypes(KorviInvokable &object,
                                                                       const QByteArray &method)
{
    object.buildMethodHash();
    const auto index = object.d->methods.value(method, -1);
    if (index < 0) {
        return std::nullopt;
    }
    return object.metaObject()->method(index).parameterTypes();
}

KorviInvokable::KorviInvokable(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<KorviInvokablePrivate>())
{ }

KorviInvokable::~KorviInvokable() = default;

QVariant KorviInvokable::dispatch(const QByteArray &method, const QList<QVariant> &args)
{
    return KorviInvokablePrivate::invoke(*this, method, args).value_or(QVariant());
}

QList<QByteArray> KorviInvokable::paramTypes(const QList<QVariant> &params)
{
    QList<QByteArray> types;
    types.reserve(params.size());
    for (const auto &param : params) {
        // A variant without a type gives an empty name, which matches no parameter, so invoke()
        // refuses the call.
        types.append(QByteArray(param.typeName()));
    }
    return types;
}

// This cannot be done in the constructor, where the virtual metaObject() does not yet know the
// derived class.
void KorviInvokable::buildMethodHash()
{
    QWriteLocker locker(&d->lock);
    if (d->methodsBuilt) {
        return;
    }
    // Of overloads the one declared last wins.
    forEachCallableSlot(metaObject(), [this](int index, const QMetaMethod &method) {
        // insert() replaces an earlier entry, so overloads at indexes 8 and 9 leave 9.
        d->methods.insert(methodName(method), index);
    });
    d->methodsBuilt = true;
}

QStringList KorviInvokable::interfaces() const
{
    QStringList names;
    forEachCallableSlot(metaObject(), [&names](int, const QMetaMethod &method) {
        names.append(QString::fromUtf8(methodName(method)));
    });
    return names;
}
