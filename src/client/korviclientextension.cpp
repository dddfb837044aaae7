// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviclientextension.h"

#include <QDomElement>

KorviClientExtension::KorviClientExtension()
    : KorviLoggable(nullptr)
{ }

KorviClientExtension::~KorviClientExtension() = default;

QList<QString> KorviClientExtension::discoveryFeatures() const
{
    return {};
}

QList<KorviDiscoIdentity> KorviClientExtension::discoveryIdentities() const
{
    return {};
}

bool KorviClientExtension::handleStanza(const QDomElement &)
{
    return false;
}

bool KorviClientExtension::handleStanza(const QDomElement &,
                                        const std::optional<KorviE2eeMetadata> &)
{
    return false;
}

KorviClient *KorviClientExtension::client() const
{
    return m_client;
}

void KorviClientExtension::setClient(KorviClient *client)
{
    if (m_client) {
        onUnregistered(m_client);
    }
    m_client = client;
    if (m_client) {
        onRegistered(m_client);
    }
}

void KorviClientExtension::onRegistered(KorviClient *) { }

void KorviClientExtension::onUnregistered(KorviClient *) { }
