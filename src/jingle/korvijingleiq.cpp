// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvijingleiq.h"

#include "korvidom_p.h"
#include "korvienums_p.h"
#include "korviiqrecognisers_p.h"
#include "korvijingle_p.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include <array>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Converts the "jingle" payload of an IQ between XML and memory. parseElementFromChild() reads the
// session attributes, the reason and the RTP state and hands each "content" child to
// Content::parse(). toXmlElementFromChild() goes the other way through Content::toXml(). Enum
// tables supply the names of actions and creators for both directions. Reading replaces unusable
// values with defaults or skips them, and writing leaves out most optional parts that are empty,
// so a payload that is read and written again need not come out identical.
template<> struct Korvi::Private::EnumTable<KorviJingleIq::Action>
{
    static constexpr auto rows = enumRows<KorviJingleIq::Action>({
        {KorviJingleIq::ContentAccept, u"content-accept"},
        {KorviJingleIq::ContentAdd, u"content-add"},
        {KorviJingleIq::ContentModify, u"content-modify"},
        {KorviJingleIq::ContentReject, u"content-reject"},
        {KorviJingleIq::ContentRemove, u"content-remove"},
        {KorviJingleIq::DescriptionInfo, u"description-info"},
        {KorviJingleIq::SecurityInfo, u"security-info"},
        {KorviJingleIq::SessionAccept, u"session-accept"},
        {KorviJingleIq::SessionInfo, u"session-info"},
        {KorviJingleIq::SessionInitiate, u"session-initiate"},
        {KorviJingleIq::SessionTerminate, u"session-terminate"},
        {KorviJingleIq::TransportAccept, u"transport-accept"},
        {KorviJingleIq::TransportInfo, u"transport-info"},
        {KorviJingleIq::TransportReject, u"transport-reject"},
        {KorviJingleIq::TransportReplace, u"transport-replace"},
    });
};
// Used for the creator of a "mute" or "unmute" element. The creator of a content is kept as plain
// text and does not pass through this table.
template<> struct Korvi::Private::EnumTable<KorviJingleIq::Creator>
{
    static constexpr auto rows = enumRows<KorviJingleIq::Creator>({
        {KorviJingleIq::Initiator, u"initiator"},
        {KorviJingleIq::Responder, u"responder"},
    });
};

