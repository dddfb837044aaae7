// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviclientextension.h"

#include "korviclient.h"
#include "korviclient_p.h"
#include "korviclientextension_p.h"
#include "korvimessage.h"

#include <QDomElement>

// Supplies the neutral base behaviour of an extension: no features, no identities and no stanza
// taken, so a subclass overrides only what it supports. setClient() maintains the one piece of
// state, the client pointer, on which injection and the destructor's clean-up depend.
// sendIqReply() uses no extension at all, only the client passed to it.
KorviClientExtension::KorviClientExtension()
    : KorviLoggable(nullptr)
{ }

KorviClientExtension::~KorviClientExtension()
{
    // onUnregistered() would be useless here: the subclass part is already destroyed, so only this
    // class's empty version could run.
    if (m_client) {
        KorviClientPrivate::get(m_client)->extensions.removeAll(this);
    }
}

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
    // Moving directly between clients runs both hooks, old client first; a null client runs only
    // this one.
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

void KorviClientExtension::injectIq(const QDomElement &element,
                                    const std::optional<KorviE2eeMetadata> &e2eeMetadata)
{
    m_client->injectIq(element, e2eeMetadata);
}

bool KorviClientExtension::injectMessage(KorviMessage &&message)
{
    return m_client->injectMessage(std::move(message));
}

void Korvi::Private::sendIqReply(KorviClient *client, const QString &requestId,
                                 const QString &requestFrom,
                                 const std::optional<KorviE2eeMetadata> &e2eeMetadata, KorviIq &&iq)
{
    // The addressing has to precede the move, which gives the IQ away.
    addressIqReply(iq, requestId, requestFrom);
    client->reply(std::move(iq), e2eeMetadata);
}
