// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviclientextension.h"
#include "korvierror.h"
#include "korvitask.h"
#include "korvivcardiq.h"

#include <memory>
#include <variant>

class KorviVCardManagerPrivate;

// vcard-temp profiles (XEP-0054): fetches the vCard of any entity, publishes the account's own
// one, keeps the own vCard as last received or set, and contributes it to account exports. One of
// the client's default managers (KorviClient::vCardManager()).
//
// Requests for the client's vCard from other entities are not answered here: the client refuses
// them as it refuses every request that no extension takes.
class KORVICORE_EXPORT KorviVCardManager : public KorviClientExtension
{
    Q_OBJECT

public:
    using VCardResult = std::variant<KorviVCardIq, KorviError>;
    using SetResult = std::variant<Korvi::Success, KorviError>;

    // Registers the manager's element "vcard" of the account export document.
    KorviVCardManager();
    ~KorviVCardManager() override;

    // The vCard of `bareJid` (the own one for an empty JID), or the error of the request. An
    // answer without a vCard gives an empty one. Touches neither the stored own vCard nor the
    // signals.
    KorviTask<VCardResult> fetchVCard(const QString &bareJid);
    // Publishes `vCard` as the account's own; the stored own vCard is left alone.
    KorviTask<SetResult> setVCard(const KorviVCardIq &vCard);

    // The older form of fetchVCard(): the answer is reported through vCardReceived() (and
    // clientVCardReceived() for the own one). A request that gets no answer ends as requests of
    // KorviClient::sendIq() do (the configuration's IQ deadline, the end of the session): it is
    // reported through vCardReceived() as an IQ of type error with the request's id, from the
    // JID asked, whose stanza error says why (wait / remote-server-timeout for the deadline). The
    // id of the request, or a null string when it could not be written.
    QString requestVCard(const QString &bareJid = {});
    QString requestClientVCard();

    // The own vCard as last received through requestClientVCard() or set with setClientVCard().
    const KorviVCardIq &clientVCard() const;
    // Stores `vCard` as the own one (type set, without addresses) and publishes it; the result is
    // not reported.
    void setClientVCard(const KorviVCardIq &vCard);
    // Whether the own vCard has arrived at least once.
    bool isClientVCardReceived() const;

    // "vcard-temp"
    QList<QString> discoveryFeatures() const override;
    // Takes vCard IQs that no request is waiting for.
    bool handleStanza(const QDomElement &element) override;
    using KorviClientExtension::handleStanza;

Q_SIGNALS:
    // A vCard answer to requestVCard() or requestClientVCard(), with its sender.
    void vCardReceived(const KorviVCardIq &vCard);
    // The own vCard arrived; clientVCard() holds it.
    void clientVCardReceived();

protected:
    // Register with, and remove from, the client's account migration manager, when the client
    // holds one already.
    void onRegistered(KorviClient *client) override;
    void onUnregistered(KorviClient *client) override;

private:
    std::unique_ptr<KorviVCardManagerPrivate> d;
};
