// SPDX-License-Identifier: LGPL-2.1-or-later
// The typed publish-subscribe forms: node configuration, publish options, subscribe options,
// subscription authorization and node meta-data.
#include "korvipubsubmetadata.h"
#include "korvipubsubnodeconfig.h"
#include "korvipubsubsubauthorization.h"
#include "korvipubsubsubscribeoptions.h"
#include "korvitestsupport.h"

#include <QFile>
#include <QTest>
#include <QTimeZone>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using Field = KorviDataForm::Field;
using Config = KorviPubSubNodeConfig;
using Options = KorviPubSubSubscribeOptions;
using Metadata = KorviPubSubMetadata;

namespace {

// Also serves as the form type in the authorization rows of reading_data(), where the type makes
// no difference to what is read.
const auto NodeConfigType = u"http://jabber.org/protocol/pubsub#node_config"_s;

// A form holding one field after the FORM_TYPE.
KorviDataForm formWith(const QString &formType, const Field &field)
{
    // The type is stored as a hidden field in first place, the same layout that written() demands
    // of the forms the library produces.
    return KorviDataForm(KorviDataForm::Form,
                         {Field(Field::Hidden, u"FORM_TYPE"_s, formType), field});
}

// The typed value under test, as text ("unset" when not set), read from a typed form that may
// hold a value already.
using Reader = std::function<QString(const QVariant &value, bool preset)>;

// Being an ordinary function, this wins over the template below for an optional bool, so booleans
// print as words and not as numbers.
QString text(std::optional<bool> value)
{
    return value ? (*value ? u"true"_s : u"false"_s) : u"unset"_s;
}

// Serves the 32-bit and the 64-bit counts alike, so a row can show the full value without a cast
// that might shorten it.
template<typename T> QString text(std::optional<T> value)
{
    return value ? QString::number(*value) : u"unset"_s;
}

// Accepts the limit of the configuration and that of the meta-data, both variants that may hold a
// quint64. Index 2 is the "max" alternative; whatever is neither that nor a number prints as
// "unset".
template<typename Limit> QString limitText(const Limit &limit)
{
    if (const auto number = std::get_if<quint64>(&limit)) {
        return QString::number(*number);
    }
    return limit.index() == 2 ? u"max"_s : u"unset"_s;
}

// Reads one field of the given var and type into a configuration; `preset` fills the option
// first so that a clearing read shows.
template<typename Form, typename Preset, typename Get>
Reader reader(const QString &formType, const QString &var, Field::Type type, Preset preset, Get get)
{
    // Captures by value, because the function is stored in the data table and called long after
    // reader() has returned. Each call builds its own form object, so the two runs of a row don't
    // influence each other.
    return [=](const QVariant &value, bool presetFirst) {
        Form form;
        if (presetFirst) {
            preset(form);
        }
        // The two-argument base function fills an existing object and does not compare the
        // FORM_TYPE, so a preset value survives unless the field itself replaces or clears it.
        KorviDataFormBase::fromDataForm(formWith(formType, Field(type, var, value)), form);
        // A field that was not taken ends up among the unknown ones. "refused" therefore differs
        // from "unset", which stands for a field that was taken but whose value could not be used.
        // FORM_TYPE is not counted as unknown.
        if (!form.unknownFields().isEmpty()) {
            return u"refused"_s;
        }
        return get(form);
    };
}

// The fields of the written form after FORM_TYPE, as "var=value" (lists joined by commas).
QStringList written(const KorviDataFormBase &form, const QString &formType)
{
    const auto data = form.toDataForm();
    QStringList fields;
    for (const auto &field : data.constFields()) {
        // FORM_TYPE has to carry the expected value, be hidden and come before the other fields.
        // If it does not, the single entry returned matches none of the expected lists and names
        // the cause in the test output.
        if (field.key() == u"FORM_TYPE") {
            if (field.value().toString() != formType || field.type() != Field::Hidden
                || !fields.isEmpty()) {
                return {u"bad FORM_TYPE"_s};
            }
            continue;
        }
        const auto value = field.value();
        // Values are held as native variants, so a boolean becomes "true" or "false" and a number
        // its digits. Lists are joined by hand, since QVariant turns a string list of several
        // entries into an empty string.
        fields.append(field.key() + u'='
                      + (value.typeId() == QMetaType::QStringList ? value.toStringList().join(u',')
                                                                  : value.toString()));
    }
    return fields;
}

} // namespace

// The readers are stored in a column of the data table, so the function type has to be known to
// Qt's meta-type system.
Q_DECLARE_METATYPE(Reader)

class tst_PubSubForms : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Reading is driven by a table with one field at a time; the remaining slots work on whole
    // forms, checking order, field types, form types and what happens to fields that are not
    // taken.
    void reading_data();
    void reading();
    void fullConfiguration();
    void defaults();
    void formTypes();
    void fieldRules();
    void subscribeOptionsWriting();
    void authorizationWriting();
    void metadataWriting();
};

