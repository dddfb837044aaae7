#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Writes the roster, vCard and registration fixtures as slixmpp builds and serialises them (its
# roster stanza and the xep_0054 and xep_0077 plugins). Run with Debian's interpreter, which has
# python3-slixmpp:
#   /usr/bin/python3 tests/data/contacts/make_fixtures.py
import base64
import os

from slixmpp import Iq
from slixmpp.plugins.xep_0004.stanza import Form
from slixmpp.plugins.xep_0054 import stanza as vcard
from slixmpp.plugins.xep_0077.stanza import Register
from slixmpp.xmlstream import register_stanza_plugin

HERE = os.path.dirname(os.path.abspath(__file__))
PHOTO = base64.b64decode('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk'
                         '+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==')

register_stanza_plugin(Iq, vcard.VCardTemp)
register_stanza_plugin(Iq, Register)
register_stanza_plugin(Register, Form)


def save(name, stanza):
    with open(os.path.join(HERE, name), 'w', encoding='utf-8') as f:
        f.write(str(stanza) + '\n')


roster = Iq(stype='result', sid='roster1', sto='juliet@example.com/balcony')
roster['roster']['ver'] = 'ver14'
roster['roster']['items'] = {
    'romeo@example.net': {'name': 'Romeo', 'subscription': 'both', 'groups': ['Friends', 'Lovers']},
    'nurse@example.com': {'name': 'Nurse', 'subscription': 'from', 'ask': 'subscribe',
                          'groups': []},
    'benvolio@example.net': {'name': '', 'subscription': 'to', 'approved': 'true',
                             'groups': ['Friends']},
    'tybalt@example.com': {'subscription': 'none', 'groups': []},
}
save('roster-result.xml', roster)

push = Iq(stype='set', sid='push1')
push['roster']['ver'] = 'ver15'
push['roster']['items'] = {'nurse@example.com': {'subscription': 'remove', 'groups': []}}
save('roster-push-remove.xml', push)

card = Iq(stype='result', sid='vc1', sfrom='juliet@example.com')
temp = card['vcard_temp']
temp['FN'] = 'Juliet Capulet'
temp['N']['FAMILY'] = 'Capulet'
temp['N']['GIVEN'] = 'Juliet'
temp['NICKNAME'] = 'Jules'
temp['BDAY'] = '1990-07-16'
temp['URL'] = 'https://example.com/juliet'
temp['DESC'] = 'Of Verona'
address = vcard.Address()
address['WORK'] = True
address['PREF'] = True
address['STREET'] = 'Via Cappello 23'
address['LOCALITY'] = 'Verona'
address['PCODE'] = '37121'
address['CTRY'] = 'Italy'
temp.append(address)
email = vcard.Email()
email['INTERNET'] = True
email['HOME'] = True
email['USERID'] = 'juliet@example.com'
temp.append(email)
phone = vcard.Telephone()
phone['CELL'] = True
phone['VOICE'] = True
phone['NUMBER'] = '+39 045 000 0000'
temp.append(phone)
org = vcard.Org()
org['ORGNAME'] = 'House of Capulet'
org['ORGUNIT'] = 'Daughters'
temp.append(org)
temp['TITLE'] = 'Heiress'
temp['ROLE'] = 'Lover'
photo = vcard.Photo()
photo['TYPE'] = 'image/png'
temp.append(photo)
photo['BINVAL'] = PHOTO
save('vcard.xml', card)

form = Iq(stype='result', sid='reg1', sfrom='example.com')
form['register']['instructions'] = 'Choose a username and password for use with this service.'
form['register']['username'] = ''
form['register']['password'] = ''
form['register']['email'] = ''
x = form['register']['form']
x['type'] = 'form'
x['title'] = 'Creating a new account'
x.add_field(var='FORM_TYPE', ftype='hidden', value='jabber:iq:register')
x.add_field(var='username', ftype='text-single', label='Username', required=True)
x.add_field(var='password', ftype='text-private', label='Password', required=True)
save('register-form.xml', form)

change = Iq(stype='set', sid='change1', sto='example.com')
change['register']['username'] = 'bill'
change['register']['password'] = 'newpass'
save('register-change-password.xml', change)

remove = Iq(stype='set', sid='unreg1', sfrom='bill@example.com/globe')
remove['register']['remove'] = True
save('register-remove.xml', remove)
