#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A slixmpp client for the tests of the server's client streams.

It connects over STARTTLS, trusting only the test CA, logs in with the given SASL mechanism,
binds a resource, sends itself a chat message and waits for it to come back through the server.
It prints one JSON line per event: "authenticated", "failed" (with the SASL condition),
"session" (with the bound JID), "message" (with sender and body) and finally "finished" (with
the reason), and stops after a bounded time in any case.

Usage: slixmpp_login.py HOST PORT JID PASSWORD CA_FILE MECHANISM
"""

import asyncio
import json
import logging
import sys

import slixmpp

BODY = "Hello from slixmpp \u263a"


def report(event, **values):
    print(json.dumps(dict(event=event, **values)), flush=True)


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, mechanism):
        super().__init__(jid, password, sasl_mech=mechanism)
        self.add_event_handler("auth_success", lambda _: report("authenticated"))
        self.add_event_handler("failed_auth", self.failed)
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("message", self.message)
        self.add_event_handler("connection_failed", lambda _: self.finish("connection failed"))
        self.add_event_handler("disconnected", lambda _: self.finish("disconnected"))
        self.finished = False

    def failed(self, stanza):
        report("failed", condition=stanza["condition"])
        self.finish("authentication failed")

    def start(self, _event):
        report("session", jid=str(self.boundjid))
        self.send_message(mto=self.boundjid.full, mbody=BODY, mtype="chat")

    def message(self, message):
        report("message", sender=str(message["from"]), to=str(message["to"]),
               body=message["body"])
        if message["body"] == BODY:
            self.finish("done")

    def finish(self, reason):
        if self.finished:
            return
        self.finished = True
        report("finished", reason=reason)
        self.disconnect()


def main():
    host, port, jid, password, ca_file, mechanism = sys.argv[1:7]
    logging.basicConfig(level=logging.ERROR)
    client = Client(jid, password, mechanism)
    client.ca_certs = ca_file
    client.connect((host, int(port)))
    loop = asyncio.get_event_loop()
    loop.call_later(30, lambda: client.finish("timeout"))
    loop.run_until_complete(client.disconnected)


if __name__ == "__main__":
    main()