void tst_PubSubForms::reading_data()
{
    QTest::addColumn<Reader>("read");
    QTest::addColumn<QVariant>("value");
    // The option after reading a fresh form, and after reading one where it was set.
    QTest::addColumn<QString>("fresh");
    // With both columns the three outcomes can be told apart: a value that is read gives the same
    // in both, a cleared one gives "unset" in both, and one that is left alone gives "unset" and
    // then the preset.
    QTest::addColumn<QString>("preset");

    const auto config = NodeConfigType;
    // The preset of 7 occurs in none of the values read below, so a 7 in the result could only be
    // a leftover.
    const auto maxItems = reader<Config>(
        config, u"pubsub#max_items"_s, Field::TextSingle,
        [](Config &c) { c.setMaxItems(quint64(7)); },
        [](const Config &c) { return limitText(c.maxItems()); });
    QTest::newRow("config max_items 10") << maxItems << QVariant(u"10"_s) << u"10"_s << u"10"_s;
    QTest::newRow("config max_items max") << maxItems << QVariant(u"max"_s) << u"max"_s << u"max"_s;
    // The keyword is compared with its case. "MAX" is neither the keyword nor a number, so it is
    // treated like any other word and removes the limit set before.
    QTest::newRow("config max_items MAX clears")
        << maxItems << QVariant(u"MAX"_s) << u"unset"_s << u"unset"_s;
    QTest::newRow("config max_items word clears")
        << maxItems << QVariant(u"many"_s) << u"unset"_s << u"unset"_s;
    QTest::newRow("config max_items 2^64 - 1")
        << maxItems << QVariant(u"18446744073709551615"_s) << u"18446744073709551615"_s
        << u"18446744073709551615"_s;
    // 18446744073709551615 is the largest quint64. One more no longer parses and clears the limit;
    // it neither wraps to 0 nor stays at the largest value.
    QTest::newRow("config max_items 2^64 clears")
        << maxItems << QVariant(u"18446744073709551616"_s) << u"unset"_s << u"unset"_s;
    // A sign is refused as well: wrapped to unsigned, -1 would have come out as the value of 2^64
    // - 1.
    QTest::newRow("config max_items -1 clears")
        << maxItems << QVariant(u"-1"_s) << u"unset"_s << u"unset"_s;

    // A 32-bit option: 4294967295 is the last value accepted, and 4294967296 clears it where a
    // truncating conversion would have stored 0.
    const auto childrenMax = reader<Config>(
        config, u"pubsub#children_max"_s, Field::TextSingle,
        [](Config &c) { c.setChildNodesMax(7); },
        [](const Config &c) { return text(c.childNodesMax()); });
    QTest::newRow("config children_max 2^32 - 1")
        << childrenMax << QVariant(u"4294967295"_s) << u"4294967295"_s << u"4294967295"_s;
    QTest::newRow("config children_max 2^32 clears")
        << childrenMax << QVariant(u"4294967296"_s) << u"unset"_s << u"unset"_s;
    QTest::newRow("config children_max word clears")
        << childrenMax << QVariant(u"ten"_s) << u"unset"_s << u"unset"_s;

    const auto itemExpire = reader<Config>(
        config, u"pubsub#item_expire"_s, Field::TextSingle, [](Config &c) { c.setItemExpiry(7); },
        [](const Config &c) { return text(c.itemExpiry()); });
    QTest::newRow("config item_expire 604800")
        << itemExpire << QVariant(u"604800"_s) << u"604800"_s << u"604800"_s;

    // The enum is shown by its number, so these rows also pin the order of its values: "authorize"
    // is 3 and "whitelist" is 4. Inserting a value before them changes what the rows expect.
    const auto accessModel = reader<Config>(
        config, u"pubsub#access_model"_s, Field::ListSingle,
        [](Config &c) { c.setAccessModel(Config::AccessModel::Roster); },
        [](const Config &c) {
            return c.accessModel() ? QString::number(int(*c.accessModel())) : u"unset"_s;
        });
    QTest::newRow("config access whitelist")
        << accessModel << QVariant(u"whitelist"_s) << u"4"_s << u"4"_s;
    QTest::newRow("config access authorize")
        << accessModel << QVariant(u"authorize"_s) << u"3"_s << u"3"_s;
    // Names of access models are matched with their case, and a name that doesn't match removes
    // the Roster set before.
    QTest::newRow("config access Whitelist clears")
        << accessModel << QVariant(u"Whitelist"_s) << u"unset"_s << u"unset"_s;

    const auto sendLast = reader<Config>(
        config, u"pubsub#send_last_published_item"_s, Field::ListSingle,
        [](Config &c) { c.setSendLastItem(Config::SendLastItemType::Never); },
        [](const Config &c) {
            return c.sendLastItem() ? QString::number(int(*c.sendLastItem())) : u"unset"_s;
        });
    QTest::newRow("config send_last on_sub_and_presence")
        << sendLast << QVariant(u"on_sub_and_presence"_s) << u"2"_s << u"2"_s;

    // The field is declared as single text on purpose: a boolean option accepts "true", "1" and
    // "0" as text as well as a real boolean, but not "yes".
    const auto persist = reader<Config>(
        config, u"pubsub#persist_items"_s, Field::TextSingle,
        [](Config &c) { c.setPersistItems(true); },
        [](const Config &c) { return text(c.persistItems()); });
    QTest::newRow("config persist text true")
        << persist << QVariant(u"true"_s) << u"true"_s << u"true"_s;
    QTest::newRow("config persist text 1") << persist << QVariant(u"1"_s) << u"true"_s << u"true"_s;
    QTest::newRow("config persist text 0")
        << persist << QVariant(u"0"_s) << u"false"_s << u"false"_s;
    QTest::newRow("config persist text yes clears")
        << persist << QVariant(u"yes"_s) << u"unset"_s << u"unset"_s;
    QTest::newRow("config persist bool false")
        << persist << QVariant(false) << u"false"_s << u"false"_s;

    // The quotes keep an empty title apart from a null one, which prints as null without quotes.
    const auto title = reader<Config>(
        config, u"pubsub#title"_s, Field::TextSingle, [](Config &c) { c.setTitle(u"old"_s); },
        [](const Config &c) {
            return c.title().isNull() ? u"null"_s : u"'"_s + c.title() + u"'"_s;
        });
    QTest::newRow("config title") << title << QVariant(u"Title"_s) << u"'Title'"_s << u"'Title'"_s;
    // A list that is read replaces the old one and is not added to it: the preset address is
    // missing from both results.
    const auto contacts = reader<Config>(
        config, u"pubsub#contact"_s, Field::JidMulti,
        [](Config &c) { c.setContactJids({u"old@example.org"_s}); },
        [](const Config &c) { return c.contactJids().join(u','); });
    QTest::newRow("config contacts")
        << contacts << QVariant(QStringList {u"a@example.org"_s, u"b@example.org"_s})
        << u"a@example.org,b@example.org"_s << u"a@example.org,b@example.org"_s;
    // A single string in a multi-value field is taken as a list of one.
    QTest::newRow("config contacts from text")
        << contacts << QVariant(u"a@example.org"_s) << u"a@example.org"_s << u"a@example.org"_s;

    // Hidden fields and unknown vars are not taken.
    const auto hiddenTitle = reader<Config>(
        config, u"pubsub#title"_s, Field::Hidden, [](Config &) {},
        [](const Config &c) { return c.title(); });
    QTest::newRow("config hidden title")
        << hiddenTitle << QVariant(u"T"_s) << u"refused"_s << u"refused"_s;
    // The var begins with the known "pubsub#title" but goes on after it, so this row would fail if
    // vars were matched by their beginning.
    const auto unknown = reader<Config>(
        config, u"pubsub#title_case"_s, Field::TextSingle, [](Config &) {},
        [](const Config &) { return QString(); });
    QTest::newRow("config unknown var")
        << unknown << QVariant(u"T"_s) << u"refused"_s << u"refused"_s;

    // Meta-data: the maximum number of items is kept on text it cannot read.
    const auto metadataType = u"http://jabber.org/protocol/pubsub#meta-data"_s;
    // Differs from the configuration, where unreadable text clears the limit. Here "many" leaves a
    // fresh object at "unset" and a preset one at 7, so the two columns disagree in the rows
    // marked "kept".
    const auto metaMaxItems = reader<Metadata>(
        metadataType, u"pubsub#max_items"_s, Field::TextSingle,
        [](Metadata &m) { m.setMaxItems(quint64(7)); },
        [](const Metadata &m) { return limitText(m.maxItems()); });
    QTest::newRow("metadata max_items 12")
        << metaMaxItems << QVariant(u"12"_s) << u"12"_s << u"12"_s;
    QTest::newRow("metadata max_items max")
        << metaMaxItems << QVariant(u"max"_s) << u"max"_s << u"max"_s;
    QTest::newRow("metadata max_items word kept")
        << metaMaxItems << QVariant(u"many"_s) << u"unset"_s << u"7"_s;
    QTest::newRow("metadata max_items 2^64 kept")
        << metaMaxItems << QVariant(u"18446744073709551616"_s) << u"unset"_s << u"7"_s;
    QTest::newRow("metadata max_items 2^64 - 1")
        << metaMaxItems << QVariant(u"18446744073709551615"_s) << u"18446744073709551615"_s
        << u"18446744073709551615"_s;

    // A 64-bit count: 4294967296 is read in full, while the 32-bit children_max and
    // digest_frequency give up at this value. A word still clears it, although max_items of the
    // same form is kept.
    const auto subscribers = reader<Metadata>(
        metadataType, u"pubsub#num_subscribers"_s, Field::TextSingle,
        [](Metadata &m) { m.setNumberOfSubscribers(7); },
        [](const Metadata &m) { return text(m.numberOfSubscribers()); });
    QTest::newRow("metadata subscribers above 2^32")
        << subscribers << QVariant(u"4294967296"_s) << u"4294967296"_s << u"4294967296"_s;
    QTest::newRow("metadata subscribers word clears")
        << subscribers << QVariant(u"some"_s) << u"unset"_s << u"unset"_s;

    const auto metaAccess = reader<Metadata>(
        metadataType, u"pubsub#access_model"_s, Field::ListSingle,
        [](Metadata &m) { m.setAccessModel(Config::AccessModel::Open); },
        [](const Metadata &m) {
            return m.accessModel() ? QString::number(int(*m.accessModel())) : u"unset"_s;
        });
    QTest::newRow("metadata access authorize")
        << metaAccess << QVariant(u"authorize"_s) << u"3"_s << u"3"_s;
    QTest::newRow("metadata access word clears")
        << metaAccess << QVariant(u"friends"_s) << u"unset"_s << u"unset"_s;

    // The preset is the current time, which no expected result can contain; a date that cannot be
    // read must replace it with an invalid one.
    const auto created = reader<Metadata>(
        metadataType, u"pubsub#creation_date"_s, Field::TextSingle,
        [](Metadata &m) { m.setCreationDate(QDateTime::currentDateTimeUtc()); },
        [](const Metadata &m) {
            return m.creationDate().isValid() ? m.creationDate().toString(Qt::ISODate) : u"unset"_s;
        });
    // Two hours are subtracted to reach UTC: 09:08:09+02:00 becomes 07:08:09Z. The expiry of the
    // subscribe options, further down, is not converted when read.
    QTest::newRow("metadata creation date with offset in UTC")
        << created << QVariant(u"2024-05-06T09:08:09+02:00"_s) << u"2024-05-06T07:08:09Z"_s
        << u"2024-05-06T07:08:09Z"_s;
    QTest::newRow("metadata creation date word clears")
        << created << QVariant(u"yesterday"_s) << u"unset"_s << u"unset"_s;

    // Subscribe options.
    const auto optionsType = u"http://jabber.org/protocol/pubsub#subscribe_options"_s;
    // Held in 32 bits like children_max: the largest value is read exactly, and the next one
    // clears the option and does not start again at 0.
    const auto frequency = reader<Options>(
        optionsType, u"pubsub#digest_frequency"_s, Field::TextSingle,
        [](Options &o) { o.setDigestFrequencyMs(7); },
        [](const Options &o) { return text(o.digestFrequencyMs()); });
    QTest::newRow("options digest frequency 2^32 - 1")
        << frequency << QVariant(u"4294967295"_s) << u"4294967295"_s << u"4294967295"_s;
    QTest::newRow("options digest frequency 2^32 clears")
        << frequency << QVariant(u"4294967296"_s) << u"unset"_s << u"unset"_s;

    // The number shown is that of the enum and not the text on the wire: "1" is the first value
    // and prints 0, "all" is the second and prints 1. "2" is a legible number but names no depth,
    // so it clears the option.
    const auto depth = reader<Options>(
        optionsType, u"pubsub#subscription_depth"_s, Field::ListSingle,
        [](Options &o) { o.setSubscriptionDepth(Options::SubscriptionDepth::All); },
        [](const Options &o) {
            return o.subscriptionDepth() ? QString::number(int(*o.subscriptionDepth()))
                                         : u"unset"_s;
        });
    QTest::newRow("options depth 1") << depth << QVariant(u"1"_s) << u"0"_s << u"0"_s;
    QTest::newRow("options depth all") << depth << QVariant(u"all"_s) << u"1"_s << u"1"_s;
    QTest::newRow("options depth 2 clears")
        << depth << QVariant(u"2"_s) << u"unset"_s << u"unset"_s;

    // The rules are a set of flags shown as their sum. Three words give 20, that is 16 + 4, so two
    // flags are set: "busy" is none of the five states and is passed over without spoiling the
    // others.
    const auto rules = reader<Options>(
        optionsType, u"pubsub#show-values"_s, Field::ListMulti,
        [](Options &o) { o.setNotificationRules(Options::PresenceState::Online); },
        [](const Options &o) { return QString::number(int(o.notificationRules())); });
    QTest::newRow("options show-values xa busy chat")
        << rules << QVariant(QStringList {u"xa"_s, u"busy"_s, u"chat"_s}) << u"20"_s << u"20"_s;
    // An empty list is a value in its own right: it removes the Online flag set before and leaves
    // 0.
    QTest::newRow("options show-values none clears")
        << rules << QVariant(QStringList {}) << u"0"_s << u"0"_s;

    // Qt::ISODate prints whole seconds, so the half second of the value below does not show in the
    // text even if it is held.
    const auto expire = reader<Options>(
        optionsType, u"pubsub#expire"_s, Field::TextSingle,
        [](Options &o) { o.setExpire(QDateTime::currentDateTimeUtc()); },
        [](const Options &o) {
            return o.expire().isValid() ? o.expire().toString(Qt::ISODate) : u"unset"_s;
        });
    // The offset is part of the expected text: +02:00 stays as it was sent. Only writing converts
    // it to UTC, as subscribeOptionsWriting() shows.
    QTest::newRow("options expire keeps its offset")
        << expire << QVariant(u"2024-05-06T09:08:09.5+02:00"_s) << u"2024-05-06T09:08:09+02:00"_s
        << u"2024-05-06T09:08:09+02:00"_s;
    QTest::newRow("options expire word clears")
        << expire << QVariant(u"never"_s) << u"unset"_s << u"unset"_s;

    // Subscription authorization reads any form, and takes no hidden node.
    const auto node = reader<KorviPubSubSubAuthorization>(
        NodeConfigType, u"pubsub#node"_s, Field::TextSingle,
        [](KorviPubSubSubAuthorization &a) { a.setNode(u"old"_s); },
        [](const KorviPubSubSubAuthorization &a) { return a.node(); });
    QTest::newRow("authorization node") << node << QVariant(u"n"_s) << u"n"_s << u"n"_s;
    const auto hiddenNode = reader<KorviPubSubSubAuthorization>(
        NodeConfigType, u"pubsub#node"_s, Field::Hidden, [](KorviPubSubSubAuthorization &) {},
        [](const KorviPubSubSubAuthorization &a) { return a.node(); });
    QTest::newRow("authorization hidden node")
        << hiddenNode << QVariant(u"n"_s) << u"refused"_s << u"refused"_s;
    // The preset is true, so the "false" in the second run must come from the field. It also has
    // to differ from "unset", since a refusal and a missing answer are not the same thing.
    const auto allow = reader<KorviPubSubSubAuthorization>(
        NodeConfigType, u"pubsub#allow"_s, Field::Boolean,
        [](KorviPubSubSubAuthorization &a) { a.setAllowSubscription(true); },
        [](const KorviPubSubSubAuthorization &a) { return text(a.allowSubscription()); });
    QTest::newRow("authorization allow false")
        << allow << QVariant(false) << u"false"_s << u"false"_s;
}

