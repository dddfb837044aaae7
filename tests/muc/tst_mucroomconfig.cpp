// SPDX-License-Identifier: LGPL-2.1-or-later
// The room configuration form: every option read from and written to a data form, and the form
// Prosody sends to a room owner.
#include "korvidataform.h"
#include "korvimuc_p.h"
#include "korvimucroomconfig.h"
#include "korvitestsupport.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Field = KorviDataForm::Field;
using Fields = QList<KorviDataForm::Field>;

namespace {

// Renders an option so that "not set" stays apart from any value: an empty optional gives "-",
// while a set false gives "false" and a set 0 gives "0". describe() relies on this to tell a
// cleared option from one that was switched off.
template<typename T> QString optionalText(const std::optional<T> &value)
{
    if (!value) {
        return u"-"_s;
    }
    // The branches have to be chosen at compile time: a scoped enum has no QString::number()
    // overload, so an ordinary if would not compile for it. Bool comes first because as a number
    // it would read "1" instead of "true".
    if constexpr (std::is_same_v<T, bool>) {
        return *value ? u"true"_s : u"false"_s;
    } else if constexpr (std::is_enum_v<T>) {
        // The expected rows therefore hold enumerator values: whois=1 stands for Anyone and
        // allowpm=3 for None. Renumbering those enums changes the expectations in read_data() and
        // prosodyForm().
        return QString::number(int(*value));
    } else {
        return QString::number(*value);
    }
}

// Every member of the configuration, so that a row states the whole result.
QString describe(const KorviMucRoomConfig &config)
{
    // The words are joined by single spaces and expect() splits at those spaces again, so the
    // "key=" prefixes here are the keys its callers must use.
    return QStringList {
        u"name="_s + config.name(),
        u"desc="_s + config.description(),
        u"lang="_s + config.language(),
        u"public="_s + optionalText(config.isPublic()),
        u"persistent="_s + optionalText(config.isPersistent()),
        u"membersonly="_s + optionalText(config.isMembersOnly()),
        u"moderated="_s + optionalText(config.isModerated()),
        u"passwordprotected="_s + optionalText(config.isPasswordProtected()),
        u"secret="_s + config.password(),
        u"whois="_s + optionalText(config.whoCanDiscoverJids()),
        u"changesubject="_s + optionalText(config.canOccupantsChangeSubject()),
        u"invites="_s + optionalText(config.canMembersInvite()),
        u"allowpm="_s + optionalText(config.allowPrivateMessages()),
        u"logging="_s + optionalText(config.enableLogging()),
        u"maxusers="_s + optionalText(config.maxUsers()),
        u"owners="_s + config.owners().join(u','),
        u"admins="_s + config.admins().join(u','),
    }
        .join(u' ');
}

// The defaults with the given members replaced, in describe()'s words.
QString expect(const QList<std::pair<QString, QString>> &changes)
{
    // Splitting works as long as no default value contains a space. Replacement values may contain
    // one, because they are put in after the split.
    auto words = describe(KorviMucRoomConfig()).split(u' ');
    for (const auto &[key, value] : changes) {
        for (auto &word : words) {
            // The equals sign makes the whole key match and not just its beginning. A key that
            // matches no word changes nothing and reports nothing, so a misspelt key leaves the
            // default in the expectation.
            if (word.startsWith(key + u'=')) {
                word = key + u'=' + value;
            }
        }
    }
    return words.join(u' ');
}

// Keeps the order and any duplicates of the fields. A field without a name contributes an empty
// string, which prosodyForm() counts.
QStringList keys(const Fields &fields)
{
    QStringList result;
    for (const auto &field : fields) {
        result.append(field.key());
    }
    return result;
}

// "var type value" of each written field after FORM_TYPE.
QStringList writtenFields(const KorviMucRoomConfig &config)
{
    // The fields stay in the order the form holds them, so comparing the result with a list also
    // checks the order of writing. FORM_TYPE is left out here because write() checks it on its
    // own.
    const auto form = config.toDataForm();
    QStringList result;
    for (const auto &field : form.fields()) {
        if (field.key() == u"FORM_TYPE") {
            continue;
        }
        // The variant's own type decides how it is turned into text. A string list is joined by
        // hand because toString() gives an empty string for a list of two entries such as a@x and
        // b@x.
        const auto value = field.value();
        const auto text = value.typeId() == QMetaType::Bool
            ? (value.toBool() ? u"true"_s : u"false"_s)
            : value.typeId() == QMetaType::QStringList ? value.toStringList().join(u',')
                                                       : value.toString();
        // The type is written as its number, so the expected rows put the same enumerator in with
        // arg(). The text goes in last, so a percent marker inside it is not replaced by another
        // arg().
        result.append(u"%1 %2 %3"_s.arg(field.key()).arg(int(field.type())).arg(text));
    }
    return result;
}

// With the default type a boolean or a number reaches the parser as plain text, which is how the
// rows for words such as "1", "true" or "none" are made.
Field text(const QString &var, const QString &value, Field::Type type = Field::TextSingle)
{
    return Field(type, var, value);
}

Field list(const QString &var, const QStringList &values)
{
    return Field(Field::JidMulti, var, values);
}

} // namespace

