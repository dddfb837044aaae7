// SPDX-License-Identifier: LGPL-2.1-or-later
// The client extension base, the interfaces offered to extensions and the per-send options, as
// far as they stand without a client: registration callbacks are driven through setClient() with
// stand-in client addresses that are never dereferenced.

#include "korviclientextension.h"
#include "korvie2eeextension.h"
#include "korvimessagehandler.h"
#include "korvisendstanzaparams.h"

#include <QDomElement>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Records the registration callbacks with what client() returned during each.
class RecordingExtension : public KorviClientExtension
{
public:
    using KorviClientExtension::setClient;

    // Reading client() inside the callback, not afterwards, is what lets the tests see which
    // client is set at the moment of the call.
    void onRegistered(KorviClient *client) override
    {
        calls.append({u"registered"_s, client, this->client()});
    }
    void onUnregistered(KorviClient *client) override
    {
        calls.append({u"unregistered"_s, client, this->client()});
    }

    // The pointer passed in and the pointer client() gave are kept apart, so a callback that runs
    // before or after the stored client changes shows up as a mismatch. The defaulted comparison
    // lets QCOMPARE check a whole call list, order included.
    struct Call
    {
        QString what;
        KorviClient *argument;
        KorviClient *current;
        bool operator==(const Call &) const = default;
    };
    QList<Call> calls;
};

// Both bases are needed: the first lets the object sit in a list of extensions, the second is what
// the run-time cast looks for.
class Handler : public KorviClientExtension, public KorviMessageHandler
{
public:
    bool handleMessage(const KorviMessage &) override { return true; }
};

// An encryption extension that "encrypts" by handing the stanza back on the heap.
class Encryption : public KorviClientExtension, public KorviE2eeExtension
{
public:
    // Returns a task that is already finished, so a test can take the result without an event
    // loop. The JIDs from the options are kept for the test to inspect, and missing options leave
    // an empty list instead of the previous call's values.
    KorviTask<MessageEncryptResult>
    encryptMessage(KorviMessage &&message,
                   const std::optional<KorviSendStanzaParams> &params) override
    {
        jids = params ? params->encryptionJids() : QList<QString>();
        return Korvi::Private::makeReadyTask(
            MessageEncryptResult(std::make_unique<KorviMessage>(std::move(message))));
    }
    KorviTask<MessageDecryptResult> decryptMessage(KorviMessage &&) override
    {
        return Korvi::Private::makeReadyTask(MessageDecryptResult(NotEncrypted {}));
    }
    KorviTask<IqEncryptResult> encryptIq(KorviIq &&iq,
                                         const std::optional<KorviSendStanzaParams> &) override
    {
        return Korvi::Private::makeReadyTask(
            IqEncryptResult(std::make_unique<KorviIq>(std::move(iq))));
    }
    KorviTask<IqDecryptResult> decryptIq(const QDomElement &) override
    {
        return Korvi::Private::makeReadyTask(
            IqDecryptResult(KorviError {u"Cannot decrypt."_s, Korvi::SendError::EncryptionError}));
    }
    // Only the tag name is compared, so an element created without a namespace also counts as
    // encrypted.
    bool isEncrypted(const QDomElement &element) override
    {
        return element.tagName() == u"encrypted";
    }
    bool isEncrypted(const KorviMessage &) override { return false; }

    QList<QString> jids;
};

// Takes the integer by reference so that the pointer is the address of the caller's variable. Two
// variables alive at once therefore give two different clients, and the same variable gives the
// same one each time.
KorviClient *standIn(int &place)
{
    return reinterpret_cast<KorviClient *>(&place);
}

} // namespace

class tst_ClientExtension : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the private slots as test functions in the order declared. Each one builds its
    // own objects, so none depends on what an earlier one left behind.
    void freshExtension();
    void registration();
    void interfacesByCast();
    void encryptionInterface();
    void sendStanzaParams();
};

void tst_ClientExtension::freshExtension()
{
    RecordingExtension extension;
    QVERIFY(!extension.client());
    QVERIFY(extension.discoveryFeatures().isEmpty());
    QVERIFY(extension.discoveryIdentities().isEmpty());
    QDomDocument document;
    const auto iq = document.createElement(u"iq"_s);
    QVERIFY(!extension.handleStanza(iq));
    QVERIFY(!extension.handleStanza(iq, KorviE2eeMetadata()));
    QVERIFY(!extension.parent());

    // A QObject and a loggable, with a meta-object of its own.
    QCOMPARE(KorviClientExtension::staticMetaObject.className(), "KorviClientExtension");
    // Going through QObject makes the cast depend on the meta-object at run time instead of on the
    // static type.
    QVERIFY(qobject_cast<KorviClientExtension *>(static_cast<QObject *>(&extension)));
    QVERIFY(qobject_cast<KorviLoggable *>(&extension));
}

void tst_ClientExtension::registration()
{
    using Call = RecordingExtension::Call;
    int a = 0;
    int b = 0;
    RecordingExtension extension;

    // Not registered: removing calls nothing.
    extension.setClient(nullptr);
    QVERIFY(extension.calls.isEmpty());

    // From no client to a first one there is nothing to leave, so a single call is expected, and
    // client() must already return the new client while it runs.
    extension.setClient(standIn(a));
    QCOMPARE(extension.client(), standIn(a));
    QCOMPARE(extension.calls, QList({Call {u"registered"_s, standIn(a), standIn(a)}}));

    // Moving to another client: unregistered with the old one still set, then registered.
    extension.calls.clear();
    // One setClient() call must produce two callbacks here. The first still sees the address of a
    // and the second already sees that of b, so the stored pointer has to change between them.
    extension.setClient(standIn(b));
    QCOMPARE(extension.calls,
             QList({Call {u"unregistered"_s, standIn(a), standIn(a)},
                    Call {u"registered"_s, standIn(b), standIn(b)}}));

    extension.calls.clear();
    // The last callback must still see b, and client() becomes null only once it has returned. An
    // extension can thus still reach its old client while cleaning up.
    extension.setClient(nullptr);
    QCOMPARE(extension.calls, QList({Call {u"unregistered"_s, standIn(b), standIn(b)}}));
    QVERIFY(!extension.client());
}

