// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviarchivemanager.h"

#include "korviclient.h"
#include "korviclientextension_p.h"
#include "korviconfiguration.h"
#include "korvidom_p.h"
#include "korviiq_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QStringView ArchiveNs = u"urn:xmpp:archive";

KorviResultSetQuery maxOnly(int max)
{
    KorviResultSetQuery query;
    query.setMax(max);
    return query;
}

} // namespace

KorviArchiveManager::KorviArchiveManager() = default;
KorviArchiveManager::~KorviArchiveManager() = default;

QList<QString> KorviArchiveManager::discoveryFeatures() const
{
    return {ArchiveNs.toString()};
}

bool KorviArchiveManager::handleStanza(const QDomElement &element)
{
    if (!client() || element.tagName() != u"iq") {
        return false;
    }
    // Only the own server keeps this archive.
    const auto from = element.attribute(u"from"_s);
    if (!from.isEmpty() && from != client()->configuration().jidBare()) {
        return false;
    }
    const auto type = element.attribute(u"type"_s);
    const auto id = element.attribute(u"id"_s);
    const auto [tag, xmlns] = Korvi::Private::iqPayloadXmlTag(element);
    const bool archivePayload = xmlns == ArchiveNs;

    if (type == u"set" && archivePayload && tag == u"pref") {
        // The server tells every resource of a change of the preferences.
        Korvi::Private::sendIqReply(client(), id, from, std::nullopt, KorviIq(KorviIq::Result));
        return true;
    }
    if (!m_pending.contains(id) || (type != u"result" && type != u"error")) {
        return false;
    }
    m_pending.remove(id);
    if (type == u"error") {
        Q_EMIT requestFailed(
            id, Korvi::Private::stanzaErrorToKorviError(Korvi::Private::readIqError(element)));
        return true;
    }
    if (archivePayload && tag == u"chat") {
        KorviArchiveChatIq iq;
        iq.parse(element);
        Q_EMIT archiveChatReceived(iq.chat(), iq.resultSetReply());
    } else if (archivePayload && tag == u"list") {
        KorviArchiveListIq iq;
        iq.parse(element);
        Q_EMIT archiveListReceived(iq.chats(), iq.resultSetReply());
    }
    // Any other result (that of a removal, or of preferences) has nothing to report.
    return true;
}

QString KorviArchiveManager::listCollections(const QString &jid, const QDateTime &start,
                                             const QDateTime &end, const KorviResultSetQuery &rsm)
{
    KorviArchiveListIq iq;
    iq.setWith(jid);
    iq.setStart(start);
    iq.setEnd(end);
    iq.setResultSetQuery(rsm);
    return sendRequest(std::move(iq));
}

QString KorviArchiveManager::listCollections(const QString &jid, const QDateTime &start,
                                             const QDateTime &end, int max)
{
    return listCollections(jid, start, end, maxOnly(max));
}

QString KorviArchiveManager::removeCollections(const QString &jid, const QDateTime &start,
                                               const QDateTime &end)
{
    KorviArchiveRemoveIq iq;
    iq.setType(KorviIq::Set);
    iq.setWith(jid);
    iq.setStart(start);
    iq.setEnd(end);
    return sendRequest(std::move(iq));
}

QString KorviArchiveManager::retrieveCollection(const QString &jid, const QDateTime &start,
                                                const KorviResultSetQuery &rsm)
{
    KorviArchiveRetrieveIq iq;
    iq.setWith(jid);
    iq.setStart(start);
    iq.setResultSetQuery(rsm);
    return sendRequest(std::move(iq));
}

QString KorviArchiveManager::retrieveCollection(const QString &jid, const QDateTime &start, int max)
{
    return retrieveCollection(jid, start, maxOnly(max));
}

QString KorviArchiveManager::sendRequest(KorviIq &&iq)
{
    if (!client()) {
        return {};
    }
    const auto id = iq.id();
    m_pending.insert(id);
    watchSend(id, client()->send(std::move(iq)));
    return id;
}

KorviTask<void> KorviArchiveManager::watchSend(QString id, KorviTask<Korvi::SendResult> task)
{
    task.withContext(this);
    auto result = co_await task;
    if (auto *error = std::get_if<KorviError>(&result); error && m_pending.remove(id)) {
        Q_EMIT requestFailed(id, *error);
    }
}
