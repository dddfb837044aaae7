// SPDX-License-Identifier: LGPL-2.1-or-later
// PEP bookmarks: the conference item, the bookmark value, and the manager in a client that is not
// connected, scripted with answers and notifications in both orders.
#include "korvibookmarks2conferenceitem_p.h"
#include "korvimucbookmark.h"
#include "korvipepbookmarkmanager.h"
#include "korvitestpepclient.h"
#include "korvitestpubsubitem.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::Bookmarks2ConferenceItem;
using KorviTest::canonicalXml;
using KorviTest::childTagNames;
using KorviTest::xmlToDom;

namespace {

const auto BookmarksNs = u"urn:xmpp:bookmarks:1"_s;

// Wraps the payload in an item with a fixed id, the room JID that the parsing tests expect back.
// An empty payload stands for an item without content.
Bookmarks2ConferenceItem parsedItem(const QString &payload)
{
    Bookmarks2ConferenceItem item;
    item.parse(KorviTest::pubSubItemElement(payload, u"room@muc.example"_s));
    return item;
}

QDomElement written(const Bookmarks2ConferenceItem &item)
{
    return KorviTest::writtenPubSubItem(item);
}

const auto PubSubNs = u"http://jabber.org/protocol/pubsub"_s;

// The arguments are inserted as they are, without escaping, so extra can carry child elements
// while jid and name must be valid in an attribute. No autojoin is written, so such a bookmark
// reads as false.
QString conferenceItem(const QString &jid, const QString &name, const QString &extra = {})
{
    return u"<item id='%1'><conference xmlns='urn:xmpp:bookmarks:1' name='%2'>%3</conference>"
           "</item>"_s.arg(jid, name, extra);
}

// The answer to a fetch, with the items inside a pubsub element. itemsEvent() below gives the bare
// items element that a notification carries.
QString itemsAnswer(const QString &items)
{
    return u"<pubsub xmlns='%1'><items node='urn:xmpp:bookmarks:1'>%2</items></pubsub>"_s.arg(
        PubSubNs, items);
}

QString itemsEvent(const QString &items)
{
    return u"<items node='urn:xmpp:bookmarks:1'>%1</items>"_s.arg(items);
}

// Gives "jid=name", the form used in expected lists and signals. A bookmark without a name ends in
// the equals sign, as in "n0=".
QString describe(const KorviMucBookmark &bookmark)
{
    return bookmark.jid() + u'=' + bookmark.name();
}

// Keeps an unknown list apart from a known empty one: no value becomes the single entry "unknown",
// an empty list stays empty. Many checks below depend on this difference.
QStringList describe(const std::optional<QList<KorviMucBookmark>> &bookmarks)
{
    if (!bookmarks) {
        return {u"unknown"_s};
    }
    QStringList list;
    for (const auto &bookmark : *bookmarks) {
        list.append(describe(bookmark));
    }
    return list;
}

// The manager in a client, with every signal it emits as text.
struct BookmarkFixture
{
    // All four bookmark signals go into one list, so a test can compare their order across signals
    // as well as their content.
    BookmarkFixture()
    {
        manager = new KorviPepBookmarkManager;
        pep.client.addExtension(manager);
        QObject::connect(manager, &KorviPepBookmarkManager::bookmarksReset, manager,
                         [this] { emitted.append(u"reset"_s); });
        // One signal makes one entry however many bookmarks it carries, so the number of entries
        // tells whether changes were grouped.
        QObject::connect(manager, &KorviPepBookmarkManager::bookmarksAdded, manager,
                         [this](const QList<KorviMucBookmark> &added) {
                             QStringList parts;
                             for (const auto &bookmark : added) {
                                 parts.append(describe(bookmark));
                             }
                             emitted.append(u"added "_s + parts.join(u' '));
                         });
        // The old bookmark is written in full and the new one by name, so renaming B to B2 gives
        // the JID followed by "=B->B2".
        QObject::connect(manager, &KorviPepBookmarkManager::bookmarksChanged, manager,
                         [this](const QList<KorviPepBookmarkManager::BookmarkChange> &changes) {
                             QStringList parts;
                             for (const auto &change : changes) {
                                 parts.append(describe(change.oldBookmark) + u"->"_s
                                              + change.newBookmark.name());
                             }
                             emitted.append(u"changed "_s + parts.join(u' '));
                         });
        QObject::connect(manager, &KorviPepBookmarkManager::bookmarksRemoved, manager,
                         [this](const QList<QString> &removed) {
                             emitted.append(u"removed "_s + removed.join(u' '));
                         });
        // Warnings are kept apart from the signals and are not cleared by takeSignals(), so their
        // count grows over a whole test.
        QObject::connect(manager, &KorviLoggable::logMessage, manager,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
    }

    // Starts a session and answers its fetch.
    bool connectWith(const QString &answer, const QString &type = u"result"_s)
    {
        // Emitting the signal by hand stands for a new session. The request is taken straight
        // afterwards, so the manager has to send its fetch while it handles connected(). Calling
        // this again plays a reconnect with the list of the earlier session still in place.
        Q_EMIT pep.client.connected();
        const auto fetch = pep.takeOneSent();
        // False when no fetch went out or when the answer was not accepted, so callers can wrap
        // the whole step in QVERIFY.
        return !fetch.isNull() && pep.answer(fetch, answer, type);
    }

    // Empties the record as it returns it, so each check sees just what was emitted since the
    // previous call.
    QStringList takeSignals() { return std::exchange(emitted, {}); }

    KorviTest::PepTestClient pep;
    KorviPepBookmarkManager *manager = nullptr;
    QStringList emitted;
    QStringList warnings;
};

const auto RoomA = u"a@muc.example"_s;
const auto RoomB = u"b@muc.example"_s;
const auto RoomC = u"c@muc.example"_s;

} // namespace

class tst_PepBookmarks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readConference_data();
    void readConference();
    void writeConference();
    void keepsWhatOthersStored();
    void bookmarkFromItem();
    void fetchOnConnect();
    void failedFetch();
    void notifications_data();
    void notifications();
    void ownChangesInEitherOrder_data();
    void ownChangesInEitherOrder();
    void publishRequest();
    void failedChanges();
    void republishKeepsExtensions();
    void largeLists();
};

