// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijinglecandidate.h"

#include "korvienums_p.h"
#include "korvijingle_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Holds the values of one ICE candidate and converts them between a "candidate" element and
// memory. The values live in a private object that copies share until one of them is written to,
// so passing candidates around by value is cheap. parse() overwrites every field and replaces
// unusable input with a fallback instead of reporting an error. Callers therefore ask isNull()
// afterwards whether the address can be used. toXml() does not ask it and writes a null candidate
// too.
int parseIntAttribute(const QDomElement &element, const QString &name)
{
    // toInt() gives 0 for a missing attribute, for text such as "12x" and for a number that does
    // not fit an int, so none of these can be told from a real 0. Negative numbers pass through.
    return element.attribute(name).toInt();
}

} // namespace

// A new candidate has a null host and port 0, so isNull() holds until both are set.
class KorviJingleCandidatePrivate : public QSharedData
{
public:
    int component = 0;
    QString foundation;
    int generation = 0;
    QHostAddress host;
    QString id;
    int network = 0;
    quint16 port = 0;
    int priority = 0;
    QString protocol;
    KorviJingleCandidate::Type type = KorviJingleCandidate::Host;
};

KorviJingleCandidate::KorviJingleCandidate()
    : d(new KorviJingleCandidatePrivate)
{ }

// The copy and move members are defaulted here because the private class is complete only in this
// file. A moved-from candidate has no private object left and may only be assigned to or
// destroyed.
KorviJingleCandidate::KorviJingleCandidate(const KorviJingleCandidate &) = default;
KorviJingleCandidate::KorviJingleCandidate(KorviJingleCandidate &&) noexcept = default;
KorviJingleCandidate::~KorviJingleCandidate() = default;
KorviJingleCandidate &KorviJingleCandidate::operator=(const KorviJingleCandidate &) = default;
KorviJingleCandidate &KorviJingleCandidate::operator=(KorviJingleCandidate &&) noexcept = default;

int KorviJingleCandidate::component() const
{
    return d->component;
}

void KorviJingleCandidate::setComponent(int component)
{
    d->component = component;
}

QString KorviJingleCandidate::foundation() const
{
    return d->foundation;
}

void KorviJingleCandidate::setFoundation(const QString &foundation)
{
    d->foundation = foundation;
}

int KorviJingleCandidate::generation() const
{
    return d->generation;
}

void KorviJingleCandidate::setGeneration(int generation)
{
    d->generation = generation;
}

QHostAddress KorviJingleCandidate::host() const
{
    return d->host;
}

void KorviJingleCandidate::setHost(const QHostAddress &host)
{
    d->host = host;
}

QString KorviJingleCandidate::id() const
{
    return d->id;
}

void KorviJingleCandidate::setId(const QString &id)
{
    d->id = id;
}

int KorviJingleCandidate::network() const
{
    return d->network;
}

void KorviJingleCandidate::setNetwork(int network)
{
    d->network = network;
}

quint16 KorviJingleCandidate::port() const
{
    return d->port;
}

void KorviJingleCandidate::setPort(quint16 port)
{
    d->port = port;
}

int KorviJingleCandidate::priority() const
{
    return d->priority;
}

void KorviJingleCandidate::setPriority(int priority)
{
    d->priority = priority;
}

QString KorviJingleCandidate::protocol() const
{
    return d->protocol;
}

void KorviJingleCandidate::setProtocol(const QString &protocol)
{
    d->protocol = protocol;
}

KorviJingleCandidate::Type KorviJingleCandidate::type() const
{
    return d->type;
}

void KorviJingleCandidate::setType(Type type)
{
    d->type = type;
}

bool KorviJingleCandidate::isNull() const
{
    return d->host.isNull() || d->port == 0;
}

void KorviJingleCandidate::parse(const QDomElement &element)
{
    d->component = parseIntAttribute(element, u"component"_s);
    d->foundation = element.attribute(u"foundation"_s);
    d->generation = parseIntAttribute(element, u"generation"_s);
    // QHostAddress takes only address literals and looks nothing up, so a host name or an empty
    // attribute gives a null host and with it a null candidate.
    d->host = QHostAddress(element.attribute(u"ip"_s));
    d->id = element.attribute(u"id"_s);
    d->network = parseIntAttribute(element, u"network"_s);
    // A port out of range must not wrap into some other, valid port; 0 marks the candidate null.
    d->port = parseInt<quint16>(element.attribute(u"port"_s)).value_or(0);
    d->priority = parseIntAttribute(element, u"priority"_s);
    d->protocol = element.attribute(u"protocol"_s);
    // A missing or unknown type falls back to Host, the same value a new candidate starts with.
    d->type = enumFromString<Type>(element.attribute(u"type"_s)).value_or(Host);
}

void KorviJingleCandidate::toXml(QXmlStreamWriter *writer) const
{
    Korvi::Private::XmlWriter w(writer);
    writer->writeStartElement(u"candidate"_s);
    w.writeAttribute(u"component", QString::number(d->component));
    w.writeAttribute(u"foundation", d->foundation);
    w.writeAttribute(u"generation", QString::number(d->generation));
    w.writeAttribute(u"id", d->id);
    // A null host becomes an empty string, which parse() reads back as a null host.
    w.writeAttribute(u"ip", d->host.toString());
    w.writeAttribute(u"network", QString::number(d->network));
    w.writeAttribute(u"port", QString::number(d->port));
    w.writeAttribute(u"priority", QString::number(d->priority));
    w.writeAttribute(u"protocol", d->protocol);
    // The names come from the EnumTable that parse() also uses: Relayed is written as "relay" and
    // PeerReflexive as "prflx".
    w.writeAttribute(u"type", enumToString(d->type));
    writer->writeEndElement();
}
