// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistarttlspacket.h"

#include "korvienums_p.h"
#include "korvistreamelements_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

template<> struct Korvi::Private::EnumTable<KorviStartTlsPacket::Type>
{
    // NoElement has no element and so no row.
    static constexpr auto rows = enumRows<KorviStartTlsPacket::Type>({
        {KorviStartTlsPacket::StartTls, u"starttls"},
        {KorviStartTlsPacket::Proceed, u"proceed"},
        {KorviStartTlsPacket::Failure, u"failure"},
    });
};

namespace {

std::optional<KorviStartTlsPacket::Type> startTlsType(const QDomElement &element)
{
    using namespace Korvi::Private;
    if (element.namespaceURI() != ns_tls) {
        return std::nullopt;
    }
    return enumFromString<KorviStartTlsPacket::Type>(element.tagName());
}

} // namespace

KorviStartTlsPacket::KorviStartTlsPacket(Type type)
    : m_type(type)
{ }

KorviStartTlsPacket::KorviStartTlsPacket(const KorviStartTlsPacket &) = default;
KorviStartTlsPacket::KorviStartTlsPacket(KorviStartTlsPacket &&) noexcept = default;
KorviStartTlsPacket::~KorviStartTlsPacket() = default;
KorviStartTlsPacket &KorviStartTlsPacket::operator=(const KorviStartTlsPacket &) = default;
KorviStartTlsPacket &KorviStartTlsPacket::operator=(KorviStartTlsPacket &&) noexcept = default;

KorviStartTlsPacket::Type KorviStartTlsPacket::type() const
{
    return m_type;
}

void KorviStartTlsPacket::setType(Type type)
{
    m_type = type;
}

bool KorviStartTlsPacket::isStartTlsPacket(const QDomElement &element)
{
    return startTlsType(element).has_value();
}

bool KorviStartTlsPacket::isStartTlsPacket(const QDomElement &element, Type type)
{
    // NoElement and cast values have no row, so they never match.
    return startTlsType(element) == type;
}

void KorviStartTlsPacket::parse(const QDomElement &element)
{
    if (const auto type = startTlsType(element)) {
        m_type = *type;
    }
}

void KorviStartTlsPacket::toXml(QXmlStreamWriter *writer) const
{
    if (m_type == NoElement) {
        return;
    }
    // Start and end tag rather than an empty element: the stream writer completes an empty
    // element only when something follows, and a nonza is written on its own.
    Korvi::Private::XmlWriter w(writer);
    w.writeStartElement(Korvi::Private::enumToString(m_type), Korvi::Private::ns_tls);
    w.writeEndElement();
}