void tst_PepBookmarks::readConference_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("autojoin");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("nick");
    QTest::addColumn<QString>("password");

    QTest::newRow("full") << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='true' "
                             "name='The Play'><nick>JC</nick><password>secret</password>"
                             "</conference>"_s
                          << true << u"The Play"_s << u"JC"_s << u"secret"_s;
    // "1" and "true" are the two spellings of true in an XML Schema boolean. The following rows
    // show that "yes" and a capitalised "True" read as false instead of failing the parse.
    QTest::newRow("autojoin 1") << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='1'/>"_s
                                << true << QString() << QString() << QString();
    QTest::newRow("autojoin false")
        << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='false'/>"_s << false << QString()
        << QString() << QString();
    QTest::newRow("autojoin yes") << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='yes'/>"_s
                                  << false << QString() << QString() << QString();
    QTest::newRow("autojoin True")
        << u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='True'/>"_s << false << QString()
        << QString() << QString();
    // Children are matched by namespace as well as by name, so X is passed over. Of the two that
    // match, the first one wins, which gives Y.
    QTest::newRow("nick in another namespace")
        << u"<conference xmlns='urn:xmpp:bookmarks:1'><nick xmlns='urn:other'>X</nick>"
           "<nick>Y</nick><nick>Z</nick></conference>"_s
        << false << QString() << u"Y"_s << QString();
    // The payload element itself is accepted under any name, and its attributes are read. Its
    // children still have to be in the bookmarks namespace, which is why the password is found
    // here.
    QTest::newRow("payload of another name and namespace")
        << u"<storage xmlns='urn:other' name='N' autojoin='true'>"
           "<password xmlns='urn:xmpp:bookmarks:1'>p</password></storage>"_s
        << true << u"N"_s << QString() << u"p"_s;
    // Without a payload the fields keep their defaults: autojoin false and empty strings.
    QTest::newRow("no payload") << QString() << false << QString() << QString() << QString();
}

void tst_PepBookmarks::readConference()
{
    QFETCH(QString, payload);
    QFETCH(bool, autojoin);
    QFETCH(QString, name);
    QFETCH(QString, nick);
    QFETCH(QString, password);

    const auto item = parsedItem(payload);
    // The id comes from the surrounding item and not from the payload, so it is the same in every
    // row, including the one without a payload.
    QCOMPARE(item.id(), u"room@muc.example"_s);
    QCOMPARE(item.conference.autojoin, autojoin);
    QCOMPARE(item.conference.name, name);
    QCOMPARE(item.conference.nick, nick);
    QCOMPARE(item.conference.password, password);
}

