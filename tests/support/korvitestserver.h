// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviincomingclientserver.h"
#include "korvilogger.h"
#include "korvirawsession.h"
#include "korviserver.h"

#include <QHash>
#include <QSslConfiguration>
#include <QStringList>

#include <memory>

namespace KorviTest {

class TestCertificates;

// A KorviServer with what tests need around it: a table of accounts, a logger that keeps the
// server's messages, gauges and counters, and the JIDs it reported bound and ended.
//
//     KorviTest::TestServer fixture;
//     fixture.checker.addAccount(u"alice"_s, u"secret"_s);
//     QVERIFY(fixture.listen(certificates));
//     auto alice = fixture.login(u"alice"_s, u"secret"_s, u"desk"_s);
class TestServer : public KorviLogger
{
    Q_OBJECT

public:
    explicit TestServer(const QString &domain = QStringLiteral("localhost"),
                        QObject *parent = nullptr);
    ~TestServer() override;

    // Certificate and key of the test certificates, and a client listener on a free port of
    // the address.
    bool listen(const TestCertificates &certificates,
                const QHostAddress &address = QHostAddress::LocalHost);
    // The port of the first client listener; 0 without one.
    quint16 clientPort() const;
    RawSession::Target target() const;

    // A session logged in over STARTTLS and bound to the resource; null (with the reason in
    // `error`) when any step failed.
    std::unique_ptr<RawSession> login(const QString &user, const QString &password,
                                      const QString &resource, QString *error = nullptr);

    // Log messages of the server as "type: text".
    bool hasLog(KorviLogger::MessageType type, const QString &text) const;

    void setGauge(const QString &gauge, double value) override;
    void updateCounter(const QString &counter, qint64 amount) override;

    TablePasswordChecker checker;
    KorviServer server;
    QSslConfiguration clientConfiguration;
    QHostAddress address;
    QStringList log;
    QHash<QString, double> gauges;
    QHash<QString, qint64> counters;
    QStringList connectedJids;
    QStringList disconnectedJids;
};

} // namespace KorviTest
