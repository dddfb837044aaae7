#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Reads an IQ written by Korvi with slixmpp and prints what slixmpp understood as JSON.
# Usage: /usr/bin/python3 read_with_slixmpp.py roster|vcard|register < FILE
import base64
import json
import sys

from slixmpp import Iq
from slixmpp.plugins.xep_0004.stanza import FieldOption, Form, FormField
from slixmpp.plugins.xep_0054 import stanza as vcard
from slixmpp.plugins.xep_0077.stanza import Register
from slixmpp.xmlstream import ET, register_stanza_plugin

register_stanza_plugin(Iq, vcard.VCardTemp)
register_stanza_plugin(Iq, Register)
register_stanza_plugin(Register, Form)
register_stanza_plugin(FormField, FieldOption, iterable=True)
register_stanza_plugin(Form, FormField, iterable=True)

FLAGS = {
    'ADR': ('HOME', 'WORK', 'POSTAL', 'PREF'),
    'EMAIL': ('HOME', 'WORK', 'INTERNET', 'PREF', 'X400'),
    'TEL': ('HOME', 'WORK', 'VOICE', 'FAX', 'PAGER', 'MSG', 'CELL', 'VIDEO', 'BBS', 'MODEM',
            'ISDN', 'PCS', 'PREF'),
}


def flags(record, kind):
    # By the flag elements themselves: slixmpp reads some of them (POSTAL) as text, not as flags.
    return [flag for flag in FLAGS[kind]
            if record.xml.find('{%s}%s' % (record.namespace, flag)) is not None]


def read_roster(iq):
    items = {}
    for jid, item in iq['roster']['items'].items():
        items[str(jid)] = {'name': item['name'], 'subscription': item['subscription'],
                           'ask': item['ask'], 'approved': item['approved'],
                           'groups': sorted(item['groups'])}
    return {'type': iq['type'], 'ver': iq['roster']['ver'], 'items': items}


def text(value):
    # Some single fields come as a list of their texts.
    return ' '.join(value) if isinstance(value, list) else value


def read_vcard(iq):
    temp = iq['vcard_temp']
    return {
        'FN': temp['FN'], 'NICKNAME': text(temp['NICKNAME']), 'BDAY': str(temp['BDAY']),
        'URL': temp['URL'], 'DESC': temp['DESC'],
        'GIVEN': temp['N']['GIVEN'], 'FAMILY': temp['N']['FAMILY'], 'MIDDLE': temp['N']['MIDDLE'],
        'addresses': [{'flags': flags(a, 'ADR'), 'STREET': a['STREET'],
                       'LOCALITY': a['LOCALITY'], 'REGION': a['REGION'], 'PCODE': a['PCODE'],
                       'CTRY': a['CTRY']} for a in temp['addresses']],
        'emails': [{'flags': flags(e, 'EMAIL'), 'USERID': e['USERID']} for e in temp['emails']],
        'phones': [{'flags': flags(t, 'TEL'), 'NUMBER': t['NUMBER']}
                   for t in temp['telephone_numbers']],
        'ORGNAME': temp['ORG']['ORGNAME'], 'ORGUNIT': temp['ORG']['ORGUNIT'],
        'TITLE': temp['TITLE'], 'ROLE': temp['ROLE'],
        'PHOTO_TYPE': temp['PHOTO']['TYPE'],
        'PHOTO': base64.b64encode(temp['PHOTO']['BINVAL'] or b'').decode(),
    }


def read_register(iq):
    register = iq['register']
    form = register['form']
    return {'type': iq['type'], 'username': register['username'],
            'password': register['password'], 'email': register['email'],
            'instructions': register['instructions'], 'registered': register['registered'],
            'remove': register['remove'], 'form_type': form['type'],
            'fields': sorted(form.get_fields().keys())}


READERS = {'roster': read_roster, 'vcard': read_vcard, 'register': read_register}

iq = Iq(xml=ET.fromstring(sys.stdin.buffer.read()))
print(json.dumps(READERS[sys.argv[1]](iq)))