void tst_PepBookmarks::writeConference()
{
    // Default values are left out when writing: a false autojoin and empty strings give a
    // conference element with no attributes and no children.
    Bookmarks2ConferenceItem empty;
    empty.setId(u"room@muc.example"_s);
    const auto emptyItem = written(empty);
    QCOMPARE(emptyItem.attribute(u"id"_s), u"room@muc.example"_s);
    const auto emptyPayload = emptyItem.firstChildElement();
    QCOMPARE(emptyPayload.tagName(), u"conference"_s);
    QCOMPARE(emptyPayload.namespaceURI(), BookmarksNs);
    QVERIFY(emptyPayload.attributes().isEmpty());
    QVERIFY(!emptyPayload.hasChildNodes());

    Bookmarks2ConferenceItem full;
    full.setId(u"room@muc.example"_s);
    full.conference.autojoin = true;
    full.conference.name = u"Room"_s;
    full.conference.nick = u"me"_s;
    full.conference.password = u"pw"_s;
    const auto payload = written(full).firstChildElement();
    QCOMPARE(payload.attribute(u"autojoin"_s), u"true"_s);
    QCOMPARE(payload.attribute(u"name"_s), u"Room"_s);
    // The order is fixed by the writer, nick before password, and both inherit the bookmarks
    // namespace.
    QCOMPARE(childTagNames(payload), QStringList({u"nick"_s, u"password"_s}));
    QCOMPARE(payload.firstChildElement(u"password"_s).namespaceURI(), BookmarksNs);

    Bookmarks2ConferenceItem readBack;
    readBack.parse(written(full));
    QCOMPARE(readBack.conference.autojoin, true);
    QCOMPARE(readBack.conference.name, u"Room"_s);
    QCOMPARE(readBack.conference.nick, u"me"_s);
    QCOMPARE(readBack.conference.password, u"pw"_s);
    // Nick and password are recognised while parsing and must not be kept as extra elements too,
    // or the next write would contain them twice.
    QVERIFY(readBack.conference.extraElements.isEmpty());
}

// Republishing a bookmark writes back what other clients put into it.
void tst_PepBookmarks::keepsWhatOthersStored()
{
    // The unknown elements stand on both sides of the password, and one of them is nested and has
    // attributes, so a loss of order or depth would be noticed.
    const auto original = u"<conference xmlns='urn:xmpp:bookmarks:1' name='Room'>"
                          "<nick>me</nick>"
                          "<extensions><state xmlns='urn:example:state' seen='42'>"
                          "<deep><deeper>text</deeper></deep></state></extensions>"
                          "<password>pw</password>"
                          "<note xmlns='urn:example:note'>hello</note>"
                          "</conference>"_s;
    auto item = parsedItem(original);
    // The two are extensions and note. Nick and password went into fields of their own.
    QCOMPARE(item.conference.extraElements.size(), 2);

    // Just the conference is moved from, so the item's id stays usable. The moved value carries
    // the extra elements into the bookmark.
    KorviMucBookmark bookmark(item.id(), std::move(item.conference));
    bookmark.setName(u"Renamed"_s);

    Bookmarks2ConferenceItem republished;
    republished.setId(bookmark.jid());
    // Aggregate initialisation follows the member order of the conference: autojoin, name, nick,
    // password, extra elements. Reordering those members would silently swap the three strings.
    republished.conference = {bookmark.autojoin(), bookmark.name(), bookmark.nick(),
                              bookmark.password(), bookmark.extraElements()};
    const auto payload = written(republished).firstChildElement();
    QCOMPARE(payload.attribute(u"name"_s), u"Renamed"_s);
    // Known children are written first and the extras follow in their stored order. The password
    // therefore moves ahead of extensions, although it came after it in the original.
    QCOMPARE(childTagNames(payload),
             QStringList({u"nick"_s, u"password"_s, u"extensions"_s, u"note"_s}));
    // The original text is parsed again for the comparison, because the parsed item has already
    // given its conference away.
    const auto expected = xmlToDom(original);
    QCOMPARE(canonicalXml(payload.firstChildElement(u"extensions"_s)),
             canonicalXml(expected.firstChildElement(u"extensions"_s)));
    QCOMPARE(canonicalXml(payload.firstChildElement(u"note"_s)),
             canonicalXml(expected.firstChildElement(u"note"_s)));
}

