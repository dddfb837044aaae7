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
// job opened, closed; a failed write ends it with FileAccessError. The application deletes a job
// when it no longer needs it, also from any of its signals; the manager deletes the rest with
// itself.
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
    // Accepts an offer into a new file at the path (truncated), which the job closes when it
    // ends; a file that cannot be opened ends the job with AbortError. Only for an incoming job
    // in OfferState without a device.
    void accept(const QString &filePath);
    // Accepts an offer into the device, which stays the caller's and must be writable (else the
    // offer is refused).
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
