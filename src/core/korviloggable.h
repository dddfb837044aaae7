// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvilogger.h"

#include <QObject>

// Base of every long-lived object of the library. A loggable reports log messages, gauges and
// counters through its signals and forwards those of its loggable children, so that connecting
// the top-level object to a KorviLogger collects the messages of everything it owns.
//
// A loggable created with a loggable parent, or later given one, is connected to it; taking it
// away from its parent disconnects it.
class KORVICORE_EXPORT KorviLoggable : public QObject
{
    Q_OBJECT

public:
    explicit KorviLoggable(QObject *parent = nullptr);
    ~KorviLoggable() override;

Q_SIGNALS:
    // Sets a gauge to a value.
    void setGauge(const QString &gauge, double value);
    // A log message of the given type.
    void logMessage(KorviLogger::MessageType type, const QString &msg);
    // Changes a counter by an amount.
    void updateCounter(const QString &counter, qint64 amount = 1);

protected:
    void childEvent(QChildEvent *event) override;
    // Moves this object's messages, gauges and counters from one logger to another; either may
    // be null.
    void switchLogger(KorviLogger *from, KorviLogger *to);

private:
    void connectTo(KorviLoggable *target);
    void disconnectFrom(KorviLoggable *target);
};