void tst_PepBookmarks::bookmarkFromItem()
{
    auto item = parsedItem(u"<conference xmlns='urn:xmpp:bookmarks:1' autojoin='1' name='N'>"
                           "<nick>n</nick><password>p</password></conference>"_s);
    const KorviMucBookmark bookmark(item.id(), std::move(item.conference));
    QCOMPARE(bookmark.jid(), u"room@muc.example"_s);
    QCOMPARE(bookmark.autojoin(), true);
    QCOMPARE(bookmark.name(), u"N"_s);
    QCOMPARE(bookmark.nick(), u"n"_s);
    QCOMPARE(bookmark.password(), u"p"_s);

    const KorviMucBookmark plain(u"a@b"_s, u"name"_s, true, u"nick"_s, u"pw"_s);
    // A bookmark behaves as a value: setters on the copy must leave the source as it was, even if
    // the two share data internally.
    auto copy = plain;
    copy.setPassword(u"other"_s);
    copy.setAutojoin(false);
    QCOMPARE(plain.password(), u"pw"_s);
    QCOMPARE(plain.autojoin(), true);
    QCOMPARE(copy.password(), u"other"_s);
    const KorviMucBookmark empty;
    QCOMPARE(empty.jid(), QString());
    QCOMPARE(empty.autojoin(), false);
}

// Follows one fetch from before the session to the filled list, with the request checked in
// between.
void tst_PepBookmarks::fetchOnConnect()
{
    BookmarkFixture f;
    QCOMPARE(describe(f.manager->bookmarks()), QStringList({u"unknown"_s}));
    // The "+notify" suffix is how a client asks, through its advertised features, for
    // notifications of a PEP node. Without it the server would not send changes made by other
    // clients.
    QCOMPARE(f.manager->discoveryFeatures(), QList<QString>({u"urn:xmpp:bookmarks:1+notify"_s}));

    Q_EMIT f.pep.client.connected();
    const auto fetch = f.pep.takeOneSent();
    // A request without a recipient is handled by the server on behalf of the sender's own
    // account, which is where the node lives.
    QVERIFY(!fetch.hasAttribute(u"to"_s));
    QCOMPARE(fetch.attribute(u"type"_s), u"get"_s);
    const auto items = fetch.firstChildElement(u"pubsub"_s).firstChildElement(u"items"_s);
    QCOMPARE(items.attribute(u"node"_s), u"urn:xmpp:bookmarks:1"_s);
    // An items element without children asks for the whole node instead of single bookmarks.
    QVERIFY(!items.hasChildNodes());
    // Nothing changes while the answer is pending.
    QCOMPARE(describe(f.manager->bookmarks()), QStringList({u"unknown"_s}));

    // B is sent before A on purpose: the list has to keep the order of the answer and not sort by
    // JID.
    QVERIFY(f.pep.answer(
        fetch, itemsAnswer(conferenceItem(RoomB, u"B"_s) + conferenceItem(RoomA, u"A"_s))));
    // A fetch replaces the list as a whole, so it is reported as one reset and not as additions.
    QCOMPARE(f.takeSignals(), QStringList({u"reset"_s}));
    QCOMPARE(describe(f.manager->bookmarks()), QStringList({RoomB + u"=B"_s, RoomA + u"=A"_s}));
}

void tst_PepBookmarks::failedFetch()
{
    BookmarkFixture f;
    const auto error = u"<error type='wait'><internal-server-error "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s;
    // Unknown stays unknown, with only a warning.
    QVERIFY(f.connectWith(error, u"error"_s));
    // There was no list before and there is none now, so no signal is due.
    QCOMPARE(f.takeSignals(), QStringList());
    QCOMPARE(f.warnings.size(), 1);
    QVERIFY(f.warnings.first().startsWith(u"Could not fetch bookmarks: "_s));

    // A later session fetches again, and its success turns the unknown list into a known one,
    // which is a reset.
    QVERIFY(f.connectWith(itemsAnswer(conferenceItem(RoomA, u"A"_s))));
    QCOMPARE(f.takeSignals(), QStringList({u"reset"_s}));
    // A known list becomes unknown.
    QVERIFY(f.connectWith(error, u"error"_s));
    // The old list is dropped on a failed fetch instead of being kept as possibly stale, and
    // listeners hear of it through the reset.
    QCOMPARE(f.takeSignals(), QStringList({u"reset"_s}));
    QCOMPARE(describe(f.manager->bookmarks()), QStringList({u"unknown"_s}));
    QCOMPARE(f.warnings.size(), 2);

    // An account without the node has no bookmarks yet; notifications of its first ones are
    // then taken.
    QVERIFY(f.connectWith(u"<error type='cancel'><item-not-found "
                          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s,
                          u"error"_s));
    // The item-not-found error is treated as an empty answer: the list goes from unknown to known
    // and empty, which is a reset, and the warning count stays at 2.
    QCOMPARE(f.takeSignals(), QStringList({u"reset"_s}));
    QCOMPARE(describe(f.manager->bookmarks()), QStringList());
    QCOMPARE(f.warnings.size(), 2);
    // This event would have been refused while the list was unknown. Its acceptance shows that the
    // empty list counts as fetched.
    QVERIFY(f.pep.offerEvent(itemsEvent(conferenceItem(RoomA, u"A"_s))));
    QCOMPARE(f.takeSignals(), QStringList({u"added "_s + RoomA + u"=A"_s}));
}

