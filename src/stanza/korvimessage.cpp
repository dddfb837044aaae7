// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimessage.h"

#include "korvidataform.h"
#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korvimessagetype_p.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QRandomGenerator>
#include <QLoggingCategory>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Holds the contents of an XMPP message and converts them from and to XML. Parsing offers each
// child element to the public payloads, the sensitive payloads, the fallback markers and the
// registered extensions in turn, as far as the requested mode allows, and hands unclaimed elements
// to the stanza base class. Writing follows the same public and sensitive split, so that the two
// halves of an encrypted message can be produced and read by separate calls. Between the two,
// accessors read and change one data block, where an empty string, an empty optional or a cleared
// flag usually means that the element is absent. The namespace and enum tables at the top serve
// both directions, so changing an entry changes what is recognised and what is sent.
Q_LOGGING_CATEGORY(KORVI_MESSAGE, "korvi.message")

namespace {

// A view of a literal whose length is known at compile time (comparing with a plain u"" array
// counts its characters on every call).
constexpr QStringView operator""_v(const char16_t *text, std::size_t size)
{
    // The size passed to a literal operator excludes the terminating null, so the view covers
    // exactly the characters of the text.
    return QStringView(text, qsizetype(size));
}

// Payloads are recognised by namespace and tag name together, because several of them share a tag:
// "x" alone is used by delays, data forms, room information, invitations and out-of-band URLs.
constexpr QStringView AddressNs = u"http://jabber.org/protocol/address";
constexpr QStringView AttentionNs = u"urn:xmpp:attention:0";
constexpr QStringView BobNs = u"urn:xmpp:bob";
constexpr QStringView CallInvitesNs = u"urn:xmpp:call-invites:0";
constexpr QStringView CarbonsNs = u"urn:xmpp:carbons:2";
constexpr QStringView ChatMarkersNs = u"urn:xmpp:chat-markers:0";
constexpr QStringView ChatStatesNs = u"http://jabber.org/protocol/chatstates";
constexpr QStringView ConferenceNs = u"jabber:x:conference";
constexpr QStringView DataFormNs = u"jabber:x:data";
constexpr QStringView DelayNs = u"urn:xmpp:delay";
constexpr QStringView EmeNs = u"urn:xmpp:eme:0";
constexpr QStringView FallbackNs = u"urn:xmpp:fallback:0";
constexpr QStringView HintsNs = u"urn:xmpp:hints";
constexpr QStringView JingleMessageNs = u"urn:xmpp:jingle-message:0";
constexpr QStringView LegacyDelayNs = u"jabber:x:delay";
constexpr QStringView MessageAttachingNs = u"urn:xmpp:message-attaching:1";
constexpr QStringView MessageCorrectNs = u"urn:xmpp:message-correct:0";
constexpr QStringView MixCoreNs = u"urn:xmpp:mix:core:1";
constexpr QStringView MixMiscNs = u"urn:xmpp:mix:misc:0";
constexpr QStringView MucRequestFormType = u"http://jabber.org/protocol/muc#request";
constexpr QStringView MucUserNs = u"http://jabber.org/protocol/muc#user";
constexpr QStringView OccupantIdNs = u"urn:xmpp:occupant-id:0";
constexpr QStringView OmemoNs = u"urn:xmpp:omemo:2";
constexpr QStringView OobNs = u"jabber:x:oob";
constexpr QStringView ReactionsNs = u"urn:xmpp:reactions:0";
constexpr QStringView ReceiptsNs = u"urn:xmpp:receipts";
constexpr QStringView ReplyNs = u"urn:xmpp:reply:0";
constexpr QStringView SfsNs = u"urn:xmpp:sfs:0";
constexpr QStringView SidNs = u"urn:xmpp:sid:0";
constexpr QStringView SpoilerNs = u"urn:xmpp:spoiler:0";
constexpr QStringView TrustMessageNs = u"urn:xmpp:tm:1";
constexpr QStringView XhtmlImNs = u"http://jabber.org/protocol/xhtml-im";
constexpr QStringView XhtmlNs = u"http://www.w3.org/1999/xhtml";
constexpr QStringView XmlNs = u"http://www.w3.org/XML/1998/namespace";

// Date and time of the older delay format (XEP-0091), always UTC.
constexpr QStringView LegacyDelayDateFormat = u"yyyyMMdd";
// Joined as date, "T" and time, the two formats give 17 characters, the length that
// parseLegacyStamp() insists on.
constexpr QStringView LegacyDelayTimeFormat = u"hh:mm:ss";

// Remembers in which form a time stamp was received, so that writing the message again uses the
// same form.
enum class StampType {
    LegacyDelay,
    Delay,
};

// Links an encryption method with the namespace that stands for it in XML and with a name to show
// to users.
struct EncryptionRow
{
    Korvi::EncryptionMethod method;
    QStringView ns;
    QStringView name;
};

// The position of a row must equal the numeric value of its enumerator, because
// setEncryptionMethod() uses the value as an index. A new method therefore needs its row at the
// matching place, not merely somewhere in the table. The first two rows have no namespace, as
// neither stands for a concrete method.
constexpr std::array<EncryptionRow, 8> EncryptionRows = {{
    {Korvi::NoEncryption, {}, {}},
    {Korvi::UnknownEncryption, {}, {}},
    {Korvi::Otr, u"urn:xmpp:otr:0", u"OTR"},
    {Korvi::LegacyOpenPgp, u"jabber:x:encrypted", u"Legacy OpenPGP"},
    {Korvi::OpenPgpForXmpp, u"urn:xmpp:openpgp:0", u"OpenPGP for XMPP (OX)"},
    {Korvi::LegacyOmemo, u"eu.siacs.conversations.axolotl", u"OMEMO"},
    {Korvi::Omemo1, u"urn:xmpp:omemo:1", u"OMEMO 1"},
    {Korvi::Omemo2, u"urn:xmpp:omemo:2", u"OMEMO 2"},
}};

// The row of a known namespace; nothing for an empty or unknown one.
const EncryptionRow *encryptionRow(QStringView ns)
{
    // Without this check an empty namespace would match the first row, whose namespace is empty
    // too.
    if (ns.isEmpty()) {
        return nullptr;
    }
    const auto row = std::find_if(EncryptionRows.begin(), EncryptionRows.end(),
                                  [ns](const EncryptionRow &row) { return row.ns == ns; });
    return row == EncryptionRows.end() ? nullptr : row;
}

// The payload, created empty first when the message has none, for setting one of its fields.
template<typename T> T &payloadToSet(std::optional<T> &payload)
{
    // An existing payload is kept, so setting one field leaves the others as they were.
    if (!payload) {
        payload.emplace();
    }
    return *payload;
}

} // namespace

// Maps chat states to element names. NoState has the empty name, and the writer skips it before
// looking up a name, so no nameless element is produced.
template<> struct Korvi::Private::EnumTable<KorviMessage::State>
{
    static constexpr auto rows = enumRows<KorviMessage::State>({
        {KorviMessage::NoState, u""},
        {KorviMessage::Active, u"active"},
        {KorviMessage::Inactive, u"inactive"},
        {KorviMessage::Gone, u"gone"},
        {KorviMessage::Composing, u"composing"},
        {KorviMessage::Paused, u"paused"},
    });
};

// Maps chat markers to element names. NoMarker has the empty name; the parser rejects it as a
// result and the writer skips it.
template<> struct Korvi::Private::EnumTable<KorviMessage::Marker>
{
    static constexpr auto rows = enumRows<KorviMessage::Marker>({
        {KorviMessage::NoMarker, u""},
        {KorviMessage::Received, u"received"},
        {KorviMessage::Displayed, u"displayed"},
        {KorviMessage::Acknowledged, u"acknowledged"},
    });
};

// Maps processing hints to element names. The values are combined as bits in one integer, so each
// must keep a bit of its own. There is no row for "no hint", since the writer tests every row
// against the stored bits.
template<> struct Korvi::Private::EnumTable<KorviMessage::Hint>
{
    static constexpr auto rows = enumRows<KorviMessage::Hint>({
        {KorviMessage::NoPermanentStore, u"no-permanent-store"},
        {KorviMessage::NoStore, u"no-store"},
        {KorviMessage::NoCopy, u"no-copy"},
        {KorviMessage::Store, u"store"},
    });
};

