// SPDX-License-Identifier: LGPL-2.1-or-later
// MIX value elements: the configuration, information and participant items, the channel IQ, the
// invitation and subscription IQs, and the answers ejabberd writes (recorded in tests/data/mix).
#include "korvimixconfigitem.h"
#include "korvimixinfoitem.h"
#include "korvimixinvitation.h"
#include "korvimixinvitationiq.h"
#include "korvimixiq.h"
#include "korvimixparticipantitem.h"
#include "korvimixsubscriptionupdateiq.h"
#include "korvipubsubevent.h"
#include "korvitestpubsubitem.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QTest>
#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;

namespace {

// Checks how the MIX value types are written to XML, read from it and recognised, without any
// connection. Most expected results come as rows from the _data functions; the matching tests turn
// an object into text with the helpers below and compare it with the row. Several objects are
// filled with old values before parse, which shows whether a field is replaced, cleared or kept.
// Items go through writtenForm and describe, IQs through writtenPayloadText and a describe of
// their own. parseXml ends the program on malformed test XML, so a slip in a row cannot pass for a
// failed check.
QDomElement parseXml(const QString &xml)
{
    // Documents stay alive for the whole run, so returned elements never dangle.
    static QList<QDomDocument> documents;
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("test XML does not parse: %s", qPrintable(xml));
    }
    documents.append(document);
    return document.documentElement();
}

// The arguments are in the order in which the elements are written: inviter, invitee, channel,
// token. A null string leaves its element out.
KorviMixInvitation invitation(const QString &inviter, const QString &invitee,
                              const QString &channel, const QString &token)
{
    KorviMixInvitation result;
    result.setInviterJid(inviter);
    result.setInviteeJid(invitee);
    result.setChannelJid(channel);
    result.setToken(token);
    return result;
}

using Node = KorviMixConfigItem::Node;
using Nodes = KorviMixConfigItem::Nodes;
using Role = KorviMixConfigItem::Role;

// The written form of an item, one line per field ("var (type): values"), after a first line
// with the form's type; "no payload" for an item without child.
QStringList writtenForm(const KorviPubSubBaseItem &item)
{
    const auto written = KorviTest::writtenPubSubItem(item);
    const auto form = written.firstChildElement();
    // An item whose form type is not set writes no child, and the tests expect this as a line of
    // its own.
    if (form.isNull()) {
        return {u"no payload"_s};
    }
    QStringList lines {u"%1 %2"_s.arg(form.tagName(), form.attribute(u"type"_s))};
    for (auto field = form.firstChildElement(u"field"_s); !field.isNull();
         field = field.nextSiblingElement(u"field"_s)) {
        // A multi field has several value elements, joined here with commas: "Owner (jid-multi):
        // a,b" stands for two. With no value the part after the colon is empty.
        QStringList values;
        for (auto value = field.firstChildElement(u"value"_s); !value.isNull();
             value = value.nextSiblingElement(u"value"_s)) {
            values.append(value.text());
        }
        // Passing the three strings in one call replaces the markers in a single pass, so a
        // percent sign inside a value is left as it is.
        lines.append(u"%1 (%2): %3"_s.arg(field.attribute(u"var"_s), field.attribute(u"type"_s),
                                          values.join(u',')));
    }
    return lines;
}

// A role that is not set shows as "-", which keeps it apart from every enum number.
QString roleText(std::optional<Role> role)
{
    return role ? QString::number(int(*role)) : u"-"_s;
}

// Three states have to stay distinct: true, false and not given.
QString booleanText(std::optional<bool> value)
{
    return value ? (*value ? u"1"_s : u"0"_s) : u"-"_s;
}

// Every field of a configuration item as one line.
QString describe(const KorviMixConfigItem &item)
{
    // Walks through the flags bit by bit, 1, 2, 4 and so on up to Node::Presence, so Presence has
    // to stay the highest flag: one added above it would not be shown. Avatar data, avatar
    // metadata and presence together give 2|4|512.
    QStringList nodes;
    for (int bit = 1; bit <= int(Node::Presence); bit <<= 1) {
        if (item.nodes().testFlag(Node(bit))) {
            nodes.append(QString::number(bit));
        }
    }
    // The position here is the position in the text, and the expected rows are written for these
    // ten places, with the avatar role last. A role added or moved changes those rows.
    const QList<std::optional<Role>> roles = {
        item.messagesSubscribeRole(),     item.messagesRetractRole(),
        item.presenceSubscribeRole(),     item.participantsSubscribeRole(),
        item.informationSubscribeRole(),  item.informationUpdateRole(),
        item.allowedJidsSubscribeRole(),  item.bannedJidsSubscribeRole(),
        item.configurationReadRole(),     item.avatarUpdateRole(),
    };
    // Six places, in the same way. The third is the opposite of the form's "Open Presence", so a
    // form with that field set to true shows 0 here.
    const QList<std::optional<bool>> booleans = {
        item.nicknameRequired(),
        item.presenceRequired(),
        item.onlyParticipantsPermittedToSubmitPresence(),
        item.ownMessageRetractionPermitted(),
        item.invitationsPermitted(),
        item.privateMessagesPermitted(),
    };
    QStringList roleTexts;
    for (const auto &role : roles) {
        roleTexts.append(roleText(role));
    }
    QStringList booleanTexts;
    for (const auto &value : booleans) {
        booleanTexts.append(booleanText(value));
    }
    // A null editor shows as "null" to differ from an empty one. An invalid date becomes an empty
    // string, so an item without an end of life gives "eol=" with nothing behind it.
    return u"type=%1 editor=%2 owners=%3 admins=%4 eol=%5 nodes=%6 roles=%7 booleans=%8"_s.arg(
        QString::number(int(item.formType())),
        item.lastEditorJid().isNull() ? u"null"_s : item.lastEditorJid(),
        item.ownerJids().join(u','), item.administratorJids().join(u','),
        item.channelDeletion().toUTC().toString(Qt::ISODate), nodes.join(u'|'),
        roleTexts.join(u' '), booleanTexts.join(u' '));
}

// Fills every field that describe shows, so that a test can see whether parse replaced it. The
// roles between them use all six values that appear in the written form, from anyone to nobody.
KorviMixConfigItem fullConfiguration()
{
    KorviMixConfigItem item;
    item.setFormType(KorviDataForm::Submit);
    item.setLastEditorJid(u"greymalkin@shakespeare.example"_s);
    item.setOwnerJids({u"hecate@shakespeare.example"_s, u"greymalkin@shakespeare.example"_s});
    item.setAdministratorJids({u"a@shakespeare.example"_s});
    item.setChannelDeletion(QDateTime({2030, 5, 4}, {10, 20, 30}, QTimeZone::utc()));
    // The form has no value for the messages node, so this flag is lost when the item is written.
    // configRoundTrip counts on that.
    item.setNodes(Node::AvatarData | Node::AvatarMetadata | Node::Information | Node::Presence
                  | Node::Messages);
    item.setMessagesSubscribeRole(Role::Participant);
    item.setMessagesRetractRole(Role::Administrator);
    item.setPresenceSubscribeRole(Role::Allowed);
    item.setParticipantsSubscribeRole(Role::Anyone);
    item.setInformationSubscribeRole(Role::Nobody);
    item.setInformationUpdateRole(Role::Owner);
    item.setAllowedJidsSubscribeRole(Role::Participant);
    item.setBannedJidsSubscribeRole(Role::Administrator);
    item.setConfigurationReadRole(Role::Owner);
    item.setAvatarUpdateRole(Role::Anyone);
    item.setNicknameRequired(true);
    item.setPresenceRequired(false);
    item.setOnlyParticipantsPermittedToSubmitPresence(true);
    item.setOwnMessageRetractionPermitted(true);
    item.setInvitationsPermitted(false);
    item.setPrivateMessagesPermitted(true);
    return item;
}

