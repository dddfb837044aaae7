// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvidialbackserver.h"

#include "korvidialbackkey_p.h"
#include "korvitestwait.h"

#include <QSslConfiguration>
#include <QSslSocket>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

namespace {

// One format for writing and for searching: the signal handlers store entries in it, and both
// hasLog() methods build the same string to look for.
QString logLine(KorviLogger::MessageType type, const QString &text)
{
    return QString::number(int(type)) + u": "_s + text;
}

} // namespace

QByteArray serverStreamHeader(const QString &from, const QString &to, const QString &id)
{
    // The stream tag is left open on purpose, since stanzas follow inside it. With from
    // "a.example", to "b.example" and an empty id the header ends in " from='a.example'
    // to='b.example' version='1.0'>".
    QByteArray header = "<?xml version='1.0'?><stream:stream xmlns='jabber:server' "
                        "xmlns:db='jabber:server:dialback' "
                        "xmlns:stream='http://etherx.jabber.org/streams'";
    const auto attribute = [&](const char *name, const QString &value) {
        if (!value.isEmpty()) {
            header += ' ' + QByteArray(name) + "='" + value.toUtf8() + '\'';
        }
    };
    attribute("from", from);
    attribute("to", to);
    attribute("id", id);
    return header + " version='1.0'>";
}

KorviDialback parseDialback(const QDomElement &element)
{
    KorviDialback dialback;
    dialback.parse(element);
    return dialback;
}

std::function<bool(const QDomElement &)> isDialbackElement(KorviDialback::Command command)
{
    // The command is captured by value, so the predicate can outlive this call. The element is
    // parsed after isDialback() has accepted it.
    return [command](const QDomElement &element) {
        return KorviDialback::isDialback(element) && parseDialback(element).command() == command;
    };
}

bool DialbackServer::Record::hasLog(KorviLogger::MessageType type, const QString &text) const
{
    // This compares whole entries, so the text has to be the complete message; a part of it does
    // not match.
    return log.contains(logLine(type, text));
}

bool DialbackServer::Outgoing::hasLog(KorviLogger::MessageType type, const QString &text) const
{
    return log.contains(logLine(type, text));
}

// The secret is made once per server. Outgoing streams get it in send() and verify requests are
// answered with it, so both sides of one dialback check agree.
DialbackServer::DialbackServer(const QString &domain, QObject *parent)
    : QTcpServer(parent)
    , m_domain(domain)
    , m_secret(Korvi::Private::generateDialbackSecret())
{ }

DialbackServer::~DialbackServer()
{
    close();
    // The streams go before the records that their signals write to.
    for (const auto &record : std::as_const(m_records)) {
        // The pointer is a QPointer: a stream that has already deleted itself after disconnecting
        // reads as null, and deleting null does nothing.
        delete record->stream;
    }
    for (const auto &outgoing : std::as_const(m_outgoing)) {
        delete outgoing->stream;
    }
}

bool DialbackServer::listenOn(const QString &address, quint16 port)
{
    return listen(QHostAddress(address), port);
}

void DialbackServer::setTls(const QSslCertificate &certificate, const QSslKey &key)
{
    m_certificate = certificate;
    m_key = key;
}

void DialbackServer::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_caCertificates = certificates;
}

std::shared_ptr<std::optional<Korvi::SendResult>> DialbackServer::send(const QString &remoteDomain,
                                                                       const QByteArray &data)
{
    // This reference creates an empty slot for a new domain. A slot whose stream is gone gets a
    // fresh Outgoing, so its counters and log start again, while a caller still holding the old
    // record keeps the old values.
    auto &outgoing = m_outgoing[remoteDomain];
    if (!outgoing || !outgoing->stream) {
        outgoing = std::make_shared<Outgoing>();
        auto *stream = new KorviOutgoingServer(m_domain, this);
        outgoing->stream = stream;
        stream->setDialbackSecret(m_secret);
        stream->setUnencryptedStreamAllowed(m_unencryptedAllowed);
        if (!m_caCertificates.isEmpty()) {
            stream->setCaCertificates(QSslConfiguration::defaultConfiguration().caCertificates()
                                      + m_caCertificates);
        }
        // The handlers need their own shared pointer: the slot in the hash may hold a newer record
        // by the time a signal of this stream arrives.
        const auto record = outgoing;
        connect(stream, &KorviLoggable::logMessage, this,
                [record](KorviLogger::MessageType type, const QString &text) {
                    record->log.append(logLine(type, text));
                });
        connect(stream, &KorviOutgoingServer::connected, this,
                [record] { ++record->connectedCount; });
        connect(stream, &KorviOutgoingServer::disconnected, this, [record, stream] {
            ++record->disconnectedCount;
            // Deletion is deferred because this runs inside a signal of the stream itself. Once it
            // is gone, the next send() to the domain opens a new one.
            stream->deleteLater();
        });
        // The connection is started after the handlers are in place, so no early log message or
        // signal is lost.
        stream->connectToHost(remoteDomain);
    }
    return collect(outgoing->stream->queueData(data));
}

std::shared_ptr<DialbackServer::Record> DialbackServer::waitForRecord(int index, int timeoutMs)
{
    (void)waitUntil([&] { return m_records.size() > index; }, timeoutMs);
    // An index past the end gives a null pointer, so a timeout shows as null. Index 0 waits for
    // one record.
    return m_records.value(index);
}

QList<QDomElement> DialbackServer::elements() const
{
    QList<QDomElement> all;
    for (const auto &record : m_records) {
        all += record->elements;
    }
    return all;
}

void DialbackServer::incomingConnection(qintptr descriptor)
{
    // The descriptor is wrapped here in a QSslSocket in place of the plain socket QTcpServer would
    // make. Nothing is added to the pending connections, so accepted streams are found through
    // records().
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (!m_certificate.isNull()) {
        auto configuration = socket->sslConfiguration();
        configuration.setCaCertificates(configuration.caCertificates() + m_caCertificates);
        socket->setSslConfiguration(configuration);
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
    }

    auto record = std::make_shared<Record>();
    record->socket = socket;
    auto *stream = new KorviIncomingServer(socket, m_domain, this);
    record->stream = stream;
    stream->setUnencryptedStreamAllowed(m_unencryptedAllowed);

    connect(stream, &KorviLoggable::logMessage, this,
            [record](KorviLogger::MessageType type, const QString &text) {
                record->log.append(logLine(type, text));
            });
    connect(stream, &KorviIncomingServer::elementReceived, this,
            [record](const QDomElement &element) { record->elements.append(element); });
    connect(stream, &KorviIncomingServer::dialbackRequestReceived, this,
            [this, record, stream](const KorviDialback &request) {
                record->verifyRequests.append(request);
                // The flag is read when a request arrives, so changing it also affects streams
                // that are already open. The request is recorded either way.
                if (m_answering) {
                    stream->sendPacket(Korvi::Private::answerDialbackVerify(request, m_secret));
                }
            });
    connect(stream, &KorviIncomingServer::connected, this, [record] { ++record->connectedCount; });
    connect(stream, &KorviIncomingServer::disconnected, this, [record, stream] {
        ++record->disconnectedCount;
        stream->deleteLater();
    });
    // Records are added in the order of acceptance, which is the index waitForRecord() takes, and
    // with their handlers already connected.
    m_records.append(record);
}

} // namespace KorviTest
