// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvibindmanager_p.h"

#include "korvidom_p.h"
#include "korviiq.h"
#include "korvistreamelements_p.h"
#include "korviutils.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace Korvi::Private {

// Binds a resource to the stream with one IQ exchange. bindAddress() sends the request and returns
// a task, and handleElement() ends that task when the reply with the stored id arrives. One
// request is tracked at a time, through the id and promise that both methods share.
BindManager::BindManager(SendDataInterface *socket)
    : m_socket(socket)
{ }

KorviTask<BindResult> BindManager::bindAddress(const QString &resource)
{
    auto &promise = m_promise.emplace();
    auto task = promise.task();
    m_iqId = Korvi::generateSequentialStanzaId();
    m_socket->sendData(serializeXmlWith(std::function<void(XmlWriter &)>([&](XmlWriter &w) {
        w.writeStartElement(u"iq");
        w.writeAttribute(u"id", m_iqId);
        w.writeAttribute(u"type", u"set");
        BindElement {{}, resource}.toXml(w);
        w.writeEndElement();
    })));
    return task;
}

BindResult BindManager::parseBoundJid(const QString &jid)
{
    if (jid.isEmpty()) {
        return ProtocolError {u"Server did not return JID upon resource binding."_s};
    }
    static const QRegularExpression expression(u"^([^@/]+)@([^@/]+)/(.+)$"_s);
    const auto match = expression.match(jid);
    if (!match.hasMatch()) {
        return ProtocolError {u"Bind IQ received with invalid JID"_s};
    }
    return BoundAddress {match.captured(1), match.captured(2), match.captured(3)};
}

HandleElementResult BindManager::handleElement(const QDomElement &element)
{
    const auto bind = firstChildElement(element);
    if (element.tagName() != u"iq" || bind.tagName() != u"bind" || bind.namespaceURI() != ns_bind
        || m_iqId.isEmpty() || element.attribute(u"id"_s) != m_iqId || !m_promise) {
        return HandleElementResult::Rejected;
    }
    // Clear the pending state before finishing: the code waiting on the task may run inside
    // finish() and call bindAddress() again, whose new id and promise a later reset would wipe.
    auto promise = std::move(*m_promise);
    m_promise.reset();
    m_iqId.clear();

    const auto type = element.attribute(u"type"_s);
    if (type == u"result") {
        const auto bound = BindElement::fromDom(bind);
        // An unreadable bind element becomes an empty JID, which parseBoundJid() turns into a
        // ProtocolError.
        promise.finish(parseBoundJid(bound ? bound->jid : QString()));
    } else if (type == u"error") {
        KorviIq iq;
        iq.parse(element);
        promise.finish(BindResult(iq.errorOptional().value_or(KorviStanza::Error())));
    } else {
        // The request is already cleared, so the promise must finish here too or its caller would
        // wait forever.
        promise.finish(BindResult(ProtocolError {u"Received unexpected IQ type"_s}));
    }
    return HandleElementResult::Finished;
}

} // namespace Korvi::Private
