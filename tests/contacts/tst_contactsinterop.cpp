// SPDX-License-Identifier: LGPL-2.1-or-later
// Interoperability with slixmpp: the fixtures in tests/data/contacts were written by slixmpp
// (make_fixtures.py) and must read to the values slixmpp was given; what Korvi writes must read
// back in slixmpp (read_with_slixmpp.py) to the values Korvi was given.
#include "korviregisteriq.h"
#include "korvirosteriq.h"
#include "korvitestsupport.h"
#include "korvivcardiq.h"
#include "korvixmlwriter_p.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The caller owns the document so that it outlives the returned element, which is only a handle
// into it. Namespace processing is switched on because the payloads are told apart by namespace. A
// fixture that does not load aborts the whole program, since QVERIFY cannot be used in a function
// that returns a value.
QDomElement loadFixture(QDomDocument &document, const QString &name)
{
    QFile file(KorviTest::dataPath(u"contacts/"_s + name));
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file, true)) {
        qFatal("fixture %s does not load", qPrintable(name));
    }
    return document.documentElement();
}

// Parses a fixture into a fresh T. The document goes away on return, so parse() must have taken
// over everything the tests look at.
template<typename T> T readFixture(const QString &name)
{
    QDomDocument document;
    T iq;
    iq.parse(loadFixture(document, name));
    return iq;
}

// Serializes the stanza with Korvi, lets the Python script parse it as the given kind, and returns
// the values slixmpp found as a JSON object. The keys checked in the write tests are those the
// script prints.
template<typename T> QJsonObject readWithSlixmpp(const QString &kind, const T &iq)
{
    return KorviTest::runPythonScript(u"contacts/read_with_slixmpp.py"_s, {kind},
                                      Korvi::Private::serializeXml(iq))
        .object();
}

// A QSet has no fixed order, so its content is sorted before it is compared with a JSON array.
QStringList sorted(QSet<QString> set)
{
    auto list = QStringList(set.begin(), set.end());
    list.sort();
    return list;
}

// A missing key or a value that is no array gives an empty list, and an entry that is no string
// gives an empty string, so unexpected script output fails a comparison instead of stopping the
// test.
QStringList jsonStrings(const QJsonValue &value)
{
    QStringList list;
    for (const auto &entry : value.toArray()) {
        list.append(entry.toString());
    }
    return list;
}

} // namespace

// The read tests parse stored fixtures and need no Python; the write tests start the script for
// each stanza they check. Between them they cover both directions for roster, vCard and
// registration.
class tst_ContactsInterop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void readRoster();
    void readVCard();
    void readRegistration();
    void writeRoster();
    void writeVCard();
    void writeRegistration();
};

// When this fails, Qt Test skips the remaining functions, the read tests included, and the message
// names the cause once instead of each script call failing by itself.
void tst_ContactsInterop::initTestCase()
{
    QVERIFY2(QFile::exists(QString::fromLatin1(KorviTest::DebianPython)),
             "/usr/bin/python3 is missing: install the packages of tools/debian-packages.txt");
}

void tst_ContactsInterop::readRoster()
{
    const auto result = readFixture<KorviRosterIq>(u"roster-result.xml"_s);
    QCOMPARE(result.type(), KorviIq::Result);
    QCOMPARE(result.version(), u"ver14"_s);
    // Indexed by address so that the checks do not depend on the order of the items in the
    // fixture. An absent address yields a default item, whose name or subscription then fails the
    // comparison.
    QHash<QString, KorviRosterIq::Item> items;
    for (const auto &item : result.items()) {
        items.insert(item.bareJid(), item);
    }
    // A repeated address would replace its predecessor in the hash and make the count fall short.
    QCOMPARE(items.size(), 4);
    const auto romeo = items.value(u"romeo@example.net"_s);
    QCOMPARE(romeo.name(), u"Romeo"_s);
    QCOMPARE(romeo.subscriptionType(), KorviRosterIq::Item::Both);
    QCOMPARE(romeo.groups(), (QSet<QString> {u"Friends"_s, u"Lovers"_s}));
    const auto nurse = items.value(u"nurse@example.com"_s);
    QCOMPARE(nurse.subscriptionType(), KorviRosterIq::Item::From);
    // The status is the roster's ask attribute: the nurse has a subscription from us and a request
    // in the other direction still pending.
    QCOMPARE(nurse.subscriptionStatus(), u"subscribe"_s);
    const auto benvolio = items.value(u"benvolio@example.net"_s);
    QCOMPARE(benvolio.subscriptionType(), KorviRosterIq::Item::To);
    QVERIFY(benvolio.isApproved());
    QCOMPARE(items.value(u"tybalt@example.com"_s).subscriptionType(), KorviRosterIq::Item::None);

    // A push is a set sent by the server with the one item that changed; here it announces a
    // removal and a newer roster version.
    const auto push = readFixture<KorviRosterIq>(u"roster-push-remove.xml"_s);
    QCOMPARE(push.type(), KorviIq::Set);
    QCOMPARE(push.version(), u"ver15"_s);
    QCOMPARE(push.items().size(), 1);
    QCOMPARE(push.items().constFirst().subscriptionType(), KorviRosterIq::Item::Remove);
}

