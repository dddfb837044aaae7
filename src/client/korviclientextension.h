// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidiscoidentity.h"
#include "korvie2eemetadata.h"
#include "korviextension.h"
#include "korviglobal.h"
#include "korviloggable.h"

#include <QList>
#include <QString>

#include <optional>

class QDomElement;
class KorviClient;
class KorviMessage;

// The base of every manager a KorviClient holds (roster, service discovery, publish-subscribe,
// ...). The client owns its extensions, offers them the incoming stanzas it did not consume
// itself, and collects their features and identities for its service discovery answers.
//
// An extension reacts to being added to or removed from a client only through onRegistered() and
// onUnregistered(). A manager that also implements KorviMessageHandler or KorviE2eeExtension
// derives from this class first.
//
// An application may take a manager out of its client (KorviClient::removeExtension(), which
// deletes it), or delete the client, from a slot of any of the manager's signals and from an
// observer of a property it writes; not from its log signals (KorviLoggable).
class KORVICORE_EXPORT KorviClientExtension : public KorviLoggable, public KorviExtension
{
    Q_OBJECT

public:
    KorviClientExtension();
    // Leaves its client's list, so that an extension deleted while registered is offered
    // nothing afterwards; it gets no onUnregistered() call.
    ~KorviClientExtension() override;

    // The feature namespaces this extension supports, announced in the client's disco#info and
    // entity capabilities. None by default.
    virtual QList<QString> discoveryFeatures() const;
    // The identities this extension adds to the client's disco#info. None by default.
    virtual QList<KorviDiscoIdentity> discoveryIdentities() const;

    // Offered every incoming stanza the client did not consume and that came without end-to-end
    // metadata. True consumes it: no other extension sees it, and answering an IQ request is then
    // this extension's duty. False by default.
    virtual bool handleStanza(const QDomElement &element);
    // Offered every incoming stanza the client did not consume, with its end-to-end metadata when
    // it came out of decryption; offered before the variant above. False by default.
    virtual bool handleStanza(const QDomElement &element,
                              const std::optional<KorviE2eeMetadata> &e2eeMetadata);

    // The client the extension is registered with; null before registration and after removal.
    KorviClient *client() const;

protected:
    // Calls onUnregistered() for the current client, stores the new one and calls onRegistered()
    // for it when it is not null. The client calls it after adding the extension to its list and
    // after taking it out of the list.
    virtual void setClient(KorviClient *client);
    // The extension has been added to `client`; client() already returns it.
    virtual void onRegistered(KorviClient *client);
    // The extension is being removed from `client`; client() still returns it.
    virtual void onUnregistered(KorviClient *client);

    // Hands an IQ element (typically one just decrypted) to the client as if it had arrived: it is
    // offered to the extensions, and an unhandled request is answered with an error. Only while
    // registered.
    void injectIq(const QDomElement &element, const std::optional<KorviE2eeMetadata> &e2eeMetadata);
    // Hands a message (typically a decrypted one) to the client's message handlers; it is emitted
    // as KorviClient::messageReceived when none takes it. True when a handler took it. Only while
    // registered.
    bool injectMessage(KorviMessage &&message);

private:
    friend class KorviClient;

    KorviClient *m_client = nullptr;
};
