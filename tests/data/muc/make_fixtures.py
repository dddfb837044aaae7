#!/usr/bin/python3
# Writes the multi-user chat fixtures of this folder with slixmpp (its XEP-0045 and XEP-0249
# plugins where they build the stanza, its stanza classes otherwise), so that the tests read MUC
# payloads as an independent implementation produces them.
# Run with Debian's interpreter: /usr/bin/python3 make_fixtures.py
import asyncio
import os

from slixmpp import JID, ClientXMPP, Iq, Message, Presence
from slixmpp.plugins.xep_0045.stanza import MUCStatus

ROOM = JID('coven@chat.shakespeare.example')

xmpp = ClientXMPP('crone1@shakespeare.example/desktop', 'unused')
for plugin in ('xep_0030', 'xep_0004', 'xep_0045', 'xep_0249'):
    xmpp.register_plugin(plugin)
muc = xmpp.plugin['xep_0045']
forms = xmpp.plugin['xep_0004']

# Nothing is connected: the plugins hand their stanzas to send(), which keeps them.
sent = []
xmpp.send = lambda stanza, *args, **kwargs: sent.append(stanza)


def last_sent(stanza_id):
    stanza = sent[-1]
    stanza['id'] = stanza_id
    return stanza


async def sent_by(coroutine):
    # IQ requests wait for an answer that never comes; their request is sent at once.
    task = asyncio.ensure_future(coroutine)
    await asyncio.sleep(0.05)
    task.cancel()


def run(coroutine, stanza_id):
    asyncio.get_event_loop().run_until_complete(sent_by(coroutine))
    return last_sent(stanza_id)


def add_status_codes(user_element, codes):
    # slixmpp keeps status codes as a set; appending the elements keeps their order.
    for code in codes:
        status = MUCStatus()
        status['code'] = code
        user_element.append(status)


fixtures = {}

# Mediated invitation and its decline.
muc.invite(ROOM, JID('hecate@shakespeare.example'),
           'Hey Hecate, this is the place for all good witches!',
           mfrom=JID('crone1@shakespeare.example/desktop'))
fixtures['invite.xml'] = last_sent('invite1')

muc.decline(ROOM, JID('crone1@shakespeare.example'), 'Sorry, I am too busy right now.',
            mfrom=JID('hecate@shakespeare.example/broom'))
fixtures['decline.xml'] = last_sent('decline1')

# A room notice with status codes (configuration change, logging enabled).
m = Message()
m['from'] = ROOM
m['to'] = 'crone1@shakespeare.example/desktop'
m['type'] = 'groupchat'
m['id'] = 'status1'
add_status_codes(m['muc'], ['104', '170'])
fixtures['status-codes.xml'] = m

# Direct invitation (XEP-0249).
xmpp.plugin['xep_0249'].send_invitation(JID('hecate@shakespeare.example'), ROOM,
                                        password='cauldronburn', reason='Hey Hecate',
                                        mfrom=JID('crone1@shakespeare.example/desktop'))
fixtures['direct-invitation.xml'] = last_sent('direct1')

# A visitor's voice request, and the request as a moderator approves it.
muc.request_voice(ROOM, 'participant', mfrom=JID('hag66@shakespeare.example/pda'))
fixtures['voice-request.xml'] = last_sent('voice1')

m = Message()
m['from'] = 'crone1@shakespeare.example/desktop'
m['to'] = ROOM
m['id'] = 'voice2'
form = forms.make_form(ftype='submit')
form.add_field(var='FORM_TYPE', ftype='hidden', value='http://jabber.org/protocol/muc#request')
form.add_field(var='muc#role', ftype='list-single', value='participant')
form.add_field(var='muc#jid', ftype='jid-single', value='hag66@shakespeare.example/pda')
form.add_field(var='muc#roomnick', ftype='text-single', value='thirdwitch')
form.add_field(var='muc#request_allow', ftype='boolean', value=True)
m.append(form)
fixtures['voice-approval.xml'] = m

# Room destruction: the owner's request and the notice the occupants get.
fixtures['destroy-request.xml'] = run(
    muc.destroy(ROOM, 'Macbeth doth come.', JID('darkcave@chat.shakespeare.example')), 'destroy1')

p = Presence()
p['from'] = 'coven@chat.shakespeare.example/firstwitch'
p['to'] = 'crone1@shakespeare.example/desktop'
p['type'] = 'unavailable'
p['id'] = 'destroy2'
p['muc']['affiliation'] = 'none'
p['muc']['role'] = 'none'
p['muc']['destroy']['jid'] = 'darkcave@chat.shakespeare.example'
p['muc']['destroy']['reason'] = 'Macbeth doth come.'
fixtures['destroy-notice.xml'] = p

