// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviiq.h"
#include "korvijinglecandidate.h"
#include "korvijinglepayloadtype.h"
#include "korvijinglereason.h"
#include "korvijinglertpdescription.h"
#include "korvijinglertpencryption.h"
#include "korvijinglertpfeedbackproperty.h"
#include "korvijinglertpheaderextensionproperty.h"

#include <QByteArray>
#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>
#include <variant>

class QDomElement;
class QXmlStreamWriter;
class KorviJingleIqContentPrivate;
class KorviJingleIqPrivate;

// The IQ that carries one Jingle session action (XEP-0166, with the RTP application of XEP-0167
// and its session-info states): the action, the session id, initiator and responder, the
// contents, an optional reason and an optional Muji room (XEP-0272). It reads and writes only its
// "jingle" payload; a sender sets the IQ type (set) itself.
class KORVICORE_EXPORT KorviJingleIq : public KorviIq
{
public:
    // The Jingle action, written as the "action" attribute.
    enum Action : int {
        ContentAccept,
        ContentAdd,
        ContentModify,
        ContentReject,
        ContentRemove,
        DescriptionInfo,
        SecurityInfo,
        SessionAccept,
        SessionInfo,
        SessionInitiate,
        SessionTerminate,
        TransportAccept,
        TransportInfo,
        TransportReject,
        TransportReplace,
    };

    // The party that created a content.
    enum Creator : int {
        Initiator,
        Responder,
    };

    // The RTP session-info states (XEP-0167).
    struct RtpSessionStateActive
    {
        friend bool operator==(const RtpSessionStateActive &, const RtpSessionStateActive &) = default;
    };
    struct RtpSessionStateHold
    {
        friend bool operator==(const RtpSessionStateHold &, const RtpSessionStateHold &) = default;
    };
    struct RtpSessionStateUnhold
    {
        friend bool operator==(const RtpSessionStateUnhold &, const RtpSessionStateUnhold &) = default;
    };
    // A content (by name; all contents when empty) of one party is muted or unmuted.
    struct RtpSessionStateMuting
    {
        bool isMute = false;
        Creator creator = Initiator;
        QString name;
        friend bool operator==(const RtpSessionStateMuting &, const RtpSessionStateMuting &) = default;
    };
    struct RtpSessionStateRinging
    {
        friend bool operator==(const RtpSessionStateRinging &, const RtpSessionStateRinging &) = default;
    };
    using RtpSessionState = std::variant<RtpSessionStateActive, RtpSessionStateHold,
                                         RtpSessionStateUnhold, RtpSessionStateMuting,
                                         RtpSessionStateRinging>;

    // One "content" element of a Jingle session: its identity, its RTP description with payload
    // types, encryption, RTCP feedback and header extensions, and its ICE-UDP transport with
    // credentials, candidates and DTLS fingerprint, flattened into one value.
    class KORVICORE_EXPORT Content
    {
    public:
        Content();
        Content(const Content &other);
        Content(Content &&other) noexcept;
        ~Content();
        Content &operator=(const Content &other);
        Content &operator=(Content &&other) noexcept;

        // The party that created the content, "initiator" or "responder" (not checked).
        QString creator() const;
        void setCreator(const QString &creator);

        // The content's name, unique within the session.
        QString name() const;
        void setName(const QString &name);

        // Which parties send media ("both", "initiator", "responder", "none"; not checked).
        QString senders() const;
        void setSenders(const QString &senders);

        // The RTP description: media, SSRC and payload types.
        KorviJingleRtpDescription description() const;
        void setDescription(const KorviJingleRtpDescription &description);

        QString descriptionMedia() const;
        void setDescriptionMedia(const QString &media);

        quint32 descriptionSsrc() const;
        void setDescriptionSsrc(quint32 ssrc);

        QList<KorviJinglePayloadType> payloadTypes() const;
        void setPayloadTypes(const QList<KorviJinglePayloadType> &payloadTypes);
        void addPayloadType(const KorviJinglePayloadType &payloadType);

        // Whether RTP and RTCP share one port.
        bool isRtpMultiplexingSupported() const;
        void setRtpMultiplexingSupported(bool supported);

        // The SRTP offer; written only when it holds at least one crypto element.
        std::optional<KorviJingleRtpEncryption> rtpEncryption() const;
        void setRtpEncryption(const std::optional<KorviJingleRtpEncryption> &encryption);

        // The ICE candidates. Adding candidates makes the transport an ICE-UDP transport;
        // setting an empty list removes the transport, unless it has ICE credentials or a
        // fingerprint: then it is written as an ICE-UDP transport without candidates.
        QList<KorviJingleCandidate> transportCandidates() const;
        void setTransportCandidates(const QList<KorviJingleCandidate> &candidates);
        void addTransportCandidate(const KorviJingleCandidate &candidate);

        // The ICE user fragment and password.
        QString transportUser() const;
        void setTransportUser(const QString &user);
        QString transportPassword() const;
        void setTransportPassword(const QString &password);