void tst_PubSubForms::reading()
{
    QFETCH(Reader, read);
    QFETCH(QVariant, value);
    QFETCH(QString, fresh);
    QFETCH(QString, preset);

    // The two calls are independent: the reader makes a new object each time, and the second call
    // sets the option before reading.
    QCOMPARE(read(value, false), fresh);
    QCOMPARE(read(value, true), preset);
}

void tst_PubSubForms::fullConfiguration()
{
    // Every option set comes out in the fixed order after FORM_TYPE, with its field type.
    Config config;
    // The names differ between the interface and the wire: Allowlist is written as "whitelist",
    // and so is the child association list below.
    config.setAccessModel(Config::AccessModel::Allowlist);
    config.setBodyXslt(u"body.xsl"_s);
    config.setChildAssociationPolicy(Config::ChildAssociationPolicy::Owners);
    config.setChildAssociationAllowlist({u"a@example.org"_s});
    config.setChildNodes({u"c1"_s, u"c2"_s});
    config.setChildNodesMax(4294967295u);
    config.setCollections({u"col"_s});
    config.setContactJids({u"c@example.org"_s});
    config.setDataFormXslt(u"form.xsl"_s);
    config.setNotificationsEnabled(true);
    config.setIncludePayloads(false);
    // An empty string that is not null, so the option counts as set and the field is written with
    // an empty value. A null string would have left it out and shifted the fields after it.
    config.setDescription(QString(u""_s));
    config.setItemExpiry(60);
    config.setNotificationItemPublisher(Config::ItemPublisher::Publisher);
    config.setLanguage(u"en"_s);
    // Picks the "max" alternative of the limit, which is written as a word, while a number is
    // written in digits.
    config.setMaxItems(Config::Max {});
    config.setMaxPayloadSize(1024);
    config.setNodeType(Config::NodeType::Collection);
    config.setNotificationType(Config::NotificationType::Headline);
    config.setConfigNotificationsEnabled(true);
    config.setDeleteNotificationsEnabled(false);
    config.setRetractNotificationsEnabled(true);
    config.setSubNotificationsEnabled(false);
    config.setPersistItems(true);
    config.setPresenceBasedNotifications(false);
    config.setPublishModel(Config::PublishModel::Subscribers);
    config.setPurgeWhenOffline(true);
    config.setAllowedRosterGroups({u"Friends"_s, u"Family"_s});
    config.setSendLastItem(Config::SendLastItemType::OnSub);
    config.setTemporarySubscriptions(false);
    config.setAllowSubscriptions(true);
    config.setTitle(u"Title"_s);
    config.setPayloadType(u"urn:example:payload"_s);

    // The order is the writer's own and not quite alphabetical: "children" follows the two
    // association fields, and "tempsub" comes before "subscribe". The list of types further down
    // runs parallel to it, so an option added to the writer needs an entry at the same position in
    // both.
    const QStringList expected = {
        u"pubsub#access_model=whitelist"_s,
        u"pubsub#body_xslt=body.xsl"_s,
        u"pubsub#children_association_policy=owners"_s,
        u"pubsub#children_association_whitelist=a@example.org"_s,
        u"pubsub#children=c1,c2"_s,
        u"pubsub#children_max=4294967295"_s,
        u"pubsub#collection=col"_s,
        u"pubsub#contact=c@example.org"_s,
        u"pubsub#dataform_xslt=form.xsl"_s,
        u"pubsub#deliver_notifications=true"_s,
        u"pubsub#deliver_payloads=false"_s,
        u"pubsub#description="_s,
        u"pubsub#item_expire=60"_s,
        u"pubsub#itemreply=publisher"_s,
        u"pubsub#language=en"_s,
        u"pubsub#max_items=max"_s,
        u"pubsub#max_payload_size=1024"_s,
        u"pubsub#node_type=collection"_s,
        u"pubsub#notification_type=headline"_s,
        u"pubsub#notify_config=true"_s,
        u"pubsub#notify_delete=false"_s,
        u"pubsub#notify_retract=true"_s,
        u"pubsub#notify_sub=false"_s,
        u"pubsub#persist_items=true"_s,
        u"pubsub#presence_based_delivery=false"_s,
        u"pubsub#publish_model=subscribers"_s,
        u"pubsub#purge_offline=true"_s,
        u"pubsub#roster_groups_allowed=Friends,Family"_s,
        u"pubsub#send_last_published_item=on_sub"_s,
        u"pubsub#tempsub=false"_s,
        u"pubsub#subscribe=true"_s,
        u"pubsub#title=Title"_s,
        u"pubsub#type=urn:example:payload"_s,
    };
    // Compares the whole list, so a missing field, an extra one or two that changed places all
    // fail here.
    QCOMPARE(written(config, NodeConfigType), expected);

    const auto form = config.toDataForm();
    QCOMPARE(form.type(), KorviDataForm::Form);
    // One type for each entry of the expected list, in the same order. Text lists such as the
    // children are TextMulti, while the contacts are JidMulti and the roster groups ListMulti.
    const QList<Field::Type> types = {
        Field::ListSingle, Field::TextSingle, Field::ListSingle, Field::TextMulti,
        Field::TextMulti,  Field::TextSingle, Field::TextMulti,  Field::JidMulti,
        Field::TextSingle, Field::Boolean,    Field::Boolean,    Field::TextSingle,
        Field::TextSingle, Field::ListSingle, Field::TextSingle, Field::TextSingle,
        Field::TextSingle, Field::ListSingle, Field::ListSingle, Field::Boolean,
        Field::Boolean,    Field::Boolean,    Field::Boolean,    Field::Boolean,
        Field::Boolean,    Field::ListSingle, Field::Boolean,    Field::ListMulti,
        Field::ListSingle, Field::Boolean,    Field::Boolean,    Field::TextSingle,
        Field::TextSingle,
    };
    // 33 types plus FORM_TYPE make 34 fields. The size is checked first, because the loop below
    // indexes the fields by the length of the other list.
    QCOMPARE(form.constFields().size(), types.size() + 1);
    for (qsizetype i = 0; i < types.size(); ++i) {
        QCOMPARE(form.constFields()[i + 1].type(), types[i]);
    }

    // Read back, the same configuration; as publish options, the same fields under their type.
    const auto reread = Config::fromDataForm(form);
    QVERIFY(reread);
    QVERIFY(reread->unknownFields().isEmpty());
    QCOMPARE(written(*reread, NodeConfigType), expected);

    KorviPubSubPublishOptions options;
    // Fills the options from a form of another type, which works because the base function doesn't
    // compare types. Writing then puts the options' own type in front of the same fields.
    KorviDataFormBase::fromDataForm(form, options);
    QCOMPARE(written(options, u"http://jabber.org/protocol/pubsub#publish-options"_s), expected);

    // A copy is independent once written to.
    auto copy = config;
    copy.setTitle(u"Other"_s);
    QCOMPARE(config.title(), u"Title"_s);
}

