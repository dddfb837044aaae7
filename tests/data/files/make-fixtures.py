#!/usr/bin/python3
# Writes the slixmpp-made fixtures of this folder: hash elements (XEP-0300) and out-of-band data
# (XEP-0066) as slixmpp's stanza classes produce them. Run with Debian's interpreter, which has
# python3-slixmpp:  /usr/bin/python3 tests/data/files/make-fixtures.py
import base64
import hashlib
import os

from slixmpp import Message
from slixmpp.plugins.xep_0066.stanza import OOB
from slixmpp.plugins.xep_0300.stanza import Hash
from slixmpp.xmlstream import register_stanza_plugin

HERE = os.path.dirname(os.path.abspath(__file__))

# The tests compute the digests of the same bytes themselves and compare.
CONTENT = b"Korvi test file\n"

# Every algorithm slixmpp accepts, under slixmpp's names (it names BLAKE2b "BLAKE2b256" and
# "BLAKE2b512", not "blake2b-256" and "blake2b-512").
ALGORITHMS = [
    ("sha-1", hashlib.sha1),
    ("sha-256", hashlib.sha256),
    ("sha-512", hashlib.sha512),
    ("sha3-256", hashlib.sha3_256),
    ("sha3-512", hashlib.sha3_512),
    ("BLAKE2b256", lambda: hashlib.blake2b(digest_size=32)),
    ("BLAKE2b512", lambda: hashlib.blake2b(digest_size=64)),
]
assert [name for name, _ in ALGORITHMS] == Hash.allowed_algos


def write(name, elements):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        f.write("<fixtures>\n")
        for element in elements:
            f.write(str(element) + "\n")
        f.write("</fixtures>\n")


def hashes():
    elements = []
    for name, factory in ALGORITHMS:
        digest = factory()
        digest.update(CONTENT)
        h = Hash()
        h["algo"] = name
        h["value"] = base64.b64encode(digest.digest()).decode()
        elements.append(h)
    return elements


def oob():
    register_stanza_plugin(Message, OOB)
    with_desc = Message()
    with_desc["to"] = "juliet@example.org"
    with_desc["oob"]["url"] = "https://upload.example.org/f00/Report 2024 \u00e9t\u00e9.pdf"
    with_desc["oob"]["desc"] = "Quarterly <report> & notes"
    url_only = Message()
    url_only["oob"]["url"] = "https://upload.example.org/cat.png?size=large&x=1"
    return [with_desc, url_only]


write("hashes.xml", hashes())
write("oob.xml", oob())
