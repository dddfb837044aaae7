// SPDX-License-Identifier: LGPL-2.1-or-later
// The in-band registration manager in a client that is not connected: what it sends (read from
// what the client tries to write, which its socket logs) for the stream features while
// registering on connect and for its requests, what it refuses to send without TLS, and how a
// removal that cannot be confirmed is reported.

#include "korviclient.h"
#include "korviconfiguration.h"
#include "korviregistrationmanager.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Builds the features element a server would send. PLAIN is offered in both cases, so
// authentication would be possible and only the register element varies.
QString features(bool registration)
{
    return u"<stream:features xmlns:stream='http://etherx.jabber.org/streams'>"
           "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
           "</mechanisms>%1</stream:features>"_s.arg(
               registration ? u"<register xmlns='http://jabber.org/features/iq-register'/>"_s
                            : QString());
}

} // namespace

// Every test function works on the client and manager that init() builds. A connection made there
// sorts the client's log messages into two lists, and the checks read those instead of network
// traffic.
class tst_RegistrationManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void defaults();
    void featuresWhileRegistering_data();
    void featuresWhileRegistering();
    void cachedRequests();
    void passwordsNeedTls();
    void removalWithoutConfirmation();

private:
    // Parses the collected text again on each call, so a result obtained earlier does not grow
    // when more is sent.
    QList<QDomElement> sentElements() const;

    std::unique_ptr<KorviClient> m_client;
    // Handed to the client through addExtension(). The test itself never deletes it, and each
    // init() points it to a new manager.
    KorviRegistrationManager *m_manager = nullptr;
    // Texts logged as SentMessage, in the order of sending. A text lands here even if the write
    // itself then fails.
    QStringList m_sent;
    // All log messages of the other types, used to check which path the manager took.
    QStringList m_log;
};

// Qt Test calls this before each test function and again before each data row, so rows cannot
// influence one another.
void tst_RegistrationManager::init()
{
    m_client = std::make_unique<KorviClient>(KorviClient::NoManagers);
    m_client->setLogger(nullptr);
    m_client->configuration().setJid(u"bill@shakespeare.lit"_s);
    // With this mode the manager accepts a stream without encryption, as cachedRequests() needs
    // for its password. Tests of the refusal switch the mode themselves.
    m_client->configuration().setStreamSecurityMode(KorviConfiguration::NoTls);
    m_manager = new KorviRegistrationManager;
    QVERIFY(m_client->addExtension(m_manager));
    KorviTest::writeWithoutSession(*m_client);
    // Connected last, so that whatever the set-up above logs does not end up in the lists.
    connect(m_client.get(), &KorviLoggable::logMessage, this,
            [this](KorviLogger::MessageType type, const QString &text) {
                (type == KorviLogger::SentMessage ? m_sent : m_log).append(text);
            });
}

// The client is destroyed before the lists are cleared, so a message logged during its destruction
// cannot leak into the next test.
void tst_RegistrationManager::cleanup()
{
    m_client.reset();
    m_sent.clear();
    m_log.clear();
}

QList<QDomElement> tst_RegistrationManager::sentElements() const
{
    QList<QDomElement> elements;
    for (const auto &xml : m_sent) {
        // Anything that does not start with an iq tag is skipped, so the counts in the tests are
        // counts of IQs only.
        if (xml.startsWith(u"<iq"_s)) {
            elements.append(KorviTest::xmlToDom(xml));
        }
    }
    return elements;
}

void tst_RegistrationManager::defaults()
{
    QCOMPARE(m_manager->discoveryFeatures(), QList<QString> {u"jabber:iq:register"_s});
    QVERIFY(!m_manager->supportedByServer());
    QVERIFY(!m_manager->registerOnConnectEnabled());
    // Three calls follow but only two signals are expected: false to true, then true to true
    // without a signal, then true to false.
    QSignalSpy changed(m_manager, &KorviRegistrationManager::supportedByServerChanged);
    m_manager->setSupportedByServer(true);
    m_manager->setSupportedByServer(true);
    m_manager->setSupportedByServer(false);
    QCOMPARE(changed.size(), 2);
    // Reads the value by name through the meta-object, which also checks that it is exposed as a
    // property.
    QCOMPARE(m_manager->property("supportedByServer").toBool(), false);
    // Without registering on connect the features are the stream's.
    QVERIFY(!m_manager->handleStanza(KorviTest::xmlToDom(features(true))));

    // A manager without a client sends nothing and does not crash.
    KorviRegistrationManager alone;
    QSignalSpy failed(&alone, &KorviRegistrationManager::registrationFailed);
    alone.setRegisterOnConnectEnabled(true);
    QVERIFY(alone.registerOnConnectEnabled());
    alone.requestRegistrationForm();
    alone.sendCachedRegistrationForm();
    alone.changePassword(u"x"_s);
    alone.deleteAccount();
    // The calls above return silently: with no client there is not even a failure signal.
    QCOMPARE(failed.size(), 0);
}

