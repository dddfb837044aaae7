// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvijinglereason.h"
#include "korvijinglertpdescription.h"

#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviJingleMessageInitiationElementPrivate;

// The Jingle Message Initiation payload of a message: it proposes a call, tells that the callee
// is ringing, accepts (proceed), declines (reject), withdraws (retract) or ends (finish) it.
class KORVICORE_EXPORT KorviJingleMessageInitiationElement
{
public:
    // Which element this is; also its element name.
    enum Type : int {
        None,
        Propose,
        Ringing,
        Proceed,
        Reject,
        Retract,
        Finish,
    };

    KorviJingleMessageInitiationElement();
    KorviJingleMessageInitiationElement(const KorviJingleMessageInitiationElement &other);
    KorviJingleMessageInitiationElement(KorviJingleMessageInitiationElement &&other) noexcept;
    ~KorviJingleMessageInitiationElement();
    KorviJingleMessageInitiationElement &
    operator=(const KorviJingleMessageInitiationElement &other);
    KorviJingleMessageInitiationElement &
    operator=(KorviJingleMessageInitiationElement &&other) noexcept;

    Type type() const;
    void setType(Type type);

    // The session id that every element of one session carries.
    QString id() const;
    void setId(const QString &id);

    // The proposed media, one RTP description per medium (propose only).
    QList<KorviJingleRtpDescription> descriptions() const;
    void setDescriptions(const QList<KorviJingleRtpDescription> &descriptions);

    // The first description, if any.
    std::optional<KorviJingleRtpDescription> description() const;
    // Replaces all descriptions by the given one, or removes them all when it is empty.
    void setDescription(std::optional<KorviJingleRtpDescription> description);

    // Why the session was rejected, retracted or finished.
    std::optional<KorviJingleReason> reason() const;
    void setReason(const std::optional<KorviJingleReason> &reason);

    // Whether a reject or retract ends a tie-break between crossing proposals.
    bool containsTieBreak() const;
    void setContainsTieBreak(bool containsTieBreak);

    // The id of the session that replaces this one (finish only); empty for none.
    QString migratedTo() const;
    void setMigratedTo(const QString &migratedTo);

    // Fills the element from a DOM element named after one of the types; any other name
    // leaves it unchanged. The namespace is not checked here.
    void parse(const QDomElement &element);
    // Writes the element named after its type; an element of type None writes nothing.
    void toXml(QXmlStreamWriter *writer) const;

    // True for one of the six element names with an "id" attribute in the Jingle Message
    // Initiation namespace.
    static bool isJingleMessageInitiationElement(const QDomElement &element);

private:
    QSharedDataPointer<KorviJingleMessageInitiationElementPrivate> d;
};
