#!/usr/bin/python3
# Writes the Jingle Message Initiation fixtures of this folder with slixmpp's own stanza classes,
# so that the tests read messages as an independent implementation produces them.
# Run with Debian's interpreter: /usr/bin/python3 make_fixtures.py
import os

from slixmpp import Message
from slixmpp.plugins.xep_0353 import stanza
from slixmpp.xmlstream import register_stanza_plugin

RTP = 'urn:xmpp:jingle:apps:rtp:1'

for plugin in (stanza.Propose, stanza.Proceed, stanza.Accept, stanza.Reject, stanza.Retract):
    register_stanza_plugin(Message, plugin)


def message():
    m = Message()
    m['from'] = 'romeo@montague.example/orchard'
    m['to'] = 'juliet@capulet.example'
    m['type'] = 'chat'
    return m


fixtures = {}

m = message()
m['jingle_propose']['id'] = 'ca3cf894-5325-482f-a412-a6e9f832298d'
m['jingle_propose']['descriptions'] = [(RTP, 'audio'), (RTP, 'video')]
fixtures['jmi-propose.xml'] = m

m = message()
m['jingle_proceed']['id'] = 'ca3cf894-5325-482f-a412-a6e9f832298d'
fixtures['jmi-proceed.xml'] = m

m = message()
m['jingle_reject']['id'] = 'ca3cf894-5325-482f-a412-a6e9f832298d'
fixtures['jmi-reject.xml'] = m

m = message()
m['jingle_retract']['id'] = 'ca3cf894-5325-482f-a412-a6e9f832298d'
fixtures['jmi-retract.xml'] = m

# "accept" belongs to an older version of the protocol; Korvi must not take it for one of its
# element types.
m = message()
m['jingle_accept']['id'] = 'ca3cf894-5325-482f-a412-a6e9f832298d'
fixtures['jmi-accept.xml'] = m

here = os.path.dirname(os.path.abspath(__file__))
for name, stanza_ in fixtures.items():
    with open(os.path.join(here, name), 'w', encoding='utf-8') as f:
        f.write(str(stanza_) + '\n')
