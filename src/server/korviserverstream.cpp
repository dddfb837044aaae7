// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviserverstream_p.h"

#include "korvistreamelements_p.h"
#include "korvixmlwriter_p.h"

#include <QHostAddress>
#include <QSslSocket>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// The longest domain part of a JID, in bytes of UTF-8 (RFC 7622).
constexpr qsizetype MaximumDomainSize = 1023;

} // namespace

void ServerStreamOpen::toXml(XmlWriter &writer) const
{
    auto *w = writer.writer();
    w->writeStartDocument();
    w->writeStartElement(u"stream:stream"_s);
    w->writeDefaultNamespace(ns_server.toString());
    w->writeNamespace(ns_dialback.toString(), u"db"_s);
    w->writeNamespace(ns_stream.toString(), u"stream"_s);
    writer.write(OptionalAttribute {u"id", id});
    writer.writeAttribute(u"version", u"1.0");
    writer.write(OptionalAttribute {u"from", from}, OptionalAttribute {u"to", to});
    // Closes the start tag; the element itself stays open for the rest of the stream.
    w->writeCharacters(QString());
}

QString peerDescription(const QSslSocket *socket)
{
    if (!socket) {
        return u"<unknown>"_s;
    }
    return socket->peerAddress().toString() + u' ' + QString::number(socket->peerPort());
}

bool isDialbackDomain(const QString &domain)
{
    if (domain.isEmpty() || domain.toUtf8().size() > MaximumDomainSize) {
        return false;
    }
    return std::none_of(domain.begin(), domain.end(), [](QChar c) {
        return c == u'@' || c == u'/' || c.isSpace() || c.category() == QChar::Other_Control;
    });
}

} // namespace Korvi::Private
