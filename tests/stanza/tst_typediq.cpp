// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed IQ requests and responses: recognising requests, reading them into structs, wrapping
// structs into IQs, reading responses (among them error answers recorded from Prosody) and
// dispatching requests to a handler that always gets an answer sent.

#include "korvielement.h"
#include "korviiq_p.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QFile>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;
using KorviTest::xmlToDom;

namespace {

// A payload that refuses notes marked valid='no', like a reader that finds required parts
// missing.
struct Note
{
    // Readers match the name and the namespace together, and toXml writes the same pair, so the
    // two directions cannot drift apart.
    static constexpr KorviXmlTag XmlTag {u"note", u"urn:korvi:test:note"};

    QString text;

    // Does not look at the tag, so the caller must have matched XmlTag first. Returning nullopt is
    // how a payload refuses an element: readIqResponse then gives a local error, and
    // dispatchIqRequest answers with bad-request.
    static std::optional<Note> fromDom(const QDomElement &element)
    {
        // A missing attribute reads as an empty string and is accepted, so only an explicit
        // valid='no' is refused.
        if (element.attribute(u"valid"_s) == u"no") {
            return std::nullopt;
        }
        return Note {element.text()};
    }
    void toXml(XmlWriter &w) const { w.writeTextOrEmptyElement(XmlTag.tag, XmlTag.xmlns, text); }
};

// A payload without content that accepts any element. It gives the tests a wrong payload for Note
// readers and the dispatcher a second type to choose from.
struct Other
{
    static constexpr KorviXmlTag XmlTag {u"other", u"urn:korvi:test:other"};

    static std::optional<Other> fromDom(const QDomElement &) { return Other {}; }
    void toXml(XmlWriter &w) const { w.writeEmptyElement(XmlTag.tag, XmlTag.xmlns); }
};

// Reads a recorded server answer as text. A missing file ends the whole test program through
// qFatal, because an empty string would only show up later as a misleading parse failure.
QString recorded(const QString &name)
{
    QFile file(KorviTest::dataPath(u"disco/"_s + name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Missing fixture %s", qPrintable(name));
    }
    return QString::fromUtf8(file.readAll());
}

// Serializes the IQ and parses the text again, so that the tests check what would be sent and not
// the state of the object.
QDomElement written(const KorviIq &iq)
{
    return xmlToDom(QString::fromUtf8(serializeXml(iq)));
}

// Answers get and set notes and gets of Other, as a manager would.
struct Handler
{
    // Each overload appends one entry before it does anything else. An empty list therefore proves
    // that no overload was called, and the text tells which one ran.
    QList<QString> requests;

    // The overload is picked by IQ type and payload type, and each may return a different variant.
    // Here success is a typed result, while the others return a plain KorviIq; the error
    // alternative is the same throughout.
    std::variant<Iq<IqType::Result, Note>, KorviStanza::Error>
    answerRequest(Iq<IqType::Get, Note> &&request)
    {
        requests.append(u"get "_s + request.payload.text + u" from "_s + request.from);
        if (request.payload.text == u"forbidden") {
            return KorviStanza::Error(KorviStanza::Error::Auth, KorviStanza::Error::Forbidden,
                                      u"Not for you."_s);
        }
        // Id, sender, recipient and language stay empty. The handler does not have to address its
        // answer, since the send callback does that through addressIqReply.
        return Iq<IqType::Result, Note> {{}, {}, {}, {}, Note {u"re: "_s + request.payload.text}};
    }
    std::variant<KorviIq, KorviStanza::Error> answerRequest(Iq<IqType::Set, Note> &&request)
    {
        requests.append(u"set "_s + request.payload.text);
        // A plain result without payload, the usual answer to a set that has nothing to report.
        return KorviIq(KorviIq::Result);
    }
    // There is no overload for a set of Other. The dispatch table relies on this gap to check the
    // answer to a type the handler does not take.
    std::variant<KorviIq, KorviStanza::Error> answerRequest(Iq<IqType::Get, Other> &&)
    {
        requests.append(u"get other"_s);
        return KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::ItemNotFound);
    }
};

} // namespace