namespace {

constexpr QStringView ns_jingle_muji = u"urn:xmpp:jingle:muji:0";
constexpr QStringView ns_jingle_rtp_info = u"urn:xmpp:jingle:apps:rtp:info:1";

// One hash name with the length of its digest in bytes, not in hex digits.
struct FingerprintHash
{
    QStringView name;
    qsizetype length;
};

// Digest lengths of the hash functions that certificate fingerprints name.
constexpr std::array<FingerprintHash, 7> fingerprintHashes {{
    {u"md2", 16},
    {u"md5", 16},
    {u"sha-1", 20},
    {u"sha-224", 28},
    {u"sha-256", 32},
    {u"sha-384", 48},
    {u"sha-512", 64},
}};

// Compares names without regard to case, so "SHA-256" gives 32. An unknown name gives nullopt,
// which parseFingerprint() takes as "no length to check", not as a failure.
std::optional<qsizetype> fingerprintLength(const QString &hash)
{
    for (const auto &entry : fingerprintHashes) {
        if (hash.compare(entry.name, Qt::CaseInsensitive) == 0) {
            return entry.length;
        }
    }
    return std::nullopt;
}

// Returns 0 to 15, or -1 for anything that is not an ASCII hex digit; 'b' gives 1 + 10 = 11.
// Digits of other scripts are refused, which QChar's own digit conversion would accept.
int hexDigitValue(QChar c)
{
    const auto u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    if (u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    return -1;
}

// Decodes hex byte pairs joined by ":" (either letter case). Anything else is refused, so that a
// damaged fingerprint is never compared as a shorter or different digest.
std::optional<QByteArray> parseFingerprintText(QStringView text)
{
    // Element text may carry line breaks or indentation around the digest. Only the outer white
    // space goes; a space between pairs still makes the text invalid.
    text = text.trimmed();
    // Pairs and separators: "AB", "AB:CD", ...; so the length is 3n - 1.
    if (text.isEmpty() || (text.size() + 1) % 3 != 0) {
        return std::nullopt;
    }

    QByteArray bytes;
    // With n pairs in 3n - 1 characters, "AB:CD" has 5 characters and (5 + 1) / 3 = 2 bytes.
    bytes.reserve((text.size() + 1) / 3);
    // The length check above keeps text[i + 1] in range: the last i is size - 2. For "AB:CD" i
    // takes the values 0 and 3, and the last character read is at index 4.
    for (qsizetype i = 0; i < text.size(); i += 3) {
        const auto high = hexDigitValue(text[i]);
        const auto low = hexDigitValue(text[i + 1]);
        // The last pair has no separator after it, so the ":" is looked at only while i + 2 is
        // inside the text. Without that test the final pair would read past the end.
        if (high < 0 || low < 0 || (i + 2 < text.size() && text[i + 2] != u':')) {
            return std::nullopt;
        }
        // The first digit is the high half of the byte: for "AB", 10 << 4 is 160, and 160 | 11 is
        // 171, or 0xAB.
        bytes.append(char((high << 4) | low));
    }
    return bytes;
}

} // namespace

std::optional<QByteArray> Korvi::Private::parseFingerprint(QStringView text, const QString &hash)
{
    const auto bytes = parseFingerprintText(text);
    const auto expectedLength = fingerprintLength(hash);
    // A 32-byte digest passes for "sha-256" and is refused for "sha-1", which needs 20. Under a
    // hash name that the table does not list, any well-formed digest passes, whatever its length.
    if (bytes && (!expectedLength || *expectedLength == bytes->size())) {
        return bytes;
    }
    return std::nullopt;
}

// Values of one content. Creator, disposition and senders are kept as the text that was read or
// set and are not checked against a list of known values. What belongs to the RTP description but
// is not part of KorviJingleRtpDescription is stored beside it.
class KorviJingleIqContentPrivate : public QSharedData
{
public:
    QString creator;
    QString disposition;
    QString name;
    QString senders;

    KorviJingleRtpDescription description;
    bool rtpMultiplexingSupported = false;

    // Empty means that no transport was read and no candidate set; toXml() then falls back to
    // ICE-UDP if it has other transport data to write.
    QString transportNamespace;
    QString transportUser;
    QString transportPassword;
    // The raw digest bytes, not their hex text. They are written only together with a hash name,
    // since a digest without its function cannot be compared.
    QByteArray transportFingerprint;
    QString transportFingerprintHash;
    QString transportFingerprintSetup;
    QList<KorviJingleCandidate> transportCandidates;

