#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Records the publish-subscribe fixtures of this folder from real peers.

Two slixmpp clients (its XEP-0060 plugin builds every request) talk to a running Prosody: to its
pubsub component and to the owner's PEP service (mod_pep). The answers and event messages they
receive are written as they arrive, one stanza per file, and next to them "slixmpp-readings.json"
holds what slixmpp reads from each of them, the values the library must read as well.

The test Prosody is started by the integration test tst_pubsubprosody (tests/pubsub/integration),
which runs this script against it; with KORVI_RECORD_PUBSUB_FIXTURES=1 in its environment it
records into this folder instead of a temporary one.

Usage: /usr/bin/python3 make_fixtures.py HOST PORT CA_FILE SERVICE OUT_DIR
       (the accounts alice@localhost and bob@localhost, passwords secret-alice and secret-bob)
"""

import asyncio
import json
import logging
import os
import sys

import slixmpp
from slixmpp.xmlstream import ET

NODE = 'korvi-fixtures'
PEP_NODE = 'urn:xmpp:korvi:fixtures:0'
PAYLOAD_NS = 'urn:xmpp:korvi:fixtures:0'
TIMEOUT = 20


def payload(text):
    element = ET.Element('{%s}entry' % PAYLOAD_NS)
    element.text = text
    return element


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, ca_file):
        super().__init__(jid, password)
        self.ca_certs = ca_file
        for plugin in ('xep_0030', 'xep_0004', 'xep_0059', 'xep_0060', 'xep_0115', 'xep_0163'):
            self.register_plugin(plugin)
        self.started = asyncio.get_event_loop().create_future()
        self.events = asyncio.Queue()
        self.add_event_handler('session_start', self.on_start)
        self.add_event_handler('connection_failed',
                               lambda error: self.started.set_exception(RuntimeError(str(error))))
        for event in ('publish', 'retract', 'purge', 'delete', 'config', 'subscription'):
            self.add_event_handler('pubsub_' + event,
                                   lambda msg, event=event: self.events.put_nowait((event, msg)))

    async def on_start(self, _event):
        self.send_presence()
        await self.get_roster()
        if not self.started.done():
            self.started.set_result(True)

    async def next_event(self, kind, node):
        # Notifications of other nodes, and a second copy of one notification, are skipped.
        while True:
            event, msg = await asyncio.wait_for(self.events.get(), TIMEOUT)
            if event == kind and event_node(msg) == node:
                return msg


def event_node(msg):
    event = msg.xml.find('{http://jabber.org/protocol/pubsub#event}event')
    child = list(event)[0] if event is not None and len(event) else None
    return child.attrib.get('node', '') if child is not None else ''


def notification(client, service):
    msg = client.Message()
    msg['from'] = service
    msg['to'] = client.boundjid.bare
    msg['type'] = 'headline'
    msg['id'] = 'written-by-slixmpp'
    return msg


def form_reading(form):
    if form is None:
        return None
    fields = []
    for var, field in form.get_fields().items():
        value = field.get_value(convert=False)
        fields.append({'var': var, 'type': field['type'], 'value': value})
    return {'type': form['type'], 'fields': fields}


def item_reading(item):
    payload_element = item['payload']
    return {
        'id': item['id'],
        'publisher': item.xml.attrib.get('publisher', ''),
        'payload': None if payload_element is None else
        [payload_element.tag, payload_element.text or ''],
    }


def subscription_reading(subscription):
    options = subscription.xml.find('{%s}subscribe-options' % subscription.namespace)
    support = 'unavailable'
    if options is not None:
        support = 'required' if options.find('{%s}required' % subscription.namespace) is not None \
            else 'available'
    return {'jid': str(subscription['jid']), 'node': subscription.xml.attrib.get('node', ''),
            'subscription': subscription['subscription'],
            'subid': subscription.xml.attrib.get('subid', ''), 'options': support}


def event_reading(msg):
    event = msg['pubsub_event']
    xml = msg.xml.find('{http://jabber.org/protocol/pubsub#event}event')
    kind = list(xml)[0].tag.split('}')[1]
    reading = {'from': str(msg['from']), 'element': kind}
    if kind == 'items':
        items = event['items']
        reading['node'] = items['node']
        reading['items'] = [item_reading(i) for i in items if i.name == 'item']
        reading['retracts'] = [i['id'] for i in items if i.name == 'retract']
    elif kind == 'configuration':
        reading['node'] = event['configuration']['node']
        form = event['configuration'].xml.find('{jabber:x:data}x')
        reading['form'] = form_reading(event['configuration']['form']) if form is not None \
            else None
    elif kind == 'delete':
        reading['node'] = event['delete']['node']
        reading['redirect'] = event['delete']['redirect']
    else:
        reading['node'] = event[kind]['node']
    return reading


class Recorder:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.readings = {}

    def keep(self, name, stanza, reading):
        with open(os.path.join(self.out_dir, name), 'w', encoding='utf-8') as f:
            f.write(str(stanza) + '\n')
        self.readings[name] = reading

    def finish(self):
        with open(os.path.join(self.out_dir, 'slixmpp-readings.json'), 'w',
                  encoding='utf-8') as f:
            json.dump(self.readings, f, indent=1, sort_keys=True)
            f.write('\n')


async def scenario(alice, bob, service, recorder):
    ps_alice = alice['xep_0060']
    ps_bob = bob['xep_0060']
    alice_bare = alice.boundjid.bare
    bob_bare = bob.boundjid.bare

    # A node with notifications of every kind, created with a configuration.
    config = alice['xep_0004'].make_form(ftype='submit')
    config.add_field(var='pubsub#title', value='Korvi fixtures')
    config.add_field(var='pubsub#notify_retract', ftype='boolean', value=True)
    config.add_field(var='pubsub#notify_delete', ftype='boolean', value=True)
    config.add_field(var='pubsub#max_items', value='10')
    await ps_alice.create_node(service, NODE, config=config, timeout=TIMEOUT)

    # An instant node: the service names it in its answer.
    answer = await ps_alice.create_node(service, None, timeout=TIMEOUT)
    instant = answer['pubsub']['create']['node']
    recorder.keep('create-instant.xml', answer, {'node': instant})

    # The configuration form of the node, as the owner gets it.
    answer = await ps_alice.get_node_config(service, NODE, timeout=TIMEOUT)
    recorder.keep('configure-form.xml', answer,
                  {'node': answer['pubsub_owner']['configure']['node'],
                   'form': form_reading(answer['pubsub_owner']['configure']['form'])})

    # Bob subscribes and asks for his subscription options.
    answer = await ps_bob.subscribe(service, NODE, timeout=TIMEOUT)
    recorder.keep('subscribe-result.xml', answer,
                  subscription_reading(answer['pubsub']['subscription']))
    answer = await ps_bob.get_subscription_options(service, NODE, bob_bare, timeout=TIMEOUT)
    options = answer['pubsub']['options']
    recorder.keep('options-form.xml', answer,
                  {'node': options['node'], 'jid': str(options['jid']),
                   'form': form_reading(options['options'])})

    # Two publications; Bob is notified of each.
    for item_id, text in (('first', 'One'), ('second', 'Two')):
        await ps_alice.publish(service, NODE, id=item_id, payload=payload(text), timeout=TIMEOUT)
        msg = await bob.next_event('publish', NODE)
        if item_id == 'first':
            recorder.keep('event-items.xml', msg, event_reading(msg))

    answer = await ps_bob.get_items(service, NODE, timeout=TIMEOUT)
    recorder.keep('items-result.xml', answer,
                  {'node': answer['pubsub']['items']['node'],
                   'items': [item_reading(i) for i in answer['pubsub']['items']]})

    # The owner's lists: Bob becomes a publisher first.
    await ps_alice.modify_affiliations(service, NODE, [(bob_bare, 'publisher')],
                                       timeout=TIMEOUT)
    answer = await ps_alice.get_node_affiliations(service, NODE, timeout=TIMEOUT)
    affiliations = answer['pubsub_owner']['affiliations']
    recorder.keep('owner-affiliations.xml', answer,
                  {'node': affiliations['node'],
                   'affiliations': [{'jid': str(a['jid']), 'affiliation': a['affiliation']}
                                    for a in affiliations]})
    answer = await ps_alice.get_node_subscriptions(service, NODE, timeout=TIMEOUT)
    subscriptions = answer['pubsub_owner']['subscriptions']
    recorder.keep('owner-subscriptions.xml', answer,
                  {'node': subscriptions['node'],
                   'subscriptions': [{'jid': str(s['jid']), 'subscription': s['subscription']}
                                     for s in subscriptions]})

    # Retraction with notification, a change of the configuration, purge and deletion.
    await ps_alice.retract(service, NODE, 'first', notify=True, timeout=TIMEOUT)
    msg = await bob.next_event('retract', NODE)
    recorder.keep('event-retract.xml', msg, event_reading(msg))

    change = alice['xep_0004'].make_form(ftype='submit')
    change.add_field(var='FORM_TYPE', ftype='hidden',
                     value='http://jabber.org/protocol/pubsub#node_config')
    change.add_field(var='pubsub#title', value='Korvi fixtures, renamed')
    await ps_alice.set_node_config(service, NODE, change, timeout=TIMEOUT)

    # Prosody 0.12 announces no configuration change; the notification it would send is written
    # by slixmpp, with the node's configuration as the service now reports it.
    answer = await ps_alice.get_node_config(service, NODE, timeout=TIMEOUT)
    form = answer['pubsub_owner']['configure']['form']
    form['type'] = 'result'
    msg = notification(bob, service)
    msg['pubsub_event']['configuration']['node'] = NODE
    msg['pubsub_event']['configuration'].append(form)
    recorder.keep('event-configuration.xml', msg, event_reading(msg))

    # The node's meta-data, from its service discovery information.
    info = await alice['xep_0030'].get_info(service, node=NODE, timeout=TIMEOUT)
    forms = [x for x in info['disco_info'].xml.findall('{jabber:x:data}x')]
    recorder.keep('node-metadata.xml', info,
                  {'form': form_reading(slixmpp.plugins.xep_0004.Form(xml=forms[0]))
                   if forms else None})

    await ps_alice.purge(service, NODE, timeout=TIMEOUT)
    msg = await bob.next_event('purge', NODE)
    recorder.keep('event-purge.xml', msg, event_reading(msg))

    # Deletion with a redirect to the instant node.
    iq = alice.Iq(sto=service, stype='set')
    iq['pubsub_owner']['delete']['node'] = NODE
    redirect = ET.SubElement(iq['pubsub_owner']['delete'].xml,
                             '{http://jabber.org/protocol/pubsub#owner}redirect')
    redirect.attrib['uri'] = 'xmpp:%s?;node=%s' % (service, instant)
    await iq.send(timeout=TIMEOUT)
    msg = await bob.next_event('delete', NODE)
    recorder.keep('event-delete.xml', msg, event_reading(msg))
    # Prosody leaves the redirect out of its notification; slixmpp writes one that carries it.
    msg = notification(bob, service)
    msg['pubsub_event']['delete']['node'] = NODE
    msg['pubsub_event']['delete']['redirect'] = redirect.attrib['uri']
    recorder.keep('event-delete-redirect.xml', msg, event_reading(msg))

    # PEP: Alice publishes in her own service and reads the node back; she is notified herself
    # because her capabilities ask for the node's notifications.
    await ps_alice.publish(alice_bare, PEP_NODE, id='current', payload=payload('Here'),
                           timeout=TIMEOUT)
    msg = await alice.next_event('publish', PEP_NODE)
    recorder.keep('pep-event-items.xml', msg, event_reading(msg))
    answer = await ps_alice.get_items(alice_bare, PEP_NODE, timeout=TIMEOUT)
    recorder.keep('pep-items-result.xml', answer,
                  {'node': answer['pubsub']['items']['node'],
                   'items': [item_reading(i) for i in answer['pubsub']['items']]})


async def run(host, port, ca_file, service, out_dir):
    alice = Client('alice@localhost/fixtures', 'secret-alice', ca_file)
    bob = Client('bob@localhost/fixtures', 'secret-bob', ca_file)
    # Alice wants the notifications of her own PEP node (XEP-0163 filtered notifications).
    alice['xep_0030'].add_feature(PEP_NODE + '+notify')
    for client in (alice, bob):
        client.connect((host, int(port)))
    await asyncio.wait_for(asyncio.gather(alice.started, bob.started), TIMEOUT)
    await alice['xep_0115'].update_caps()
    recorder = Recorder(out_dir)
    try:
        await scenario(alice, bob, service, recorder)
    finally:
        recorder.finish()
        for client in (alice, bob):
            client.disconnect()


def main():
    host, port, ca_file, service, out_dir = sys.argv[1:6]
    logging.basicConfig(level=logging.ERROR)
    asyncio.get_event_loop().run_until_complete(run(host, port, ca_file, service, out_dir))
    print(json.dumps({'event': 'recorded'}), flush=True)


if __name__ == '__main__':
    main()
