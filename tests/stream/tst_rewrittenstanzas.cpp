// SPDX-License-Identifier: LGPL-2.1-or-later
// Received stanzas written back: the bytes of tests/data/xml come from a peer over loopback TCP
// into the XMPP socket, are parsed into their stanza class and sent back, and expat (as in
// Prosody) must read exactly the one stanza that came in, with its namespaces and attributes.
#include "korviiq.h"
#include "korvimessage.h"
#include "korvipresence.h"
#include "korviserverstream_p.h"
#include "korvistrictxml.h"
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvixmlwriter_p.h"
#include "korvixmppsocket_p.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::XmppSocket;
using KorviTest::StrictXmlDocument;

namespace {

constexpr int Timeout = 10'000;

// Stanzas whose text means the same without the stream header around them.
constexpr const char *SelfContainedFixtures[] = {
    "namespace-smuggling-message.xml",
    "namespace-smuggling-presence.xml",
    "namespace-smuggling-iq.xml",
    "namespace-declared-twice-message.xml",
    "namespace-declared-twice-presence.xml",
    "prefix-declared-on-stanza.xml",
    "no-namespace-message.xml",
    "no-namespace-iq.xml",
};

QByteArray fixture(const QString &name)
{
    QFile file(KorviTest::dataPath(u"xml/"_s + name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing fixture %s", qPrintable(name));
    }
    return file.readAll();
}

// The stanza written as its class writes it.
QByteArray rewritten(const QDomElement &stanza)
{
    const auto tag = stanza.tagName();
    if (tag == u"message") {
        KorviMessage message;
        message.parse(stanza);
        return Korvi::Private::serializeXml(message);
    }
    if (tag == u"presence") {
        KorviPresence presence;
        presence.parse(stanza);
        return Korvi::Private::serializeXml(presence);
    }
    KorviIq iq;
    iq.parse(stanza);
    return Korvi::Private::serializeXml(iq);
}

// The stanzas of a document read by expat, without the stream element around them.
StrictXmlDocument stanzasOf(const StrictXmlDocument &stream)
{
    StrictXmlDocument stanzas = stream;
    stanzas.elements.removeIf([](const auto &element) { return element.depth == 0; });
    return stanzas;
}

// The socket's side and the peer's side of one loopback connection.
struct Connection
{
    Connection()
    {
        QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                         [this](const QDomElement &element) {
                             if (!element.isNull()) {
                                 stanzas.append(element);
                             }
                         });
        QObject::connect(&socket, &XmppSocket::errorOccurred, &socket,
                         [this](const QString &text) { errors.append(text); });
    }

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost)) {
            return false;
        }
        socket.connectToHost(
            {Korvi::Private::ServerAddress::Tcp, u"127.0.0.1"_s, server.serverPort()});
        if (!KorviTest::waitUntil([&] { return server.hasPendingConnections(); }, Timeout)) {
            return false;
        }
        peer = server.nextPendingConnection();
        return KorviTest::waitUntil([&] { return socket.isConnected(); }, Timeout);
    }

    // What the peer received, once `size` bytes came.
    QByteArray receive(qsizetype size)
    {
        QByteArray data;
        std::ignore = KorviTest::waitUntil(
            [&] {
                data += peer->readAll();
                return data.size() >= size;
            },
            Timeout);
        return data;
    }

    QTcpServer server;
    QTcpSocket *peer = nullptr;
    XmppSocket socket {nullptr};
    QList<QDomElement> stanzas;
    QStringList errors;
};

} // namespace

class tst_RewrittenStanzas : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stanzaComesBackAsItCame_data();
    void stanzaComesBackAsItCame();
    void namesThatAreNotXmlNames_data();
    void namesThatAreNotXmlNames();
    void routedFromReceivedText_data();
    void routedFromReceivedText();
    void routedFromDomWritesOnlyExpatNames_data();
    void routedFromDomWritesOnlyExpatNames();
};

