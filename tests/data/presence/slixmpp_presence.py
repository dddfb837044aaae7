#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A slixmpp client for the presence interoperability test.

It logs in over STARTTLS, trusting only the test CA, announces an avatar (XEP-0153) with
slixmpp's own plugin, which with the capabilities plugin (XEP-0115) fills every presence sent, and
sends the peer a presence with an idle time (XEP-0319). It then prints one JSON line per presence received from the
peer, as slixmpp reads it, and stops when the peer sends a message with the body "done" (or after
a bounded time).

Usage: slixmpp_presence.py HOST PORT JID PASSWORD CA_FILE PEER_JID AVATAR_TEXT IDLE_SINCE
"""

import asyncio
import datetime
import json
import logging
import sys

import slixmpp


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, peer, avatar, since):
        super().__init__(jid, password)
        self.peer = peer
        self.avatar = avatar
        self.since = since
        for plugin in ("xep_0030", "xep_0115", "xep_0153", "xep_0319"):
            self.register_plugin(plugin)
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("presence", self.presence)
        self.add_event_handler("message", self.message)
        self.add_event_handler("connection_failed", lambda _: self.finish("connection failed"))

    async def start(self, _event):
        await self.get_roster()
        await self["xep_0153"].set_avatar(avatar=self.avatar, mtype="image/png")
        await self["xep_0115"].update_caps(broadcast=False)
        presence = self.make_presence(pto=self.peer, pshow="away", pstatus="Out for lunch",
                                      ppriority=7)
        # The plugin's idle() fails in this slixmpp version; its stanza interface works.
        presence["idle"]["since"] = self.since
        presence.send()
        print(json.dumps({"event": "sent"}), flush=True)

    def presence(self, presence):
        if presence["from"].bare != slixmpp.JID(self.peer).bare:
            return
        since = presence["idle"]["since"]
        print(json.dumps({
            "event": "presence",
            "type": presence["type"],
            "show": presence["show"],
            "status": presence["status"],
            "priority": presence["priority"],
            "caps_hash": presence["caps"]["hash"],
            "caps_node": presence["caps"]["node"],
            "caps_ver": presence["caps"]["ver"],
            "photo": presence["vcard_temp_update"]["photo"],
            "idle_since": since.isoformat() if since else None,
            "xml": str(presence),
        }), flush=True)

    def message(self, message):
        if message["body"] == "done":
            self.finish("done")

    def finish(self, reason):
        print(json.dumps({"event": "finished", "reason": reason}), flush=True)
        self.disconnect()


def main():
    host, port, jid, password, ca_file, peer, avatar, since = sys.argv[1:9]
    logging.basicConfig(level=logging.ERROR)
    client = Client(jid, password, peer, avatar.encode(),
                    datetime.datetime.fromisoformat(since.replace("Z", "+00:00")))
    client.ca_certs = ca_file
    client.connect((host, int(port)))
    loop = asyncio.get_event_loop()
    loop.call_later(30, lambda: client.finish("timeout"))
    loop.run_until_complete(client.disconnected)


if __name__ == "__main__":
    main()
