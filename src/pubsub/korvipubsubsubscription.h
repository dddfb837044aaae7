// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QDateTime>
#include <QSharedDataPointer>
#include <QString>

#include <cstdint>

class QDomElement;
class QXmlStreamWriter;
class KorviPubSubSubscriptionPrivate;

// One "subscription" element of publish-subscribe (XEP-0060). It takes the namespace of its
// enclosing element, and what it carries depends on that namespace:
// "http://jabber.org/protocol/pubsub" (the answer to a subscribe request, the own subscription
// list; may say that subscription options are available or required),
// "http://jabber.org/protocol/pubsub#event" (a subscription change, possibly with an expiry) and
// "http://jabber.org/protocol/pubsub#owner" (the subscribers of a node).
class KORVICORE_EXPORT KorviPubSubSubscription
{
public:
    // "subscription"; Invalid stands for a missing or unknown value and is never written.
    enum class State : std::uint8_t {
        Invalid,
        None,
        Pending,
        Subscribed,
        Unconfigured,
    };

    // Whether the subscription can or must be configured ("subscribe-options").
    enum class ConfigurationSupport : std::uint8_t {
        Unavailable,
        Available,
        Required,
    };

    KorviPubSubSubscription(const QString &jid = {}, const QString &node = {},
                            const QString &subId = {}, State state = State::Invalid,
                            ConfigurationSupport configurationSupport
                            = ConfigurationSupport::Unavailable,
                            const QDateTime &expiry = {});
    KorviPubSubSubscription(const KorviPubSubSubscription &);
    KorviPubSubSubscription(KorviPubSubSubscription &&) noexcept;
    ~KorviPubSubSubscription();
    KorviPubSubSubscription &operator=(const KorviPubSubSubscription &);
    KorviPubSubSubscription &operator=(KorviPubSubSubscription &&) noexcept;

    // The subscriber ("jid").
    QString jid() const;
    void setJid(const QString &jid);

    // The node ("node").
    QString node() const;
    void setNode(const QString &node);

    // The subscription id ("subid").
    QString subId() const;
    void setSubId(const QString &subId);

    State state() const;
    void setState(State state);

    // When the subscription ends ("expiry" of a subscription change); invalid when not given.
    QDateTime expiry() const;
    void setExpiry(const QDateTime &expiry);

    ConfigurationSupport configurationSupport() const;
    void setConfigurationSupport(ConfigurationSupport support);

    // Options can be configured: configurationSupport() is not Unavailable.
    bool isConfigurationSupported() const;
    // Options must be configured: configurationSupport() is Required or the state Unconfigured.
    bool isConfigurationRequired() const;

    // True for "subscription" whose "subscription", when present, is a known state, and which
    // has a "jid" (plain and event namespaces) or a "jid" and a "subscription" (owner namespace);
    // false in any other namespace.
    static bool isSubscription(const QDomElement &element);
    // Reads "jid" and "subscription" in every namespace, "node" and "subid" in the plain and
    // event namespaces, "expiry" in the event namespace (as UTC) and "subscribe-options" in the
    // plain namespace.
    void parse(const QDomElement &element);
    // Writes "subscription" with "jid" (also when empty), then "node", "subscription", "subid"
    // and "expiry" when set, and "subscribe-options" when configuration is supported.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviPubSubSubscriptionPrivate> d;
};
