#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A slixmpp client that sends and receives files by stream initiation (XEP-0095/0096) over
in-band bytestreams (xep_0047) or SOCKS5 bytestreams through a proxy (xep_0065).

slixmpp 1.8.3 never awaits its own stream-initiation handler, so this script answers offers
itself and leaves the bytestreams to the plugins, which accept every stream.

It logs in over STARTTLS, trusting only the test CA, and prints {"event": "ready", "jid"}. Then:
  {"do": "receive", "method": "ibb"|"socks5"}
      prints {"event": "armed"}, answers the next offer choosing that method and prints
      {"event": "offer", "from", "name", "size", "sid"} and, when the data has ended,
      {"event": "received", "size", "sha256"}
  {"do": "send", "to", "method": "ibb"|"socks5", "size", "proxy"?, "name"?}
      offers `size` bytes of data (the same bytes for the same size) and sends them, printing
      {"event": "sent", "sha256", "size"} or {"event": "refused", "condition"}
  {"do": "raw", "xml"}   sends the XML as it is
  {"do": "iq", "xml"}    sends the IQ and prints {"event": "reply", "id", "type", "condition", "xml"}
  {"do": "quit"}

Usage: si_transfer_peer.py HOST PORT JID PASSWORD CA_FILE
"""

import asyncio
import hashlib
import json
import logging
import os
import random
import sys
import xml.etree.ElementTree as ET

import slixmpp
from slixmpp import JID
from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

SI = "http://jabber.org/protocol/si"
FT = "http://jabber.org/protocol/si/profile/file-transfer"
FEATURE = "http://jabber.org/protocol/feature-neg"
DATA = "jabber:x:data"
IBB = "http://jabber.org/protocol/ibb"
S5B = "http://jabber.org/protocol/bytestreams"
STANZAS = "urn:ietf:params:xml:ns:xmpp-stanzas"


def emit(**event):
    print(json.dumps(event), flush=True)


def payload(size):
    block = random.Random(size).randbytes(min(size, 1 << 20))
    return (block * (size // max(len(block), 1) + 1))[:size]


def condition_of(iq):
    error = iq.xml.find("{jabber:client}error")
    if error is None:
        return ""
    for child in error:
        if child.tag.startswith("{%s}" % STANZAS) and not child.tag.endswith("}text"):
            return child.tag.split("}", 1)[1]
    return ""


class Peer(slixmpp.ClientXMPP):
    def __init__(self, jid, password):
        super().__init__(jid, password)
        self.register_plugin("xep_0030")
        self.register_plugin("xep_0047", {"auto_accept": True})
        self.register_plugin("xep_0065", {"auto_accept": True})
        self.pending = b""
        self.receive_method = None
        self.received = None
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("connection_failed", lambda _: self.finish())
        self.register_handler(Callback("si offer", MatchXPath("{jabber:client}iq/{%s}si" % SI),
                                       self.on_offer))
        self.add_event_handler("ibb_stream_start", self.on_ibb_start)
        self.add_event_handler("ibb_stream_data", self.on_ibb_data)
        self.add_event_handler("ibb_stream_end", self.on_end)
        self.add_event_handler("socks5_stream", self.on_socks5_start)
        self.add_event_handler("socks5_data", self.on_socks5_data)
        self.add_event_handler("socks5_closed", self.on_end)

    async def start(self, _event):
        self.send_presence()
        self.loop.add_reader(sys.stdin.fileno(), self.read_commands)
        emit(event="ready", jid=str(self.boundjid.full))

    def on_offer(self, iq):
        if iq["type"] != "set":
            return
        si = iq.xml.find("{%s}si" % SI)
        file = si.find("{%s}file" % FT)
        emit(event="offer", **{"from": str(iq["from"])}, sid=si.get("id"),
             name=file.get("name") if file is not None else None,
             size=int(file.get("size", "0")) if file is not None else 0)
        if self.receive_method is None:
            reply = iq.reply(clear=True)
            reply["type"] = "error"
            reply.xml.append(ET.fromstring(
                "<error type='cancel'><forbidden xmlns='%s'/></error>" % STANZAS))
            reply.send()
            return
        namespace = IBB if self.receive_method == "ibb" else S5B
        self.received = hashlib.sha256()
        self.received_size = 0
        reply = iq.reply(clear=True)
        reply.xml.append(ET.fromstring(
            "<si xmlns='%s'><feature xmlns='%s'><x xmlns='%s' type='submit'>"
            "<field var='stream-method'><value>%s</value></field></x></feature></si>"
            % (SI, FEATURE, DATA, namespace)))
        reply.send()

    def on_ibb_start(self, stream):
        pass

    def on_ibb_data(self, stream):
        self.take(stream.read())

    def on_socks5_start(self, conn):
        pass

    def on_socks5_data(self, data):
        self.take(data)

    def take(self, data):
        if self.received is not None:
            self.received.update(data)
            self.received_size += len(data)

    def on_end(self, _what):
        if self.received is not None:
            emit(event="received", size=self.received_size, sha256=self.received.hexdigest())
            self.received = None

    def read_commands(self):
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            self.loop.remove_reader(sys.stdin.fileno())
            self.finish()
            return
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            if line.strip():
                self.run(json.loads(line))

    def run(self, command):
        action = command["do"]
        if action == "receive":
            self.receive_method = command["method"]
            emit(event="armed")
        elif action == "send":
            asyncio.ensure_future(self.send_file(command))
        elif action == "raw":
            self.send_raw(command["xml"])
        elif action == "iq":
            asyncio.ensure_future(self.send_iq(command["xml"]))
        elif action == "quit":
            self.finish()

    async def send_iq(self, text):
        iq = self.Iq(xml=ET.fromstring(text))
        try:
            reply = await iq.send(timeout=20)
            emit(event="reply", id=iq["id"], type="result", condition="", xml=str(reply))
        except IqError as error:
            emit(event="reply", id=iq["id"], type="error", condition=condition_of(error.iq),
                 xml=str(error.iq))
        except IqTimeout:
            emit(event="reply", id=iq["id"], type="timeout", condition="", xml="")

    async def send_file(self, command):
        to = JID(command["to"])
        size = command["size"]
        data = payload(size)
        sid = command.get("sid", "slix-" + hashlib.sha1(os.urandom(8)).hexdigest()[:12])
        namespace = IBB if command["method"] == "ibb" else S5B
        offer = self.Iq()
        offer["type"] = "set"
        offer["to"] = to
        offer.xml.append(ET.fromstring(
            "<si xmlns='%s' id='%s' profile='%s'>"
            "<file xmlns='%s' name='%s' size='%d' hash='%s'/>"
            "<feature xmlns='%s'><x xmlns='%s' type='form'>"
            "<field var='stream-method' type='list-single'><option><value>%s</value></option>"
            "</field></x></feature></si>"
            % (SI, sid, FT, FT, command.get("name", "data.bin"), size,
               hashlib.md5(data).hexdigest(), FEATURE, DATA, namespace)))
        try:
            await offer.send(timeout=30)
        except IqError as error:
            emit(event="refused", condition=condition_of(error.iq))
            return
        if command["method"] == "ibb":
            stream = await self["xep_0047"].open_stream(to, sid=sid, block_size=4096)
            await stream.sendall(data, timeout=120)
            await stream.close()
        else:
            plugin = self["xep_0065"]
            proxy = JID(command["proxy"])
            address = await plugin.get_network_address(proxy, timeout=20)
            plugin._proxies = {proxy: (address["socks"]["streamhost"]["host"],
                                       address["socks"]["streamhost"]["port"])}
            sock = await plugin.handshake(to, sid=sid, timeout=30)
            for start in range(0, len(data), 65536):
                await sock.write(data[start:start + 65536])
            sock.transport.close()
        emit(event="sent", size=size, sha256=hashlib.sha256(data).hexdigest())

    def finish(self):
        emit(event="finished")
        self.disconnect()


def main():
    host, port, jid, password, ca_file = sys.argv[1:6]
    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    peer = Peer(jid, password)
    peer.ca_certs = ca_file
    peer.connect((host, int(port)), force_starttls=True)
    loop = asyncio.get_event_loop()
    # A test that forgets to stop its peer does not leave it behind for long.
    loop.call_later(300, peer.finish)
    loop.run_until_complete(peer.disconnected)


if __name__ == "__main__":
    main()
