// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korviiq.h"
#include "korvitransferfileinfo.h"
#include "korvixmltag.h"

#include <QSharedDataPointer>

class KorviStreamInitiationIqPrivate;

// Stream initiation (XEP-0095) with the file-transfer profile (XEP-0096): the offer of a file
// with the stream methods in a feature-negotiation form, and the answer choosing one. A new one
// is a get.
class KORVICORE_EXPORT KorviStreamInitiationIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag = {u"si", u"http://jabber.org/protocol/si"};

    enum Profile {
        NoProfile = 0,
        FileTransfer,
    };

    KorviStreamInitiationIq();
    KorviStreamInitiationIq(const KorviStreamInitiationIq &);
    KorviStreamInitiationIq(KorviStreamInitiationIq &&) noexcept;
    ~KorviStreamInitiationIq() override;
    KorviStreamInitiationIq &operator=(const KorviStreamInitiationIq &);
    KorviStreamInitiationIq &operator=(KorviStreamInitiationIq &&) noexcept;

    // The feature negotiation form: the stream-method offer or choice.
    KorviDataForm featureForm() const;
    void setFeatureForm(const KorviDataForm &form);

    // The offered file; null when the IQ names none.
    KorviTransferFileInfo fileInfo() const;
    void setFileInfo(const KorviTransferFileInfo &fileInfo);

    QString mimeType() const;
    void setMimeType(const QString &mimeType);

    Profile profile() const;
    void setProfile(Profile profile);

    // The stream-initiation id, which becomes the stream id.
    QString siId() const;
    void setSiId(const QString &id);

    // True when the first child element is "si" in "http://jabber.org/protocol/si".
    static bool isStreamInitiationIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviStreamInitiationIqPrivate> d;
};