// An "item" around a data form of the given type and FORM_TYPE with the given fields.
QString formItem(const QString &formType, const QString &fields, const QString &type = u"result"_s)
{
    // FORM_TYPE comes first and the given fields follow it. The default type is read as
    // KorviDataForm::Result, the 4 in the rows of configRead_data.
    return u"<item xmlns='http://jabber.org/protocol/pubsub' id='i1'><x xmlns='jabber:x:data' "
           "type='%1'><field var='FORM_TYPE' type='hidden'><value>%2</value></field>%3</x></item>"_s
        .arg(type, formType, fields);
}

// Starts from a new item, so whatever the element lacks keeps its initial value.
template<typename Item> Item parsedItem(const QString &xml)
{
    Item item;
    item.parse(KorviTest::xmlToDom(xml));
    return item;
}

// The payload element an IQ writes, read back with namespaces.
QDomElement writtenPayload(const KorviIq &iq)
{
    // The IQ is serialised and parsed again, so the tests see what would be sent and not the
    // object's own state. An IQ that writes no child gives a null element.
    return KorviTest::xmlToDom(QString::fromUtf8(Korvi::Private::serializeXml(iq)))
        .firstChildElement();
}

QString writtenPayloadText(const KorviIq &iq)
{
    const auto payload = writtenPayload(iq);
    // A null element is caught here and not passed on to canonicalXml. The row "no action" expects
    // this text.
    return payload.isNull() ? u"none"_s : KorviTest::canonicalXml(payload);
}

QString canonical(const QString &xml)
{
    // Expected XML takes the same way as written XML, so a row may use single quotes where the
    // writer uses double ones.
    return KorviTest::canonicalXml(KorviTest::xmlToDom(xml));
}

// Reads into a new IQ, which suits the round trips. mixIqParse does not use it, because it needs
// an IQ with earlier values.
template<typename Iq> Iq parsedIq(const QString &xml)
{
    Iq iq;
    iq.parse(KorviTest::xmlToDom(xml));
    return iq;
}

QString iqAround(const QString &payload, const QString &type = u"result"_s)
{
    // The sender is a channel's JID, which mixIqParse checks after reading. An empty payload gives
    // an IQ without a child.
    return u"<iq xmlns='jabber:client' type='%1' id='a1' from='coven@mix.example' "
           "to='alice@example.org/desk'>%2</iq>"_s.arg(type, payload);
}

QString describe(const KorviMixIq &iq)
{
    // The action shows as its enum number: in the rows 0 is no action, 1 client-join, 2
    // client-leave, 3 join, 6 setnick and 7 create. Reordering the enum would therefore break
    // rows. Of an invitation just the token is shown, enough to tell an old one from a new one.
    return u"action=%1 id=%2 channelId=%3 channelJid=%4 nick=%5 nodes=%6 invitation=%7"_s.arg(
        QString::number(int(iq.actionType())), iq.participantId(), iq.channelId(),
        iq.channelJid(), iq.nick(), iq.nodes().join(u','),
        iq.invitation() ? u"token:"_s + iq.invitation()->token() : u"none"_s);
}

} // namespace

// Qt Test calls a slot ending in _data first and then runs its twin once for each row. The class
// has no members, so the tests do not depend on each other or on their order.
class tst_Mix : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void invitationWrite_data();
    void invitationWrite();
    void invitationParse_data();
    void invitationParse();
    void invitationRecognition_data();
    void invitationRecognition();
    void configWrite_data();
    void configWrite();
    void configRead_data();
    void configRead();
    void configRoundTrip();
    void infoItem();
    void participantItem_data();
    void participantItem();
    void itemRecognition_data();
    void itemRecognition();
    void mixIqWrite_data();
    void mixIqWrite();
    void mixIqParse_data();
    void mixIqParse();
    void mixIqJid_data();
    void mixIqJid();
    void mixIqNodes();
    void mixIqRecognition_data();
    void mixIqRecognition();
    void invitationIqs();
    void invitationIqRecognition_data();
    void invitationIqRecognition();
    void subscriptionUpdate_data();
    void subscriptionUpdate();
    void ejabberdAnswers_data();
    void ejabberdAnswers();
    void ejabberdNotifications();
};

void tst_Mix::invitationWrite_data()
{
    QTest::addColumn<KorviMixInvitation>("invitation");
    QTest::addColumn<QString>("xml");

    // The text is compared exactly as written, so the double quotes and the order of the elements
    // count too.
    QTest::newRow("all fields")
        << invitation(u"hag66@shakespeare.example"_s, u"cat@shakespeare.example"_s,
                      u"coven@mix.shakespeare.example"_s, u"ABCDEF"_s)
        << u"<invitation xmlns=\"urn:xmpp:mix:misc:0\"><inviter>hag66@shakespeare.example"
           "</inviter><invitee>cat@shakespeare.example</invitee><channel>"
           "coven@mix.shakespeare.example</channel><token>ABCDEF</token></invitation>"_s;
    // Fields that are not set leave no empty elements behind.
    QTest::newRow("channel and token only")
        << invitation({}, {}, u"coven@mix.shakespeare.example"_s, u"ABCDEF"_s)
        << u"<invitation xmlns=\"urn:xmpp:mix:misc:0\"><channel>coven@mix.shakespeare.example"
           "</channel><token>ABCDEF</token></invitation>"_s;
    QTest::newRow("empty") << KorviMixInvitation()
                           << u"<invitation xmlns=\"urn:xmpp:mix:misc:0\"/>"_s;
    // The token is escaped when written and has to come back as <a&b> when the same text is read.
    QTest::newRow("text needing escapes")
        << invitation({}, {}, {}, u"<a&b>"_s)
        << u"<invitation xmlns=\"urn:xmpp:mix:misc:0\"><token>&lt;a&amp;b&gt;</token>"
           "</invitation>"_s;
}

void tst_Mix::invitationWrite()
{
    // Within this test the variable hides the helper function of the same name.
    QFETCH(KorviMixInvitation, invitation);
    QFETCH(QString, xml);

    QCOMPARE(QString::fromUtf8(Korvi::Private::serializeXml(invitation)), xml);

    // Uses the row in the other direction: reading the expected text has to give back the fields
    // it was written from.
    KorviMixInvitation readBack;
    readBack.parse(parseXml(xml));
    QCOMPARE(readBack.inviterJid(), invitation.inviterJid());
    QCOMPARE(readBack.inviteeJid(), invitation.inviteeJid());
    QCOMPARE(readBack.channelJid(), invitation.channelJid());
    QCOMPARE(readBack.token(), invitation.token());
}

void tst_Mix::invitationParse_data()
{
    QTest::addColumn<QString>("xml");
    // There is no column for the invitee, because no row has one and the test expects it to be
    // empty throughout.
    QTest::addColumn<QString>("inviter");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("token");

    // Children are found by their tag name, whatever their namespace.
    QTest::newRow("children in a foreign namespace")
        << u"<invitation xmlns='urn:xmpp:mix:misc:0'><inviter xmlns='urn:example:other'>"
           "hag66@shakespeare.example</inviter><channel xmlns='urn:example:other'>"
           "coven@mix.shakespeare.example</channel></invitation>"_s
        << u"hag66@shakespeare.example"_s << u"coven@mix.shakespeare.example"_s << QString();
    // Of two tokens the first is read. Repeated fields of a data form behave the other way round:
    // there the last one counts, as infoItem shows.
    QTest::newRow("first child of a name wins")
        << u"<invitation xmlns='urn:xmpp:mix:misc:0'><token>first</token><token>second</token>"
           "</invitation>"_s
        << QString() << QString() << u"first"_s;
    // parse takes any element it is given. Checking the name and the namespace is left to
    // isMixInvitation.
    QTest::newRow("own name not checked")
        << u"<x xmlns='urn:example:other'><channel>c@mix.example</channel></x>"_s << QString()
        << u"c@mix.example"_s << QString();
}

