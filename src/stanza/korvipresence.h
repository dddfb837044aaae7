// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvijingleiq.h"
#include "korvimuc.h"
#include "korvimucitem.h"
#include "korvistanza.h"
#include "korvixmlextensions.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

#include <optional>

class KorviPresencePrivate;

// The presence stanza (RFC 6121) with every presence payload the library understands:
// availability and status, entity capabilities (XEP-0115), the vCard avatar hash (XEP-0153), the
// multi-user chat join request and occupant data (XEP-0045), Muji call preparation, account
// moving (XEP-0283), last user interaction (XEP-0319), MIX presence and occupant ids (XEP-0421).
// Children it does not know are kept in extensions() and written back.
//
// Parsing never fails: what cannot be read becomes the field's default.
class KORVICORE_EXPORT KorviPresence : public KorviStanza
{
public:
    // The "type" attribute. Words are matched exactly; a missing or unknown word is Available.
    enum Type : int {
        Error,
        // No "type" attribute.
        Available,
        Unavailable,
        Subscribe,
        Subscribed,
        Unsubscribe,
        Unsubscribed,
        Probe,
    };

    // The "show" text. A missing, empty or unknown text is NoShow.
    enum AvailableStatusType : int {
        // No "show" element.
        NoShow,
        Away,
        Xa,
        Dnd,
        Chat,
        Invisible,
    };

    // What the avatar update element ("x" in "vcard-temp:x:update") says.
    enum VCardUpdateType : int {
        // No such element.
        VCardUpdateAbsent,
        // An empty "photo": the user has no avatar.
        VCardUpdateEmptyPhoto,
        // "photo" with the avatar's hash.
        VCardUpdatePhoto,
        // No "photo" child: the client is not ready to advertise an avatar.
        VCardUpdateNoPhotoElement,
    };

    // A presence of the type; no id is generated.
    KorviPresence(Type type = Available);
    KorviPresence(const KorviPresence &);
    KorviPresence(KorviPresence &&) noexcept;
    ~KorviPresence() override;
    KorviPresence &operator=(const KorviPresence &);
    KorviPresence &operator=(KorviPresence &&) noexcept;

    // Presences count as stanzas for stream management.
    bool isXmppStanza() const override;

    Type type() const;
    void setType(Type type);

    AvailableStatusType availableStatusType() const;
    void setAvailableStatusType(AvailableStatusType type);

    // The "status" text.
    QString statusText() const;
    void setStatusText(const QString &statusText);

    // The "priority"; 0 is not written.
    int priority() const;
    void setPriority(int priority);

    // The occupant item of the MUC user payload.
    KorviMucItem mucItem() const;
    void setMucItem(const KorviMucItem &item);

    // The same item for the newer MUC API; the unspecified affiliation and role map to empty
    // optionals and back.
    Korvi::Muc::Item mucParticipantItem() const;
    void setMucParticipantItem(const Korvi::Muc::Item &item);

    // The room password of a join request; written only when isMucSupported() is true.
    QString mucPassword() const;
    void setMucPassword(const QString &password);

    // The status codes of the MUC user payload (110: this is your own presence, and so on).
    QList<int> mucStatusCodes() const;
    void setMucStatusCodes(const QList<int> &codes);

    // Whether the presence carries the MUC join element ("x" in
    // "http://jabber.org/protocol/muc").
    bool isMucSupported() const;
    void setMucSupported(bool supported);

    // The history request of a join; written only when isMucSupported() is true.
    std::optional<Korvi::Muc::HistoryOptions> mucHistory() const;
    void setMucHistory(const std::optional<Korvi::Muc::HistoryOptions> &history);

    // The room destruction notice of the MUC user payload.
    std::optional<Korvi::Muc::Destroy> mucDestroy() const;
    void setMucDestroy(const std::optional<Korvi::Muc::Destroy> &destroy);

    // Entity capabilities: the hash function name, the node and the raw verification hash. The
    // "c" element is written only when all three are set.
    QString capabilityHash() const;
    void setCapabilityHash(const QString &hash);
    QString capabilityNode() const;
    void setCapabilityNode(const QString &node);
    QByteArray capabilityVer() const;
    void setCapabilityVer(const QByteArray &ver);
    // The legacy "ext" names; read only, never written.
    QStringList capabilityExt() const;

    // The raw bytes of the avatar hash, written as lower-case hexadecimal.
    QByteArray photoHash() const;
    void setPhotoHash(const QByteArray &hash);
    VCardUpdateType vCardUpdateType() const;
    void setVCardUpdateType(VCardUpdateType type);

    // Muji: the sender prepares a group call, and the contents it offers.
    bool isPreparingMujiSession() const;
    void setIsPreparingMujiSession(bool preparing);
    QList<KorviJingleIq::Content> mujiContents() const;
    void setMujiContents(const QList<KorviJingleIq::Content> &contents);

    // When the user last interacted with the device; invalid when not given.
    QDateTime lastUserInteraction() const;
    void setLastUserInteraction(const QDateTime &dateTime);

    // The MIX participant's JID and nickname.
    QString mixUserJid() const;
    void setMixUserJid(const QString &jid);
    QString mixUserNick() const;
    void setMixUserNick(const QString &nick);

    // The account's previous JID (account moving).
    QString oldJid() const;
    void setOldJid(const QString &oldJid);

    // The room's stable id of the occupant.
    QString mucOccupantId() const;
    void setMucOccupantId(const QString &id);

    // The payloads the presence does not model, as application-registered values or element
    // copies; written after every known payload. (KorviStanza::extensions() of a parsed
    // presence is always empty.)
    const Korvi::Xml::Extensions &extensions() const;
    Korvi::Xml::Extensions &extensions();

    // Reads a "presence" element into this object without resetting it first: fields whose
    // elements are absent keep their values. When a child occurs twice, the last one wins.
    void parse(const QDomElement &element) override;
    void toXml(QXmlStreamWriter *writer) const override;

    // Reads one payload child into the presence; children it does not know go to extensions().
    // The list is not used.
    void parseExtension(const QDomElement &element, QList<KorviElement> &unknownElements);

private:
    QSharedDataPointer<KorviPresencePrivate> d;
};
