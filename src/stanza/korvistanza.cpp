// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistanza.h"

#include "korvidom_p.h"
#include "korvierror.h"
#include "korvistanza_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Korvi::Private;

namespace {

// Children of an error element are told apart by these namespaces first and by tag name second.
// Error::parse and Error::toXml share the constants, so what one writes the other finds again.
constexpr QStringView StanzaErrorNamespace = u"urn:ietf:params:xml:ns:xmpp-stanzas";
constexpr QStringView JingleErrorNamespace = u"urn:xmpp:jingle:errors:1";
constexpr QStringView HttpUploadNamespace = u"urn:xmpp:http:upload:0";

} // namespace

// Data behind Error, shared between copies until one of them is changed. The initial values are
// the "not set" marks that toXml tests for, so a new field needs a default that toXml can
// recognise and leave out.
class KorviStanzaErrorPrivate : public QSharedData
{
public:
    int code = 0;
    KorviStanza::Error::Type type = KorviStanza::Error::NoType;
    KorviStanza::Error::Condition condition = KorviStanza::Error::NoCondition;
    QString text;
    QString by;
    QString redirectionUri;
    // Korvi::JingleErrorCondition has no "none" value, unlike type and condition, so absence is an
    // empty optional.
    std::optional<Korvi::JingleErrorCondition> jingleErrorCondition;
    bool fileTooLarge = false;
    // Counts only while fileTooLarge is set; 0 also stands for a size that was missing or
    // unreadable.
    qint64 maxFileSize = 0;
    QDateTime retryDate;
};

KorviStanza::Error::Error()
    : d(new KorviStanzaErrorPrivate)
{ }

KorviStanza::Error::Error(Type type, Condition condition, const QString &text)
    : d(new KorviStanzaErrorPrivate)
{
    d->type = type;
    d->condition = condition;
    d->text = text;
}

// Fills only these three fields. A word that is not in its table is dropped without notice:
// "cancel" with "no-such-word" gives Cancel and NoCondition.
KorviStanza::Error::Error(const QString &type, const QString &condition, const QString &text)
    : d(new KorviStanzaErrorPrivate)
{
    d->type = enumFromString<Type>(type).value_or(NoType);
    d->condition = enumFromString<Condition>(condition).value_or(NoCondition);
    d->text = text;
}

// Shares the given data instead of copying it. A later setter on this object detaches first, so
// the other holders keep their values.
KorviStanza::Error::Error(const QSharedDataPointer<KorviStanzaErrorPrivate> &d)
    : d(d)
{ }
// The copy, move and destroy members are defaulted here because QSharedDataPointer needs the
// complete private class, which the header only declares. A moved-from Error has no data object
// left: assign to it or destroy it, but call no accessor.
KorviStanza::Error::Error(const Error &) = default;
KorviStanza::Error::Error(Error &&) noexcept = default;
KorviStanza::Error::~Error() = default;
KorviStanza::Error &KorviStanza::Error::operator=(const Error &) = default;
KorviStanza::Error &KorviStanza::Error::operator=(Error &&) noexcept = default;

int KorviStanza::Error::code() const
{
    return d->code;
}
// In this and the other setters the non-const access through d makes a private copy when the data
// is shared, so other copies of the error do not change. The const getters never detach.
void KorviStanza::Error::setCode(int code)
{
    d->code = code;
}
KorviStanza::Error::Type KorviStanza::Error::type() const
{
    return d->type;
}
void KorviStanza::Error::setType(Type type)
{
    d->type = type;
}
KorviStanza::Error::Condition KorviStanza::Error::condition() const
{
    return d->condition;
}
void KorviStanza::Error::setCondition(Condition condition)
{
    d->condition = condition;
}
QString KorviStanza::Error::text() const
{
    return d->text;
}
void KorviStanza::Error::setText(const QString &text)
{
    d->text = text;
}
QString KorviStanza::Error::by() const
{
    return d->by;
}
void KorviStanza::Error::setBy(const QString &by)
{
    d->by = by;
}
QString KorviStanza::Error::redirectionUri() const
{
    return d->redirectionUri;
}
void KorviStanza::Error::setRedirectionUri(const QString &uri)
{
    d->redirectionUri = uri;
}

