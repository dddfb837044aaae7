// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipresence.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvimuc_p.h"
#include "korvimucitem_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Converts presence stanzas between the DOM, a shared private object and an XML stream. parse lets
// KorviStanza read the common part, handles the core children itself and passes payloads to
// parseExtension, which picks fields by namespace and hands the rest to the extensions container.
// toXml writes the fields in a fixed order, each payload under its own condition, so a value that
// was set is not necessarily written. The word tables serve both directions and must be
// specialised before the first code that looks a word up in them.
template<> struct Korvi::Private::EnumTable<KorviPresence::Type>
{
    // Available has the empty word, so toXml hands an empty type to OptionalAttribute and the
    // attribute is left out.
    static constexpr auto rows = enumRows<KorviPresence::Type>({
        {KorviPresence::Error, u"error"},
        {KorviPresence::Available, u""},
        {KorviPresence::Unavailable, u"unavailable"},
        {KorviPresence::Subscribe, u"subscribe"},
        {KorviPresence::Subscribed, u"subscribed"},
        {KorviPresence::Unsubscribe, u"unsubscribe"},
        {KorviPresence::Unsubscribed, u"unsubscribed"},
        {KorviPresence::Probe, u"probe"},
    });
};

template<> struct Korvi::Private::EnumTable<KorviPresence::AvailableStatusType>
{
    // NoShow likewise has the empty word, which makes toXml leave out the show element.
    static constexpr auto rows = enumRows<KorviPresence::AvailableStatusType>({
        {KorviPresence::NoShow, u""},
        {KorviPresence::Away, u"away"},
        {KorviPresence::Xa, u"xa"},
        {KorviPresence::Dnd, u"dnd"},
        {KorviPresence::Chat, u"chat"},
        {KorviPresence::Invisible, u"invisible"},
    });
};

namespace {

constexpr QStringView addressNs = u"http://jabber.org/protocol/address";
constexpr QStringView capsNs = u"http://jabber.org/protocol/caps";
constexpr QStringView vCardUpdateNs = u"vcard-temp:x:update";
constexpr QStringView mujiNs = u"urn:xmpp:jingle:muji:0";
constexpr QStringView movedNs = u"urn:xmpp:moved:1";
constexpr QStringView idleNs = u"urn:xmpp:idle:1";
constexpr QStringView mixPresenceNs = u"urn:xmpp:presence:0";
constexpr QStringView occupantIdNs = u"urn:xmpp:occupant-id:0";

// Both parts must match: the MUC join, MUC user and avatar payloads are all named x, and only the
// namespace tells them apart.
bool is(const QDomElement &element, QStringView tagName, QStringView xmlns)
{
    return element.tagName() == tagName && element.namespaceURI() == xmlns;
}

} // namespace

// Holds only what presence adds; the id, addresses, language and error come from KorviStanza.
// Hashes are kept as raw bytes and encoded only when written.
class KorviPresencePrivate : public QSharedData
{
public:
    KorviPresence::Type type = KorviPresence::Available;
    KorviPresence::AvailableStatusType availableStatusType = KorviPresence::NoShow;
    QString statusText;
    int priority = 0;

    KorviMucItem mucItem;
    QString mucPassword;
    QList<int> mucStatusCodes;
    bool mucSupported = false;
    std::optional<Korvi::Muc::HistoryOptions> mucHistory;
    std::optional<Korvi::Muc::Destroy> mucDestroy;

    QString capabilityHash;
    QString capabilityNode;
    QByteArray capabilityVer;
    QStringList capabilityExt;

    QByteArray photoHash;
    KorviPresence::VCardUpdateType vCardUpdateType = KorviPresence::VCardUpdateAbsent;

    bool isPreparingMujiSession = false;
    QList<KorviJingleIq::Content> mujiContents;

    QDateTime lastUserInteraction;

    QString mixUserJid;
    QString mixUserNick;

    QString oldJid;

    QString mucOccupantId;

    Korvi::Xml::Extensions extensions;
};

KorviPresence::KorviPresence(Type type)
    : d(new KorviPresencePrivate)
{
    d->type = type;
}

