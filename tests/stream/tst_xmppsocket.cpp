// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream reader of the XMPP socket: framing, the XML restrictions of XMPP, limits, decoding,
// the end of the unencrypted stream at STARTTLS and what it logs; a socket deleted from any of its
// signals on a real connection.
#include "korvilogger.h"
#include "korvistreamelements_p.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvixmppsocket_p.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::XmppSocket;

// Makes the stream error type usable as a test column, since QTest::addColumn() and QFETCH() look
// values up through Qt's metatype system. The macro has to stand at global scope, outside the
// unnamed namespace, and before the first place that needs the type's id.
Q_DECLARE_METATYPE(Korvi::StreamError)

namespace {

// Several tests count on the exact shape of this header. Its start tag has six attributes, two of
// them namespace declarations, which attributeLimitsCanBeChanged() and the scope limits build on.
// Its length is used as the stream position of the first stanza. It has no 'to', so that field
// must come out empty.
const QString Header
    = u"<?xml version='1.0'?><stream:stream from='localhost' id='s1' version='1.0' xml:lang='en' "
      "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"_s;

// Records everything a socket reports, in order.
struct Recorder
{
    // The lambdas capture the recorder by pointer, so it has to stay at its address as long as the
    // socket emits. The tests create it right after the socket and before any input. Being
    // connected first, it has noted a stanza before a slot that a test adds later for the same
    // signal runs.
    explicit Recorder(XmppSocket &socket)
    {
        QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                         [this](const QDomElement &element) {
                             // A null element is what the socket reports for white space between
                             // stanzas and for an empty read. It gets a name of its own because
                             // its tag name would be an empty string, which could not be told
                             // apart in the joined event lists.
                             events.append(element.isNull() ? u"(null)"_s : element.tagName());
                             elements.append(element);
                         });
        QObject::connect(&socket, &XmppSocket::streamReceived, &socket,
                         [this](const Korvi::Private::StreamOpen &header) {
                             events.append(u"(header)"_s);
                             headers.append(header);
                         });
        QObject::connect(&socket, &XmppSocket::streamClosed, &socket,
                         [this] { events.append(u"(closed)"_s); });
        QObject::connect(&socket, &XmppSocket::errorOccurred, &socket,
                         [this](const QString &text, XmppSocket::ErrorCondition condition) {
                             events.append(u"(error)"_s);
                             errors.append({text, condition});
                         });
        // This connection changes what the socket does: while its received data is logged, it
        // keeps the text of an unfinished element so that the whole unit can be logged. A test of
        // the unlogged case therefore cannot use a Recorder;
        // unfinishedElementKeptOnlyForItsReaders() connects its own lambdas instead.
        QObject::connect(&socket, &KorviLoggable::logMessage, &socket,
                         [this](KorviLogger::MessageType type, const QString &text) {
                             if (type == KorviLogger::ReceivedMessage) {
                                 received.append(text);
                             } else if (type == KorviLogger::SentMessage) {
                                 sent.append(text);
                             } else if (type == KorviLogger::WarningMessage) {
                                 warnings.append(text);
                             }
                         });
    }

    // Looks at the first error alone. The result is empty both when nothing was reported and when
    // the first error holds another alternative of the condition variant, such as a socket error,
    // so comparing it with a condition also proves that an error was reported.
    std::optional<Korvi::StreamError> streamError() const
    {
        if (errors.isEmpty()) {
            return {};
        }
        // std::get_if gives a null pointer for another alternative, where std::get would throw out
        // of the test function.
        if (const auto *error = std::get_if<Korvi::StreamError>(&errors.first().second)) {
            return *error;
        }
        return {};
    }

    QStringList events;
    QList<QDomElement> elements;
    QList<Korvi::Private::StreamOpen> headers;
    QList<std::pair<QString, XmppSocket::ErrorCondition>> errors;
    QStringList received;
    QStringList sent;
    QStringList warnings;
};

// Feeds already decoded text, so the UTF-8 decoder is not involved; processReceivedData() is the
// entry for bytes. `chunk` counts UTF-16 units and must be above zero, or the loop does not
// advance. The last piece may be shorter: 10 characters in chunks of 7 become reads of 7 and 3.
// Empty text makes no call at all.
void feedInChunks(XmppSocket &socket, const QString &text, qsizetype chunk)
{
    for (qsizetype i = 0; i < text.size(); i += chunk) {
        socket.processData(text.mid(i, chunk));
    }
}

// Returns raw bytes, not a QString, because several of the files hold invalid UTF-8 that must
// reach the socket's own decoder unchanged.
QByteArray streamData(const QString &name)
{
    return KorviTest::readData(u"stream/"_s + name);
}

// `count` attributes " a0='u' a1='u' …", or namespace declarations with the prefix "xmlns:".
QString attributes(int count, const QString &prefix = {})
{
    // Each attribute brings its leading space, so the result can be put directly behind an element
    // name. A prefix may go on after the colon to keep names of different elements apart:
    // attributes(2, "xmlns:l0") gives " xmlns:l0a0='u' xmlns:l0a1='u'".
    QString text;
    for (int i = 0; i < count; ++i) {
        text += u" %1a%2='u'"_s.arg(prefix).arg(i);
    }
    return text;
}

// The attributes must be empty or start with a space, as attributes() returns them:
// emptyElement("x", attributes(1)) is "<x a0='u'/>". Inside this function the parameter hides the
// helper of the same name.
QString emptyElement(const QString &name, const QString &attributes)
{
    return u"<"_s + name + attributes + u"/>"_s;
}

} // namespace

// Apart from deletedFromItsSignals(), the tests work on sockets that are never connected. They
// hand input to processData() as text or to processReceivedData() as bytes, and the signals arrive
// before these calls return, so the recorder can be compared on the next line without an event
// loop. Functions ending in _data supply the rows for the test of the same name.
class tst_XmppSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void headerIsReadAndLogged();
    void stanzaSplitOverReads_data();
    void stanzaSplitOverReads();
    void severalUnitsInOneRead();
    void emptyReadGivesNullElement();
    void domOfReceivedStanza();
    void stanzasOutliveTheSocket();
    void sharedStringsStayApart();
    void sharedStringsAcrossStreamsAndThreads();
    void refusedInput_data();
    void refusedInput();
    void nothingIsParsedAfterAnError();
    void limitsOfOneElement_data();
    void limitsOfOneElement();
    void releasedReaderKeepsTheStream_data();
    void releasedReaderKeepsTheStream();
    void resetStreamStartsOver();
    void resetStreamFromASlot();
    void inputFromASlotWaitsForTheParse_data();
    void inputFromASlotWaitsForTheParse();
    void unfinishedElementKeptOnlyForItsReaders_data();
    void unfinishedElementKeptOnlyForItsReaders();
    void multiByteCharacterSplitBetweenReads_data();
    void multiByteCharacterSplitBetweenReads();
    void decoderStartsFreshWithNewStream();
    void whitespaceKeepAlivesDoNotPileUp();
    void hostileStreams_data();
    void hostileStreams();
    void attributeFloodEndsQuickly_data();
    void attributeFloodEndsQuickly();
    void attributeLimits_data();
    void attributeLimits();
    void attributeLimitsCanBeChanged();
    void unusualValidNamesAccepted();
    void nothingParsedAfterStartTls_data();
    void nothingParsedAfterStartTls();
    void bufferKeepsOnlyTheUnitBeingRead_data();
    void bufferKeepsOnlyTheUnitBeingRead();
    void credentialsMaskedInLog_data();
    void credentialsMaskedInLog();
    void receivedCredentialsMaskedInLog();
    void sendDataWhileDisconnected();
    void deletedFromItsSignals_data();
    void deletedFromItsSignals();
};

void tst_XmppSocket::headerIsReadAndLogged()
{
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    // The stream element is still open after this read. Its start tag alone has to give the
    // header, since its end tag does not come until the stream is over.
    socket.processData(Header);

    QCOMPARE(recorder.events, QStringList {u"(header)"_s});
    const auto &header = recorder.headers.first();
    QCOMPARE(header.from, u"localhost"_s);
    QCOMPARE(header.id, u"s1"_s);
    QCOMPARE(header.version, u"1.0"_s);
    QCOMPARE(header.xmlLang, u"en"_s);
    QCOMPARE(header.xmlns, u"jabber:client"_s);
    QVERIFY(header.to.isEmpty());
    // Logged from its first '<' (the declaration is a unit of its own, and not logged).
    QCOMPARE(recorder.received, QStringList {Header.mid(Header.indexOf(u"<stream:"))});

    socket.processData(u"</stream:stream>"_s);
    QCOMPARE(recorder.events.last(), u"(closed)"_s);
    QCOMPARE(recorder.received.last(), u"</stream:stream>"_s);
}

void tst_XmppSocket::stanzaSplitOverReads_data()
{
    // The type of a column must be the one that QFETCH names in the test; a different one ends the
    // run with a fatal error.
    QTest::addColumn<int>("chunk");
    QTest::newRow("one character at a time") << 1;
    QTest::newRow("seven characters") << 7;
    QTest::newRow("whole") << 100000;
}

void tst_XmppSocket::stanzaSplitOverReads()
{
    QFETCH(int, chunk);
    const QString stanza
        = u"<message to='a@b' type='chat' id='m1'><body>Hello &amp; good &lt;bye&gt;</body>"
          "<x xmlns='urn:example'><y z='1'/></x></message>"_s;

    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    socket.processData(Header);
    feedInChunks(socket, stanza, chunk);

    // The filter leaves out the header and any null elements, so a stanza that was reported once
    // per read instead of once when complete would show as a count above one.
    const auto nonNull = recorder.events.filter(u"message"_s);
    QCOMPARE(nonNull.size(), 1);
    QCOMPARE(recorder.events.last(), u"message"_s);
    // The document has the entities resolved, while the log below must still show them as they
    // were sent: "&amp;" in the text, "&" in the element.
    QCOMPARE(recorder.elements.last().firstChildElement(u"body"_s).text(), u"Hello & good <bye>"_s);
    // Two entries, the header and the stanza, whatever the chunk size. A unit is logged when it is
    // complete, not read by read.
    QCOMPARE(recorder.received.size(), 2);
    QCOMPARE(recorder.received.last(), stanza);
}

void tst_XmppSocket::severalUnitsInOneRead()
{
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    socket.processData(Header + u"<iq id='1' type='get'/>  \n<presence/></stream:stream>"_s);

    // The white space between the two stanzas is reported as one null element in its place in the
    // order. It is missing from the log compared below, which has the stanzas and the end tag but
    // no entry for white space.
    QCOMPARE(recorder.events,
             (QStringList {u"(header)"_s, u"iq"_s, u"(null)"_s, u"presence"_s, u"(closed)"_s}));
    QCOMPARE(recorder.received.mid(1),
             (QStringList {u"<iq id='1' type='get'/>"_s, u"<presence/>"_s, u"</stream:stream>"_s}));
}

void tst_XmppSocket::emptyReadGivesNullElement()
{
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    socket.processData(Header);
    // A read without any character still has to be answered with a null element, so whoever waits
    // for the signal learns that something arrived.
    socket.processData(QString());
    QCOMPARE(recorder.events, (QStringList {u"(header)"_s, u"(null)"_s}));
}

