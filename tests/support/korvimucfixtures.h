// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Multi-user chat scenarios for the slixmpp peer (tests/data/client/slixmpp_peer.py): entering,
// configuring and leaving rooms of the test Prosody with raw stanzas, so that a test sets up the
// rooms and occupants that Korvi then meets.

#include "korvimucmanagerv2.h"
#include "korvimucroomconfig.h"
#include "korvirecordingclient.h"

#include <memory>

#include <QJsonObject>
#include <QString>

namespace KorviTest {

class PythonPeer;

// A client of an account of the test Prosody with the discovery and MUC managers, which records
// what it receives (RecordingClient); the test can end the manager's registration and enter rooms
// into its registry directly.
struct MucClient : RecordingClient
{
    // A manager whose registration the test can end without deleting it.
    class Manager : public KorviMucManagerV2
    {
    public:
        using KorviClientExtension::setClient;
    };

    MucClient(const ProsodyServer &server, const QString &user, const QString &resource);

    // Enters the room into the registry as a join that completed would.
    std::shared_ptr<Korvi::Private::MucRoomData> enterRoom(const QString &jid,
                                                           const QString &nickname);
    // Whether a received stanza contains the text.
    bool received(const QString &text) const;
    // Sent stanzas that contain the text.
    QStringList sentWith(const QString &text) const;

    Manager *manager = nullptr;
    KorviMucManagerV2Private *d = nullptr;
};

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
// Sends an IQ of that type to the room with the payload (XML) and returns the reply event
// ("type", "condition", "xml").
QJsonObject peerRequest(PythonPeer &peer, const QString &to, const QString &type,
                        const QString &payload);
// An admin change ("item" in muc#admin with the attributes given); true when the room took it.
bool peerAdmin(PythonPeer &peer, const QString &roomJid, const QString &itemAttributes);
// The owner query that submits `config` ("query" in muc#owner with a form of type submit).
QString ownerSubmitXml(const KorviMucRoomConfig &config);
// Whether the stanza's XML carries the MUC status code.
bool hasStatusCode(const QString &xml, int code);

} // namespace KorviTest
