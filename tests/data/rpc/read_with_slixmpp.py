#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Reads a Jabber-RPC IQ written by Korvi with slixmpp's XML-RPC binding and prints what slixmpp
# understood as JSON: the method name of a call, then each value as [type name, value] (bytes and
# dates as text, structs and arrays recursively); a fault as its code and string.
# Usage: /usr/bin/python3 read_with_slixmpp.py < FILE
import json
import sys

from slixmpp.plugins.xep_0009 import binding
from slixmpp.xmlstream import ET

RPC = '{jabber:iq:rpc}'


def typed(value):
    if isinstance(value, binding.rpcbase64):
        return ['base64', value.decode().decode('latin-1')]
    if isinstance(value, binding.rpctime):
        return ['dateTime', value.iso8601()]
    if isinstance(value, dict):
        return ['struct', {key: typed(item) for key, item in value.items()}]
    if isinstance(value, list):
        return ['array', [typed(item) for item in value]]
    if value is None:
        return ['nil', None]
    return [type(value).__name__, value]


iq = ET.fromstring(sys.stdin.read())
query = iq.find(RPC + 'query')
result = {}
call = query.find(RPC + 'methodCall')
response = query.find(RPC + 'methodResponse')
if call is not None:
    result['method'] = call.find(RPC + 'methodName').text
    params = call.find(RPC + 'params')
    result['values'] = [typed(v) for v in binding.xml2py(params)] if params is not None else []
elif response is not None and response.find(RPC + 'fault') is not None:
    result['fault'] = binding.xml2fault(response.find(RPC + 'fault'))
elif response is not None:
    params = response.find(RPC + 'params')
    result['values'] = [typed(v) for v in binding.xml2py(params)] if params is not None else []
json.dump(result, sys.stdout, ensure_ascii=False)