class tst_TypedIq : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void checkIsIqRequest_data();
    void checkIsIqRequest();
    void readResponse_data();
    void readResponse();
    void convertResponse();
    void requestFromDom_data();
    void requestFromDom();
    void compatIq();
    void addressReply();
    void dispatch_data();
    void dispatch();
};

void tst_TypedIq::checkIsIqRequest_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("request");
    QTest::addColumn<QString>("tagName");
    QTest::addColumn<QString>("xmlns");

    QTest::newRow("roster set") << u"<iq type='set'><query xmlns='jabber:iq:roster'/></iq>"_s
                                << true << u"query"_s << u"jabber:iq:roster"_s;
    // The leading text node must be skipped, and of the two elements the first one counts, so the
    // result is ping and not query.
    QTest::newRow("get, first child element")
        << u"<iq type='get'>text<ping xmlns='urn:xmpp:ping'/><query xmlns='x'/></iq>"_s << true
        << u"ping"_s << u"urn:xmpp:ping"_s;
    // Still counts as a request, but with an empty tag and namespace, so callers cannot take a
    // child for granted when the flag is true.
    QTest::newRow("request without child")
        << u"<iq type='get'/>"_s << true << QString() << QString();
    // Tag and namespace stay empty for anything that is not a request, even though this IQ has a
    // child that could be read.
    QTest::newRow("result") << u"<iq type='result'><query xmlns='jabber:iq:roster'/></iq>"_s
                            << false << QString() << QString();
    QTest::newRow("error") << u"<iq type='error'><query xmlns='jabber:iq:roster'/></iq>"_s << false
                           << QString() << QString();
    // Type values are compared with case, so SET is not a request.
    QTest::newRow("type in capitals") << u"<iq type='SET'><query xmlns='jabber:iq:roster'/></iq>"_s
                                      << false << QString() << QString();
    QTest::newRow("no type") << u"<iq><query xmlns='jabber:iq:roster'/></iq>"_s << false
                             << QString() << QString();
    // The type attribute alone is not enough; the element itself must be an iq.
    QTest::newRow("message") << u"<message type='get'><query xmlns='jabber:iq:roster'/></message>"_s
                             << false << QString() << QString();
}

void tst_TypedIq::checkIsIqRequest()
{
    QFETCH(QString, xml);
    QFETCH(bool, request);
    QFETCH(QString, tagName);
    QFETCH(QString, xmlns);

    // The full qualification is needed: inside this class the plain name would find the test slot
    // of the same name, not the function under test.
    const auto [isRequest, tag, ns] = Korvi::Private::checkIsIqRequest(xmlToDom(xml));
    QCOMPARE(isRequest, request);
    QCOMPARE(tag, tagName);
    QCOMPARE(ns, xmlns);
}

