// SPDX-License-Identifier: LGPL-2.1-or-later
// The XMPP socket connected over TCP to a hostile peer on loopback that writes the bytes: floods
// of attributes, bytes that are not UTF-8 split between segments, and a long stream in segments
// that never end between two stanzas.
#include "korvitestsupport.h"
#include "korvitestwait.h"
#include "korvixmppsocket_p.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::ServerAddress;
using Korvi::Private::XmppSocket;

Q_DECLARE_METATYPE(Korvi::StreamError)

namespace {

constexpr int Timeout = 15'000;

const QByteArray Header
    = "<?xml version='1.0'?><stream:stream from='example.org' id='h1' version='1.0' "
      "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";

QByteArray streamData(const QString &name)
{
    return KorviTest::readData(u"stream/"_s + name);
}

// A peer that accepts one connection and writes what the test gives it, each piece flushed on its
// own; it keeps what the socket sends back.
class Peer
{
public:
    Peer()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            connection = m_server.nextPendingConnection();
            connection->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            QObject::connect(connection, &QTcpSocket::readyRead, connection,
                             [this] { received += connection->readAll(); });
            QObject::connect(connection, &QTcpSocket::disconnected, connection,
                             [this] { closed = true; });
        });
    }

    quint16 port() const { return m_server.serverPort(); }

    void write(const QByteArray &bytes)
    {
        connection->write(bytes);
        connection->flush();
    }

    QTcpSocket *connection = nullptr;
    QByteArray received;
    bool closed = false;

private:
    QTcpServer m_server;
};

// The socket under test, connected to the peer, with what it reports.
struct Client
{
    explicit Client(Peer &peer)
    {
        QObject::connect(&socket, &XmppSocket::stanzaReceived, &socket,
                         [this](const QDomElement &element) {
                             if (!element.isNull()) {
                                 elements.append(element);
                             }
                         });
        QObject::connect(&socket, &XmppSocket::streamReceived, &socket, [this] { ++headers; });
        QObject::connect(&socket, &XmppSocket::errorOccurred, &socket,
                         [this](const QString &text, XmppSocket::ErrorCondition condition) {
                             errors.append(text);
                             if (const auto *error = std::get_if<Korvi::StreamError>(&condition)) {
                                 streamError = *error;
                             }
                         });
        socket.connectToHost({ServerAddress::Tcp, u"127.0.0.1"_s, peer.port()});
        connected = KorviTest::waitUntil([&] { return socket.isConnected() && peer.connection; },
                                         Timeout);
    }

    XmppSocket socket {nullptr};
    bool connected = false;
    int headers = 0;
    QList<QDomElement> elements;
    QStringList errors;
    std::optional<Korvi::StreamError> streamError;
};

} // namespace

class tst_HostilePeer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void faultEndsTheStream_data();
    void faultEndsTheStream();
    void bufferStaysFlat();
};

void tst_HostilePeer::faultEndsTheStream_data()
{
    QTest::addColumn<QByteArray>("data");
    // Where the peer cuts the data into segments; none: 1500 bytes each.
    QTest::addColumn<QList<qsizetype>>("cuts");
    QTest::addColumn<Korvi::StreamError>("condition");

    QByteArray flood = Header + "<message";
    for (int i = 0; i < 100000; ++i) {
        flood += " a" + QByteArray::number(i) + "=''";
    }
    flood += "/>";
    QTest::newRow("100 000 attributes")
        << flood << QList<qsizetype> {} << Korvi::StreamError::PolicyViolation;
    QTest::newRow("namespace declarations in scope")
        << streamData(u"namespaces-in-scope.xml"_s) << QList<qsizetype> {}
        << Korvi::StreamError::PolicyViolation;

    // Bytes that are not UTF-8, alone in a segment or split between two.
    for (const auto &[file, bad] :
         {std::pair {"utf8-ff-fe.xml", QByteArray("\xff\xfe")},
          std::pair {"utf8-overlong-slash.xml", QByteArray("\xc0\xaf")},
          std::pair {"utf8-overlong-three-bytes.xml", QByteArray("\xe0\x80\xaf")}}) {
        const auto data = streamData(QString::fromLatin1(file));
        const auto at = data.indexOf(bad);
        QTest::addRow("%s, split", file)
            << data << QList<qsizetype> {at + 1} << Korvi::StreamError::UnsupportedEncoding;
        QTest::addRow("%s, alone", file) << data << QList<qsizetype> {at, at + bad.size()}
                                         << Korvi::StreamError::UnsupportedEncoding;
    }
}

