// SPDX-License-Identifier: LGPL-2.1-or-later
// The block list and the blocking payloads: which entries block a JID and which only addresses
// related to it, and how the lists of addresses are read and written.

#include "korviblocking_p.h"
#include "korviblocklist.h"
#include "korvitestsupport.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;


namespace {

// Mirrors the alternatives of BlockingState as a plain value that a data row can hold and QCOMPARE
// can compare.
enum class Kind { No, Partial, Full };

// A blocking state flattened into one struct, so that the kind and both lists are checked
// separately and a failure shows which of them differs.
struct Expected
{
    Kind kind;
    QList<QString> direct;
    QList<QString> related;
};

// Turns the variant into the flat form. What is neither a full nor a partial block falls through
// to No with empty lists.
Expected describe(const KorviBlocklist::BlockingState &state)
{
    if (const auto *full = std::get_if<KorviBlocklist::FullBlock>(&state)) {
        return {Kind::Full, full->directEntries, full->relatedEntries};
    }
    if (const auto *partial = std::get_if<KorviBlocklist::PartialBlock>(&state)) {
        // A partial block has no direct entries: nothing listed covers the address itself, only
        // addresses related to it.
        return {Kind::Partial, {}, partial->relatedEntries};
    }
    return {Kind::No, {}, {}};
}

// Takes any payload that XmlWriter can write, so the fetch and the unblock payload share it.
QByteArray write(const auto &payload)
{
    return serializeXmlWith(std::function<void(QXmlStreamWriter *)>(
        [&](QXmlStreamWriter *writer) { XmlWriter(writer).write(payload); }));
}

} // namespace

// Lets Kind be stored in a QVariant, which the test table's column and QFETCH rely on. The macro
// has to stand outside any namespace.
Q_DECLARE_METATYPE(Kind)

class tst_Blocking : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void blockingState_data();
    void blockingState();
    void containsEntry();
    void readPayload_data();
    void readPayload();
    void writePayload();
};

// The rows are grouped by the form of the address asked about, since that form decides which
// entries can cover it and which are merely related. Both expected lists are compared with their
// order.
void tst_Blocking::blockingState_data()
{
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QList<QString>>("entries");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QList<QString>>("direct");
    QTest::addColumn<QList<QString>>("related");

    using L = QList<QString>;
    // user@domain/resource
    QTest::newRow("full JID, nothing listed")
        << u"u@d/r"_s << L {u"x@d"_s, u"d/r2"_s} << Kind::No << L {} << L {};
    // The entries are listed in reverse to show that direct entries come back from the most
    // specific rule on: full JID, bare JID, domain, domain with resource.
    QTest::newRow("full JID, every form listed, in rule order")
        << u"u@d/r"_s << L {u"d/r"_s, u"d"_s, u"u@d"_s, u"u@d/r"_s} << Kind::Full
        << L {u"u@d/r"_s, u"u@d"_s, u"d"_s, u"d/r"_s} << L {};
    // An entry d/r1 covers each user of the domain on that same resource, so it blocks u@d/r1. In
    // the first row d/r2 does not touch u@d/r.
    QTest::newRow("full JID, domain with its resource")
        << u"u@d/r1"_s << L {u"d/r1"_s} << Kind::Full << L {u"d/r1"_s} << L {};
    // A full JID names a single resource, so a sibling resource gives No instead of Partial.
    QTest::newRow("full JID, another resource is not related")
        << u"u@d/r1"_s << L {u"u@d/r2"_s} << Kind::No << L {} << L {};
    // Entries are compared exactly, with no case folding of user or domain.
    QTest::newRow("full JID, case matters")
        << u"u@d/r"_s << L {u"U@d/r"_s, u"u@D"_s} << Kind::No << L {} << L {};
    // user@domain
    QTest::newRow("bare JID, resources related, domain/resource not")
        << u"u@d"_s << L {u"d/r2"_s, u"u@d/r1"_s} << Kind::Partial << L {} << L {u"u@d/r1"_s};
    // Related entries keep the order of the list, b before a, and are reported also when the
    // address itself is blocked.
    QTest::newRow("bare JID, listed with resources")
        << u"u@d"_s << L {u"u@d/b"_s, u"u@d"_s, u"u@d/a"_s} << Kind::Full << L {u"u@d"_s}
        << L {u"u@d/b"_s, u"u@d/a"_s};
    QTest::newRow("bare JID, domain blocks it")
        << u"u@d"_s << L {u"d"_s} << Kind::Full << L {u"d"_s} << L {};
    // The entry "d/" counts as related to u@d although "d/r2" above does not, and it is reported
    // after u@d/r although it is listed first.
    QTest::newRow("bare JID, domain with a slash and nothing after it")
        << u"u@d"_s << L {u"d/"_s, u"u@d/r"_s} << Kind::Partial << L {} << L {u"u@d/r"_s, u"d/"_s};
    // Both user and domain must match in full: uu@d/r merely ends like a match, and u@dd/r merely
    // begins like one.
    QTest::newRow("bare JID, longer user is not related")
        << u"u@d"_s << L {u"uu@d/r"_s, u"u@dd/r"_s} << Kind::No << L {} << L {};
    // domain
    QTest::newRow("domain, listed with an account")
        << u"d"_s << L {u"u@d"_s, u"d"_s} << Kind::Full << L {u"d"_s} << L {u"u@d"_s};
    // For a domain, its resources and its accounts are related, again in list order, while the
    // foreign domain x is left out.
    QTest::newRow("domain, accounts and resources related")
        << u"d"_s << L {u"d/r"_s, u"x"_s, u"u@d/r"_s} << Kind::Partial << L {}
        << L {u"d/r"_s, u"u@d/r"_s};
    QTest::newRow("domain, empty list") << u"d"_s << L {} << Kind::No << L {} << L {};
    // domain/resource
    QTest::newRow("domain with resource, domain listed")
        << u"d/r"_s << L {u"d"_s, u"d/r"_s} << Kind::Full << L {u"d/r"_s, u"d"_s} << L {};
    // An account of the domain is related to d/r, but the sibling resource d/x is not, and neither
    // blocks it.
    QTest::newRow("domain with resource, accounts related")
        << u"d/r"_s << L {u"u@d"_s, u"d/x"_s} << Kind::Partial << L {} << L {u"u@d"_s};
}

