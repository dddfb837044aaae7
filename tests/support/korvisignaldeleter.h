// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <tuple>

class KorviClient;
class KorviClientExtension;

namespace KorviTest {

// Runs a deletion (of an object, its manager or its client) from the slot of one signal of an
// object, chosen by name, whatever the signal carries: for the tables that delete something from
// each public signal of a class and leave the rest to the address sanitizer.
//
//     KorviTest::SignalDeleter deleter;
//     deleter.deletion = [&] { client->removeExtension(manager); };
//     QVERIFY(deleter.connectTo(manager, u"itemAdded"_s));
class SignalDeleter : public QObject
{
    Q_OBJECT
public:
    // Connects the signal of that name that the object's class (not a base) declares; false when
    // there is none.
    bool connectTo(const QObject *object, const QString &signal);
    // The deletion of a row of addDeletionRows(): for the victim "client" the client is deleted
    // (and the extension with it), else the extension is removed from its client, which deletes
    // it.
    void deleteVictim(const QString &victim, KorviClient *client, KorviClientExtension *extension);

    std::function<void()> deletion;
    // Whether the deletion ran; it runs once.
    bool deleted = false;

public Q_SLOTS:
    void fire();
};

// The table of such a test: the columns "manager", "signal" (its name), "stimulus" (what leads to
// it, for the test to act on) and "victim", and for each given row one row per victim: "manager"
// (removed from its client, which deletes it) and "client" (deleted, and the manager with it).
void addDeletionRows(const QList<std::tuple<const char *, const char *, const char *>> &rows);

} // namespace KorviTest
