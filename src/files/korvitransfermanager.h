// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvitransferjob.h"

#include <chrono>
#include <memory>

class QIODevice;
class QTcpSocket;
class KorviIq;
class KorviTransferManagerPrivate;

// File transfer by stream initiation (XEP-0095) with the file-transfer profile (XEP-0096): offers
// files to peers' full JIDs and receives their offers, with the data over a SOCKS5 bytestream
// (XEP-0065: the manager's own SOCKS5 server, or a proxy whose JID the application sets) or an
// in-band bytestream (XEP-0047).
//
// Connect fileReceived() to take offers: a job in OfferState that the slot accepts or aborts
// (at once or later). Offers arriving while nothing is connected are refused. sendFile() returns
// an outgoing job. Every job ends with finished(), after which jobFinished() follows here.
//
// The own SOCKS5 server listens (on every interface, on a port the system picks) only while an
// outgoing job that offered it waits for the peer's connection. A receiving job tries at most the
// first 8 stream hosts of an offer, 7 seconds each (a host name is resolved within that time and
// connected to by its checked address), and skips hosts with port 0, unspecified, multicast or
// broadcast addresses, and loopback or link-local addresses unless the host is one that the
// configured proxy named itself (asked when a session starts or the proxy is set; its JID may
// carry any resource in the offer).
//
// Negotiations and in-band transfers end with ProtocolError when the session is gone: at a
// disconnection that cannot be resumed, or when a new session starts instead of a resumed one.
// Every request a job sends is answered within the client's IQ deadline, and a job that makes no
// progress for stallTimeout() ends: both with KorviTransferJob::TimeoutError.
class KORVICORE_EXPORT KorviTransferManager : public KorviClientExtension
{
    Q_OBJECT
    Q_PROPERTY(QString proxy READ proxy WRITE setProxy)
    Q_PROPERTY(bool proxyOnly READ proxyOnly WRITE setProxyOnly)
    Q_PROPERTY(KorviTransferJob::Methods supportedMethods READ supportedMethods WRITE
                   setSupportedMethods)

public:
    KorviTransferManager();
    ~KorviTransferManager() override;

    // The JID of the SOCKS5 proxy offered to peers and trusted on loopback; empty for none.
    QString proxy() const;
    void setProxy(const QString &proxyJid);

    // Offer only the proxy, not the own SOCKS5 server.
    bool proxyOnly() const;
    void setProxyOnly(bool proxyOnly);

    // The stream methods offered and accepted; both by default.
    KorviTransferJob::Methods supportedMethods() const;
    void setSupportedMethods(KorviTransferJob::Methods methods);

    // A job that negotiates or transfers without progress for this long (no byte moved, no step
    // of the peer) ends with KorviTransferJob::TimeoutError. 30 s by default; 0 sets no limit.
    // Applies to jobs created afterwards.
    std::chrono::milliseconds stallTimeout() const;
    void setStallTimeout(std::chrono::milliseconds timeout);

    QList<QString> discoveryFeatures() const override;
    using KorviClientExtension::handleStanza;
    bool handleStanza(const QDomElement &element) override;

public Q_SLOTS:
    // Offers the file at the path with its name, size, date and MD5 digest. Null when the JID
    // has no resource; a file that cannot be read gives a job that ends with FileAccessError.
    KorviTransferJob *sendFile(const QString &jid, const QString &filePath,
                               const QString &description = {});
    // Offers the readable device's data as described (the device stays the caller's), with the
    // given stream id or a new one. Null when the JID has no resource. Exactly the announced
    // size is sent (a source that ends before it ends the job with FileAccessError); with size 0
    // the data ends at the device's real end: the end of a file, or for a process, socket or pipe
    // its readChannelFinished(), its close, or a read of -1.
    KorviTransferJob *sendFile(const QString &jid, QIODevice *device,
                               const KorviTransferFileInfo &fileInfo, const QString &sid = {});

Q_SIGNALS:
    // A peer offers a file: accept or abort the job.
    void fileReceived(KorviTransferJob *job);
    // An outgoing offer was sent, or an incoming offer accepted and answered.
    void jobStarted(KorviTransferJob *job);
    void jobFinished(KorviTransferJob *job);

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    friend class KorviTransferManagerPrivate;
    std::unique_ptr<KorviTransferManagerPrivate> d;
};
