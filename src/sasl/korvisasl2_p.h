// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The elements of the Extensible SASL Profile (SASL 2, XEP-0388), of resource binding inside it
// (Bind 2, XEP-0386) and of fast authentication tokens (FAST, XEP-0484). Stream-management
// results travel inline in them as the stream-management records.

#include "korviglobal.h"
#include "korvisasl_p.h"
#include "korvistreammanagement_p.h"

#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

class QDomElement;

namespace Korvi::Private {

class XmlWriter;

inline constexpr QStringView ns_sasl2 = u"urn:xmpp:sasl:2";
inline constexpr QStringView ns_bind2 = u"urn:xmpp:bind:0";
inline constexpr QStringView ns_fast = u"urn:xmpp:fast:0";

// Bind 2 offer inside the SASL 2 feature: the namespaces that can be enabled inline.
struct KORVICORE_EXPORT Bind2Feature
{
    static std::optional<Bind2Feature> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    std::vector<QString> features;
};

// Bind 2 request inside "authenticate".
struct KORVICORE_EXPORT Bind2Request
{
    static std::optional<Bind2Request> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    // The client's resource tag, from which the server forms the resource.
    QString tag;
    bool csiInactive = false;
    bool carbonsEnable = false;
    std::optional<SmEnable> smEnable;
};

// Bind 2 result inside "success".
struct KORVICORE_EXPORT Bind2Bound
{
    static std::optional<Bind2Bound> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    std::optional<SmFailed> smFailed;
    std::optional<SmEnabled> smEnabled;
};

// FAST offer inside the SASL 2 feature.
struct KORVICORE_EXPORT FastFeature
{
    static std::optional<FastFeature> fromDom(const QDomElement &el);
    // The "tls-0rtt" attribute is not written.
    void toXml(XmlWriter &writer) const;

    // The offered token mechanism names.
    std::vector<QString> mechanisms;
    bool tls0rtt = false;
};

// Request for a new token inside "authenticate".
struct KORVICORE_EXPORT FastTokenRequest
{
    static std::optional<FastTokenRequest> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    // The HT mechanism the token shall be for.
    QString mechanism;
};

// A token issued inside "success". The token is a secret: it is never logged.
struct KORVICORE_EXPORT FastToken
{
    static std::optional<FastToken> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QDateTime expiry;
    QString token;
};

// Use of a token inside "authenticate". A default one is written as an empty "fast" element,
// which asks the server to accept the token mechanism of the same request.
struct KORVICORE_EXPORT FastRequest
{
    static std::optional<FastRequest> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    std::optional<quint64> count;
    bool invalidate = false;
};

namespace Sasl2 {

// The "authentication" stream feature.
struct KORVICORE_EXPORT StreamFeature
{
    static std::optional<StreamFeature> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    // The offered mechanism names in document order.
    QList<QString> mechanisms;
    std::optional<Bind2Feature> bind2Feature;
    std::optional<FastFeature> fast;
    // Stream management can be resumed inline.
    bool streamResumptionAvailable = false;
};

// The user agent announced in "authenticate"; written without a namespace of its own.
struct KORVICORE_EXPORT UserAgent
{
    static std::optional<UserAgent> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QUuid id;
    QString software;
    QString device;
};

struct KORVICORE_EXPORT Authenticate
{
    static std::optional<Authenticate> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QString mechanism;
    // Empty when there is none.
    QByteArray initialResponse;
    std::optional<UserAgent> userAgent;
    std::optional<Bind2Request> bindRequest;
    std::optional<SmResume> smResume;
    std::optional<FastTokenRequest> tokenRequest;
    std::optional<FastRequest> fast;
};

struct KORVICORE_EXPORT Challenge
{
    // Refused when the text does not decode.
    static std::optional<Challenge> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QByteArray value;
};

struct KORVICORE_EXPORT Response
{
    // Refused when the text does not decode.
    static std::optional<Response> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QByteArray value;
};

// The value of a successful SASL 2 exchange.
struct KORVICORE_EXPORT Success
{
    static std::optional<Success> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    std::optional<QByteArray> additionalData;
    // The full JID the session is bound to.
    QString authorizationIdentifier;
    std::optional<Bind2Bound> bound;
    std::optional<SmResumed> smResumed;
    std::optional<SmFailed> smFailed;
    std::optional<FastToken> token;
};

struct KORVICORE_EXPORT Failure
{
    // Refused without a known condition in the SASL namespace.
    static std::optional<Failure> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    Sasl::ErrorCondition condition = Sasl::ErrorCondition::NotAuthorized;
    QString text;
};

// The server asks for further tasks before it lets the client in.
struct KORVICORE_EXPORT Continue
{
    // Refused without any task.
    static std::optional<Continue> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QByteArray additionalData;
    std::vector<QString> tasks;
    QString text;
};

struct KORVICORE_EXPORT Abort
{
    static std::optional<Abort> fromDom(const QDomElement &el);
    void toXml(XmlWriter &writer) const;

    QString text;
};

} // namespace Sasl2

} // namespace Korvi::Private