namespace {

// Joins prefix and tag name as they appear in markup: prefix "m" and tag "math" give "m:math",
// while an element without a prefix gives its tag name alone.
QString qualifiedElementName(const QDomElement &element)
{
    const auto prefix = element.prefix();
    return prefix.isEmpty() ? element.tagName() : QString(prefix + u':' + element.tagName());
}

// The markup inside an XHTML-IM "body", written node by node: elements keep their prefixes,
// namespaces are declared where they change (elements of the XHTML namespace need none), text is
// escaped, comments and processing instructions are dropped. Walks the tree without recursion, so
// deep markup cannot exhaust the stack.
QString xhtmlFromDom(const QDomElement &body)
{
    QString markup;
    QXmlStreamWriter writer(&markup);
    XmlWriter w(&writer);

    // Namespace declarations in effect in the output, per open element; the body's at the
    // bottom.
    struct Scope
    {
        // Copied from the parent when an element is opened, so one look at the innermost scope is
        // enough.
        QString defaultNs;
        // Holds just the declarations made on this element; outer ones are found by walking up the
        // scopes.
        std::vector<std::pair<QString, QString>> prefixes;
    };
    // The body's scope is never popped, so the stack size is one more than the number of open
    // elements in the output. The climb at the end of the loop relies on this to stop at the body,
    // whose own tags are not written.
    std::vector<Scope> scopes {Scope {body.namespaceURI(), {}}};
    // Searches from the innermost scope outwards and lets the first declaration of the prefix
    // decide. If an inner element has bound the prefix to another namespace, the outer binding is
    // hidden and the answer is false, even if the outer one would fit.
    const auto isBound = [&scopes](const QString &prefix, const QString &ns) {
        for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
            for (const auto &[boundPrefix, boundNs] : scope->prefixes) {
                if (boundPrefix == prefix) {
                    return boundNs == ns;
                }
            }
        }
        return false;
    };
    // Must be called while the start tag is still open, since it writes an attribute. Recording
    // the binding in the innermost scope makes it lapse when that element ends, so a later sibling
    // declares the prefix again.
    const auto declare = [&](const QString &prefix, const QString &ns) {
        if (!isBound(prefix, ns)) {
            w.writeAttribute(QString(u"xmlns:"_s + prefix), ns);
            scopes.back().prefixes.emplace_back(prefix, ns);
        }
    };

    QDomNode node = body.firstChild();
    while (!node.isNull()) {
        bool descended = false;
        // QXmlStreamWriter does not verify names, so a bad one would end up in the output
        // unchanged. No scope is pushed and the walk does not descend, which leaves out the whole
        // subtree.
        if (node.isElement() && !isXmlName(qualifiedElementName(node.toElement()))) {
            // Left out with its content: the name is not an XML name.
        } else if (node.isElement()) {
            const auto element = node.toElement();
            const auto ns = element.namespaceURI();
            w.writeStartElement(qualifiedElementName(element));
            // From here until the element is closed, its scope is the innermost one, and declare()
            // records bindings in it.
            scopes.push_back(Scope {scopes.back().defaultNs, {}});

            const auto attributes = element.attributes();
            // Declarations first (a DOM built from a stream keeps them as attributes), so that
            // the prefixes below see them.
            for (int i = 0; i < attributes.count(); ++i) {
                const auto attribute = attributes.item(i).toAttr();
                if (const auto name = attribute.name(); name.startsWith(u"xmlns:")) {
                    // Six characters are cut off, the length of "xmlns:", so "xmlns:m" declares
                    // the prefix "m".
                    declare(name.mid(6), attribute.value());
                }
            }
            // Compares with the default namespace in effect in the output, not with declarations
            // in the source. A "p" in an XHTML body gets no declaration; an unprefixed element of
            // another namespace gets one, which its unprefixed children then inherit. Prefixed
            // elements leave the default alone.
            if (element.prefix().isEmpty() && ns != scopes.back().defaultNs) {
                w.writeAttribute(u"xmlns", ns);
                scopes.back().defaultNs = ns;
            } else if (const auto prefix = element.prefix(); !prefix.isEmpty()) {
                // Covers a prefix that no attribute declares here, for example one bound on an
                // element outside the body; without it the markup could not be read on its own.
                declare(prefix, ns);
            }
            for (int i = 0; i < attributes.count(); ++i) {
                const auto attribute = attributes.item(i).toAttr();
                const auto name = attribute.name();
                const auto attributeNs = attribute.namespaceURI();
                // Declarations were dealt with above; writing them again would put the same
                // attribute on the element twice, which is not well-formed.
                if (name == u"xmlns" || name.startsWith(u"xmlns:")) {
                    continue;
                }
                if (attributeNs.isEmpty()) {
                    w.writeAttribute(name, attribute.value());
                } else if (attributeNs == XmlNs) {
                    // The prefix "xml" is bound by the XML standard itself and needs no
                    // declaration.
                    w.writeAttribute(QString(u"xml:"_s + attribute.localName()), attribute.value());
                } else {
                    // The start tag is still open, so the declaration can be added just before the
                    // attribute that uses it.
                    declare(attribute.prefix(), attributeNs);
                    w.writeAttribute(QString(attribute.prefix() + u':' + attribute.localName()),
                                     attribute.value());
                }
            }

            // An element with children stays open and is closed by the climb below once its last
            // child is done. One without children has nothing to climb back from, so it is closed
            // at once.
            if (element.hasChildNodes()) {
                node = element.firstChild();
                descended = true;
            } else {
                w.writeEndElement();
                scopes.pop_back();
            }
        } else if (node.isText()) {
            // CDATA sections are text nodes too.
            w.writeCharacters(node.toText().data());
        }
        if (descended) {
            continue;
        }
        // Next node: the sibling, or the sibling of the nearest ancestor that has one.
        while (node.nextSibling().isNull() && scopes.size() > 1) {
            // Moving to the parent, dropping its scope and closing its tag belong together. For
            // "<p><b>x</b></p>" the text has no sibling, so the walk climbs to "b" and closes it,
            // then to "p" and closes it; now just the body's scope is left and the climb stops.
            node = node.parentNode();
            scopes.pop_back();
            w.writeEndElement();
        }
        // A null node after the last child of the body ends the outer loop.
        node = node.nextSibling();
    }
    // Whitespace around the markup as a whole is dropped; whitespace between and inside its
    // elements stays.
    return markup.trimmed();
}

// Writes the XHTML-IM payload for the inner markup of its body. The markup is parsed and written
// again token by token, so that it cannot close the elements around it or carry anything but
// elements, attributes and text; markup that is not well-formed is not written at all.
void writeXhtml(QXmlStreamWriter *writer, const QString &xhtml, const QString &messageId)
{
    // The wrapper gives the fragment the single root that XML requires and puts unprefixed
    // elements into the XHTML namespace. It also exposes markup that tries to leave the body:
    // "a</body><body>b" closes the root early and makes the document invalid.
    const QString document
        = u"<body xmlns=\"http://www.w3.org/1999/xhtml\">"_s + xhtml + u"</body>"_s;

    // Document type declarations and the entities they declare are not markup of a body (and
    // may not appear in an XMPP stream).
    QXmlStreamReader check(document);
    // A complete first pass, because output goes straight to the stream and half a payload could
    // not be taken back once an error turned up.
    while (!check.atEnd()) {
        if (const auto token = check.readNext();
            token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
            // Raising an error also makes atEnd() true, so the loop stops here and the check below
            // handles this case like malformed XML.
            check.raiseError(u"Document type declarations and entity references are not allowed"_s);
        }
    }
    if (check.hasError()) {
        qCWarning(KORVI_MESSAGE,
                  "Not writing the XHTML-IM body of message \"%ls\": it is not well-formed XML "
                  "(%ls).",
                  qUtf16Printable(messageId), qUtf16Printable(check.errorString()));
        // Just this payload is left out; the caller goes on with the rest of the message,
        // including the plain body.
        return;
    }

    // Both elements are written here rather than copied from the parsed document, whose own root
    // is skipped below.
    XmlWriter w(writer);
    w.writeStartElement(u"html", XhtmlImNs);
    w.writeStartElement(u"body", XhtmlNs);

    QXmlStreamReader reader(document);
    // Counts the open elements of the wrapped document. For "<p>hi</p>" the wrapper raises it to 1
    // and writes nothing, "p" raises it to 2 and is written, the end of "p" lowers it to 1 and is
    // written, and the end of the wrapper lowers it to 0 and is skipped.
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            // Depth 1 is the body written above.
            if (++depth > 1) {
                w.writeStartElement(reader.qualifiedName());
                // The reader reports namespace declarations apart from the other attributes. They
                // have to be copied as well, or the prefixes in the qualified names would be
                // unbound.
                for (const auto &declaration : reader.namespaceDeclarations()) {
                    const auto prefix = declaration.prefix();
                    if (prefix.isEmpty()) {
                        w.writeAttribute(u"xmlns", declaration.namespaceUri());
                    } else {
                        w.writeAttribute(QString(u"xmlns:"_s + prefix.toString()),
                                         declaration.namespaceUri());
                    }
                }
                for (const auto &attribute : reader.attributes()) {
                    w.writeAttribute(attribute.qualifiedName(), attribute.value());
                }
            }
            break;
        case QXmlStreamReader::EndElement:
            if (--depth > 0) {
                w.writeEndElement();
            }
            break;
        case QXmlStreamReader::Characters:
            // The reader has resolved escapes and CDATA sections, and the writer escapes the plain
            // text anew: "&amp;" is read as "&" and written as "&amp;".
            w.writeCharacters(reader.text());
            break;
        default:
            // Comments and processing instructions may not appear in an XMPP stream.
            break;
        }
    }

    // Closes the body, then the html element around it.
    w.writeEndElement();
    w.writeEndElement();
}