void tst_PepBookmarks::notifications_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QStringList>("signalsEmitted");
    QTest::addColumn<QStringList>("list");

    // The state that notifications() sets up before each event. Rows that expect no change compare
    // with it directly.
    const QStringList fetched {RoomA + u"=A"_s, RoomB + u"=B"_s};
    const auto own = KorviTest::PepTestClient::OwnBareJid;
    // A changed bookmark keeps its place and a new one goes to the end: A, B becomes A, B2, C. One
    // event yields one signal for each kind of change, the changes ahead of the additions.
    QTest::newRow("change and addition")
        << itemsEvent(conferenceItem(RoomB, u"B2"_s) + conferenceItem(RoomC, u"C"_s)) << own << true
        << QStringList({u"changed "_s + RoomB + u"=B->B2"_s, u"added "_s + RoomC + u"=C"_s})
        << QStringList({RoomA + u"=A"_s, RoomB + u"=B2"_s, RoomC + u"=C"_s});
    // A stanza from the own account may come without a sender, so an empty one is treated like the
    // bare JID.
    QTest::newRow("without sender: the own account")
        << itemsEvent(conferenceItem(RoomC, u"C"_s)) << QString() << true
        << QStringList({u"added "_s + RoomC + u"=C"_s})
        << (fetched + QStringList {RoomC + u"=C"_s});
    QTest::newRow("items without item")
        << itemsEvent({}) << own << true << QStringList() << fetched;
    QTest::newRow("retraction") << itemsEvent(u"<retract id='%1'/>"_s.arg(RoomA)) << own << true
                                << QStringList({u"removed "_s + RoomA})
                                << QStringList({RoomB + u"=B"_s});
    QTest::newRow("retraction of an unknown id")
        << itemsEvent(u"<retract id='x@muc.example'/>"_s) << own << true
        << QStringList({u"removed "_s}) << fetched;
    // Purge and deletion both leave a known, empty list, not an unknown one, so no new fetch is
    // needed to go on taking notifications.
    QTest::newRow("purge") << u"<purge node='urn:xmpp:bookmarks:1'/>"_s << own << true
                           << QStringList({u"reset"_s}) << QStringList();
    QTest::newRow("deletion") << u"<delete node='urn:xmpp:bookmarks:1'/>"_s << own << true
                              << QStringList({u"reset"_s}) << QStringList();
    // The event concerns the bookmark node, so it is taken, but it says nothing about bookmarks
    // and leaves the list alone.
    QTest::newRow("configuration") << u"<configuration node='urn:xmpp:bookmarks:1'/>"_s << own
                                   << true << QStringList() << fetched;
    // A bookmark event from somebody else must not enter the list. It is left unhandled and
    // changes nothing.
    QTest::newRow("another account")
        << itemsEvent(conferenceItem(RoomC, u"C"_s)) << u"mallory@example.org"_s << false
        << QStringList() << fetched;
    // PEP events come from the bare JID of the account, so even the own full JID is refused.
    QTest::newRow("own full JID") << itemsEvent(conferenceItem(RoomC, u"C"_s))
                                  << KorviTest::PepTestClient::OwnJid << false << QStringList()
                                  << fetched;
    // The legacy storage node is not the one this manager follows, although the sender is right.
    QTest::newRow("another node") << u"<items node='storage:bookmarks'>%1</items>"_s.arg(
        conferenceItem(RoomC, u"C"_s))
                                  << own << false << QStringList() << fetched;
}

void tst_PepBookmarks::notifications()
{
    QFETCH(QString, event);
    QFETCH(QString, from);
    QFETCH(bool, taken);
    QFETCH(QStringList, signalsEmitted);
    QFETCH(QStringList, list);

    BookmarkFixture f;
    // Before the first fetch nothing is taken.
    QVERIFY(!f.pep.offerEvent(itemsEvent(conferenceItem(RoomC, u"C"_s))));
    QVERIFY(
        f.connectWith(itemsAnswer(conferenceItem(RoomA, u"A"_s) + conferenceItem(RoomB, u"B"_s))));
    // Drops the reset of the fetch, so that the comparison below holds just the signals of the
    // event under test.
    f.takeSignals();

    QCOMPARE(f.pep.offerEvent(event, from), taken);
    QCOMPARE(f.takeSignals(), signalsEmitted);
    QCOMPARE(describe(f.manager->bookmarks()), list);
}

