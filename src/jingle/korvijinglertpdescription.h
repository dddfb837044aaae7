// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvijinglepayloadtype.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviJingleRtpDescriptionPrivate;

// The "description" element of a Jingle RTP session: the media kind, the synchronisation source
// and the offered payload types in order of preference.
class KORVICORE_EXPORT KorviJingleRtpDescription
{
public:
    KorviJingleRtpDescription();
    KorviJingleRtpDescription(const QString &media, quint32 ssrc,
                              const QList<KorviJinglePayloadType> &payloadTypes);
    KorviJingleRtpDescription(const KorviJingleRtpDescription &other);
    KorviJingleRtpDescription(KorviJingleRtpDescription &&other) noexcept;
    ~KorviJingleRtpDescription();
    KorviJingleRtpDescription &operator=(const KorviJingleRtpDescription &other);
    KorviJingleRtpDescription &operator=(KorviJingleRtpDescription &&other) noexcept;

    // The media kind, "audio" or "video" in practice.
    QString media() const;
    void setMedia(const QString &media);

    // The synchronisation source; 0 for none.
    quint32 ssrc() const;
    void setSsrc(quint32 ssrc);

    // The offered payload types, in order of preference.
    const QList<KorviJinglePayloadType> &payloadTypes() const;
    void setPayloadTypes(const QList<KorviJinglePayloadType> &payloadTypes);
    void addPayloadType(const KorviJinglePayloadType &payloadType);

    // Reads the element (its own name and namespace are not checked). The payload types are
    // rebuilt from the "payload-type" children; children without a usable id are skipped.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviJingleRtpDescriptionPrivate> d;
};
