// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvibitsofbinarydata.h"
#include "korvicallinviteelement.h"
#include "korvifallback.h"
#include "korvifileshare.h"
#include "korvifilesourcesattachment.h"
#include "korviglobal.h"
#include "korvijinglemessageinitiationelement.h"
#include "korvimessagereaction.h"
#include "korvimixinvitation.h"
#include "korvimuc.h"
#include "korvimucvoicerequest.h"
#include "korviomemoelement.h"
#include "korvioutofbandurl.h"
#include "korvistanza.h"
#include "korvitrustmessageelement.h"
#include "korvixmlextensions.h"

#include <QDateTime>
#include <QList>
#include <QSharedDataPointer>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

class KorviMessagePrivate;

// One XEP-0359 stanza id that an entity (usually the archive of the own server or of a room)
// assigned to a message.
struct KORVICORE_EXPORT KorviStanzaId
{
    QString id;
    // The entity that assigned the id.
    QString by;

    bool operator==(const KorviStanzaId &) const = default;
};

namespace Korvi {

// What a message replies to (XEP-0461): the author of the earlier message and its id.
struct KORVICORE_EXPORT Reply
{
    // The JID of the author of the message replied to.
    QString to;
    // The id of the message replied to.
    QString id;

    bool operator==(const Reply &) const = default;
};

} // namespace Korvi

// A message stanza (RFC 6121) with every payload extension the library understands, each held as
// a typed field: chat states, receipts, corrections, chat markers, processing hints, stanza ids,
// delays, out-of-band data, XHTML-IM, MUC and MIX payloads, Jingle call proposals, encryption
// hints, OMEMO, fallback markers, reactions, file shares, replies and more. Payloads of types
// registered with Korvi::Xml::Registry, and unknown ones, are kept in extensions() and written
// back unchanged.
//
// A message can be parsed and written whole (Korvi::AllParts), or as the part that stays in the
// clear (Korvi::PublicPart) or the part that goes into an end-to-end encryption envelope
// (Korvi::SensitivePart).
//
// Implicitly shared: copies share their data until one of them is modified.
class KORVICORE_EXPORT KorviMessage : public KorviStanza
{
public:
    // The "type" attribute. The enums of the message have a fixed underlying type, so that a value
    // cast outside them is well-defined (and refused when written).
    enum Type : int {
        Error,
        Normal,
        Chat,
        GroupChat,
        Headline,
    };

    // Chat state (XEP-0085).
    enum State : int {
        NoState,
        Active,
        Inactive,
        Gone,
        Composing,
        Paused,
    };

    // Chat marker (XEP-0333).
    enum Marker : int {
        NoMarker,
        Received,
        Displayed,
        Acknowledged,
    };

    // Message processing hints (XEP-0334), combined as bit flags.
    enum Hint : int {
        NoPermanentStore = 1,
        NoStore = 2,
        NoCopy = 4,
        Store = 8,
    };

    // A chat message; no id is assigned.
    KorviMessage(const QString &from = {}, const QString &to = {}, const QString &body = {},
                 const QString &thread = {});
    KorviMessage(const KorviMessage &);
    KorviMessage(KorviMessage &&) noexcept;
    ~KorviMessage() override;
    KorviMessage &operator=(const KorviMessage &);
    KorviMessage &operator=(KorviMessage &&) noexcept;

    bool isXmppStanza() const override;

    QString body() const;
    void setBody(const QString &body);

    // The body an encrypted message carries in the clear for clients that cannot decrypt it.
    // Read and written as "body" in the public part only.
    QString e2eeFallbackBody() const;
    void setE2eeFallbackBody(const QString &fallbackBody);

    // The subject, empty when there is none; hasSubject() tells an empty subject from none.
    QString subject() const;
    bool hasSubject() const;
    void setSubject(const std::optional<QString> &subject);

    QString thread() const;
    void setThread(const QString &thread);

