// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvie2eemetadata.h"
#include "korvielement.h"
#include "korviextendedaddress.h"
#include "korviglobal.h"
#include "korvinonza.h"

#include <QDateTime>
#include <QList>
#include <QSharedDataPointer>
#include <QString>

#include <cstdint>
#include <optional>

class QDomElement;
class QXmlStreamWriter;
class KorviStanzaErrorPrivate;
class KorviStanzaPrivate;

namespace Korvi {

// Jingle-specific error conditions (XEP-0166, "urn:xmpp:jingle:errors:1").
enum class JingleErrorCondition {
    OutOfOrder,
    TieBreak,
    UnknownSession,
    UnsupportedInfo,
};

// Which part of a stanza parsing and writing handle when stanza content encryption is used:
// everything, the public part that stays outside the encryption envelope, or the sensitive part
// that goes inside it.
enum SceMode : std::uint8_t {
    AllParts = 0,
    PublicPart = 1,
    SensitivePart = 2,
};

} // namespace Korvi

// The common part of IQ, message and presence stanzas: addressing, id, language, an optional
// stanza error, extended addresses (XEP-0033), end-to-end encryption metadata and generic payload
// elements. Implicitly shared; concrete stanzas parse and write their own element on top of it.
class KORVICORE_EXPORT KorviStanza : public KorviNonza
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

    KorviStanza(const QString &from = {}, const QString &to = {});
    KorviStanza(const KorviStanza &);
    KorviStanza(KorviStanza &&) noexcept;
    ~KorviStanza() override;
    KorviStanza &operator=(const KorviStanza &);
    KorviStanza &operator=(KorviStanza &&) noexcept;

    // The recipient's address.
    QString to() const;
    void setTo(const QString &to);

    // The sender's address.
    QString from() const;
    void setFrom(const QString &from);

    QString id() const;
    void setId(const QString &id);

    // The stanza's "xml:lang" value.
    QString lang() const;
    void setLang(const QString &lang);

    // The stored error, or a default one (no type, no condition) when there is none.
    Error error() const;
    // The stored error; empty when there is none.
    std::optional<Error> errorOptional() const;
    // Stores the error as present, also a default one (which still writes nothing).
    void setError(const Error &error);
    // Stores the error, or removes it for an empty optional.
    void setError(const std::optional<Error> &error);

    // Generic payload elements in document order. An IQ keeps its whole payload here; messages
    // and presences only what the application sets.
    QList<KorviElement> extensions() const;
    void setExtensions(const QList<KorviElement> &extensions);

    // XEP-0033 extended addresses.
    QList<KorviExtendedAddress> extendedAddresses() const;
    void setExtendedAddresses(const QList<KorviExtendedAddress> &extendedAddresses);

    // How the stanza was end-to-end encrypted; never read from or written to XML.
    std::optional<KorviE2eeMetadata> e2eeMetadata() const;
    void setE2eeMetadata(const std::optional<KorviE2eeMetadata> &e2eeMetadata);

    // Sets the id to the next process-wide sequential id ("kv" followed by a counter).
    void generateAndSetNextId();

    // Reads from, to, id, xml:lang, the error (the first "error" child in the stanza's own
    // namespace) and the extended addresses. Subclasses call it first, then read their own parts.
    void parse(const QDomElement &element) override;

protected:
    // Writes what every message and presence ends with: the extended addresses (except in the
    // sensitive part), then the generic payload elements.
    void extensionsToXml(QXmlStreamWriter *writer, Korvi::SceMode mode = Korvi::AllParts) const;

private:
    QSharedDataPointer<KorviStanzaPrivate> d;
};

Q_DECLARE_TYPEINFO(KorviStanza::Error, Q_RELOCATABLE_TYPE);
