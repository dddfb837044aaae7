// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixconfigitem.h"

#include "korvidataformbase.h"
#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvimixconfigitem_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include <algorithm>
#include <array>
#include <utility>

using namespace Qt::Literals::StringLiterals;
using Node = KorviMixConfigItem::Node;
using Role = KorviMixConfigItem::Role;
using FieldType = KorviDataForm::Field::Type;

// Turns the configuration form of a MIX channel into typed values and back, and maps node flags to
// node names. Reading runs from parsePayload through reset to parseForm, which sorts each field
// into a member or, by its position in a name table, into an array slot. Writing starts in
// serializePayload, and serializeForm walks the same tables. The data sits in a private object
// that copies of an item share until one of them is changed. The free functions after the private
// class also serve the information item.
template<> struct Korvi::Private::EnumTable<Node>
{
    static constexpr auto rows = enumRows<Node>({
        {Node::AllowedJids, u"urn:xmpp:mix:nodes:allowed"},
        {Node::AvatarData, u"urn:xmpp:avatar:data"},
        {Node::AvatarMetadata, u"urn:xmpp:avatar:metadata"},
        {Node::BannedJids, u"urn:xmpp:mix:nodes:banned"},
        {Node::Configuration, u"urn:xmpp:mix:nodes:config"},
        {Node::Information, u"urn:xmpp:mix:nodes:info"},
        {Node::JidMap, u"urn:xmpp:mix:nodes:jidmap"},
        {Node::Messages, u"urn:xmpp:mix:nodes:messages"},
        {Node::Participants, u"urn:xmpp:mix:nodes:participants"},
        {Node::Presence, u"urn:xmpp:mix:nodes:presence"},
    });
};

// Used in both directions by parseForm and serializeForm. A specialisation has to be declared
// before its first use, so it stands above the private class.
template<> struct Korvi::Private::EnumTable<Role>
{
    static constexpr auto rows = enumRows<Role>({
        {Role::Owner, u"owners"},
        {Role::Administrator, u"admins"},
        {Role::Participant, u"participants"},
        {Role::Allowed, u"allowed"},
        {Role::Anyone, u"anyone"},
        {Role::Nobody, u"nobody"},
    });
};

namespace {

constexpr QStringView AdminFormType = u"urn:xmpp:mix:admin:0";

// The values of "Nodes Present", by flag; the two avatar nodes share one, the configuration and
// messages nodes have none.
constexpr std::array<std::pair<Node, QStringView>, 8> NodesPresentValues = {{
    {Node::AllowedJids, u"allowed"},
    {Node::AvatarData, u"avatar"},
    {Node::AvatarMetadata, u"avatar"},
    {Node::BannedJids, u"banned"},
    {Node::Information, u"information"},
    {Node::JidMap, u"jidmap-visible"},
    {Node::Participants, u"participants"},
    {Node::Presence, u"presence"},
}};

constexpr auto LastChangeMadeBy = u"Last Change Made By";
constexpr auto OwnerField = u"Owner";
constexpr auto AdministratorField = u"Administrator";
constexpr auto EndOfLife = u"End of Life";
constexpr auto NodesPresent = u"Nodes Present";
constexpr auto OpenPresence = u"Open Presence";

} // namespace

// QSharedData supplies the reference count for the item's copy-on-write pointer; the form base
// declares the three functions overridden here.
class KorviMixConfigItemPrivate final : public QSharedData, public KorviDataFormBase
{
public:
    // Has to equal the number of names in RoleFields. Raised without a new name, it would leave an
    // empty view at the end, which the loops treat as a field name.
    static constexpr int RoleCount = 10;
    static constexpr int BooleanCount = 6;

    // The role fields and the Boolean fields, in the order they are written.
    static constexpr std::array<QStringView, RoleCount> RoleFields = {
        u"Messages Node Subscription",     u"Administrator Message Retraction Rights",
        u"Presence Node Subscription",     u"Participants Node Subscription",
        u"Information Node Subscription",  u"Information Node Update Rights",
        u"Allowed Node Subscription",      u"Banned Node Subscription",
        u"Configuration Node Access",      u"Avatar Nodes Update Rights",
    };
    static constexpr std::array<QStringView, BooleanCount> BooleanFields = {
        u"Mandatory Nicks",
        u"Participants Must Provide Presence",
        OpenPresence,
        u"User Message Retraction",
        u"Participation Addition by Invitation from Participant",
        u"Private Messages",
    };
    // Each enumerator is the position of its name in RoleFields: ConfigurationRead is 8, and entry
    // 8 is "Configuration Node Access". The form functions go by position and the accessors by
    // enumerator, so both lists have to be reordered together.
    enum RoleIndex {
        MessagesSubscribe,
        MessagesRetract,
        PresenceSubscribe,
        ParticipantsSubscribe,
        InformationSubscribe,
        InformationUpdate,
        AllowedSubscribe,
        BannedSubscribe,
        ConfigurationRead,
        AvatarUpdate,
    };
    enum BooleanIndex {
        NicknameRequired,
        PresenceRequired,
        OnlyParticipantsSubmitPresence,
        OwnMessageRetraction,
        Invitations,
        PrivateMessages,
    };

