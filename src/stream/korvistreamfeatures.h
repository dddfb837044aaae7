// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvinonza.h"

#include <optional>

#include <QList>
#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviStreamFeaturesPrivate;

namespace Korvi::Private::Sasl2 {
struct StreamFeature;
}

// The stream features (RFC 6120) that a receiving entity announces after each stream header:
// what the client may negotiate next (TLS, authentication, binding, stream management, ...).
// The client parses them to choose its next step; a server fills and writes them.
class KORVICORE_EXPORT KorviStreamFeatures : public KorviNonza
{
public:
    // The state of one negotiable feature.
    enum Mode {
        // Not offered.
        Disabled = 0,
        // Offered.
        Enabled,
        // Offered and mandatory.
        Required,
    };

    KorviStreamFeatures();
    KorviStreamFeatures(const KorviStreamFeatures &);
    KorviStreamFeatures(KorviStreamFeatures &&);
    ~KorviStreamFeatures() override;
    KorviStreamFeatures &operator=(const KorviStreamFeatures &);
    KorviStreamFeatures &operator=(KorviStreamFeatures &&);

    // Resource binding (RFC 6120).
    Mode bindMode() const;
    void setBindMode(Mode mode);

    // Session establishment (RFC 3921).
    Mode sessionMode() const;
    void setSessionMode(Mode mode);

    // Non-SASL authentication (XEP-0078).
    Mode nonSaslAuthMode() const;
    void setNonSaslAuthMode(Mode mode);

    // STARTTLS.
    Mode tlsMode() const;
    void setTlsMode(Mode mode);

    // Stream management (XEP-0198).
    Mode streamManagementMode() const;
    void setStreamManagementMode(Mode mode);

    // Client state indication (XEP-0352).
    Mode clientStateIndicationMode() const;
    void setClientStateIndicationMode(Mode mode);

    // In-band registration (XEP-0077).
    Mode registerMode() const;
    void setRegisterMode(const Mode &mode);

    // Pre-approved presence subscriptions (RFC 6121).
    bool preApprovedSubscriptionsSupported() const;
    void setPreApprovedSubscriptionsSupported(bool supported);

    // Roster versioning (RFC 6121).
    bool rosterVersioningSupported() const;
    void setRosterVersioningSupported(bool supported);

    // The offered SASL mechanism names, in the server's order.
    QList<QString> authMechanisms() const;
    void setAuthMechanisms(const QList<QString> &mechanisms);

    // The offered stream compression methods (XEP-0138).
    QList<QString> compressionMethods() const;
    void setCompressionMethods(const QList<QString> &methods);

    // The SASL 2 offer (XEP-0388) with its inline Bind 2, FAST and resumption offers; unset when
    // the server does not offer SASL 2.
    std::optional<Korvi::Private::Sasl2::StreamFeature> sasl2Feature() const;
    void setSasl2Feature(const std::optional<Korvi::Private::Sasl2::StreamFeature> &feature);

    // Whether the element is "features" in the streams namespace.
    static bool isStreamFeatures(const QDomElement &element);

    // Reads every field from the children of a features element; what is absent is reset.
    void parse(const QDomElement &element) override;
    // Writes "stream:features", whose prefix the stream header declares.
    void toXml(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviStreamFeaturesPrivate> d;
};
