// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviJingleReasonPrivate;

// The Jingle "reason" element: why a session or content was terminated, rejected or changed,
// with an optional text and, for RTP sessions, an optional RTP error condition.
class KORVICORE_EXPORT KorviJingleReason
{
public:
    static constexpr KorviXmlTag XmlTag {u"reason", u"urn:xmpp:jingle:1"};

    // The defined condition; a reason of type None is not written.
    enum Type : int {
        None,
        AlternativeSession,
        Busy,
        Cancel,
        ConnectivityError,
        Decline,
        Expired,
        FailedApplication,
        FailedTransport,
        GeneralError,
        Gone,
        IncompatibleParameters,
        MediaError,
        SecurityError,
        Success,
        Timeout,
        UnsupportedApplications,
        UnsupportedTransports,
    };

    // The RTP error condition of a failed RTP session.
    enum RtpErrorCondition : int {
        NoErrorCondition,
        InvalidCrypto,
        CryptoRequired,
    };

    KorviJingleReason();
    // An empty rtpErrorCondition gives NoErrorCondition.
    KorviJingleReason(Type type, const QString &text,
                      std::optional<RtpErrorCondition> rtpErrorCondition);
    KorviJingleReason(const KorviJingleReason &other);
    KorviJingleReason(KorviJingleReason &&other) noexcept;
    ~KorviJingleReason();
    KorviJingleReason &operator=(const KorviJingleReason &other);
    KorviJingleReason &operator=(KorviJingleReason &&other) noexcept;

    // The human-readable text; empty for none.
    QString text() const;
    void setText(const QString &text);

    Type type() const;
    void setType(Type type);

    RtpErrorCondition rtpErrorCondition() const;
    void setRtpErrorCondition(RtpErrorCondition rtpErrorCondition);

    // Reads a "reason" element. The condition must be its first child element, in the Jingle
    // namespace; otherwise nothing is read and the value stays as it was.
    void parse(const QDomElement &reasonElement);
    // Writes the "reason" element; nothing when the type is None.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviJingleReasonPrivate> d;
};