// The enums travel as int so that -1 can stand for "the manager does not refuse". The request
// column is read only in that case and stays empty in the other rows.
void tst_RegistrationManager::featuresWhileRegistering_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<int>("condition");
    QTest::addColumn<QString>("request");

    QTest::newRow("form requested") << int(KorviConfiguration::NoTls) << true << -1 << u"get"_s;
    QTest::newRow("no register feature")
        << int(KorviConfiguration::NoTls) << false
        << int(KorviStanza::Error::FeatureNotImplemented) << QString();
    // TLS is wanted but the server offers none: no registration in the clear.
    QTest::newRow("stream without TLS")
        << int(KorviConfiguration::StartTlsWhenOffered) << true
        << int(KorviStanza::Error::PolicyViolation) << QString();
}

void tst_RegistrationManager::featuresWhileRegistering()
{
    QFETCH(int, mode);
    QFETCH(bool, offered);
    QFETCH(int, condition);
    QFETCH(QString, request);

    // Replaces the NoTls mode from init() for this row. It has to be set before the features are
    // handled, because the decision is made there.
    m_client->configuration().setStreamSecurityMode(KorviConfiguration::StreamSecurityMode(mode));
    m_manager->setRegisterOnConnectEnabled(true);
    QVERIFY(m_manager->registerOnConnectEnabled());
    QSignalSpy failed(m_manager, &KorviRegistrationManager::registrationFailed);
    // Taken in every case: the client does not authenticate on this stream.
    QVERIFY(m_manager->handleStanza(KorviTest::xmlToDom(features(offered))));
    const auto sent = sentElements();
    if (condition < 0) {
        // Only the write fails here, for want of a connection.
        QCOMPARE(failed.size(), 1);
        // The spy keeps one argument list per emission, so this is the first argument of the first
        // emission.
        QCOMPARE(failed.first().first().value<KorviStanza::Error>().condition(),
                 KorviStanza::Error::UndefinedCondition);
        QVERIFY(m_log.contains(u"Requesting registration form from server."_s));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().attribute(u"type"_s), request);
        // No recipient is set, as the request goes to the server at the other end of the stream.
        QVERIFY(!sent.first().hasAttribute(u"to"_s));
        // An empty query inside a get is how the form is asked for, so no field may appear in it.
        QCOMPARE(KorviTest::childTagNames(sent.first().firstChildElement(u"query"_s)),
                 QStringList());
        return;
    }
    // A refusal means exactly one signal with the row's condition and no IQ at all, not a request
    // that is sent and then fails.
    QCOMPARE(failed.size(), 1);
    QCOMPARE(int(failed.first().first().value<KorviStanza::Error>().condition()), condition);
    QCOMPARE(sent.size(), 0);
}

