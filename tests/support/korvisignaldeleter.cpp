// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisignaldeleter.h"

#include "korviclient.h"
#include "korviclientextension.h"

#include <QMetaMethod>
#include <QPointer>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// Ties one deletion to one signal found by name, and builds the test rows that choose both. A test
// sets the deletion, directly or through deleteVictim(), before the signal is emitted; connectTo()
// joins the signal to fire(), which takes no arguments, so the signal's parameters do not matter.
// The search starts at methodOffset(), which skips inherited methods, and stops at the first
// match, so one of several overloads is connected.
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

void SignalDeleter::deleteVictim(const QString &victim, KorviClient *client,
                                 KorviClientExtension *extension)
{
    deletion = [deleteClient = victim == u"client"_s, client = QPointer<KorviClient>(client),
                extension = QPointer<KorviClientExtension>(extension)] {
        if (deleteClient) {
            // The QPointer reads as null once the client has been destroyed elsewhere, and
            // deleting null does nothing.
            delete client.data();
        } else {
            client->removeExtension(extension);
        }
    };
}

void SignalDeleter::fire()
{
    if (!deleted) {
        // Set before the deletion runs, because the deletion may emit the same signal again and
        // come back here.
        deleted = true;
        deletion();
    }
}

void addDeletionRows(const QList<std::tuple<const char *, const char *, const char *>> &rows)
{
    QTest::addColumn<QString>("manager");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("stimulus");
    QTest::addColumn<QString>("victim");
    for (const auto &[manager, signal, stimulus] : rows) {
        for (const auto *victim : {"manager", "client"}) {
            QTest::addRow("%s %s: %s, %s deleted", manager, signal, stimulus, victim)
                << QString::fromLatin1(manager) << QString::fromLatin1(signal)
                << QString::fromLatin1(stimulus) << QString::fromLatin1(victim);
        }
    }
}

} // namespace KorviTest
