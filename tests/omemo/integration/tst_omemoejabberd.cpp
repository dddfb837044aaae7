// SPDX-License-Identifier: LGPL-2.1-or-later
// The OMEMO module against ejabberd, whose PEP service refuses "pubsub#max_items" in publish
// options: within one session the publications go the way the service took first.
#include "korviclient.h"
#include "korvidiscoverymanager.h"
#include "korviejabberdserver.h"
#include "korviomemomanager.h"
#include "korviomemomanager_p.h"
#include "korviomemomemorystorage.h"
#include "korvipubsubmanager.h"
#include "korvitestclient.h"
#include "korvitesttask.h"
#include "korvitestwait.h"
#include "korvitrustmanager.h"
#include "korvitrustmemorystorage.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TimeoutMs = 30'000;

struct OmemoClient
{
    explicit OmemoClient(const KorviConfiguration &configuration)
        : configuration(configuration)
    {
        client.addExtension(new KorviDiscoveryManager);
        client.addExtension(new KorviTrustManager(&trustStorage));
        client.addExtension(new KorviPubSubManager);
        client.addExtension(manager);
        client.setEncryptionExtension(manager);
        QObject::connect(&client, &KorviLoggable::logMessage,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::SentMessage) {
                                 sent.append(text);
                             } else if (type == KorviLogger::ReceivedMessage) {
                                 received.append(text);
                             }
                         });
        QObject::connect(manager, &KorviOmemoManager::logMessage,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
    }

    template<typename T> T wait(KorviTask<T> task)
    {
        const auto result = KorviTest::resultOf(std::move(task));
        [&] { QVERIFY(result.wait(TimeoutMs)); }();
        return result.finished() ? std::move(**result.value) : T();
    }

    // The publications to the bundles node sent so far, and those among them with publish
    // options.
    qsizetype bundlePublications(bool withOptions) const
    {
        return std::count_if(sent.cbegin(), sent.cend(), [&](const QString &line) {
            return line.contains(u"<publish"_s) && line.contains(u"urn:xmpp:omemo:2:bundles"_s)
                && (!withOptions || line.contains(u"publish-options"_s));
        });
    }

    KorviConfiguration configuration;
    QStringList sent;
    QStringList received;
    QStringList warnings;
    KorviTrustMemoryStorage trustStorage;
    KorviOmemoMemoryStorage omemoStorage;
    KorviClient client {KorviClient::NoManagers};
    KorviOmemoManager *manager = new KorviOmemoManager(&omemoStorage);
};

} // namespace

class tst_OmemoEjabberd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void publicationsInOneSession();

private:
    KorviTest::EjabberdServer m_server;
};

void tst_OmemoEjabberd::initTestCase()
{
    QVERIFY(m_server.registerUser(u"alice"_s, u"secret-alice"_s));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_OmemoEjabberd::cleanupTestCase()
{
    m_server.stop();
}

// The first set-up of a session finds the way through the refused publish options; a second
// set-up in the same session goes there at once, without a refused attempt, and a new session
// looks again.
void tst_OmemoEjabberd::publicationsInOneSession()
{
    OmemoClient alice(m_server.clientConfiguration(u"alice"_s, u"secret-alice"_s));
    QVERIFY(KorviTest::connectClient(alice.client, alice.configuration, TimeoutMs));
    QVERIFY2(alice.wait(alice.manager->setUp(u"A"_s)), qPrintable(alice.warnings.join(u'\n')));
    const auto firstAll = alice.bundlePublications(false);
    const auto firstWithOptions = alice.bundlePublications(true);
    // The service refuses the item limit in publish options, each of them.
    QVERIFY2(firstWithOptions >= 1, qPrintable(alice.sent.join(u'\n')));

    QVERIFY(alice.wait(alice.manager->setUp(u"B"_s)));
    const auto secondAll = alice.bundlePublications(false) - firstAll;
    const auto secondWithOptions = alice.bundlePublications(true) - firstWithOptions;
    // Straight to the way that worked: one publication of the bundle.
    QCOMPARE(secondAll, 1);
    QVERIFY(secondWithOptions <= 1);
    QVERIFY(firstAll > secondAll);

    // A new session asks the service again.
    alice.client.disconnectFromServer();
    QVERIFY(KorviTest::waitUntil(
        [&] { return alice.client.state() == KorviClient::DisconnectedState; }, TimeoutMs));
    QStringList errors;
    QVERIFY2(KorviTest::connectClient(alice.client, alice.configuration, TimeoutMs, &errors),
             qPrintable(errors.join(u'\n')));
    const auto beforeThird = alice.bundlePublications(true);
    QVERIFY(alice.wait(alice.manager->setUp(u"C"_s)));
    QCOMPARE(alice.bundlePublications(true) - beforeThird, firstWithOptions);
}

QTEST_GUILESS_MAIN(tst_OmemoEjabberd)
#include "tst_omemoejabberd.moc"