// Reads the older stamp format, returning a null date-time for anything that does not fit. In
// "20240102T03:04:05" the first 8 characters are the date, index 8 is the "T" and the time starts
// at index 9.
QDateTime parseLegacyStamp(const QString &text)
{
    // yyyyMMddThh:mm:ss
    if (text.size() != 17 || text.at(8) != u'T') {
        return {};
    }
    const auto date = QDate::fromString(text.left(8), LegacyDelayDateFormat);
    const auto time = QTime::fromString(text.mid(9), LegacyDelayTimeFormat);
    // The length check lets through digits that form no real date or time, such as month 13, so
    // both parts are tested.
    if (!date.isValid() || !time.isValid()) {
        return {};
    }
    // The format carries no time zone, hence the explicit UTC; local time would shift the stamp by
    // the machine's offset.
    return QDateTime(date, time, Qt::UTC);
}

// A voice request read from a data form; nothing for a form of any other type, which the message
// keeps as an unknown payload.
std::optional<KorviMucVoiceRequest> voiceRequestFromForm(const QDomElement &element)
{
    // The form has to be parsed before its type can be read, since the type is part of its
    // content.
    KorviDataForm form;
    form.parse(element);
    if (form.formType() != MucRequestFormType) {
        return std::nullopt;
    }
    return KorviMucVoiceRequest::fromDataForm(form);
}

// The text of the body or the subject that fallback references point into.
QString fallbackElementText(const KorviMessage &message, KorviFallback::Element element)
{
    // A missing subject reads as an empty text here, so ranges pointing into it are out of bounds
    // and get ignored.
    return element == KorviFallback::Subject ? message.subject() : message.body();
}

} // namespace

// The data behind a message. As QSharedData it carries the reference count that lets copies of a
// message share one block.
class KorviMessagePrivate : public QSharedData
{
public:
    QString body;
    QString e2eeFallbackBody;
    // Optional because an empty subject differs from none: an empty one is still written as an
    // element.
    std::optional<QString> subject;
    QString thread;
    QString parentThread;
    // The default for messages created in code. A parsed message whose type is missing or unknown
    // becomes Normal instead.
    KorviMessage::Type type = KorviMessage::Chat;
    QList<KorviOutOfBandUrl> outOfBandUrls;
    QString xhtml;
    KorviMessage::State state = KorviMessage::NoState;
    QDateTime stamp;
    // Set by the parser alone; setStamp() leaves it as it is.
    StampType stampType = StampType::Delay;
    QString receiptId;
    bool receiptRequested = false;
    bool attentionRequested = false;
    KorviBitsOfBinaryDataList bitsOfBinaryData;
    // In this and the other optional payloads, no value means that the element is neither present
    // nor written.
    std::optional<KorviMucVoiceRequest> mucVoiceRequest;
    std::optional<Korvi::Muc::UserQuery> mucUserQuery;
    std::optional<Korvi::Muc::DirectInvitation> mucDirectInvitation;
    bool privateMessage = false;
    bool carbonForwarded = false;
    QString replaceId;
    bool markable = false;
    KorviMessage::Marker marker = KorviMessage::NoMarker;
    QString markedId;
    QString markedThread;
    // A bit set of Hint values.
    int hints = 0;
    std::optional<KorviJingleMessageInitiationElement> jingleMessageInitiationElement;
    // In document order when parsed; stanzaId() and stanzaIdBy() look at the last entry.
    QList<KorviStanzaId> stanzaIds;
    QString originId;
    QString attachId;
    QString mixUserJid;
    QString mixUserNick;
    QString encryptionMethodNs;
    // Holds just an explicitly given name; encryptionName() falls back on the table without
    // storing anything here.
    QString encryptionName;
    bool spoiler = false;
    QString spoilerHint;
    std::optional<KorviOmemoElement> omemoElement;
    std::optional<KorviMixInvitation> mixInvitation;
    QString mucOccupantId;
    QList<KorviFallback> fallbackMarkers;
    std::optional<KorviTrustMessageElement> trustMessageElement;
    std::optional<KorviMessageReaction> reaction;
    QList<KorviFileShare> sharedFiles;
    QList<KorviFileSourcesAttachment> fileSourcesAttachments;
    std::optional<Korvi::Reply> reply;
    std::optional<KorviCallInviteElement> callInviteElement;
    // Payloads claimed by the extension registry. Elements it does not accept go to the stanza
    // base class instead.
    Korvi::Xml::Extensions extensions;
};

KorviMessage::KorviMessage(const QString &from, const QString &to, const QString &body,
                           const QString &thread)
    : KorviStanza(from, to)
    , d(new KorviMessagePrivate)
{
    d->body = body;
    d->thread = thread;
}

KorviMessage::KorviMessage(const KorviMessage &) = default;
KorviMessage::KorviMessage(KorviMessage &&) noexcept = default;
KorviMessage::~KorviMessage() = default;
KorviMessage &KorviMessage::operator=(const KorviMessage &) = default;
KorviMessage &KorviMessage::operator=(KorviMessage &&) noexcept = default;

bool KorviMessage::isXmppStanza() const
{
    return true;
}

QString KorviMessage::body() const
{
    return d->body;
}

void KorviMessage::setBody(const QString &body)
{
    d->body = body;
}

QString KorviMessage::e2eeFallbackBody() const
{
    return d->e2eeFallbackBody;
}

void KorviMessage::setE2eeFallbackBody(const QString &fallbackBody)
{
    d->e2eeFallbackBody = fallbackBody;
}

// Gives an empty string for a missing subject as well as for an empty one; hasSubject() tells them
// apart.
QString KorviMessage::subject() const
{
    return d->subject.value_or(QString());
}

bool KorviMessage::hasSubject() const
{
    return d->subject.has_value();
}

// std::nullopt removes the subject, while an empty string keeps an empty subject element in the
// output.
void KorviMessage::setSubject(const std::optional<QString> &subject)
{
    d->subject = subject;
}

QString KorviMessage::thread() const
{
    return d->thread;
}

void KorviMessage::setThread(const QString &thread)
{
    d->thread = thread;
}

QString KorviMessage::parentThread() const
{
    return d->parentThread;
}

void KorviMessage::setParentThread(const QString &parent)
{
    d->parentThread = parent;
}

KorviMessage::Type KorviMessage::type() const
{
    return d->type;
}

void KorviMessage::setType(Type type)
{
    d->type = type;
}

QList<KorviOutOfBandUrl> KorviMessage::outOfBandUrls() const
{
    return d->outOfBandUrls;
}

void KorviMessage::setOutOfBandUrls(const QList<KorviOutOfBandUrl> &urls)
{
    d->outOfBandUrls = urls;
}

