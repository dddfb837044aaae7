// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvihttpuploadiq.h"
#include "korvitask.h"

#include <QList>
#include <QMimeType>
#include <QSharedDataPointer>
#include <QString>

#include <memory>
#include <variant>

class QFileInfo;
class KorviDiscoveryIq;
class KorviUploadRequestManagerPrivate;
class KorviUploadServicePrivate;

// An HTTP upload service as the older upload request manager describes it.
class KORVICORE_EXPORT KorviUploadService
{
public:
    KorviUploadService();
    KorviUploadService(const KorviUploadService &);
    ~KorviUploadService();
    KorviUploadService &operator=(const KorviUploadService &);

    // The address of the service.
    QString jid() const;
    void setJid(const QString &jid);

    // The largest file in bytes the service takes; -1 when it announced none.
    qint64 sizeLimit() const;
    void setSizeLimit(qint64 sizeLimit);

private:
    QSharedDataPointer<KorviUploadServicePrivate> d;
};

// The older interface to HTTP file upload (XEP-0363): it obtains upload slots and leaves the PUT
// to the application. New code uses KorviHttpUploadManager, which also uploads.
//
// requestUploadSlot() sends the request and returns its id; exactly one of slotReceived() and
// requestFailed() follows for it, from the event loop. Only the answer from the service it was
// sent to counts. requestFailed() comes with the service's error answer, with a slot whose URLs
// are not https (condition not-acceptable), with no answer within the client's IQ deadline
// (remote-server-timeout) and when the stream ends without resumption (recipient-unavailable);
// the error's text says which. The services of the own server are found through the discovery
// manager; without one none is found.
class KORVICORE_EXPORT KorviUploadRequestManager : public KorviClientExtension
{
    Q_OBJECT

public:
    using SlotResult = std::variant<KorviHttpUploadSlotIq, KorviError>;

    KorviUploadRequestManager();
    ~KorviUploadRequestManager() override;

    // Sends a slot request to the service (the first service found when none is given) and
    // returns its id; empty when nothing was sent (no service, or no session).
    QString requestUploadSlot(const QString &fileName, qint64 fileSize, const QMimeType &mimeType,
                              const QString &uploadServiceJid = {});
    // For a local file, under its own name.
    QString requestUploadSlot(const QFileInfo &file, const QString &uploadServiceJid = {});
    // For a local file, under the given name (sent as it is, also when empty).
    QString requestUploadSlot(const QFileInfo &file, const QString &customFileName,
                              const QString &uploadServiceJid);

    // The same as a task; its answer emits no signal. A slot whose URLs are not https fails.
    KorviTask<SlotResult> requestSlot(const QString &fileName, qint64 fileSize,
                                      const QMimeType &mimeType,
                                      const QString &uploadServiceJid = {});
    KorviTask<SlotResult> requestSlot(const QFileInfo &file, const QString &uploadServiceJid = {});
    KorviTask<SlotResult> requestSlot(const QFileInfo &file, const QString &customFileName,
                                      const QString &uploadServiceJid);

    // Whether an upload service is known.
    bool serviceFound() const;
    // The upload services found, in the order they were found; emptied when the stream ends.
    QList<KorviUploadService> uploadServices() const;

    // Adds the entity of a disco#info answer as an upload service when it announces the upload
    // feature and a "store"/"file" identity (again if it is listed already).
    void handleDiscoInfo(const KorviDiscoveryIq &iq);

Q_SIGNALS:
    // The slot answering a request of requestUploadSlot(); its id is the request's.
    void slotReceived(const KorviHttpUploadSlotIq &slot);
    // A request of requestUploadSlot() that got no slot, with its stanza error.
    void requestFailed(const KorviHttpUploadRequestIq &request);
    void serviceFoundChanged();

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    friend class KorviUploadRequestManagerPrivate;
    std::unique_ptr<KorviUploadRequestManagerPrivate> d;
};
