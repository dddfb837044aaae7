// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviloggable.h"

#include "korviloggable_p.h"

#include <QChildEvent>
#include <QMetaMethod>

#include <atomic>

namespace {

// Bumped whenever a loggable's answer to isLogging() may change; each loggable keeps the answer
// it found with the generation it found it in. Starts at 1: a new loggable has never looked.
std::atomic<quint64> logGeneration {1};

} // namespace

void Korvi::Private::logReceiversChanged()
{
    logGeneration.fetch_add(1, std::memory_order_relaxed);
}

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

bool KorviLoggable::isLogging(KorviLogger::MessageType type) const
{
    // Cheap first: nothing is connected at all.
    static const auto signal = QMetaMethod::fromSignal(&KorviLoggable::logMessage);
    if (!isSignalConnected(signal)) {
        return false;
    }
    return wantedTypes().testAnyFlags(type);
}

// The messages travel up the loggable parents, each forwarding to the next by a connection of
// its own, and end at the loggers attached on the way. Any other receiver of a loggable's
// messages is the application's, which may want anything.
KorviLogger::MessageTypes KorviLoggable::wantedTypes() const
{
    const auto generation = logGeneration.load(std::memory_order_relaxed);
    if (m_wantedGeneration == generation) {
        return m_wanted;
    }
    KorviLogger::MessageTypes wanted;
    for (const KorviLoggable *loggable = this; loggable;) {
        const auto *parent = qobject_cast<const KorviLoggable *>(loggable->parent());
        int known = parent ? 1 : 0;
        if (loggable->m_logger) {
            ++known;
            wanted |= loggable->m_logger->writtenTypes();
        }
        if (loggable->receivers(SIGNAL(logMessage(KorviLogger::MessageType, QString))) > known) {
            wanted = KorviLogger::AnyMessage;
            break;
        }
        loggable = parent;
    }
    m_wanted = wanted;
    m_wantedGeneration = generation;
    return wanted;
}

void KorviLoggable::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&KorviLoggable::logMessage)) {
        Korvi::Private::logReceiversChanged();
    }
    QObject::connectNotify(signal);
}

void KorviLoggable::disconnectNotify(const QMetaMethod &signal)
{
    // Also called with an invalid method when everything is disconnected at once.
    if (!signal.isValid() || signal == QMetaMethod::fromSignal(&KorviLoggable::logMessage)) {
        Korvi::Private::logReceiversChanged();
    }
    QObject::disconnectNotify(signal);
}

void KorviLoggable::childEvent(QChildEvent *event)
{
    // A child in destruction is no longer a loggable here; its connections go with it anyway.
    if (auto *child = qobject_cast<KorviLoggable *>(event->child())) {
        if (event->added()) {
            child->connectTo(this);
        } else if (event->removed()) {
            child->disconnectFrom(this);
        }
        // The child's messages now take another way.
        Korvi::Private::logReceiversChanged();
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
    m_logger = to;
    Korvi::Private::logReceiversChanged();
}