std::optional<Korvi::JingleErrorCondition> KorviStanza::Error::jingleErrorCondition() const
{
    return d->jingleErrorCondition;
}

void KorviStanza::Error::setJingleErrorCondition(
    std::optional<Korvi::JingleErrorCondition> condition)
{
    d->jingleErrorCondition = condition;
}

bool KorviStanza::Error::fileTooLarge() const
{
    return d->fileTooLarge;
}
// Clearing the flag keeps the stored maximum size, but toXml then writes neither.
void KorviStanza::Error::setFileTooLarge(bool fileTooLarge)
{
    d->fileTooLarge = fileTooLarge;
}
qint64 KorviStanza::Error::maxFileSize() const
{
    return d->maxFileSize;
}

// Raises the flag because toXml writes the size only inside the file-too-large element. This holds
// for 0 as well.
void KorviStanza::Error::setMaxFileSize(qint64 maxFileSize)
{
    d->fileTooLarge = true;
    d->maxFileSize = maxFileSize;
}

QDateTime KorviStanza::Error::retryDate() const
{
    return d->retryDate;
}
void KorviStanza::Error::setRetryDate(const QDateTime &retryDate)
{
    d->retryDate = retryDate;
}

// Expects a fresh object, as KorviStanza::parse gives it. Code, type, by and the Jingle condition
// are overwritten each time, but the text, condition, redirection URI and upload fields change
// only when a matching child is found, so a reused object would keep old values there.
void KorviStanza::Error::parse(const QDomElement &element)
{
    d->code = parseInt<int>(element.attribute(QStringLiteral("code"))).value_or(0);
    d->type = enumFromString<Type>(element.attribute(QStringLiteral("type"))).value_or(NoType);
    d->by = element.attribute(QStringLiteral("by"));

    for (auto child = firstChildElement(element); !child.isNull();
         child = nextSiblingElement(child)) {
        const auto xmlns = child.namespaceURI();
        if (xmlns == StanzaErrorNamespace) {
            // The text element shares the namespace with the conditions, so it is taken out first.
            // Without the continue, "text" would be looked up as a condition and reset one that
            // was already read.
            if (child.tagName() == u"text") {
                d->text = child.text();
                continue;
            }
            // The last condition element decides; an unknown one resets the condition.
            d->condition = enumFromString<Condition>(child.tagName()).value_or(NoCondition);
            // Only these two conditions carry a URI, as their element text. If "gone" with a URI
            // is followed by "conflict", the URI stays stored but toXml leaves it out, because the
            // final condition is Conflict.
            if (d->condition == Gone || d->condition == Redirect) {
                if (const auto uri = child.text(); !uri.isEmpty()) {
                    d->redirectionUri = uri;
                }
            }
        } else if (xmlns == HttpUploadNamespace) {
            if (child.tagName() == u"file-too-large") {
                // The element alone sets the flag; a missing or unreadable size becomes 0.
                d->fileTooLarge = true;
                d->maxFileSize = parseInt<qint64>(firstChildElement(child, u"max-file-size").text())
                                     .value_or(0);
            } else if (child.tagName() == u"retry") {
                d->retryDate
                    = KorviUtils::datetimeFromString(child.attribute(QStringLiteral("stamp")));
            }
        }
    }

    // Here the first child in the namespace decides, whatever its name, while among stanza
    // conditions the last one does. An unknown name gives an empty optional, even if a known one
    // follows.
    const auto jingleCondition = firstChildElement(element, {}, JingleErrorNamespace);
    d->jingleErrorCondition = jingleCondition.isNull()
        ? std::nullopt
        : enumFromString<Korvi::JingleErrorCondition>(jingleCondition.tagName());
}