void tst_PubSubForms::defaults()
{
    // A default object writes only its FORM_TYPE.
    QCOMPARE(written(Config(), NodeConfigType), QStringList());
    QCOMPARE(written(KorviPubSubPublishOptions(),
                     u"http://jabber.org/protocol/pubsub#publish-options"_s),
             QStringList());
    QCOMPARE(written(Options(), u"http://jabber.org/protocol/pubsub#subscribe_options"_s),
             QStringList());
    QCOMPARE(written(KorviPubSubSubAuthorization(),
                     u"http://jabber.org/protocol/pubsub#subscribe_authorization"_s),
             QStringList());
    // The type written ends in "metadata" without a hyphen, while the rows in reading_data() use
    // the hyphenated one that is also read.
    QCOMPARE(written(Metadata(), u"http://jabber.org/protocol/pubsub#metadata"_s), QStringList());

    // The maximum number of items: a number, "max", or nothing.
    Config config;
    config.setMaxItems(quint64(10));
    QCOMPARE(written(config, NodeConfigType), QStringList {u"pubsub#max_items=10"_s});
    // Takes back the number set above. The field has to vanish completely and not remain with an
    // empty value.
    config.setMaxItems(Config::Unset {});
    QCOMPARE(written(config, NodeConfigType), QStringList());

    // A null title writes nothing, an empty one an empty value.
    config.setTitle(QString());
    // The limit was reset above, so an empty list here depends on the title alone.
    QCOMPARE(written(config, NodeConfigType), QStringList());
    config.setTitle(u""_s);
    QCOMPARE(written(config, NodeConfigType), QStringList {u"pubsub#title="_s});
}

