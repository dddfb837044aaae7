// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvixmltag.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviByteStreamIqPrivate;

// The query of SOCKS5 bytestreams (XEP-0065): the stream hosts a requester offers, the host the
// target used, a proxy's address and the activation of a proxied stream. A new one is a get.
class KORVICORE_EXPORT KorviByteStreamIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag = {u"query", u"http://jabber.org/protocol/bytestreams"};

    enum Mode {
        NoMode = 0,
        Tcp,
        Udp,
    };

    // A host that carries a bytestream: the peer's own SOCKS5 server or a proxy.
    class KORVICORE_EXPORT StreamHost
    {
    public:
        static constexpr KorviXmlTag XmlTag = {u"streamhost", u"http://jabber.org/protocol/bytestreams"};

        // Address or host name.
        QString host() const { return m_host; }
        void setHost(const QString &host) { m_host = host; }
        // The stream host's JID.
        QString jid() const { return m_jid; }
        void setJid(const QString &jid) { m_jid = jid; }
        quint16 port() const { return m_port; }
        void setPort(quint16 port) { m_port = port; }
        // The zeroconf service identifier.
        QString zeroconf() const { return m_zeroconf; }
        void setZeroconf(const QString &zeroconf) { m_zeroconf = zeroconf; }

        // Always gives a value; a port that is missing, not a number or above 65535 reads as 0.
        static std::optional<StreamHost> fromDom(const QDomElement &element);
        void toXml(QXmlStreamWriter *writer) const;

        bool operator==(const StreamHost &other) const = default;

    private:
        QString m_host;
        QString m_jid;
        quint16 m_port = 0;
        QString m_zeroconf;
    };

    KorviByteStreamIq();
    KorviByteStreamIq(const KorviByteStreamIq &);
    KorviByteStreamIq(KorviByteStreamIq &&) noexcept;
    ~KorviByteStreamIq() override;
    KorviByteStreamIq &operator=(const KorviByteStreamIq &);
    KorviByteStreamIq &operator=(KorviByteStreamIq &&) noexcept;

    Mode mode() const;
    void setMode(Mode mode);

    // The stream id.
    QString sid() const;
    void setSid(const QString &sid);

    // The target's JID in a proxy activation request.
    QString activate() const;
    void setActivate(const QString &activate);

    // The offered stream hosts, in order.
    QList<StreamHost> streamHosts() const;
    void setStreamHosts(const QList<StreamHost> &streamHosts);

    // The JID of the stream host the target connected to, in the result.
    QString streamHostUsed() const;
    void setStreamHostUsed(const QString &jid);

    // True when the first child element is "query" in "http://jabber.org/protocol/bytestreams".
    static bool isByteStreamIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviByteStreamIqPrivate> d;
};
