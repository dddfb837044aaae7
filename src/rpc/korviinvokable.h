// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <memory>

class KorviInvokablePrivate;

// The base of an object whose slots remote entities may call over Jabber-RPC. The application
// derives a class from it, declares the methods it offers as slots of that class, decides in
// isCallerPermitted() who may call them, and registers an instance with KorviRpcManager, which
// addresses it by its class name:
//
//     class Calculator : public KorviInvokable
//     {
//         Q_OBJECT
//     public:
//         bool isCallerPermitted(const QString &jid) override { return jid == trusted; }
//     public Q_SLOTS:
//         int add(int a, int b) { return a + b; }
//     };
//
// Only the slots that classes derived from KorviInvokable declare can be called: those of QObject
// (deleteLater, ...) and interfaces() cannot. Arguments must match a slot's parameter types
// exactly (an int is no double); of overloaded slots only the one declared last can be called.
class KORVICORE_EXPORT KorviInvokable : public QObject
{
    Q_OBJECT

public:
    explicit KorviInvokable(QObject *parent = nullptr);
    ~KorviInvokable() override;

    // Whether the entity with the normalised address `jid` may call this object's slots. Asked
    // for every call before the method is looked at.
    virtual bool isCallerPermitted(const QString &jid) = 0;

    // Calls the slot named `method` with `args` and returns what it returns; an empty variant
    // when the call is not made (no such slot, arguments that do not match its parameters) and
    // for a slot without a return value.
    QVariant dispatch(const QByteArray &method, const QList<QVariant> &args);

    // The type name of each variant in order (QVariant::typeName()); an empty byte array for a
    // variant without a type.
    static QList<QByteArray> paramTypes(const QList<QVariant> &params);

    // Fills the table of callable slots when it is empty; dispatch() calls it. Safe to call from
    // several threads.
    void buildMethodHash();

public Q_SLOTS:
    // The names of the slots that can be called, in the order of the meta-object (an overloaded
    // name once per overload).
    QStringList interfaces() const;

private:
    friend class KorviInvokablePrivate;
    std::unique_ptr<KorviInvokablePrivate> d;
};