        // RTCP feedback and report intervals of the whole description.
        QList<KorviJingleRtpFeedbackProperty> rtpFeedbackProperties() const;
        void setRtpFeedbackProperties(const QList<KorviJingleRtpFeedbackProperty> &properties);
        QList<KorviJingleRtpFeedbackInterval> rtpFeedbackIntervals() const;
        void setRtpFeedbackIntervals(const QList<KorviJingleRtpFeedbackInterval> &intervals);

        // RTP header extensions, and whether one- and two-byte headers may be mixed.
        QList<KorviJingleRtpHeaderExtensionProperty> rtpHeaderExtensionProperties() const;
        void setRtpHeaderExtensionProperties(
            const QList<KorviJingleRtpHeaderExtensionProperty> &properties);
        bool isRtpHeaderExtensionMixingAllowed() const;
        void setRtpHeaderExtensionMixingAllowed(bool allowed);

        // The DTLS-SRTP certificate fingerprint: the raw digest bytes, the hash function name
        // (for example "sha-256") and the setup role ("actpass", "active" or "passive").
        QByteArray transportFingerprint() const;
        void setTransportFingerprint(const QByteArray &fingerprint);
        QString transportFingerprintHash() const;
        void setTransportFingerprintHash(const QString &hash);
        QString transportFingerprintSetup() const;
        void setTransportFingerprintSetup(const QString &setup);

        // Reads one SDP media section (RFC 4566, with the ICE attributes of RFC 5245 and the DTLS
        // attributes of RFC 4572 and RFC 4145) into this content: the media, payload types with
        // their rtpmap and fmtp lines, the SSRC, the ICE candidates and credentials, and the DTLS
        // fingerprint and setup role. Lines before the media line (session-level attributes) are
        // read as well. Returns false, with a warning, at the first line that cannot be read (a
        // second media line, a candidate of an unknown type, a number out of range, an fmtp
        // line without parameters, a carriage return that does not end its line); the content is
        // then left unchanged.
        bool parseSdp(const QString &sdp);
        // The content as one SDP media section (media, connection, rtpmap, fmtp, candidate,
        // ICE and DTLS lines, each ended by CR LF), without session-level lines. The default
        // address is that of the best candidate of component 1, a server-reflexive one first.
        // Values come from the peer: one that cannot stand in its SDP field (ICE characters for
        // the credentials and candidate foundations, tokens for the media, payload-type names,
        // candidate protocols, the fingerprint hash and the setup role, fmtp parameters holding
        // white space, control characters, ";" or "=", two payload types with one id) is not
        // written; the content is refused with a warning and the result is empty.
        QString toSdp() const;

        // Reads a "content" element. A fingerprint whose text is not colon-separated hex pairs,
        // or whose length does not fit the named hash function, is read as absent.
        void parse(const QDomElement &contentElement);
        // Writes the "content" element; nothing when the creator or the name is empty.
        void toXml(QXmlStreamWriter *writer) const;

    private:
        QSharedDataPointer<KorviJingleIqContentPrivate> d;
    };

    // An IQ of type get with action content-accept and nothing else; senders set type set.
    KorviJingleIq();
    KorviJingleIq(const KorviJingleIq &other);
    KorviJingleIq(KorviJingleIq &&other) noexcept;
    ~KorviJingleIq() override;
    KorviJingleIq &operator=(const KorviJingleIq &other);
    KorviJingleIq &operator=(KorviJingleIq &&other) noexcept;

    // The action. A parsed IQ whose "action" is missing or unknown reads as ContentAccept, so a
    // parsed ContentAccept does not prove that the peer sent "content-accept".
    Action action() const;
    void setAction(Action action);

    // The full JIDs of the session's initiator and responder; empty ones are not written.
    QString initiator() const;
    void setInitiator(const QString &initiator);
    QString responder() const;
    void setResponder(const QString &responder);

    // The session id; written also when empty.
    QString sid() const;
    void setSid(const QString &sid);

    // The group chat room of a Muji call; empty for none.
    QString mujiGroupChatJid() const;
    void setMujiGroupChatJid(const QString &mujiGroupChatJid);

    QList<Content> contents() const;
    void setContents(const QList<Content> &contents);
    void addContent(const Content &content);

    // The reason of the action (session-terminate, content-reject, ...), written after the
    // contents; empty for none. Setting none keeps the stored record of reason().
    std::optional<KorviJingleReason> actionReason() const;
    void setActionReason(const std::optional<KorviJingleReason> &reason);
    // The stored reason record; it is written only while actionReason() is set.
    KorviJingleReason &reason();
    const KorviJingleReason &reason() const;

    // The RTP session-info state. Setting a state makes the action SessionInfo; setting none
    // removes the state and leaves the action as it is.
    std::optional<RtpSessionState> rtpSessionState() const;
    void setRtpSessionState(const std::optional<RtpSessionState> &state);

    // Whether the state is "ringing". setRinging(false) removes any state; neither changes the
    // action.
    bool ringing() const;
    void setRinging(bool ringing);

    // True when the element is an "iq" whose first child is "jingle" in "urn:xmpp:jingle:1".
    static bool isJingleIq(const QDomElement &element);

    // Reads the first "jingle" child of the IQ element (in any namespace: recognising is
    // isJingleIq()'s business). Never fails: unknown parts are skipped.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes the "jingle" element. An action outside the enumeration throws std::out_of_range.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviJingleIqPrivate> d;
};