// Defined where KorviPresencePrivate is complete, as QSharedDataPointer requires. Copies share the
// data until one of them is written to; a moved-from presence may only be assigned to or
// destroyed.
KorviPresence::KorviPresence(const KorviPresence &) = default;
KorviPresence::KorviPresence(KorviPresence &&) noexcept = default;
KorviPresence::~KorviPresence() = default;
KorviPresence &KorviPresence::operator=(const KorviPresence &) = default;
KorviPresence &KorviPresence::operator=(KorviPresence &&) noexcept = default;

bool KorviPresence::isXmppStanza() const
{
    return true;
}

KorviPresence::Type KorviPresence::type() const
{
    return d->type;
}

void KorviPresence::setType(Type type)
{
    d->type = type;
}

KorviPresence::AvailableStatusType KorviPresence::availableStatusType() const
{
    return d->availableStatusType;
}

void KorviPresence::setAvailableStatusType(AvailableStatusType type)
{
    d->availableStatusType = type;
}

QString KorviPresence::statusText() const
{
    return d->statusText;
}

void KorviPresence::setStatusText(const QString &statusText)
{
    d->statusText = statusText;
}

int KorviPresence::priority() const
{
    return d->priority;
}

void KorviPresence::setPriority(int priority)
{
    d->priority = priority;
}

KorviMucItem KorviPresence::mucItem() const
{
    return d->mucItem;
}

void KorviPresence::setMucItem(const KorviMucItem &item)
{
    d->mucItem = item;
}

// Converted from mucItem on each call. Both item setters write that one field, so the two APIs
// cannot drift apart and the last setter wins.
Korvi::Muc::Item KorviPresence::mucParticipantItem() const
{
    return toMucItem(d->mucItem);
}

void KorviPresence::setMucParticipantItem(const Korvi::Muc::Item &item)
{
    d->mucItem = toKorviMucItem(item);
}

QString KorviPresence::mucPassword() const
{
    return d->mucPassword;
}

void KorviPresence::setMucPassword(const QString &password)
{
    d->mucPassword = password;
}

QList<int> KorviPresence::mucStatusCodes() const
{
    return d->mucStatusCodes;
}

void KorviPresence::setMucStatusCodes(const QList<int> &codes)
{
    d->mucStatusCodes = codes;
}

bool KorviPresence::isMucSupported() const
{
    return d->mucSupported;
}

void KorviPresence::setMucSupported(bool supported)
{
    d->mucSupported = supported;
}

std::optional<Korvi::Muc::HistoryOptions> KorviPresence::mucHistory() const
{
    return d->mucHistory;
}

void KorviPresence::setMucHistory(const std::optional<Korvi::Muc::HistoryOptions> &history)
{
    d->mucHistory = history;
}

std::optional<Korvi::Muc::Destroy> KorviPresence::mucDestroy() const
{
    return d->mucDestroy;
}

void KorviPresence::setMucDestroy(const std::optional<Korvi::Muc::Destroy> &destroy)
{
    d->mucDestroy = destroy;
}

QString KorviPresence::capabilityHash() const
{
    return d->capabilityHash;
}

void KorviPresence::setCapabilityHash(const QString &hash)
{
    d->capabilityHash = hash;
}

QString KorviPresence::capabilityNode() const
{
    return d->capabilityNode;
}

void KorviPresence::setCapabilityNode(const QString &node)
{
    d->capabilityNode = node;
}

QByteArray KorviPresence::capabilityVer() const
{
    return d->capabilityVer;
}

// Takes the raw hash, not its Base64 text, because toXml does the encoding: the bytes 01 02 03 are
// written as AQID.
void KorviPresence::setCapabilityVer(const QByteArray &ver)
{
    d->capabilityVer = ver;
}

QStringList KorviPresence::capabilityExt() const
{
    return d->capabilityExt;
}

QByteArray KorviPresence::photoHash() const
{
    return d->photoHash;
}

// Leaves vCardUpdateType alone. toXml writes the hash only for VCardUpdatePhoto, so that type has
// to be set as well.
void KorviPresence::setPhotoHash(const QByteArray &hash)
{
    d->photoHash = hash;
}

KorviPresence::VCardUpdateType KorviPresence::vCardUpdateType() const
{
    return d->vCardUpdateType;
}

void KorviPresence::setVCardUpdateType(VCardUpdateType type)
{
    d->vCardUpdateType = type;
}

