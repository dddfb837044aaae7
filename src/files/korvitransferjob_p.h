// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvibytestreamiq.h"
#include "korvitransferjob.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QPointer>
#include <QTcpSocket>

#include "korviclient.h"

#include <chrono>
#include <functional>
#include <memory>

class QTimer;
class KorviSocksClient;

namespace Korvi::Private {
class OrderlyClose;
class PartFile;
} // namespace Korvi::Private

namespace Korvi::Private {

// The SOCKS5 host name of a bytestream (XEP-0065 DST.ADDR): SHA-1 over the UTF-8 bytes of the
// stream id, the requester's and the target's full JIDs, in lower-case hexadecimal.
KORVICORE_EXPORT QString streamHash(const QString &sid, const QString &requesterJid,
                                    const QString &targetJid);

// The offered stream hosts a receiving job tries at most, in offer order.
constexpr qsizetype MaximumTriedStreamHosts = 8;
// How long each of them is given.
constexpr int StreamHostTimeoutMs = 7000;

} // namespace Korvi::Private

// The state of a job, read and written by the manager as well.
class KorviTransferJobPrivate
{
public:
    explicit KorviTransferJobPrivate(KorviTransferJob *q);
    ~KorviTransferJobPrivate();

    // A request for the job went out: its answer is awaited for the client's IQ deadline, and
    // the stall limit rests meanwhile.
    void awaitAnswer(const QString &id);
    // The awaited answer came.
    void answerArrived();
    // The job went on (bytes moved, the peer asked for the next step): the stall limit starts
    // anew while the job is negotiating or transferring and awaits no answer.
    void moved();

    KorviTransferJob *q;
    int blockSize = 16384;
    QPointer<KorviClient> client;
    KorviTransferJob::Direction direction;
    qint64 done = 0;
    KorviTransferJob::Error error = KorviTransferJob::NoError;
    QCryptographicHash dataHash {QCryptographicHash::Md5};
    QPointer<QIODevice> device;
    QString offerIqId;
    QString jid;
    QUrl localFileUrl;
    QString sid;
    KorviTransferJob::Method method = KorviTransferJob::NoMethod;
    QString pendingIqId;
    KorviTransferJob::State state = KorviTransferJob::OfferState;
    QElapsedTimer transferTimer;
    bool ownsDevice = false;
    KorviTransferFileInfo fileInfo;
    int nextSequence = 0;
    QPointer<QTcpSocket> socket;
    KorviByteStreamIq::StreamHost proxyStreamHost;
    // Outgoing: the own SOCKS5 server's addresses were offered and no connection came yet.
    bool waitsForConnection = false;
    // Outgoing: a sequential source reported the end of its data (readChannelFinished).
    bool sourceFinished = false;
    // Outgoing: the application closed the source before the end of its data.
    bool sourceClosedEarly = false;
    // Outgoing in-band: no data IQ is in flight and the next block waits for the source.
    bool awaitingData = false;
    // Incoming into a path: the temporary file that takes the path's place once complete.
    std::unique_ptr<Korvi::Private::PartFile> partFile;
    // No progress for this long ends the job with TimeoutError; 0 sets no limit.
    std::chrono::milliseconds stallTimeout {30'000};
    QTimer *requestTimer = nullptr;
    QTimer *stallTimer = nullptr;
    // Outgoing SOCKS5: everything is written; the receiver's close is awaited.
    QPointer<Korvi::Private::OrderlyClose> closing;

private:
    QTimer *timer(QTimer *&timer, const QString &reason);
};

// The receiving side: tries the offered stream hosts one at a time and stores what arrives.
class KorviTransferIncomingJob : public KorviTransferJob
{
    Q_OBJECT

public:
    KorviTransferIncomingJob(const QString &jid, KorviClient *client, QObject *parent);

    // Tries the stream hosts of the peer's offer (which the manager checked to come from the
    // peer, for a job in StartState) and answers the offer. `ownProxies` are the stream hosts the
    // client learned from its own server's proxy itself: only they may sit on loopback or
    // link-local addresses. False, doing nothing, when the job was given its stream hosts before.
    bool useStreamHosts(const KorviByteStreamIq &offer,
                        const QList<KorviByteStreamIq::StreamHost> &ownProxies = {});
    // Writes a block to the device and counts it; false when it was not written. More bytes
    // than the announced size end the job with FileCorruptError, a failed write with
    // FileAccessError.
    bool storeData(const QByteArray &data);
    // Ends the job: NoError only when the count matches the announced size and digest and the
    // data is flushed (and the job's own file closed).
    void verifyAndFinish();

private:
    void tryNextStreamHost();
    void connectToStreamHost(const QString &address);
    void candidateDisconnected();
    void candidateReady();
    void disconnected();
    void receiveData();
    // Whether the target device is gone, closed or not writable; the job ends then.
    bool targetLost();

    KorviByteStreamIq::StreamHost m_currentHost;
    KorviSocksClient *m_currentClient = nullptr;
    QTimer *m_connectTimer = nullptr;
    QList<KorviByteStreamIq::StreamHost> m_remainingHosts;
    QList<KorviByteStreamIq::StreamHost> m_ownProxies;
    int m_lookupId = -1;
    QString m_hostsOfferId;
    QString m_hostsOfferFrom;
    bool m_hostsReceived = false;
};

// The sending side: connects to and activates a proxy when the target chose one, and paces the
// data into the socket.
class KorviTransferOutgoingJob : public KorviTransferJob
{
    Q_OBJECT

public:
    KorviTransferOutgoingJob(const QString &jid, KorviClient *client, QObject *parent);

    void openProxyConnection();
    void beginSending();
    void disconnected();

    enum class Read {
        // A block was read.
        Block,
        // A sequential source has no data now; its readyRead or readChannelFinished follows.
        Wait,
        // Everything was read: the announced size, or the real end of a source of unknown size.
        End,
        // The source ended before the announced size.
        Short,
        // Reading failed.
        Failed,
    };
    // Reads the next block of at most `limit` bytes, never past the announced size.
    Read readBlock(qint64 limit, QByteArray &block);
    // Watches the source for the end of a sequential device's data, and calls `wake` from the
    // event loop when the application closes or deletes it.
    void watchSource();
    void wakeOnSourceLoss(std::function<void()> wake);
    // Drops what the receiver writes into the one-way bytestream.
    void discardIncoming();

private:
    void proxyReady();
    void sendData();
    // Everything is in the socket: the receiver's orderly close ends the job.
    void awaitReceiversClose();
    bool sourceEnded() const;
};
