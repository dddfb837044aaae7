#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A slixmpp client for the entity capabilities test.

It logs in over STARTTLS, trusting only the test CA, and sends the peer a presence that carries
slixmpp's own capabilities (xep_0115 fills it). It then asks the peer for its disco#info at the
node given, computes the verification value of the answer with slixmpp's xep_0115 and prints
{"event": "caps", "ver": <computed>, "identities": n, "features": n}. It stops when the peer sends
a message with the body "done", or after a bounded time.

Usage: slixmpp_caps_peer.py HOST PORT JID PASSWORD CA_FILE PEER_JID NODE
"""

import asyncio
import json
import ssl
import sys

import slixmpp


def emit(**event):
    print(json.dumps(event), flush=True)


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, peer, node):
        super().__init__(jid, password)
        self.peer = peer
        self.node = node
        for plugin in ("xep_0004", "xep_0030", "xep_0128", "xep_0115"):
            self.register_plugin(plugin)
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("message", self.message)
        self.add_event_handler("connection_failed", lambda _: self.finish("connection failed"))

    async def start(self, _event):
        await self["xep_0115"].update_caps(broadcast=False)
        self.make_presence(pto=self.peer).send()
        emit(event="sent", jid=str(self.boundjid.full))
        info = await self["xep_0030"].get_info(jid=self.peer, node=self.node, timeout=15)
        query = info["disco_info"]
        emit(event="caps", ver=self["xep_0115"].generate_verstring(query, "sha-1"),
             identities=len(query["identities"]), features=len(query["features"]),
             node=query["node"])

    def message(self, message):
        if message["body"] == "done":
            self.finish("done")

    def finish(self, reason):
        emit(event="finished", reason=reason)
        self.disconnect()


def main():
    host, port, jid, password, ca_file, peer, node = sys.argv[1:8]
    client = Client(jid, password, peer, node)
    client.ssl_context = ssl.create_default_context(cafile=ca_file)
    client.connect((host, int(port)))
    loop = asyncio.get_event_loop()
    loop.call_later(30, client.finish, "timeout")
    loop.run_until_complete(client.disconnected)


if __name__ == "__main__":
    main()
