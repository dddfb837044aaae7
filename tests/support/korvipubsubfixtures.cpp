// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvipubsubfixtures.h"

#include "korvipubsubevent.h"
#include "korvipubsubiqbase.h"
#include "korvipubsubmetadata.h"
#include "korvipubsubnodeconfig.h"
#include "korvipubsubsubscribeoptions.h"

#include <QDomDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::PubSubIq;
using QueryType = Korvi::Private::PubSubIqBase::QueryType;

namespace KorviTest {

namespace {

// Returns a null element if the file cannot be read or parsed, which checkPubSubFixture() reports
// with the fixture's name. Namespace processing is switched on because the same local name means
// different things in different XMPP namespaces.
QDomElement readElement(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QDomDocument document;
    if (!document.setContent(&file, true)) {
        return {};
    }
    return document.documentElement();
}

// A form value as slixmpp reads it without conversion: a boolean "1" or "true" is true, one
// without a value false (the default of XEP-0004); other values are their text ("" for none).
QString canonical(const QJsonObject &field)
{
    const auto value = field[u"value"];
    // Booleans are handled first so that both spellings, "1" and "true", compare equal to what
    // text() returns. A missing value reads as an empty string and so ends up as "false".
    if (field[u"type"].toString() == u"boolean") {
        return value.toString() == u"1" || value.toString() == u"true" ? u"true"_s : u"false"_s;
    }
    // A field with several values is joined by line breaks: "a" and "b" become one text of two
    // lines.
    if (value.isArray()) {
        QStringList values;
        for (const auto &entry : value.toArray()) {
            values.append(entry.toString());
        }
        return values.join(u'\n');
    }
    return value.toString();
}

// Keeps three states apart. canonical() never returns "unset" for a boolean field, so a boolean
// that Korvi left unread fails the comparison instead of passing as false.
QString text(std::optional<bool> value)
{
    return value ? (*value ? u"true"_s : u"false"_s) : u"unset"_s;
}

// Takes a variant whose quint64 alternative is a number and whose alternative at index 2 stands
// for "max"; 25 gives "25", and any other state gives "unset". An optional bool still goes to the
// overload above, as a non-template function wins an equal match.
template<typename Limit> QString text(const Limit &limit)
{
    if (const auto number = std::get_if<quint64>(&limit)) {
        return QString::number(*number);
    }
    return limit.index() == 2 ? u"max"_s : u"unset"_s;
}

// The wire word of a read enumerator, through the same form written back.
template<typename Form> QString writtenValue(const Form &form, const QString &var)
{
    // Going through toDataForm() spares the tests a second table of enumerators and their words,
    // and it checks writing along with reading. A var that the form does not write gives "unset",
    // which then differs from the expected word.
    const auto written = form.toDataForm();
    for (const auto &field : written.constFields()) {
        if (field.key() == var) {
            return field.value().toString();
        }
    }
    return u"unset"_s;
}

using Reader = std::function<QString(const KorviPubSubNodeConfig &)>;

// Korvi's typed value of every var of the node configuration that Prosody sends.
const QMap<QString, Reader> &nodeConfigReaders()
{
    // The table is built on the first call and shared afterwards. Its size also serves as the
    // expected field count in checkNodeConfig(), so an entry may only be added or removed together
    // with the fixtures' fields.
    static const QMap<QString, Reader> readers {
        {u"pubsub#title"_s, [](const auto &c) { return c.title(); }},
        {u"pubsub#description"_s, [](const auto &c) { return c.description(); }},
        {u"pubsub#type"_s, [](const auto &c) { return c.payloadType(); }},
        {u"pubsub#max_items"_s, [](const auto &c) { return text(c.maxItems()); }},
        {u"pubsub#persist_items"_s, [](const auto &c) { return text(c.persistItems()); }},
        {u"pubsub#deliver_notifications"_s,
         [](const auto &c) { return text(c.notificationsEnabled()); }},
        {u"pubsub#deliver_payloads"_s, [](const auto &c) { return text(c.includePayloads()); }},
        {u"pubsub#notify_delete"_s,
         [](const auto &c) { return text(c.deleteNotificationsEnabled()); }},
        {u"pubsub#notify_retract"_s,
         [](const auto &c) { return text(c.retractNotificationsEnabled()); }},
        {u"pubsub#access_model"_s,
         [](const auto &c) { return writtenValue(c, u"pubsub#access_model"_s); }},
        {u"pubsub#publish_model"_s,
         [](const auto &c) { return writtenValue(c, u"pubsub#publish_model"_s); }},
        {u"pubsub#send_last_published_item"_s,
         [](const auto &c) { return writtenValue(c, u"pubsub#send_last_published_item"_s); }},
        {u"pubsub#notification_type"_s,
         [](const auto &c) { return writtenValue(c, u"pubsub#notification_type"_s); }},
    };
    return readers;
}

// Compares a form as Korvi reads it with the recorded reading, field by field as text. A failing
// Qt Test macro returns only from the function it stands in, so the failure is recorded here while
// the caller carries on.
void checkNodeConfig(const KorviDataForm &form, const QJsonObject &reading)
{
    const auto config = KorviPubSubNodeConfig::fromDataForm(form);
    QVERIFY(config);
    QVERIFY(config->unknownFields().isEmpty());
    const auto fields = reading[u"fields"].toArray();
    // The one extra field is FORM_TYPE, which has no reader: 13 readers mean 14 fields. The count
    // catches a field missing from the reading, which the loop alone would not notice.
    QCOMPARE(fields.size(), nodeConfigReaders().size() + 1);
    for (const auto &entry : fields) {
        const auto field = entry.toObject();
        const auto var = field[u"var"].toString();
        if (var == u"FORM_TYPE") {
            continue;
        }
        // This has to come before the lookup below. For an unknown var the lookup would give an
        // empty function, and calling that throws an exception.
        QVERIFY2(nodeConfigReaders().contains(var), qPrintable(var));
        QCOMPARE(nodeConfigReaders()[var](*config), canonical(field));
    }
}

void checkItems(const QList<KorviPubSubBaseItem> &items, const QJsonArray &reading)
{
    // Comparing the sizes first keeps the indexing below in range. Items are matched by position,
    // so their order counts as well.
    QCOMPARE(items.size(), reading.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        const auto item = reading[i].toObject();
        QCOMPARE(items[i].id(), item[u"id"].toString());
        QCOMPARE(items[i].publisher(), item[u"publisher"].toString());
    }
}

template<typename Check>
void withIq(const QDomElement &element, Check check, bool recognised = true)
{
    // recognised is the answer expected from the recogniser, not a switch: the element is parsed
    // either way. This allows a reply that isPubSubIq() turns down to have its contents checked
    // all the same.
    QCOMPARE(Korvi::Private::PubSubIqBase::isPubSubIq(element), recognised);
    PubSubIq<> iq;
    iq.parse(element);
    QCOMPARE(iq.type(), KorviIq::Result);
    check(iq);
}

// The kind of event is taken from the reading, and Korvi's own event type has to agree with it. An
// unlisted kind fails instead of being skipped.
void checkEvent(const QDomElement &element, const QJsonObject &reading)
{
    QVERIFY(KorviPubSubEvent<>::isPubSubEvent(element));
    KorviPubSubEvent<> event;
    event.parse(element);
    QCOMPARE(event.from(), reading[u"from"].toString());
    QCOMPARE(event.node(), reading[u"node"].toString());
    QVERIFY(event.extensions().isEmpty());
    const auto kind = reading[u"element"].toString();
    if (kind == u"items") {
        // Published and retracted items both arrive inside an items element, so the kind alone
        // does not tell them apart. If the reading has any retracts, a Retract event is expected
        // and only the ids are compared; otherwise the items are.
        const auto retracts = reading[u"retracts"].toArray();
        if (retracts.isEmpty()) {
            QCOMPARE(event.eventType(), KorviPubSubEventBase::EventType::Items);
            checkItems(event.items(), reading[u"items"].toArray());
        } else {
            QCOMPARE(event.eventType(), KorviPubSubEventBase::EventType::Retract);
            QCOMPARE(event.retractIds().size(), retracts.size());
            for (qsizetype i = 0; i < retracts.size(); ++i) {
                QCOMPARE(event.retractIds()[i], retracts[i].toString());
            }
        }
    } else if (kind == u"purge") {
        QCOMPARE(event.eventType(), KorviPubSubEventBase::EventType::Purge);
    } else if (kind == u"delete") {
        QCOMPARE(event.eventType(), KorviPubSubEventBase::EventType::Delete);
        // This serves deletions with and without a redirect. Without one, the reading yields an
        // empty string and the event's URI has to be empty too.
        QCOMPARE(event.redirectUri(), reading[u"redirect"].toString());
    } else if (kind == u"configuration") {
        QCOMPARE(event.eventType(), KorviPubSubEventBase::EventType::Configuration);
        QVERIFY(event.configurationForm());
        // A configuration event carries a form of type Result, while the reply checked for
        // configure-form.xml carries one of type Form. The fields are compared in the same way for
        // both.
        QCOMPARE(event.configurationForm()->type(), KorviDataForm::Result);
        checkNodeConfig(*event.configurationForm(), reading[u"form"].toObject());
    } else {
        QFAIL(qPrintable(u"unexpected event "_s + kind));
    }
}

} // namespace

// These names are what checkPubSubFixture() dispatches on. A new fixture whose root is not a
// message needs a branch of its own there, or the check ends in its final QFAIL.
QStringList pubSubFixtureNames()
{
    return {
        u"configure-form.xml"_s,      u"create-instant.xml"_s,        u"event-configuration.xml"_s,
        u"event-delete.xml"_s,        u"event-delete-redirect.xml"_s, u"event-items.xml"_s,
        u"event-purge.xml"_s,         u"event-retract.xml"_s,         u"items-result.xml"_s,
        u"node-metadata.xml"_s,       u"options-form.xml"_s,          u"owner-affiliations.xml"_s,
        u"owner-subscriptions.xml"_s, u"pep-event-items.xml"_s,       u"pep-items-result.xml"_s,
        u"subscribe-result.xml"_s,
    };
}

// A file that is missing or is not valid JSON gives an empty object. Readings looked up in it are
// empty too, and checkPubSubFixture() rejects an empty reading.
QJsonObject pubSubFixtureReadings(const QString &directory)
{
    QFile file(directory + u"/slixmpp-readings.json"_s);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

void checkPubSubFixture(const QString &directory, const QString &name, const QJsonObject &reading)
{
    const auto element = readElement(directory + u'/' + name);
    QVERIFY2(!element.isNull(), qPrintable(name));
    QVERIFY2(!reading.isEmpty(), qPrintable(name));

    // Messages are told apart by their content in checkEvent(). The remaining fixtures are chosen
    // by file name, since each reply calls for different checks.
    if (element.tagName() == u"message") {
        checkEvent(element, reading);
    } else if (name == u"create-instant.xml") {
        withIq(element, [&](const PubSubIq<> &iq) {
            QCOMPARE(iq.queryType(), QueryType::Create);
            QCOMPARE(iq.queryNode(), reading[u"node"].toString());
            // In an instant node request the server makes up the node name. Without this line, a
            // name missing on both sides would compare as equal.
            QVERIFY(!iq.queryNode().isEmpty());
        });
    } else if (name == u"configure-form.xml") {
        withIq(element, [&](const PubSubIq<> &iq) {
            QCOMPARE(iq.queryType(), QueryType::Configure);
            QCOMPARE(iq.queryNode(), reading[u"node"].toString());
            QVERIFY(iq.dataForm());
            QCOMPARE(iq.dataForm()->type(), KorviDataForm::Form);
            checkNodeConfig(*iq.dataForm(), reading[u"form"].toObject());
        });
    } else if (name == u"options-form.xml") {
        withIq(element, [&](const PubSubIq<> &iq) {
            QCOMPARE(iq.queryType(), QueryType::Options);
            QCOMPARE(iq.queryNode(), reading[u"node"].toString());
            QCOMPARE(iq.queryJid(), reading[u"jid"].toString());
            QVERIFY(iq.dataForm());
            const auto options = KorviPubSubSubscribeOptions::fromDataForm(*iq.dataForm());
            QVERIFY(options);
            QVERIFY(options->unknownFields().isEmpty());
            const auto fields = reading[u"form"][u"fields"].toArray();
            // The count guards the fixed index below: a reading without a form gives an empty
            // array and stops here, before fields[1] is used.
            QCOMPARE(fields.size(), 2);
            QCOMPARE(fields[1][u"var"].toString(), u"pubsub#include_body"_s);
            QCOMPARE(text(options->bodyIncluded()), canonical(fields[1].toObject()));
        });
    } else if (name == u"items-result.xml" || name == u"pep-items-result.xml") {
        withIq(element, [&](const PubSubIq<> &iq) {
            QCOMPARE(iq.queryType(), QueryType::Items);
            QCOMPARE(iq.queryNode(), reading[u"node"].toString());
            // The reply has to be complete, with no continuation that would ask the client to
            // fetch further items.
            QVERIFY(!iq.itemsContinuation());
            checkItems(iq.items(), reading[u"items"].toArray());
        });
    } else if (name == u"owner-affiliations.xml") {
        withIq(element, [&](const PubSubIq<> &iq) {
            QCOMPARE(iq.queryType(), QueryType::OwnerAffiliations);
            QCOMPARE(iq.queryNode(), reading[u"node"].toString());
            const auto expected = reading[u"affiliations"].toArray();
            const auto affiliations = iq.affiliations();
            QCOMPARE(affiliations.size(), expected.size());
            for (qsizetype i = 0; i < expected.size(); ++i) {
                const auto &affiliation = affiliations[i];
                QCOMPARE(affiliation.jid(), expected[i][u"jid"].toString());
                // Only two words are told apart: "owner" maps to Owner and anything else is
                // expected to be Publisher. A fixture with other affiliations would need a wider
                // mapping.
                const auto word = expected[i][u"affiliation"].toString();
                QCOMPARE(affiliation.type(),
                         word == u"owner" ? KorviPubSubAffiliation::Affiliation::Owner
                                          : KorviPubSubAffiliation::Affiliation::Publisher);
            }
        });
    } else if (name == u"owner-subscriptions.xml" || name == u"subscribe-result.xml") {
        withIq(
            element,
            [&](const PubSubIq<> &iq) {
                const bool owner = name == u"owner-subscriptions.xml";
                QCOMPARE(iq.queryType(),
                         owner ? QueryType::OwnerSubscriptions : QueryType::Subscription);
                // The owner's reply lists several subscriptions, while the subscriber's reading
                // describes just one. Wrapping that one in an array lets the same loop check both.
                const auto expected
                    = owner ? reading[u"subscriptions"].toArray() : QJsonArray {reading};
                const auto subscriptions = iq.subscriptions();
                QCOMPARE(subscriptions.size(), expected.size());
                for (qsizetype i = 0; i < expected.size(); ++i) {
                    const auto &subscription = subscriptions[i];
                    QCOMPARE(subscription.jid(), expected[i][u"jid"].toString());
                    QCOMPARE(expected[i][u"subscription"].toString(), u"subscribed"_s);
                    QCOMPARE(subscription.state(), KorviPubSubSubscription::State::Subscribed);
                }
                if (!owner) {
                    // The size comparison above has already shown that there is exactly one
                    // subscription here, so subscription() has something to point to.
                    QCOMPARE(iq.subscription()->node(), reading[u"node"].toString());
                    QCOMPARE(iq.subscription()->subId(), reading[u"subid"].toString());
                    QVERIFY(!iq.subscription()->isConfigurationSupported());
                    QCOMPARE(reading[u"options"].toString(), u"unavailable"_s);
                }
                // Prosody leaves the node out of the owner's list, which the recogniser asks for.
            },
            name != u"owner-subscriptions.xml");
    } else if (name == u"node-metadata.xml") {
        // The metadata form comes inside a query element and not in a pubsub IQ, so withIq() does
        // not apply and the form is parsed straight from its x element.
        const auto x = element.firstChildElement(u"query"_s).firstChildElement(u"x"_s);
        KorviDataForm form;
        form.parse(x);
        const auto metadata = KorviPubSubMetadata::fromDataForm(form);
        QVERIFY(metadata);
        QVERIFY(metadata->unknownFields().isEmpty());
        for (const auto &entry : reading[u"form"][u"fields"].toArray()) {
            const auto field = entry.toObject();
            const auto var = field[u"var"].toString();
            const auto value = canonical(field);
            if (var == u"pubsub#title") {
                QCOMPARE(metadata->title(), value);
            } else if (var == u"pubsub#description") {
                QCOMPARE(metadata->description(), value);
            } else if (var == u"pubsub#type") {
                QCOMPARE(metadata->type(), value);
            } else if (var == u"pubsub#access_model") {
                // The access and publish models are enumerations in Korvi, so they are compared by
                // the word they are written back as, while the text fields above are compared
                // directly.
                QCOMPARE(writtenValue(*metadata, var), value);
            } else if (var == u"pubsub#publish_model") {
                QCOMPARE(writtenValue(*metadata, var), value);
            } else {
                // Whatever reaches this branch must be FORM_TYPE, so a metadata field without a
                // check of its own fails the test by name.
                QCOMPARE(var, u"FORM_TYPE"_s);
                QCOMPARE(value, u"http://jabber.org/protocol/pubsub#meta-data"_s);
            }
        }
    } else {
        QFAIL(qPrintable(u"no check for "_s + name));
    }
}

} // namespace KorviTest
