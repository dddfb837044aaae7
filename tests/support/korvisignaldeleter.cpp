// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisignaldeleter.h"

#include <QMetaMethod>

namespace KorviTest {

bool SignalDeleter::connectTo(const QObject *object, const QString &signal)
{
    const auto *meta = object->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const auto method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal && method.name() == signal.toLatin1()) {
            const auto slot = metaObject()->method(metaObject()->indexOfSlot("fire()"));
            return bool(connect(object, method, this, slot));
        }
    }
    return false;
}

void SignalDeleter::fire()
{
    if (!deleted) {
        deleted = true;
        deletion();
    }
}

} // namespace KorviTest
