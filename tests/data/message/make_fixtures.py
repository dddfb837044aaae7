#!/usr/bin/python3
# Writes slixmpp-messages.xml: messages with the payloads slixmpp's plugins produce, one message
# per line, as slixmpp serialises them. Run with Debian's interpreter, which has python3-slixmpp:
#   /usr/bin/python3 tests/data/message/make_fixtures.py
import datetime
import os
import xml.etree.ElementTree as ET

from slixmpp import Message
from slixmpp.plugins.xep_0066.stanza import OOB
from slixmpp.plugins.xep_0071.stanza import XHTML_IM
from slixmpp.plugins.xep_0085.stanza import Active, ChatState, Composing, Gone, Inactive, Paused
from slixmpp.plugins.xep_0091.stanza import LegacyDelay
from slixmpp.plugins.xep_0184.stanza import Received as Receipt
from slixmpp.plugins.xep_0184.stanza import Request
from slixmpp.plugins.xep_0203.stanza import Delay
from slixmpp.plugins.xep_0224.stanza import Attention
from slixmpp.plugins.xep_0231.stanza import BitsOfBinary
from slixmpp.plugins.xep_0249.stanza import Invite
from slixmpp.plugins.xep_0280.stanza import PrivateCarbon
from slixmpp.plugins.xep_0308.stanza import Replace
from slixmpp.plugins.xep_0333.stanza import Acknowledged, Displayed, Markable
from slixmpp.plugins.xep_0333.stanza import Received as MarkerReceived
from slixmpp.plugins.xep_0334.stanza import NoCopy, NoPermanentStore, NoStore, Store
from slixmpp.plugins.xep_0353.stanza import Propose, Retract
from slixmpp.plugins.xep_0359.stanza import OriginID, StanzaID
from slixmpp.plugins.xep_0369.stanza import MIX
from slixmpp.plugins.xep_0380.stanza import Encryption
from slixmpp.plugins.xep_0382.stanza import Spoiler
from slixmpp.plugins.xep_0421.stanza import OccupantId
from slixmpp.plugins.xep_0428.stanza import Fallback
from slixmpp.plugins.xep_0444.stanza import Reaction, Reactions
from slixmpp.plugins.xep_0461.stanza import FallBackBody, FeatureFallBack, Reply
from slixmpp.xmlstream import register_stanza_plugin

HERE = os.path.dirname(os.path.abspath(__file__))

for plugin in (OOB, XHTML_IM, ChatState, LegacyDelay, Receipt, Request, Delay, Attention,
               BitsOfBinary, Invite, PrivateCarbon, Replace, Markable, MarkerReceived, Displayed,
               Acknowledged, Store, NoStore, NoPermanentStore, NoCopy, Propose, Retract,
               OriginID, StanzaID, MIX, Encryption, Spoiler, OccupantId, Fallback, Reactions,
               Reply, FeatureFallBack):
    register_stanza_plugin(Message, plugin)
register_stanza_plugin(FeatureFallBack, FallBackBody)
register_stanza_plugin(Reactions, Reaction, iterable=True)


def message(id, type="chat", **attributes):
    m = Message()
    m["id"] = id
    m["type"] = type
    m["from"] = attributes.get("frm", "juliet@capulet.example/balcony")
    m["to"] = attributes.get("to", "romeo@montague.example")
    return m


