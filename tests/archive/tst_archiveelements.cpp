// SPDX-License-Identifier: LGPL-2.1-or-later
// The archive IQs: the archive management query and final answer, and the collections, lists,
// retrievals, removals and preferences of the older message archiving, read from wire examples
// wrapped in real IQs and written back.

#include "korviarchiveiq.h"
#include "korvimamiq.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using KorviTest::canonicalXml;
using KorviTest::xmlToDom;

namespace {

// Serialises the IQ and parses the text again, so the tests look at real XML and not at the
// object. The result is the "iq" element; the payload is its first child.
QDomElement written(const KorviIq &iq)
{
    return xmlToDom(QString::fromUtf8(Korvi::Private::serializeXml(iq)));
}

// Calls parse() without asking the recogniser first, so tests can also show what a reader makes of
// an element its recogniser would turn down.
template<typename Iq> Iq parsed(const QString &xml)
{
    Iq iq;
    iq.parse(xmlToDom(xml));
    return iq;
}

// The payload goes in as it is and has to be well-formed XML; an empty one gives an IQ without
// children. Some tests name a local variable "iq", which hides this function there.
QString iq(const QString &payload, const QString &type = u"result"_s)
{
    return u"<iq xmlns='jabber:client' id='a1' type='%1'>%2</iq>"_s.arg(type, payload);
}

// The texts need their trailing "Z": without it Qt would read them as local time, and the results
// would depend on the machine. Unreadable text gives an invalid date.
QDateTime utc(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

// The flag decides the element name on the wire: a received message is written as "from", a sent
// one as "to".
KorviArchiveMessage archiveMessage(const QString &body, const QDateTime &date, bool received)
{
    KorviArchiveMessage message;
    message.setBody(body);
    message.setDate(date);
    message.setReceived(received);
    return message;
}

} // namespace

// No server or connection is involved. Qt Test runs a slot with a matching "_data" slot once for
// each row of that table, and the columns are fetched by name, so both sides have to use the same
// names.
class tst_ArchiveElements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mamQueryEmpty();
    void mamQueryRoundTrip();
    void mamRecognisers_data();
    void mamRecognisers();
    void mamResult_data();
    void mamResult();
    void mamResultWritesCompleteOnlyWhenSet();

    void chatOffsets();
    void chatReading();
    void chatOptionalAttributes();
    void chatIqCarriesPagingInsideChat();
    void listRoundTrip();
    void listMaxOnly();
    void readersAndNamespaces();
    void archiveRecognisers_data();
    void archiveRecognisers();
};

// A fresh query is a "set" with an id of its own, and its payload holds nothing but the namespace:
// no empty form, paging element or attributes.
void tst_ArchiveElements::mamQueryEmpty()
{
    const KorviMamQueryIq query;
    QCOMPARE(query.type(), KorviIq::Set);
    const auto query2 = KorviMamQueryIq();
    QVERIFY(query.id() != query2.id());
    const auto payload = written(query).firstChildElement();
    QCOMPARE(canonicalXml(payload), canonicalXml(xmlToDom(u"<query xmlns='urn:xmpp:mam:2'/>"_s)));
}

void tst_ArchiveElements::mamQueryRoundTrip()
{
    KorviMamQueryIq query;
    query.setTo(u"room@muc.example"_s);
    query.setNode(u"urn:xmpp:mix:nodes:messages"_s);
    query.setQueryId(u"f27"_s);
    KorviDataForm form(KorviDataForm::Submit);
    // The form type comes first, so the "with" filter is field 1 when the form is read back below.
    form.appendField(
        KorviDataForm::Field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s, u"urn:xmpp:mam:2"_s));
    form.appendField(
        KorviDataForm::Field(KorviDataForm::Field::TextSingle, u"with"_s, u"juliet@capulet.lit"_s));
    query.setForm(form);
    KorviResultSetQuery rsm;
    rsm.setMax(10);
    rsm.setAfter(u"09af3-cc343-b409f"_s);
    query.setResultSetQuery(rsm);

    const auto element = written(query);
    const auto payload = element.firstChildElement();
    QCOMPARE(payload.attribute(u"node"_s), u"urn:xmpp:mix:nodes:messages"_s);
    QCOMPARE(payload.attribute(u"queryid"_s), u"f27"_s);

    KorviMamQueryIq read;
    read.parse(element);
    // The recipient belongs to the outer IQ and not to the payload, so this shows that the general
    // part of the stanza is read as well.
    QCOMPARE(read.to(), u"room@muc.example"_s);
    QCOMPARE(read.node(), query.node());
    QCOMPARE(read.queryId(), u"f27"_s);
    QCOMPARE(read.form().type(), KorviDataForm::Submit);
    QCOMPARE(read.form().fields().size(), 2);
    QCOMPARE(read.form().fields().at(1).value().toString(), u"juliet@capulet.lit"_s);
    QCOMPARE(read.resultSetQuery().max(), 10);
    QCOMPARE(read.resultSetQuery().after(), u"09af3-cc343-b409f"_s);
    // Writing the parsed query again catches anything lost in reading that the checks above do not
    // ask for.
    QCOMPARE(canonicalXml(written(read)), canonicalXml(element));
}