# Admin queries: a ban, a kick and an affiliation list.
fixtures['admin-ban.xml'] = run(
    muc.set_affiliation(ROOM, 'outcast', jid=JID('earlofcambridge@shakespeare.example'),
                        reason='Treason'), 'admin1')
fixtures['admin-kick.xml'] = run(
    muc.set_role(ROOM, 'pistol', 'none', reason='Avaunt, you cullion!'), 'admin2')
fixtures['admin-list.xml'] = run(
    muc.send_affiliation_list(ROOM, [(JID('hag66@shakespeare.example'), 'member'),
                                     (JID('wiccarocks@shakespeare.example'), 'admin'),
                                     (JID('hecate@shakespeare.example'), 'owner')]), 'admin3')

# The owner's submitted room configuration.
config = forms.make_form(ftype='submit')
config.add_field(var='FORM_TYPE', ftype='hidden',
                 value='http://jabber.org/protocol/muc#roomconfig')
config.add_field(var='muc#roomconfig_roomname', ftype='text-single', value='A Dark Cave')
config.add_field(var='muc#roomconfig_persistentroom', ftype='boolean', value=True)
fixtures['owner-config.xml'] = run(muc.set_room_config(ROOM, config), 'owner1')

# The self-presence of a room's creator: item with actor and reason, status codes.
p = Presence()
p['from'] = 'coven@chat.shakespeare.example/firstwitch'
p['to'] = 'crone1@shakespeare.example/desktop'
p['id'] = 'self1'
p['muc']['affiliation'] = 'owner'
p['muc']['role'] = 'moderator'
p['muc']['jid'] = 'crone1@shakespeare.example/desktop'
p['muc']['item']['actor']['jid'] = 'wiccarocks@shakespeare.example'
p['muc']['item']['reason'] = 'Founder'
add_status_codes(p['muc'], ['110', '201'])
fixtures['self-presence.xml'] = p

# A join request with history limits.
p = Presence()
p['to'] = 'coven@chat.shakespeare.example/thirdwitch'
p['id'] = 'join1'
p['muc_join']['password'] = 'cauldronburn'
p['muc_join']['history']['maxchars'] = '65000'
p['muc_join']['history']['maxstanzas'] = '20'
p['muc_join']['history']['seconds'] = '180'
p['muc_join']['history']['since'] = '1970-01-01T00:00:00Z'
fixtures['join-history.xml'] = p

# A room's service discovery information with its extended room information.
iq = Iq()
iq['from'] = ROOM
iq['to'] = 'crone1@shakespeare.example/desktop'
iq['type'] = 'result'
iq['id'] = 'info1'
iq['disco_info'].add_identity('conference', 'text', name='A Dark Cave')
iq['disco_info'].add_feature('http://jabber.org/protocol/muc')
info = forms.make_form(ftype='result')
info.add_field(var='FORM_TYPE', ftype='hidden', value='http://jabber.org/protocol/muc#roominfo')
info.add_field(var='muc#maxhistoryfetch', ftype='text-single', value='50')
info.add_field(var='muc#roominfo_contactjid', ftype='jid-multi',
               value=['crone1@shakespeare.example', 'wiccarocks@shakespeare.example'])
info.add_field(var='muc#roominfo_description', ftype='text-single',
               value='The place for all good witches!')
info.add_field(var='muc#roominfo_lang', ftype='text-single', value='en')
info.add_field(var='muc#roominfo_occupants', ftype='text-single', value='3')
info.add_field(var='muc#roominfo_subject', ftype='text-single', value='Spells')
info.add_field(var='muc#roominfo_subjectmod', ftype='boolean', value=True)
info.add_field(var='muc#roominfo_avatarhash', ftype='text-multi',
               value=['a31c4bd04de69663cfd7f424a8453f4674da37ff'])
info.add_field(var='{urn:xmpp:muc-activity}message-activity', ftype='text-single', value='4.5')
info.add_field(var='muc#roominfo_pubsub', ftype='text-single',
               value='xmpp:chat.shakespeare.example?;node=coven')
iq['disco_info'].append(info)
fixtures['roominfo.xml'] = iq

here = os.path.dirname(os.path.abspath(__file__))
for name, stanza in fixtures.items():
    with open(os.path.join(here, name), 'w', encoding='utf-8') as f:
        f.write(str(stanza) + '\n')
