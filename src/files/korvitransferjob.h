// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviloggable.h"
#include "korvitransferfileinfo.h"

#include <QDateTime>
#include <QUrl>

#include <memory>

class QIODevice;
class KorviClient;
class KorviTransferJobPrivate;
class KorviTransferManager;
class KorviTransferManagerPrivate;

// One file transfer negotiated by stream initiation: a file a peer offers (incoming) or one the
// application sends (outgoing). KorviTransferManager creates jobs; an incoming offer waits in
// OfferState for accept() or abort(). The job reports progress() while the data moves and ends
// once, in FinishedState, with stateChanged(), error() (unless NoError) and finished(), emitted
// from the event loop after the call that ended it.
//
// A received file is checked against the announced size while it arrives (more bytes end the job
// with FileCorruptError at once) and against the size and MD5 digest at its end. An incoming job
// ends with NoError only when every byte is in the target: written, flushed and, for a file the
// job opened, closed and moved into place; a failed write, or a target device that the
// application closes before the end, ends it with FileAccessError. An outgoing job ends with
// NoError only when the receiver has read everything: over SOCKS5 the job shuts its side of the
// bytestream down once every byte is in the socket and waits for the receiver to close in order
// (a reset, or a close before that, is a ProtocolError; through a proxy the proxy's close is what
// the job sees). A source device that the application closes or deletes before the end of its
// data ends the job with FileAccessError.
//
// A job ends with TimeoutError when a request it sent has no answer within the client's IQ
// deadline (KorviConfiguration::iqRequestTimeout(), also for the offer, which a peer answers once
// its user decided), and when it negotiates or transfers without progress for the manager's stall
// limit (KorviTransferManager::stallTimeout()). An incoming offer waiting for accept() or abort()
// has no limit.
//
// The application deletes a job when it no longer needs it, also from any of its signals; the
// manager deletes the rest with itself.
class KORVICORE_EXPORT KorviTransferJob : public KorviLoggable
{
    Q_OBJECT
    Q_PROPERTY(Direction direction READ direction CONSTANT)
    Q_PROPERTY(QUrl localFileUrl READ localFileUrl WRITE setLocalFileUrl NOTIFY localFileUrlChanged)
    Q_PROPERTY(QString jid READ jid CONSTANT)
    Q_PROPERTY(Method method READ method CONSTANT)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    Q_PROPERTY(qint64 fileSize READ fileSize CONSTANT)

public:
    enum Direction {
        IncomingDirection,
        OutgoingDirection,
    };
    Q_ENUM(Direction)

    enum Error {
        NoError = 0,
        AbortError,
        FileAccessError,
        FileCorruptError,
        ProtocolError,
        // The peer did not answer in time, or the transfer stalled.
        TimeoutError,
    };
    Q_ENUM(Error)

    enum Method {
        NoMethod = 0,
        InBandMethod = 1,
        SocksMethod = 2,
        AnyMethod = 3,
    };
    Q_ENUM(Method)
    Q_DECLARE_FLAGS(Methods, Method)
    Q_FLAG(Methods)

    enum State {
        OfferState = 0,
        StartState = 1,
        TransferState = 2,
        FinishedState = 3,
    };
    Q_ENUM(State)

    ~KorviTransferJob() override;

    Direction direction() const;
    // The outcome; NoError until the job has finished.
    Error error() const;
    // The peer's full JID.
    QString jid() const;
    // The local file of the transfer, for the application's information.
    QUrl localFileUrl() const;
    void setLocalFileUrl(const QUrl &localFileUrl);
    // The negotiated stream method; NoMethod before the negotiation.
    Method method() const;
    // The stream id.
    QString sid() const;
    State state() const;
    KorviTransferFileInfo fileInfo() const;
    QDateTime fileDate() const;
    QByteArray fileHash() const;
    QString fileName() const;
    // 0 when unknown.
    qint64 fileSize() const;
    // Bytes per second since the data began to move; 0 outside TransferState.
    qint64 speed() const;

public Q_SLOTS:
    // Ends the job with AbortError (an offer is refused).
    void abort();
    // Accepts an offer into the file at the path. The data is written beside it under a
    // temporary name and takes the path's place only once complete, before finished(); until
    // then a file at the path stays as it was, and a transfer that fails leaves nothing behind.
    // A path that cannot be written ends the job with AbortError. Only for an incoming job in
    // OfferState without a device.
    void accept(const QString &filePath);
    // Accepts an offer into the device, which stays the caller's and must be writable (else the
    // offer is refused) until the job ends.
    void accept(QIODevice *output);

Q_SIGNALS:
    void error(KorviTransferJob::Error error);
    void finished();
    void localFileUrlChanged(const QUrl &localFileUrl);
    // Bytes done and the announced size (0 when unknown).
    void progress(qint64 done, qint64 total);
    void stateChanged(KorviTransferJob::State state);

protected:
    KorviTransferJob(const QString &jid, Direction direction, KorviClient *client,
                     QObject *parent);

    void terminate(Error error);
    void setState(State state);

private:
    void finishTermination();

    friend class KorviTransferJobPrivate;
    friend class KorviTransferIncomingJob;
    friend class KorviTransferOutgoingJob;
    friend class KorviTransferManager;
    friend class KorviTransferManagerPrivate;
    std::unique_ptr<KorviTransferJobPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(KorviTransferJob::Methods)