bool KorviPresence::isPreparingMujiSession() const
{
    return d->isPreparingMujiSession;
}

void KorviPresence::setIsPreparingMujiSession(bool preparing)
{
    d->isPreparingMujiSession = preparing;
}

QList<KorviJingleIq::Content> KorviPresence::mujiContents() const
{
    return d->mujiContents;
}

void KorviPresence::setMujiContents(const QList<KorviJingleIq::Content> &contents)
{
    d->mujiContents = contents;
}

QDateTime KorviPresence::lastUserInteraction() const
{
    return d->lastUserInteraction;
}

void KorviPresence::setLastUserInteraction(const QDateTime &dateTime)
{
    d->lastUserInteraction = dateTime;
}

QString KorviPresence::mixUserJid() const
{
    return d->mixUserJid;
}

void KorviPresence::setMixUserJid(const QString &jid)
{
    d->mixUserJid = jid;
}

QString KorviPresence::mixUserNick() const
{
    return d->mixUserNick;
}

void KorviPresence::setMixUserNick(const QString &nick)
{
    d->mixUserNick = nick;
}

QString KorviPresence::oldJid() const
{
    return d->oldJid;
}

void KorviPresence::setOldJid(const QString &oldJid)
{
    d->oldJid = oldJid;
}

QString KorviPresence::mucOccupantId() const
{
    return d->mucOccupantId;
}

void KorviPresence::setMucOccupantId(const QString &id)
{
    d->mucOccupantId = id;
}

const Korvi::Xml::Extensions &KorviPresence::extensions() const
{
    return d->extensions;
}

// Non-const access detaches shared data, so changes stay in this presence. Do not keep the
// reference across a later copy of the presence: both would then share the data it points into.
Korvi::Xml::Extensions &KorviPresence::extensions()
{
    return d->extensions;
}

void KorviPresence::parse(const QDomElement &element)
{
    // Has to run before the setExtensions call at the end, which empties the base list so that an
    // unknown child is not held in two places.
    KorviStanza::parse(element);

    // Assigned on every parse, unlike fields read from children: an element without the attribute
    // sets an earlier type back to Available.
    d->type = enumFromString<Type>(element.attribute(u"type"_s)).value_or(Available);

    // Needed only for parseExtension's signature; it stays empty.
    QList<KorviElement> unknownElements;
    for (auto child = firstChildElement(element); !child.isNull();
         child = nextSiblingElement(child)) {
        const auto tagName = child.tagName();
        if (tagName == u"show") {
            d->availableStatusType
                = enumFromString<AvailableStatusType>(child.text()).value_or(NoShow);
        } else if (tagName == u"status") {
            d->statusText = child.text();
        } else if (tagName == u"priority") {
            // Text that is not a number counts as 0, which toXml then leaves out.
            d->priority = parseInt<int>(child.text()).value_or(0);
        } else if ((tagName == u"addresses" && child.namespaceURI() == addressNs)
                   || tagName == u"error") {
            // Read by KorviStanza::parse.
            continue;
        } else {
            // An addresses element in another namespace also ends up here and is offered to the
            // extensions container.
            parseExtension(child, unknownElements);
        }
    }

    // Unknown children live in extensions() only.
    setExtensions({});
}

