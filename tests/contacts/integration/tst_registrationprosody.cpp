// SPDX-License-Identifier: LGPL-2.1-or-later
// The in-band registration manager against a real Prosody with allow_registration: the form
// (legacy fields and a data form), registering on connect with the form or a cached request,
// changing the password and logging in with the new one, deleting the account and how Prosody
// closes the stream then, a server without registration, and a forged answer to a registration
// with a service that another account sends with the right id.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvilogger.h"
#include "korvioutgoingclient.h"
#include "korviprosodyserver.h"
#include "korvirawsession.h"
#include "korviregistrationmanager.h"
#include "korvitestclient.h"
#include "korvitestwait.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Drives the registration manager over real connections to a local server and judges each outcome
// by Qt signals, collected log text and whether a later login works. The tests share one server,
// configured and started in initTestCase, except the one that needs registration switched off and
// starts its own. Registration on connect is switched on in the manager, with an optional cached
// request, before the connection starts; other operations run on a session that is already logged
// in. Signal spies are created before the action they watch. Accounts stay on the shared server
// from one test to the next, so each test there uses user names of its own.
constexpr int TimeoutMs = 20'000;
const auto Domain = KorviTest::ProsodyServer::defaultDomain();

// Has to run before start(), because the server reads this configuration when it starts.
void addRegistration(KorviTest::ProsodyServer &server)
{
    server.enableModule(u"register"_s);
    // The tests register from one address in quick succession, one of them the same name twice, so
    // a minimum interval would refuse them for the wrong reason.
    server.addGlobalConfig(u"allow_registration = true\n"
                           "min_seconds_between_registrations = 0\n"
                           "registration_whitelist = { \"127.0.0.1\" }\n"
                           "whitelist_registration_only = false\n"_s);
}

// A client with only the registration manager, and everything it logs.
struct Registrant
{
    std::unique_ptr<KorviClient> client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    KorviRegistrationManager *manager = new KorviRegistrationManager;
    QStringList log;
    QStringList errors;

    // The lambdas capture this, so a Registrant must stay where it was built; moving it would
    // leave them writing to the old object.
    Registrant()
    {
        client->setLogger(nullptr);
        client->addExtension(manager);
        QObject::connect(client.get(), &KorviLoggable::logMessage, client.get(),
                         [this](KorviLogger::MessageType, const QString &text) { log.append(text); });
        QObject::connect(client.get(), &KorviClient::errorOccurred, client.get(),
                         [this](const KorviError &error) { errors.append(error.description); });
    }

    // Until the socket has closed: a connection attempt while it closes is refused.
    bool disconnect()
    {
        // The signal may come while disconnectFromServer() is still running, and wait() counts
        // only later emissions, so the size is checked first. Without any signal the result is
        // false after 20 seconds.
        QSignalSpy disconnected(client.get(), &KorviClient::disconnected);
        client->disconnectFromServer();
        return disconnected.size() > 0 || disconnected.wait(TimeoutMs);
    }
};

QStringList fieldKeys(const KorviDataForm &form)
{
    QStringList keys;
    for (const auto &field : form.fields()) {
        keys.append(field.key());
    }
    return keys;
}

} // namespace

class tst_RegistrationProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void registerOnConnectWithForm();
    void registerOnConnectWithCachedRequest();
    void changePasswordAndDeleteAccount();
    void serverWithoutRegistration();
    void forgedAnswerIgnored();

private:
    bool login(const QString &user, const QString &password, QStringList *errors = nullptr);

    // Accounts created by one test remain for the next; a new test needs a user name that is not
    // yet taken, or registration ends in a conflict.
    KorviTest::ProsodyServer m_server;
};

