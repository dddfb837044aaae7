#!/usr/bin/python3
# Reads messages that Korvi wrote with slixmpp's stanza classes and prints what slixmpp made of
# them: one JSON object per message, with a key for each payload found.
# Usage: /usr/bin/python3 read_with_slixmpp.py FILE   (FILE: a <fixtures> root of messages)
import base64
import json
import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_fixtures  # noqa: E402,F401  registers the plugins

from slixmpp import Message  # noqa: E402


def has(m, ns, name):
    return m.xml.find("{%s}%s" % (ns, name)) is not None


def read(m):
    r = {"id": m["id"], "type": m["type"], "from": str(m["from"]), "to": str(m["to"])}
    for key in ("body", "subject", "thread", "parent_thread"):
        if m[key]:
            r[key] = m[key]
    if m["chat_state"]:
        r["chat_state"] = m["chat_state"]
    if has(m, "urn:xmpp:receipts", "request"):
        r["request_receipt"] = m["request_receipt"]
    if has(m, "urn:xmpp:receipts", "received"):
        r["receipt"] = m["receipt"]
    if has(m, "urn:xmpp:message-correct:0", "replace"):
        r["replace"] = m["replace"]["id"]
    markers = "urn:xmpp:chat-markers:0"
    if has(m, markers, "markable"):
        r["markable"] = True
    for marker in ("received", "displayed", "acknowledged"):
        if has(m, markers, marker):
            r["marker"] = [marker, m[marker]["id"]]
    hints = [h for h in ("no-permanent-store", "no-store", "no-copy", "store")
             if has(m, "urn:xmpp:hints", h)]
    if hints:
        r["hints"] = hints
    if has(m, "urn:xmpp:sid:0", "origin-id"):
        r["origin_id"] = m["origin_id"]["id"]
    if has(m, "urn:xmpp:sid:0", "stanza-id"):
        r["stanza_id"] = [m["stanza_id"]["id"], str(m["stanza_id"]["by"])]
    if has(m, "urn:xmpp:eme:0", "encryption"):
        r["eme"] = [m["eme"]["namespace"], m["eme"]["name"]]
    if has(m, "urn:xmpp:carbons:2", "private"):
        r["private"] = True
    if has(m, "urn:xmpp:reactions:0", "reactions"):
        r["reactions"] = [m["reactions"]["id"],
                          sorted(m["reactions"].get_values(all_chars=True))]
    if has(m, "jabber:x:oob", "x"):
        r["oob"] = [m["oob"]["url"], m["oob"]["desc"]]
    if has(m, "urn:xmpp:delay", "delay"):
        r["delay"] = m["delay"]["stamp"].isoformat()
    if has(m, "jabber:x:delay", "x"):
        r["legacy_delay"] = m["legacy_delay"].xml.attrib.get("stamp")
    if has(m, "urn:xmpp:attention:0", "attention"):
        r["attention"] = m["attention"]
    if has(m, "urn:xmpp:spoiler:0", "spoiler"):
        r["spoiler"] = m["spoiler"].xml.text or ""
    if has(m, "urn:xmpp:reply:0", "reply"):
        r["reply"] = [str(m["reply"]["to"]), m["reply"]["id"]]
    if has(m, "urn:xmpp:fallback:0", "fallback"):
        f = m["fallback"].xml
        r["fallback"] = [f.attrib.get("for", "")] + [
            [child.tag.split("}")[1], child.attrib.get("start"), child.attrib.get("end")]
            for child in f]
    if has(m, "urn:xmpp:occupant-id:0", "occupant-id"):
        r["occupant_id"] = m["occupant-id"].xml.attrib.get("id")
    if has(m, "jabber:x:conference", "x"):
        invite = m["groupchat_invite"]
        r["invite"] = [str(invite["jid"]), invite["password"], invite["reason"]]
    if has(m, "http://jabber.org/protocol/xhtml-im", "html"):
        r["xhtml"] = m["html"]["body"]
    if has(m, "urn:xmpp:bob", "data"):
        bob = m["bob"]
        r["bob"] = [bob["cid"], bob["type"], bob["max_age"],
                    base64.b64encode(bob["data"]).decode()]
    if has(m, "urn:xmpp:mix:core:1", "mix"):
        r["mix"] = [str(m["mix"]["jid"]), m["mix"]["nick"]]
    if has(m, "urn:xmpp:jingle-message:0", "propose"):
        r["propose"] = [m["jingle_propose"]["id"],
                        [list(d) for d in m["jingle_propose"]["descriptions"]]]
    return r


root = ET.parse(sys.argv[1]).getroot()
print(json.dumps([read(Message(xml=child)) for child in root]))
