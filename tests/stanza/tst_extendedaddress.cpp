// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvie2eemetadata.h"
#include "korvie2eemetadata_p.h"
#include "korviextendedaddress.h"

#include <QDomDocument>
#include <QTest>
#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

// Checks how an extended address is read from XML, judged valid and written back, and that copies
// of addresses and of end-to-end encryption metadata don't affect each other. Rows from the _data
// slots drive parse and write: the first feeds an element in and compares the getters, the second
// fills an address through its setters and compares the text this helper returns. The metadata
// test has no rows and works on objects alone, including one built around shared data that the
// test holds itself.
QString written(const KorviExtendedAddress &address)
{
    QByteArray bytes;
    // Writing to a byte array produces UTF-8, hence the fromUtf8 below.
    QXmlStreamWriter writer(&bytes);
    address.toXml(&writer);
    return QString::fromUtf8(bytes);
}

} // namespace

class tst_ExtendedAddress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void write_data();
    void write();
    void e2eeMetadataDefaultsAndCopies();
};

void tst_ExtendedAddress::parse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("valid");

    // The node and uri attributes have no getter checked here; they only show that extra
    // attributes don't disturb the rest.
    QTest::newRow("complete")
        << u"<address type='cc' jid='hildjj@jabber.org/Work' desc='Joe Hildebrand' "
           u"delivered='true' node='ignored' uri='xmpp:x'/>"_s
        << true << u"Joe Hildebrand"_s << u"hildjj@jabber.org/Work"_s << u"cc"_s << true;
    // Only the exact text "true" counts as delivered. XML Schema also allows "1" for a boolean,
    // but here it reads as false, as does "TRUE" in the next row.
    QTest::newRow("delivered as digit one") << u"<address type='to' jid='a@b' delivered='1'/>"_s
                                            << false << QString() << u"a@b"_s << u"to"_s << true;
    QTest::newRow("delivered in capitals") << u"<address type='to' jid='a@b' delivered='TRUE'/>"_s
                                           << false << QString() << u"a@b"_s << u"to"_s << true;
    // An address needs both a JID and a type to be valid. This row lacks the first and the next
    // one the second.
    QTest::newRow("empty jid") << u"<address type='bcc' jid=''/>"_s << false << QString()
                               << QString() << u"bcc"_s << false;
    QTest::newRow("no type") << u"<address jid='a@b'/>"_s << false << QString() << u"a@b"_s
                             << QString() << false;
    // Validity asks only for a non-empty type; the word is not checked against a list.
    QTest::newRow("free-text type") << u"<address type='whatever' jid='a@b'/>"_s << false
                                    << QString() << u"a@b"_s << u"whatever"_s << true;
}

void tst_ExtendedAddress::parse()
{
    QFETCH(QString, xml);
    QFETCH(bool, delivered);
    QFETCH(QString, description);
    QFETCH(QString, jid);
    QFETCH(QString, type);
    QFETCH(bool, valid);

    QDomDocument document;
    // The wrapper supplies the default namespace that the address inherits, and the final true
    // switches on namespace processing in QDomDocument.
    QVERIFY(document.setContent(u"<addresses xmlns='http://jabber.org/protocol/address'>"_s + xml
                                    + u"</addresses>"_s,
                                true));
    KorviExtendedAddress address;
    // Rows without a desc attribute expect an empty description, so parse has to overwrite this
    // value.
    address.setDescription(u"stale"_s);
    address.parse(document.documentElement().firstChildElement());
    QCOMPARE(address.isDelivered(), delivered);
    QCOMPARE(address.description(), description);
    QCOMPARE(address.jid(), jid);
    QCOMPARE(address.type(), type);
    QCOMPARE(address.isValid(), valid);
}

void tst_ExtendedAddress::write_data()
{
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("expected");

    // The JID and type are written even when empty, while a false delivered flag and an empty
    // description are left out.
    QTest::newRow("default") << false << QString() << QString() << QString()
                             << u"<address jid=\"\" type=\"\"/>"_s;
    QTest::newRow("delivered without description")
        << true << QString() << u"a@b"_s << u"to"_s
        << u"<address delivered=\"true\" jid=\"a@b\" type=\"to\"/>"_s;
    // Fixes the attribute order and shows that the ampersand in the description is escaped.
    QTest::newRow("all") << true << u"Joe & co"_s << u"a@b"_s << u"cc"_s
                         << u"<address delivered=\"true\" desc=\"Joe &amp; co\" jid=\"a@b\" "
                            u"type=\"cc\"/>"_s;
}

void tst_ExtendedAddress::write()
{
    QFETCH(bool, delivered);
    QFETCH(QString, description);
    QFETCH(QString, jid);
    QFETCH(QString, type);
    QFETCH(QString, expected);

    KorviExtendedAddress address;
    address.setDelivered(delivered);
    address.setDescription(description);
    address.setJid(jid);
    address.setType(type);
    QCOMPARE(written(address), expected);

    // Copies are independent once one of them changes.
    KorviExtendedAddress copy = address;
    // The copy may share its data with the original until this call, so the setter must not write
    // through to it.
    copy.setJid(u"other@b"_s);
    QCOMPARE(address.jid(), jid);
}

void tst_ExtendedAddress::e2eeMetadataDefaultsAndCopies()
{
    const KorviE2eeMetadata metadata;
    QCOMPARE(metadata.encryption(), Korvi::NoEncryption);
    QVERIFY(metadata.senderKey().isEmpty());
    // An unset time is an invalid QDateTime, not some default date.
    QVERIFY(!metadata.sceTimestamp().isValid());

    KorviE2eeMetadata original;
    original.setEncryption(Korvi::Omemo2);
    original.setSenderKey(QByteArray::fromHex("05aabb"));
    const QDateTime stamp(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
    original.setSceTimestamp(stamp);

    KorviE2eeMetadata copy = original;
    // The copy gets a different value in each of the three fields, so a setter that changed shared
    // data would show in the checks on the original below.
    copy.setEncryption(Korvi::Omemo1);
    copy.setSenderKey("other");
    copy.setSceTimestamp({});
    QCOMPARE(original.encryption(), Korvi::Omemo2);
    QCOMPARE(original.senderKey(), QByteArray::fromHex("05aabb"));
    QCOMPARE(original.sceTimestamp(), stamp);
    QCOMPARE(copy.encryption(), Korvi::Omemo1);

    // A stanza hands out its stored metadata by adopting the shared data; a null pointer gives
    // the defaults.
    QSharedDataPointer<KorviE2eeMetadataPrivate> stored(new KorviE2eeMetadataPrivate);
    // stored is the only owner at this point, so writing through it changes the data in place.
    stored->encryption = Korvi::LegacyOmemo;
    KorviE2eeMetadata adopted(stored);
    QCOMPARE(adopted.encryption(), Korvi::LegacyOmemo);
    // adopted and stored shared one object until now. The setter has to detach first; otherwise
    // the next line would find Otr in stored.
    adopted.setEncryption(Korvi::Otr);
    QCOMPARE(stored->encryption, Korvi::LegacyOmemo);
    QCOMPARE(KorviE2eeMetadata(QSharedDataPointer<KorviE2eeMetadataPrivate>()).encryption(),
             Korvi::NoEncryption);
}

QTEST_GUILESS_MAIN(tst_ExtendedAddress)
#include "tst_extendedaddress.moc"
