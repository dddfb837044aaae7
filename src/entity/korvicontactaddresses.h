// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataformbase.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class KorviContactAddressesPrivate;

// Contact addresses of an XMPP service (XEP-0157): the URIs (mailto:, xmpp:, web pages) at which
// people report abuse, reach the administrators and so on, published by a server as the
// "http://jabber.org/network/serverinfo" form of its disco#info answer. Find the form with
// KorviDiscoInfo::dataForm() and read it with fromDataForm(). The addresses are kept as text,
// unvalidated, in form order. Implicitly shared.
class KORVICORE_EXPORT KorviContactAddresses : public KorviExtensibleDataFormBase
{
public:
    KorviContactAddresses();
    KorviContactAddresses(const KorviContactAddresses &);
    KorviContactAddresses(KorviContactAddresses &&) noexcept;
    ~KorviContactAddresses() override;
    KorviContactAddresses &operator=(const KorviContactAddresses &);
    KorviContactAddresses &operator=(KorviContactAddresses &&) noexcept;

    // The addresses of a form whose FORM_TYPE is exactly "http://jabber.org/network/serverinfo";
    // nothing for any other form. Fields of another type than list-multi and unknown fields end
    // up in unknownFields().
    static std::optional<KorviContactAddresses> fromDataForm(const KorviDataForm &form);

    // "abuse-addresses"
    QList<QString> abuseAddresses() const;
    void setAbuseAddresses(const QList<QString> &addresses);
    // "admin-addresses"
    QList<QString> adminAddresses() const;
    void setAdminAddresses(const QList<QString> &addresses);
    // "feedback-addresses"
    QList<QString> feedbackAddresses() const;
    void setFeedbackAddresses(const QList<QString> &addresses);
    // "sales-addresses"
    QList<QString> salesAddresses() const;
    void setSalesAddresses(const QList<QString> &addresses);
    // "security-addresses"
    QList<QString> securityAddresses() const;
    void setSecurityAddresses(const QList<QString> &addresses);
    // "status-addresses"
    QList<QString> statusAddresses() const;
    void setStatusAddresses(const QList<QString> &addresses);
    // "support-addresses"
    QList<QString> supportAddresses() const;
    void setSupportAddresses(const QList<QString> &addresses);

    QString formType() const override;
    // Takes the list-multi fields of the seven kinds; a later field of the same kind wins.
    bool parseField(const KorviDataForm::Field &field) override;
    // Appends a list-multi field per non-empty list; unknown fields are not written.
    void serializeForm(KorviDataForm &form) const override;

private:
    QSharedDataPointer<KorviContactAddressesPrivate> d;
};
