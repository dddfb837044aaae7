// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korvidiscoverymanager.h"
#include "korvihttpuploadiq.h"
#include "korvihttpuploadmanager.h"
#include "korvitask.h"

#include <QList>
#include <QStringView>

#include <optional>
#include <variant>

class KorviClient;
class QMimeType;
class QNetworkAccessManager;
class QNetworkRequest;
class QUrl;

namespace Korvi::Private {

constexpr QStringView HttpUploadNs = u"urn:xmpp:http:upload:0";

// The "max-file-size" of a service's upload form, when it is a number.
std::optional<quint64> uploadSizeLimit(const std::optional<KorviDataForm> &uploadForm);

// The upload services among discovered services, in their order.
QList<KorviHttpUploadService> httpUploadServices(const QList<KorviDiscoService> &services);

// Why a slot cannot be requested: no service to ask (neither a known one nor one named), or no
// client; nothing when it can.
std::optional<KorviError> slotRequestRefusal(bool hasService, const KorviClient *client);

// The slot request for a file to the service.
KorviHttpUploadRequestIq slotRequest(const QString &serviceJid, const QString &fileName,
                                     qint64 fileSize, const QMimeType &mimeType);

// Sends the slot request and reads the slot from the answer, or gives the request's error.
KorviTask<std::variant<KorviHttpUploadSlotIq, KorviError>>
sendSlotRequest(KorviClient *client, KorviHttpUploadRequestIq request);

struct KORVICORE_EXPORT HttpUploadAccess
{
    // A request for the URL made for the manager's client: with the manager's own network
    // access manager it trusts the client's configured CA certificates, as the XMPP connection
    // does.
    static QNetworkRequest request(const KorviHttpUploadManager *manager, const QUrl &url);
    // The network access manager the upload manager sends its requests through.
    static QNetworkAccessManager *networkManager(const KorviHttpUploadManager *manager);
};

} // namespace Korvi::Private