// The first of possibly several URLs, or an empty string if there are none.
QString KorviMessage::outOfBandUrl() const
{
    return d->outOfBandUrls.isEmpty() ? QString() : d->outOfBandUrls.constFirst().url();
}

// Replaces the whole list with one new entry, so further URLs and any other details of the old
// entries are gone.
void KorviMessage::setOutOfBandUrl(const QString &url)
{
    KorviOutOfBandUrl entry;
    entry.setUrl(url);
    d->outOfBandUrls = {entry};
}

QString KorviMessage::xhtml() const
{
    return d->xhtml;
}

// Takes the markup inside the body, without the body tags. It is not checked here: writing the
// message parses it and leaves it out with a warning if it is not well-formed.
void KorviMessage::setXhtml(const QString &xhtml)
{
    d->xhtml = xhtml;
}

KorviMessage::State KorviMessage::state() const
{
    return d->state;
}

void KorviMessage::setState(State state)
{
    d->state = state;
}

QDateTime KorviMessage::stamp() const
{
    return d->stamp;
}

// Does not touch the form of the stamp: a message received with the older delay format writes the
// new time in that format too.
void KorviMessage::setStamp(const QDateTime &stamp)
{
    d->stamp = stamp;
}

QString KorviMessage::receiptId() const
{
    return d->receiptId;
}

void KorviMessage::setReceiptId(const QString &id)
{
    d->receiptId = id;
}

bool KorviMessage::isReceiptRequested() const
{
    return d->receiptRequested;
}

// May give the message an id as a side effect, because the receiver has to name the message in its
// receipt. An id that is already set is kept, and withdrawing the request does not remove one.
void KorviMessage::setReceiptRequested(bool requested)
{
    d->receiptRequested = requested;
    if (requested && id().isEmpty()) {
        // Receipts, corrections and reactions name the message by its id long after it was sent,
        // in archives too: the id must not repeat in the next run of the program, as a counter
        // would. 128 random bits, after the prefix of the library's ids.
        QString id = u"kv"_s;
        // 34 characters are the 2 of the prefix and 4 times 8 hexadecimal digits.
        id.reserve(34);
        for (int i = 0; i < 4; ++i) {
            // Padding keeps every number at 8 digits, so 0x1f becomes "0000001f". Without it the
            // length would vary and different sequences of numbers could give the same text.
            id += QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, u'0');
        }
        setId(id);
    }
}

bool KorviMessage::isAttentionRequested() const
{
    return d->attentionRequested;
}

void KorviMessage::setAttentionRequested(bool requested)
{
    d->attentionRequested = requested;
}

KorviBitsOfBinaryDataList KorviMessage::bitsOfBinaryData() const
{
    return d->bitsOfBinaryData;
}

// Gives direct access to the stored list, so changes made through the reference change this
// message.
KorviBitsOfBinaryDataList &KorviMessage::bitsOfBinaryData()
{
    return d->bitsOfBinaryData;
}

void KorviMessage::setBitsOfBinaryData(const KorviBitsOfBinaryDataList &data)
{
    d->bitsOfBinaryData = data;
}

std::optional<KorviMucVoiceRequest> KorviMessage::mucVoiceRequest() const
{
    return d->mucVoiceRequest;
}

void KorviMessage::setMucVoiceRequest(const std::optional<KorviMucVoiceRequest> &request)
{
    d->mucVoiceRequest = request;
}

std::optional<Korvi::Muc::UserQuery> KorviMessage::mucUserQuery() const
{
    return d->mucUserQuery;
}

void KorviMessage::setMucUserQuery(const std::optional<Korvi::Muc::UserQuery> &query)
{
    d->mucUserQuery = query;
}

std::optional<Korvi::Muc::DirectInvitation> KorviMessage::mucDirectInvitation() const
{
    return d->mucDirectInvitation;
}

void KorviMessage::setMucDirectInvitation(
    const std::optional<Korvi::Muc::DirectInvitation> &invitation)
{
    d->mucDirectInvitation = invitation;
}

// Reads from the room payload and does not create one when it is missing.
QList<uint32_t> KorviMessage::mucStatusCodes() const
{
    return d->mucUserQuery ? d->mucUserQuery->statusCodes : QList<uint32_t>();
}

// Creates the room payload if needed, even for an empty list, so mucUserQuery() has a value
// afterwards and an element is written.
void KorviMessage::setMucStatusCodes(const QList<uint32_t> &codes)
{
    payloadToSet(d->mucUserQuery).statusCodes = codes;
}

QString KorviMessage::mucInvitationJid() const
{
    return d->mucDirectInvitation ? d->mucDirectInvitation->jid : QString();
}

// The address, password and reason are fields of one invitation. Whichever setter is called first
// creates it and the others fill it in, in any order; use setMucDirectInvitation() with
// std::nullopt to remove it.
void KorviMessage::setMucInvitationJid(const QString &jid)
{
    payloadToSet(d->mucDirectInvitation).jid = jid;
}

QString KorviMessage::mucInvitationPassword() const
{
    return d->mucDirectInvitation ? d->mucDirectInvitation->password : QString();
}

void KorviMessage::setMucInvitationPassword(const QString &password)
{
    payloadToSet(d->mucDirectInvitation).password = password;
}

QString KorviMessage::mucInvitationReason() const
{
    return d->mucDirectInvitation ? d->mucDirectInvitation->reason : QString();
}

void KorviMessage::setMucInvitationReason(const QString &reason)
{
    payloadToSet(d->mucDirectInvitation).reason = reason;
}

bool KorviMessage::isPrivate() const
{
    return d->privateMessage;
}

void KorviMessage::setPrivate(bool isPrivate)
{
    d->privateMessage = isPrivate;
}

bool KorviMessage::isCarbonForwarded() const
{
    return d->carbonForwarded;
}

void KorviMessage::setCarbonForwarded(bool forwarded)
{
    d->carbonForwarded = forwarded;
}

QString KorviMessage::replaceId() const
{
    return d->replaceId;
}

void KorviMessage::setReplaceId(const QString &replaceId)
{
    d->replaceId = replaceId;
}

bool KorviMessage::isMarkable() const
{
    return d->markable;
}

void KorviMessage::setMarkable(bool markable)
{
    d->markable = markable;
}

KorviMessage::Marker KorviMessage::marker() const
{
    return d->marker;
}

// The marked id and thread are written as attributes of the marker, so with NoMarker they stay in
// the message but are not sent.
void KorviMessage::setMarker(Marker marker)
{
    d->marker = marker;
}

QString KorviMessage::markedId() const
{
    return d->markedId;
}

// Sets the value that markedId() returns: the id of the message being marked, not an id of the
// marker.
void KorviMessage::setMarkerId(const QString &markedId)
{
    d->markedId = markedId;
}

QString KorviMessage::markedThread() const
{
    return d->markedThread;
}

void KorviMessage::setMarkedThread(const QString &markedThread)
{
    d->markedThread = markedThread;
}

bool KorviMessage::hasHint(Hint hint) const
{
    return (d->hints & hint) != 0;
}

void KorviMessage::addHint(Hint hint)
{
    d->hints |= hint;
}

// Clears the bit of this hint and leaves the others, also when the hint was not set.
void KorviMessage::removeHint(Hint hint)
{
    d->hints &= ~hint;
}

void KorviMessage::removeAllHints()
{
    d->hints = 0;
}

std::optional<KorviJingleMessageInitiationElement>
KorviMessage::jingleMessageInitiationElement() const
{
    return d->jingleMessageInitiationElement;
}

void KorviMessage::setJingleMessageInitiationElement(
    const std::optional<KorviJingleMessageInitiationElement> &element)
{
    d->jingleMessageInitiationElement = element;
}

QList<KorviStanzaId> KorviMessage::stanzaIds() const
{
    return d->stanzaIds;
}

void KorviMessage::setStanzaIds(const QList<KorviStanzaId> &ids)
{
    d->stanzaIds = ids;
}

// With several ids the last one in the list is returned, paired with the one from stanzaIdBy().
QString KorviMessage::stanzaId() const
{
    return d->stanzaIds.isEmpty() ? QString() : d->stanzaIds.constLast().id;
}

QString KorviMessage::stanzaIdBy() const
{
    return d->stanzaIds.isEmpty() ? QString() : d->stanzaIds.constLast().by;
}