void tst_XmppSocket::domOfReceivedStanza()
{
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    socket.processData(Header);
    socket.processData(
        u"<message xml:lang='de' from='a@b/c'><body>Hallo</body>"
        "<p:item xmlns:p='urn:example:p' p:kind='k' plain='v'><p:leaf/><free/></p:item></message>"_s);

    QCOMPARE(recorder.elements.size(), 1);
    const auto message = recorder.elements.first();
    // The stanza has no declaration of its own. Its namespace comes from the stream header, which
    // was parsed in an earlier read.
    QCOMPARE(message.namespaceURI(), u"jabber:client"_s);
    QCOMPARE(message.attribute(u"xml:lang"_s), u"de"_s);
    QCOMPARE(message.attribute(u"from"_s), u"a@b/c"_s);
    QCOMPARE(message.firstChildElement(u"body"_s).namespaceURI(), u"jabber:client"_s);

    // Elements are found by their local name, with the prefix kept apart in prefix(). Attributes
    // below are looked up by the name as written, prefix included, and the declaration itself also
    // stays readable as the attribute "xmlns:p".
    const auto item = message.firstChildElement(u"item"_s);
    QCOMPARE(item.namespaceURI(), u"urn:example:p"_s);
    QCOMPARE(item.prefix(), u"p"_s);
    QCOMPARE(item.attribute(u"xmlns:p"_s), u"urn:example:p"_s);
    QCOMPARE(item.attribute(u"p:kind"_s), u"k"_s);
    QCOMPARE(item.attribute(u"plain"_s), u"v"_s);
    QCOMPARE(item.firstChildElement(u"leaf"_s).namespaceURI(), u"urn:example:p"_s);
    // An unprefixed child of a prefixed element is in the stream's default namespace.
    QCOMPARE(item.firstChildElement(u"free"_s).namespaceURI(), u"jabber:client"_s);
}

// The stanzas of one stream are built in one document and share the strings that recur; each
// stays whole when later stanzas, the stream and the socket are gone.
void tst_XmppSocket::stanzasOutliveTheSocket()
{
    QList<QDomElement> elements;
    {
        XmppSocket socket(nullptr);
        Recorder recorder(socket);
        socket.processData(Header);
        // The arg() call replaces each "%1", so round 0 gives id 'm0', body 'n0' and z '0'.
        // Address, type, tag names and namespace recur from stanza to stanza and can be shared,
        // while these three values must not run into one another.
        for (int i = 0; i < 3; ++i) {
            socket.processData(u"<message to='a@b' id='m%1' type='chat'><body>n%1</body>"
                               "<x xmlns='urn:example'><y z='%1'/></x></message>"_s.arg(i));
        }
        // Ends the first stream with its stanzas still referenced by the recorder. The presence
        // after it then belongs to a new stream, which makes four elements in total.
        socket.resetStream();
        socket.processData(Header + u"<presence id='p'/>"_s);
        // The list is copied out before the closing brace destroys the recorder and the socket.
        // From there on these handles alone keep the nodes alive.
        elements = recorder.elements;
    }
    QCOMPARE(elements.size(), 4);
    for (int i = 0; i < 3; ++i) {
        const auto &message = elements.at(i);
        // A delivered stanza has no parent, so holding one does not give access to the stream's
        // document or to neighbouring stanzas.
        QVERIFY(message.parentNode().isNull());
        QCOMPARE(message.attribute(u"id"_s), u"m%1"_s.arg(i));
        QCOMPARE(message.attribute(u"to"_s), u"a@b"_s);
        QCOMPARE(message.firstChildElement(u"body"_s).text(), u"n%1"_s.arg(i));
        const auto y = message.firstChildElement(u"x"_s).firstChildElement(u"y"_s);
        QCOMPARE(y.namespaceURI(), u"urn:example"_s);
        QCOMPARE(y.attribute(u"z"_s), QString::number(i));
    }
    QCOMPARE(elements.last().attribute(u"id"_s), u"p"_s);
}

void tst_XmppSocket::sharedStringsStayApart()
{
    Korvi::Private::DomReaderCache cache;
    // Strings of one length with the same characters at both ends and in the middle.
    const QStringList alike = {u"axxxb"_s, u"ayxxb"_s, u"axxyb"_s, u"azxxb"_s};
    // The first round meets strings the table may not have yet, the second asks for them again
    // after their look-alikes went through. Both must return the text that was asked for, whether
    // or not the strings compete for a slot.
    for (int round = 0; round < 2; ++round) {
        for (const auto &text : alike) {
            QCOMPARE(cache.string(text), text);
        }
    }
    const QString first = cache.string(u"first"_s);
    // Runs 2000 different strings through the cache while `first` is held, so that slots are taken
    // over. Comparing `first` afterwards shows that handing a slot to another string does not
    // write into the text given out before.
    for (int i = 0; i < 2000; ++i) {
        QCOMPARE(cache.string(u"n%1"_s.arg(i)), u"n%1"_s.arg(i));
    }
    // A string handed out stays what it was when its slot is taken by another.
    QCOMPARE(first, u"first"_s);

    const QString longText(200, u'l');
    QCOMPARE(cache.string(longText), longText);
    // Null and empty are kept apart: a null view has to give a null string, and an empty view that
    // is not null an empty string that is not null either. A cache that treated both as length
    // zero would lose the difference.
    QVERIFY(cache.string(QStringView()).isNull());
    const QString empty = cache.string(QStringView(u""));
    QVERIFY(empty.isEmpty() && !empty.isNull());
}

