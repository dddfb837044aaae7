// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korviglobal.h"
#include "korvipubsubbaseitem.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

class KorviMixInfoItemPrivate;

// The item of a MIX channel's information node, "urn:xmpp:mix:nodes:info" (XEP-0369): a data
// form of FORM_TYPE "urn:xmpp:mix:core:1" with the channel's name, description and contacts.
class KORVICORE_EXPORT KorviMixInfoItem : public KorviPubSubBaseItem
{
public:
    KorviMixInfoItem();
    KorviMixInfoItem(const KorviMixInfoItem &);
    KorviMixInfoItem(KorviMixInfoItem &&) noexcept;
    ~KorviMixInfoItem() override;
    KorviMixInfoItem &operator=(const KorviMixInfoItem &);
    KorviMixInfoItem &operator=(KorviMixInfoItem &&) noexcept;

    // The type of the data form itself. None (the default) writes no form at all: set Submit to
    // publish new information.
    KorviDataForm::Type formType() const;
    void setFormType(KorviDataForm::Type formType);

    // "Name"; a null string is not written, an empty one is.
    const QString &name() const;
    void setName(QString name);

    // "Description"; a null string is not written, an empty one is.
    const QString &description() const;
    void setDescription(QString description);

    // "Contact": the JIDs of the people to ask about the channel.
    const QList<QString> &contactJids() const;
    void setContactJids(QList<QString> contactJids);

    // True for an "item" without payload, or whose payload is a data form with the FORM_TYPE
    // "urn:xmpp:mix:core:1".
    static bool isItem(const QDomElement &itemElement);

protected:
    // Reads the form (every field reset first); other fields are passed over.
    void parsePayload(const QDomElement &payloadElement) override;
    // Writes the form; nothing when formType() is None.
    void serializePayload(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviMixInfoItemPrivate> d;
};