// A single entry is changed in place, so this and setStanzaIdBy() can be called in either order to
// build one id: "a" and then "room" give one entry with both. With no entry or several, the list
// is replaced by one new entry whose other field is empty.
void KorviMessage::setStanzaId(const QString &id)
{
    if (d->stanzaIds.size() == 1) {
        d->stanzaIds.first().id = id;
    } else {
        d->stanzaIds = {KorviStanzaId {id, {}}};
    }
}

void KorviMessage::setStanzaIdBy(const QString &by)
{
    if (d->stanzaIds.size() == 1) {
        d->stanzaIds.first().by = by;
    } else {
        d->stanzaIds = {KorviStanzaId {{}, by}};
    }
}

QString KorviMessage::originId() const
{
    return d->originId;
}

void KorviMessage::setOriginId(const QString &id)
{
    d->originId = id;
}

QString KorviMessage::attachId() const
{
    return d->attachId;
}

void KorviMessage::setAttachId(const QString &id)
{
    d->attachId = id;
}

QString KorviMessage::mixUserJid() const
{
    return d->mixUserJid;
}

void KorviMessage::setMixUserJid(const QString &jid)
{
    d->mixUserJid = jid;
}

QString KorviMessage::mixUserNick() const
{
    return d->mixUserNick;
}

void KorviMessage::setMixUserNick(const QString &nick)
{
    d->mixUserNick = nick;
}

// The resource of the sender is a participant id just in channel messages, which are recognised by
// a user address or nick. For other messages the result is empty, although their sender may well
// have a resource.
QString KorviMessage::mixParticipantId() const
{
    if (d->mixUserJid.isEmpty() && d->mixUserNick.isEmpty()) {
        return {};
    }
    return KorviUtils::jidToResource(from());
}

QString KorviMessage::encryptionMethodNs() const
{
    return d->encryptionMethodNs;
}

void KorviMessage::setEncryptionMethodNs(const QString &ns)
{
    d->encryptionMethodNs = ns;
}

// Derived from the namespace on each call: empty means no encryption, a namespace from the table
// gives its method, and any other is reported as unknown. The namespace itself stays readable
// through encryptionMethodNs().
Korvi::EncryptionMethod KorviMessage::encryptionMethod() const
{
    if (d->encryptionMethodNs.isEmpty()) {
        return Korvi::NoEncryption;
    }
    const auto *row = encryptionRow(d->encryptionMethodNs);
    return row ? row->method : Korvi::UnknownEncryption;
}

// Stores the namespace of the method, not the method. NoEncryption and UnknownEncryption have no
// namespace, so either one clears it. A name set earlier is left alone.
void KorviMessage::setEncryptionMethod(Korvi::EncryptionMethod method)
{
    const auto index = static_cast<std::size_t>(method);
    // The value may have been cast from an arbitrary integer. A negative one turns into a very
    // large index and is caught here too.
    if (index >= EncryptionRows.size()) {
        throw std::out_of_range("array::at");
    }
    d->encryptionMethodNs = EncryptionRows[index].ns.toString();
}

QString KorviMessage::encryptionName() const
{
    // A name given by the sender or the application wins over the table's.
    if (!d->encryptionName.isEmpty()) {
        return d->encryptionName;
    }
    const auto *row = encryptionRow(d->encryptionMethodNs);
    return row ? row->name.toString() : QString();
}

void KorviMessage::setEncryptionName(const QString &name)
{
    d->encryptionName = name;
}

bool KorviMessage::isSpoiler() const
{
    return d->spoiler;
}

// Turning the flag off keeps the hint in memory, but the writer ignores it until the flag is on
// again.
void KorviMessage::setIsSpoiler(bool isSpoiler)
{
    d->spoiler = isSpoiler;
}

QString KorviMessage::spoilerHint() const
{
    return d->spoilerHint;
}

void KorviMessage::setSpoilerHint(const QString &hint)
{
    d->spoilerHint = hint;
    // The hint is the text of the spoiler element, so without the flag it would never be written.
    // An empty hint leaves the flag as it is, since a spoiler may have no hint.
    if (!hint.isEmpty()) {
        d->spoiler = true;
    }
}

std::optional<KorviOmemoElement> KorviMessage::omemoElement() const
{
    return d->omemoElement;
}

void KorviMessage::setOmemoElement(const std::optional<KorviOmemoElement> &element)
{
    d->omemoElement = element;
}

std::optional<KorviMixInvitation> KorviMessage::mixInvitation() const
{
    return d->mixInvitation;
}

void KorviMessage::setMixInvitation(const std::optional<KorviMixInvitation> &invitation)
{
    d->mixInvitation = invitation;
}

QString KorviMessage::mucOccupantId() const
{
    return d->mucOccupantId;
}

void KorviMessage::setMucOccupantId(const QString &id)
{
    d->mucOccupantId = id;
}

const QList<KorviFallback> &KorviMessage::fallbackMarkers() const
{
    return d->fallbackMarkers;
}

void KorviMessage::setFallbackMarkers(const QList<KorviFallback> &fallbackMarkers)
{
    d->fallbackMarkers = fallbackMarkers;
}

bool KorviMessage::isFallback() const
{
    return !d->fallbackMarkers.isEmpty();
}

// Turning it on replaces all markers with a single default one, so references and namespaces of
// earlier markers are lost. Use setFallbackMarkers() to keep details.
void KorviMessage::setIsFallback(bool fallback)
{
    if (fallback) {
        d->fallbackMarkers = {KorviFallback()};
    } else {
        d->fallbackMarkers.clear();
    }
}

// Collects the parts of the body or subject that markers for one namespace declare as fallback.
// With the body "> Hi\nYes" and the range 0 to 5 the result is "> Hi\n"; the end is exclusive.
// Without a matching marker the result is empty.
QString KorviMessage::readFallbackText(KorviFallback::Element element,
                                       QStringView forNamespace) const
{
    const auto text = fallbackElementText(*this, element);
    QList<KorviFallback::Range> ranges;
    for (const auto &fallback : std::as_const(d->fallbackMarkers)) {
        if (fallback.forNamespace() != forNamespace) {
            continue;
        }
        for (const auto &reference : fallback.references()) {
            if (reference.element != element) {
                continue;
            }
            if (!reference.range) {
                // A reference without a range covers the whole element, so further ranges cannot
                // add anything.
                return text;
            }
            ranges.append(*reference.range);
        }
    }
    // Markers may list their ranges in any order; sorting makes the result follow the order of the
    // text.
    std::sort(ranges.begin(), ranges.end(),
              [](const auto &a, const auto &b) { return a.start < b.start; });

    QString result;
    for (const auto &range : std::as_const(ranges)) {
        // Ranges come from the sender, and slicing outside the text is not allowed. A range that
        // is empty, reversed or runs past the end is skipped as a whole, not shortened.
        if (range.start < range.end && qsizetype(range.end) <= text.size()) {
            result += QStringView(text).sliced(range.start, range.end - range.start);
        }
    }
    return result;
}

// The counterpart of readFallbackText(): returns what is left for display once the fallback for
// all given namespaces is cut out. Pass the namespaces whose payloads the caller handles itself;
// text meant for others stays readable.
QString KorviMessage::readFallbackRemovedText(KorviFallback::Element element,
                                              const QList<QString> &forNamespaces) const
{
    const auto text = fallbackElementText(*this, element);
    QList<KorviFallback::Range> ranges;
    for (const auto &fallback : std::as_const(d->fallbackMarkers)) {
        if (!forNamespaces.contains(fallback.forNamespace())) {
            continue;
        }
        for (const auto &reference : fallback.references()) {
            if (reference.element != element) {
                continue;
            }
            if (!reference.range) {
                // The whole element is fallback, so nothing remains.
                return {};
            }
            ranges.append(*reference.range);
        }
    }
    // Nothing is marked for these namespaces, so the text is returned as it stands.
    if (ranges.isEmpty()) {
        return text;
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const auto &a, const auto &b) { return a.start < b.start; });

    const auto length = text.size();
    QString result;
    // Everything before this index has been either copied or cut. With "abcdefgh" and the ranges 0
    // to 3 and 2 to 5 it moves to 3 and then to 5, nothing is copied in between, and the rest,
    // "fgh", is appended at the end.
    qsizetype position = 0;
    for (const auto &range : std::as_const(ranges)) {
        const qsizetype start = range.start;
        const qsizetype end = range.end;
        // A reversed range marks nothing; taking it would repeat the text before its end.
        if (start >= length || end <= 0 || end > length || start >= end) {
            continue;
        }
        // Copies the gap before this range; a range that touches or overlaps the previous one
        // leaves no gap.
        if (start > position) {
            result += QStringView(text).sliced(position, start - position);
        }
        // The maximum matters for a range nested in an earlier one, which would otherwise move the
        // position back and bring cut text into the result.
        position = std::max(position, end);
    }
    // Accepted ranges end within the text, so the position is at most its length, and slicing at
    // the length gives an empty view.
    result += QStringView(text).sliced(position);
    return result;
}