void tst_ArchiveElements::mamRecognisers_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("query");
    QTest::addColumn<bool>("result");

    QTest::newRow("query") << iq(u"<query xmlns='urn:xmpp:mam:2' queryid='q'/>"_s, u"set"_s) << true
                           << false;
    // Differs from the row above in the namespace version, which alone is enough to turn it down.
    QTest::newRow("query of another version")
        << iq(u"<query xmlns='urn:xmpp:mam:1'/>"_s, u"set"_s) << false << false;
    QTest::newRow("fin") << iq(u"<fin xmlns='urn:xmpp:mam:2' complete='true'/>"_s) << false << true;
    QTest::newRow("fin of another namespace")
        << iq(u"<fin xmlns='urn:xmpp:mam:1'/>"_s) << false << false;
    // Here the payload is right and only the stanza around it is wrong, so the recogniser has to
    // look at the outer element too.
    QTest::newRow("fin in a message")
        << u"<message xmlns='jabber:client'><fin xmlns='urn:xmpp:mam:2'/></message>"_s << false
        << false;
    QTest::newRow("empty iq") << iq({}) << false << false;
}

void tst_ArchiveElements::mamRecognisers()
{
    QFETCH(QString, xml);
    QFETCH(bool, query);
    QFETCH(bool, result);
    const auto element = xmlToDom(xml);
    // Both recognisers run on each row, so a row also shows that a query is not taken for a
    // result, or the other way round.
    QCOMPARE(KorviMamQueryIq::isMamQueryIq(element), query);
    QCOMPARE(KorviMamResultIq::isMamResultIq(element), result);
}

void tst_ArchiveElements::mamResult_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("count");

    // Shared by the first two rows, so that they differ only in how "complete" is written.
    const auto set = u"<set xmlns='http://jabber.org/protocol/rsm'><first index='0'>28482</first>"
                     "<last>09af3</last><count>20</count></set>"_s;
    QTest::newRow("complete") << iq(u"<fin xmlns='urn:xmpp:mam:2' complete='true'>"_s + set
                                    + u"</fin>"_s)
                              << true << u"28482"_s << u"09af3"_s << 20;
    // Only the attribute changes to "1", which is read as false; the paging beside it is still
    // read in full.
    QTest::newRow("complete written as 1")
        << iq(u"<fin xmlns='urn:xmpp:mam:2' complete='1'>"_s + set + u"</fin>"_s) << false
        << u"28482"_s << u"09af3"_s << 20;
    // Without a paging element the ids are empty and the count is -1, which keeps "no count given"
    // apart from a count of zero.
    QTest::newRow("no paging") << iq(u"<fin xmlns='urn:xmpp:mam:2'/>"_s) << false << QString()
                               << QString() << -1;
    // A missing payload leaves the same values as a "fin" without content, so telling the two
    // apart is the recogniser's job.
    QTest::newRow("no fin") << iq({}) << false << QString() << QString() << -1;
}

void tst_ArchiveElements::mamResult()
{
    QFETCH(QString, xml);
    QFETCH(bool, complete);
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(int, count);
    const auto result = parsed<KorviMamResultIq>(xml);
    // The type comes from the parsed IQ; a newly made result does not start with it, as the next
    // test shows.
    QCOMPARE(result.type(), KorviIq::Result);
    QCOMPARE(result.complete(), complete);
    QCOMPARE(result.resultSetReply().first(), first);
    QCOMPARE(result.resultSetReply().last(), last);
    QCOMPARE(result.resultSetReply().count(), count);
}