void tst_PepBookmarks::ownChangesInEitherOrder_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("answerFirst");
    QTest::addColumn<QString>("signalEmitted");
    QTest::addColumn<QStringList>("list");

    // Runs each of the three changes in both orders, which makes six rows. The expected signal and
    // list are the same for either order.
    for (const bool answerFirst : {true, false}) {
        const auto order = answerFirst ? "answer first" : "notification first";
        QTest::addRow("add, %s", order) << u"add"_s << answerFirst << u"added "_s + RoomC + u"=C"_s
                                        << QStringList({RoomA + u"=A"_s, RoomC + u"=C"_s});
        QTest::addRow("change, %s", order)
            << u"change"_s << answerFirst << u"changed "_s + RoomA + u"=A->A2"_s
            << QStringList({RoomA + u"=A2"_s});
        // The list ends up empty but known, as RoomA was its single entry.
        QTest::addRow("remove, %s", order)
            << u"remove"_s << answerFirst << u"removed "_s + RoomA << QStringList();
    }
}

// Each own change is reported once, whichever of the answer and the notification comes first,
// and the list holds it as soon as the first of them has come.
void tst_PepBookmarks::ownChangesInEitherOrder()
{
    QFETCH(QString, change);
    QFETCH(bool, answerFirst);
    QFETCH(QString, signalEmitted);
    QFETCH(QStringList, list);

    BookmarkFixture f;
    QVERIFY(f.connectWith(itemsAnswer(conferenceItem(RoomA, u"A"_s))));
    f.takeSignals();

    KorviTest::TaskResult<KorviPepBookmarkManager::Result> result;
    QString notification;
    if (change == u"remove") {
        result = KorviTest::resultOf(f.manager->removeBookmark(RoomA));
        notification = itemsEvent(u"<retract id='%1'/>"_s.arg(RoomA));
    } else {
        // Adding uses a room that is not in the list, changing renames the one that is: C is new,
        // A becomes A2.
        const auto jid = change == u"add" ? RoomC : RoomA;
        const auto name = change == u"add" ? u"C"_s : u"A2"_s;
        result = KorviTest::resultOf(
            f.manager->setBookmark(KorviMucBookmark(jid, name, false, {}, {})));
        notification = itemsEvent(conferenceItem(jid, name));
    }
    const auto request = f.pep.takeOneSent();
    QVERIFY(!request.isNull());
    // Sending the request changes nothing yet. The list is updated when the server confirms it, by
    // an answer or by a notification.
    QCOMPARE(f.takeSignals(), QStringList());

    if (answerFirst) {
        // The answer finishes the task and applies the change at once. The notification that
        // follows is taken, but it must be recognised as the echo of this change and cause no
        // second signal.
        QVERIFY(f.pep.answer(request));
        QVERIFY(result.finished());
        QCOMPARE(f.takeSignals(), QStringList({signalEmitted}));
        QCOMPARE(describe(f.manager->bookmarks()), list);
        QVERIFY(f.pep.offerEvent(notification));
    } else {
        // Here the notification applies the change, while the task stays pending: success is
        // reported by the answer, not by the event.
        QVERIFY(f.pep.offerEvent(notification));
        QCOMPARE(f.takeSignals(), QStringList({signalEmitted}));
        QCOMPARE(describe(f.manager->bookmarks()), list);
        QVERIFY(!result.finished());
        QVERIFY(f.pep.answer(request));
    }
    QVERIFY(std::holds_alternative<Korvi::Success>(*result));
    // The second of the two messages must add nothing, in either order.
    QCOMPARE(f.takeSignals(), QStringList());
    QCOMPARE(describe(f.manager->bookmarks()), list);

    // A later change of the same bookmark by another client is reported as usual.
    QVERIFY(f.pep.offerEvent(itemsEvent(conferenceItem(RoomA, u"other"_s))));
    // One signal in each row, though not the same one: after "remove" the room is gone and counts
    // as added, in the other rows it is a change. This also shows that the echo handling ends with
    // the change it was meant for.
    QCOMPARE(f.takeSignals().size(), 1);
}

