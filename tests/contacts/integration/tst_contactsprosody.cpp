// SPDX-License-Identifier: LGPL-2.1-or-later
// Roster, vCard and in-band registration IQs against a real Prosody (mod_roster with roster
// versioning, mod_vcard, mod_register): Korvi writes the requests and reads the server's answers
// and pushes.
#include "korviprosodyserver.h"
#include "korvirawsession.h"
#include "korviregisteriq.h"
#include "korvirosteriq.h"
#include "korvitestsupport.h"
#include "korvivcardiq.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::serializeXml;
using Item = KorviRosterIq::Item;

namespace {

const auto Domain = KorviTest::ProsodyServer::defaultDomain();

// Needs a type with a default constructor and a parse() method. Nothing is reported about the
// element's fitness, so callers check the type or the contents.
template<typename T> T read(const QDomElement &element)
{
    T value;
    value.parse(element);
    return value;
}

// The server's answers to roster requests carry the same query; the type "set" is what marks a
// push.
bool isRosterPush(const QDomElement &element)
{
    return element.tagName() == u"iq" && element.attribute(u"type"_s) == u"set"
        && KorviRosterIq::isRosterIq(element);
}

// Answers a roster push as RFC 6121 asks and returns it parsed.
KorviRosterIq takePush(KorviTest::RawSession &session)
{
    // If no push arrives, the default IQ returned has no items, so the callers' check for exactly
    // one item fails and no separate error is needed.
    const auto element = session.waitFor(isRosterPush);
    if (element.isNull()) {
        return {};
    }
    // The reply repeats the id of the push, since that is how the server matches the two.
    session.send(u"<iq type='result' id='%1'/>"_s.arg(element.attribute(u"id"_s)).toUtf8());
    return read<KorviRosterIq>(element);
}

// Sends the IQ and returns the parsed answer; the answer's type is checked by the caller.
template<typename Answer, typename Request>
std::pair<QString, Answer> request(KorviTest::RawSession &session, const Request &iq)
{
    // The id ties the answer to this request, so other stanzas may arrive in between. Without an
    // answer the element is null and its type empty, which fails the caller's comparison with
    // "result".
    const auto answer = session.request(serializeXml(iq), iq.id());
    return {answer.attribute(u"type"_s), read<Answer>(answer)};
}

} // namespace

// One Prosody runs for all the tests, so accounts and stored data carry over from one to the next.
// Each test opens raw sessions of its own, which do only what the test tells them: no manager
// requests the roster or acknowledges pushes. The last test works on an account that it creates
// and removes itself, leaving alice and bob alone.
class tst_ContactsProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void rosterVersionsAndPushes();
    void vCardSetAndReadBack();
    void registration();

private:
    KorviTest::ProsodyServer m_server;
};