void tst_Mix::invitationParse()
{
    QFETCH(QString, xml);
    QFETCH(QString, inviter);
    QFETCH(QString, channel);
    QFETCH(QString, token);

    // Reading replaces every field, also those the element lacks.
    auto result = invitation(u"old"_s, u"old"_s, u"old"_s, u"old"_s);
    result.parse(parseXml(xml));
    QCOMPARE(result.inviterJid(), inviter);
    // The field held "old" before, so an empty value shows that it was cleared.
    QVERIFY(result.inviteeJid().isEmpty());
    QCOMPARE(result.channelJid(), channel);
    QCOMPARE(result.token(), token);
}

void tst_Mix::invitationRecognition_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    // Name and namespace both have to match; each of the other rows gets one of them wrong.
    QTest::newRow("invitation") << u"<invitation xmlns='urn:xmpp:mix:misc:0'/>"_s << true;
    QTest::newRow("other namespace") << u"<invitation xmlns='urn:xmpp:mix:core:1'/>"_s << false;
    QTest::newRow("other name") << u"<invite xmlns='urn:xmpp:mix:misc:0'/>"_s << false;
    QTest::newRow("no namespace") << u"<invitation/>"_s << false;
}

void tst_Mix::invitationRecognition()
{
    QFETCH(QString, xml);
    QFETCH(bool, recognised);
    QCOMPARE(KorviMixInvitation::isMixInvitation(parseXml(xml)), recognised);
}

void tst_Mix::configWrite_data()
{
    QTest::addColumn<KorviMixConfigItem>("item");
    QTest::addColumn<QStringList>("form");

    QTest::newRow("new item has no payload") << KorviMixConfigItem() << QStringList {u"no payload"_s};
    {
        KorviMixConfigItem item;
        // Setting the form type is what makes the item write a form. With nothing else set,
        // FORM_TYPE is its single field.
        item.setFormType(KorviDataForm::Submit);
        QTest::newRow("submitted without fields")
            << item
            << QStringList {u"x submit"_s, u"FORM_TYPE (hidden): urn:xmpp:mix:admin:0"_s};
    }
    // The lines are in the order in which the fields are written. Avatar data and avatar metadata
    // are both written as "avatar", so that value appears twice, and the messages node adds none.
    QTest::newRow("every field")
        << fullConfiguration()
        << QStringList {
               u"x submit"_s,
               u"FORM_TYPE (hidden): urn:xmpp:mix:admin:0"_s,
               u"Last Change Made By (jid-single): greymalkin@shakespeare.example"_s,
               u"Owner (jid-multi): hecate@shakespeare.example,greymalkin@shakespeare.example"_s,
               u"Administrator (jid-multi): a@shakespeare.example"_s,
               u"End of Life (text-single): 2030-05-04T10:20:30Z"_s,
               u"Nodes Present (list-multi): avatar,avatar,information,presence"_s,
               u"Messages Node Subscription (list-single): participants"_s,
               u"Administrator Message Retraction Rights (list-single): admins"_s,
               u"Presence Node Subscription (list-single): allowed"_s,
               u"Participants Node Subscription (list-single): anyone"_s,
               u"Information Node Subscription (list-single): nobody"_s,
               u"Information Node Update Rights (list-single): owners"_s,
               u"Allowed Node Subscription (list-single): participants"_s,
               u"Banned Node Subscription (list-single): admins"_s,
               u"Configuration Node Access (list-single): owners"_s,
               u"Avatar Nodes Update Rights (list-single): anyone"_s,
               u"Mandatory Nicks (boolean): true"_s,
               u"Participants Must Provide Presence (boolean): false"_s,
               // Only participants may send presence: the channel's presence is not open.
               u"Open Presence (boolean): false"_s,
               u"User Message Retraction (boolean): true"_s,
               u"Participation Addition by Invitation from Participant (boolean): false"_s,
               u"Private Messages (boolean): true"_s,
           };
    {
        KorviMixConfigItem item;
        item.setFormType(KorviDataForm::Form);
        // Neither of these nodes has a value in the form, so "Nodes Present" is left out
        // altogether and not written as an empty field.
        item.setNodes(Node::Configuration | Node::Messages);
        item.setLastEditorJid(u""_s);
        QTest::newRow("nodes without form value, empty editor")
            << item
            << QStringList {u"x form"_s, u"FORM_TYPE (hidden): urn:xmpp:mix:admin:0"_s,
                            u"Last Change Made By (jid-single): "_s};
    }
}

void tst_Mix::configWrite()
{
    QFETCH(KorviMixConfigItem, item);
    QFETCH(QStringList, form);
    QCOMPARE(writtenForm(item), form);
}

void tst_Mix::configRead_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("description");

    // Describes an item read from a result form, with places left for the nodes, roles and
    // booleans. The rows that set an owner, an editor or a date spell out the whole text instead.
    const auto base = u"type=4 editor=null owners= admins= eol= nodes=%1 roles=%2 booleans=%3"_s;
    // Ten dashes here and six below, one for each entry of the two lists in describe.
    const auto noRoles = u"- - - - - - - - - -"_s;
    const auto noBooleans = u"- - - - - -"_s;
    QTest::newRow("no fields") << QString() << base.arg(QString(), noRoles, noBooleans);
    // One "avatar" switches on both avatar flags, 2 and 4, and "presence" adds 512. The unknown
    // value is passed over and does not spoil the others.
    QTest::newRow("avatar and presence")
        << u"<field var='Nodes Present' type='list-multi'><value>avatar</value>"
           "<value>presence</value><value>unknown</value></field>"_s
        << base.arg(u"2|4|512"_s, noRoles, noBooleans);
    QTest::newRow("unknown role")
        << u"<field var='Messages Node Subscription'><value>moderators</value></field>"_s
        << base.arg(QString(), noRoles, noBooleans);
    // Role names are matched with their case, so "Owners" is unknown. The later field still
    // replaces the earlier one, which leaves the role unset and not at owners.
    QTest::newRow("unknown role clears an earlier one")
        << u"<field var='Messages Node Subscription'><value>owners</value></field>"
           "<field var='Messages Node Subscription'><value>Owners</value></field>"_s
        << base.arg(QString(), noRoles, noBooleans);
    // The second Owner field replaces the first: a@x is lost, and both values of the second stay.
    // Nobody is role number 5, shown in the last place, which is the avatar role's.
    QTest::newRow("roles and repeated field")
        << u"<field var='Avatar Nodes Update Rights'><value>nobody</value></field>"
           "<field var='Owner' type='jid-multi'><value>a@x</value></field>"
           "<field var='Owner' type='jid-multi'><value>b@x</value><value>c@x</value></field>"_s
        << u"type=4 editor=null owners=b@x,c@x admins= eol= nodes= roles=- - - - - - - - - 5 "
           "booleans=- - - - - -"_s;
    // Open presence means that others than participants may send it, so true becomes 0 in the
    // third place. The digits 1 and 0 are read as booleans too, for the nicks and the private
    // messages.
    QTest::newRow("open presence negated")
        << u"<field var='Open Presence' type='boolean'><value>true</value></field>"
           "<field var='Mandatory Nicks' type='boolean'><value>1</value></field>"
           "<field var='Private Messages' type='boolean'><value>0</value></field>"_s
        << base.arg(QString(), noRoles, u"1 - 0 - - 0"_s);
    // These fields state no type and are read all the same. "FALSE" counts as false in capitals
    // too and, negated, gives 1 in the third place. "yes" counts as true, the 1 in the fourth
    // place, and an empty value as false, the 0 in the second.
    QTest::newRow("booleans as text")
        << u"<field var='Open Presence'><value>FALSE</value></field>"
           "<field var='User Message Retraction'><value>yes</value></field>"
           "<field var='Participants Must Provide Presence'><value></value></field>"_s
        << base.arg(QString(), noRoles, u"- 0 1 1 - -"_s);
    // describe turns the date into UTC, so the expected text does not depend on the time zone of
    // the machine.
    QTest::newRow("end of life and editor")
        << u"<field var='End of Life'><value>2030-05-04T10:20:30Z</value></field>"
           "<field var='Last Change Made By'><value>x@y</value></field>"_s
        << u"type=4 editor=x@y owners= admins= eol=2030-05-04T10:20:30Z nodes= roles=%1 "
           "booleans=%2"_s.arg(noRoles, noBooleans);
    // A date that cannot be read clears the field; the one that fullConfiguration had set must not
    // survive.
    QTest::newRow("unparsable end of life")
        << u"<field var='End of Life'><value>tomorrow</value></field>"_s
        << base.arg(QString(), noRoles, noBooleans);
}