void tst_ArchiveElements::mamResultWritesCompleteOnlyWhenSet()
{
    KorviMamResultIq result;
    // A new result starts as "get", unlike the query, which starts as "set". Code that builds an
    // answer has to set the type itself.
    QCOMPARE(result.type(), KorviIq::Get);
    // False is expressed by leaving the attribute out, not by writing "false".
    QVERIFY(!written(result).firstChildElement().hasAttribute(u"complete"_s));
    result.setComplete(true);
    KorviResultSetReply reply;
    reply.setLast(u"x9"_s);
    result.setResultSetReply(reply);
    const auto fin = written(result).firstChildElement();
    QCOMPARE(fin.attribute(u"complete"_s), u"true"_s);
    QCOMPARE(fin.namespaceURI(), u"urn:xmpp:mam:2"_s);
    KorviMamResultIq read;
    read.parse(written(result));
    QVERIFY(read.complete());
    QCOMPARE(read.resultSetReply().last(), u"x9"_s);
}

void tst_ArchiveElements::chatOffsets()
{
    const auto start = utc(u"2024-03-01T10:00:00Z"_s);
    KorviArchiveChat chat;
    chat.setWith(u"juliet@capulet.lit/chamber"_s);
    // The second message is deliberately older than the first, which forces a negative offset.
    chat.setStart(start);
    chat.setMessages({archiveMessage(u"Art thou not Romeo?"_s, start.addSecs(5), true),
                      archiveMessage(u"Neither, fair saint"_s, start.addSecs(3), false)});
    KorviArchiveChatIq iq;
    iq.setChat(chat);
    const auto element = written(iq);
    const auto payload = element.firstChildElement(u"chat"_s);
    QCOMPARE(payload.attribute(u"start"_s), u"2024-03-01T10:00:00Z"_s);
    // The messages keep the order in which they were set and are not sorted by date.
    QCOMPARE(KorviTest::childTagNames(payload), (QStringList {u"from"_s, u"to"_s}));
    // The first offset counts from the start of the chat: 10:00:05 less 10:00:00 gives 5.
    QCOMPARE(payload.firstChildElement(u"from"_s).attribute(u"secs"_s), u"5"_s);
    // Later offsets count from the message before, not from the start: 10:00:03 less 10:00:05
    // gives -2.
    QCOMPARE(payload.firstChildElement(u"to"_s).attribute(u"secs"_s), u"-2"_s);

    KorviArchiveChatIq read;
    read.parse(element);
    const auto messages = read.chat().messages();
    QCOMPARE(messages.size(), 2);
    // Reading adds the offsets up again: the start plus 5 is 10:00:05, and less 2 is 10:00:03. A
    // reader that counted each offset from the start would put the second message at 09:59:58.
    QCOMPARE(messages.at(0).date(), start.addSecs(5));
    QCOMPARE(messages.at(0).body(), u"Art thou not Romeo?"_s);
    QVERIFY(messages.at(0).isReceived());
    QCOMPARE(messages.at(1).date(), start.addSecs(3));
    QVERIFY(!messages.at(1).isReceived());
    QCOMPARE(read.chat().with(), u"juliet@capulet.lit/chamber"_s);
}

