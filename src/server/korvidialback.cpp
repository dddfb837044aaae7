// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidialback.h"

#include "korvienums_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Reads and writes the two elements of server dialback, "result" and "verify", as stanzas with a
// key and a type. isDialback() recognises such an element, parse() takes it apart and toXml()
// writes it out again. One name table serves both directions, for recognising a name and for
// writing it.
constexpr QStringView DialbackNamespace = u"jabber:server:dialback";

} // namespace

// The specialisation must stand before the first use of the enum conversions for this type, so it
// precedes the methods below.
template<> struct Korvi::Private::EnumTable<KorviDialback::Command>
{
    static constexpr auto rows = enumRows<KorviDialback::Command>({
        {KorviDialback::Result, u"result"},
        {KorviDialback::Verify, u"verify"},
    });
};

class KorviDialbackPrivate : public QSharedData
{
public:
    KorviDialback::Command command = KorviDialback::Result;
    QString key;
    QString type;
};

KorviDialback::KorviDialback()
    : d(new KorviDialbackPrivate)
{ }

// These are defaulted here, after KorviDialbackPrivate is complete, because copying and destroying
// the data need its definition.
KorviDialback::KorviDialback(const KorviDialback &) = default;
KorviDialback::KorviDialback(KorviDialback &&) noexcept = default;
KorviDialback::~KorviDialback() = default;
KorviDialback &KorviDialback::operator=(const KorviDialback &) = default;
KorviDialback &KorviDialback::operator=(KorviDialback &&) noexcept = default;

KorviDialback::Command KorviDialback::command() const
{
    return d->command;
}

void KorviDialback::setCommand(Command command)
{
    d->command = command;
}

QString KorviDialback::key() const
{
    return d->key;
}

void KorviDialback::setKey(const QString &key)
{
    d->key = key;
}

QString KorviDialback::type() const
{
    return d->type;
}

void KorviDialback::setType(const QString &type)
{
    d->type = type;
}

// Namespace and name must both match; another element of the same namespace gives false.
bool KorviDialback::isDialback(const QDomElement &element)
{
    return element.namespaceURI() == DialbackNamespace
        && enumFromString<Command>(element.localName()).has_value();
}

void KorviDialback::parse(const QDomElement &element)
{
    KorviStanza::parse(element);
    // Any name other than "result" becomes Verify, so callers should ask isDialback() first.
    d->command = element.localName() == u"result" ? Result : Verify;
    d->type = element.attribute(u"type"_s);
    d->key = element.text();
}

void KorviDialback::toXml(QXmlStreamWriter *writer) const
{
    // The prefix is bound by the stream header, so the name is written as it stands.
    const QString name = u"db:"_s + enumToString(d->command).toString();
    XmlWriter w(writer);
    w.writeStartElement(name);
    w.write(OptionalAttribute {u"id", id()}, OptionalAttribute {u"to", to()},
            OptionalAttribute {u"from", from()}, OptionalAttribute {u"type", d->type});
    // The key is the element's text; without one the element carries only its attributes.
    if (!d->key.isEmpty()) {
        w.writeCharacters(d->key);
    }
    w.writeEndElement();
}
