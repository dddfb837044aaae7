#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Writes the Jabber-RPC stanzas that slixmpp builds (a call with every value type slixmpp writes,
# a response and a fault) as fixtures of this folder. Run it again after a slixmpp update.
# Usage: /usr/bin/python3 make_fixtures.py
import base64
import os

import slixmpp
from slixmpp.plugins.xep_0009 import binding

HERE = os.path.dirname(os.path.abspath(__file__))

xmpp = slixmpp.ClientXMPP('slixmpp@localhost/rpc', 'unused')
xmpp.register_plugin('xep_0009')
rpc = xmpp['xep_0009']


def write(name, stanza):
    with open(os.path.join(HERE, name), 'w', encoding='utf-8') as out:
        out.write(str(stanza) + '\n')


call = rpc.make_iq_method_call(
    'korvi@localhost/app', 'Echo.all',
    binding.py2xml(7, -2147483648, True, False, 'text & <markup>', 1.25,
                   binding.rpcbase64(base64.b64encode(b'\x00\x01binary')),
                   binding.rpctime('20240102T13:45:00'),
                   {'count': 1, 'name': 'x', 'nested': {'list': [1, 2]}},
                   [1, 'two', [3.5]], None))
call['id'] = 'call-1'
write('slixmpp-call.xml', call)

response = rpc.make_iq_method_response('call-2', 'korvi@localhost/app',
                                       binding.py2xml(42, 'second'))
write('slixmpp-response.xml', response)

fault = rpc.make_iq_method_response_fault(
    'call-3', 'korvi@localhost/app', binding.fault2xml({'code': 4, 'string': 'Too many parameters'}))
write('slixmpp-fault.xml', fault)
