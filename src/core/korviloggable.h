// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvilogger.h"

#include <QObject>
#include <QPointer>

// Base of every long-lived object of the library. A loggable reports log messages, gauges and
// counters through its signals and forwards those of its loggable children, so that connecting
// the top-level object to a KorviLogger collects the messages of everything it owns.
//
// A loggable created with a loggable parent, or later given one, is connected to it; taking it
// away from its parent disconnects it.
//
// The objects of the library may be deleted from the slots of their signals (see the classes),
// with one exception: the three signals below are for loggers, and a slot of logMessage(),
// setGauge() or updateCounter() must not delete the object that emits it, nor its owner (a
// manager's client, say), since the object goes on working after it has logged. Like every other
// signal they are emitted on the thread that owns the object.
class KORVICORE_EXPORT KorviLoggable : public QObject
{
    Q_OBJECT

public:
    explicit KorviLoggable(QObject *parent = nullptr);
    ~KorviLoggable() override;

    // Whether a log message of the type reaches anyone: a logger attached on the way up the
    // loggable parents that writes messages of that type, or a receiver connected to
    // logMessage() by the application (which may want any type). Text that is costly to build
    // (the XML of every stanza) is built only when this is true.
    bool isLogging(KorviLogger::MessageType type) const;

Q_SIGNALS:
    // The log signals; their slots must not delete the emitter (see above).
    //
    // Sets a gauge to a value.
    void setGauge(const QString &gauge, double value);
    // A log message of the given type.
    void logMessage(KorviLogger::MessageType type, const QString &msg);
    // Changes a counter by an amount.
    void updateCounter(const QString &counter, qint64 amount = 1);

protected:
    void childEvent(QChildEvent *event) override;
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;
    // Moves this object's messages, gauges and counters from one logger to another; either may
    // be null.
    void switchLogger(KorviLogger *from, KorviLogger *to);

private:
    void connectTo(KorviLoggable *target);
    void disconnectFrom(KorviLoggable *target);
    KorviLogger::MessageTypes wantedTypes() const;

    // The logger that switchLogger() attached to this object.
    QPointer<KorviLogger> m_logger;
    // What wantedTypes() found, valid while no logger or connection has changed since.
    mutable quint64 m_wantedGeneration = 0;
    mutable KorviLogger::MessageTypes m_wanted;
};
