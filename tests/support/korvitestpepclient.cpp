// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitestpepclient.h"

#include "korviconfiguration.h"
#include "korvioutgoingclient.h"
#include "korvipubsubmanager.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// Scripts a PEP exchange without a network: the constructor makes the unconnected client write,
// and its log is captured as the record of what it sent. IQs wait in m_sent until takeSent()
// drains them, while m_log keeps everything. A test takes a request, passes it to answer(), which
// builds the reply from its id and addressee, and injects other stanzas with offer() or
// offerEvent().
PepTestClient::PepTestClient()
    : client(KorviClient::NoManagers)
{
    client.configuration().setJid(OwnJid);
    client.configuration().setPassword(u"secret"_s);
    client.setLogger(nullptr);
    writeWithoutSession(client);
    QObject::connect(&client, &KorviLoggable::logMessage, &client,
                     [this](KorviLogger::MessageType type, const QString &text) {
                         if (type == KorviLogger::SentMessage) {
                             m_log.append(text);
                             // Messages and presences go to m_log only, so they do not count in
                             // takeOneSent().
                             if (text.startsWith(u"<iq")) {
                                 m_sent.append(text);
                             }
                         }
                     });
    pubSub = new KorviPubSubManager;
    client.addExtension(pubSub);
    client.stream()->enableStreamManagement(true);
}

QList<QDomElement> PepTestClient::takeSent()
{
    QList<QDomElement> elements;
    for (const auto &text : std::as_const(m_sent)) {
        elements.append(xmlToDom(text));
    }
    m_sent.clear();
    return elements;
}

QDomElement PepTestClient::takeOneSent()
{
    const auto sent = takeSent();
    // The queue is already drained at this point, so after a wrong count the IQs can be looked up
    // only in sentLog().
    if (sent.size() != 1) {
        qWarning() << "Expected one IQ, got" << sent.size();
        return {};
    }
    return sent.first();
}

bool PepTestClient::answer(const QDomElement &request, const QString &payload, const QString &type)
{
    const auto to = request.attribute(u"to"_s);
    const auto xml = u"<iq xmlns='jabber:client' type='%1' id='%2' from='%3' to='%4'>%5</iq>"_s.arg(
        type, request.attribute(u"id"_s), to.isEmpty() ? OwnBareJid : to, OwnJid, payload);
    return client.stream()->handleIqResponse(xmlToDom(xml));
}

bool PepTestClient::offer(const QString &xml)
{
    bool handled = false;
    Q_EMIT client.stream()->elementReceived(xmlToDom(xml), handled);
    return handled;
}

bool PepTestClient::offerEvent(const QString &event, const QString &from)
{
    // The leading space belongs to the attribute, so an empty sender leaves no trace in the tag.
    const auto fromAttribute = from.isEmpty() ? QString() : u" from='%1'"_s.arg(from);
    return offer(
        u"<message xmlns='jabber:client'%1 to='%2' type='headline'>"
        "<event xmlns='http://jabber.org/protocol/pubsub#event'>%3</event></message>"_s.arg(
            fromAttribute, OwnJid, event));
}

} // namespace KorviTest