    std::optional<KorviJingleRtpEncryption> rtpEncryption;
    QList<KorviJingleRtpFeedbackProperty> rtpFeedbackProperties;
    QList<KorviJingleRtpFeedbackInterval> rtpFeedbackIntervals;
    QList<KorviJingleRtpHeaderExtensionProperty> rtpHeaderExtensionProperties;
    bool rtpHeaderExtensionMixingAllowed = false;
};

KorviJingleIq::Content::Content()
    : d(new KorviJingleIqContentPrivate)
{ }

// Copies share the private object, whose class is complete only in this file. A moved-from content
// has none and may only be assigned to or destroyed.
KorviJingleIq::Content::Content(const Content &) = default;
KorviJingleIq::Content::Content(Content &&) noexcept = default;
KorviJingleIq::Content::~Content() = default;
KorviJingleIq::Content &KorviJingleIq::Content::operator=(const Content &) = default;
KorviJingleIq::Content &KorviJingleIq::Content::operator=(Content &&) noexcept = default;

QString KorviJingleIq::Content::creator() const
{
    return d->creator;
}

void KorviJingleIq::Content::setCreator(const QString &creator)
{
    d->creator = creator;
}

QString KorviJingleIq::Content::name() const
{
    return d->name;
}

void KorviJingleIq::Content::setName(const QString &name)
{
    d->name = name;
}

QString KorviJingleIq::Content::senders() const
{
    return d->senders;
}

void KorviJingleIq::Content::setSenders(const QString &senders)
{
    d->senders = senders;
}

// Returns a copy: changes to it reach this content only through setDescription(). The media, SSRC
// and payload type accessors below work on the stored description directly.
KorviJingleRtpDescription KorviJingleIq::Content::description() const
{
    return d->description;
}

// Replaces media, SSRC and payload types together. Multiplexing, encryption, feedback and header
// extensions are stored separately and stay as they are.
void KorviJingleIq::Content::setDescription(const KorviJingleRtpDescription &description)
{
    d->description = description;
}

QString KorviJingleIq::Content::descriptionMedia() const
{
    return d->description.media();
}

void KorviJingleIq::Content::setDescriptionMedia(const QString &media)
{
    d->description.setMedia(media);
}

quint32 KorviJingleIq::Content::descriptionSsrc() const
{
    return d->description.ssrc();
}

void KorviJingleIq::Content::setDescriptionSsrc(quint32 ssrc)
{
    d->description.setSsrc(ssrc);
}

QList<KorviJinglePayloadType> KorviJingleIq::Content::payloadTypes() const
{
    return d->description.payloadTypes();
}

void KorviJingleIq::Content::setPayloadTypes(const QList<KorviJinglePayloadType> &payloadTypes)
{
    d->description.setPayloadTypes(payloadTypes);
}

void KorviJingleIq::Content::addPayloadType(const KorviJinglePayloadType &payloadType)
{
    d->description.addPayloadType(payloadType);
}

bool KorviJingleIq::Content::isRtpMultiplexingSupported() const
{
    return d->rtpMultiplexingSupported;
}

void KorviJingleIq::Content::setRtpMultiplexingSupported(bool supported)
{
    d->rtpMultiplexingSupported = supported;
}

std::optional<KorviJingleRtpEncryption> KorviJingleIq::Content::rtpEncryption() const
{
    return d->rtpEncryption;
}

void KorviJingleIq::Content::setRtpEncryption(
    const std::optional<KorviJingleRtpEncryption> &encryption)
{
    d->rtpEncryption = encryption;
}

QList<KorviJingleCandidate> KorviJingleIq::Content::transportCandidates() const
{
    return d->transportCandidates;
}

void KorviJingleIq::Content::setTransportCandidates(const QList<KorviJingleCandidate> &candidates)
{
    // Candidates are written as ICE-UDP, so a non-empty list also replaces the namespace of a
    // transport read earlier. An empty list clears the namespace, and toXml() then writes a
    // transport only if credentials or a fingerprint are set.
    d->transportNamespace = candidates.isEmpty() ? QString() : ns_jingle_ice_udp.toString();
    d->transportCandidates = candidates;
}

void KorviJingleIq::Content::addTransportCandidate(const KorviJingleCandidate &candidate)
{
    // Set on each call, so that a content whose first candidate arrives here, and not through
    // setTransportCandidates(), still names its transport.
    d->transportNamespace = ns_jingle_ice_udp.toString();
    d->transportCandidates.append(candidate);
}

QString KorviJingleIq::Content::transportUser() const
{
    return d->transportUser;
}

void KorviJingleIq::Content::setTransportUser(const QString &user)
{
    d->transportUser = user;
}

QString KorviJingleIq::Content::transportPassword() const
{
    return d->transportPassword;
}

void KorviJingleIq::Content::setTransportPassword(const QString &password)
{
    d->transportPassword = password;
}

QList<KorviJingleRtpFeedbackProperty> KorviJingleIq::Content::rtpFeedbackProperties() const
{
    return d->rtpFeedbackProperties;
}

void KorviJingleIq::Content::setRtpFeedbackProperties(
    const QList<KorviJingleRtpFeedbackProperty> &properties)
{
    d->rtpFeedbackProperties = properties;
}

QList<KorviJingleRtpFeedbackInterval> KorviJingleIq::Content::rtpFeedbackIntervals() const
{
    return d->rtpFeedbackIntervals;
}

void KorviJingleIq::Content::setRtpFeedbackIntervals(
    const QList<KorviJingleRtpFeedbackInterval> &intervals)
{
    d->rtpFeedbackIntervals = intervals;
}

QList<KorviJingleRtpHeaderExtensionProperty>
KorviJingleIq::Content::rtpHeaderExtensionProperties() const
{
    return d->rtpHeaderExtensionProperties;
}

void KorviJingleIq::Content::setRtpHeaderExtensionProperties(
    const QList<KorviJingleRtpHeaderExtensionProperty> &properties)
{
    d->rtpHeaderExtensionProperties = properties;
}

bool KorviJingleIq::Content::isRtpHeaderExtensionMixingAllowed() const
{
    return d->rtpHeaderExtensionMixingAllowed;
}

void KorviJingleIq::Content::setRtpHeaderExtensionMixingAllowed(bool allowed)
{
    d->rtpHeaderExtensionMixingAllowed = allowed;
}

QByteArray KorviJingleIq::Content::transportFingerprint() const
{
    return d->transportFingerprint;
}

// Takes raw bytes, because toXml() does the hex formatting itself; passing hex text would encode
// it twice. The length is not compared with the hash name here, as it is when parsing.
void KorviJingleIq::Content::setTransportFingerprint(const QByteArray &fingerprint)
{
    d->transportFingerprint = fingerprint;
}

QString KorviJingleIq::Content::transportFingerprintHash() const
{
    return d->transportFingerprintHash;
}

void KorviJingleIq::Content::setTransportFingerprintHash(const QString &hash)
{
    d->transportFingerprintHash = hash;
}

QString KorviJingleIq::Content::transportFingerprintSetup() const
{
    return d->transportFingerprintSetup;
}

void KorviJingleIq::Content::setTransportFingerprintSetup(const QString &setup)
{
    d->transportFingerprintSetup = setup;
}

// Fills the content from a "content" element without reporting errors. Missing attributes read as
// empty strings, and a content read without creator or name is kept here although toXml() will not
// write it.
void KorviJingleIq::Content::parse(const QDomElement &contentElement)
{
    d->creator = contentElement.attribute(u"creator"_s);
    d->disposition = contentElement.attribute(u"disposition"_s);
    d->name = contentElement.attribute(u"name"_s);
    d->senders = contentElement.attribute(u"senders"_s);

    // Missing children leave a null element, which has no attributes and no children.
    const auto description = firstChildElement(contentElement, u"description");
    d->description.setMedia(description.attribute(u"media"_s));
    // 0 stands for "no SSRC": a missing, malformed or too large number (above 4294967295) reads as
    // 0, and toXml() leaves the attribute out for 0.
    d->description.setSsrc(parseInt<quint32>(description.attribute(u"ssrc"_s)).value_or(0));
    // The presence of the element is the whole information; its attributes and text are not read.
    d->rtpMultiplexingSupported = !firstChildElement(description, u"rtcp-mux").isNull();

    KorviJingleRtpEncryption encryption;
    encryption.parse(firstChildElement(description, u"encryption", ns_jingle_rtp));
    // Set even when the description has no "encryption" child, so after parsing the optional holds
    // a value in either case. Whether there is any encryption shows in its cryptoElements(), which
    // is what toXml() tests.
    d->rtpEncryption = encryption;

    d->rtpFeedbackProperties = parseChildElements<KorviJingleRtpFeedbackProperty>(
        description, u"rtcp-fb", ns_jingle_rtcp_fb);
    d->rtpFeedbackIntervals = parseChildElements<KorviJingleRtpFeedbackInterval>(
        description, u"rtcp-fb-trr-int", ns_jingle_rtcp_fb);
    d->rtpHeaderExtensionProperties = parseChildElements<KorviJingleRtpHeaderExtensionProperty>(
        description, u"rtp-hdrext", ns_jingle_rtp_hdrext);
    d->rtpHeaderExtensionMixingAllowed
        = !firstChildElement(description, u"extmap-allow-mixed", ns_jingle_rtp_hdrext).isNull();
    d->description.setPayloadTypes(parsePayloadTypes(description));

    const auto transport = firstChildElement(contentElement, u"transport");
    // The transport is looked up without a namespace and the one found is remembered. For a
    // transport other than ICE-UDP the candidate list stays empty, since candidates are read only
    // in the ICE-UDP namespace, but toXml() can still write the element back under its own
    // namespace.
    d->transportNamespace = transport.namespaceURI();
    d->transportUser = transport.attribute(u"ufrag"_s);
    d->transportPassword = transport.attribute(u"pwd"_s);
    d->transportCandidates
        = parseChildElements<KorviJingleCandidate>(transport, u"candidate", ns_jingle_ice_udp);

    if (const auto fingerprint = firstChildElement(transport, u"fingerprint");
        !fingerprint.isNull()) {
        const auto hash = fingerprint.attribute(u"hash"_s);
        // Digest, hash name and setup are taken together or not at all, so a digest never ends up
        // beside the hash name of another. A missing or refused fingerprint leaves the three
        // fields as they were, which is empty in a new content.
        if (const auto bytes = parseFingerprint(fingerprint.text(), hash)) {
            d->transportFingerprint = *bytes;
            d->transportFingerprintHash = hash;
            d->transportFingerprintSetup = fingerprint.attribute(u"setup"_s);
        }
    }
}

void KorviJingleIq::Content::toXml(QXmlStreamWriter *writer) const
{
    // Creator and name identify a content within the session, so without both nothing is written.
    // The caller gets no sign of it: the "jingle" element simply has one content less.
    if (d->creator.isEmpty() || d->name.isEmpty()) {
        return;
    }

    XmlWriter w(writer);
    writer->writeStartElement(u"content"_s);
    w.writeAttribute(u"creator", d->creator);
    if (!d->disposition.isEmpty()) {
        w.writeAttribute(u"disposition", d->disposition);
    }
    w.writeAttribute(u"name", d->name);
    if (!d->senders.isEmpty()) {
        w.writeAttribute(u"senders", d->senders);
    }

    // The payload types decide whether there is a description at all. With an empty list, media,
    // SSRC, multiplexing, encryption, feedback and header extensions are left out as well, even
    // when they are set.
    if (!d->description.payloadTypes().isEmpty()) {
        w.writeStartElement(u"description", ns_jingle_rtp);
        if (const auto media = d->description.media(); !media.isEmpty()) {
            w.writeAttribute(u"media", media);
        }
        if (const auto ssrc = d->description.ssrc(); ssrc != 0) {
            w.writeAttribute(u"ssrc", QString::number(ssrc));
        }
        if (d->rtpMultiplexingSupported) {
            writer->writeEmptyElement(u"rtcp-mux"_s);
        }
        // Having a value is not enough, since parse() stores an encryption without crypto elements
        // when it found none.
        if (d->rtpEncryption && !d->rtpEncryption->cryptoElements().isEmpty()) {
            d->rtpEncryption->toXml(writer);
        }
        for (const auto &property : d->rtpFeedbackProperties) {
            property.toXml(writer);
        }
        for (const auto &interval : d->rtpFeedbackIntervals) {
            interval.toXml(writer);
        }
        for (const auto &property : d->rtpHeaderExtensionProperties) {
            property.toXml(writer);
        }
        if (d->rtpHeaderExtensionMixingAllowed) {
            w.writeEmptyElement(u"extmap-allow-mixed", ns_jingle_rtp_hdrext);
        }
        for (const auto &payloadType : d->description.payloadTypes()) {
            payloadType.toXml(writer);
        }
        writer->writeEndElement();
    }

    // Credentials and a fingerprint go out also before the first candidate (a trickle offer, or
    // a call that has gathered nothing yet): without them the peer cannot check the connection.
    const bool hasFingerprint
        = !d->transportFingerprint.isEmpty() && !d->transportFingerprintHash.isEmpty();
    // Any one of these is enough. A namespace alone counts too, so that a transport that was read
    // without candidates or credentials is written back as an empty element.
    if (!d->transportNamespace.isEmpty() || !d->transportCandidates.isEmpty()
        || !d->transportUser.isEmpty() || !d->transportPassword.isEmpty() || hasFingerprint) {
        // The setters for credentials and fingerprint do not touch the namespace, so a content
        // that has only those gets ICE-UDP here.
        w.writeStartElement(u"transport", d->transportNamespace.isEmpty()
                                              ? ns_jingle_ice_udp
                                              : QStringView(d->transportNamespace));
        if (!d->transportUser.isEmpty()) {
            w.writeAttribute(u"ufrag", d->transportUser);
        }
        if (!d->transportPassword.isEmpty()) {
            w.writeAttribute(u"pwd", d->transportPassword);
        }
        for (const auto &candidate : d->transportCandidates) {
            candidate.toXml(writer);
        }
        if (hasFingerprint) {
            w.writeStartElement(u"fingerprint", ns_jingle_dtls);
            w.writeAttribute(u"hash", d->transportFingerprintHash);
            w.writeAttribute(u"setup", d->transportFingerprintSetup);
            // Gives the form that parseFingerprintText() reads: the bytes 0xAB and 0xCD become
            // "ab:cd" and then "AB:CD".
            w.writeCharacters(QString::fromLatin1(d->transportFingerprint.toHex(':').toUpper()));
            writer->writeEndElement();
        }
        writer->writeEndElement();
    }

    writer->writeEndElement();
}

// Values of one Jingle payload. The defaults are also what parsing falls back to: an action that
// is missing or unknown reads as ContentAccept.
class KorviJingleIqPrivate : public QSharedData
{
public:
    KorviJingleIq::Action action = KorviJingleIq::ContentAccept;
    QString initiator;
    QString responder;
    QString sid;
    QString mujiGroupChatJid;
    QList<KorviJingleIq::Content> contents;
    // Tells whether the IQ carries a reason. It is kept apart from the reason itself because
    // reason() returns a reference and needs an object to refer to even when there is none to
    // send.
    bool hasActionReason = false;
    KorviJingleReason reason;
    // At most one state is held, so setting "hold" replaces an earlier "ringing".
    std::optional<KorviJingleIq::RtpSessionState> rtpSessionState;
};

KorviJingleIq::KorviJingleIq()
    : d(new KorviJingleIqPrivate)
{ }

KorviJingleIq::KorviJingleIq(const KorviJingleIq &) = default;
KorviJingleIq::KorviJingleIq(KorviJingleIq &&) noexcept = default;
KorviJingleIq::~KorviJingleIq() = default;
KorviJingleIq &KorviJingleIq::operator=(const KorviJingleIq &) = default;
KorviJingleIq &KorviJingleIq::operator=(KorviJingleIq &&) noexcept = default;

KorviJingleIq::Action KorviJingleIq::action() const
{
    return d->action;
}

void KorviJingleIq::setAction(Action action)
{
    d->action = action;
}

QString KorviJingleIq::initiator() const
{
    return d->initiator;
}

void KorviJingleIq::setInitiator(const QString &initiator)
{
    d->initiator = initiator;
}

QString KorviJingleIq::responder() const
{
    return d->responder;
}

void KorviJingleIq::setResponder(const QString &responder)
{
    d->responder = responder;
}

QString KorviJingleIq::sid() const
{
    return d->sid;
}

void KorviJingleIq::setSid(const QString &sid)
{
    d->sid = sid;
}

QString KorviJingleIq::mujiGroupChatJid() const
{
    return d->mujiGroupChatJid;
}

void KorviJingleIq::setMujiGroupChatJid(const QString &mujiGroupChatJid)
{
    d->mujiGroupChatJid = mujiGroupChatJid;
}

// Returns a copy of the list; an edited content has to be put back with setContents().
QList<KorviJingleIq::Content> KorviJingleIq::contents() const
{
    return d->contents;
}

void KorviJingleIq::setContents(const QList<Content> &contents)
{
    d->contents = contents;
}

void KorviJingleIq::addContent(const Content &content)
{
    d->contents.append(content);
}

std::optional<KorviJingleReason> KorviJingleIq::actionReason() const
{
    if (d->hasActionReason) {
        return d->reason;
    }
    return std::nullopt;
}

// Without a value only the flag is lowered. The stored reason keeps its old content, which
// reason() still returns but toXmlElementFromChild() no longer writes.
void KorviJingleIq::setActionReason(const std::optional<KorviJingleReason> &reason)
{
    d->hasActionReason = reason.has_value();
    if (reason) {
        d->reason = *reason;
    }
}

// Gives direct access to the stored reason without touching hasActionReason. Changes made through
// the reference are written to XML only when setActionReason() or parsing has raised that flag.
KorviJingleReason &KorviJingleIq::reason()
{
    return d->reason;
}

const KorviJingleReason &KorviJingleIq::reason() const
{
    return d->reason;
}

std::optional<KorviJingleIq::RtpSessionState> KorviJingleIq::rtpSessionState() const
{
    return d->rtpSessionState;
}

void KorviJingleIq::setRtpSessionState(const std::optional<RtpSessionState> &state)
{
    d->rtpSessionState = state;
    // Only a state makes the IQ a session-info; removing one keeps the action.
    if (state) {
        d->action = SessionInfo;
    }
}

bool KorviJingleIq::ringing() const
{
    return d->rtpSessionState
        && std::holds_alternative<RtpSessionStateRinging>(*d->rtpSessionState);
}

// Passing false removes whichever state is set, a hold or mute as well as ringing. Unlike
// setRtpSessionState(), this leaves the action alone, so the caller sets SessionInfo itself if the
// IQ is to be one.
void KorviJingleIq::setRinging(bool ringing)
{
    if (ringing) {
        d->rtpSessionState = RtpSessionStateRinging();
    } else {
        d->rtpSessionState.reset();
    }
}

bool KorviJingleIq::isJingleIq(const QDomElement &element)
{
    // The qualified name is needed: a plain isJingleIq would find this member function and call
    // itself without end.
    return Korvi::Private::isJingleIq(element);
}

void KorviJingleIq::parseElementFromChild(const QDomElement &element)
{
    // A missing payload leaves a null element: no attributes, no children.
    const auto jingle = firstChildElement(element, u"jingle");

    // After parsing, a missing or unknown action cannot be told from a real "content-accept".
    d->action = enumFromString<Action>(jingle.attribute(u"action"_s)).value_or(ContentAccept);
    d->initiator = jingle.attribute(u"initiator"_s);
    d->responder = jingle.attribute(u"responder"_s);
    d->sid = jingle.attribute(u"sid"_s);

    // Without a "muji" child the JID is left untouched, so it is empty only if the object had none
    // before.
    if (const auto muji = firstChildElement(jingle, u"muji", ns_jingle_muji); !muji.isNull()) {
        d->mujiGroupChatJid = muji.attribute(u"room"_s);
    }

    // Only contents in the Jingle namespace are taken; each is read by Content::parse().
    d->contents = parseChildElements<Content>(jingle, u"content", ns_jingle);

    if (const auto reasonElement = firstChildElement(jingle, u"reason", ns_jingle);
        !reasonElement.isNull()) {
        KorviJingleReason reason;
        reason.parse(reasonElement);
        // Goes through the setter so that the flag and the value change together; the other branch
        // lowers the flag when an object is filled a second time.
        setActionReason(reason);
    } else {
        setActionReason(std::nullopt);
    }

    // The empty tag name matches any child in the RTP info namespace. Each recognised child
    // replaces the state before it, so "ringing" followed by "active" ends as active; an unknown
    // tag changes nothing.
    for (auto child = firstChildElement(jingle, {}, ns_jingle_rtp_info); !child.isNull();
         child = nextSiblingElement(child, {}, ns_jingle_rtp_info)) {
        const auto tag = child.tagName();
        if (tag == u"active") {
            d->rtpSessionState = RtpSessionStateActive();
        } else if (tag == u"hold") {
            d->rtpSessionState = RtpSessionStateHold();
        } else if (tag == u"unhold") {
            d->rtpSessionState = RtpSessionStateUnhold();
        } else if (tag == u"ringing") {
            d->rtpSessionState = RtpSessionStateRinging();
        } else if (tag == u"mute" || tag == u"unmute") {
            const auto creator = enumFromString<Creator>(child.attribute(u"creator"_s));
            // The muting state cannot be built without a creator, so an element with a missing or
            // unknown one is skipped and the state found before it stays.
            if (!creator) {
                continue;
            }
            // One type serves both elements: isMute is true for "mute" and false for "unmute". A
            // missing name is stored as an empty string, which is left out again on writing.
            d->rtpSessionState
                = RtpSessionStateMuting {tag == u"mute", *creator, child.attribute(u"name"_s)};
        }
    }
}

void KorviJingleIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(u"jingle", ns_jingle);
    w.writeAttribute(u"action", enumToString(d->action));
    if (!d->initiator.isEmpty()) {
        w.writeAttribute(u"initiator", d->initiator);
    }
    if (!d->responder.isEmpty()) {
        w.writeAttribute(u"responder", d->responder);
    }
    // Written even when empty, unlike initiator and responder, because the session id is what ties
    // the request to its session.
    w.writeAttribute(u"sid", d->sid);

