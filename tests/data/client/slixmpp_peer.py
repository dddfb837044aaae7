#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A slixmpp client that a test drives: commands arrive as JSON lines on standard input, events
leave as JSON lines on standard output.

It logs in over STARTTLS, trusting only the test CA, announces itself available and prints
{"event": "ready", "jid": <full JID>}. Then it prints
  {"event": "message", "from", "id", "type", "body", "xml"}    for every message with a body,
  {"event": "payload", "from", "id", "type", "xml"}           for every message without one,
  {"event": "receipt", "from", "id", "xml"}                   for every delivery receipt,
  {"event": "presence", "from", "type", "status", "xml"}      for every presence,
  {"event": "iq", "from", "id", "type", "xml"}                for requests in the test namespaces.
With the plugins xep_0224 (attention) or xep_0313 (message archive management) loaded, it also
prints
  {"event": "attention", "from", "id", "body"}                 for every attention request,
and archive queries it receives ("query" in "urn:xmpp:mam:2") are reported as requests and held,
so that a test can answer them with "raw" stanzas as a (possibly forging) archive.
Requests whose child is "echo" in "urn:korvi:test:echo" are answered at once with a result carrying
the same child; those whose child is "hold" in "urn:korvi:test:hold" wait for an "answer" command;
those carrying a "sealed" child in "urn:korvi:test:fake-e2ee" (the test's stand-in for end-to-end
encryption) are answered with an empty result in the clear, as a careless or forging peer would.
Messages that ask for a delivery receipt (XEP-0184) are answered with one.

Subscription requests are approved and answered with a subscription of its own, as slixmpp does
by default.

Commands:
  {"do": "message", "to", "body", "type"?, "id"?, "receipt"?,
      "payload"?: <XML of a further child>}   "receipt": true asks for one
  {"do": "presence", "to"?, "type"?, "status"?, "priority"?}
      without "to" the presence is broadcast; "type" is e.g. "unavailable" or "subscribe"
  {"do": "raw", "xml"}       sends the XML as it is
  {"do": "iq", "to"?, "type", "payload": <XML of the child>, "id"?}
      sends the request (without "to": to the own account) and prints
      {"event": "reply", "id", "type", "condition", "text", "xml"}
  {"do": "answer", "id"}     answers a held request with a result
  {"do": "script", "tag", "ns", "type", "payload": <XML>}
      answers every later request whose child is "tag" in "ns" with an IQ of that type ("result"
      or "error") holding the payload, e.g. a pubsub answer or an error element; a later script
      for the same namespace replaces it. Prints {"event": "scripted"} once in place
  {"do": "publish", "service", "node", "payload": <XML of the item's payload>, "id"?}
      publishes through slixmpp's XEP-0060 plugin and prints {"event": "published", "id",
      "condition"}; the plugin is loaded at the first publication
  {"do": "location", "lat", "lon", "locality"?}
  {"do": "tune", "artist"?, "title"?, "length"?, "rating"?}
      publish the own user location (XEP-0080) or user tune (XEP-0118) through slixmpp's
      plugins and print {"event": "published", "id", "condition"}
  {"do": "private-bookmarks", "conferences": [{"jid", "name", "nick", "autojoin", "password"}]}
      stores the rooms as XEP-0048 bookmarks in private XML storage and prints
      {"event": "stored", "condition"}
  {"do": "attention", "to", "body", "count"?}   sends count (1) attention requests (xep_0224)
  {"do": "mam", "with"?, "max"?}   walks the own archive page by page (xep_0313) and prints
      {"event": "mam", "bodies", "pages"}
  {"do": "jmi", "action", "to", "id", "media"?: ["audio", ...]}
      sends a Jingle Message Initiation element (xep_0353: "propose" with one RTP description
      per medium, "proceed", "accept", "reject" or "retract") as that plugin writes it
  {"do": "quit"}             disconnects and prints {"event": "finished"}

Usage: slixmpp_peer.py [--plain] HOST PORT JID PASSWORD CA_FILE [PLUGIN,...]
(a JID with a resource binds that resource). With "--plain" (or "plain" among the plugins) the
stream stays without TLS (for servers whose SASL 2 works only so).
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
from slixmpp.xmlstream.matcher.base import MatcherBase

ECHO = "urn:korvi:test:echo"
HOLD = "urn:korvi:test:hold"
SEALED = "urn:korvi:test:fake-e2ee"
MAM = "urn:xmpp:mam:2"


def emit(**event):
    print(json.dumps(event), flush=True)


class MatchBodiless(MatcherBase):
    """Messages without a body, which slixmpp reports as no "message" event."""

    def match(self, xml):
        return (xml.xml.tag == "{jabber:client}message"
                and xml.xml.find("{jabber:client}body") is None)