    // The "parent" attribute of the thread.
    QString parentThread() const;
    void setParentThread(const QString &parent);

    Type type() const;
    void setType(Type type);

    // Out-of-band data (XEP-0066).
    QList<KorviOutOfBandUrl> outOfBandUrls() const;
    void setOutOfBandUrls(const QList<KorviOutOfBandUrl> &urls);
    // The URL of the first out-of-band entry; empty when there is none.
    QString outOfBandUrl() const;
    // Replaces all out-of-band entries by one with this URL and no description.
    void setOutOfBandUrl(const QString &url);

    // The inner markup of the XHTML-IM body (XEP-0071), without the "body" element itself. It is
    // written only when it is well-formed XML.
    QString xhtml() const;
    void setXhtml(const QString &xhtml);

    State state() const;
    void setState(State state);

    // When the message was originally sent (XEP-0203 delay, or the older XEP-0091 form, which a
    // stamp read from it is written in again). Null when not delayed.
    QDateTime stamp() const;
    void setStamp(const QDateTime &stamp);

    // The id of the message whose delivery this message confirms (XEP-0184).
    QString receiptId() const;
    void setReceiptId(const QString &id);

    // Whether a delivery receipt is requested. Requesting one gives a message without id a new
    // id, so that the receipt can refer to it: "kv" followed by 128 random bits in hex, unique
    // across runs of the program (a receipt may arrive, or be read from an archive, much later).
    bool isReceiptRequested() const;
    void setReceiptRequested(bool requested);

    // Attention (XEP-0224).
    bool isAttentionRequested() const;
    void setAttentionRequested(bool requested);

    // Bits of binary data (XEP-0231). The non-const form gives the list for changes.
    KorviBitsOfBinaryDataList bitsOfBinaryData() const;
    KorviBitsOfBinaryDataList &bitsOfBinaryData();
    void setBitsOfBinaryData(const KorviBitsOfBinaryDataList &data);

    // A MUC voice request or its approval form.
    std::optional<KorviMucVoiceRequest> mucVoiceRequest() const;
    void setMucVoiceRequest(const std::optional<KorviMucVoiceRequest> &request);

    // The MUC user payload ("x" in "http://jabber.org/protocol/muc#user").
    std::optional<Korvi::Muc::UserQuery> mucUserQuery() const;
    void setMucUserQuery(const std::optional<Korvi::Muc::UserQuery> &query);

    // A direct invitation to a room (XEP-0249).
    std::optional<Korvi::Muc::DirectInvitation> mucDirectInvitation() const;
    void setMucDirectInvitation(const std::optional<Korvi::Muc::DirectInvitation> &invitation);

    // The status codes of the MUC user payload; setting them creates the payload when needed.
    QList<uint32_t> mucStatusCodes() const;
    void setMucStatusCodes(const QList<uint32_t> &codes);

    // Members of the direct invitation; setting one creates the invitation when needed.
    QString mucInvitationJid() const;
    void setMucInvitationJid(const QString &jid);
    QString mucInvitationPassword() const;
    void setMucInvitationPassword(const QString &password);
    QString mucInvitationReason() const;
    void setMucInvitationReason(const QString &reason);

    // The sender asks for no carbon copies (XEP-0280).
    bool isPrivate() const;
    void setPrivate(bool isPrivate);

    // The message was delivered as a carbon copy; set by the carbons code, never in XML.
    bool isCarbonForwarded() const;
    void setCarbonForwarded(bool forwarded);

    // The id of the message this one corrects (XEP-0308).
    QString replaceId() const;
    void setReplaceId(const QString &replaceId);

    // Chat markers (XEP-0333): whether the message may be marked, and the marker it carries
    // with the id and thread of the marked message.
    bool isMarkable() const;
    void setMarkable(bool markable);
    Marker marker() const;
    void setMarker(Marker marker);
    QString markedId() const;
    void setMarkerId(const QString &markedId);
    QString markedThread() const;
    void setMarkedThread(const QString &markedThread);