// Takes the fallback text of the reply and removes one level of quoting from each line: "> Hi"
// becomes "Hi", and "> > Hi" becomes "> Hi", so quotes within the quote survive. Lines without a
// quote mark are kept, and so is a final line break.
QString KorviMessage::readReplyQuoteFromBody() const
{
    auto lines = readFallbackText(KorviFallback::Body, ReplyNs).split(u'\n');
    for (auto &line : lines) {
        // An empty quoted line may lack the space after the mark, which the other test requires.
        if (line == u">") {
            line.clear();
        } else if (line.startsWith(u"> ")) {
            line.remove(0, 2);
        }
    }
    return lines.join(u'\n');
}

bool KorviMessage::isSlashMeCommand(const QString &body)
{
    // The space is part of the command: neither "/me" alone nor "/meeting" counts.
    return body.startsWith(u"/me ");
}

bool KorviMessage::isSlashMeCommand() const
{
    return isSlashMeCommand(d->body);
}

QString KorviMessage::slashMeCommandText(const QString &body)
{
    if (!isSlashMeCommand(body)) {
        return {};
    }
    // Skips the 4 characters of "/me ". The result is also empty when nothing follows them, so use
    // isSlashMeCommand() to tell that case from an ordinary text.
    return body.mid(4);
}

QString KorviMessage::slashMeCommandText() const
{
    return slashMeCommandText(d->body);
}

std::optional<KorviTrustMessageElement> KorviMessage::trustMessageElement() const
{
    return d->trustMessageElement;
}

void KorviMessage::setTrustMessageElement(const std::optional<KorviTrustMessageElement> &element)
{
    d->trustMessageElement = element;
}

std::optional<KorviMessageReaction> KorviMessage::reaction() const
{
    return d->reaction;
}

void KorviMessage::setReaction(const std::optional<KorviMessageReaction> &reaction)
{
    d->reaction = reaction;
}

const QList<KorviFileShare> &KorviMessage::sharedFiles() const
{
    return d->sharedFiles;
}

void KorviMessage::setSharedFiles(const QList<KorviFileShare> &sharedFiles)
{
    d->sharedFiles = sharedFiles;
}

QList<KorviFileSourcesAttachment> KorviMessage::fileSourcesAttachments() const
{
    return d->fileSourcesAttachments;
}

void KorviMessage::setFileSourcesAttachments(const QList<KorviFileSourcesAttachment> &attachments)
{
    d->fileSourcesAttachments = attachments;
}

std::optional<Korvi::Reply> KorviMessage::reply() const
{
    return d->reply;
}

void KorviMessage::setReply(const std::optional<Korvi::Reply> &reply)
{
    d->reply = reply;
}

std::optional<KorviCallInviteElement> KorviMessage::callInviteElement() const
{
    return d->callInviteElement;
}

void KorviMessage::setCallInviteElement(const std::optional<KorviCallInviteElement> &element)
{
    d->callInviteElement = element;
}

const Korvi::Xml::Extensions &KorviMessage::extensions() const
{
    return d->extensions;
}

Korvi::Xml::Extensions &KorviMessage::extensions()
{
    return d->extensions;
}

void KorviMessage::parse(const QDomElement &element)
{
    parse(element, Korvi::AllParts);
}

// The mode selects which payloads are recognised. Fields without a matching element keep their
// values and lists are appended to, so the second part of a message can be read into the same
// object with parseExtensions().
void KorviMessage::parse(const QDomElement &element, Korvi::SceMode mode)
{
    // The stanza comes first, since a receipt without an id falls back on the id of this message.
    KorviStanza::parse(element);
    // A missing or unknown type counts as Normal, as XMPP demands, and not as the Chat that new
    // messages start with.
    d->type = enumFromString<Type>(element.attribute(u"type"_s)).value_or(Normal);
    parseExtensions(element, mode);
}

void KorviMessage::parseExtensions(const QDomElement &element, Korvi::SceMode mode)
{
    QList<KorviElement> refused;
    for (auto child = firstChildElement(element); !child.isNull();
         child = nextSiblingElement(child)) {
        // The stanza has read the error and the extended addresses.
        if (const auto tag = child.tagName();
            tag == u"error"_v || (tag == u"addresses"_v && child.namespaceURI() == AddressNs)) {
            continue;
        }
        if (!parseExtension(child, mode)) {
            // Nobody claimed the element. It is kept in its raw form, so that an application can
            // still read it from the stanza.
            refused.append(KorviElement(child));
        }
    }
    KorviStanza::setExtensions(refused);
}

// Returns whether the element was claimed, which is not the same as understood: some branches
// claim a malformed element and drop it. With AllParts the public payloads are tried first, so an
// element known to both functions is handled there.
bool KorviMessage::parseExtension(const QDomElement &element, Korvi::SceMode mode)
{
    const auto tag = element.tagName();
    const auto ns = element.namespaceURI();

    if (mode != Korvi::SensitivePart && parsePublicExtension(element, tag, ns, mode)) {
        return true;
    }
    if (mode != Korvi::PublicPart && parseSensitiveExtension(element, tag, ns)) {
        return true;
    }

    // Fallback markers are accepted in each mode, because either part can contain a text that they
    // describe.
    if (ns == FallbackNs && tag == u"fallback"_v) {
        if (auto fallback = KorviFallback::fromDom(element)) {
            d->fallbackMarkers.append(std::move(*fallback));
        }
        return true;
    }
    // The registry comes last, so an extension registered for an element that this class handles
    // itself is not consulted in a mode where this class claims it.
    return d->extensions.tryParseAndAdd(Korvi::Xml::Scope::Message, element);
}

// Reads payloads that may be seen outside the encryption. A new payload here usually needs its
// writer in serializePublicExtensions().
bool KorviMessage::parsePublicExtension(const QDomElement &element, const QString &tag,
                                        const QString &ns, Korvi::SceMode mode)
{
    auto &p = *d;

    // Next to an encrypted payload the body is just a notice for clients that cannot decrypt. With
    // AllParts the test fails and the sensitive function takes the element as the real body.
    if (mode == Korvi::PublicPart && tag == u"body"_v) {
        p.e2eeFallbackBody = element.text();
    } else if (ns == CarbonsNs && tag == u"private"_v) {
        p.privateMessage = true;
    } else if (ns == HintsNs) {
        // An unknown hint sets no bit but is still claimed, so it is not kept as an unknown
        // element.
        if (const auto hint = enumFromString<Hint>(tag)) {
            p.hints |= *hint;
        }
    } else if (ns == JingleMessageNs
               && KorviJingleMessageInitiationElement::isJingleMessageInitiationElement(element)) {
        KorviJingleMessageInitiationElement initiation;
        initiation.parse(element);
        p.jingleMessageInitiationElement = std::move(initiation);
    } else if (ns == SidNs && tag == u"stanza-id"_v) {
        // Appended rather than replaced, since each entity that handles the message may add an id
        // of its own.
        p.stanzaIds.append(KorviStanzaId {element.attribute(u"id"_s), element.attribute(u"by"_s)});
    } else if (ns == SidNs && tag == u"origin-id"_v) {
        p.originId = element.attribute(u"id"_s);
    } else if (ns == MixCoreNs && tag == u"mix"_v) {
        // A missing child gives a null element with empty text, so either field may end up empty.
        p.mixUserJid = firstChildElement(element, u"jid"_v).text();
        p.mixUserNick = firstChildElement(element, u"nick"_v).text();
    } else if (ns == EmeNs && tag == u"encryption"_v) {
        p.encryptionMethodNs = element.attribute(u"namespace"_s);
        p.encryptionName = element.attribute(u"name"_s);
    } else if (ns == OmemoNs && KorviOmemoElement::isOmemoElement(element)) {
        // Parsed into a new object and then moved in, so a repeated element replaces the earlier
        // one completely instead of mixing with it.
        KorviOmemoElement omemo;
        omemo.parse(element);
        p.omemoElement = std::move(omemo);
    } else if (ns == OccupantIdNs && tag == u"occupant-id"_v) {
        p.mucOccupantId = element.attribute(u"id"_s);
    } else if (ns == CallInvitesNs && KorviCallInviteElement::isCallInviteElement(element)) {
        KorviCallInviteElement invite;
        invite.parse(element);
        p.callInviteElement = std::move(invite);
    } else {
        return false;
    }
    return true;
}

