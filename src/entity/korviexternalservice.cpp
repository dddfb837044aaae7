// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviexternalservice.h"

#include "korvienums_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

#include <algorithm>
#include <limits>

using namespace Qt::Literals::StringLiterals;

// Converts an external service between typed values and the attributes of a "service" element. The
// two enum tables pair the values of Action and Transport with their words on the wire, and
// parsePort() handles the one numeric attribute. The optional members record whether a value is
// present, so that toXml() can leave out what is unset. parse() does not repeat the test of
// isExternalService(); a caller that needs a non-empty host and type has to make it first.
template<> struct Korvi::Private::EnumTable<KorviExternalService::Action>
{
    static constexpr auto rows = enumRows<KorviExternalService::Action>({
        {KorviExternalService::Action::Add, u"add"},
        {KorviExternalService::Action::Delete, u"delete"},
        {KorviExternalService::Action::Modify, u"modify"},
    });
};

// Like the table above, this specialization has to be declared before the code below that uses it,
// or the primary template would be instantiated first.
template<> struct Korvi::Private::EnumTable<KorviExternalService::Transport>
{
    static constexpr auto rows = enumRows<KorviExternalService::Transport>({
        {KorviExternalService::Transport::Tcp, u"tcp"},
        {KorviExternalService::Transport::Udp, u"udp"},
    });
};

namespace {

// A port as the wire gives it: text that is no number reads as 0; a number outside 0..65535
// (also one too long for any integer type) is no port at all, rather than wrapping into one.
std::optional<quint16> parsePort(const QString &text)
{
    // One leading sign is skipped for the digit test only; the conversion below still gets the
    // whole text. "-5" therefore counts as a number and fails on its range, while "+-5" leaves
    // "-5", which is not all digits, and reads as 0.
    const QStringView digits = text.startsWith(u'-') || text.startsWith(u'+')
        ? QStringView(text).mid(1)
        : QStringView(text);
    // std::all_of is true for an empty range, so the isEmpty() test is what keeps "" and a lone
    // "-" from counting as numbers.
    const bool isNumber = !digits.isEmpty()
        && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); });
    if (!isNumber) {
        return 0;
    }
    // The range is tested on the wide value before the cast, which would turn 65536 into 0. "5222"
    // gives 5222 and "65535" is still accepted; "-1" and "65536" fall through to the unset result.
    if (const auto value = Korvi::Private::parseSignedDecimal(text);
        value && *value >= 0 && *value <= std::numeric_limits<quint16>::max()) {
        return quint16(*value);
    }
    return std::nullopt;
}

} // namespace

class KorviExternalServicePrivate : public QSharedData
{
public:
    // Host and type are plain strings, as they are written even when empty; the members below
    // distinguish unset from an empty or zero value.
    QString host;
    QString type;
    std::optional<KorviExternalService::Action> action;
    std::optional<QDateTime> expires;
    std::optional<QString> name;
    std::optional<QString> password;
    std::optional<quint16> port;
    // Has three states: unset when the attribute is absent, otherwise true or false.
    std::optional<bool> restricted;
    std::optional<KorviExternalService::Transport> transport;
    std::optional<QString> username;
};

KorviExternalService::KorviExternalService()
    : d(new KorviExternalServicePrivate)
{ }

// Defaulted here because QSharedDataPointer needs the complete private class to copy or delete it.
KorviExternalService::KorviExternalService(const KorviExternalService &) = default;
KorviExternalService::KorviExternalService(KorviExternalService &&) noexcept = default;
KorviExternalService::~KorviExternalService() = default;
KorviExternalService &KorviExternalService::operator=(const KorviExternalService &) = default;
KorviExternalService &KorviExternalService::operator=(KorviExternalService &&) noexcept = default;

QString KorviExternalService::host() const
{
    return d->host;
}

void KorviExternalService::setHost(const QString &host)
{
    // Writing through d detaches from copies that share the data, here and in the other setters.
    d->host = host;
}

QString KorviExternalService::type() const
{
    return d->type;
}

void KorviExternalService::setType(const QString &type)
{
    d->type = type;
}

std::optional<KorviExternalService::Action> KorviExternalService::action() const
{
    return d->action;
}

// Passing std::nullopt clears the value, and toXml() then omits the attribute; the other optional
// setters work alike.
void KorviExternalService::setAction(std::optional<Action> action)
{
    d->action = action;
}

