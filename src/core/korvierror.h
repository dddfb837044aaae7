// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QDomElement>
#include <QString>

#include <any>
#include <cstdint>
#include <optional>
#include <variant>

class QFileDevice;
class QIODevice;
class QNetworkReply;

// The error of a failed operation: a description for people and a typed detail that callers can
// test and extract without knowing where the error came from (a KorviStanza::Error sent by the
// peer, a Korvi::SendError, a QFileDevice::FileError, a QNetworkReply::NetworkError, a connection
// error). Either may be empty.
struct KORVICORE_EXPORT KorviError
{
    // Human-readable English text, e.g. "IQ has been cancelled."
    QString description;
    // The typed detail, or nothing.
    std::any error;

    // The device's error string; the detail is its QFileDevice::FileError for a file device, its
    // QNetworkReply::NetworkError for a network reply, else empty.
    static KorviError fromIoDevice(const QIODevice &device);
    // The file's error string and its QFileDevice::FileError.
    static KorviError fromFileDevice(const QFileDevice &file);
    // The reply's error string and its QNetworkReply::NetworkError.
    static KorviError fromNetworkReply(const QNetworkReply &reply);

    // The detail holds a QFileDevice::FileError.
    bool isFileError() const;
    // The detail holds a QNetworkReply::NetworkError.
    bool isNetworkError() const;
    // The detail holds a KorviStanza::Error.
    bool isStanzaError() const;

    // A copy of the detail when it holds exactly a T, else nothing (never throws).
    template<typename T> std::optional<T> value() const
    {
        if (const auto *detail = std::any_cast<T>(&error)) {
            return *detail;
        }
        return std::nullopt;
    }
};

namespace Korvi {

// The value of operations that succeed without a result.
struct Success
{
    friend bool operator==(Success, Success) = default;
};

// A file transfer that the application cancelled.
struct Cancelled
{
    friend bool operator==(Cancelled, Cancelled) = default;
};

// Detail of a wait on a peer that ran past its deadline: an IQ request without an answer
// (KorviConfiguration::iqRequestTimeout()), a keep-alive answer that did not come, a transfer
// that made no progress within its stall limit, an operation the peer did not finish within its
// own limit (an archive query, a call proposal). A connection attempt without a session in time
// is a QAbstractSocket::SocketTimeoutError instead, which is retried as a lost connection is.
struct TimeoutError
{
    friend bool operator==(TimeoutError, TimeoutError) = default;
};

// A stanza was sent: acknowledged is true when the server confirmed it through stream
// management, false when it was only written to the socket.
struct SendSuccess
{
    bool acknowledged = false;
    friend bool operator==(SendSuccess, SendSuccess) = default;
};

// Detail of a failed send.
enum class SendError : uint8_t {
    // Not written, and no stream management keeps it for a later attempt.
    SocketWriteError,
    // The stream ended, or the request was refused before it was sent.
    Disconnected,
    // End-to-end encryption or decryption failed.
    EncryptionError,
};

// Result of operations without a value.
using EmptyResult = std::variant<Success, KorviError>;
// Result of an IQ request: the response element or an error.
using IqResult = std::variant<QDomElement, KorviError>;
// Result of sending one stanza.
using SendResult = std::variant<SendSuccess, KorviError>;

} // namespace Korvi
