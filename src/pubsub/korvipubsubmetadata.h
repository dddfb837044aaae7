// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataformbase.h"
#include "korvipubsubnodeconfig.h"

#include <QDateTime>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

class KorviPubSubMetadataPrivate;

// The meta-data of a publish-subscribe node (XEP-0060), the form a service puts into the node's
// service discovery information: creator and creation date, owners and publishers, number of
// subscribers, access and publish models and limits. It is written with the FORM_TYPE
// "http://jabber.org/protocol/pubsub#metadata"; forms of that type and of
// "http://jabber.org/protocol/pubsub#meta-data" are read. Fields of other vars are kept in
// unknownFields() and never written back.
class KORVICORE_EXPORT KorviPubSubMetadata : public KorviExtensibleDataFormBase
{
public:
    // The maximum number of items: not given, a number, or the service's maximum ("max").
    struct Unset
    {
        bool operator==(const Unset &) const = default;
    };
    struct Max
    {
        bool operator==(const Max &) const = default;
    };
    using ItemLimit = std::variant<Unset, quint64, Max>;

    KorviPubSubMetadata();
    KorviPubSubMetadata(const KorviPubSubMetadata &);
    KorviPubSubMetadata(KorviPubSubMetadata &&) noexcept;
    ~KorviPubSubMetadata() override;
    KorviPubSubMetadata &operator=(const KorviPubSubMetadata &);
    KorviPubSubMetadata &operator=(KorviPubSubMetadata &&) noexcept;

    // Meta-data read from the form when its FORM_TYPE is one of the two meta-data types;
    // nothing otherwise. KorviDataFormBase::fromDataForm() reads any form.
    static std::optional<KorviPubSubMetadata> fromDataForm(const KorviDataForm &form);
    using KorviDataFormBase::fromDataForm;

    // Whom to contact about the node ("pubsub#contact").
    QStringList contactJids() const;
    void setContactJids(const QStringList &contactJids);

    // When the node was created ("pubsub#creation_date"), in UTC once read.
    QDateTime creationDate() const;
    void setCreationDate(const QDateTime &creationDate);

    // Who created the node ("pubsub#creator").
    QString creatorJid() const;
    void setCreatorJid(const QString &creatorJid);

    QString description() const;
    void setDescription(const QString &description);

    QString language() const;
    void setLanguage(const QString &language);

    std::optional<KorviPubSubNodeConfig::AccessModel> accessModel() const;
    void setAccessModel(std::optional<KorviPubSubNodeConfig::AccessModel> accessModel);

    std::optional<KorviPubSubNodeConfig::PublishModel> publishModel() const;
    void setPublishModel(std::optional<KorviPubSubNodeConfig::PublishModel> publishModel);

    // The number of subscribers ("pubsub#num_subscribers").
    std::optional<quint64> numberOfSubscribers() const;
    void setNumberOfSubscribers(const std::optional<quint64> &numberOfSubscribers);

    // The node's owners ("pubsub#owner").
    QStringList ownerJids() const;
    void setOwnerJids(const QStringList &ownerJids);

    // The node's publishers ("pubsub#publisher").
    QStringList publisherJids() const;
    void setPublisherJids(const QStringList &publisherJids);

    QString title() const;
    void setTitle(const QString &title);

    // The payload type, usually the payload's namespace ("pubsub#type").
    QString type() const;
    void setType(const QString &type);

    // Unlike the node configuration, text that is neither a number nor "max" leaves the value
    // as it was.
    ItemLimit maxItems() const;
    void setMaxItems(ItemLimit maxItems);

    // "http://jabber.org/protocol/pubsub#metadata".
    QString formType() const override;

protected:
    // Takes a field of a known var that is not hidden.
    bool parseField(const KorviDataForm::Field &field) override;
    // Appends the set values in their fixed order; never the unknown fields.
    void serializeForm(KorviDataForm &form) const override;

private:
    QSharedDataPointer<KorviPubSubMetadataPrivate> d;
};