    if (!d->mujiGroupChatJid.isEmpty()) {
        w.writeStartElement(u"muji", ns_jingle_muji);
        w.writeAttribute(u"room", d->mujiGroupChatJid);
        w.writeEndElement();
    }

    for (const auto &content : d->contents) {
        // May write nothing, when the content lacks a creator or a name.
        content.toXml(writer);
    }

    // Tests the flag and not the reason, which exists in any case.
    if (d->hasActionReason) {
        d->reason.toXml(writer);
    }

    if (d->rtpSessionState) {
        // The lambda is compiled once for each state type, and if constexpr keeps only the branch
        // that fits it; this matters because only the muting state has members to read. The last
        // branch takes whatever the others did not name, today the ringing state. A type added to
        // the variant would be written as "ringing" until it gets a branch of its own.
        std::visit(
            [&](const auto &state) {
                using State = std::decay_t<decltype(state)>;
                if constexpr (std::is_same_v<State, RtpSessionStateMuting>) {
                    w.writeStartElement(state.isMute ? u"mute" : u"unmute", ns_jingle_rtp_info);
                    w.writeAttribute(u"creator", enumToString(state.creator));
                    if (!state.name.isEmpty()) {
                        w.writeAttribute(u"name", state.name);
                    }
                    w.writeEndElement();
                } else if constexpr (std::is_same_v<State, RtpSessionStateActive>) {
                    w.writeEmptyElement(u"active", ns_jingle_rtp_info);
                } else if constexpr (std::is_same_v<State, RtpSessionStateHold>) {
                    w.writeEmptyElement(u"hold", ns_jingle_rtp_info);
                } else if constexpr (std::is_same_v<State, RtpSessionStateUnhold>) {
                    w.writeEmptyElement(u"unhold", ns_jingle_rtp_info);
                } else {
                    w.writeEmptyElement(u"ringing", ns_jingle_rtp_info);
                }
            },
            *d->rtpSessionState);
    }

    w.writeEndElement();
}