// Qt Test runs read() and write() once for each row that the slot of the same name ending in _data
// adds. prosodyForm() has no table and works on a stored stanza.
class tst_MucRoomConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void read_data();
    void read();
    void write_data();
    void write();
    void prosodyForm();
};

// A row holds the fields to parse, the whole configuration expected in the words of describe(),
// and the keys that must end up in unknownFields(), in form order.
void tst_MucRoomConfig::read_data()
{
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("unknown");

    const QStringList none;
    // A form without fields is still accepted: read() requires a configuration to come back, here
    // with every option at its default.
    QTest::newRow("nothing") << Fields {} << describe(KorviMucRoomConfig()) << none;
    QTest::newRow("texts")
        << Fields {text(u"muc#roomconfig_roomname"_s, u"Cave"_s),
                   text(u"muc#roomconfig_roomdesc"_s, u"Dark"_s),
                   text(u"muc#roomconfig_lang"_s, u"en"_s)}
        << expect({{u"name"_s, u"Cave"_s}, {u"desc"_s, u"Dark"_s}, {u"lang"_s, u"en"_s}}) << none;
    // Covers the four accepted spellings, "1", "true", "0" and "false", in text fields, and one
    // field that carries a real boolean.
    QTest::newRow("booleans as words and values")
        << Fields {text(u"muc#roomconfig_publicroom"_s, u"1"_s),
                   text(u"muc#roomconfig_persistentroom"_s, u"true"_s),
                   text(u"muc#roomconfig_membersonly"_s, u"0"_s),
                   text(u"muc#roomconfig_moderatedroom"_s, u"false"_s),
                   Field(Field::Boolean, u"muc#roomconfig_passwordprotectedroom"_s, true),
                   text(u"muc#roomconfig_changesubject"_s, u"1"_s),
                   text(u"muc#roomconfig_allowinvites"_s, u"0"_s),
                   text(u"muc#roomconfig_enablelogging"_s, u"true"_s)}
        << expect({{u"public"_s, u"true"_s},
                   {u"persistent"_s, u"true"_s},
                   {u"membersonly"_s, u"false"_s},
                   {u"moderated"_s, u"false"_s},
                   {u"passwordprotected"_s, u"true"_s},
                   {u"changesubject"_s, u"true"_s},
                   {u"invites"_s, u"false"_s},
                   {u"logging"_s, u"true"_s}})
        << none;
    // The same option appears twice and the fields are applied in order. "1" sets it to true, then
    // "yes" takes it back to unset, so the result is "-" and neither true nor false.
    QTest::newRow("an unknown boolean word clears the option")
        << Fields {text(u"muc#roomconfig_publicroom"_s, u"1"_s),
                   text(u"muc#roomconfig_publicroom"_s, u"yes"_s)}
        << describe(KorviMucRoomConfig()) << none;
    // Having no limit is stored as 0, which differs from an unset limit, shown as "-". The empty
    // value in the next row means the same.
    QTest::newRow("maxusers none") << Fields {text(u"muc#roomconfig_maxusers"_s, u"none"_s)}
                                   << expect({{u"maxusers"_s, u"0"_s}}) << none;
    QTest::newRow("maxusers empty") << Fields {text(u"muc#roomconfig_maxusers"_s, {})}
                                    << expect({{u"maxusers"_s, u"0"_s}}) << none;
    QTest::newRow("maxusers 50") << Fields {text(u"muc#roomconfig_maxusers"_s, u"50"_s)}
                                 << expect({{u"maxusers"_s, u"50"_s}}) << none;
    // A negative number is kept as it was read and is neither clamped nor treated as having no
    // limit.
    QTest::newRow("maxusers negative") << Fields {text(u"muc#roomconfig_maxusers"_s, u"-5"_s)}
                                       << expect({{u"maxusers"_s, u"-5"_s}}) << none;
    // Unlike the booleans, a word that is no number leaves the option alone: 50 is read first and
    // survives "many".
    QTest::newRow("maxusers word keeps the earlier value")
        << Fields {text(u"muc#roomconfig_maxusers"_s, u"50"_s),
                   text(u"muc#roomconfig_maxusers"_s, u"many"_s)}
        << expect({{u"maxusers"_s, u"50"_s}}) << none;
    // With no earlier value to keep, the limit stays unset and does not become 0.
    QTest::newRow("maxusers word on a fresh form")
        << Fields {text(u"muc#roomconfig_maxusers"_s, u"many"_s)} << describe(KorviMucRoomConfig())
        << none;
    QTest::newRow("whois anyone") << Fields {text(u"muc#roomconfig_whois"_s, u"anyone"_s)}
                                  << expect({{u"whois"_s, u"1"_s}}) << none;
    QTest::newRow("whois moderators") << Fields {text(u"muc#roomconfig_whois"_s, u"moderators"_s)}
                                      << expect({{u"whois"_s, u"0"_s}}) << none;
    // The words are compared with their case. "anyone" sets the option, then "Anyone" is unknown
    // and clears it again.
    QTest::newRow("whois capitalised clears")
        << Fields {text(u"muc#roomconfig_whois"_s, u"anyone"_s),
                   text(u"muc#roomconfig_whois"_s, u"Anyone"_s)}
        << describe(KorviMucRoomConfig()) << none;
    QTest::newRow("allowpm words") << Fields {text(u"muc#roomconfig_allowpm"_s, u"participants"_s)}
                                   << expect({{u"allowpm"_s, u"1"_s}}) << none;
    QTest::newRow("allowpm none") << Fields {text(u"muc#roomconfig_allowpm"_s, u"none"_s)}
                                  << expect({{u"allowpm"_s, u"3"_s}}) << none;
    // A capitalised word is not recognised here either, so the option stays unset.
    QTest::newRow("allowpm capitalised")
        << Fields {text(u"muc#roomconfig_allowpm"_s, u"Moderators"_s)}
        << describe(KorviMucRoomConfig()) << none;
    QTest::newRow("room secret set")
        << Fields {text(u"muc#roomconfig_roomsecret"_s, u"cauldronburn"_s, Field::TextPrivate)}
        << expect({{u"secret"_s, u"cauldronburn"_s}}) << none;
    // An empty secret cannot be told from one that was never given: both describe the default
    // configuration.
    QTest::newRow("room secret empty")
        << Fields {text(u"muc#roomconfig_roomsecret"_s, {}, Field::TextPrivate)}
        << describe(KorviMucRoomConfig()) << none;
    QTest::newRow("owners and admins")
        << Fields {list(u"muc#roomconfig_roomowners"_s, {u"a@x"_s, u"b@x"_s}),
                   list(u"muc#roomconfig_roomadmins"_s, {u"c@x"_s})}
        << expect({{u"owners"_s, u"a@x,b@x"_s}, {u"admins"_s, u"c@x"_s}}) << none;
    // A text field with one address is accepted for a list option and gives a list of one entry.
    QTest::newRow("a single owner as text")
        << Fields {text(u"muc#roomconfig_roomowners"_s, u"a@x"_s)}
        << expect({{u"owners"_s, u"a@x"_s}}) << none;
    // FORM_TYPE is the one field here that is neither used nor reported. The other three count as
    // unknown: a name that is no option, a known name in other case, and a known name in a hidden
    // field, whose value must not become the room name.
    QTest::newRow("unknown, differently cased and hidden fields")
        << Fields {Field(Field::Hidden, u"FORM_TYPE"_s,
                         u"http://jabber.org/protocol/muc#roomconfig"_s),
                   text(u"muc#roomconfig_historylength"_s, u"20"_s),
                   text(u"muc#roomconfig_RoomName"_s, u"Cave"_s),
                   Field(Field::Hidden, u"muc#roomconfig_roomname"_s, u"Hidden"_s)}
        << describe(KorviMucRoomConfig())
        << QStringList {u"muc#roomconfig_historylength"_s, u"muc#roomconfig_RoomName"_s,
                        u"muc#roomconfig_roomname"_s};
}

