// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataformbase.h"

#include <QSharedDataPointer>
#include <QString>

#include <optional>

class KorviMucVoiceRequestPrivate;

// A MUC voice request ("http://jabber.org/protocol/muc#request"): a visitor asks a room for the
// participant role, and a moderator answers with the approval set. Always written as a submitted
// form asking for the role "participant"; fields it does not know (also "muc#role") are kept in
// unknownFields() and never written back.
class KORVICORE_EXPORT KorviMucVoiceRequest : public KorviExtensibleDataFormBase
{
public:
    KorviMucVoiceRequest();
    KorviMucVoiceRequest(const KorviMucVoiceRequest &);
    KorviMucVoiceRequest(KorviMucVoiceRequest &&) noexcept;
    ~KorviMucVoiceRequest() override;
    KorviMucVoiceRequest &operator=(const KorviMucVoiceRequest &);
    KorviMucVoiceRequest &operator=(KorviMucVoiceRequest &&) noexcept;

    // Reads the form's fields; always holds a value. The form's FORM_TYPE is not checked:
    // callers that need the check compare KorviDataForm::formType() with formType() first.
    static std::optional<KorviMucVoiceRequest> fromDataForm(const KorviDataForm &form);

    // The requesting occupant's real JID ("muc#jid").
    QString jid() const;
    void setJid(const QString &jid);

    // The requesting occupant's nickname ("muc#roomnick").
    QString nick() const;
    void setNick(const QString &nick);

    // A moderator's decision ("muc#request_allow"); unset in the request itself.
    std::optional<bool> requestAllow() const;
    void setRequestAllow(std::optional<bool> requestAllow);

    // A form of type Submit.
    KorviDataForm toDataForm() const override;
    QString formType() const override;
    bool parseField(const KorviDataForm::Field &field) override;
    // Appends "muc#role" and the set members, never the unknown fields.
    void serializeForm(KorviDataForm &form) const override;

private:
    QSharedDataPointer<KorviMucVoiceRequestPrivate> d;
};