void tst_ContactsInterop::readVCard()
{
    const auto card = readFixture<KorviVCardIq>(u"vcard.xml"_s);
    QCOMPARE(card.fullName(), u"Juliet Capulet"_s);
    QCOMPARE(card.lastName(), u"Capulet"_s);
    QCOMPARE(card.firstName(), u"Juliet"_s);
    QCOMPARE(card.nickName(), u"Jules"_s);
    QCOMPARE(card.birthday(), QDate(1990, 7, 16));
    QCOMPARE(card.url(), u"https://example.com/juliet"_s);
    QCOMPARE(card.description(), u"Of Verona"_s);
    QCOMPARE(card.addresses().size(), 1);
    const auto address = card.addresses().constFirst();
    // The flags are compared as a whole, so a flag lost and a flag too many both fail.
    QCOMPARE(address.type(), KorviVCardAddress::Work | KorviVCardAddress::Pref);
    QCOMPARE(address.street(), u"Via Cappello 23"_s);
    QCOMPARE(address.locality(), u"Verona"_s);
    QCOMPARE(address.postcode(), u"37121"_s);
    QCOMPARE(address.country(), u"Italy"_s);
    QCOMPARE(card.emails().size(), 1);
    QCOMPARE(card.emails().constFirst().type(), KorviVCardEmail::Internet | KorviVCardEmail::Home);
    // The shortcut must give the same address as the single entry in the list of emails.
    QCOMPARE(card.email(), u"juliet@example.com"_s);
    QCOMPARE(card.phones().size(), 1);
    QCOMPARE(card.phones().constFirst().type(), KorviVCardPhone::Cell | KorviVCardPhone::Voice);
    QCOMPARE(card.phones().constFirst().number(), u"+39 045 000 0000"_s);
    QCOMPARE(card.organization().organization(), u"House of Capulet"_s);
    QCOMPARE(card.organization().unit(), u"Daughters"_s);
    QCOMPARE(card.organization().title(), u"Heiress"_s);
    QCOMPARE(card.organization().role(), u"Lover"_s);
    QCOMPARE(card.photoType(), u"image/png"_s);
    // The photo is returned as decoded bytes, not as the base64 text of the XML. In the literal
    // the hex escape ends before P, which is no hex digit.
    QVERIFY(card.photo().startsWith("\x89PNG"));
}

// Reads three shapes of the same payload: a data form to fill in, a password change, and an
// account removal.
void tst_ContactsInterop::readRegistration()
{
    const auto form = readFixture<KorviRegisterIq>(u"register-form.xml"_s);
    QCOMPARE(form.instructions(),
             u"Choose a username and password for use with this service."_s);
    QCOMPARE(form.form().type(), KorviDataForm::Form);
    QCOMPARE(form.form().title(), u"Creating a new account"_s);
    // The form type comes from the form's FORM_TYPE field and ties the form to the registration
    // namespace.
    QCOMPARE(form.form().formType(), u"jabber:iq:register"_s);
    QCOMPARE(form.form().fields().size(), 3);
    // Null, not just empty: the plain username element is absent because this fixture asks through
    // the form.
    QVERIFY(form.username().isNull());

    const auto change = readFixture<KorviRegisterIq>(u"register-change-password.xml"_s);
    QCOMPARE(change.type(), KorviIq::Set);
    QCOMPARE(change.username(), u"bill"_s);
    QCOMPARE(change.password(), u"newpass"_s);
    // A field that was not sent must stay null, so that it can be told from one sent empty.
    QVERIFY(change.email().isNull());
    QVERIFY(!change.isRemove());

    const auto remove = readFixture<KorviRegisterIq>(u"register-remove.xml"_s);
    QVERIFY(remove.isRemove());
    QVERIFY(remove.username().isNull());
}