void tst_Mix::configRead()
{
    QFETCH(QString, fields);
    QFETCH(QString, description);

    // Reading replaces every field of an item that had them all.
    auto item = fullConfiguration();
    item.parse(KorviTest::xmlToDom(formItem(u"urn:xmpp:mix:admin:0"_s, fields)));
    // The id comes from the item element around the form, and fullConfiguration sets none.
    QCOMPARE(item.id(), u"i1"_s);
    QCOMPARE(describe(item), description);
}

void tst_Mix::configRoundTrip()
{
    // Writing and reading are checked against each other, without a fixed text in between;
    // configWrite covers the exact form.
    const auto written = KorviTest::writtenPubSubItem(fullConfiguration());
    KorviMixConfigItem read;
    read.parse(written);
    // The messages node has no value in "Nodes Present": it does not come back.
    auto expected = fullConfiguration();
    // The messages flag is turned into a set of flags before ~ is applied, so that the mask has
    // the type of nodes().
    expected.setNodes(expected.nodes() & ~Nodes(Node::Messages));
    QCOMPARE(describe(read), describe(expected));

    // The caller's copy keeps its values when a copy is changed.
    auto original = fullConfiguration();
    auto copy = original;
    copy.setFormType(KorviDataForm::Form);
    copy.setOnlyParticipantsPermittedToSubmitPresence(false);
    QCOMPARE(original.formType(), KorviDataForm::Submit);
    QCOMPARE(original.onlyParticipantsPermittedToSubmitPresence(), std::optional<bool>(true));
}

void tst_Mix::infoItem()
{
    KorviMixInfoItem item;
    // As with the configuration item, no form type means no payload.
    QCOMPARE(writtenForm(item), QStringList {u"no payload"_s});
    item.setFormType(KorviDataForm::Submit);
    item.setName(u"Witches"_s);
    QCOMPARE(writtenForm(item),
             (QStringList {u"x submit"_s, u"FORM_TYPE (hidden): urn:xmpp:mix:core:1"_s,
                           u"Name (text-single): Witches"_s}));
    item.setDescription(u""_s);
    item.setContactJids({u"greymalkin@shakespeare.example"_s, u"hecate@shakespeare.example"_s});
    // The contact list is filled before parse, so that an entry left over would be seen in the
    // result.
    const auto read = [] (const QDomElement &element) {
        KorviMixInfoItem parsed;
        parsed.setContactJids({u"old@example"_s});
        parsed.parse(element);
        return parsed;
    };
    const auto roundTrip = read(KorviTest::writtenPubSubItem(item));
    QCOMPARE(roundTrip.formType(), KorviDataForm::Submit);
    QCOMPARE(roundTrip.name(), u"Witches"_s);
    // An empty field stays a field.
    QVERIFY(roundTrip.description().isEmpty() && !roundTrip.description().isNull());
    QCOMPARE(roundTrip.contactJids(), item.contactJids());

    // Reading resets what the form does not carry.
    const auto withoutContacts = read(KorviTest::xmlToDom(formItem(
        u"urn:xmpp:mix:core:1"_s, u"<field var='Name'><value>N</value></field>"
                                  "<field var='Name'><value>M</value></field>"_s)));
    QVERIFY(withoutContacts.contactJids().isEmpty());
    // Of two Name fields the last one counts, so N is lost.
    QCOMPARE(withoutContacts.name(), u"M"_s);
    // The form's type is read along with its fields; formItem writes "result" unless told
    // otherwise.
    QCOMPARE(withoutContacts.formType(), KorviDataForm::Result);
}

void tst_Mix::participantItem_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("nick");
    QTest::addColumn<QString>("jid");

    QTest::newRow("children")
        << u"<item id='p1'><participant xmlns='urn:xmpp:mix:core:1'><nick>thirdwitch</nick>"
           "<jid>hag66@shakespeare.example</jid></participant></item>"_s
        << u"thirdwitch"_s << u"hag66@shakespeare.example"_s;
    // ejabberd uses the older core namespace and puts the nick and the JID into attributes. Both
    // have to be read just like the child elements.
    QTest::newRow("attributes, as ejabberd writes them")
        << u"<item id='p1'><participant xmlns='urn:xmpp:mix:core:0' nick='thirdwitch' "
           "jid='alice@localhost'/></item>"_s
        << u"thirdwitch"_s << u"alice@localhost"_s;
    // The nick is given twice, and the child's b is taken over the attribute's a. There is no JID
    // in either place, so it stays empty.
    QTest::newRow("children win over attributes")
        << u"<item id='p1'><participant xmlns='urn:xmpp:mix:core:1' nick='a'><nick>b</nick>"
           "</participant></item>"_s
        << u"b"_s << QString();
    // parse checks neither the namespace of the payload nor that of its children. The namespace
    // counts in isItem, as itemRecognition shows.
    QTest::newRow("payload of another namespace")
        << u"<item id='p1'><participant xmlns='urn:example'><nick xmlns='urn:x'>n</nick>"
           "<jid>j@x</jid></participant></item>"_s
        << u"n"_s << u"j@x"_s;
    QTest::newRow("no payload") << u"<item id='p1'/>"_s << QString() << QString();
}

void tst_Mix::participantItem()
{
    QFETCH(QString, item);
    QFETCH(QString, nick);
    QFETCH(QString, jid);

    const auto parsed = parsedItem<KorviMixParticipantItem>(item);
    QCOMPARE(parsed.id(), u"p1"_s);
    QCOMPARE(parsed.nick(), nick);
    QCOMPARE(parsed.jid(), jid);

    // Written with children in the current namespace, the empty ones left out.
    const auto written = KorviTest::writtenPubSubItem(parsed);
    QCOMPARE(written.attribute(u"id"_s), u"p1"_s);
    const auto payload = written.firstChildElement();
    QCOMPARE(payload.tagName(), u"participant"_s);
    QCOMPARE(payload.namespaceURI(), u"urn:xmpp:mix:core:1"_s);
    QStringList children = KorviTest::childTagNames(payload);
    // Built from what was read: jid before nick, and no entry for an empty field. The item without
    // payload is therefore written with a participant element that has no children.
    QStringList expected;
    if (!jid.isEmpty()) {
        expected.append(u"jid"_s);
    }
    if (!nick.isEmpty()) {
        expected.append(u"nick"_s);
    }
    QCOMPARE(children, expected);
    // Values that were read from attributes are written as children, so none may be left as an
    // attribute.
    QVERIFY(payload.attributes().isEmpty());
}