void tst_TypedIq::readResponse_data()
{
    QTest::addColumn<QString>("xml");
    // 0 payload, 1 stanza error, 2 local error
    QTest::addColumn<int>("outcome");
    // The payload's text, the error's text or the local error's description.
    QTest::addColumn<QString>("text");
    QTest::addColumn<KorviStanza::Error::Type>("errorType");
    QTest::addColumn<KorviStanza::Error::Condition>("condition");

    // The two descriptions stand for two kinds of local failure. A bad payload also carries a
    // stanza error, cancel with undefined-condition, as its detail; an unexpected IQ type carries
    // none, which the rows express with NoCondition.
    const auto payloadFailure = u"Failed to parse IQ result payload"_s;
    const auto unexpected = u"Received unexpected IQ type"_s;
    using E = KorviStanza::Error;

    // For outcome 0 only the text is compared, so the last two columns are placeholders here.
    QTest::newRow("result") << u"<iq type='result' id='1'><note xmlns='urn:korvi:test:note'>hi"
                               "</note></iq>"_s
                            << 0 << u"hi"_s << E::NoType << E::NoCondition;
    QTest::newRow("result without child") << u"<iq type='result' id='1'/>"_s << 2 << payloadFailure
                                          << E::Cancel << E::UndefinedCondition;
    QTest::newRow("result with another payload")
        << u"<iq type='result' id='1'><other xmlns='urn:korvi:test:other'/></iq>"_s << 2
        << payloadFailure << E::Cancel << E::UndefinedCondition;
    // The name alone matches, so this row fails if a reader ignores the namespace.
    QTest::newRow("result with the payload in another namespace")
        << u"<iq type='result' id='1'><note xmlns='urn:korvi:test:other'>hi</note></iq>"_s << 2
        << payloadFailure << E::Cancel << E::UndefinedCondition;
    // Tag and namespace match, but Note::fromDom returns nullopt. The outcome is the same as for a
    // missing payload, so callers cannot tell the two apart.
    QTest::newRow("result whose payload is refused")
        << u"<iq type='result' id='1'><note xmlns='urn:korvi:test:note' valid='no'/></iq>"_s << 2
        << payloadFailure << E::Cancel << E::UndefinedCondition;

    // The expected text comes from the recorded answer itself, so it must be passed on unchanged.
    QTest::newRow("Prosody: item-not-found")
        << recorded(u"error-item-not-found.xml"_s) << 1 << u"Node does not exist"_s << E::Cancel
        << E::ItemNotFound;
    // The answer has no text element, which has to read as an empty text and not as a failure.
    QTest::newRow("Prosody: feature-not-implemented")
        << recorded(u"error-feature-not-implemented.xml"_s) << 1 << QString() << E::Cancel
        << E::FeatureNotImplemented;
    QTest::newRow("Prosody: service-unavailable (payload)")
        << recorded(u"error-service-unavailable-payload.xml"_s) << 1 << QString() << E::Cancel
        << E::ServiceUnavailable;
    QTest::newRow("Prosody: service-unavailable (entity)")
        << recorded(u"error-service-unavailable.xml"_s) << 1 << QString() << E::Cancel
        << E::ServiceUnavailable;
    // An error answer may repeat the payload of the request ahead of the error element. The reader
    // must not take that first child for the answer, although it is a valid note.
    QTest::newRow("error after the request's payload: the last child")
        << u"<iq type='error' id='1'><note xmlns='urn:korvi:test:note'/><error type='cancel'>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s
        << 1 << QString() << E::Cancel << E::ItemNotFound;
    // Stays a stanza error and does not become a local one. Callers can therefore get an error
    // with neither type nor condition.
    QTest::newRow("error without children")
        << u"<iq type='error' id='1'/>"_s << 1 << QString() << E::NoType << E::NoCondition;

    // The type is compared with case here too. The note inside would be valid, but a response of
    // unknown type is not read at all.
    QTest::newRow("Result in capitals")
        << u"<iq type='Result' id='1'><note xmlns='urn:korvi:test:note'/></iq>"_s << 2 << unexpected
        << E::NoType << E::NoCondition;
    QTest::newRow("no type") << u"<iq id='1'><note xmlns='urn:korvi:test:note'/></iq>"_s << 2
                             << unexpected << E::NoType << E::NoCondition;
    // A request is not a response, even if it carries exactly the expected payload.
    QTest::newRow("get") << u"<iq type='get' id='1'><note xmlns='urn:korvi:test:note'/></iq>"_s << 2
                         << unexpected << E::NoType << E::NoCondition;
}

void tst_TypedIq::readResponse()
{
    QFETCH(QString, xml);
    QFETCH(int, outcome);
    QFETCH(QString, text);
    QFETCH(KorviStanza::Error::Type, errorType);
    QFETCH(KorviStanza::Error::Condition, condition);

    const auto response = readIqResponse<Note>(xmlToDom(xml));
    // The alternatives are ordered payload, stanza error, local error, so the variant's index is
    // the outcome number of the table. It is checked first, which makes the std::get calls below
    // certain to succeed.
    QCOMPARE(int(response.index()), outcome);
    switch (response.index()) {
    case 0:
        QCOMPARE(std::get<0>(response).text, text);
        break;
    case 1:
        QCOMPARE(std::get<1>(response).text(), text);
        QCOMPARE(std::get<1>(response).type(), errorType);
        QCOMPARE(std::get<1>(response).condition(), condition);
        break;
    case 2: {
        const auto &error = std::get<2>(response);
        QCOMPARE(error.description, text);
        const auto detail = error.value<KorviStanza::Error>();
        // NoCondition in the table means that the local error has no stanza error attached. For a
        // bad payload the detail must be there.
        QCOMPARE(detail.has_value(), condition != KorviStanza::Error::NoCondition);
        if (detail) {
            QCOMPARE(detail->type(), errorType);
            QCOMPARE(detail->condition(), condition);
            // The explanation is in the description of the KorviError and is not repeated in the
            // attached stanza error.
            QVERIFY(detail->text().isEmpty());
        }
        // Shows that no detail of another kind is stored: if it is not a stanza error, the error
        // field must be empty.
        QVERIFY(error.error.has_value() == detail.has_value());
        break;
    }
    }

    // Through the result of a send, a response element reads the same.
    const auto viaResult = readIqResponse<Note>(Korvi::IqResult(xmlToDom(xml)));
    // The contents were compared above, so here it is enough that both overloads arrive at the
    // same alternative.
    QCOMPARE(viaResult.index(), response.index());
}

