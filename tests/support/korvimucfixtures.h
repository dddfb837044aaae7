// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Multi-user chat scenarios for the slixmpp peer (tests/data/client/slixmpp_peer.py): entering,
// configuring and leaving rooms of the test Prosody with raw stanzas, so that a test sets up the
// rooms and occupants that Korvi then meets.

#include "korvimucroomconfig.h"

#include <QJsonObject>
#include <QString>

namespace KorviTest {

class PythonPeer;

// The peer enters room/nick (with `extra` XML inside the join element, e.g. a password) and
// waits for its own presence; returns the room's presence of it ("xml" holds the stanza), empty
// after an error or the time-out.
QJsonObject peerJoinRoom(PythonPeer &peer, const QString &roomJid, const QString &nick,
                         const QString &extra = {});
// Submits the configuration as the room's owner; true when the room accepted it.
bool peerConfigureRoom(PythonPeer &peer, const QString &roomJid, const KorviMucRoomConfig &config);
// Creates (or enters) the room and submits the configuration, which unlocks a new room.
bool peerCreateRoom(PythonPeer &peer, const QString &roomJid, const QString &nick,
                    const KorviMucRoomConfig &config = {});
// The owner query that submits `config` ("query" in muc#owner with a form of type submit).
QString ownerSubmitXml(const KorviMucRoomConfig &config);
// Whether the stanza's XML carries the MUC status code.
bool hasStatusCode(const QString &xml, int code);

} // namespace KorviTest
