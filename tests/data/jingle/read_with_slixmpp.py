#!/usr/bin/python3
# Reads messages with slixmpp's Jingle Message Initiation stanza classes and reports what it sees,
# so that tests can check Korvi's output against an independent implementation.
# Input on stdin: a JSON list of serialised "message" elements. Output on stdout: a JSON list with
# one object per message: {"kind": element name or null, "id": ..., "descriptions": [[ns, media]]}.
import json
import sys

from slixmpp import Message
from slixmpp.plugins.xep_0353 import stanza
from slixmpp.xmlstream import ET, register_stanza_plugin

PLUGINS = {
    'propose': stanza.Propose,
    'proceed': stanza.Proceed,
    'accept': stanza.Accept,
    'reject': stanza.Reject,
    'retract': stanza.Retract,
}

for plugin in PLUGINS.values():
    register_stanza_plugin(Message, plugin)

results = []
for xml in json.load(sys.stdin):
    message = Message(xml=ET.fromstring(xml))
    result = {'kind': None, 'id': None, 'descriptions': []}
    for kind, plugin in PLUGINS.items():
        if message.xml.find('{%s}%s' % (plugin.namespace, plugin.name)) is not None:
            element = message[plugin.plugin_attrib]
            result['kind'] = kind
            result['id'] = element['id']
            if kind == 'propose':
                result['descriptions'] = [list(d) for d in element['descriptions']]
            break
    results.append(result)

json.dump(results, sys.stdout)