void tst_PepBookmarks::publishRequest()
{
    // No session is started here, so the list is unknown throughout. Publishing has to work
    // without it.
    BookmarkFixture f;
    const auto result = KorviTest::resultOf(f.manager->setBookmark(
        KorviMucBookmark(RoomA, u"Room"_s, true, u"me"_s, u"r00m-secret"_s)));
    const auto sent = f.pep.takeOneSent();
    QVERIFY(!sent.hasAttribute(u"to"_s));
    QCOMPARE(sent.attribute(u"type"_s), u"set"_s);
    const auto pubsub = sent.firstChildElement(u"pubsub"_s);
    const auto publish = pubsub.firstChildElement(u"publish"_s);
    QCOMPARE(publish.attribute(u"node"_s), u"urn:xmpp:bookmarks:1"_s);
    const auto item = publish.firstChildElement(u"item"_s);
    QCOMPARE(item.attribute(u"id"_s), RoomA);
    const auto conference = item.firstChildElement(u"conference"_s);
    QCOMPARE(conference.attribute(u"autojoin"_s), u"true"_s);
    QCOMPARE(conference.firstChildElement(u"nick"_s).text(), u"me"_s);

    // Exactly the four options, the access model keeping the passwords private.
    QMap<QString, QString> options;
    const auto form = pubsub.firstChildElement(u"publish-options"_s).firstChildElement(u"x"_s);
    QCOMPARE(form.attribute(u"type"_s), u"submit"_s);
    // The form is read into a map, so the order of the fields does not matter, while a missing or
    // additional one makes the comparison fail.
    for (auto field = form.firstChildElement(u"field"_s); !field.isNull();
         field = field.nextSiblingElement(u"field"_s)) {
        options.insert(field.attribute(u"var"_s), field.firstChildElement(u"value"_s).text());
    }
    // The outer parentheses keep the commas of the initialiser from being read as separators of
    // macro arguments.
    QCOMPARE(options,
             (QMap<QString, QString> {
                 {u"FORM_TYPE"_s, u"http://jabber.org/protocol/pubsub#publish-options"_s},
                 {u"pubsub#persist_items"_s, u"true"_s},
                 {u"pubsub#max_items"_s, u"max"_s},
                 {u"pubsub#send_last_published_item"_s, u"never"_s},
                 {u"pubsub#access_model"_s, u"whitelist"_s},
             }));

    // The password never reaches the log.
    const auto log = f.pep.sentLog().join(u'\n');
    QVERIFY(!log.contains(u"r00m-secret"_s));
    // Shows that the request was logged with its password masked. Without this check an empty log
    // would pass the one above.
    QVERIFY(log.contains(u"[hidden]"_s));

    // While the list is unknown an answer stores nothing.
    QVERIFY(f.pep.answer(sent));
    // The task succeeds all the same. One confirmed bookmark does not make the rest of the node
    // known, so the list must not pretend to be complete by holding it alone.
    QVERIFY(std::holds_alternative<Korvi::Success>(*result));
    QCOMPARE(describe(f.manager->bookmarks()), QStringList({u"unknown"_s}));
    QCOMPARE(f.takeSignals(), QStringList());
}

// A refused publication is reported and not retried without its preconditions.
void tst_PepBookmarks::failedChanges()
{
    BookmarkFixture f;
    QVERIFY(f.connectWith(itemsAnswer(conferenceItem(RoomA, u"A"_s))));
    f.takeSignals();

    const auto set = KorviTest::resultOf(
        f.manager->setBookmark(KorviMucBookmark(RoomB, u"B"_s, false, {}, u"pw"_s)));
    // The server answers like this when the node's configuration does not match the publish
    // options, among them the whitelist access model.
    QVERIFY(f.pep.answer(f.pep.takeOneSent(),
                         u"<error type='cancel'><conflict "
                         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><precondition-not-met "
                         "xmlns='http://jabber.org/protocol/pubsub#errors'/></error>"_s,
                         u"error"_s));
    QVERIFY(set.finished());
    QVERIFY(std::holds_alternative<KorviError>(*set));
    // A second attempt without the options could store the password in a node that others may
    // read, so nothing more may be sent.
    QVERIFY(f.pep.takeSent().isEmpty());

    const auto removed = KorviTest::resultOf(f.manager->removeBookmark(RoomA));
    const auto retract = f.pep.takeOneSent();
    // Unlike the fetch and the publication, the retraction names the own bare JID as its
    // recipient.
    QCOMPARE(retract.attribute(u"to"_s), KorviTest::PepTestClient::OwnBareJid);
    const auto retractElement
        = retract.firstChildElement(u"pubsub"_s).firstChildElement(u"retract"_s);
    // Asks the service to tell subscribers about the retraction, so that the other clients of the
    // account drop the bookmark as well.
    QCOMPARE(retractElement.attribute(u"notify"_s), u"true"_s);
    QCOMPARE(retractElement.firstChildElement(u"item"_s).attribute(u"id"_s), RoomA);
    QVERIFY(f.pep.answer(retract,
                         u"<error type='auth'><forbidden "
                         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"_s,
                         u"error"_s));
    QVERIFY(std::holds_alternative<KorviError>(*removed));
    // Covers both refused changes: B was not added, A was not removed, and neither attempt emitted
    // a signal.
    QCOMPARE(f.takeSignals(), QStringList());
    QCOMPARE(describe(f.manager->bookmarks()), QStringList({RoomA + u"=A"_s}));
}