void tst_ContactsProsody::initTestCase()
{
    // mod_vcard keeps the vcard-temp element as it is; the legacy module converts it.
    m_server.disableModule(u"vcard_legacy"_s);
    m_server.enableModule(u"vcard"_s);
    m_server.enableModule(u"register"_s);
    // Registration has to be allowed for the last test, which creates its account over the XMPP
    // stream and not through registerUser().
    m_server.addGlobalConfig(u"allow_registration = true\n"
                             "min_seconds_between_registrations = 0\n"
                             "registration_whitelist = { \"127.0.0.1\" }\n"
                             "whitelist_registration_only = false\n"_s);
    // The passwords follow the pattern "secret-" plus the user name, which the logins below repeat
    // literally.
    for (const auto &user : {u"alice"_s, u"bob"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    // Comes last, since the modules, settings and accounts above have to be in place when the
    // server starts.
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_ContactsProsody::cleanupTestCase()
{
    m_server.stop();
}

void tst_ContactsProsody::rosterVersionsAndPushes()
{
    KorviTest::RawSession alice(m_server);
    QVERIFY2(alice.login(u"alice"_s, u"secret-alice"_s, u"desk"_s),
             qPrintable(alice.errorString()));

    // An empty version asks for a versioned roster.
    KorviRosterIq get;
    get.setVersion(u""_s);
    // Not const, because std::tie() assigns the later answer to the same two variables.
    auto [type, roster] = request<KorviRosterIq>(alice, get);
    QCOMPARE(type, u"result"_s);
    QVERIFY(roster.hasQuery());
    QVERIFY(roster.versionOpt().has_value());
    QVERIFY(roster.items().isEmpty());
    // The version of the still empty roster, kept to ask later for what has changed since.
    const auto firstVersion = roster.version();

    // Adding a contact: the server pushes the item with a new version.
    KorviRosterIq set;
    set.setType(KorviIq::Set);
    Item bob;
    bob.setBareJid(u"bob@"_s + Domain);
    bob.setName(u"Bob"_s);
    bob.setGroups({u"Friends"_s, u"Work"_s});
    set.addItem(bob);
    // Sent without waiting for the answer, because the server also pushes the change to this
    // session and the push has to be acknowledged. The answer is collected by its id afterwards.
    alice.send(serializeXml(set));
    auto push = takePush(alice);
    QCOMPARE(push.items().size(), 1);
    // A copy, as push is assigned anew for the next change.
    auto pushed = push.items().constFirst();
    QCOMPARE(pushed.bareJid(), bob.bareJid());
    QCOMPARE(pushed.name(), u"Bob"_s);
    QCOMPARE(pushed.groups(), bob.groups());
    // Adding a contact grants nothing in either direction; that takes a subscription request and
    // its approval.
    QCOMPARE(pushed.subscriptionType(), Item::None);
    QVERIFY(!push.version().isEmpty());
    QCOMPARE(alice.waitForIqResponse(set.id()).attribute(u"type"_s), u"result"_s);

    // A subscription request shows as pending ("ask").
    alice.send(u"<presence type='subscribe' to='bob@%1'/>"_s.arg(Domain).toUtf8());
    push = takePush(alice);
    QCOMPARE(push.items().size(), 1);
    QCOMPARE(push.items().constFirst().subscriptionStatus(), u"subscribe"_s);
    // Bob never answers, so the request shows in the status alone while the subscription stays at
    // none.
    QCOMPARE(push.items().constFirst().subscriptionType(), Item::None);

    // Asking again with the old version gives the changes (or the whole roster), never less.
    KorviRosterIq since;
    since.setVersion(firstVersion);
    std::tie(type, roster) = request<KorviRosterIq>(alice, since);
    QCOMPARE(type, u"result"_s);
    // With roster versioning the server may answer with an empty result, without a query, so the
    // contents are checked only if there is one. Bob is then the single item, as the roster was
    // empty at firstVersion.
    if (roster.hasQuery()) {
        QCOMPARE(roster.items().size(), 1);
        QCOMPARE(roster.items().constFirst().bareJid(), bob.bareJid());
    }

    // Removing the contact is pushed as "remove".
    KorviRosterIq remove;
    remove.setType(KorviIq::Set);
    Item removed;
    removed.setBareJid(bob.bareJid());
    // A removal is a roster set too. The address and this subscription value are all it needs, so
    // name and groups are left out.
    removed.setSubscriptionType(Item::Remove);
    remove.addItem(removed);
    alice.send(serializeXml(remove));
    push = takePush(alice);
    QCOMPARE(push.items().size(), 1);
    QCOMPARE(push.items().constFirst().subscriptionType(), Item::Remove);
    QCOMPARE(alice.waitForIqResponse(remove.id()).attribute(u"type"_s), u"result"_s);
    alice.disconnectFromServer();
}

void tst_ContactsProsody::vCardSetAndReadBack()
{
    KorviTest::RawSession alice(m_server);
    QVERIFY2(alice.login(u"alice"_s, u"secret-alice"_s, u"card"_s),
             qPrintable(alice.errorString()));

    // Fills text fields, a date, an address, phone flags, an organization and binary data, so that
    // the comparison at the end covers writing and reading of each kind.
    KorviVCardIq card;
    card.setType(KorviIq::Set);
    card.setFullName(u"Alice Liddell"_s);
    card.setFirstName(u"Alice"_s);
    card.setLastName(u"Liddell"_s);
    card.setNickName(u"alice"_s);
    card.setBirthday(QDate(1852, 5, 4));
    card.setUrl(u"https://example.org/alice"_s);
    card.setDescription(u"Down the rabbit hole"_s);
    KorviVCardAddress address;
    address.setType(KorviVCardAddress::Home);
    address.setStreet(u"Christ Church"_s);
    address.setLocality(u"Oxford"_s);
    address.setCountry(u"UK"_s);
    card.setAddresses({address});
    card.setEmail(u"alice@example.org"_s);
    KorviVCardPhone phone;
    phone.setType(KorviVCardPhone::Voice | KorviVCardPhone::Home);
    phone.setNumber(u"+44 1865"_s);
    card.setPhones({phone});
    KorviVCardOrganization org;
    org.setOrganization(u"Wonderland"_s);
    org.setTitle(u"Explorer"_s);
    card.setOrganization(org);
    // The explicit length makes the first part exactly 4 bytes, 2004 with the filler. A vCard
    // carries a photo as base64, here 2672 characters, and the bytes have to come back unchanged.
    card.setPhoto(QByteArray("\xff\xd8\xff\xe1", 4) + QByteArray(2000, 'x'));
    card.setPhotoType(u"image/jpeg"_s);

    // Only the type matters: the answer to a set just confirms it.
    const auto [setType, unused] = request<KorviVCardIq>(alice, card);
    Q_UNUSED(unused)
    QCOMPARE(setType, u"result"_s);

    // Another account reads it back from the server.
    KorviTest::RawSession bob(m_server);
    QVERIFY2(bob.login(u"bob"_s, u"secret-bob"_s, u"card"_s), qPrintable(bob.errorString()));
    // Addressed to alice's bare JID, for which the server answers from its store without involving
    // her session.
    const auto [getType, fetched] =
        request<KorviVCardIq>(bob, KorviVCardIq(u"alice@"_s + Domain));
    QCOMPARE(getType, u"result"_s);
    // The two IQs differ in type and addressing, one being a set and the other a result. The
    // comparison can therefore hold only if it is about the contents of the card.
    QCOMPARE(fetched, card);
    bob.disconnectFromServer();
    alice.disconnectFromServer();
}

void tst_ContactsProsody::registration()
{
    // Before authentication the server hands out its registration fields.
    KorviTest::RawSession fresh(m_server);
    // Opens the stream without logging in, since the account to be created doesn't exist yet.
    QVERIFY2(fresh.connectToServer(), qPrintable(fresh.errorString()));
    KorviRegisterIq ask;
    ask.setTo(Domain);
    auto [type, fields] = request<KorviRegisterIq>(fresh, ask);
    QCOMPARE(type, u"result"_s);
    // The server sends these fields as empty elements to say that it wants them. Parsing has to
    // keep them distinct from missing ones, hence the check for null and not for empty.
    QVERIFY(!fields.username().isNull());
    QVERIFY(!fields.password().isNull());
    QVERIFY(!fields.isRegistered());

    KorviRegisterIq create;
    create.setType(KorviIq::Set);
    create.setTo(Domain);
    create.setUsername(u"carol"_s);
    create.setPassword(u"first-pass"_s);
    std::tie(type, std::ignore) = request<KorviRegisterIq>(fresh, create);
    QCOMPARE(type, u"result"_s);
    fresh.disconnectFromServer();

    // The new account logs in and changes its password.
    KorviTest::RawSession carol(m_server);
    QVERIFY2(carol.login(u"carol"_s, u"first-pass"_s, u"desk"_s), qPrintable(carol.errorString()));
    // The same question as before, now from a logged-in session: the answer reports an existing
    // registration together with its user name.
    std::tie(type, fields) = request<KorviRegisterIq>(carol, [] {
        KorviRegisterIq iq;
        iq.setTo(Domain);
        return iq;
    }());
    QCOMPARE(type, u"result"_s);
    QVERIFY(fields.isRegistered());
    QCOMPARE(fields.username(), u"carol"_s);
    std::tie(type, std::ignore) = request<KorviRegisterIq>(
        carol, KorviRegisterIq::createChangePasswordRequest(u"carol"_s, u"second-pass"_s, Domain));
    QCOMPARE(type, u"result"_s);
    carol.disconnectFromServer();

    // A change that was confirmed but not carried out would show here, as the old password would
    // still work.
    KorviTest::RawSession oldPassword(m_server);
    QVERIFY(!oldPassword.login(u"carol"_s, u"first-pass"_s, u"desk"_s));

    // With the new password, the account removes itself.
    KorviTest::RawSession again(m_server);
    QVERIFY2(again.login(u"carol"_s, u"second-pass"_s, u"desk"_s), qPrintable(again.errorString()));
    const auto removeRequest = KorviRegisterIq::createUnregistrationRequest(Domain);
    // Doesn't use the request() helper, which would reduce a missing answer to an empty type; here
    // the null element itself has to be told apart from an error.
    const auto answer = again.request(serializeXml(removeRequest), removeRequest.id());
    // Prosody may close the stream right after answering.
    QVERIFY(answer.isNull() || answer.attribute(u"type"_s) == u"result");
    again.disconnectFromServer();

    KorviTest::RawSession removed(m_server);
    // The real proof of the removal, as the check above also accepts that no answer came.
    QVERIFY(!removed.login(u"carol"_s, u"second-pass"_s, u"desk"_s));
}

QTEST_GUILESS_MAIN(tst_ContactsProsody)
#include "tst_contactsprosody.moc"