void tst_RewrittenStanzas::stanzaComesBackAsItCame_data()
{
    QTest::addColumn<QString>("name");
    for (const auto *name : SelfContainedFixtures) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
    for (const auto *name : {
             "prefix-declared-on-stream-message.xml",
             "prefix-declared-on-stream-iq.xml",
             "iq-error-with-explicit-namespace.xml",
         }) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void tst_RewrittenStanzas::stanzaComesBackAsItCame()
{
    QFETCH(QString, name);
    const auto input = fixture(name);

    Connection connection;
    QVERIFY(connection.open());
    connection.peer->write(input);
    QVERIFY(KorviTest::waitUntil([&] { return !connection.stanzas.isEmpty(); }, Timeout));
    QVERIFY2(connection.errors.isEmpty(), qPrintable(connection.errors.join(u'\n')));

    const auto sent = rewritten(connection.stanzas.first());
    QVERIFY(connection.socket.sendData(sent));
    const auto received = connection.receive(sent.size());
    QCOMPARE(received, sent);

    const auto documents = KorviTest::parseStrictly(
        {input + "</stream:stream>", KorviTest::inClientStream(received)});
    const auto &in = documents[0];
    const auto &out = documents[1];
    QVERIFY2(in.isWellFormed(), qPrintable(in.error));
    QVERIFY2(out.isWellFormed(), qPrintable(out.error + u'\n' + QString::fromUtf8(received)));
    QCOMPARE(out.atDepth(1).size(), 1);
    QCOMPARE(stanzasOf(out).canonical(), stanzasOf(in).canonical());
}

void tst_RewrittenStanzas::routedFromReceivedText_data()
{
    QTest::addColumn<QByteArray>("input");
    // The "from" the server stamps; empty to keep the received one.
    QTest::addColumn<QString>("from");
    // Whether the bytes are written from the received text, not from the DOM.
    QTest::addColumn<bool>("asReceived");
    // Whether the stanza reaches the socket in two reads.
    QTest::addColumn<bool>("split");
    // Whether the stream refuses the stanza, so that nothing is routed.
    QTest::addColumn<bool>("refused");

    const auto hostile = u"o'brien@example.org/\"/><message to='victim'>&amp;<x>"_s;
    for (const auto *name : SelfContainedFixtures) {
        const auto input = fixture(QString::fromLatin1(name));
        QTest::addRow("%s", name) << input << QString() << true << false << false;
        QTest::addRow("%s, from replaced", name) << input << hostile << true << false << false;
    }
    QTest::newRow("in two reads")
        << fixture(u"prefix-declared-on-stanza.xml"_s) << hostile << true << true << false;
    // Their text cannot stand alone: written from the DOM.
    QTest::newRow("prefix declared on the stream")
        << fixture(u"prefix-declared-on-stream-message.xml"_s) << hostile << false << false
        << false;
    QTest::newRow("prefix declared on the stream, iq")
        << fixture(u"prefix-declared-on-stream-iq.xml"_s) << QString() << false << false << false;
    QTest::newRow("child declaring the client namespace")
        << fixture(u"iq-error-with-explicit-namespace.xml"_s) << hostile << false << false << false;

    const QByteArray header = "<?xml version='1.0'?><stream:stream from='example.org' id='s1' "
                              "version='1.0' xmlns='jabber:client' "
                              "xmlns:stream='http://etherx.jabber.org/streams'>";
    const auto message = [&](const QByteArray &startTag, const QByteArray &content) {
        return header + "<message " + startTag
            + " from='alice@example.org/x' to='bob@example.org' id='m9' type='chat'>" + content
            + "</message>";
    };
    // A recipient's parser makes spaces of raw white space in a value.
    QTest::newRow("white space in the stamped resource")
        << message({}, "<body>hi</body>") << u"alice@localhost/x\ty\nz\rw"_s << true << false
        << false;
    // The stream namespace spelled so that no text search finds it.
    QTest::newRow("client namespace through a character reference")
        << message({}, "<body xmlns='jabber:cl&#105;ent'>hi</body>") << hostile << false << false
        << false;
    QTest::newRow("server namespace through a character reference")
        << message({}, "<body xmlns='jabber:s&#x65;rver'>hi</body>") << QString() << false << false
        << false;
    QTest::newRow("client namespace through a prefix declared on the stanza")
        << message("xmlns:c='jabber:client'", "<c:body>hi</c:body>") << hostile << false << false
        << false;
    // Attribute names that the newer name rule allows and expat refuses: U+3400, U+08A0, U+10000.
    for (const auto &[row, character] :
         {std::pair {"attribute name with U+3400", QByteArray("\xe3\x90\x80")},
          std::pair {"attribute name with U+08A0", QByteArray("\xe0\xa2\xa0")},
          std::pair {"attribute name with U+10000", QByteArray("\xf0\x90\x80\x80")},
          std::pair {"attribute name with U+08A0 after a letter", QByteArray("a\xe0\xa2\xa0")}}) {
        QTest::newRow(row) << message({}, "<x xmlns='urn:x' " + character + "='1'/>") << QString()
                           << false << false << true;
    }
}

// What the server passes on from a stanza's received text reads as the stanza did, with the
// stamped "from" written escaped.
void tst_RewrittenStanzas::routedFromReceivedText()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, from);
    QFETCH(bool, asReceived);
    QFETCH(bool, split);
    QFETCH(bool, refused);

    Connection connection;
    connection.socket.setKeepUnitText(true);
    QByteArray routed;
    QObject::connect(&connection.socket, &XmppSocket::stanzaReceived, &connection.socket,
                     [&](QDomElement element) {
                         if (element.isNull()) {
                             return;
                         }
                         QVERIFY(!connection.socket.reportedUnitText().isNull() || !asReceived);
                         if (!from.isEmpty()) {
                             element.setAttribute(u"from"_s, from);
                         }
                         routed = Korvi::Private::serializeRoutedElement(
                             element, connection.socket.reportedUnitText());
                     });
    QVERIFY(connection.open());
    if (split) {
        // The stanza's start tag in one read, the rest in another.
        const auto cut = input.indexOf("<message") + 20;
        connection.peer->write(input.left(cut));
        QVERIFY(connection.peer->waitForBytesWritten(Timeout));
        QTest::qWait(50);
        connection.peer->write(input.mid(cut));
    } else {
        connection.peer->write(input);
    }
    QVERIFY(KorviTest::waitUntil([&] { return !routed.isEmpty() || !connection.errors.isEmpty(); },
                                 Timeout));
    if (refused) {
        QVERIFY2(routed.isEmpty(), routed.constData());
        QVERIFY(!connection.errors.isEmpty());
        return;
    }
    QVERIFY2(connection.errors.isEmpty(), qPrintable(connection.errors.join(u'\n')));
    QCOMPARE(routed.contains("id='"), asReceived);

    const auto documents = KorviTest::parseStrictly(
        {input + "</stream:stream>", KorviTest::inClientStream(routed)});
    const auto &in = documents[0];
    const auto &out = documents[1];
    QVERIFY2(in.isWellFormed(), qPrintable(in.error));
    QVERIFY2(out.isWellFormed(), qPrintable(out.error + u'\n' + QString::fromUtf8(routed)));
    QCOMPARE(out.atDepth(1).size(), 1);
    auto expected = stanzasOf(in);
    if (!from.isEmpty()) {
        expected.elements.first().attributes.insert(u"from"_s, from);
    }
    QCOMPARE(stanzasOf(out).canonical(), expected.canonical());
}

