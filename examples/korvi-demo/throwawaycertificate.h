// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A self-signed certificate for one host name, with a fresh P-256 key, valid for a day: enough
// for a server that lives as long as the program, whose clients trust exactly this certificate.
struct ThrowawayCertificate
{
    QSslCertificate certificate;
    QSslKey privateKey;

    // Null members when OpenSSL fails.
    static ThrowawayCertificate create(const QString &hostName);
};