void tst_RegistrationManager::cachedRequests()
{
    m_manager->setRegisterOnConnectEnabled(true);
    KorviRegisterIq request;
    request.setUsername(u"bill"_s);
    request.setPassword(u"Calliope"_s);
    // With a request in the cache, the features below make the manager send it at once instead of
    // asking for a form as in the previous test.
    m_manager->setRegistrationFormToSend(request);
    QVERIFY(m_manager->handleStanza(KorviTest::xmlToDom(features(true))));
    QVERIFY(m_log.contains(u"Sending completed form."_s));
    auto sent = sentElements();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].attribute(u"type"_s), u"set"_s);
    // The cached IQ keeps its own id, which is what allows the server's answer to be matched to
    // it.
    QCOMPARE(sent[0].attribute(u"id"_s), request.id());
    QCOMPARE(KorviTest::childTagNames(sent[0].firstChildElement(u"query"_s)),
             QStringList({u"username"_s, u"password"_s}));
    // The password element is present, as checked above, but its text is not: the logged copy of
    // the stanza leaves the value out.
    QVERIFY(!m_sent.join(u'\n').contains(u"Calliope"_s));

    // A cached form goes out submitted, and the cache is empty afterwards.
    KorviDataForm form(KorviDataForm::Form,
                       {KorviDataForm::Field(KorviDataForm::Field::TextSingle, u"username"_s,
                                             u"bill"_s)});
    m_manager->setRegistrationFormToSend(form);
    m_manager->sendCachedRegistrationForm();
    // The second call finds the cache empty, since the first one consumed the form. It still sends
    // a set, but with nothing in its query.
    m_manager->sendCachedRegistrationForm();
    sent = sentElements();
    // One IQ from the features, one with the form and one empty. The indexes below follow that
    // order.
    QCOMPARE(sent.size(), 3);
    const auto x = sent[1].firstChildElement(u"query"_s).firstChildElement(u"x"_s);
    // The form was built as type Form and must change to submit on the way out, because it now
    // carries answers.
    QCOMPARE(x.attribute(u"type"_s), u"submit"_s);
    QCOMPARE(sent[2].attribute(u"type"_s), u"set"_s);
    QCOMPARE(KorviTest::childTagNames(sent[2].firstChildElement(u"query"_s)), QStringList());
}

// Tries the ways a password could leave the client, all of which must be refused before anything
// is written, and then one request without a password.
void tst_RegistrationManager::passwordsNeedTls()
{
    // The configuration wants TLS and the stream has none.
    m_client->configuration().setStreamSecurityMode(KorviConfiguration::StartTlsWhenOffered);
    QSignalSpy changeFailed(m_manager, &KorviRegistrationManager::passwordChangeFailed);
    QSignalSpy registrationFailed(m_manager, &KorviRegistrationManager::registrationFailed);
    m_manager->changePassword(u"new-secret"_s);
    KorviRegisterIq request;
    request.setUsername(u"bill"_s);
    request.setPassword(u"Calliope"_s);
    m_manager->setRegistrationFormToSend(request);
    m_manager->sendCachedRegistrationForm();
    // The field is called "secret", not "password", so the refusal must rest on the TextPrivate
    // type and not on the key.
    m_manager->setRegistrationFormToSend(KorviDataForm(
        KorviDataForm::Form,
        {KorviDataForm::Field(KorviDataForm::Field::TextPrivate, u"secret"_s, u"Calliope"_s)}));
    m_manager->sendCachedRegistrationForm();
    QCOMPARE(changeFailed.size(), 1);
    QCOMPARE(changeFailed.first().first().value<KorviStanza::Error>().condition(),
             KorviStanza::Error::PolicyViolation);
    // One failure for the IQ with a password and one for the form with a private field. The
    // refused password change reports through its own signal only.
    QCOMPARE(registrationFailed.size(), 2);
    // Compares the raw list rather than sentElements(), so not even a text that is not an IQ may
    // have been sent.
    QCOMPARE(m_sent, QStringList());
    // init() sets no password, so an empty one shows that the refused change did not store
    // "new-secret" locally.
    QCOMPARE(m_client->configuration().password(), QString());

    // A request without a password may go.
    m_manager->setRegistrationFormToSend(KorviRegisterIq());
    m_manager->sendCachedRegistrationForm();
    // The mode is unchanged, so it is the content of the request that decides: this one has no
    // password and is the only IQ of the whole test.
    QCOMPARE(sentElements().size(), 1);
}

// Covers the moment when a removal has already failed and the stream then closes.
void tst_RegistrationManager::removalWithoutConfirmation()
{
    // The request cannot even be written: the outcome is a failure, reported once.
    QSignalSpy deleted(m_manager, &KorviRegistrationManager::accountDeleted);
    QSignalSpy failed(m_manager, &KorviRegistrationManager::accountDeletionFailed);
    m_manager->deleteAccount();
    QCOMPARE(sentElements().size(), 1);
    QVERIFY(!sentElements().first().firstChildElement(u"query"_s).firstChildElement(u"remove"_s).isNull());
    QCOMPARE(failed.size(), 1);
    // Emitted by hand to imitate the end of the connection. The request is no longer pending, so
    // this must neither report a second failure nor pass for a successful removal.
    Q_EMIT m_client->disconnected();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(deleted.size(), 0);
}

QTEST_GUILESS_MAIN(tst_RegistrationManager)
#include "tst_registrationmanager.moc"