// Feeds the reader odd input: an unknown child, offsets and a version that are no numbers, and a
// message in a foreign namespace.
void tst_ArchiveElements::chatReading()
{
    const auto element = xmlToDom(
        u"<chat xmlns='urn:xmpp:archive' with='juliet@capulet.lit' start='2024-03-01T10:00:00Z' "
        "subject='balcony' thread='t1' version='abc'>"
        "<from secs='0'><body>one</body></from>"
        "<note secs='100'><body>skipped</body></note>"
        "<to secs='nonsense'/>"
        "<from xmlns='urn:other' secs='7'><body>three</body></from>"
        "</chat>"_s);
    KorviArchiveChat chat;
    chat.parse(element);
    QCOMPARE(chat.subject(), u"balcony"_s);
    QCOMPARE(chat.thread(), u"t1"_s);
    // A version that is no number is read as 0.
    QCOMPARE(chat.version(), 0);
    const auto messages = chat.messages();
    // The "note" is skipped, while the last "from" counts despite its namespace: messages are
    // picked by tag name alone.
    QCOMPARE(messages.size(), 3);
    QCOMPARE(messages.at(1).body(), QString());
    QVERIFY(!messages.at(1).isReceived());
    // An unreadable offset counts as 0, so the message keeps the time of the one before it.
    QCOMPARE(messages.at(1).date(), utc(u"2024-03-01T10:00:00Z"_s));
    // 0, 0 and 7 seconds add up to 10:00:07. Had the skipped "note" counted with its 100 seconds,
    // this would be 10:01:47.
    QCOMPARE(messages.at(2).date(), utc(u"2024-03-01T10:00:07Z"_s));
    QCOMPARE(messages.at(2).body(), u"three"_s);

    // Parsing again appends.
    chat.parse(element);
    // Three messages and three more: parse() does not empty the list first, so an object used for
    // a second element still holds the messages of the first.
    QCOMPARE(chat.messages().size(), 6);
}

void tst_ArchiveElements::chatOptionalAttributes()
{
    KorviArchiveChat chat;
    chat.setWith(u"juliet@capulet.lit"_s);
    // A message with neither text nor date, in a chat without a start, to see what is still
    // written.
    chat.setMessages({archiveMessage({}, {}, true)});
    KorviArchiveChatIq iq;
    iq.setChat(chat);
    const auto payload = written(iq).firstChildElement();
    QVERIFY(!payload.hasAttribute(u"version"_s));
    QVERIFY(!payload.hasAttribute(u"start"_s));
    QVERIFY(!payload.hasAttribute(u"subject"_s));
    const auto from = payload.firstChildElement(u"from"_s);
    // The body element is written even when there is no text, unlike the attributes above, which
    // are left out.
    QVERIFY(!from.firstChildElement(u"body"_s).isNull());

    chat.setVersion(4);
    iq.setChat(chat);
    // Once set, the version does appear, so its absence above comes from the missing value.
    QCOMPARE(written(iq).firstChildElement().attribute(u"version"_s), u"4"_s);
}

void tst_ArchiveElements::chatIqCarriesPagingInsideChat()
{
    KorviArchiveChatIq iq;
    KorviArchiveChat chat;
    chat.setWith(u"juliet@capulet.lit"_s);
    iq.setChat(chat);
    KorviResultSetReply reply;
    reply.setFirst(u"0"_s);
    reply.setLast(u"99"_s);
    reply.setCount(100);
    iq.setResultSetReply(reply);
    const auto element = written(iq);
    // The paging element is looked up inside "chat". Next to it, as a second child of the IQ, it
    // would not be found here.
    const auto set = element.firstChildElement(u"chat"_s).firstChildElement(u"set"_s);
    QCOMPARE(set.namespaceURI(), u"http://jabber.org/protocol/rsm"_s);
    const auto read
        = parsed<KorviArchiveChatIq>(QString::fromUtf8(Korvi::Private::serializeXml(iq)));
    QCOMPARE(read.resultSetReply().last(), u"99"_s);
    QCOMPARE(read.resultSetReply().count(), 100);
}

