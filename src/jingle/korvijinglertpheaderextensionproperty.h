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
class KorviJingleRtpHeaderExtensionPropertyPrivate;

// One "rtp-hdrext" element: an RTP header extension with its local id, its URI, the party that
// sends it and its parameters.
class KORVICORE_EXPORT KorviJingleRtpHeaderExtensionProperty
{
public:
    static constexpr KorviXmlTag XmlTag {u"rtp-hdrext", u"urn:xmpp:jingle:apps:rtp:rtp-hdrext:0"};

    // Which party sends the header extension.
    enum Senders : int {
        Both,
        Initiator,
        Responder,
    };

    KorviJingleRtpHeaderExtensionProperty();
    KorviJingleRtpHeaderExtensionProperty(const QString &uri, quint32 id);
    KorviJingleRtpHeaderExtensionProperty(const KorviJingleRtpHeaderExtensionProperty &other);
    KorviJingleRtpHeaderExtensionProperty(KorviJingleRtpHeaderExtensionProperty &&other) noexcept;
    ~KorviJingleRtpHeaderExtensionProperty();
    KorviJingleRtpHeaderExtensionProperty &
    operator=(const KorviJingleRtpHeaderExtensionProperty &other);
    KorviJingleRtpHeaderExtensionProperty &
    operator=(KorviJingleRtpHeaderExtensionProperty &&other) noexcept;

    // The local identifier of the extension in RTP packets.
    quint32 id() const;
    void setId(quint32 id);

    // The URI that names the header extension.
    QString uri() const;
    void setUri(const QString &uri);

    // The party that sends the extension; Both by default.
    Senders senders() const;
    void setSenders(Senders senders);

    QList<KorviSdpParameter> parameters() const;
    void setParameters(const QList<KorviSdpParameter> &parameters);

    // Reads an "rtp-hdrext" element of the header extension namespace; any other element leaves
    // the value unchanged.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

    // True for an "rtp-hdrext" element in the header extension namespace.
    static bool isJingleRtpHeaderExtensionProperty(const QDomElement &element);

private:
    QSharedDataPointer<KorviJingleRtpHeaderExtensionPropertyPrivate> d;
};
