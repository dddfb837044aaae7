// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QDateTime>
#include <QSharedDataPointer>
#include <QString>

#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviStanzaErrorPrivate;

namespace Korvi {

// Jingle-specific error conditions (XEP-0166, "urn:xmpp:jingle:errors:1").
enum class JingleErrorCondition {
    OutOfOrder,
    TieBreak,
    UnknownSession,
    UnsupportedInfo,
};

} // namespace Korvi

// The common part of IQ, message and presence stanzas.
class KORVICORE_EXPORT KorviStanza
{
public:
    // A stanza error (RFC 6120, 8.3): type, defined condition, text, legacy code, the generating
    // entity, the redirection URI of "gone" and "redirect", and the Jingle and HTTP upload
    // extension conditions. Implicitly shared.
    class KORVICORE_EXPORT Error
    {
    public:
        enum Type {
            NoType = -1,
            Cancel,
            Continue,
            Modify,
            Auth,
            Wait,
        };

        enum Condition {
            NoCondition = -1,
            BadRequest,
            Conflict,
            FeatureNotImplemented,
            Forbidden,
            Gone,
            InternalServerError,
            ItemNotFound,
            JidMalformed,
            NotAcceptable,
            NotAllowed,
            NotAuthorized,
            PaymentRequired,
            RecipientUnavailable,
            Redirect,
            RegistrationRequired,
            RemoteServerNotFound,
            RemoteServerTimeout,
            ResourceConstraint,
            ServiceUnavailable,
            SubscriptionRequired,
            UndefinedCondition,
            UnexpectedRequest,
            PolicyViolation,
        };

        // No type, no condition: writes nothing.
        Error();
        Error(Type type, Condition condition, const QString &text = {});
        // Type and condition from their wire strings; unknown or empty strings give NoType and
        // NoCondition.
        Error(const QString &type, const QString &condition, const QString &text = {});
        // Adopts existing shared data.
        explicit Error(const QSharedDataPointer<KorviStanzaErrorPrivate> &d);
        Error(const Error &);
        Error(Error &&) noexcept;
        ~Error();
        Error &operator=(const Error &);
        Error &operator=(Error &&) noexcept;

        // Legacy numeric code; written only when greater than 0.
        int code() const;
        void setCode(int code);

        Type type() const;
        void setType(Type type);

        Condition condition() const;
        void setCondition(Condition condition);

        // Descriptive text.
        QString text() const;
        void setText(const QString &text);

        // The entity that generated the error.
        QString by() const;
        void setBy(const QString &by);

        // XMPP URI of the "gone" and "redirect" conditions; written only with those.
        QString redirectionUri() const;
        void setRedirectionUri(const QString &redirectionUri);

        std::optional<Korvi::JingleErrorCondition> jingleErrorCondition() const;
        void setJingleErrorCondition(std::optional<Korvi::JingleErrorCondition> condition);

        // The upload service refused the file as too large (HTTP upload).
        bool fileTooLarge() const;
        void setFileTooLarge(bool fileTooLarge);

        // The largest file size the upload service accepts, in bytes; setting it also sets
        // fileTooLarge.
        qint64 maxFileSize() const;
        void setMaxFileSize(qint64 maxFileSize);

        // When the upload service lets the client retry; invalid when not given.
        QDateTime retryDate() const;
        void setRetryDate(const QDateTime &retryDate);

        // Reads an "error" element; never fails, unknown values fall back to their defaults.
        void parse(const QDomElement &element);
        // Writes the "error" element, or nothing when both type and condition are unset. A type
        // or condition cast outside its enumeration throws std::out_of_range.
        void toXml(QXmlStreamWriter *writer) const;

    private:
        friend class KorviStanza;
        QSharedDataPointer<KorviStanzaErrorPrivate> d;
    };
};

Q_DECLARE_TYPEINFO(KorviStanza::Error, Q_RELOCATABLE_TYPE);
