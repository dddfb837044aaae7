// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvisdpparameter.h"
#include "korvixmltag.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviJingleRtpFeedbackPropertyPrivate;

// One "rtcp-fb" element: an RTCP feedback mechanism that a codec or a whole RTP description
// offers, with an optional subtype or parameters.
class KORVICORE_EXPORT KorviJingleRtpFeedbackProperty
{
public:
    static constexpr KorviXmlTag XmlTag {u"rtcp-fb", u"urn:xmpp:jingle:apps:rtp:rtcp-fb:0"};

    KorviJingleRtpFeedbackProperty();
    KorviJingleRtpFeedbackProperty(const QString &type, const QString &subtype);
    KorviJingleRtpFeedbackProperty(const KorviJingleRtpFeedbackProperty &other);
    KorviJingleRtpFeedbackProperty(KorviJingleRtpFeedbackProperty &&other) noexcept;
    ~KorviJingleRtpFeedbackProperty();
    KorviJingleRtpFeedbackProperty &operator=(const KorviJingleRtpFeedbackProperty &other);
    KorviJingleRtpFeedbackProperty &operator=(KorviJingleRtpFeedbackProperty &&other) noexcept;

    // The feedback type, for example "nack" or "ccm".
    QString type() const;
    void setType(const QString &type);

    // The feedback subtype, for example "pli"; empty for none.
    QString subtype() const;
    void setSubtype(const QString &subtype);

    // The parameters; they are written only when there is no subtype.
    QList<KorviSdpParameter> parameters() const;
    void setParameters(const QList<KorviSdpParameter> &parameters);

    // Reads the element; its own name and namespace are not checked.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    // True for an "rtcp-fb" element in the RTCP feedback namespace.
    static bool isJingleRtpFeedbackProperty(const QDomElement &element);

private:
    QSharedDataPointer<KorviJingleRtpFeedbackPropertyPrivate> d;
};

// One "rtcp-fb-trr-int" element: the minimal interval between regular RTCP reports.
class KORVICORE_EXPORT KorviJingleRtpFeedbackInterval
{
public:
    static constexpr KorviXmlTag XmlTag {u"rtcp-fb-trr-int", u"urn:xmpp:jingle:apps:rtp:rtcp-fb:0"};

    // An interval of 0 ms.
    KorviJingleRtpFeedbackInterval() = default;

    // The interval in milliseconds.
    quint64 value() const { return m_value; }
    void setValue(quint64 value) { m_value = value; }

    // Reads the "value" attribute (32-bit values only; anything else reads as 0). The element's
    // own name and namespace are not checked.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    // True for an "rtcp-fb-trr-int" element in the RTCP feedback namespace.
    static bool isJingleRtpFeedbackInterval(const QDomElement &element);

private:
    quint64 m_value = 0;
};
