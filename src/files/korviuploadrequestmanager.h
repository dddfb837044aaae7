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
// requestUploadSlot() sends the request and returns its id; the answer comes as slotReceived()
// or requestFailed(). Only answers to the manager's own requests from the service they were sent
// to count, and slots whose URLs are not https are dropped with a warning. The services of the
// own server are found through the discovery manager; without one none is found.
class KORVICORE_EXPORT KorviUploadRequestManager : public KorviClientExtension
{
    Q_OBJECT

public:
    using SlotResult = std::variant<KorviHttpUploadSlotIq, KorviError>;

    KorviUploadRequestManager();
    ~KorviUploadRequestManager() override;

    // Sends a slot request to the service (the first service found when none is given) and
    // returns its id; empty when nothing was sent.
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

    using KorviClientExtension::handleStanza;
    // Takes the answers to the requests of requestUploadSlot().
    bool handleStanza(const QDomElement &element) override;

Q_SIGNALS:
    // The slot answering a request of requestUploadSlot(); its id is the request's.
    void slotReceived(const KorviHttpUploadSlotIq &slot);
    // The error answering a request of requestUploadSlot(), with its stanza error.
    void requestFailed(const KorviHttpUploadRequestIq &request);
    void serviceFoundChanged();

protected:
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    friend class KorviUploadRequestManagerPrivate;
    std::unique_ptr<KorviUploadRequestManagerPrivate> d;
};
