#!/usr/bin/python3
# Reads stanzas with slixmpp's multi-user chat (XEP-0045), direct invitation (XEP-0249), data form
# and disco stanza classes and reports what it sees, so that tests can check Korvi's output
# against an independent implementation.
# Input on stdin: a JSON list of serialised "message", "presence" or "iq" elements in
# "jabber:client". Output on stdout: a JSON list with one object per stanza; each key is present
# only when slixmpp found that payload.
import json
import sys

from slixmpp import ClientXMPP, Iq, Message, Presence
from slixmpp.plugins.xep_0004.stanza import Form
from slixmpp.xmlstream import ET

MUC_USER = 'http://jabber.org/protocol/muc#user'
MUC_JOIN = 'http://jabber.org/protocol/muc'
MUC_ADMIN = 'http://jabber.org/protocol/muc#admin'
MUC_OWNER = 'http://jabber.org/protocol/muc#owner'
DATA = 'jabber:x:data'
CONFERENCE = 'jabber:x:conference'
DISCO_INFO = 'http://jabber.org/protocol/disco#info'

# Registering the plugins registers their stanza classes.
xmpp = ClientXMPP('reader@example.org', 'unused')
for plugin in ('xep_0030', 'xep_0004', 'xep_0045', 'xep_0249'):
    xmpp.register_plugin(plugin)


def has(stanza, namespace, name='x'):
    return stanza.xml.find('{%s}%s' % (namespace, name)) is not None


def form(parent):
    # The first data form child, read with slixmpp's form class.
    f = Form(xml=parent.xml.find('{%s}x' % DATA))
    fields = f['fields']
    # slixmpp gives a list for submitted forms and a dict keyed by var otherwise.
    if isinstance(fields, dict):
        fields = list(fields.values())
    return {
        'type': f['type'],
        'fields': [[field['var'], field['type'], field['value']] for field in fields],
    }


def actor(i):
    element = i.xml.find('{%s}actor' % i.namespace)
    if element is None:
        return None
    # slixmpp knows the actor only in the MUC user namespace.
    if i.namespace == MUC_USER:
        return str(i['actor']['jid'])
    return element.get('jid')


def item(i):
    return {
        'affiliation': i['affiliation'],
        'role': i['role'],
        'jid': str(i['jid']) if i.xml.get('jid') is not None else None,
        'nick': i['nick'],
        'reason': i['reason'],
        'actor': actor(i),
    }


def muc_user(x):
    result = {
        # slixmpp's own reading, a set, and the codes in document order with duplicates.
        'status_code_set': sorted(x['status_codes']),
        'status_codes': [int(s.get('code')) for s in x.xml.findall('{%s}status' % MUC_USER)],
    }
    for name in ('invite', 'decline'):
        if x.xml.find('{%s}%s' % (MUC_USER, name)) is not None:
            result[name] = {'to': str(x[name]['to']), 'from': str(x[name]['from']),
                            'reason': x[name]['reason']}
    password = x.xml.find('{%s}password' % MUC_USER)
    if password is not None:
        result['password'] = password.text or ''
    if x.xml.find('{%s}item' % MUC_USER) is not None:
        result['item'] = item(x['item'])
    if x.xml.find('{%s}destroy' % MUC_USER) is not None:
        result['destroy'] = {'jid': str(x['destroy']['jid']), 'reason': x['destroy']['reason']}
    return result


def describe(xml):
    element = ET.fromstring(xml)
    kind = element.tag.split('}')[-1]
    result = {'kind': kind}
    if kind == 'message':
        stanza = Message(xml=element)
        if has(stanza, MUC_USER):
            result['muc_user'] = muc_user(stanza['muc'])
        if has(stanza, CONFERENCE):
            invite = stanza['groupchat_invite']
            result['direct_invitation'] = {
                'jid': str(invite['jid']), 'password': invite['password'],
                'reason': invite['reason'],
                'attributes': sorted(invite.xml.attrib.keys()),
                'continue': invite.xml.attrib.get('continue'),
                'thread': invite.xml.attrib.get('thread'),
            }
        if has(stanza, DATA):
            result['form'] = form(stanza)
    elif kind == 'presence':
        stanza = Presence(xml=element)
        if has(stanza, MUC_USER):
            result['muc_user'] = muc_user(stanza['muc'])
        if has(stanza, MUC_JOIN):
            join = stanza['muc_join']
            result['join'] = {'password': join['password']}
            history = join.xml.find('{%s}history' % MUC_JOIN)
            if history is not None:
                h = join['history']
                result['join']['history'] = {
                    name: h[name] if h.xml.get(name) is not None else None
                    for name in ('maxchars', 'maxstanzas', 'seconds')
                }
                result['join']['history']['since'] = (str(h['since']) if h.xml.get('since')
                                                      is not None else None)
    elif kind == 'iq':
        stanza = Iq(xml=element)
        result['type'] = stanza['type']
        if has(stanza, MUC_ADMIN, 'query'):
            result['admin_items'] = [item(i) for i in stanza['mucadmin_query']['substanzas']]
        if has(stanza, MUC_OWNER, 'query'):
            query = stanza['mucowner_query']
            owner = {}
            if query.xml.find('{%s}destroy' % MUC_OWNER) is not None:
                owner['destroy'] = {'jid': str(query['destroy']['jid']),
                                    'reason': query['destroy']['reason']}
            if query.xml.find('{%s}x' % DATA) is not None:
                owner['form'] = form(query)
            result['owner'] = owner
        if has(stanza, DISCO_INFO, 'query'):
            info = stanza['disco_info']
            if info.xml.find('{%s}x' % DATA) is not None:
                result['form'] = form(info)
    return result


json.dump([describe(xml) for xml in json.load(sys.stdin)], sys.stdout)