void tst_XmppSocket::sharedStringsAcrossStreamsAndThreads()
{
    // Every stream of a thread draws on one table: two streams whose values take each other's
    // slots, and a reader on another thread at the same time, each keep their own values.
    const auto fill = [](const QString &prefix, int count) {
        Korvi::Private::DomReaderCache cache;
        bool same = true;
        for (int i = 0; i < count && same; ++i) {
            // The numbers repeat after 700 values, so 200,000 calls go through the same strings
            // about 285 times. That mixes answers from the table with slots that were taken over
            // in between. The loop stops at the first wrong answer.
            const auto text = prefix + QString::number(i % 700);
            same = cache.string(text) == text;
        }
        return same;
    };
    // Set by the other thread and read here after wait() has returned. It starts as false, so a
    // thread that never got to the end counts as a failure.
    std::atomic<bool> otherThread {false};
    std::unique_ptr<QThread> thread(QThread::create([&] { otherThread = fill(u"t"_s, 200'000); }));
    thread->start();

    XmppSocket first(nullptr);
    XmppSocket second(nullptr);
    Recorder firstRecorder(first);
    Recorder secondRecorder(second);
    first.processData(Header);
    second.processData(Header);
    // The two streams take turns stanza by stanza, 'a0' then 'b0' and so on, so each finds the
    // shared table as the other has just left it.
    for (int i = 0; i < 600; ++i) {
        first.processData(u"<message id='a%1'><body>x%1</body></message>"_s.arg(i));
        second.processData(u"<message id='b%1'><body>y%1</body></message>"_s.arg(i));
    }
    // Runs on the main thread after both streams were read, and so on the table they used. Their
    // elements are checked after it: values already stored in a document must survive 200,000
    // further lookups.
    QVERIFY(fill(u"m"_s, 200'000));
    QVERIFY(thread->wait(30'000));
    QVERIFY(otherThread);
    QCOMPARE(firstRecorder.elements.size(), 600);
    QCOMPARE(secondRecorder.elements.size(), 600);
    for (int i = 0; i < 600; ++i) {
        QCOMPARE(firstRecorder.elements.at(i).attribute(u"id"_s), u"a%1"_s.arg(i));
        QCOMPARE(firstRecorder.elements.at(i).text(), u"x%1"_s.arg(i));
        QCOMPARE(secondRecorder.elements.at(i).attribute(u"id"_s), u"b%1"_s.arg(i));
        QCOMPARE(secondRecorder.elements.at(i).text(), u"y%1"_s.arg(i));
    }
}

void tst_XmppSocket::refusedInput_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<Korvi::StreamError>("condition");
    QTest::addColumn<QString>("text");

    // The text column is compared in full, and it is also the text the peer receives in the stream
    // error. Changing a message in the socket or the reader therefore means changing the row here.
    const auto restricted = Korvi::StreamError::RestrictedXml;
    const auto badFormat = Korvi::StreamError::BadFormat;
    const QString comments = u"XML comments are not allowed in XMPP."_s;
    const QString instructions = u"XML processing instructions are not allowed in XMPP."_s;
    const QString wrongElement
        = u"Invalid element received. Expected 'stream' element qualified by "
          "'http://etherx.jabber.org/streams' namespace."_s;
    const QString wrongPrefix
        = u"Top-level stream element must have a namespace prefix of 'stream'."_s;

    // Three properties of the header are told apart by these rows. The right namespace with
    // another prefix, or with none, is a bad namespace prefix. Another namespace, or another
    // element altogether, is a bad format even when the prefix is 'stream'.
    QTest::newRow("header in the default namespace")
        << u"<stream xmlns='http://etherx.jabber.org/streams'>"_s
        << Korvi::StreamError::BadNamespacePrefix << wrongPrefix;
    QTest::newRow("header with another prefix")
        << u"<s:stream xmlns:s='http://etherx.jabber.org/streams'>"_s
        << Korvi::StreamError::BadNamespacePrefix << wrongPrefix;
    QTest::newRow("stanza before the header") << u"<message/>"_s << badFormat << wrongElement;
    QTest::newRow("stream element of another namespace")
        << u"<stream:stream xmlns:stream='urn:other'>"_s << badFormat << wrongElement;
    QTest::newRow("top-level text")
        << Header + u"hello<presence/>"_s << badFormat
        << u"Top-level, non-whitespace character data is not allowed in XMPP."_s;
    // The stanza in front of the comment may be delivered, the one behind it may not: the test
    // requires the error to be the last event although the rest of the same read holds another
    // presence.
    QTest::newRow("comment between stanzas")
        << Header + u"<presence/><!-- hi --><presence/>"_s << restricted << comments;
    QTest::newRow("comment inside a stanza")
        << Header + u"<message><!-- hi --></message>"_s << restricted << comments;
    QTest::newRow("comment before the header")
        << u"<!-- hi -->"_s + Header << restricted << comments;
    QTest::newRow("processing instruction at the top")
        << Header + u"<?target data?>"_s << restricted << instructions;
    QTest::newRow("processing instruction inside a stanza")
        << Header + u"<message><?target data?></message>"_s << restricted << instructions;
    // The document type is refused as such, ahead of the header, so the entity it declares is
    // never available to a stanza.
    QTest::newRow("DTD") << u"<?xml version='1.0'?><!DOCTYPE stream [<!ENTITY a 'b'>]>"_s + Header
                         << restricted << u"XML DTDs are not allowed in XMPP."_s;
    QTest::newRow("mismatched end tag inside a stanza")
        << Header + u"<message></iq>"_s << Korvi::StreamError::NotWellFormed
        << u"Not well-formed: Opening and ending tag mismatch."_s;
    QTest::newRow("undeclared prefix inside a stanza")
        << Header + u"<message><x:y/></message>"_s << Korvi::StreamError::NotWellFormed
        << u"Not well-formed: Namespace prefix 'x' not declared"_s;
    // A fault at the top level of the stream carries the reader's message alone. The faults inside
    // a stanza in the neighbouring rows have "Not well-formed: " in front of it.
    QTest::newRow("mismatched stream end tag")
        << Header + u"</stream:other>"_s << Korvi::StreamError::NotWellFormed
        << u"Opening and ending tag mismatch."_s;
    QTest::newRow("undeclared entity")
        << Header + u"<message>&nope;</message>"_s << Korvi::StreamError::NotWellFormed
        << u"Not well-formed: Entity 'nope' not declared."_s;
}

void tst_XmppSocket::refusedInput()
{
    QFETCH(QString, input);
    QFETCH(Korvi::StreamError, condition);
    QFETCH(QString, text);

    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    socket.processData(input);

    QCOMPARE(recorder.errors.size(), 1);
    QCOMPARE(recorder.errors.first().first, text);
    // streamError() is an optional, so this comparison fails for an error of another kind as well
    // as for the wrong condition.
    QCOMPARE(recorder.streamError(), condition);
    QCOMPARE(recorder.events.last(), u"(error)"_s);

    // The peer is told why: a stream error with the condition and the text.
    QVERIFY(!recorder.sent.isEmpty());
    QDomDocument document;
    // What was sent is a fragment that uses the prefix 'stream' without declaring it, as it would
    // follow a stream header. Wrapped in an element that declares the prefix it becomes a document
    // of its own; the second argument turns namespace processing on, which the parser of the
    // stream error needs. The first thing sent has to be the error, whatever may follow it.
    QVERIFY(document.setContent(u"<r xmlns:stream='http://etherx.jabber.org/streams'>"_s
                                    + recorder.sent.first() + u"</r>"_s,
                                true));
    const auto error = document.documentElement().firstChildElement();
    QCOMPARE(error.tagName(), u"error"_s);
    const auto parsed = Korvi::Private::StreamErrorElement::fromDom(error);
    // The parser returns a variant of the element or a failure. Checking the alternative first
    // makes a failure show up as a failed test instead of an exception from std::get.
    QVERIFY(std::holds_alternative<Korvi::Private::StreamErrorElement>(parsed));
    const auto &element = std::get<Korvi::Private::StreamErrorElement>(parsed);
    QCOMPARE(std::get<Korvi::StreamError>(element.condition), condition);
    QCOMPARE(element.text, text);
}

void tst_XmppSocket::nothingIsParsedAfterAnError()
{
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    // Two cases in a row: the rest of the read that held the comment, and then a read of its own.
    // Both are dropped without a further event, even the stream's end tag.
    socket.processData(Header + u"<!-- x --><message/><presence/>"_s);
    socket.processData(u"<iq/></stream:stream>"_s);
    QCOMPARE(recorder.events, (QStringList {u"(header)"_s, u"(error)"_s}));
}

void tst_XmppSocket::limitsOfOneElement_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<bool>("accepted");

    // nested(2) is "<x><x></x></x>". One level takes seven characters, so 17 levels are 119
    // characters, far below the size limit of 1000, and the refusal can come from the depth alone.
    // The stream element is not counted: a stanza may use the full 16 levels.
    const auto nested
        = [](int depth) { return u"<x>"_s.repeated(depth) + u"</x>"_s.repeated(depth); };
    const auto sized = [](int size) {
        // <message><body>…</body></message> with exactly `size` characters.
        const QString open = u"<message><body>"_s;
        const QString close = u"</body></message>"_s;
        // The opening tags take 15 characters and the closing ones 17, so sized(1000) has 968
        // letters in the body. The size includes markup, not just text.
        return open + QString(size - open.size() - close.size(), u'a') + close;
    };

    // Limits of the test: 1000 characters, 16 levels.
    QTest::newRow("depth at the limit") << nested(16) << 1000 << true;
    QTest::newRow("depth above the limit") << nested(17) << 1000 << false;
    QTest::newRow("very deep, in small pieces") << nested(100000) << 10 << false;
    QTest::newRow("size at the limit") << sized(1000) << 1000 << true;
    QTest::newRow("size at the limit, in small pieces") << sized(1000) << 3 << true;
    QTest::newRow("size above the limit, in one read") << sized(1001) << 5000 << false;
    QTest::newRow("size above the limit, in small pieces") << sized(1001) << 3 << false;
    // Neither this element nor the start tag in the next row ever ends. The limit must be applied
    // to what has been read so far, since a check at the end of the element would never run.
    QTest::newRow("huge, never finished")
        << u"<message><body>"_s + QString(100000, u'a') << 64 << false;
    QTest::newRow("start tag that never ends")
        << u"<message a='"_s + QString(100000, u'a') << 64 << false;
    // Together these are 11,000 characters, eleven times the limit, in a single read. They are
    // accepted because the limit counts one element at a time.
    QTest::newRow("many small stanzas in one read")
        << u"<presence/>"_s.repeated(1000) << 100000 << true;
}

void tst_XmppSocket::limitsOfOneElement()
{
    QFETCH(QString, input);
    QFETCH(int, chunk);
    QFETCH(bool, accepted);

    // Also with the reader made anew after each stanza: sizes count from the element's start.
    for (const bool release : {false, true}) {
        XmppSocket socket(nullptr);
        socket.setReleaseIdleReader(release);
        // The limits are set before the first input, so they already apply to the stream header,
        // which has to fit into 1000 characters as well.
        socket.setMaximumElementSize(1000);
        socket.setMaximumDepth(16);
        Recorder recorder(socket);
        socket.processData(Header);
        feedInChunks(socket, input, chunk);

        if (accepted) {
            QVERIFY(recorder.errors.isEmpty());
            QVERIFY(!recorder.elements.isEmpty());
            QVERIFY(!recorder.elements.last().isNull());
        } else {
            // The feeding goes on after the refusal; with 100,000 letters in pieces of 64 that is
            // over 1500 more reads. There must still be one error, and not even a null element may
            // have been delivered.
            QCOMPARE(recorder.errors.size(), 1);
            QCOMPARE(recorder.streamError(), Korvi::StreamError::PolicyViolation);
            QVERIFY(recorder.elements.isEmpty());
        }
    }
}

void tst_XmppSocket::releasedReaderKeepsTheStream_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QStringList>("reads");
    // Whether the stream is between stanzas at the end, so that no reader is held.
    QTest::addColumn<bool>("idle");

    // The prefix 'x' is declared here and nowhere else. A reader made anew after a stanza can
    // resolve "<x:item/>" only if the declarations of the header are handed on to it.
    const QString header = u"<stream:stream xmlns='jabber:client' "
                           "xmlns:stream='http://etherx.jabber.org/streams' xmlns:x='urn:x'>"_s;
    QTest::newRow("prefix and default namespace of the header")
        << header << QStringList {u"<x:item a='1'/>"_s, u"<message><body>b</body></message>"_s}
        << true;
    QTest::newRow("with an XML declaration")
        << u"<?xml version='1.0'?>"_s + header << QStringList {u"<presence/>"_s, u"<x:item/>"_s}
        << true;
    QTest::newRow("stanza across reads")
        << header
        << QStringList {u"<presence/>"_s, u"<message><bo"_s, u"dy>b</body></mess"_s, u"age>"_s}
        << true;
    QTest::newRow("white space between stanzas")
        << header << QStringList {u"<presence/>  "_s, u" \n"_s, u"<presence/>"_s} << true;
    // XML treats "\r\n" as one line end, and here the pair is split at the end of a read, just
    // where the reader is dropped. The new reader sees the "\n" without the "\r" before it, and
    // the events, log texts and positions must not differ because of that.
    QTest::newRow("carriage returns between and inside stanzas")
        << header
        << QStringList {u"<presence/>\r"_s, u"\n<presence a='x\ry'/>\r\r"_s,
                        u"\r\n<message><body>a\r\nb\rc</body></message>\r"_s, u"\n"_s,
                        u"<presence/>"_s}
        << true;
    QTest::newRow("carriage returns in the header")
        << u"<stream:stream\r\n xmlns='jabber:client'\r\n "
           "xmlns:stream='http://etherx.jabber.org/streams'\r>"_s
        << QStringList {u"\r\n<presence/>\r"_s, u"\n<message>\r\n</message>"_s} << true;
    QTest::newRow("unfinished stanza")
        << header << QStringList {u"<presence/><message>"_s} << false;
    QTest::newRow("end of the stream")
        << header << QStringList {u"<presence/>"_s, u"</stream:stream>"_s} << true;
    QTest::newRow("second header") << header << QStringList {u"<presence/>"_s, header} << true;
    // The last two rows end in an error. They compare how the fault is reported with and without a
    // new reader; their `idle` value has no effect, because the test looks at it only when there
    // was no error.
    QTest::newRow("text at the top level")
        << header << QStringList {u"<presence/>"_s, u"text<presence/>"_s} << true;
    QTest::newRow("undeclared prefix")
        << header << QStringList {u"<presence/>"_s, u"<y:item/>"_s} << true;
}

// Dropping the reader between stanzas changes nothing the stream reports.
void tst_XmppSocket::releasedReaderKeepsTheStream()
{
    QFETCH(QString, header);
    QFETCH(QStringList, reads);
    QFETCH(bool, idle);

    // Plays the same reads with or without dropping the reader and returns events and logged text
    // as one string. Names and namespaces of the elements go into the list passed in, because the
    // event list shows names alone and would not reveal a lost default namespace.
    const auto play = [&](bool release, QStringList &namespaces) {
        auto socket = std::make_unique<XmppSocket>(nullptr);
        socket->setReleaseIdleReader(release);
        Recorder recorder(*socket);
        socket->processData(header);
        for (const auto &read : std::as_const(reads)) {
            socket->processData(read);
        }
        for (const auto &element : std::as_const(recorder.elements)) {
            if (!element.isNull()) {
                namespaces.append(element.tagName() + u' ' + element.namespaceURI());
            }
        }
        if (release && idle && recorder.errors.isEmpty()) {
            // QVERIFY returns without a value when it fails, which does not compile in a lambda
            // that returns a string. The inner lambda takes that return; the failure is recorded
            // and the run continues.
            [&] { QVERIFY(!socket->holdsReader()); }();
        }
        return recorder.events.join(u' ') + u" | "_s + recorder.received.join(u' ');
    };
    QStringList kept;
    QStringList released;
    const auto expected = play(false, kept);
    QCOMPARE(play(true, released), expected);
    QCOMPARE(released, kept);
}

void tst_XmppSocket::resetStreamStartsOver()
{
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    // The stream is left in the middle of an element. After the reset that element must not turn
    // up, neither as a stanza nor as part of the next unit.
    socket.processData(Header + u"<presence/><message><body>unfinished"_s);
    socket.resetStream();

    // Positions restart at 0 and a header is needed again.
    QCOMPARE(socket.unitStart(), 0);
    socket.processData(Header + u"<iq/>"_s);
    QCOMPARE(recorder.events, (QStringList {u"(header)"_s, u"presence"_s, u"(header)"_s, u"iq"_s}));
    QCOMPARE(recorder.received.last(), u"<iq/>"_s);

    // A second reset, this time followed by a stanza without a header. Its refusal shows that the
    // header seen earlier is forgotten, and since there was no error before, streamError() reports
    // this one.
    socket.resetStream();
    socket.processData(u"<iq/>"_s);
    QCOMPARE(recorder.streamError(), Korvi::StreamError::BadFormat);
}

void tst_XmppSocket::resetStreamFromASlot()
{
    // The owner restarts the stream while the socket is still inside processData, as it does on
    // SASL success.
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    connect(&socket, &XmppSocket::stanzaReceived, &socket, [&](const QDomElement &element) {
        if (element.tagName() == u"success") {
            socket.resetStream();
        }
    });
    socket.processData(Header + u"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"_s);
    socket.processData(Header + u"<features/>"_s);
    QVERIFY(recorder.errors.isEmpty());
    QCOMPARE(recorder.events,
             (QStringList {u"(header)"_s, u"success"_s, u"(header)"_s, u"features"_s}));
}

void tst_XmppSocket::inputFromASlotWaitsForTheParse_data()
{
    QTest::addColumn<bool>("release");
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<QString>("fed");
    QTest::addColumn<QStringList>("events");

    const auto starttls = u"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_s;
    const QStringList afterTls = {u"(header)"_s, u"starttls"_s, u"(header)"_s, u"presence"_s,
                                  u"message"_s};
    for (const bool release : {true, false}) {
        // Each case runs with the reader dropped when idle and with the reader kept, and the
        // suffix keeps the row names apart.
        const auto suffix = release ? u", reader released"_s : u", reader kept"_s;
        // TLS started for the request ends at once, and the connection hands over what followed
        // the handshake while the request is still being handled.
        QTest::newRow(qPrintable(u"handshake ends inside the STARTTLS request"_s + suffix))
            << release << starttls << u"starttls"_s << true
            << Header + u"<presence/><message/>"_s << afterTls;
        // The 'iq' behind the STARTTLS request belongs to the old stream. It is missing from the
        // expected events: restarting the stream discards the rest of the read that was being
        // parsed.
        QTest::newRow(qPrintable(u"handshake ends inside, more plain text behind"_s + suffix))
            << release << starttls + u"<iq type='set'/>"_s << u"starttls"_s << true
            << Header + u"<presence/><message/>"_s << afterTls;
        // The rest of the read comes first: the fed input arrived after it.
        QTest::newRow(qPrintable(u"input fed while the read goes on"_s + suffix))
            << release << u"<presence/><message/>"_s << u"presence"_s << false << u"<iq/>"_s
            << QStringList {u"(header)"_s, u"presence"_s, u"message"_s, u"iq"_s};
        // The text of the body is split between the read and the fed input, 'a' and then 'b'. The
        // fed part must continue the open element, so the result is one message followed by the
        // iq.
        QTest::newRow(qPrintable(u"input fed inside an unfinished element"_s + suffix))
            << release << u"<presence/><message><body>a"_s << u"presence"_s << false
            << u"b</body></message><iq/>"_s
            << QStringList {u"(header)"_s, u"presence"_s, u"message"_s, u"iq"_s};
    }
}

// A slot of the socket's signals makes it read again: the input is parsed after the parse that
// called the slot, which goes on with the reader and buffer it had.
void tst_XmppSocket::inputFromASlotWaitsForTheParse()
{
    QFETCH(bool, release);
    QFETCH(QString, read);
    QFETCH(QString, trigger);
    QFETCH(bool, restart);
    QFETCH(QString, fed);
    QFETCH(QStringList, events);

    XmppSocket socket(nullptr);
    socket.setReleaseIdleReader(release);
    Recorder recorder(socket);
    bool fedOnce = false;
    qsizetype reportedInside = -1;
    bool readerKept = false;
    connect(&socket, &XmppSocket::stanzaReceived, &socket, [&](const QDomElement &element) {
        // Later stanzas, some of them from the fed input itself, call this slot again. Without the
        // flag a second stanza named like the trigger would feed the input once more.
        if (fedOnce || element.tagName() != trigger) {
            return;
        }
        fedOnce = true;
        if (restart) {
            socket.resetStream();
        }
        // The recorder's slot ran before this one, so the trigger is already counted. A difference
        // above zero would mean that the fed input was parsed inside the nested call.
        const auto before = recorder.events.size();
        socket.processReceivedData(fed.toUtf8());
        // Nothing of it is read while this slot runs, and the reader the parse uses stays.
        reportedInside = recorder.events.size() - before;
        // Has to be true even when idle readers are released: the parse that emitted the signal
        // still has to return into its reader.
        readerKept = socket.holdsReader();
    });
    socket.processData(Header);
    socket.processData(read);
    // By now the fed input has been parsed as well. It is taken up before the outer processData()
    // returns, not on a later turn of the event loop, which this test does not run.
    QVERIFY(fedOnce);
    QCOMPARE(reportedInside, 0);
    QVERIFY(readerKept);

    QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.errors.value(0).first));
    QCOMPARE(recorder.events, events);
    QCOMPARE(recorder.elements.last().tagName(), events.last());
    if (release) {
        QVERIFY(!socket.holdsReader());
    }
    // The stream goes on with the reader it has.
    socket.processData(u"<presence id='after'/>"_s);
    QCOMPARE(recorder.elements.last().attribute(u"id"_s), u"after"_s);
}

void tst_XmppSocket::unfinishedElementKeptOnlyForItsReaders_data()
{
    QTest::addColumn<bool>("logged");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("kept");

    QTest::newRow("nobody reads the text") << false << false << false;
    QTest::newRow("the received data is logged") << true << false << true;
    QTest::newRow("the owner keeps unit texts") << false << true << true;
}

// The text of an element still arriving stays buffered only for whoever wants it: otherwise an
// unknown peer's unfinished element would be held twice, by the buffer and by the reader.
void tst_XmppSocket::unfinishedElementKeptOnlyForItsReaders()
{
    QFETCH(bool, logged);
    QFETCH(bool, keep);
    QFETCH(bool, kept);

    XmppSocket socket(nullptr);
    // One of the two reasons for keeping the text; the other is a connection to the log signal,
    // made further down in the rows that ask for it. With neither, the socket may drop characters
    // as soon as the reader has them.
    socket.setKeepUnitText(keep);
    QList<QDomElement> elements;
    QStringList received;
    connect(&socket, &XmppSocket::stanzaReceived, &socket,
            [&](const QDomElement &element) { elements.append(element); });
    if (logged) {
        connect(&socket, &KorviLoggable::logMessage, &socket,
                [&](KorviLogger::MessageType type, const QString &text) {
                    if (type == KorviLogger::ReceivedMessage) {
                        received.append(text);
                    }
                });
    }
    const QString body(9000, u'a');
    const auto start = u"<message id='m'><body>"_s;
    socket.processData(Header + start);
    // Nine reads of 1000 letters, none of which ends the element. This gives the socket repeated
    // occasions to drop what the reader has already taken.
    for (qsizetype i = 0; i < body.size(); i += 1000) {
        socket.processData(body.mid(i, 1000));
    }
    // Positions count characters from the start of the stream, so the stanza begins at
    // Header.size(). The slice covers its two start tags, the oldest text of the unfinished
    // element: null means they were dropped, and this must be the case exactly when nobody reads
    // them.
    QCOMPARE(socket.slice(Header.size(), Header.size() + start.size()).isNull(), !kept);
    socket.processData(u"</body></message>"_s);
    QCOMPARE(elements.size(), 1);
    // The element has to be complete in both cases. Dropping the text concerns the buffer, not
    // what the reader has collected.
    QCOMPARE(elements.first().firstChildElement(u"body"_s).text(), body);
    if (logged) {
        QCOMPARE(received.last(), start + body + u"</body></message>"_s);
    }
}

void tst_XmppSocket::multiByteCharacterSplitBetweenReads_data()
{
    QTest::addColumn<int>("chunk");
    QTest::newRow("one byte at a time") << 1;
    QTest::newRow("two bytes") << 2;
    QTest::newRow("three bytes") << 3;
}

void tst_XmppSocket::multiByteCharacterSplitBetweenReads()
{
    QFETCH(int, chunk);
    // Two-, three- and four-byte sequences.
    const QString body = u"Grüße – 你好 😀"_s;

    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    const QByteArray bytes
        = (Header + u"<message><body>"_s + body + u"</body></message>"_s).toUtf8();
    // The cuts are made in bytes and fall inside characters. Read byte by byte, the emoji needs
    // four reads before it can be decoded, and it then gives two UTF-16 units at once. The bytes
    // of an incomplete character must be carried over and not taken for invalid UTF-8.
    for (qsizetype i = 0; i < bytes.size(); i += chunk) {
        socket.processReceivedData(bytes.mid(i, chunk));
    }
    QVERIFY(recorder.errors.isEmpty());
    QCOMPARE(recorder.elements.last().firstChildElement(u"body"_s).text(), body);
}

void tst_XmppSocket::decoderStartsFreshWithNewStream()
{
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    socket.processReceivedData(Header.toUtf8() + "<message><body>\xc3");
    // Also empties the decoder, which is holding the byte 0xc3 as the start of a two-byte
    // character. The new stream then brings the full pair 0xc3 0xbc, which must come out as one
    // letter.
    socket.resetStream();
    // A lead byte left over from the old stream must not swallow the new stream's first byte.
    socket.processReceivedData(Header.toUtf8() + "<message><body>\xc3\xbc</body></message>");
    QVERIFY(recorder.errors.isEmpty());
    QCOMPARE(recorder.elements.last().firstChildElement(u"body"_s).text(), u"ü"_s);
}

void tst_XmppSocket::whitespaceKeepAlivesDoNotPileUp()
{
    // Also with the reader made anew between stanzas, which drops the white space it passed: the
    // white space still counts towards what follows it.
    for (const bool release : {false, true}) {
        XmppSocket socket(nullptr);
        socket.setReleaseIdleReader(release);
        // The white space in front of a stanza counts with it: 60 spaces and the 11 characters of
        // the presence make 71, within the limit of 100. Over the whole loop 7100 characters pass,
        // so a count that was not started again after each stanza would soon be exceeded.
        socket.setMaximumElementSize(100);
        Recorder recorder(socket);
        socket.processData(Header);
        // Far more whitespace in total than one element may hold, but never much in a row.
        for (int i = 0; i < 100; ++i) {
            for (int j = 0; j < 60; ++j) {
                socket.processData(u" "_s);
            }
            socket.processData(u"<presence/>"_s);
        }
        QVERIFY(recorder.errors.isEmpty());
        // One null element for each run of 60 spaces, not one for each read, although the spaces
        // arrive singly.
        QCOMPARE(recorder.events.count(u"(null)"_s), 100);
        QCOMPARE(recorder.events.count(u"presence"_s), 100);
        QCOMPARE(recorder.received.last(), u"<presence/>"_s);

        // Whitespace without end is refused like any other endless unit.
        for (int i = 0; i < 101; ++i) {
            socket.processData(u" "_s);
        }
        QCOMPARE(recorder.streamError(), Korvi::StreamError::PolicyViolation);
    }

    // Top-level text after white space, longer than an element may be with it: refused for its
    // size before its end is seen, whether or not the reader was made anew.
    for (const bool release : {false, true}) {
        XmppSocket socket(nullptr);
        socket.setReleaseIdleReader(release);
        socket.setMaximumElementSize(64);
        Recorder recorder(socket);
        socket.processData(Header);
        // Twelve tabs and 61 characters of text make 73, above the limit of 64, while the text
        // alone would fit. The size error therefore appears only if the tabs are still counted. If
        // they were forgotten, the '<' would end the text and it would be refused as top-level
        // character data instead.
        socket.processData(QString(12, u'\t'));
        socket.processData(u"r"_s + QString(60, u'%'));
        socket.processData(u"<"_s);
        QCOMPARE(recorder.errors.size(), 1);
        QCOMPARE(recorder.errors.first().first,
                 u"Element exceeds the maximum size of 64 characters."_s);
    }
}

void tst_XmppSocket::hostileStreams_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Korvi::StreamError>("condition");
    QTest::addColumn<QString>("text");
    // Whether the stream header and the stanza before the fault are delivered first.
    QTest::addColumn<bool>("headerFirst");

    // Three conditions cover the files: a limit that was exceeded, bytes that are not UTF-8, and
    // names or declarations that are not well-formed. The texts are part of the expectation, so
    // the number 64 in two of them ties these rows to the socket's default limits.
    const auto policy = Korvi::StreamError::PolicyViolation;
    const auto encoding = Korvi::StreamError::UnsupportedEncoding;
    const auto notWellFormed = Korvi::StreamError::NotWellFormed;
    const QString attributes = u"Element exceeds the maximum of 64 attributes."_s;
    const QString declarations
        = u"Element exceeds the maximum of 64 namespace declarations in scope."_s;
    const QString utf8 = u"Received data that is not valid UTF-8."_s;
    const QString name = u"Not well-formed: Invalid attribute name."_s;

    QTest::newRow("attribute flood") << u"attribute-flood.xml"_s << policy << attributes << true;
    // The fault is in the stream header itself, so no header and no stanza may be delivered; the
    // error is then the single event.
    QTest::newRow("attribute flood in the header")
        << u"attribute-flood-header.xml"_s << policy << attributes << false;
    QTest::newRow("namespace declaration flood")
        << u"namespace-declaration-flood.xml"_s << policy << declarations << true;
    QTest::newRow("namespace declarations in scope")
        << u"namespaces-in-scope.xml"_s << policy << declarations << true;

    QTest::newRow("UTF-8: ff fe") << u"utf8-ff-fe.xml"_s << encoding << utf8 << true;
    QTest::newRow("UTF-8: overlong slash")
        << u"utf8-overlong-slash.xml"_s << encoding << utf8 << true;
    QTest::newRow("UTF-8: overlong in three bytes")
        << u"utf8-overlong-three-bytes.xml"_s << encoding << utf8 << true;
    QTest::newRow("UTF-8: surrogate") << u"utf8-surrogate.xml"_s << encoding << utf8 << true;
    QTest::newRow("UTF-8: beyond U+10FFFF")
        << u"utf8-beyond-unicode.xml"_s << encoding << utf8 << true;
    QTest::newRow("UTF-8: truncated sequence")
        << u"utf8-truncated.xml"_s << encoding << utf8 << true;
    QTest::newRow("UTF-8: stray continuation byte")
        << u"utf8-stray-continuation.xml"_s << encoding << utf8 << true;
    QTest::newRow("UTF-8: in an attribute value")
        << u"utf8-in-attribute.xml"_s << encoding << utf8 << true;

    // One file per kind, with the name put into the file name. They all expect the same result, so
    // that a further kind needs its name here and its file, nothing else.
    for (const auto *kind : {"nul", "control", "escape", "dollar", "at", "backslash", "backtick",
                             "brace-open", "brace-close", "tilde", "del", "combining-start",
                             "no-break-space", "plane-15", "in-payload", "local-digit",
                             // Newer name characters that expat and the reader's element names
                             // refuse.
                             "cjk-extension-a", "arabic-extended-a", "plane-1", "superscript-zero",
                             "undertie"}) {
        QTest::addRow("attribute name: %s", kind)
            << u"attribute-name-%1.xml"_s.arg(QLatin1StringView(kind)) << notWellFormed << name
            << true;
    }
    QTest::newRow("attribute name in the header")
        << u"attribute-name-in-header.xml"_s << notWellFormed << name << false;
    QTest::newRow("namespace prefix with a dollar")
        << u"namespace-prefix-dollar.xml"_s << notWellFormed << name << true;
    QTest::newRow("namespace prefix starting with a digit")
        << u"namespace-prefix-digit.xml"_s << notWellFormed << name << true;
    QTest::newRow("namespace declared twice")
        << u"namespace-declared-twice.xml"_s << notWellFormed
        << u"Not well-formed: Namespace prefix declared twice."_s << true;
    // Element names the reader checks itself.
    QTest::newRow("element name with a dollar")
        << u"element-name-dollar.xml"_s << notWellFormed << u"Invalid XML name."_s << true;
    QTest::newRow("element name with NUL") << u"element-name-nul.xml"_s << notWellFormed
                                           << u"Not well-formed: Invalid XML name."_s << true;
    QTest::newRow("element name with DEL") << u"element-name-del.xml"_s << notWellFormed
                                           << u"Not well-formed: Invalid XML name."_s << true;
}

void tst_XmppSocket::hostileStreams()
{
    QFETCH(QString, file);
    QFETCH(Korvi::StreamError, condition);
    QFETCH(QString, text);
    QFETCH(bool, headerFirst);
    const auto data = streamData(file);

    // One read, byte by byte, and for the shorter inputs cut in two at every position, so that a
    // fault split between reads is found as well.
    QList<QList<qsizetype>> cuttings = {{}};
    QList<qsizetype> everyByte;
    for (qsizetype i = 1; i < data.size(); ++i) {
        everyByte.append(i);
    }
    cuttings.append(everyByte);
    // Cutting at each position parses the data once per byte, and twice over for the two reader
    // settings. A file of 500 bytes already takes about 1000 sockets, which is why longer files
    // get the two basic cuttings alone.
    if (data.size() < 1024) {
        for (qsizetype i = 1; i < data.size(); ++i) {
            cuttings.append(QList<qsizetype> {i});
        }
    }

    for (const auto &cuts : std::as_const(cuttings)) {
        for (const bool release : {false, true}) {
            XmppSocket socket(nullptr);
            socket.setReleaseIdleReader(release);
            Recorder recorder(socket);
            qsizetype from = 0;
            for (const auto cut : cuts) {
                socket.processReceivedData(data.mid(from, cut - from));
                from = cut;
            }
            // The final read takes what is behind the last cut. The fault may have been found long
            // before it, and the count of errors below shows that later reads add none.
            socket.processReceivedData(data.mid(from));

            const auto where = u"%1 cuts, first at %2"_s.arg(cuts.size()).arg(cuts.value(0));
            // Reads that end inside a character decode to nothing and give null elements.
            recorder.events.removeAll(u"(null)"_s);
            QCOMPARE(recorder.errors.size(), 1);
            QCOMPARE(recorder.errors.first().first, text);
            QCOMPARE(recorder.streamError(), condition);
            // Nothing from the faulty unit is delivered; what came before it is, in order.
            const QStringList expected = headerFirst
                ? QStringList {u"(header)"_s, u"message"_s, u"(error)"_s}
                : QStringList {u"(error)"_s};
            QVERIFY2(recorder.events == expected,
                     qPrintable(where + u": "_s + recorder.events.join(u' ')));
            if (headerFirst) {
                QCOMPARE(recorder.elements.first().firstChildElement(u"body"_s).text(),
                         u"before"_s);
            }
        }
    }
}

void tst_XmppSocket::attributeFloodEndsQuickly_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("chunk");

    const int count = 100000;
    // About a megabyte of attributes on one element. The chunk of 10 MiB is larger than any of
    // these inputs and so stands for a single read.
    const auto flood = emptyElement(u"message"_s, attributes(count));
    QTest::newRow("attributes in one read") << Header + flood << 10 * 1024 * 1024;
    QTest::newRow("attributes in reads of 1500") << Header + flood << 1500;
    QString header = Header;
    // Inserted in front of " from=", which puts the attributes into the stream's start tag and not
    // into the XML declaration before it.
    header.insert(header.indexOf(u" from="), attributes(count));
    QTest::newRow("attributes in the header") << header << 10 * 1024 * 1024;
    QTest::newRow("namespace declarations")
        << Header + emptyElement(u"message"_s, attributes(count, u"xmlns:"_s)) << 10 * 1024 * 1024;
    QString nested = Header + u"<message>"_s;
    // No element here has more than 16 declarations, so the limit for one element is never
    // reached. The sum in scope is: with the header's two it is 50 after three nested elements and
    // 66 after the fourth, above the 64 allowed.
    for (int depth = 0; depth < 200; ++depth) {
        nested += u"<x"_s + attributes(16, u"xmlns:d%1"_s.arg(depth)) + u">"_s;
    }
    QTest::newRow("namespace declarations on nested elements") << nested << 1500;
}

void tst_XmppSocket::attributeFloodEndsQuickly()
{
    QFETCH(QString, input);
    QFETCH(int, chunk);

    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    QElapsedTimer timer;
    timer.start();
    feedInChunks(socket, input, chunk);
    const auto elapsed = timer.elapsed();

    QCOMPARE(recorder.streamError(), Korvi::StreamError::PolicyViolation);
    QVERIFY(recorder.elements.isEmpty());
    // Comparing each of 100,000 names with the ones before it would take about five billion
    // comparisons. The limit has to apply while the tag is being read, before such work is done on
    // it; half a second leaves room for slow machines and still tells the two apart.
    QVERIFY2(elapsed < 500, qPrintable(u"%1 ms"_s.arg(elapsed)));
}

void tst_XmppSocket::attributeLimits_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("accepted");

    // The limits are taken from the socket's constants, so these rows move with the defaults. The
    // numbers in the expected texts of hostileStreams() do not.
    const auto max = XmppSocket::DefaultMaximumAttributes;
    QTest::newRow("attributes at the limit") << emptyElement(u"message"_s, attributes(max)) << true;
    QTest::newRow("attributes above the limit")
        << emptyElement(u"message"_s, attributes(max + 1)) << false;
    QTest::newRow("attributes on a child above the limit")
        << u"<message>"_s + emptyElement(u"x"_s, attributes(max + 1)) + u"</message>"_s << false;
    // Declarations count as attributes, too. With a maximum of 64 this row has 60 attributes and 4
    // declarations, and the next has 61 and 4, one too many.
    QTest::newRow("attributes and declarations at the limit")
        << emptyElement(u"message"_s, attributes(max - 4) + attributes(4, u"xmlns:"_s)) << true;
    QTest::newRow("attributes and declarations above the limit")
        << emptyElement(u"message"_s, attributes(max - 3) + attributes(4, u"xmlns:"_s)) << false;

    // The header declares two namespaces; the stanza and its children the rest.
    const auto inScope = XmppSocket::DefaultMaximumNamespaceDeclarations - 2;
    // Builds `levels` nested elements that declare `each` prefixes apiece, with the level in the
    // prefix so that none is declared twice. With a maximum of 64, inScope is 62: 31 levels of two
    // declarations, plus the header's two, reach the limit exactly.
    const auto nested = [](int levels, int each) {
        QString xml;
        for (int level = 0; level < levels; ++level) {
            xml += u"<x"_s + attributes(each, u"xmlns:l%1"_s.arg(level)) + u">"_s;
        }
        return u"<message>"_s + xml + u"</x>"_s.repeated(levels) + u"</message>"_s;
    };
    QTest::newRow("declarations in scope at the limit") << nested(inScope / 2, 2) << true;
    // Adds a default namespace to the outermost of the nested elements. That is a single
    // declaration more than in the row before, and a declaration without a prefix has to count
    // like the others.
    QTest::newRow("declarations in scope above the limit")
        << nested(inScope / 2, 2).replace(u"<x xmlns:l0a0='u'"_s, u"<x xmlns='u' xmlns:l0a0='u'"_s)
        << false;
    // A hundred siblings with 32 declarations each, half of them with an end tag and half as empty
    // elements. Both forms must take their declarations out of scope when they end: at most 32 and
    // the header's two are in scope together.
    QTest::newRow("declarations of siblings are not in scope together")
        << u"<message>"_s + (u"<x"_s + attributes(32, u"xmlns:"_s) + u"></x>"_s).repeated(50)
            + emptyElement(u"y"_s, attributes(32, u"xmlns:"_s)).repeated(50) + u"</message>"_s
        << true;
    QTest::newRow("declarations of earlier stanzas are not in scope")
        << nested(inScope / 2, 2).repeated(50) << true;
    QTest::newRow("a prefix declared again on a child")
        << u"<message xmlns:p='urn:a' xmlns='urn:x'><p:x xmlns:p='urn:b' xmlns='urn:y'/></message>"_s
        << true;

    // Only tags count: look-alikes in values, text and CDATA sections do not.
    const QString lookalikes = attributes(100);
    // A hundred look-alikes are above the limit of attributes, so counting any of them would
    // refuse the stanza. The value is in double quotes because the look-alikes contain single
    // ones, and its '<' is written as an entity because XML does not allow it in a value.
    QTest::newRow("look-alikes in an attribute value")
        << u"<message x=\"<a %1/>\"/>"_s.arg(lookalikes).replace(u"<a"_s, u"&lt;a"_s) << true;
    QTest::newRow("look-alikes in text")
        << u"<message><body>%1 &lt;b %1&gt;</body></message>"_s.arg(lookalikes) << true;
    // The section also holds a name that no attribute may have, a '>' in quotes and a bracket in
    // front of the end mark. A scanner that took the content for a tag, or that missed the end at
    // "]]]>", would go wrong here.
    QTest::newRow("look-alikes in a CDATA section")
        << u"<message><body><![CDATA[<b %1 $='>' ]]]></body></message>"_s.arg(lookalikes) << true;
}

