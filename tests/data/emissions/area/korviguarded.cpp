// Emissions that leave at once or ask a guard: none may be reported.
#include "korvilifeguard_p.h"

// One guard made before the loop serves every round: it is tested after each emission, before the
// next item or d->count is touched.
void KorviShape::guardedLoop(const QStringList &items)
{
    const LifeGuard alive(this);
    for (const auto &item : items) {
        Q_EMIT itemAdded(item);
        if (!alive) {
            return;
        }
    }
    d->count = 0;
}

void KorviShape::lastUse()
{
    d->count = 0;
    Q_EMIT changed();
}

bool KorviShape::returnsLocal(bool ok)
{
    Q_EMIT changed();
    return ok;
}

// One call runs one branch, so the write to d->count can't follow the emission.
void KorviShape::elseBranchNotRun(bool flag)
{
    if (flag) {
        Q_EMIT changed();
    } else {
        d->count = 2;
    }
}

void KorviShape::logs()
{
    Q_EMIT logMessage(KorviLogger::DebugMessage, u"it's fine"_s);
    d->count = 3;
}

void KorviShape::breaksOut(int kind)
{
    switch (kind) {
    case 1:
        Q_EMIT changed();
        break;
    default:
        d->count = 4;
        break;
    }
}

// The emission sits in a slot run when the timer fires, not in the call that writes d->count.
void KorviShape::lambda()
{
    QObject::connect(d->timer, &QTimer::timeout, this, [this] { Q_EMIT changed(); });
    d->count = 5;
}

KorviTask<bool> KorviShape::coroutine()
{
    const LifeGuard alive(this, d->timer);
    Q_EMIT changed();
    if (!alive) {
        co_return false;
    }
    co_return d->count > 0;
}