void tst_MucRoomConfig::read()
{
    QFETCH(Fields, fields);
    QFETCH(QString, expected);
    QFETCH(QStringList, unknown);

    const auto config
        = KorviMucRoomConfig::fromDataForm(KorviDataForm(KorviDataForm::Form, fields));
    // QVERIFY leaves the function when it fails, so the optional is dereferenced below only if it
    // holds a configuration.
    QVERIFY(config);
    QCOMPARE(describe(*config), expected);
    QCOMPARE(keys(config->unknownFields()), unknown);
}

void tst_MucRoomConfig::write_data()
{
    QTest::addColumn<KorviMucRoomConfig>("config");
    QTest::addColumn<QStringList>("fields");

    using C = KorviMucRoomConfig;
    // Builds a configuration inside the row expression: the setters run on a fresh object, which
    // is then returned by value.
    const auto with = [](auto change) {
        KorviMucRoomConfig config;
        change(config);
        return config;
    };
    // Plain integers, because the numbers are put into the expected strings the way
    // writtenFields() prints them.
    const int textSingle = Field::TextSingle;
    const int boolean = Field::Boolean;
    const int listSingle = Field::ListSingle;

    // An option that was never set writes no field, so nothing remains beside FORM_TYPE.
    QTest::newRow("nothing set") << C() << QStringList {};
    QTest::newRow("every option, in form order")
        << with([](C &c) {
               // The setters run in exactly the reverse of the expected order, from the admins
               // back to the name. The order of the form must therefore come from toDataForm() and
               // not from the order of the calls.
               c.setAdmins({u"c@x"_s});
               c.setOwners({u"a@x"_s, u"b@x"_s});
               c.setMaxUsers(50);
               c.setEnableLogging(false);
               c.setAllowPrivateMessages(C::AllowPrivateMessages::Participants);
               c.setCanMembersInvite(true);
               c.setCanOccupantsChangeSubject(false);
               c.setWhoCanDiscoverJids(C::WhoCanDiscoverJids::Anyone);
               c.setPassword(u"secret"_s);
               c.setPasswordProtected(true);
               c.setModerated(true);
               c.setMembersOnly(false);
               c.setPersistent(true);
               c.setPublic(false);
               c.setLanguage(u"en"_s);
               c.setDescription(u"Dark"_s);
               c.setName(u"Cave"_s);
           })
        << QStringList {
               u"muc#roomconfig_roomname %1 Cave"_s.arg(textSingle),
               u"muc#roomconfig_roomdesc %1 Dark"_s.arg(textSingle),
               u"muc#roomconfig_lang %1 en"_s.arg(textSingle),
               u"muc#roomconfig_publicroom %1 false"_s.arg(boolean),
               u"muc#roomconfig_persistentroom %1 true"_s.arg(boolean),
               u"muc#roomconfig_membersonly %1 false"_s.arg(boolean),
               u"muc#roomconfig_moderatedroom %1 true"_s.arg(boolean),
               u"muc#roomconfig_passwordprotectedroom %1 true"_s.arg(boolean),
               u"muc#roomconfig_roomsecret %1 secret"_s.arg(int(Field::TextPrivate)),
               u"muc#roomconfig_whois %1 anyone"_s.arg(listSingle),
               u"muc#roomconfig_changesubject %1 false"_s.arg(boolean),
               u"muc#roomconfig_allowinvites %1 true"_s.arg(boolean),
               u"muc#roomconfig_allowpm %1 participants"_s.arg(listSingle),
               u"muc#roomconfig_enablelogging %1 false"_s.arg(boolean),
               u"muc#roomconfig_maxusers %1 50"_s.arg(listSingle),
               u"muc#roomconfig_roomowners %1 a@x,b@x"_s.arg(int(Field::JidMulti)),
               u"muc#roomconfig_roomadmins %1 c@x"_s.arg(int(Field::JidMulti)),
           };
    // The counterpart of reading "none": 0 goes out as the word and reads back as 0.
    QTest::newRow("no limit is written as none")
        << with([](C &c) { c.setMaxUsers(0); })
        << QStringList {u"muc#roomconfig_maxusers %1 none"_s.arg(listSingle)};
    QTest::newRow("negative limit")
        << with([](C &c) { c.setMaxUsers(-3); })
        << QStringList {u"muc#roomconfig_maxusers %1 -3"_s.arg(listSingle)};
    QTest::newRow("empty password, empty lists")
        << with([](C &c) {
               // Neither the empty password nor the empty owner list produces a field, so the two
               // list-single options below are the whole output.
               c.setPassword(u""_s);
               c.setOwners({});
               c.setWhoCanDiscoverJids(C::WhoCanDiscoverJids::Moderators);
               c.setAllowPrivateMessages(C::AllowPrivateMessages::None);
           })
        << QStringList {u"muc#roomconfig_whois %1 moderators"_s.arg(listSingle),
                        u"muc#roomconfig_allowpm %1 none"_s.arg(listSingle)};
}