    // Processing hints (XEP-0334).
    bool hasHint(Hint hint) const;
    void addHint(Hint hint);
    void removeHint(Hint hint);
    void removeAllHints();

    // A Jingle message initiation (XEP-0353): a call proposal or its answer.
    std::optional<KorviJingleMessageInitiationElement> jingleMessageInitiationElement() const;
    void setJingleMessageInitiationElement(
        const std::optional<KorviJingleMessageInitiationElement> &element);

    // Stanza ids (XEP-0359) in document order.
    QList<KorviStanzaId> stanzaIds() const;
    void setStanzaIds(const QList<KorviStanzaId> &ids);
    // The id and "by" of the last stanza id; empty when there is none.
    QString stanzaId() const;
    QString stanzaIdBy() const;
    // With exactly one stanza id, change it; otherwise replace the list by one entry.
    void setStanzaId(const QString &id);
    void setStanzaIdBy(const QString &by);

    // The id the sender gave the message (XEP-0359 origin id).
    QString originId() const;
    void setOriginId(const QString &id);

    // The id of the message this one is attached to (XEP-0367).
    QString attachId() const;
    void setAttachId(const QString &id);

    // The sender's JID and nick in a MIX channel (XEP-0369).
    QString mixUserJid() const;
    void setMixUserJid(const QString &jid);
    QString mixUserNick() const;
    void setMixUserNick(const QString &nick);
    // The participant id (the resource of the sender's address) of a MIX channel message; empty
    // for messages without MIX user data.
    QString mixParticipantId() const;

    // The explicit encryption hint (XEP-0380): namespace and name of the encryption.
    QString encryptionMethodNs() const;
    void setEncryptionMethodNs(const QString &ns);
    // NoEncryption without a namespace, UnknownEncryption for a namespace of another method.
    Korvi::EncryptionMethod encryptionMethod() const;
    // Stores the method's namespace (none for NoEncryption and UnknownEncryption). A value cast
    // outside the enumeration throws std::out_of_range.
    void setEncryptionMethod(Korvi::EncryptionMethod method);
    // The name given in the message, else the name of the known method.
    QString encryptionName() const;
    void setEncryptionName(const QString &name);

    // Spoiler (XEP-0382) and its hint; a non-empty hint also marks the message as spoiler.
    bool isSpoiler() const;
    void setIsSpoiler(bool isSpoiler);
    QString spoilerHint() const;
    void setSpoilerHint(const QString &hint);

    // The OMEMO 2 element of an encrypted message.
    std::optional<KorviOmemoElement> omemoElement() const;
    void setOmemoElement(const std::optional<KorviOmemoElement> &element);

    // An invitation to a MIX channel (XEP-0407).
    std::optional<KorviMixInvitation> mixInvitation() const;
    void setMixInvitation(const std::optional<KorviMixInvitation> &invitation);

    // The sender's stable occupant id in a room (XEP-0421).
    QString mucOccupantId() const;
    void setMucOccupantId(const QString &id);

    // Fallback markers (XEP-0428).
    const QList<KorviFallback> &fallbackMarkers() const;
    void setFallbackMarkers(const QList<KorviFallback> &fallbackMarkers);
    // True when the message carries a fallback marker.
    bool isFallback() const;
    // True leaves one marker for the whole message without namespace; false removes all markers.
    void setIsFallback(bool fallback);

    // The fallback text of the body or subject for the payload namespace `forNamespace`: the
    // whole text when a marker covers it whole, else its marked ranges in text order; empty when
    // nothing is marked. Ranges outside the text are ignored.
    QString readFallbackText(KorviFallback::Element element, QStringView forNamespace) const;
    // The text of the body or subject without its fallback parts for any of `forNamespaces`.
    QString readFallbackRemovedText(KorviFallback::Element element,
                                    const QList<QString> &forNamespaces) const;
    // The quote of a reply (its fallback text for "urn:xmpp:reply:0") as plain lines, with the
    // "> " quotation prefixes removed.
    QString readReplyQuoteFromBody() const;

