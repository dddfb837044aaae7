// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korvidiscoverymanager.h"
#include "korvihttpuploadmanager.h"

#include <QList>
#include <QStringView>

#include <optional>

namespace Korvi::Private {

constexpr QStringView HttpUploadNs = u"urn:xmpp:http:upload:0";

// The "max-file-size" of a service's upload form, when it is a number.
std::optional<quint64> uploadSizeLimit(const std::optional<KorviDataForm> &uploadForm);

// The upload services among discovered services, in their order.
QList<KorviHttpUploadService> httpUploadServices(const QList<KorviDiscoService> &services);

} // namespace Korvi::Private
