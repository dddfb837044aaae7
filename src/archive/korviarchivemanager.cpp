// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviarchivemanager.h"

#include "korviclient.h"
#include "korviclientextension_p.h"
#include "korviconfiguration.h"
#include "korvidom_p.h"
#include "korviiq_p.h"
#include "korviutils_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr QStringView ArchiveNs = u"urn:xmpp:archive";

// The other fields of the query keep their defaults, so only the page size is set.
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

// Returns true only for a change of the preferences, which it answers itself; false leaves the
// stanza to others. The client check comes first because the account's address and the reply both
// need the client.
bool KorviArchiveManager::handleStanza(const QDomElement &element)
{
    if (!client() || element.tagName() != u"iq") {
        return false;
    }
    // Only the own server keeps this archive.
    const auto from = element.attribute(u"from"_s);
    // An absent sender counts as the own server, as XMPP has it for stanzas a client receives on
    // behalf of its own account. Otherwise the sender must match the account's bare address.
    if (!from.isEmpty() && !Korvi::Private::isSameJid(from, client()->configuration().jidBare())) {
        return false;
    }
    const auto type = element.attribute(u"type"_s);
    const auto [tag, xmlns] = Korvi::Private::iqPayloadXmlTag(element);
    if (type == u"set" && xmlns == ArchiveNs && tag == u"pref") {
        // The server tells every resource of a change of the preferences.
        Korvi::Private::sendIqReply(client(), element.attribute(u"id"_s), from, std::nullopt,
                                    KorviIq(KorviIq::Result));
        return true;
    }
    // The answers to the manager's requests are taken by the client's IQ tracking.
    return false;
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
    // Removal changes data on the server, so XMPP requires a set; the list and retrieve requests
    // leave the type as constructed.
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

// Common end of the three requests. Without a client nothing is sent, no signal follows, and the
// returned id is empty.
QString KorviArchiveManager::sendRequest(KorviIq &&iq)
{
    if (!client()) {
        return {};
    }
    // Taken before the move below, after which iq must no longer be read.
    const auto id = iq.id();
    // Tracked: an answer from anyone but the own server is not taken, and the request ends with
    // the client's IQ deadline or the session.
    reportAnswer(id, client()->sendIq(std::move(iq)));
    return id;
}

// Both parameters are taken by value because the coroutine can outlive the call in sendRequest;
// references to the caller's locals would dangle once it suspends.
KorviTask<void> KorviArchiveManager::reportAnswer(QString id, KorviTask<Korvi::IqResult> task)
{
    task.withContext(this);
    const auto result = co_await task;
    if (const auto *error = std::get_if<KorviError>(&result)) {
        Q_EMIT requestFailed(id, *error);
        co_return;
    }
    // Reached only without an error; std::get would throw if the variant held another alternative.
    const auto &element = std::get<QDomElement>(result);
    const auto [tag, xmlns] = Korvi::Private::iqPayloadXmlTag(element);
    // The namespace is checked here because the chat and list parsers look up their element by
    // name alone. The two success signals carry no id, unlike requestFailed, so receivers tell
    // answers apart by content.
    if (xmlns == ArchiveNs && tag == u"chat") {
        // A fresh object matters: parsing a chat appends its messages to those already held.
        KorviArchiveChatIq iq;
        iq.parse(element);
        Q_EMIT archiveChatReceived(iq.chat(), iq.resultSetReply());
    } else if (xmlns == ArchiveNs && tag == u"list") {
        KorviArchiveListIq iq;
        iq.parse(element);
        Q_EMIT archiveListReceived(iq.chats(), iq.resultSetReply());
    }
    // Any other result (that of a removal, or of preferences) has nothing to report.
}
