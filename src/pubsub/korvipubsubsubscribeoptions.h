// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataformbase.h"

#include <QDateTime>
#include <QFlags>
#include <QSharedDataPointer>

#include <cstdint>
#include <optional>

class KorviPubSubSubscribeOptionsPrivate;

// The options of a publish-subscribe subscription (XEP-0060, FORM_TYPE
// "http://jabber.org/protocol/pubsub#subscribe_options"): whether and how the subscriber gets
// notifications. Every option is unset until set, and only set options are written. Fields of
// other vars are kept in unknownFields() and never written back.
class KORVICORE_EXPORT KorviPubSubSubscribeOptions : public KorviExtensibleDataFormBase
{
public:
    // The presence states in which notifications are delivered ("pubsub#show-values").
    enum class PresenceState : std::uint8_t {
        Online = 1,
        Away = 2,
        Chat = 4,
        // "dnd"
        DoNotDisturb = 8,
        // "xa"
        ExtendedAway = 16,
    };
    Q_DECLARE_FLAGS(PresenceStates, PresenceState)

    // What the subscription is to ("pubsub#subscription_type").
    enum class SubscriptionType : std::uint8_t {
        Items,
        Nodes,
    };

    // How deep a subscription to a collection reaches ("pubsub#subscription_depth").
    enum class SubscriptionDepth : std::uint8_t {
        // "1"
        One,
        All,
    };

    KorviPubSubSubscribeOptions();
    KorviPubSubSubscribeOptions(const KorviPubSubSubscribeOptions &);
    KorviPubSubSubscribeOptions(KorviPubSubSubscribeOptions &&) noexcept;
    ~KorviPubSubSubscribeOptions() override;
    KorviPubSubSubscribeOptions &operator=(const KorviPubSubSubscribeOptions &);
    KorviPubSubSubscribeOptions &operator=(KorviPubSubSubscribeOptions &&) noexcept;

    // Options read from the form when its FORM_TYPE is exactly
    // "http://jabber.org/protocol/pubsub#subscribe_options"; nothing otherwise.
    static std::optional<KorviPubSubSubscribeOptions> fromDataForm(const KorviDataForm &form);

    // Whether notifications are delivered at all ("pubsub#deliver").
    std::optional<bool> notificationsEnabled() const;
    void setNotificationsEnabled(std::optional<bool> enabled);

    // Whether notifications are collected into digests ("pubsub#digest").
    std::optional<bool> digestsEnabled() const;
    void setDigestsEnabled(std::optional<bool> enabled);

    // The digest interval in milliseconds ("pubsub#digest_frequency").
    std::optional<quint32> digestFrequencyMs() const;
    void setDigestFrequencyMs(std::optional<quint32> frequency);

    // Whether notifications carry a message body ("pubsub#include_body").
    std::optional<bool> bodyIncluded() const;
    void setBodyIncluded(std::optional<bool> included);

    // When the subscription expires ("pubsub#expire"), with the offset it was read with;
    // invalid when unset.
    QDateTime expire() const;
    void setExpire(const QDateTime &expire);

    PresenceStates notificationRules() const;
    void setNotificationRules(PresenceStates rules);

    std::optional<SubscriptionType> subscriptionType() const;
    void setSubscriptionType(std::optional<SubscriptionType> type);

    std::optional<SubscriptionDepth> subscriptionDepth() const;
    void setSubscriptionDepth(std::optional<SubscriptionDepth> depth);

    QString formType() const override;

protected:
    // Takes a field of a known var that is not hidden; a value that cannot be read clears the
    // option.
    bool parseField(const KorviDataForm::Field &field) override;
    // Appends the set options in their fixed order; never the unknown fields.
    void serializeForm(KorviDataForm &form) const override;

private:
    QSharedDataPointer<KorviPubSubSubscribeOptionsPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(KorviPubSubSubscribeOptions::PresenceStates)
