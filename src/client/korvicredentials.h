// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <optional>

#include <QSharedDataPointer>

class QXmlStreamReader;
class QXmlStreamWriter;
class KorviCredentialsPrivate;

// The secrets of an account: the password, a FAST token and legacy service access tokens.
//
// Its content is changed through KorviConfiguration. After a login in which the server issued a
// new FAST token (KorviClient::credentialsChanged), an application can save the credentials with
// toXml() and restore them with fromXml() on the next start, so that the client logs in with the
// token. Only the token is written; the password and the access tokens never are.
//
// The FAST token logs into the account as the password does: store the credentials document as
// a secret (for example in the platform's key store), never in plain settings files, and never
// log or show it. The library keeps the token out of its own log.
class KORVICORE_EXPORT KorviCredentials
{
public:
    KorviCredentials();
    KorviCredentials(const KorviCredentials &);
    // Leaves the source without data: it may only be assigned to or destroyed.
    KorviCredentials(KorviCredentials &&);
    ~KorviCredentials();
    KorviCredentials &operator=(const KorviCredentials &);
    KorviCredentials &operator=(KorviCredentials &&);

    // Reads a "credentials" element in "org.korvi.credentials" on which the reader stands;
    // nothing (and the reader unmoved) for any other element. An unreadable token is skipped.
    static std::optional<KorviCredentials> fromXml(QXmlStreamReader &reader);
    // Writes the "credentials" element with the FAST token, when one is stored.
    void toXml(QXmlStreamWriter &writer) const;

    // Compares the FAST tokens only.
    bool operator==(const KorviCredentials &other) const;

private:
    friend class KorviConfiguration;
    QSharedDataPointer<KorviCredentialsPrivate> d;
};