void KorviStanza::Error::toXml(QXmlStreamWriter *writer) const
{
    // An error that has only a text, a code or upload details is therefore not written: give it a
    // type or a condition as well.
    if (d->type == NoType && d->condition == NoCondition) {
        return;
    }
    // Look every word up before writing, so that a value outside its table throws before any
    // half-written element.
    const auto type = d->type == NoType ? QStringView() : enumToString(d->type);
    // An empty view means "leave out" for the checks below.
    const auto condition = d->condition == NoCondition ? QStringView() : enumToString(d->condition);
    const auto jingleCondition
        = d->jingleErrorCondition ? enumToString(*d->jingleErrorCondition) : QStringView();
    // For other conditions a stored URI is held back: with Conflict and a URI set, the condition
    // element is written empty.
    const bool hasUri = d->condition == Gone || d->condition == Redirect;

    XmlWriter w(writer);
    w.writeStartElement(u"error");
    // Attributes must come before any child, since QXmlStreamWriter accepts them only right after
    // the start of an element.
    w.write(OptionalAttribute {u"by", d->by}, OptionalAttribute {u"type", type},
            OptionalContent {d->code > 0, Attribute {u"code", d->code}});
    if (!condition.isEmpty()) {
        w.writeTextOrEmptyElement(condition, StanzaErrorNamespace,
                                  hasUri ? QStringView(d->redirectionUri) : QStringView());
    }
    if (!d->text.isEmpty()) {
        w.writeStartElement(u"text", StanzaErrorNamespace);
        // Error keeps no language for its text, so each text is labelled English, including one
        // that was parsed with another label.
        w.writeAttribute(u"xml:lang", u"en");
        w.writeCharacters(d->text);
        w.writeEndElement();
    }
    if (!jingleCondition.isEmpty()) {
        w.writeEmptyElement(jingleCondition, JingleErrorNamespace);
    }
    // With the flag set but no size given, a size of 0 is written, which parse reads back as the
    // same state.
    if (d->fileTooLarge) {
        w.writeStartElement(u"file-too-large", HttpUploadNamespace);
        w.writeTextOrEmptyElement(u"max-file-size", QString::number(d->maxFileSize));
        w.writeEndElement();
    }
    if (d->retryDate.isValid()) {
        // The stamp has to follow at once: an empty element takes attributes only until the next
        // write, and it needs no end call of its own.
        w.writeEmptyElement(u"retry", HttpUploadNamespace);
        w.write(DateTimeAttribute {u"stamp", d->retryDate});
    }
    w.writeEndElement();
}

// KorviStanza

namespace {

constexpr QStringView AddressNamespace = u"http://jabber.org/protocol/address";

} // namespace

// Data behind KorviStanza, copied on the first change to a shared stanza. That copy stays cheap,
// as Error and the Qt lists and strings are implicitly shared too.
class KorviStanzaPrivate : public QSharedData
{
public:
    QString to;
    QString from;
    QString id;
    QString lang;
    std::optional<KorviStanza::Error> error;
    QList<KorviElement> extensions;
    QList<KorviExtendedAddress> extendedAddresses;
    std::optional<KorviE2eeMetadata> e2eeMetadata;
};

// The sender comes first, then the recipient. No id is assigned; use setId or
// generateAndSetNextId.
KorviStanza::KorviStanza(const QString &from, const QString &to)
    : d(new KorviStanzaPrivate)
{
    d->to = to;
    d->from = from;
}

KorviStanza::KorviStanza(const KorviStanza &) = default;
KorviStanza::KorviStanza(KorviStanza &&) noexcept = default;
KorviStanza::~KorviStanza() = default;
KorviStanza &KorviStanza::operator=(const KorviStanza &) = default;
KorviStanza &KorviStanza::operator=(KorviStanza &&) noexcept = default;

QString KorviStanza::to() const
{
    return d->to;
}

void KorviStanza::setTo(const QString &to)
{
    d->to = to;
}

QString KorviStanza::from() const
{
    return d->from;
}

void KorviStanza::setFrom(const QString &from)
{
    d->from = from;
}

QString KorviStanza::id() const
{
    return d->id;
}

void KorviStanza::setId(const QString &id)
{
    d->id = id;
}

QString KorviStanza::lang() const
{
    return d->lang;
}

void KorviStanza::setLang(const QString &lang)
{
    d->lang = lang;
}

// Returns a copy, so changes to it reach the stanza only through setError. Use errorOptional to
// tell a missing error from a default one.
KorviStanza::Error KorviStanza::error() const
{
    return d->error.value_or(Error());
}