void tst_PubSubForms::formTypes()
{
    // A title is understood by the configuration and by the meta-data, so a form of either kind
    // that is accepted can be shown to have been read and not merely let through.
    const Field title(Field::TextSingle, u"pubsub#title"_s, u"T"_s);
    const auto withType = [&](const QString &type) { return formWith(type, title); };
    const auto config = withType(NodeConfigType);
    const auto publishOptions = withType(u"http://jabber.org/protocol/pubsub#publish-options"_s);
    const auto subscribeOptions
        = withType(u"http://jabber.org/protocol/pubsub#subscribe_options"_s);
    const auto metadata = withType(u"http://jabber.org/protocol/pubsub#metadata"_s);
    const auto metaData = withType(u"http://jabber.org/protocol/pubsub#meta-data"_s);
    // Has no FORM_TYPE at all. The configuration and the subscribe options must refuse it just as
    // they refuse a wrong type.
    const KorviDataForm untyped(KorviDataForm::Form, {title});

    QVERIFY(Config::fromDataForm(config));
    QCOMPARE(Config::fromDataForm(config)->title(), u"T"_s);
    QVERIFY(!Config::fromDataForm(publishOptions));
    QVERIFY(!Config::fromDataForm(untyped));
    // The type ends in a space: it is compared exactly and not trimmed first.
    QVERIFY(!Config::fromDataForm(withType(u"http://jabber.org/protocol/pubsub#node_config "_s)));

    QVERIFY(Options::fromDataForm(subscribeOptions));
    QVERIFY(!Options::fromDataForm(config));
    QVERIFY(!Options::fromDataForm(untyped));

    // Both meta-data types are read, the one this library writes and the one services send.
    QCOMPARE(Metadata::fromDataForm(metadata)->title(), u"T"_s);
    QCOMPARE(Metadata::fromDataForm(metaData)->title(), u"T"_s);
    QVERIFY(!Metadata::fromDataForm(config));
    QCOMPARE(Metadata().formType(), u"http://jabber.org/protocol/pubsub#metadata"_s);
    // The base reads the common vars of any form and keeps the rest.
    KorviDataForm configForm = config;
    configForm.appendField(Field(Field::TextSingle, u"pubsub#persist_items"_s, u"1"_s));
    Metadata fromConfig;
    // The overload with a target does not insist on a meta-data form, so it succeeds where the one
    // returning an optional has just refused a configuration.
    QVERIFY(Metadata::fromDataForm(configForm, fromConfig));
    QCOMPARE(fromConfig.title(), u"T"_s);
    // The title is shared by both kinds of form; "persist_items" has no place in the meta-data and
    // is the one field left over.
    QCOMPARE(fromConfig.unknownFields().size(), 1);

    // The authorization reads any form: a node configuration gives nothing set, and its fields
    // but FORM_TYPE among the unknown ones.
    const auto authorization = KorviPubSubSubAuthorization::fromDataForm(configForm);
    QVERIFY(authorization);
    QVERIFY(!authorization->allowSubscription());
    QVERIFY(authorization->node().isNull());
    // The title and "persist_items": an authorization knows neither of them.
    QCOMPARE(authorization->unknownFields().size(), 2);
}