void tst_MucRoomConfig::write()
{
    QFETCH(KorviMucRoomConfig, config);
    QFETCH(QStringList, fields);

    const auto form = config.toDataForm();
    QCOMPARE(form.type(), KorviDataForm::Form);
    QCOMPARE(form.formType(), u"http://jabber.org/protocol/muc#roomconfig"_s);
    // The hidden FORM_TYPE field has to be the first one in the form, not merely present.
    QCOMPARE(form.fields().first().type(), Field::Hidden);
    QCOMPARE(writtenFields(config), fields);
    // What is written reads back to the same configuration.
    QCOMPARE(describe(*KorviMucRoomConfig::fromDataForm(form)), describe(config));
}

void tst_MucRoomConfig::prosodyForm()
{
    // The form Prosody 0.12 sends the owner of a new room.
    const auto iq = KorviTest::xmlToDom(
        QString::fromUtf8(KorviTest::readData(u"muc/prosody-roomconfig.xml"_s)));
    // The query is the first child of the iq, and the form sits inside it as an optional that has
    // to be checked before use.
    const auto query = Korvi::Private::MucOwnerQuery::fromDom(iq.firstChildElement());
    QVERIFY(query && query->form);
    const auto config = KorviMucRoomConfig::fromDataForm(*query->form);
    QVERIFY(config);
    // Boolean fields without a value read as false (the form's own rule).
    QCOMPARE(describe(*config),
             expect({{u"lang"_s, u"en"_s},
                     {u"public"_s, u"false"_s},
                     {u"persistent"_s, u"false"_s},
                     {u"membersonly"_s, u"false"_s},
                     {u"moderated"_s, u"false"_s},
                     {u"whois"_s, u"0"_s},
                     {u"changesubject"_s, u"false"_s}}));
    // Prosody's own options and the section titles are kept, never written back.
    const auto unknown = keys(config->unknownFields());
    // Three sample keys are looked up instead of the whole list, so further unknown fields in the
    // stored form do not matter. The key in braces is compared as one plain string.
    QVERIFY(unknown.contains(u"{http://prosody.im/protocol/muc}roomconfig_allowmemberinvites"_s));
    QVERIFY(unknown.contains(u"muc#roomconfig_historylength"_s));
    QVERIFY(unknown.contains(u"muc#roomconfig_presencebroadcast"_s));
    // Fields without a name all have the empty key, and the stored form contains four of them.
    QCOMPARE(unknown.count(QString()), 4);
    const int boolean = Field::Boolean;
    // The seven options changed above come back as seven fields, since options left unset write
    // nothing. The extra parentheses keep the macro from splitting the list at its commas.
    QCOMPARE(writtenFields(*config),
             (QStringList {u"muc#roomconfig_lang %1 en"_s.arg(int(Field::TextSingle)),
                           u"muc#roomconfig_publicroom %1 false"_s.arg(boolean),
                           u"muc#roomconfig_persistentroom %1 false"_s.arg(boolean),
                           u"muc#roomconfig_membersonly %1 false"_s.arg(boolean),
                           u"muc#roomconfig_moderatedroom %1 false"_s.arg(boolean),
                           u"muc#roomconfig_whois %1 moderators"_s.arg(int(Field::ListSingle)),
                           u"muc#roomconfig_changesubject %1 false"_s.arg(boolean)}));
}

// No window system is needed, so this runs on a QCoreApplication. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_MucRoomConfig)
#include "tst_mucroomconfig.moc"
