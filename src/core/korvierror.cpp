// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvierror.h"

#include <QFileDevice>
#include <QNetworkReply>

// Turns the error state of a Qt device into a text and a typed detail. The casts find the device's
// real class and pass it to the matching factory, while other devices keep only their text. The
// two queries test the type of the stored detail.
KorviError KorviError::fromIoDevice(const QIODevice &device)
{
    if (const auto *file = qobject_cast<const QFileDevice *>(&device)) {
        return fromFileDevice(*file);
    }
    if (const auto *reply = qobject_cast<const QNetworkReply *>(&device)) {
        return fromNetworkReply(*reply);
    }
    return KorviError {device.errorString(), {}};
}

KorviError KorviError::fromFileDevice(const QFileDevice &file)
{
    // The code is stored even when it is NoError, so isFileError() tells the kind of detail and
    // not that something failed.
    return KorviError {file.errorString(), file.error()};
}

KorviError KorviError::fromNetworkReply(const QNetworkReply &reply)
{
    return KorviError {reply.errorString(), reply.error()};
}

bool KorviError::isFileError() const
{
    return value<QFileDevice::FileError>().has_value();
}

bool KorviError::isNetworkError() const
{
    return value<QNetworkReply::NetworkError>().has_value();
}