void tst_XmppSocket::attributeLimits()
{
    QFETCH(QString, input);
    QFETCH(bool, accepted);

    // Single characters cut names, quotes and section marks at each possible place. The other
    // value is larger than any input and gives one read.
    for (const int chunk : {1, 1 << 30}) {
        XmppSocket socket(nullptr);
        Recorder recorder(socket);
        socket.processData(Header);
        feedInChunks(socket, input, chunk);
        if (accepted) {
            QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.errors.value(0).first));
            QVERIFY(!recorder.elements.isEmpty());
        } else {
            QCOMPARE(recorder.streamError(), Korvi::StreamError::PolicyViolation);
            QVERIFY(recorder.elements.isEmpty());
        }
    }
}

void tst_XmppSocket::attributeLimitsCanBeChanged()
{
    // True when the stanza is refused in both streams, before and after the reset, and nothing was
    // delivered. A refusal in just one of them gives false, so limits that fell back to their
    // defaults on reset would be noticed.
    const auto refused = [](const QString &stanza) {
        XmppSocket socket(nullptr);
        // As many as the header has.
        socket.setMaximumAttributes(6);
        socket.setMaximumNamespaceDeclarations(3);
        Recorder recorder(socket);
        socket.processData(Header + stanza);
        // The limits stay when the stream starts over.
        socket.resetStream();
        socket.processData(Header + stanza);
        return recorder.errors.size() == 2 && recorder.elements.isEmpty()
            && recorder.streamError() == Korvi::StreamError::PolicyViolation;
    };
    // Six attributes are as many as allowed and seven are refused. The header passes in both
    // cases, since it has exactly six.
    QVERIFY(!refused(emptyElement(u"message"_s, attributes(6))));
    QVERIFY(refused(emptyElement(u"message"_s, attributes(7))));
    // The header declares two namespaces.
    QVERIFY(!refused(u"<message xmlns:p='urn:p'/>"_s));
    // The header's two declarations, 'p' on the message and 'q' on its child make four in scope,
    // above the limit of three, although no element declares more than two.
    QVERIFY(refused(u"<message xmlns:p='urn:p'><x xmlns:q='urn:q'/></message>"_s));
}