// Writes one item with each attribute set and one removal with nothing but address and
// subscription, so optional attributes are covered both present and left out.
void tst_ContactsInterop::writeRoster()
{
    KorviRosterIq iq;
    iq.setType(KorviIq::Set);
    iq.setVersion(u"v3"_s);
    KorviRosterIq::Item item;
    item.setBareJid(u"romeo@example.net"_s);
    item.setName(u"Romeo Montague"_s);
    item.setSubscriptionType(KorviRosterIq::Item::Both);
    item.setSubscriptionStatus(u"subscribe"_s);
    item.setIsApproved(true);
    item.setGroups({u"Friends"_s, u"Lovers"_s});
    iq.addItem(item);
    KorviRosterIq::Item removed;
    removed.setBareJid(u"nurse@example.com"_s);
    removed.setSubscriptionType(KorviRosterIq::Item::Remove);
    iq.addItem(removed);

    const auto read = readWithSlixmpp(u"roster"_s, iq);
    QCOMPARE(read.value(u"type").toString(), u"set"_s);
    QCOMPARE(read.value(u"ver").toString(), u"v3"_s);
    const auto items = read.value(u"items").toObject();
    // The script keys the items by address; two entries show that neither item was lost or merged.
    QCOMPARE(items.size(), 2);
    const auto romeo = items.value(u"romeo@example.net").toObject();
    QCOMPARE(romeo.value(u"name").toString(), u"Romeo Montague"_s);
    QCOMPARE(romeo.value(u"subscription").toString(), u"both"_s);
    // The subscription status goes out as the ask attribute.
    QCOMPARE(romeo.value(u"ask").toString(), u"subscribe"_s);
    // The script reports the attribute's text, hence the string "true" and not a JSON boolean.
    QCOMPARE(romeo.value(u"approved").toString(), u"true"_s);
    QCOMPARE(jsonStrings(romeo.value(u"groups")), sorted(item.groups()));
    QCOMPARE(items.value(u"nurse@example.com").toObject().value(u"subscription").toString(),
             u"remove"_s);
}

// Fills the card so that each value read back can be traced to one setter. A swapped pair, such as
// given and family name, would show.
void tst_ContactsInterop::writeVCard()
{
    KorviVCardIq card;
    card.setType(KorviIq::Set);
    card.setFullName(u"Juliet Capulet"_s);
    card.setFirstName(u"Juliet"_s);
    card.setLastName(u"Capulet"_s);
    card.setMiddleName(u"Maria"_s);
    card.setNickName(u"Jules"_s);
    card.setBirthday(QDate(1990, 7, 16));
    card.setUrl(u"https://example.com/juliet"_s);
    card.setDescription(u"Of Verona"_s);
    KorviVCardAddress address;
    address.setType(KorviVCardAddress::Home | KorviVCardAddress::Postal);
    address.setStreet(u"Via Cappello 23"_s);
    address.setLocality(u"Verona"_s);
    address.setRegion(u"Veneto"_s);
    address.setPostcode(u"37121"_s);
    address.setCountry(u"Italy"_s);
    card.setAddresses({address});
    KorviVCardEmail email;
    email.setType(KorviVCardEmail::Internet | KorviVCardEmail::Pref);
    email.setAddress(u"juliet@example.com"_s);
    card.setEmails({email});
    KorviVCardPhone phone;
    phone.setType(KorviVCardPhone::Cell | KorviVCardPhone::Pref);
    phone.setNumber(u"+39 045"_s);
    card.setPhones({phone});
    KorviVCardOrganization org;
    org.setOrganization(u"House of Capulet"_s);
    org.setUnit(u"Daughters"_s);
    org.setTitle(u"Heiress"_s);
    org.setRole(u"Lover"_s);
    card.setOrganization(org);
    // Begins with the PNG signature, followed by arbitrary text. No photo type is set on the card,
    // yet image/png is expected below, so these first bytes matter. The bytes include no zero, at
    // which the conversion from the literal would stop.
    const QByteArray png = "\x89PNG\r\n\x1a\nrest of the image";
    card.setPhoto(png);

    const auto read = readWithSlixmpp(u"vcard"_s, card);
    QCOMPARE(read.value(u"FN").toString(), u"Juliet Capulet"_s);
    QCOMPARE(read.value(u"GIVEN").toString(), u"Juliet"_s);
    QCOMPARE(read.value(u"FAMILY").toString(), u"Capulet"_s);
    QCOMPARE(read.value(u"MIDDLE").toString(), u"Maria"_s);
    QCOMPARE(read.value(u"NICKNAME").toString(), u"Jules"_s);
    // Compares the date part alone, so a time that may follow it in the script's text does not
    // matter.
    QVERIFY(read.value(u"BDAY").toString().startsWith(u"1990-07-16"));
    QCOMPARE(read.value(u"URL").toString(), u"https://example.com/juliet"_s);
    QCOMPARE(read.value(u"DESC").toString(), u"Of Verona"_s);
    const auto addresses = read.value(u"addresses").toArray();
    QCOMPARE(addresses.size(), 1);
    const auto adr = addresses.at(0).toObject();
    // The flags are compared with their order, as the script lists them; a flag written without
    // being set would lengthen the list.
    QCOMPARE(jsonStrings(adr.value(u"flags")), (QStringList {u"HOME"_s, u"POSTAL"_s}));
    QCOMPARE(adr.value(u"STREET").toString(), u"Via Cappello 23"_s);
    QCOMPARE(adr.value(u"LOCALITY").toString(), u"Verona"_s);
    QCOMPARE(adr.value(u"REGION").toString(), u"Veneto"_s);
    QCOMPARE(adr.value(u"PCODE").toString(), u"37121"_s);
    QCOMPARE(adr.value(u"CTRY").toString(), u"Italy"_s);
    const auto emails = read.value(u"emails").toArray();
    QCOMPARE(emails.size(), 1);
    QCOMPARE(jsonStrings(emails.at(0).toObject().value(u"flags")),
             (QStringList {u"INTERNET"_s, u"PREF"_s}));
    QCOMPARE(emails.at(0).toObject().value(u"USERID").toString(), u"juliet@example.com"_s);
    const auto phones = read.value(u"phones").toArray();
    QCOMPARE(phones.size(), 1);
    QCOMPARE(jsonStrings(phones.at(0).toObject().value(u"flags")),
             (QStringList {u"CELL"_s, u"PREF"_s}));
    QCOMPARE(phones.at(0).toObject().value(u"NUMBER").toString(), u"+39 045"_s);
    QCOMPARE(read.value(u"ORGNAME").toString(), u"House of Capulet"_s);
    QCOMPARE(read.value(u"ORGUNIT").toString(), u"Daughters"_s);
    QCOMPARE(read.value(u"TITLE").toString(), u"Heiress"_s);
    QCOMPARE(read.value(u"ROLE").toString(), u"Lover"_s);
    QCOMPARE(read.value(u"PHOTO_TYPE").toString(), u"image/png"_s);
    // JSON cannot carry raw bytes such as 0x89, so the script returns the photo as base64.
    // Decoding it before comparing leaves the layout of the encoded text out of the test.
    QCOMPARE(QByteArray::fromBase64(read.value(u"PHOTO").toString().toLatin1()), png);
}