// A bookmark taken from the list and changed is written back with what others stored in it.
void tst_PepBookmarks::republishKeepsExtensions()
{
    BookmarkFixture f;
    const auto extensions = u"<extensions><state xmlns='urn:example:state' minimized='true'/>"
                            "</extensions>"_s;
    QVERIFY(f.connectWith(itemsAnswer(conferenceItem(RoomA, u"A"_s, extensions))));
    // The list has to be known here, since the optional is dereferenced. The bookmark is a copy,
    // so renaming it does not alter the manager's list before the server confirms.
    auto bookmark = f.manager->bookmarks()->first();
    bookmark.setName(u"A2"_s);
    const auto result = KorviTest::resultOf(f.manager->setBookmark(std::move(bookmark)));
    const auto conference = f.pep.takeOneSent()
                                .firstChildElement(u"pubsub"_s)
                                .firstChildElement(u"publish"_s)
                                .firstChildElement(u"item"_s)
                                .firstChildElement(u"conference"_s);
    QCOMPARE(conference.attribute(u"name"_s), u"A2"_s);
    // The state element passed through parsing, the list, the copy and the writer. A null element
    // from a break in this chain would give an empty namespace and fail the next check.
    const auto state = conference.firstChildElement(u"extensions"_s).firstChildElement(u"state"_s);
    QCOMPARE(state.namespaceURI(), u"urn:example:state"_s);
    QCOMPARE(state.attribute(u"minimized"_s), u"true"_s);
    // The request is left unanswered, because the test looks just at what was sent.
    Q_UNUSED(result);
}

// As many bookmarks as a stanza of the stream can hold, fetched and then notified as new ones,
// changed and retracted: each step stays linear in the sizes of the list and of the event.
void tst_PepBookmarks::largeLists()
{
    constexpr int Count = 20'000;
    QString fetched;
    QString added;
    QString retracted;
    for (int i = 0; i < Count; ++i) {
        // Items without a payload keep the text short and give bookmarks with empty names. The
        // prefixes separate the fetched ids, f0 onwards, from the new ones, n0 onwards.
        fetched += u"<item id='f%1'/>"_s.arg(i);
        added += u"<item id='n%1'/>"_s.arg(i);
        retracted += u"<retract id='f%1'/>"_s.arg(i);
    }
    BookmarkFixture f;
    QVERIFY(f.connectWith(itemsAnswer(fetched)));
    QCOMPARE(f.manager->bookmarks()->size(), Count);

    // The time is printed and not checked, since it depends on the machine. A search of the whole
    // list for each item would need up to 20'000 times 20'000 comparisons for one event and would
    // stand out.
    QElapsedTimer timer;
    timer.start();
    // The same event is offered twice: the first adds all items and the list grows to 40'000, the
    // second finds each of them present and takes the path for changes.
    QVERIFY(f.pep.offerEvent(itemsEvent(added)));
    QVERIFY(f.pep.offerEvent(itemsEvent(added)));
    QVERIFY(f.pep.offerEvent(itemsEvent(retracted)));
    qInfo() << "three notifications of" << Count << "items:" << timer.elapsed() << "ms";
    // 20'000 fetched plus 20'000 added minus 20'000 retracted. With the fetched ones gone from the
    // front, n0 moves up to first place.
    QCOMPARE(f.manager->bookmarks()->size(), Count);
    QCOMPARE(f.manager->bookmarks()->first().jid(), u"n0"_s);
    const auto emitted = f.takeSignals();
    // One entry each for the reset of the fetch, the additions, the changes and the removals, so
    // 20'000 items are still reported in a single signal.
    QCOMPARE(emitted.size(), 4);
    QVERIFY(emitted.at(1).startsWith(u"added n0= n1= "_s));
    // The repeated items are identical, yet they are reported as changed: the manager does not
    // compare contents. That differs from the echo of an own change, which stays silent.
    QVERIFY(emitted.at(2).startsWith(u"changed n0=->"_s));
    QVERIFY(emitted.at(3).startsWith(u"removed f0 f1 "_s));
}

QTEST_GUILESS_MAIN(tst_PepBookmarks)
#include "tst_pepbookmarks.moc"