void tst_XmppSocket::unusualValidNamesAccepted()
{
    // Names of letters beyond ASCII, with digits, dots, hyphens, an extender and combining marks
    // after the first character, prefixed ones and "xml:lang".
    const QString stanza
        = u"<message xml:lang='en' xmlns:p='urn:p' p:x='1' é='2' 名前='3' \u0e01\u0e31='4' "
          "_a-b.c9·\u0300='5' xmlnsx='6' a\u3005='7'><body>ok</body></message>"_s;
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    socket.processReceivedData((Header + stanza).toUtf8());
    QVERIFY2(recorder.errors.isEmpty(), qPrintable(recorder.errors.value(0).first));
    // value(0) gives a null element when the list is empty, so a missing stanza leads to a failed
    // comparison and not to an assertion in the list.
    const auto message = recorder.elements.value(0);
    QCOMPARE(message.attribute(u"é"_s), u"2"_s);
    QCOMPARE(message.attribute(u"名前"_s), u"3"_s);
    QCOMPARE(message.attribute(u"\u0e01\u0e31"_s), u"4"_s);
    QCOMPARE(message.attribute(u"_a-b.c9·\u0300"_s), u"5"_s);
    // Starts like a namespace declaration but has no colon behind "xmlns", so it has to stay an
    // ordinary attribute.
    QCOMPARE(message.attribute(u"xmlnsx"_s), u"6"_s);
}

