// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibytestreamiq.h"

#include "korvidom_p.h"
#include "korviiqrecognisers_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Reads and writes the "query" element by which two peers and a proxy agree on a SOCKS5
// bytestream. One class serves the different steps: the offer fills the stream hosts, the reply
// the host used, and the activation the target's JID. Nothing checks that the fields fit together;
// what is set is written and what is empty is left out. Each StreamHost reads and writes its own
// element, and the IQ handles the list around them.
constexpr QStringView ByteStreamsNs = u"http://jabber.org/protocol/bytestreams";

} // namespace

std::optional<KorviByteStreamIq::StreamHost>
KorviByteStreamIq::StreamHost::fromDom(const QDomElement &element)
{
    StreamHost host;
    host.m_host = element.attribute(u"host"_s);
    host.m_jid = element.attribute(u"jid"_s);
    // "1080" gives 1080, while "70000" does not fit 16 bits and gives 0. The host is kept even
    // then, so callers have to expect port 0.
    host.m_port = parseInt<quint16>(element.attribute(u"port"_s)).value_or(0);
    host.m_zeroconf = element.attribute(u"zeroconf"_s);
    return host;
}

void KorviByteStreamIq::StreamHost::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(XmlTag.tag, ByteStreamsNs);
    if (!m_host.isEmpty()) {
        w.writeAttribute(u"host", m_host);
    }
    if (!m_jid.isEmpty()) {
        w.writeAttribute(u"jid", m_jid);
    }
    // Unlike the other attributes the port has no empty state and is written even when 0; a host
    // read without a port is therefore written back with port="0".
    w.writeAttribute(u"port", QString::number(m_port));
    if (!m_zeroconf.isEmpty()) {
        w.writeAttribute(u"zeroconf", m_zeroconf);
    }
    w.writeEndElement();
}

class KorviByteStreamIqPrivate : public QSharedData
{
public:
    // NoMode stands for an absent attribute and is not the same as Tcp.
    KorviByteStreamIq::Mode mode = KorviByteStreamIq::NoMode;
    QString sid;
    QString activate;
    QList<KorviByteStreamIq::StreamHost> streamHosts;
    QString streamHostUsed;
};

KorviByteStreamIq::KorviByteStreamIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviByteStreamIqPrivate)
{ }

KorviByteStreamIq::KorviByteStreamIq(const KorviByteStreamIq &) = default;
KorviByteStreamIq::KorviByteStreamIq(KorviByteStreamIq &&) noexcept = default;
KorviByteStreamIq::~KorviByteStreamIq() = default;
KorviByteStreamIq &KorviByteStreamIq::operator=(const KorviByteStreamIq &) = default;
KorviByteStreamIq &KorviByteStreamIq::operator=(KorviByteStreamIq &&) noexcept = default;

KorviByteStreamIq::Mode KorviByteStreamIq::mode() const
{
    return d->mode;
}

void KorviByteStreamIq::setMode(Mode mode)
{
    d->mode = mode;
}

QString KorviByteStreamIq::sid() const
{
    return d->sid;
}

void KorviByteStreamIq::setSid(const QString &sid)
{
    d->sid = sid;
}

QString KorviByteStreamIq::activate() const
{
    return d->activate;
}

void KorviByteStreamIq::setActivate(const QString &activate)
{
    d->activate = activate;
}

QList<KorviByteStreamIq::StreamHost> KorviByteStreamIq::streamHosts() const
{
    return d->streamHosts;
}

void KorviByteStreamIq::setStreamHosts(const QList<StreamHost> &streamHosts)
{
    d->streamHosts = streamHosts;
}

QString KorviByteStreamIq::streamHostUsed() const
{
    return d->streamHostUsed;
}

void KorviByteStreamIq::setStreamHostUsed(const QString &jid)
{
    d->streamHostUsed = jid;
}

bool KorviByteStreamIq::isByteStreamIq(const QDomElement &element)
{
    // Must stay qualified, as the bare name means this member and would recurse.
    return Korvi::Private::isByteStreamIq(element);
}

void KorviByteStreamIq::parseElementFromChild(const QDomElement &element)
{
    // Without a matching "query" the element is null and the lines below reset the fields, so a
    // reused object keeps nothing from its last parse.
    const auto query = firstChildElement(element, u"query", ByteStreamsNs);
    d->sid = query.attribute(u"sid"_s);
    const auto mode = query.attribute(u"mode"_s);
    // The comparison is exact: "udp" gives Udp, but "UDP", an unknown word or no attribute gives
    // NoMode.
    d->mode = mode == u"tcp" ? Tcp : mode == u"udp" ? Udp : NoMode;
    // fromDom() accepts every element, so hosts without an address or a JID are in the list as
    // well.
    d->streamHosts = parseChildElements<StreamHost>(query, StreamHost::XmlTag.tag, ByteStreamsNs);
    d->activate = firstChildElement(query, u"activate").text();
    // A missing child is a null element and its attribute an empty string, which is how
    // streamHostUsed() tells that no host was named.
    d->streamHostUsed = firstChildElement(query, u"streamhost-used").attribute(u"jid"_s);
}

void KorviByteStreamIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, ByteStreamsNs);
    if (!d->sid.isEmpty()) {
        w.writeAttribute(u"sid", d->sid);
    }
    // NoMode has to be excluded first, because the choice below writes "udp" for everything that
    // is not Tcp.
    if (d->mode != NoMode) {
        w.writeAttribute(u"mode", d->mode == Tcp ? u"tcp" : u"udp");
    }
    for (const auto &host : std::as_const(d->streamHosts)) {
        host.toXml(writer);
    }
    // An empty string means no activation, so the element cannot be sent without a JID.
    if (!d->activate.isEmpty()) {
        w.writeTextOrEmptyElement(u"activate", d->activate);
    }
    if (!d->streamHostUsed.isEmpty()) {
        w.writeSingleAttributeElement(u"streamhost-used", u"jid", d->streamHostUsed);
    }
    w.writeEndElement();
}
