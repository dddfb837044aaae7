// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvibitsofbinarydata.h"
#include "korvidataform.h"
#include "korviiq.h"
#include "korvixmltag.h"

#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>

class KorviRegisterIqPrivate;

// The in-band registration IQ (XEP-0077, "jabber:iq:register"): asking for the registration form,
// registering, changing the password and removing the account. It carries the fixed fields, an
// optional data form, bits of binary data and an out-of-band URL.
//
// Username, password and e-mail tell a null string (not written) from an empty one (written as an
// empty element).
class KORVICORE_EXPORT KorviRegisterIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag {u"query", u"jabber:iq:register"};

    // A "get" IQ without fields.
    KorviRegisterIq();
    KorviRegisterIq(const KorviRegisterIq &);
    KorviRegisterIq(KorviRegisterIq &&) noexcept;
    ~KorviRegisterIq() override;
    KorviRegisterIq &operator=(const KorviRegisterIq &);
    KorviRegisterIq &operator=(KorviRegisterIq &&) noexcept;

    // A "set" IQ to `to` carrying exactly the user name and the new password.
    static KorviRegisterIq createChangePasswordRequest(const QString &username,
                                                       const QString &newPassword,
                                                       const QString &to = {});
    // A "set" IQ to `to` carrying only `<remove/>`.
    static KorviRegisterIq createUnregistrationRequest(const QString &to = {});

    // The registration form; a form of type None is not written.
    KorviDataForm form() const;
    void setForm(const KorviDataForm &form);

    QString email() const;
    void setEmail(const QString &email);

    QString instructions() const;
    void setInstructions(const QString &instructions);

    QString password() const;
    void setPassword(const QString &password);

    QString username() const;
    void setUsername(const QString &username);

    // `<registered/>`: the requesting account is already registered.
    bool isRegistered() const;
    void setIsRegistered(bool isRegistered);

    // `<remove/>`: the account is to be removed.
    bool isRemove() const;
    void setIsRemove(bool isRemove);

    KorviBitsOfBinaryDataList bitsOfBinaryData() const;
    KorviBitsOfBinaryDataList &bitsOfBinaryData();
    void setBitsOfBinaryData(const KorviBitsOfBinaryDataList &bitsOfBinaryData);

    // The URL of an out-of-band registration ("jabber:x:oob").
    QString outOfBandUrl() const;
    void setOutOfBandUrl(const QString &outOfBandUrl);

    // True when the first child element is "query" in "jabber:iq:register".
    static bool isRegisterIq(const QDomElement &element);

    // Reads the first "query" child (any namespace).
    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviRegisterIqPrivate> d;
};

Q_DECLARE_METATYPE(KorviRegisterIq)