void tst_Mix::itemRecognition_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("config");
    QTest::addColumn<bool>("info");
    QTest::addColumn<bool>("participant");

    const auto field = u"<field var='Name'><value>x</value></field>"_s;
    // An item without payload fits all three types, so isItem alone cannot tell them apart; in the
    // notification tests the node's name does.
    QTest::newRow("empty item") << u"<item id='x'/>"_s << true << true << true;
    // FORM_TYPE separates the two form items: the admin name stands for a configuration and the
    // core name for an information item. The other field is the same in both rows.
    QTest::newRow("admin form") << formItem(u"urn:xmpp:mix:admin:0"_s, field) << true << false
                                << false;
    QTest::newRow("core form") << formItem(u"urn:xmpp:mix:core:1"_s, field) << false << true
                               << false;
    // Without FORM_TYPE nothing says what the form is about, so no type accepts it.
    QTest::newRow("form without FORM_TYPE")
        << u"<item><x xmlns='jabber:x:data' type='result'>%1</x></item>"_s.arg(field) << false
        << false << false;
    // FORM_TYPE is searched for among the fields and may stand behind others.
    QTest::newRow("FORM_TYPE not first")
        << u"<item><x xmlns='jabber:x:data' type='result'>%1<field var='FORM_TYPE'>"
           "<value>urn:xmpp:mix:core:1</value></field></x></item>"_s.arg(field)
        << false << true << false;
    // The right FORM_TYPE does not help when the element around it is not in the data form
    // namespace.
    QTest::newRow("form in another namespace")
        << u"<item><x xmlns='urn:example'><field var='FORM_TYPE'><value>urn:xmpp:mix:admin:0"
           "</value></field></x></item>"_s
        << false << false << false;
    QTest::newRow("participant")
        << u"<item><participant xmlns='urn:xmpp:mix:core:1'/></item>"_s << false << false << true;
    QTest::newRow("participant of ejabberd")
        << u"<item><participant xmlns='urn:xmpp:mix:core:0' nick='n'/></item>"_s << false
        << false << true;
    // The core namespaces ending in 1 and 0 are accepted and the one ending in 2 is not, so the
    // ending is compared and not skipped.
    QTest::newRow("participant in another namespace")
        << u"<item><participant xmlns='urn:xmpp:mix:core:2'/></item>"_s << false << false
        << false;
    // A retract element also has an id and no payload, but the tag has to be item.
    QTest::newRow("not an item") << u"<retract id='x'/>"_s << false << false << false;
}

void tst_Mix::itemRecognition()
{
    QFETCH(QString, item);
    QFETCH(bool, config);
    QFETCH(bool, info);
    QFETCH(bool, participant);

    // All three types are asked about the same element, so a row also shows which of them have to
    // refuse it.
    const auto element = KorviTest::xmlToDom(item);
    QCOMPARE(KorviMixConfigItem::isItem(element), config);
    QCOMPARE(KorviMixInfoItem::isItem(element), info);
    QCOMPARE(KorviMixParticipantItem::isItem(element), participant);
}

void tst_Mix::mixIqWrite_data()
{
    QTest::addColumn<KorviMixIq>("iq");
    QTest::addColumn<QString>("payload");

    // Sets nothing but the IQ type and the action. The rows add the fields they are about, so what
    // else is written comes from the action alone.
    const auto make = [](KorviMixIq::Type action, KorviIq::Type type) {
        KorviMixIq iq;
        iq.setType(type);
        iq.setActionType(action);
        return iq;
    };

    // Without an action there is no element to write, even in a Set.
    QTest::newRow("no action") << make(KorviMixIq::None, KorviIq::Set) << u"none"_s;
    {
        // The channel goes on the wrapper, while the nick and the nodes go into the join inside
        // it. The nodes are written in flag order, messages before presence, although they are set
        // the other way round. The participant id is set here but must not appear, as a request
        // does not carry it.
        auto iq = make(KorviMixIq::ClientJoin, KorviIq::Set);
        iq.setChannelJid(u"coven@mix.example"_s);
        iq.setNick(u"thirdwitch"_s);
        iq.setSubscriptions(Node::Presence | Node::Messages);
        iq.setParticipantId(u"123456"_s);
        QTest::newRow("join through the own server")
            << iq
            << canonical(u"<client-join xmlns='urn:xmpp:mix:pam:2' channel='coven@mix.example'>"
                         "<join xmlns='urn:xmpp:mix:core:1'>"
                         "<subscribe node='urn:xmpp:mix:nodes:messages'/>"
                         "<subscribe node='urn:xmpp:mix:nodes:presence'/>"
                         "<nick>thirdwitch</nick></join></client-join>"_s);
    }
    {
        // In an answer it is the other way round: the id is written, and the channel is left out
        // although it is set.
        auto iq = make(KorviMixIq::ClientJoin, KorviIq::Result);
        iq.setChannelJid(u"coven@mix.example"_s);
        iq.setParticipantId(u"123456"_s);
        QTest::newRow("join answer: id, no channel")
            << iq
            << canonical(u"<client-join xmlns='urn:xmpp:mix:pam:2'><join "
                         "xmlns='urn:xmpp:mix:core:1' id='123456'/></client-join>"_s);
    }
    // A Set writes the channel attribute even when the channel is empty. The Get in the next row
    // leaves it out.
    QTest::newRow("leave with an empty channel")
        << make(KorviMixIq::ClientLeave, KorviIq::Set)
        << canonical(u"<client-leave xmlns='urn:xmpp:mix:pam:2' channel=''><leave "
                     "xmlns='urn:xmpp:mix:core:1'/></client-leave>"_s);
    QTest::newRow("leave get") << make(KorviMixIq::ClientLeave, KorviIq::Get)
                               << canonical(u"<client-leave xmlns='urn:xmpp:mix:pam:2'><leave "
                                            "xmlns='urn:xmpp:mix:core:1'/></client-leave>"_s);
    {
        // A direct join is written without the wrapper. The invitation follows the nick and keeps
        // its own namespace.
        auto iq = make(KorviMixIq::Join, KorviIq::Set);
        iq.setNick(u"n"_s);
        KorviMixInvitation invitation;
        invitation.setChannelJid(u"coven@mix.example"_s);
        invitation.setToken(u"ABCDEF"_s);
        iq.setInvitation(invitation);
        QTest::newRow("direct join with invitation")
            << iq
            << canonical(u"<join xmlns='urn:xmpp:mix:core:1'><nick>n</nick><invitation "
                         "xmlns='urn:xmpp:mix:misc:0'><channel>coven@mix.example</channel>"
                         "<token>ABCDEF</token></invitation></join>"_s);
    }
    // These five are written alike: the action's name is the tag, and the channel id is an
    // attribute. The name serves both as the row's name and as the expected tag, so it has to be
    // spelt as in the XML.
    const QList<std::pair<const char *, KorviMixIq::Type>> coreActions = {
        {"leave", KorviMixIq::Leave},
        {"update-subscription", KorviMixIq::UpdateSubscription},
        {"setnick", KorviMixIq::SetNick},
        {"create", KorviMixIq::Create},
        {"destroy", KorviMixIq::Destroy},
    };
    for (const auto &[name, action] : coreActions) {
        auto iq = make(action, KorviIq::Set);
        // For the core actions the channel attribute holds the channel id; on the wrappers it
        // holds the channel's JID.
        iq.setChannelId(u"coven"_s);
        QTest::newRow(name) << iq
                            << canonical(u"<%1 xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s.arg(
                                   QString::fromLatin1(name)));
    }
    // A missing channel id leaves the attribute out, unlike the channel of a client-leave Set,
    // which is written empty.
    QTest::newRow("create without id")
        << make(KorviMixIq::Create, KorviIq::Set)
        << canonical(u"<create xmlns='urn:xmpp:mix:core:1'/>"_s);
}