void tst_PubSubForms::fieldRules()
{
    // Unknown and hidden fields are kept but never written back.
    auto form = formWith(NodeConfigType, Field(Field::TextSingle, u"pubsub#unknown"_s, u"x"_s));
    // Comes before the visible title and has the same var. It must neither supply the title nor
    // keep the later field from doing so.
    form.appendField(Field(Field::Hidden, u"pubsub#title"_s, u"hidden"_s));
    form.appendField(Field(Field::TextSingle, u"pubsub#title"_s, u"shown"_s));
    const auto config = Config::fromDataForm(form);
    QVERIFY(config);
    QCOMPARE(config->title(), u"shown"_s);
    // The unknown var and the hidden title. Both stay available to the caller, yet neither shows
    // up in the written form below.
    QCOMPARE(config->unknownFields().size(), 2);
    QCOMPARE(written(*config, NodeConfigType), QStringList {u"pubsub#title=shown"_s});
}

void tst_PubSubForms::subscribeOptionsWriting()
{
    Options options;
    options.setNotificationsEnabled(true);
    options.setDigestsEnabled(false);
    options.setDigestFrequencyMs(2000);
    // An offset of 7200 seconds is two hours, so 09:08:09.5 is written as 07:08:09Z: converted to
    // UTC and without the half second.
    options.setExpire(QDateTime(QDate(2024, 5, 6), QTime(9, 8, 9, 500), QTimeZone(7200)));
    options.setBodyIncluded(true);
    // Set as Online and Away but written as "away,online", since the writer goes through the
    // states in an order of its own.
    options.setNotificationRules(Options::PresenceState::Online | Options::PresenceState::Away);
    options.setSubscriptionType(Options::SubscriptionType::Nodes);
    options.setSubscriptionDepth(Options::SubscriptionDepth::One);
    const auto type = u"http://jabber.org/protocol/pubsub#subscribe_options"_s;
    // The list stands in parentheses because the preprocessor would otherwise take the commas
    // between its braces for further macro arguments.
    QCOMPARE(
        written(options, type),
        (QStringList {u"pubsub#deliver=true"_s, u"pubsub#digest=false"_s,
                      u"pubsub#digest_frequency=2000"_s, u"pubsub#expire=2024-05-06T07:08:09Z"_s,
                      u"pubsub#include_body=true"_s, u"pubsub#show-values=away,online"_s,
                      u"pubsub#subscription_type=nodes"_s, u"pubsub#subscription_depth=1"_s}));
    const auto form = options.toDataForm();
    // FORM_TYPE has index 0, so the sixth option, the list of presence states, is at 6.
    QCOMPARE(form.constFields()[6].type(), Field::ListMulti);

    // All five flags come out in the wire order; an invalid expiry writes nothing.
    options = Options();
    // 0xff sets more bits than there are states. The five known ones are written by name, and the
    // surplus bits produce nothing.
    options.setNotificationRules(Options::PresenceStates(0xff));
    options.setExpire(QDateTime::fromString(u"never"_s, Qt::ISODate));
    QCOMPARE(written(options, type), QStringList {u"pubsub#show-values=away,chat,dnd,online,xa"_s});
}

