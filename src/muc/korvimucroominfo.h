// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataformbase.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <cstdint>
#include <optional>

class KorviMucRoomInfoPrivate;

// The extended room information of a MUC room ("http://jabber.org/protocol/muc#roominfo"), the
// form a room returns in its service discovery information: description, language, subject,
// occupant count, contacts, avatar hashes and message activity. Fields it does not know are kept
// in unknownFields() and never written back.
class KORVICORE_EXPORT KorviMucRoomInfo : public KorviExtensibleDataFormBase
{
public:
    KorviMucRoomInfo();
    KorviMucRoomInfo(const KorviMucRoomInfo &);
    KorviMucRoomInfo(KorviMucRoomInfo &&) noexcept;
    ~KorviMucRoomInfo() override;
    KorviMucRoomInfo &operator=(const KorviMucRoomInfo &);
    KorviMucRoomInfo &operator=(KorviMucRoomInfo &&) noexcept;

    // Reads the form's fields; always holds a value. The form's FORM_TYPE is not checked:
    // callers that need the check compare KorviDataForm::formType() with formType() first.
    static std::optional<KorviMucRoomInfo> fromDataForm(const KorviDataForm &form);

    // The number of history messages the room hands out at most ("muc#maxhistoryfetch").
    std::optional<uint32_t> maxHistoryFetch() const;
    void setMaxHistoryFetch(std::optional<uint32_t> maxHistoryFetch);

    // Addresses of the people responsible for the room.
    QList<QString> contactJids() const;
    void setContactJids(const QList<QString> &contactJids);

    QString description() const;
    void setDescription(const QString &description);

    // The room's main language.
    QString language() const;
    void setLanguage(const QString &language);

    // The current number of occupants.
    std::optional<uint32_t> occupants() const;
    void setOccupants(std::optional<uint32_t> occupants);

    QString subject() const;
    void setSubject(const QString &subject);

    // Whether occupants may change the subject.
    std::optional<bool> subjectChangeable() const;
    void setSubjectChangeable(std::optional<bool> subjectChangeable);

    // Hashes of the room's avatar.
    QList<QString> avatarHashes() const;
    void setAvatarHashes(const QList<QString> &avatarHashes);

    // Messages per hour ("{urn:xmpp:muc-activity}message-activity").
    std::optional<double> messageActivity() const;
    void setMessageActivity(std::optional<double> messageActivity);

    QString formType() const override;
    bool parseField(const KorviDataForm::Field &field) override;
    // Appends the set members only, never the unknown fields.
    void serializeForm(KorviDataForm &form) const override;

    // Compares the members; unknown fields are not compared.
    bool operator==(const KorviMucRoomInfo &other) const;

private:
    QSharedDataPointer<KorviMucRoomInfoPrivate> d;
};
