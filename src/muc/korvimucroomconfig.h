// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataformbase.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <cstdint>
#include <optional>

class KorviMucRoomConfigPrivate;

// The configuration form of a MUC room ("http://jabber.org/protocol/muc#roomconfig"), which a
// room owner fetches, edits and submits: name, description, language, the room's switches
// (public, persistent, members-only, moderated, password-protected), the password, who sees real
// JIDs, private messages, the occupant limit and the owner and admin lists.
//
// Fields it does not know (extended options of a server) are kept in unknownFields() and never
// written back. There is no equality: a property holding a configuration notifies on every write.
class KORVICORE_EXPORT KorviMucRoomConfig : public KorviExtensibleDataFormBase
{
public:
    // Who may see the occupants' real JIDs ("muc#roomconfig_whois").
    enum class WhoCanDiscoverJids {
        Moderators,
        Anyone,
    };

    // Who may send private messages to occupants ("muc#roomconfig_allowpm").
    enum class AllowPrivateMessages {
        Anyone,
        Participants,
        Moderators,
        None,
    };

    KorviMucRoomConfig();
    KorviMucRoomConfig(const KorviMucRoomConfig &);
    KorviMucRoomConfig(KorviMucRoomConfig &&) noexcept;
    ~KorviMucRoomConfig() override;
    KorviMucRoomConfig &operator=(const KorviMucRoomConfig &);
    KorviMucRoomConfig &operator=(KorviMucRoomConfig &&) noexcept;

    // Reads the form's fields; always holds a value. The form's FORM_TYPE is not checked.
    static std::optional<KorviMucRoomConfig> fromDataForm(const KorviDataForm &form);

    QString name() const;
    void setName(const QString &name);

    QString description() const;
    void setDescription(const QString &description);

    // The room's main language.
    QString language() const;
    void setLanguage(const QString &language);

    // Listed in the service's directory of rooms.
    std::optional<bool> isPublic() const;
    void setPublic(std::optional<bool> isPublic);

    // Kept when the last occupant leaves.
    std::optional<bool> isPersistent() const;
    void setPersistent(std::optional<bool> isPersistent);

    std::optional<bool> isMembersOnly() const;
    void setMembersOnly(std::optional<bool> isMembersOnly);

    // Only occupants with voice may speak.
    std::optional<bool> isModerated() const;
    void setModerated(std::optional<bool> isModerated);

    std::optional<bool> isPasswordProtected() const;
    void setPasswordProtected(std::optional<bool> isPasswordProtected);

    // The room secret; written as a text-private field (masked in the client's log).
    QString password() const;
    void setPassword(const QString &password);

    std::optional<WhoCanDiscoverJids> whoCanDiscoverJids() const;
    void setWhoCanDiscoverJids(std::optional<WhoCanDiscoverJids> whoCanDiscoverJids);

    std::optional<bool> canOccupantsChangeSubject() const;
    void setCanOccupantsChangeSubject(std::optional<bool> canOccupantsChangeSubject);

    std::optional<bool> canMembersInvite() const;
    void setCanMembersInvite(std::optional<bool> canMembersInvite);

    std::optional<AllowPrivateMessages> allowPrivateMessages() const;
    void setAllowPrivateMessages(std::optional<AllowPrivateMessages> allowPrivateMessages);

    // Public logging of the discussion.
    std::optional<bool> enableLogging() const;
    void setEnableLogging(std::optional<bool> enableLogging);

    // The highest number of occupants; 0 means no limit (the option "none").
    std::optional<int32_t> maxUsers() const;
    void setMaxUsers(std::optional<int32_t> maxUsers);

    // JIDs of the room's owners and admins.
    QList<QString> owners() const;
    void setOwners(const QList<QString> &owners);
    QList<QString> admins() const;
    void setAdmins(const QList<QString> &admins);

    QString formType() const override;
    bool parseField(const KorviDataForm::Field &field) override;
    // Appends the set members only, never the unknown fields.
    void serializeForm(KorviDataForm &form) const override;

private:
    QSharedDataPointer<KorviMucRoomConfigPrivate> d;
};