std::optional<KorviStanza::Error> KorviStanza::errorOptional() const
{
    return d->error;
}

void KorviStanza::setError(const Error &error)
{
    d->error = error;
}

void KorviStanza::setError(const std::optional<Error> &error)
{
    d->error = error;
}

QList<KorviElement> KorviStanza::extensions() const
{
    return d->extensions;
}

void KorviStanza::setExtensions(const QList<KorviElement> &extensions)
{
    d->extensions = extensions;
}

QList<KorviExtendedAddress> KorviStanza::extendedAddresses() const
{
    return d->extendedAddresses;
}

// Stores the list unfiltered, whereas parse drops addresses that fail isValid.
void KorviStanza::setExtendedAddresses(const QList<KorviExtendedAddress> &extendedAddresses)
{
    d->extendedAddresses = extendedAddresses;
}

std::optional<KorviE2eeMetadata> KorviStanza::e2eeMetadata() const
{
    return d->e2eeMetadata;
}

void KorviStanza::setE2eeMetadata(const std::optional<KorviE2eeMetadata> &e2eeMetadata)
{
    d->e2eeMetadata = e2eeMetadata;
}

// Replaces an id that is already set, so call it before the id is used to match a reply.
void KorviStanza::generateAndSetNextId()
{
    d->id = Korvi::generateSequentialStanzaId();
}

// Everything read here is overwritten, so a missing attribute clears its old value. The generic
// extensions and the encryption metadata are left as they were.
void KorviStanza::parse(const QDomElement &element)
{
    d->from = element.attribute(QStringLiteral("from"));
    d->to = element.attribute(QStringLiteral("to"));
    d->id = element.attribute(QStringLiteral("id"));
    d->lang = xmlLangAttribute(element);

    // The error child shares the stanza's namespace ("jabber:client", "jabber:server"); an
    // "error" in another namespace is a payload.
    d->error.reset();
    const auto stanzaNamespace = element.namespaceURI();
    // An error payload may come before the stanza's own error, so the search goes on past foreign
    // ones and stops at the first match.
    for (auto child = firstChildElement(element, u"error"); !child.isNull();
         child = nextSiblingElement(child, u"error")) {
        if (child.namespaceURI() == stanzaNamespace) {
            Error error;
            error.parse(child);
            d->error = std::move(error);
            break;
        }
    }

    // Collected apart and then swapped in whole: without an addresses element the old list is
    // replaced by an empty one. Invalid entries are skipped, so three addresses with a bad second
    // one give two, in document order.
    QList<KorviExtendedAddress> addresses;
    const auto addressesElement = firstChildElement(element, u"addresses", AddressNamespace);
    for (auto child = firstChildElement(addressesElement, u"address", AddressNamespace);
         !child.isNull(); child = nextSiblingElement(child, u"address", AddressNamespace)) {
        KorviExtendedAddress address;
        address.parse(child);
        if (address.isValid()) {
            addresses.append(std::move(address));
        }
    }
    d->extendedAddresses = std::move(addresses);
}

// The mode decides only about the addresses, which go out for AllParts and PublicPart. The
// extensions are written in each mode.
void KorviStanza::extensionsToXml(QXmlStreamWriter *writer, Korvi::SceMode mode) const
{
    if (mode != Korvi::SensitivePart && !d->extendedAddresses.isEmpty()) {
        XmlWriter(writer).writeStartElement(u"addresses", AddressNamespace);
        for (const auto &address : std::as_const(d->extendedAddresses)) {
            address.toXml(writer);
        }
        // Closes the element opened through the temporary XmlWriter, which works on this same
        // stream.
        writer->writeEndElement();
    }
    for (const auto &extension : std::as_const(d->extensions)) {
        extension.toXml(writer);
    }
}

// Defined beside the stanza error so that the error type of the core layer needs no stanza header.
bool KorviError::isStanzaError() const
{
    // The pointer form of any_cast returns null instead of throwing when the value is empty or of
    // another type. The match is exact: a stored std::optional of an Error would not count.
    return std::any_cast<KorviStanza::Error>(&error) != nullptr;
}
