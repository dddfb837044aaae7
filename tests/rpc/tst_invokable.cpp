// SPDX-License-Identifier: LGPL-2.1-or-later
// Invokable interfaces: which slots remote callers reach (the application's own, never those of
// QObject), exact argument matching, overloads, return values and the listed slot names.

#include "korviinvokable.h"
#include "korviinvokable_p.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

// Checks which methods of a KorviInvokable subclass can be called by name, and with which
// arguments. Calculator supplies slots, a signal and a Q_INVOKABLE method to choose between, and
// ScientificCalculator adds a slot one level further down. The tests go through the public
// dispatch() and also through KorviInvokablePrivate::invoke(), whose optional result separates a
// refused call from a slot that ran and returned nothing. Rows use an invalid QVariant as the
// expected value for a refused call.
class Calculator : public KorviInvokable
{
    Q_OBJECT

public:
    using KorviInvokable::KorviInvokable;

    // Everyone is let through, so a refused row in these tests comes from the name or the
    // arguments and not from permissions.
    bool isCallerPermitted(const QString &) override { return true; }

    Q_INVOKABLE int invokableOnly() { return 1; }

    int touched = 0;

Q_SIGNALS:
    void computed(int result);

public Q_SLOTS:
    int add(int a, int b) { return a + b; }
    QString echo(int value) { return QString::number(value); }
    QString echo(const QString &value) { return value; }
    void touch() { ++touched; }
    // With true the slot runs and still yields an invalid QVariant, the case voidSlot() needs to
    // tell a completed call from a refused one.
    QVariant anything(bool empty) { return empty ? QVariant() : QVariant(u"value"_s); }
    QVariantMap describe(const QVariantMap &map, const QVariantList &list, qlonglong big)
    {
        return {{u"keys"_s, map.size()}, {u"items"_s, list.size()}, {u"big"_s, big}};
    }
    int sum(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j)
    {
        return a + b + c + d + e + f + g + h + i + j;
    }

private Q_SLOTS:
    QByteArray reversed(QByteArray bytes)
    {
        std::reverse(bytes.begin(), bytes.end());
        return bytes;
    }
};

class ScientificCalculator : public Calculator
{
    Q_OBJECT

public:
    using Calculator::Calculator;

public Q_SLOTS:
    double half(double value) { return value / 2; }
};

class tst_Invokable : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void dispatch_data();
    void dispatch();
    void inheritedSlotsAreNotCallable_data();
    void inheritedSlotsAreNotCallable();
    void voidSlot();
    void interfaces();
    void derivedClasses();
    void paramTypes();
};

void tst_Invokable::dispatch_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QList<QVariant>>("args");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("two ints") << "add"_ba << QList<QVariant> {2, 3} << QVariant(5);
    // No numeric conversion is attempted: 3.0 is a double where add() declares int, so the call is
    // refused although the value would fit.
    QTest::newRow("an int and a double") << "add"_ba << QList<QVariant> {2, 3.0} << QVariant();
    QTest::newRow("qlonglong for int")
        << "add"_ba << QList<QVariant> {2, qlonglong(3)} << QVariant();
    QTest::newRow("too many") << "add"_ba << QList<QVariant> {1, 2, 3} << QVariant();
    QTest::newRow("too few") << "add"_ba << QList<QVariant> {1} << QVariant();
    // An invalid QVariant has no type to match against int, so it does not stand for zero or a
    // default argument.
    QTest::newRow("an empty variant") << "add"_ba << QList<QVariant> {1, QVariant()} << QVariant();
    QTest::newRow("last overload") << "echo"_ba << QList<QVariant> {u"hi"_s} << QVariant(u"hi"_s);
    // Of two slots with one name, the later declared is the one matched. echo(const QString &)
    // follows echo(int), so 7 is refused even though an int overload exists.
    QTest::newRow("earlier overload") << "echo"_ba << QList<QVariant> {7} << QVariant();
    // 1 << 40 needs more than 32 bits, so the row also shows that qlonglong arrives unshortened.
    // The sizes reported are 1 key and 2 items.
    QTest::newRow("containers")
        << "describe"_ba
        << QList<QVariant> {QVariantMap {{u"a"_s, 1}}, QVariantList {1, 2}, qlonglong(1) << 40}
        << QVariant(QVariantMap {{u"keys"_s, 1}, {u"items"_s, 2}, {u"big"_s, qlonglong(1) << 40}});
    QTest::newRow("ten arguments")
        << "sum"_ba << QList<QVariant> {1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << QVariant(55);
    // A slot returning QVariant has its content handed back directly: the result's type is
    // QString, not a QVariant wrapped in another.
    QTest::newRow("variant result")
        << "anything"_ba << QList<QVariant> {false} << QVariant(u"value"_s);
    // Access level plays no part in the lookup: a private slot is callable just like a public one.
    QTest::newRow("private slot") << "reversed"_ba << QList<QVariant> {"abc"_ba}
                                  << QVariant("cba"_ba);
    QTest::newRow("unknown name") << "subtract"_ba << QList<QVariant> {1, 2} << QVariant();
    // The lookup takes the bare name. A full signature matches nothing, even with two fitting
    // ints.
    QTest::newRow("name with parameter list")
        << "add(int,int)"_ba << QList<QVariant> {1, 2} << QVariant();
    // Signals and Q_INVOKABLE methods are in the meta-object too, so this row and the next show
    // that being listed there is not enough: the method must be a slot.
    QTest::newRow("signal") << "computed"_ba << QList<QVariant> {1} << QVariant();
    QTest::newRow("invokable method") << "invokableOnly"_ba << QList<QVariant>() << QVariant();
}

