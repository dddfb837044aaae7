// Emissions that go on with the object: each must be reported.
#include "korvilifeguard_p.h"

// The next round is what goes on after an emission.
void KorviShape::loopOverItems(const QStringList &items)
{
    for (const auto &item : items) {
        Q_EMIT itemAdded(item);
    }
}

void KorviShape::memberAfterEmit()
{
    Q_EMIT changed();
    d->count++;
}

void KorviShapePrivate::notify()
{
    Q_EMIT q->changed();
}

// The emission is inside notify(), so this body shows none itself.
void KorviShape::helperThenMember()
{
    d->notify();
    d->count = 0;
}

bool KorviShape::returnsMember()
{
    Q_EMIT changed();
    return d->count > 0;
}

// The write comes from busy's destructor, which restores d->busy after handle() returns.
void KorviShape::rollback()
{
    const QScopedValueRollback busy(d->busy, true);
    d->handle();
}

void KorviShape::ifWithoutGuard(bool flag)
{
    if (flag) {
        Q_EMIT changed();
    }
    d->count = 1;
}
