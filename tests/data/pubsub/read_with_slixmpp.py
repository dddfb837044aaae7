#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Reads publish-subscribe stanzas that Korvi wrote with slixmpp's XEP-0060 stanza classes and
prints what slixmpp made of them: one JSON object per stanza, in file order.

Usage: /usr/bin/python3 read_with_slixmpp.py FILE   (FILE: a <fixtures> root of iq and message)
"""

import json
import os
import sys
import xml.etree.ElementTree as ET

import slixmpp
from slixmpp import Iq, Message
from slixmpp.plugins.xep_0059 import Set

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_fixtures import event_reading, form_reading, item_reading  # noqa: E402

xmpp = slixmpp.ClientXMPP('reader@example.org/korvi', 'unused')
for plugin in ('xep_0004', 'xep_0059', 'xep_0060'):
    xmpp.register_plugin(plugin)

PUBSUB = 'http://jabber.org/protocol/pubsub'
OWNER = PUBSUB + '#owner'


def query_reading(iq):
    for plugin, ns in (('pubsub', PUBSUB), ('pubsub_owner', OWNER)):
        element = iq.xml.find('{%s}pubsub' % ns)
        if element is None:
            continue
        query = list(element)[0]
        name = query.tag.split('}')[1]
        stanza = iq[plugin][name]
        reading = {'ns': ns, 'query': name, 'node': stanza.xml.attrib.get('node', ''),
                   'jid': stanza.xml.attrib.get('jid', ''),
                   'subid': stanza.xml.attrib.get('subid', '')}
        if name == 'items':
            reading['max_items'] = stanza.xml.attrib.get('max_items', '')
            reading['items'] = [item_reading(i) for i in stanza]
        if name == 'publish':
            reading['items'] = [item_reading(i) for i in stanza]
            options = iq['pubsub']['publish_options']
            reading['form'] = form_reading(options) if options is not None else None
        if name == 'retract':
            reading['notify'] = stanza['notify']
            reading['items'] = [stanza['item']['id']]
        if name in ('configure', 'default', 'options'):
            form = stanza.xml.find('{jabber:x:data}x')
            reading['form'] = form_reading(slixmpp.plugins.xep_0004.Form(xml=form)) \
                if form is not None else None
        if name in ('create', 'subscribe'):
            wrapper = element.find('{%s}%s' % (ns, 'configure' if name == 'create' else 'options'))
            form = wrapper.find('{jabber:x:data}x') if wrapper is not None else None
            reading['form'] = form_reading(slixmpp.plugins.xep_0004.Form(xml=form)) \
                if form is not None else None
        if name == 'subscription':
            reading['subscription'] = stanza['subscription']
        if name == 'subscriptions':
            reading['entries'] = [[str(s['jid']), s['subscription']] for s in stanza]
        if name == 'affiliations':
            reading['entries'] = [[str(a['jid']), a['affiliation'], a.xml.attrib.get('node', '')]
                                  for a in stanza]
        rsm = element.find('{http://jabber.org/protocol/rsm}set')
        if name == 'items' and rsm is not None:
            reading['rsm_first'] = Set(xml=rsm)['first']
        return reading
    return {}


root = ET.parse(sys.argv[1]).getroot()
readings = []
for child in root:
    if child.tag.endswith('}message'):
        readings.append(event_reading(Message(xml=child)))
    else:
        readings.append(query_reading(Iq(xml=child)))
print(json.dumps(readings))
