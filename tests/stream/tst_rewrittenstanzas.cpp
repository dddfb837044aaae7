// SPDX-License-Identifier: LGPL-2.1-or-later
// Received stanzas written back: the bytes of tests/data/xml come from a peer over loopback TCP
// into the XMPP socket, are parsed into their stanza class and sent back, and expat (as in
// Prosody) must read exactly the one stanza that came in, with its namespaces and attributes.
#include "korviiq.h"
#include "korvimessage.h"
#include "korvipresence.h"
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
};

void tst_RewrittenStanzas::stanzaComesBackAsItCame_data()
{
    QTest::addColumn<QString>("name");
    for (const auto *name : {
             "namespace-smuggling-message.xml",
             "namespace-smuggling-presence.xml",
             "namespace-smuggling-iq.xml",
             "namespace-declared-twice-message.xml",
             "namespace-declared-twice-presence.xml",
             "prefix-declared-on-stanza.xml",
             "prefix-declared-on-stream-message.xml",
             "prefix-declared-on-stream-iq.xml",
             "no-namespace-message.xml",
             "no-namespace-iq.xml",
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
