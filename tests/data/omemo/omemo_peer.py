#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""An independent OMEMO 2 client for the tests: the generic slixmpp peer of tests/data/client
(every command of it works here too) with python3-omemo's session manager and python3-twomemo as
its only backend. Run with Debian's /usr/bin/python3.

The session manager keeps its data in memory and trusts every device blindly. Bundles and the
device list are published through XEP-0060 with publish options (access model open, and maximum
items "max" for bundles, so that strangers can read them); bundles are fetched as the one item
whose ID is the device ID. Neither python-omemo nor slixmpp 1.8 writes stanza content encryption
(XEP-0420): the script writes and checks the SCE envelope itself.

After the peer is ready, it prints
  {"event": "omemo-ready", "jid", "deviceId", "identityKey"}
      (the identity key in Base64 as python-omemo reports it; the bundle's "ik" is its Ed25519
      form, which "omemo-bundle" reads)
and for every received OMEMO message
  {"event": "omemo-message", "from", "id", "type", "empty", "body", "senderDeviceId",
   "senderKey", "affixes": {"from", "to", "time"}, "content": <XML of the SCE content>,
   "fallback": <public body>}
or {"event": "omemo-error", "from", "error", "xml"} when it cannot be decrypted. Device list
notifications of other accounts go to the session manager; each prints
  {"event": "devices", "jid", "devices": {id: label}}.

Commands (besides those of slixmpp_peer.py):
  {"do": "omemo-send", "to", "body"?, "type"?, "chatState"?, "fallback"?, "mixJid"?}
      encrypts an SCE envelope with the body (and a chat state) for every device of the
      recipient and of the own account, and sends it (with a public MIX participant element
      naming mixJid, when given); prints {"event": "omemo-sent", "id", "errors"}
  {"do": "omemo-refresh", "jid"}   fetches the account's device list; prints "devices"
  {"do": "omemo-bundle", "jid", "deviceId"}
      fetches the bundle as anyone may, parses it with twomemo's schema check and prints
      {"event": "bundle", "jid", "deviceId", "ik", "spkId", "preKeys", "error"}
  {"do": "omemo-devices", "jid"}
      prints {"event": "device-information", "jid", "devices": [{"deviceId", "label",
      "identityKey", "active"}]}
  {"do": "omemo-label", "label"}   sets the own label; prints {"event": "labelled"}

