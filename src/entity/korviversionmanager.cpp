// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviversionmanager.h"

#include "korvientityrequests_p.h"

#include <QCoreApplication>

using namespace Qt::Literals::StringLiterals;

// Plays both sides of the software version exchange. Incoming requests pass from handleStanza() to
// handleIq(), which answers with the three strings kept here; the setters change them for later
// answers. In the other direction requestVersion() sends a get, and its callback parses the reply
// and emits versionReceived(). The two directions share no data.
class KorviVersionManagerPrivate
{
public:
    QString clientName;
    QString clientVersion;
    QString clientOs;
};

KorviVersionManager::KorviVersionManager()
    : d(std::make_unique<KorviVersionManagerPrivate>())
{
    // Read once, at construction: an application name or version set on QCoreApplication later
    // does not reach this manager, so set them first or use the setters.
    d->clientName = QCoreApplication::applicationName();
    if (d->clientName.isEmpty()) {
        d->clientName = u"Based on Korvi"_s;
    }
    // The operating system stays private unless the application decides otherwise.
    d->clientVersion = QCoreApplication::applicationVersion();
    if (d->clientVersion.isEmpty()) {
        // Each arg() fills the lowest marker still left, so the order of the calls is the order of
        // the numbers: 1, 4 and 2 give "1.4.2".
        d->clientVersion = u"%1.%2.%3"_s.arg(KORVI_VERSION_MAJOR)
                               .arg(KORVI_VERSION_MINOR)
                               .arg(KORVI_VERSION_PATCH);
    }
}

KorviVersionManager::~KorviVersionManager() = default;

QString KorviVersionManager::clientName() const
{
    return d->clientName;
}

void KorviVersionManager::setClientName(const QString &name)
{
    d->clientName = name;
}

QString KorviVersionManager::clientVersion() const
{
    return d->clientVersion;
}

void KorviVersionManager::setClientVersion(const QString &version)
{
    d->clientVersion = version;
}

QString KorviVersionManager::clientOs() const
{
    return d->clientOs;
}

void KorviVersionManager::setClientOs(const QString &os)
{
    d->clientOs = os;
}

QString KorviVersionManager::requestVersion(const QString &jid)
{
    KorviVersionIq request;
    request.setType(KorviIq::Get);
    request.setTo(jid);
    return Korvi::Private::sendTrackedRequest(client(), this, std::move(request),
                                              [this](const QDomElement &element) {
                                                  KorviVersionIq version;
                                                  // The whole IQ element is parsed, not just its
                                                  // payload, which is how the signal's argument comes
                                                  // to carry the sender and id.
                                                  version.parse(element);
                                                  Q_EMIT versionReceived(version);
                                              });
}

QList<QString> KorviVersionManager::discoveryFeatures() const
{
    return {KorviVersionIq::PayloadXmlTag.xmlns.toString()};
}

bool KorviVersionManager::handleStanza(const QDomElement &element)
{
    return Korvi::Private::answerIqRequest<KorviVersionIq>(
        client(), element,
        [this](KorviVersionIq &&request) { return handleIq(std::move(request)); });
}

std::variant<KorviVersionIq, KorviStanza::Error>
KorviVersionManager::handleIq(KorviVersionIq &&request)
{
    // The type is the only part of the request that is looked at; the answer is the same for
    // everyone who asks.
    if (request.type() != KorviIq::Get) {
        return Korvi::Private::onlyGetAllowedError();
    }
    KorviVersionIq answer;
    // A new KorviVersionIq is a get, so the type must be changed before it can serve as an answer.
    // Recipient and id of the request are not copied here.
    answer.setType(KorviIq::Result);
    answer.setName(d->clientName);
    answer.setVersion(d->clientVersion);
    answer.setOs(d->clientOs);
    return answer;
}
