// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvistanza.h"

#include <QSharedDataPointer>
#include <QString>

#include <cstdint>

class KorviDialbackPrivate;

// The server dialback element (XEP-0220): "db:result" and "db:verify" of
// "jabber:server:dialback". A server announces its domain with a result request carrying a key;
// the receiving server asks the announcing domain's own server with a verify request whether the
// key is genuine; both requests are answered with the same element and a type.
//
// The element is written with the prefix "db" and no namespace declaration of its own: the
// server stream headers bind the prefix. It is no stanza (isXmppStanza() is false).
class KORVICORE_EXPORT KorviDialback : public KorviStanza
{
public:
    enum Command : std::int32_t {
        // "db:result": the originating server's claim, or the answer to it.
        Result,
        // "db:verify": the receiving server's question to the authoritative server, or the answer.
        Verify,
    };

    // A result element with no key, type or addresses, and no id.
    KorviDialback();
    KorviDialback(const KorviDialback &);
    KorviDialback(KorviDialback &&) noexcept;
    ~KorviDialback() override;
    KorviDialback &operator=(const KorviDialback &);
    KorviDialback &operator=(KorviDialback &&) noexcept;

    Command command() const;
    void setCommand(Command command);

    // The dialback key, the element's text; empty in answers.
    QString key() const;
    void setKey(const QString &key);

    // The outcome of a check: "valid", or another word ("invalid", "error") for a failure; empty
    // in requests.
    QString type() const;
    void setType(const QString &type);

    // True for "result" and "verify" in the dialback namespace (exact, case-sensitive).
    static bool isDialback(const QDomElement &element);

    // Reads the addresses and id, then the command (Result for the local name "result", Verify
    // for any other), the type and the key.
    void parse(const QDomElement &element) override;
    // Writes the element with the attributes id, to, from and type that are not empty, and the
    // key as its text when there is one.
    void toXml(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviDialbackPrivate> d;
};