    KorviDataForm::Type dataFormType = KorviDataForm::None;
    QString lastEditorJid;
    QList<QString> ownerJids;
    QList<QString> administratorJids;
    QDateTime channelDeletion;
    KorviMixConfigItem::Nodes nodes;
    std::array<std::optional<Role>, RoleCount> roles;
    // As the accessors see them: the "Open Presence" entry already negated.
    std::array<std::optional<bool>, BooleanCount> booleans;

    // Returns each member to the state of a new object. parseForm assigns only the fields it
    // meets, so a new member needs a line here too, or it would keep its value from the form
    // parsed before.
    void reset()
    {
        dataFormType = KorviDataForm::None;
        lastEditorJid = QString();
        ownerJids.clear();
        administratorJids.clear();
        channelDeletion = QDateTime();
        nodes = {};
        roles.fill(std::nullopt);
        booleans.fill(std::nullopt);
    }

    QString formType() const override { return AdminFormType.toString(); }

    // Matches each key exactly, first against the single names, then the role table, then the
    // Boolean table; an unknown key falls through every branch. When a key occurs twice, the later
    // field replaces the earlier one. Nothing is cleared up front, so the caller runs reset first.
    void parseForm(const KorviDataForm &form) override
    {
        for (const auto &field : form.fields()) {
            const auto key = field.key();
            const auto value = field.value();
            if (key == LastChangeMadeBy) {
                lastEditorJid = Korvi::Private::presentText(field);
            } else if (key == OwnerField) {
                ownerJids = value.toStringList();
            } else if (key == AdministratorField) {
                administratorJids = value.toStringList();
            } else if (key == EndOfLife) {
                channelDeletion = value.toDateTime();
            } else if (key == NodesPresent) {
                const auto values = value.toStringList();
                nodes = {};
                // Goes through the table, not through the values, so one "avatar" sets both
                // AvatarData and AvatarMetadata (2 | 4 = 6) and unknown values have no effect.
                // Configuration and Messages are not in the table and never come out of a form.
                for (const auto &[node, name] : NodesPresentValues) {
                    if (values.contains(name)) {
                        nodes |= node;
                    }
                }
            } else if (const auto role = std::find(RoleFields.begin(), RoleFields.end(), key);
                       role != RoleFields.end()) {
                // The distance from the table's start is the slot: "Presence Node Subscription" is
                // at 2, which is PresenceSubscribe. A text that names no role leaves the slot
                // empty.
                roles[std::size_t(role - RoleFields.begin())]
                    = Korvi::Private::enumFromString<Role>(value.toString());
            } else if (const auto flag = std::find(BooleanFields.begin(), BooleanFields.end(), key);
                       flag != BooleanFields.end()) {
                // QVariant's conversion: a bool as it is; a text is false when empty, "0" or
                // "false" in any case, else true.
                const bool boolean = value.toBool();
                // An "Open Presence" of true is stored as false in slot 2. serializeForm negates
                // it again, so the two places have to change together.
                booleans[std::size_t(flag - BooleanFields.begin())]
                    = key == OpenPresence ? !boolean : boolean;
            }
        }
    }

    void serializeForm(KorviDataForm &form) const override
    {
        serializeIfNotNull(form, FieldType::JidSingle, LastChangeMadeBy, lastEditorJid);
        serializeIfNotEmpty(form, FieldType::JidMulti, OwnerField, ownerJids);
        serializeIfNotEmpty(form, FieldType::JidMulti, AdministratorField, administratorJids);
        serializeDatetime(form, QString::fromUtf16(EndOfLife), channelDeletion);
        QStringList present;
        for (const auto &[node, name] : NodesPresentValues) {
            if (nodes.testFlag(node)) {
                present.append(name.toString());
            }
        }
        serializeIfNotEmpty(form, FieldType::ListMulti, NodesPresent, present);
        for (int i = 0; i < RoleCount; ++i) {
            if (const auto &role = roles[std::size_t(i)]) {
                serializeValue(form, FieldType::ListSingle, RoleFields[std::size_t(i)].toString(),
                               Korvi::Private::enumToString(*role).toString());
            }
        }
        for (int i = 0; i < BooleanCount; ++i) {
            // Tests the optional, not the bool in it: a stored false is still written, since a
            // policy switched off differs from one not mentioned.
            if (const auto &boolean = booleans[std::size_t(i)]) {
                const auto key = BooleanFields[std::size_t(i)];
                serializeValue(form, FieldType::Boolean, key.toString(),
                               key == OpenPresence ? !*boolean : *boolean);
            }
        }
    }
};