Usage: omemo_peer.py HOST PORT JID PASSWORD CA_FILE [LABEL]
"""

import asyncio
import base64
import datetime
import json
import logging
import os
import secrets
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))

import omemo  # noqa: E402
import slixmpp  # noqa: E402
import twomemo  # noqa: E402
import twomemo.etree  # noqa: E402
from omemo.storage import Just, Maybe, Nothing, Storage  # noqa: E402
from omemo.types import DeviceInformation, TrustLevel  # noqa: E402
from slixmpp.exceptions import IqError, IqTimeout  # noqa: E402
from slixmpp.plugins.xep_0004 import Form  # noqa: E402
from slixmpp_peer import Peer, emit  # noqa: E402

OMEMO = twomemo.twomemo.NAMESPACE
DEVICES_NODE = "urn:xmpp:omemo:2:devices"
BUNDLES_NODE = "urn:xmpp:omemo:2:bundles"
SCE = "urn:xmpp:sce:1"
CLIENT = "jabber:client"
CHAT_STATES = "http://jabber.org/protocol/chatstates"
PUBSUB_EVENT = "http://jabber.org/protocol/pubsub#event"


def b64(data):
    return base64.b64encode(data).decode("ascii")


class MemoryStorage(Storage):
    def __init__(self):
        super().__init__(True)
        self.data = {}

    async def _load(self, key):
        return Just(self.data[key]) if key in self.data else Nothing()

    async def _store(self, key, value):
        self.data[key] = value

    async def _delete(self, key):
        self.data.pop(key, None)


def publish_options(bundles):
    form = Form()
    form["type"] = "submit"
    form.add_field("FORM_TYPE", ftype="hidden",
                   value="http://jabber.org/protocol/pubsub#publish-options")
    form.add_field("pubsub#access_model", value="open")
    if bundles:
        form.add_field("pubsub#max_items", value="max")
    return form


def make_session_manager_class(xmpp):
    class SessionManager(omemo.SessionManager):
        @staticmethod
        async def _upload_bundle(bundle):
            item = twomemo.etree.serialize_bundle(bundle)
            try:
                await xmpp.plugin["xep_0060"].publish(
                    xmpp.boundjid.bare, BUNDLES_NODE, id=str(bundle.device_id), payload=item,
                    options=publish_options(True), timeout=15)
            except (IqError, IqTimeout) as error:
                raise omemo.BundleUploadFailed(str(error)) from error

        @staticmethod
        async def _download_bundle(namespace, bare_jid, device_id):
            try:
                reply = await xmpp.plugin["xep_0060"].get_items(
                    bare_jid, BUNDLES_NODE, item_ids=[str(device_id)], timeout=15)
            except IqError as error:
                if error.iq["error"]["condition"] == "item-not-found":
                    raise omemo.BundleNotFound(str(error)) from error
                raise omemo.BundleDownloadFailed(str(error)) from error
            except IqTimeout as error:
                raise omemo.BundleDownloadFailed(str(error)) from error
            for item in reply["pubsub"]["items"]:
                if item["id"] == str(device_id):
                    bundle = item.xml.find(f"{{{OMEMO}}}bundle")
                    if bundle is not None:
                        return twomemo.etree.parse_bundle(bundle, bare_jid, device_id)
            raise omemo.BundleNotFound(f"no bundle for {bare_jid}/{device_id}")

        @staticmethod
        async def _delete_bundle(namespace, device_id):
            try:
                await xmpp.plugin["xep_0060"].retract(xmpp.boundjid.bare, BUNDLES_NODE,
                                                      str(device_id), timeout=15)
            except (IqError, IqTimeout):
                pass

        @staticmethod
        async def _upload_device_list(namespace, device_list):
            item = twomemo.etree.serialize_device_list(device_list)
            try:
                await xmpp.plugin["xep_0060"].publish(
                    xmpp.boundjid.bare, DEVICES_NODE, id="current", payload=item,
                    options=publish_options(False), timeout=15)
            except (IqError, IqTimeout) as error:
                raise omemo.DeviceListUploadFailed(str(error)) from error

        @staticmethod
        async def _download_device_list(namespace, bare_jid):
            try:
                reply = await xmpp.plugin["xep_0060"].get_items(bare_jid, DEVICES_NODE,
                                                                timeout=15)
            except IqError as error:
                if error.iq["error"]["condition"] == "item-not-found":
                    return {}
                raise omemo.DeviceListDownloadFailed(str(error)) from error
            except IqTimeout as error:
                raise omemo.DeviceListDownloadFailed(str(error)) from error
            for item in reply["pubsub"]["items"]:
                devices = item.xml.find(f"{{{OMEMO}}}devices")
                if devices is not None:
                    return twomemo.etree.parse_device_list(devices)
            return {}

        async def _evaluate_custom_trust_level(self, device):
            return TrustLevel.TRUSTED if device.trust_level_name == "trusted" else (
                TrustLevel.DISTRUSTED if device.trust_level_name == "distrusted"
                else TrustLevel.UNDECIDED)

        async def _make_trust_decision(self, undecided, identifier):
            for device in undecided:
                await self.set_trust(device.bare_jid, device.identity_key, "trusted")

        @staticmethod
        async def _send_message(message, bare_jid):
            stanza = xmpp.make_message(mto=bare_jid, mtype="chat")
            stanza.append(twomemo.etree.serialize_message(message))
            stanza.append(ET.Element("{urn:xmpp:hints}store"))
            stanza.send()

    return SessionManager


def sce_envelope(content_elements, to, sender):
    envelope = ET.Element(f"{{{SCE}}}envelope")
    content = ET.SubElement(envelope, f"{{{SCE}}}content")
    for element in content_elements:
        content.append(element)
    ET.SubElement(envelope, f"{{{SCE}}}rpad").text = b64(secrets.token_bytes(
        secrets.randbelow(32)))
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    ET.SubElement(envelope, f"{{{SCE}}}time", stamp=now)
    ET.SubElement(envelope, f"{{{SCE}}}to", jid=to)
    ET.SubElement(envelope, f"{{{SCE}}}from", jid=sender)
    return ET.tostring(envelope, encoding="utf-8")


class OmemoPeer(Peer):
    def __init__(self, jid, password, label):
        super().__init__(jid, password, ("xep_0030", "xep_0115", "xep_0060", "xep_0163"))
        self.label = label
        self.session_manager = None
        self.plugin["xep_0163"].add_interest(DEVICES_NODE)
        self.del_event_handler("message", self.on_message)
        self.add_event_handler("message", self.on_any_message)

    async def start(self, _event):
        self.send_presence()
        self.session_manager = await make_session_manager_class(self).create(
            [twomemo.Twomemo(MemoryStorage())], MemoryStorage(), self.boundjid.bare, self.label,
            "undecided")
        await self.session_manager.after_history_sync()
        own, _ = await self.session_manager.get_own_device_information()
        self.loop.add_reader(sys.stdin.fileno(), self.read_commands)
        emit(event="omemo-ready", jid=str(self.boundjid.full), deviceId=own.device_id,
             identityKey=b64(own.identity_key))

    def on_payload(self, message):
        # Messages without body (a chat state alone, empty OMEMO messages) reach no "message"
        # event in slixmpp.
        encrypted = message.xml.find(f"{{{OMEMO}}}encrypted")
        if encrypted is not None:
            asyncio.ensure_future(self.on_encrypted(message, encrypted))
        else:
            super().on_payload(message)

    def on_any_message(self, message):
        encrypted = message.xml.find(f"{{{OMEMO}}}encrypted")
        event = message.xml.find(f"{{{PUBSUB_EVENT}}}event")
        if event is not None:
            asyncio.ensure_future(self.on_event(message, event))
        elif encrypted is not None:
            asyncio.ensure_future(self.on_encrypted(message, encrypted))
        else:
            self.on_message(message)

    async def on_event(self, message, event):
        items = event.find(f"{{{PUBSUB_EVENT}}}items")
        if items is None or items.get("node") != DEVICES_NODE or self.session_manager is None:
            return
        sender = message["from"].bare
        for item in items.findall(f"{{{PUBSUB_EVENT}}}item"):
            devices = item.find(f"{{{OMEMO}}}devices")
            if devices is None:
                continue
            device_list = twomemo.etree.parse_device_list(devices)
            await self.session_manager.update_device_list(OMEMO, sender, device_list)
            emit(event="devices", jid=sender,
                 devices={str(k): v for k, v in device_list.items()})

    async def on_encrypted(self, message, encrypted):
        sender = message["from"].bare
        try:
            parsed = twomemo.etree.parse_message(encrypted, sender)
            plaintext, device, _ = await self.session_manager.decrypt(parsed)
        except Exception as error:  # every failure is reported to the test
            emit(event="omemo-error", **{"from": str(message["from"])}, error=repr(error),
                 xml=str(message))
            return
        result = {"from": str(message["from"]), "id": message["id"], "type": message["type"],
                  "empty": plaintext is None, "senderDeviceId": device.device_id,
                  "senderKey": b64(device.identity_key), "fallback": message["body"],
                  "body": None, "affixes": {}, "content": ""}
        if plaintext is not None:
            envelope = ET.fromstring(plaintext)
            if envelope.tag != f"{{{SCE}}}envelope":
                result["error"] = "not an SCE envelope"
            for affix in ("from", "to"):
                element = envelope.find(f"{{{SCE}}}{affix}")
                result["affixes"][affix] = element.get("jid") if element is not None else None
            time = envelope.find(f"{{{SCE}}}time")
            result["affixes"]["time"] = time.get("stamp") if time is not None else None
            content = envelope.find(f"{{{SCE}}}content")
            if content is not None:
                result["content"] = ET.tostring(content, encoding="unicode")
                body = content.find(f"{{{CLIENT}}}body")
                result["body"] = body.text if body is not None else None
        emit(event="omemo-message", **result)

    def run(self, command):
        action = command["do"]
        if action == "omemo-send":
            asyncio.ensure_future(self.omemo_send(command))
        elif action == "omemo-refresh":
            asyncio.ensure_future(self.omemo_refresh(command["jid"]))
        elif action == "omemo-bundle":
            asyncio.ensure_future(self.omemo_bundle(command["jid"], command["deviceId"]))
        elif action == "omemo-devices":
            asyncio.ensure_future(self.omemo_devices(command["jid"]))
        elif action == "omemo-label":
            asyncio.ensure_future(self.omemo_label(command["label"]))
        else:
            super().run(command)

    async def omemo_send(self, command):
        to = slixmpp.JID(command["to"]).bare
        content = []
        if command.get("body") is not None:
            body = ET.Element(f"{{{CLIENT}}}body")
            body.text = command["body"]
            content.append(body)
        if command.get("chatState"):
            content.append(ET.Element(f"{{{CHAT_STATES}}}{command['chatState']}"))
        plaintext = sce_envelope(content, to, self.boundjid.bare)
        messages, errors = await self.session_manager.encrypt(
            frozenset([to, self.boundjid.bare]), {OMEMO: plaintext})
        stanza = self.make_message(mto=command["to"], mtype=command.get("type", "chat"))
        if command.get("fallback", True):
            stanza["body"] = "This message is encrypted with OMEMO 2"
        for message in messages:
            stanza.append(twomemo.etree.serialize_message(message))
        if command.get("mixJid"):
            mix = ET.Element("{urn:xmpp:mix:core:1}mix")
            ET.SubElement(mix, "{urn:xmpp:mix:core:1}jid").text = command["mixJid"]
            stanza.append(mix)
        stanza.append(ET.Element("{urn:xmpp:hints}store"))
        stanza.send()
        emit(event="omemo-sent", id=stanza["id"], errors=[repr(e) for e in errors])

    async def omemo_refresh(self, jid):
        await self.session_manager.refresh_device_list(OMEMO, jid)
        devices = await self.session_manager.get_device_information(jid)
        emit(event="devices", jid=jid,
             devices={str(d.device_id): d.label for d in devices})

    async def omemo_bundle(self, jid, device_id):
        result = {"jid": jid, "deviceId": device_id, "error": ""}
        try:
            reply = await self.plugin["xep_0060"].get_items(jid, BUNDLES_NODE,
                                                            item_ids=[str(device_id)], timeout=15)
            item = reply["pubsub"]["items"]
            bundle_element = None
            for entry in item:
                if entry["id"] == str(device_id):
                    bundle_element = entry.xml.find(f"{{{OMEMO}}}bundle")
            if bundle_element is None:
                raise ValueError("no bundle item")
            bundle = twomemo.etree.parse_bundle(bundle_element, jid, device_id)
            result.update(ik=b64(bundle.bundle.identity_key), spkId=bundle.signed_pre_key_id,
                          preKeys=len(bundle.bundle.pre_keys))
        except Exception as error:  # the schema check's refusal is the answer
            result["error"] = repr(error)
        emit(event="bundle", **result)

    async def omemo_devices(self, jid):
        devices = await self.session_manager.get_device_information(jid)
        emit(event="device-information", jid=jid,
             devices=[{"deviceId": d.device_id, "label": d.label,
                       "identityKey": b64(d.identity_key),
                       "active": dict(d.active).get(OMEMO, False)} for d in devices])

    async def omemo_label(self, label):
        await self.session_manager.set_own_label(label)
        emit(event="labelled")


def main():
    host, port, jid, password, ca_file = sys.argv[1:6]
    label = sys.argv[6] if len(sys.argv) > 6 else None
    logging.basicConfig(level=logging.ERROR)
    peer = OmemoPeer(jid, password, label)
    peer.ca_certs = ca_file
    peer.connect((host, int(port)), force_starttls=True)
    loop = asyncio.get_event_loop()
    loop.call_later(300, lambda: peer.finish("timeout"))
    loop.run_until_complete(peer.disconnected)


if __name__ == "__main__":
    main()
