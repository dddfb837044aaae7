// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korviiq.h"
#include "korvijinglecandidate.h"
#include "korvijinglepayloadtype.h"
#include "korvijinglertpdescription.h"
#include "korvijinglertpencryption.h"
#include "korvijinglertpfeedbackproperty.h"
#include "korvijinglertpheaderextensionproperty.h"

#include <QByteArray>
#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviJingleIqContentPrivate;

// The IQ that carries one Jingle session action.
class KORVICORE_EXPORT KorviJingleIq : public KorviIq
{
public:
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
        // setting an empty list removes the transport.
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

        // Reads a "content" element. A fingerprint whose text is not colon-separated hex pairs,
        // or whose length does not fit the named hash function, is read as absent.
        void parse(const QDomElement &contentElement);
        // Writes the "content" element; nothing when the creator or the name is empty.
        void toXml(QXmlStreamWriter *writer) const;

    private:
        QSharedDataPointer<KorviJingleIqContentPrivate> d;
    };

    // True when the element is an "iq" whose first child is "jingle" in "urn:xmpp:jingle:1".
    static bool isJingleIq(const QDomElement &element);
};
