// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QObject>
#include <QPointer>

#include <array>
#include <cstddef>

namespace Korvi::Private {

// Taken before an emission (or a promise's finish, which resumes its awaiter on the spot) after
// which the function goes on: any slot may delete the objects, their manager or the client, and
// the guard tells afterwards whether all of them still live.
//
//     const LifeGuard alive(this);
//     Q_EMIT itemAdded(jid);
//     if (!alive) {
//         return;
//     }
//
// In a loop that emits per item the guard is asked after each emission. The emission check of
// the test suite knows this form: code after an emission that goes on with the object must ask
// a guard first. Every object given must be valid when the guard is taken.
template<std::size_t N>
class LifeGuard
{
public:
    template<typename... Objects>
    explicit LifeGuard(const Objects *...objects)
        : m_objects { QPointer<const QObject>(objects)... }
    {
        static_assert(sizeof...(Objects) == N);
    }

    // Whether every guarded object still lives.
    bool alive() const
    {
        for (const auto &object : m_objects) {
            if (object.isNull()) {
                return false;
            }
        }
        return true;
    }
    explicit operator bool() const { return alive(); }

private:
    std::array<QPointer<const QObject>, N> m_objects;
};

template<typename... Objects>
LifeGuard(const Objects *...) -> LifeGuard<sizeof...(Objects)>;

} // namespace Korvi::Private
