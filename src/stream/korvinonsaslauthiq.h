// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviiq.h"
#include "korvixmltag.h"

#include <QByteArray>
#include <QSharedDataPointer>
#include <QString>

class KorviNonSASLAuthIqPrivate;

// The query of the older non-SASL login (XEP-0078, "jabber:iq:auth"): the user name, the resource
// and either a digest or the plain password. The login exchange itself belongs to the client
// stream; a plain password belongs only on an encrypted stream.
class KORVICORE_EXPORT KorviNonSASLAuthIq : public KorviIq
{
public:
    static constexpr KorviXmlTag PayloadXmlTag = {u"query", u"jabber:iq:auth"};

    // A "set" IQ with all fields empty.
    KorviNonSASLAuthIq();
    KorviNonSASLAuthIq(const KorviNonSASLAuthIq &);
    KorviNonSASLAuthIq(KorviNonSASLAuthIq &&) noexcept;
    ~KorviNonSASLAuthIq() override;
    KorviNonSASLAuthIq &operator=(const KorviNonSASLAuthIq &);
    KorviNonSASLAuthIq &operator=(KorviNonSASLAuthIq &&) noexcept;

    QString username() const;
    void setUsername(const QString &username);

    // The raw digest bytes (20 bytes after setDigest()), written as lower-case hexadecimal.
    QByteArray digest() const;
    // Sets the digest to SHA-1 of the UTF-8 stream id (the "id" of the server's stream header,
    // exactly as received) followed by the UTF-8 password.
    void setDigest(const QString &streamId, const QString &password);

    // The plain password.
    QString password() const;
    void setPassword(const QString &password);

    QString resource() const;
    void setResource(const QString &resource);

    // True when the first child element is "query" in "jabber:iq:auth".
    static bool isNonSASLAuthIq(const QDomElement &element);

    // Reads the "query" child: username, password, digest (hexadecimal) and resource.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes the query with username, digest, password and resource, each only when not empty.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviNonSASLAuthIqPrivate> d;
};