void tst_XmppSocket::nothingParsedAfterStartTls_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("events");
    // Bytes of the data behind the STARTTLS element that still belong to the first read. With 0
    // the second read starts right behind the element, with 9 the first read ends inside what
    // follows it, and -1 puts everything into the first read.
    QTest::addColumn<int>("cut");
    QTest::addColumn<QString>("injected");

    const QStringList proceed = {u"(header)"_s, u"features"_s, u"proceed"_s};
    const QString injection = u"starttls-proceed-injection.xml"_s;
    QTest::newRow("proceed, injection in the same read")
        << injection << proceed << -1 << u"<body>injected</body>"_s;
    QTest::newRow("proceed, injection in the next read")
        << injection << proceed << 0 << u"<body>injected</body>"_s;
    QTest::newRow("proceed, injection starting in the same read")
        << injection << proceed << 9 << u"<body>injected</body>"_s;
    // Faults in what follows are not answered: a stream error now would break the handshake.
    QTest::newRow("proceed, faulty data in the same read")
        << u"starttls-proceed-then-garbage.xml"_s << proceed << -1 << u"<body>garbage</body>"_s;
    QTest::newRow("proceed, faulty data in the next read")
        << u"starttls-proceed-then-garbage.xml"_s << proceed << 0 << u"<body>garbage</body>"_s;
    // The receiving side: a request with a stanza behind it.
    QTest::newRow("request, injection in the same read")
        << u"starttls-request-injection.xml"_s << QStringList {u"(header)"_s, u"starttls"_s} << -1
        << u"<iq type='set' id='inject'>"_s;
}

void tst_XmppSocket::nothingParsedAfterStartTls()
{
    QFETCH(QString, file);
    QFETCH(QStringList, events);
    QFETCH(int, cut);
    QFETCH(QString, injected);

    const auto data = streamData(file);
    // Cut at `cut` bytes after the STARTTLS element, or not at all.
    const auto tls = data.indexOf("xmpp-tls'/>") + qsizetype(qstrlen("xmpp-tls'/>"));
    // Without a cut the first read takes all the data and the second is empty. With one, the
    // position counts from behind the closing "/>" of the element.
    const auto at = cut < 0 ? data.size() : tls + cut;

    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    socket.processReceivedData(data.left(at));
    socket.processReceivedData(data.mid(at));
    // Until the handshake restarts the stream, the unencrypted connection carries nothing more.
    socket.processData(u"<message><body>also injected</body></message>"_s);

    // Neither the data from the file nor the message fed afterwards may add an event. This
    // includes null elements, which input would give at other times.
    QCOMPARE(recorder.events, events);
    QVERIFY(recorder.errors.isEmpty());
    // Nothing may be sent either. A stream error written at this point would end up between the
    // bytes of the TLS handshake.
    QVERIFY(recorder.sent.isEmpty());
    // The discarded text is reported as warnings. They are joined because text from separate reads
    // may be reported separately, and a piece cut in two must still be found as far as `injected`
    // covers it.
    const auto discarded = recorder.warnings.join(u'\n');
    QVERIFY2(discarded.contains(u"after STARTTLS"_s), qPrintable(discarded));
    QVERIFY2(discarded.contains(injected), qPrintable(discarded));
    QVERIFY2(discarded.contains(u"also injected"_s), qPrintable(discarded));

    // The new stream is parsed from its start.
    socket.resetStream();
    socket.processData(Header + u"<presence/>"_s);
    QCOMPARE(recorder.events.mid(events.size()), (QStringList {u"(header)"_s, u"presence"_s}));
}

void tst_XmppSocket::bufferKeepsOnlyTheUnitBeingRead_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("rounds");

    // Reads of 1500 are cut so that none ends between two stanzas.
    QTest::newRow("reads of 1500") << 1500 << 2000;
    QTest::newRow("reads of 7") << 7 << 100;
    QTest::newRow("reads of 1") << 1 << 20;
    QTest::newRow("reads of 64 KiB") << 65536 << 2000;
}

