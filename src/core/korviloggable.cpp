// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviloggable.h"

#include <QChildEvent>

KorviLoggable::KorviLoggable(QObject *parent)
    : QObject(parent)
{
    // The child-added event of construction reached the parent before this object was a
    // loggable, so the connection is made here.
    if (auto *loggableParent = qobject_cast<KorviLoggable *>(parent)) {
        connectTo(loggableParent);
    }
}

KorviLoggable::~KorviLoggable() = default;

void KorviLoggable::childEvent(QChildEvent *event)
{
    // A child in destruction is no longer a loggable here; its connections go with it anyway.
    if (auto *child = qobject_cast<KorviLoggable *>(event->child())) {
        if (event->added()) {
            child->connectTo(this);
        } else if (event->removed()) {
            child->disconnectFrom(this);
        }
    }
    QObject::childEvent(event);
}

void KorviLoggable::connectTo(KorviLoggable *target)
{
    connect(this, &KorviLoggable::setGauge, target, &KorviLoggable::setGauge, Qt::UniqueConnection);
    connect(this, &KorviLoggable::logMessage, target, &KorviLoggable::logMessage,
            Qt::UniqueConnection);
    connect(this, &KorviLoggable::updateCounter, target, &KorviLoggable::updateCounter,
            Qt::UniqueConnection);
}

void KorviLoggable::disconnectFrom(KorviLoggable *target)
{
    disconnect(this, &KorviLoggable::setGauge, target, &KorviLoggable::setGauge);
    disconnect(this, &KorviLoggable::logMessage, target, &KorviLoggable::logMessage);
    disconnect(this, &KorviLoggable::updateCounter, target, &KorviLoggable::updateCounter);
}

void KorviLoggable::switchLogger(KorviLogger *from, KorviLogger *to)
{
    if (from) {
        disconnect(this, &KorviLoggable::logMessage, from, &KorviLogger::log);
        disconnect(this, &KorviLoggable::setGauge, from, &KorviLogger::setGauge);
        disconnect(this, &KorviLoggable::updateCounter, from, &KorviLogger::updateCounter);
    }
    if (to) {
        connect(this, &KorviLoggable::logMessage, to, &KorviLogger::log);
        connect(this, &KorviLoggable::setGauge, to, &KorviLogger::setGauge);
        connect(this, &KorviLoggable::updateCounter, to, &KorviLogger::updateCounter);
    }
}