namespace Korvi::Private {

QStringView mixNodeName(Node node)
{
    return enumToString(node);
}

std::optional<Node> mixNodeFromName(QStringView name)
{
    return enumFromString<Node>(name);
}

// Walks the name table, so the table's order decides the result: Messages | Configuration (128 |
// 16 = 144) gives the configuration name first, then the messages name. No flags give an empty
// list.
QList<QString> mixNodeNames(KorviMixConfigItem::Nodes nodes)
{
    QList<QString> names;
    for (const auto &row : EnumTable<Node>::rows) {
        if (nodes.testFlag(row.value)) {
            names.append(row.string.toString());
        }
    }
    return names;
}

KorviMixConfigItem::Nodes mixNodesFromNames(const QList<QString> &names)
{
    KorviMixConfigItem::Nodes nodes;
    for (const auto &name : names) {
        // An unknown name adds nothing and does not fail the call. Flags are combined with OR, so
        // a repeated name changes nothing either.
        if (const auto node = mixNodeFromName(name)) {
            nodes |= *node;
        }
    }
    return nodes;
}

KorviMixConfigItem::Nodes mixNodesOfChildren(const QDomElement &parent, QStringView tagName,
                                             QStringView xmlns)
{
    return mixNodesFromNames(parseSingleAttributeElements(parent, tagName, xmlns, u"node"_s));
}

// Lets the form items tell a field without value from a missing one: null stays reserved for
// missing, and serializeIfNotNull leaves out only that.
QString presentText(const KorviDataForm::Field &field)
{
    auto text = field.value().toString();
    // A field without value is there, and empty: it is written again as such.
    return text.isNull() ? QString(u""_s) : text;
}

bool isMixFormItem(const QDomElement &item, QStringView formType)
{
    if (!KorviPubSubBaseItem::isItem(item)) {
        return false;
    }
    const auto payload = firstChildElement(item);
    // There is no FORM_TYPE to compare here, so such an item matches whatever type is asked for;
    // the configuration and the information item both accept it.
    if (payload.isNull()) {
        return true;
    }
    if (elementXmlTag(payload) != KorviDataForm::XmlTag) {
        return false;
    }
    for (auto field = firstChildElement(payload); !field.isNull();
         field = nextSiblingElement(field)) {
        if (field.attribute(u"var"_s) == u"FORM_TYPE") {
            // The first FORM_TYPE field settles the answer, even when a later one would match. A
            // form without such a field is rejected after the loop.
            return firstChildElement(field, u"value").text() == formType;
        }
    }
    return false;
}

} // namespace Korvi::Private

KorviMixConfigItem::KorviMixConfigItem()
    : d(new KorviMixConfigItemPrivate)
{ }
// The special members are defaulted here because QSharedDataPointer needs the complete private
// class to copy and delete it, and the header only declares that class.
KorviMixConfigItem::KorviMixConfigItem(const KorviMixConfigItem &) = default;
// Leaves the source without a private object: it may be assigned to or destroyed, but its
// accessors must not be called.
KorviMixConfigItem::KorviMixConfigItem(KorviMixConfigItem &&) noexcept = default;
KorviMixConfigItem::~KorviMixConfigItem() = default;
KorviMixConfigItem &KorviMixConfigItem::operator=(const KorviMixConfigItem &) = default;
KorviMixConfigItem &KorviMixConfigItem::operator=(KorviMixConfigItem &&) noexcept = default;

KorviDataForm::Type KorviMixConfigItem::formType() const
{
    return d->dataFormType;
}

void KorviMixConfigItem::setFormType(KorviDataForm::Type formType)
{
    d->dataFormType = formType;
}

QString KorviMixConfigItem::lastEditorJid() const
{
    return d->lastEditorJid;
}

void KorviMixConfigItem::setLastEditorJid(const QString &lastEditorJid)
{
    d->lastEditorJid = lastEditorJid;
}

QList<QString> KorviMixConfigItem::ownerJids() const
{
    return d->ownerJids;
}

void KorviMixConfigItem::setOwnerJids(const QList<QString> &ownerJids)
{
    d->ownerJids = ownerJids;
}

QList<QString> KorviMixConfigItem::administratorJids() const
{
    return d->administratorJids;
}

void KorviMixConfigItem::setAdministratorJids(const QList<QString> &administratorJids)
{
    d->administratorJids = administratorJids;
}

QDateTime KorviMixConfigItem::channelDeletion() const
{
    return d->channelDeletion;
}

void KorviMixConfigItem::setChannelDeletion(const QDateTime &channelDeletion)
{
    d->channelDeletion = channelDeletion;
}

KorviMixConfigItem::Nodes KorviMixConfigItem::nodes() const
{
    return d->nodes;
}

