#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A slixmpp client that asks a peer for its software version (XEP-0092) and its time (XEP-0202)
with slixmpp's own plugins, for the entity service interoperability test.

It logs in over STARTTLS, trusting only the test CA, asks the peer's full JID for its version and
its time and then its server for the time, and prints one JSON line per answer ("version",
"time"), or "error" with the condition of an error answer, then "finished".

Usage: query_with_slixmpp.py HOST PORT JID PASSWORD CA_FILE PEER_JID
"""

import asyncio
import json
import logging
import sys

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, peer):
        super().__init__(jid, password)
        self.peer = peer
        for plugin in ("xep_0030", "xep_0092", "xep_0202"):
            self.register_plugin(plugin)
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("connection_failed", lambda _: self.finish("connection failed"))

    async def start(self, _event):
        try:
            iq = await self["xep_0092"].get_version(self.peer, timeout=10)
            version = iq["software_version"]
            print(json.dumps({
                "event": "version",
                "name": version["name"],
                "version": version["version"],
                "os": version["os"],
                "xml": str(iq),
            }), flush=True)
        except (IqError, IqTimeout) as error:
            self.report_error("version", error)
        # slixmpp's reader of the answer adds a "Z" of its own to the "utc" text, so it cannot
        # read any answer that follows XEP-0202 (Prosody's neither); the texts are read here.
        for target in (self.peer, slixmpp.JID(self.peer).domain):
            try:
                iq = await self["xep_0202"].get_entity_time(target, timeout=10)
                time = iq.xml.find("{urn:xmpp:time}time")
                try:
                    iq["entity_time"]["utc"]
                    slixmpp_reads = True
                except ValueError:
                    slixmpp_reads = False
                print(json.dumps({
                    "event": "time",
                    "from": str(iq["from"]),
                    "utc": time.findtext("{urn:xmpp:time}utc"),
                    "tzo": time.findtext("{urn:xmpp:time}tzo"),
                    "slixmpp_reads": slixmpp_reads,
                    "xml": str(iq),
                }), flush=True)
            except (IqError, IqTimeout) as error:
                self.report_error("time", error)
        self.finish("done")

    def report_error(self, request, error):
        condition = error.iq["error"]["condition"] if isinstance(error, IqError) else "timeout"
        print(json.dumps({"event": "error", "request": request, "condition": condition}),
              flush=True)

    def finish(self, reason):
        print(json.dumps({"event": "finished", "reason": reason}), flush=True)
        self.disconnect()


def main():
    host, port, jid, password, ca_file, peer = sys.argv[1:7]
    logging.basicConfig(level=logging.ERROR)
    client = Client(jid, password, peer)
    client.ca_certs = ca_file
    client.connect((host, int(port)))
    loop = asyncio.get_event_loop()
    loop.call_later(40, lambda: client.finish("timeout"))
    loop.run_until_complete(client.disconnected)


if __name__ == "__main__":
    main()
