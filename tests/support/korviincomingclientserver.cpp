// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviincomingclientserver.h"

#include "korviincomingclient.h"
#include "korvimessage.h"
#include "korvitestwait.h"
#include "korvixmlwriter_p.h"

#include <QHostAddress>
#include <QSslSocket>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// TablePasswordChecker

void TablePasswordChecker::addAccount(const QString &username, const QString &password)
{
    m_accounts.insert(username, password);
}

// Both entry points share answer() and differ only in the digest flag. The flag is stored with a
// held reply, so that releaseReplies() later runs the operation that was really asked for.
KorviPasswordReply *TablePasswordChecker::checkPassword(const KorviPasswordRequest &request)
{
    return answer(request, false);
}

KorviPasswordReply *TablePasswordChecker::getDigest(const KorviPasswordRequest &request)
{
    return answer(request, true);
}

KorviPasswordReply *TablePasswordChecker::answer(const KorviPasswordRequest &request, bool digest)
{
    // Recorded before the holding check, so that requests() also lists the requests whose replies
    // are still held.
    m_requests.append(request);
    if (!m_holding) {
        return computed(request, digest);
    }
    auto *reply = new KorviPasswordReply;
    m_held.append(Held {reply, request, digest});
    return reply;
}

// The answer of the default operations, which finish it from the event loop.
KorviPasswordReply *TablePasswordChecker::computed(const KorviPasswordRequest &request, bool digest)
{
    // The base class is named on purpose: the overrides lead back to answer(), so a virtual call
    // here would record the request again and then recurse or hold a second reply.
    auto *reply = digest ? KorviPasswordChecker::getDigest(request)
                         : KorviPasswordChecker::checkPassword(request);
    // Replaces only the error; the digest that the default operation set stays in the reply.
    if (m_refusingWithDigest) {
        reply->setError(KorviPasswordReply::NotAuthorized);
    }
    return reply;
}

void TablePasswordChecker::releaseReplies()
{
    // The list is emptied first. A slot that runs from finish() may ask for another password, and
    // that request then lands in the new m_held instead of the list being walked. Holding itself
    // stays on until setHoldingReplies(false).
    const auto held = std::exchange(m_held, {});
    for (const auto &entry : held) {
        // The QPointer is null when the reply was deleted while it was held.
        if (!entry.reply) {
            continue;
        }
        // Deleted before the event loop runs, the computed reply never finishes itself.
        std::unique_ptr<KorviPasswordReply> answer(computed(entry.request, entry.digest));
        // The answer is worked out now, not when the request came, so accounts or a forced error
        // set in the meantime count. Error and digest are copied before finish(), so that they are
        // in place when the reply is reported as finished.
        entry.reply->setError(answer->error());
        entry.reply->setDigest(answer->digest());
        entry.reply->finish();
    }
}

KorviPasswordReply::Error TablePasswordChecker::getPassword(const KorviPasswordRequest &request,
                                                            QString &password)
{
    if (m_forcedError) {
        return *m_forcedError;
    }
    // An account counts only within the table's domain: with "localhost" set, a known user name
    // asked for under another domain is refused just like an unknown one, and password is left
    // untouched.
    if (request.domain() != m_domain
        || !m_accounts.contains(request.username())) {
        return KorviPasswordReply::NotAuthorized;
    }
    password = m_accounts.value(request.username());
    return KorviPasswordReply::NoError;
}

// IncomingClientServer

bool IncomingClientServer::Record::hasLog(KorviLogger::MessageType type, const QString &text) const
{
    // Compares whole entries, not parts of them, and must build the same "type: text" form as the
    // logMessage slot in incomingConnection(). A type of value 2 with the text "x" is looked up as
    // "2: x".
    return log.contains(QString::number(int(type)) + u": "_s + text);
}

IncomingClientServer::IncomingClientServer(QObject *parent)
    : QTcpServer(parent)
{ }