void tst_Invokable::dispatch()
{
    QFETCH(QByteArray, method);
    QFETCH(QList<QVariant>, args);
    QFETCH(QVariant, expected);

    Calculator calculator;
    const auto result = calculator.dispatch(method, args);
    // Types are compared first because QVariant's equality converts between numeric types: an int
    // 5 and a double 5.0 would compare equal.
    QCOMPARE(result.metaType(), expected.metaType());
    QCOMPARE(result, expected);
    // A call that is not made is told apart from a result.
    QCOMPARE(KorviInvokablePrivate::invoke(calculator, method, args).has_value(),
             expected.isValid());
}

void tst_Invokable::inheritedSlotsAreNotCallable_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QList<QVariant>>("args");

    QTest::newRow("deleteLater") << "deleteLater"_ba << QList<QVariant>();
    QTest::newRow("interfaces") << "interfaces"_ba << QList<QVariant>();
    QTest::newRow("destroyed") << "destroyed"_ba << QList<QVariant>();
    QTest::newRow("objectNameChanged") << "objectNameChanged"_ba << QList<QVariant> {u"x"_s};
}

void tst_Invokable::inheritedSlotsAreNotCallable()
{
    QFETCH(QByteArray, method);
    QFETCH(QList<QVariant>, args);

    // QPointer turns null when its object is destroyed, which makes a deleteLater() that did get
    // through visible below.
    QPointer<Calculator> calculator = new Calculator;
    QCOMPARE(calculator->dispatch(method, args), QVariant());
    QVERIFY(!KorviInvokablePrivate::invoke(*calculator, method, args));
    QVERIFY(!KorviInvokablePrivate::parameterTypes(*calculator, method));
    // Nothing returns to an event loop inside this test, so a pending deferred deletion has to be
    // delivered by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(calculator);
    delete calculator;
}

void tst_Invokable::voidSlot()
{
    Calculator calculator;
    const auto empty = KorviInvokablePrivate::invoke(calculator, "anything"_ba, {true});
    QVERIFY(empty.has_value());
    // The optional holds a value, but that value is an invalid QVariant: the call was made and its
    // result is empty.
    QCOMPARE(empty->metaType(), QMetaType());
    // dispatch() gives an invalid QVariant for a void slot, the same as for a refusal, so the
    // touched counter is what proves that the slot ran.
    QCOMPARE(calculator.dispatch("touch"_ba, {}), QVariant());
    QCOMPARE(calculator.touched, 1);
    const auto call = KorviInvokablePrivate::invoke(calculator, "touch"_ba, {});
    QVERIFY(call.has_value());
    QVERIFY(!call->isValid());
    QCOMPARE(calculator.touched, 2);
}

void tst_Invokable::interfaces()
{
    Calculator calculator;
    // Names come in declaration order, one entry per overload, hence echo twice. The private slot
    // is listed; computed and invokableOnly are not.
    QCOMPARE(calculator.interfaces(),
             (QStringList {u"add"_s, u"echo"_s, u"echo"_s, u"touch"_s, u"anything"_s, u"describe"_s,
                           u"sum"_s, u"reversed"_s}));
    // Only one overload is described, the last declared, in line with the one dispatch() matches.
    QCOMPARE(KorviInvokablePrivate::parameterTypes(calculator, "echo"_ba),
             QList<QByteArray> {"QString"_ba});
    QCOMPARE(KorviInvokablePrivate::parameterTypes(calculator, "describe"_ba),
             (QList<QByteArray> {"QVariantMap"_ba, "QVariantList"_ba, "qlonglong"_ba}));
}

void tst_Invokable::derivedClasses()
{
    ScientificCalculator calculator;
    // Slots of the base class come before those of the derived class, so half ends the list.
    QCOMPARE(calculator.interfaces().last(), u"half"_s);
    QVERIFY(calculator.interfaces().contains(u"add"_s));
    QCOMPARE(calculator.dispatch("half"_ba, {3.0}), QVariant(1.5));
    QCOMPARE(calculator.dispatch("add"_ba, {1, 1}), QVariant(2));
    // Going one class deeper must not open up QObject's own slots.
    QCOMPARE(calculator.dispatch("deleteLater"_ba, {}), QVariant());
}

void tst_Invokable::paramTypes()
{
    // An invalid QVariant still takes up a place in the list, as an empty name, so positions keep
    // matching the arguments.
    QCOMPARE(KorviInvokable::paramTypes({QVariant()}), QList<QByteArray> {QByteArray()});
    QCOMPARE(KorviInvokable::paramTypes({1, u"x"_s, QVariantMap(), QByteArray(), 1.0, QDateTime()}),
             (QList<QByteArray> {"int"_ba, "QString"_ba, "QVariantMap"_ba, "QByteArray"_ba,
                                 "double"_ba, "QDateTime"_ba}));
}

QTEST_GUILESS_MAIN(tst_Invokable)
#include "tst_invokable.moc"