// The first matching branch consumes the element, and only what no branch claims reaches
// d->extensions. A new payload therefore needs its branch before the final else, and a matching
// block in toXml, or it will be lost on writing.
void KorviPresence::parseExtension(const QDomElement &element, QList<KorviElement> &)
{
    if (is(element, u"x", MucNamespace)) {
        d->mucSupported = true;
        // Without a password child the text is empty, so an earlier password is cleared.
        d->mucPassword = firstChildElement(element, u"password").text();
        const auto history = firstChildElement(element, u"history", MucNamespace);
        d->mucHistory
            = history.isNull() ? std::nullopt : Korvi::Muc::HistoryOptions::fromDom(history);
    } else if (is(element, u"x", MucUserNamespace)) {
        d->mucItem.parse(firstChildElement(element, u"item"));
        // Keeps codes of an earlier payload out of the list: a payload with 110 followed by one
        // with 201 leaves only 201.
        d->mucStatusCodes.clear();
        for (auto status = firstChildElement(element, u"status"); !status.isNull();
             status = nextSiblingElement(status, u"status")) {
            // A missing or unreadable code is stored as 0, so the list keeps one entry per status
            // element: 110, abc, 201 becomes 110, 0, 201.
            d->mucStatusCodes.append(parseInt<int>(status.attribute(u"code"_s)).value_or(0));
        }
        const auto destroy = firstChildElement(element, u"destroy", MucUserNamespace);
        d->mucDestroy = destroy.isNull() ? std::nullopt : Korvi::Muc::Destroy::fromDom(destroy);
    } else if (is(element, u"c", capsNs)) {
        d->capabilityNode = element.attribute(u"node"_s);
        // Base64 on the wire, raw bytes in memory: AQID becomes the three bytes 01 02 03.
        d->capabilityVer = QByteArray::fromBase64(element.attribute(u"ver"_s).toLatin1());
        d->capabilityHash = element.attribute(u"hash"_s);
        // Skipping empty parts makes a missing attribute an empty list rather than a list with one
        // empty name.
        d->capabilityExt = element.attribute(u"ext"_s).split(u' ', Qt::SkipEmptyParts);
    } else if (element.namespaceURI() == vCardUpdateNs) {
        const auto photo = firstChildElement(element, u"photo");
        if (photo.isNull()) {
            // Drops an earlier hash, so that none remains beside a type that says there was no
            // photo.
            d->photoHash = QByteArray();
            d->vCardUpdateType = VCardUpdateNoPhotoElement;
        } else {
            d->photoHash = QByteArray::fromHex(photo.text().toLatin1());
            // Decided by the decoded bytes, not the text. fromHex skips characters that are not
            // hexadecimal, so "zz" counts as an empty photo, while "0aff" gives two bytes and
            // VCardUpdatePhoto.
            d->vCardUpdateType = d->photoHash.isEmpty() ? VCardUpdateEmptyPhoto : VCardUpdatePhoto;
        }
    } else if (is(element, u"muji", mujiNs)) {
        if (!firstChildElement(element, u"preparing").isNull()) {
            d->isPreparingMujiSession = true;
        }
        // Built separately and then moved in, so the contents of a later muji element replace the
        // earlier ones instead of adding to them.
        QList<KorviJingleIq::Content> contents;
        for (auto contentElement = firstChildElement(element, u"content"); !contentElement.isNull();
             contentElement = nextSiblingElement(contentElement, u"content")) {
            KorviJingleIq::Content content;
            content.parse(contentElement);
            contents.append(std::move(content));
        }
        d->mujiContents = std::move(contents);
    } else if (is(element, u"moved", movedNs)) {
        d->oldJid = firstChildElement(element, u"old-jid").text();
    } else if (is(element, u"idle", idleNs)) {
        // An idle element without a time says nothing; it is dropped.
        if (element.hasAttribute(u"since"_s)) {
            d->lastUserInteraction = KorviUtils::datetimeFromString(element.attribute(u"since"_s));
        }
    } else if (is(element, u"mix", mixPresenceNs)) {
        // Both fields are replaced together; a missing child clears its field.
        d->mixUserJid = firstChildElement(element, u"jid").text();
        d->mixUserNick = firstChildElement(element, u"nick").text();
    } else if (is(element, u"occupant-id", occupantIdNs)) {
        d->mucOccupantId = element.attribute(u"id"_s);
    } else {
        d->extensions.tryParseAndAdd(Korvi::Xml::Scope::Presence, element);
    }
}

