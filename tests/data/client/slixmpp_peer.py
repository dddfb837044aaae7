#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A slixmpp client that a test drives: commands arrive as JSON lines on standard input, events
leave as JSON lines on standard output.

It logs in over STARTTLS, trusting only the test CA, announces itself available and prints
{"event": "ready", "jid": <full JID>}. Then it prints
  {"event": "message", "from", "id", "type", "body", "xml"}    for every message,
  {"event": "presence", "from", "type", "status", "xml"}      for every presence,
  {"event": "iq", "from", "id", "type", "xml"}                for requests in the test namespaces.
Requests whose child is "echo" in "urn:korvi:test:echo" are answered at once with a result carrying
the same child; those whose child is "hold" in "urn:korvi:test:hold" wait for an "answer" command;
those carrying a "sealed" child in "urn:korvi:test:fake-e2ee" (the test's stand-in for end-to-end
encryption) are answered with an empty result in the clear, as a careless or forging peer would.

Commands:
  {"do": "message", "to", "body", "payload"?: <XML of a further child>}
  {"do": "presence", "to", "status"}
  {"do": "iq", "to", "type", "payload": <XML of the child>, "id"?}
      sends the request and prints {"event": "reply", "id", "type", "condition", "text", "xml"}
  {"do": "answer", "id"}     answers a held request with a result
  {"do": "publish", "service", "node", "payload": <XML of the item's payload>, "id"?}
      publishes through slixmpp's XEP-0060 plugin and prints {"event": "published", "id",
      "condition"}; the plugin is loaded at the first publication
  {"do": "quit"}             disconnects and prints {"event": "finished"}

Usage: slixmpp_peer.py [--plain] HOST PORT JID PASSWORD CA_FILE
  --plain  stays on an unencrypted stream (for servers that must not see TLS)
"""

import asyncio
import json
import logging
import os
import sys
import xml.etree.ElementTree as ET

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

ECHO = "urn:korvi:test:echo"
HOLD = "urn:korvi:test:hold"
SEALED = "urn:korvi:test:fake-e2ee"


def emit(**event):
    print(json.dumps(event), flush=True)


class Peer(slixmpp.ClientXMPP):
    def __init__(self, jid, password):
        super().__init__(jid, password)
        self.held = {}
        self.pending = b""
        self.pubsub_loaded = False
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("message", self.on_message)
        self.add_event_handler("presence", self.on_presence)
        self.add_event_handler("connection_failed", lambda _: self.finish("connection failed"))
        self.register_handler(
            Callback("echo", MatchXPath("{jabber:client}iq/{%s}echo" % ECHO), self.on_echo))
        self.register_handler(
            Callback("hold", MatchXPath("{jabber:client}iq/{%s}hold" % HOLD), self.on_hold))
        self.register_handler(
            Callback("sealed", MatchXPath("{jabber:client}iq/{%s}sealed" % SEALED),
                     self.on_sealed))

    async def start(self, _event):
        self.send_presence()
        self.loop.add_reader(sys.stdin.fileno(), self.read_commands)
        emit(event="ready", jid=str(self.boundjid.full))

    def on_message(self, message):
        emit(event="message", **{"from": str(message["from"])}, id=message["id"],
             type=message["type"], body=message["body"], xml=str(message))

    def on_presence(self, presence):
        emit(event="presence", **{"from": str(presence["from"])}, type=presence["type"],
             status=presence["status"], xml=str(presence))

    def report_request(self, iq):
        emit(event="iq", **{"from": str(iq["from"])}, id=iq["id"], type=iq["type"],
             xml=str(iq))

    def on_echo(self, iq):
        if iq["type"] not in ("get", "set"):
            return
        self.report_request(iq)
        iq.reply(clear=False).send()

    def on_hold(self, iq):
        if iq["type"] not in ("get", "set"):
            return
        self.report_request(iq)
        self.held[iq["id"]] = iq

    def on_sealed(self, iq):
        if iq["type"] not in ("get", "set"):
            return
        self.report_request(iq)
        iq.reply().send()

    def read_commands(self):
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            self.loop.remove_reader(sys.stdin.fileno())
            self.finish("input closed")
            return
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            if line.strip():
                self.run(json.loads(line))

    def run(self, command):
        action = command["do"]
        if action == "message":
            message = self.make_message(mto=command["to"], mbody=command["body"], mtype="chat")
            if "payload" in command:
                message.append(ET.fromstring(command["payload"]))
            message.send()
        elif action == "presence":
            self.send_presence(pto=command["to"], pstatus=command.get("status"))
        elif action == "iq":
            asyncio.ensure_future(self.request(command))
        elif action == "publish":
            asyncio.ensure_future(self.publish(command))
        elif action == "answer":
            held = self.held.pop(command["id"])
            held.reply().send()
        elif action == "quit":
            self.finish("quit")

    async def request(self, command):
        iq = self.make_iq(ito=command["to"], itype=command.get("type", "get"))
        if "id" in command:
            iq["id"] = command["id"]
        iq.append(ET.fromstring(command["payload"]))
        try:
            reply = await iq.send(timeout=15)
            emit(event="reply", id=reply["id"], type=reply["type"], condition="", text="",
                 xml=str(reply))
        except IqError as error:
            reply = error.iq
            emit(event="reply", id=reply["id"], type=reply["type"],
                 condition=reply["error"]["condition"], text=reply["error"]["text"],
                 xml=str(reply))
        except IqTimeout:
            emit(event="reply", id=iq["id"], type="timeout", condition="", text="", xml="")

    async def publish(self, command):
        if not self.pubsub_loaded:
            self.register_plugin("xep_0060")
            self.pubsub_loaded = True
        try:
            reply = await self.plugin["xep_0060"].publish(
                command["service"], command["node"], id=command.get("id"),
                payload=ET.fromstring(command["payload"]), timeout=15)
            emit(event="published", id=reply["pubsub"]["publish"]["item"]["id"], condition="")
        except IqError as error:
            emit(event="published", id="", condition=error.iq["error"]["condition"])
        except IqTimeout:
            emit(event="published", id="", condition="timeout")

    def finish(self, reason):
        emit(event="finished", reason=reason)
        self.disconnect()


def main(peer_class=Peer):
    arguments = sys.argv[1:]
    plain = "--plain" in arguments
    if plain:
        arguments.remove("--plain")
    host, port, jid, password, ca_file = arguments[:5]
    logging.basicConfig(level=logging.ERROR)
    peer = peer_class(jid, password)
    peer.ca_certs = ca_file
    peer.connect((host, int(port)), force_starttls=not plain, disable_starttls=plain)
    loop = asyncio.get_event_loop()
    # A test that forgets to stop its peer does not leave it behind for long.
    loop.call_later(120, lambda: peer.finish("timeout"))
    loop.run_until_complete(peer.disconnected)


if __name__ == "__main__":
    main()