void tst_HostilePeer::faultEndsTheStream()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<qsizetype>, cuts);
    QFETCH(Korvi::StreamError, condition);

    Peer peer;
    Client client(peer);
    QVERIFY(client.connected);

    QElapsedTimer timer;
    timer.start();
    if (cuts.isEmpty()) {
        for (qsizetype i = 0; i < data.size(); i += 1500) {
            peer.write(data.mid(i, 1500));
        }
    } else {
        // Each segment is read by itself before the next is written.
        qsizetype from = 0;
        cuts.append(data.size());
        for (const auto cut : std::as_const(cuts)) {
            peer.write(data.mid(from, cut - from));
            from = cut;
            QTest::qWait(20);
        }
    }
    QVERIFY(KorviTest::waitUntil([&] { return client.streamError.has_value(); }, Timeout));
    const auto elapsed = timer.elapsed();

    QCOMPARE(client.streamError, condition);
    QCOMPARE(client.errors.size(), 1);
    // The header and the stanza before the fault arrive, nothing after it.
    QCOMPARE(client.headers, 1);
    if (!data.contains("<body>before</body>")) {
        QVERIFY(client.elements.isEmpty());
    } else {
        QCOMPARE(client.elements.size(), 1);
        QCOMPARE(client.elements.first().firstChildElement(u"body"_s).text(), u"before"_s);
    }
    // The peer is told why and the connection ends.
    QVERIFY(KorviTest::waitUntil([&] { return peer.closed; }, Timeout));
    QVERIFY2(peer.received.contains("<stream:error>"), peer.received.constData());
    QVERIFY(peer.received.endsWith("</stream:stream>"));
    if (cuts.isEmpty()) {
        QVERIFY2(elapsed < 1000, qPrintable(u"%1 ms"_s.arg(elapsed)));
    }
}

void tst_HostilePeer::bufferStaysFlat()
{
    const auto file = streamData(u"split-stanzas.xml"_s);
    const auto headerEnd = file.indexOf("<message");
    const auto round = file.mid(headerEnd);

    // Where the stanzas of one round end, as a socket reading byte by byte sees them.
    QList<qsizetype> roundEnds;
    {
        XmppSocket reference(nullptr);
        qsizetype offset = 0;
        QObject::connect(&reference, &XmppSocket::stanzaReceived, &reference,
                         [&](const QDomElement &element) {
                             if (!element.isNull()) {
                                 roundEnds.append(offset);
                             }
                         });
        reference.processReceivedData(file.left(headerEnd));
        for (offset = 1; offset <= round.size(); ++offset) {
            reference.processReceivedData(round.mid(offset - 1, 1));
        }
    }
    QVERIFY(roundEnds.size() > 3);

    Peer peer;
    Client client(peer);
    QVERIFY(client.connected);
    peer.write(file.left(headerEnd));
    QVERIFY(KorviTest::waitUntil([&] { return client.headers == 1; }, Timeout));

    // About 4 MB in segments of about 1500 bytes, each ending inside a stanza, so that no read of
    // the socket ends between two stanzas; each is read before the next is written.
    const int rounds = 4 * 1024 * 1024 / round.size();
    const auto body = round.repeated(rounds);
    QList<qsizetype> ends;
    for (int r = 0; r < rounds; ++r) {
        for (const auto end : std::as_const(roundEnds)) {
            ends.append(r * round.size() + end);
        }
    }
    qsizetype written = 0;
    qsizetype expected = 0;
    while (written < body.size()) {
        auto cut = std::min(written + 1500, body.size());
        while (
            cut < body.size()
            && (std::binary_search(ends.cbegin(), ends.cend(), cut) || body.at(cut - 1) == ' ')) {
            ++cut;
        }
        peer.write(body.mid(written, cut - written));
        written = cut;
        while (expected < ends.size() && ends[expected] <= written) {
            ++expected;
        }
        QVERIFY2(KorviTest::waitUntil([&] { return client.elements.size() >= expected; }, Timeout),
                 qPrintable(client.errors.join(u'\n')));
        // Nothing before the last stanza read is kept.
        const qint64 lastEnd = headerEnd + ends[expected - 1];
        if (!client.socket.slice(lastEnd - 1, lastEnd).isNull()) {
            QFAIL(qPrintable(u"The text before %1 is still buffered"_s.arg(lastEnd)));
        }
    }
    QCOMPARE(client.elements.size(), ends.size());
    QVERIFY(client.errors.isEmpty());

    // A stanza above the size limit is refused when it is read in the same way.
    const auto big = "<message><body>" + QByteArray(XmppSocket::DefaultMaximumElementSize, 'a');
    for (qsizetype i = 0; i < big.size(); i += 1500) {
        peer.write(big.mid(i, 1500));
    }
    QVERIFY(KorviTest::waitUntil([&] { return client.streamError.has_value(); }, Timeout));
    QCOMPARE(client.streamError, Korvi::StreamError::PolicyViolation);
}

QTEST_GUILESS_MAIN(tst_HostilePeer)
#include "tst_hostilepeer.moc"