// Reads payloads that belong inside the encryption, or in the only part of an unencrypted message.
// The order of the branches matters where namespace and tag are not enough, as with data forms.
bool KorviMessage::parseSensitiveExtension(const QDomElement &element, const QString &tag,
                                           const QString &ns)
{
    auto &p = *d;
    // Declared out here because a branch condition below fills it in. A form that is no voice
    // request makes that condition false, and the element goes on to the later branches and
    // finally to the extensions.
    std::optional<KorviMucVoiceRequest> voiceRequest;

    if (tag == u"body"_v) {
        p.body = element.text();
    } else if (tag == u"subject"_v) {
        // An empty element still sets the optional, which keeps an empty subject apart from a
        // missing one.
        p.subject = element.text();
    } else if (tag == u"thread"_v) {
        p.thread = element.text();
        p.parentThread = element.attribute(u"parent"_s);
    } else if (ns == LegacyDelayNs && tag == u"x"_v) {
        // Any XEP-0203 delay wins over the older form, and the first of these counts.
        if (p.stamp.isNull()) {
            // An unreadable stamp leaves the field null, so a further delay element still gets its
            // chance.
            p.stamp = parseLegacyStamp(element.attribute(u"stamp"_s));
            p.stampType = StampType::LegacyDelay;
        }
    } else if (ns == MucUserNs && tag == u"x"_v) {
        p.mucUserQuery = Korvi::Muc::UserQuery::fromDom(element);
    } else if (ns == DataFormNs && tag == u"x"_v
               && (voiceRequest = voiceRequestFromForm(element)).has_value()) {
        p.mucVoiceRequest = std::move(voiceRequest);
    } else if (ns == ConferenceNs && tag == u"x"_v) {
        p.mucDirectInvitation = Korvi::Muc::DirectInvitation::fromDom(element);
    } else if (ns == OobNs && tag == u"x"_v) {
        KorviOutOfBandUrl url;
        url.parse(element);
        p.outOfBandUrls.append(std::move(url));
    } else if (ns == XhtmlImNs && tag == u"html"_v) {
        if (const auto body = firstChildElement(element, u"body"_v);
            !body.isNull() && body.namespaceURI() == XhtmlNs) {
            // An html element without a body in the XHTML namespace is claimed but changes
            // nothing.
            p.xhtml = xhtmlFromDom(body);
        }
    } else if (ns == ChatStatesNs) {
        // An unknown state resets the field to NoState.
        p.state = enumFromString<State>(tag).value_or(NoState);
    } else if (ns == ReceiptsNs && tag == u"received"_v) {
        p.receiptId = element.attribute(u"id"_s);
        // Some senders omit the id and give the receipt itself the id of the message it confirms.
        if (p.receiptId.isEmpty()) {
            p.receiptId = id();
        }
    } else if (ns == ReceiptsNs && tag == u"request"_v) {
        p.receiptRequested = true;
    } else if (ns == DelayNs && tag == u"delay"_v) {
        // Assigned without looking at the current value, which is how this form wins whether it
        // comes before or after the older one.
        p.stamp = KorviUtils::datetimeFromString(element.attribute(u"stamp"_s));
        p.stampType = StampType::Delay;
    } else if (ns == AttentionNs && tag == u"attention"_v) {
        p.attentionRequested = true;
    } else if (ns == BobNs && KorviBitsOfBinaryData::isBitsOfBinaryData(element)) {
        KorviBitsOfBinaryData data;
        data.parseElementFromChild(element);
        p.bitsOfBinaryData.append(std::move(data));
    } else if (ns == MessageCorrectNs && tag == u"replace"_v) {
        p.replaceId = element.attribute(u"id"_s);
    } else if (ns == ChatMarkersNs) {
        if (tag == u"markable"_v) {
            // A request to be sent markers, kept separate from the marker itself, so one message
            // can hold both.
            p.markable = true;
        } else if (const auto marker = enumFromString<Marker>(tag); marker && *marker != NoMarker) {
            // An unknown tag in this namespace is claimed without effect, and the marker, id and
            // thread keep their values.
            p.marker = *marker;
            p.markedId = element.attribute(u"id"_s);
            p.markedThread = element.attribute(u"thread"_s);
        }
    } else if (ns == MessageAttachingNs && tag == u"attach-to"_v) {
        p.attachId = element.attribute(u"id"_s);
    } else if (ns == SpoilerNs && tag == u"spoiler"_v) {
        p.spoiler = true;
        p.spoilerHint = element.text();
    } else if (ns == MixMiscNs && tag == u"invitation"_v) {
        KorviMixInvitation invitation;
        invitation.parse(element);
        p.mixInvitation = std::move(invitation);
    } else if (ns == TrustMessageNs && KorviTrustMessageElement::isTrustMessageElement(element)) {
        KorviTrustMessageElement trustMessage;
        trustMessage.parse(element);
        p.trustMessageElement = std::move(trustMessage);
    } else if (ns == ReactionsNs && KorviMessageReaction::isMessageReaction(element)) {
        KorviMessageReaction reaction;
        reaction.parse(element);
        p.reaction = std::move(reaction);
    } else if (ns == SfsNs && tag == u"file-sharing"_v) {
        // A share that cannot be parsed is dropped, yet the element counts as claimed and does not
        // reappear among the unknown ones.
        if (KorviFileShare share; share.parse(element)) {
            p.sharedFiles.append(std::move(share));
        }
    } else if (ns == ReplyNs && tag == u"reply"_v) {
        p.reply = Korvi::Reply {element.attribute(u"to"_s), element.attribute(u"id"_s)};
    } else if (ns == SfsNs && tag == u"sources"_v) {
        if (auto attachment = KorviFileSourcesAttachment::fromDom(element)) {
            p.fileSourcesAttachments.append(std::move(*attachment));
        }
    } else if (ns == JingleMessageNs
               && KorviJingleMessageInitiationElement::isJingleMessageInitiationElement(element)) {
        // Written in the sensitive part, so an encrypted call proposal arrives in it.
        KorviJingleMessageInitiationElement initiation;
        initiation.parse(element);
        p.jingleMessageInitiationElement = std::move(initiation);
    } else if (ns == CallInvitesNs && KorviCallInviteElement::isCallInviteElement(element)) {
        KorviCallInviteElement invite;
        invite.parse(element);
        // Reached in SensitivePart mode; with AllParts the public function has claimed the element
        // before.
        p.callInviteElement = std::move(invite);
    } else {
        return false;
    }
    return true;
}

void KorviMessage::toXml(QXmlStreamWriter *writer) const
{
    toXml(writer, Korvi::AllParts);
}

void KorviMessage::toXml(QXmlStreamWriter *writer, Korvi::SceMode mode) const
{
    XmlWriter w(writer);
    w.writeStartElement(u"message");
    w.write(OptionalAttribute {u"xml:lang", lang()}, OptionalAttribute {u"id", id()},
            OptionalAttribute {u"to", to()}, OptionalAttribute {u"from", from()},
            Attribute {u"type", d->type});
    // The error is written by the stanza's data rather than as a payload, matching the parser,
    // which skips this child.
    if (const auto error = errorOptional()) {
        error->toXml(writer);
    }
    serializeExtensions(writer, mode);
    // After the payloads of this class come those that the stanza base class holds.
    extensionsToXml(writer, Korvi::AllParts);
    w.writeEndElement();
}