void tst_PubSubForms::authorizationWriting()
{
    // A service's request from the seed inputs: the hidden subscription id is not taken.
    QFile seed(KorviTest::dataPath(u"pubsub/seed-subscription-authorization.xml"_s));
    QVERIFY(seed.open(QIODevice::ReadOnly));
    KorviDataForm request;
    // The data form is the first child element of the seed's root, and parse() is given that
    // element, not the root.
    request.parse(KorviTest::xmlToDom(QString::fromUtf8(seed.readAll())).firstChildElement());
    const auto asked = KorviPubSubSubAuthorization::fromDataForm(request);
    QCOMPARE(asked->node(), u"korvi-fixtures"_s);
    QCOMPARE(asked->subscriberJid(), u"bob@localhost"_s);
    // The option is an optional, and an empty one does not equal false. The comparison therefore
    // also proves that the request contained the field.
    QCOMPARE(asked->allowSubscription(), false);
    QVERIFY(asked->subid().isNull());
    // The subscription id arrives in a hidden field, so it is kept here and subid() stays null.
    QCOMPARE(asked->unknownFields().size(), 1);

    KorviPubSubSubAuthorization authorization;
    // A refusal must reach the service, so a false that was set is written, whereas the untouched
    // object in defaults() writes no "allow" field.
    authorization.setAllowSubscription(false);
    const auto type = u"http://jabber.org/protocol/pubsub#subscribe_authorization"_s;
    QCOMPARE(written(authorization, type), QStringList {u"pubsub#allow=false"_s});
    QCOMPARE(authorization.toDataForm().constFields()[1].type(), Field::Boolean);

    authorization.setSubscriberJid(u"s@example.org"_s);
    authorization.setNode(u"n"_s);
    // Empty but not null, so it is written as a field with an empty value, as the title is in
    // defaults().
    authorization.setSubid(u""_s);
    QCOMPARE(written(authorization, type),
             (QStringList {u"pubsub#allow=false"_s, u"pubsub#node=n"_s, u"pubsub#subid="_s,
                           u"pubsub#subscriber_jid=s@example.org"_s}));
    // Counted with FORM_TYPE at 0: allow, node and subid come first, then the JID at 4, with a
    // field type for a single address and not plain text.
    QCOMPARE(authorization.toDataForm().constFields()[4].type(), Field::JidSingle);
}