void KorviPresence::toXml(QXmlStreamWriter *writer) const
{
    // w wraps the same stream as writer, so an element opened through one can be filled through
    // the other. The error, the MUC item and the extensions take the raw writer.
    XmlWriter w(writer);

    // Look the words up first, so that a value cast outside its enumeration throws before any
    // half-written element.
    const auto typeWord = enumToString(d->type);
    const auto showWord = enumToString(d->availableStatusType);

    w.writeStartElement(u"presence");
    const auto language = lang();
    const auto stanzaId = id();
    const auto recipient = to();
    const auto sender = from();
    w.write(OptionalAttribute {u"xml:lang", language}, OptionalAttribute {u"id", stanzaId},
            OptionalAttribute {u"to", recipient}, OptionalAttribute {u"from", sender},
            OptionalAttribute {u"type", typeWord});

    writeOptionalTextElement(w, u"show", showWord);
    writeOptionalTextElement(w, u"status", d->statusText);
    // A presence without a priority means 0 in XMPP, so nothing is lost by omitting it. Negative
    // values are written.
    if (d->priority != 0) {
        w.writeTextOrEmptyElement(u"priority", Detail::NumberText(d->priority).view());
    }

    // Depends on the stored error alone, not on the type being Error.
    if (const auto stanzaError = errorOptional()) {
        stanzaError->toXml(writer);
    }

    // Without a password or history the bare x element is still written, because its presence
    // alone is the join request.
    if (d->mucSupported) {
        w.write(Element {
            u"x",
            MucNamespace,
            OptionalTextElement {u"password", d->mucPassword},
            d->mucHistory,
        });
    }

    // Any one of the three opens the element. With a null item and only code 110, the item's toXml
    // is still called, before the status element is written.
    if (!d->mucItem.isNull() || !d->mucStatusCodes.isEmpty() || d->mucDestroy) {
        w.writeStartElement(u"x", MucUserNamespace);
        d->mucItem.toXml(writer);
        for (const auto code : std::as_const(d->mucStatusCodes)) {
            w.writeSingleAttributeElement(u"status", u"code", Detail::NumberText(code).view());
        }
        w.write(d->mucDestroy);
        w.writeEndElement();
    }

    // A parsed c element without a hash attribute, the legacy form, is therefore not written back.
    if (!d->capabilityNode.isEmpty() && !d->capabilityVer.isEmpty()
        && !d->capabilityHash.isEmpty()) {
        const auto ver = QString::fromLatin1(d->capabilityVer.toBase64());
        w.write(Element {
            u"c",
            capsNs,
            Attribute {u"hash", d->capabilityHash},
            Attribute {u"node", d->capabilityNode},
            Attribute {u"ver", ver},
        });
    }

    if (d->vCardUpdateType != VCardUpdateAbsent) {
        w.writeStartElement(u"x", vCardUpdateNs);
        // VCardUpdateNoPhotoElement matches neither branch and leaves x empty, which says
        // something different from having no x at all.
        if (d->vCardUpdateType == VCardUpdatePhoto) {
            // An empty hash gives an empty photo, which reads back as VCardUpdateEmptyPhoto.
            w.writeTextOrEmptyElement(u"photo", QString::fromLatin1(d->photoHash.toHex()));
        } else if (d->vCardUpdateType == VCardUpdateEmptyPhoto) {
            w.writeTextOrEmptyElement(u"photo", QStringView());
        }
        w.writeEndElement();
    }

    // Either part is enough: preparing can be announced before there are contents to offer.
    if (d->isPreparingMujiSession || !d->mujiContents.isEmpty()) {
        w.writeStartElement(u"muji", mujiNs);
        if (d->isPreparingMujiSession) {
            writer->writeEmptyElement(u"preparing"_s);
        }
        w.write(d->mujiContents);
        w.writeEndElement();
    }

    if (!d->oldJid.isEmpty()) {
        w.write(Element {u"moved", movedNs, TextElement {u"old-jid", d->oldJid}});
    }

    // A default-constructed QDateTime is invalid, so an unset time writes no idle element.
    if (d->lastUserInteraction.isValid()) {
        w.write(Element {u"idle", idleNs, DateTimeAttribute {u"since", d->lastUserInteraction}});
    }

    if (!d->mixUserJid.isEmpty() || !d->mixUserNick.isEmpty()) {
        w.write(Element {
            u"mix",
            mixPresenceNs,
            OptionalTextElement {u"jid", d->mixUserJid},
            OptionalTextElement {u"nick", d->mixUserNick},
        });
    }

    if (!d->mucOccupantId.isEmpty()) {
        w.write(Element {u"occupant-id", occupantIdNs, Attribute {u"id", d->mucOccupantId}});
    }

    // Two separate stores: the base class list, which parse leaves empty, and this class's own
    // container, which holds the unknown children.
    extensionsToXml(writer, Korvi::AllParts);
    d->extensions.toXml(writer);

    w.writeEndElement();
}