void tst_XmppSocket::bufferKeepsOnlyTheUnitBeingRead()
{
    QFETCH(int, chunk);
    QFETCH(int, rounds);

    const auto file = QString::fromUtf8(streamData(u"split-stanzas.xml"_s));
    const auto headerEnd = file.indexOf(u"<message");
    const auto stanzas = file.mid(headerEnd);
    // The stanzas of one round and the longest of them, as a socket reads them in one go.
    qsizetype perRound = 0;
    qsizetype longest = 0;
    {
        XmppSocket socket(nullptr);
        Recorder recorder(socket);
        socket.processData(file);
        // The log has one entry per unit, the first of them for the header, so the rest is the
        // number of stanzas in a round.
        perRound = recorder.received.size() - 1;
        for (const auto &unit : std::as_const(recorder.received)) {
            longest = std::max(longest, unit.size());
        }
    }
    // The unit being read, and whitespace before it.
    longest += 1;
    const auto body = stanzas.repeated(rounds);

    XmppSocket socket(nullptr);
    // Far less than the text that will pass: the rounds repeat the stanzas many times over. A
    // limit that counted from the start of the stream would refuse it.
    socket.setMaximumElementSize(4096);
    Recorder recorder(socket);
    socket.processData(file.left(headerEnd));
    qint64 position = headerEnd;
    qsizetype from = 0;
    while (from < body.size()) {
        auto to = std::min(from + chunk, body.size());
        // Moves a cut that would fall in front of a '<' one character on. Such a place may lie
        // between two stanzas, and with the '<' included the read ends inside a unit.
        // Single-character reads are left as they are, because the extra character would double
        // their size.
        if (chunk > 1 && to < body.size() && body.at(to) == u'<') {
            ++to;
        }
        socket.processData(body.mid(from, to - from));
        position += to - from;
        from = to;
        // Nothing before the unit being read is kept.
        if (!socket.slice(position - longest, position).isNull()) {
            QFAIL(qPrintable(
                u"More than %1 characters buffered after %2"_s.arg(longest).arg(position)));
        }
    }
    QVERIFY(recorder.errors.isEmpty());
    // No stanza may get lost or be joined with its neighbour while the buffer is cut back: the
    // count is exact for each chunk size.
    QCOMPARE(recorder.received.size() - 1, perRound * rounds);
    QCOMPARE(recorder.received.last(), u"<r xmlns='urn:xmpp:sm:3'/>"_s);

    // The size limit still holds for a unit read in the same way.
    feedInChunks(socket, u"<message><body>"_s + QString(5000, u'a'), chunk);
    QCOMPARE(recorder.streamError(), Korvi::StreamError::PolicyViolation);
}

void tst_XmppSocket::credentialsMaskedInLog_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("secret");

    // The secret column holds the text as it appears on the wire, entities included, because the
    // log is compared as text and not as a parsed document.
    QTest::newRow("SASL auth")
        << u"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGFsaWNlAHNlY3JldA==</auth>"_s
        << u"AGFsaWNlAHNlY3JldA=="_s;
    QTest::newRow("SASL response")
        << u"<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>Yz1sgHcbYFV9qgdgal</response>"_s
        << u"Yz1sgHcbYFV9qgdgal"_s;
    QTest::newRow("SASL 2 initial response")
        << u"<authenticate xmlns='urn:xmpp:sasl:2' mechanism='PLAIN'>"
           "<initial-response>c2VjcmV0</initial-response></authenticate>"_s
        << u"c2VjcmV0"_s;
    QTest::newRow("SASL 2 response")
        << u"<response xmlns='urn:xmpp:sasl:2'>c2VjcmV0</response>"_s << u"c2VjcmV0"_s;
    QTest::newRow("FAST token")
        << u"<success xmlns='urn:xmpp:sasl:2'><token xmlns='urn:xmpp:fast:0' "
           "expiry='2024-01-01T00:00:00Z' token='WXYZ-secret-token'/></success>"_s
        << u"WXYZ-secret-token"_s;
    QTest::newRow("non-SASL password")
        << u"<iq type='set' id='a1'><query xmlns='jabber:iq:auth'><username>alice</username>"
           "<password>wonderland</password><resource>r</resource></query></iq>"_s
        << u"wonderland"_s;
    QTest::newRow("non-SASL digest")
        << u"<iq type='set' id='a1'><query xmlns='jabber:iq:auth'><username>alice</username>"
           "<digest>48fc78be9ec8f86d8ce1c39c320c97c21d62334d</digest></query></iq>"_s
        << u"48fc78be9ec8f86d8ce1c39c320c97c21d62334d"_s;
    QTest::newRow("registration password")
        << u"<iq type='set' id='r1'><query xmlns='jabber:iq:register'><username>bill</username>"
           "<password>Calliope</password><email>bard@shakespeare.lit</email></query></iq>"_s
        << u"Calliope"_s;
    QTest::newRow("password change")
        << u"<iq type='set' to='example.com' id='r2'><query xmlns='jabber:iq:register'>"
           "<username>bill</username><password>new-secret</password></query></iq>"_s
        << u"new-secret"_s;
    QTest::newRow("registration form password")
        << u"<iq type='set' id='r3'><query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' "
           "type='submit'><field var='username'><value>bill</value></field>"
           "<field var='password'><value>form-secret</value></field></x></query></iq>"_s
        << u"form-secret"_s;
    QTest::newRow("registration form private field")
        << u"<iq type='set' id='r4'><query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' "
           "type='submit'><field type='text-private' var='pin'><value>4711</value></field>"
           "</x></query></iq>"_s
        << u"4711"_s;
    // The prefix 'db' is not declared in this fragment, as it may come from the stream header,
    // while the next row declares it on the element. The value has to be recognised in both forms.
    QTest::newRow("dialback result")
        << u"<db:result from='a.example' to='b.example'>b4835385f37fe2895af6c196b59097b16862406db8</db:result>"_s
        << u"b4835385f37fe2895af6c196b59097b16862406db8"_s;
    QTest::newRow("dialback verify")
        << u"<db:verify xmlns:db='jabber:server:dialback' from='a' to='b' id='i'>key-1234</db:verify>"_s
        << u"key-1234"_s;
    // The value contains a single quote and is enclosed in double ones. Masking up to the first
    // quote of either kind would leave "s-secret" readable.
    QTest::newRow("FAST token with the other quote inside")
        << u"<success xmlns='urn:xmpp:sasl:2'><token xmlns='urn:xmpp:fast:0' "
           "token=\"it's-secret\"/></success>"_s
        << u"it's-secret"_s;
    const auto turnService = u"<iq type='result' id='e1'><services xmlns='urn:xmpp:extdisco:2'>"
                             "<service host='127.0.0.1' port='3478' type='stun' transport='udp'/>"
                             "<service host='127.0.0.1' port='3478' type='turn' transport='udp' "
                             "username='1700000000:alice' password='tUrNsEcReT' "
                             "expires='2030-01-01T00:00:00Z'/></services></iq>"_s;
    QTest::newRow("TURN user name") << turnService << u"1700000000:alice"_s;
    QTest::newRow("TURN password") << turnService << u"tUrNsEcReT"_s;
    // The two secrets come in the opposite order here and in double quotes, with other attributes
    // around them. The rows after it check them one at a time, so masking one must not end the
    // search for the other.
    const auto reversedService
        = u"<iq type='result' id='e2'><services xmlns='urn:xmpp:extdisco:2'>"
          "<service password=\"pw-first\" host='h' type='turn' username=\"user-second\"/>"
          "</services></iq>"_s;
    QTest::newRow("TURN password before the user name") << reversedService << u"pw-first"_s;
    QTest::newRow("TURN user name after the password") << reversedService << u"user-second"_s;
    QTest::newRow("bookmark password published")
        << u"<iq type='set' id='b1'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
           "<publish node='urn:xmpp:bookmarks:1'><item id='room@muc.example'>"
           "<conference xmlns='urn:xmpp:bookmarks:1' name='Room'><nick>me</nick>"
           "<password>r00m-secret</password></conference></item></publish></pubsub></iq>"_s
        << u"r00m-secret"_s;
    QTest::newRow("bookmark password notified")
        << u"<message from='a@example.org'><event xmlns='http://jabber.org/protocol/pubsub#event'>"
           "<items node='urn:xmpp:bookmarks:1'><item id='r@m'><conference "
           "xmlns='urn:xmpp:bookmarks:1'><password>pw&amp;more</password></conference></item>"
           "</items></event></message>"_s
        << u"pw&amp;more"_s;
    const auto sessionInitiate
        = u"<iq type='set' id='j1' to='romeo@montague.example/orchard'>"
          "<jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' sid='s1'>"
          "<content creator='initiator' name='voice'>"
          "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
          "<encryption required='1'><crypto crypto-suite='AES_CM_128_HMAC_SHA1_80' "
          "key-params='inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32' tag='1'/>"
          "</encryption><payload-type id='111' name='opus' clockrate='48000' channels='2'/>"
          "</description><transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' "
          "pwd='asd88fgpdd777uzjYhagZg' ufrag='8hhy'><candidate component='1' foundation='1' "
          "generation='0' id='c1' ip='192.0.2.1' port='3478' priority='2130706431' "
          "protocol='udp' type='host'/></transport></content></jingle></iq>"_s;
    QTest::newRow("Jingle ICE password") << sessionInitiate << u"asd88fgpdd777uzjYhagZg"_s;
    QTest::newRow("Jingle SRTP key")
        << sessionInitiate << u"WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"_s;
    QTest::newRow("room secret of a room configuration")
        << u"<iq type='set' id='c1' to='room@muc.example'><query "
           "xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'>"
           "<field var='muc#roomconfig_roomname'><value>Room</value></field>"
           "<field var='muc#roomconfig_roomsecret' type='text-private'><value>c4uldr0n</value>"
           "</field></x></query></iq>"_s
        << u"c4uldr0n"_s;
    QTest::newRow("MUC join password")
        << u"<presence to='room@muc.example/nick'><x xmlns='http://jabber.org/protocol/muc'>"
           "<history maxstanzas='5'/><password>j0in-secret</password></x></presence>"_s
        << u"j0in-secret"_s;
    QTest::newRow("mediated invitation password")
        << u"<message from='room@muc.example' to='u@example.org'><x "
           "xmlns='http://jabber.org/protocol/muc#user'><invite from='a@example.org'><reason>Hi"
           "</reason></invite><password>1nvite-secret</password></x></message>"_s
        << u"1nvite-secret"_s;
    QTest::newRow("direct invitation password")
        << u"<message to='u@example.org'><x xmlns='jabber:x:conference' jid='room@muc.example' "
           "password='d1rect-secret' reason='Join us'/></message>"_s
        << u"d1rect-secret"_s;
    QTest::newRow("bookmark password in private storage")
        << u"<iq type='set' id='p1'><query xmlns='jabber:iq:private'><storage "
           "xmlns='storage:bookmarks'><conference jid='room@muc.example' autojoin='true'>"
           "<nick>me</nick><password>st0rage-secret</password></conference></storage></query></iq>"_s
        << u"st0rage-secret"_s;
    QTest::newRow("secret with entities")
        << u"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>a&amp;b&lt;c</auth>"_s << u"a&amp;b"_s;
    // The value of an upload header is a credential only under certain names, and the name is in
    // an attribute of the same element. The call arg(name, value) fills both places in one step.
    const auto uploadSlot
        = u"<iq type='result' id='u1' from='upload.example.org'><slot xmlns='urn:xmpp:http:upload:0'>"
          "<put url='https://upload.example.org/f/a.txt'><header name='%1'>%2</header>"
          "<header name='Expires'>Tue, 01 Jan 2030 00:00:00 GMT</header></put>"
          "<get url='https://upload.example.org/f/a.txt'/></slot></iq>"_s;
    QTest::newRow("upload bearer token")
        << uploadSlot.arg(u"Authorization"_s, u"Bearer eyJzZWNyZXQ"_s) << u"eyJzZWNyZXQ"_s;
    QTest::newRow("upload cookie") << uploadSlot.arg(u"Cookie"_s, u"session=c00kie"_s)
                                   << u"c00kie"_s;
    const auto encryptedSource
        = u"<message to='b@example.org'><file-sharing xmlns='urn:xmpp:sfs:0'><sources>"
          "<encrypted xmlns='urn:xmpp:esfs:0' cipher='urn:xmpp:ciphers:aes-256-cbc-pkcs7:0'>"
          "<key>a2V5LWJ5dGVz</key><iv>aXYtYnl0ZXM=</iv><sources xmlns='urn:xmpp:sfs:0'>"
          "<url-data xmlns='http://jabber.org/protocol/url-data' target='https://e.org/x'/>"
          "</sources></encrypted></sources></file-sharing></message>"_s;
    QTest::newRow("encrypted source key") << encryptedSource << u"a2V5LWJ5dGVz"_s;
    QTest::newRow("encrypted source iv") << encryptedSource << u"aXYtYnl0ZXM="_s;
}