// Builds a fresh list from each row and compares its answer through describe().
void tst_Blocking::blockingState()
{
    QFETCH(QString, jid);
    QFETCH(QList<QString>, entries);
    QFETCH(Kind, kind);
    QFETCH(QList<QString>, direct);
    QFETCH(QList<QString>, related);

    const auto state = describe(KorviBlocklist(entries).blockingState(jid));
    QCOMPARE(state.kind, kind);
    QCOMPARE(state.direct, direct);
    QCOMPARE(state.related, related);
}

// Looks up literal entries and does not apply the blocking rules: a@x/r would be blocked by a@x,
// yet it is not an entry itself.
void tst_Blocking::containsEntry()
{
    const KorviBlocklist list({u"a@x"_s, u"x"_s});
    QVERIFY(list.containsEntry(u"a@x"));
    QVERIFY(!list.containsEntry(u"A@x"));
    QVERIFY(!list.containsEntry(u"a@x/r"));
    // An empty string is not found in an empty list.
    QVERIFY(!KorviBlocklist().containsEntry(u""));
    QCOMPARE(list.entries(), (QList<QString> {u"a@x"_s, u"x"_s}));
}

void tst_Blocking::readPayload_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QList<QString>>("items");

    QTest::newRow("items in document order")
        << u"<block xmlns='urn:xmpp:blocking'><item jid='b@x'/><item jid='a@x'/></block>"_s
        << true << QList<QString> {u"b@x"_s, u"a@x"_s};
    // An item without an address keeps its place as an empty string, so the result still has one
    // entry per item.
    QTest::newRow("item without jid gives an empty entry")
        << u"<block xmlns='urn:xmpp:blocking'><item/><item jid='a@x'/></block>"_s << true
        << QList<QString> {QString(), u"a@x"_s};
    // Two ways not to count: the right tag in a foreign namespace, and another tag in the right
    // one.
    QTest::newRow("items of another namespace are skipped")
        << u"<block xmlns='urn:xmpp:blocking'><item xmlns='urn:other' jid='o@x'/>"
           "<other jid='p@x'/><item jid='a@x'/></block>"_s
        << true << QList<QString> {u"a@x"_s};
    // An empty payload is still a payload: the optional has a value and its list is empty.
    QTest::newRow("no items") << u"<block xmlns='urn:xmpp:blocking'/>"_s << true
                              << QList<QString> {};
    // The action is part of the type, so reading as Block refuses an unblock element even though
    // the namespace fits.
    QTest::newRow("other action") << u"<unblock xmlns='urn:xmpp:blocking'/>"_s << false
                                  << QList<QString> {};
    // The namespace must match exactly; a version suffix makes it a different one.
    QTest::newRow("other namespace")
        << u"<block xmlns='urn:xmpp:blocking:1'><item jid='a@x'/></block>"_s << false
        << QList<QString> {};
}

void tst_Blocking::readPayload()
{
    QFETCH(QString, xml);
    QFETCH(bool, read);
    QFETCH(QList<QString>, items);

    const auto payload = Blocking<BlockingAction::Block>::fromDom(KorviTest::xmlToDom(xml));
    QCOMPARE(payload.has_value(), read);
    // Rows that are not read have no list to compare; their items column is unused.
    if (payload) {
        QCOMPARE(payload->items, items);
    }
}

void tst_Blocking::writePayload()
{
    // A fetch asks for the list, so the element is written without items.
    const auto fetch = KorviTest::xmlToDom(
        QString::fromUtf8(write(Blocking<BlockingAction::Fetch> {})));
    QCOMPARE(fetch.tagName(), u"blocklist"_s);
    QCOMPARE(fetch.namespaceURI(), u"urn:xmpp:blocking"_s);
    QVERIFY(fetch.firstChildElement().isNull());

    // The second address holds the characters that XML reserves in text or attribute values. It
    // survives the round trip below only if the writer escapes them.
    const Blocking<BlockingAction::Unblock> unblock {{u"a@x"_s, u"x/<r>&'\""_s}};
    const auto written = KorviTest::xmlToDom(QString::fromUtf8(write(unblock)));
    QCOMPARE(written.tagName(), u"unblock"_s);
    const auto read = Blocking<BlockingAction::Unblock>::fromDom(written);
    QVERIFY(read);
    QCOMPARE(read->items, unblock.items);
    // The items inherit the namespace and carry nothing but the address.
    const auto item = written.firstChildElement();
    QCOMPARE(item.namespaceURI(), u"urn:xmpp:blocking"_s);
    QCOMPARE(item.attributes().count(), 1);
}

QTEST_GUILESS_MAIN(tst_Blocking)
#include "tst_blocking.moc"
