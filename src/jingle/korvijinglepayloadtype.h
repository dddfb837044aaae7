// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvijinglertpfeedbackproperty.h"

#include <QList>
#include <QMap>
#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviJinglePayloadTypePrivate;

// One "payload-type" element of a Jingle RTP description: a codec with its RTP payload type
// number, encoding name, clock rate, channels, packet times, format parameters and the RTCP
// feedback that applies to this codec alone.
class KORVICORE_EXPORT KorviJinglePayloadType
{
public:
    KorviJinglePayloadType();
    KorviJinglePayloadType(const KorviJinglePayloadType &other);
    KorviJinglePayloadType(KorviJinglePayloadType &&other) noexcept;
    ~KorviJinglePayloadType();
    KorviJinglePayloadType &operator=(const KorviJinglePayloadType &other);
    KorviJinglePayloadType &operator=(KorviJinglePayloadType &&other) noexcept;

    // The RTP payload type number: 0 to 95 are static, 96 to 127 dynamic.
    quint8 id() const;
    void setId(quint8 id);

    // The encoding name, for example "opus".
    QString name() const;
    void setName(const QString &name);

    // The number of audio channels; 1 by default.
    quint8 channels() const;
    void setChannels(quint8 channels);

    // The clock rate in Hz; 0 when unset.
    quint32 clockrate() const;
    void setClockrate(quint32 clockrate);

    // The maximum packet time in milliseconds; 0 when unset.
    quint32 maxptime() const;
    void setMaxptime(quint32 maxptime);

    // The packet time in milliseconds; 20 when unset (a stored 0).
    quint32 ptime() const;
    void setPtime(quint32 ptime);

    // The format parameters by name.
    QMap<QString, QString> parameters() const;
    void setParameters(const QMap<QString, QString> &parameters);

    // The RTCP feedback of this codec.
    QList<KorviJingleRtpFeedbackProperty> rtpFeedbackProperties() const;
    void setRtpFeedbackProperties(const QList<KorviJingleRtpFeedbackProperty> &properties);

    // The minimal RTCP report intervals of this codec.
    QList<KorviJingleRtpFeedbackInterval> rtpFeedbackIntervals() const;
    void setRtpFeedbackIntervals(const QList<KorviJingleRtpFeedbackInterval> &intervals);

    // Reads a "payload-type" element (its own name and namespace are not checked) and returns
    // true. An element whose "id" is missing, not a number or above 127 is not a usable payload
    // type: it is refused with false and the value is left unchanged.
    bool parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    // Codec equality. Two static payload types (both ids 95 or less) are equal when their ids and
    // clock rates are; otherwise the ids are not compared, and the names (ignoring letter case),
    // clock rates and channel counts must be equal. Packet times, parameters and feedback are
    // never compared.
    bool operator==(const KorviJinglePayloadType &other) const;

private:
    QSharedDataPointer<KorviJinglePayloadTypePrivate> d;
};