void tst_Mix::mixIqWrite()
{
    QFETCH(KorviMixIq, iq);
    QFETCH(QString, payload);
    QCOMPARE(writtenPayloadText(iq), payload);
}

void tst_Mix::mixIqParse_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("description");

    // The IQ read into has earlier values: what the payload does not name stays.
    QTest::newRow("join answer through the own server")
        << u"<client-join xmlns='urn:xmpp:mix:pam:2' channel='coven@mix.example'><join "
           "xmlns='urn:xmpp:mix:core:1' id='123456'><subscribe node='urn:xmpp:mix:nodes:messages'/>"
           "<subscribe node='urn:xmpp:mix:nodes:unknown'/><subscribe "
           "node='urn:xmpp:mix:nodes:info'/><nick>thirdwitch</nick></join></client-join>"_s
        << u"action=1 id=123456 channelId=old channelJid=coven@mix.example nick=thirdwitch "
           "nodes=urn:xmpp:mix:nodes:info,urn:xmpp:mix:nodes:messages invitation=none"_s;
    // The inner element is not a MIX one and is passed over. Just the wrapper's channel replaces
    // the old value; the id, nick, nodes and invitation stay as they were.
    QTest::newRow("wrapper around a foreign element")
        << u"<client-join xmlns='urn:xmpp:mix:pam:2' channel='coven@mix.example'><join "
           "xmlns='urn:example' id='1'><nick>x</nick></join></client-join>"_s
        << u"action=1 id=old channelId=old channelJid=coven@mix.example nick=old "
           "nodes=urn:xmpp:mix:nodes:presence invitation=token:old"_s;
    // The jid attribute joins the participant id and the channel with "#". The part before it
    // becomes the id and the part behind it the channel's JID.
    QTest::newRow("wrapper in the core namespace, id only in jid")
        << u"<client-join xmlns='urn:xmpp:mix:core:1'><join "
           "jid='78db16b839009d405ed6#coven@mix.localhost'><nick>thirdwitch</nick>"
           "<subscribe node='urn:xmpp:mix:nodes:messages'/></join></client-join>"_s
        << u"action=1 id=78db16b839009d405ed6 channelId=old channelJid=coven@mix.localhost "
           "nick=thirdwitch nodes=urn:xmpp:mix:nodes:messages invitation=none"_s;
    QTest::newRow("jid with two separators and an id")
        << u"<join xmlns='urn:xmpp:mix:core:1' id='p' jid='a#b#coven@mix.example'/>"_s
        << u"action=3 id=p channelId=old channelJid=coven@mix.example nick= nodes= "
           "invitation=none"_s;
    // Without an id attribute all that stands before the last "#" is the participant id, here a#b.
    QTest::newRow("jid with two separators")
        << u"<join xmlns='urn:xmpp:mix:core:1' jid='a#b#coven@mix.example'/>"_s
        << u"action=3 id=a#b channelId=old channelJid=coven@mix.example nick= nodes= "
           "invitation=none"_s;
    // With no "#" the value is the channel alone, and the old participant id stays. Nick, nodes
    // and invitation are cleared all the same, because a core element sets them even when it has
    // none.
    QTest::newRow("jid without separator")
        << u"<join xmlns='urn:xmpp:mix:core:1' jid='coven@mix.example'/>"_s
        << u"action=3 id=old channelId=old channelJid=coven@mix.example nick= nodes= "
           "invitation=none"_s;
    // The nick is read whatever its namespace, and an invitation is read for setnick as well as
    // for a join. The new token T replaces the old one.
    QTest::newRow("nick in a foreign namespace, invitation")
        << u"<setnick xmlns='urn:xmpp:mix:core:1'><nick xmlns='urn:x'>n</nick><invitation "
           "xmlns='urn:xmpp:mix:misc:0'><token>T</token></invitation></setnick>"_s
        << u"action=6 id=old channelId=old channelJid=old@mix.example nick=n nodes= "
           "invitation=token:T"_s;
    // The channel attribute of a core element is the channel's id and not its JID, so the old JID
    // stays next to the new id.
    QTest::newRow("create answer")
        << u"<create xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s
        << u"action=7 id=old channelId=coven channelJid=old@mix.example nick= nodes= "
           "invitation=none"_s;
    // The unknown name gives action 0, but the element is read otherwise: the channel id is taken,
    // and the nick, the nodes and the invitation are cleared.
    QTest::newRow("unknown action")
        << u"<frobnicate xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s
        << u"action=0 id=old channelId=coven channelJid=old@mix.example nick= nodes= "
           "invitation=none"_s;
    // Without a payload the action alone is reset, and all the other values stay.
    QTest::newRow("no payload")
        << QString()
        << u"action=0 id=old channelId=old channelJid=old@mix.example nick=old "
           "nodes=urn:xmpp:mix:nodes:presence invitation=token:old"_s;
}

void tst_Mix::mixIqParse()
{
    QFETCH(QString, payload);
    QFETCH(QString, description);

    KorviMixIq iq;
    // No row expects this action, so it would show up if parse left it in place.
    iq.setActionType(KorviMixIq::Destroy);
    iq.setParticipantId(u"old"_s);
    iq.setChannelId(u"old"_s);
    iq.setChannelJid(u"old@mix.example"_s);
    iq.setNick(u"old"_s);
    iq.setSubscriptions(Node::Presence);
    KorviMixInvitation invitation;
    invitation.setToken(u"old"_s);
    iq.setInvitation(invitation);
    iq.parse(KorviTest::xmlToDom(iqAround(payload)));
    QCOMPARE(describe(iq), description);
    // The attributes of the IQ itself are read too, in the row without payload as well as in the
    // others.
    QCOMPARE(iq.type(), KorviIq::Result);
    QCOMPARE(iq.from(), u"coven@mix.example"_s);
}

void tst_Mix::mixIqJid_data()
{
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("participantId");
    QTest::addColumn<QString>("channelJid");
    QTest::addColumn<QString>("combined");

    // The text is split into the id and the channel, and jid() joins them back to the same text.
    QTest::newRow("one separator") << u"123#coven@mix.example"_s << u"123"_s
                                   << u"coven@mix.example"_s << u"123#coven@mix.example"_s;
    // The id keeps its old value, so jid() now pairs old with the new channel.
    QTest::newRow("no separator: only the channel")
        << u"coven@mix.example"_s << u"old"_s << u"coven@mix.example"_s
        << u"old#coven@mix.example"_s;
    // setJid ignores such a text as a whole, while parse splits a jid attribute of this kind at
    // its last "#".
    QTest::newRow("two separators: nothing changes")
        << u"a#b#c"_s << u"old"_s << u"old@mix.example"_s << u"old#old@mix.example"_s;
    // The empty part before "#" replaces the old id. jid() then gives the channel alone, with no
    // "#" in front.
    QTest::newRow("empty participant") << u"#coven@mix.example"_s << QString()
                                       << u"coven@mix.example"_s << u"coven@mix.example"_s;
    // Without a channel there is no combined JID, even though the id is known.
    QTest::newRow("empty channel") << u"123#"_s << u"123"_s << QString() << QString();
}

