#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Writes the stanza fixtures of this folder with slixmpp, an independent XMPP implementation.
# Run with Debian's interpreter (it holds python3-slixmpp): /usr/bin/python3 make_fixtures.py
import hashlib
import os

import slixmpp
from slixmpp import Iq, Message
from slixmpp.xmlstream import tostring

HERE = os.path.dirname(os.path.abspath(__file__))

xmpp = slixmpp.ClientXMPP('tester@example.org/fixtures', 'unused')
for plugin in ('xep_0004', 'xep_0030', 'xep_0059', 'xep_0221', 'xep_0231', 'xep_0444'):
    xmpp.register_plugin(plugin)


def write(name, stanza):
    with open(os.path.join(HERE, name), 'w', encoding='utf-8') as out:
        out.write(tostring(stanza.xml))
        out.write('\n')


def data_form():
    form = xmpp['xep_0004'].make_form(ftype='form', title='Bot configuration')
    form['instructions'] = 'Fill out this form'
    form.add_field(var='FORM_TYPE', ftype='hidden', value='urn:example:bot')
    form.add_field(var='public', ftype='boolean', label='Public bot?', value=True, required=True)
    form.add_field(var='fixed', ftype='fixed', value='Section 1')
    form.add_field(var='invitelist', ftype='jid-multi', label='People to invite',
                   value=['juliet@example.org', 'romeo@example.net'])
    form.add_field(var='owner', ftype='jid-single', value='nurse@example.org')
    form.add_field(var='features', ftype='list-multi', label='Features',
                   value=['news', 'search'],
                   options=[{'label': 'News', 'value': 'news'},
                            {'label': 'Search', 'value': 'search'},
                            {'value': 'games'}])
    form.add_field(var='maxsubs', ftype='list-single', label='Maximum subscribers', value='20',
                   options=[{'label': '10', 'value': '10'}, {'label': '20', 'value': '20'}])
    form.add_field(var='description', ftype='text-multi', value=['line one', 'line two'])
    form.add_field(var='password', ftype='text-private', value='s3cr&t<')
    captcha = form.add_field(var='captcha', ftype='text-single', label='Enter the text',
                             desc='The text in the picture')
    captcha['media']['width'] = '290'
    captcha['media']['height'] = '80'
    captcha['media'].add_uri('http://www.example.com/challenge.png', itype='image/png')
    captcha['media'].add_uri('cid:sha1+f24030b8d91d233bac14777be5ab531ca3b9f102@bob.xmpp.org',
                             itype='image/jpeg')
    write('dataform.xml', form)

    submit = xmpp['xep_0004'].make_form(ftype='submit')
    submit.add_field(var='FORM_TYPE', ftype='hidden', value='urn:example:bot')
    submit.add_field(var='public', ftype='boolean', value=False)
    submit.add_field(var='features', ftype='list-multi', value=['search'])
    write('dataform-submit.xml', submit)


def result_sets():
    query = Iq(stype='get', sto='archive.example.org', sid='rsm1')
    query.enable('disco_items')
    query['disco_items']['rsm']['max'] = '10'
    query['disco_items']['rsm']['after'] = 'item-9'
    query['disco_items']['rsm']['index'] = '20'
    write('rsm-query.xml', query)

    reply = Iq(stype='result', sfrom='archive.example.org', sid='rsm1')
    reply.enable('disco_items')
    reply['disco_items']['rsm']['first'] = 'item-10'
    reply['disco_items']['rsm']['first_index'] = '20'
    reply['disco_items']['rsm']['last'] = 'item-19'
    reply['disco_items']['rsm']['count'] = '800'
    write('rsm-reply.xml', reply)


def bits_of_binary():
    data = bytes(range(256))
    cid = 'sha1+%s@bob.xmpp.org' % hashlib.sha1(data).hexdigest()
    response = Iq(stype='result', sfrom='ladymacbeth@shakespeare.lit/castle', sid='bob1')
    response['bob']['cid'] = cid
    response['bob']['type'] = 'image/png'
    response['bob']['max_age'] = '86400'
    response['bob']['data'] = data
    write('bob-response.xml', response)


def reactions():
    message = Message(sto='juliet@capulet.example', stype='chat', sid='reaction1')
    message['reactions']['id'] = '744f6e18-a57a-11e9-a656-4889e7820c76'
    message['reactions']['values'] = ['\U0001F422', '\U0001F44B']
    write('reactions.xml', message)


def iq_errors():
    not_found = Iq(stype='error', sfrom='pubsub.example.org', sto='tester@example.org/fixtures',
                   sid='err1')
    not_found['error']['type'] = 'cancel'
    not_found['error']['condition'] = 'item-not-found'
    not_found['error']['text'] = 'No such node'
    not_found['error']['by'] = 'pubsub.example.org'
    write('iq-error.xml', not_found)

    redirect = Iq(stype='error', sfrom='conference.example.org', sid='err2')
    redirect['error']['type'] = 'modify'
    redirect['error']['condition'] = 'redirect'
    redirect['error']['redirect'] = 'xmpp:other@conference.example.org'
    write('iq-error-redirect.xml', redirect)


data_form()
result_sets()
bits_of_binary()
reactions()
iq_errors()
