// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitestserver.h"

#include "korvisslserver.h"
#include "korvitestcertificates.h"

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// Wires a KorviServer to an account table and to this object, which acts as its logger, so that
// tests can look up what the server did. Messages, connects and disconnects arrive as signals and
// are appended to lists, while gauges and counters arrive through the overridden methods. listen()
// has to come before target() and login(), since it sets the address, the port and the client's
// TLS configuration they use.
TestServer::TestServer(const QString &domain, QObject *parent)
    : KorviLogger(parent)
{
    checker.setDomain(domain);
    server.setDomain(domain);
    server.setPasswordChecker(&checker);
    // Makes the logger emit its messages as signals, which the connection below turns into log
    // entries.
    setLoggingType(SignalLogging);
    server.setLogger(this);
    connect(this, &KorviLogger::message, this, [this](MessageType type, const QString &text) {
        log.append(QString::number(int(type)) + u": "_s + text);
    });
    connect(&server, &KorviServer::clientConnected, this,
            [this](const QString &jid) { connectedJids.append(jid); });
    connect(&server, &KorviServer::clientDisconnected, this,
            [this](const QString &jid) { disconnectedJids.append(jid); });
}

// The server, and with it its streams, goes before the checker they were given (members are
// destroyed in reverse order), but after the records it writes to: those are cut off first.
TestServer::~TestServer()
{
    server.setLogger(nullptr);
    QObject::disconnect(&server, nullptr, this, nullptr);
}

bool TestServer::listen(const TestCertificates &certificates, const QHostAddress &listenAddress)
{
    server.setLocalCertificate(certificates.certificate());
    server.setPrivateKey(certificates.privateKey());
    clientConfiguration = certificates.clientConfiguration();
    address = listenAddress;
    // Port 0 lets the system pick a free one, which clientPort() then looks up.
    return server.listenForClients(listenAddress, 0);
}

quint16 TestServer::clientPort() const
{
    // The listeners are found as child objects of the server, and one that is not listening is
    // passed over.
    const auto listeners = server.findChildren<KorviSslServer *>();
    for (auto *listener : listeners) {
        if (listener->isListening()) {
            return listener->serverPort();
        }
    }
    return 0;
}

RawSession::Target TestServer::target() const
{
    return RawSession::Target {address.toString(), clientPort(), server.domain(),
                               clientConfiguration, false, {}};
}

std::unique_ptr<RawSession> TestServer::login(const QString &user, const QString &password,
                                              const QString &resource, QString *error)
{
    auto session = std::make_unique<RawSession>(target());
    // The chain stops at the first step that fails, so the password is sent only after TLS has
    // started and a resource is bound only after the login.
    if (session->connectToServer() && session->startTls() && session->authenticate(user, password)
        && session->bind(resource)) {
        return session;
    }
    // The reason is copied now, because the session is destroyed on return.
    if (error) {
        *error = session->errorString();
    }
    return nullptr;
}

bool TestServer::hasLog(KorviLogger::MessageType type, const QString &text) const
{
    // Compares whole entries: the text has to be the complete message, not a part of it.
    return log.contains(QString::number(int(type)) + u": "_s + text);
}

void TestServer::setGauge(const QString &gauge, double value)
{
    gauges.insert(gauge, value);
}

void TestServer::updateCounter(const QString &counter, qint64 amount)
{
    // A counter not seen before starts at 0, so updates of 2 and 3 give 5.
    counters[counter] += amount;
}

} // namespace KorviTest