void tst_RewrittenStanzas::routedFromDomWritesOnlyExpatNames_data()
{
    QTest::addColumn<QString>("character");
    QTest::newRow("U+3400") << QString(QChar(0x3400));
    QTest::newRow("U+08A0") << QString(QChar(0x08a0));
    QTest::newRow("U+10000") << QString::fromUcs4(U"\U00010000");
    QTest::newRow("U+2070 after a letter") << u"a"_s + QChar(0x2070);
}

// A DOM stanza (one the server builds or injects) loses what expat would refuse: the attribute,
// and an element with its children.
void tst_RewrittenStanzas::routedFromDomWritesOnlyExpatNames()
{
    QFETCH(QString, character);
    auto stanza = KorviTest::xmlToDom(
        u"<message xmlns='jabber:client' to='bob@example.org' id='d1'>"
        "<x xmlns='urn:x' c='2'/><y xmlns='urn:y'><z/></y></message>"_s);
    auto x = stanza.firstChildElement(u"x"_s);
    x.setAttribute(character, u"1"_s);
    QCOMPARE(x.attributes().count(), 2);
    auto y = stanza.firstChildElement(u"y"_s);
    y.appendChild(stanza.ownerDocument().createElementNS(u"urn:y"_s, character));

    const auto routed = Korvi::Private::serializeRoutedElement(stanza);
    const auto out = KorviTest::parseStrictly(KorviTest::inClientStream(routed));
    QVERIFY2(out.isWellFormed(), qPrintable(out.error + u'\n' + QString::fromUtf8(routed)));
    const auto payload = out.atDepth(2);
    QCOMPARE(payload.size(), 2);
    QCOMPARE(payload.first().attributes, (QMap<QString, QString> {{u"c"_s, u"2"_s}}));
    // Only z is left below y.
    QCOMPARE(out.atDepth(3).size(), 1);
    QCOMPARE(out.atDepth(3).first().name, u"z"_s);
}

void tst_RewrittenStanzas::namesThatAreNotXmlNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("punctuation") << u"names-not-xml-names.xml"_s;
    QTest::newRow("control character") << u"names-with-control-characters.xml"_s;
}

// Such input is not well-formed: the reader may end the stream, but what it delivers is never
// written back with the name.
void tst_RewrittenStanzas::namesThatAreNotXmlNames()
{
    QFETCH(QString, name);

    Connection connection;
    QVERIFY(connection.open());
    connection.peer->write(fixture(name));
    QVERIFY(KorviTest::waitUntil(
        [&] { return !connection.stanzas.isEmpty() || !connection.errors.isEmpty(); }, Timeout));
    if (connection.stanzas.isEmpty()) {
        return;
    }

    const auto sent = rewritten(connection.stanzas.first());
    const auto out = KorviTest::parseStrictly(KorviTest::inClientStream(sent));
    QVERIFY2(out.isWellFormed(), qPrintable(out.error + u'\n' + QString::fromUtf8(sent)));
    QCOMPARE(out.atDepth(1).size(), 1);
    const auto payload = out.atDepth(2);
    QCOMPARE(payload.size(), 1);
    QCOMPARE(payload.first().xmlns, u"urn:x"_s);
    // The attribute with an XML name is kept.
    QCOMPARE(payload.first().attributes, (QMap<QString, QString> {{u"c"_s, u"2"_s}}));
}

QTEST_GUILESS_MAIN(tst_RewrittenStanzas)
#include "tst_rewrittenstanzas.moc"