void tst_XmppSocket::credentialsMaskedInLog()
{
    QFETCH(QString, data);
    QFETCH(QString, secret);

    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    // The socket is not connected, so the call fails, but the data is logged all the same. That
    // makes the masking testable without a peer.
    QVERIFY(!socket.sendData(data.toUtf8()));
    QCOMPARE(recorder.sent.size(), 1);
    const auto &logged = recorder.sent.first();
    QVERIFY2(!logged.contains(secret), qPrintable(logged));
    QVERIFY2(logged.contains(u"[hidden]"_s), qPrintable(logged));
    // Everything else stays readable, closing tags included.
    const auto start = data.left(data.indexOf(u'>') + 1);
    QVERIFY2(logged.startsWith(start), qPrintable(logged));
    const auto end = data.mid(data.lastIndexOf(u'<'));
    QVERIFY2(logged.endsWith(end), qPrintable(logged));
    // Masking must replace values and nothing more. An equal number of '<' shows that no tag was
    // swallowed between the start and end tags checked above; data with several elements depends
    // on this.
    QCOMPARE(logged.count(u'<'), data.count(u'<'));
}

void tst_XmppSocket::receivedCredentialsMaskedInLog()
{
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    socket.processData(Header);
    // Five characters at a time split the namespace, the attribute name and the value over several
    // reads. Masking still has to work, since it is applied to the complete unit that is logged.
    feedInChunks(
        socket,
        u"<success xmlns='urn:xmpp:sasl:2'><authorization-identifier>a@b</authorization-identifier>"
        "<token xmlns='urn:xmpp:fast:0' token=\"s3cr3t\" expiry='2030-01-01T00:00:00Z'/>"
        "</success><message><body>urn:xmpp:sasl:2 is only text here</body></message>"_s,
        5);
    // The header is entry 0, the success element 1 and the message 2.
    QCOMPARE(recorder.received.size(), 3);
    QVERIFY(!recorder.received[1].contains(u"s3cr3t"_s));
    QVERIFY(recorder.received[1].contains(u"token=\"[hidden]\""_s));
    QVERIFY(recorder.received[1].contains(u"a@b"_s));
    // Elements without credentials are logged unchanged, even when they mention a namespace.
    QCOMPARE(recorder.received[2],
             u"<message><body>urn:xmpp:sasl:2 is only text here</body></message>"_s);
    // The parsed element keeps the real value.
    QCOMPARE(recorder.elements.first().firstChildElement(u"token"_s).attribute(u"token"_s),
             u"s3cr3t"_s);
}

void tst_XmppSocket::sendDataWhileDisconnected()
{
    XmppSocket socket(nullptr);
    Recorder recorder(socket);
    QVERIFY(!socket.isConnected());
    QVERIFY(!socket.sendData("<presence/>"));
    // Logged once although nothing was sent, so the log shows the attempt. Data without
    // credentials appears unchanged.
    QCOMPARE(recorder.sent, QStringList {u"<presence/>"_s});
}

void tst_XmppSocket::deletedFromItsSignals_data()
{
    QTest::addColumn<QString>("signal");
    // What the peer writes once connected; it closes the connection after it when `close` is
    // set. No peer at all: the connection is refused.
    QTest::addColumn<QString>("written");
    QTest::addColumn<bool>("close");
    QTest::addColumn<bool>("refused");
    // What the socket is set to before it connects: "deadline" (an element must be complete
    // within a second), "stall" (a peer that takes nothing is cut off after a second), "queue"
    // (at most 64 KiB may wait for it), "write" (it writes a stanza once started).
    QTest::addColumn<QString>("setup");

    // Two stanzas follow in the rows that deliver something. When the socket is deleted during the
    // first signal, there is still unread input in the same data, which the parser must not touch
    // any more.
    const auto stanzas = u"<message><body>1</body></message><message><body>2</body></message>"_s;
    QTest::newRow("internalSocketStateChanged") << u"internalSocketStateChanged"_s << QString() << false << false << QString();
    QTest::newRow("started") << u"started"_s << QString() << false << false << QString();
    QTest::newRow("readyRead") << u"readyRead"_s << Header + stanzas << false << false << QString();
    QTest::newRow("streamReceived") << u"streamReceived"_s << Header + stanzas << false << false << QString();
    QTest::newRow("stanzaReceived") << u"stanzaReceived"_s << Header + stanzas << false << false << QString();
    QTest::newRow("stanzaReceived, white space") << u"stanzaReceived"_s << Header + u"  "_s + stanzas << false << false << QString();
    QTest::newRow("streamClosed") << u"streamClosed"_s << Header + u"</stream:stream>"_s + stanzas << false << false << QString();
    QTest::newRow("errorOccurred, stream error") << u"errorOccurred"_s << Header + u"<message><<"_s + stanzas << false << false << QString();
    QTest::newRow("errorOccurred, socket error") << u"errorOccurred"_s << QString() << false << true << QString();
    QTest::newRow("disconnected") << u"disconnected"_s << Header << true << false << QString();
    QTest::newRow("errorOccurred, element deadline")
        << u"errorOccurred"_s << Header + u"<message><body>"_s << false << false << u"deadline"_s;
    QTest::newRow("errorOccurred, send time-out")
        << u"errorOccurred"_s << Header << false << false << u"stall"_s;
    QTest::newRow("errorOccurred, send queue full")
        << u"errorOccurred"_s << Header << false << false << u"queue"_s;
    QTest::newRow("bytesSent") << u"bytesSent"_s << Header << false << false << u"write"_s;
}

void tst_XmppSocket::deletedFromItsSignals()
{
    QFETCH(QString, signal);
    QFETCH(QString, written);
    QFETCH(bool, close);
    QFETCH(bool, refused);
    QFETCH(QString, setup);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // Read before the server may be closed below, since a server that is not listening reports
    // port 0. For the refused rows this leaves a port that was free a moment ago and has no
    // listener now.
    const auto port = server.serverPort();
    if (refused) {
        server.close();
    }
    connect(&server, &QTcpServer::newConnection, this, [&] {
        auto *peer = server.nextPendingConnection();
        peer->setParent(&server);
        if (setup == u"stall" || setup == u"queue") {
            // Takes a little, then nothing.
            peer->setReadBufferSize(4096);
        }
        peer->write(written.toUtf8());
        // disconnectFromHost() waits until the written data has gone out, so the header still
        // arrives before the connection closes.
        if (close) {
            peer->disconnectFromHost();
        }
    });

    // The guarded pointer becomes null when the socket is destroyed. The slots check it before
    // use, and the end of the test checks that it is null.
    QPointer<XmppSocket> socket = new XmppSocket(nullptr);
    bool deleted = false;
    // Deletes the socket directly and not with deleteLater(), so control returns from the signal
    // into code of an object that no longer exists. The socket has to notice this after each of
    // the signals tested here. A second signal finds the pointer null and does nothing.
    const auto deleteSocket = [&] {
        if (socket) {
            deleted = true;
            delete socket.data();
        }
    };
    // Connected ahead of connectToHost(), so a signal emitted inside that call is caught as well.
    // The context is the test object and not the socket.
    if (signal == u"internalSocketStateChanged") {
        connect(socket, &XmppSocket::internalSocketStateChanged, this, deleteSocket);
    } else if (signal == u"started") {
        connect(socket, &XmppSocket::started, this, deleteSocket);
    } else if (signal == u"readyRead") {
        connect(socket, &XmppSocket::readyRead, this, deleteSocket);
    } else if (signal == u"streamReceived") {
        connect(socket, &XmppSocket::streamReceived, this, deleteSocket);
    } else if (signal == u"stanzaReceived") {
        connect(socket, &XmppSocket::stanzaReceived, this, deleteSocket);
    } else if (signal == u"streamClosed") {
        connect(socket, &XmppSocket::streamClosed, this, deleteSocket);
    } else if (signal == u"errorOccurred") {
        connect(socket, &XmppSocket::errorOccurred, this, deleteSocket);
    } else if (signal == u"disconnected") {
        connect(socket, &XmppSocket::disconnected, this, deleteSocket);
    } else if (signal == u"bytesSent") {
        connect(socket, &XmppSocket::bytesSent, this, deleteSocket);
    }
    if (setup == u"deadline") {
        socket->setElementTimeout(1);
    } else if (setup == u"stall") {
        socket->setSendTimeout(1);
    } else if (setup == u"queue") {
        socket->setSendQueueLimit(64 * 1024);
    }
    // The rows named "stall", "queue" and "write" need the socket to send something; the element
    // deadline concerns input and needs only a peer that stops in the middle of a stanza.
    if (!setup.isEmpty() && setup != u"deadline") {
        connect(socket, &XmppSocket::started, this, [&] {
            // More than the connection holds, until the socket refuses.
            const QByteArray piece(64 * 1024, ' ');
            // 256 pieces are 16 MiB, meant to exceed what the connection's buffers take while the
            // peer does not read. One piece of 64 KiB is enough to have bytes reported as sent.
            const int pieces = setup == u"write" ? 1 : 256;
            // The pointer is tested again before each send, because sending can report an error
            // and the slot for it deletes the socket in the middle of this loop. The loop also
            // ends when sendData() returns false.
            for (int i = 0; i < pieces && socket && socket->sendData(piece); ++i) { }
        });
    }
    socket->connectToHost({Korvi::Private::ServerAddress::Tcp, u"127.0.0.1"_s, port});
    // The flag is set just before the deletion, so a row whose signal never comes fails here with
    // the name of that signal.
    QVERIFY2(KorviTest::waitUntil([&] { return deleted; }, 10'000), qPrintable(signal));
    QVERIFY(!socket);
    // Whatever the connection still reports finds nothing.
    QTest::qWait(200);
}

// Uses an application object without a GUI, which still provides the event loop that the sockets
// and timers of deletedFromItsSignals() run on.
QTEST_GUILESS_MAIN(tst_XmppSocket)
#include "tst_xmppsocket.moc"