void tst_ArchiveElements::listRoundTrip()
{
    KorviArchiveListIq list;
    list.setWith(u"juliet@capulet.lit"_s);
    list.setStart(utc(u"2024-03-01T10:00:00Z"_s));
    // The end has a fraction of a second and the start has none, so both forms of a time stamp are
    // written and read.
    list.setEnd(utc(u"2024-03-02T10:00:00.250Z"_s));
    KorviArchiveChat first;
    first.setWith(u"juliet@capulet.lit/chamber"_s);
    first.setStart(utc(u"2024-03-01T11:00:00Z"_s));
    // The copy takes over the partner's address; only the start and the messages differ. The first
    // chat stays without messages, as a bare entry in a list.
    KorviArchiveChat second = first;
    second.setStart(utc(u"2024-03-01T12:00:00Z"_s));
    second.setMessages({archiveMessage(u"hi"_s, second.start().addSecs(1), false)});
    list.setChats({first, second});
    // One object carries both a paging request and a paging reply, and the checks below expect
    // each to come back with its own values.
    KorviResultSetQuery rsm;
    rsm.setMax(5);
    list.setResultSetQuery(rsm);
    KorviResultSetReply reply;
    reply.setLast(u"c9"_s);
    reply.setCount(12);
    list.setResultSetReply(reply);

    const auto element = written(list);
    const auto payload = element.firstChildElement(u"list"_s);
    // The milliseconds have to survive: cut to whole seconds, the end of the range would move and
    // could leave out the last messages.
    QCOMPARE(payload.attribute(u"end"_s), u"2024-03-02T10:00:00.250Z"_s);
    const auto read
        = parsed<KorviArchiveListIq>(QString::fromUtf8(Korvi::Private::serializeXml(list)));
    QCOMPARE(read.with(), list.with());
    QCOMPARE(read.start(), list.start());
    QCOMPARE(read.end(), list.end());
    QCOMPARE(read.chats().size(), 2);
    QCOMPARE(read.chats().at(1).start(), second.start());
    QCOMPARE(read.chats().at(1).messages().size(), 1);
    QCOMPARE(read.resultSetQuery().max(), 5);
    QCOMPARE(read.resultSetReply().last(), u"c9"_s);
    QCOMPARE(read.resultSetReply().count(), 12);
    QCOMPARE(canonicalXml(written(read)), canonicalXml(element));

    // An answer's single "set" is read as both.
    const auto answer = parsed<KorviArchiveListIq>(
        iq(u"<list xmlns='urn:xmpp:archive'><set xmlns='http://jabber.org/protocol/rsm'>"
           "<max>3</max><last>z</last></set></list>"_s));
    // The request side picks out "max" and the reply side "last" from the same element, each
    // passing over what it does not know.
    QCOMPARE(answer.resultSetQuery().max(), 3);
    QCOMPARE(answer.resultSetReply().last(), u"z"_s);
}

void tst_ArchiveElements::listMaxOnly()
{
    KorviArchiveListIq list;
    KorviResultSetQuery rsm;
    rsm.setMax(30);
    list.setResultSetQuery(rsm);
    const auto set = written(list).firstChildElement().firstChildElement(u"set"_s);
    // Nothing but "max" may be written. An empty "before", for one, would change the meaning, as
    // result set management takes it as a request for the last page.
    QCOMPARE(KorviTest::childTagNames(set), QStringList {u"max"_s});
    QCOMPARE(set.text(), u"30"_s);
}

// The readers differ in how strictly they check the namespace of their own payload. Since parse()
// alone does not settle it, callers have to ask the recogniser first.
void tst_ArchiveElements::readersAndNamespaces()
{
    const auto retrieve = parsed<KorviArchiveRetrieveIq>(
        iq(u"<retrieve xmlns='urn:other' with='juliet@capulet.lit' "
           "start='2024-03-01T10:00:00Z'/>"_s,
           u"get"_s));
    // This reader is strict: in a foreign namespace the payload is passed over and the fields stay
    // empty. The same element in the right namespace is read below.
    QVERIFY(retrieve.with().isEmpty());
    const auto retrieveHere = parsed<KorviArchiveRetrieveIq>(
        iq(u"<retrieve xmlns='urn:xmpp:archive' with='juliet@capulet.lit' "
           "start='2024-03-01T10:00:00Z'><set xmlns='http://jabber.org/protocol/rsm'><max>5</max>"
           "</set></retrieve>"_s,
           u"get"_s));
    QCOMPARE(retrieveHere.with(), u"juliet@capulet.lit"_s);
    QCOMPARE(retrieveHere.start(), utc(u"2024-03-01T10:00:00Z"_s));
    QCOMPARE(retrieveHere.resultSetQuery().max(), 5);

    const auto remove = parsed<KorviArchiveRemoveIq>(
        iq(u"<remove xmlns='urn:other' with='juliet@capulet.lit' end='2024-03-01T10:00:00Z'/>"_s,
           u"set"_s));
    // Unlike the retrieval, the removal is read whatever its namespace.
    QCOMPARE(remove.with(), u"juliet@capulet.lit"_s);
    QCOMPARE(remove.end(), utc(u"2024-03-01T10:00:00Z"_s));
    // An attribute that is not there leaves an invalid date.
    QVERIFY(!remove.start().isValid());

    const auto list = parsed<KorviArchiveListIq>(
        iq(u"<list xmlns='urn:other' with='juliet@capulet.lit'>"
           "<chat xmlns='urn:xmpp:archive' with='a@b'/><chat xmlns='urn:other' with='c@d'/>"
           "</list>"_s));
    QCOMPARE(list.with(), u"juliet@capulet.lit"_s);
    // The list accepts a foreign namespace for itself but not for its chats: "a@b" is kept and
    // "c@d" is dropped.
    QCOMPARE(list.chats().size(), 1);

    const auto chat = parsed<KorviArchiveChatIq>(
        iq(u"<chat xmlns='urn:other' with='juliet@capulet.lit'><to secs='1'/></chat>"_s));
    QCOMPARE(chat.chat().with(), u"juliet@capulet.lit"_s);
    // Neither the chat nor the message in it has the archive's namespace, and both are read.
    QCOMPARE(chat.chat().messages().size(), 1);

    // Preferences with nothing set still need their element, since an IQ without a payload would
    // not be recognised as a request for them.
    KorviArchivePrefIq pref;
    QCOMPARE(canonicalXml(written(pref).firstChildElement()),
             canonicalXml(xmlToDom(u"<pref xmlns='urn:xmpp:archive'/>"_s)));

    KorviArchiveRemoveIq removal;
    removal.setWith(u"juliet@capulet.lit"_s);
    const auto removalPayload = written(removal).firstChildElement();
    // Only "with" is written; a start and an end that were not set leave no empty attributes
    // behind.
    QCOMPARE(removalPayload.attributes().size(), 1);
    QVERIFY(!removalPayload.hasChildNodes());
}

