// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataformbase.h"

#include <QSharedDataPointer>
#include <QString>

#include <optional>

class KorviPubSubSubAuthorizationPrivate;

// The subscription authorization form of publish-subscribe (XEP-0060, FORM_TYPE
// "http://jabber.org/protocol/pubsub#subscribe_authorization"): a service asks a node's owner to
// approve a pending subscription, and the owner answers with the same form. Only set values are
// written; fields of other vars are kept in unknownFields() and never written back.
class KORVICORE_EXPORT KorviPubSubSubAuthorization : public KorviExtensibleDataFormBase
{
public:
    KorviPubSubSubAuthorization();
    KorviPubSubSubAuthorization(const KorviPubSubSubAuthorization &);
    KorviPubSubSubAuthorization(KorviPubSubSubAuthorization &&) noexcept;
    ~KorviPubSubSubAuthorization() override;
    KorviPubSubSubAuthorization &operator=(const KorviPubSubSubAuthorization &);
    KorviPubSubSubAuthorization &operator=(KorviPubSubSubAuthorization &&) noexcept;

    // An authorization read from any form, whatever its FORM_TYPE; always holds a value.
    static std::optional<KorviPubSubSubAuthorization> fromDataForm(const KorviDataForm &form);

    // The owner's decision ("pubsub#allow").
    std::optional<bool> allowSubscription() const;
    void setAllowSubscription(std::optional<bool> allow);

    // The node of the subscription ("pubsub#node").
    QString node() const;
    void setNode(const QString &node);

    // The JID that asked to subscribe ("pubsub#subscriber_jid").
    QString subscriberJid() const;
    void setSubscriberJid(const QString &jid);

    // The subscription id ("pubsub#subid").
    QString subid() const;
    void setSubid(const QString &subid);

    QString formType() const override;

protected:
    // Takes a field of a known var that is not hidden.
    bool parseField(const KorviDataForm::Field &field) override;
    // Appends the set values in their fixed order; a null string is not written, an empty one
    // is.
    void serializeForm(KorviDataForm &form) const override;

private:
    QSharedDataPointer<KorviPubSubSubAuthorizationPrivate> d;
};