void tst_TypedIq::convertResponse()
{
    // Converts a payload into the value that the caller wants. The template arguments below name
    // that value type first and the payload type second.
    const auto length = [](Note &&note) { return note.text.size(); };

    // A failure of the send itself passes unchanged.
    auto cancelled = convertIqResponse<qsizetype, Note>(
        Korvi::IqResult(KorviError {u"IQ has been cancelled."_s, Korvi::SendError::Disconnected}),
        length);
    // The description and the send error must both come through, so that callers can still tell a
    // lost connection from an answer of the server.
    QCOMPARE(std::get<KorviError>(cancelled).description, u"IQ has been cancelled."_s);
    QCOMPARE(std::get<KorviError>(cancelled).value<Korvi::SendError>(),
             Korvi::SendError::Disconnected);

    auto converted = convertIqResponse<qsizetype, Note>(
        Korvi::IqResult(
            xmlToDom(u"<iq type='result'><note xmlns='urn:korvi:test:note'>four</note></iq>"_s)),
        length);
    // The payload text "four" has four characters, so the converter returns 4.
    QCOMPARE(std::get<qsizetype>(converted), 4);

    // A stanza error becomes a KorviError with the error's text and the error as detail.
    auto refused = convertIqResponse<qsizetype, Note>(
        Korvi::IqResult(xmlToDom(recorded(u"error-item-not-found.xml"_s))), length);
    // A reference into refused, which has to stay alive and unchanged for the checks that follow.
    const auto &error = std::get<KorviError>(refused);
    QCOMPARE(error.description, u"Node does not exist"_s);
    QVERIFY(error.isStanzaError());
    // value() returns an optional. The isStanzaError check before it makes the dereference valid.
    QCOMPARE(error.value<KorviStanza::Error>()->condition(), KorviStanza::Error::ItemNotFound);

    auto withoutText = convertIqResponse<qsizetype, Note>(
        Korvi::IqResult(xmlToDom(
            u"<iq type='error'><note xmlns='urn:korvi:test:note'/><error type='cancel'>"
            "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_s)),
        length);
    // Without a text the description stays empty and is not filled from the condition. Code that
    // shows it to a user needs a fallback, for which the condition is still available.
    QVERIFY(std::get<KorviError>(withoutText).description.isEmpty());
    QCOMPARE(std::get<KorviError>(withoutText).value<KorviStanza::Error>()->condition(),
             KorviStanza::Error::ItemNotFound);

    // The IQ also has no child, yet the reported failure is the type, so the type is examined
    // before the payload.
    auto wrongType = convertIqResponse<qsizetype, Note>(
        Korvi::IqResult(xmlToDom(u"<iq type='set'/>"_s)), length);
    QCOMPARE(std::get<KorviError>(wrongType).description, u"Received unexpected IQ type"_s);
}

void tst_TypedIq::requestFromDom_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("parsed");

    // Shared by most rows. It declares its own namespace, so it stays the same payload whatever
    // namespace the surrounding IQ has.
    const auto note = u"<note xmlns='urn:korvi:test:note'>hi</note>"_s;
    // The only row with an xml:lang attribute. requestFromDom recognises it by its tag "set", so
    // renaming the row means changing the check there as well.
    QTest::newRow("set")
        << u"<iq type='set' id='r1' from='a@b/c' to='d@e' xml:lang='de'>%1</iq>"_s.arg(note)
        << true;
    // An id that is present but empty is accepted, while a missing one is refused two rows below.
    // What counts is the attribute's presence, not its content.
    QTest::newRow("empty id") << u"<iq type='set' id=''>%1</iq>"_s.arg(note) << true;
    QTest::newRow("in the client namespace")
        << u"<iq xmlns='jabber:client' type='set' id='r1'>%1</iq>"_s.arg(note) << true;
    QTest::newRow("no id") << u"<iq type='set'>%1</iq>"_s.arg(note) << false;
    // The wanted type is part of the template arguments, so a get with the right payload is no
    // match for a set.
    QTest::newRow("get") << u"<iq type='get' id='r1'>%1</iq>"_s.arg(note) << false;
    QTest::newRow("SET") << u"<iq type='SET' id='r1'>%1</iq>"_s.arg(note) << false;
    QTest::newRow("message") << u"<message type='set' id='r1'>%1</message>"_s.arg(note) << false;
    QTest::newRow("no child") << u"<iq type='set' id='r1'/>"_s << false;
    // Only the first child element is considered. The valid note behind it is not searched for.
    QTest::newRow("other payload first")
        << u"<iq type='set' id='r1'><other xmlns='urn:korvi:test:other'/>%1</iq>"_s.arg(note)
        << false;
    QTest::newRow("refused payload")
        << u"<iq type='set' id='r1'><note xmlns='urn:korvi:test:note' valid='no'/></iq>"_s << false;
}

void tst_TypedIq::requestFromDom()
{
    QFETCH(QString, xml);
    QFETCH(bool, parsed);

    const auto element = xmlToDom(xml);
    // Gives nullopt if type, id or payload do not fit, so a caller that holds a value may use all
    // its fields without further checks.
    const auto request = Iq<IqType::Set, Note>::fromDom(element);
    QCOMPARE(request.has_value(), parsed);
    if (request) {
        QCOMPARE(request->id, element.attribute(u"id"_s));
        QCOMPARE(request->from, element.attribute(u"from"_s));
        QCOMPARE(request->to, element.attribute(u"to"_s));
        // Comparing with a QByteArray compares the characters of the tag. Two plain C strings
        // would be compared by address.
        QCOMPARE(request->lang, QTest::currentDataTag() == QByteArray("set") ? u"de"_s : QString());
        QCOMPARE(request->payload.text, u"hi"_s);
    }
}

void tst_TypedIq::compatIq()
{
    // Without an id of its own the IQ keeps the fresh one it was built with.
    CompatIq<Note> fresh(Iq<IqType::Get, Note> {{}, {}, u"d@e"_s, {}, Note {u"one"_s}});
    CompatIq<Note> next(Iq<IqType::Get, Note> {{}, {}, u"d@e"_s, {}, Note {u"two"_s}});
    // Both ids were left empty above, so they come from the constructor: they share the prefix but
    // must differ, or answers could not be matched to their requests.
    QVERIFY(fresh.id().startsWith(u"kv"));
    QVERIFY(fresh.id() != next.id());

    // The fields of the struct are id, from, to, lang and payload, in that order. All are set
    // here, so that each can be checked in the wrapped IQ or its XML.
    CompatIq<Note> request(
        Iq<IqType::Set, Note> {u"abc"_s, u"a@b/c"_s, u"d@e"_s, u"en"_s, Note {u"hi"_s}});
    QCOMPARE(request.type(), KorviIq::Set);
    QCOMPARE(request.lang(), u"en"_s);
    const auto element = written(request);
    QCOMPARE(element.attribute(u"id"_s), u"abc"_s);
    QCOMPARE(element.attribute(u"from"_s), u"a@b/c"_s);
    QCOMPARE(element.attribute(u"to"_s), u"d@e"_s);
    // Reads the written XML back with the struct's own parser, which closes the circle from struct
    // to IQ to XML and back.
    const auto back = Iq<IqType::Set, Note>::fromDom(element);
    QVERIFY(back);
    QCOMPARE(back->payload.text, u"hi"_s);

    const CompatIq<Note> result(Iq<IqType::Result, Note> {u"r"_s, {}, {}, {}, Note {}});
    QCOMPARE(result.type(), KorviIq::Result);

    // Without payload the IQ has no children; parsing replaces the payload, also by none.
    CompatIq<Note> empty;
    // An IQ built without arguments is a get, like a plain request.
    QCOMPARE(empty.type(), KorviIq::Get);
    QVERIFY(written(empty).firstChildElement().isNull());
    empty.parse(xmlToDom(u"<iq type='result'><note xmlns='urn:korvi:test:note'>x</note></iq>"_s));
    QCOMPARE(empty.type(), KorviIq::Result);
    QCOMPARE(empty.payload->text, u"x"_s);
    // The object still holds the note "x" from the parse before. Another payload must clear it, or
    // a reused object would show old data as if it had just arrived.
    empty.parse(xmlToDom(u"<iq type='result'><other xmlns='urn:korvi:test:other'/></iq>"_s));
    QVERIFY(!empty.payload);
}

void tst_TypedIq::addressReply()
{
    KorviIq reply(KorviIq::Set);
    // Starting as Set shows that the type is corrected: an answer can only be a result or an
    // error, so whatever kind of IQ a handler returns must not go out as a request.
    addressIqReply(reply, u"q7"_s, u"a@b/c"_s);
    QCOMPARE(reply.type(), KorviIq::Result);
    QCOMPARE(reply.id(), u"q7"_s);
    QCOMPARE(reply.to(), u"a@b/c"_s);

    KorviIq error(KorviIq::Error);
    addressIqReply(error, u"q8"_s, u"a@b/c"_s);
    // An error must keep its type, or the requester would take a refusal for success.
    QCOMPARE(error.type(), KorviIq::Error);
    QCOMPARE(error.id(), u"q8"_s);
}

void tst_TypedIq::dispatch_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("handled");
    // What the handler saw; empty when it was not called.
    QTest::addColumn<QString>("seen");
    // The reply's type, empty when none was sent.
    QTest::addColumn<QString>("replyType");
    // The note expected in the answer. When it is empty, dispatch skips this comparison.
    QTest::addColumn<QString>("replyNote");
    QTest::addColumn<KorviStanza::Error::Condition>("condition");

    using E = KorviStanza::Error;
    // Builds a request from a fixed sender, with the given attributes at %1 and the note text at
    // %2. Both are filled in one call, so a percent sign in either argument is not expanded again.
    const auto note = [](const QString &attributes, const QString &text = u"hi"_s) {
        return u"<iq from='a@b/c' %1><note xmlns='urn:korvi:test:note'>%2</note></iq>"_s.arg(
            attributes, text);
    };

    // The text hi is logged as "get hi from a@b/c" and comes back as "re: hi", so the row covers
    // the whole way from request to struct, handler and reply.
    QTest::newRow("get answered with a struct")
        << note(u"type='get' id='q1'"_s) << true << u"get hi from a@b/c"_s << u"result"_s
        << u"re: hi"_s << E::NoCondition;
    QTest::newRow("set answered with an IQ") << note(u"type='set' id='q1'"_s) << true << u"set hi"_s
                                             << u"result"_s << QString() << E::NoCondition;
    // An error returned by the handler must reach the requester with its own condition, forbidden,
    // and not a general one.
    QTest::newRow("handler's error")
        << note(u"type='get' id='q1'"_s, u"forbidden"_s) << true << u"get forbidden from a@b/c"_s
        << u"error"_s << QString() << E::Forbidden;
    // Reaches the third overload, which shows that the dispatcher tries the payload types after
    // the first one too.
    QTest::newRow("second payload type")
        << u"<iq type='get' id='q1' from='a@b/c'><other xmlns='urn:korvi:test:other'/></iq>"_s
        << true << u"get other"_s << u"error"_s << QString() << E::ItemNotFound;

    // Requests for the handler's payloads that it cannot take still get an answer.
    QTest::newRow("type the handler does not take")
        << u"<iq type='set' id='q1' from='a@b/c'><other xmlns='urn:korvi:test:other'/></iq>"_s
        << true << QString() << u"error"_s << QString() << E::ServiceUnavailable;
    // The payload is known but the request cannot be read without an id. It is answered with
    // bad-request, and the handler is not called.
    QTest::newRow("no id") << note(u"type='get'"_s) << true << QString() << u"error"_s << QString()
                           << E::BadRequest;
    // Note::fromDom refuses the element, so this is bad-request as well. By contrast, a readable
    // request that no overload takes gives service-unavailable.
    QTest::newRow("refused payload")
        << u"<iq type='get' id='q1' from='a@b/c'><note xmlns='urn:korvi:test:note' valid='no'/>"
           "</iq>"_s
        << true << QString() << u"error"_s << QString() << E::BadRequest;

    // Everything else is left to the next extension.
    QTest::newRow("another payload")
        << u"<iq type='get' id='q1'><query xmlns='jabber:iq:version'/></iq>"_s << false << QString()
        << QString() << QString() << E::NoCondition;
    QTest::newRow("payload name in another namespace")
        << u"<iq type='get' id='q1'><note xmlns='urn:korvi:test:other'/></iq>"_s << false
        << QString() << QString() << QString() << E::NoCondition;
    // The note would fit, but answering a result would be wrong, so only get and set are taken.
    QTest::newRow("result") << note(u"type='result' id='q1'"_s) << false << QString() << QString()
                            << QString() << E::NoCondition;
    QTest::newRow("message") << u"<message type='get' id='q1'><note xmlns='urn:korvi:test:note'/>"
                                "</message>"_s
                             << false << QString() << QString() << QString() << E::NoCondition;
}

