// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvimucroom.h"

#include <QStringList>

#include <utility>

namespace KorviTest {

// The signals of a signal-based MUC room in order, with their arguments (occupant JIDs written
// as "/nick").
class MucRoomLog : public QObject
{
public:
    // Entries are appended as the signals arrive, so their order is the order of emission. The log
    // is the context of every connection, which ends them when it is destroyed before the room.
    explicit MucRoomLog(KorviMucRoom *room)
        : m_room(room)
    {
        using namespace Qt::Literals::StringLiterals;
        connect(room, &KorviMucRoom::allowedActionsChanged, this,
                         [this](KorviMucRoom::Actions actions) {
                             // The flags are written as one number: flags of value 1 and 2
                             // together give "actions 3".
                             add(u"actions %1"_s.arg(int(actions)));
                         });
        connect(room, &KorviMucRoom::error, this,
                         [this](const KorviStanza::Error &) { add(u"error"_s); });
        connect(room, &KorviMucRoom::joined, this, [this] { add(u"joined"_s); });
        connect(room, &KorviMucRoom::kicked, this,
                         [this](const QString &jid, const QString &reason) {
                             // Without a reason the entry would end in a space, which add() trims.
                             add(u"kicked %1 %2"_s.arg(jid, reason));
                         });
        connect(room, &KorviMucRoom::isJoinedChanged, this,
                         [this] { add(u"isJoinedChanged"_s); });
        connect(room, &KorviMucRoom::left, this, [this] { add(u"left"_s); });
        connect(room, &KorviMucRoom::nickNameChanged, this,
                         [this](const QString &nick) { add(u"nick "_s + nick); });
        connect(room, &KorviMucRoom::participantAdded, this,
                         [this](const QString &jid) { add(u"added "_s + jid); });
        connect(room, &KorviMucRoom::participantChanged, this,
                         [this](const QString &jid) { add(u"changed "_s + jid); });
        connect(room, &KorviMucRoom::participantRemoved, this,
                         [this](const QString &jid) { add(u"removed "_s + jid); });
        connect(room, &KorviMucRoom::nameChanged, this,
                [this](const QString &name) { add(u"name "_s + name); });
        connect(room, &KorviMucRoom::participantsChanged, this,
                         [this] { add(u"participants"_s); });
    }
    void add(const QString &entry)
    {
        // Shortens occupant JIDs wherever they stand in the entry: for the room "room@muc", "added
        // room@muc/bob" becomes "added /bob". A JID from elsewhere stays whole.
        entries.append(entry.trimmed().replace(m_room->jid() + u'/', QStringLiteral("/")));
    }
    // Empties the log as well, so that the next check sees only what came after this one.
    QStringList take() { return std::exchange(entries, {}); }

    QStringList entries;

private:
    // Not owned, and read for every entry, so the room must still exist whenever add() runs.
    KorviMucRoom *m_room;
};


} // namespace KorviTest
