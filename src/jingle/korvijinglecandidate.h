// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QHostAddress>
#include <QSharedDataPointer>
#include <QString>

class QDomElement;
class QXmlStreamWriter;
class KorviJingleCandidatePrivate;

// One ICE candidate of the ICE-UDP transport: a transport address for one component of a media
// stream, with the attributes the peers need to pair and check candidates.
class KORVICORE_EXPORT KorviJingleCandidate
{
public:
    // The kind of address.
    enum Type : int {
        Host, // address of a local interface
        PeerReflexive, // learned from a peer's connectivity check
        ServerReflexive, // seen by a STUN server
        Relayed, // allocated on a TURN relay
    };

    KorviJingleCandidate();
    KorviJingleCandidate(const KorviJingleCandidate &other);
    KorviJingleCandidate(KorviJingleCandidate &&other) noexcept;
    ~KorviJingleCandidate();
    KorviJingleCandidate &operator=(const KorviJingleCandidate &other);
    KorviJingleCandidate &operator=(KorviJingleCandidate &&other) noexcept;

    // The ICE component: 1 for RTP, 2 for RTCP.
    int component() const;
    void setComponent(int component);

    QString foundation() const;
    void setFoundation(const QString &foundation);

    int generation() const;
    void setGeneration(int generation);

    // The candidate's IP address.
    QHostAddress host() const;
    void setHost(const QHostAddress &host);

    QString id() const;
    void setId(const QString &id);

    int network() const;
    void setNetwork(int network);

    quint16 port() const;
    void setPort(quint16 port);

    int priority() const;
    void setPriority(int priority);

    // The transport protocol, "udp" in practice.
    QString protocol() const;
    void setProtocol(const QString &protocol);

    Type type() const;
    void setType(Type type);

    // True when the candidate has no usable address: a null host or port 0.
    bool isNull() const;

    // Reads a "candidate" element; its own name and namespace are not checked. Malformed numbers
    // read as 0; a port outside 0 to 65535 reads as 0, which makes the candidate null.
    void parse(const QDomElement &element);
    // Writes a "candidate" element in the parent's namespace, with all its attributes.
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviJingleCandidatePrivate> d;
};