// Writes the payloads without the message element around them, so it can also fill an encryption
// envelope. In that case pass the stanza's namespace as the base namespace.
void KorviMessage::serializeExtensions(QXmlStreamWriter *writer, Korvi::SceMode mode,
                                       const QString &baseNamespace) const
{
    // Restricted to PublicPart, so that a complete message does not get two body elements.
    if (mode == Korvi::PublicPart && !d->e2eeFallbackBody.isEmpty()) {
        XmlWriter(writer).writeTextOrEmptyElement(u"body", d->e2eeFallbackBody);
    }
    if (mode != Korvi::SensitivePart) {
        serializePublicExtensions(writer);
    }
    if (mode != Korvi::PublicPart) {
        serializeSensitiveExtensions(writer, baseNamespace);
    }
    // Written in each mode, mirroring the parser, which accepts markers in both parts.
    for (const auto &fallback : std::as_const(d->fallbackMarkers)) {
        fallback.toXml(writer);
    }
    d->extensions.toXml(writer);
}

// Writes what may be seen outside the encryption. Calls and call invites are missing here although
// the public parser reads them: they are written in the sensitive part, so do not expect them in
// the output of PublicPart.
void KorviMessage::serializePublicExtensions(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    const auto &p = *d;

    if (p.privateMessage) {
        w.writeEmptyElement(u"private", CarbonsNs);
    }
    // Goes through the table and not the order in which hints were added, so the output order is
    // fixed.
    for (const auto &row : EnumTable<Hint>::rows) {
        if (p.hints & row.value) {
            w.writeEmptyElement(row.string, HintsNs);
        }
    }
    for (const auto &stanzaId : p.stanzaIds) {
        w.write(Element {u"stanza-id", SidNs, Attribute {u"id", stanzaId.id},
                         OptionalAttribute {u"by", stanzaId.by}});
    }
    if (!p.originId.isEmpty()) {
        w.write(Element {u"origin-id", SidNs, Attribute {u"id", p.originId}});
    }
    if (!p.mixUserJid.isEmpty() || !p.mixUserNick.isEmpty()) {
        w.write(Element {u"mix", MixCoreNs, OptionalTextElement {u"jid", p.mixUserJid},
                         OptionalTextElement {u"nick", p.mixUserNick}});
    }
    // The namespace identifies the method, so a name without one is not sent. The stored name is
    // used, not encryptionName(), so a name that merely comes from the table is not written.
    if (!p.encryptionMethodNs.isEmpty()) {
        w.write(Element {u"encryption", EmeNs, Attribute {u"namespace", p.encryptionMethodNs},
                         OptionalAttribute {u"name", p.encryptionName}});
    }
    if (!p.mucOccupantId.isEmpty()) {
        w.write(Element {u"occupant-id", OccupantIdNs, Attribute {u"id", p.mucOccupantId}});
    }
    if (p.omemoElement) {
        p.omemoElement->toXml(writer);
    }
}

// Writes what belongs inside the encryption. Anything added here leaves the message in clear text
// just when the caller asks for AllParts.
void KorviMessage::serializeSensitiveExtensions(QXmlStreamWriter *writer,
                                                const QString &baseNamespace) const
{
    XmlWriter w(writer);
    const auto &p = *d;

    // Subject, body and thread belong to the stanza's own namespace, which has to be declared
    // when they are written outside a stanza (into an encryption envelope).
    const auto startBaseElement = [&](QAnyStringView name) {
        if (baseNamespace.isEmpty()) {
            w.writeStartElement(name);
        } else {
            w.writeStartElement(name, baseNamespace);
        }
    };
    const auto writeBaseTextElement = [&](QAnyStringView name, const QString &text) {
        startBaseElement(name);
        // Writing even an empty text would close the start tag; skipping it lets the writer
        // produce the short form "<subject/>".
        if (!text.isEmpty()) {
            w.writeCharacters(text);
        }
        w.writeEndElement();
    };

    // Tests for presence, not for content, so an empty subject is written. The body below is left
    // out when empty.
    if (p.subject) {
        writeBaseTextElement(u"subject", *p.subject);
    }
    if (!p.body.isEmpty()) {
        writeBaseTextElement(u"body", p.body);
    }
    // The parent is an attribute of the thread element, so it is not sent without a thread.
    if (!p.thread.isEmpty()) {
        startBaseElement(u"thread");
        writeOptionalAttribute(w, u"parent", p.parentThread);
        w.writeCharacters(p.thread);
        w.writeEndElement();
    }
    for (const auto &url : p.outOfBandUrls) {
        url.toXml(writer);
    }
    if (!p.xhtml.isEmpty()) {
        // The id serves just to name the message in the warning about malformed markup.
        writeXhtml(writer, p.xhtml, id());
    }
    if (p.state != NoState) {
        w.writeEmptyElement(enumToString(p.state), ChatStatesNs);
    }
    if (p.stamp.isValid()) {
        // Both formats are written in UTC, and the older one has no room for an offset: 04:04:05
        // at UTC+1 on 2 January 2024 becomes "20240102T03:04:05".
        const auto utc = p.stamp.toUTC();
        if (p.stampType == StampType::Delay) {
            w.write(Element {u"delay", DelayNs, Attribute {u"stamp", formatXmlDateTime(utc)}});
        } else {
            const QString stamp = utc.date().toString(LegacyDelayDateFormat) + u'T'
                + utc.time().toString(LegacyDelayTimeFormat);
            w.write(Element {u"x", LegacyDelayNs, Attribute {u"stamp", stamp}});
        }
    }
    // A receipt takes precedence over a request, so a message with both set sends just the
    // receipt. This keeps two clients from confirming each other's receipts forever.
    if (!p.receiptId.isEmpty()) {
        w.write(Element {u"received", ReceiptsNs, Attribute {u"id", p.receiptId}});
    } else if (p.receiptRequested) {
        w.writeEmptyElement(u"request", ReceiptsNs);
    }
    if (p.attentionRequested) {
        w.writeEmptyElement(u"attention", AttentionNs);
    }
    if (p.mucUserQuery) {
        p.mucUserQuery->toXml(writer);
    }
    if (p.mucVoiceRequest) {
        p.mucVoiceRequest->toDataForm().toXml(writer);
    }
    if (p.mucDirectInvitation) {
        p.mucDirectInvitation->toXml(writer);
    }
    for (const auto &data : p.bitsOfBinaryData) {
        data.toXmlElementFromChild(writer);
    }
    if (!p.replaceId.isEmpty()) {
        w.write(Element {u"replace", MessageCorrectNs, Attribute {u"id", p.replaceId}});
    }
    if (p.markable) {
        w.writeEmptyElement(u"markable", ChatMarkersNs);
    }
    if (p.marker != NoMarker) {
        w.write(Element {enumToString(p.marker), ChatMarkersNs, Attribute {u"id", p.markedId},
                         OptionalAttribute {u"thread", p.markedThread}});
    }
    // A call proposal reveals who calls whom and how, so it is written in this part and stays
    // encrypted if the message is.
    if (p.jingleMessageInitiationElement) {
        p.jingleMessageInitiationElement->toXml(writer);
    }
    if (!p.attachId.isEmpty()) {
        w.write(Element {u"attach-to", MessageAttachingNs, Attribute {u"id", p.attachId}});
    }
    if (p.spoiler) {
        // The element is needed even without a hint, since its presence alone marks the message as
        // a spoiler.
        w.writeTextOrEmptyElement(u"spoiler", SpoilerNs, p.spoilerHint);
    }
    if (p.mixInvitation) {
        p.mixInvitation->toXml(writer);
    }
    if (p.trustMessageElement) {
        p.trustMessageElement->toXml(writer);
    }
    if (p.reaction) {
        p.reaction->toXml(writer);
    }
    for (const auto &share : p.sharedFiles) {
        share.toXml(writer);
    }
    for (const auto &attachment : p.fileSourcesAttachments) {
        attachment.toXml(w);
    }
    if (p.reply) {
        // The id of the answered message is written even if empty, while its author is optional.
        w.write(Element {u"reply", ReplyNs, OptionalAttribute {u"to", p.reply->to},
                         Attribute {u"id", p.reply->id}});
    }
    if (p.callInviteElement) {
        p.callInviteElement->toXml(writer);
    }
}