void tst_TypedIq::dispatch()
{
    QFETCH(QString, xml);
    QFETCH(bool, handled);
    QFETCH(QString, seen);
    QFETCH(QString, replyType);
    QFETCH(QString, replyNote);
    QFETCH(KorviStanza::Error::Condition, condition);

    const auto element = xmlToDom(xml);
    Handler handler;
    QList<QDomElement> replies;
    // The template arguments list the payload types to try. The callback gets the reply without
    // addresses, together with the id and sender of the request, and returns true in taken when
    // the element was dealt with, whether or not the handler ran.
    const bool taken = dispatchIqRequest<Note, Other>(
        element, handler,
        [&](KorviIq &&reply, const QString &requestId, const QString &requestFrom) {
            // Must happen before the reply is written, since the XML is a snapshot and later
            // changes to the IQ would not show in it.
            addressIqReply(reply, requestId, requestFrom);
            replies.append(written(reply));
        });

    QCOMPARE(taken, handled);
    // Exact comparison with one entry or none, so a handler that is called twice also fails.
    QCOMPARE(handler.requests, seen.isEmpty() ? QList<QString>() : QList {seen});
    // In the table each handled request has exactly one reply and each unhandled element has none.
    // A second reply would be as wrong as a missing one.
    QCOMPARE(replies.size(), replyType.isEmpty() ? 0 : 1);
    // Rows without a reply end here; front() below needs at least one element.
    if (replies.isEmpty()) {
        return;
    }
    const auto &reply = replies.front();
    QCOMPARE(reply.attribute(u"type"_s), replyType);
    // For the row without an id both sides read as an empty string, so the comparison holds there
    // too.
    QCOMPARE(reply.attribute(u"id"_s), element.attribute(u"id"_s));
    QCOMPARE(reply.attribute(u"to"_s), element.attribute(u"from"_s));
    if (!replyNote.isEmpty()) {
        QCOMPARE(std::get<Note>(readIqResponse<Note>(reply)).text, replyNote);
    }
    // The reply is read as the requester would read it, through readIqResponse, so the condition
    // is checked after a full round trip.
    if (replyType == u"error") {
        QCOMPARE(std::get<KorviStanza::Error>(readIqResponse<Note>(reply)).condition(), condition);
    } else {
        // Also covers the plain result of a set, which has no note to compare.
        QVERIFY(reply.firstChildElement(u"error"_s).isNull());
    }
}

QTEST_GUILESS_MAIN(tst_TypedIq)
#include "tst_typediq.moc"