def messages():
    result = []

    # A typical chat message.
    m = message("chat-1")
    m["body"] = "Art thou not Romeo, and a Montague? <3 & more"
    m["chat_state"] = "active"
    m["request_receipt"] = True
    m.enable("markable")
    m["origin_id"]["id"] = "origin-1"
    m["stanza_id"]["id"] = "archive-1"
    m["stanza_id"]["by"] = "romeo@montague.example"
    m.enable("store")
    m.enable("no-copy")
    m["thread"] = "thread-1"
    m["parent_thread"] = "thread-0"
    m["subject"] = "Balcony"
    result.append(m)

    for state in ("composing", "paused", "inactive", "gone"):
        m = message("state-" + state)
        m["chat_state"] = state
        m.enable("no-store")
        m.enable("no-permanent-store")
        result.append(m)

    m = message("receipt-1")
    m["receipt"] = "chat-1"
    result.append(m)

    m = message("correction-1")
    m["body"] = "Art thou not Romeo?"
    m["replace"]["id"] = "chat-1"
    result.append(m)

    m = message("marker-1")
    m["displayed"]["id"] = "chat-1"
    result.append(m)
    m = message("marker-2")
    m["received"]["id"] = "chat-1"
    result.append(m)
    m = message("marker-3")
    m["acknowledged"]["id"] = "chat-1"
    result.append(m)

    m = message("eme-1")
    m["body"] = "This message is encrypted with OMEMO."
    m["eme"]["namespace"] = "eu.siacs.conversations.axolotl"
    m["eme"]["name"] = "OMEMO"
    m.enable("carbon_private")
    result.append(m)

    m = message("reaction-1")
    m["reactions"]["id"] = "chat-1"
    m["reactions"].set_values(["\U0001F44D", "\u2764\ufe0f"], all_chars=True)
    result.append(m)

    m = message("oob-1")
    m["body"] = "https://upload.example/photo.jpg"
    m["oob"]["url"] = "https://upload.example/photo.jpg"
    m["oob"]["desc"] = "A photo & more"
    result.append(m)

    m = message("delay-1")
    m["body"] = "Offline message"
    m["delay"]["from"] = "capulet.example"
    m["delay"]["stamp"] = datetime.datetime(2024, 5, 4, 10, 11, 12, tzinfo=datetime.timezone.utc)
    m["delay"]["text"] = "Offline storage"
    result.append(m)

    m = message("legacy-delay-1")
    m["body"] = "Old offline message"
    m["legacy_delay"]["from"] = "capulet.example"
    # slixmpp's setter fails on date-time values; it takes the wire text.
    m["legacy_delay"]["stamp"] = "20020910T23:08:25"
    result.append(m)

    m = message("attention-1", type="headline")
    m["attention"] = True
    m["body"] = "Hey!"
    result.append(m)

    m = message("spoiler-1")
    m["body"] = "The nurse did it."
    m["spoiler"].xml.text = "Plot"
    result.append(m)

    m = message("reply-1", type="groupchat", frm="room@chat.capulet.example/juliet")
    m["body"] = "> Art thou not Romeo?\nI am."
    m["reply"]["to"] = "room@chat.capulet.example/romeo"
    m["reply"]["id"] = "chat-1"
    m["feature_fallback"]["for"] = "urn:xmpp:reply:0"
    m["feature_fallback"]["fallback_body"]["start"] = "0"
    m["feature_fallback"]["fallback_body"]["end"] = "22"
    m["occupant-id"].xml.attrib["id"] = "occupant-juliet"
    fallback = m["fallback"]
    fallback.xml.attrib["for"] = "urn:xmpp:reply:0"
    ET.SubElement(fallback.xml, "{urn:xmpp:fallback:0}body", {"start": "0", "end": "22"})
    result.append(m)

    m = message("invite-1", type="normal")
    m["groupchat_invite"]["jid"] = "balcony@chat.capulet.example"
    m["groupchat_invite"]["password"] = "secret"
    m["groupchat_invite"]["reason"] = "Meet me & the nurse"
    result.append(m)

    m = message("xhtml-1")
    m["body"] = "Wherefore art thou?"
    m["html"]["body"] = '<p>Wherefore <em>art</em> thou &amp; <a href="https://x.example/?a=1&amp;b=2">why</a>?</p>'
    result.append(m)

    m = message("bob-1")
    m["body"] = "A smiley"
    m["bob"]["cid"] = "sha1+8f35fef110ffc5df08d579a50083ff9308fb6242@bob.xmpp.org"
    m["bob"]["type"] = "image/png"
    m["bob"]["max_age"] = 86400
    m["bob"]["data"] = b"\x89PNG\r\n\x1a\n"
    result.append(m)

    m = message("mix-1", type="groupchat", frm="coven@mix.shakespeare.example/123-abc")
    m["body"] = "Harpier cries"
    m["mix"]["jid"] = "hag66@shakespeare.example"
    m["mix"]["nick"] = "thirdwitch"
    result.append(m)

    m = message("jmi-1")
    m["jingle_propose"]["id"] = "call-1"
    m["jingle_propose"]["descriptions"] = [("urn:xmpp:jingle:apps:rtp:1", "audio")]
    m.enable("store")
    result.append(m)

    return result


if __name__ == "__main__":
    with open(os.path.join(HERE, "slixmpp-messages.xml"), "w", encoding="utf-8") as f:
        f.write("<fixtures>\n")
        for m in messages():
            f.write(str(m) + "\n")
        f.write("</fixtures>\n")
