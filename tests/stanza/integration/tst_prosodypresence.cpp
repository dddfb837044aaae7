// SPDX-License-Identifier: LGPL-2.1-or-later
// Presences through a real Prosody: from and to a slixmpp client (capabilities, idle time and
// avatar hash, written by slixmpp's own plugins), and the presences of a room on Prosody's MUC
// component (self-presence with status codes and item, occupants, nickname conflict, leaving).
#include "korvimucitem.h"
#include "korvipresence.h"
#include "korviprosodyserver.h"
#include "korvipythonpeer.h"
#include "korvirawsession.h"
#include "korvitestsupport.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::serializeXml;

namespace {

// Exchanges presences over RawSession streams and compares what KorviPresence writes and reads
// with what the other side reports. Both tests use one server, whose room component and accounts
// exist before it starts. slixmppPresence moves in step with a Python process through the records
// it prints: sent, presence and finished. mucPresences is a single script in which each step needs
// the room as the step before left it: create, unlock, nickname conflict, join, leave. Most waits
// pick their element by sender through presenceFrom.
constexpr int TimeoutMs = 20'000;
// The domain has to belong to the component that initTestCase adds, or the joins would have no
// room service to reach.
const auto Room = u"tea@conference.localhost"_s;

// Presences from the given bare or full JID.
auto presenceFrom(const QString &jid)
{
    return [jid](const QDomElement &element) {
        const auto from = element.attribute(u"from"_s);
        return element.tagName() == u"presence" && (from == jid || from.startsWith(jid + u'/'));
    };
}

KorviPresence readPresence(const QDomElement &element)
{
    KorviPresence presence;
    presence.parse(element);
    return presence;
}

} // namespace

class tst_ProsodyPresence : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void slixmppPresence();
    void mucPresences();

private:
    // Shared by both tests; each logs in with its own resources, and only the second one uses the
    // room.
    KorviTest::ProsodyServer m_server;
};

