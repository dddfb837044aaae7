// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The small records the stream layer exchanges outside stanzas: the stream header, STARTTLS,
// resource binding, client state indication and stream errors.

#include "korvierror.h"
#include "korviglobal.h"
#include "korvistreamerror.h"

#include <QDomElement>
#include <QString>

#include <optional>
#include <variant>

class QXmlStreamReader;

namespace Korvi::Private {

class XmlWriter;

inline constexpr QStringView ns_stream = u"http://etherx.jabber.org/streams";
inline constexpr QStringView ns_stream_errors = u"urn:ietf:params:xml:ns:xmpp-streams";
inline constexpr QStringView ns_tls = u"urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr QStringView ns_bind = u"urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr QStringView ns_csi = u"urn:xmpp:csi:0";
inline constexpr QStringView ns_xml = u"http://www.w3.org/XML/1998/namespace";

// The stream header. Empty fields are absent on the wire; nothing is validated here.
struct KORVICORE_EXPORT StreamOpen
{
    // Reads the header from the reader standing on the start element of "stream:stream".
    static StreamOpen fromXml(QXmlStreamReader &reader);
    // Writes the XML declaration and the start tag, which stays open: the bytes end with '>'.
    void toXml(XmlWriter &writer) const;

    QString to;
    QString from;
    QString id;
    QString version;
    // The default namespace of the stream ("jabber:client" or "jabber:server").
    QString xmlns;
    QString xmlLang;
};

struct KORVICORE_EXPORT StarttlsRequest
{
    static std::optional<StarttlsRequest> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;
};

struct KORVICORE_EXPORT StarttlsProceed
{
    static std::optional<StarttlsProceed> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;
};

// The resource-binding payload: the client sends a resource, the server answers with a JID.
struct KORVICORE_EXPORT BindElement
{
    static std::optional<BindElement> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;

    QString jid;
    QString resource;
};

struct KORVICORE_EXPORT CsiActive
{
    void toXml(XmlWriter &writer) const;
};

struct KORVICORE_EXPORT CsiInactive
{
    void toXml(XmlWriter &writer) const;
};

struct KORVICORE_EXPORT StreamErrorElement
{
    // The redirect condition: another host to connect to.
    struct SeeOtherHost
    {
        QString host;
        quint16 port = 0;

        bool operator==(const SeeOtherHost &) const = default;
    };

    using Condition = std::variant<Korvi::StreamError, SeeOtherHost>;

    // The element name of a condition, and the condition of an element name.
    static QStringView streamErrorToString(Korvi::StreamError condition);
    static std::optional<Korvi::StreamError> streamErrorFromString(QStringView name);

    // Reads a "stream:error" element; a KorviError says why it is not a usable stream error.
    static std::variant<StreamErrorElement, KorviError> fromDom(const QDomElement &element);
    void toXml(XmlWriter &writer) const;

    Condition condition;
    QString text;
};

} // namespace Korvi::Private
