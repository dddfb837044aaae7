#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Reads an XML file written by Korvi with slixmpp and prints what slixmpp understood as JSON, so
# that a test can compare it with the values Korvi wrote.
# Usage: /usr/bin/python3 read_with_slixmpp.py dataform|rsm|reaction|iq FILE
import base64
import json
import sys

import slixmpp
from slixmpp import Iq
from slixmpp.plugins.xep_0004 import Form
from slixmpp.plugins.xep_0059 import Set
from slixmpp.plugins.xep_0444.stanza import Reactions
from slixmpp.xmlstream import ET

xmpp = slixmpp.ClientXMPP('tester@example.org/reader', 'unused')
for plugin in ('xep_0004', 'xep_0030', 'xep_0059', 'xep_0221', 'xep_0231', 'xep_0444'):
    xmpp.register_plugin(plugin)

MULTI = ('jid-multi', 'list-multi', 'text-multi')


def read_form(xml):
    form = Form(xml=xml)
    fields = []
    for var, field in form.get_fields().items():
        ftype = field['type']
        if ftype in MULTI:
            value = list(field.get_value(convert=False))
        else:
            value = field.get_value()
            # slixmpp gives hidden fields as a list of their values.
            if isinstance(value, list) and len(value) == 1:
                value = value[0]
        media = field['media']
        fields.append({
            'var': var,
            'type': ftype,
            'label': field['label'],
            'desc': field['desc'],
            'required': bool(field['required']),
            'value': value,
            'options': [[o['label'], o['value']] for o in field['options']],
            'media': {
                'width': media['width'],
                'height': media['height'],
                'uris': [[u['type'], u['value']] for u in media['substanzas']],
            },
        })
    return {'type': form['type'], 'title': form['title'],
            'instructions': form['instructions'], 'fields': fields}


def read_rsm(xml):
    rsm = Set(xml=xml)
    before = rsm['before']
    return {'max': rsm['max'], 'after': rsm['after'],
            'before': before if isinstance(before, str) else ('' if before is True else None),
            'index': rsm['index'], 'first': rsm['first'], 'first_index': rsm['first_index'],
            'last': rsm['last'], 'count': rsm['count']}


def read_reaction(xml):
    reactions = Reactions(xml=xml)
    return {'id': reactions['id'], 'values': sorted(reactions['values'])}


def read_iq(xml):
    iq = Iq(xml=xml)
    result = {'type': iq['type'], 'id': iq['id'], 'to': str(iq['to']), 'from': str(iq['from'])}
    if iq['type'] == 'error':
        error = iq['error']
        result['error'] = {'type': error['type'], 'condition': error['condition'],
                           'text': error['text'], 'by': str(error['by']),
                           'redirect': error['redirect'] if error['condition'] == 'redirect'
                           else ''}
    if iq.xml.find('{urn:xmpp:bob}data') is not None:
        bob = iq['bob']
        result['bob'] = {'cid': bob['cid'], 'type': bob['type'], 'max_age': bob['max_age'],
                         'data': base64.b64encode(bob['data']).decode('ascii')}
    payload = [child.tag for child in iq.xml if not child.tag.endswith('}error')]
    result['payload'] = payload
    return result


READERS = {'dataform': read_form, 'rsm': read_rsm, 'reaction': read_reaction, 'iq': read_iq}

if len(sys.argv) != 3 or sys.argv[1] not in READERS:
    sys.exit('usage: read_with_slixmpp.py dataform|rsm|reaction|iq FILE')
with open(sys.argv[2], encoding='utf-8') as source:
    text = source.read()
if sys.argv[1] == 'iq':
    # Korvi writes stanzas without a namespace of their own: on a stream they inherit
    # "jabber:client" from the stream element, so read them in that context.
    element = ET.fromstring("<stream xmlns='jabber:client'>" + text + '</stream>')[0]
else:
    element = ET.fromstring(text)
json.dump(READERS[sys.argv[1]](element), sys.stdout, ensure_ascii=False)