void tst_Mix::mixIqJid()
{
    QFETCH(QString, jid);
    QFETCH(QString, participantId);
    QFETCH(QString, channelJid);
    QFETCH(QString, combined);

    KorviMixIq iq;
    // Both parts start out as old, so that the rows can show which of them setJid leaves alone.
    iq.setParticipantId(u"old"_s);
    iq.setChannelJid(u"old@mix.example"_s);
    iq.setJid(jid);
    QCOMPARE(iq.participantId(), participantId);
    QCOMPARE(iq.channelJid(), channelJid);
    QCOMPARE(iq.jid(), combined);
    // QCOMPARE takes a null and an empty string as equal, so being null needs a check of its own.
    if (combined.isEmpty()) {
        QVERIFY(iq.jid().isNull());
    }
}

void tst_Mix::mixIqNodes()
{
    KorviMixIq iq;
    // setNodes has to replace this flag and not add to it, so it must be gone below.
    iq.setSubscriptions(Node::Messages);
    // Of the three names just the information node is taken. The first is unknown, and the last is
    // in capitals, which do not match.
    iq.setNodes({u"urn:xmpp:mix:nodes:unknown"_s, u"urn:xmpp:mix:nodes:info"_s,
                 u"URN:XMPP:MIX:NODES:PRESENCE"_s});
    QCOMPARE(iq.subscriptions(), Nodes(Node::Information));
    // 0x3ff is 1023, the sum of the ten flags from 1 to 512. Each flag gives one name, in the
    // order of the flags, so a reordered enum would change this list.
    iq.setSubscriptions(Nodes(0x3ff));
    QCOMPARE(iq.nodes(),
             (QList<QString> {u"urn:xmpp:mix:nodes:allowed"_s, u"urn:xmpp:avatar:data"_s,
                              u"urn:xmpp:avatar:metadata"_s, u"urn:xmpp:mix:nodes:banned"_s,
                              u"urn:xmpp:mix:nodes:config"_s, u"urn:xmpp:mix:nodes:info"_s,
                              u"urn:xmpp:mix:nodes:jidmap"_s, u"urn:xmpp:mix:nodes:messages"_s,
                              u"urn:xmpp:mix:nodes:participants"_s,
                              u"urn:xmpp:mix:nodes:presence"_s}));
    iq.setNodes({});
    QCOMPARE(iq.subscriptions(), Nodes());
}

void tst_Mix::mixIqRecognition_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("recognised");

    QTest::newRow("update-subscription")
        << u"<update-subscription xmlns='urn:xmpp:mix:core:1'/>"_s << true;
    QTest::newRow("destroy") << u"<destroy xmlns='urn:xmpp:mix:core:1' channel='coven'/>"_s
                             << true;
    QTest::newRow("own server wrapper") << u"<client-join xmlns='urn:xmpp:mix:pam:2'/>"_s << true;
    // ejabberd writes its join answer like this, so the wrappers are accepted in the core
    // namespace as well as in their own.
    QTest::newRow("own server wrapper in the core namespace")
        << u"<client-leave xmlns='urn:xmpp:mix:core:1'/>"_s << true;
    // Read as no action, they would be written back without their payload.
    QTest::newRow("unknown core action")
        << u"<frobnicate xmlns='urn:xmpp:mix:core:1'><nick>x</nick></frobnicate>"_s << false;
    QTest::newRow("unknown own server action") << u"<client-x xmlns='urn:xmpp:mix:pam:2'/>"_s
                                               << false;
    // The reverse does not hold: a plain join is refused in the namespace of the wrappers.
    QTest::newRow("core action in the own server namespace")
        << u"<join xmlns='urn:xmpp:mix:pam:2'/>"_s << false;
    // The first child decides; a MIX element behind another one is not found.
    QTest::newRow("MIX element not first")
        << u"<query xmlns='urn:example'/><join xmlns='urn:xmpp:mix:core:1'/>"_s << false;
    // Participant items are accepted in this older namespace, but IQs are not.
    QTest::newRow("older core namespace") << u"<join xmlns='urn:xmpp:mix:core:0'/>"_s << false;
    QTest::newRow("no payload") << QString() << false;
}

void tst_Mix::mixIqRecognition()
{
    QFETCH(QString, payload);
    QFETCH(bool, recognised);
    QCOMPARE(KorviMixIq::isMixIq(KorviTest::xmlToDom(iqAround(payload))), recognised);
}

void tst_Mix::invitationIqs()
{
    KorviMixInvitationRequestIq request;
    // A new request is already a Get, so the caller does not have to set the type.
    QCOMPARE(request.type(), KorviIq::Get);
    // The invitee element is written even before a JID is set, unlike the elements of an
    // invitation, which are left out when empty.
    QCOMPARE(writtenPayloadText(request),
             canonical(u"<invite xmlns='urn:xmpp:mix:misc:0'><invitee/></invite>"_s));
    request.setInviteeJid(u"cat@shakespeare.example"_s);
    // The whole IQ is written and read again, so the writer and the reader are checked against
    // each other.
    const auto requestRead = parsedIq<KorviMixInvitationRequestIq>(
        QString::fromUtf8(Korvi::Private::serializeXml(request)));
    QCOMPARE(requestRead.inviteeJid(), u"cat@shakespeare.example"_s);

    KorviMixInvitationResponseIq response;
    // The response writes an invitation element even when none was set; it then has no children.
    QCOMPARE(writtenPayloadText(response),
             canonical(u"<invite xmlns='urn:xmpp:mix:misc:0'><invitation "
                       "xmlns='urn:xmpp:mix:misc:0'/></invite>"_s));
    KorviMixInvitation invitation;
    invitation.setInviterJid(u"hag66@shakespeare.example"_s);
    invitation.setToken(u"ABCDEF"_s);
    response.setInvitation(invitation);
    const auto responseRead = parsedIq<KorviMixInvitationResponseIq>(
        QString::fromUtf8(Korvi::Private::serializeXml(response)));
    QCOMPARE(responseRead.invitation().inviterJid(), u"hag66@shakespeare.example"_s);
    QCOMPARE(responseRead.invitation().token(), u"ABCDEF"_s);

    // An answer without invitation reads as an empty one, also into an IQ that held one.
    auto empty = responseRead;
    empty.parse(KorviTest::xmlToDom(iqAround(u"<invite xmlns='urn:xmpp:mix:misc:0'/>"_s)));
    QVERIFY(empty.invitation().inviterJid().isEmpty());
    QVERIFY(empty.invitation().token().isEmpty());
}

void tst_Mix::invitationIqRecognition_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("recognised");

    QTest::newRow("invite") << u"<invite xmlns='urn:xmpp:mix:misc:0'/>"_s << true;
    // The invite may stand behind other children, whereas isMixIq looks at the first child alone.
    QTest::newRow("after another element")
        << u"<query xmlns='urn:example'/><invite xmlns='urn:xmpp:mix:misc:0'/>"_s << true;
    // The first child named invite decides. Its namespace is wrong, and the right one behind it is
    // no longer looked at.
    QTest::newRow("first invite in another namespace")
        << u"<invite xmlns='urn:example'/><invite xmlns='urn:xmpp:mix:misc:0'/>"_s << false;
    // An invitation is what an invite contains; on its own it does not make an invitation IQ.
    QTest::newRow("no invite") << u"<invitation xmlns='urn:xmpp:mix:misc:0'/>"_s << false;
}