IncomingClientServer::~IncomingClientServer()
{
    // The streams go before the checker they were given.
    for (const auto &record : std::as_const(m_records)) {
        // The streams are children of this server, so QObject would delete them only after the
        // member m_checker is gone. A stream that has already been deleted gives a null pointer
        // here, which delete ignores.
        delete record->client.data();
    }
}

bool IncomingClientServer::start()
{
    // Port 0 lets the system choose the port. target() reads the chosen one, so it is useful only
    // after this call succeeded.
    return listen(QHostAddress::LocalHost, 0);
}

void IncomingClientServer::setTls(const QSslCertificate &certificate, const QSslKey &key)
{
    m_certificate = certificate;
    m_key = key;
}

RawSession::Target IncomingClientServer::target(const QSslConfiguration &configuration) const
{
    return RawSession::Target {
        serverAddress().toString(), serverPort(), domain(), configuration, false, {}};
}

std::shared_ptr<IncomingClientServer::Record> IncomingClientServer::waitForRecord(int index,
                                                                                  int timeoutMs)
{
    // Index 0 needs one record, index 1 needs two, and so on. A time-out gives a null pointer,
    // which the caller must check.
    if (!waitUntil([&] { return m_records.size() > index; }, timeoutMs)) {
        return nullptr;
    }
    return m_records.at(index);
}

void IncomingClientServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket;
    // A descriptor that can't be adopted leaves no record, so the indices of waitForRecord() count
    // adopted connections only.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Only prepares the socket for a later STARTTLS; the connection starts in plain text either
    // way.
    if (!m_certificate.isNull()) {
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
    }

    // The slots below share ownership of the record, while the record refers to its stream only
    // through a QPointer. It can therefore outlive the stream, and the two don't keep each other
    // alive.
    auto record = std::make_shared<Record>();
    auto *client = new KorviIncomingClient(socket, domain(), this);
    record->client = client;
    if (m_checkerEnabled) {
        client->setPasswordChecker(&m_checker);
    }
    client->setUnencryptedAuthenticationAllowed(m_unencryptedAllowed);
    client->setInactivityTimeout(m_inactivityTimeout);

    connect(client, &KorviLoggable::logMessage, this,
            [record](KorviLogger::MessageType type, const QString &text) {
                record->log.append(QString::number(int(type)) + u": "_s + text);
            });
    connect(
        client, &KorviLoggable::updateCounter, this,
        [record](const QString &counter, qint64 amount) { record->counters[counter] += amount; });
    connect(client, &KorviIncomingClient::elementReceived, this,
            [this, record](const QDomElement &element) {
                record->elements.append(element);
                route(element);
            });
    connect(client, &KorviIncomingClient::connected, this, [record] { ++record->connectedCount; });
    // deleteLater(), because the stream is still emitting this signal and must not be destroyed
    // under it.
    connect(client, &KorviIncomingClient::disconnected, this, [record, client] {
        ++record->disconnectedCount;
        client->deleteLater();
    });
    m_records.append(record);
}

// Messages go to the bound stream whose full JID (or, for a bare JID, the first bound stream of
// the account) they name; everything else stays with the test.
void IncomingClientServer::route(const QDomElement &element)
{
    if (element.localName() != u"message") {
        return;
    }
    const auto to = element.attribute(u"to"_s);
    for (const auto &record : std::as_const(m_records)) {
        auto *client = record->client.data();
        // The added slash keeps a bare JID from matching a longer name: "bob@localhost" finds
        // "bob@localhost/r" but not "bob@localhost2/r".
        if (client && client->isConnected()
            && (client->jid() == to || client->jid().startsWith(to + u'/'))) {
            KorviMessage message;
            message.parse(element);
            // By name, as the server core delivers.
            QMetaObject::invokeMethod(client, "sendData",
                                      Q_ARG(QByteArray, Korvi::Private::serializeXml(message)));
            return;
        }
    }
}

} // namespace KorviTest