class Peer(slixmpp.ClientXMPP):
    def __init__(self, jid, password, plugins=()):
        super().__init__(jid, password)
        for plugin in plugins:
            self.register_plugin(plugin)
        if "xep_0224" in plugins:
            self.add_event_handler("attention", self.on_attention)
        if "xep_0313" in plugins:
            self.register_handler(
                Callback("mam query", MatchXPath("{jabber:client}iq/{%s}query" % MAM),
                         self.on_hold))
        self.held = {}
        self.pending = b""
        self.pubsub_loaded = False
        self.add_event_handler("session_start", self.start)
        self.register_plugin("xep_0184")
        self.add_event_handler("message", self.on_message)
        self.register_handler(Callback("bodiless", MatchBodiless(None), self.on_payload))
        self.add_event_handler("receipt_received", self.on_receipt)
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

    def on_payload(self, message):
        emit(event="payload", **{"from": str(message["from"])}, id=message["id"],
             type=message["type"], xml=str(message))

    def on_attention(self, message):
        emit(event="attention", **{"from": str(message["from"])}, id=message["id"],
             body=message["body"])

    def on_receipt(self, message):
        emit(event="receipt", **{"from": str(message["from"])}, id=message["receipt"],
             xml=str(message))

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

    def on_scripted(self, iq, command):
        if iq["type"] not in ("get", "set"):
            return
        self.report_request(iq)
        reply = iq.reply(clear=True)
        reply["type"] = command["type"]
        reply.xml.append(ET.fromstring(command["payload"]))
        reply.send()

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
            message = self.make_message(mto=command["to"], mbody=command["body"],
                                        mtype=command.get("type", "chat"))
            if "id" in command:
                message["id"] = command["id"]
            if command.get("receipt"):
                message["request_receipt"] = True
            if "payload" in command:
                message.append(ET.fromstring(command["payload"]))
            message.send()
        elif action == "presence":
            self.send_presence(pto=command.get("to"), ptype=command.get("type"),
                               pstatus=command.get("status"), ppriority=command.get("priority"))
        elif action == "raw":
            self.send_raw(command["xml"])
        elif action == "iq":
            asyncio.ensure_future(self.request(command))
        elif action == "publish":
            asyncio.ensure_future(self.publish(command))
        elif action in ("location", "tune", "private-bookmarks"):
            asyncio.ensure_future(self.personal(command))
        elif action == "answer":
            held = self.held.pop(command["id"])
            held.reply().send()
        elif action == "attention":
            for _ in range(command.get("count", 1)):
                self.plugin["xep_0224"].request_attention(command["to"],
                                                          mbody=command.get("body", ""))
        elif action == "mam":
            asyncio.ensure_future(self.walk_archive(command))
        elif action == "jmi":
            jmi = self.plugin["xep_0353"]
            if command["action"] == "propose":
                jmi.propose(command["to"], command["id"],
                            [("urn:xmpp:jingle:apps:rtp:1", medium)
                             for medium in command.get("media", ["audio"])])
            else:
                getattr(jmi, command["action"])(command["to"], command["id"])
        elif action == "script":
            name = "script %s" % command["ns"]
            self.remove_handler(name)
            self.register_handler(
                Callback(name,
                         MatchXPath("{jabber:client}iq/{%s}%s" % (command["ns"], command["tag"])),
                         lambda iq: self.on_scripted(iq, command)))
            emit(event="scripted")
        elif action == "quit":
            self.finish("quit")

    async def request(self, command):
        iq = self.make_iq(ito=command.get("to"), itype=command.get("type", "get"))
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

    async def walk_archive(self, command):
        bodies = []
        pages = 0
        rsm = {"max": command.get("max", 10)}
        with_jid = slixmpp.JID(command["with"]) if command.get("with") else None
        async for page in self.plugin["xep_0313"].retrieve(with_jid=with_jid, iterator=True,
                                                            rsm=rsm):
            pages += 1
            for result in page["mam"]["results"]:
                bodies.append(result["mam_result"]["forwarded"]["stanza"]["body"])
        emit(event="mam", bodies=bodies, pages=pages)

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

    async def personal(self, command):
        action = command["do"]
        for plugin in ("xep_0060", "xep_0163", "xep_0080", "xep_0118", "xep_0048"):
            if plugin not in self.plugin:
                self.register_plugin(plugin)
        event = "stored" if action == "private-bookmarks" else "published"
        try:
            if action == "location":
                reply = await self.plugin["xep_0080"].publish_location(
                    lat=command["lat"], lon=command["lon"], locality=command.get("locality"),
                    timeout=15)
            elif action == "tune":
                reply = await self.plugin["xep_0118"].publish_tune(
                    artist=command.get("artist"), title=command.get("title"),
                    length=command.get("length"), rating=command.get("rating"), timeout=15)
            else:
                bookmarks = slixmpp.plugins.xep_0048.Bookmarks()
                for room in command["conferences"]:
                    bookmarks.add_conference(room["jid"], room.get("nick"), name=room.get("name"),
                                             autojoin=room.get("autojoin", False),
                                             password=room.get("password"))
                await self.plugin["xep_0048"].set_bookmarks(bookmarks, method="xep_0049",
                                                            timeout=15)
                emit(event=event, condition="")
                return
            emit(event=event, id=reply["pubsub"]["publish"]["item"]["id"], condition="")
        except IqError as error:
            emit(event=event, id="", condition=error.iq["error"]["condition"])
        except IqTimeout:
            emit(event=event, id="", condition="timeout")

    def finish(self, reason):
        emit(event="finished", reason=reason)
        self.disconnect()


def main(peer_class=Peer):
    arguments = sys.argv[1:]
    plain = "--plain" in arguments
    if plain:
        arguments.remove("--plain")
    host, port, jid, password, ca_file = arguments[:5]
    extras = arguments[5].split(",") if len(arguments) > 5 and arguments[5] else []
    plain = plain or "plain" in extras
    plugins = tuple(extra for extra in extras if extra != "plain")
    logging.basicConfig(level=logging.ERROR)
    peer = peer_class(jid, password, plugins) if plugins else peer_class(jid, password)
    peer.ca_certs = ca_file
    peer.connect((host, int(port)), force_starttls=not plain, disable_starttls=plain)
    loop = asyncio.get_event_loop()
    # A test that forgets to stop its peer does not leave it behind for long.
    loop.call_later(120, lambda: peer.finish("timeout"))
    loop.run_until_complete(peer.disconnected)


if __name__ == "__main__":
    main()