void tst_Mix::invitationIqRecognition()
{
    QFETCH(QString, payload);
    QFETCH(bool, recognised);
    const auto element = KorviTest::xmlToDom(iqAround(payload));
    // Request and response use the same element, so both checks give the same verdict in every row
    // and cannot tell the two apart.
    QCOMPARE(KorviMixInvitationRequestIq::isMixInvitationRequestIq(element), recognised);
    QCOMPARE(KorviMixInvitationResponseIq::isMixInvitationResponseIq(element), recognised);
}

void tst_Mix::subscriptionUpdate_data()
{
    QTest::addColumn<Nodes>("additions");
    QTest::addColumn<Nodes>("removals");
    QTest::addColumn<QString>("payload");

    // The removals are given as presence and participants but written with participants first, in
    // the order of the flags.
    QTest::newRow("additions before removals, each in flag order")
        << Nodes(Node::Messages) << (Node::Presence | Node::Participants)
        << canonical(u"<update-subscription xmlns='urn:xmpp:mix:core:1'>"
                     "<subscribe node='urn:xmpp:mix:nodes:messages'/>"
                     "<unsubscribe node='urn:xmpp:mix:nodes:participants'/>"
                     "<unsubscribe node='urn:xmpp:mix:nodes:presence'/></update-subscription>"_s);
    // With nothing to change the element is still written, without children.
    QTest::newRow("nothing") << Nodes() << Nodes()
                             << canonical(u"<update-subscription xmlns='urn:xmpp:mix:core:1'/>"_s);
}

void tst_Mix::subscriptionUpdate()
{
    QFETCH(Nodes, additions);
    QFETCH(Nodes, removals);
    QFETCH(QString, payload);

    KorviMixSubscriptionUpdateIq iq;
    iq.setType(KorviIq::Set);
    iq.setAdditions(additions);
    iq.setRemovals(removals);
    QCOMPARE(writtenPayloadText(iq), payload);

    // Reading replaces both lists.
    KorviMixSubscriptionUpdateIq read;
    // No row uses the jidmap node, so it could only appear in the result as a value left over from
    // here.
    read.setAdditions(Node::JidMap);
    read.setRemovals(Node::JidMap);
    read.parse(KorviTest::xmlToDom(QString::fromUtf8(Korvi::Private::serializeXml(iq))));
    QCOMPARE(read.additions(), additions);
    QCOMPARE(read.removals(), removals);
    QVERIFY(KorviMixSubscriptionUpdateIq::isMixSubscriptionUpdateIq(
        KorviTest::xmlToDom(QString::fromUtf8(Korvi::Private::serializeXml(iq)))));
    // The same element in the older core namespace is refused, as with the other MIX IQs.
    QVERIFY(!KorviMixSubscriptionUpdateIq::isMixSubscriptionUpdateIq(KorviTest::xmlToDom(
        iqAround(u"<update-subscription xmlns='urn:xmpp:mix:core:0'/>"_s))));

    // Unknown names and children of another namespace are passed over.
    read.parse(KorviTest::xmlToDom(iqAround(
        u"<update-subscription xmlns='urn:xmpp:mix:core:1'><subscribe node='urn:xmpp:mix:nodes:x'/>"
        "<subscribe xmlns='urn:x' node='urn:xmpp:mix:nodes:jidmap'/><unsubscribe "
        "node='urn:xmpp:mix:nodes:info'/></update-subscription>"_s)));
    // The additions are empty for two reasons: x is not a known node, and the jidmap child is in
    // another namespace. The removal shows that a bad entry does not stop the reading of the rest.
    QCOMPARE(read.additions(), Nodes());
    QCOMPARE(read.removals(), Nodes(Node::Information));
}

void tst_Mix::ejabberdAnswers_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("recognised");
    QTest::addColumn<QString>("description");

    // The join answer names the participant only inside "jid", in the core namespace.
    QTest::newRow("join") << u"join-answer.xml"_s << true
                          << u"action=1 id=8c3fdda25ae954d0af4c channelId= "
                             "channelJid=witches@mix.localhost nick=firstwitch "
                             "nodes=urn:xmpp:mix:nodes:messages,urn:xmpp:mix:nodes:participants "
                             "invitation=none"_s;
    // isMixIq refuses the older namespace, yet parse still reads the wrapper's name and gives
    // action 2. The check and the reader are separate, so a caller that skips the check gets this
    // result.
    QTest::newRow("leave, in the older namespaces")
        << u"leave-answer.xml"_s << false
        << u"action=2 id= channelId= channelJid= nick= nodes= invitation=none"_s;
    QTest::newRow("create") << u"create-answer.xml"_s << true
                            << u"action=7 id= channelId=coven channelJid= nick= nodes= "
                               "invitation=none"_s;
    // The answer is where a caller learns an id that it did not choose itself. The id is kept as
    // text, digits or not.
    QTest::newRow("create with a made-up id")
        << u"create-generated-answer.xml"_s << true
        << u"action=7 id= channelId=6476157593105519796 channelJid= nick= nodes= "
           "invitation=none"_s;
    QTest::newRow("setnick") << u"setnick-answer.xml"_s << true
                             << u"action=6 id= channelId= channelJid= nick=thirdwitch nodes= "
                                "invitation=none"_s;
}

void tst_Mix::ejabberdAnswers()
{
    QFETCH(QString, file);
    QFETCH(bool, recognised);
    QFETCH(QString, description);

    // The recorded files hold whole IQs, so they are read as they are and not wrapped with
    // iqAround.
    const auto element = KorviTest::xmlToDom(QString::fromUtf8(KorviTest::readData(u"mix/"_s + file)));
    QCOMPARE(KorviMixIq::isMixIq(element), recognised);
    // A new IQ has no earlier values, so a field that the answer lacks shows as empty and not as
    // old.
    KorviMixIq iq;
    iq.parse(element);
    QCOMPARE(describe(iq), description);
}

void tst_Mix::ejabberdNotifications()
{
    using Event = KorviPubSubEvent<KorviMixParticipantItem>;
    // Takes a recorded notification from the mix directory of the test data.
    const auto read = [](const QString &file) {
        return KorviTest::xmlToDom(QString::fromUtf8(KorviTest::readData(u"mix/"_s + file)));
    };

    const auto joined = read(u"participants-event.xml"_s);
    QVERIFY(Event::isPubSubEvent(joined));
    Event event;
    event.parse(joined);
    QCOMPARE(event.eventType(), KorviPubSubEventBase::EventType::Items);
    // The size is checked before first() is called, which needs a list that is not empty.
    QCOMPARE(event.items().size(), 1);
    // The same id comes back in the retraction below. It is what links someone who leaves to the
    // participant who joined.
    QCOMPARE(event.items().first().id(), u"a79842ee98076c3c319f"_s);
    QCOMPARE(event.items().first().nick(), u"secondwitch"_s);
    // ejabberd's items are in the older form, so this also checks that an event reads its items
    // with the participant parser.
    QCOMPARE(event.items().first().jid(), u"bob@localhost"_s);

    const auto left = read(u"participants-retract-event.xml"_s);
    QVERIFY(Event::isPubSubEvent(left));
    Event retraction;
    retraction.parse(left);
    QCOMPARE(retraction.eventType(), KorviPubSubEventBase::EventType::Retract);
    // A retraction names the id and nothing else, so a caller that wants to show who left has to
    // remember the nick from the earlier notification.
    QCOMPARE(retraction.retractIds(), QList<QString> {u"a79842ee98076c3c319f"_s});
}

// No connection is made in these tests, and a core application without a GUI is enough to run
// them.
QTEST_GUILESS_MAIN(tst_Mix)
#include "tst_mix.moc"