void tst_ProsodyPresence::initTestCase()
{
    m_server.addComponent(u"conference"_s, u"muc"_s);
    // Passwords follow from the names, so alice gets secret-alice; the tests spell them out and
    // must keep to this pattern.
    for (const auto &user : {u"alice"_s, u"bob"_s, u"carol"_s}) {
        QVERIFY2(m_server.registerUser(user, u"secret-"_s + user),
                 qPrintable(m_server.errorString()));
    }
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_ProsodyPresence::cleanupTestCase()
{
    m_server.stop();
}

void tst_ProsodyPresence::slixmppPresence()
{
    KorviTest::RawSession alice(m_server);
    QVERIFY2(alice.login(u"alice"_s, u"secret-alice"_s, u"korvi"_s),
             qPrintable(alice.errorString()));
    // A presence with nothing set announces the session as available. It goes out before the
    // Python client starts.
    alice.sendElement(KorviPresence());

    const auto avatar = QByteArray("korvi test avatar");
    // Whole seconds only: the time is handed over as ISO text without milliseconds and later
    // compared for equality.
    const auto since = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    KorviTest::PythonPeer bob;
    // The script takes its arguments by position, so their order is part of the contract. Alice
    // must be logged in by now because her full JID is one of them. Avatar and idle time come from
    // the test, which can then work out the expected values itself.
    QVERIFY(bob.start(KorviTest::dataPath(u"presence/slixmpp_presence.py"_s),
                      {m_server.host(), QString::number(m_server.c2sPort()),
                       u"bob@localhost/slix"_s, u"secret-bob"_s,
                       m_server.caCertificatePath(), alice.jid(),
                       QString::fromLatin1(avatar), since.toString(Qt::ISODate)}));
    QVERIFY2(!bob.take(u"sent"_s).isEmpty(), qPrintable(bob.output()));

    // slixmpp's presence, read by the library.
    const auto element = alice.waitFor(
        [from = presenceFrom(u"bob@localhost/slix"_s)](const QDomElement &element) {
            // The extra test on show passes over any other presence from the same JID, since a
            // missing element yields an empty text.
            return from(element) && element.firstChildElement(u"show"_s).text() == u"away";
        },
        TimeoutMs);
    QVERIFY2(!element.isNull(), qPrintable(alice.errorString() + bob.output()));
    const auto presence = readPresence(element);
    QCOMPARE(presence.type(), KorviPresence::Available);
    QCOMPARE(presence.availableStatusType(), KorviPresence::Away);
    QCOMPARE(presence.statusText(), u"Out for lunch"_s);
    QCOMPARE(presence.priority(), 7);
    QCOMPARE(presence.capabilityHash(), u"sha-1"_s);
    QVERIFY(!presence.capabilityNode().isEmpty());
    // The library holds the decoded digest, not the text from the stanza: SHA-1 gives 20 bytes,
    // which Base64 writes as 28 characters.
    QCOMPARE(presence.capabilityVer().size(), 20);
    QCOMPARE(presence.vCardUpdateType(), KorviPresence::VCardUpdatePhoto);
    QCOMPARE(presence.photoHash(), QCryptographicHash::hash(avatar, QCryptographicHash::Sha1));
    QCOMPARE(presence.lastUserInteraction(), since);
    // Nothing may be left over, which shows that capabilities, avatar hash and idle time were each
    // claimed by a typed field.
    QVERIFY(presence.extensions().isEmpty());

    // The library's presence, read by slixmpp.
    KorviPresence own;
    // Sent straight to Bob's full JID, so it needs no subscription between the two. Show, status
    // and priority differ from those Bob sent, so his own values coming back could not pass.
    own.setTo(u"bob@localhost/slix"_s);
    own.setAvailableStatusType(KorviPresence::Dnd);
    own.setStatusText(u"Writing tests \u270d"_s);
    own.setPriority(-1);
    own.setCapabilityHash(u"sha-1"_s);
    own.setCapabilityNode(u"https://korvi.invalid/client"_s);
    // Both digests are set as raw bytes. The library turns this one into Base64 and the photo hash
    // into hex, as the comparisons with the script's output show.
    own.setCapabilityVer(QCryptographicHash::hash("client/pc//Korvi<", QCryptographicHash::Sha1));
    own.setVCardUpdateType(KorviPresence::VCardUpdatePhoto);
    own.setPhotoHash(QCryptographicHash::hash("korvi's avatar", QCryptographicHash::Sha1));
    own.setLastUserInteraction(QDateTime(QDate(2023, 1, 2), QTime(3, 4, 5), Qt::UTC));
    alice.sendElement(own);

    const auto read = bob.waitFor(u"presence"_s);
    QVERIFY2(!read.isEmpty(), qPrintable(bob.output()));
    QCOMPARE(read[u"show"].toString(), u"dnd"_s);
    QCOMPARE(read[u"status"].toString(), own.statusText());
    QCOMPARE(read[u"priority"].toInt(), -1);
    QCOMPARE(read[u"caps_hash"].toString(), u"sha-1"_s);
    QCOMPARE(read[u"caps_node"].toString(), own.capabilityNode());
    QCOMPARE(read[u"caps_ver"].toString(), QString::fromLatin1(own.capabilityVer().toBase64()));
    QCOMPARE(read[u"photo"].toString(), QString::fromLatin1(own.photoHash().toHex()));
    // Compared as points in time, so the way the script writes the time zone doesn't matter.
    QCOMPARE(QDateTime::fromString(read[u"idle_since"].toString(), Qt::ISODate),
             own.lastUserInteraction());

    // This message is the script's cue to end. The test waits for its closing record and then for
    // the process itself, so a script that hangs fails the test.
    alice.send(
        u"<message to='bob@localhost/slix' type='chat'><body>done</body></message>"_s.toUtf8());
    QVERIFY2(!bob.waitFor(u"finished"_s).isEmpty(), qPrintable(bob.output()));
    QVERIFY(bob.process.waitForFinished(TimeoutMs));
}

void tst_ProsodyPresence::mucPresences()
{
    KorviTest::RawSession alice(m_server);
    QVERIFY2(alice.login(u"alice"_s, u"secret-alice"_s, u"room"_s),
             qPrintable(alice.errorString()));

    // Alice creates the room by joining it.
    KorviPresence join;
    join.setTo(Room + u"/Alice"_s);
    // Marks the presence as a request to join; the room's address alone doesn't do that.
    join.setMucSupported(true);
    join.setMucHistory(Korvi::Muc::HistoryOptions {{}, 0, {}, {}});
    alice.sendElement(join);

    const auto selfElement = alice.waitFor(presenceFrom(Room + u"/Alice"_s), TimeoutMs);
    QVERIFY2(!selfElement.isNull(), qPrintable(alice.errorString()));
    const auto self = readPresence(selfElement);
    QCOMPARE(self.type(), KorviPresence::Available);
    // Code 110 says that the presence is about the receiver, and 201 that the join has just
    // created the room.
    QVERIFY(self.mucStatusCodes().contains(110));
    QVERIFY(self.mucStatusCodes().contains(201));
    QCOMPARE(self.mucItem().affiliation(), KorviMucItem::Affiliation::Owner);
    QCOMPARE(self.mucItem().role(), KorviMucItem::Role::Moderator);
    QCOMPARE(self.mucItem().jid(), alice.jid());
    // The same item is read through a second interface with its own types, and both have to agree.
    QCOMPARE(self.mucParticipantItem().affiliation, Korvi::Muc::Affiliation::Owner);
    QCOMPARE(self.mucParticipantItem().role, Korvi::Muc::Role::Moderator);

    // Accept the default configuration so that others may enter.
    const auto unlock = alice.request(
        u"<iq type='set' id='unlock' to='%1'><query xmlns='http://jabber.org/protocol/muc#owner'>"
        "<x xmlns='jabber:x:data' type='submit'/></query></iq>"_s.arg(Room)
            .toUtf8(),
        u"unlock"_s);
    // A new room stays locked until its owner submits the configuration, and an empty form accepts
    // the defaults. Without waiting for this result, Carol's first join could be turned away
    // because of the lock instead of the nickname.
    QCOMPARE(unlock.attribute(u"type"_s), u"result"_s);

    KorviTest::RawSession carol(m_server);
    QVERIFY2(carol.login(u"carol"_s, u"secret-carol"_s, u"phone"_s),
             qPrintable(carol.errorString()));

    // The nickname is taken: an error presence comes back.
    KorviPresence taken;
    // Alice's nickname on purpose. The refused join leaves Carol outside, so she can try again
    // below under another name.
    taken.setTo(Room + u"/Alice"_s);
    taken.setMucSupported(true);
    carol.sendElement(taken);
    const auto conflictElement = carol.waitFor(
        [](const QDomElement &element) {
            return element.tagName() == u"presence" && element.attribute(u"type"_s) == u"error";
        },
        TimeoutMs);
    QVERIFY2(!conflictElement.isNull(), qPrintable(carol.errorString()));
    const auto conflict = readPresence(conflictElement);
    QCOMPARE(conflict.type(), KorviPresence::Error);
    QCOMPARE(conflict.error().condition(), KorviStanza::Error::Conflict);

    KorviPresence carolJoin;
    carolJoin.setTo(Room + u"/Carol"_s);
    carolJoin.setMucSupported(true);
    carolJoin.setStatusText(u"Hello"_s);
    carol.sendElement(carolJoin);

    // Carol first sees the owner, then herself.
    const auto ownerElement = carol.waitFor(presenceFrom(Room + u"/Alice"_s), TimeoutMs);
    QVERIFY2(!ownerElement.isNull(), qPrintable(carol.errorString()));
    const auto owner = readPresence(ownerElement);
    QCOMPARE(owner.mucItem().affiliation(), KorviMucItem::Affiliation::Owner);
    QCOMPARE(owner.mucItem().role(), KorviMucItem::Role::Moderator);
    // Code 110 belongs to the receiver's own presence only, so it must be absent from what Carol
    // is told about Alice.
    QVERIFY(!owner.mucStatusCodes().contains(110));

    const auto carolSelfElement = carol.waitFor(presenceFrom(Room + u"/Carol"_s), TimeoutMs);
    QVERIFY2(!carolSelfElement.isNull(), qPrintable(carol.errorString()));
    const auto carolSelf = readPresence(carolSelfElement);
    QVERIFY(carolSelf.mucStatusCodes().contains(110));
    // Carol has no lasting tie to the room, hence no affiliation, yet the default configuration
    // lets her speak, hence the participant role.
    QCOMPARE(carolSelf.mucItem().affiliation(), KorviMucItem::Affiliation::None);
    QCOMPARE(carolSelf.mucItem().role(), KorviMucItem::Role::Participant);
    QCOMPARE(carolSelf.statusText(), u"Hello"_s);

    // The moderator sees Carol's real JID.
    const auto arrivalElement = alice.waitFor(presenceFrom(Room + u"/Carol"_s), TimeoutMs);
    QVERIFY2(!arrivalElement.isNull(), qPrintable(alice.errorString()));
    const auto arrival = readPresence(arrivalElement);
    QCOMPARE(arrival.mucItem().jid(), carol.jid());
    QCOMPARE(arrival.mucItem().role(), KorviMucItem::Role::Participant);

    // Carol leaves.
    KorviPresence leave(KorviPresence::Unavailable);
    // Addressed to her place in the room, so she leaves only that; her stream to the server stays
    // open.
    leave.setTo(Room + u"/Carol"_s);
    leave.setStatusText(u"Bye"_s);
    carol.sendElement(leave);
    const auto departureElement = alice.waitFor(
        [from = presenceFrom(Room + u"/Carol"_s)](const QDomElement &element) {
            // Matching the sender alone could also pick up a presence that still shows Carol in
            // the room.
            return from(element) && element.attribute(u"type"_s) == u"unavailable";
        },
        TimeoutMs);
    QVERIFY2(!departureElement.isNull(), qPrintable(alice.errorString()));
    const auto departure = readPresence(departureElement);
    QCOMPARE(departure.type(), KorviPresence::Unavailable);
    QCOMPARE(departure.statusText(), u"Bye"_s);
    // Someone who has left no longer has a role, so this unavailable presence carries none.
    QCOMPARE(departure.mucItem().role(), KorviMucItem::Role::None);
}

QTEST_GUILESS_MAIN(tst_ProsodyPresence)
#include "tst_prosodypresence.moc"
