// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviCallInviteElementPrivate;

// The call invitation payload of a message: it invites a contact to a call, withdraws the
// invitation, accepts or rejects it, or tells that the sender left the call. The call itself runs
// in a Jingle session or at external URIs that the element points to.
class KORVICORE_EXPORT KorviCallInviteElement
{
public:
    // Which element this is; also its element name.
    enum Type : int {
        None,
        Invite,
        Retract,
        Accept,
        Reject,
        Left,
    };

    // The Jingle session the call runs in.
    struct KORVICORE_EXPORT Jingle
    {
        // The Jingle session id; empty when not given.
        QString sid;
        // The entity to hold the session with; an engaged empty value is written as such.
        std::optional<QString> jid;

        // Reads the "sid" and "jid" attributes; a missing one leaves its field unchanged.
        void parse(const QDomElement &element);
        void toXml(QXmlStreamWriter *writer) const;
    };

    // A URI at which the call can be joined.
    struct KORVICORE_EXPORT External
    {
        QString uri;

        // Read and write an "external" element with its "uri" attribute.
        void parse(const QDomElement &element);
        void toXml(QXmlStreamWriter *writer) const;
    };

    KorviCallInviteElement();
    KorviCallInviteElement(const KorviCallInviteElement &other);
    KorviCallInviteElement(KorviCallInviteElement &&other) noexcept;
    ~KorviCallInviteElement();
    KorviCallInviteElement &operator=(const KorviCallInviteElement &other);
    KorviCallInviteElement &operator=(KorviCallInviteElement &&other) noexcept;

    Type type() const;
    void setType(Type type);

    // The invitation's id, shared by every element of one invitation.
    QString id() const;
    void setId(const QString &id);

    // Whether the invited call has audio (invite only); true by default.
    bool audio() const;
    void setAudio(bool audio);

    // Whether the invited call has video (invite only); false by default.
    bool video() const;
    void setVideo(bool video);

    // The Jingle session of the call (invite and accept only).
    std::optional<Jingle> jingle() const;
    void setJingle(const std::optional<Jingle> &jingle);

    // External URIs of the call (invite and accept only).
    std::optional<QList<External>> external() const;
    void setExternal(const std::optional<QList<External>> &external);

    // Fills the element from a DOM element named after one of the types; any other name leaves
    // it unchanged.
    void parse(const QDomElement &element);
    // Writes the element named after its type; an element of type None writes nothing.
    void toXml(QXmlStreamWriter *writer) const;

    // True for one of the five element names in the call invitation namespace that carries an
    // "id" attribute (an invite may lack it).
    static bool isCallInviteElement(const QDomElement &element);

private:
    QSharedDataPointer<KorviCallInviteElementPrivate> d;
};