std::optional<QDateTime> KorviExternalService::expires() const
{
    return d->expires;
}

void KorviExternalService::setExpires(const std::optional<QDateTime> &expires)
{
    d->expires = expires;
}

std::optional<QString> KorviExternalService::name() const
{
    return d->name;
}

void KorviExternalService::setName(const std::optional<QString> &name)
{
    d->name = name;
}

std::optional<QString> KorviExternalService::password() const
{
    return d->password;
}

void KorviExternalService::setPassword(const std::optional<QString> &password)
{
    d->password = password;
}

std::optional<quint16> KorviExternalService::port() const
{
    return d->port;
}

void KorviExternalService::setPort(std::optional<quint16> port)
{
    d->port = port;
}

std::optional<bool> KorviExternalService::restricted() const
{
    return d->restricted;
}

void KorviExternalService::setRestricted(std::optional<bool> restricted)
{
    d->restricted = restricted;
}

std::optional<KorviExternalService::Transport> KorviExternalService::transport() const
{
    return d->transport;
}

void KorviExternalService::setTransport(std::optional<Transport> transport)
{
    d->transport = transport;
}

std::optional<QString> KorviExternalService::username() const
{
    return d->username;
}

void KorviExternalService::setUsername(const std::optional<QString> &username)
{
    d->username = username;
}

bool KorviExternalService::isExternalService(const QDomElement &element)
{
    // attribute() returns an empty string for an absent attribute, so a missing "host" and an
    // empty one are both refused.
    return element.tagName() == u"service" && !element.attribute(u"host"_s).isEmpty()
        && !element.attribute(u"type"_s).isEmpty();
}

// Host, type, action and transport are assigned on every call, the other members only when their
// attribute is present. A fresh object is thus what makes absent attributes read as unset.
void KorviExternalService::parse(const QDomElement &element)
{
    using Korvi::Private::enumFromString;
    // Tells an absent attribute from an empty one, which attribute() alone cannot do: name=""
    // gives a set, empty name.
    const auto optionalAttribute = [&element](const QString &name) -> std::optional<QString> {
        if (element.hasAttribute(name)) {
            return element.attribute(name);
        }
        return std::nullopt;
    };

    d->host = element.attribute(u"host"_s);
    d->type = element.attribute(u"type"_s);
    // Needs no test for presence: an absent attribute gives an empty text, which matches no row of
    // the table and leaves the action unset. The transport below is read the same way.
    d->action = enumFromString<Action>(element.attribute(u"action"_s));
    if (const auto expires = optionalAttribute(u"expires"_s)) {
        // An unreadable text still sets the member, so a caller has to check isValid() as well as
        // whether there is a value.
        d->expires = KorviUtils::datetimeFromString(*expires);
    }
    // Not const, unlike the value of "expires": it is moved into the member, and moving from a
    // const object would copy it.
    if (auto name = optionalAttribute(u"name"_s)) {
        d->name = std::move(name);
    }
    if (auto password = optionalAttribute(u"password"_s)) {
        d->password = std::move(password);
    }
    if (const auto port = optionalAttribute(u"port"_s)) {
        // The result may itself be unset: "70000" leaves no port, while "abc" sets port 0.
        d->port = parsePort(*port);
    }
    if (const auto restricted = optionalAttribute(u"restricted"_s)) {
        // The comparison is case-sensitive, so "TRUE" gives a set false and not an unset value.
        d->restricted = *restricted == u"true" || *restricted == u"1";
    }
    d->transport = enumFromString<Transport>(element.attribute(u"transport"_s));
    if (auto username = optionalAttribute(u"username"_s)) {
        d->username = std::move(username);
    }
}

void KorviExternalService::toXml(QXmlStreamWriter *writer) const
{
    using namespace Korvi::Private;
    // The empty second member names no namespace. Host and type are written unconditionally, so a
    // default-constructed object yields an element that isExternalService() refuses.
    XmlWriter(writer).write(Element {
        u"service",
        {},
        Attribute {u"host", d->host},
        Attribute {u"type", d->type},
        OptionalAttribute {u"action", d->action},
        OptionalAttribute {u"expires", d->expires},
        OptionalAttribute {u"name", d->name},
        OptionalAttribute {u"password", d->password},
        OptionalAttribute {u"port", d->port},
        OptionalAttribute {u"restricted", d->restricted},
        OptionalAttribute {u"transport", d->transport},
        OptionalAttribute {u"username", d->username},
    });
}
