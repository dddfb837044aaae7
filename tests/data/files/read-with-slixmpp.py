#!/usr/bin/python3
# Reads elements that Korvi wrote with slixmpp's stanza classes and prints what slixmpp made of
# them, one JSON object per element. Usage: /usr/bin/python3 read-with-slixmpp.py FILE
# FILE holds a <fixtures> root whose children are "hash" (urn:xmpp:hashes:2) and "x"
# (jabber:x:oob) elements.
import json
import sys
import xml.etree.ElementTree as ET

from slixmpp.plugins.xep_0066.stanza import OOB
from slixmpp.plugins.xep_0300.stanza import Hash

READERS = {
    "{urn:xmpp:hashes:2}hash": lambda e: {"kind": "hash", "algo": Hash(xml=e)["algo"],
                                          "value": Hash(xml=e)["value"]},
    "{jabber:x:oob}x": lambda e: {"kind": "oob", "url": OOB(xml=e)["url"],
                                  "desc": OOB(xml=e)["desc"]},
}

root = ET.parse(sys.argv[1]).getroot()
result = []
for child in root:
    reader = READERS.get(child.tag)
    result.append(reader(child) if reader else {"kind": "unknown", "tag": child.tag})
print(json.dumps(result))