// Checks the two ready-made requests, then an answer put together by hand with instructions,
// registered flag and form.
void tst_ContactsInterop::writeRegistration()
{
    const auto change = KorviRegisterIq::createChangePasswordRequest(u"bill"_s, u"newpass"_s,
                                                                     u"example.com"_s);
    auto read = readWithSlixmpp(u"register"_s, change);
    // The type was not set here: the factory function has to make the request a set.
    QCOMPARE(read.value(u"type").toString(), u"set"_s);
    QCOMPARE(read.value(u"username").toString(), u"bill"_s);
    QCOMPARE(read.value(u"password").toString(), u"newpass"_s);
    QCOMPARE(read.value(u"remove").toBool(), false);

    read = readWithSlixmpp(u"register"_s, KorviRegisterIq::createUnregistrationRequest());
    QCOMPARE(read.value(u"remove").toBool(), true);
    // An absent key and an empty name both pass here; what matters is that a removal names no
    // user.
    QCOMPARE(read.value(u"username").toString(), QString());

    KorviRegisterIq answer;
    answer.setType(KorviIq::Result);
    answer.setInstructions(u"Fill in the form"_s);
    answer.setIsRegistered(true);
    // The hidden FORM_TYPE field is passed explicitly as the first field, and the check at the end
    // expects it back in that place.
    answer.setForm(KorviDataForm(KorviDataForm::Form,
                                 {KorviDataForm::Field(KorviDataForm::Field::Hidden,
                                                       u"FORM_TYPE"_s,
                                                       u"jabber:iq:register"_s),
                                  KorviDataForm::Field(KorviDataForm::Field::TextSingle,
                                                       u"username"_s)}));
    read = readWithSlixmpp(u"register"_s, answer);
    QCOMPARE(read.value(u"instructions").toString(), u"Fill in the form"_s);
    QCOMPARE(read.value(u"registered").toBool(), true);
    QCOMPARE(read.value(u"form_type").toString(), u"form"_s);
    QCOMPARE(jsonStrings(read.value(u"fields")), (QStringList {u"FORM_TYPE"_s, u"username"_s}));
}

QTEST_GUILESS_MAIN(tst_ContactsInterop)
#include "tst_contactsinterop.moc"
