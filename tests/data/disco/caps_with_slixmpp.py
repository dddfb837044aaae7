#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Prints, as a JSON object keyed by the answer's name, the entity capabilities verification value
# (XEP-0115, sha-1, Base64) that slixmpp computes for every disco#info answer of the file.
# Usage: /usr/bin/python3 caps_with_slixmpp.py FILE
import json
import sys

import slixmpp
from slixmpp.plugins.xep_0030 import DiscoInfo
from slixmpp.xmlstream import ET

ANSWERS = '{urn:korvi:test:answers}'
DISCO_INFO = '{http://jabber.org/protocol/disco#info}'

xmpp = slixmpp.ClientXMPP('tester@example.org/caps', 'unused')
for plugin in ('xep_0004', 'xep_0030', 'xep_0128', 'xep_0115'):
    xmpp.register_plugin(plugin)

result = {}
for answer in ET.parse(sys.argv[1]).getroot().iter(ANSWERS + 'answer'):
    info = DiscoInfo(xml=answer.find(DISCO_INFO + 'query'))
    result[answer.get('name')] = xmpp['xep_0115'].generate_verstring(info, 'sha-1')
json.dump(result, sys.stdout, ensure_ascii=False, indent=1)