void tst_RegistrationProsody::initTestCase()
{
    addRegistration(m_server);
    m_server.setLogLevel(u"info"_s);
    // These three serve the forged answer test. Each password derives from the name: romeo gets
    // "secret-romeo".
    for (const auto &user : {u"romeo"_s, u"tybalt"_s, u"juliet"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_RegistrationProsody::cleanupTestCase()
{
    m_server.stop();
}

// Tells whether the server accepts this password now. A fresh client is used, so nothing the
// tested client has cached can influence the answer. On failure the reasons go to errors, if
// given.
bool tst_RegistrationProsody::login(const QString &user, const QString &password,
                                    QStringList *errors)
{
    KorviClient client(KorviClient::NoManagers);
    client.setLogger(nullptr);
    const bool connected = KorviTest::connectClient(
        client, m_server.clientConfiguration(user, password), TimeoutMs, errors);
    client.disconnectFromServer();
    return connected;
}

void tst_RegistrationProsody::registerOnConnectWithForm()
{
    Registrant newcomer;
    newcomer.manager->setRegisterOnConnectEnabled(true);
    QSignalSpy formReceived(newcomer.manager, &KorviRegistrationManager::registrationFormReceived);
    QSignalSpy succeeded(newcomer.manager, &KorviRegistrationManager::registrationSucceeded);
    QSignalSpy failed(newcomer.manager, &KorviRegistrationManager::registrationFailed);
    QSignalSpy connected(newcomer.client.get(), &KorviClient::connected);
    auto config = m_server.clientConfiguration(u"benvolio"_s, {});
    // Deliberately shorter than the 1.5 second pause below: if the form arrives after 0.2 seconds,
    // it is sent back after 1.7 seconds at the earliest, well past this limit.
    config.setConnectionTimeout(1s);
    newcomer.client->connectToServer(config);

    // After STARTTLS the features bring the form instead of authentication.
    QVERIFY2(formReceived.wait(TimeoutMs), qPrintable(newcomer.log.join(u'\n').right(3000)));
    // Filling the form takes longer than the attempt may: the registration holds the stream now,
    // and the attempt's deadline does not end it.
    QTest::qWait(1500);
    QVERIFY(newcomer.log.contains(u"Requesting registration form from server."_s));
    QVERIFY(newcomer.client->stream()->isEncrypted());
    QVERIFY(!newcomer.client->isAuthenticated());
    // The signal's first argument is the whole registration IQ, which carries both the legacy
    // fields and the data form.
    const auto form = formReceived.first().first().value<KorviRegisterIq>();
    QCOMPARE(form.type(), KorviIq::Result);
    // The legacy fields, empty, and a data form asking for the same.
    QVERIFY(!form.username().isNull());
    // isNull() and not isEmpty(): a field the server asks for is present but has no text, which
    // differs from a field that is absent.
    QVERIFY(!form.password().isNull());
    QVERIFY(!form.instructions().isEmpty());
    QCOMPARE(form.form().type(), KorviDataForm::Form);
    QVERIFY(fieldKeys(form.form()).contains(u"username"_s));
    QVERIFY(fieldKeys(form.form()).contains(u"password"_s));

    // Only the two known fields are changed in a copy of the received form; everything else goes
    // back as the server sent it. The loop variable must be a reference, or the values would be
    // set on temporary copies and lost.
    auto filled = form.form();
    for (auto &field : filled.fields()) {
        if (field.key() == u"username") {
            field.setValue(u"benvolio"_s);
        } else if (field.key() == u"password") {
            field.setValue(u"peace-keeper"_s);
        }
    }
    // The form has to be stored first, since the sending call takes no argument and uses what is
    // cached.
    newcomer.manager->setRegistrationFormToSend(filled);
    newcomer.manager->sendCachedRegistrationForm();
    QVERIFY2(succeeded.wait(TimeoutMs), qPrintable(newcomer.log.join(u'\n').right(3000)));
    QCOMPARE(failed.size(), 0);
    // Registering does not log in: the stream is still unauthenticated, so connected() must not
    // have been emitted.
    QCOMPARE(connected.size(), 0);
    // The password never shows in the log.
    const auto log = newcomer.log.join(u'\n');
    QVERIFY2(!log.contains(u"peace-keeper"_s), qPrintable(log.right(3000)));
    // Shows that a stanza with a password was logged with the value replaced. Without this, the
    // check above would also pass if nothing had been logged.
    QVERIFY2(log.contains(u"[hidden]"_s), qPrintable(log.right(3000)));

    QVERIFY(newcomer.disconnect());
    QVERIFY(newcomer.errors.isEmpty());
    // The success signal alone is only the client's view; logging in proves that the account
    // exists with the password from the form.
    QVERIFY(login(u"benvolio"_s, u"peace-keeper"_s));
}

void tst_RegistrationProsody::registerOnConnectWithCachedRequest()
{
    Registrant newcomer;
    newcomer.manager->setRegisterOnConnectEnabled(true);
    KorviRegisterIq request;
    request.setUsername(u"balthasar"_s);
    request.setPassword(u"servant-of-romeo"_s);
    // Cached before connecting, the request is sent as soon as registration is possible, so no
    // form is requested and formReceived stays at 0.
    newcomer.manager->setRegistrationFormToSend(request);
    QSignalSpy formReceived(newcomer.manager, &KorviRegistrationManager::registrationFormReceived);
    QSignalSpy succeeded(newcomer.manager, &KorviRegistrationManager::registrationSucceeded);
    newcomer.client->connectToServer(m_server.clientConfiguration(u"balthasar"_s, {}));
    QVERIFY2(succeeded.wait(TimeoutMs), qPrintable(newcomer.log.join(u'\n').right(3000)));
    QVERIFY(newcomer.log.contains(u"Sending completed form."_s));
    QCOMPARE(formReceived.size(), 0);
    QVERIFY(!newcomer.log.join(u'\n').contains(u"servant-of-romeo"_s));

    // Registering the same name again: the server's refusal.
    QVERIFY(newcomer.disconnect());
    QSignalSpy failed(newcomer.manager, &KorviRegistrationManager::registrationFailed);
    // Set again so that the second attempt does not depend on whether the cache outlives the first
    // one.
    newcomer.manager->setRegistrationFormToSend(request);
    newcomer.client->connectToServer(m_server.clientConfiguration(u"balthasar"_s, {}));
    QVERIFY(failed.wait(TimeoutMs));
    QCOMPARE(failed.first().first().value<KorviStanza::Error>().condition(),
             KorviStanza::Error::Conflict);
    QVERIFY(newcomer.disconnect());

    // While this is on, connecting would try to register again instead of authenticating.
    newcomer.manager->setRegisterOnConnectEnabled(false);
    QVERIFY(KorviTest::connectClient(
        *newcomer.client, m_server.clientConfiguration(u"balthasar"_s, u"servant-of-romeo"_s),
        TimeoutMs));
}

void tst_RegistrationProsody::changePasswordAndDeleteAccount()
{
    // Added while the server is running, and deleted again by the end of this test.
    QVERIFY(m_server.registerUser(u"paris"_s, u"county-paris"_s));
    Registrant paris;
    QVERIFY(KorviTest::connectClient(
        *paris.client, m_server.clientConfiguration(u"paris"_s, u"county-paris"_s), TimeoutMs));

    QSignalSpy changed(paris.manager, &KorviRegistrationManager::passwordChanged);
    QSignalSpy changeFailed(paris.manager, &KorviRegistrationManager::passwordChangeFailed);
    // Bounds the connection below to this method. It is destroyed before paris, so signals emitted
    // during the client's teardown no longer reach the lambda and its local string.
    QObject context;
    QString passwordAtSignal;
    // Reads the configuration inside the slot, not after the wait: an application that reconnects
    // from this signal must already find the new password there.
    connect(paris.manager, &KorviRegistrationManager::passwordChanged, &context,
            [&] { passwordAtSignal = paris.client->configuration().password(); });
    paris.manager->changePassword(u"new-county"_s);
    QVERIFY2(changed.wait(TimeoutMs), qPrintable(paris.log.join(u'\n').right(3000)));
    QCOMPARE(changed.first().first().toString(), u"new-county"_s);
    QCOMPARE(passwordAtSignal, u"new-county"_s);
    QCOMPARE(changeFailed.size(), 0);
    QVERIFY(!paris.log.join(u'\n').contains(u"new-county"_s));
    // The client's own session is closed first, so the logins below are decided by the stored
    // password alone.
    QVERIFY(paris.disconnect());

    QStringList errors;
    QVERIFY(!login(u"paris"_s, u"county-paris"_s, &errors));
    QVERIFY(login(u"paris"_s, u"new-county"_s));

    // Deleting the account: Prosody answers, then ends every session of the account.
    QVERIFY(KorviTest::connectClient(*paris.client, paris.client->configuration(), TimeoutMs));
    // A second session of the same account, without the client library's handling, to see what the
    // server itself sends when the account goes.
    KorviTest::RawSession other(m_server);
    QVERIFY2(other.login(u"paris"_s, u"new-county"_s, u"other"_s), qPrintable(other.errorString()));
    QSignalSpy deleted(paris.manager, &KorviRegistrationManager::accountDeleted);
    QSignalSpy deletionFailed(paris.manager, &KorviRegistrationManager::accountDeletionFailed);
    QSignalSpy disconnected(paris.client.get(), &KorviClient::disconnected);
    // Errors from the earlier steps must not count; the later check is about the deletion only.
    paris.errors.clear();
    paris.manager->deleteAccount();
    QVERIFY(deleted.wait(TimeoutMs));
    // The disconnection may already have happened during the wait for accountDeleted. A plain
    // wait() on the spy would then need a second signal and time out, so the count is polled.
    QVERIFY(KorviTest::waitUntil([&] { return disconnected.size() > 0; }, TimeoutMs));
    // Leaves time for a duplicate signal, a late error or a reconnection to show up before the
    // checks.
    QTest::qWait(300);
    QCOMPARE(deleted.size(), 1);
    QCOMPARE(deletionFailed.size(), 0);
    // The close after the removal is no error, and no reconnection follows.
    QVERIFY2(paris.errors.isEmpty(), qPrintable(paris.log.mid(paris.log.size() - 6).join(u'\n')));
    QCOMPARE(paris.client->state(), KorviClient::DisconnectedState);
    // The password was valid until the deletion, so a refusal now means that the account is gone.
    QVERIFY(!login(u"paris"_s, u"new-county"_s));
    // Another session of the account is ended with a stream error.
    const auto closed = other.waitFor(&KorviTest::isStreamError);
    QCOMPARE(KorviTest::streamErrorCondition(closed), u"not-authorized"_s);
}

// The client must give up by itself: it reports the missing feature as a registration failure,
// closes the connection and does not fall back to authentication.
void tst_RegistrationProsody::serverWithoutRegistration()
{
    // The same server, but without in-band registration.
    KorviTest::ProsodyServer closed;
    closed.setLogLevel(u"info"_s);
    QVERIFY2(closed.start(), qPrintable(closed.errorString()));
    Registrant newcomer;
    newcomer.manager->setRegisterOnConnectEnabled(true);
    QSignalSpy failed(newcomer.manager, &KorviRegistrationManager::registrationFailed);
    newcomer.client->connectToServer(closed.clientConfiguration(u"benvolio"_s, {}));
    QVERIFY(failed.wait(TimeoutMs));
    const auto error = failed.first().first().value<KorviStanza::Error>();
    QCOMPARE(error.condition(), KorviStanza::Error::FeatureNotImplemented);
    QCOMPARE(error.text(), u"The server does not advertise the register stream feature."_s);
    // The failure may be reported before the socket has closed, so the state is polled.
    QVERIFY(KorviTest::waitUntil(
        [&] { return newcomer.client->state() == KorviClient::DisconnectedState; }, TimeoutMs));
    QVERIFY(!newcomer.client->isAuthenticated());
}

void tst_RegistrationProsody::forgedAnswerIgnored()
{
    // Juliet registers with a service (Romeo's session stands in for it); Tybalt, who learnt the
    // request's id, answers first.
    Registrant juliet;
    QVERIFY(KorviTest::connectClient(
        *juliet.client, m_server.clientConfiguration(u"juliet"_s, u"secret-juliet"_s), TimeoutMs));
    KorviTest::RawSession service(m_server);
    QVERIFY2(service.login(u"romeo"_s, u"secret-romeo"_s, u"gateway"_s),
             qPrintable(service.errorString()));
    KorviTest::RawSession tybalt(m_server);
    QVERIFY2(tybalt.login(u"tybalt"_s, u"secret-tybalt"_s, u"street"_s),
             qPrintable(tybalt.errorString()));

    QSignalSpy succeeded(juliet.manager, &KorviRegistrationManager::registrationSucceeded);
    QSignalSpy failed(juliet.manager, &KorviRegistrationManager::registrationFailed);
    QSignalSpy formReceived(juliet.manager, &KorviRegistrationManager::registrationFormReceived);
    KorviRegisterIq request;
    // Addresses the request to the service instead of the own server, so only an answer from this
    // JID may settle it.
    request.setTo(service.jid());
    request.setUsername(u"juliet"_s);
    request.setPassword(u"gateway-secret"_s);
    juliet.manager->setRegistrationFormToSend(request);
    juliet.manager->sendCachedRegistrationForm();
    // Skips other stanzas the session receives until the registration request arrives.
    const auto received = service.waitFor([](const QDomElement &element) {
        return element.tagName() == u"iq" && KorviRegisterIq::isRegisterIq(element);
    });
    QVERIFY2(!received.isNull(), qPrintable(service.errorString()));
    // Taken from the real request, so the forged answers match in everything but their sender.
    const auto id = received.attribute(u"id"_s);
    const auto to = juliet.client->configuration().jid();

    // Each variant could pass for a different outcome: a plain success, a returned form or a
    // refusal. The three spies below cover them all.
    for (const auto &forged :
         {u"<iq type='result' id='%1' to='%2'/>"_s,
          u"<iq type='result' id='%1' to='%2'><query xmlns='jabber:iq:register'/></iq>"_s,
          u"<iq type='error' id='%1' to='%2'><query xmlns='jabber:iq:register'/>"
          "<error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
          "</iq>"_s}) {
        // No "from" is given: the server stamps the stanza with Tybalt's own address, which is
        // what the client has to notice.
        tybalt.send(forged.arg(id, to).toUtf8());
    }
    // A ping after them shows when they have been delivered.
    const auto ping = tybalt.request(
        u"<iq type='get' id='p1' to='%1'><ping xmlns='urn:xmpp:ping'/></iq>"_s.arg(to).toUtf8(),
        u"p1"_s);
    // Stanzas from one sender to one recipient arrive in order, so an answer to the ping means the
    // three before it were handled. Even an error answer will do, as only its arrival matters.
    QVERIFY(!ping.isNull());
    QCOMPARE(succeeded.size(), 0);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(formReceived.size(), 0);

    // The same id from the right sender still succeeds, so the forged answers were ignored without
    // using up the pending request.
    service.send(u"<iq type='result' id='%1' to='%2'/>"_s.arg(id, to).toUtf8());
    QVERIFY(succeeded.wait(TimeoutMs));
    QCOMPARE(failed.size(), 0);
}

// Sockets and signals need only a core event loop, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_RegistrationProsody)
#include "tst_registrationprosody.moc"