void tst_ArchiveElements::archiveRecognisers_data()
{
    QTest::addColumn<QString>("xml");
    // Names the one recogniser that has to accept the row. An empty kind equals none of the five
    // names, so all of them have to refuse.
    QTest::addColumn<QString>("kind");

    QTest::newRow("chat") << iq(u"<chat xmlns='urn:xmpp:archive' with='a@b'/>"_s) << u"chat"_s;
    // A chat is recognised only with its "with" attribute, while the list, removal and retrieval
    // rows below pass without one.
    QTest::newRow("chat without with") << iq(u"<chat xmlns='urn:xmpp:archive'/>"_s) << QString();
    QTest::newRow("chat in another namespace")
        << iq(u"<chat xmlns='urn:other' with='a@b'/>"_s) << QString();
    QTest::newRow("list") << iq(u"<list xmlns='urn:xmpp:archive'/>"_s) << u"list"_s;
    QTest::newRow("remove") << iq(u"<remove xmlns='urn:xmpp:archive'/>"_s, u"set"_s) << u"remove"_s;
    QTest::newRow("retrieve") << iq(u"<retrieve xmlns='urn:xmpp:archive'/>"_s, u"get"_s)
                              << u"retrieve"_s;
    QTest::newRow("pref") << iq(u"<pref xmlns='urn:xmpp:archive'/>"_s, u"set"_s) << u"pref"_s;
    QTest::newRow("list in another namespace") << iq(u"<list xmlns='urn:other'/>"_s) << QString();
    // The list is valid in itself but stands behind another element, and only the first child of
    // the IQ decides.
    QTest::newRow("list as second child")
        << iq(u"<x xmlns='urn:other'/><list xmlns='urn:xmpp:archive'/>"_s) << QString();
}

void tst_ArchiveElements::archiveRecognisers()
{
    QFETCH(QString, xml);
    QFETCH(QString, kind);
    const auto element = xmlToDom(xml);
    // All five are asked for each row, so a recogniser that also accepts a neighbour's payload
    // fails here.
    QCOMPARE(KorviArchiveChatIq::isArchiveChatIq(element), kind == u"chat");
    QCOMPARE(KorviArchiveListIq::isArchiveListIq(element), kind == u"list");
    QCOMPARE(KorviArchiveRemoveIq::isArchiveRemoveIq(element), kind == u"remove");
    QCOMPARE(KorviArchiveRetrieveIq::isArchiveRetrieveIq(element), kind == u"retrieve");
    QCOMPARE(KorviArchivePrefIq::isArchivePrefIq(element), kind == u"pref");
}

// A QCoreApplication is enough, as these tests only handle XML in memory. The class is declared in
// a source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(tst_ArchiveElements)
#include "tst_archiveelements.moc"