// Keeps flags that the form cannot express: after setting Messages | Presence (128 | 512 = 640),
// nodes() returns both, but writing and reading back leaves just Presence (512).
void KorviMixConfigItem::setNodes(Nodes nodes)
{
    d->nodes = nodes;
}

// Generates a getter and a setter for one slot of the role array. The setter first detaches from
// copies of the item; setting std::nullopt takes the field out of the written form.
#define KORVI_MIX_ROLE_ACCESSORS(getter, setter, index)                                           \
    std::optional<Role> KorviMixConfigItem::getter() const                                       \
    {                                                                                              \
        return d->roles[KorviMixConfigItemPrivate::index];                                        \
    }                                                                                              \
    void KorviMixConfigItem::setter(std::optional<Role> role)                                    \
    {                                                                                              \
        d->roles[KorviMixConfigItemPrivate::index] = role;                                        \
    }

// The third argument alone decides which form field a pair stands for. The compiler accepts any
// enumerator there, so a wrong one would silently expose another field's role.
KORVI_MIX_ROLE_ACCESSORS(messagesSubscribeRole, setMessagesSubscribeRole, MessagesSubscribe)
KORVI_MIX_ROLE_ACCESSORS(messagesRetractRole, setMessagesRetractRole, MessagesRetract)
KORVI_MIX_ROLE_ACCESSORS(presenceSubscribeRole, setPresenceSubscribeRole, PresenceSubscribe)
KORVI_MIX_ROLE_ACCESSORS(participantsSubscribeRole, setParticipantsSubscribeRole,
                         ParticipantsSubscribe)
KORVI_MIX_ROLE_ACCESSORS(informationSubscribeRole, setInformationSubscribeRole,
                         InformationSubscribe)
KORVI_MIX_ROLE_ACCESSORS(informationUpdateRole, setInformationUpdateRole, InformationUpdate)
KORVI_MIX_ROLE_ACCESSORS(allowedJidsSubscribeRole, setAllowedJidsSubscribeRole, AllowedSubscribe)
KORVI_MIX_ROLE_ACCESSORS(bannedJidsSubscribeRole, setBannedJidsSubscribeRole, BannedSubscribe)
KORVI_MIX_ROLE_ACCESSORS(configurationReadRole, setConfigurationReadRole, ConfigurationRead)
KORVI_MIX_ROLE_ACCESSORS(avatarUpdateRole, setAvatarUpdateRole, AvatarUpdate)

#undef KORVI_MIX_ROLE_ACCESSORS

#define KORVI_MIX_BOOLEAN_ACCESSORS(getter, setter, index)                                        \
    std::optional<bool> KorviMixConfigItem::getter() const                                       \
    {                                                                                              \
        return d->booleans[KorviMixConfigItemPrivate::index];                                     \
    }                                                                                              \
    void KorviMixConfigItem::setter(std::optional<bool> value)                                   \
    {                                                                                              \
        d->booleans[KorviMixConfigItemPrivate::index] = value;                                    \
    }

KORVI_MIX_BOOLEAN_ACCESSORS(nicknameRequired, setNicknameRequired, NicknameRequired)
KORVI_MIX_BOOLEAN_ACCESSORS(presenceRequired, setPresenceRequired, PresenceRequired)
KORVI_MIX_BOOLEAN_ACCESSORS(onlyParticipantsPermittedToSubmitPresence,
                            setOnlyParticipantsPermittedToSubmitPresence,
                            OnlyParticipantsSubmitPresence)
KORVI_MIX_BOOLEAN_ACCESSORS(ownMessageRetractionPermitted, setOwnMessageRetractionPermitted,
                            OwnMessageRetraction)
KORVI_MIX_BOOLEAN_ACCESSORS(invitationsPermitted, setInvitationsPermitted, Invitations)
KORVI_MIX_BOOLEAN_ACCESSORS(privateMessagesPermitted, setPrivateMessagesPermitted,
                            PrivateMessages)

#undef KORVI_MIX_BOOLEAN_ACCESSORS

bool KorviMixConfigItem::isItem(const QDomElement &itemElement)
{
    return Korvi::Private::isMixFormItem(itemElement, AdminFormType);
}

void KorviMixConfigItem::parsePayload(const QDomElement &payloadElement)
{
    // Has to come first, since parseForm leaves members alone whose fields are absent. The access
    // also detaches this item from its copies, which keep their old values.
    d->reset();
    KorviDataForm form;
    form.parse(payloadElement);
    d->dataFormType = form.type();
    d->parseForm(form);
}

void KorviMixConfigItem::serializePayload(QXmlStreamWriter *writer) const
{
    auto form = d->toDataForm();
    // serializeForm does not pass on dataFormType, so the type is set on the finished form, before
    // toXml.
    form.setType(d->dataFormType);
    form.toXml(writer);
}