void tst_PubSubForms::metadataWriting()
{
    Metadata metadata;
    metadata.setContactJids({u"c@example.org"_s});
    // Two hours ahead of UTC, so 09:08:09 is written as 07:08:09Z.
    metadata.setCreationDate(QDateTime(QDate(2024, 5, 6), QTime(9, 8, 9), QTimeZone(7200)));
    metadata.setCreatorJid(u"creator@example.org"_s);
    metadata.setDescription(u""_s);
    metadata.setLanguage(u"en"_s);
    metadata.setAccessModel(Config::AccessModel::Presence);
    metadata.setPublishModel(Config::PublishModel::Open);
    // 2^40, or 1099511627776, does not fit in 32 bits, so a narrower step on the way out or back
    // in would change it. The cast comes first because shifting a plain int this far is undefined.
    metadata.setNumberOfSubscribers(quint64(1) << 40);
    metadata.setOwnerJids({u"o1@example.org"_s, u"o2@example.org"_s});
    metadata.setPublisherJids({u"p@example.org"_s});
    metadata.setTitle(u"Title"_s);
    metadata.setType(u"urn:example:payload"_s);
    metadata.setMaxItems(quint64(12));

    // Again the writer's order: max_items comes last, although it is found among the other options
    // in the configuration.
    const QStringList expected = {
        u"pubsub#contact=c@example.org"_s,
        u"pubsub#creation_date=2024-05-06T07:08:09Z"_s,
        u"pubsub#creator=creator@example.org"_s,
        u"pubsub#description="_s,
        u"pubsub#language=en"_s,
        u"pubsub#access_model=presence"_s,
        u"pubsub#publish_model=open"_s,
        u"pubsub#num_subscribers=1099511627776"_s,
        u"pubsub#owner=o1@example.org,o2@example.org"_s,
        u"pubsub#publisher=p@example.org"_s,
        u"pubsub#title=Title"_s,
        u"pubsub#type=urn:example:payload"_s,
        u"pubsub#max_items=12"_s,
    };
    const auto type = u"http://jabber.org/protocol/pubsub#metadata"_s;
    QCOMPARE(written(metadata, type), expected);
    const auto form = metadata.toDataForm();
    // Index 1 is the contact list and index 3 the creator, after FORM_TYPE at 0. Several addresses
    // and a single one have different field types.
    QCOMPARE(form.constFields()[1].type(), Field::JidMulti);
    QCOMPARE(form.constFields()[3].type(), Field::JidSingle);

    const auto reread = Metadata::fromDataForm(form);
    QVERIFY(reread);
    QCOMPARE(written(*reread, type), expected);
    // Comparing the written text does not show how the date is held after reading, and QDateTime's
    // equality ignores the offset, so the time specification is checked on its own.
    QCOMPARE(reread->creationDate().timeSpec(), Qt::UTC);

    metadata.setMaxItems(Metadata::Max {});
    // Looks for the one field alone, because the others were compared above and are still set.
    QVERIFY(written(metadata, type).contains(u"pubsub#max_items=max"_s));
}

QTEST_GUILESS_MAIN(tst_PubSubForms)
#include "tst_pubsubforms.moc"