void tst_ClientExtension::interfacesByCast()
{
    // The client finds handlers and the encryption module among its extensions by a run-time cast.
    Handler handler;
    Encryption encryption;
    RecordingExtension plain;
    const QList<KorviClientExtension *> extensions {&handler, &encryption, &plain};

    QList<KorviMessageHandler *> handlers;
    QList<KorviE2eeExtension *> encryptions;
    for (auto *extension : extensions) {
        // This casts sideways from one base of the object to another, which works only because the
        // classes are polymorphic. The result points to the handler base within the same object
        // and is null for extensions without it.
        if (auto *found = dynamic_cast<KorviMessageHandler *>(extension)) {
            handlers.append(found);
        }
        // A separate test and not an else branch, so an extension that implements both interfaces
        // would land in both lists.
        if (auto *found = dynamic_cast<KorviE2eeExtension *>(extension)) {
            encryptions.append(found);
        }
    }
    QCOMPARE(handlers, QList<KorviMessageHandler *> {&handler});
    QCOMPARE(encryptions, QList<KorviE2eeExtension *> {&encryption});
    QVERIFY(handlers.front()->handleMessage(KorviMessage()));
}

void tst_ClientExtension::encryptionInterface()
{
    Encryption encryption;
    // The calls go through the interface reference, so they are dispatched virtually, as they
    // would be for a caller that knows nothing of the concrete class.
    KorviE2eeExtension &e2ee = encryption;

    KorviSendStanzaParams params;
    params.setEncryptionJids({u"juliet@capulet.example"_s});
    KorviMessage message;
    message.setBody(u"secret"_s);
    auto encrypted = e2ee.encryptMessage(std::move(message), params);
    // The result may be taken directly with await_resume() only because the task is ready; nothing
    // here would resume a suspended one.
    QVERIFY(encrypted.await_ready());
    auto result = encrypted.await_resume();
    QCOMPARE(std::get<std::unique_ptr<KorviMessage>>(result)->body(), u"secret"_s);
    QCOMPARE(encryption.jids, QList({u"juliet@capulet.example"_s}));

    auto decrypted = e2ee.decryptMessage(KorviMessage());
    QVERIFY(std::holds_alternative<KorviE2eeExtension::NotEncrypted>(decrypted.await_resume()));

    KorviIq iq(KorviIq::Set);
    // The id is read before the move, since the moved-from IQ can no longer be relied on to hold
    // it.
    const auto id = iq.id();
    auto encryptedIq = e2ee.encryptIq(std::move(iq), std::nullopt);
    QCOMPARE(std::get<std::unique_ptr<KorviIq>>(encryptedIq.await_resume())->id(), id);

    QDomDocument document;
    // Failure travels as a value in the result variant, so the test picks out the KorviError
    // alternative and then the SendError stored in it.
    auto failed = e2ee.decryptIq(document.createElement(u"iq"_s));
    QCOMPARE(std::get<KorviError>(failed.await_resume()).value<Korvi::SendError>(),
             Korvi::SendError::EncryptionError);
    QVERIFY(e2ee.isEncrypted(document.createElement(u"encrypted"_s)));
    QVERIFY(!e2ee.isEncrypted(KorviMessage()));
}

void tst_ClientExtension::sendStanzaParams()
{
    KorviSendStanzaParams params;
    QVERIFY(params.encryptionJids().isEmpty());
    QVERIFY(!params.acceptedTrustLevels());

    // An empty set is no set.
    params.setAcceptedTrustLevels(Korvi::TrustLevels());
    QVERIFY(!params.acceptedTrustLevels());

    const Korvi::TrustLevels trusted = Korvi::TrustLevel::Authenticated
        | Korvi::TrustLevel::ManuallyTrusted | Korvi::TrustLevel::AutomaticallyTrusted;
    params.setAcceptedTrustLevels(trusted);
    params.setEncryptionJids({u"juliet@capulet.example"_s});
    QCOMPARE(params.acceptedTrustLevels(), std::optional(trusted));

    // A copy keeps its values when the original changes afterwards.
    const auto copy = params;
    // Passing no value clears the levels again, and the copy taken just before must not notice.
    params.setAcceptedTrustLevels(std::nullopt);
    params.setEncryptionJids({});
    QVERIFY(!params.acceptedTrustLevels());
    QCOMPARE(copy.acceptedTrustLevels(), std::optional(trusted));
    QCOMPARE(copy.encryptionJids(), QList({u"juliet@capulet.example"_s}));

    // A moved-from object can be assigned again.
    auto moved = std::move(params);
    // The source was cleared before the move, so moved holds no JIDs. Assigning the copy refills
    // params with one JID, and the last check makes sure that this did not reach moved.
    params = copy;
    QCOMPARE(params.encryptionJids(), copy.encryptionJids());
    QVERIFY(moved.encryptionJids().isEmpty());
}

QTEST_GUILESS_MAIN(tst_ClientExtension)
#include "tst_clientextension.moc"