    // Whether a body is a "/me " command (XEP-0245), and the action text after "/me " (a null
    // string when it is not a command). The member forms apply to this message's body.
    static bool isSlashMeCommand(const QString &body);
    bool isSlashMeCommand() const;
    static QString slashMeCommandText(const QString &body);
    QString slashMeCommandText() const;

    // The trust message of automatic trust management.
    std::optional<KorviTrustMessageElement> trustMessageElement() const;
    void setTrustMessageElement(const std::optional<KorviTrustMessageElement> &element);

    // A reaction to an earlier message (XEP-0444).
    std::optional<KorviMessageReaction> reaction() const;
    void setReaction(const std::optional<KorviMessageReaction> &reaction);

    // Stateless file shares (XEP-0447) and further sources for files shared earlier.
    const QList<KorviFileShare> &sharedFiles() const;
    void setSharedFiles(const QList<KorviFileShare> &sharedFiles);
    QList<KorviFileSourcesAttachment> fileSourcesAttachments() const;
    void setFileSourcesAttachments(const QList<KorviFileSourcesAttachment> &attachments);

    // What the message replies to (XEP-0461).
    std::optional<Korvi::Reply> reply() const;
    void setReply(const std::optional<Korvi::Reply> &reply);

    // A call invitation or its answer.
    std::optional<KorviCallInviteElement> callInviteElement() const;
    void setCallInviteElement(const std::optional<KorviCallInviteElement> &element);

    // Values of registered payload types and copies of unknown payloads, in document order.
    // Unlike KorviStanza::extensions(), which stays empty after parsing a message.
    const Korvi::Xml::Extensions &extensions() const;
    Korvi::Xml::Extensions &extensions();

    // Reads a "message" element with all its parts.
    void parse(const QDomElement &element) override;
    // Reads the part of a "message" element selected by `mode`. Typed fields that the element
    // does not carry keep their values, and unknown payloads are appended to extensions().
    virtual void parse(const QDomElement &element, Korvi::SceMode mode);

    // Writes the whole message.
    void toXml(QXmlStreamWriter *writer) const override;
    // Writes the message with the payloads of the part selected by `mode`.
    virtual void toXml(QXmlStreamWriter *writer, Korvi::SceMode mode) const;

    // Reads the payload children of `element` (not its attributes) of the part selected by
    // `mode`; the encryption module uses it on the decrypted content of an envelope.
    void parseExtensions(const QDomElement &element, Korvi::SceMode mode);

    // Writes the payloads of the part selected by `mode` as children of the open element, in
    // their fixed order. Body, subject and thread are written in `baseNamespace` when it is not
    // empty (the encryption module fills an envelope with the sensitive part in "jabber:client").
    // A subclass that adds payloads calls this implementation first.
    virtual void serializeExtensions(QXmlStreamWriter *writer, Korvi::SceMode mode,
                                     const QString &baseNamespace = {}) const;

protected:
    // Reads one payload child if it belongs to the part selected by `mode`; returns whether the
    // child was consumed. Children of no known payload are kept in extensions(), so this
    // implementation consumes every element. A subclass recognises its own payloads first and
    // falls back to this implementation.
    virtual bool parseExtension(const QDomElement &element, Korvi::SceMode mode);

private:
    bool parsePublicExtension(const QDomElement &element, const QString &tag, const QString &ns,
                              Korvi::SceMode mode);
    bool parseSensitiveExtension(const QDomElement &element, const QString &tag, const QString &ns);
    void serializePublicExtensions(QXmlStreamWriter *writer) const;
    void serializeSensitiveExtensions(QXmlStreamWriter *writer, const QString &baseNamespace) const;

    QSharedDataPointer<KorviMessagePrivate> d;
};

Q_DECLARE_TYPEINFO(KorviStanzaId, Q_RELOCATABLE_TYPE);
